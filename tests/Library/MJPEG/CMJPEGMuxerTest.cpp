// The MJPEG muxer: which stream it serves, and the stamped copy of each
// picture.
#include "Library/MJPEG/CMJPEGMuxer.h"

#include "MjpegTestUtil.h"

#include "Engine/Linux/TimeFunctions.h"

#include <gtest/gtest.h>

using namespace mjpegtest;

namespace {

const uint32_t kJpeg = MJPEG_VIDEO_CODEC_JPEG;

uint64_t Stamp(const Bytes& muxed)
{
    uint64_t stamp = 0;
    for (size_t i = muxed.size() - 8; i < muxed.size(); ++i)
        stamp = stamp << 8 | muxed[i];
    return stamp;
}

class CMJPEGMuxerTest : public ::testing::Test
{
protected:
    // The bytes of what Mux gave (empty for nothing), and its code.
    Bytes Mux(CMJPEGMuxer& muxer, SMediaChunk chunk, int* code = nullptr, SMediaChunk* fields = nullptr)
    {
        CResult result;
        muxer.Mux(chunk, result);
        if (code != nullptr)
            *code = result.m_code;
        Bytes bytes;
        if (SMediaChunk* out = MediaChunkResultPeek(result))
        {
            bytes = BufferBytes(out->m_buffer);
            if (fields != nullptr)
                *fields = *out;
        }
        result.m_buffer.Release();
        return bytes;
    }

    Allocator alloc;
    TestChunkStorage storage;
};

// The largest JPEG video stream, the first of equals; none: no muxer.
TEST_F(CMJPEGMuxerTest, ServesTheLargestJpegStream)
{
    struct Case
    {
        const char* name;
        std::vector<StreamSpec> streams;
        int32_t chosen;  // -1: no muxer
    };
    const Case cases[] = {
        {"larger second", {{MEDIA_TYPE_VIDEO, kJpeg, 640, 480}, {MEDIA_TYPE_VIDEO, kJpeg, 1280, 720}}, 1},
        {"equal sizes", {{MEDIA_TYPE_VIDEO, kJpeg, 640, 480}, {MEDIA_TYPE_VIDEO, kJpeg, 640, 480}}, 0},
        {"smaller second", {{MEDIA_TYPE_VIDEO, kJpeg, 1280, 720}, {MEDIA_TYPE_VIDEO, kJpeg, 320, 240}}, 0},
        {"behind audio and H.264",
         {{MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, 0, 0},
          {MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, 1920, 1080},
          {MEDIA_TYPE_VIDEO, kJpeg, 320, 240}},
         2},
        {"H.264 only", {{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, 640, 480}}, -1},
        {"no streams", {}, -1},
    };
    for (const Case& c : cases)
    {
        CMediaContentInfoSource* info = MakeInfo(c.streams);
        CMJPEGMuxer* muxer = CreateMJPEGMuxer(info, alloc.a);
        if (c.chosen < 0) {
            EXPECT_EQ(nullptr, muxer) << c.name;
        } else if (muxer == nullptr) {
            ADD_FAILURE() << c.name;
        } else {
            EXPECT_EQ(c.chosen, muxer->GetStreamIndex()) << c.name;
        }
        MuxerRelease(muxer);
        info->Release();
    }
    EXPECT_EQ(nullptr, CreateMJPEGMuxer(nullptr, alloc.a));
}

// Each picture of the chosen stream is copied with its fields and an 8-byte
// stamp: its time plus an offset that the first picture fixes to the clock.
TEST_F(CMJPEGMuxerTest, StampsPicturesOfTheChosenStream)
{
    CMediaContentInfoSource* info =
        MakeInfo({{MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, 0, 0}, {MEDIA_TYPE_VIDEO, kJpeg, 320, 240}});
    CMJPEGMuxer* muxer = CreateMJPEGMuxer(info, alloc.a);
    ASSERT_NE(nullptr, muxer);
    const Bytes picture = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};

    SMediaChunk first = MakeChunk(alloc.a, picture, MEDIA_CHUNK_VIDEO, 1, 5000);
    first.m_decodeTimeMs = 4960;
    first.m_flags = 1;
    const uint64_t before = GetTimeMs();
    SMediaChunk fields = SMediaChunk();
    int code = -1;
    const Bytes a = Mux(*muxer, first, &code, &fields);
    const uint64_t after = GetTimeMs();
    EXPECT_EQ(0, code);
    ASSERT_EQ(picture.size() + 8, a.size());
    EXPECT_EQ(picture, Bytes(a.begin(), a.end() - 8));
    EXPECT_EQ(5000, fields.m_timestampMs);
    EXPECT_EQ(4960, fields.m_decodeTimeMs);
    EXPECT_EQ(1u, fields.m_trackIndex);
    EXPECT_EQ(1u, fields.m_flags);
    EXPECT_GE(Stamp(a), before);
    EXPECT_LE(Stamp(a), after);

    // The offset stays: a picture 40 ms later is stamped 40 ms later.
    SMediaChunk second = MakeChunk(alloc.a, picture, MEDIA_CHUNK_VIDEO, 1, 5040);
    EXPECT_EQ(Stamp(a) + 40, Stamp(Mux(*muxer, second)));

    // Audio, another track and empty chunks give nothing.
    SMediaChunk audio = MakeChunk(alloc.a, {1, 2}, MEDIA_CHUNK_AUDIO, 0, 5050);
    EXPECT_TRUE(Mux(*muxer, audio, &code).empty());
    EXPECT_EQ(0, code);
    SMediaChunk other = MakeChunk(alloc.a, picture, MEDIA_CHUNK_VIDEO, 0, 5050);
    EXPECT_TRUE(Mux(*muxer, other).empty());
    SMediaChunk flush = MakeChunk(alloc.a, {}, MEDIA_CHUNK_FLUSH, 1, 5060);
    EXPECT_TRUE(Mux(*muxer, flush).empty());

    // No record: code 1, the input released.
    storage.refuse = true;
    SMediaChunk lost = MakeChunk(alloc.a, picture, MEDIA_CHUNK_VIDEO, 1, 5080);
    EXPECT_TRUE(Mux(*muxer, lost, &code).empty());
    EXPECT_EQ(1, code);
    storage.refuse = false;
    EXPECT_EQ(0, storage.out);
    muxer->Release();
    info->Release();
}

}  // namespace

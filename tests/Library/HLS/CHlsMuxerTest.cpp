// The HLS muxer: where live and VOD segments are cut, their numbering, the
// segment chains and what failed allocations leave behind.

#include <gtest/gtest.h>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include "Library/HLS/CHlsMuxer.h"
#include "Library/MPEG2TS/TsChecker.h"
#include "Library/MPEG2TS/TsTestMedia.h"

#include <deque>
#include <vector>

using namespace TsTest;

namespace
{
class FailingAllocator : public CBasicAllocator
{
public:
    FailingAllocator() : CBasicAllocator(nullptr) {}
    int AllocChunk(uint32_t size, void** chunk, uint8_t** data) override
    {
        if (refuse)
            return 0;
        return CBasicAllocator::AllocChunk(size, chunk, data);
    }
    bool refuse = false;
};

struct SOut
{
    uint32_t number;
    int64_t start;
    int64_t duration;
    std::vector<uint8_t> bytes;
    uint32_t elements;
};

std::vector<uint8_t> SegmentBytes(const SHlsSegment* s, uint32_t* elements = nullptr)
{
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    for (const SHlsSegmentElement* e = s->first; e != nullptr; e = e->next, ++count)
        bytes.insert(bytes.end(), e->Data(), e->Data() + e->used);
    if (elements)
        *elements = count;
    return bytes;
}

class CHlsMuxerTest : public ::testing::Test
{
protected:
    void SetUp() override { media = LoadCustomSource(CustomSourceDir()); }
    void TearDown() override
    {
        MuxerRelease(muxer);
        if (info)
            info->Release();
        EXPECT_EQ(1, allocator->GetRefCount()) << "blocks left in use";
        allocator->Release();
    }

    void Create(uint32_t id, bool video, bool audio, uint32_t liveSec, uint32_t gops)
    {
        info = MakeInfo(media, video, audio);
        SMuxerParams params{};
        params.settings.hlsMuxAacAudioInToAdts = 1;
        params.settings.hlsLiveMaxSegmentLengthSec = liveSec;
        params.settings.hlsLiveGopsPerSegment = gops;
        muxer = CreateHlsMuxer(id, *info, *allocator, params);
        ASSERT_NE(nullptr, muxer);
    }

    // Muxes a chunk; a segment that comes out is recorded and released.
    bool Push(SMediaChunk chunk)
    {
        CResult result;
        const bool ok = muxer->Mux(chunk, result);
        if (SMediaChunk* out = MediaChunkResultPeek(result))
        {
            SHlsSegment* s = HlsSegmentOfChunk(*out);
            EXPECT_NE(nullptr, s);
            EXPECT_EQ(out->m_timestampMs, out->m_decodeTimeMs);
            EXPECT_EQ(0xFFFFFFFFu, out->m_buffer.m_size);
            if (s)
            {
                SOut o{s->number, out->m_timestampMs, out->m_durationMs, {}, 0};
                o.bytes = SegmentBytes(s, &o.elements);
                EXPECT_EQ(o.bytes.size(), s->GetSize());
                outs.push_back(o);
            }
        }
        result.m_buffer.Release();
        return ok;
    }

    // A small video frame (one NAL unit) at t.
    bool Video(int64_t t, bool key, uint32_t size = 40)
    {
        std::vector<uint8_t> f(4 + size, 0x11);
        f[0] = uint8_t(size >> 24), f[1] = uint8_t(size >> 16), f[2] = uint8_t(size >> 8), f[3] = uint8_t(size);
        f[4] = key ? 0x65 : 0x41;
        frames.push_back(SFrame{f, t, true, key});
        return Push(ChunkOf(frames.back(), 0));
    }
    bool Audio(int64_t t, uint32_t index = 1)
    {
        frames.push_back(SFrame{std::vector<uint8_t>(20, 0x22), t, false, true});
        return Push(ChunkOf(frames.back(), index));
    }
    bool EndOfRange(int64_t t, int64_t duration)
    {
        SMediaChunk c{};
        c.m_kind = MEDIA_CHUNK_END_OF_RANGE;
        c.m_trackIndex = 0xFFFFFFFFu;
        c.m_timestampMs = t;
        c.m_durationMs = duration;
        return Push(c);
    }

    TestChunkStorage storage;
    FailingAllocator* allocator = new FailingAllocator();
    SMedia media;
    CMediaContentInfoSource* info = nullptr;
    IMuxer* muxer = nullptr;
    std::deque<SFrame> frames;
    std::vector<SOut> outs;
};
} // namespace

TEST_F(CHlsMuxerTest, TimeCutKeyFrameMustPassTheTarget)
{
    // N = 0, target 2 s: a key frame at exactly 2.000 s stays in the segment.
    Create(CONTAINER_HLS_SINK_LIVE, true, false, 2, 0);
    ASSERT_TRUE(Video(0, true));
    ASSERT_TRUE(Video(1000, false));
    ASSERT_TRUE(Video(1960, false));
    ASSERT_TRUE(Video(2000, true));
    EXPECT_TRUE(outs.empty());
    // The next frame, not a key frame, closes it; frames then wait for a key.
    ASSERT_TRUE(Video(2500, false));
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ(0, outs[0].start);
    TsCheck::SReport r = TsCheck::Check(outs[0].bytes, true);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(4u, r.pesStarts[0x12]);
    ASSERT_TRUE(Video(3000, false));
    ASSERT_TRUE(Video(4040, true));
    ASSERT_TRUE(Video(6080, true));
    ASSERT_EQ(2u, outs.size());
    EXPECT_EQ(1u, outs[1].number);
    EXPECT_EQ(4040, outs[1].start);
    EXPECT_EQ(2040, outs[1].duration);
    r = TsCheck::Check(outs[1].bytes, true);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(1u, r.pesStarts[0x12]);
}

TEST_F(CHlsMuxerTest, KeyFramesPerSegment)
{
    // N = 1, target 10 s, key frames 3 s apart: one key-frame interval each.
    Create(CONTAINER_HLS_SINK_LIVE, true, true, 10, 1);
    ASSERT_TRUE(Video(-80, false));   // before the first key frame: dropped
    ASSERT_TRUE(Audio(-40));
    for (int64_t t = 0; t <= 9000; t += 250)
    {
        ASSERT_TRUE(Video(t, t % 3000 == 0));
        ASSERT_TRUE(Audio(t + 10));
    }
    ASSERT_EQ(3u, outs.size());
    for (uint32_t i = 0; i < outs.size(); ++i)
    {
        EXPECT_EQ(i, outs[i].number);
        EXPECT_EQ(int64_t(i) * 3000, outs[i].start);
        EXPECT_EQ(3000, outs[i].duration);
        TsCheck::SReport r = TsCheck::Check(outs[i].bytes, true);
        EXPECT_EQ("", r.error) << i;
        EXPECT_EQ(12u, r.pesStarts[0x12]) << i;
        EXPECT_EQ(12u, r.pesStarts[0x13]) << i;
    }
    // The first segment's first PES is the key frame at 0 (PTS 0 + 500 ms).
    const std::vector<uint8_t>& b = outs[0].bytes;
    for (size_t at = 0; at < b.size(); at += 188)
    {
        if ((b[at + 1] & 0x40) && (((b[at + 1] & 0x1F) << 8) | b[at + 2]) == 0x12)
        {
            const uint32_t payload = TsCheck::PayloadOffset(&b[at]);
            EXPECT_EQ(45000u, TsCheck::ReadTimestamp(&b[at + payload + 9]));
            break;
        }
    }
}

// Live, cut by time (N = 0): frames wait in the frames buffer while they
// cannot be written (no block for the segment), and once they can, one call
// muxes at most 3 video and 5 audio of them, in arrival order.
TEST_F(CHlsMuxerTest, StoredFramesAreMuxedAFewPerCall)
{
    media.level = 40;  // a rate that carries the large frames below
    Create(CONTAINER_HLS_SINK_LIVE, true, true, 10, 0);
    const CHlsMpeg2tsMuxer& segmenter = static_cast<CHlsMuxer*>(muxer)->Segmenter();
    ASSERT_TRUE(Video(0, true));
    EXPECT_EQ(0u, segmenter.GetStoredFrames());
    // Frames larger than what is left of the segment's block.
    allocator->refuse = true;
    for (int64_t t = 1000; t <= 5000; t += 1000)
    {
        EXPECT_FALSE(Video(t, true, 600000)) << t;
        if (t < 5000)
        {
            EXPECT_FALSE(Audio(t + 10)) << t;
        }
    }
    EXPECT_EQ(9u, segmenter.GetStoredFrames());
    allocator->refuse = false;
    // V1000 A1010 V2000 A2010 V3000 A3010 are muxed; V4000 would be the
    // fourth video frame of the call.
    ASSERT_TRUE(Audio(5100));
    EXPECT_EQ(4u, segmenter.GetStoredFrames());
    ASSERT_TRUE(Audio(5200));
    EXPECT_EQ(0u, segmenter.GetStoredFrames());
    // The segment holds them all, in order, once the next one begins.
    ASSERT_TRUE(Video(12000, true));
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ(1000, outs[0].start);
    TsCheck::SReport r = TsCheck::Check(outs[0].bytes, true);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(5u, r.pesStarts[0x12]);
    EXPECT_EQ(6u, r.pesStarts[0x13]);
}

TEST_F(CHlsMuxerTest, LiveWithoutSettingsTakesTheDefaults)
{
    // An RTMP publisher passes no settings: 1 s and one key frame, not one
    // endless segment nor one per frame.
    Create(CONTAINER_HLS_SINK_LIVE, true, false, 0, 0);
    for (int64_t t = 0; t <= 3000; t += 40)
        ASSERT_TRUE(Video(t, t % 1000 == 0));
    ASSERT_EQ(3u, outs.size());
    for (const SOut& o : outs)
        EXPECT_EQ(1000, o.duration);
}

TEST_F(CHlsMuxerTest, KeyFramesPerSegmentBeyondTheTarget)
{
    // N = 2, target 2 s, key frames 1.5 s apart: the target closes first.
    Create(CONTAINER_HLS_SINK_LIVE, true, false, 2, 2);
    for (int64_t t = 0; t <= 4500; t += 500)
        ASSERT_TRUE(Video(t, t % 1500 == 0));
    // 0 .. 2000 (non-key at the target closes, duration = target), then
    // frames wait for the key frame at 3000.
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ(2000, outs[0].duration);
    ASSERT_TRUE(Video(5000, false));
    ASSERT_TRUE(Video(6000, true));
    ASSERT_EQ(2u, outs.size());
    EXPECT_EQ(3000, outs[1].start);
    EXPECT_EQ(2000, outs[1].duration);
}

TEST_F(CHlsMuxerTest, AudioOnlyLive)
{
    Create(CONTAINER_HLS_SINK_LIVE, false, true, 2, 1);
    for (int64_t i = 0; i < 200; ++i)
        ASSERT_TRUE(Audio(i * 23, 0));
    ASSERT_EQ(2u, outs.size());
    EXPECT_EQ(0, outs[0].start);
    EXPECT_EQ(outs[0].start + outs[0].duration, outs[1].start);
    EXPECT_GE(outs[0].duration, 2000);
    EXPECT_LT(outs[0].duration, 2023);
    EXPECT_EQ("", TsCheck::Check(outs[1].bytes, true).error);
}

TEST_F(CHlsMuxerTest, VodRangesAndLongSegments)
{
    media.level = 40;  // a rate that carries 1.5 MB/s
    Create(CONTAINER_HLS_SINK_VOD, true, true, 0, 0);
    // A range of big frames spans more than one 512 KiB block.
    for (int64_t t = 0; t < 480; t += 40)
    {
        ASSERT_TRUE(Video(t, t == 0, 60000));
        ASSERT_TRUE(Audio(t));
    }
    EXPECT_TRUE(outs.empty());
    ASSERT_TRUE(EndOfRange(480, 4000));
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ(0u, outs[0].number);
    EXPECT_EQ(4000, outs[0].duration);
    EXPECT_GE(outs[0].elements, 2u);
    TsCheck::SReport r = TsCheck::Check(outs[0].bytes, true);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(12u, r.pesStarts[0x12]);
    // The next range starts a new segment at its first frame; an empty
    // range still answers with the tables.
    ASSERT_TRUE(Video(4000, true));
    ASSERT_TRUE(EndOfRange(4040, 1500));
    ASSERT_TRUE(EndOfRange(5500, 2000));
    ASSERT_EQ(3u, outs.size());
    EXPECT_EQ(4000, outs[1].start);
    EXPECT_EQ(1500, outs[1].duration);
    EXPECT_EQ(2u, outs[2].number);
    EXPECT_EQ("", TsCheck::Check(outs[2].bytes, true).error);
}

TEST_F(CHlsMuxerTest, FailedAllocationsLeaveNothingInUse)
{
    Create(CONTAINER_HLS_SINK_VOD, true, false, 0, 0);
    // No block for a new element in the middle of a segment.
    ASSERT_TRUE(Video(0, true, 400000));
    allocator->refuse = true;
    EXPECT_FALSE(Video(40, false, 400000));
    allocator->refuse = false;
    // No chunk record for a finished segment.
    ASSERT_TRUE(Video(80, true));
    storage.refuse = true;
    EXPECT_FALSE(EndOfRange(120, 120));
    storage.refuse = false;
    EXPECT_TRUE(outs.empty());
    EXPECT_EQ(0, storage.out);
    // It goes on afterwards.
    ASSERT_TRUE(Video(200, true));
    ASSERT_TRUE(EndOfRange(240, 40));
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ("", TsCheck::Check(outs[0].bytes, true).error);
    // TearDown: no block is left once the muxer is gone.
}

TEST(CHlsMuxerCreateTest, RefusesWhatTsCannotCarry)
{
    TestChunkStorage storage;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH265Stream hevc{};
    hevc.mediaType = MEDIA_TYPE_VIDEO;
    hevc.codec = VIDEO_CODEC_H265;
    uint8_t config[23] = {1};
    hevc.extradata = config;
    hevc.extradataSize = sizeof(config);
    ASSERT_TRUE(info->AddStream(hevc, true));
    SMuxerParams params{};
    EXPECT_EQ(nullptr, CreateHlsMuxer(CONTAINER_HLS_SINK_LIVE, *info, *allocator, params));
    info->Release();
    EXPECT_EQ(1, allocator->GetRefCount());
    allocator->Release();
}

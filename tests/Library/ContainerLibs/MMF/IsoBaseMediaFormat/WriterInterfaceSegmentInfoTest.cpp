// The segment record of the writer object in fragment mode: the DTS it
// carries becomes the last presented time of the output's one stream, so the
// segment that ends after the last packet ends there (one frame later, or
// exactly there with a zero duration limit), as its 'sidx' tells.

#include "Library/ContainerLibs/MMF/DataThreadsDouble.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// A fragment-mode writer over the clip's H.264 track (and its AAC track when
// asked), times in ms.
class CFragmentOutput
{
public:
    // Builds one H.264 stream (plus an AAC stream when asked), opens a writer whose segments go
    // into m_threads, sets the scales and writes the header. m_opened keeps the first nonzero
    // code, and that code stops every later step. The per-stream packet time scales need the
    // opened writer, and the header comes last.
    explicit CFragmentOutput(bool audio) : m_clip(audio, 0)
    {
        CMMFApi& api = *MMFApiGetInstance();
        m_streams = api.CreateStreamsInfo();
        m_params = api.CreateParamsContainer();
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.width = 64;
        v.height = 48;
        // The clip's avcC bytes become the video stream's configuration buffer.
        v.buffers->Add(m_clip.m_video.avcC.data(), static_cast<uint32_t>(m_clip.m_video.avcC.size()));
        m_streams->AddStream(v);
        if (audio)
        {
            SAudioStreamInfo a;
            a.CreateBuffers();
            a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = MMF_CODEC_AAC;
            a.sampleRate = 22050;
            a.channels = 1;
            a.sampleSize = 16;
            a.samplesPerFrame = 1024;
            a.buffers->Add(m_clip.m_sound.config.data(), static_cast<uint32_t>(m_clip.m_sound.config.size()));
            m_streams->AddStream(a);
        }
        // A movie time scale of 1000 makes the times in the segment's 'sidx' milliseconds.
        m_params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
        for (uint32_t s = 0; s < m_streams->GetCount(); ++s)
            m_params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(kScales[s]));
        // m_object receives the writer, and the segments it emits are held by m_threads.
        m_opened = api.OpenDataThreadsWriter(0, m_streams, &m_threads, m_params, &m_object);
        m_writer = static_cast<CBaseMediaWriterInterfaceObject*>(m_object);
        // The m_opened check ends the loop at the first stream whose packet scale is refused.
        for (uint32_t s = 0; m_opened == 0 && s < m_streams->GetCount(); ++s)
            m_opened = m_writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(kPacketScales[s]));
        if (m_opened == 0) m_opened = m_writer->WriteHeader();
    }
    ~CFragmentOutput()
    {
        // m_object stays null when the open fails, so it is deleted only when it was created; the
        // containers are released in either case.
        if (m_object != nullptr) MMF_DELETE(m_object);
        m_streams->Release();
        m_params->Release();
    }
    // Video frames 40 ms apart from 0.
    uint32_t WriteVideo(size_t count)
    {
        // count must not exceed the clip's video packets, because at() throws past the end.
        for (size_t i = 0; i < count; ++i)
        {
            const SClipPacket& p = m_clip.m_video.video.at(i);
            SMediaPacketInfo in{};
            // DTS and PTS are equal, so five frames sit at 0, 40, 80, 120 and 160 with no
            // composition offset.
            in.dts = in.pts = 40 * i;
            // Only the first frame is a key frame, so the fragment opens on it.
            in.dataWords[PACKET_WORD_FLAGS] = i == 0 ? MMF_PACKET_FLAG_KEY_FRAME : 0;
            in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(p.bytes.size());
            in.data = const_cast<uint8_t*>(p.bytes.data());
            const uint32_t code = m_writer->WritePacket(&in);
            // The first failing code is returned and the frames after it are not written.
            if (code != 0) return code;
        }
        return 0;
    }
    // Where the segment ending after the last packet ends, by its first
    // 'sidx': earliest presentation time plus the reference's duration.
    uint64_t EndSegment(const uint32_t* durationLimit)
    {
        uint32_t head = 0;
        // head receives the handle of the finished segment in m_threads, and it is released once
        // the 'sidx' copy is taken.
        EXPECT_EQ(0u, m_writer->EndSegmentAfterLastPacket(nullptr, durationLimit, &head));
        const std::vector<uint8_t> sidx = FindBox(m_threads.Segment(head), "sidx");
        m_threads.Release(head);
        // Shorter than a version-0 'sidx' with one reference, which ends at byte 44: all ones
        // matches no expected end.
        if (sidx.size() < 44) return ~0ull;
        // The version byte at offset 8 picks a 64-bit earliest time, which moves the first
        // reference's duration from offset 36 to 44.
        const bool v1 = sidx[8] == 1;
        const uint64_t earliest = v1 ? BoxU64(sidx, 20) : BoxU32(sidx, 20);
        return earliest + BoxU32(sidx, v1 ? 44 : 36);
    }

    // The source of the avcC, AAC configuration and packet bytes; packets point into it while they
    // are written.
    CRecording m_clip;
    CDataThreadsDouble m_threads;
    CStreamsInfo* m_streams = nullptr;
    CParamsContainer* m_params = nullptr;
    CMMFFileAccessObject* m_object = nullptr;
    CBaseMediaWriterInterfaceObject* m_writer = nullptr;
    // Nonzero until the constructor's open and header steps succeed.
    uint32_t m_opened = 1;

private:
    // Each row is passed by address as a parameter: kScales is {stream, scale} and kPacketScales
    // is {scale, stream}, both in ms.
    const uint32_t kScales[2][2] = {{0, 1000}, {1, 1000}};         // {stream, track scale}
    const uint32_t kPacketScales[2][2] = {{1000, 0}, {1000, 1}};  // {packet scale, stream}
};

// Each case writes five frames, the last at 160, into a fresh output, so no record carries over
// from one case to the next.
TEST(WriterInterfaceSegmentInfoTest, TheRecordEndsTheSegmentAtItsTime)
{
    CLibraryFixture library;
    ASSERT_TRUE(library.Started());
    // The zero limit needs an address; nullptr means that no duration limit is given.
    const uint32_t zero = 0;
    struct Case
    {
        const char* name;
        bool record;
        uint64_t dts;
        const uint32_t* durationLimit;
        uint64_t end;
    } cases[] = {
        {"no record: last frame at 160 plus 40", false, 0, nullptr, 200},
        {"record at 300 plus a frame", true, 300, nullptr, 340},
        {"record at 300, no duration", true, 300, &zero, 300},
        {"record at the last frame, no duration", true, 160, &zero, 160},
    };
    // With no record the end is 160 + 40 = 200. A record at 300 makes 300 the last presented time,
    // so the end is 300 + 40 = 340, or 300 with a zero limit. A record at 160 with a zero limit
    // ends at 160.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFragmentOutput output(false);
        ASSERT_EQ(0u, output.m_opened);
        ASSERT_EQ(0u, output.WriteVideo(5));
        if (c.record)
        {
            // The record carries only the DTS.
            const SFragmentSegmentInfo record{c.dts};
            ASSERT_EQ(0u, output.m_writer->SetSegmentInfo(&record));
        }
        EXPECT_EQ(c.end, output.EndSegment(c.durationLimit));
    }
}

// Each refusal returns a nonzero code and leaves the end at 200, as if no record were given.
TEST(WriterInterfaceSegmentInfoTest, RefusedRecordsChangeNothing)
{
    CLibraryFixture library;
    ASSERT_TRUE(library.Started());
    // Accepted, this record would move the end to 340.
    const SFragmentSegmentInfo record{300};
    {
        SCOPED_TRACE("two streams");
        // With an audio stream added there are two streams; only video is written.
        CFragmentOutput output(true);
        ASSERT_EQ(0u, output.m_opened);
        ASSERT_EQ(0u, output.WriteVideo(5));
        // Refused with 64, so the end below stays at the last frame plus one.
        EXPECT_EQ(64u, output.m_writer->SetSegmentInfo(&record));
        EXPECT_EQ(200u, output.EndSegment(nullptr));
    }
    {
        SCOPED_TRACE("no record");
        CFragmentOutput output(false);
        ASSERT_EQ(0u, output.m_opened);
        ASSERT_EQ(0u, output.WriteVideo(5));
        // A null record is refused with the same code.
        EXPECT_EQ(64u, output.m_writer->SetSegmentInfo(nullptr));
        EXPECT_EQ(200u, output.EndSegment(nullptr));
    }
    {
        SCOPED_TRACE("a file writer");
        CTempDir dir;
        CRecording recording(false, 0);
        ASSERT_EQ(0u, recording.Open(dir.File("a.mp4")));
        // A plain file writer answers with 50, not with the fragment writer's refusal code.
        EXPECT_EQ(50u, recording.m_writer->SetSegmentInfo(&record));
    }
}

} // namespace

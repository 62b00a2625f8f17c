// The writer object in fragment mode, opened through the library interface
// over a data-threads double the way the DASH output opens it: the
// initialisation data and the segments split before each video key frame,
// concatenated, read silently with the input's packets.

#include "Library/ContainerLibs/MMF/DataThreadsDouble.h"
#include "Library/ContainerLibs/MMF/FragmentBoxes.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Engine/Linux/TestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Opens a fragment writer through CMMFApi over a CDataThreadsDouble and writes packets with
// WritePacket. It collects the initialisation data and every segment from the double by the
// handles the writer returns, then concatenates them into one file for ffprobe and ffmpeg. The
// calls come in a fixed order: descriptions and parameters at open, packet time scales by
// SetParameter, then WriteHeader and GetInitializationData, then packets with
// SplitSegmentBeforePacket before each new segment, and Finish for the last head. Each handle is
// read from the double and then released. The second test also parses each 'moof' and rebuilds
// every sample's decoding time from base decode times and durations.
std::string Shell(const std::string& command)
{
    return TestCommandOutput(command + " 2>&1");
}

TEST(WriterInterfaceFragmentsNativeOnlyTest, SegmentsThroughTheLibraryInterface)
{
    CLibraryFixture library;
    ASSERT_TRUE(library.Started());
    CTempDir dir;
    CRecording clip(true, 0);  // the clip's packets and descriptions
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    CParamsContainer* params = api.CreateParamsContainer();
    ASSERT_TRUE(streams != nullptr && params != nullptr);
    SH264StreamInfo v;
    ASSERT_EQ(0u, v.CreateBuffers());
    v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    v.codec = MMF_CODEC_H264;
    v.width = 64;
    v.height = 48;
    // The clip's configuration record becomes the video description's buffer.
    v.buffers->Add(clip.m_video.avcC.data(), static_cast<uint32_t>(clip.m_video.avcC.size()));
    ASSERT_EQ(0u, streams->AddStream(v));
    SAudioStreamInfo a;
    ASSERT_EQ(0u, a.CreateBuffers());
    a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    a.codec = MMF_CODEC_AAC;
    a.sampleRate = 22050;
    a.channels = 1;
    a.sampleSize = 16;
    a.bitRate = 24000;
    a.samplesPerFrame = 1024;
    a.buffers->Add(clip.m_sound.config.data(), static_cast<uint32_t>(clip.m_sound.config.size()));
    ASSERT_EQ(0u, streams->AddStream(a));
    // Track scales are {stream, scale} pairs, passed as the address of the array.
    const uint32_t scales[2][2] = {{0, 1000}, {1, 1000}};
    params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
    params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[0]));
    params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[1]));

    CDataThreadsDouble threads;
    CMMFFileAccessObject* object = nullptr;
    ASSERT_EQ(0u, api.OpenDataThreadsWriter(0, streams, &threads, params, &object));
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    // Packet scales put the scale first and the stream second, the reverse of the track scale
    // pairs above.
    const uint32_t packetScales[2][2] = {{1000, 0}, {1000, 1}};
    for (const auto& scale : packetScales)
        ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale)));
    // The buffer parameter of a file writer and the chunk count are both answered with code 50 by
    // this writer.
    EXPECT_EQ(50u, writer->SetParameter(15, 65536));  // a file writer's buffer
    EXPECT_EQ(50u, writer->GetChunkCount(0, nullptr));
    ASSERT_EQ(0u, writer->WriteHeader());
    uint32_t first = 0;
    // The initialisation data is fetched only after WriteHeader, and its handle is read once and
    // released.
    ASSERT_EQ(0u, writer->GetInitializationData(&first));
    std::vector<uint8_t> all = threads.Payload(first);
    threads.Release(first);
    ASSERT_FALSE(all.empty());

    std::vector<uint32_t> heads;
    bool started = false;
    for (const SPacket& p : clip.ClipPackets())
    {
        // started is false only for the first packet, so the opening key frame gets no split,
        // while each later video key frame closes the segment before it.
        if (p.stream == 0 && p.key && started)
        {
            uint32_t head = 0;
            // head names the segment just closed; its bytes are fetched only after Finish.
            ASSERT_EQ(0u, writer->SplitSegmentBeforePacket(true, p.pts, p.dts, &head));
            heads.push_back(head);
        }
        started = true;
        SMediaPacketInfo in{};
        in.streamIndex = p.stream;
        in.dts = p.dts;
        in.pts = p.pts;
        in.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[PACKET_WORD_SIZE] = p.size;
        in.data = const_cast<uint8_t*>(p.bytes->data());
        ASSERT_EQ(0u, writer->WritePacket(&in));
    }
    uint64_t count = 0;
    ASSERT_EQ(0u, writer->GetSampleCount(0, &count));
    EXPECT_EQ(clip.m_video.video.size(), count);
    uint32_t last = 0;
    ASSERT_EQ(0u, writer->Finish(&last));
    heads.push_back(last);
    // Three heads means two splits plus the one Finish returns, so the test expects two video key
    // frames after the first packet.
    EXPECT_EQ(3u, heads.size());
    // Segments are appended after the initialisation data in the order their heads came, making
    // one playable file.
    for (uint32_t head : heads)
    {
        const std::vector<uint8_t> segment = threads.Segment(head);
        all.insert(all.end(), segment.begin(), segment.end());
        threads.Release(head);
    }
    MMF_DELETE(object);
    streams->Release();
    params->Release();

    const std::string path = dir.File("all.mp4");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
    EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
    EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
    const std::string fields = " -show_entries packet=pts_time,dts_time,size,flags -of csv=p=0 '";
    // Only video packets are compared with the input, and durations are not among the compared
    // fields.
    EXPECT_EQ(Shell("ffprobe -v error -select_streams 0" + fields + ClipPath("bframes.flv") + "'"),
              Shell("ffprobe -v error -select_streams 0" + fields + path + "'"));
}

// Decoding times that go back or repeat, as a live source may send them, are
// taken in their order in fragments too: a late sample is placed where the
// one before it starts (that one gets no duration), so no duration or base
// decode time goes negative, even when the late sample opens a segment. Our
// reading of the fragments and ffprobe find the times in writing order.
TEST(WriterInterfaceFragmentsNativeOnlyTest, DecreasingAndRepeatedDecodingTimesReadBackInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> dts;   // ms, PTS the same
        std::vector<uint64_t> read;  // ms
        size_t splitBefore;          // a new segment before this packet (0: none)
    } cases[] = {
        {"one step back", {0, 100, 50, 200}, {0, 100, 100, 200}, 0},
        {"repeated", {0, 100, 100, 200}, {0, 100, 100, 200}, 0},
        {"back past several samples", {0, 40, 80, 120, 10, 160}, {0, 40, 80, 120, 120, 160}, 0},
        {"last one back", {0, 100, 200, 150}, {0, 100, 200, 200}, 0},
        {"back at a segment start", {0, 100, 200, 150, 300}, {0, 100, 200, 200, 300}, 3},
    };
    CLibraryFixture library;
    ASSERT_TRUE(library.Started());
    CTempDir dir;
    CRecording clip(false, 0);
    // Only the clip's video payloads are used; the case supplies the times.
    const std::vector<SClipPacket>& video = clip.m_video.video;
    CMMFApi& api = *MMFApiGetInstance();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_GE(video.size(), c.dts.size());
        CStreamsInfo* streams = api.CreateStreamsInfo();
        CParamsContainer* params = api.CreateParamsContainer();
        ASSERT_TRUE(streams != nullptr && params != nullptr);
        SH264StreamInfo v;
        ASSERT_EQ(0u, v.CreateBuffers());
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.width = 64;
        v.height = 48;
        v.buffers->Add(clip.m_video.avcC.data(), static_cast<uint32_t>(clip.m_video.avcC.size()));
        ASSERT_EQ(0u, streams->AddStream(v));
        // One track in milliseconds, so the case times and the read times share units.
        const uint32_t scale[2] = {0, 1000};
        params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
        params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scale));
        CDataThreadsDouble threads;
        CMMFFileAccessObject* object = nullptr;
        ASSERT_EQ(0u, api.OpenDataThreadsWriter(0, streams, &threads, params, &object));
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
        const uint32_t packetScale[2] = {1000, 0};
        ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(packetScale)));
        ASSERT_EQ(0u, writer->WriteHeader());
        uint32_t first = 0;
        ASSERT_EQ(0u, writer->GetInitializationData(&first));
        std::vector<uint8_t> all = threads.Payload(first);
        threads.Release(first);
        std::vector<uint32_t> heads;
        for (size_t i = 0; i < c.dts.size(); ++i)
        {
            // Only the first packet and the one opening the second segment are keys.
            const bool key = i == 0 || i == c.splitBefore;
            if (c.splitBefore != 0 && i == c.splitBefore)
            {
                uint32_t head = 0;
                // The split uses the late packet's own time, so in the last case the new segment
                // opens at 150, below the previous sample's 200.
                ASSERT_EQ(0u, writer->SplitSegmentBeforePacket(true, c.dts[i], c.dts[i], &head));
                heads.push_back(head);
            }
            SMediaPacketInfo in{};
            // PTS equals DTS, so each expected ffprobe line repeats the same time.
            in.dts = in.pts = c.dts[i];
            in.dataWords[PACKET_WORD_FLAGS] = key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
            in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(video[i].bytes.size());
            in.data = const_cast<uint8_t*>(video[i].bytes.data());
            ASSERT_EQ(0u, writer->WritePacket(&in)) << i;
        }
        uint32_t last = 0;
        ASSERT_EQ(0u, writer->Finish(&last));
        heads.push_back(last);
        MMF_DELETE(object);
        streams->Release();
        params->Release();

        // Each fragment's decoding times: its base decode time, then the
        // sum of the durations before each sample.
        std::vector<uint64_t> decodeTimes;
        // end is where the previous fragment's last sample ended; each fragment's base decode time
        // must be at or after it.
        uint64_t end = 0;
        for (uint32_t head : heads)
        {
            const std::vector<uint8_t> segment = threads.Segment(head);
            threads.Release(head);
            for (const SBoxAt& box : BoxesIn(segment))
            {
                if (box.type != "moof") continue;
                for (const STrafRead& traf : ReadTrafs(Slice(segment, box)))
                {
                    EXPECT_GE(traf.baseDecodeTime, end) << "a fragment starts before the one before it ends";
                    uint64_t t = traf.baseDecodeTime;
                    for (uint32_t duration : traf.durations)
                    {
                        // A negative duration stored in 32 bits would read as 0x80000000 or more,
                        // so this bound catches a late sample that produced one.
                        EXPECT_LT(duration, 0x80000000u);
                        // For "one step back" with 0, 100, 50, 200, the sample at 100 gets
                        // duration 0 and the late 50 is placed at 100 and lasts 100, so the times
                        // read 0, 100, 100, 200.
                        decodeTimes.push_back(t);
                        t += duration;
                    }
                    end = t;
                }
            }
            all.insert(all.end(), segment.begin(), segment.end());
        }
        // In "back at a segment start" the late 150 opens the second segment with base decode time
        // 200, the end of the first, so the times read 0, 100, 200, 200, 300.
        EXPECT_EQ(c.read, decodeTimes);

        const std::string path = dir.File((std::string(c.name) + ".mp4").c_str());
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(all.data(), 1, all.size(), f);
        fclose(f);
        std::string expected;
        for (uint64_t t : c.read)
        {
            char line[64];
            // ffprobe prints seconds with six decimals; each expected line is the same time twice,
            // PTS then DTS.
            std::snprintf(line, sizeof(line), "%.6f,%.6f\n", t / 1000.0, t / 1000.0);
            expected += line;
        }
        EXPECT_EQ(expected, Shell("ffprobe -v error -show_entries packet=pts_time,dts_time -of csv=p=0 '" + path + "'"));
    }
}

} // namespace

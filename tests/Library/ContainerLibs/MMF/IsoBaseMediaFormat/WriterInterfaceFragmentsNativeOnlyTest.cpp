// The writer object in fragment mode, opened through the library interface
// over a data-threads double the way the DASH output opens it: the
// initialisation data and the segments split before each video key frame,
// concatenated, read silently with the input's packets.

#include "Library/ContainerLibs/MMF/DataThreadsDouble.h"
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
    const uint32_t scales[2][2] = {{0, 1000}, {1, 1000}};
    params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
    params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[0]));
    params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[1]));

    CDataThreadsDouble threads;
    CMMFFileAccessObject* object = nullptr;
    ASSERT_EQ(0u, api.OpenDataThreadsWriter(0, streams, &threads, params, &object));
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    const uint32_t packetScales[2][2] = {{1000, 0}, {1000, 1}};
    for (const auto& scale : packetScales)
        ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale)));
    EXPECT_EQ(50u, writer->SetParameter(15, 65536));  // a file writer's buffer
    EXPECT_EQ(50u, writer->GetChunkCount(0, nullptr));
    ASSERT_EQ(0u, writer->WriteHeader());
    uint32_t first = 0;
    ASSERT_EQ(0u, writer->GetInitializationData(&first));
    std::vector<uint8_t> all = threads.Payload(first);
    threads.Release(first);
    ASSERT_FALSE(all.empty());

    std::vector<uint32_t> heads;
    bool started = false;
    for (const SPacket& p : clip.ClipPackets())
    {
        if (p.stream == 0 && p.key && started)
        {
            uint32_t head = 0;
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
    EXPECT_EQ(3u, heads.size());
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
    EXPECT_EQ(Shell("ffprobe -v error -select_streams 0" + fields + ClipPath("bframes.flv") + "'"),
              Shell("ffprobe -v error -select_streams 0" + fields + path + "'"));
}

} // namespace

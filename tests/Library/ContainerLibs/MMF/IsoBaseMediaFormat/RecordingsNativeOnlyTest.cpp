// Recordings written through the library interface the way the MP4 sink
// writes them, read back by Debian's ffprobe and ffmpeg.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Engine/Linux/TestCommand.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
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

std::string Packets(const std::string& path, int stream)
{
    return Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
                 " -show_entries packet=pts_time,dts_time,size,flags -of csv=p=0 '" + path + "'");
}

void ExpectSilentlyDecoded(const std::string& path, const std::string& options = "")
{
    EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
    EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' " + options + " -f null -"));
}

class RecordingsNativeOnlyTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    CLibraryFixture m_library;
    CTempDir m_dir;
};

TEST_F(RecordingsNativeOnlyTest, RecordingsReadSilentlyWithTheInputPackets)
{
    struct Case
    {
        const char* name;
        bool audio;
        uint32_t reserve;  // 0: none
        bool callerFtyp;
        bool hevc;
    } cases[] = {
        {"h264", false, 0, false, false},
        {"h264-aac", true, 0, true, false},
        {"h265-aac", true, 0, true, true},
        {"reserve-fits", true, 16384, true, false},
        {"reserve-short", true, 129, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File((std::string(c.name) + ".mp4").c_str());
        {
            CRecording recording(c.audio, c.reserve, c.hevc);
            ASSERT_FALSE(recording.m_video.video.empty());
            ASSERT_EQ(0u, recording.Open(path));
            ASSERT_EQ(0u, recording.Start(c.callerFtyp));
            for (uint32_t answer : recording.WriteClip()) ASSERT_EQ(0u, answer);
            ASSERT_EQ(0u, recording.Close());
        }
        ExpectSilentlyDecoded(path);
        const std::string videoSource =
            c.hevc ? std::string(TAVO_TEST_DATA_DIR) + "/mmf-composer/hevc.mp4" : ClipPath("bframes.flv");
        EXPECT_EQ(Packets(videoSource, 0), Packets(path, 0));
        if (c.audio)
        {
            EXPECT_EQ(Packets(ClipPath("bframes.flv"), 1), Packets(path, 1));
        }

        const std::vector<uint8_t> file = FileBytes(path);
        const std::string ftyp = "ftyp " + std::to_string(c.callerFtyp ? SinkFtyp(true, c.audio).size() : 20);
        const uint64_t moovSize = FindBox(file, "moov").size();
        const std::string mdat = "mdat " + std::to_string(FindBox(file, "mdat").size());
        const std::string moov = "moov " + std::to_string(moovSize);
        std::vector<std::string> expected;
        if (c.reserve == 0)
            expected = {ftyp, "wide 8", mdat, moov};
        else if (moovSize <= c.reserve)
            expected = {ftyp, moov, "free " + std::to_string(c.reserve - moovSize + 8), "wide 8", mdat};
        else
            expected = {ftyp, "free " + std::to_string(c.reserve + 8), "wide 8", mdat, moov};
        EXPECT_EQ(expected, TopLevelBoxes(file));
        // One file-type box: the caller's replaces the registered one.
        EXPECT_EQ(std::string(c.callerFtyp ? "isom" : "iso6"), std::string(file.begin() + 8, file.begin() + 12));
        // The entries and edit lists as mediainfo reads them: 'esds' of AAC LC
        // for track 2, 'hvcC' (box size) of the clip's record, the B-frame video's edit
        // starting at its first composition offset (80 ms), audio at 0.
        const std::string details = Shell("mediainfo --Details=1 '" + path + "'");
        auto has = [&](const std::string& pattern) { return std::regex_search(details, std::regex(pattern)); };
        if (c.audio)
        {
            EXPECT_TRUE(has("Name:\\s+esds")) << details;
            EXPECT_TRUE(has("ES_ID:\\s+2 \\(0x0002\\)")) << details;
            EXPECT_TRUE(has("objectTypeIndication:\\s+64 \\(0x40\\)")) << details;
            EXPECT_TRUE(has("bufferSizeDB:\\s+768 ")) << details;
            EXPECT_TRUE(has("Media time:\\s+0 \\(0x00000000\\)")) << details;
        }
        if (c.hevc)
        {
            EXPECT_TRUE(has("Compressor name:\\s+HEVC Coding")) << details;
            EXPECT_TRUE(has("HEVCDecoderConfigurationRecord \\(" +
                            std::to_string(ReadHevcClip().avcC.size() + 8) + " bytes\\)"))
                << details;
        }
        else
        {
            EXPECT_TRUE(has("Media time:\\s+80 \\(0x00000050\\)")) << details;
        }
    }
}

// A full disk in the middle of a recording: the file that has a reserve
// still plays, up to the last sample that reached the disk.
TEST_F(RecordingsNativeOnlyTest, WritesRefusedPastALimitLeaveAPlayableFileWithAReserve)
{
    const std::string path = m_dir.File("full.mp4");
    const uint32_t reserve = 4096;
    const uint64_t mediaStart = 28 + reserve + 8;
    struct Case
    {
        const char* name;
        uint32_t buffer;    // parameter 15
        uint32_t failures;  // refusals before the disk takes writes again
    } cases[] = {{"refused while writing", 512, ~0u}, {"refused at close", 65536, ~0u}, {"refused once", 65536, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTestFsFileHook hook;
        hook.m_settings.limit = mediaStart + 16 + 3000;
        hook.m_settings.failures = c.failures;
        CRecording recording(true, reserve);
        ASSERT_EQ(0u, recording.Open(path, {{15, c.buffer}}));
        ASSERT_EQ(0u, recording.Start());
        recording.WriteClip();
        EXPECT_EQ(0u, recording.Close());
        EXPECT_GT(hook.m_settings.refused, 0u);
        const std::vector<uint8_t> file = FileBytes(path);
        EXPECT_EQ("moov", std::string(file.begin() + 32, file.begin() + 36));
        ExpectSilentlyDecoded(path);
        const std::string packets = Packets(path, 0);
        if (c.failures == 1)
        {
            // Written again at close: nothing is lost.
            EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), packets);
            EXPECT_EQ(Packets(ClipPath("bframes.flv"), 1), Packets(path, 1));
            continue;
        }
        // The samples that reached the disk, as the input has them.
        EXPECT_LE(file.size(), hook.m_settings.limit);
        EXPECT_GT(packets.size(), 0u);
        EXPECT_LT(packets.size(), Packets(ClipPath("bframes.flv"), 0).size());
        EXPECT_EQ(0, Packets(ClipPath("bframes.flv"), 0).compare(0, packets.size(), packets));
    }
}

// 65 samples of 64 MiB of zeros on a filler track pass 4 GiB without being
// written (holes of a sparse file); the clip follows them.
TEST_F(RecordingsNativeOnlyTest, PastFourGibibytesWithCo64)
{
    const std::string path = m_dir.File("large.mp4");
    CTestFsFileHook hook;
    CRecording recording(true, 0);
    ASSERT_EQ(0u, recording.Open(path, {{15, 64u << 20}}));
    ASSERT_EQ(0u, recording.Start());
    const std::vector<uint8_t> zeros(64u << 20, 0);
    for (uint32_t i = 0; i < 65; ++i)
    {
        ASSERT_EQ(0u, recording.Write(SPacket{1, i * 46ull, i * 46ull, true, &zeros, static_cast<uint32_t>(zeros.size())}));
    }
    const uint64_t offset = 65 * 46;
    for (const SPacket& p : recording.ClipPackets(offset))
    {
        if (p.stream == 0)
        {
            ASSERT_EQ(0u, recording.Write(p));
        }
    }
    ASSERT_EQ(0u, recording.Close());
    EXPECT_GE(hook.m_settings.holes, 65ull * (64u << 20) - (1u << 20));

    // The filler frames do not decode (ffprobe says so while probing); the
    // video is what is checked. 'ftyp', then a 16-byte 'mdat' header where 'wide' was.
    std::string head(28 + 16, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(head.size(), fread(&head[0], 1, head.size(), f));
    fclose(f);
    EXPECT_EQ("mdat", head.substr(28 + 4, 4));
    EXPECT_EQ(1, static_cast<int>(static_cast<uint8_t>(head[28 + 3])));
    const std::string trace = Shell("ffprobe -v trace '" + path + "' 2>&1 | grep -c \"type:'co64'\"");
    EXPECT_EQ("1\n", trace);  // the filler is one chunk that starts below 4 GiB
    const std::string positions =
        Shell("ffprobe -v quiet -select_streams v -show_entries packet=pos -of csv=p=0 '" + path + "'");
    ASSERT_FALSE(positions.empty());
    ASSERT_TRUE(positions[0] >= '0' && positions[0] <= '9') << positions;
    EXPECT_GT(std::stoull(positions), 4ull << 30);
    // The video decodes: ffmpeg with -xerror stops with a failure at the
    // first error of a mapped stream.
    EXPECT_EQ("0\n", Shell("ffmpeg -v quiet -xerror -i '" + path + "' -map 0:0 -f null - >/dev/null 2>&1; echo $?"));
    EXPECT_EQ(std::to_string(recording.m_video.video.size()) + "\n",
              Shell("ffprobe -v quiet -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                    path + "'"));
}

// Decoding times that go back or repeat are written as given, in the order
// given; a time before the sample in front of it gives that sample no
// duration, so the table stays a sequence of steps forward and both our
// reader and ffprobe read the packets back in writing order.
TEST_F(RecordingsNativeOnlyTest, DecreasingAndRepeatedDecodingTimesReadBackInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> dts;   // ms, PTS the same
        std::vector<uint64_t> read;  // ms
    } cases[] = {
        {"one step back", {0, 100, 50, 200}, {0, 100, 100, 200}},
        {"repeated", {0, 100, 100, 200}, {0, 100, 100, 200}},
        {"back past several samples", {0, 40, 80, 120, 10, 160}, {0, 40, 80, 120, 120, 160}},
        {"last one back", {0, 100, 200, 150}, {0, 100, 200, 200}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File((std::string(c.name) + ".mp4").c_str());
        CRecording recording(false, 0);
        const std::vector<SClipPacket>& clip = recording.m_video.video;
        ASSERT_GE(clip.size(), c.dts.size());
        ASSERT_EQ(0u, recording.Open(path));
        ASSERT_EQ(0u, recording.Start());
        for (size_t i = 0; i < c.dts.size(); ++i)
        {
            EXPECT_EQ(0u, recording.Write(SPacket{0, c.dts[i], c.dts[i], i == 0, &clip[i].bytes,
                                                  static_cast<uint32_t>(clip[i].bytes.size())}))
                << i;
        }
        ASSERT_EQ(0u, recording.Close());

        CBasicStreamsInfo streams;
        ASSERT_TRUE(streams.Reset());
        CBaseMediaReaderInterfaceObject reader;
        ASSERT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
        STrackReadingParams params{1000, 0, 0, nullptr, nullptr, nullptr};
        ASSERT_EQ(0u, reader.SetTrackReadingParams(0, &params));
        ASSERT_EQ(0u, reader.StartReading(0, ORDER_BY_DECODING_TIME));
        ASSERT_EQ(c.dts.size(), reader.GetPacketCount64());
        std::string ffprobeExpected;
        for (size_t i = 0; i < c.read.size(); ++i)
        {
            IsoBaseMediaObjects::SMediaPacketInfo info{};
            ASSERT_EQ(0u, reader.ReadPacket(&info)) << i;
            EXPECT_EQ(c.read[i], info.unit.decodingTime) << i;
            EXPECT_EQ(c.read[i], info.unit.presentationTime) << i;
            // Writing order: each packet's own bytes.
            EXPECT_EQ(clip[i].bytes.size(), info.unit.size) << i;
            EXPECT_EQ(0u, reader.ReleasePacket(&info));
            if (i + 1 < c.read.size())
            {
                ASSERT_EQ(0u, reader.MovePosition(1));
            }
            char line[64];
            std::snprintf(line, sizeof(line), "%.6f,%.6f\n", c.read[i] / 1000.0, c.read[i] / 1000.0);
            ffprobeExpected += line;
        }
        reader.Close(0);
        EXPECT_EQ(ffprobeExpected,
                  Shell("ffprobe -v error -show_entries packet=pts_time,dts_time -of csv=p=0 '" + path + "'"));
    }
}

} // namespace

// What a publisher's stream description does to the outputs when it does
// not come all at once. Real encoders send one track's configuration and
// frames seconds after the other's (IP cameras send audio for about 2 s
// before their first picture). The FLV publisher of tests/scripts sends an
// ffmpeg-made clip paced in real time (its onMetaData declares both tracks)
// with one track started late (--start). An RTMP player, a DASH reader
// polling from the start and a recording follow the stream: a track that
// starts late is in each of them as if it had started with the other, the
// frames of the other held meanwhile with none lost. A new picture size
// while a track is awaited reaches the player as a change; a declared track
// that never comes while the other's times stand still is given up by the
// clock. (A size change on its own: PublisherSizeChangeTest.cpp.)
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

// How many lines of the error log have text.
size_t CountLines(const std::string& log, const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : PlainLines(log))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------- late tracks

constexpr int kLateClipSeconds = 30;
// Files of 10 s: a recording whose command comes late still splits.
constexpr int64_t kLateSplitMs = 10000;
// The publisher holds at this time of the clip until the DASH reader has
// the media before it, so that what the reader gets does not depend on how
// fast it reads: both tracks to the end, but for the segment in progress.
constexpr int64_t kLateHoldMs = kLateClipSeconds * 1000 - 2500;
constexpr int64_t kLateDashEndMs = kLateHoldMs - 1500;
static_assert(kLateDashEndMs <= kLateClipSeconds * 1000 - kMissedMs, "the DASH reader is held to what it must get");

struct SLateRow {
    const char* name;
    const char* late;  // the track that starts late
    int64_t afterMs;   // that long after the other
};

void PrintTo(const SLateRow& row, std::ostream* out)
{
    *out << row.name;
}

const SLateRow kLateRows[] = {
    {"VideoStarts2sAfterAudio", "video", 2000},
    {"VideoStarts5sAfterAudio", "video", 5000},
    {"AudioStarts5sAfterVideo", "audio", 5000},
};

class PublisherDescriptionTest : public CDescriptionWatch, public ::testing::WithParamInterface<SLateRow> {};

// The RTMP player is served from the source's prebuffer, which holds the
// whole stream: however late it joins, it gets the stream from its first
// picture, as one that joined at once.
const char* const kWholeStreamPrebuffer = "minBufferingLengthMs: 60000 RTMP SOURCE_OUTPUT\n";

// The video packets of a framemd5 listing whose streams are named by its
// "#media_type" lines, as stream 0; the first audio packet's time in
// *firstAudio, the first video packet's in *firstVideo (-1: none).
std::vector<SPacket> VideoPackets(const std::string& listing, int64_t* firstVideo, int64_t* firstAudio)
{
    std::map<int, std::string> kinds;
    const std::regex kind("#media_type (\\d+): (\\w+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), kind); it != std::sregex_iterator(); ++it)
        kinds[std::stoi((*it)[1].str())] = (*it)[2].str();
    std::vector<SPacket> video;
    *firstVideo = *firstAudio = -1;
    for (SPacket p : FramePackets(PlainLines(listing))) {
        if (kinds[p.stream] == "audio" && *firstAudio < 0)
            *firstAudio = p.dts;
        if (kinds[p.stream] != "video")
            continue;
        if (*firstVideo < 0)
            *firstVideo = p.dts;
        p.stream = 0;
        video.push_back(p);
    }
    return video;
}

// The publisher's onMetaData declares both tracks; one track's sequence
// header and frames come seconds after the other's, the other's held
// meanwhile (none dropped: the error log has no line of a frame skipped).
// The RTMP player gets both tracks from the late one's start to the end,
// the video from the first picture published (for late audio the clip's
// first: the held pictures); the DASH reader from the late one's start, or
// from its own first picture, to the end; every file of the recording holds
// both tracks.
TEST_P(PublisherDescriptionTest, ALateTrackReachesEveryOutput)
{
    const SLateRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kLateClipSeconds, kClipStartMs));
    ASSERT_EQ("", Shell("ffmpeg -nostdin -v error -i first.flv -map 0:v -c copy -f framemd5 clip.md5 2>&1"));
    m_clipPictures = Pictures(ReadText(m_dir + "/clip.md5"));
    ASSERT_EQ(static_cast<size_t>(kLateClipSeconds * kRate), m_clipPictures.size()) << "distinct pictures in the clip";
    ASSERT_NO_FATAL_FAILURE(Publish("--start " + std::string(row.late) + " " +
                                        std::to_string(kClipStartMs + row.afterMs) + " --hold-after " +
                                        std::to_string(kClipStartMs + kLateHoldMs) + " dash-caught-up",
                                    kLateSplitMs, kWholeStreamPrebuffer));
    const pid_t player = SpawnShell("ffmpeg -hide_banner -nostdin -v error -i " + RtmpUrl() +
                                        " -map 0 -c copy -f framemd5 pipe:1 2>player.err",
                                    "player.out");
    EXPECT_TRUE(Watch(kLateClipSeconds * 1000 + 120000, [&] { return DashReachedMs() >= kLateDashEndMs; }))
        << "the DASH reader's media up to the clip's " << kLateDashEndMs << " ms; it has it to "
        << DashReachedMs() << "\n"
        << ReadText(m_dir + "/publisher.out");
    ASSERT_TRUE(std::ofstream(m_dir + "/dash-caught-up").good()) << "the publisher's gate";
    const SRun played = Finish(player, "player.out", kLateClipSeconds * 1000);
    StopDaemon();
    // Both tracks from the late one's start on (the stream is described
    // then), to the end.
    const int64_t bothMs = kLateClipSeconds * 1000 - row.afterMs - kMissedMs;
    const int64_t minMs[2] = {bothMs, bothMs};
    {
        SCOPED_TRACE("the error log");
        const std::string errors = ReadText(m_dir + "/logs/error.log");
        const size_t skipped = CountLines(errors, "line 5868 ");
        EXPECT_EQ(0u, skipped) << "frames skipped for want of memory\n" << errors.substr(0, 2000);
        EXPECT_EQ(0u, CountLines(errors, "never came")) << errors.substr(0, 2000);
        m_figures += std::to_string(skipped) + " frames skipped; ";
    }
    {
        SCOPED_TRACE("ffmpeg playing RTMP");
        EXPECT_EQ("", Complaints(ReadText(m_dir + "/player.err")));
        std::map<int, std::string> kinds;
        const std::regex kind("#media_type (\\d+): (\\w+)");
        for (auto it = std::sregex_iterator(played.out.begin(), played.out.end(), kind); it != std::sregex_iterator();
             ++it)
            kinds[std::stoi((*it)[1].str())] = (*it)[2].str();
        std::map<std::string, int64_t> packets;
        for (const SPacket& p : FramePackets(PlainLines(played.out)))
            packets[kinds[p.stream]]++;
        EXPECT_GE(packets["video"], minMs[0] * kRate / 1000) << "video packets";
        EXPECT_GE(packets["audio"], minMs[1] * kSampleRate / 1024 / 1000) << "audio packets";
        int64_t firstVideo = -1, firstAudio = -1;
        const std::vector<int> numbers =
            PictureNumbers(VideoPackets(played.out, &firstVideo, &firstAudio), m_clipPictures);
        ASSERT_FALSE(numbers.empty()) << "the player got no picture";
        const int firstPublished = std::string(row.late) == "video" ? static_cast<int>(row.afterMs * kRate / 1000) : 0;
        EXPECT_EQ(firstPublished, numbers.front()) << "the clip's picture the player starts with";
        m_figures += "player " + std::to_string(packets["video"]) + " video, " + std::to_string(packets["audio"]) +
                     " audio packets, from the clip's picture " + std::to_string(numbers.front()) + ", audio " +
                     std::to_string(firstAudio - firstVideo) + " ms after it; ";
    }
    {
        SCOPED_TRACE("the DASH reader");
        ExpectDash(minMs, nullptr, nullptr, row.afterMs);
    }
    {
        SCOPED_TRACE("the recording");
        const std::vector<SReport> stored = ExpectRecording();
        EXPECT_GE(stored.size(), 2u) << "files stored";
    }
    ExpectCleanReport();
    std::cout << row.name << ": " << m_figures << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Rows, PublisherDescriptionTest, ::testing::ValuesIn(kLateRows),
                         [](const ::testing::TestParamInfo<SLateRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- set-up faults

using PublisherSetUpTest = CDescriptionWatch;

constexpr int kWaitSmallSeconds = 4;   // 640x360, then a new header
constexpr int kWaitLargeSeconds = 16;  // and 1280x720
constexpr int64_t kWaitAudioMs = 8000;  // the declared audio from then on

// 4 s at 640x360, then a new AVC sequence header and 1280x720, the audio
// that onMetaData declares from 8 s: the video held while the audio is
// awaited changes its configuration. An ffprobe RTMP player decodes every
// picture it gets at the size of its own pictures (640x360 ones, if it
// still meets them, then 1280x720 ones to the end) without a decoder
// error; no frame is skipped.
TEST_F(PublisherSetUpTest, ANewHeaderWhileATrackIsAwaited)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kWaitSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kWaitLargeSeconds, 0));
    ASSERT_NO_FATAL_FAILURE(
        StartPublisher("--then then.flv --start audio " + std::to_string(kClipStartMs + kWaitAudioMs)));
    const pid_t player = SpawnShell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                        RtmpUrl() + " 2>player.err",
                                    "player.out");
    EXPECT_TRUE(Watch((kWaitSmallSeconds + kWaitLargeSeconds) * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    const SRun played = Wait(player, "player.out", 120000);
    StopDaemon();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(0u, CountLines(errors, "line 5868 ")) << errors.substr(0, 2000);
    EXPECT_EQ("", Complaints(ReadText(m_dir + "/player.err")));
    const std::vector<SSizeRun> runs = SizeRuns(played.out);
    ASSERT_FALSE(runs.empty()) << "the player decoded no picture";
    ASSERT_LE(runs.size(), 2u) << SizeRunsText(runs);
    if (runs.size() == 2) {
        EXPECT_EQ("640x360", runs[0].size) << SizeRunsText(runs);
    }
    EXPECT_EQ("1280x720", runs.back().size) << SizeRunsText(runs);
    // The large pictures from the audio's start on, less the end.
    EXPECT_GE(runs.back().pictures,
              static_cast<size_t>(((kWaitSmallSeconds + kWaitLargeSeconds) * 1000 - kWaitAudioMs - kMissedMs) * kRate /
                                  1000))
        << SizeRunsText(runs);
    ExpectCleanReport();
    std::cout << "RTMP " << SizeRunsText(runs) << std::endl;
}

constexpr int kFrozenSeconds = 20;

// The audio that onMetaData declares never comes, and every picture is
// stamped with one time: the media's time never reaches the bound of the
// wait, the clock does. The stream is described while the publisher
// publishes (the host has its onPublish line before the publisher's last
// tag), the error log says the audio was given up, and a player gets the
// pictures.
TEST_F(PublisherSetUpTest, ADeclaredTrackThatNeverComesWhileTheTimesStandStill)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kFrozenSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(StartPublisher("--start audio " + std::to_string((kFrozenSeconds + 10) * 1000) +
                                           " --freeze video 0"));
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/publisher.out").find(" sent ")) << "the publisher ended first";
    const pid_t player =
        SpawnShell("exec ffmpeg -hide_banner -nostdin -v warning -probesize 32768 -analyzeduration 500000 -i " +
                       RtmpUrl() + " -map 0:v -c copy -f framemd5 -flush_packets 1 pipe:1 2>player.err",
                   "player.out");
    EXPECT_TRUE(Watch(kFrozenSeconds * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    const SRun played = Wait(player, "player.out", 120000);
    StopDaemon();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(1u, CountLines(errors, "line 5795 : Declared audio from connection peer never came within 10000 ms of "
                                     "video, going on without it"))
        << errors.substr(0, 2000);
    EXPECT_EQ(0u, CountLines(errors, "line 5868 ")) << errors.substr(0, 2000);
    const size_t pictures = FramePackets(PlainLines(played.out)).size();
    EXPECT_GT(pictures, 0u) << ReadText(m_dir + "/player.err").substr(0, 2000);
    ExpectCleanReport();
    std::cout << "the player: " << pictures << " pictures" << std::endl;
}

}  // namespace

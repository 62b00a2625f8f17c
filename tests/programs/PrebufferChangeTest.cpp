// Players that start from the source's prebuffer after the publisher has
// changed its picture size (a new AVC sequence header, then pictures of the
// new size): the prebuffer still holds pictures of the old size, and the
// player is described by the new. Every picture such a player gets decodes
// clean at its own size: an ffprobe RTMP player, also when the change came
// while the declared audio was awaited (the held pictures and the change
// reach the prebuffer at once), and a DASH reader, period by period.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

// The prebuffer holds the whole stream.
const char* const kWholeStreamPrebuffer = "minBufferingLengthMs: 60000 RTMP DASH SOURCE_OUTPUT\n";
const char* const kJoined = "joined";  // the publisher's gate: the player has joined

class PrebufferChangeTest : public CDescriptionWatch {
protected:
    // The clips: smallSeconds of 640x360, then largeSeconds of 1280x720.
    void MakeClips(int smallSeconds, int largeSeconds)
    {
        ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", smallSeconds, kClipStartMs));
        ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", largeSeconds, 0));
    }
    // Waits for the publisher to hold after holdMs of its tags; then starts
    // the player (join), waits for the host's onPlay line of a player whose
    // URL begins with scheme (any player for an empty one) and lets the
    // publisher go on.
    template <class F>
    void JoinWhileHeld(int64_t holdMs, F join, const std::string& scheme)
    {
        ASSERT_TRUE(FileHas("publisher.out", "holding after " + std::to_string(holdMs) + " ms", 120000))
            << "the publisher's hold\n"
            << ReadText(m_dir + "/publisher.out");
        join();
        ASSERT_TRUE(Watch(120000, [&] {
            for (const std::string& url : PlayUrls(ReadText(m_dir + "/host.log")))
                if (url.rfind(scheme, 0) == 0)
                    return true;
            return false;
        })) << "the host's onPlay line of the player " << scheme << "\n"
            << ReadText(m_dir + "/host.log");
        ASSERT_EQ("", Shell(std::string("touch ") + kJoined));
    }
    void WaitPublisherEnd(int64_t publishMs)
    {
        EXPECT_TRUE(Watch(static_cast<int>(publishMs) + 120000, [&] { return m_publisherEndMs >= 0; }))
            << "the publisher's end\n"
            << ReadText(m_dir + "/publisher.out");
        EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    }
    // Pictures of the old size, if any, then at least largePictures of the
    // new.
    void ExpectSizes(const std::vector<SSizeRun>& runs, size_t largePictures)
    {
        ASSERT_FALSE(runs.empty()) << "no picture decoded";
        ASSERT_LE(runs.size(), 2u) << SizeRunsText(runs);
        if (runs.size() == 2) {
            EXPECT_EQ("640x360", runs[0].size) << SizeRunsText(runs);
        }
        EXPECT_EQ("1280x720", runs.back().size) << SizeRunsText(runs);
        EXPECT_GE(runs.back().pictures, largePictures) << SizeRunsText(runs);
    }
};

struct SRtmpRow {
    const char* name;
    int smallSeconds;
    int largeSeconds;
    const char* options;  // the publisher's, besides the clips and the hold
    int64_t holdMs;       // the player joins while the publisher holds after this much
};

// 12 s of 640x360 then 1280x720, joined 3 s after the change; 4 s of
// 640x360 then 1280x720, the declared audio from 8 s, joined at 13 s.
const SRtmpRow kRtmpRows[] = {
    {"ThreeSecondsAfterTheChange", 12, 10, "", 15000},
    {"AfterAChangeWhileTheAudioWasAwaited", 4, 16, "--start audio 9000 ", 13000},
};

class PrebufferChangeRtmpTest : public PrebufferChangeTest, public ::testing::WithParamInterface<SRtmpRow> {};

TEST_P(PrebufferChangeRtmpTest, ARtmpPlayerDecodesEveryPictureAtItsSize)
{
    const SRtmpRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeClips(row.smallSeconds, row.largeSeconds));
    ASSERT_NO_FATAL_FAILURE(StartPublisher("--then then.flv " + std::string(row.options) + "--hold-after " +
                                               std::to_string(row.holdMs) + " " + kJoined,
                                           kWholeStreamPrebuffer));
    pid_t player = 0;
    ASSERT_NO_FATAL_FAILURE(JoinWhileHeld(
        row.holdMs,
        [&] {
            player = SpawnShell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                    RtmpUrl() + " 2>player.err",
                                "player.out");
        },
        "rtmp://"));
    WaitPublisherEnd((row.smallSeconds + row.largeSeconds) * 1000);
    const SRun played = Wait(player, "player.out", 120000);
    StopDaemon();
    const std::string complaints = Complaints(ReadText(m_dir + "/player.err"));
    EXPECT_EQ("", complaints.substr(0, 2000)) << PlainLines(complaints).size() << " decoder error lines";
    const std::vector<SSizeRun> runs = SizeRuns(played.out);
    ExpectSizes(runs, static_cast<size_t>((row.largeSeconds * 1000 - kMissedMs) * kRate / 1000));
    ExpectCleanReport();
    std::cout << row.name << ": RTMP " << SizeRunsText(runs) << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Rows, PrebufferChangeRtmpTest, ::testing::ValuesIn(kRtmpRows),
                         [](const ::testing::TestParamInfo<SRtmpRow>& info) { return std::string(info.param.name); });

// A DASH reader that asks 3 s after the change: its stage starts from the
// prebuffer. Each period's segments, read from its own initialization
// segment on, decode clean, the 1280x720 pictures in a period of their own.
TEST_F(PrebufferChangeTest, ADashReaderDecodesEveryPeriodAtItsSize)
{
    constexpr int kSmallSeconds = 12, kLargeSeconds = 10;
    constexpr int64_t kHoldMs = 15000;
    ASSERT_NO_FATAL_FAILURE(MakeClips(kSmallSeconds, kLargeSeconds));
    ASSERT_NO_FATAL_FAILURE(StartPublisher("--then then.flv --hold-after " + std::to_string(kHoldMs) + " " + kJoined,
                                           kWholeStreamPrebuffer));
    ASSERT_NO_FATAL_FAILURE(JoinWhileHeld(
        kHoldMs,
        [&] {
            m_firstPoll = SpawnShell("exec curl -s -m 400 -o first-mpd.xml -w '%{http_code}' '" + Url("s.mpd") + "'",
                                     "first-mpd.status");
        },
        ""));
    WaitPublisherEnd((kSmallSeconds + kLargeSeconds) * 1000);
    StopDaemon();
    const int64_t minMs[2] = {kLargeSeconds * 1000 - kMissedMs, kLargeSeconds * 1000 - kMissedMs};
    std::vector<SSizeRun> sizes;
    std::string periods;
    ExpectDash(minMs, &sizes, &periods);
    ExpectSizes(sizes, static_cast<size_t>(minMs[0] * kRate / 1000));
    ExpectCleanReport();
    std::cout << "DASH periods " << periods << ", " << SizeRunsText(sizes) << "; " << m_figures << std::endl;
}

}  // namespace

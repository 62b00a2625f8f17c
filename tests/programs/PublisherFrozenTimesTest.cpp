// A publisher whose times stand still: a broken encoder stamps every
// picture with one time from a point on, and the audio it announced (its
// configuration is sent) never comes. The FLV publisher of tests/scripts
// sends a clip that way in real time (--freeze, --leave-out). The video
// freezes before it is CLiveInterleaver::kMaxLagMs ahead of the stream's
// first time, so by the media's times the audio that never came is still
// worth waiting for: only the bound on what a source holds by the wall clock
// lets the pictures out. An ffmpeg RTMP player that joins at the start gets
// them as they are published, a few seconds late, in the order they were
// sent, and the daemon goes on to its normal stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/StreamIO/CLiveInterleaver.h"
#include "LiveWatch.h"

namespace {

using namespace daemon_test;

constexpr int kClipSeconds = 32;
constexpr int kRate = 25;  // pictures a second
// The clip's time from which the video's times stand still.
constexpr int64_t kFreezeMs = CLiveInterleaver::kMaxLagMs * 3 / 4;
// The publisher holds after this much of the clip, before the freeze, until
// the player is linked, so that however slowly the player starts it is in
// before the first picture goes out.
constexpr int64_t kHoldMs = 1000;
static_assert(kHoldMs < kFreezeMs, "the player is in before the freeze");
// The longest wait for the player to be linked; neither the held publisher
// nor the player is closed for that silence.
constexpr int kLinkWaitMs = 120000;
// From this long after the gate's opening (the player's start-up, the
// pictures held before they go out) to the publisher's end, the player gets
// at least kLeastPictures in every kWindowMs of the wall clock, of the
// kWindowMs * kRate / 1000 published.
constexpr int64_t kSettleMs = 10000;
constexpr int64_t kWindowMs = 10000;
constexpr int kLeastPictures = 100;
static_assert(kSettleMs > int64_t(CLiveInterleaver::kMaxHoldMs), "a picture is held for less than the settling");

class PublisherFrozenTimesTest : public CDaemonFixture {
protected:
    PublisherFrozenTimesTest() : CDaemonFixture("tavo_frozen") {}

    std::string RtmpUrl() const { return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam"; }

    // WaitUntil, noting the publisher's end and the player's progress at
    // each look.
    template <class F>
    bool Watch(int timeoutMs, F condition)
    {
        return WaitUntil(timeoutMs, [&] {
            if (m_publisherEndMs < 0 && Ended(m_publisher, 0, &m_publisherStatus))
                m_publisherEndMs = NowMs();
            if (m_progress && m_publisherEndMs < 0)
                m_progress->Look();
            return condition();
        });
    }

    pid_t m_publisher = 0;
    int m_publisherStatus = -1;
    int64_t m_publisherEndMs = -1;  // while it runs
    std::unique_ptr<CListingProgress> m_progress;
};

// The video frozen from kFreezeMs on, every audio frame left out: the player
// gets the clip's pictures in turn from before the freeze to the end, its
// times never fall (they stand still after the freeze), it gets its first
// picture within kSettleMs of the gate's opening and then kLeastPictures in
// every kWindowMs of the wall clock; the daemon re-bases nothing (no time
// stepped), and stops cleanly.
TEST_F(PublisherFrozenTimesTest, PlayerGetsPicturesWhileTheVideoTimesStandStill)
{
    const int64_t begun = NowMs();
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=" +
                        std::to_string(kRate) + " -f lavfi -i sine -t " + std::to_string(kClipSeconds) +
                        " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                        std::to_string(kRate) +
                        " -c:a aac -f flv clip.flv 2>&1 && ffmpeg -nostdin -v error -i clip.flv -map 0:v -c copy "
                        "-f framemd5 clip.md5 2>&1"));
    const std::map<std::string, int> pictures = Pictures(ReadText(m_dir + "/clip.md5"));
    ASSERT_EQ(static_cast<size_t>(kClipSeconds * kRate), pictures.size()) << "distinct pictures in the clip";
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    WriteConfig("sourceInactiveTimeoutMs: " + std::to_string(3 * kLinkWaitMs) +
                "\ninactiveTimeoutMs: " + std::to_string(3 * kLinkWaitMs) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    m_publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                 "/tests/scripts/rtmp_flv_publisher.py --hold-after " + std::to_string(kHoldMs) +
                                 " gate --freeze video " + std::to_string(kFreezeMs) + " --leave-out audio 0 " +
                                 std::to_string((kClipSeconds + 1) * 1000) + " " + RtmpUrl() + " clip.flv 0",
                             "publisher.out");
    const std::regex onPublish("onPublish fd:(\\d+) app:live stream:cam\n");
    ASSERT_TRUE(WaitUntil(60000, [&] {
        return std::regex_search(ReadText(m_dir + "/host.log"), onPublish);
    })) << "the host's onPublish line\n"
        << ReadText(m_dir + "/publisher.out");

    // The player takes the pictures alone and reads little before it
    // starts: one that waited for the audio (its probe for the audio's
    // sample format, its muxer ordering the tracks by time) would wait, with
    // times that stand still, for a track that never comes.
    const pid_t player =
        SpawnShell("exec ffmpeg -hide_banner -nostdin -v warning -probesize 32768 -analyzeduration 500000 -i " +
                       RtmpUrl() + " -map 0:v -c copy -f framemd5 -flush_packets 1 pipe:1 2>player.err",
                   "player.out");
    m_progress.reset(new CListingProgress(m_dir + "/player.out", pictures, kRate));
    ASSERT_TRUE(Watch(kLinkWaitMs, [&] { return !PlayUrls(ReadText(m_dir + "/host.log")).empty(); }))
        << "the player's onPlay\n"
        << ReadText(m_dir + "/host.log");
    const int64_t gateAt = NowMs();
    ASSERT_TRUE(std::ofstream(m_dir + "/gate").good()) << "the gate file";

    ASSERT_TRUE(Watch(kClipSeconds * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    const std::string publisherOut = ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << publisherOut;
    EXPECT_NE(std::string::npos, publisherOut.find(" sent ")) << "the FLV publisher's end\n" << publisherOut;
    // The player ends with the stream.
    const SRun played = Wait(player, "player.out", 120000);
    EXPECT_GT(OurDaemon(), 0) << "the daemon is gone";
    StopDaemon();

    const std::string errors = ReadText(m_dir + "/player.err");
    EXPECT_EQ(std::string::npos, errors.find("non monotonically")) << errors.substr(0, 4000);
    EXPECT_EQ(std::string::npos, errors.find("Non-monotonous")) << errors.substr(0, 4000);
    std::vector<SPacket> video;
    for (const SPacket& p : FramePackets(PlainLines(played.out)))
        if (p.stream == 0)
            video.push_back(p);
    const std::vector<int> numbers = PictureNumbers(video, pictures);
    ASSERT_FALSE(numbers.empty()) << "the player got no picture\n" << errors.substr(0, 4000);
    std::string where;
    EXPECT_TRUE(InTurn(numbers, &where)) << where;
    const int frozenPicture = static_cast<int>(kFreezeMs * kRate / 1000);
    EXPECT_LT(numbers.front(), frozenPicture) << "the player's first picture";
    EXPECT_GE(numbers.back(), kClipSeconds * kRate - kRate) << "the player's last picture";
    for (size_t i = 1; i < video.size(); i++) {
        if (video[i].dts < video[i - 1].dts) {
            ADD_FAILURE() << "the player's video time falls at packet " << i << " of " << video.size() << ": "
                          << video[i - 1].dts << " then " << video[i].dts;
            break;
        }
    }

    // It kept up from the start, by what came while the publisher published
    // (what the source still held at the end comes at once).
    const std::vector<SProgress>& samples = m_progress->Samples();
    ASSERT_FALSE(samples.empty()) << "the player got no picture while the publisher published";
    EXPECT_LE(samples.front().ms, gateAt + kSettleMs)
        << "the player's first picture came " << samples.front().ms - gateAt << " ms after the gate opened";
    std::string window;
    const int64_t leastMs = LeastMediaInAWindow(samples, kWindowMs, gateAt + kSettleMs, m_publisherEndMs, &window);
    const int64_t least = leastMs < 0 ? -1 : leastMs * kRate / 1000;
    EXPECT_GE(least, kLeastPictures) << "the least pictures the player got in " << kWindowMs
                                     << " ms of the wall clock (-1: the player's pictures span no such window "
                                        "before the publisher's end): "
                                     << window;

    const std::string errorLog = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(std::string::npos, errorLog.find("re-based")) << errorLog.substr(0, 4000);
    ExpectCleanReport();
    std::cout << "the player: the clip's pictures " << numbers.front() << " to " << numbers.back() << " ("
              << numbers.size() << "), the first " << samples.front().ms - gateAt
              << " ms after the gate opened, at least " << least << " in " << kWindowMs
              << " ms of the wall clock; " << (NowMs() - begun) / 1000 << " s" << std::endl;
}

}  // namespace

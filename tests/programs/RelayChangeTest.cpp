// A picture size change relayed over rtspt:// and over rtmp://: the FLV
// publisher of tests/scripts publishes live/cam at 640x360, then (--then) a
// new AVC sequence header and 1280x720; the stand-in host pushes live/cam
// into the daemon itself as live/cam2 (one daemon runs per test: it is both
// ends of the relay, as its receiver is the one under test). The rtspt://
// push carries the new SPS and PPS before its key frames from the change on;
// the rtmp:// push sends the new sequence header before the key frame of the
// change. On live/cam2 an ffmpeg RTMP player from the start, and one over
// RTMP and one over RTSP joining after the change, decode every picture at
// its own size without a decoder error line, and a recording of live/cam2
// holds one file per size, each decoding clean.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"

namespace {

using namespace daemon_test;

constexpr int kRate = 25;            // pictures a second, a key frame a second
constexpr int kSmallSeconds = 6;     // 640x360
constexpr int kLargeSeconds = 8;     // then 1280x720
constexpr int64_t kClipStartMs = 1000;
// The publisher holds after this much of the first clip until the RTMP
// player and the recording of live/cam2 have begun.
constexpr int64_t kHoldMs = 2000;
// Longer than both clips: a file of the recording ends at the change only.
constexpr int64_t kSplitMs = 60000;
// What the RTSP player reads of the stream once it has joined.
constexpr int kRtspReadSeconds = 3;
// Pictures a player may miss at the end, which the publisher's leaving cuts.
constexpr size_t kMissedPictures = 3 * kRate;

// Whether the host's log has the onPlay line of a player of live/stream.
bool PlayLogged(const std::string& hostLog, const std::string& stream)
{
    return std::regex_search(hostLog, std::regex("onPlay fd:\\d+ app:live stream:" + stream + "\n"));
}

class RelayChangeTest : public CDaemonFixture, public ::testing::WithParamInterface<const char*> {
protected:
    RelayChangeTest() : CDaemonFixture("tavo_relaychange") {}

    void TearDown() override
    {
        if (HasFailure() && !m_dir.empty())
            std::cerr << "host.log:\n" << ReadText(m_dir + "/host.log") << "publisher.out:\n"
                      << ReadText(m_dir + "/publisher.out") << "\n";
        if (!m_figures.empty())
            std::cout << m_figures << std::endl;
        CDaemonFixture::TearDown();
    }

    std::string Url(const char* scheme, const std::string& stream) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + stream;
    }

    // An FLV clip of ffmpeg's test pictures at size and a tone.
    void MakeClip(const std::string& name, const std::string& size, int seconds, int64_t offsetMs)
    {
        ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=" +
                            std::to_string(kRate) + " -f lavfi -i sine=sample_rate=48000 -t " +
                            std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune "
                            "zerolatency -g " + std::to_string(kRate) + " -c:a aac -output_ts_offset " +
                            std::to_string(offsetMs / 1000) + " -f flv " + name + " 2>&1"));
    }

    // A player's decoded pictures and error lines, in the figures; its
    // pictures' sizes.
    std::vector<SSizeRun> Played(const std::string& what, const SRun& run, const std::string& errors)
    {
        const std::vector<SSizeRun> runs = SizeRuns(run.out);
        m_figures += what + " " + SizeRunsText(runs) + " with " + std::to_string(PlainLines(errors).size()) +
                     " error lines; ";
        return runs;
    }

    std::string m_figures;
};

TEST_P(RelayChangeTest, TheNewSizeReachesEveryOutputOfTheRelay)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kLargeSeconds, 0));
    setenv("TAVO_HOST_PUSH", ("live/cam=" + Url(GetParam(), "cam2")).c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    // The relay gets no media while the publisher holds.
    WriteConfig("inactiveTimeoutMs: 600000\nsourceInactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const pid_t publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                           "/tests/scripts/rtmp_flv_publisher.py --hold-after " +
                                           std::to_string(kHoldMs) + " gate --then then.flv " + Url("rtmp", "cam") +
                                           " first.flv 0",
                                       "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"), "cam2");
        return !fd.empty();
    })) << "live/cam2 published (its onPublish line in host.log)";

    // The RTMP player and the recording from the start; then the publisher
    // goes on.
    const pid_t rtmp = SpawnShell(FrameSizes(Url("rtmp", "cam2")) + " 2>rtmp.err", "rtmp.out");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, std::to_string(kSplitMs)}).out);
    ASSERT_TRUE(WaitUntil(120000, [&] { return PlayLogged(ReadText(m_dir + "/host.log"), "cam2"); }))
        << "the RTMP player linked to live/cam2 (its onPlay line in host.log)";
    ASSERT_EQ("", Shell("touch gate"));

    // The late players once the first one has had a second of pictures
    // after the change: more than the first clip holds.
    const size_t pastChange = kSmallSeconds * kRate + kRate;
    ASSERT_TRUE(WaitUntil(120000, [&] { return PlainLines(ReadText(m_dir + "/rtmp.out")).size() > pastChange; }))
        << "the RTMP player's " << pastChange << " pictures\n"
        << ReadText(m_dir + "/rtmp.out").substr(0, 2000) << ReadText(m_dir + "/rtmp.err").substr(0, 2000);
    const pid_t rtsp = SpawnShell(FrameSizes("-rtsp_transport tcp -read_intervals %+" +
                                             std::to_string(kRtspReadSeconds) + " " + Url("rtsp", "cam2")) +
                                      " 2>rtsp.err",
                                  "rtsp.out");
    const pid_t late = SpawnShell(FrameSizes("-read_intervals %+" + std::to_string(kRtspReadSeconds) + " " +
                                             Url("rtmp", "cam2")) +
                                      " 2>late.err",
                                  "late.out");

    int status = -1;
    EXPECT_TRUE(Ended(publisher, 120000, &status)) << "the publisher's end";
    EXPECT_EQ(0, status) << ReadText(m_dir + "/publisher.out");
    const SRun rtmpRun = Wait(rtmp, "rtmp.out", 120000);
    const SRun rtspRun = Wait(rtsp, "rtsp.out", 120000);
    const SRun lateRun = Wait(late, "late.out", 120000);
    EXPECT_TRUE(WaitUntil(60000, [&] { return RecordingEnded(fd); })) << "the recording's end\n"
        << ReadText(m_dir + "/host.log");
    StopDaemon();

    {
        SCOPED_TRACE("ffprobe playing RTMP from the start");
        const std::string errors = Complaints(ReadText(m_dir + "/rtmp.err"));
        const std::vector<SSizeRun> runs = Played("RTMP", rtmpRun, errors);
        EXPECT_EQ("", errors.substr(0, 2000));
        EXPECT_EQ(2u, runs.size()) << SizeRunsText(runs);
        EXPECT_EQ("640x360", runs.empty() ? "none" : runs[0].size);
        EXPECT_EQ("1280x720", runs.size() > 1 ? runs[1].size : "none");
        EXPECT_GE(runs.size() > 1 ? runs[1].pictures : 0, kLargeSeconds * kRate - kMissedPictures)
            << SizeRunsText(runs);
    }
    for (const char* player : {"RTSP", "RTMP"}) {
        SCOPED_TRACE(std::string("ffprobe playing ") + player + " after the change");
        const bool rtspPlayer = player == std::string("RTSP");
        const std::string errors = Complaints(ReadText(m_dir + (rtspPlayer ? "/rtsp.err" : "/late.err")));
        const std::vector<SSizeRun> runs = Played(std::string(player) + " late", rtspPlayer ? rtspRun : lateRun, errors);
        EXPECT_EQ("", errors.substr(0, 2000));
        EXPECT_EQ(1u, runs.size()) << SizeRunsText(runs);
        EXPECT_EQ("1280x720", runs.empty() ? "none" : runs[0].size);
        EXPECT_GE(runs.empty() ? 0 : runs[0].pictures, static_cast<size_t>(kRate)) << "a second of pictures";
    }
    {
        SCOPED_TRACE("the recording");
        std::vector<SReport> stored;
        for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
            if (r.what == "onFileStored")
                stored.push_back(r);
        EXPECT_EQ(2u, stored.size()) << "one file per size";
        for (size_t i = 0; i < stored.size(); i++) {
            SCOPED_TRACE(stored[i].path);
            const std::string errors = Shell("ffmpeg -nostdin -v error -i " + stored[i].path + " -f null - 2>&1");
            const std::vector<SSizeRun> runs = SizeRuns(Shell(FrameSizes(stored[i].path)));
            m_figures += "file " + std::to_string(i + 1) + " " + SizeRunsText(runs) + " with " +
                         std::to_string(PlainLines(errors).size()) + " error lines; ";
            EXPECT_EQ("", errors.substr(0, 2000));
            EXPECT_EQ(1u, runs.size()) << SizeRunsText(runs);
            EXPECT_EQ(i == 0 ? "640x360" : "1280x720", runs.empty() ? "none" : runs[0].size);
        }
    }
    // The daemon (both ends of the relay) has nothing to say about the
    // change: no line of the RTP or RTMP receiver or sender.
    std::string lines;
    for (const std::string& line : PlainLines(ReadText(m_dir + "/logs/error.log")))
        if (line.find("Library/RTP/") != std::string::npos || line.find("Library/RTSP/") != std::string::npos ||
            line.find("Library/RTMP/") != std::string::npos)
            lines += line + "\n";
    EXPECT_EQ("", lines);
    ExpectCleanReport();
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayChangeTest, ::testing::Values("rtspt", "rtmp"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

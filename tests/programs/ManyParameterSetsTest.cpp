// A publisher whose AVC sequence header holds 1 SPS and 16 PPS (ids 0 to
// 15, every slice using PPS 0) and whose key frames carry none in band
// (tests/scripts/flv_second_pps.py), with AAC audio. The stand-in host
// pushes live/cam over rtspt:// into the daemon itself as live/cam2 (one
// daemon is both ends of the relay) through tests/scripts/rtp_wrap_proxy.py,
// which sends five sender reports of sources of no track right behind the
// video's first. The SDP of both streams lists all 17 sets; ffmpeg and
// GStreamer play live/cam over RTSP, ffmpeg plays live/cam2 over RTSP and
// RTMP, each decoding the clip's pictures without an error line; the
// recording of live/cam2 has no gap; the error log has no line of the RTP,
// RTSP or RTMP code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"

namespace {

using namespace daemon_test;

constexpr int kRate = 25;     // pictures a second, a key frame a second
constexpr int kSeconds = 10;  // of the clip
constexpr int kPps = 16;
// The publisher holds after this much of the clip until every player and
// the recording of live/cam2 have begun.
constexpr int64_t kHoldMs = 1000;
// Pictures a player may miss: before the first key frame after the hold,
// and at the end, which the publisher's leaving cuts.
constexpr size_t kMissedPictures = 3 * kRate;

class ManyParameterSetsTest : public CDaemonFixture {
protected:
    ManyParameterSetsTest() : CDaemonFixture("tavo_manysets") {}

    void TearDown() override
    {
        if (HasFailure() && !m_dir.empty())
            std::cerr << "host.log:\n" << ReadText(m_dir + "/host.log") << "proxy.log:\n"
                      << ReadText(m_dir + "/proxy.log") << "publisher.out:\n" << ReadText(m_dir + "/publisher.out")
                      << "\n";
        if (!m_figures.empty())
            std::cout << m_figures << std::endl;
        CDaemonFixture::TearDown();
    }

    std::string Url(const char* scheme, const std::string& stream) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + stream;
    }

    // The SDP a player is given by a DESCRIBE of live/stream.
    std::string DescribeSdp(const std::string& stream) { return Shell(DescribeCommand(m_streamPort, "live/" + stream)); }

    size_t Plays(const std::string& stream)
    {
        const std::string log = ReadText(m_dir + "/host.log");
        const std::regex play("onPlay fd:\\d+ app:live stream:" + stream + "\n");
        return static_cast<size_t>(
            std::distance(std::sregex_iterator(log.begin(), log.end(), play), std::sregex_iterator()));
    }

    std::string m_figures;
};

TEST_F(ManyParameterSetsTest, EveryPlayerAndARelayWithStrayReportsPlayIt)
{
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=" +
                        std::to_string(kRate) + " -f lavfi -i sine=sample_rate=48000 -t " + std::to_string(kSeconds) +
                        " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                        std::to_string(kRate) + " -c:a aac -f flv clip.flv 2>&1"));
    ASSERT_EQ("", Shell(std::string("python3 ") + TAVO_SOURCE_DIR + "/tests/scripts/flv_second_pps.py --pps " +
                        std::to_string(kPps) + " --no-in-band clip.flv sets.flv 2>&1"));
    WriteConfig("inactiveTimeoutMs: 600000\nsourceInactiveTimeoutMs: 600000\n");
    SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR + "/tests/scripts/rtp_wrap_proxy.py --port-file " +
                   "proxy.port --target " + std::to_string(m_streamPort) + " --strays 5 --log proxy.log",
               "proxy.out");
    ASSERT_TRUE(FileHas("proxy.port", "\n")) << ReadText(m_dir + "/proxy.out");
    std::string proxyPort = ReadText(m_dir + "/proxy.port");
    proxyPort.erase(proxyPort.find('\n'));
    setenv("TAVO_HOST_PUSH", ("live/cam=rtspt://127.0.0.1:" + proxyPort + "/live/cam2").c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const pid_t publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                           "/tests/scripts/rtmp_flv_publisher.py --hold-after " +
                                           std::to_string(kHoldMs) + " gate " + Url("rtmp", "cam") + " sets.flv 0",
                                       "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"), "cam2");
        return !fd.empty();
    })) << "live/cam2 published (its onPublish line in host.log)";

    const std::string sdp = DescribeSdp("cam");
    const std::string relayedSdp = DescribeSdp("cam2");
    const size_t camPlays = Plays("cam"), cam2Plays = Plays("cam2");
    const pid_t rtsp = SpawnShell(FrameSizes("-rtsp_transport tcp " + Url("rtsp", "cam")) + " 2>rtsp.err", "rtsp.out");
    const pid_t gst = SpawnShell("exec timeout -s INT 120 gst-launch-1.0 -v rtspsrc protocols=tcp location=" +
                                     Url("rtsp", "cam") +
                                     " ! rtph264depay ! h264parse ! openh264dec ! identity name=v silent=false ! "
                                     "fakesink 2>&1",
                                 "gst.out");
    const pid_t relayRtsp =
        SpawnShell(FrameSizes("-rtsp_transport tcp " + Url("rtsp", "cam2")) + " 2>relay-rtsp.err", "relay-rtsp.out");
    const pid_t relayRtmp = SpawnShell(FrameSizes(Url("rtmp", "cam2")) + " 2>relay-rtmp.err", "relay-rtmp.out");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "600000"}).out);
    ASSERT_TRUE(WaitUntil(120000, [&] { return Plays("cam") >= camPlays + 2 && Plays("cam2") >= cam2Plays + 2; }))
        << "two players of live/cam and two of live/cam2 linked (their onPlay lines in host.log)";
    ASSERT_EQ("", Shell("touch gate"));

    int status = -1;
    EXPECT_TRUE(Ended(publisher, 120000, &status)) << "the publisher's end";
    EXPECT_EQ(0, status) << ReadText(m_dir + "/publisher.out");
    const SRun rtspRun = Wait(rtsp, "rtsp.out", 120000);
    const SRun gstRun = Wait(gst, "gst.out", 120000);
    const SRun relayRtspRun = Wait(relayRtsp, "relay-rtsp.out", 120000);
    const SRun relayRtmpRun = Wait(relayRtmp, "relay-rtmp.out", 120000);
    EXPECT_TRUE(WaitUntil(60000, [&] { return RecordingEnded(fd); })) << "the recording's end\n"
                                                                       << ReadText(m_dir + "/host.log");
    StopDaemon();

    for (const std::string* text : {&sdp, &relayedSdp}) {
        SCOPED_TRACE(text == &sdp ? "the SDP of live/cam" : "the SDP of live/cam2");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(*text, found,
                                      std::regex("profile-level-id=[0-9A-F]{6};sprop-parameter-sets=([^;\r\n]*)")))
            << *text;
        const std::string sprop = found[1].str();
        EXPECT_EQ(kPps, std::count(sprop.begin(), sprop.end(), ',')) << sprop;
    }
    EXPECT_TRUE(FileHas("proxy.log", "5 strays sent")) << "the stray reports behind the video's first";

    const struct {
        const char* name;
        const SRun& run;
        const char* errors;
    } players[] = {
        {"ffprobe playing live/cam over RTSP", rtspRun, "rtsp.err"},
        {"ffprobe playing live/cam2 over RTSP", relayRtspRun, "relay-rtsp.err"},
        {"ffprobe playing live/cam2 over RTMP", relayRtmpRun, "relay-rtmp.err"},
    };
    const size_t least = kSeconds * kRate - kMissedPictures;
    for (const auto& player : players) {
        SCOPED_TRACE(player.name);
        const std::string errors = Complaints(ReadText(m_dir + "/" + player.errors));
        const std::vector<SSizeRun> runs = SizeRuns(player.run.out);
        m_figures += std::string(player.name) + ": " + SizeRunsText(runs) + " with " +
                     std::to_string(PlainLines(errors).size()) + " error lines; ";
        EXPECT_EQ("", errors.substr(0, 2000));
        ASSERT_EQ(1u, runs.size()) << SizeRunsText(runs);
        EXPECT_EQ("640x360", runs[0].size);
        EXPECT_GE(runs[0].pictures, least);
    }
    {
        SCOPED_TRACE("GStreamer playing live/cam over RTSP");
        const size_t pictures = CountOf(gstRun.out, "(v:sink)");
        m_figures += "GStreamer playing live/cam over RTSP: " + std::to_string(pictures) + " pictures; ";
        EXPECT_GE(pictures, least) << gstRun.out.substr(0, 3000);
        EXPECT_EQ(std::string::npos, gstRun.out.find("ERROR")) << gstRun.out.substr(0, 3000);
    }
    {
        SCOPED_TRACE("the recording of live/cam2");
        std::vector<SReport> stored;
        for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
            if (r.what == "onFileStored")
                stored.push_back(r);
        ASSERT_EQ(1u, stored.size()) << "files stored";
        const std::string errors = Shell("ffmpeg -nostdin -v error -i " + stored[0].path + " -f null - 2>&1");
        EXPECT_EQ("", errors.substr(0, 2000));
        // The pictures' times: a step of more than two pictures is a gap.
        std::vector<double> times;
        for (const std::string& line : PlainLines(Shell("ffprobe -v error -select_streams v -show_entries "
                                                        "packet=pts_time -of csv=p=0 " + stored[0].path)))
            times.push_back(std::atof(line.c_str()));
        std::sort(times.begin(), times.end());
        double widest = 0;
        for (size_t i = 1; i < times.size(); i++)
            widest = std::max(widest, times[i] - times[i - 1]);
        m_figures += "recording of live/cam2: " + std::to_string(times.size()) + " pictures, widest step " +
                     std::to_string(static_cast<int>(widest * 1000)) + " ms; ";
        EXPECT_GE(times.size(), least);
        EXPECT_LE(widest, 2.0 / kRate) << "a gap in the recording";
    }
    // The daemon (both ends of the relay) has nothing to say: no line of the
    // RTP, RTSP or RTMP code.
    std::string lines;
    for (const std::string& line : PlainLines(ReadText(m_dir + "/logs/error.log")))
        if (line.find("Library/RTP/") != std::string::npos || line.find("Library/RTSP/") != std::string::npos ||
            line.find("Library/RTMP/") != std::string::npos)
            lines += line + "\n";
    EXPECT_EQ("", lines);
    ExpectCleanReport();
}

}  // namespace

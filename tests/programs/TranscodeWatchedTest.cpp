// End to end: a transcoding plays for as long as it is watched. The
// stand-in host has ffmpeg transcode every stream published; the
// transcoder's connection is checked for use every transcodeTimeout, here a
// short one. A player watches one transcoded stream across many checks and
// gets all it asked for; the other, which nobody watches, is closed as
// unused at a check, and so is the watched one once its player has left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <iostream>
#include <regex>
#include <string>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"
#include "LiveWatch.h"

namespace {

using namespace daemon_test;

constexpr int kCheckMs = 2000;      // transcodeTimeout
constexpr int kWatchSeconds = 16;   // eight checks

class TranscodeWatchedNativeOnly : public CDaemonFixture {
protected:
    void SetUp() override
    {
        CDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_transcodePort = TestFreePort(SOCK_STREAM);
        ASSERT_NE(m_streamPort, m_transcodePort);
        ASSERT_NE(m_httpPort, m_transcodePort);
        m_extraPorts.push_back(m_transcodePort);
    }
    std::string Rtmp(const std::string& stream)
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + stream;
    }
    std::string HostLog() { return ReadText(m_dir + "/host.log"); }
    // The descriptor of the transcoder's publication of stream, "" before
    // the host has its onTranscoderPush line.
    std::string TranscoderFd(const std::string& stream)
    {
        const std::string log = HostLog();
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("onTranscoderPush fd:(\\d+) app:live stream:" + stream + "\n")))
            return "";
        return m[1].str();
    }
    // Whether the access log says, within timeoutMs, that the transcoder's
    // publication fd was closed as unused.
    bool ClosedUnused(const std::string& fd, int timeoutMs)
    {
        const std::regex line("Transcoder fd:" + fd + " rfd:\\d+ unused and closed");
        return WaitUntil(timeoutMs, [&] { return std::regex_search(ReadText(m_dir + "/logs/access.log"), line); });
    }

    int m_transcodePort = 0;
};

TEST_F(TranscodeWatchedNativeOnly, AWatchedTranscodingPlaysOnAndAnUnwatchedOneIsClosed)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    setenv("TAVO_HOST_TRANSCODE", "640x360 25 800 50", 1);
    WriteConfig("inactiveTimeoutMs: 600000\ntranscodePort: " + std::to_string(m_transcodePort) +
                "\ntranscodeTimeout: " + std::to_string(kCheckMs) + "\n");
    StartDaemon();
    unsetenv("TAVO_HOST_TRANSCODE");
    unsetenv("TAVO_HOST_LOG");
    if (HasFatalFailure())
        return;
    SpawnPublisher(Rtmp("cam"), 0, "320x240", "cam.out");    // until the test ends
    SpawnPublisher(Rtmp("idle"), 0, "320x240", "idle.out");  // likewise
    ASSERT_TRUE(WaitUntil(180000, [&] { return !TranscoderFd("cam_low").empty() && !TranscoderFd("idle_low").empty(); }))
        << "the host's onTranscoderPush lines of both transcodings\n"
        << HostLog();
    const std::string watched = TranscoderFd("cam_low");
    const std::string unwatched = TranscoderFd("idle_low");
    // The player reads kWatchSeconds of the transcoded pictures as they are
    // made; a transcoding that is closed under it ends its input early.
    const SRun played = RunShell("ffmpeg -hide_banner -nostdin -v error -i " + Rtmp("cam_low") + " -t " +
                                     std::to_string(kWatchSeconds) + " -map 0:v -c copy -f framemd5 pipe:1",
                                 kWatchSeconds * 1000 + 240000);
    const size_t pictures = FramePackets(PlainLines(played.out)).size();
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_GE(pictures, static_cast<size_t>((kWatchSeconds - 1) * 25)) << played.out.substr(0, 2000) << access;
    EXPECT_EQ(std::string::npos, access.find("Transcoder fd:" + watched + " rfd:"))
        << "the watched transcoding was closed\n"
        << access;
    EXPECT_TRUE(ClosedUnused(unwatched, 60000)) << "the unwatched transcoding closed as unused\n"
                                                << ReadText(m_dir + "/logs/access.log");
    // Nobody watches it any more: it goes at a check after the player's.
    EXPECT_TRUE(ClosedUnused(watched, 60000)) << "the transcoding closed as unused once its player left\n"
                                              << ReadText(m_dir + "/logs/access.log");
    StopDaemon();
    ExpectCleanReport();
    std::cout << "the player: " << pictures << " pictures over " << kWatchSeconds << " s with checks every "
              << kCheckMs << " ms" << std::endl;
}

}  // namespace

// End to end: the stand-in host feeds a custom source from the committed
// fixtures (length-prefixed H.264 with parameter sets in its key frames, AAC
// in ADTS) in real time; ffprobe over RTMP finds the H.264 at the fixtures'
// size and the AAC, and at stop the host has heard onStreamClose and got
// back every packet the daemon accepted.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

class CustomSourceDaemonTest : public CDaemonFixture {
protected:
    std::string HostLog() { return ReadText(m_dir + "/host.log"); }
};

TEST_F(CustomSourceDaemonTest, HostFeedsFixturesThatPlayersReceiveAndGetsEveryPacketBack)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE", "live/custom", 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE_DIR", TAVO_TEST_DATA_DIR "/custom-source", 1);
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    unsetenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
    unsetenv("TAVO_HOST_CUSTOM_SOURCE");
    unsetenv("TAVO_HOST_LOG");

    ASSERT_TRUE(FileHas("host.log", "onPublish", 60000)) << HostLog();
    EXPECT_NE(std::string::npos, HostLog().find("createCustomSource app:live stream:custom -> 0")) << HostLog();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/custom";
    const std::string probe = ProbeWhenPublished(url);
    EXPECT_NE(std::string::npos, probe.find("h264,320,240")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;

    StopDaemon();
    const std::string log = HostLog();
    EXPECT_NE(std::string::npos, log.find("onStreamClose")) << log;
    const size_t last = log.rfind("customSource at stop");
    ASSERT_NE(std::string::npos, last) << log;
    unsigned long long fd = 0, accepted = 0, freed = 0;
    ASSERT_EQ(3, sscanf(log.c_str() + last, "customSource at stop fd:%llu accepted:%llu freed:%llu", &fd, &accepted,
                        &freed))
        << log.substr(last);
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(accepted, freed);
    EXPECT_NE(std::string::npos, log.find("onStreamClose fd:" + std::to_string(fd))) << log;
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_NE(std::string::npos, access.find("Custom source opened fd:" + std::to_string(fd) +
                                             ", appName: \"live\", streamName: \"custom\""))
        << access;
    EXPECT_NE(std::string::npos, access.find("Custom source disconnected fd:" + std::to_string(fd) +
                                             ", appName: \"live\", streamName: \"custom\""))
        << access;
    ExpectCleanReport();
}

}  // namespace

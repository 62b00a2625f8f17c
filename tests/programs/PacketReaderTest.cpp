// End to end: ffmpeg publishes live/cam to the daemon, and the stand-in host
// reads the stream's packets through GetStreamPacket (host mode
// TAVO_HOST_READ_PACKETS). The first packet is a video key frame, and the
// daemon stops cleanly afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

class PacketReaderTest : public CDaemonFixture {
protected:
    PacketReaderTest() : CDaemonFixture("tavo_packets") {}
};

TEST_F(PacketReaderTest, TheHostReadsALiveStreamsPacketsFromAVideoKeyFrame)
{
    const std::string hostLog = m_dir + "/host.log";
    setenv("TAVO_HOST_LOG", hostLog.c_str(), 1);
    setenv("TAVO_HOST_READ_PACKETS", "live/cam", 1);
    setenv("TAVO_HOST_READ_PACKETS_COUNT", "20", 1);
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    pid_t publisher = SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
    EXPECT_TRUE(FileHas("host.log", "packets fd:", 120000)) << "the host's packets line: " << ReadText(hostLog);
    const std::string log = ReadText(hostLog);
    EXPECT_NE(std::string::npos, log.find(" read:20 last:0")) << log;
    const size_t first = log.find("packet fd:");
    ASSERT_NE(std::string::npos, first) << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(std::string::npos, line.find(" key:1 ")) << line;

    StopPublisher(publisher);
    EXPECT_EQ(0, Run({"stop"}).status);
    EXPECT_TRUE(FileHas("host.log", "onStop")) << "the host's onStop line";
}

}  // namespace

// End to end: when a publisher goes away (stopped with SIGINT, or killed),
// the daemon's players of its stream end by themselves: an RTMP player and an
// RTSP player over TCP, both Debian's ffmpeg, exit on their own with files
// that decode, although the viewers' inactivity limit is far away. The test
// runs in a temporary working directory with its own configuration and free
// ports, and kills whatever it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

class SourceLeftTest : public CDaemonFixture {
protected:
    SourceLeftTest() : CDaemonFixture("tavo_left") {}

    off_t SizeOf(const std::string& name)
    {
        struct stat info {};
        return stat((m_dir + "/" + name).c_str(), &info) == 0 ? info.st_size : 0;
    }
};

// A publisher stopped with SIGINT (it says goodbye) and one killed outright:
// each time the RTMP and the RTSP player end by themselves, their files
// decode, and the access log says why. The viewers' inactivity limit of ten
// minutes cannot be what ends them. The daemon's memory report stays clean.
TEST_F(SourceLeftTest, PlayersEndWhenThePublisherGoes)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string host = "127.0.0.1:" + std::to_string(m_streamPort) + "/live/";

    const struct {
        int signalNumber;
        const char* stream;
    } cases[] = {{SIGINT, "stopped"}, {SIGKILL, "killed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string stream = c.stream;
        const pid_t publisher = SpawnPublisher("rtmp://" + host + stream, 0, "320x240", stream + "-publisher.out");
        const std::string probe = ProbeWhenPublished("rtmp://" + host + stream);
        ASSERT_NE(std::string::npos, probe.find("h264")) << probe;
        const std::string rtmpFile = stream + "-rtmp.flv";
        const std::string rtspFile = stream + "-rtsp.mkv";
        const pid_t rtmpPlayer = SpawnShell(
            "exec ffmpeg -hide_banner -nostdin -v error -y -i rtmp://" + host + stream + " -c copy " + rtmpFile,
            stream + "-rtmp.out");
        const pid_t rtspPlayer = SpawnShell("exec ffmpeg -hide_banner -nostdin -v error -y -rtsp_transport tcp "
                                            "-i rtsp://" + host + stream + " -c copy " + rtspFile,
                                            stream + "-rtsp.out");
        // Both players receive media before the publisher goes.
        EXPECT_TRUE(WaitUntil(120000, [&] { return SizeOf(rtmpFile) > 40000 && SizeOf(rtspFile) > 40000; }));

        ASSERT_EQ(0, kill(publisher, c.signalNumber));
        Wait(publisher, stream + "-publisher.out", 120000);
        const SRun rtmpPlayed = Wait(rtmpPlayer, stream + "-rtmp.out", 120000);
        EXPECT_EQ(0, rtmpPlayed.status) << rtmpPlayed.out;
        const SRun rtspPlayed = Wait(rtspPlayer, stream + "-rtsp.out", 120000);
        EXPECT_EQ(0, rtspPlayed.status) << rtspPlayed.out;
        for (const std::string& file : {rtmpFile, rtspFile}) {
            EXPECT_EQ("h264\naac\n",
                      Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file + " 2>&1"))
                << file;
            EXPECT_EQ("", Shell("ffmpeg -v error -i " + file + " -f null - 2>&1")) << file;
        }
        // The access log is written in the background.
        const std::string line = " disconnected as the source of live/" + stream + " left";
        EXPECT_TRUE(WaitUntil(60000, [&] { return CountOf(ReadText(m_dir + "/logs/access.log"), line) == 2; }));
    }

    StopDaemon();
    ExpectCleanReport();
}

}  // namespace

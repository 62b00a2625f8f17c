// The daemon serves no HLS: its factory makes no HLS sink and detection
// never picks the live one, so neither a VOD playlist, a VOD segment name
// (which detection does give the VOD sink's id) nor a live playlist is
// answered with HLS, while the same file still plays as DASH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DaemonFixture.h"

using namespace daemon_test;

namespace {

class HlsDaemonNativeOnlyTest : public CDaemonFixture {
protected:
    HlsDaemonNativeOnlyTest() : CDaemonFixture("tavo_hlsd") {}

    // curl's headers and body of a request, joined.
    std::string Curl(const std::string& path)
    {
        return Shell("curl -s -m 120 -D - -o - 'http://127.0.0.1:" + std::to_string(m_httpPort) + path + "'");
    }
};

TEST_F(HlsDaemonNativeOnlyTest, ServesNoHlsButTheFileStillPlaysAsDash)
{
    WriteConfig("inactiveTimeoutMs: 600000\nhlsVodMaxSegmentLengthSec: 2\n");
    ASSERT_EQ("", Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi "
                        "-i sine=sample_rate=44100 -t 3 -c:v libx264 -g 25 -c:a aac VOD/clip.mp4 2>&1"));
    StartDaemon();
    for (const char* path : {"/vod/clip.mp4/playlist.m3u8", "/vod/clip.mp4/0_hv.ts", "/live/cam/playlist.m3u8"}) {
        const std::string answer = Curl(path);
        EXPECT_EQ(std::string::npos, answer.find("#EXTM3U")) << path << ": " << answer;
        EXPECT_EQ(std::string::npos, answer.find("HTTP/1.1 200")) << path << ": " << answer;
    }
    EXPECT_NE(std::string::npos, Curl("/vod/clip.mp4/manifest.mpd").find("HTTP/1.1 200"));
}

}  // namespace

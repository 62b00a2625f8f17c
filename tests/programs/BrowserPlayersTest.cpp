// Headless Chromium (Debian's, driven by puppeteer-core: tests/browser)
// plays the daemon's streams as a viewer's browser does: dash.js over MSE for
// DASH live and VOD, from a page at the daemon's own origin and from
// another origin; a cross-origin request that needs a CORS preflight; and an
// <img> for MJPEG live and VOD, whose pictures must go with the wall clock.
// tests/browser/play.js does the playing and judges it; this file starts
// the daemon and the sources and reads its verdict.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DaemonFixture.h"

using namespace daemon_test;

namespace {

// 96x32 grey pictures that carry their number N as three stripes (see
// tests/browser/play.js), 25 a second, for seconds.
std::string StripesSource(int seconds)
{
    return "-f lavfi -i \"nullsrc=s=96x32:r=25,format=gray,"
           "geq=lum='16*mod(floor(N/pow(16\\,floor(X/32)))\\,16)+8'\" -t " +
           std::to_string(seconds) + " -pix_fmt yuvj420p -c:v mjpeg -q:v 2";
}

class BrowserPlayersNativeOnly : public CDaemonFixture {
protected:
    BrowserPlayersNativeOnly() : CDaemonFixture("tavo_browser") {}

    // play.js with its words; fails the test with its report unless it
    // passed.
    void Play(const std::string& words)
    {
        const std::string harness = std::string(TAVO_SOURCE_DIR) + "/tests/browser";
        ASSERT_EQ("yes", Shell("test -d '" + harness + "/node_modules/puppeteer-core' && test -x /usr/bin/chromium && echo -n yes"))
            << "the browser harness is not installed: scripts/deps.sh ensure_browser_harness";
        // Its own bounds: the browser's start, the page's, the play's.
        const SRun run = RunShell("timeout -s KILL 240 node '" + harness + "/play.js' " + words + " 2>&1", 270000);
        EXPECT_EQ(0, run.status) << words << "\n" << run.out;
    }
    std::string Http(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
    }
    std::string Streaming(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_streamPort) + path;
    }
};

}  // namespace

// dash.js plays a live stream and a file, same-origin and cross-origin, and
// a live stream that its own file puts in simple mode: the video advances
// by 8 s of media at the publisher's picture width (judged by the media
// played, however slowly a busy machine plays it) and dash.js reports no
// error; a request with a header of its own passes its preflight.
TEST_F(BrowserPlayersNativeOnly, DashJsPlaysLiveAndFilesFromAnyOrigin)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_EQ("", Shell("mkdir -p Apps && printf 'dashLiveSimpleMux: 1\\ndashLiveSegmentMaxLengthMs: 2000\\n"
                        "inactiveTimeoutMs: 600000\\n' > Apps/simple.conf"));
    ASSERT_EQ("", Shell("mkdir -p VOD && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                        "lavfi -i sine=frequency=440:sample_rate=44100 -t 40 -c:v libx264 -pix_fmt yuv420p -g 50 "
                        "-c:a aac VOD/clip.mp4 2>&1"));
    StartDaemon();
    SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
    SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/simple", 0, "320x240", "simple.out");
    for (const char* stream : {"cam", "simple"}) {
        const std::string mpd = Http("/live/" + std::string(stream) + "/s.mpd");
        ASSERT_TRUE(WaitUntil(120000, [&] {
            return Shell("curl -s -m 120 -o " + std::string(stream) + ".mpd -w '%{http_code}' '" + mpd + "'") == "200";
        })) << "no live MPD of " << stream << " within 120 s";
    }
    const std::string simple = Shell("cat simple.mpd");
    ASSERT_NE(std::string::npos, simple.find("duration=\"2000\"")) << simple;
    ASSERT_EQ(std::string::npos, simple.find("SegmentTimeline")) << simple;
    struct Case {
        const char* path;
        const char* origin;
    };
    const Case cases[] = {
        {"/live/cam/s.mpd", "same"},
        {"/live/cam/s.mpd", "cross"},
        {"/vod/clip.mp4/manifest.mpd", "same"},
        {"/vod/clip.mp4/manifest.mpd", "cross"},
        {"/live/simple/s.mpd", "cross"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.origin);
        Play("dash '" + Http(c.path) + "' 320 " + c.origin);
    }
    Play("preflight '" + Http("/live/cam/s.mpd") + "'");
    StopDaemon();
}

// An <img> shows MJPEG of a live JPEG source and of a file: the number the
// shown picture carries advances with the wall clock.
TEST_F(BrowserPlayersNativeOnly, AnImgShowsMjpegAtTheClocksPace)
{
    ASSERT_EQ("", Shell("mkdir -p jpeg VOD && ffmpeg -hide_banner -v error -nostdin " + StripesSource(60) +
                        " -f mjpeg jpeg/video.mjpeg 2>&1"));
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin " + StripesSource(30) + " -f mov VOD/clip.mov 2>&1"));
    setenv("TAVO_HOST_CUSTOM_SOURCE", "live/jpeg", 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE_DIR", (m_dir + "/jpeg").c_str(), 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE_SIZE", "96x32", 1);
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    unsetenv("TAVO_HOST_CUSTOM_SOURCE_SIZE");
    unsetenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
    unsetenv("TAVO_HOST_CUSTOM_SOURCE");
    // The page reads the shown picture back from a canvas, which Chromium
    // allows for an MJPEG <img> of the page's own origin.
    Play("mjpeg '" + Streaming("/live/jpeg/mjpeg") + "' same");
    Play("mjpeg '" + Streaming("/vod/clip.mov/mjpeg") + "' same");
    StopDaemon();
}

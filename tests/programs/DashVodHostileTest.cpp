// DASH VOD against hostile clients and damaged files, on the real daemon:
// refused opens that must release what they made, a first request for
// segment 0, a file cut short after its MPD went out, names with a NUL or
// a link out of the VOD root (over DASH VOD, RTMP and RTSP), byte ranges,
// and queries that must not make a sink each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "DaemonFixture.h"

using namespace daemon_test;

namespace {

class DashVodHostileNativeOnlyTest : public CDaemonFixture {
protected:
    DashVodHostileNativeOnlyTest() : CDaemonFixture("tavo_dashvodbad") {}

    // H.264 + AAC, a key frame every 2 s.
    void MakeClip(const std::string& name, int seconds)
    {
        const std::string made = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                       "-i sine=frequency=440:sample_rate=44100 -t " +
                                       std::to_string(seconds) +
                                       " -c:v libx264 -g 50 -c:a aac VOD/" + name + " 2>&1");
        ASSERT_EQ("", made);
    }
    // The file as a MOV whose first 'stsz' holds twice its sample count:
    // the file opens, and its DASH VOD segment list is refused.
    void MakeRefusedCopy(const std::string& from, const std::string& to)
    {
        const std::string out = Shell("ffmpeg -nostdin -v error -y -i VOD/" + from + " -c copy -f mov mov.tmp && "
                                      "python3 -c \"import struct\n"
                                      "d=bytearray(open('mov.tmp','rb').read())\n"
                                      "i=d.find(b'stsz')\n"
                                      "n=struct.unpack('>I',d[i+12:i+16])[0]\n"
                                      "d[i+12:i+16]=struct.pack('>I',2*n)\n"
                                      "open('VOD/" + to + "','wb').write(d)\" 2>&1");
        ASSERT_EQ("", out);
    }
    // The daemon's logs, for a failure's message.
    std::string Logs() { return ReadText(m_dir + "/logs/access.log") + ReadText(m_dir + "/logs/error.log"); }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
    }
    // The status of a GET (curl's code; 0 when no answer came); extra curl
    // words, the body to out.
    int Get(const std::string& path, const std::string& extra = "", const std::string& out = "/dev/null")
    {
        return std::atoi(
            Shell("curl -s -m 120 -o " + out + " -w '%{http_code}' " + extra + " '" + Url(path) + "'").c_str());
    }
    // The descriptors the daemon holds.
    int Descriptors(pid_t daemon) { return std::atoi(Shell("ls /proc/" + std::to_string(daemon) + "/fd | wc -l").c_str()); }
    // Whether a player of url over RTMP or RTSP gets a video stream.
    bool Plays(const std::string& url)
    {
        const std::string transport = url.compare(0, 5, "rtsp:") == 0 ? "-rtsp_transport tcp " : "";
        const SRun probe = RunShell("ffprobe -v error -rw_timeout 30000000 " + transport +
                                        "-show_entries stream=codec_name -of csv=p=0 '" + url + "' 2>/dev/null",
                                    120000);
        return probe.status == 0 && probe.out.find("h264") != std::string::npos;
    }
    std::string Rtmp(const std::string& name) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/" + name;
    }
    std::string Rtsp(const std::string& name) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/" + name;
    }
};

}  // namespace

// Every refused open gives back its file, its playback object and its
// memory: the descriptor count returns to where it was and the allocation
// report at the end is clean.
TEST_F(DashVodHostileNativeOnlyTest, RefusedOpensReleaseWhatTheyMade)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    MakeRefusedCopy("clip.mp4", "bad.mov");
    StartDaemon();
    const pid_t daemon = OurDaemon();
    ASSERT_NE(200, Get("/vod/bad.mov/manifest.mpd")) << Logs();
    ASSERT_EQ(200, Get("/vod/clip.mp4/manifest.mpd"));
    int before = 0;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        before = Descriptors(daemon);
        return before > 0;
    }));
    std::string statuses = Shell("for i in $(seq 200); do curl -s -m 120 -o /dev/null -w '%{http_code} ' " +
                                 Url("/vod/bad.mov/manifest.mpd") + "; done");
    EXPECT_EQ(std::string::npos, statuses.find("200")) << statuses;
    EXPECT_EQ(200u, CountOf(statuses, " ")) << statuses;
    int now = 0;
    EXPECT_TRUE(WaitUntil(60000, [&] {
        now = Descriptors(daemon);
        return now <= before + 2;
    })) << "descriptors " << before << " before, " << now << " after 200 refused opens";
    // The file still plays.
    EXPECT_EQ(200, Get("/vod/clip.mp4/header_0_dv.mp4"));
    StopDaemon();
    ExpectCleanReport();
}

// Segment 0 (players that count from 0) as the key's first request is 404,
// and the key serves its MPD and header after it.
TEST_F(DashVodHostileNativeOnlyTest, SegmentZeroFirstThenTheMpdAnswers)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    EXPECT_EQ(404, Get("/vod/clip.mp4/0_0_0_dv.mp4"));
    EXPECT_EQ(200, Get("/vod/clip.mp4/manifest.mpd")) << Logs();
    EXPECT_EQ(200, Get("/vod/clip.mp4/header_0_dv.mp4"));
    EXPECT_EQ(404, Get("/vod/clip.mp4/1_0_0_dv.mp4"));
    EXPECT_EQ(200, Get("/vod/clip.mp4/header_1_dv.mp4"));
    StopDaemon();
}

// A file cut short after its MPD went out: the segment whose bytes are gone
// is answered with an error well before the inactivity time-out, and the
// key goes on serving what is still there.
TEST_F(DashVodHostileNativeOnlyTest, ASegmentThatCannotBeReadIsAnsweredAtOnce)
{
    WriteConfig("inactiveTimeoutMs: 30000\ndashVodSimpleMux: 1\ndashVodSegmentMaxLengthMs: 2000\n");
    MakeClip("cut.mp4", 6);
    StartDaemon();
    ASSERT_EQ(200, Get("/vod/cut.mp4/manifest.mpd")) << Logs();
    ASSERT_EQ(200, Get("/vod/cut.mp4/header_0_dv.mp4"));
    ASSERT_EQ(200, Get("/vod/cut.mp4/0_1_dv.mp4"));
    const long size = std::atol(Shell("stat -c %s VOD/cut.mp4").c_str());
    ASSERT_GT(size, 0);
    Shell("truncate -s " + std::to_string(size / 2) + " VOD/cut.mp4");
    const auto start = std::chrono::steady_clock::now();
    const int status = Get("/vod/cut.mp4/0_3_dv.mp4", "-m 120");
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(500, status) << "answered after " << waited << " ms" << Logs();
    EXPECT_TRUE(LogHas("error.log", "Error reading chunk from MP4"));
    // The key still serves: a segment that lies before the cut and the MPD.
    EXPECT_EQ(200, Get("/vod/cut.mp4/0_1_dv.mp4", "-m 120"));
    EXPECT_EQ(200, Get("/vod/cut.mp4/manifest.mpd", "-m 120"));
    StopDaemon();
}

// One rule for every way a file is named: a NUL after decoding and a link
// that leads out of the VOD root are refused over DASH VOD, RTMP and RTSP,
// while a link that stays inside plays.
TEST_F(DashVodHostileNativeOnlyTest, NulNamesAndOutwardLinksAreRefusedEverywhere)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    Shell("mkdir -p outside && mv VOD/clip.mp4 outside/clip.mp4 && ln -s ../outside/clip.mp4 VOD/out.mp4 && "
          "cp outside/clip.mp4 VOD/in.mp4 && ln -s in.mp4 VOD/link.mp4");
    StartDaemon();
    EXPECT_EQ(200, Get("/vod/link.mp4/manifest.mpd")) << Logs();
    EXPECT_NE(200, Get("/vod/in.mp4%00.txt/manifest.mpd"));
    EXPECT_NE(200, Get("/vod/out.mp4/manifest.mpd"));
    EXPECT_TRUE(LogHas("error.log", "VOD File path rejected: " + m_dir + "/VOD/out.mp4"));
    EXPECT_TRUE(Plays(Rtmp("mp4:link.mp4")));
    EXPECT_TRUE(Plays(Rtsp("mp4:link.mp4")));
    for (const char* name : {"mp4:out.mp4", "mp4:in.mp4%00.txt", "out.mp4"}) {
        EXPECT_FALSE(Plays(Rtmp(name))) << name;
        EXPECT_FALSE(Plays(Rtsp(name))) << name;
    }
    StopDaemon();
}

// Byte ranges of headers and segments are served as the live sink serves
// them; a range of another unit or one that cannot be read is ignored.
TEST_F(DashVodHostileNativeOnlyTest, RangesAreServedAndUnreadableOnesIgnored)
{
    WriteConfig("inactiveTimeoutMs: 600000\ndashVodSimpleMux: 1\ndashVodSegmentMaxLengthMs: 2000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    ASSERT_EQ(200, Get("/vod/clip.mp4/manifest.mpd"));
    ASSERT_EQ(200, Get("/vod/clip.mp4/0_1_dv.mp4", "", "whole.mp4"));
    const long whole = static_cast<long>(ReadText(m_dir + "/whole.mp4").size());
    ASSERT_GT(whole, 200);
    const struct {
        const char* range;
        int status;
        long first;  // of the body within the whole segment
        long length;
    } cases[] = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=100-", 206, 100, whole - 100},
        {"bytes=-50", 206, whole - 50, 50},
        {"bytes=0-9,20-29", 200, 0, whole},
        {"items=0-5", 200, 0, whole},
        {"bytes=abc", 200, 0, whole},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, Get("/vod/clip.mp4/0_1_dv.mp4", std::string("-H 'Range: ") + c.range + "'", "part.bin"))
            << c.range;
        EXPECT_TRUE(ReadText(m_dir + "/part.bin") ==
                    ReadText(m_dir + "/whole.mp4").substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)))
            << c.range;
    }
    EXPECT_EQ(416, Get("/vod/clip.mp4/0_1_dv.mp4", "-H 'Range: bytes=" + std::to_string(whole) + "-'"));
    EXPECT_EQ(200, Get("/vod/clip.mp4/header_0_dv.mp4"));
    StopDaemon();
}

// dash.js with CMCD adds a query to every request: requests that differ
// only in their query reach the one sink of their path.
TEST_F(DashVodHostileNativeOnlyTest, QueriesReachTheSinkOfTheirPath)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 2);
    StartDaemon();
    const std::string statuses = Shell("for i in $(seq 100); do curl -s -m 120 -o /dev/null -w '%{http_code} ' '" +
                                       Url("/vod/clip.mp4/manifest.mpd") + "?CMCD=sid%3D$i'; done");
    EXPECT_EQ(100u, CountOf(statuses, "200 ")) << statuses;
    EXPECT_EQ(1u, CountOf(ReadText(m_dir + "/logs/access.log"), "HTTP proxy created new sink"));
    StopDaemon();
}

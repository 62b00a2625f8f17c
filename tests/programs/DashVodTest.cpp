// DASH VOD end to end with Debian's ffmpeg: H.264 (B-frames, a key frame
// every 2 s) + AAC files under the VOD root are served from their MPD URL
// on the HTTP port: the static MPD, every segment it names, the pictures of
// the file (framemd5), numbers outside the list, HEAD, ffmpeg reading and
// seeking through the MPD, and two players of one file at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"

using namespace daemon_test;

namespace {

std::string Value(const std::string& text, const std::string& name, size_t from = 0)
{
    const size_t at = text.find(name, from);
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size();
    return text.substr(start, text.find_first_of("\"\r\n", start) - start);
}

// The segment numbers and times of one representation's timeline, in order.
std::vector<std::pair<uint32_t, uint64_t>> Segments(const std::string& mpd, size_t from)
{
    std::vector<std::pair<uint32_t, uint64_t>> segments;
    uint32_t number = 1;
    const size_t end = mpd.find("</SegmentTimeline>", from);
    for (size_t at = mpd.find("<S t=", from); at != std::string::npos && at < end; at = mpd.find("<S t=", at + 1)) {
        uint64_t t = std::strtoull(Value(mpd, "t=\"", at).c_str(), nullptr, 10);
        const uint64_t d = std::strtoull(Value(mpd, "d=\"", at).c_str(), nullptr, 10);
        const uint32_t r = static_cast<uint32_t>(std::atoi(Value(mpd, "r=\"", at).c_str()));
        for (uint32_t i = 0; i <= r; i++, t += d)
            segments.push_back({number++, t});
    }
    return segments;
}

class DashVodNativeOnlyTest : public CDaemonFixture {
protected:
    DashVodNativeOnlyTest() : CDaemonFixture("tavo_dashvod") {}

    void MakeClip(const std::string& name, int seconds)
    {
        const std::string made = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                       "-i sine=frequency=440:sample_rate=44100 -t " +
                                       std::to_string(seconds) +
                                       " -c:v libx264 -g 50 -bf 2 -c:a aac VOD/" + name + " 2>&1");
        ASSERT_EQ("", made);
    }
    std::string Url(const std::string& file, const std::string& name) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/vod/" + file + "/" + name;
    }
    // curl's headers of a request, the body to a file; extra curl words.
    std::string Curl(const std::string& file, const std::string& name, const std::string& out,
                     const std::string& extra = "")
    {
        return Shell("curl -s -m 120 -D - -o " + out + " " + extra + " '" + Url(file, name) + "'");
    }
    static int Status(const std::string& headers)
    {
        return headers.size() > 12 ? std::atoi(headers.c_str() + 9) : 0;
    }
    std::string Read(const std::string& file) { return Shell("cat " + file); }

    // The video pictures of the file (path under VOD/) and of its header
    // and every segment of representation R0 of its MPD, joined.
    void ExpectSegmentsHoldThePictures(const std::string& file, const std::string& mpd)
    {
        const std::vector<std::pair<uint32_t, uint64_t>> video = Segments(mpd, mpd.find("id=\"R0\""));
        ASSERT_FALSE(video.empty()) << mpd;
        ASSERT_EQ(200, Status(Curl(file, "header_0_dv.mp4", "joined.mp4")));
        for (const auto& s : video) {
            const std::string name = "0_" + std::to_string(s.first) + "_" + std::to_string(s.second) + "_dv.mp4";
            const std::string headers = Curl(file, name, "s.mp4");
            ASSERT_EQ(200, Status(headers)) << name << headers;
            EXPECT_NE(std::string::npos, headers.find("Content-Type:video/mp4\r\n")) << headers;
            Shell("cat s.mp4 >> joined.mp4");
        }
        const std::vector<std::string> pictures =
            FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/" + file + " -map 0:v -c copy -f framemd5 - 2>&1"));
        const std::vector<std::string> served =
            FrameHashes(Shell("ffmpeg -nostdin -v error -i joined.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
        ASSERT_FALSE(pictures.empty());
        EXPECT_TRUE(pictures == served) << pictures.size() << " pictures, " << served.size() << " served";
    }
};

}  // namespace

TEST_F(DashVodNativeOnlyTest, PlayersGetTheMpdAndEverySegmentOfAFile)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 6);
    StartDaemon();

    std::string headers = Curl("clip.mp4", "manifest.mpd", "mpd.xml");
    ASSERT_EQ(200, Status(headers)) << headers;
    EXPECT_NE(std::string::npos, headers.find("Content-Type:application/dash+xml\r\n"));
    EXPECT_EQ("", Shell("xmllint --noout mpd.xml 2>&1"));
    const std::string mpd = Read("mpd.xml");
    EXPECT_NE(std::string::npos, mpd.find("type=\"static\"")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("mediaPresentationDuration=\"PT6.0")) << mpd;
    EXPECT_EQ(std::string::npos, mpd.find("UTCTiming"));

    // Every segment of the video representation answers; the header and
    // the segments decode to the file's pictures.
    const std::vector<std::pair<uint32_t, uint64_t>> video = Segments(mpd, mpd.find("id=\"R0\""));
    ASSERT_EQ(3u, video.size()) << mpd;
    ExpectSegmentsHoldThePictures("clip.mp4", mpd);
    // Every audio segment answers too.
    const std::vector<std::pair<uint32_t, uint64_t>> audio = Segments(mpd, mpd.find("id=\"R1\""));
    ASSERT_FALSE(audio.empty());
    for (const auto& s : audio)
        EXPECT_EQ(200, Status(Curl("clip.mp4", "1_" + std::to_string(s.first) + "_" + std::to_string(s.second) +
                                                   "_dv.mp4",
                                   "a.mp4")));

    // Numbers outside the list, and names of neither form.
    for (const std::string& name : {std::string("0_0_0_dv.mp4"), "0_" + std::to_string(video.size() + 1) + "_0_dv.mp4",
                                    std::string("header_7_dv.mp4"), std::string("x_dv.mp4")})
        EXPECT_EQ(404, Status(Curl("clip.mp4", name, "e.txt"))) << name;
    // HEAD: the length, no body; then the file still answers.
    headers = Curl("clip.mp4", "header_0_dv.mp4", "head.bin", "-I");
    EXPECT_EQ(200, Status(headers));
    EXPECT_NE(std::string::npos, headers.find("Content-Length:")) << headers;
    EXPECT_EQ(200, Status(Curl("clip.mp4", "MANIFEST.MPD", "again.xml")));
}

TEST_F(DashVodNativeOnlyTest, FfmpegPlaysAndSeeksThroughTheMpd)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("long.mp4", 20);
    StartDaemon();
    const std::string mpd = Url("long.mp4", "manifest.mpd");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/long.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(500u, file.size());

    // Two players at once, each to the end.
    pid_t second =
        SpawnShell("ffmpeg -nostdin -v error -xerror -i " + mpd + " -map 0:v -c copy -f framemd5 second.md5",
                   "second.out");
    SRun copied = RunShell("ffmpeg -nostdin -v error -xerror -i " + mpd + " -c copy out.mp4 2>&1", 120000);
    EXPECT_EQ("", copied.out);
    EXPECT_EQ(file, FrameHashes(Shell("ffmpeg -nostdin -v error -i out.mp4 -map 0:v -c copy -f framemd5 - 2>&1")));
    const double duration = std::atof(
        Shell("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 out.mp4").c_str());
    EXPECT_NEAR(20.0, duration, 0.2);
    const SRun other = Wait(second, "second.out", 120000);
    EXPECT_EQ(0, other.status) << other.out;
    EXPECT_EQ(file, FrameHashes(ReadText(m_dir + "/second.md5")));

    // A seek into the second half starts at the file's picture there: 15 s
    // lies in the segment that the key frame at 14 s begins (pictures are
    // presented 2 frames after their decoding), and the pictures from it
    // follow in the file's order.
    const std::vector<std::string> seeked =
        FrameHashes(Shell("ffmpeg -nostdin -v error -ss 15 -i " + mpd + " -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_FALSE(seeked.empty());
    const size_t at = static_cast<size_t>(std::find(file.begin(), file.end(), seeked[0]) - file.begin());
    EXPECT_EQ(14u * 25u, at);
    ASSERT_LE(at + seeked.size(), file.size());
    EXPECT_TRUE(std::equal(seeked.begin(), seeked.end(), file.begin() + static_cast<long>(at)));
}

// A file that record-mp4 made of a live stream plays the same way.
TEST_F(DashVodNativeOnlyTest, ARecordedFilePlays)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    const pid_t publisher = SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
    std::string fd;
    const std::regex published("onPublish fd:(\\d+) app:live stream:cam\n");
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, published))
            return false;
        fd = m[1].str();
        return true;
    }));
    ProbeWhenPublished("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
    ASSERT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "600000"}).out);
    // Some seconds of media (200 kB written), then the file is closed and
    // stored.
    std::string recording;
    const std::regex createdLine("onFileCreated fd:" + fd + " path:(\\S+)");
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, createdLine))
            return false;
        recording = m[1].str();
        return true;
    }));
    ASSERT_TRUE(WaitUntil(60000, [&] { return ReadText(recording).size() > 200000; }));
    std::string file;
    const std::regex storedLine("onFileStored fd:" + fd + " path:\\S+/VOD/(Records/\\S+\\.mp4)");
    EXPECT_EQ("Closing file for client with fd " + fd + "\r\n", Run({"file-close", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, storedLine))
            return false;
        file = m[1].str();
        return true;
    }));
    unsetenv("TAVO_HOST_LOG");
    kill(publisher, SIGINT);

    ASSERT_EQ(200, Status(Curl(file, "manifest.mpd", "mpd.xml")));
    EXPECT_EQ("", Shell("xmllint --noout mpd.xml 2>&1"));
    const std::string mpd = Read("mpd.xml");
    EXPECT_NE(std::string::npos, mpd.find("type=\"static\"")) << mpd;
    ExpectSegmentsHoldThePictures(file, mpd);
}

// End to end: MJPEG viewers of JPEG sources: a custom source (the stand-in
// host feeds JPEG pictures made by ffmpeg in the test directory), a
// QuickTime file with a JPEG track asked on demand, and one pushed live over
// RTSP. Several curl viewers at once get the multipart answer, parsed part
// by part; ffmpeg reads it as mpjpeg. Streams without JPEG video,
// unpublished ones and the HTTP port give no picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

const char kHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: tavo-streamer\r\n"
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Expose-Headers:Server,Content-Length,X-Timestamp\r\n"
    "Cache-Control: no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "Connection: close\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=myboundary\r\n"
    "\r\n"
    "--myboundary\r\n";

uint64_t NowMs()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
}

struct SPart {
    uint64_t timestampUs;  // X-Timestamp
    uint64_t stamp;        // the 8 bytes behind the picture
    std::string jpeg;
};

// The whole parts of one viewer's answer (the last may be cut by curl's end);
// a fault in the head or in a part's framing fails the test.
std::vector<SPart> Parse(const std::string& answer)
{
    std::vector<SPart> parts;
    EXPECT_EQ(0u, answer.find(kHead)) << answer.substr(0, 400);
    size_t at = sizeof(kHead) - 1;
    while (at < answer.size()) {
        const size_t end = answer.find("\r\n\r\n", at);
        if (end == std::string::npos)
            break;
        // "Content-Type: image/jpeg", "Content-Length: N", "X-Timestamp: S.UUUUUU".
        const std::string headers = answer.substr(at, end + 4 - at);
        unsigned length = 0;
        unsigned long long seconds = 0, micros = 0;
        int used = 0;
        if (sscanf(headers.c_str(), "Content-Type: image/jpeg\r\nContent-Length: %u%n", &length, &used) != 1 ||
            headers.compare(used, 15, "\r\nX-Timestamp: ") != 0 ||
            sscanf(headers.c_str() + used + 15, "%llu.%llu%n", &seconds, &micros, &used) != 2 ||
            headers.find('.') + 7 != headers.size() - 4 || headers.compare(headers.size() - 4, 4, "\r\n\r\n") != 0) {
            ADD_FAILURE() << "part headers: " << headers;
            break;
        }
        const size_t data = end + 4;
        const std::string boundary = "\r\n--myboundary\r\n";
        if (answer.size() < data + length + boundary.size())
            break;
        EXPECT_EQ(boundary, answer.substr(data + length, boundary.size()));
        EXPECT_GT(length, 8u);
        if (length <= 8)
            break;
        SPart part;
        part.timestampUs = seconds * 1000000 + micros;
        part.jpeg = answer.substr(data, length - 8);
        part.stamp = 0;
        for (size_t i = data + length - 8; i < data + length; i++)
            part.stamp = part.stamp << 8 | uint8_t(answer[i]);
        parts.push_back(part);
        at = data + length + boundary.size();
    }
    return parts;
}

// The checks every viewer's parts pass: whole JPEGs, the wall-clock stamp
// one offset away from the media time and near the clock of the run
// [before, after], the media times periodUs apart.
void ExpectPictures(const std::vector<SPart>& parts, uint64_t before, uint64_t after, uint64_t periodUs)
{
    for (size_t k = 0; k < parts.size(); k++) {
        const SPart& p = parts[k];
        ASSERT_GE(p.jpeg.size(), 4u);
        EXPECT_EQ("\xFF\xD8", p.jpeg.substr(0, 2)) << k;
        EXPECT_EQ("\xFF\xD9", p.jpeg.substr(p.jpeg.size() - 2)) << k;
        EXPECT_GE(p.stamp + 1000, before) << k;
        EXPECT_LE(p.stamp, after + 1000) << k;
        if (k == 0)
            continue;
        EXPECT_EQ(int64_t(p.stamp - parts[0].stamp) * 1000, int64_t(p.timestampUs - parts[0].timestampUs)) << k;
        EXPECT_EQ(periodUs, p.timestampUs - parts[k - 1].timestampUs) << k;
    }
}

std::string Joined(const std::vector<SPart>& parts)
{
    std::string all;
    for (const SPart& p : parts)
        all += p.jpeg;
    return all;
}

// The hashes of a framemd5 listing, in order.
std::vector<std::string> Hashes(const std::string& listing)
{
    std::vector<std::string> hashes;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.rfind(',');
        if (!line.empty() && line[0] != '#' && comma != std::string::npos)
            hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

class MjpegDaemonNativeOnly : public CDaemonFixture {
protected:
    std::string Url(int port, const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    void StartWithJpegSource(const std::string& size = "320x240", int rate = 25)
    {
        Shell("mkdir -p jpeg && ffmpeg -hide_banner -v error -nostdin -f lavfi -i testsrc2=size=" + size +
              ":rate=" + std::to_string(rate) + " -t 2 -pix_fmt yuvj420p -c:v mjpeg -f mjpeg jpeg/video.mjpeg");
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        setenv("TAVO_HOST_CUSTOM_SOURCE", "live/jpeg", 1);
        setenv("TAVO_HOST_CUSTOM_SOURCE_DIR", (m_dir + "/jpeg").c_str(), 1);
        WriteConfig("inactiveTimeoutMs: 600000\n");
        StartDaemon();
        unsetenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
        unsetenv("TAVO_HOST_CUSTOM_SOURCE");
        unsetenv("TAVO_HOST_LOG");
        ASSERT_TRUE(FileHas("host.log", "onPublish", 60000)) << ReadText(m_dir + "/host.log");
    }

    // A QuickTime file under VOD/ with one JPEG track of 160x120 at 10 fps
    // (ffmpeg's defaults: 4:4:4 pictures with their own Huffman tables,
    // unless options say otherwise).
    void MakeMovClip(const std::string& name, int seconds, const std::string& options = "")
    {
        ASSERT_EQ("", Shell("mkdir -p VOD && ffmpeg -hide_banner -v error -nostdin -f lavfi -i "
                            "testsrc=size=160x120:rate=10 -t " +
                            std::to_string(seconds) + " " + options + " -c:v mjpeg -f mov VOD/" + name + " 2>&1"));
    }

    // Runs `count` curl viewers of url for seconds and answers their parts;
    // with `parts`, the viewers leave as soon as each holds that many whole
    // parts.
    std::vector<std::vector<SPart>> View(const std::string& url, int count, int seconds, size_t parts = 0)
    {
        std::vector<pid_t> viewers;
        // A file left by an earlier view would count as this one's pictures
        // before its curl has written anything.
        for (int i = 0; i < count; i++)
            unlink((m_dir + "/viewer" + std::to_string(i) + ".out").c_str());
        for (int i = 0; i < count; i++)
            viewers.push_back(SpawnShell("exec curl -isSN --max-time " + std::to_string(seconds) + " -o viewer" +
                                             std::to_string(i) + ".out '" + url + "'",
                                         "curl" + std::to_string(i) + ".log"));
        if (parts > 0) {
            // Each whole part ends with a boundary line; the head has one more.
            WaitUntil(seconds * 1000, [&] {
                for (int i = 0; i < count; i++)
                    if (CountOf(ReadText(m_dir + "/viewer" + std::to_string(i) + ".out"), "\r\n--myboundary\r\n") <
                        parts + 1)
                        return false;
                return true;
            });
            for (pid_t viewer : viewers)
                kill(viewer, SIGTERM);
        }
        for (size_t i = 0; i < viewers.size(); i++)
            Wait(viewers[i], "curl" + std::to_string(i) + ".log", 30000 + seconds * 1000);
        std::vector<std::vector<SPart>> answers;
        for (int i = 0; i < count; i++)
            answers.push_back(Parse(ReadText(m_dir + "/viewer" + std::to_string(i) + ".out")));
        return answers;
    }

    // A request that gives no picture: a streaming port closes the
    // connection without an answer, an HTTP port answers with an error. The
    // client waits for that (two minutes), not for a time of its own, so a
    // slow daemon cannot pass for one that sends nothing.
    void ExpectNoPicture(const std::string& what, const std::string& url, bool httpPort)
    {
        SCOPED_TRACE(what);
        const SRun curl = RunShell("curl -isN --max-time 120 '" + url + "'");
        if (httpPort) {
            EXPECT_EQ(0, curl.status) << curl.out.substr(0, 300);
            EXPECT_EQ(0u, curl.out.find("HTTP/1.1 ")) << curl.out.substr(0, 300);
            EXPECT_EQ(std::string::npos, curl.out.find("HTTP/1.1 200")) << curl.out.substr(0, 300);
        } else {
            EXPECT_EQ(52, curl.status) << "curl's empty reply, the daemon's close: " << curl.out.substr(0, 300);
        }
        EXPECT_EQ(std::string::npos, curl.out.find("image/jpeg")) << curl.out.substr(0, 300);
        EXPECT_EQ(std::string::npos, curl.out.find("\xFF\xD8\xFF"));
    }

    void ExpectMpjpegReadable(const std::string& url)
    {
        const SRun ffmpeg =
            RunShell("ffmpeg -hide_banner -nostdin -v error -f mpjpeg -i '" + url + "' -frames:v 10 -f null - 2>&1");
        EXPECT_EQ(0, ffmpeg.status) << ffmpeg.out;
    }
};

TEST_F(MjpegDaemonNativeOnly, ViewersGetEveryPictureAsOnePart)
{
    ASSERT_NO_FATAL_FAILURE(StartWithJpegSource());
    const uint64_t before = NowMs();
    // Each viewer stays for 40 pictures, however long curl takes to start;
    // their pace is in their stamps.
    const std::vector<std::vector<SPart>> viewers = View(Url(m_streamPort, "/live/jpeg/mjpeg"), 3, 120, 40);
    const uint64_t after = NowMs();
    for (size_t i = 0; i < viewers.size(); i++) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_GE(viewers[i].size(), 40u) << ReadText(m_dir + "/logs/access.log")
                                          << ReadText(m_dir + "/logs/error.log") << ReadText(m_dir + "/host.log");
        ExpectPictures(viewers[i], before, after, 40000);
    }

    ExpectMpjpegReadable(Url(m_streamPort, "/live/jpeg/mjpeg"));
    StopDaemon();
    ExpectCleanReport();
}

// The resident memory of a process in kB (0 when it cannot be read).
long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Viewers that ask and then never read: each falls behind at once and holds
// only the newest few pictures, so the daemon's memory grows by little per
// viewer however long they stay, while a viewer that reads keeps the
// source's rate; what they held is given back when they leave.
TEST_F(MjpegDaemonNativeOnly, NeverReadingViewersHoldAFewPictures)
{
    // Pictures of about 100 kB, 10 a second: a viewer that kept the 5 s its
    // queue may hold would hold 5 MB.
    // The sanitizer's quarantine of freed blocks would hide what is given
    // back behind its own growth.
    const char* old = getenv("ASAN_OPTIONS");
    const std::string saved = old != nullptr ? old : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
    StartWithJpegSource("1280x720", 10);
    if (old != nullptr)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    if (HasFatalFailure())
        return;
    const pid_t daemon = OurDaemon();
    ASSERT_GT(daemon, 0);
    const std::string url = Url(m_streamPort, "/live/jpeg/mjpeg");
    // A first viewer warms the source's and the server's pools.
    View(url, 1, 3);
    const long before = RssKb(daemon);

    const int kViewers = 50;
    const std::string request = "GET /live/jpeg/mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < kViewers; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_streamPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(ssize_t(request.size()), send(fd, request.data(), request.size(), 0));
        sockets.push_back(fd);
    }
    // Once the never-reading viewers are in, they fall behind while the
    // source sends 50 pictures (5 s), a reading viewer watches for 10 s,
    // and they stay for 50 pictures more: pictures counted by viewers that
    // read, not a fixed time, so a slow machine holds them as long as it
    // needs.
    ASSERT_TRUE(WaitUntil(60000, [&] {
        return CountOf(ReadText(m_dir + "/logs/access.log"), "Accepted sink") >= size_t(kViewers + 1);
    })) << ReadText(m_dir + "/logs/access.log");
    EXPECT_GE(View(url, 1, 120, 50)[0].size(), 50u) << "50 pictures of a reading viewer before the watch";
    const std::vector<std::vector<SPart>> reader = View(url, 1, 10);
    const double readSeconds = 10.0;
    EXPECT_GE(View(url, 1, 120, 50)[0].size(), 50u) << "50 pictures of a reading viewer after the watch";
    const long during = RssKb(daemon);
    RecordProperty("rssGrowthKb", std::to_string(during - before));
    // 10 pictures a second; the bound leaves room for a loaded machine.
    EXPECT_GE(double(reader[0].size()), 10 * readSeconds * 0.5) << ReadText(m_dir + "/logs/error.log");
    // A few pictures and the connection's own objects each, with room for
    // the sanitizer's.
    EXPECT_LT(during - before, kViewers * 3072L) << before << " kB before, " << during << " kB with the viewers";

    for (int fd : sockets)
        close(fd);
    ASSERT_TRUE(WaitUntil(60000, [&] {
        return CountOf(ReadText(m_dir + "/logs/access.log"), "Disconnected") >= size_t(kViewers + 2);
    })) << ReadText(m_dir + "/logs/access.log");
    StopDaemon();
    ExpectCleanReport();
}

TEST_F(MjpegDaemonNativeOnly, NoPictureWithoutJpegVideo)
{
    ASSERT_NO_FATAL_FAILURE(StartWithJpegSource());
    SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/h264");
    const std::string probe = ProbeWhenPublished("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/h264");
    ASSERT_NE(std::string::npos, probe.find("h264")) << probe;
    struct Case {
        const char* name;
        std::string url;
        bool httpPort;
    };
    const Case cases[] = {
        {"H.264 stream", Url(m_streamPort, "/live/h264/mjpeg"), false},
        {"unpublished stream", Url(m_streamPort, "/live/nobody/mjpeg"), false},
        {"HTTP port", Url(m_httpPort, "/live/jpeg/mjpeg"), true},
    };
    for (const Case& c : cases)
        ExpectNoPicture(c.name, c.url, c.httpPort);
    StopDaemon();
}

// A QuickTime file with a JPEG track asked on demand on the streaming port:
// every viewer gets each of the file's samples, unchanged and in order, as
// one part; files without a JPEG track, missing ones and the HTTP port give
// none.
TEST_F(MjpegDaemonNativeOnly, QuickTimeFileOnDemandGivesItsSamples)
{
    ASSERT_NO_FATAL_FAILURE(MakeMovClip("clip.mov", 3));
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -i VOD/clip.mov -c copy -f mjpeg samples.mjpeg 2>&1"));
    const std::string samples = ReadText(m_dir + "/samples.mjpeg");
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    const std::string url = Url(m_streamPort, "/vod/clip.mov/mjpeg");
    const uint64_t before = NowMs();
    // The playback goes at the clip's own rate: 3 s for its 30 pictures.
    const std::vector<std::vector<SPart>> viewers = View(url, 2, 60, 30);
    const uint64_t after = NowMs() + 3000;
    for (size_t i = 0; i < viewers.size(); i++) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_EQ(30u, viewers[i].size()) << ReadText(m_dir + "/logs/error.log");
        EXPECT_TRUE(samples == Joined(viewers[i]));
        ExpectPictures(viewers[i], before, after, 100000);
    }
    ExpectMpjpegReadable(url);

    // No picture (and nothing left behind) from a file without a JPEG
    // track, a missing file or the HTTP port.
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=10 -t 1 "
                        "-c:v libx264 -f mov VOD/h264.mov 2>&1"));
    ExpectNoPicture("a file without a JPEG track", Url(m_streamPort, "/vod/h264.mov/mjpeg"), false);
    ExpectNoPicture("a missing file", Url(m_streamPort, "/vod/none.mov/mjpeg"), false);
    ExpectNoPicture("the HTTP port", Url(m_httpPort, "/vod/clip.mov/mjpeg"), true);
    StopDaemon();
    ExpectCleanReport();
}

// A QuickTime file with a JPEG track pushed live into this server over RTSP:
// its viewers get whole pictures 100 ms apart. RTP carries JPEG pictures of
// 4:2:0 or 4:2:2 coded with the standard Huffman tables (the receiver
// rebuilds the headers): pictures with their own tables (ffmpeg's default)
// are re-coded on the way, to the same pixels.
TEST_F(MjpegDaemonNativeOnly, QuickTimeFilePushedLiveReachesViewers)
{
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        {"standard", "-pix_fmt yuvj420p -huffman default"},
        {"optimised", "-pix_fmt yuvj420p"},
        {"optimised422", "-pix_fmt yuvj422p"},
    };
    for (const Case& c : cases)
        ASSERT_NO_FATAL_FAILURE(MakeMovClip(std::string(c.name) + ".mov", 30, c.options));
    // Paced close to the clock, so that the viewers see it live.
    WriteConfig("inactiveTimeoutMs: 600000\nvodBurstLowMs: 200\nvodBurstHighMs: 400\n");
    StartDaemon();
    size_t pushes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        ++pushes;
        const SRun pushed =
            Run({"push-file", "rtspt://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + name + ".mov"});
        EXPECT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
        ASSERT_TRUE(WaitUntil(60000, [&] { return CountOf(ReadText(m_dir + "/logs/access.log"), "Accepted source") >= pushes; }))
            << "the pushed stream's source was not accepted: " << ReadText(m_dir + "/logs/error.log");
        const std::string url = Url(m_streamPort, "/live/" + name + "/mjpeg");
        const uint64_t before = NowMs();
        // Each viewer stays for 20 pictures, however long curl takes to
        // start; their pace is in their stamps.
        const std::vector<std::vector<SPart>> viewers = View(url, 3, 120, 20);
        const uint64_t after = NowMs();
        for (size_t i = 0; i < viewers.size(); i++) {
            SCOPED_TRACE("viewer " + std::to_string(i));
            EXPECT_GE(viewers[i].size(), 20u) << ReadText(m_dir + "/logs/access.log")
                                              << ReadText(m_dir + "/logs/error.log");
            ExpectPictures(viewers[i], before, after, 100000);
        }
        // (While the 30 s push still runs.)
        ExpectMpjpegReadable(url);
        // The rebuilt pictures decode to the file's: the part at media time
        // t shows the file's picture at t (the push starts at the file's
        // start), for every viewer.
        const std::vector<std::string> file =
            Hashes(Shell("ffmpeg -hide_banner -v error -nostdin -i VOD/" + name + ".mov -f framemd5 - 2>&1"));
        ASSERT_EQ(300u, file.size());
        for (size_t i = 0; i < viewers.size(); i++) {
            SCOPED_TRACE("viewer " + std::to_string(i));
            ASSERT_FALSE(viewers[i].empty());
            std::ofstream(m_dir + "/viewed.mjpeg") << Joined(viewers[i]);
            const std::vector<std::string> viewed =
                Hashes(Shell("ffmpeg -hide_banner -v error -nostdin -f mjpeg -i viewed.mjpeg -f framemd5 - 2>&1"));
            ASSERT_EQ(viewers[i].size(), viewed.size());
            for (size_t k = 0; k < viewed.size(); k++) {
                const size_t at = size_t(viewers[i][k].timestampUs / 100000);
                ASSERT_LT(at, file.size());
                EXPECT_EQ(file[at], viewed[k]) << "part " << k << " at " << at;
            }
        }
    }
    // No picture was left out.
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(std::string::npos, errors.find("not sent over RTP")) << errors;
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace

// End to end: MJPEG viewers of a JPEG custom source. The stand-in host
// feeds JPEG pictures (made by ffmpeg in the test directory); several curl
// viewers at once get the multipart answer, parsed part by part; ffmpeg
// reads it as mpjpeg. Streams without JPEG video, unpublished ones and the
// HTTP port give no picture.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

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

class MjpegDaemonNativeOnly : public CDaemonFixture {
protected:
    std::string Url(int port, const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    void StartWithJpegSource()
    {
        Shell("mkdir -p jpeg && ffmpeg -hide_banner -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
              "-pix_fmt yuvj420p -c:v mjpeg -f mjpeg jpeg/video.mjpeg");
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        setenv("TAVO_HOST_CUSTOM_SOURCE", "live/jpeg", 1);
        setenv("TAVO_HOST_CUSTOM_SOURCE_DIR", (m_dir + "/jpeg").c_str(), 1);
        WriteConfig("inactiveTimeoutMs: 600000\n");
        StartDaemon();
        unsetenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
        unsetenv("TAVO_HOST_CUSTOM_SOURCE");
        unsetenv("TAVO_HOST_LOG");
        ASSERT_TRUE(FileHas("host.log", "onPublish", 20000)) << ReadText(m_dir + "/host.log");
    }
};

TEST_F(MjpegDaemonNativeOnly, ViewersGetEveryPictureAsOnePart)
{
    ASSERT_NO_FATAL_FAILURE(StartWithJpegSource());
    const uint64_t before = NowMs();
    std::vector<pid_t> viewers;
    for (int i = 0; i < 3; i++)
        viewers.push_back(SpawnShell("curl -isSN --max-time 4 -o viewer" + std::to_string(i) + ".out '" +
                                         Url(m_streamPort, "/live/jpeg/mjpeg") + "'",
                                     "curl" + std::to_string(i) + ".log"));
    for (size_t i = 0; i < viewers.size(); i++)
        Wait(viewers[i], "curl" + std::to_string(i) + ".log", 30000);
    const uint64_t after = NowMs();

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        const std::vector<SPart> parts = Parse(ReadText(m_dir + "/viewer" + std::to_string(i) + ".out"));
        // 25 pictures a second for about 4 s.
        EXPECT_GE(parts.size(), 40u) << ReadText(m_dir + "/logs/access.log") << ReadText(m_dir + "/logs/error.log")
                                     << ReadText(m_dir + "/host.log");
        for (size_t k = 0; k < parts.size(); k++) {
            const SPart& p = parts[k];
            ASSERT_GE(p.jpeg.size(), 4u);
            EXPECT_EQ("\xFF\xD8", p.jpeg.substr(0, 2)) << k;
            EXPECT_EQ("\xFF\xD9", p.jpeg.substr(p.jpeg.size() - 2)) << k;
            // The wall-clock stamp: the media time plus one offset, near
            // the clock of this run.
            EXPECT_GE(p.stamp + 1000, before) << k;
            EXPECT_LE(p.stamp, after + 1000) << k;
            if (k == 0)
                continue;
            EXPECT_EQ(int64_t(p.stamp - parts[0].stamp) * 1000, int64_t(p.timestampUs - parts[0].timestampUs)) << k;
            EXPECT_EQ(40000u, p.timestampUs - parts[k - 1].timestampUs) << k;
        }
    }

    const SRun ffmpeg = RunShell("ffmpeg -hide_banner -nostdin -v error -f mpjpeg -i '" +
                                 Url(m_streamPort, "/live/jpeg/mjpeg") + "' -frames:v 10 -f null - 2>&1");
    EXPECT_EQ(0, ffmpeg.status) << ffmpeg.out;
    StopDaemon(10000);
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
    };
    const Case cases[] = {
        {"H.264 stream", Url(m_streamPort, "/live/h264/mjpeg")},
        {"unpublished stream", Url(m_streamPort, "/live/nobody/mjpeg")},
        {"HTTP port", Url(m_httpPort, "/live/jpeg/mjpeg")},
    };
    for (const Case& c : cases) {
        const SRun curl = RunShell("curl -isN --max-time 5 '" + c.url + "'");
        EXPECT_EQ(std::string::npos, curl.out.find("image/jpeg")) << c.name << ": " << curl.out.substr(0, 300);
        EXPECT_EQ(std::string::npos, curl.out.find("\xFF\xD8\xFF")) << c.name;
    }
    StopDaemon(10000);
}

}  // namespace

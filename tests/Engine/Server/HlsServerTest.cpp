// HLS on the real server in the test process. The daemon creates no HLS
// sink: the test installs the sink creators and a detection hook after
// InitServer. ffmpeg publishes H.264 (1 s GOP) and AAC as live/cam; a client
// gets the live playlist and its segments over one connection, ffmpeg plays
// the playlist, and a segment that left the window is gone. An MP4 file
// made by ffmpeg plays as HLS VOD through /vod/clip.mp4/playlist.m3u8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/TestCommand.h"
#include "Engine/Server/ServerFixture.h"
#include "Library/HLS/HlsLibrary.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MPEG2TS/TsChecker.h"
#include "Library/MPEG2TS/TsTestMedia.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/RTMP/RtmpProcessUtil.h"
#include "Engine/Linux/Pal/TestTempDir.h"

extern "C" int completeOpen(int64_t fd);
extern "C" int authorizeClient(int64_t fd, const char* data);

namespace {

// Playlists and live segments go to the live sink, anything under an MP4
// name to the VOD sink (the rules give 8 for "_hv.ts" already).
uint32_t HlsDetection(const uint8_t* data, uint32_t len, bool httpPort)
{
    if (!httpPort)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), len);
    const size_t end = text.find(" HTTP/");
    if (end == std::string::npos)
        return 0;
    const std::string line = text.substr(0, end);
    if (line.find(".mp4/") != std::string::npos)
        return CONTAINER_HLS_SINK_VOD;
    if (line.find("playlist.m3u") != std::string::npos || line.find(".ts") != std::string::npos)
        return CONTAINER_HLS_SINK_LIVE;
    return 0;
}

struct SAnswer
{
    int status = 0;
    std::string head;
    std::string body;
};

// One request on a kept connection; false when the answer did not come.
bool Exchange(int fd, const std::string& request, SAnswer& answer, bool head = false)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return false;
    std::string data;
    char block[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0)
            return false;
        data.append(block, size_t(n));
    }
    answer.head = data.substr(0, headEnd + 4);
    answer.status = atoi(answer.head.c_str() + 9);
    size_t length = 0;
    const size_t at = answer.head.find("Content-Length:");
    if (at != std::string::npos)
        length = size_t(atoll(answer.head.c_str() + at + 15));
    if (head)
        length = 0;
    answer.body = data.substr(headEnd + 4);
    while (answer.body.size() < length) {
        const ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0)
            return false;
        answer.body.append(block, size_t(n));
    }
    return answer.body.size() == length;
}

std::string Get(const std::string& path, const char* method = "GET")
{
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string Calls()
{
    std::string all;
    for (const SHostCall& call : FakeHostCalls())
        all += call.m_text + "\n";
    return all;
}

template <class F>
bool WaitLong(F condition)
{
    for (int waited = 0; waited < 30000; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class HlsServerNativeOnly : public CServerFixture {
protected:
    void TearDown() override
    {
        m_publisher.reset();
        if (m_loop.joinable()) {
            m_server->RequestStop();
            m_loop.join();
        }
        SetMediaContainerCreator(CONTAINER_HLS_SINK_LIVE, nullptr);
        SetMediaContainerCreator(CONTAINER_HLS_SINK_VOD, nullptr);
        SetContainerDetectionHook(nullptr);
        FakeHostSetConsent(nullptr);
        CServerFixture::TearDown();
    }

    void StartServer(const std::string& config)
    {
        FakeHostSetConsent([](const std::string&, int64_t fd) {
            completeOpen(fd);
            authorizeClient(fd, "");
        });
        // A streaming port for the RTMP publisher, an HTTP port for the clients.
        m_streamPort = ServerFixtureFreePort(SOCK_STREAM);
        m_httpPort = ServerFixtureFreePort(SOCK_STREAM);
        m_cliReplyPort = ServerFixtureFreePort(SOCK_DGRAM);
        m_cliCommandPort = ServerFixtureFreePort(SOCK_DGRAM);
        const std::string path = m_dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        out << "port: " << m_streamPort << " " << m_httpPort << "\nhttpPort: " << m_httpPort << "\n"
            << "cliUdpCommandPort: " << m_cliCommandPort << "\ncliUdpReplyPort: " << m_cliReplyPort << "\n"
            << "accessLog: " << m_dir << "/access.log\nerrorLog: " << m_dir << "/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\nrecRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\ntempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << config;
        out.close();
        BindReplies();
        m_server = new CServer();
        g_server = m_server;
        m_server->SetConfigPath(path.c_str());
        ASSERT_EQ(0, m_server->Init());
        // What the daemon never does: HLS sinks and their detection.
        SetMediaContainerCreator(CONTAINER_HLS_SINK_LIVE, HlsSinkContainerCreator);
        SetMediaContainerCreator(CONTAINER_HLS_SINK_VOD, HlsSinkContainerCreator);
        SetContainerDetectionHook(HlsDetection);
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
        DropReplies();
    }

    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_httpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        timeval wait{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        return fd;
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
    }

    int m_httpPort = 0;
    std::thread m_loop;
    std::unique_ptr<rtmpproc::Child> m_publisher;
};

// As delivered: after Init the muxer factory makes the HLS muxer for both
// ids, while no HLS sink is created and a playlist request is not detected.
using HlsDaemonTest = CServerFixture;

TEST_F(HlsDaemonTest, CreatesNoHlsSink)
{
    ASSERT_EQ(0, InitServer(""));
    EXPECT_EQ(nullptr, CreateMediaContainer(CONTAINER_HLS_SINK_LIVE));
    EXPECT_EQ(nullptr, CreateMediaContainer(CONTAINER_HLS_SINK_VOD));
    const std::string request = Get("/live/cam/playlist.m3u8");
    CBuffer bytes;
    bytes.InitExternal(const_cast<char*>(request.data()), uint32_t(request.size()), [](void*, uintptr_t) {}, 0);
    EXPECT_EQ(0u, DetectContainerType(bytes, true));
    const TsTest::SMedia media = TsTest::LoadCustomSource(TsTest::CustomSourceDir());
    CMediaContentInfoSource* info = TsTest::MakeInfo(media, true, true);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    SMuxerParams params{};
    for (uint32_t id : {uint32_t(CONTAINER_HLS_SINK_LIVE), uint32_t(CONTAINER_HLS_SINK_VOD)}) {
        IMuxer* muxer = CreateMuxer(id, *info, *allocator, params);
        EXPECT_NE(nullptr, muxer) << id;
        MuxerRelease(muxer);
    }
    info->Release();
    allocator->Release();
}

TEST_F(HlsServerNativeOnly, LivePlaylistSegmentsAndPlayback)
{
    StartServer("hlsLiveMaxSegmentLengthSec: 1\nhlsLiveGopsPerSegment: 1\ninactiveTimeoutMs: 600000\n");
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    m_publisher.reset(new rtmpproc::Child(
        {"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
         "lavfi", "-i", "sine=sample_rate=44100", "-t", "60", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset",
         "ultrafast", "-tune", "zerolatency", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac",
         "-ac", "2", "-f", "flv", base + "cam"}));
    ASSERT_TRUE(m_publisher->Started());
    ASSERT_TRUE(WaitLong([] { return Calls().find("onPublish ") != std::string::npos; })) << m_publisher->Log();

    // The first playlist comes once three targets of segments are there.
    const int fd = Connect();
    SAnswer playlist;
    ASSERT_TRUE(Exchange(fd, Get("/live/cam/playlist.m3u8"), playlist)) << Calls();
    ASSERT_EQ(200, playlist.status) << playlist.head << Calls() << ReadLog("error.log") << ReadLog("access.log");
    EXPECT_NE(std::string::npos, playlist.head.find("Content-Type:application/x-mpegURL\r\n"));
    const std::regex expected("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:1\r\n"
                              "#EXT-X-MEDIA-SEQUENCE:0\r\n#EXT-X-DISCONTINUITY-SEQUENCE:0\r\n"
                              "#EXTINF:1\\.000,\r\n/live/cam/0\\.ts\r\n"
                              "#EXTINF:1\\.000,\r\n/live/cam/1\\.ts\r\n"
                              "#EXTINF:1\\.000,\r\n/live/cam/2\\.ts\r\n");
    EXPECT_TRUE(std::regex_match(playlist.body, expected)) << playlist.body;

    // Each segment is well formed; HEAD gives the length alone.
    for (int i = 0; i < 3; ++i) {
        SAnswer segment;
        ASSERT_TRUE(Exchange(fd, Get("/live/cam/" + std::to_string(i) + ".ts"), segment));
        ASSERT_EQ(200, segment.status) << Calls() << ReadLog("error.log");
        const TsCheck::SReport r = TsCheck::Check(reinterpret_cast<const uint8_t*>(segment.body.data()),
                                                  segment.body.size(), true);
        EXPECT_EQ("", r.error) << i;
        EXPECT_GT(r.pesStarts.size(), 1u) << "video and audio";
        SAnswer head;
        ASSERT_TRUE(Exchange(fd, Get("/live/cam/" + std::to_string(i) + ".ts", "HEAD"), head, true));
        EXPECT_NE(std::string::npos, head.head.find("Content-Length:" + std::to_string(segment.body.size())));
    }

    // ffmpeg plays the playlist: H.264 and AAC, decoded without errors.
    CTestTempDir dir("tavo-hls");
    ASSERT_FALSE(dir.Path().empty());
    const std::string out = dir.File("out.ts");
    EXPECT_EQ("", TestCommandOutput("timeout 120 ffmpeg -hide_banner -nostdin -v error -i '" +
                                    Url("/live/cam/playlist.m3u8") + "' -t 6 -c copy -y " + out + " 2>&1"));
    EXPECT_EQ("aac\nh264\n", TestCommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                               out + " 2>&1 | grep . | sort -u"));
    EXPECT_EQ("", TestCommandOutput("ffmpeg -nostdin -v error -i " + out + " -f null - 2>&1"));

    // Segment 0 leaves the window and, after its grace, is gone.
    bool gone = WaitLong([&] {
        SAnswer answer;
        return Exchange(fd, Get("/live/cam/0.ts"), answer) && answer.status == 404;
    });
    EXPECT_TRUE(gone);
    SAnswer later;
    ASSERT_TRUE(Exchange(fd, Get("/live/cam/playlist.m3u8"), later));
    EXPECT_EQ(std::string::npos, later.body.find("/live/cam/0.ts\r\n")) << later.body;
    close(fd);
}

// The file's segments are read range by range (the sink's request names
// the window, the playback reads it from the file): each segment is whole,
// HEAD gives its length alone, a number past the list is unknown, and
// ffmpeg plays the playlist to its end without a decode error.
TEST_F(HlsServerNativeOnly, VodPlaylistPlaysToTheEnd)
{
    const std::string clip = m_dir + "/VOD/clip.mp4";
    ASSERT_EQ("", TestCommandOutput("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 "
                                    "-f lavfi -i sine=sample_rate=44100 -t 9 -c:v libx264 -pix_fmt yuv420p "
                                    "-preset ultrafast -g 25 -c:a aac -ac 2 -y '" + clip + "' 2>&1"));
    const double fileDuration =
        atof(TestCommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + clip + "'").c_str());
    ASSERT_GT(fileDuration, 8.0);
    StartServer("hlsVodMaxSegmentLengthSec: 2\ninactiveTimeoutMs: 600000\n");
    const int fd = Connect();
    SAnswer playlist;
    ASSERT_TRUE(Exchange(fd, Get("/vod/clip.mp4/playlist.m3u8"), playlist)) << Calls();
    ASSERT_EQ(200, playlist.status) << playlist.head << Calls() << ReadLog("error.log") << ReadLog("access.log");
    EXPECT_NE(std::string::npos, playlist.head.find("Content-Type:application/x-mpegURL\r\n"));
    EXPECT_EQ(0u, playlist.body.find("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:2\r\n"
                                     "#EXT-X-PLAYLIST-TYPE:VOD\r\n#EXTINF:2.000,\r\n/vod/clip.mp4/0_hv.ts\r\n"))
        << playlist.body;
    const std::string endList = "#EXT-X-ENDLIST\r\n";
    ASSERT_GE(playlist.body.size(), endList.size());
    EXPECT_EQ(endList, playlist.body.substr(playlist.body.size() - endList.size())) << playlist.body;
    size_t segments = 0;
    for (size_t at = playlist.body.find("_hv.ts"); at != std::string::npos; at = playlist.body.find("_hv.ts", at + 1))
        ++segments;
    ASSERT_GE(segments, 4u) << playlist.body;

    // Each segment is whole and well formed, in any order of asking.
    std::vector<size_t> sizes(segments);
    for (size_t i : {size_t(1), size_t(0), segments - 1}) {
        SAnswer segment;
        ASSERT_TRUE(Exchange(fd, Get("/vod/clip.mp4/" + std::to_string(i) + "_hv.ts"), segment)) << i;
        ASSERT_EQ(200, segment.status) << i << segment.head << ReadLog("error.log");
        const TsCheck::SReport r =
            TsCheck::Check(reinterpret_cast<const uint8_t*>(segment.body.data()), segment.body.size(), true);
        EXPECT_EQ("", r.error) << i;
        EXPECT_GT(r.pesStarts.size(), 1u) << i << ": video and audio";
        sizes[i] = segment.body.size();
    }
    // HEAD: the length alone; the next answer on the connection follows the
    // header directly.
    SAnswer head;
    ASSERT_TRUE(Exchange(fd, Get("/vod/clip.mp4/1_hv.ts", "HEAD"), head, true));
    EXPECT_EQ(200, head.status) << head.head;
    EXPECT_NE(std::string::npos, head.head.find("Content-Length:" + std::to_string(sizes[1]) + "\r\n"))
        << head.head;
    EXPECT_EQ("", head.body);
    SAnswer past;
    ASSERT_TRUE(Exchange(fd, Get("/vod/clip.mp4/" + std::to_string(segments) + "_hv.ts"), past));
    EXPECT_EQ(404, past.status) << past.head;
    EXPECT_NE(std::string::npos, (past.head + past.body).find("unknown path in URI or resource expired"))
        << past.head << past.body;
    close(fd);
    const std::string curlHead =
        TestCommandOutput("curl -s -m 60 -I '" + Url("/vod/clip.mp4/0_hv.ts") + "' -o - -w 'end:%{size_download}'");
    EXPECT_NE(std::string::npos, curlHead.find("Content-Length:" + std::to_string(sizes[0]))) << curlHead;
    EXPECT_NE(std::string::npos, curlHead.find("end:0")) << curlHead;

    // ffmpeg plays it to the end: copied, then decoded without an error;
    // its duration is the file's within one segment.
    CTestTempDir dir("tavo-hls");
    ASSERT_FALSE(dir.Path().empty());
    const std::string out = dir.File("out.ts");
    EXPECT_EQ("", TestCommandOutput("timeout 120 ffmpeg -hide_banner -nostdin -v error -i '" +
                                    Url("/vod/clip.mp4/playlist.m3u8") + "' -c copy -y " + out + " 2>&1"));
    EXPECT_EQ("aac\nh264\n", TestCommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                               out + " 2>&1 | grep . | sort -u"));
    EXPECT_EQ("", TestCommandOutput("ffmpeg -nostdin -v error -xerror -i " + out + " -f null - 2>&1"));
    const double duration =
        atof(TestCommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out).c_str());
    EXPECT_NEAR(fileDuration, duration, 2.0);
}

}  // namespace

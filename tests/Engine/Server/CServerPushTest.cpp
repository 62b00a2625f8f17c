// Pushes, outgoing connections and local devices on the real server: the
// URL tests, V4L2 requests that are refused before anything is opened, the
// tries of a push that cannot connect (closed port, silent TLS peer), and,
// with real ffmpeg, a published stream pushed to a second name here (RTMP,
// RTMPS, RTSP) and to another RTMP server, an RTSP player over UDP, and a
// file queued on a file push after its last picture.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/TestCommand.h"
#include "Engine/Server/HostCallWaits.h"
#include "Engine/Server/ServerFixture.h"
#include "Library/RTMP/RtmpProcessUtil.h"
#include "Engine/Linux/Pal/TestTempDir.h"

extern "C" int completeOpen(int64_t fd);
extern "C" int authorizeClient(int64_t fd, const char* data);

namespace {

using namespace server_test;

bool WaitContains(const std::string& text)
{
    return WaitLong([&] { return Calls().find(text) != std::string::npos; });
}

std::string WaitCall(const std::string& prefix)
{
    std::string found;
    WaitLong([&] { return !(found = CallStartingWith(prefix)).empty(); });
    return found;
}

// How often what, which ends in a descriptor, stands in text (what for fd:5
// is not counted where fd:50 stands).
size_t CountOfFd(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const size_t next = at + what.size();
        n += next == text.size() || !isdigit(static_cast<unsigned char>(text[next]));
    }
    return n;
}

// Waits for a condition up to timeoutMs: two minutes for what waits on a
// real client's start on a loaded machine.
template <class F>
bool WaitUpTo(int timeoutMs, F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class CServerPushTest : public CServerFixture {
protected:
    void TearDown() override
    {
        StopServer();
        CServerFixture::TearDown();
    }

    void StartServer(const std::string& config)
    {
        m_bindReplies = true;
        ASSERT_EQ(0, InitServer(config));
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
        DropReplies();
    }

    // One line of the CLI reply channel ("" when none came).
    std::string ReplyLine()
    {
        char block[600];
        const ssize_t n = recv(m_replyFd, block, sizeof(block) - 1, 0);
        return n > 0 ? std::string(block, static_cast<size_t>(n)).c_str() : std::string();
    }

    void StopServer()
    {
        if (!m_loop.joinable())
            return;
        m_server->RequestStop();
        m_loop.join();
    }

    // A registered publisher record under the names (no stream behind it).
    void RegisterNames(const char* application, const char* stream)
    {
        SServerStreamInfo* record = m_server->AllocServerStreamInfo();
        ASSERT_NE(nullptr, record);
        record->CreateMutex();
        record->vfd = 900000 + static_cast<int64_t>(m_registered.size());
        record->kind = 1;
        record->application = SharedStringDup(application, TAVO_HERE);
        record->streamName = SharedStringDup(stream, TAVO_HERE);
        m_server->RegisterStream(record);
        m_registered.push_back(record);
    }

    void UnregisterNames()
    {
        for (SServerStreamInfo* record : m_registered) {
            m_server->UnregisterStreamIO(record);
            record->Release();
        }
        m_registered.clear();
    }

    void ExpectNoStorageLeft()
    {
        UnregisterNames();
        StopServer();
        for (int i = 0; i < CServer::kStorageCount; i++)
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
    }

    std::thread m_loop;
    std::vector<SServerStreamInfo*> m_registered;
};

TEST_F(CServerPushTest, SecureUrls)
{
    const struct {
        const char* url;
        bool secure;
    } cases[] = {
        {"rtmps://host/a", true},    {"https://host/a", true},  {"rtsps://host/a", true},
        {"rtmp://host/live", false}, {"rtmps://h", false},      {"http://host/a", false},
        {"RTMPS://host/a", false},   {"", false},               {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.secure, CServer::IsSecureUrl(c.url)) << (c.url != nullptr ? c.url : "(null)");
}

TEST_F(CServerPushTest, Mp4ExtensionsEndAtSlashQueryOrEnd)
{
    ASSERT_EQ(0, InitServer("mp4FileExtension: mp4,MOV\n"));
    const struct {
        const char* name;
        int dot;  // -1: no match
    } cases[] = {
        {"a.mp4", 1},          {"dir/file.MOV", 8},  {"f.mp4?x=1", 1},  {"f.mp4/rest", 1},
        {"f.mp4x", -1},        {"f.mov", -1},        {"f.txt", -1},     {"no-dot", -1},
        {"a.mp4/b.txt", -1},   {"rtmp://h/live/v.mp4", 15}, {"", -1},
    };
    for (const auto& c : cases) {
        const char* dot = m_server->MatchMp4Extension(c.name);
        EXPECT_EQ(c.dot, dot != nullptr ? static_cast<int>(dot - c.name) : -1) << c.name;
    }
    EXPECT_EQ(nullptr, m_server->MatchMp4Extension(nullptr));
}

TEST_F(CServerPushTest, V4L2RequestsAreRefusedBeforeAnythingIsOpened)
{
    StartServer("");
    int32_t fd = 7;
    EXPECT_EQ(-2, m_server->CreateV4L2Source(0, nullptr, false));
    for (int32_t id : {10, -1}) {
        fd = 7;
        EXPECT_EQ(-2, m_server->CreateV4L2Source(id, &fd, true)) << id;
        EXPECT_EQ(-1, fd);
        EXPECT_EQ("Multy-digit and negative  v4l2 device IDs are not supported", ReplyLine()) << id;
    }
    // A device that is streaming already is not opened again.
    RegisterNames("v4l2", "device3");
    const uint32_t records = m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO);
    fd = 7;
    EXPECT_EQ(-1, m_server->CreateV4L2Source(3, &fd, false));
    EXPECT_EQ(-1, fd);
    // This build cannot open a camera: the request fails and leaves nothing.
    EXPECT_EQ(-1, m_server->CreateV4L2Source(4, &fd, false));
    EXPECT_EQ(records, m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO));
    EXPECT_EQ(1, m_server->SetV4L2AudioString(4, "hw:1"));
    EXPECT_EQ(1, m_server->SetV4L2AudioString(4, nullptr));
    ExpectNoStorageLeft();
    const std::string errors = ReadLog("error.log");
    EXPECT_NE(std::string::npos, errors.find("Stream for v4l2 device ID 3 already exists"));
    EXPECT_EQ(std::string::npos, errors.find("Can't open v4l2 device ID 3"));
    EXPECT_NE(std::string::npos, errors.find("Can't open v4l2 device ID 4"));
}

TEST_F(CServerPushTest, PushArgumentsAreCheckedFirst)
{
    StartServer("");
    int32_t fd = 7;
    EXPECT_EQ(-2, m_server->PushStream(-1, "live", "cam", "rtmp://127.0.0.1/live/x", nullptr));
    EXPECT_EQ(-2, m_server->PushStream(-1, "live", "cam", nullptr, &fd));
    EXPECT_EQ(-1, fd);
    fd = 7;
    EXPECT_EQ(-1, m_server->PushStream(-1, "live", "missing", "rtmp://127.0.0.1/live/x", &fd));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(-1, m_server->PushStream(123456, nullptr, nullptr, "rtmp://127.0.0.1/live/x", &fd));
    RegisterNames("live", "cam");
    // Not a URL the server can push to.
    EXPECT_EQ(-1, m_server->PushStream(-1, "live", "cam", "nothing", &fd));
    EXPECT_EQ(-1, m_server->PushStream(-1, "live", "cam", "http://127.0.0.1/live/x", &fd));
    // 16 bits of 65536 would be port 0.
    EXPECT_EQ(-1, m_server->PushStream(-1, "live", "cam", "rtp://127.0.0.1:65536", &fd));
    EXPECT_EQ(-1, fd);
    // File pushes: a URL without an MP4 file name and without a file.
    EXPECT_EQ(-2, m_server->PushFile("a.mp4", "rtmp://127.0.0.1/live/x", nullptr));
    EXPECT_EQ(-2, m_server->PushFile("a.mp4", nullptr, &fd));
    EXPECT_EQ(-1, m_server->PushFile(nullptr, "rtmp://127.0.0.1/live/x.txt", &fd));
    EXPECT_EQ(-1, fd);
    ExpectNoStorageLeft();
    const std::string errors = ReadLog("error.log");
    EXPECT_NE(std::string::npos, errors.find("Can't create context for opener url rtmp://127.0.0.1/live/x.txt"));
    EXPECT_NE(std::string::npos, errors.find("Push to nothing refused: invalid url")) << errors;
    EXPECT_NE(std::string::npos,
              errors.find("Push to rtp://127.0.0.1:65536 refused: its port is not a number up to 65535"))
        << errors;
}

// A push to a port where nothing listens: three tries, then the host hears
// of the failure and of the push's close.
void OnResolverSignal(int, siginfo_t* info, void*)
{
    if (info->si_code == SI_ASYNCNL)
        CAsyncResolver::OnSignal(info);
}

class CServerPushTriesTest : public CServerPushTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The resolver's completions arrive as the daemon's main has them.
    static void SetUpTestSuite()
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = OnResolverSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN, &action, nullptr);
    }
};

TEST_P(CServerPushTriesTest, PushToClosedPortGivesUpAfterItsTries)
{
    StartServer("connectTriesMaxNumber: 3\nconnectTryMaxLengthMs: 200\n");
    RegisterNames("live", "cam");
    const int closed = TestFreePort(SOCK_STREAM);
    int32_t fd = -1;
    // A host name is resolved again for every try.
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam",
                                      ("rtmp://" + std::string(GetParam()) + ":" + std::to_string(closed) + "/live/x")
                                          .c_str(),
                                      &fd));
    ASSERT_GT(fd, 0);
    const std::string error = WaitCall("onError ");
    EXPECT_NE(std::string::npos, error.find("onError 0 ")) << error;
    EXPECT_NE(std::string::npos, error.find("failed to connect to specified address")) << error;
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(fd) + " { 23 ").empty()) << Calls();
    EXPECT_EQ(1u, Count(Calls(), "onError "));
    EXPECT_EQ(std::string(), CallStartingWith("onConnect " + std::to_string(fd)));
    ExpectNoStorageLeft();
    const std::string errors = ReadLog("error.log");
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(std::string::npos, errors.find("Connect failed (try " + std::to_string(i) + "): ")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("Connect failed (try 4)")) << errors;
    EXPECT_NE(std::string::npos,
              errors.find("Connect failed: failed to connect to specified address, appName: live, streamName: cam"));
    EXPECT_EQ(std::string::npos, errors.find("resolv")) << errors;
}

INSTANTIATE_TEST_SUITE_P(Hosts, CServerPushTriesTest, ::testing::Values("127.0.0.1", "localhost"));

// A TLS peer that accepts the connection but never answers the handshake:
// each try ends when its time is up.
TEST_F(CServerPushTest, SecurePushToSilentPeerTimesOutEachTry)
{
    StartServer("connectTriesMaxNumber: 3\nconnectTryMaxLengthMs: 200\n");
    RegisterNames("live", "cam");
    int port = 0;
    const int listener = rtmpproc::ListenOnEphemeralPort(&port);
    ASSERT_GE(listener, 0);
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam",
                                      ("rtmps://127.0.0.1:" + std::to_string(port) + "/live/x").c_str(), &fd));
    EXPECT_NE(std::string::npos, WaitCall("onError 0 ").find("failed to connect to specified address"));
    close(listener);
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(fd) + " { 23 ").empty()) << Calls();
    ExpectNoStorageLeft();
    const std::string errors = ReadLog("error.log");
    EXPECT_EQ(3u, Count(errors, "connect try timedout, appName: live, streamName: cam")) << errors;
}

// A plain server answers the TLS handshake by closing: each try fails.
TEST_F(CServerPushTest, SecurePushToPlainServerFailsItsHandshake)
{
    StartServer("connectTriesMaxNumber: 2\nconnectTryMaxLengthMs: 3000\n");
    RegisterNames("live", "cam");
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam",
                                      ("rtmps://127.0.0.1:" + std::to_string(m_streamPort) + "/live/x").c_str(), &fd));
    EXPECT_NE(std::string::npos, WaitCall("onError 0 ").find("failed to connect to specified address"));
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(fd) + " { 23 ").empty()) << Calls();
    ExpectNoStorageLeft();
    const std::string errors = ReadLog("error.log");
    EXPECT_EQ(0u, Count(errors, "connect try timedout")) << errors;
    EXPECT_NE(std::string::npos, errors.find("Connect failed (try 2): ")) << errors;
    EXPECT_EQ(2u, Count(errors, "ssl connect failed") + Count(errors, "asynchronous socket error")) << errors;
}

TEST_F(CServerPushTest, RtpTargetWithoutPortFailsAtOnce)
{
    StartServer("connectTriesMaxNumber: 3\nconnectTryMaxLengthMs: 200\n");
    RegisterNames("live", "cam");
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam", "rtp://127.0.0.1/live/x", &fd));
    EXPECT_NE(std::string::npos, WaitCall("onError 0 ").find("no port specified"));
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(fd) + " { 34 ").empty()) << Calls();
    ExpectNoStorageLeft();
    EXPECT_EQ(std::string::npos, ReadLog("error.log").find("Connect failed (try"));
}

// Without a limit of tries a push goes on trying until it is closed: by the
// host (kick) or by the server's stop, which leaves nothing behind.
TEST_F(CServerPushTest, PushesWithoutTryLimitEndWhenKickedOrAtTheStop)
{
    StartServer("connectTriesMaxNumber: 0\nconnectTryMaxLengthMs: 20\n");
    RegisterNames("live", "cam");
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam",
                                      ("rtmp://127.0.0.1:" + std::to_string(TestFreePort(SOCK_STREAM)) + "/live/x")
                                          .c_str(), &fd));
    // A second push hangs in its TLS handshake when the server stops.
    int port = 0;
    const int listener = rtmpproc::ListenOnEphemeralPort(&port);
    ASSERT_GE(listener, 0);
    int32_t secure = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam", ("rtmps://127.0.0.1:" + std::to_string(port) + "/live/x").c_str(),
                                      &secure));
    // Some tries run meanwhile (nothing depends on how many); the host may
    // end a push that is still trying.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, m_server->KickFd(secure, 1));
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(secure) + " { 6 ").empty()) << Calls();
    ExpectNoStorageLeft();
    close(listener);
    EXPECT_EQ(std::string(), CallStartingWith("onError "));
    EXPECT_EQ(10, atoi(CallStartingWith("onStreamClose " + std::to_string(fd) + " { ").c_str() +
                       ("onStreamClose " + std::to_string(fd) + " { ").size()))
        << Calls();
    EXPECT_EQ(std::string::npos, ReadLog("error.log").find("Connect failed: "));
}

// A file push connects, then cannot open its file (there is none under the
// VOD root): the push closes with reason 13.
TEST_F(CServerPushTest, FilePushFailsAtTheFile)
{
    StartServer("");
    int port = 0;
    const int listener = rtmpproc::ListenOnEphemeralPort(&port);
    ASSERT_GE(listener, 0);
    int32_t fd = -1;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/clip.mp4?startTime=1000&videoTrack=1";
    ASSERT_EQ(0, m_server->PushFile(nullptr, url.c_str(), &fd));
    ASSERT_GT(fd, 0);
    EXPECT_FALSE(WaitCall("onStreamClose " + std::to_string(fd) + " { 13 ").empty()) << Calls();
    close(listener);
    EXPECT_EQ(std::string(), CallStartingWith("onConnect "));
    ExpectNoStorageLeft();
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("Connected fd:" + std::to_string(fd) + " rfd:"));
    EXPECT_NE(std::string::npos, ReadLog("error.log").find("Failed opening stream on fd:" + std::to_string(fd)));
}

// ---------------------------------------------------------------- real clients

std::string ProbeUrl(const std::string& options, const std::string& url)
{
    return TestCommandOutput("timeout 60 ffprobe -v error " + options +
                             " -show_entries stream=codec_name -of csv=p=0 '" + url + "' 2>&1");
}

class CServerPushNativeOnly : public CServerPushTest {
protected:
    // ffmpeg publishes H.264 and AAC as live/cam; every client is let in.
    void Publish(const std::string& config = "")
    {
        FakeHostSetConsent([](const std::string&, int64_t fd) {
            completeOpen(fd);
            authorizeClient(fd, "");
        });
        StartServer(config);
        m_base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
        m_publisher.reset(new rtmpproc::Child(
            {"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
             "lavfi", "-i", "sine", "-t", "40", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast",
             "-tune", "zerolatency", "-g", "25", "-c:a", "aac", "-f", "flv", m_base + "cam"}));
        ASSERT_TRUE(m_publisher->Started());
        ASSERT_FALSE(WaitCall("onPublish ").empty()) << m_publisher->Log();
    }

    void TearDown() override
    {
        m_publisher.reset();
        FakeHostSetConsent(nullptr);
        CServerPushTest::TearDown();
    }

    std::string m_base;
    std::unique_ptr<rtmpproc::Child> m_publisher;
};

TEST_F(CServerPushNativeOnly, PublishedStreamIsPushedToASecondNameHere)
{
    Publish();
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam", (m_base + "cam2").c_str(), &fd));
    const std::string push = std::to_string(fd);
    EXPECT_EQ("onPushDone " + push + " \"live\" \"cam\"", WaitCall("onPushDone " + push)) << Calls();
    EXPECT_EQ("onConnect " + push + " \"" + m_base + "cam2/\" 1 \"127.0.0.1\" " + std::to_string(m_streamPort),
              CallStartingWith("onConnect " + push));
    EXPECT_TRUE(WaitContains("\"live\" \"cam2\" 320,240")) << Calls();
    EXPECT_EQ("h264\naac\n", ProbeUrl("", m_base + "cam2")) << Calls();
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("Connected fd:" + push + " rfd:"));
    // Closing the push reports its end.
    EXPECT_EQ(0, m_server->KickFd(fd, 0));
    EXPECT_FALSE(WaitCall("onStreamClose " + push + " { 6 ").empty()) << Calls();
}

TEST_F(CServerPushNativeOnly, PublishedStreamIsPushedToAListeningFfmpeg)
{
    Publish();
    CTestTempDir dir("tavo-push");
    ASSERT_FALSE(dir.Path().empty());
    const std::string out = dir.File("out.flv");
    const int port = TestFreePort(SOCK_STREAM);
    const std::string target = "rtmp://127.0.0.1:" + std::to_string(port) + "/x/y";
    rtmpproc::Child receiver({"timeout", "60", "ffmpeg", "-hide_banner", "-nostdin", "-y", "-listen", "1", "-i", target, "-t", "3",
                              "-c", "copy", out});
    ASSERT_TRUE(receiver.Started());
    // The receiver listens a moment after it started: the push tries again.
    // The source is named by its descriptor this time.
    const int64_t source = atoll(CallStartingWith("onPublish ").c_str() + strlen("onPublish "));
    ASSERT_GT(source, 0);
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushStream(source, nullptr, nullptr, target.c_str(), &fd));
    EXPECT_FALSE(WaitCall("onPushDone " + std::to_string(fd)).empty()) << Calls();
    receiver.Wait();
    EXPECT_EQ("h264\naac\n",
              TestCommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out + " 2>&1"))
        << receiver.Log();
}

// The TLS client side: a push over rtmps to this server's own secure port.
TEST_F(CServerPushNativeOnly, PublishedStreamIsPushedOverTls)
{
    ASSERT_EQ("", TestCommandOutput("cd '" + m_dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem "
                                    "-out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1 && test -s cert.pem || "
                                    "echo failed"));
    const int tlsPort = TestFreePort(SOCK_STREAM);
    Publish("sslPort: " + std::to_string(tlsPort) + "\nsslCertificatePath: " + m_dir + "/cert.pem\n" +
            "sslPrivateKeyPath: " + m_dir + "/key.pem\n");
    int32_t fd = -1;
    const std::string url = "rtmps://127.0.0.1:" + std::to_string(tlsPort) + "/live/cam2";
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam", url.c_str(), &fd));
    EXPECT_FALSE(WaitCall("onPushDone " + std::to_string(fd)).empty()) << Calls();
    EXPECT_TRUE(WaitContains("\"live\" \"cam2\" 320,240")) << Calls();
    EXPECT_EQ("h264\naac\n", ProbeUrl("", m_base + "cam2")) << Calls();
}

// The RTSP client side: an rtspt push announces the stream to this server's
// RTSP side, and RTMP players get it from there.
TEST_F(CServerPushNativeOnly, PublishedStreamIsPushedOverRtsp)
{
    Publish();
    int32_t fd = -1;
    const std::string url = "rtspt://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam3";
    ASSERT_EQ(0, m_server->PushStream(-1, "live", "cam", url.c_str(), &fd));
    EXPECT_FALSE(WaitCall("onPushDone " + std::to_string(fd)).empty()) << Calls();
    EXPECT_TRUE(WaitContains("\"live\" \"cam3\" 320,240")) << Calls();
    EXPECT_EQ("h264\naac\n", ProbeUrl("", m_base + "cam3")) << Calls();
}

TEST_F(CServerPushNativeOnly, RtspPlayerOverUdp)
{
    Publish();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    EXPECT_EQ("h264\naac\n", ProbeUrl("-rtsp_transport udp", url)) << Calls();
    EXPECT_NE(std::string::npos, WaitCall("onPushDone ").find(" \"live\" \"cam\"")) << Calls();
    EXPECT_TRUE(WaitContains("/\" 1 \"127.0.0.1\" ")) << Calls();
    EXPECT_TRUE(WaitContains("\"rtp://127.0.0.1:")) << Calls();
}

// A file push to this server's own live application plays its file, then
// stays connected with nothing to send. A file queued then (well within the
// published source's inactivity time-out) plays next: a viewer that joined
// the pushed stream gets its pictures, their times going on from the first
// file's without a fall or a gap.
TEST_F(CServerPushNativeOnly, FileQueuedAfterThePushedFileEndedPlaysNext)
{
    FakeHostSetConsent([](const std::string&, int64_t fd) {
        completeOpen(fd);
        authorizeClient(fd, "");
    });
    StartServer("debugLog: " + m_dir + "/debug.log\n");
    for (const auto& file : {std::make_pair("a.mp4", "6"), std::make_pair("b.mp4", "4")})
        ASSERT_EQ("", TestCommandOutput("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                        "-i sine=frequency=440:sample_rate=44100 -t " + std::string(file.second) +
                                        " -c:v libx264 -g 25 -c:a aac '" + m_dir + "/VOD/" + file.first + "' 2>&1"));
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    int32_t fd = -1;
    ASSERT_EQ(0, m_server->PushFile(nullptr, (base + "a.mp4").c_str(), &fd));
    ASSERT_GT(fd, 0);
    ASSERT_FALSE(WaitCall("onPublish ").empty()) << Calls();
    const std::string out = m_dir + "/viewer.md5";
    // The viewer has no read time-out of its own: the pushed stream's end
    // (the source's inactivity time-out after the last file) ends it.
    rtmpproc::Child viewer({"timeout", "240", "ffmpeg", "-nostdin", "-v", "error", "-i", base + "a", "-map", "0:v",
                            "-c", "copy", "-flush_packets", "1", "-f", "framemd5", out});
    ASSERT_TRUE(viewer.Started());
    const std::string push = std::to_string(fd);
    const auto pictures = [&] {
        std::istringstream md5(rtmpproc::ReadText(out));
        size_t count = 0;
        for (std::string line; std::getline(md5, line);)
            count += !line.empty() && line[0] != '#';
        return count;
    };
    // Until the viewer's first picture, however long ffmpeg takes to start,
    // the push goes on: one more copy of the first file is queued whenever
    // the one before has begun. The viewer thus joins while the push plays,
    // and the push ends its files only after that.
    size_t queued = 0;
    ASSERT_TRUE(WaitUpTo(120000, [&] {
        if (pictures() > 0)
            return true;
        if (Count(ReadLog("access.log"), "Next file for fd:" + push + " ") == queued) {
            EXPECT_EQ(0, m_server->AddFileToPlayQueue(fd, "mp4:a.mp4"));
            queued++;
        }
        return false;
    })) << "the viewer's first picture; " << viewer.Log();
    // Every file queued so far plays to its end; the last end finds nothing
    // queued and the push stays connected with nothing to send.
    ASSERT_TRUE(WaitLong([&] { return CountOfFd(ReadLog("debug.log"), "EOF for fd:" + push) == queued + 1; }))
        << "the end of the pushed files; " << ReadLog("access.log");
    EXPECT_EQ(queued, Count(ReadLog("access.log"), "Next file for fd:" + push + " "));
    EXPECT_EQ(0, m_server->AddFileToPlayQueue(fd, "mp4:b.mp4"));
    EXPECT_TRUE(WaitLong([&] {
        const std::string log = ReadLog("access.log");
        const std::string opened = "Opened next file for fd:" + push + " ";
        for (size_t at = log.find(opened); at != std::string::npos; at = log.find(opened, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.size() >= 6 && line.compare(line.size() - 6, 6, "/b.mp4") == 0)
                return true;
        }
        return false;
    })) << "the queued file's open; " << ReadLog("access.log");
    viewer.Wait();

    const std::string listing = rtmpproc::ReadText(out);
    std::vector<std::string> hashes;
    std::vector<long long> times;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');)
            fields.push_back(field.substr(field.find_first_not_of(' ')));
        ASSERT_EQ(6u, fields.size()) << line;
        times.push_back(atoll(fields[1].c_str()));
        hashes.push_back(fields[5]);
    }
    std::vector<std::string> second;
    std::istringstream file(TestCommandOutput("ffmpeg -nostdin -v error -i '" + m_dir +
                                              "/VOD/b.mp4' -map 0:v -c copy -f framemd5 - 2>&1"));
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#')
            second.push_back(line.substr(line.rfind(',') + 1).substr(1));
    ASSERT_EQ(100u, second.size());
    // Every picture of the queued file, after those of the first: the
    // pushed stream did not end meanwhile.
    ASSERT_GT(hashes.size(), second.size()) << viewer.Log() << ReadLog("access.log");
    EXPECT_TRUE(std::equal(second.begin(), second.end(), hashes.end() - static_cast<std::ptrdiff_t>(second.size())))
        << viewer.Log();
    // The times rise through the change of file, 40 ms a picture.
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        EXPECT_LT(times[i] - times[i - 1], 150) << i;
    }
}

}  // namespace

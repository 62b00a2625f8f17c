// The server's client operations of the exported interface, on the real
// server with clients of the test-only protocol: renaming a waiting
// publisher, completing the waiting players of a stream, stream lookup,
// user messages, socket options, disconnecting a stream's players, the
// transcoding request and the TLS reload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/API/Exports/TavoApi.h"
#include "Engine/MediaOpener/FakeProtocolClient.h"
#include "Engine/MediaOpener/FakeProtocolContainer.h"
#include "Engine/Linux/TestCommand.h"
#include "Engine/Server/ServerFixture.h"

namespace {

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

CMediaContainer* CreateFakeProtocol(uint32_t)
{
    return TrackedConstruct<CFakeProtocolContainer>(TAVO_HERE);
}

class CServerOpsTest : public CServerFixture {
protected:
    void TearDown() override
    {
        FakeHostSetConsent(nullptr);
        if (m_loop.joinable()) {
            m_server->RequestStop();
            m_loop.join();
        }
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, nullptr);
        CServerFixture::TearDown();
    }

    // transcoderPort: the streaming port doubles as the transcoder's. The
    // fake publisher sends one picture and then nothing, and the players
    // get nothing after it: the inactivity time-outs are set far beyond any
    // test, so that a slow machine does not end a stream or a player while
    // the test still uses it.
    void StartServer(const std::string& config, bool transcoderPort = false)
    {
        ASSERT_EQ(0, InitServer("sourceInactiveTimeoutMs: 600000\ninactiveTimeoutMs: 600000\n" + config));
        if (transcoderPort)
            m_server->GetConfig()->transcodePort = m_streamPort;
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, &CreateFakeProtocol);
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
        // Publishers are let in at once; players and renamed publishers wait
        // for the test, which learns their descriptors.
        FakeHostSetConsent([this](const std::string& callback, int64_t fd) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting.push_back(callback + " " + std::to_string(fd));
            if (callback == "onSourceStreamCreate" && m_consentPublishers) {
                completeOpen(fd);
                authorizeClient(fd, "");
            }
        });
    }

    // The descriptor of the first client that reported callback, 0 when none.
    int64_t WaitingFd(const std::string& callback)
    {
        int64_t fd = 0;
        WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::string& entry : m_waiting)
                if (entry.compare(0, callback.size() + 1, callback + " ") == 0)
                    fd = atoll(entry.c_str() + callback.size() + 1);
            return fd != 0;
        });
        return fd;
    }

    // A publisher of live/cam registered with a key frame in its prebuffer.
    // The stream is registered before its key frame has given it its stream
    // table, and a player completed before that is refused as playing no
    // stream: onPublish, posted with the table, is waited for as well.
    int64_t Publish(CFakeProtocolClient& publisher)
    {
        EXPECT_TRUE(publisher.Open("publish", "live", "cam"));
        // The picture goes out once the stream's audio has come as far; the
        // audio after it waits for the next picture.
        EXPECT_TRUE(publisher.Send(FakeFrameBytes(SFakeFrame{0, true, 0, 40, "v40"}) +
                                   FakeFrameBytes(SFakeFrame{1, true, 1, 60, "a60"})));
        int64_t fd = 0;
        EXPECT_TRUE(WaitFor([&] { return (fd = m_server->StreamExists("live", "cam")) != 0; }));
        EXPECT_TRUE(WaitFor([&] { return HostCalls().find("onPublish " + std::to_string(fd) + " ") != std::string::npos; }))
            << HostCalls();
        return fd;
    }

    // Opens a player of live/cam; the descriptor the host is asked about.
    int64_t WaitingPlayer(CFakeProtocolClient& player)
    {
        EXPECT_TRUE(player.Open("play", "live", "cam"));
        return WaitingFd("onPlay");
    }

    static std::string HostCalls()
    {
        std::string all;
        for (const SHostCall& call : FakeHostCalls())
            all += call.m_text + "\n";
        return all;
    }

    bool LogHas(const char* log, const std::string& text)
    {
        return WaitFor([&] { return ReadLog(log).find(text) != std::string::npos; });
    }

    std::thread m_loop;
    std::mutex m_mutex;
    std::vector<std::string> m_waiting;
    bool m_consentPublishers = true;
};

TEST_F(CServerOpsTest, RenamedWaitingPublisherIsRegisteredUnderTheNewNames)
{
    m_consentPublishers = false;
    StartServer("");
    const struct {
        int64_t fd;
        const char* application;
        const char* stream;
        int result;
    } refused[] = {
        {0, "live", "x", -2}, {-3, "live", "x", -2}, {5, nullptr, nullptr, -2}, {999999, "live", "x", -1},
    };
    for (const auto& c : refused)
        EXPECT_EQ(c.result, m_server->RenamePendingStream(c.fd, c.application, c.stream)) << c.fd;

    CFakeProtocolClient publisher(m_streamPort);
    ASSERT_TRUE(publisher.Open("publish", "live", "cam"));
    int64_t fd = WaitingFd("onSourceStreamCreate");
    ASSERT_GT(fd, 0);
    // New names are names like any other: no control bytes.
    EXPECT_EQ(-2, renamePendingStream(fd, nullptr, "re\r\nnamed"));
    EXPECT_EQ(-2, renamePendingStream(fd, "li\x1bve", nullptr));
    EXPECT_EQ(0, renamePendingStream(fd, nullptr, "renamed"));
    EXPECT_EQ(0, completeOpen(fd));
    EXPECT_EQ(0, authorizeClient(fd, ""));
    ASSERT_TRUE(WaitFor([&] { return m_server->StreamExists("live", "renamed") == fd; }));
    EXPECT_EQ(0, streamExists("live", "cam"));
    EXPECT_EQ(fd, streamExists("live", "renamed"));
    // Once handed over there is no waiting opener to rename.
    EXPECT_EQ(-1, m_server->RenamePendingStream(fd, "live", "again"));
}

TEST_F(CServerOpsTest, WaitingPlayersOfAStreamAreCompletedTogether)
{
    StartServer("");
    CFakeProtocolClient publisher(m_streamPort);
    int64_t source = Publish(publisher);
    ASSERT_GT(source, 0);
    CFakeProtocolClient players[2] = {CFakeProtocolClient(m_streamPort), CFakeProtocolClient(m_streamPort)};
    std::vector<int64_t> fds;
    for (CFakeProtocolClient& player : players) {
        ASSERT_TRUE(player.Open("play", "live", "cam"));
        // The players' descriptors in the order they were reported.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            fds.clear();
            for (const std::string& entry : m_waiting)
                if (entry.compare(0, 7, "onPlay ") == 0)
                    fds.push_back(atoll(entry.c_str() + 7));
            return fds.size() == size_t(&player - players) + 1;
        })) << "the host was not asked about player " << &player - players;
    }
    for (int64_t fd : fds)
        EXPECT_EQ(0, authorizeClient(fd, ""));
    // Other names, and a null name, leave the players waiting.
    completeSinksOpen("live", "other");
    completeSinksOpen(nullptr, "cam");
    completeSinksOpen("live", "cam");
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE("player " + std::to_string(i));
        ASSERT_TRUE(LogHas("access.log", "Complete open fd:" + std::to_string(fds[i]) + " "));
        EXPECT_EQ(1u, CountOf(ReadLog("access.log"), "Complete open fd:" + std::to_string(fds[i]) + " "));
        std::vector<SFakeFrame> frames = players[i].Frames(1);
        ASSERT_EQ(1u, frames.size()) << HostCalls();
        EXPECT_EQ("v40", frames[0].payload);
    }
}

TEST_F(CServerOpsTest, PlayerGetsUserMessagesSocketOptionsAndIsDisconnectedWithTheOthers)
{
    StartServer("");
    CFakeProtocolClient publisher(m_streamPort);
    int64_t source = Publish(publisher);
    ASSERT_GT(source, 0);
    CFakeProtocolClient player(m_streamPort);
    int64_t fd = WaitingPlayer(player);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0, authorizeClient(fd, ""));
    EXPECT_EQ(0, completeOpen(fd));
    ASSERT_EQ(1u, player.Frames(1).size()) << HostCalls();

    const struct {
        int64_t fd;
        const void* data;
        int32_t length;
        int result;
    } messages[] = {
        {fd, nullptr, 5, -2}, {fd, "x", 0, -2}, {fd, "x", -1, -2}, {999999, "hello", 5, -1}, {fd, "hello", 5, 0},
    };
    for (const auto& c : messages)
        EXPECT_EQ(c.result, sendUserMessage(c.fd, c.data, c.length)) << c.length;
    std::vector<SFakeFrame> message = player.Frames(1);
    ASSERT_EQ(1u, message.size());
    EXPECT_EQ(MEDIA_CHUNK_DATA_CHANNEL, message[0].kind);
    EXPECT_EQ("hello", message[0].payload);

    // Only the send buffer size of a socket can be set.
    EXPECT_EQ(0, setSocketOption(fd, SOL_SOCKET, 65536));
    EXPECT_EQ(-1, setSocketOption(fd, IPPROTO_TCP, 1));
    EXPECT_EQ(-1, setSocketOption(999999, SOL_SOCKET, 65536));

    EXPECT_EQ(-1, disconnectAllSinks(999999));
    EXPECT_EQ(0, disconnectAllSinks(source));
    EXPECT_TRUE(player.Closed());
    // The publisher stays.
    EXPECT_EQ(source, streamExists("live", "cam"));
}

TEST_F(CServerOpsTest, TranscodingRequestsAreLoggedAndAnExistingTargetRefused)
{
    StartServer("");
    EXPECT_EQ(-1, startTranscoding("live", "cam", "live", "cam2", nullptr)) << "no transcoder in this build";
    EXPECT_TRUE(LogHas("access.log", "Transcoder live/cam -> live/cam2 requested"));
}

TEST_F(CServerOpsTest, TranscodingIntoAStreamTheTranscoderPublishesIsRefused)
{
    // Publishers on the transcoder port are the transcoder's outputs and
    // need no consent.
    m_consentPublishers = false;
    StartServer("", true);
    CFakeProtocolClient publisher(m_streamPort);
    ASSERT_TRUE(publisher.Open("publish", "live", "out"));
    ASSERT_TRUE(WaitFor([&] { return m_server->StreamExists("live", "out") != 0; }));
    EXPECT_EQ(-2, startTranscoding("live", "cam", "live", "out", nullptr));
    EXPECT_TRUE(LogHas("error.log", "Transcoder live/cam -> live/out already axists"));
    EXPECT_EQ(std::string::npos, ReadLog("access.log").find("Transcoder live/cam -> live/out requested"));
}

// Output of a shell command run in dir.
std::string Shell(const std::string& dir, const std::string& command)
{
    return TestCommandOutput("cd '" + dir + "' && " + command);
}

// Each value of a reload comes from the request when flagged, else from the
// configuration; new TLS connections get the contexts of the last reload
// that succeeded: a failed one leaves the running contexts serving.
TEST_F(CServerOpsTest, ReloadedCertificatesServeNewConnectionsNativeOnly)
{
    for (const char* name : {"first", "second"})
        ASSERT_EQ("", Shell(m_dir, std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ") + name +
                                       ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
                                       " >/dev/null 2>&1 && test -s " + name + ".pem || echo failed"));
    int tlsPort = ServerFixtureFreePort(SOCK_STREAM);
    StartServer("sslPort: " + std::to_string(tlsPort) + "\nsslCertificatePath: " + m_dir +
                "/first.pem\nsslPrivateKeyPath: " + m_dir + "/first.key\n");
    auto served = [&] {
        return Shell(m_dir, "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) +
                                " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
    };
    EXPECT_NE(std::string::npos, served().find("first")) << served();

    const std::string second = m_dir + "/second.pem";
    const std::string secondKey = m_dir + "/second.key";
    const struct {
        uint32_t flags;
        const char* certPath;
        const char* keyPath;
        const char* clientMethod;
        int result;           // 1 server context, 2 client context
        const char* subject;  // served afterwards
    } cases[] = {
        {TLS_RELOAD_CLIENT_METHOD, nullptr, nullptr, "tlsv1.2", -1, "first"},
        {TLS_RELOAD_CERT_PATH, second.c_str(), nullptr, nullptr, -1, "first"},  // the key does not match
        {TLS_RELOAD_CERT_PATH | TLS_RELOAD_KEY_PATH, second.c_str(), secondKey.c_str(), nullptr, 3, "second"},
        {0, second.c_str(), secondKey.c_str(), "tlsv1.2", 3, "first"},  // nothing flagged: the configuration
    };
    for (const auto& c : cases) {
        STlsReloadSettings settings{c.flags, c.certPath, c.keyPath, nullptr, c.clientMethod, 0};
        EXPECT_EQ(c.result, reloadCertificates(&settings)) << c.flags;
        const std::string subject = served();
        EXPECT_NE(std::string::npos, subject.find(c.subject)) << c.flags << " " << subject;
    }
    EXPECT_EQ(3, reloadCertificates(nullptr));
    EXPECT_NE(std::string::npos, served().find("first"));
}

}  // namespace

TEST_F(CServerOpsTest, WaitingPlayerTakesVodSettingsAndQueuedFilesUntilHandedOver)
{
    StartServer("");
    CFakeProtocolClient publisher(m_streamPort);
    ASSERT_GT(Publish(publisher), 0);
    CFakeProtocolClient player(m_streamPort);
    int64_t fd = WaitingPlayer(player);
    ASSERT_GT(fd, 0);
    const std::string id = std::to_string(fd);

    EXPECT_EQ(0, setVodFileName(fd, "a.mp4"));
    EXPECT_EQ(0, setVodStartTime(fd, 1500));
    EXPECT_EQ(0, selectVodStreams(fd, 1, 0));
    SVodTranscodingParams params = {{1, 2, 3, 4}};
    EXPECT_EQ(0, setVodTranscoding(fd, &params, -1));
    EXPECT_EQ(-1, setVodTranscoding(fd, &params, -3));
    EXPECT_EQ(-1, setVodTranscoding(fd, nullptr, 0));
    EXPECT_EQ(0, addFileToPlayQueue(fd, "b.mp4"));
    EXPECT_TRUE(LogHas("access.log", "File name fd:" + id + " "));
    EXPECT_TRUE(LogHas("access.log", "Start time fd:" + id + " "));
    EXPECT_TRUE(LogHas("access.log", "Video: 1, Audio: 0"));
    EXPECT_TRUE(LogHas("access.log", "Added file to playback queue fd:" + id + " b.mp4 (2)"));

    // Handed over to a live sink: no opener and no playback queue remain.
    EXPECT_EQ(0, authorizeClient(fd, ""));
    EXPECT_EQ(0, completeOpen(fd));
    ASSERT_EQ(1u, player.Frames(1).size());
    EXPECT_EQ(-1, addFileToPlayQueue(fd, "c.mp4"));
    EXPECT_EQ(-1, setVodFileName(fd, "c.mp4"));
    EXPECT_TRUE(LogHas("error.log", "Can't add file to playback queue fd:" + id + ", queue not found"));
}

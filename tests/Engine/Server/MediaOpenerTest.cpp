// Incoming connections on the real server, driven by TCP clients that speak
// the test-only protocol of container id 3: detection, names, the host's
// consent in either order, publishers that replace or are refused, players
// of missing streams and of files outside the VOD root, the exports, the
// stop's close requests, and a publisher's frames reaching two players.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/MediaOpener/FakeProtocolClient.h"
#include "Engine/MediaOpener/FakeProtocolContainer.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/Server/ServerFixture.h"

extern "C" int completeOpen(int64_t fd);
extern "C" int authorizeClient(int64_t fd, const char* data);

namespace {

CMediaContainer* CreateFakeProtocol(uint32_t)
{
    return TrackedConstruct<CFakeProtocolContainer>(TAVO_HERE);
}

// An RTSP dialogue of one request per line, one request per call (the rest
// stays with the opener): "SETUP udp" asks for RTP over UDP, anything else
// is answered 200.
class CFakeRtspContainer : public CFakeContainer {
public:
    CFakeRtspContainer() : CFakeContainer(CONTAINER_RTSP_SERVER) {}
    CResult open(CBuffer& bytes) override
    {
        CResult result;
        const uint8_t* end =
            bytes.m_size != 0 ? static_cast<const uint8_t*>(memchr(bytes.m_cursor, '\n', bytes.m_size)) : nullptr;
        if (end == nullptr) {
            result.InitCode(2);
            return result;
        }
        std::string line(reinterpret_cast<const char*>(bytes.m_cursor), static_cast<size_t>(end - bytes.m_cursor));
        bytes.Consume(static_cast<uint32_t>(end - bytes.m_cursor) + 1);
        if (line == "SETUP udp") {
            SContainerEvent* command = TrackedConstruct<SContainerEvent>(TAVO_HERE);
            ContainerEventInit(*command);
            command->kind = KindWord(EContainerCommand::kRtpOverUdp);
            command->buffers[0] = Text("RTSP/1.0 200 OK\r\n\r\n");
            command->buffers[1] = Text("RTSP/1.0 404 Not Found\r\n\r\n");
            ContainerCommandResultInit(result, command);
            return result;
        }
        result.InitBuffer(4, Text("RTSP/1.0 200 OK\r\n\r\n"));
        return result;
    }

private:
    static CBuffer Text(const std::string& text)
    {
        CBuffer buffer;
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(text.size(), TAVO_HERE));
        memcpy(copy, text.data(), text.size());
        buffer.InitArray(copy, static_cast<uint32_t>(text.size()));
        return buffer;
    }
};

CMediaContainer* CreateFakeRtsp(uint32_t)
{
    return TrackedConstruct<CFakeRtspContainer>(TAVO_HERE);
}

std::string Dialogue(const std::string& verb, const std::string& app, const std::string& stream)
{
    return std::string("\x03") + verb + " " + app + " " + stream + "\n";
}

class CMediaOpenerTest : public CServerFixture {
protected:
    void TearDown() override
    {
        if (m_loop.joinable())
            Stop();
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, nullptr);
        SetMediaContainerCreator(CONTAINER_RTSP_SERVER, nullptr);
        CServerFixture::TearDown();
    }

    // The fake publishers fall silent between the test's steps and the
    // players wait on them: the inactivity time-outs are set far beyond any
    // test, so that a slow machine does not end a client the test still
    // uses.
    void StartServer(const std::string& config)
    {
        m_bindReplies = true;
        ASSERT_EQ(0, InitServer("sourceInactiveTimeoutMs: 600000\ninactiveTimeoutMs: 600000\n" + config));
        // After Init: the server installs the real protocol creators there.
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, &CreateFakeProtocol);
        SetMediaContainerCreator(CONTAINER_RTSP_SERVER, &CreateFakeRtsp);
        m_port = m_streamPort;
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    void Stop()
    {
        m_server->RequestStop();
        m_loop.join();
    }

    // Consent through the exports: completeOpen first for publishers,
    // authorizeClient first for players.
    void ConsentAlways()
    {
        FakeHostSetConsent([](const std::string& callback, int64_t fd) {
            if (callback == "onSourceStreamCreate") {
                completeOpen(fd);
                authorizeClient(fd, "");
            } else {
                authorizeClient(fd, "");
                completeOpen(fd);
            }
        });
    }

    static bool Called(const std::string& text)
    {
        for (const SHostCall& call : FakeHostCalls())
            if (call.m_text.find(text) != std::string::npos)
                return true;
        return false;
    }
    static bool WaitCalled(const std::string& text)
    {
        return WaitFor([&] { return Called(text); });
    }
    // The descriptor of the only connection opened since the last reset.
    static std::string OpenedFd()
    {
        std::string fd;
        WaitFor([&] {
            for (const SHostCall& call : FakeHostCalls())
                if (call.m_text.compare(0, 17, "onConnectionOpen ") == 0)
                    fd = call.m_text.substr(17, call.m_text.find(' ', 17) - 17);
            return !fd.empty();
        });
        return fd;
    }
    // The reason that the callback reported for the descriptor (-1: none yet).
    static int CloseReason(const std::string& callback, const std::string& fd)
    {
        const std::string prefix = callback + " " + fd + " ";
        for (const SHostCall& call : FakeHostCalls()) {
            if (call.m_text.compare(0, prefix.size(), prefix) != 0)
                continue;
            size_t brace = call.m_text.find('{');
            if (brace != std::string::npos)
                return atoi(call.m_text.c_str() + brace + 2);
        }
        return -1;
    }
    static int WaitCloseReason(const std::string& callback, const std::string& fd)
    {
        WaitFor([&] { return CloseReason(callback, fd) != -1; });
        return CloseReason(callback, fd);
    }

    CMediaStream* StreamOf(const char* app, const char* stream)
    {
        SServerStreamInfo* record = m_server->FindByName(app, stream);
        if (record == nullptr)
            return nullptr;
        record->Lock();
        CMediaStream* found = record->stream;
        if (found != nullptr)
            found->AddRef();
        record->Unlock();
        record->Release();
        return found;
    }
    int32_t Viewers(const char* app, const char* stream)
    {
        CMediaStream* found = StreamOf(app, stream);
        int32_t count = found != nullptr ? found->GetViewerCount() : -1;
        if (found != nullptr)
            found->Release();
        return count;
    }

    void SecondPublisher(bool replace);
    void RtspOverUdp(bool allowed);

    int m_port = 0;
    std::thread m_loop;
};

std::vector<int64_t> TimesOf(const std::vector<SFakeFrame>& frames)
{
    std::vector<int64_t> times;
    for (const SFakeFrame& f : frames)
        times.push_back(f.timeMs);
    return times;
}

TEST_F(CMediaOpenerTest, PublisherFramesReachTwoPlayersInOrderFromAKeyFrame)
{
    StartServer("minBufferingLengthMs: 5000\n");
    ConsentAlways();
    CFakeProtocolClient publisher(m_port);
    ASSERT_TRUE(publisher.m_connected);
    // Frames in the same segment as the dialogue reach the source.
    std::string first = Dialogue("publish", "live", "cam");
    for (SFakeFrame f : {SFakeFrame{0, false, 0, 0, "v0"}, SFakeFrame{1, true, 1, 10, "a10"},
                         SFakeFrame{0, true, 0, 40, "v40"}, SFakeFrame{1, true, 1, 50, "a50"},
                         SFakeFrame{0, false, 0, 80, "v80"}})
        first += FakeFrameBytes(f);
    ASSERT_TRUE(publisher.Send(first));
    ASSERT_TRUE(WaitCalled("onPublish"));
    ASSERT_TRUE(WaitFor([&] {
        CMediaStream* stream = StreamOf("live", "cam");
        CStreamIO* source = stream != nullptr ? stream->GetSource() : nullptr;
        bool ready = source != nullptr && source->GetPrebuffer() != nullptr && source->GetPrebuffer()->GetCount() >= 3;
        if (source != nullptr)
            source->Release();
        if (stream != nullptr)
            stream->Release();
        return ready;
    }));

    CFakeProtocolClient player1(m_port);
    CFakeProtocolClient player2(m_port);
    ASSERT_TRUE(player1.Send(Dialogue("play", "live", "cam")));
    ASSERT_TRUE(player2.Send(Dialogue("play", "live", "cam")));
    ASSERT_TRUE(WaitFor([&] { return Viewers("live", "cam") == 2; }));
    // The pictures go out in time order with the audio, once it has come as
    // far: a130 waits for the next picture.
    ASSERT_TRUE(publisher.Send(FakeFrameBytes(SFakeFrame{0, true, 0, 120, "v120"}) +
                               FakeFrameBytes(SFakeFrame{1, true, 1, 130, "a130"})));

    for (CFakeProtocolClient* player : {&player1, &player2}) {
        std::vector<SFakeFrame> frames = player->Frames(4);
        ASSERT_EQ(4u, frames.size());
        EXPECT_EQ((std::vector<int64_t>{40, 50, 80, 120}), TimesOf(frames));
        EXPECT_TRUE(frames[0].key);
        EXPECT_EQ("v120", frames[3].payload);
    }
    // A player's requests are answered while media flows; a command that
    // ends the session closes the player once its answer is out.
    ASSERT_TRUE(player1.Send("ping 1\nping 2\n"));
    EXPECT_EQ("pong 1\n", player1.Line());
    EXPECT_EQ("pong 2\n", player1.Line());
    ASSERT_TRUE(player2.Send("other\n"));
    EXPECT_EQ("later\n", player2.Line());
    ASSERT_TRUE(player2.Send("bye\n"));
    EXPECT_EQ("bye-ok\n", player2.Line());
    EXPECT_TRUE(player2.Closed());
    EXPECT_TRUE(WaitFor([&] { return Viewers("live", "cam") == 1; }));

    EXPECT_TRUE(Called("onConnect "));
    EXPECT_TRUE(Called("onSourceStreamCreate"));
    EXPECT_TRUE(Called("onPlay"));
    // The listing shows the source and the remaining player under the names.
    DropReplies();
    size_t rows = 0;
    for (const std::string& row : Command("list-all"))
        rows += row.find("|                  live|                   cam|") != std::string::npos ? 1 : 0;
    EXPECT_EQ(2u, rows);
    Stop();
    std::string access = ReadLog("access.log");
    EXPECT_NE(std::string::npos, access.find("Accepted source fd:"));
    EXPECT_NE(std::string::npos, access.find("Accepted sink fd:"));
    EXPECT_NE(std::string::npos, access.find("Complete open fd:"));
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
}

// A table of what the dialogue names give: the registered names, or the close
// reason of the opener.
// A player over TLS whose requests come in TLS records of one TCP segment:
// each is read, though epoll announces the bytes only once and one TLS read
// gives one record.
TEST_F(CMediaOpenerTest, TlsPlayerWhoseRequestsArriveTogether)
{
    std::string cert = m_dir + "/cert.pem";
    std::string key = m_dir + "/key.pem";
    ASSERT_EQ(0, system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=localhost -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1")
                            .c_str()));
    int tlsPort = ServerFixtureFreePort(SOCK_STREAM);
    StartServer("sslPort: " + std::to_string(tlsPort) + "\nsslCertificatePath: " + cert +
                "\nsslPrivateKeyPath: " + key + "\n");
    ConsentAlways();
    CFakeProtocolClient publisher(m_port);
    ASSERT_TRUE(publisher.Send(Dialogue("publish", "live", "cam")));
    ASSERT_TRUE(WaitCalled("onPublish"));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(tlsPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(1, SSL_connect(ssl));
    std::string dialogue = Dialogue("play", "live", "cam");
    ASSERT_EQ((int)dialogue.size(), SSL_write(ssl, dialogue.data(), (int)dialogue.size()));
    ASSERT_TRUE(WaitFor([&] { return Viewers("live", "cam") == 1; }));

    // A first exchange, so that what the server writes after the handshake
    // has gone out before the records that matter.
    ASSERT_EQ(7, SSL_write(ssl, "ping 0\n", 7));
    char pong[16];
    ASSERT_EQ(7, SSL_read(ssl, pong, sizeof(pong)));
    ASSERT_EQ("pong 0\n", std::string(pong, 7));

    // Two records into memory, then out in one send. They ask no answer, so
    // no write of the server makes epoll report the socket again.
    BIO* memory = BIO_new(BIO_s_mem());
    BIO_up_ref(SSL_get_wbio(ssl));
    BIO* socketBio = SSL_get_wbio(ssl);
    SSL_set0_wbio(ssl, memory);
    // (Each arrival is reported readable and writable, so three records.)
    for (const char* message : {"msg one\n", "msg two\n", "msg three\n"})
        ASSERT_EQ((int)strlen(message), SSL_write(ssl, message, (int)strlen(message)));
    char* records = nullptr;
    long length = BIO_get_mem_data(memory, &records);
    ASSERT_GT(length, 26);
    ASSERT_EQ(length, send(fd, records, (size_t)length, MSG_NOSIGNAL));
    SSL_set0_wbio(ssl, socketBio);
    EXPECT_TRUE(WaitCalled("\"three\""));
    EXPECT_TRUE(Called("\"one\""));
    EXPECT_TRUE(Called("\"two\""));
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
}

// Two requests in one segment: the second waits with the opener until the
// first is answered; a request for RTP over UDP gets the failure answer while
// no RTP sink can be opened, or closes the client when UDP is not allowed.
void CMediaOpenerTest::RtspOverUdp(bool allowed)
{
    StartServer(allowed ? "" : "allowedProtocols: RTSP_INTERLEAVED\n");
    CFakeProtocolClient client(m_port);
    std::string fd = OpenedFd();
    ASSERT_TRUE(client.Send("OPTIONS * RTSP/1.0\nSETUP udp\n"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\n", client.Line());
    EXPECT_EQ("\r\n", client.Line());
    if (allowed) {
        EXPECT_EQ("RTSP/1.0 404 Not Found\r\n", client.Line());
    } else {
        EXPECT_TRUE(client.Closed());
        EXPECT_EQ(11, WaitCloseReason("onConnectionClose", fd));
    }
}

TEST_F(CMediaOpenerTest, RtspRequestForRtpOverUdpGetsTheFailureAnswer)
{
    RtspOverUdp(true);
}

TEST_F(CMediaOpenerTest, RtspRequestForRtpOverUdpIsRefusedWhenUdpIsNotAllowed)
{
    RtspOverUdp(false);
}

TEST_F(CMediaOpenerTest, NamesOfTheDialogue)
{
    StartServer("");
    ConsentAlways();
    struct Case {
        std::string app;
        std::string stream;
        const char* registeredApp;  // null: refused
        const char* registeredStream;
        int reason;
        const char* verb = "publish";
    } cases[] = {
        {"live", "cam", "live", "cam", 0},
        {"live/inst?token=1", "cam2", "live", "inst/cam2", 0},
        {"app?x=y", "s?q=1", "app", "s", 0},
        {"", "cam", nullptr, nullptr, 20},
        {"live", "", nullptr, nullptr, 21},
        {"live/" + std::string(60, 'i'), std::string(200, 's'), nullptr, nullptr, 0},
        // Printable names stay as they are: '|' and UTF-8 too.
        {"li|ve", "caf\xc3\xa9|x", "li|ve", "caf\xc3\xa9|x", 0},
        // A control byte or DEL anywhere in a name refuses it like an empty
        // one: it would forge listing rows and log lines or reach a
        // terminal as an escape sequence.
        {"li\x1b]0;t\x07ve", "cam3", nullptr, nullptr, 20},
        {"live\r", "cam3", nullptr, nullptr, 20},
        {"live", "cam\r|      9999|   source|", nullptr, nullptr, 21},
        {"live", "\x1b[31mred", nullptr, nullptr, 21},
        {"live", "cam\x7f", nullptr, nullptr, 21},
        {"live", "c\x01am", nullptr, nullptr, 21},
        {"live/in\tst", "cam3", nullptr, nullptr, 21},  // the instance is part of the stream name
        {"li\x1bve", "cam3", nullptr, nullptr, 20, "play"},
        {"live", "cam\r", nullptr, nullptr, 21, "play"},
    };
    for (const Case& c : cases) {
        FakeHostReset();
        ConsentAlways();
        CFakeProtocolClient client(m_port);
        std::string fd = OpenedFd();
        ASSERT_TRUE(client.Send(Dialogue(c.verb, c.app, c.stream)));
        if (c.registeredApp != nullptr) {
            EXPECT_TRUE(WaitCalled("onPublish")) << c.app << " " << c.stream;
            EXPECT_TRUE(WaitFor([&] { return Viewers(c.registeredApp, c.registeredStream) == 0; }))
                << c.app << " " << c.stream;
        } else {
            EXPECT_TRUE(client.Closed()) << c.app;
            int reason = WaitCloseReason("onConnectionClose", fd);
            EXPECT_FALSE(Called("onSourceStreamCreate"));
            EXPECT_FALSE(Called("onPlay"));
            if (c.reason != 0) {
                EXPECT_EQ(c.reason, reason) << c.app << " " << c.stream;
            }
        }
    }
}

TEST_F(CMediaOpenerTest, ConsentWaitsForBothCallsInEitherOrder)
{
    StartServer("");
    std::atomic<int64_t> pending{0};
    FakeHostSetConsent([&](const std::string&, int64_t fd) { pending = fd; });
    for (bool completeFirst : {true, false}) {
        FakeHostReset();
        FakeHostSetConsent([&](const std::string&, int64_t fd) { pending = fd; });
        pending = 0;
        std::string stream = completeFirst ? "a" : "b";
        CFakeProtocolClient client(m_port);
        ASSERT_TRUE(client.Send(Dialogue("publish", "live", stream)));
        ASSERT_TRUE(WaitFor([&] { return pending.load() != 0; }));
        int64_t fd = pending.load();
        if (completeFirst)
            EXPECT_EQ(0, m_server->CompleteOpen(fd));
        else
            EXPECT_EQ(0, m_server->AuthorizeClient(fd, "user"));
        // One half of the consent does not open the stream.
        PalThreadSleep(50);
        EXPECT_FALSE(Called("onPublish"));
        if (completeFirst)
            EXPECT_EQ(0, m_server->AuthorizeClient(fd, "user"));
        else
            EXPECT_EQ(0, m_server->CompleteOpen(fd));
        EXPECT_TRUE(WaitCalled("onPublish"));
    }
}

// A second publisher of the same names: replaces the first (which closes
// with reason 3), or is refused with reason 5.
void CMediaOpenerTest::SecondPublisher(bool replace)
{
    StartServer(std::string("replacePublishers: ") + (replace ? "1" : "0") + "\n");
    ConsentAlways();
    CFakeProtocolClient first(m_port);
    std::string firstFd = OpenedFd();
    ASSERT_TRUE(first.Send(Dialogue("publish", "live", "cam")));
    ASSERT_TRUE(WaitCalled("onPublish"));
    FakeHostReset();
    ConsentAlways();
    CFakeProtocolClient second(m_port);
    std::string secondFd = OpenedFd();
    ASSERT_TRUE(second.Send(Dialogue("publish", "live", "cam")));
    if (replace) {
        EXPECT_TRUE(first.Closed());
        EXPECT_TRUE(WaitCalled("onPublish " + secondFd));
        EXPECT_EQ(3, WaitCloseReason("onStreamClose", firstFd));
    } else {
        EXPECT_TRUE(second.Closed());
        EXPECT_EQ(5, WaitCloseReason("onConnectionClose", secondFd));
    }
    Stop();
    std::string access = ReadLog("access.log");
    EXPECT_NE(std::string::npos, access.find(replace ? "replaces another stream with the same app and stream names"
                                                     : "live/cam is already published"));
}

TEST_F(CMediaOpenerTest, ASecondPublisherReplacesTheFirst)
{
    SecondPublisher(true);
}

TEST_F(CMediaOpenerTest, ASecondPublisherIsRefusedWithoutReplacing)
{
    SecondPublisher(false);
}

TEST_F(CMediaOpenerTest, AuthorizeWithoutTextKicksThePendingClient)
{
    StartServer("");
    FakeHostSetConsent([](const std::string&, int64_t fd) { authorizeClient(fd, nullptr); });
    CFakeProtocolClient client(m_port);
    std::string fd = OpenedFd();
    ASSERT_TRUE(client.Send(Dialogue("publish", "live", "cam")));
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(6, WaitCloseReason("onConnectionClose", fd));
    EXPECT_FALSE(Called("onPublish"));
    Stop();
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("Plugin kicked the user fd:" + fd + " rfd:"));
}

TEST_F(CMediaOpenerTest, PlayersOfMissingStreamsAndFilesOutsideTheVodRootAreRefused)
{
    StartServer("");
    ConsentAlways();
    struct Case {
        const char* stream;
        int reason;
    } cases[] = {{"nothing", 12}, {"mp4:../../etc/passwd", 13}, {"mp4:/etc/passwd", 13}};
    for (const Case& c : cases) {
        FakeHostReset();
        ConsentAlways();
        CFakeProtocolClient client(m_port);
        std::string fd = OpenedFd();
        ASSERT_TRUE(client.Send(Dialogue("play", "vod", c.stream)));
        EXPECT_TRUE(client.Closed()) << c.stream;
        EXPECT_EQ(c.reason, WaitCloseReason("onConnectionClose", fd)) << c.stream;
    }
}

TEST_F(CMediaOpenerTest, PushRefused)
{
    StartServer("pushToTavoAllowed: 0\n");
    ConsentAlways();
    CFakeProtocolClient client(m_port);
    std::string fd = OpenedFd();
    ASSERT_TRUE(client.Send(Dialogue("publish", "live", "cam")));
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(11, WaitCloseReason("onConnectionClose", fd));
    EXPECT_FALSE(Called("onSourceStreamCreate"));
    Stop();
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("tries to push to Tavo but pushing to Tavo is disabled"));
}

TEST_F(CMediaOpenerTest, ViewerLimitOfOne)
{
    StartServer("sourceViewersConfig: live cam 1\n");
    ConsentAlways();
    CFakeProtocolClient publisher(m_port);
    ASSERT_TRUE(publisher.Send(Dialogue("publish", "live", "cam")));
    ASSERT_TRUE(WaitCalled("onPublish"));
    CFakeProtocolClient player1(m_port);
    ASSERT_TRUE(player1.Send(Dialogue("play", "live", "cam")));
    ASSERT_TRUE(WaitFor([&] { return Viewers("live", "cam") == 1; }));
    CFakeProtocolClient player2(m_port);
    ASSERT_TRUE(player2.Send(Dialogue("play", "live", "cam")));
    EXPECT_TRUE(player2.Closed());
    EXPECT_EQ(1, Viewers("live", "cam"));
}

TEST_F(CMediaOpenerTest, ExportsBeforeStartAndAfterStopAndTheStopsCloseRequests)
{
    EXPECT_EQ(-1, completeOpen(1));
    EXPECT_EQ(-1, authorizeClient(1, ""));
    StartServer("");
    // A client that never speaks is asked to close by the stop.
    CFakeProtocolClient idle(m_port);
    std::string fd = OpenedFd();
    EXPECT_EQ(-1, completeOpen(999999));
    Stop();
    EXPECT_TRUE(idle.Closed());
    // Callbacks reach the host on their own thread, which may still be
    // delivering this one after the stop.
    EXPECT_EQ(10, WaitCloseReason("onConnectionClose", fd));
    EXPECT_EQ(-1, completeOpen(1));
    EXPECT_EQ(-1, authorizeClient(1, ""));
}

// The stop closes every registered opener from its own thread while a
// service thread may still be starting one it has just registered: each
// round stops the server under a stream of arriving connections (ASan sees
// an opener used after the stop freed it). Native only: ASan is what sees
// the fault.
TEST_F(CMediaOpenerTest, ConnectionsArrivingAsTheServerStopsGoWithItNativeOnly)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        FakeHostReset();
        StartServer("");
        std::atomic<bool> stopped{false};
        std::vector<std::thread> dialers;
        for (int t = 0; t < 4; t++)
            dialers.emplace_back([&] {
                std::vector<std::unique_ptr<CFakeProtocolClient>> clients;
                while (!stopped && clients.size() < 40)
                    clients.push_back(std::make_unique<CFakeProtocolClient>(m_port));
            });
        const bool taken = !OpenedFd().empty();
        Stop();
        stopped = true;
        for (std::thread& dialer : dialers)
            dialer.join();
        ASSERT_TRUE(taken) << "waited for the server to take a connection";
    }
}

TEST_F(CMediaOpenerTest, DetectionRefusesGarbageButWaitsForAShortFirstRead)
{
    StartServer("");
    CFakeProtocolClient garbage(m_port);
    std::string fd = OpenedFd();
    ASSERT_TRUE(garbage.Send("hello\r\n"));
    EXPECT_TRUE(garbage.Closed());
    EXPECT_EQ(17, WaitCloseReason("onConnectionClose", fd));
    FakeHostReset();
    // The start of an RTSP method, a byte at a time, is kept and read on.
    CFakeProtocolClient client(m_port);
    for (char c : std::string("OPTI")) {
        ASSERT_TRUE(client.Send(std::string(1, c)));
        PalThreadSleep(20);
    }
    PalThreadSleep(100);
    EXPECT_FALSE(Called("onConnectionClose"));
}

}  // namespace

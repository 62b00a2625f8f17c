// The front end in process: proxies over socket pairs, their events run in
// order on the test thread, and a test sink (a CHTTPHandler with pipelining
// off and CORS on) that answers the requests of its virtual file when the
// test says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Http/CHlsFile.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HTTP/CHTTPHandler.h"

namespace
{
const char kPolicyAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 231\r\nContent-Type: text/xml\r\n\r\n"
                             "<cross-domain-policy>\n"
                             "    <site-control permitted-cross-domain-policies=\"all\"/>\n"
                             "    <allow-access-from domain=\"*\" secure=\"false\"/>\n"
                             "    <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\n"
                             "</cross-domain-policy>\n";

std::string ErrorAnswer(const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n"
           "Access-Control-Allow-Origin:*\r\n"
           "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
           "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
           "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range\r\n\r\n";
}

// A runnable whose scheduled events the test delivers (a sink's thread may
// schedule them too).
class TestProxy : public CHlsProxy
{
public:
    TestProxy() : CHlsProxy(nullptr) {}
    CResult Schedule(int eventKind, const SEventData*) override
    {
        Push(eventKind);
        return CResult();
    }
    void Push(int eventKind)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(eventKind);
    }
    bool Pop(int& eventKind)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (events.empty())
            return false;
        eventKind = events.front();
        events.pop_front();
        return true;
    }
    std::mutex lock;
    std::deque<int> events;
};

class TestOwner : public CRunnable
{
public:
    CResult Run(int) override { return CResult(); }
    CResult Schedule(int eventKind, const SEventData*) override
    {
        std::lock_guard<std::mutex> hold(lock);
        wakeUps.push_back(eventKind);
        return CResult();
    }
    void Destroy() override {}
    std::mutex lock;
    std::vector<int> wakeUps;
};

class RecordOwner : public IServerElementsOwner
{
public:
    void FreeServerStreamInfo(SServerStreamInfo* record) override
    {
        record->Destroy();
        delete record;
    }
    void FreeFileInfo(SServerFileInfo*) override {}
};

// A sink serving one key: its connection record, its virtual file and the
// handler it parses the requests with.
struct TestSink : public IHTTPHandlerParent
{
    std::string key;
    uint32_t hash = 0;
    SServerStreamInfo* record = nullptr;
    CHlsFile* file = nullptr;
    TestOwner owner;
    CHTTPHandler handler{false, this};

    bool OnHandlerEvent(int32_t, const char*) override { return false; }
    bool AllocateBuffer(uint32_t size, CBuffer& out) override
    {
        out.InitArray(TrackedNewArray(size, TAVO_HERE), size);
        return true;
    }

    // Reads the next request; its target, or "" when none is offered.
    std::string Read()
    {
        CBuffer request = file->Read(0);
        if (request.m_size == 0)
            return "";
        SHttpProcessResult result;
        handler.Process(result, request.m_cursor, request.m_size);
        request.Release();
        if (result.request == nullptr)
            return "unparsed";
        return result.request->targetText;
    }
    // Answers the request being served with body.
    void Answer(const std::string& body)
    {
        CBuffer response;
        ASSERT_TRUE(handler.FormResponse("text/plain", body.size(), response, true));
        memcpy(response.m_cursor + response.m_size, body.data(), body.size());
        response.m_size += static_cast<uint32_t>(body.size());
        handler.GetCurrentRequest();
        file->Write(response);
    }
};

class FakeHost final : public IHttpFrontEndHost
{
public:
    CThreadPool* GetThreadPool() override { return nullptr; }
    CCallbackDispatcher* GetDispatcher() override { return nullptr; }
    bool IsSslPort(int32_t) override { return false; }
    bool IsStopping() override { return stopping; }
    uint32_t GetInactiveTimeoutMs() override { return 1000; }
    uint32_t GetLiveReadCycles() override { return 10; }
    void* RegisterSocket(CRunnable*, int64_t, int64_t) override { return this; }
    void UnregisterSocket(void*, int64_t) override {}
    void* CreateTimer(CRunnable*) override { return failTimers ? nullptr : new int(0); }
    void ArmTimer(void* timer, uint64_t) override { ++*static_cast<int*>(timer); }
    void CancelTimer(void*) override {}
    void DestroyTimer(void* timer) override { delete static_cast<int*>(timer); }
    void* AllocElement(EHttpElement) override
    {
        elements.fetch_add(1);
        return calloc(1, 128);
    }
    void FreeElement(EHttpElement, void* element) override
    {
        elements.fetch_sub(1);
        free(element);
    }
    SServerStreamInfo* FindStreamByPath(const char* key, uint32_t hash) override
    {
        const std::string prefix(key, strrchr(key, '/') + 1);
        for (auto& sink : sinks)
        {
            if (sink->record != nullptr && sink->hash == hash &&
                sink->key.compare(0, sink->key.rfind('/') + 1, prefix) == 0)
            {
                sink->record->AddRef();
                return sink->record;
            }
        }
        return nullptr;
    }
    bool ConnectionExists(int64_t vfd) override
    {
        for (auto& sink : sinks)
            if (sink->record != nullptr && sink->record->vfd == vfd)
                return true;
        return false;
    }
    SServerStreamInfo* OpenSink(int64_t socketNumber, int64_t vfd, const char*, int32_t port, const char* key,
                                uint32_t hash) override
    {
        if (stopWhileOpening)
        {
            // The stop began after the proxy's check and refused the sink.
            stopping = true;
            return nullptr;
        }
        auto sink = std::make_unique<TestSink>();
        sink->key = key;
        sink->hash = hash;
        sink->record = new SServerStreamInfo;
        sink->record->Init();
        sink->record->CreateMutex();
        sink->record->server = &recordOwner;
        sink->record->vfd = vfd;
        sink->record->rfd = socketNumber;
        sink->record->peerPort = port;
        void* memory = TrackedNewArray(sizeof(CHlsFile), TAVO_HERE);
        sink->file = new (memory) CHlsFile();
        sink->file->Init(socketNumber, vfd);
        sink->file->SetOwner(&sink->owner);
        sink->record->AddRef();
        SServerStreamInfo* record = sink->record;
        sinks.push_back(std::move(sink));
        return record;
    }
    CFile* GetConnectionFile(SServerStreamInfo* record) override
    {
        for (auto& sink : sinks)
        {
            if (sink->record == record && sink->file != nullptr)
            {
                sink->file->AddRef();
                return sink->file;
            }
        }
        return nullptr;
    }

    // The sink drops its file (closing it first when asked) and its record.
    void DropSink(TestSink& sink, bool close)
    {
        if (close)
            sink.file->Close();
        sink.file->Release();
        sink.file = nullptr;
        sink.record->Release();
        sink.record = nullptr;
    }

    bool stopping = false;
    bool stopWhileOpening = false;  // OpenSink refuses as a stop that began would
    bool failTimers = false;
    std::atomic<int> elements{0};
    RecordOwner recordOwner;
    std::vector<std::unique_ptr<TestSink>> sinks;
};

FakeHost* g_host = nullptr;

// One client connection: the test writes its requests and reads its answers
// on one end of a socket pair; the proxy serves the other.
struct Client
{
    int fd = -1;
    TestProxy* proxy = nullptr;
    int proxyFd = -1;

    // New bytes raise one readable event, as on the edge-triggered poll.
    void Send(const std::string& bytes)
    {
        ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
        proxy->Push(0);
    }
    // Delivers the proxy's events in order, as the pool would.
    void Pump(int event = -1)
    {
        if (event >= 0)
            proxy->Push(event);
        int next = 0;
        for (int i = 0; i < 100000 && proxy->Pop(next); ++i)
            proxy->OnEvent(next, nullptr);
    }
    // What arrived so far; "EOF" is appended once the proxy closed.
    std::string Received()
    {
        std::string out;
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                out += "EOF";
            return out;
        }
    }
};

class CHlsProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (g_smallBlocksAllocator == nullptr)
            CreateSmallBlocksAllocator();
        g_host = new FakeHost;
        CHlsProxy::GlobalInit(g_host);
    }
    void TearDown() override
    {
        for (Client& client : m_clients)
        {
            client.Pump(6);
            client.proxy->Release();
            close(client.fd);
        }
        for (auto& sink : g_host->sinks)
            if (sink->file != nullptr)
                g_host->DropSink(*sink, true);
        EXPECT_EQ(0, g_host->elements.load()) << "records left in the storages";
        uint32_t count = 0;
        EXPECT_TRUE(CHlsProxy::GetProxyList(&count));
        CHlsProxy::GlobalFree();
        delete g_host;
    }

    Client& Connect()
    {
        int pair[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        TestProxy* proxy = TrackedConstruct<TestProxy>(TAVO_HERE);
        EXPECT_EQ(proxy, CHlsProxy::Create(proxy, pair[1], 100 + static_cast<int64_t>(m_clients.size()), "127.0.0.1",
                                           8080));
        proxy->AddRef();  // the test's, as the pool holds one while it runs an event
        m_clients.push_back(Client{pair[0], proxy, pair[1]});
        Client& client = m_clients.back();
        client.Pump(23);
        return client;
    }

    std::deque<Client> m_clients;
};

std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

std::string SinkAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\nCache-Control: no-cache, no-store\r\n\r\n" + body;
}

TEST_F(CHlsProxyTest, AnswersLeaveInRequestOrderWhoeverProducedThem)
{
    Client& a = Connect();
    a.Send(Get("/live/cam1/manifest.mpd?t=5") + Get("/crossdomain.xml"));
    a.Pump();
    ASSERT_EQ(1u, g_host->sinks.size());
    TestSink& sink = *g_host->sinks[0];
    EXPECT_EQ("/live/cam1/manifest.mpd", sink.key);
    EXPECT_EQ(StringWordSum("/live/cam1/", 11), sink.hash);
    EXPECT_EQ(2000000, sink.record->rfd);
    EXPECT_EQ(-10000, sink.record->peerPort);
    EXPECT_EQ(std::vector<int>{0}, sink.owner.wakeUps);
    EXPECT_EQ("", a.Received());  // the policy waits behind the sink's answer

    EXPECT_EQ("/live/cam1/manifest.mpd", sink.Read());
    sink.Answer("mpd");
    a.Pump();
    EXPECT_EQ(SinkAnswer("mpd") + kPolicyAnswer, a.Received());
}

TEST_F(CHlsProxyTest, ConnectionCloseEndsTheConnectionAfterItsAnswer)
{
    Client& a = Connect();
    a.Send(Get("/crossdomain.xml", "Connection: keep-alive, close\r\n") + Get("/crossdomain.xml"));
    a.Pump();
    EXPECT_EQ(std::string(kPolicyAnswer) + "EOF", a.Received());
}

TEST_F(CHlsProxyTest, RequestsRouteByKeyAndShareASinkInOrderPerConnection)
{
    Client& a = Connect();
    Client& b = Connect();
    a.Send(Get("/live/cam1/a.mpd") + Get("/live/cam1/a2.m4s"));
    a.Pump();
    b.Send(Get("/live/cam1/b.m4s"));
    b.Pump();
    ASSERT_EQ(1u, g_host->sinks.size());
    TestSink& sink = *g_host->sinks[0];

    EXPECT_EQ("/live/cam1/a.mpd", sink.Read());
    EXPECT_EQ("", sink.Read());  // one request at a time
    sink.Answer("A1");
    // A1 leaves from the sink's answer itself; only once it is out on A is
    // A's next request offered, behind B's (see also
    // AnAnswerCutShortHoldsBackTheConnectionsNextRequest).
    EXPECT_EQ(SinkAnswer("A1"), a.Received());
    EXPECT_EQ("/live/cam1/b.m4s", sink.Read());
    sink.Answer("B1");
    EXPECT_EQ("/live/cam1/a2.m4s", sink.Read());
    sink.Answer("A2");
    a.Pump();
    b.Pump();
    EXPECT_EQ(SinkAnswer("A2"), a.Received());
    EXPECT_EQ(SinkAnswer("B1"), b.Received());

    // Another query reaches the sink of the path; a single
    // component has the key prefix "/".
    a.Send(Get("/live/cam1/a.mpd?x=1") + Get("/live/cam1/b.m4s?x=2") + Get("/other.mpd?y=3"));
    a.Pump();
    ASSERT_EQ(2u, g_host->sinks.size());
    EXPECT_EQ("/live/cam1/a.mpd", sink.Read());
    sink.Answer("A3");
    a.Pump();
    EXPECT_EQ("/live/cam1/b.m4s", sink.Read());
    EXPECT_EQ("/other.mpd", g_host->sinks[1]->key);
    EXPECT_EQ(2000001, g_host->sinks[1]->record->rfd);
}

TEST_F(CHlsProxyTest, AClosedOrAbandonedFileAnswersWhatWaits)
{
    Client& a = Connect();
    a.Send(Get("/live/cam1/1") + Get("/live/cam1/2"));
    a.Pump();
    TestSink& sink = *g_host->sinks[0];
    EXPECT_EQ("/live/cam1/1", sink.Read());
    sink.Answer("one");
    const std::string closed = ErrorAnswer("503 HttpSink fd:" + std::to_string(sink.record->vfd) +
                                           " rfd:2000000 has been closed");
    g_host->DropSink(sink, true);
    a.Pump();
    EXPECT_EQ(SinkAnswer("one") + closed, a.Received());

    // A file released without Close (a sink that never opened) still answers.
    a.Send(Get("/live/cam2/1"));
    a.Pump();
    TestSink& second = *g_host->sinks[1];
    const std::string abandoned = ErrorAnswer("503 HttpSink fd:" + std::to_string(second.record->vfd) +
                                              " rfd:2000001 has been closed");
    g_host->DropSink(second, false);
    a.Pump();
    EXPECT_EQ(abandoned, a.Received());

    // A request for the key while the record still exists but its file is
    // gone is refused by the front end itself.
    a.Send(Get("/live/cam3/1"));
    a.Pump();
    TestSink& third = *g_host->sinks[2];
    third.file->Close();
    a.Send(Get("/live/cam3/2"));
    a.Pump();
    EXPECT_EQ(ErrorAnswer("503 HttpSink fd:" + std::to_string(third.record->vfd) + " rfd:2000002 has been closed") +
                  ErrorAnswer("503 failed to dispatch request to HttpSink fd:" + std::to_string(third.record->vfd) +
                              " rfd:2000002"),
              a.Received());
}

TEST_F(CHlsProxyTest, UserRequestsWaitForTheHostsAnswer)
{
    Client& a = Connect();
    a.Send(Get("/userRequest?requestId=12&a=b") + Get("/userRequest?requestId=12") +
           Get("/userRequest?requestId=12345678") + Get("/userRequest?requestId=-5") +
           Get("/userRequest?requestId=7x") + Get("/crossdomain.xml"));
    a.Pump();
    EXPECT_EQ("", a.Received());

    EXPECT_EQ(-2, AnswerHttpRequest(12, nullptr, 5));
    EXPECT_EQ(-2, AnswerHttpRequest(12, "x", 0));
    EXPECT_EQ(-2, AnswerHttpRequest(2147483648u, "x", 1));
    EXPECT_EQ(-70, AnswerHttpRequest(13, "x", 1));
    const std::string hostAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(0, AnswerHttpRequest(12, hostAnswer.data(), static_cast<int32_t>(hostAnswer.size())));
    EXPECT_EQ(-70, AnswerHttpRequest(12, hostAnswer.data(), static_cast<int32_t>(hostAnswer.size())));
    a.Pump();
    const std::string invalid = ErrorAnswer("503 missing or invalid requestId query parameter");
    EXPECT_EQ(hostAnswer + ErrorAnswer("503 user HTTP request with id 12 is being handled already") + invalid +
                  invalid + invalid + kPolicyAnswer,
              a.Received());

    // A request the host answers after its connection closed.
    a.Send(Get("/userRequest?requestId=2147483647"));
    a.Pump();
    a.Pump(6);
    EXPECT_EQ(-70, AnswerHttpRequest(2147483647, "x", 1));
}

TEST_F(CHlsProxyTest, ReadingResumesWhenCongestionEnds)
{
    Client& a = Connect();
    // 80 requests of about 8 KiB to one sink: well past 500,000 bytes in flight.
    const std::string padding = "X-Pad: " + std::string(8000, 'p') + "\r\n";
    std::string all;
    for (int i = 0; i < 80; ++i)
        all += Get("/live/cam1/" + std::to_string(i), padding);
    size_t sent = 0;
    for (int round = 0; round < 1000 && sent < all.size(); ++round)
    {
        const ssize_t n = write(a.fd, all.data() + sent, all.size() - sent);
        if (n > 0)
            sent += static_cast<size_t>(n);
        a.Pump(0);
    }
    ASSERT_EQ(all.size(), sent);
    TestSink& sink = *g_host->sinks[0];
    // Served one by one; each answer lowers what is in flight. No readable
    // event comes any more: the proxy must go on reading by itself.
    std::string expected;
    for (int i = 0; i < 80; ++i)
    {
        ASSERT_EQ("/live/cam1/" + std::to_string(i), sink.Read()) << "request " << i;
        sink.Answer(std::to_string(i));
        expected += SinkAnswer(std::to_string(i));
        a.Pump();
    }
    EXPECT_EQ(expected, a.Received());
}

// Answers that pile up unread stop the reading; once the client reads them
// the proxy goes on with the requests that waited in the socket.
TEST_F(CHlsProxyTest, ReadingResumesWhenQueuedAnswersDrain)
{
    Client& a = Connect();
    const int count = 20000;
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += "GET /crossdomain.xml HTTP/1.1\r\n\r\n";
    const size_t expected = count * (sizeof(kPolicyAnswer) - 1);
    size_t sent = 0;
    std::string received;
    for (int round = 0; round < 100000 && received.size() < expected; ++round)
    {
        if (sent < requests.size())
        {
            const ssize_t n = write(a.fd, requests.data() + sent, requests.size() - sent);
            if (n > 0)
            {
                sent += static_cast<size_t>(n);
                a.Pump(0);
            }
        }
        // The client reads only once everything is sent or the proxy
        // stopped reading; room in the socket raises a writable event.
        if (sent == requests.size() || round % 50 == 49)
        {
            received += a.Received();
            a.Pump(1);
        }
    }
    EXPECT_EQ(requests.size(), sent);
    ASSERT_EQ(expected, received.size());
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(0, received.compare(i * (sizeof(kPolicyAnswer) - 1), sizeof(kPolicyAnswer) - 1, kPolicyAnswer));
}

// One answer above the bound: the request that arrives meanwhile raises its
// only readable event while reading is paused, and is read once the answer
// has left.
TEST_F(CHlsProxyTest, ARequestArrivingDuringCongestionIsReadAfterIt)
{
    Client& a = Connect();
    a.Send(Get("/live/big/1"));
    a.Pump();
    TestSink& sink = *g_host->sinks[0];
    ASSERT_EQ("/live/big/1", sink.Read());
    const std::string big(6000000, 'x');
    sink.Answer(big);
    a.Pump();
    a.Send(Get("/crossdomain.xml"));
    a.Pump();
    const std::string expected = SinkAnswer(big) + kPolicyAnswer;
    const size_t bigAnswer = SinkAnswer(big).size();
    std::string received;
    for (int round = 0; round < 5000 && received.size() < expected.size(); ++round)
    {
        // A writable event comes only when the proxy's last write was cut
        // short: part of the big answer is not in the socket yet.
        int waiting = 0;
        ioctl(a.fd, FIONREAD, &waiting);
        const bool cutShort = received.size() + static_cast<size_t>(waiting) < bigAnswer;
        received += a.Received();
        a.Pump(cutShort ? 1 : -1);
    }
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

// A sink's answer that may leave at once leaves from the sink's own call,
// with no run of the connection; one that must wait for an earlier answer,
// or that ends the connection, is left to the connection's run.
TEST_F(CHlsProxyTest, ASinksAnswerLeavesFromItsOwnCallWhenNothingHoldsItBack)
{
    const std::string hostAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string requests;
        bool atOnce;                // on the wire when the sink's call returns
        std::deque<int> events;     // the connection's runs asked for by then
        bool userFirst;             // a user request the host answers after the sink
        std::string end;
    };
    const Case cases[] = {
        {"at the head", Get("/live/c0/1"), true, {}, false, ""},
        {"ending the connection", Get("/live/c1/1", "Connection: close\r\n"), false, {2}, false, "EOF"},
        {"behind a user request", Get("/userRequest?requestId=7") + Get("/live/c2/1"), false, {}, true, ""},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const Case& c = cases[i];
        Client& client = Connect();
        client.Send(c.requests);
        client.Pump();
        ASSERT_EQ(i + 1, g_host->sinks.size()) << c.name;
        TestSink& sink = *g_host->sinks[i];
        ASSERT_EQ("/live/c" + std::to_string(i) + "/1", sink.Read()) << c.name;
        sink.Answer("body");
        EXPECT_EQ(c.events, client.proxy->events) << c.name;
        EXPECT_EQ(c.atOnce ? SinkAnswer("body") : "", client.Received()) << c.name;
        if (c.userFirst)
        {
            EXPECT_EQ(0, AnswerHttpRequest(7, hostAnswer.data(), static_cast<int32_t>(hostAnswer.size())));
        }
        client.Pump();
        EXPECT_EQ((c.userFirst ? hostAnswer : "") + (c.atOnce ? "" : SinkAnswer("body")) + c.end, client.Received())
            << c.name;
    }
}

// An answer the socket takes only in part: the rest leaves on the
// connection's writable events, whole and before anything after it, and the
// connection's next request reaches the sink only once it is all out.
TEST_F(CHlsProxyTest, AnAnswerCutShortHoldsBackTheConnectionsNextRequest)
{
    Client& a = Connect();
    a.Send(Get("/live/big/1") + Get("/live/big/2") + Get("/crossdomain.xml"));
    a.Pump();
    TestSink& sink = *g_host->sinks[0];
    ASSERT_EQ("/live/big/1", sink.Read());
    const std::string big(3000000, 'b');
    const std::string first = SinkAnswer(big);
    sink.Answer(big);
    EXPECT_TRUE(a.proxy->events.empty());
    std::string received = a.Received();
    ASSERT_LT(received.size(), first.size()) << "the socket took the whole answer at once";
    EXPECT_EQ("", sink.Read());
    for (int round = 0; round < 5000 && received.size() < first.size(); ++round)
    {
        EXPECT_EQ("", sink.Read());
        a.Pump(1);
        received += a.Received();
    }
    EXPECT_TRUE(received == first) << received.size() << " of " << first.size() << " bytes";
    ASSERT_EQ("/live/big/2", sink.Read());
    sink.Answer("two");
    a.Pump();
    EXPECT_EQ(SinkAnswer("two") + kPolicyAnswer, a.Received());
}

// A close asked for (here by an answer with Connection: close) ends what
// leaves: a sink's answer that comes before the close has run is not sent.
TEST_F(CHlsProxyTest, ASinksAnswerWhileTheConnectionClosesIsNotSent)
{
    Client& a = Connect();
    a.Send(Get("/crossdomain.xml", "Connection: close\r\n") + Get("/live/late/1"));
    int event = -1;
    ASSERT_TRUE(a.proxy->Pop(event));
    a.proxy->OnEvent(event, nullptr);  // reads both, sends the policy, asks for the close
    EXPECT_EQ(kPolicyAnswer, a.Received());
    ASSERT_EQ(1u, g_host->sinks.size());
    TestSink& sink = *g_host->sinks[0];
    ASSERT_EQ("/live/late/1", sink.Read());
    sink.Answer("late");
    EXPECT_EQ("", a.Received());
    a.Pump();
    EXPECT_EQ("EOF", a.Received());
}

// A sink answering on its own thread while the connection runs on another:
// pipelined answers, the sink's and the front end's own, leave in request
// order, none twice; a close while answers are in hand loses nothing but
// what follows it and leaves nothing behind (TearDown counts the records).
TEST_F(CHlsProxyTest, AnswersFromTheSinksThreadKeepOrderWhileTheConnectionRunsOrCloses)
{
    struct Case
    {
        const char* name;
        size_t closeAfter;  // close once this many bytes arrived; 0: never
    };
    const Case cases[] = {{"open", 0}, {"closed midway", 1000000}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const Case& c = cases[i];
        const int count = 200;
        const std::string prefix = "/live/t" + std::to_string(i) + "/";
        // Every seventh answer is more than the socket takes at once.
        auto body = [](int n) {
            return n % 7 == 3 ? std::string(150000, static_cast<char>('a' + n % 26)) + std::to_string(n)
                              : std::to_string(n);
        };
        Client& a = Connect();
        std::string requests;
        std::string expected;
        for (int n = 0; n < count; ++n)
        {
            requests += Get(prefix + std::to_string(n));
            expected += SinkAnswer(body(n));
            if (n % 10 == 9)
            {
                requests += Get("/crossdomain.xml");
                expected += kPolicyAnswer;
            }
        }
        a.Send(requests);
        a.Pump();
        ASSERT_EQ(i + 1, g_host->sinks.size()) << c.name;
        TestSink& sink = *g_host->sinks[i];
        std::atomic<bool> stop{false};
        std::thread answering([&] {
            int answered = 0;
            while (answered < count && !stop.load())
            {
                const std::string target = sink.Read();
                if (target.empty())
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                sink.Answer(body(std::stoi(target.substr(prefix.size()))));
                ++answered;
            }
        });
        std::string received;
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
            received += a.Received();
            if (received.size() >= expected.size() || received.find("EOF") != std::string::npos)
                break;
            if (c.closeAfter != 0 && !closed && received.size() >= c.closeAfter)
            {
                closed = true;
                a.Pump(6);
            }
            a.Pump(1);  // a writable event, as the poll may report at any time
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        stop = true;
        answering.join();
        a.Pump();
        if (c.closeAfter == 0)
        {
            EXPECT_TRUE(received == expected) << c.name << ": " << received.size() << " of " << expected.size()
                                              << " bytes in order";
            continue;
        }
        if (received.find("EOF") == std::string::npos)
            received += a.Received();
        ASSERT_GE(received.size(), 3u) << c.name << ": the close never came";
        EXPECT_EQ("EOF", received.substr(received.size() - 3)) << c.name;
        const std::string before = received.substr(0, received.size() - 3);
        EXPECT_TRUE(expected.compare(0, before.size(), before) == 0)
            << c.name << ": what arrived before the close is not the answers in order";
    }
}

// A setup that fails reports the close and closes the socket itself, once:
// destroying the proxy afterwards touches no descriptor.
TEST_F(CHlsProxyTest, AFailedSetupClosesTheSocketOnce)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    g_host->failTimers = true;
    TestProxy* proxy = TrackedConstruct<TestProxy>(TAVO_HERE);
    EXPECT_EQ(nullptr, CHlsProxy::Create(proxy, pair[1], 7, "127.0.0.1", 8080));
    EXPECT_EQ(-1, fcntl(pair[1], F_GETFD));
    char c = 0;
    EXPECT_EQ(0, read(pair[0], &c, 1));
    int reused = dup(pair[0]);  // takes the freed number
    EXPECT_EQ(pair[1], reused);
    TrackedDestroy(proxy, TAVO_HERE);
    EXPECT_NE(-1, fcntl(reused, F_GETFD));
    close(reused);
    close(pair[0]);
    uint32_t count = 1;
    EXPECT_TRUE(CHlsProxy::GetProxyList(&count));
    EXPECT_EQ(0u, count);
}

TEST_F(CHlsProxyTest, BoundsAndIdleConnectionsClose)
{
    Client& a = Connect();
    a.Send("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n");
    a.Pump();
    EXPECT_EQ(ErrorAnswer("503 invalid or unsupported request") + "EOF", a.Received());

    Client& b = Connect();
    b.Send("GET / HTTP/1.0\r\n\r\n");  // fatal: no answer
    b.Pump();
    EXPECT_EQ("EOF", b.Received());

    Client& idle = Connect();
    idle.Pump(22);
    EXPECT_EQ("EOF", idle.Received());

    // A connection that uses a sink stays while the sink exists.
    Client& user = Connect();
    user.Send(Get("/live/x/1"));
    user.Pump();
    user.Pump(22);
    EXPECT_EQ("", user.Received());
    g_host->DropSink(*g_host->sinks[0], true);
    user.Pump();
    user.Received();
    user.Pump(22);
    user.Pump(22);
    EXPECT_EQ("EOF", user.Received());
}

TEST_F(CHlsProxyTest, StoppingServerRefusesNewSinksAndTheListingShowsProxies)
{
    Client& a = Connect();
    a.Send(Get("/live/cam1/1"));
    a.Pump();
    g_host->stopping = true;
    a.Send(Get("/live/cam1/2") + Get("/live/cam9/1"));
    a.Pump();
    TestSink& sink = *g_host->sinks[0];
    EXPECT_EQ("/live/cam1/1", sink.Read());
    sink.Answer("1");
    a.Pump();
    EXPECT_EQ("/live/cam1/2", sink.Read());
    sink.Answer("2");
    a.Pump();
    EXPECT_EQ(SinkAnswer("1") + SinkAnswer("2") + ErrorAnswer("503 server is exiting"), a.Received());
    EXPECT_EQ(1u, g_host->sinks.size());

    Connect();
    std::vector<std::string> lines;
    CHlsProxy::PrintProxies([](void* out, const char* line) { static_cast<std::vector<std::string>*>(out)->push_back(line); },
                            &lines);
    const std::string separator = "+----------+---------------+-----+";
    EXPECT_EQ((std::vector<std::string>{separator, "|        fd|             IP| Port|", separator,
                                        "|       101|      127.0.0.1| 8080|", "|       100|      127.0.0.1| 8080|",
                                        separator}),
              lines);
}

// A sink that the server refuses because its stop began meanwhile: the
// request is answered like one that came after the stop, and the
// connection lives on to deliver it.
TEST_F(CHlsProxyTest, ASinkRefusedAsTheServerStopsAnswersServerIsExiting)
{
    Client& a = Connect();
    g_host->stopWhileOpening = true;
    a.Send(Get("/live/cam1/1"));
    a.Pump();
    EXPECT_EQ(ErrorAnswer("503 server is exiting"), a.Received());
    EXPECT_TRUE(g_host->sinks.empty());
}

TEST(CHlsProxyHelpers, RequestIds)
{
    struct Case
    {
        const char* text;
        int64_t id;
    };
    const Case cases[] = {{"12", 12},     {"1234567", 1234567}, {"12345678", -1}, {"-5", -1}, {"", -1},
                          {"1+2", 12},    {"1-2", -1},          {"1--2", 12},     {"0", 0},   {"7&a", 7}};
    for (const Case& c : cases)
    {
        uint32_t end = 0;
        EXPECT_EQ(c.id, HlsProxyParseRequestId(c.text, static_cast<uint32_t>(strlen(c.text)), &end)) << c.text;
    }
}
} // namespace

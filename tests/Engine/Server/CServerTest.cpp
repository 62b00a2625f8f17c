// CServer in the test process: Init with a configuration of its own, the UDP
// input range, delayed socket events, and a whole life cycle with one
// incoming connection, seen through the host callbacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/API/FakeHost.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/Server/CServer.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

int FreePort(int type)
{
    return TestFreePort(type);
}

// Records the events scheduled on it with their arrival time.
class CEventRecorder : public CRunnable {
public:
    CResult Run(int) override { return CResult(); }
    void Destroy() override {}
    CResult Schedule(int eventKind, const SEventData* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({eventKind, data != nullptr ? data->GetFd() : -1, GetMonotonicTimeMs()});
        return CResult();
    }
    struct SEvent {
        int kind;
        int64_t fd;
        uint64_t atMs;
    };
    std::vector<SEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<SEvent> m_events;
};

class CServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeConfigSafeTempDir("tavo_server");
        ASSERT_FALSE(m_dir.empty());
        for (const char* sub : {"/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        m_port = FreePort(SOCK_STREAM);
        FakeHostReset();
    }

    void TearDown() override
    {
        delete m_server;
        m_server = nullptr;
        system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Init with the base configuration and the extra lines.
    int InitServer(const std::string& extra)
    {
        std::string path = m_dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        out << "port: " << m_port << "\n"
            << "cliUdpCommandPort: " << FreePort(SOCK_DGRAM) << "\n"
            << "cliUdpReplyPort: " << FreePort(SOCK_DGRAM) << "\n"
            << "accessLog: " << m_dir << "/access.log\n"
            << "errorLog: " << m_dir << "/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << extra;
        out.close();
        delete m_server;
        m_server = new CServer();
        m_server->SetConfigPath(path.c_str());
        return m_server->Init();
    }

    std::string m_dir;
    int m_port = 0;
    CServer* m_server = nullptr;
};

TEST_F(CServerTest, UdpInputRangeFallsBackToTheDefaultWhenInvalid)
{
    struct {
        const char* line;
        int32_t first;
        int32_t count;
    } cases[] = {
        {"", 9000, 1000},
        {"udpInputRange: 6000 6010\n", 6000, 11},
        {"udpInputRange: 5000 5000\n", 9000, 1000},
        {"udpInputRange: 0 100\n", 9000, 1000},
        {"udpInputRange: 100 65535\n", 9000, 1000},
        {"udpInputRange: 7000\n", 9000, 1000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, InitServer(c.line)) << c.line;
        EXPECT_EQ(c.first, m_server->GetUdpRangeFirst()) << c.line;
        EXPECT_EQ(c.count, m_server->GetUdpRangeCount()) << c.line;
    }
    std::vector<SHostCall> calls = FakeHostCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("onInit \"beta-0.3.30 rev: 979\"", calls[0].m_text);
}

TEST_F(CServerTest, ConfigurationParseErrorFailsInit)
{
    EXPECT_EQ(-1, InitServer("allowedProtocols: nonsense\n"));
    for (const SHostCall& call : FakeHostCalls())
        EXPECT_NE(0u, call.m_text.find("onInit")) << "onInit after a failed Init";
}

// A readable event on a socket whose record allows delaying, with
// readDelayMs set: a burst gives one event about readDelayMs after the first.
// A burst that the test thread could not post well within the delay (it was
// not run meanwhile) shows nothing of that: it is posted again, on a fresh
// record, after the events of the first have gone.
TEST_F(CServerTest, ReadDelayCoalescesABurstIntoOneLaterEvent)
{
    const uint64_t kDelayMs = 40;
    ASSERT_EQ(0, InitServer("readDelayMs: " + std::to_string(kDelayMs) + "\n"));
    // The delay entry lets go of the record just after it delivered the
    // event, on the timer thread: wait until ours is the last reference.
    auto release = [](SServerFilePollFdData* data) {
        for (int waited = 0; waited < 2000 && PalAtomicCompareExchange(&data->m_refCount, 1, 1) != 1; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return SServerFilePollFdData::Release(data);
    };
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; attempt++) {
        CEventRecorder recorder;
        SServerFilePollFdData* data = m_server->AllocFilePollFdData(&recorder, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, data);
        data->m_descriptor = 77;
        const uint64_t first = GetMonotonicTimeMs();
        for (int i = 0; i < 5; i++)
            m_server->OnSocketEvent(77, FILE_POLL_READABLE, &data->m_entry);
        // Write events are not delayed by this record (bit 1 clear): at once;
        // with a delay configured, events go without event data.
        m_server->OnSocketEvent(77, FILE_POLL_WRITABLE, &data->m_entry);
        const uint64_t posted = GetMonotonicTimeMs();
        for (int waited = 0; waited < 2000 && recorder.Events().size() < 2; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (posted - first >= kDelayMs - 5) {
            EXPECT_EQ(0, release(data)) << "attempt " << attempt;
            continue;
        }
        shown = true;
        std::vector<CEventRecorder::SEvent> events = recorder.Events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(FILE_POLL_WRITABLE, events[0].kind);
        EXPECT_EQ(-1, events[0].fd);
        EXPECT_EQ(FILE_POLL_READABLE, events[1].kind);
        EXPECT_EQ(-1, events[1].fd);
        EXPECT_GE(events[1].atMs, first + kDelayMs - 5);
        // The next readable event is delayed again.
        m_server->OnSocketEvent(77, FILE_POLL_READABLE, &data->m_entry);
        for (int waited = 0; waited < 2000 && recorder.Events().size() < 3; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(3u, recorder.Events().size());
        EXPECT_EQ(0, release(data));
    }
    EXPECT_TRUE(shown) << "no burst of six events was posted within " << kDelayMs - 5 << " ms in 10 attempts";
    EXPECT_EQ(0u, m_server->GetStorageUsedCount(CServer::STORAGE_FILE_POLL_FD_DATA));
}

TEST_F(CServerTest, WithoutDelayEventsArriveAtOnceWithTheirDescriptor)
{
    ASSERT_EQ(0, InitServer(""));
    CEventRecorder recorder;
    SServerFilePollFdData* data = m_server->AllocFilePollFdData(&recorder, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, data);
    data->m_descriptor = 5;
    m_server->OnSocketEvent(5, FILE_POLL_READABLE, &data->m_entry);
    m_server->OnSocketEvent(5, FILE_POLL_READABLE, &data->m_entry);
    std::vector<CEventRecorder::SEvent> events = recorder.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(5, events[1].fd);
    SServerFilePollFdData::Release(data);
}

TEST_F(CServerTest, LifeCycleWithOneIncomingConnection)
{
    ASSERT_EQ(0, InitServer(""));
    ASSERT_EQ(0, m_server->Start());
    EXPECT_NE(0u, m_server->GetEventBits() & CServer::kStartedBit);
    std::atomic<int> result{-1};
    std::thread loop([&] { result = m_server->Run(); });

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Open and close of the connection reach the host: the connection waits
    // for its first bytes until the peer hangs up.
    ASSERT_TRUE(FakeHostWaitCalls(3));
    close(fd);
    ASSERT_TRUE(FakeHostWaitCalls(4));

    m_server->RequestStop();
    loop.join();
    EXPECT_EQ(0, result.load());
    std::vector<SHostCall> calls = FakeHostCalls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(0u, calls[0].m_text.find("onInit"));
    EXPECT_EQ("onStart", calls[1].m_text);
    std::string open = calls[2].m_text;
    EXPECT_EQ(0u, open.find("onConnectionOpen ")) << open;
    EXPECT_NE(std::string::npos, open.find(" 1 \"127.0.0.1\" " + std::to_string(m_port))) << open;
    EXPECT_EQ(0u, calls[3].m_text.find("onConnectionClose ")) << calls[3].m_text;
    EXPECT_EQ("onStop", calls.back().m_text);
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
    EXPECT_EQ(nullptr, CFilePoll::Get());
}

}  // namespace

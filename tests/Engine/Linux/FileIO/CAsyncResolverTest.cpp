/*
 * Tests CAsyncResolver. A client registers a CRunnable and starts lookups with Resolve. It hears
 * of each completion as an ASYNC_RESOLVE_EVENT scheduled on it, with the request id in the first
 * word, then collects the addrinfo list with GetResult and frees it with FreeAddrInfo. Completions
 * arrive as SIGRTMIN signals with si_code SI_ASYNCNL, which the suite's handler passes to the
 * static CAsyncResolver::OnSignal. Each test starts a fresh resolver; TearDown cancels everything
 * and waits for the requests to be released before Stop. Refusals, cancelling and a completion
 * that finds the signal ring full are covered too.
 */
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Multitasking/CRunnable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Records the completion events scheduled on it.
class ResolveClient : public CRunnable {
public:
    // Only Schedule matters to these tests; Run and Destroy do nothing.
    CResult Run(int) override { return CResult(); }
    void Destroy() override {}
    CResult Schedule(int eventKind, const SEventData* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (eventKind == ASYNC_RESOLVE_EVENT && data != nullptr)
            m_completed.push_back(data->m_words[0]);
        m_cv.notify_all();
        return CResult();
    }
    bool WaitFor(uint32_t requestId, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (uint32_t id : m_completed)
                if (id == requestId)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_completed;
};

void OnRtSignal(int, siginfo_t* info, void*)
{
    // Other SIGRTMIN signals are ignored.
    if (info->si_code == SI_ASYNCNL)
        CAsyncResolver::OnSignal(info);
}

class AsyncResolverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // As the daemon installs it: no SA_RESTART.
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = OnRtSignal;
        // SA_SIGINFO is what passes the handler the siginfo_t that OnSignal needs.
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN, &action, nullptr);
    }
    void SetUp() override { ASSERT_EQ(1, resolver.Start(nullptr, 0)); }
    void TearDown() override
    {
        resolver.CancelAll();
        // Release can lag behind cancelling while lookups finish. This polls up to 500 times at 10
        // ms, about 5 s, before Stop must return 1.
        for (int i = 0; i < 500 && !resolver.ReleaseRequests(); i++)
            usleep(10000);
        EXPECT_EQ(1, resolver.Stop());
    }

    CAsyncResolver resolver{190};
    ResolveClient client;
};

TEST_F(AsyncResolverTest, LocalhostResolvesThroughTheCompletionEvent)
{
    uint32_t clientId = 0;
    ASSERT_EQ(1, resolver.RegisterClient(&clientId, &client));
    EXPECT_NE(0u, clientId);
    int marker = 0;
    uint32_t requestId = 0;
    // &marker is opaque user data, handed back unchanged by GetResult.
    ASSERT_EQ(1, resolver.Resolve(clientId, "localhost", &marker, &requestId));
    EXPECT_NE(0u, requestId);
    ASSERT_TRUE(client.WaitFor(requestId));
    void* user = nullptr;
    struct addrinfo* list = nullptr;
    ASSERT_EQ(1, resolver.GetResult(requestId, &user, &list));
    EXPECT_EQ(&marker, user);
    SSocketAddress address{};
    ASSERT_EQ(1, PickAddress(list, AF_INET, &address));
    char text[32];
    inet_ntop(AF_INET, address.address.m_bytes, text, sizeof(text));
    EXPECT_STREQ("127.0.0.1", text);
    // PickAddress returns 0 when the list holds no address of the requested family.
    EXPECT_EQ(0, PickAddress(list, 99, &address));
    FreeAddrInfo(list);
    // Collected: a second GetResult finds nothing.
    list = nullptr;
    // The result was already collected, so the call still succeeds but returns no list.
    EXPECT_EQ(1, resolver.GetResult(requestId, &user, &list));
    EXPECT_EQ(nullptr, list);
    resolver.UnregisterClient(clientId);
    EXPECT_EQ(0u, resolver.GetClientCount());
}

TEST_F(AsyncResolverTest, RefusalsAndIds)
{
    uint32_t requestId = 0;
    // 12345 was never registered, so the lookup is refused.
    EXPECT_EQ(0, resolver.Resolve(12345, "localhost", nullptr, &requestId));
    uint32_t clientId = 0;
    EXPECT_EQ(0, resolver.RegisterClient(&clientId, nullptr));
    ASSERT_EQ(1, resolver.RegisterClient(&clientId, &client));
    EXPECT_EQ(0, resolver.Resolve(clientId, nullptr, nullptr, &requestId));

    // Long names live outside the record; both kinds complete.
    std::string longName(200, 'a');
    // 208 characters, too long for the record. The .invalid name finds no address, so its
    // completion still arrives but carries a null list.
    longName += ".invalid";
    uint32_t first = 0, second = 0;
    ASSERT_EQ(1, resolver.Resolve(clientId, longName.c_str(), nullptr, &first));
    ASSERT_EQ(1, resolver.Resolve(clientId, "127.0.0.1", nullptr, &second));
    // Request ids are handed out one after the other.
    EXPECT_EQ(first + 1, second);
    ASSERT_TRUE(client.WaitFor(second));
    struct addrinfo* list = nullptr;
    EXPECT_EQ(1, resolver.GetResult(second, nullptr, &list));
    EXPECT_NE(nullptr, list);
    FreeAddrInfo(list);
    // The first lookup can be awaited after the second because WaitFor keeps every id it has seen.
    ASSERT_TRUE(client.WaitFor(first));
    list = nullptr;
    EXPECT_EQ(1, resolver.GetResult(first, nullptr, &list));
    EXPECT_EQ(nullptr, list);

    // After CancelAll the resolver refuses new clients and new lookups.
    resolver.CancelAll();
    EXPECT_EQ(0, resolver.RegisterClient(&clientId, &client));
    EXPECT_EQ(0, resolver.Resolve(clientId, "localhost", nullptr, &requestId));
}

TEST_F(AsyncResolverTest, CancelledLookupsAreFreedNotDelivered)
{
    uint32_t clientId = 0;
    ASSERT_EQ(1, resolver.RegisterClient(&clientId, &client));
    uint32_t requestId = 0;
    ASSERT_EQ(1, resolver.Resolve(clientId, "localhost", nullptr, &requestId));
    // Cancelling a pending lookup succeeds only once. GetResult still returns 1 but with a null
    // list, since nothing is delivered.
    EXPECT_EQ(1, resolver.Cancel(requestId));
    EXPECT_EQ(0, resolver.Cancel(requestId));
    struct addrinfo* list = nullptr;
    EXPECT_EQ(1, resolver.GetResult(requestId, nullptr, &list));
    EXPECT_EQ(nullptr, list);

    // A finished one is freed at once.
    uint32_t done = 0;
    ASSERT_EQ(1, resolver.Resolve(clientId, "127.0.0.1", nullptr, &done));
    ASSERT_TRUE(client.WaitFor(done));
    // Cancelling a lookup that already finished frees its list at once, so GetResult finds nothing
    // afterwards.
    EXPECT_EQ(1, resolver.Cancel(done));
    EXPECT_EQ(1, resolver.GetResult(done, nullptr, &list));
    EXPECT_EQ(nullptr, list);
}

TEST_F(AsyncResolverTest, CompletionThatFindsTheRingFullIsStillDelivered)
{
    uint32_t clientId = 0;
    ASSERT_EQ(1, resolver.RegisterClient(&clientId, &client));
    // Hold the resolver so its thread cannot drain the ring, then fill it.
    resolver.Lock();
    siginfo_t bogus;
    memset(&bogus, 0, sizeof(bogus));
    bogus.si_value.sival_int = 0x7fff0000;
    // OnSignal is called directly, as the handler would, with a value that names no request.
    for (int i = 0; i < 300; i++)
        CAsyncResolver::OnSignal(&bogus);
    uint32_t requestId = 0;
    ASSERT_EQ(1, resolver.Resolve(clientId, "127.0.0.1", nullptr, &requestId));
    usleep(300000);  // the lookup ends and its signal finds no room
    resolver.Unlock();
    // The completion must still reach the client after Unlock, even though its signal found no
    // room.
    ASSERT_TRUE(client.WaitFor(requestId));
    struct addrinfo* list = nullptr;
    EXPECT_EQ(1, resolver.GetResult(requestId, nullptr, &list));
    EXPECT_NE(nullptr, list);
    FreeAddrInfo(list);
}

}  // namespace

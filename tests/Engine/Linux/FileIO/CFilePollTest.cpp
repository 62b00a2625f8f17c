/*
 * Tests CFilePoll, one process-wide poller made by Create and reached through Get. It listens on
 * the given TCP ports, offers each accepted socket to CFilePollCallbacks::OnAcceptedSocket, and
 * reports readable, writable and error events on registered descriptors through OnSocketEvent.
 * Registration state lives in a caller-owned SFilePollEntry that goes from registered to
 * unregistering to idle; completion and close-notify callbacks run in a later Poll step, not
 * inside Unregister. The fixture installs Recorder as the callbacks and destroys the poller after
 * each test, so every case starts with no instance. The last case checks the free helpers for peer
 * addresses and non-blocking mode.
 */
#include "Engine/Linux/FileIO/CFilePoll.h"

#include "Engine/Linux/FileIO/TestPorts.h"
#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace fiotest;

namespace {

// Callback sink that keeps every accepted descriptor and closes them when the test ends, logs each
// event with its code, and on a readable event drains the socket until read stops returning data.
struct Recorder : CFilePollCallbacks {
    std::vector<int> accepted;        // descriptors taken
    std::vector<std::pair<int64_t, int>> events;
    std::string readOnReadable;       // what the readable callback could read
    bool takeSockets = true;

    // Returning 0 refuses the socket, which the poll loop then closes; returning 1 keeps it, and
    // this recorder takes on closing it.
    int OnAcceptedSocket(int64_t fd, int32_t) override
    {
        if (!takeSockets)
            return 0;
        accepted.push_back((int)fd);
        return 1;
    }
    void OnSocketEvent(int64_t fd, int code, SFilePollEntry*) override
    {
        events.emplace_back(fd, code);
        if (code == FILE_POLL_READABLE) {
            char buffer[256];
            ssize_t n;
            while ((n = read((int)fd, buffer, sizeof(buffer))) > 0)
                readOnReadable.append(buffer, (size_t)n);
        }
    }
    ~Recorder() override
    {
        for (int fd : accepted)
            close(fd);
    }
};

// Records, in order, the completion and close-notify calls of every entry whose userData points
// here.
struct Completions {
    std::vector<std::string> calls;
};

void OnCompletion(void* user, SFilePollEntry*)
{
    ((Completions*)user)->calls.push_back("complete");
}

void OnCloseNotify(void* user, SFilePollEntry*)
{
    ((Completions*)user)->calls.push_back("notify");
}

class FilePollTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // ending the test process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    // Create makes the one shared instance, so it is destroyed after each test for the next one to
    // create again.
    void TearDown() override { CFilePoll::Destroy(); }

    // Creates the poller on a single port; the callbacks are set only when Create produced an
    // instance, so a failed Create shows up as nullptr to the caller.
    CFilePoll* CreateOn(int port, int ipv6 = 0)
    {
        int ports[1] = {port};
        EXPECT_EQ(0, CFilePoll::Create(ports, 1, 1, 1, ipv6));
        CFilePoll* poll = CFilePoll::Get();
        if (poll != nullptr)
            poll->SetCallbacks(&recorder);
        return poll;
    }

    Recorder recorder;
};

TEST_F(FilePollTest, ListensAndAcceptsEveryQueuedConnectionInOneStep)
{
    ClearCliLines();
    int port = FreeTcpPort();
    CFilePoll* poll = CreateOn(port);
    ASSERT_NE(nullptr, poll);
    // Create writes one report line per bound port, which the CLI line capture collects.
    EXPECT_TRUE(CliHas("Bind port " + std::to_string(port) + " Ok"));
    std::vector<int> clients;
    for (int i = 0; i < 5; i++)
        clients.push_back(ConnectLoopback(port));
    // The pause lets the kernel finish all five handshakes, so they are all queued when the single
    // Poll runs.
    usleep(20000);
    poll->Poll();
    EXPECT_EQ(5u, recorder.accepted.size());

    // A refused socket is closed by the loop.
    recorder.takeSockets = false;
    int extra = ConnectLoopback(port);
    usleep(20000);
    poll->Poll();
    char c;
    // read returning 0 is end of stream: the loop closed the refused socket.
    EXPECT_EQ(0, read(extra, &c, 1));
    close(extra);
    for (int fd : clients)
        close(fd);
}

TEST_F(FilePollTest, ListensOnIPv6TooWhenEnabled)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 here";
    close(probe);
    ClearCliLines();
    int port = FreeTcpPort();
    CFilePoll* poll = CreateOn(port, 1);
    ASSERT_NE(nullptr, poll);
    EXPECT_TRUE(CliHas("Bind port " + std::to_string(port) + " Ok"));
    EXPECT_TRUE(CliHas("Bind IPv6 port " + std::to_string(port) + " Ok"));
    int client = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons((uint16_t)port);
    // If the IPv6 loopback connect fails on this host, only the bind reports above are checked.
    if (connect(client, (sockaddr*)&a, sizeof(a)) == 0) {
        usleep(20000);
        poll->Poll();
        EXPECT_EQ(1u, recorder.accepted.size());
    }
    close(client);
}

TEST_F(FilePollTest, BusyPortFailsInitWithItsMessage)
{
    ClearCliLines();
    int port = 0;
    int holder = ListenLoopback(&port);
    int ports[1] = {port};
    // Bind on the wildcard address collides with the loopback listener.
    EXPECT_EQ(-2, CFilePoll::Create(ports, 1, 1, 0, 0));
    // A failed Create keeps no instance and names the port that could not be opened.
    EXPECT_EQ(nullptr, CFilePoll::Get());
    EXPECT_TRUE(CliHas("Can't open port " + std::to_string(port)));
    close(holder);
}

// A port past 65535 is not listened on: 16 bits of it would be another port
// (65536 + P is port P), which the start-up report would name as the one
// asked for.
TEST_F(FilePollTest, PortPastTheRangeFailsInitWithItsMessage)
{
    ClearCliLines();
    int ports[1] = {65536 + TestFreePort(SOCK_STREAM)};
    EXPECT_EQ(-2, CFilePoll::Create(ports, 1, 1, 0, 0));
    EXPECT_EQ(nullptr, CFilePoll::Get());
    EXPECT_TRUE(CliHas("Can't open port " + std::to_string(ports[0])));
    EXPECT_FALSE(CliHas("Bind port " + std::to_string(ports[0]) + " Ok"));
}

TEST_F(FilePollTest, NoPortsIsReported)
{
    ClearCliLines();
    // With no ports Create still succeeds and only reports that nothing is listened on.
    EXPECT_EQ(0, CFilePoll::Create(nullptr, 0, 1, 1, 0));
    EXPECT_TRUE(CliHas("No ports listened"));
}

TEST_F(FilePollTest, ReadableThenWritableThenHangUpWithLastBytesFirst)
{
    CFilePoll* poll = CreateOn(FreeTcpPort());
    ASSERT_NE(nullptr, poll);
    TcpPair pair;
    // Non-blocking, so the recorder's drain loop ends when the data runs out instead of waiting.
    SetNonBlock(pair.server);
    SFilePollEntry entry;
    FilePollEntryInit(&entry);
    SConnectionError error;
    ASSERT_EQ(0, poll->Register(pair.server, &entry, &error));
    EXPECT_EQ(FILE_POLL_REGISTERED, entry.state);

    ASSERT_EQ(3, write(pair.client, "abc", 3));
    usleep(10000);
    poll->Poll();
    // Data already waiting on a newly registered socket is reported as readable and then writable
    // in the same step, and the drain consumes "abc".
    ASSERT_EQ(2u, recorder.events.size());
    EXPECT_EQ(FILE_POLL_READABLE, recorder.events[0].second);
    EXPECT_EQ(FILE_POLL_WRITABLE, recorder.events[1].second);
    EXPECT_EQ("abc", recorder.readOnReadable);

    // The last bytes and the hang-up come together: readable first.
    recorder.events.clear();
    recorder.readOnReadable.clear();
    ASSERT_EQ(4, write(pair.client, "last", 4));
    shutdown(pair.client, SHUT_WR);
    usleep(10000);
    poll->Poll();
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(FILE_POLL_READABLE, recorder.events[0].second);
    // Other events may come between the two, so only the first and the last are pinned.
    EXPECT_EQ(FILE_POLL_ERROR, recorder.events.back().second);
    EXPECT_EQ("last", recorder.readOnReadable);
    // GetLastEvents exposes the raw epoll mask of the last event; EPOLLRDHUP is the peer's half
    // close.
    EXPECT_NE(0u, poll->GetLastEvents() & EPOLLRDHUP);
    poll->Unregister(pair.server, &entry, 0);
    // The extra Poll completes the unregistration while entry is still in scope.
    poll->Poll();
}

TEST_F(FilePollTest, UnregisterCompletesInALaterStep)
{
    CFilePoll* poll = CreateOn(FreeTcpPort());
    ASSERT_NE(nullptr, poll);
    Completions done;
    TcpPair pairs[3];
    SFilePollEntry entries[3];
    SConnectionError error;
    for (int i = 0; i < 3; i++) {
        FilePollEntryInit(&entries[i]);
        entries[i].userData = &done;
        entries[i].completion = OnCompletion;
        entries[i].closeNotify = OnCloseNotify;
        ASSERT_EQ(0, poll->Register(pairs[i].server, &entries[i], &error));
    }
    poll->Poll();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, poll->Unregister(pairs[i].server, &entries[i], i == 0 ? 1 : 0));
    EXPECT_EQ(FILE_POLL_UNREGISTERING, entries[0].state);
    EXPECT_TRUE(done.calls.empty());
    // A second unregistration queues nothing.
    poll->Unregister(pairs[0].server, &entries[0], 1);
    poll->Poll();
    // One Poll runs everything queued: the first entry's notify, then each entry's completion,
    // after which every entry is idle.
    EXPECT_EQ((std::vector<std::string>{"notify", "complete", "complete", "complete"}), done.calls);
    for (auto& e : entries)
        EXPECT_EQ(FILE_POLL_IDLE, e.state);

    // Not registered: nothing is queued or called.
    done.calls.clear();
    poll->Unregister(pairs[0].server, &entries[0], 1);
    poll->Poll();
    EXPECT_TRUE(done.calls.empty());
}

TEST_F(FilePollTest, RegisterFailureCompletesAtOnceAndFillsTheRecord)
{
    CFilePoll* poll = CreateOn(FreeTcpPort());
    ASSERT_NE(nullptr, poll);
    Completions done;
    SFilePollEntry entry;
    FilePollEntryInit(&entry);
    entry.userData = &done;
    entry.completion = OnCompletion;
    SConnectionError error;
    memset(&error, 0, sizeof(error));
    // 987654 is a descriptor number that is not open here, so epoll_ctl fails with EBADF and the
    // record names that call.
    EXPECT_EQ(-1, poll->Register(987654, &entry, &error));
    EXPECT_STREQ("epoll_ctl", error.callName);
    EXPECT_EQ(EBADF, error.code);
    EXPECT_EQ(FILE_POLL_IDLE, entry.state);
    // On failure the completion runs inside Register and the entry stays idle, so no Poll is
    // needed.
    EXPECT_EQ(1u, done.calls.size());
}

TEST_F(FilePollTest, ListenerSurvivesRunningOutOfDescriptors)
{
    int port = FreeTcpPort();
    CFilePoll* poll = CreateOn(port);
    ASSERT_NE(nullptr, poll);
    int waiting = ConnectLoopback(port);
    usleep(20000);

    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // dup(0) returns the lowest free descriptor; closing it and allowing eight above it leaves
    // room for only a few more.
    int highest = dup(0);
    close(highest);
    struct rlimit low = old;
    low.rlim_cur = (rlim_t)highest + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    int fd;
    // Fill every remaining slot so the listener's accept meets EMFILE during the next Poll.
    while ((fd = dup(0)) >= 0)
        fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);
    poll->Poll();
    // Nothing reaches the callback while the descriptor table is full.
    EXPECT_TRUE(recorder.accepted.empty());
    for (int f : fillers)
        close(f);
    setrlimit(RLIMIT_NOFILE, &old);

    // The waiting connection was taken and refused, not left hanging.
    SetNonBlock(waiting);
    char c;
    ssize_t r = read(waiting, &c, 1);
    // End of stream or a reset shows the queued connection was taken and closed; EAGAIN would mean
    // it is still waiting in the queue.
    EXPECT_TRUE(r == 0 || (r < 0 && errno != EAGAIN)) << r << " " << errno;
    close(waiting);

    // Once the limit is restored, the same listener must accept again.
    int later = ConnectLoopback(port);
    usleep(20000);
    poll->Poll();
    EXPECT_EQ(1u, recorder.accepted.size());
    close(later);
}

// An idle poll told to sleep waits for no period: it sleeps until an event,
// a Wake from another thread, or an unregistration that its loop must come
// round to complete.
TEST_F(FilePollTest, IdlePollSleepsUntilWokenOrGivenAnUnregistration)
{
    CFilePoll* poll = CreateOn(FreeTcpPort());
    ASSERT_NE(nullptr, poll);
    TcpPair watched;   // stays registered: the way out if a wake is lost
    TcpPair leaving;   // unregistered from another thread
    SetNonBlock(watched.server);
    SFilePollEntry watchedEntry;
    SFilePollEntry leavingEntry;
    FilePollEntryInit(&watchedEntry);
    FilePollEntryInit(&leavingEntry);
    Completions done;
    leavingEntry.userData = &done;
    leavingEntry.completion = OnCompletion;
    SConnectionError error;
    ASSERT_EQ(0, poll->Register(watched.server, &watchedEntry, &error));
    ASSERT_EQ(0, poll->Register(leaving.server, &leavingEntry, &error));
    poll->Poll();  // the first writable edges
    recorder.events.clear();

    // Each waker is tried in turn with a fresh poller thread.
    for (const char* waker : {"Wake", "Unregister"}) {
        std::mutex mutex;
        std::condition_variable cv;
        bool returned = false;
        // Poll(true) blocks until something wakes it; the thread sets returned under the mutex so
        // the main thread can wait with a time limit.
        std::thread poller([&] {
            poll->Poll(true);
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
            cv.notify_all();
        });
        // Most likely asleep by now; a waker that comes first must work too.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::string(waker) == "Wake")
            CFilePoll::Wake();
        else
            poll->Unregister(leaving.server, &leavingEntry, 0);
        bool woken;
        {
            std::unique_lock<std::mutex> lock(mutex);
            woken = cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
        }
        // If nothing woke the poller, data on the watched socket ends its sleep so join cannot
        // hang; the failure is reported just below.
        if (!woken) {
            ASSERT_EQ(1, write(watched.client, "x", 1));
        }
        poller.join();
        EXPECT_TRUE(woken) << waker;
        // A wake or an unregistration alone produces no socket events.
        EXPECT_TRUE(recorder.events.empty()) << waker;
    }
    // The woken step took what was queued before it slept; the next step
    // completes the unregistration.
    poll->Poll();
    EXPECT_EQ(std::vector<std::string>{"complete"}, done.calls);
    EXPECT_EQ(FILE_POLL_IDLE, leavingEntry.state);
    poll->Unregister(watched.server, &watchedEntry, 0);
    poll->Poll();
}

TEST(FilePollHelpers, PeerAddressAndNonBlocking)
{
    TcpPair pair;
    SConnectionError error;
    const char* host = nullptr;
    // GetPeerAddress gives the peer's dotted address; on failure both helpers fill error.callName
    // with the system call that failed.
    EXPECT_EQ(0, GetPeerAddress(pair.server, &host, &error));
    ASSERT_NE(nullptr, host);
    EXPECT_STREQ("127.0.0.1", host);
    EXPECT_EQ(0, SetNonBlocking(pair.server, &error));
    EXPECT_EQ(-1, GetPeerAddress(987654, &host, &error));
    EXPECT_STREQ("getpeername", error.callName);
    EXPECT_EQ(-1, SetNonBlocking(987654, &error));
    EXPECT_STREQ("fcntl( F_GETFL )", error.callName);
}

}  // namespace

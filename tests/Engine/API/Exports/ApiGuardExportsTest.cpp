// The exports against a server in the test process: every guarded export
// answers its refusal value before the start and after the stop without
// touching the server; while it runs, the exports hand on the operations'
// results; a call in flight holds the stop until it leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Engine/API/ApiGuard.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Transcoder/TranscoderStatistics.h"
#include "Engine/Vod/CVodOpener.h"

namespace {

// One guarded export: its name for failure messages, a captureless call with fixed arguments, and
// the value it must return when refused.
struct SExportCase {
    const char* name;
    std::function<int64_t()> call;
    int64_t refused;
};

// Allocation callback handed to listAll; the test that gets a filled block back releases it with
// free.
void* AllocateWithMalloc(uint32_t size)
{
    return malloc(size);
}

// Every guarded export with a result, with harmless arguments.
std::vector<SExportCase> GuardedExports()
{
    // The lambdas below capture nothing, so every pointer they pass points at a static, which
    // stays valid for each later call.
    static int32_t out = 0;
    static int32_t moov = 4096;
    static const int64_t fds[2] = {5, 6};
    static char* path = nullptr;
    static void* block = nullptr;
    static int32_t count = 0;
    static SStreamPacket packet{};
    static SCustomSourcePacket customPacket{};
    static SCustomSourceParams customParams{};
    static SVodTranscodingParams vodParams{};
    static const int32_t ids[1] = {1};
    // The refusal value differs by export (-1, 0, -3 or -21), so each case carries its own; a
    // refused call must leave its out arguments and the server untouched.
    return {
        {"authorizeClient", [] { return authorizeClient(5, "user"); }, -1},
        {"streamExists", [] { return streamExists("live", "cam"); }, 0},
        {"kickFd", [] { return kickFd(5); }, -21},
        {"completeOpen", [] { return completeOpen(5); }, -1},
        {"renamePendingStream", [] { return renamePendingStream(5, "live", "cam"); }, -21},
        {"addFileToPlayQueue", [] { return addFileToPlayQueue(5, "a.mp4"); }, -1},
        {"startDownload", [] { return startDownload("http://127.0.0.1:1/a.mp4"); }, -1},
        {"isUrlDownloaded", [] { return isUrlDownloaded("http://127.0.0.1:1/a.mp4", &path); }, 0},
        {"startRecording", [] { return startRecording(5, 1000, 0, &moov); }, -1},
        {"stopRecording", [] { return stopRecording(5); }, -1},
        {"setVodFileName", [] { return setVodFileName(5, "a.mp4"); }, -1},
        {"setVodStartTime", [] { return setVodStartTime(5, 100); }, -1},
        {"selectVodStreams", [] { return selectVodStreams(5, 1, 1); }, -1},
        {"pushStreamByName", [] { return pushStreamByName("live", "cam", "rtmp://127.0.0.1:1/a/b", &out); }, -21},
        {"pushStreamByFd", [] { return pushStreamByFd(5, "rtmp://127.0.0.1:1/a/b", &out); }, -21},
        {"startEventBuffering", [] { return startEventBuffering(5, 0, &moov); }, -1},
        {"stopEventBuffering", [] { return stopEventBuffering(5); }, -1},
        {"triggerEvent", [] { return triggerEvent(5, 1); }, -1},
        {"triggerEvents", [] { return triggerEvents(fds, 2, 1); }, -1},
        {"pushFile", [] { return pushFile("a.mp4", "rtmp://127.0.0.1:1/a/b", &out); }, -1},
        {"createV4L2Source", [] { return createV4L2Source(3, &out); }, -1},
        {"createCustomSource", [] { return createCustomSource(&out, &customParams); }, -21},
        {"sendPacketToCustomSource", [] { return sendPacketToCustomSource(5, &customPacket); }, -21},
        {"setSocketOption", [] { return setSocketOption(5, 1, 1); }, -1},
        {"disconnectAllSinks", [] { return disconnectAllSinks(5); }, -1},
        {"startTranscoding", [] { return startTranscoding("live", "cam", "live", "cam2", nullptr); }, -1},
        {"sendUserMessage", [] { return sendUserMessage(5, "hello", 5); }, -1},
        {"reloadCertificates", [] { return reloadCertificates(nullptr); }, -3},
        {"stopServer", [] { return stopServer(); }, -1},
        {"GetStreamPacket", [] { return GetStreamPacket(5, &packet, 0, 0, nullptr, 0); }, -21},
        {"connectTranscoderServices", [] { return connectTranscoderServices(1, 0, nullptr, 0); }, -21},
        {"disconnectTranscoderServices", [] { return disconnectTranscoderServices(1, 1, ids); }, -21},
        {"startTranscoding2",
         [] { return startTranscoding2(1, "live", "cam", "live", "cam2", nullptr, -1); }, -21},
        {"setVodTranscoding", [] { return setVodTranscoding(5, &vodParams, 0); }, -1},
        {"getTranscoderStatistics", [] { return getTranscoderStatistics(0, 0, 0); }, -21},
        {"listAll", [] { return listAll(&AllocateWithMalloc, &block, &count); }, -1},
        {"addUserPassword", [] { return addUserPassword("user", "realm", "secret"); }, -21},
        {"deleteUserPassword", [] { return deleteUserPassword("user", "realm"); }, -21},
        {"storePasswords", [] { return storePasswords(); }, -21},
        {"answerHttpRequest", [] { return answerHttpRequest(1, "HTTP/1.1 200 OK\r\n\r\n", 19); }, -21},
    };
}

// The exports outside the guard answer the same whether or not the server
// runs.
void ExpectUnguardedAnswers()
{
    // releaseIceServers hands back whatever pointer it gets, null included, in every server state.
    int marker = 0;
    EXPECT_EQ(&marker, releaseIceServers(&marker));
    EXPECT_EQ(nullptr, releaseIceServers(nullptr));
    EXPECT_EQ(0, releaseTranscoderStatistics(nullptr));
    // A list the host was handed is freed whatever the server's state (ASan
    // reports a leak or a double free).
    STranscoderStatistics* list = nullptr;
    // Two entries give a two-node list, so releaseTranscoderStatistics has to walk and free more
    // than one node.
    InsertTranscoderStatistics(&list, MakeFailedTranscoderStatistics(2));
    InsertTranscoderStatistics(&list, MakeFailedTranscoderStatistics(1));
    EXPECT_EQ(0, releaseTranscoderStatistics(list));
    using WebRtc = int (*)(void*, void*);
    // All twelve WebRTC exports share the int(void*, void*) signature and are each expected to
    // answer -75 for a non-null first and a null second argument.
    const WebRtc webRtc[] = {initializeWebRtcStreaming, setWebRtcSessionIceServer, getWebRtcOffer,
                             startIceGathering,         setWebRtcRemoteAnswer,     setRemoteIceCandidates,
                             setWebRtcRemoteOffer,      getWebRtcAnswer,           closeWebRtcSession,
                             unrefWebRtcSession,        setIceServer,              getIceServers};
    for (WebRtc function : webRtc)
        EXPECT_EQ(-75, function(&marker, nullptr));
}

class ApiGuardExportsTest : public CServerFixture {
protected:
    // `when` labels each failure; GuardedExports is rebuilt per call, but its arguments live in
    // statics and stay the same.
    void ExpectAllRefused(const char* when)
    {
        for (const SExportCase& c : GuardedExports())
            EXPECT_EQ(c.refused, c.call()) << c.name << " " << when;
        // GuardedExports includes stopServer, so a refusal that still reached the server would
        // show up as a stop request here.
        EXPECT_FALSE(m_server->IsStopRequested()) << "a refused stopServer reached the server " << when;
        ExpectUnguardedAnswers();
    }

    // Start runs on the test thread and Run on m_loop; m_result stays -1 until Run returns, which
    // lets a test see that the server has not finished.
    void StartAndRun()
    {
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_result = m_server->Run(); });
    }

    // A test that fails before stopping leaves m_loop running; requesting a stop and joining keeps
    // the std::thread destructor from calling std::terminate.
    void TearDown() override
    {
        if (m_loop.joinable()) {
            m_server->RequestStop();
            m_loop.join();
        }
        CServerFixture::TearDown();
    }

    // A TCP client connected to the streaming port, and the descriptor the
    // server reported for it, once the server registered it.
    int64_t ConnectClient(int& socketFd)
    {
        // Polls up to 2000 times at 5 ms, about 10 s, until the server's stream table holds the
        // reported descriptor; returns 0 if none was reported or it never appeared.
        int64_t fd = ReportedClient(socketFd);
        for (int i = 0; i < 2000 && fd > 0; i++) {
            // Only the presence of the record matters, so the reference the lookup hands out is
            // released at once.
            SServerStreamInfo* record = m_server->FindByVirtualFd(fd);
            if (record != nullptr) {
                record->Release();
                return fd;
            }
            usleep(5000);
        }
        return 0;
    }

    int64_t ReportedClient(int& socketFd)
    {
        // Connects to the streaming port on loopback, then takes the descriptor from the
        // onConnectionOpen call the fake host recorded; returns 0 if the connect fails or no such
        // call shows up.
        socketFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_streamPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return 0;
        // Two scans: if the first finds no onConnectionOpen, the wait below gives the server time
        // for one more callback before the second.
        for (int round = 0; round < 2; round++) {
            // The prefix "onConnectionOpen " is 17 characters, so atoll parses the descriptor
            // after it, e.g. "onConnectionOpen 42 ..." gives 42.
            for (const SHostCall& call : FakeHostCalls())
                if (call.m_text.rfind("onConnectionOpen ", 0) == 0)
                    return atoll(call.m_text.c_str() + 17);
            // Waits, up to FakeHost's 20 s limit, for one call beyond those already seen.
            FakeHostWaitCalls(FakeHostCalls().size() + 1);
        }
        return 0;
    }

    std::thread m_loop;
    // -1 means Run has not returned yet.
    std::atomic<int> m_result{-1};
};

TEST_F(ApiGuardExportsTest, RefusedBeforeTheStartAndAfterTheStop)
{
    ASSERT_EQ(0, InitServer(""));
    // The guard already reports running after init, yet every export is still expected to refuse
    // until Start.
    ASSERT_TRUE(ApiGuardIsRunning());
    ExpectAllRefused("before the start");

    StartAndRun();
    // Running: the exports hand on the operations' own answers.
    for (int (*request)() : {+[] { return connectTranscoderServices(1, 0, nullptr, 0); },
                             +[] { return disconnectTranscoderServices(1, 0, nullptr); },
                             +[] { return startTranscoding2(1, "live", "cam", "live", "cam2", nullptr, -1); },
                             +[] { return getTranscoderStatistics(0, 0, 0); }})
        EXPECT_EQ(-16, request()) << "no transcoder-service client";
    // The unguarded exports answer while running exactly as before the start and after the stop.
    ExpectUnguardedAnswers();
    // A failed queueing is not reported as success.
    EXPECT_EQ(m_server->AddFileToPlayQueue(12345, "a.mp4"), addFileToPlayQueue(12345, "a.mp4"));
    EXPECT_NE(0, addFileToPlayQueue(12345, "a.mp4"));
    // A negative device id is refused before the server is asked (the
    // operation would set the out descriptor).
    int32_t out = 77;
    // The refusal happens before the server is asked, so out keeps its 77.
    EXPECT_EQ(-1, createV4L2Source(-1, &out));
    EXPECT_EQ(77, out);
    // block points at out so the test can see that none of the three argument checks below writes
    // through it; a null callback, block pointer or count pointer each gives -1.
    void* block = &out;
    int32_t count = 0;
    EXPECT_EQ(-1, listAll(nullptr, &block, &count));
    EXPECT_EQ(-1, listAll(&AllocateWithMalloc, nullptr, &count));
    EXPECT_EQ(-1, listAll(&AllocateWithMalloc, &block, nullptr));
    EXPECT_EQ(&out, block);
    EXPECT_EQ(0, listAll(&AllocateWithMalloc, &block, &count)) << "no connections";
    EXPECT_EQ(0, streamExists("live", "nothing"));

    // The stop goes through the export from the test thread; Run then returns 0 on m_loop and the
    // access log shows that the server began stopping.
    EXPECT_EQ(0, stopServer());
    m_loop.join();
    EXPECT_EQ(0, m_result.load());
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("Server stop started"));
    ExpectAllRefused("after the stop");
}

// authorizeClient without data turns the pending client away.
TEST_F(ApiGuardExportsTest, AuthorizeWithoutDataKicksThePendingClient)
{
    ASSERT_EQ(0, InitServer(""));
    StartAndRun();
    int socketFd = -1;
    int64_t fd = ConnectClient(socketFd);
    ASSERT_GT(fd, 0);
    // Null data turns the client away, and the call itself still returns 0.
    EXPECT_EQ(0, authorizeClient(fd, nullptr));
    timeval wait{10, 0};
    // With a 10 s receive timeout, recv returns 0 only for an orderly close by the server; a hang
    // would end in -1 instead.
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char byte;
    EXPECT_EQ(0, recv(socketFd, &byte, 1, 0)) << "the connection is closed";
    close(socketFd);
    // The stop is requested on the server directly, and the kick shows in the access log with the
    // descriptor reported on connect.
    m_server->RequestStop();
    m_loop.join();
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("Plugin kicked the user fd:" + std::to_string(fd)));
    // After the stop, kickFd answers its refusal value even for a descriptor that was valid.
    EXPECT_EQ(-21, kickFd(fd)) << "refused after the stop";
}

// A call held inside its operation (listAll blocked in the host's
// allocation callback) keeps the server's stop waiting until it returns.
TEST_F(ApiGuardExportsTest, ACallInFlightHoldsTheStopUntilItLeaves)
{
    ASSERT_EQ(0, InitServer(""));
    StartAndRun();
    int socketFd = -1;
    ASSERT_GT(ConnectClient(socketFd), 0);

    // Statics, because the allocation callback below must be a captureless lambda to convert to
    // the function pointer listAll takes; the flags are reset since statics keep their values
    // between runs.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool inside;
    static bool release;
    inside = false;
    release = false;
    // Marks that listAll has reached the host's allocation, then blocks until release is set,
    // holding the call inside its operation.
    auto allocate = [](uint32_t size) -> void* {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [] { return release; });
        return malloc(size);
    };
    void* block = nullptr;
    int32_t count = 0;
    // -1 until listAll returns in the caller thread.
    std::atomic<int> listed{-1};
    std::thread caller([&] { listed = listAll(allocate, &block, &count); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Up to 10 s for the caller to enter the allocation; the lock is dropped at the end of the
        // block so the callback can keep waiting.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [] { return inside; }))
            << "listAll did not reach the host's allocation";
    }
    close(socketFd);
    // stopServer itself returns 0 even though the stop cannot finish while listAll is still
    // inside.
    EXPECT_EQ(0, stopServer());
    // The stop runs up to the wait for the calls in flight and stays there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms Run has still not returned, so m_result keeps its -1.
    EXPECT_EQ(-1, m_result.load()) << "the server stopped under a call in flight";
    {
        // Setting release lets the callback return; listAll then finishes, and the stop waiting on
        // it completes.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    caller.join();
    m_loop.join();
    // The single connected client is listed once; the block came from malloc in the callback, so
    // the test frees it.
    EXPECT_EQ(1, listed.load());
    EXPECT_EQ(1, count);
    free(block);
    EXPECT_EQ(0, m_result.load());
}

// A recorder that takes every recording and notes what it is asked.
class CNotingRecorder : public CVodOpener {
public:
    explicit CNotingRecorder(CServer* server) : CVodOpener(server) {}
    // Accepts every record path and notes the mode, so the recording proceeds without touching the
    // filesystem.
    bool MakeRecordPath(SServerFileInfo*, int64_t, int64_t, const char*, const char*, int32_t mode, bool) override
    {
        s_modes.push_back(mode);
        return true;
    }
    // A null moov size is noted as -1, so the test can tell it apart from any size given.
    void SetRecordLimits(int64_t, const int32_t* moovMaxSize) override
    {
        m_moovSize = moovMaxSize != nullptr ? *moovMaxSize : -1;
        s_moovSizes.push_back(m_moovSize);
    }
    // A close names the recorder by its moov size.
    CResult Schedule(int eventKind, const SEventData*) override
    {
        // Only close events are noted, by the moov size, which tells which of the recorders was
        // stopped.
        if (eventKind == RUNNABLE_EVENT_CLOSE)
            s_closed.push_back(m_moovSize);
        return CResult();
    }
    int32_t m_moovSize = 0;
    // Shared by all instances and kept between tests, so the test clears them before use.
    static std::vector<int32_t> s_modes;
    static std::vector<int32_t> s_moovSizes;
    static std::vector<int32_t> s_closed;
};
std::vector<int32_t> CNotingRecorder::s_modes;
std::vector<int32_t> CNotingRecorder::s_moovSizes;
std::vector<int32_t> CNotingRecorder::s_closed;

// Passed to SetVodOpenerCreator so the recorders the server makes for this test are
// CNotingRecorder objects.
CVodOpener* CreateNotingRecorder(CServer* server)
{
    return TrackedConstruct<CNotingRecorder>(TAVO_HERE, server);
}

// The host's recordings run in mode 2 with the moov size it gives, and
// stopEventBuffering stops the event recorder of the source it names, not
// its plain recording.
TEST_F(ApiGuardExportsTest, HostRecordingsCarryTheirMoovSizeAndEventRecordersStopByTheirSource)
{
    ASSERT_EQ(0, InitServer(""));
    StartAndRun();
    CNotingRecorder::s_modes.clear();
    CNotingRecorder::s_moovSizes.clear();
    CNotingRecorder::s_closed.clear();
    SetVodOpenerCreator(&CreateNotingRecorder);
    // A stream record built by hand and registered under descriptor 900001 gives the recording
    // exports a source to find.
    const int64_t source = 900001;
    SServerStreamInfo* record = m_server->AllocServerStreamInfo();
    ASSERT_NE(nullptr, record);
    record->CreateMutex();
    record->vfd = source;
    record->kind = 1;
    record->application = SharedStringDup("live", TAVO_HERE);
    record->streamName = SharedStringDup("cam", TAVO_HERE);
    m_server->RegisterStream(record);

    const int32_t recordMoov = 65536;
    const int32_t eventMoov = 4096;
    // Both starts go through the recorder factory, so each notes mode 2 and its moov size in call
    // order.
    EXPECT_EQ(0, startRecording(source, 5000, 0, &recordMoov));
    EXPECT_EQ(0, startEventBuffering(source, 0, &eventMoov));
    EXPECT_EQ((std::vector<int32_t>{2, 2}), CNotingRecorder::s_modes);
    EXPECT_EQ((std::vector<int32_t>{recordMoov, eventMoov}), CNotingRecorder::s_moovSizes);
    // Only the event recorder closes; source + 1 has no event recorder, so that stop answers -1.
    EXPECT_EQ(0, stopEventBuffering(source));
    EXPECT_EQ((std::vector<int32_t>{eventMoov}), CNotingRecorder::s_closed);
    EXPECT_EQ(-1, stopEventBuffering(source + 1));
    // The plain recording closes second, so its moov size follows the event one.
    EXPECT_EQ(0, stopRecording(source));
    EXPECT_EQ((std::vector<int32_t>{eventMoov, recordMoov}), CNotingRecorder::s_closed);

    // Restores the default creator so later tests get ordinary recorders, then drops the files and
    // unregisters and releases the record from AllocServerStreamInfo.
    SetVodOpenerCreator(nullptr);
    DropFiles();
    m_server->UnregisterStreamIO(record);
    record->Release();
}

}  // namespace

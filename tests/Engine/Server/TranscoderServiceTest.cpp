// The transcoder-service client on the real server, with the manager made by
// the test between Init and Start and the python stand-in service: the
// start-up connect and its lines, hostile answers that end their connection
// with the reason in the error log, and, with real ffmpeg, a published
// stream transcoded (identity) into a second name that ffprobe and ffmpeg
// read, with statistics for the host. Every test stops the server and finds
// nothing of the client unreleased.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/Exports/TavoApi.h"
#include "Engine/Linux/TestCommand.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/Server/HostCallWaits.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Server/ServerTranscoderHost.h"
#include "Engine/Transcoder/FakeTranscoderService.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/RTMP/RtmpProcessUtil.h"

extern "C" int completeOpen(int64_t fd);
extern "C" int authorizeClient(int64_t fd, const char* data);
extern "C" int startTranscoding2(uint32_t requestId, const char* application, const char* stream,
                                 const char* outApplication, const char* outStream,
                                 const STranscoding2Params* params, int32_t serviceId);
extern "C" int connectTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services,
                                         int32_t allOrNothing);
extern "C" int getTranscoderStatistics(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs);
extern "C" int releaseTranscoderStatistics(STranscoderStatistics* statistics);

namespace {

using namespace server_test;

std::string WaitCall(const std::string& prefix)
{
    std::string found;
    WaitLong([&] { return !(found = CallStartingWith(prefix)).empty(); });
    return found;
}

class CTranscoderServiceTest : public CServerFixture {
protected:
    void TearDown() override
    {
        StopServer();
        DestroyTranscoderServiceClient();
        FakeHostSetStatisticsRelease(nullptr);
        FakeHostSetConsent(nullptr);
        CServerFixture::TearDown();
    }

    // Starts the server with the manager and the configured service at port
    // (0: none) and answers the CLI lines of the start-up up to "<end>". The
    // I/O time-out is short for the tests that wait for it to pass.
    std::vector<std::string> StartServer(int port, const std::string& extra = "", int ioTimeoutMs = 1000)
    {
        m_bindReplies = true;
        std::string config = "inactiveTimeoutMs: " + std::to_string(ioTimeoutMs) +
                             "\nreconnectInitialDelayMs: 100\n" + extra;
        if (port != 0)
            config += "transcoderServiceHost: 127.0.0.1\ntranscoderServicePort: " + std::to_string(port) + "\n";
        std::vector<std::string> lines;
        if (InitServer(config) != 0) {
            ADD_FAILURE() << "Init failed";
            return lines;
        }
        if (CreateTranscoderServiceClient(ServerTranscoderHost(m_server)) == nullptr) {
            ADD_FAILURE() << "no manager";
            return lines;
        }
        if (m_server->Start() != 0) {
            ADD_FAILURE() << "Start failed";
            return lines;
        }
        m_loop = std::thread([this] { m_server->Run(); });
        for (;;) {
            char block[600];
            const ssize_t n = recv(m_replyFd, block, sizeof(block) - 1, 0);
            if (n <= 0) {
                lines.push_back("<no end>");
                break;
            }
            std::string line(block, static_cast<size_t>(n));
            line = line.c_str();
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (line == "<end>")
                break;
            lines.push_back(line);
        }
        return lines;
    }

    // Stops the server: the client is stopped and freed with it, and
    // nothing of it is left unreleased.
    void StopServer()
    {
        if (!m_loop.joinable())
            return;
        m_server->RequestStop();
        JoinServerLoop(m_loop);
        EXPECT_EQ(nullptr, TranscoderServiceClient());
        const std::string errors = ReadLog("error.log");
        EXPECT_EQ(std::string::npos, errors.find("unreleased elements")) << errors;
        EXPECT_EQ(std::string::npos, errors.find("failed to fullfill")) << errors;
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& line)
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

    std::thread m_loop;
};

class CTranscoderServiceNativeOnly : public CTranscoderServiceTest {};

// The start-up waits for the configured service: the line that tells how it
// went comes before "<end>", and onStart after it.
TEST_F(CTranscoderServiceNativeOnly, StartupConnectLines)
{
    struct Case {
        std::vector<std::string> options;
        bool connected;
    } cases[] = {
        {{"--accept", "0"}, true},
        {{"--accept", "1"}, true},
        {{"--accept", "2"}, false},
        {{"--silent"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        FakeService service;
        ASSERT_TRUE(service.Start(c.options));
        const std::string where = "127.0.0.1:" + std::to_string(service.Port());
        FakeHostReset();
        std::vector<std::string> lines = StartServer(service.Port());
        const std::string expected = c.connected
                                         ? "Successfully connected to transcoder service " + where + ", service id: 1"
                                         : "Failed to connect to transcoder service " + where;
        EXPECT_TRUE(Has(lines, expected)) << ::testing::PrintToString(lines);
        EXPECT_FALSE(WaitCall("onStart").empty());
        EXPECT_EQ(c.connected ? 1u : 0u, TranscoderServiceClient()->GetServiceCount());
        if (c.connected) {
            // The records in use are counted in the leak report.
            TranscoderServiceClient()->ReportStorageLeaks();
            std::string errors;
            WaitLong([&] {
                errors = ReadLog("error.log");
                return errors.find("m_transcoderConnectionsStorage  1 unreleased elements") != std::string::npos;
            });
            EXPECT_NE(std::string::npos, errors.find("m_transcoderServicesStorage  1 unreleased elements")) << errors;
            EXPECT_NE(std::string::npos, errors.find("m_transcoderConnectionsStorage  1 unreleased elements"))
                << errors;
            EXPECT_EQ(std::string::npos, errors.find("m_transcoderRequestsStorage")) << errors;
            // (The report at stop must find nothing.)
            EXPECT_EQ(0, truncate((m_dir + "/error.log").c_str(), 0));
        }
        if (!c.connected) {
            // Without a service a session has nowhere to go; a port above
            // 65535 is refused before anything is made.
            STranscoding2Params params = {{0, 0, 0, 0}};
            EXPECT_EQ(-7, startTranscoding2(1, "live", "cam", "live", "cam_t", &params, -1));
            STranscoderServiceRecord wrong = {"127.0.0.1", 65536, 1, 0, 0, 0, 0, -1};
            EXPECT_EQ(-2, connectTranscoderServices(2, 1, &wrong, 0));
            EXPECT_EQ(0u, TranscoderServiceClient()->GetServiceCount());
        }
        StopServer();
        if (c.options[0] == "--silent") {
            EXPECT_NE(std::string::npos, ReadLog("error.log").find("due to transcoder service not responding"));
        }
        service.Stop();
    }
}

// The connections are records of their storage, counted while they live,
// and one may outlive the manager: it is freed into its storage after the
// manager has gone (ASan: no use after free). Received media chunks are
// records of the server's chunk storage: taken from it, counted while the
// transcoder side holds them, and back in it whichever way they leave.
TEST_F(CTranscoderServiceNativeOnly, ConnectionsAndReceivedChunksAreCountedWhereTheyLie)
{
    FakeService service;
    ASSERT_TRUE(service.Start({"--accept", "0"}));
    FakeHostReset();
    std::vector<std::string> lines = StartServer(service.Port());
    ASSERT_TRUE(Has(lines, "Successfully connected to transcoder service 127.0.0.1:" +
                               std::to_string(service.Port()) + ", service id: 1"))
        << ::testing::PrintToString(lines);
    CTranscoder2* client = TranscoderServiceClient();
    EXPECT_EQ(1u, client->GetStorageUsedCount("m_transcoderConnectionsStorage"));

    const uint32_t chunksBefore = m_server->GetStorageUsedCount(CServer::STORAGE_MEDIA_CHUNKS);
    SMediaChunk* dropped = client->AllocReceivedChunk();
    SMediaChunk* handedOn = client->AllocReceivedChunk();
    ASSERT_TRUE(dropped != nullptr && handedOn != nullptr);
    EXPECT_EQ(chunksBefore + 2, m_server->GetStorageUsedCount(CServer::STORAGE_MEDIA_CHUNKS));
    EXPECT_EQ(2u, client->GetStorageUsedCount("m_mediaChunksStorage"));
    client->ReportStorageLeaks();
    std::string errors;
    WaitLong([&] {
        errors = ReadLog("error.log");
        return errors.find("m_mediaChunksStorage") != std::string::npos;
    });
    EXPECT_NE(std::string::npos, errors.find("m_mediaChunksStorage  2 unreleased elements")) << errors;
    EXPECT_EQ(0, truncate((m_dir + "/error.log").c_str(), 0));
    // Dropped on the transcoder side, or taken by the output stream and
    // given back the way every stream gives its chunks back.
    client->ReleaseReceivedChunk(dropped);
    client->ReceivedChunkHandedOn(handedOn);
    EXPECT_EQ(0u, client->GetStorageUsedCount("m_mediaChunksStorage"));
    EXPECT_EQ(chunksBefore + 1, m_server->GetStorageUsedCount(CServer::STORAGE_MEDIA_CHUNKS));
    ReleaseMediaChunk(handedOn, GetMediaChunkAllocator());
    EXPECT_EQ(chunksBefore, m_server->GetStorageUsedCount(CServer::STORAGE_MEDIA_CHUNKS));

    // The test holds the connection past the stop: the manager goes, and
    // the leak report at the stop counts the connection still held.
    CTranscoderConnection* held = client->RefConnection(1);
    ASSERT_NE(nullptr, held);
    m_server->RequestStop();
    JoinServerLoop(m_loop);
    EXPECT_EQ(nullptr, TranscoderServiceClient());
    errors = ReadLog("error.log");
    EXPECT_NE(std::string::npos, errors.find("m_transcoderConnectionsStorage  1 unreleased elements")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("m_mediaChunksStorage")) << errors;
    held->Release();
    service.Stop();
}

// A tick reads the clock before it waits for the manager's lock; a round the
// host starts meanwhile has not begun to run out at that tick. Ticks read
// later end it at its time limit, with the service that kept silent failed.
TEST_F(CTranscoderServiceNativeOnly, StatisticsRoundRunsItsTimeFromItsStart)
{
    FakeService service;
    ASSERT_TRUE(service.Start({"--accept", "0", "--no-stats"}));
    FakeHostReset();
    FakeHostSetStatisticsRelease(&releaseTranscoderStatistics);
    const std::vector<std::string> lines = StartServer(service.Port(), "", 600000);
    ASSERT_TRUE(Has(lines, "Successfully connected to transcoder service 127.0.0.1:" +
                               std::to_string(service.Port()) + ", service id: 1"))
        << ::testing::PrintToString(lines);
    CTranscoder2* client = TranscoderServiceClient();
    const uint64_t before = GetMonotonicTimeMs();
    // The round's start is stamped in a later millisecond than the tick's.
    WaitLong([&] { return GetMonotonicTimeMs() > before; });
    ASSERT_EQ(0, getTranscoderStatistics(3, 0, 600000));
    client->OnTimerAt(before);
    EXPECT_EQ(-17, getTranscoderStatistics(4, 0, 1000));
    EXPECT_EQ("", CallStartingWith("onTranscoderStatistics 3")) << Calls();
    client->OnTimerAt(GetMonotonicTimeMs() + 600000);
    EXPECT_EQ("onTranscoderStatistics 3 #1:-1", WaitCall("onTranscoderStatistics 3")) << Calls();
    StopServer();
    service.Stop();
}

// Each hostile answer ends its connection with the reason in the error log
// (the connection then reconnects); answers the reader can drop keep it.
TEST_F(CTranscoderServiceNativeOnly, HostileAnswerEndsItsConnection)
{
    struct Case {
        const char* kind;
        const char* reason;  // null: the connection stays
        int state;           // the service state the host is told of
    } cases[] = {
        {"wrong-magic", "due to read invalid message header (0x", 1},
        {"id-1006", "due to read unknown response id (1006) over connection", 1},
        {"size-16385", "due to read too large parameters block size (16385) over connection", 1},
        {"under-minimum",
         "due to read invalid parameters size of 59 bytes for response id 1004, expected size no less than 60 bytes", 1},
        // A malformed create answer closes without reconnecting.
        {"create-tail-2", "Failed to parse TranscoderSessionCreate command response for transcoder connection fd: ",
         3},
        {"media-length-ffffffff", "due to stalled read or write on transcoder service", 1},
        {"size-16384", nullptr, 0},
        {"stats-past-block", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeService service;
        ASSERT_TRUE(service.Start({"--hostile", c.kind}));
        FakeHostReset();
        const size_t logged = ReadLog("error.log").size();
        auto errors = [&] { return ReadLog("error.log").substr(logged); };
        std::vector<std::string> lines = StartServer(service.Port());
        ASSERT_TRUE(Has(lines, "Successfully connected to transcoder service 127.0.0.1:" +
                                   std::to_string(service.Port()) + ", service id: 1"))
            << ::testing::PrintToString(lines);
        if (c.reason != nullptr) {
            // The connection starts reconnecting once it has read the answer.
            EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 " + std::to_string(c.state)).empty())
                << Calls();
            StopServer();
            EXPECT_NE(std::string::npos, errors().find(c.reason)) << errors();
            if (c.state == 1) {
                EXPECT_NE(std::string::npos, errors().find("transcoder connection tsvcId: 1, tconnId: 1"));
            }
        } else {
            // Statistics answered show the connection still reads.
            FakeHostSetStatisticsRelease(&releaseTranscoderStatistics);
            ASSERT_EQ(0, getTranscoderStatistics(4, 0, 30000));
            EXPECT_EQ("onTranscoderStatistics 4", WaitCall("onTranscoderStatistics 4")) << Calls();
            StopServer();
            EXPECT_EQ(std::string::npos, errors().find("Start reconnecting")) << errors();
        }
        service.Stop();
    }
}

class CTranscoderStreamNativeOnly : public CTranscoderServiceTest {
protected:
    // The fake service, the server with it, and ffmpeg publishing H.264 and
    // AAC as live/cam; every client is let in.
    void Publish(const std::vector<std::string>& serviceOptions = {"--accept", "0"}, bool audio = true)
    {
        ASSERT_TRUE(m_service.Start(serviceOptions));
        FakeHostSetConsent([](const std::string&, int64_t fd) {
            completeOpen(fd);
            authorizeClient(fd, "");
        });
        FakeHostSetStatisticsRelease(&releaseTranscoderStatistics);
        // A loaded machine can pause the whole process for seconds, and
        // on waking every connection with a send or a read under way looks
        // stalled: a round of statistics then ends early with every
        // service failed. Only the service's own closes should end a
        // connection here, so the I/O time-out is far beyond any pause.
        StartServer(m_service.Port(), "", 600000);
        m_base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
        std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                                            "testsrc2=size=320x240:rate=25"};
        if (audio)
            command.insert(command.end(), {"-f", "lavfi", "-i", "sine", "-c:a", "aac"});
        // Long enough to outlast a slow run; the test ends it.
        command.insert(command.end(), {"-t", "300", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast",
                                       "-tune", "zerolatency", "-g", "25", "-f", "flv", m_base + "cam"});
        m_publisher.reset(new rtmpproc::Child(command));
        ASSERT_TRUE(m_publisher->Started());
        ASSERT_FALSE(WaitCall("onPublish ").empty()) << m_publisher->Log();
    }

    void TearDown() override
    {
        m_publisher.reset();
        CTranscoderServiceTest::TearDown();
        m_service.Stop();
    }

    FakeService m_service;
    std::string m_base;
    std::unique_ptr<rtmpproc::Child> m_publisher;
};

TEST_F(CTranscoderStreamNativeOnly, PublishedStreamIsTranscodedIntoASecondName)
{
    Publish();
    STranscoding2Params params = {{1, 2, 3, 500000}};
    // Refusals first: a service id of 0, an unknown service, an output that exists.
    EXPECT_EQ(-2, startTranscoding2(1, "live", "cam", "live", "cam_t", &params, 0));
    EXPECT_EQ(-7, startTranscoding2(1, "live", "cam", "live", "cam_t", &params, 9));
    EXPECT_EQ(-20, startTranscoding2(1, "live", "nothing", "live", "cam", &params, -1));
    EXPECT_EQ(-5, startTranscoding2(1, "live", "nothing", "live", "cam_t", &params, -1));

    ASSERT_EQ(0, startTranscoding2(7, "live", "cam", "live", "cam_t", &params, -1));
    const std::string started = WaitCall("onStartTranscoding 7 ");
    ASSERT_FALSE(started.empty()) << Calls();
    EXPECT_GT(atoll(started.c_str() + strlen("onStartTranscoding 7 ")), 0) << started;

    const std::string probed = TestCommandOutput("timeout 60 ffprobe -v error -show_entries stream=codec_name -of "
                                                 "csv=p=0 '" + m_base + "cam_t' 2>&1");
    EXPECT_EQ("h264\naac\n", probed) << ReadLog("error.log");
    if (probed == "h264\naac\n") {
        EXPECT_EQ("", TestCommandOutput("timeout 60 ffmpeg -hide_banner -nostdin -v error -i '" + m_base +
                                        "cam_t' -t 5 -f null - 2>&1"));
    }

    // Statistics of a service that answers and of one that does not reach
    // the host as one list by service id, which the host frees.
    FakeService silent;
    ASSERT_TRUE(silent.Start({"--no-stats"}));
    STranscoderServiceRecord second = {"127.0.0.1", silent.Port(), 1, 0, 0, 0, 0, -1};
    ASSERT_EQ(0, connectTranscoderServices(5, 1, &second, 0));
    ASSERT_EQ("onConnectTranscoderServices 5 1 \"127.0.0.1\":" + std::to_string(silent.Port()) + "#2",
              WaitCall("onConnectTranscoderServices 5"));
    // The round lasts until the silent service's time is up: long enough
    // for the answering service on a loaded machine.
    ASSERT_EQ(0, getTranscoderStatistics(3, 0, 15000));
    EXPECT_EQ(-17, getTranscoderStatistics(4, 0, 1000));
    ASSERT_EQ("onTranscoderStatistics 3 #1:1 \"tavo\" #2:-1", WaitCall("onTranscoderStatistics 3")) << Calls();

    // "tstats" to a terminal prints the table of each round there.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(0, grantpt(terminal));
    ASSERT_EQ(0, unlockpt(terminal));
    const std::string pts = ptsname(terminal);
    Command("tstats ON _tavoco_" + pts);
    std::string table;
    WaitLong([&] {
        char block[4096];
        pollfd p = {terminal, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(terminal, block, sizeof(block));
            if (n <= 0)
                break;
            table.append(block, static_cast<size_t>(n));
        }
        return table.find("    tavo ") != std::string::npos;
    });
    // The table's per-name state is a record of its storage.
    TranscoderServiceClient()->ReportStorageLeaks();
    std::string report;
    WaitLong([&] {
        report = ReadLog("error.log");
        return report.find("m_statsOutputTavoDataStorage") != std::string::npos;
    });
    EXPECT_NE(std::string::npos, report.find("m_statsOutputTavoDataStorage  1 unreleased elements")) << report;
    EXPECT_EQ(0, truncate((m_dir + "/error.log").c_str(), 0));
    Command("tstats OFF");
    close(terminal);
    // (The terminal adds its own carriage returns.)
    table.erase(std::remove(table.begin(), table.end(), '\r'), table.end());
    EXPECT_NE(std::string::npos, table.find("  transcoderServiceId: 1\n    streamer name        : frames dec")) << table;
    EXPECT_NE(std::string::npos, table.find("    tavo                 : 10          10          5000 ")) << table;
    EXPECT_NE(std::string::npos, table.find("  transcoderServiceId: 2\n    failed to get statistics")) << table;

    // The session's create went out as the service read it: the source's
    // picture, its frame rate as a rational, mode 1 and the four words.
    std::vector<std::string> requests = m_service.Recorded(1);
    ASSERT_GE(requests.size(), 2u);
    // header (magic, id 1, size 52), request number 1, 1, 320, 240, 25/1.
    const std::string create = std::string("1a84f02159b1a665") + "01000000" + "34000000" + "01000000" + "01000000" +
                               "40010000" + "f0000000" + "19000000" + "01000000";
    EXPECT_EQ(0u, requests[1].find(create)) << requests[1];
}

// A source with video only gives an output of one stream.
TEST_F(CTranscoderStreamNativeOnly, VideoOnlySourceGivesVideoOnlyOutput)
{
    Publish({"--accept", "0"}, false);
    STranscoding2Params params = {{0, 0, 0, 0}};
    ASSERT_EQ(0, startTranscoding2(10, "live", "cam", "live", "cam_t", &params, -1));
    ASSERT_FALSE(WaitCall("onStartTranscoding 10 ").empty()) << Calls();
    EXPECT_EQ("h264\n", TestCommandOutput("timeout 60 ffprobe -v error -show_entries stream=codec_name -of "
                                         "csv=p=0 '" + m_base + "cam_t' 2>&1"));
}

// A connection that the service closes reconnects and makes its session
// again: the host sees the service reconnecting and back, the output stream
// stays and plays on.
TEST_F(CTranscoderStreamNativeOnly, ReconnectionMakesTheSessionAgain)
{
    Publish({"--close-after", "100"});
    STranscoding2Params params = {{0, 0, 0, 0}};
    ASSERT_EQ(0, startTranscoding2(9, "live", "cam", "live", "cam_t", &params, -1));
    ASSERT_FALSE(WaitCall("onStartTranscoding 9 ").empty()) << Calls();
    EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 1").empty()) << Calls();
    EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 2").empty()) << Calls();
    // The second connection began with the opening message and the create.
    EXPECT_TRUE(WaitLong([&] { return m_service.Recorded(2).size() >= 2; }));
    std::vector<std::string> requests = m_service.Recorded(2);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(0u, requests[1].find("1a84f02159b1a6650100000034000000"))
        << requests[1];
    EXPECT_EQ("h264\naac\n", TestCommandOutput("timeout 60 ffprobe -v error -show_entries stream=codec_name -of "
                                               "csv=p=0 '" + m_base + "cam_t' 2>&1"));
    EXPECT_EQ(std::string(), CallStartingWith("onStartTranscoding 9 0"));
}

// The output stream ends when the service goes away: the session's stream
// closes and the host sees the service's state change.
TEST_F(CTranscoderStreamNativeOnly, ServiceGoneEndsTheTranscodedStream)
{
    Publish();
    STranscoding2Params params = {{0, 0, 0, 0}};
    ASSERT_EQ(0, startTranscoding2(8, "live", "cam", "live", "cam_t", &params, -1));
    ASSERT_FALSE(WaitCall("onStartTranscoding 8 ").empty()) << Calls();
    m_service.Stop();
    EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 1").empty()) << Calls();
    EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 3").empty()) << Calls();
    EXPECT_FALSE(WaitCall("onTranscoderServiceStateChanged 1 4").empty()) << Calls();
    EXPECT_TRUE(WaitLong([] { return TranscoderServiceClient()->GetServiceCount() == 0; }));
}

}  // namespace

namespace {

using namespace server_test;

// A file played over RTMP by a client that the host hands to transcoding at
// onPlay (setVodTranscoding).
class CVodTranscodingNativeOnly : public CTranscoderServiceTest {
protected:
    void SetUp() override
    {
        CTranscoderServiceTest::SetUp();
        const std::string made = TestCommandOutput(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac '" +
            m_dir + "/VOD/clip.mp4' 2>&1");
        ASSERT_EQ("", made);
        FakeHostSetConsent([](const std::string& callback, int64_t fd) {
            if (callback == "onPlay") {
                SVodTranscodingParams params = {{1, 2, 3, 300000}};
                EXPECT_EQ(0, setVodTranscoding(fd, &params, 0));
            }
            completeOpen(fd);
            authorizeClient(fd, "");
        });
    }

    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4"; }

    void TearDown() override
    {
        CTranscoderServiceTest::TearDown();
        m_service.Stop();
    }

    // The player's error lines but those of its wait after the file's end
    // (the connection stays open until its read times out).
    static std::string Errors(const std::string& output)
    {
        std::string errors;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.find("Input/output error") == std::string::npos &&
                line.find("Last message repeated") == std::string::npos)
                errors += line + "\n";
        return errors;
    }

    // The packets of the played video (one md5 each), or of the file's.
    std::string VideoPackets(const std::string& input)
    {
        std::string lines = TestCommandOutput("timeout 60 ffmpeg -nostdin -v error -rw_timeout 3000000 -i '" + input +
                                              "' -map 0:v -c copy -f framemd5 - 2>&1");
        std::string hashes;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
                hashes += line.substr(line.rfind(',') + 1) + "\n";
        }
        return hashes;
    }

    FakeService m_service;
};

// The service transcodes (identity) the file's video: the player reads H.264
// and AAC, decodes without errors and gets every picture of the file, the
// last ones included (the end of the file waits for the session's flush).
TEST_F(CVodTranscodingNativeOnly, FilePlaysThroughTheService)
{
    ASSERT_TRUE(m_service.Start({"--accept", "0"}));
    StartServer(m_service.Port());
    EXPECT_EQ("h264\naac\n", TestCommandOutput("timeout 60 ffprobe -v error -show_entries stream=codec_name -of "
                                               "csv=p=0 '" + Url() + "' 2>&1"))
        << ReadLog("error.log");
    EXPECT_EQ("", Errors(TestCommandOutput("timeout 60 ffmpeg -hide_banner -nostdin -v error -rw_timeout 3000000 -i '" +
                                           Url() + "' -f null - 2>&1")));
    const std::string file = VideoPackets(m_dir + "/VOD/clip.mp4");
    ASSERT_EQ(75u, static_cast<size_t>(std::count(file.begin(), file.end(), '\n')));
    EXPECT_EQ(file, VideoPackets(Url()));

    // Every play made a session of mode 2 (an RTMP client) with the file's
    // picture and frame rate and the host's four words; the end of the file
    // flushed it.
    std::vector<std::string> requests = m_service.Recorded(1);
    size_t creates = 0;
    size_t flushes = 0;
    for (const std::string& r : requests) {
        if (r.compare(0, 24, "1a84f02159b1a66501000000") == 0) {
            creates++;
            // 1, 160, 120, 25/1, (bitrate), mode 2, 1, the words 1, 2, 3, 300000
            EXPECT_EQ("01000000a00000007800000019000000" "01000000", r.substr(40, 40)) << r;
            EXPECT_EQ("02000000010000000100000002000000" "03000000", r.substr(88, 40)) << r;
            EXPECT_EQ("e0930400", r.substr(128, 8)) << r;
        } else if (r.compare(0, 24, "1a84f02159b1a66506000000") == 0) {
            flushes++;
        }
    }
    EXPECT_EQ(3u, creates);
    EXPECT_GE(flushes, 2u);
}

// A DASH VOD client of a transcoded file (the stream port serves HTTP here):
// the MPD describes the transcoded streams, and each representation's
// initialization segment and every media segment it names are read by
// ffprobe; joined, the video's hold every picture of the file (the service
// transcodes as identity).
TEST_F(CVodTranscodingNativeOnly, DashClientGetsTheTranscodedFile)
{
    ASSERT_TRUE(m_service.Start({"--accept", "0"}));
    m_streamPortIsHttp = true;
    StartServer(m_service.Port(), "", 10000);
    const std::string base = "http://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/clip.mp4/";
    const std::string mpd = TestCommandOutput("curl -s -m 30 -f '" + base + "manifest.mpd' -o '" + m_dir +
                                              "/m.mpd' 2>&1; cat '" + m_dir + "/m.mpd'");
    ASSERT_NE(std::string::npos, mpd.find("<MPD")) << mpd << ReadLog("error.log");
    EXPECT_NE(std::string::npos, mpd.find("type=\"static\"")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("mimeType=\"video/mp4\"")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("mimeType=\"audio/mp4\"")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("width=\"160\"")) << mpd;
    // Each representation (R0 video, R1 audio): its header, then every
    // segment of its timeline by number and start time, joined.
    for (const auto& [stream, codec] : {std::make_pair(0, "h264\n"), std::make_pair(1, "aac\n")}) {
        SCOPED_TRACE(stream);
        const std::string id = std::to_string(stream);
        std::vector<std::string> names = {"header_" + id + "_dv.mp4"};
        const size_t from = mpd.find("id=\"R" + id + "\"");
        ASSERT_NE(std::string::npos, from) << mpd;
        const size_t end = mpd.find("</SegmentTimeline>", from);
        uint32_t number = 1;
        for (size_t at = mpd.find("<S t=\"", from); at != std::string::npos && at < end;
             at = mpd.find("<S t=\"", at + 1)) {
            uint64_t t = std::strtoull(mpd.c_str() + at + 6, nullptr, 10);
            const size_t d = mpd.find("d=\"", at);
            const uint64_t duration = std::strtoull(mpd.c_str() + d + 3, nullptr, 10);
            const size_t r = mpd.find("r=\"", at);
            const size_t close = mpd.find("/>", at);
            const uint32_t repeat =
                r != std::string::npos && r < close ? static_cast<uint32_t>(atoi(mpd.c_str() + r + 3)) : 0;
            for (uint32_t i = 0; i <= repeat; i++, t += duration)
                names.push_back(id + "_" + std::to_string(number++) + "_" + std::to_string(t) + "_dv.mp4");
        }
        ASSERT_GT(names.size(), 1u) << mpd;
        const std::string joined = m_dir + "/joined" + id + ".mp4";
        for (const std::string& name : names) {
            const std::string part = m_dir + "/part.mp4";
            const std::string got = TestCommandOutput("curl -sS -m 30 -f -o '" + part + "' '" + base + name +
                                                      "' 2>&1 && cat '" + part + "' >> '" + joined + "'");
            ASSERT_EQ("", got) << name << "\n" << ReadLog("error.log");
        }
        EXPECT_EQ(codec, TestCommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                           joined + "' 2>&1"));
    }
    const std::string file = VideoPackets(m_dir + "/VOD/clip.mp4");
    ASSERT_EQ(75u, static_cast<size_t>(std::count(file.begin(), file.end(), '\n')));
    EXPECT_EQ(file, VideoPackets(m_dir + "/joined0.mp4"));
    // The pictures went through the service: one session of the DASH VOD
    // client (mode 3).
    size_t creates = 0;
    for (const std::string& r : m_service.Recorded(1)) {
        if (r.compare(0, 24, "1a84f02159b1a66501000000") == 0) {
            creates++;
            EXPECT_EQ("03000000", r.substr(88, 8)) << r;
        }
    }
    EXPECT_GE(creates, 1u);
}

// A session that cannot be had: without a service the file plays as it is;
// a service that refuses the session ends the play as a file that cannot be
// opened.
TEST_F(CVodTranscodingNativeOnly, RefusedSession)
{
    struct Case {
        std::vector<std::string> service;  // empty: none
        bool plays;
        const char* log;
        const char* line;
    } cases[] = {
        {{}, true, "access.log", "the file plays untranscoded"},
        {{"--refuse-sessions"}, false, "error.log", "Can't transcode file fd:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeService service;
        if (!c.service.empty()) {
            ASSERT_TRUE(service.Start(c.service));
        }
        StartServer(c.service.empty() ? 0 : service.Port());
        const std::string file = VideoPackets(m_dir + "/VOD/clip.mp4");
        EXPECT_EQ(c.plays ? file : std::string(), VideoPackets(Url()));
        StopServer();
        EXPECT_NE(std::string::npos, ReadLog(c.log).find(c.line)) << ReadLog(c.log);
        service.Stop();
    }
}

}  // namespace

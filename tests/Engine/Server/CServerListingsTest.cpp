// The CLI listings through the server's command and reply channels, and the
// listAll block, over a registry of three clients of one stream.
#include <cstring>
#include <thread>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/StreamIO/CStreamIO.h"

namespace {

// The border's dashes match the column widths that the header and every row below use: 10, 9, 15,
// 6, 22, 22, 12 and 6 characters.
const char kBorder[] =
    "+----------+---------+---------------+------+----------------------+----------------------+------------+------+";
const char kHeader[] =
    "|        fd|Direction|             IP|  Port|           Application|                Stream|        User|Active|";
// The rows follow RegisterThree's records. The record of kind 1 prints as source, kind 2 as sink,
// and kind 0 as unknown.
const char kSourceRow[] =
    "|         5|   source|       10.0.0.5|  1935|                  live|                   cam|      camera|   yes|";
const char kSinkRow[] =
    "|         6|     sink|       10.0.0.6|  5000|                  live|                   cam|      viewer|   yes|";
// The unnamed record with null texts shows a blank IP, port 0, "undefined" application and stream,
// "anonymous" user and not active. Its fd prints as 4294967303, which is kWideFd in full.
const char kUnknownRow[] =
    "|4294967303|  unknown|               |     0|             undefined|             undefined|   anonymous|    no|";

// 2^32 + 7 = 4294967303. If the descriptor were cut to 32 bits it would print as 7.
const int64_t kWideFd = (int64_t(1) << 32) + 7;

// A concrete CStreamIO with nothing added, so that named records can point at a stream IO.
class CStubStreamIO : public CStreamIO {
public:
    explicit CStubStreamIO(CServer* server) : CStreamIO(server) {}
};

class CServerListingsTest : public CServerFixture {
protected:
    void SetUp() override
    {
        CServerFixture::SetUp();
        // Set before InitServer so the fixture binds the CLI reply channel that Command reads.
        m_bindReplies = true;
        ASSERT_EQ(0, InitServer(""));
        ASSERT_EQ(0, m_server->Start());
        // Run blocks, so it gets its own thread. TearDown must call RequestStop before the join.
        m_loop = std::thread([this] { m_server->Run(); });
        DropReplies();
    }

    void TearDown() override
    {
        // Each record leaves the registry and loses the test's reference before the server stops.
        // The per-storage counts checked below then catch any record still held.
        for (SServerStreamInfo* record : m_records) {
            m_server->UnregisterStreamIO(record);
            record->Release();
        }
        // Released after the records are unregistered, because named records point at m_io and
        // m_stream.
        if (m_io != nullptr)
            m_io->Release();
        if (m_stream != nullptr)
            m_stream->Release();
        m_server->RequestStop();
        m_loop.join();
        for (int i = 0; i < CServer::kStorageCount; i++) {
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
        }
        CServerFixture::TearDown();
    }

    // rfd is vfd + 100, so descriptor 5 gets 105. Only a named record gets application "live",
    // stream "cam" and the shared stream IO and stream. An unnamed one keeps them null.
    SServerStreamInfo* Register(int64_t vfd, int32_t kind, const char* address, int32_t port, const char* user,
                                bool named)
    {
        SServerStreamInfo* record = m_server->AllocServerStreamInfo();
        record->CreateMutex();
        record->vfd = vfd;
        record->rfd = vfd + 100;
        record->kind = kind;
        record->peerAddress = SharedStringDup(address, TAVO_HERE);
        record->peerPort = port;
        record->typeLabel = SharedStringDup(user, TAVO_HERE);
        if (named) {
            record->application = SharedStringDup("live", TAVO_HERE);
            record->streamName = SharedStringDup("cam", TAVO_HERE);
            record->streamIO = m_io;
            record->stream = m_stream;
        }
        m_server->RegisterStream(record);
        m_records.push_back(record);
        return record;
    }

    void RegisterThree()
    {
        m_io = TrackedConstruct<CStubStreamIO>(TAVO_HERE, m_server);
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        m_stream->AddRef();
        Register(5, 1, "10.0.0.5", 1935, "camera", true);
        Register(6, 2, "10.0.0.6", 5000, "viewer", true);
        Register(kWideFd, 0, nullptr, 0, nullptr, false);  // the whole 64-bit descriptor is kept
    }

    std::thread m_loop;
    std::vector<SServerStreamInfo*> m_records;
    CStreamIO* m_io = nullptr;
    CMediaStream* m_stream = nullptr;
};

TEST_F(CServerListingsTest, EmptyRegistry)
{
    struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"list-all", "No connections"},
        {"list-sources", "No sources found"},
        {"list-stream 7", "media stream for fd: 7 not found"},
        {"list-stream", "media stream for fd: -1 not found"},
        {"list-files", "No files found"},
    };
    // With an empty registry each command answers with one line. A list-stream without an argument
    // reports fd -1.
    for (const auto& c : cases)
        EXPECT_EQ(std::vector<std::string>{c.answer}, Command(c.command)) << c.command;
    void* block = nullptr;
    int32_t count = -1;
    // With no records ListAll returns 0. It leaves block null and resets count from -1 to 0.
    EXPECT_EQ(0, m_server->ListAll([](uint32_t size) -> void* { return new uint8_t[size]; }, &block, &count));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0, count);
}

TEST_F(CServerListingsTest, TablesOfConnectionsSourcesAndAStreamsMembers)
{
    RegisterThree();
    // Rows come in the order the records were registered.
    EXPECT_EQ((std::vector<std::string>{kBorder, kHeader, kBorder, kSourceRow, kSinkRow, kUnknownRow, kBorder}),
              Command("list-all"));
    // Only the record of kind 1 is listed.
    EXPECT_EQ((std::vector<std::string>{kBorder, kHeader, kBorder, kSourceRow, kBorder}), Command("list-sources"));
    // Asked about the sink's descriptor, the listing shows every member of the stream it shares
    // with the source: sources first, then sinks.
    EXPECT_EQ((std::vector<std::string>{"Sources:", kBorder, kHeader, kBorder, kSourceRow, kBorder, "Sinks:", kBorder,
                                        kHeader, kBorder, kSinkRow, kBorder}),
              Command("list-stream 6"));
    // A record without a stream record.
    EXPECT_EQ(std::vector<std::string>{"media stream for fd: 7 not found"}, Command("list-stream 7"));
}

TEST_F(CServerListingsTest, FileTable)
{
    SServerFileInfo* file = m_server->AllocFileInfo();
    file->CreateMutex();
    // The row below shows -9 as 9 and kind 2 as "event".
    file->fd = -9;
    file->kind = 2;
    file->path = SharedStringDup("/rec/a.mp4", TAVO_HERE);
    // The files list is changed only under LockFiles, because the server thread reads it while the
    // loop runs.
    m_server->LockFiles();
    m_server->GetFilesList().Add(file);
    m_server->UnlockFiles();
    std::vector<std::string> lines = Command("list-files");
    m_server->LockFiles();
    m_server->GetFilesList().Remove(file);
    m_server->UnlockFiles();
    // Removed from the list before the release, so that TearDown finds no file storage in use.
    file->Release();
    const std::string border =
        "+----------+---------+----------------------------------------------------------------------------------------+";
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(border, lines[0]);
    EXPECT_EQ("| client fd|Direction|                                                                                   "
              "Path |",
              lines[1]);
    // The path is right-aligned in the 88-character column: 78 spaces plus the 10 characters of
    // "/rec/a.mp4".
    EXPECT_EQ("|         9|    event|" + std::string(78, ' ') + "/rec/a.mp4|", lines[3]);
    EXPECT_EQ(border, lines[4]);
}

TEST_F(CServerListingsTest, ARecordLeavingDuringAWalkWaitsForTheLastWalker)
{
    RegisterThree();
    SServerStreamInfo* record = m_records[1];
    // With two walkers inside, unregistering hides the record from lookup at once and clears its
    // streamIO. Its removal from the list waits until the last walker leaves.
    m_server->EnterStreamWalker();
    m_server->EnterStreamWalker();
    m_server->UnregisterStreamIO(record);
    EXPECT_EQ(nullptr, m_server->FindByVirtualFd(6));
    EXPECT_EQ(nullptr, record->streamIO);
    m_server->LeaveStreamWalker();
    m_server->LockStreams();
    EXPECT_EQ(3, m_server->GetStreamsList().Count());  // still there for the other walker
    m_server->UnlockStreams();
    // The unregistered sink is already left out of the listing, although it is still in the list.
    EXPECT_EQ((std::vector<std::string>{kBorder, kHeader, kBorder, kSourceRow, kUnknownRow, kBorder}),
              Command("list-all"));
    m_server->LeaveStreamWalker();
    m_server->LockStreams();
    EXPECT_EQ(2, m_server->GetStreamsList().Count());
    m_server->UnlockStreams();
    EXPECT_EQ(1, record->refCount);  // the registry's reference went with it
    SServerStreamInfo* found = m_server->FindByVirtualFd(5);
    ASSERT_NE(nullptr, found);
    // Three references: the one Register's allocation gave the test, the registry's, and the one
    // FindByVirtualFd took. The Release below drops the last.
    EXPECT_EQ(3, found->refCount);
    found->Release();
}

// Each size ListAll asks of Allocate, kept so the test can check that exactly one block was
// requested and how big it was.
std::vector<uint32_t> g_asked;

void* Allocate(uint32_t size)
{
    g_asked.push_back(size);
    return new uint8_t[size];
}

TEST_F(CServerListingsTest, ListAllBlockWithThreeRecords)
{
    RegisterThree();
    g_asked.clear();
    void* block = nullptr;
    int32_t count = 0;
    // With records present ListAll returns 1 and fills block and count.
    ASSERT_EQ(1, m_server->ListAll(&Allocate, &block, &count));
    ASSERT_EQ(3, count);
    const uint32_t strings = (9 + 5 + 4 + 7) + (9 + 5 + 4 + 7);  // addresses, names, users with their NULs
    EXPECT_EQ(std::vector<uint32_t>{3 * static_cast<uint32_t>(sizeof(SListAllEntry)) + strings}, g_asked);
    const SListAllEntry* entries = static_cast<const SListAllEntry*>(block);
    struct {
        int64_t fd;
        int32_t direction;
        const char* address;
        const char* user;
        int32_t active;
    } expected[] = {{5, 1, "10.0.0.5", "camera", 1}, {6, 0, "10.0.0.6", "viewer", 1}, {kWideFd, 3, nullptr, nullptr, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(expected[i].fd, entries[i].fd);
        EXPECT_EQ(expected[i].direction, entries[i].direction);
        EXPECT_EQ(expected[i].active, entries[i].active);
        if (expected[i].address != nullptr) {
            EXPECT_STREQ(expected[i].address, entries[i].address);
            EXPECT_STREQ(expected[i].user, entries[i].user);
            EXPECT_STREQ("live", entries[i].application);
            EXPECT_STREQ("cam", entries[i].stream);
        } else {
            EXPECT_EQ(nullptr, entries[i].address);
            EXPECT_EQ(nullptr, entries[i].application);
            EXPECT_EQ(nullptr, entries[i].user);
        }
        // Every text lies inside the block.
        const char* end = static_cast<const char*>(block) + g_asked[0];
        // Every text is packed after the three entries and ends, with its NUL, inside the size
        // that was asked for.
        for (const char* text : {entries[i].address, entries[i].application, entries[i].stream, entries[i].user})
            if (text != nullptr) {
                EXPECT_GE(text, reinterpret_cast<const char*>(entries + 3));
                EXPECT_LE(text + strlen(text) + 1, end);
            }
    }
    delete[] static_cast<uint8_t*>(block);
    // No memory: nothing given out.
    block = &count;
    EXPECT_EQ(0, m_server->ListAll([](uint32_t) -> void* { return nullptr; }, &block, &count));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0, count);
}

}  // namespace

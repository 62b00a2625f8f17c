// The stream packets reader: key-frame rules, the time span it keeps, the
// read codes and callbacks (an undersized destination keeps its packet),
// waits and closing; then GetStreamPacket on a live source of the server
// with the start handshake, whose waits are bounded on both sides.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/StreamIO/CSourceRt.h"
#include "Engine/StreamIO/CStreamPacketsReader.h"

namespace {

// Chunk records from the heap, counted.
class CCountingChunks : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override
    {
        m_taken++;
        return new SMediaChunk();
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        m_freed++;
        delete chunk;
    }
    std::atomic<int> m_taken{0};
    std::atomic<int> m_freed{0};
};

CMediaContentInfoSource* MakeTable(bool video, bool audio)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (video) {
        SContentVideoStream stream{};
        stream.mediaType = MEDIA_TYPE_VIDEO;
        stream.codec = VIDEO_CODEC_H264;
        stream.width = 320;
        stream.height = 240;
        table->AddStream(stream, true);
    }
    if (audio) {
        SContentAudioStream stream{};
        stream.mediaType = MEDIA_TYPE_AUDIO;
        stream.codec = AUDIO_CODEC_AAC;
        stream.sampleRate = 44100;
        stream.channels = 2;
        table->AddStream(stream, true);
    }
    return table;
}

// A packet as the host saw it: "<track><k or d>@<time>".
std::string Seen(const SStreamPacket& p)
{
    return std::to_string(p.track) + (p.key ? "k" : "d") + "@" + std::to_string(p.presentationMs);
}

struct SDestination {
    std::vector<uint8_t> bytes;
    int32_t answer = 0;
    bool give = true;
    int calls = 0;
    int32_t lastLength = 0;
    int32_t lastUser = 0;
};

// The callback's user word is 32 bits: it names what the test set here.
SDestination g_destination;
CStreamPacketsReader* g_nestedReader = nullptr;
int g_nestedAnswer = 0;

int32_t GiveDestination(SStreamPacket* packet, int32_t user, int32_t length, int32_t)
{
    SDestination* d = &g_destination;
    d->calls++;
    d->lastLength = length;
    d->lastUser = user;
    if (d->give) {
        packet->destination = d->bytes.data();
        packet->length = static_cast<int32_t>(d->bytes.size());
    }
    return d->answer;
}

class CStreamPacketsReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_data = CBasicAllocator::Create(nullptr);
        ASSERT_NE(nullptr, m_data);
    }
    void TearDown() override
    {
        delete m_reader;
        if (m_table != nullptr)
            m_table->Release();
        EXPECT_EQ(m_chunks.m_taken.load(), m_chunks.m_freed.load()) << "every record is freed once";
        m_data->Release();
    }

    void Open(bool video, bool audio, int32_t spanMs)
    {
        m_table = MakeTable(video, audio);
        m_reader = new CStreamPacketsReader(&m_chunks);
        ASSERT_TRUE(m_reader->Init(42, spanMs, m_table));
    }

    // Offers a chunk of the bytes (a letter and the time by default).
    void Offer(uint32_t kind, uint32_t track, int64_t timeMs, bool key = false, const std::string& bytes = "")
    {
        std::string text = bytes.empty() ? std::to_string(timeMs) : bytes;
        SMediaChunk chunk{};
        ASSERT_NE(0, m_data->AllocBuffer(static_cast<uint32_t>(text.size()), chunk.m_buffer));
        memcpy(chunk.m_buffer.m_cursor, text.data(), text.size());
        chunk.m_kind = kind;
        chunk.m_trackIndex = track;
        chunk.m_timestampMs = timeMs;
        chunk.m_decodeTimeMs = timeMs - 1;
        chunk.m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
        m_reader->Offer(chunk);
        chunk.m_buffer.Release();
    }

    // Reads every packet waiting now.
    std::vector<std::string> ReadAll()
    {
        std::vector<std::string> seen;
        SStreamPacket packet{};
        while (m_reader->Read(&packet, 0, false, nullptr, 0) == 0)
            seen.push_back(Seen(packet));
        return seen;
    }

    CCountingChunks m_chunks;
    CBasicAllocator* m_data = nullptr;
    CMediaContentInfoSource* m_table = nullptr;
    CStreamPacketsReader* m_reader = nullptr;
};

TEST_F(CStreamPacketsReaderTest, InitNeedsAStreamTableWithStreams)
{
    CStreamPacketsReader reader(&m_chunks);
    EXPECT_FALSE(reader.Init(1, 0, nullptr));
    CMediaContentInfoSource* empty = MakeTable(false, false);
    EXPECT_FALSE(reader.Init(1, 0, empty));
    empty->Release();
}

TEST_F(CStreamPacketsReaderTest, NothingBeforeTheFirstVideoKeyFrame)
{
    Open(true, true, 0);
    Offer(MEDIA_CHUNK_AUDIO, 1, 10);
    Offer(MEDIA_CHUNK_VIDEO, 0, 20);
    Offer(MEDIA_CHUNK_VIDEO, 5, 25, true);  // no such track
    Offer(MEDIA_CHUNK_VIDEO, 0, 30, true);
    Offer(MEDIA_CHUNK_AUDIO, 1, 35);
    Offer(MEDIA_CHUNK_VIDEO, 0, 40);
    EXPECT_EQ((std::vector<std::string>{"0k@30", "1d@35", "0d@40"}), ReadAll());

    SStreamPacket packet{};
    Offer(MEDIA_CHUNK_VIDEO, 0, 50, true);
    ASSERT_EQ(0, m_reader->Read(&packet, 0, false, nullptr, 0));
    EXPECT_EQ(0, packet.track);
    EXPECT_EQ(1, packet.key);
    EXPECT_EQ(50, packet.presentationMs);
    EXPECT_EQ(49, packet.decodeMs);
    EXPECT_EQ(2, packet.length);
}

TEST_F(CStreamPacketsReaderTest, AudioOnlyStreamsNeedNoKeyFrame)
{
    Open(false, true, 0);
    Offer(MEDIA_CHUNK_AUDIO, 0, 10);
    Offer(MEDIA_CHUNK_AUDIO, 0, 20);
    EXPECT_EQ((std::vector<std::string>{"0d@10", "0d@20"}), ReadAll());
}

TEST_F(CStreamPacketsReaderTest, TrimmedVideoSkipsToItsNextKeyFrame)
{
    Open(true, true, 100);
    Offer(MEDIA_CHUNK_VIDEO, 0, 0, true);
    Offer(MEDIA_CHUNK_VIDEO, 0, 40);
    Offer(MEDIA_CHUNK_AUDIO, 1, 60);
    Offer(MEDIA_CHUNK_VIDEO, 0, 80);
    Offer(MEDIA_CHUNK_AUDIO, 1, 120);
    Offer(MEDIA_CHUNK_VIDEO, 0, 150);  // 0 and 40 fall out of the 100 ms span
    Offer(MEDIA_CHUNK_AUDIO, 1, 160);
    Offer(MEDIA_CHUNK_VIDEO, 0, 170, true);  // and 60 out of this one's
    Offer(MEDIA_CHUNK_VIDEO, 0, 180);
    // 80 and 150 are kept but no use without the key frame they follow.
    EXPECT_EQ((std::vector<std::string>{"1d@120", "1d@160", "0k@170", "0d@180"}), ReadAll());
}

TEST_F(CStreamPacketsReaderTest, ReadCodes)
{
    Open(false, true, 0);
    SStreamPacket packet{};
    EXPECT_EQ(-2, m_reader->Read(nullptr, 0, false, nullptr, 0));
    EXPECT_EQ(-14, m_reader->Read(&packet, 0, false, nullptr, 0));
    EXPECT_EQ(-14, m_reader->Read(&packet, 20, false, nullptr, 0));  // nothing came within the wait

    Offer(MEDIA_CHUNK_AUDIO, 0, 10);
    Offer(MEDIA_CHUNK_AUDIO, 0, 20);
    // keep leaves the packet first in line.
    ASSERT_EQ(0, m_reader->Read(&packet, 0, true, nullptr, 0));
    EXPECT_EQ("0d@10", Seen(packet));
    ASSERT_EQ(0, m_reader->Read(&packet, 0, false, nullptr, 0));
    EXPECT_EQ("0d@10", Seen(packet));
    EXPECT_EQ(1u, m_reader->GetQueuedCount());

    // Only one read at a time: a callback that reads again is turned away.
    g_nestedReader = m_reader;
    auto readAgain = [](SStreamPacket*, int32_t, int32_t, int32_t) -> int32_t {
        SStreamPacket inner{};
        g_nestedAnswer = g_nestedReader->Read(&inner, 0, false, nullptr, 0);
        return -1;
    };
    EXPECT_EQ(-4, m_reader->Read(&packet, 0, false, readAgain, 0));
    EXPECT_EQ(-15, g_nestedAnswer);
    EXPECT_EQ(1u, m_reader->GetQueuedCount());

    m_reader->Close();
    EXPECT_EQ(-13, m_reader->Read(&packet, 0, false, nullptr, 0));
    EXPECT_EQ(0u, m_reader->GetQueuedCount());
}

TEST_F(CStreamPacketsReaderTest, CallbackAnswersAndDestinations)
{
    Open(false, true, 0);
    struct Case {
        int32_t answer;
        bool give;
        size_t capacity;
        int result;
        bool consumed;
        std::string bytes;  // the destination after the read
    } cases[] = {
        {0, true, 8, 0, true, "....abcd"},    // copied to the end of the area
        {0, true, 4, 0, true, "abcd"},
        {0, true, 3, -4, false, "..."},       // too small: nothing copied, packet kept
        {0, true, 0, -4, false, ""},
        {0, false, 8, -4, false, "........"},  // no destination
        {-1, true, 8, -4, false, "........"},
        {5, false, 8, -4, false, "........"},
        {5, true, 8, -1, false, "........"},
    };
    SStreamPacket packet{};
    for (const Case& c : cases) {
        Offer(MEDIA_CHUNK_AUDIO, 0, 10, false, "abcd");
        g_destination = SDestination();
        g_destination.bytes.assign(c.capacity, '.');
        g_destination.answer = c.answer;
        g_destination.give = c.give;
        EXPECT_EQ(c.result, m_reader->Read(&packet, 0, false, &GiveDestination, 77)) << c.answer << " " << c.capacity;
        EXPECT_EQ(4, g_destination.lastLength);
        EXPECT_EQ(77, g_destination.lastUser);
        EXPECT_EQ(c.bytes, std::string(g_destination.bytes.begin(), g_destination.bytes.end()));
        EXPECT_EQ(c.consumed ? 0u : 1u, m_reader->GetQueuedCount()) << c.answer << " " << c.capacity;
        if (!c.consumed) {
            // The packet is still first in line for a read with room for it.
            g_destination.bytes.assign(4, '.');
            g_destination.answer = 0;
            g_destination.give = true;
            EXPECT_EQ(0, m_reader->Read(&packet, 0, false, &GiveDestination, 0));
            EXPECT_EQ("abcd", std::string(g_destination.bytes.begin(), g_destination.bytes.end()));
        }
        EXPECT_EQ(0u, m_reader->GetQueuedCount());
    }

    // -2 drops the packet and goes on with the next one.
    Offer(MEDIA_CHUNK_AUDIO, 0, 10, false, "drop");
    Offer(MEDIA_CHUNK_AUDIO, 0, 20, false, "next");
    auto dropFirst = [](SStreamPacket* p, int32_t, int32_t, int32_t) -> int32_t {
        if (p->presentationMs == 10)
            return -2;
        p->destination = g_destination.bytes.data();
        p->length = 4;
        return 0;
    };
    g_destination.bytes.assign(4, '.');
    EXPECT_EQ(0, m_reader->Read(&packet, 0, false, dropFirst, 0));
    EXPECT_EQ("next", std::string(g_destination.bytes.begin(), g_destination.bytes.end()));
    // keep with a destination copies and leaves the packet.
    Offer(MEDIA_CHUNK_AUDIO, 0, 30, false, "kept");
    g_destination = SDestination();
    g_destination.bytes.assign(4, '.');
    EXPECT_EQ(0, m_reader->Read(&packet, 0, true, &GiveDestination, 0));
    EXPECT_EQ(1u, m_reader->GetQueuedCount());
}

TEST_F(CStreamPacketsReaderTest, AWaitingReaderGetsTheNextPacketOrTheClose)
{
    Open(false, true, 0);
    SStreamPacket packet{};
    int answer = 1;
    m_reader->Enter();
    std::thread waiter([&] { answer = m_reader->Read(&packet, -1, false, nullptr, 0); });
    Offer(MEDIA_CHUNK_AUDIO, 0, 10);
    waiter.join();
    m_reader->Leave();
    EXPECT_EQ(0, answer);
    EXPECT_EQ("0d@10", Seen(packet));

    // The closer wakes the waiter (-13) and waits for it to leave.
    m_reader->Enter();
    std::thread closed([&] {
        answer = m_reader->Read(&packet, -1, false, nullptr, 0);
        m_reader->Leave();
    });
    m_reader->Close();
    m_reader->WaitForUsers();
    closed.join();
    EXPECT_EQ(-13, answer);
}

// A source of the server whose reader start runs only when the test says so.
class CSilentSource : public CStreamIO {
public:
    explicit CSilentSource(CServer* server) : CStreamIO(server)
    {
        SetGroup(INPUT_GROUP);
        m_packetsReaderSlot.Create();
    }
    CResult OnEvent(int eventKind, const SEventData*) override
    {
        if ((eventKind == RUNNABLE_EVENT_CLOSE || eventKind == RUNNABLE_EVENT_END) && !m_closed) {
            m_closed = true;
            m_packetsReaderSlot.Stop(m_server);
            RunCloseSteps();
        }
        return CResult();
    }
    CStreamPacketsReaderSlot& Slot() { return m_packetsReaderSlot; }

private:
    bool m_closed = false;
};

class CServerPacketsTest : public CServerFixture {
protected:
    void SetUp() override
    {
        CServerFixture::SetUp();
        m_data = CBasicAllocator::Create(nullptr);
        ASSERT_EQ(0, InitServer(""));
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    void TearDown() override
    {
        for (CStreamIO* io : m_ios)
            io->Schedule(RUNNABLE_EVENT_END, nullptr);
        EXPECT_TRUE(WaitFor([this] {
            for (CStreamIO* io : m_ios)
                if (io->GetRefCount() != 1)
                    return false;
            return m_server->GetThreadPool()->IsIdle() != 0;
        }));
        for (CStreamIO* io : m_ios)
            io->Release();
        m_data->Release();
        m_server->RequestStop();
        m_loop.join();
        for (int i = 0; i < CServer::kStorageCount; i++) {
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
        }
        CServerFixture::TearDown();
    }

    // Registers io as the source of vfd (the record goes with the source).
    void Register(CStreamIO* io, int64_t vfd)
    {
        SServerStreamInfo* record = m_server->AllocServerStreamInfo();
        record->CreateMutex();
        record->vfd = vfd;
        record->kind = 1;
        record->streamIO = io;
        CFakeContainer* container = TrackedConstruct<CFakeContainer>(TAVO_HERE, CONTAINER_RTMP_SERVER);
        io->Bind(nullptr, container, record, CONTAINER_RTMP_SERVER);
        io->SetVirtualFd(vfd);
        m_server->RegisterStream(record);
        record->Release();
        io->AddRef();  // the test's
        m_ios.push_back(io);
    }

    CSourceRt* NewSource(int64_t vfd)
    {
        CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
        source->SetGroup(INPUT_GROUP);
        Register(source, vfd);
        SServerStreamInfo* record = m_server->FindByVirtualFd(vfd);
        EXPECT_TRUE(source->Open(record, nullptr, source->GetContainer(), CONTAINER_RTMP_SERVER));
        record->Release();
        return source;
    }

    void Deliver(CStreamIO* source, uint32_t kind, uint32_t track, int64_t timeMs, bool key)
    {
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        ASSERT_NE(0, m_data->AllocBuffer(8, chunk->m_buffer));
        memset(chunk->m_buffer.m_cursor, 'x', 8);
        chunk->m_kind = kind;
        chunk->m_trackIndex = track;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = timeMs;
        chunk->m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
        CResult result;
        MediaChunkResultInit(result, 0, chunk);
        source->DeliverChunk(result);
        result.m_buffer.Release();
    }

    std::thread m_loop;
    std::vector<CStreamIO*> m_ios;
    CBasicAllocator* m_data = nullptr;
};

TEST_F(CServerPacketsTest, TheFirstReadStartsTheReaderOfALiveSource)
{
    SStreamPacket packet{};
    EXPECT_EQ(-2, m_server->GetStreamPacket(5, nullptr, 0, 0, nullptr, 0));
    EXPECT_EQ(-5, m_server->GetStreamPacket(5, &packet, 0, 0, nullptr, 0));  // no client

    CSourceRt* source = NewSource(5);
    EXPECT_EQ(-14, m_server->GetStreamPacket(5, &packet, 0, 0, nullptr, 0));
    EXPECT_EQ(-1, source->StartPacketsReader());  // one reader per source
    // The test thread delivers as the source's worker would.
    Deliver(source, MEDIA_CHUNK_AUDIO, 1, 10, false);
    Deliver(source, MEDIA_CHUNK_VIDEO, 0, 20, true);
    Deliver(source, MEDIA_CHUNK_AUDIO, 1, 30, false);
    std::vector<std::string> seen;
    while (m_server->GetStreamPacket(5, &packet, 0, 0, nullptr, 0) == 0)
        seen.push_back(Seen(packet));
    EXPECT_EQ((std::vector<std::string>{"0k@20", "1d@30"}), seen);

    // A closed source's reader leaves the server and none starts again.
    source->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    EXPECT_TRUE(WaitFor([&] { return m_server->GetStreamPacket(5, &packet, 0, 0, nullptr, 0) == -5; }));
    EXPECT_EQ(-4, source->StartPacketsReader());
}

TEST_F(CServerPacketsTest, AStartThatNeverRunsCostsTheHostABoundedWaitAndTheWorkerNone)
{
    m_server->SetPacketsReaderStartWaitMs(50);
    CSilentSource* source = TrackedConstruct<CSilentSource>(TAVO_HERE, m_server);
    Register(source, 6);
    SStreamPacket packet{};
    EXPECT_EQ(-1, m_server->GetStreamPacket(6, &packet, 0, 0, nullptr, 0));
    // The worker runs the start late: the export has given up, so the worker
    // must not wait for it (a wait without limit would hang here).
    m_server->SetPacketsReaderStartWaitMs(PAL_WAIT_FOREVER);
    source->Slot().OnStart(source);
    EXPECT_EQ(-14, m_server->GetStreamPacket(6, &packet, 0, 0, nullptr, 0));
}

TEST_F(CServerPacketsTest, AClosingSourceReleasesAnExportWaitingForTheStart)
{
    m_server->SetPacketsReaderStartWaitMs(PAL_WAIT_FOREVER);
    CSilentSource* source = TrackedConstruct<CSilentSource>(TAVO_HERE, m_server);
    Register(source, 7);
    EXPECT_EQ(0, source->StartPacketsReader());
    EXPECT_EQ(-2, source->StartPacketsReader());  // in progress
    int answer = 1;
    std::thread exporter([&] { answer = source->WaitPacketsReaderStarted(PAL_WAIT_FOREVER); });
    // Stop answers the start whether or not the export waits yet, and waits
    // for the export's answer (bounded) so that it sees the result.
    m_server->SetPacketsReaderStartWaitMs(50);
    source->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    exporter.join();
    EXPECT_EQ(-2, answer);
    EXPECT_EQ(-4, source->StartPacketsReader());
}

}  // namespace

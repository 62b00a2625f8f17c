// Custom sources on the real server: the host's records refused with their
// codes, names taken, unknown descriptors, the time-ordered merge, codec
// configurations built from packets, ADTS headers removed, key gating on the
// reference track, the open time-out, a start that never runs, and every
// packet the server accepted given back to the host exactly once.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/StreamIO/CCustomSource.h"

namespace {

const uint8_t kAvcRecord[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 4, 0x67, 66, 0xC0, 30, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
const uint8_t kAacConfig[] = {0x12, 0x10};

// What the host gave the server and what came back through its free
// function. Buffers live until the end of the test, so that an address is
// never reused by a later packet.
struct SHostPackets {
    std::mutex mutex;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::map<void*, int> accepted;
    std::map<void*, int> freed;
    int frees = 0;

    int Frees()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frees;
    }

    int FreesOf(const void* data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = freed.find(const_cast<void*>(data));
        return it == freed.end() ? 0 : it->second;
    }
};

void FreePacket(void* data, void* user)
{
    SHostPackets* host = static_cast<SHostPackets*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->freed[data]++;
    host->frees++;
}

bool HostCalled(const std::string& text)
{
    for (const SHostCall& call : FakeHostCalls())
        if (call.m_text.find(text) != std::string::npos)
            return true;
    return false;
}

SCustomSourceTrack Video(const uint8_t* config = nullptr, uint32_t length = 0, int32_t codec = 1)
{
    return SCustomSourceTrack{CUSTOM_TRACK_VIDEO, codec, 500000, config, length, 320, 240, 25.0f};
}

SCustomSourceTrack Audio(const uint8_t* config = nullptr, uint32_t length = 0, int32_t codec = 100)
{
    return SCustomSourceTrack{CUSTOM_TRACK_AUDIO, codec, 64000, config, length, 44100, 2, 0.0f};
}

// A NAL unit behind its 4-byte length.
std::vector<uint8_t> Nal(std::vector<uint8_t> unit)
{
    std::vector<uint8_t> out = {0, 0, static_cast<uint8_t>(unit.size() >> 8), static_cast<uint8_t>(unit.size())};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An ADTS frame of AAC LC, 44100 Hz, two channels, with or without a CRC.
std::vector<uint8_t> Adts(bool crc, std::vector<uint8_t> payload)
{
    const uint32_t length = static_cast<uint32_t>(payload.size()) + (crc ? 9 : 7);
    std::vector<uint8_t> out = {0xFF,
                                static_cast<uint8_t>(crc ? 0xF0 : 0xF1),
                                static_cast<uint8_t>((1 << 6) | (4 << 2) | 0),
                                static_cast<uint8_t>((2 << 6) | ((length >> 11) & 3)),
                                static_cast<uint8_t>(length >> 3),
                                static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                                0xFC};
    if (crc) {
        out.push_back(0xAB);
        out.push_back(0xCD);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A runnable that holds an input worker until released.
class CBlocker : public CRunnable {
public:
    CBlocker(CThreadPool* pool, std::atomic<int>& running, std::atomic<bool>& release)
        : CRunnable(pool, INPUT_GROUP, false), m_running(running), m_release(release)
    {
    }
    CResult Run(int) override
    {
        m_running++;
        while (!m_release.load())
            PalThreadSleep(1);
        return CResult();
    }
    void Destroy() override { TrackedDestroy(this, TAVO_HERE); }

private:
    std::atomic<int>& m_running;
    std::atomic<bool>& m_release;
};

class CCustomSourceTest : public CServerFixture {
protected:
    void TearDown() override
    {
        if (m_loop.joinable())
            Stop();
        CServerFixture::TearDown();
    }

    void StartServer(const std::string& config = "")
    {
        ASSERT_EQ(0, InitServer("cpuCores: 2\n" + config));
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    // Stops the server: every accepted packet has come back exactly once,
    // nothing else came back, and no storage element is left in use.
    void Stop()
    {
        for (CTestStreamIO* sink : m_sinks)
            sink->Schedule(RUNNABLE_EVENT_END, nullptr);
        EXPECT_TRUE(WaitFor([this] {
            for (CTestStreamIO* sink : m_sinks)
                if (sink->GetRefCount() != 1)
                    return false;
            return true;
        }));
        for (CTestStreamIO* sink : m_sinks)
            sink->Release();
        m_sinks.clear();
        m_server->RequestStop();
        m_loop.join();
        for (int i = 0; i < CServer::kStorageCount; i++)
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
        std::lock_guard<std::mutex> lock(m_host.mutex);
        EXPECT_EQ(m_host.accepted.size(), m_host.freed.size());
        for (const auto& entry : m_host.freed) {
            EXPECT_EQ(1, entry.second) << "freed more than once";
            EXPECT_EQ(1u, m_host.accepted.count(entry.first)) << "freed without being accepted";
        }
    }

    SCustomSourceParams Params(const std::vector<SCustomSourceTrack>& tracks, int32_t reference = 0)
    {
        m_tracks = tracks;
        return SCustomSourceParams{"live", "custom", static_cast<int32_t>(m_tracks.size()), m_tracks.data(),
                                   reference, &FreePacket, &m_host};
    }

    int Create(const std::vector<SCustomSourceTrack>& tracks, int32_t reference = 0)
    {
        SCustomSourceParams params = Params(tracks, reference);
        return m_server->CreateCustomSource(&m_fd, &params);
    }

    // Hands a copy of bytes to the server as the host would; the address
    // that the server received is answered through data.
    int Send(int32_t track, int64_t timeMs, bool key, const std::vector<uint8_t>& bytes,
             const uint8_t** data = nullptr, int32_t length = -1)
    {
        uint8_t* buffer = new uint8_t[bytes.size() + 1];
        if (!bytes.empty())
            memcpy(buffer, bytes.data(), bytes.size());
        {
            std::lock_guard<std::mutex> lock(m_host.mutex);
            m_host.buffers.emplace_back(buffer);
        }
        SCustomSourcePacket packet{track,  key ? 1 : 0, timeMs, timeMs, buffer,
                                   length >= 0 ? length : static_cast<int32_t>(bytes.size()), {7, 9}};
        if (data != nullptr)
            *data = buffer;
        int result = m_server->SendPacketToCustomSource(m_fd, &packet);
        if (result == 0) {
            std::lock_guard<std::mutex> lock(m_host.mutex);
            m_host.accepted[buffer]++;
        }
        return result;
    }

    // A payload of n bytes of one value.
    static std::vector<uint8_t> Bytes(uint8_t value, size_t n = 16) { return std::vector<uint8_t>(n, value); }

    // Logs are written in blocks: wait for the line.
    bool LogHas(const char* log, const std::string& text)
    {
        return WaitFor([&] { return ReadLog(log).find(text) != std::string::npos; });
    }

    bool WaitPublished()
    {
        return WaitFor([] { return HostCalled("onPublish"); });
    }

    // The published stream of the source, with a reference.
    CMediaStream* Stream() { return m_server->FindPublishedStream("live", "custom"); }

    // A direct sink of the published stream that records what reaches it.
    CTestStreamIO* AttachSink()
    {
        CMediaStream* stream = Stream();
        EXPECT_NE(nullptr, stream);
        if (stream == nullptr)
            return nullptr;
        CTestStreamIO* sink = TrackedConstruct<CTestStreamIO>(TAVO_HERE, m_server);
        sink->AddRef();
        m_sinks.push_back(sink);
        EXPECT_TRUE(sink->AttachToStream(stream, STREAM_IO_OUTPUT));
        EXPECT_EQ(0, stream->AddSinkLocked(sink).m_code);
        stream->Release();
        return sink;
    }

    // The codec bytes of a track of the published stream.
    std::vector<uint8_t> Config(uint32_t track)
    {
        CMediaStream* stream = Stream();
        std::vector<uint8_t> bytes;
        CStreamInfo* info = stream != nullptr ? stream->GetStreamInfoLocked() : nullptr;
        IMediaContentInfo* content = info != nullptr ? ContentInfoOf(info) : nullptr;
        const SContentStream* record = content != nullptr ? content->GetStream(track) : nullptr;
        if (record != nullptr && record->extradata != nullptr)
            bytes.assign(record->extradata, record->extradata + record->extradataSize);
        if (record != nullptr && record->mediaType == MEDIA_TYPE_VIDEO && record->codec == VIDEO_CODEC_H264) {
            const SContentH264Stream* h264 = static_cast<const SContentH264Stream*>(record);
            m_h264 = {h264->profile, h264->compatibility, h264->level};
        }
        if (info != nullptr)
            info->Release();
        if (stream != nullptr)
            stream->Release();
        return bytes;
    }

    std::thread m_loop;
    SHostPackets m_host;
    std::vector<SCustomSourceTrack> m_tracks;
    std::vector<CTestStreamIO*> m_sinks;
    int32_t m_fd = -1;
    std::vector<uint8_t> m_h264;
};

TEST_F(CCustomSourceTest, FaultyRecordsAreRefusedWithTheirCodesBeforeAnythingIsCreated)
{
    StartServer();
    const uint32_t records = m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO);
    struct Case {
        const char* name;
        std::vector<SCustomSourceTrack> tracks;
        int32_t reference;
        void (*change)(SCustomSourceParams&);
        int expected;
    };
    auto none = [](SCustomSourceParams&) {};
    const Case cases[] = {
        {"no application", {Video()}, 0, [](SCustomSourceParams& p) { p.application = nullptr; }, -2},
        {"no stream", {Video()}, 0, [](SCustomSourceParams& p) { p.stream = nullptr; }, -2},
        {"escape in the application", {Video()}, 0, [](SCustomSourceParams& p) { p.application = "li\x1b[2Jve"; },
         -2},
        {"line break in the stream", {Video()}, 0, [](SCustomSourceParams& p) { p.stream = "cus\r\ntom"; }, -2},
        {"no tracks", {Video()}, 0, [](SCustomSourceParams& p) { p.trackCount = 0; }, -2},
        {"no track array", {Video()}, 0, [](SCustomSourceParams& p) { p.tracks = nullptr; }, -2},
        {"reference below", {Video()}, -1, none, -2},
        {"reference past the end", {Video(), Audio()}, 2, none, -2},
        {"no free function", {Video()}, 0, [](SCustomSourceParams& p) { p.freeFunction = nullptr; }, -2},
        {"reference checked before tracks", {Video(nullptr, 0, 4)}, 1, none, -2},
        {"video codec 4", {Video(nullptr, 0, 4)}, 0, none, -101},
        {"video codec 0", {Video(nullptr, 0, 0)}, 0, none, -101},
        {"audio codec 101", {Video(), Audio(nullptr, 0, 101)}, 0, none, -102},
        {"audio codec 105", {Audio(nullptr, 0, 105)}, 0, none, -102},
        {"kind 2", {SCustomSourceTrack{2, 1, 0, nullptr, 0, 1, 1, 0.0f}}, 0, none, -100},
        {"width 0", {SCustomSourceTrack{0, 1, 0, nullptr, 0, 0, 240, 0.0f}}, 0, none, -103},
        {"height 0", {SCustomSourceTrack{0, 1, 0, nullptr, 0, 320, 0, 0.0f}}, 0, none, -103},
        {"sample rate 0", {SCustomSourceTrack{1, 100, 0, nullptr, 0, 0, 2, 0.0f}}, 0, none, -104},
        {"channels 0", {SCustomSourceTrack{1, 100, 0, nullptr, 0, 44100, 0, 0.0f}}, 0, none, -105},
        {"first fault in array order", {Audio(nullptr, 0, 101), SCustomSourceTrack{7, 1, 0, nullptr, 0, 1, 1, 0.0f}},
         0, none, -102},
    };
    for (const Case& c : cases) {
        SCustomSourceParams params = Params(c.tracks, c.reference);
        c.change(params);
        int32_t fd = 12345;
        EXPECT_EQ(c.expected, m_server->CreateCustomSource(&fd, &params)) << c.name;
        EXPECT_EQ(-1, fd) << c.name;
    }
    EXPECT_EQ(-2, m_server->CreateCustomSource(nullptr, nullptr));
    int32_t fd = 12345;
    EXPECT_EQ(-2, m_server->CreateCustomSource(&fd, nullptr));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(records, m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO));
    EXPECT_EQ(nullptr, m_server->FindByName("live", "custom"));
    EXPECT_EQ(0, m_host.Frees());

    // Valid records while the server stops.
    m_server->RequestStop();
    EXPECT_EQ(-11, Create({Video()}));
    EXPECT_EQ(-1, m_fd);
    EXPECT_EQ(-2, Create({Video(nullptr, 0, 4)}, 1));
}

TEST_F(CCustomSourceTest, TakenNamesAnswer87AndUnknownDescriptorsAnswer106)
{
    StartServer();
    ASSERT_EQ(0, Create({Video(kAvcRecord, sizeof(kAvcRecord))}));
    const int32_t first = m_fd;
    EXPECT_GT(first, 0);
    ASSERT_TRUE(WaitPublished());
    EXPECT_TRUE(LogHas("access.log", "Custom source created, opening is in progress, fd:" + std::to_string(first)));
    const uint32_t records = m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO);
    EXPECT_EQ(-87, Create({Video(kAvcRecord, sizeof(kAvcRecord))}));
    EXPECT_EQ(-1, m_fd);
    EXPECT_EQ(records, m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO));
    EXPECT_TRUE(LogHas("error.log", "Custom source exists already with appName=\"live\" and streamName=\"custom\" "));

    SCustomSourcePacket packet{0, 1, 0, 0, nullptr, 1, {0, 0}};
    EXPECT_EQ(-106, m_server->SendPacketToCustomSource(first + 1000, &packet));
    EXPECT_EQ(-2, m_server->SendPacketToCustomSource(0, &packet));
    EXPECT_EQ(-2, m_server->SendPacketToCustomSource(first, nullptr));
    EXPECT_EQ(0, m_host.Frees());

    // Packets that cannot be taken go back at once.
    m_fd = first;
    EXPECT_EQ(0, Send(3, 0, true, Bytes(1)));
    EXPECT_EQ(0, Send(0, 0, true, Bytes(1), nullptr, 0));
    EXPECT_EQ(2, m_host.Frees());

    // A closed source is no longer found.
    ASSERT_EQ(0, m_server->KickFd(first, 1));
    ASSERT_TRUE(WaitFor([] { return HostCalled("onStreamClose"); }));
    EXPECT_EQ(-106, Send(0, 0, true, Bytes(1)));
}

TEST_F(CCustomSourceTest, TracksMergeInTimeOrderWithTiesToTheLowerTrackAndShareTheHostsMemory)
{
    StartServer();
    ASSERT_EQ(0, Create({Video(kAvcRecord, sizeof(kAvcRecord)), Audio(kAacConfig, sizeof(kAacConfig))}, 1));
    ASSERT_TRUE(WaitPublished());
    EXPECT_TRUE(LogHas("access.log", "Custom source opened fd:" + std::to_string(m_fd) +
                                         ", appName: \"live\", streamName: \"custom\""));
    CTestStreamIO* sink = AttachSink();
    ASSERT_NE(nullptr, sink);
    std::map<const uint8_t*, std::string> names;
    const uint8_t* data = nullptr;
    for (int64_t t : {0, 40, 80}) {
        ASSERT_EQ(0, Send(0, t, t == 0, Bytes(0x11), &data));
        names[data] = "v" + std::to_string(t);
    }
    for (int64_t t : {0, 20, 40, 60, 100}) {
        ASSERT_EQ(0, Send(1, t, false, Bytes(0x22), &data));
        names[data] = "a" + std::to_string(t);
    }
    // The last audio packet waits for a video packet to compare with.
    ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() >= 7; }));
    std::vector<std::string> order;
    for (const SSeenChunk& chunk : sink->Seen())
        order.push_back(names.count(chunk.data) != 0 ? names[chunk.data] : "copy");
    EXPECT_EQ((std::vector<std::string>{"v0", "a0", "a20", "v40", "a40", "a60", "v80"}), order);
}

TEST_F(CCustomSourceTest, H264ConfigurationIsBuiltFromTheFirstKeyPacketWithSequenceAndPictureSets)
{
    StartServer();
    ASSERT_EQ(0, Create({Video()}));
    EXPECT_GT(m_fd, 0);
    const std::vector<uint8_t> sps1 = {0x67, 77, 0xE0, 30, 0xAA};
    const std::vector<uint8_t> sps2 = {0x67, 77, 0xC8, 31, 0xBB, 0xCC};
    const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
    // Not a key frame; a key frame without a picture set; a set too short.
    ASSERT_EQ(0, Send(0, 0, false, Join({Nal(sps1), Nal(pps), Nal(idr)})));
    ASSERT_EQ(0, Send(0, 40, true, Join({Nal(sps1), Nal(idr)})));
    ASSERT_EQ(0, Send(0, 80, true, Join({Nal(sps1), Nal({0x68, 0xEE, 0x3C}), Nal(idr)})));
    ASSERT_TRUE(WaitFor([this] { return m_host.Frees() == 3; }));
    EXPECT_FALSE(HostCalled("onPublish"));

    ASSERT_EQ(0, Send(0, 120, true, Join({Nal(sps1), Nal(sps2), Nal(pps), Nal(idr)})));
    ASSERT_TRUE(WaitPublished());
    const std::vector<uint8_t> expected = Join({{1, 77, 0xE0 & 0xC8, 31, 0xFF, 0xE2},
                                                {0, 5},
                                                sps1,
                                                {0, 6},
                                                sps2,
                                                {1, 0, 4},
                                                pps});
    EXPECT_EQ(expected, Config(0));
    EXPECT_EQ((std::vector<uint8_t>{77, 0xC0, 31}), m_h264);
}

TEST_F(CCustomSourceTest, AacConfigurationComesFromTheFirstAdtsHeaderAndEveryHeaderIsRemoved)
{
    StartServer();
    // Audio is the reference: the stream is published by its first packet.
    ASSERT_EQ(0, Create({Video(kAvcRecord, sizeof(kAvcRecord)), Audio()}, 1));
    ASSERT_EQ(0, Send(0, 0, true, Bytes(0x11)));
    ASSERT_EQ(0, Send(1, 0, false, Adts(false, Bytes(0x33, 8))));
    // The merge takes the audio packet once the video track has one too.
    ASSERT_EQ(0, Send(0, 40, false, Bytes(0x11)));
    ASSERT_TRUE(WaitPublished());
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0x10}), Config(1));
    CTestStreamIO* sink = AttachSink();
    ASSERT_NE(nullptr, sink);
    // A player that joins begins at the next video key frame.
    ASSERT_EQ(0, Send(0, 80, true, Bytes(0x11)));
    const uint8_t* withCrc = nullptr;
    const uint8_t* withoutCrc = nullptr;
    const uint8_t* bare = nullptr;
    ASSERT_EQ(0, Send(1, 103, false, Adts(true, Bytes(0x44, 5)), &withCrc));
    ASSERT_EQ(0, Send(1, 126, false, Adts(false, Bytes(0x55, 5)), &withoutCrc));
    // Too short to carry a header with a CRC: left as it is.
    ASSERT_EQ(0, Send(1, 149, false, {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x01}, &bare));
    // A header without payload would leave an empty frame: it goes back to
    // the host at once, like any packet the source cannot take.
    // (Earlier packets may come back meanwhile from the sink: count these two.)
    const uint8_t* headerOnly[2] = {nullptr, nullptr};
    ASSERT_EQ(0, Send(1, 160, false, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}, &headerOnly[0]));
    ASSERT_EQ(0, Send(1, 170, false, {0xFF, 0xF0, 0x50, 0x80, 0x1F, 0x80, 0x7E, 0x02, 0x03}, &headerOnly[1]));
    EXPECT_EQ(1, m_host.FreesOf(headerOnly[0]));
    EXPECT_EQ(1, m_host.FreesOf(headerOnly[1]));
    ASSERT_EQ(0, Send(0, 200, false, Bytes(0x11)));
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (const SSeenChunk& chunk : sink->Seen())
            n += chunk.data == withCrc + 9 || chunk.data == withoutCrc + 7 || chunk.data == bare;
        return n == 3;
    }));
    for (const SSeenChunk& chunk : sink->Seen())
        EXPECT_TRUE(chunk.data < headerOnly[0] || chunk.data > headerOnly[0] + 7) << chunk.timeMs;
}

TEST_F(CCustomSourceTest, NothingPassesBeforeTheReferenceVideoTracksFirstKeyFrame)
{
    StartServer();
    ASSERT_EQ(0, Create({Video(kAvcRecord, sizeof(kAvcRecord)), Audio(kAacConfig, sizeof(kAacConfig))}, 0));
    ASSERT_TRUE(WaitPublished());
    CTestStreamIO* sink = AttachSink();
    ASSERT_NE(nullptr, sink);
    std::map<const uint8_t*, std::string> names;
    const uint8_t* data = nullptr;
    struct Packet {
        int32_t track;
        int64_t time;
        bool key;
    };
    const Packet packets[] = {{1, 0, false},  {0, 0, false},   {1, 20, false}, {0, 40, false}, {1, 60, false},
                              {0, 80, true},  {1, 100, false}, {0, 120, false}, {1, 140, false}};
    for (const Packet& p : packets) {
        ASSERT_EQ(0, Send(p.track, p.time, p.key, Bytes(static_cast<uint8_t>(p.track + 1)), &data));
        names[data] = (p.track == 0 ? "v" : "a") + std::to_string(p.time);
    }
    ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() >= 3 && m_host.Frees() >= 5; }));
    std::vector<std::string> order;
    for (const SSeenChunk& chunk : sink->Seen())
        order.push_back(names[chunk.data]);
    EXPECT_EQ((std::vector<std::string>{"v80", "a100", "v120"}), order);
}

TEST_F(CCustomSourceTest, AnOpenThatNeverCompletesClosesWithReason7)
{
    StartServer("inactiveTimeoutMs: 300\n");
    ASSERT_EQ(0, Create({Video(), Audio(kAacConfig, sizeof(kAacConfig))}, 1));
    const int32_t fd = m_fd;
    ASSERT_EQ(0, Send(1, 0, false, Bytes(0x22)));
    ASSERT_TRUE(WaitFor([] { return HostCalled("onStreamClose"); }));
    EXPECT_TRUE(HostCalled("onStreamClose " + std::to_string(fd) + " { 7 "));
    EXPECT_FALSE(HostCalled("onPublish"));
    EXPECT_TRUE(LogHas("access.log", "Custom source disconnected fd:" + std::to_string(fd) +
                                         ", appName: \"live\", streamName: \"custom\""));
    EXPECT_EQ(nullptr, m_server->FindByName("live", "custom"));
}

// A host that creates a source once the stop's close requests are under way
// (here: after the last of them): the source would never be asked to close,
// so it is refused as while the server exits, and nothing is left.
TEST_F(CCustomSourceTest, ASourceCreatedAfterTheStopsCloseRequestsIsRefused)
{
    StartServer();
    Stop();
    EXPECT_EQ(-11, Create({Video(kAvcRecord, sizeof(kAvcRecord))}));
    EXPECT_EQ(-1, m_fd);
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
}

TEST_F(CCustomSourceTest, AStartThatNeverRunsAnswers4WithoutHangingOrLeaking)
{
    StartServer();
    const uint32_t records = m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO);
    CThreadPool* pool = m_server->GetThreadPool();
    const int workers = pool->GetWorkerCount(INPUT_GROUP);
    ASSERT_GT(workers, 0);
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    // Whatever happens below, the workers are let go before the server stops.
    struct SLetGo {
        std::atomic<bool>& release;
        ~SLetGo() { release = true; }
    } letGo{release};
    // Two more than the workers: a worker the pool adds meanwhile finds one.
    for (int i = 0; i < workers + 2; i++) {
        CBlocker* blocker = TrackedConstruct<CBlocker>(TAVO_HERE, pool, running, release);
        blocker->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        blocker->Release();
    }
    ASSERT_TRUE(WaitFor([&] { return running.load() >= pool->GetWorkerCount(INPUT_GROUP); }));

    m_server->SetCustomSourceStartWaitMs(200);
    EXPECT_EQ(-4, Create({Video(kAvcRecord, sizeof(kAvcRecord))}));
    EXPECT_EQ(-1, m_fd);
    // The names are free again at once.
    EXPECT_EQ(nullptr, m_server->FindByName("live", "custom"));
    release = true;
    EXPECT_TRUE(WaitFor([&] {
        return m_server->GetStorageUsedCount(CServer::STORAGE_SERVER_STREAM_INFO) == records &&
               m_server->GetStorageUsedCount(CServer::STORAGE_CUSTOM_SOURCE_MAPPINGS) == 0;
    }));
    EXPECT_FALSE(HostCalled("onPublish"));
    EXPECT_FALSE(HostCalled("onStreamClose"));

    // The server goes on creating sources.
    m_server->SetCustomSourceStartWaitMs(5000);
    EXPECT_EQ(0, Create({Video(kAvcRecord, sizeof(kAvcRecord))}));
    EXPECT_GT(m_fd, 0);
}

}  // namespace

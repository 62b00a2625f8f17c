// The UDP and HTTP sinks on the real server, fed by a test source through the
// fan-out: an RTP sink sends to P, P+1, P+2 and P+3, and opens none of them
// past 65535; an HTTP sink at the end
// of its stream closes with reason 15; an RTP sink goes on while its
// receiver does not listen; every kind of sink ends on its own
// once the source left, a direct one after writing what it held; an RTMP
// player's sink writes the chunks it finds queued together, byte for byte
// what the connection gives for each, whatever the socket takes at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CSinkHttp.h"
#include "Engine/StreamIO/CSinkRt.h"
#include "Engine/StreamIO/CSinkUdp.h"
#include "Library/RTMP/RtmpMessageText.h"

namespace {

CResult TextResult(const std::string& text, int32_t code, uint32_t index = 0)
{
    CResult result;
    if (text.empty()) {
        result.InitCode(code);
        return result;
    }
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(text.size(), TAVO_HERE));
    memcpy(copy, text.data(), text.size());
    result.InitData(code, copy, static_cast<uint32_t>(text.size()));
    result.m_extra = index;
    return result;
}

std::string ChunkText(const char* prefix, const SMediaChunk& chunk)
{
    return prefix + std::to_string(chunk.m_timestampMs);
}

// RTP sink: video to destination 0, audio to 1; RTCP goodbyes at close.
class CFakeRtpContainer : public CFakeContainer {
public:
    CFakeRtpContainer() : CFakeContainer(CONTAINER_RTP_SINK) {}
    CResult write(SMediaChunk& chunk) override
    {
        if (chunk.m_kind == MEDIA_CHUNK_VIDEO)
            return TextResult(ChunkText("v", chunk), 0, UDP_SINK_VIDEO_RTP);
        if (chunk.m_kind == MEDIA_CHUNK_AUDIO)
            return TextResult(ChunkText("a", chunk), 0, UDP_SINK_AUDIO_RTP);
        return TextResult("", 2);
    }
    CResult Notify(int32_t code) override
    {
        if (code == UDP_SINK_CLOSE_VIDEO_RTCP)
            return TextResult("bye-v", 0);
        if (code == UDP_SINK_CLOSE_AUDIO_RTCP)
            return TextResult("bye-a", 0);
        return TextResult("", 0);
    }
};

// HTTP sink: a segment per chunk, the third ends the stream.
class CFakeHttpContainer : public CFakeContainer {
public:
    explicit CFakeHttpContainer(uint32_t id) : CFakeContainer(id) {}
    CResult readDemux(CBuffer) override { return TextResult("", 2); }
    CResult write(SMediaChunk& chunk) override
    {
        // Empty chunks only hand out answers; this container has none.
        if (chunk.m_kind == MEDIA_CHUNK_FLUSH)
            return TextResult("", 2);
        return TextResult(ChunkText("seg", chunk), ++m_count == 3 ? 6 : 0);
    }
    CResult Notify(int32_t) override { return TextResult("", 0); }

private:
    int m_count = 0;
};

// An HTTP sink's container that keeps each answer until its next write, as
// the DASH sinks do: the first request (stored by open) runs on the first
// empty readDemux; "CMD" makes a control event for the source.
class CAnsweringHttpContainer : public CFakeContainer {
public:
    CAnsweringHttpContainer() : CFakeContainer(CONTAINER_DASH_SINK_LIVE) {}
    CResult readDemux(CBuffer bytes) override
    {
        std::string request = m_stored;
        m_stored.clear();
        if (bytes.m_size != 0)
            request.assign(reinterpret_cast<const char*>(bytes.m_cursor), bytes.m_size);
        if (request.empty())
            return TextResult("", 2);
        m_pending = "A:" + request + ";";
        if (request == "CMD") {
            SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
            ContainerEventInit(*event);
            event->kind = KindWord(EControlEvent::kForward);
            CResult result;
            ContainerCommandResultInit(result, event);
            return result;
        }
        return TextResult("", 2);
    }
    CResult write(SMediaChunk& chunk) override
    {
        if (chunk.m_kind != MEDIA_CHUNK_FLUSH)
            m_pending += ChunkText("seg", chunk) + ";";
        std::string answer;
        answer.swap(m_pending);
        return TextResult(answer, answer.empty() ? 2 : 0);
    }
    CResult Notify(int32_t) override { return TextResult("", 0); }

    std::string m_stored = "first";
    std::string m_pending;
};

// The answering container that notes in which run of its sink (runs counts
// them) each request was taken and each chunk written.
class CRunNotingHttpContainer : public CAnsweringHttpContainer {
public:
    CResult readDemux(CBuffer bytes) override
    {
        if (bytes.m_size != 0)
            m_requestRuns.push_back(m_runs->load());
        return CAnsweringHttpContainer::readDemux(bytes);
    }
    CResult write(SMediaChunk& chunk) override
    {
        if (chunk.m_kind != MEDIA_CHUNK_FLUSH)
            m_chunkRuns.push_back(m_runs->load());
        return CAnsweringHttpContainer::write(chunk);
    }
    const std::atomic<int>* m_runs = nullptr;
    std::vector<int> m_requestRuns;
    std::vector<int> m_chunkRuns;
};

CMediaContainer* CreateSinkContainer(uint32_t id)
{
    if (id == CONTAINER_RTP_SINK)
        return TrackedConstruct<CFakeRtpContainer>(TAVO_HERE);
    if (id == CONTAINER_DASH_SINK_LIVE || id == CONTAINER_DASH_SINK_VOD)
        return TrackedConstruct<CFakeHttpContainer>(TAVO_HERE, id);
    return TrackedConstruct<CFakeContainer>(TAVO_HERE, id);
}

IMuxer* CreatePassMuxer(uint32_t id, CStreamInfo&, CBasicAllocator&, SMuxerParams&)
{
    return TrackedConstruct<CFakeMuxer>(TAVO_HERE, id);
}

const uint32_t kIds[] = {CONTAINER_RTMP_SERVER, CONTAINER_RTSP_SERVER, CONTAINER_RTP_SINK, CONTAINER_DASH_SINK_LIVE,
                         CONTAINER_DASH_SINK_VOD};

// Holds the threads that pass it until it opens.
class CGate {
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A player's container whose writes wait until the gate opens: its sink is
// caught in the middle of a run.
class CGatedContainer : public CFakeContainer {
public:
    CGatedContainer() : CFakeContainer(CONTAINER_RTMP_SERVER) {}
    CResult write(SMediaChunk& chunk) override
    {
        m_gate.Pass();
        return CFakeContainer::write(chunk);
    }
    void Open() { m_gate.Open(); }

private:
    CGate m_gate;
};

// A player's sink whose writing runs wait until the gate opens: what is
// delivered meanwhile is all queued when it next runs. It counts the
// readable and run-again events posted to it, the runs under way and the
// writing runs begun.
template <class TSink>
class CGatedSink : public TSink {
public:
    explicit CGatedSink(CServer* server) : TSink(server) {}
    CResult OnEvent(int eventKind, const SEventData* data) override
    {
        const bool writing = eventKind == RUNNABLE_EVENT_READABLE || eventKind == RUNNABLE_EVENT_WRITABLE ||
                             eventKind == RUNNABLE_EVENT_RUN_AGAIN;
        if (writing)
            m_gate.Pass();
        m_runs += writing ? 1 : 0;
        m_running += writing ? 1 : 0;
        CResult result = TSink::OnEvent(eventKind, data);
        m_running -= writing ? 1 : 0;
        return result;
    }
    CResult Schedule(int eventKind, const SEventData* data = nullptr) override
    {
        if (eventKind == RUNNABLE_EVENT_READABLE)
            m_readablePosted++;
        if (eventKind == RUNNABLE_EVENT_RUN_AGAIN)
            m_runAgainPosted++;
        return TSink::Schedule(eventKind, data);
    }
    void Open() { m_gate.Open(); }
    void Close() { m_gate.Close(); }
    std::atomic<int> m_readablePosted{0};
    std::atomic<int> m_runAgainPosted{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_runs{0};

private:
    CGate m_gate;
};
using CGatedSinkRt = CGatedSink<CSinkRt>;
using CGatedSinkHttp = CGatedSink<CSinkHttp>;

// A player's socket that takes at most cap bytes of each write (0: all it
// can) and notes what each write took.
class CCappedFile : public CFile {
public:
    explicit CCappedFile(int attached) : CFile(attached) {}
    CBuffer Write(CBuffer buffer) override
    {
        const uint32_t size = buffer.m_size;
        const uint32_t cap = m_cap.load();
        if (cap == 0 || size <= cap) {
            CBuffer left = CFile::Write(buffer);
            Note(size - left.m_size);
            return left;
        }
        CBuffer part;
        part.InitExternal(buffer.m_cursor, cap, [](void*, uintptr_t) {}, 0);
        const uint32_t taken = cap - CFile::Write(part).m_size;
        buffer.Consume(taken);
        Note(taken);
        return buffer;
    }
    std::vector<uint32_t> Writes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }
    std::atomic<uint32_t> m_cap{0};

private:
    void Note(uint32_t taken)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (taken != 0)
            m_writes.push_back(taken);
    }
    std::mutex m_mutex;
    std::vector<uint32_t> m_writes;
};

// A real RTMP server connection past its handshake, connect, createStream
// and play, the play start messages taken: what it writes next is media.
// With an allocator it writes each message whole into a buffer of its own,
// as a player's sink without a mux buffer has it.
CRTMP* PlayingRtmpConnection(CBasicAllocator* allocator)
{
    using namespace rtmpmsg;
    CRTMP* r = TrackedConstruct<CRTMP>(TAVO_HERE, CONTAINER_RTMP_SERVER);
    if (allocator != nullptr)
        r->SetAllocators(allocator, nullptr);
    const Bytes input = Concat({PlainClientHandshake(),
                                Cmd(0, {S("connect"), N(1), Obj({{"app", S("live")}, {"tcUrl", S("u")}})}),
                                Cmd(0, {S("createStream"), N(2), Null()}), Cmd(1, {S("play"), N(4), Null(), S("cam")})});
    Transcript t;
    Call(*r, input.data(), input.size(), t);
    CMediaContentInfoSource* info = AvcAacDescription();
    EXPECT_EQ(0, Released(r->SetContentInfo(info)));
    info->Release();
    Transcript played;
    Call(*r, nullptr, 0, played);
    EXPECT_EQ(uint32_t(RTMP_STATE_SENDING), CRTMPTestAccess::State(*r));
    return r;
}

// One published chunk: kind, time, key flag and its coded bytes.
struct SPublished {
    uint32_t kind;
    int64_t timeMs;
    bool key;
    Bytes data;
};

// Most of a second of a publish: key frames larger than the mux buffer and
// smaller, pictures and audio frames between them, each with bytes of its
// own so that a byte out of place shows.
std::vector<SPublished> OnePublish(size_t count)
{
    std::vector<SPublished> out;
    for (size_t i = 0; i < count; i++) {
        const bool audio = i % 3 == 2;
        const size_t size = i == 0 ? 70000 : i == count / 2 ? 30000 : audio ? 200 : 1500 + 97 * i;
        SPublished p{audio ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO, static_cast<int64_t>(i) * 20,
                     i == 0 || i == count / 2, Bytes(size)};
        for (size_t k = 0; k < size; k++)
            p.data[k] = static_cast<uint8_t>(i * 7 + k * 13 + (k >> 8));
        out.push_back(p);
    }
    return out;
}

// What the connection gives for these chunks written one at a time: what a
// player received from a sink writing each chunk's bytes on their own.
Bytes WrittenOneByOne(const std::vector<SPublished>& publish)
{
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CRTMP* r = PlayingRtmpConnection(allocator);
    Bytes wire;
    for (const SPublished& p : publish) {
        SMediaChunk chunk = SMediaChunk();
        chunk.m_kind = p.kind;
        chunk.m_mediaType = p.kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk.m_trackIndex = p.kind == MEDIA_CHUNK_AUDIO ? 1 : 0;
        chunk.m_timestampMs = chunk.m_decodeTimeMs = p.timeMs;
        chunk.m_flags = p.key ? SMediaChunk::kFlagKeyFrame : 0;
        allocator->AllocBuffer(static_cast<uint32_t>(p.data.size()), chunk.m_buffer);
        memcpy(chunk.m_buffer.m_cursor, p.data.data(), p.data.size());
        CResult res = r->write(chunk);
        EXPECT_EQ(0, res.m_code);
        wire.insert(wire.end(), res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
        res.m_buffer.Release();
    }
    DeleteMediaContainer(r);
    allocator->Release();
    return wire;
}

// RTP sink whose video chunks become two packets, as a unit larger than a
// packet does: the second comes only for an empty chunk, and a chunk with
// data in between cuts it off. The first write waits until the gate opens, so
// that the next chunks are queued behind it.
class CSplittingRtpContainer : public CGatedContainer {
public:
    CResult write(SMediaChunk& chunk) override
    {
        if (!m_opened) {
            CGatedContainer::write(chunk);
            m_opened = true;
        }
        const bool data = chunk.m_buffer.m_size != 0;
        if (data && chunk.m_kind == MEDIA_CHUNK_AUDIO)
            return TextResult(ChunkText("a", chunk), 0, UDP_SINK_AUDIO_RTP);
        if (data && chunk.m_kind == MEDIA_CHUNK_VIDEO) {
            m_rest = ChunkText("v", chunk) + "b";
            return TextResult(ChunkText("v", chunk) + "a", 3, UDP_SINK_VIDEO_RTP);
        }
        std::string rest;
        rest.swap(m_rest);
        return TextResult(rest, 2, UDP_SINK_VIDEO_RTP);
    }
    CResult Notify(int32_t) override { return TextResult("", 0); }

private:
    bool m_opened = false;
    std::string m_rest;
};

// Four UDP receivers on consecutive loopback ports.
struct SReceivers {
    int base = 0;
    int fds[4] = {-1, -1, -1, -1};
    bool Bind()
    {
        for (int attempt = 0; attempt < 50; attempt++) {
            base = 20000 + (rand() % 20000) * 2;
            bool ok = true;
            for (int i = 0; i < 4 && ok; i++) {
                fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(base + i));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ok = bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                timeval wait{10, 0};
                setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            }
            if (ok)
                return true;
            Close();
        }
        return false;
    }
    std::string Next(int i)
    {
        char block[256];
        ssize_t n = recv(fds[i], block, sizeof(block), 0);
        return n > 0 ? std::string(block, static_cast<size_t>(n)) : std::string();
    }
    void Close()
    {
        for (int& fd : fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    ~SReceivers() { Close(); }
};

class CRealTimeSinksTest : public CServerFixture {
protected:
    void TearDown() override
    {
        if (m_loop.joinable()) {
            m_server->RequestStop();
            m_loop.join();
        }
        if (m_source != nullptr)
            m_source->Release();
        if (m_stream != nullptr)
            m_stream->Release();
        for (uint32_t id : kIds) {
            SetMediaContainerCreator(id, nullptr);
            SetMuxerCreator(id, nullptr);
        }
        CServerFixture::TearDown();
    }

    void StartAndPublish(const std::string& configuration = "")
    {
        ASSERT_EQ(0, InitServer(configuration));
        // After Init: the server installs the real protocol creators there.
        for (uint32_t id : kIds) {
            SetMediaContainerCreator(id, &CreateSinkContainer);
            SetMuxerCreator(id, &CreatePassMuxer);
        }
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
        m_source = TrackedConstruct<CTestStreamIO>(TAVO_HERE, m_server);
        m_source->Bind(nullptr, CreateMediaContainer(CONTAINER_RTMP_SERVER), nullptr, CONTAINER_RTMP_SERVER);
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        m_stream->AddRef();
        ASSERT_TRUE(m_stream->SetSource(m_source, nullptr, nullptr, "live", "cam", 0, 0));
    }

    // Delivers one chunk from the source (the test thread is its worker).
    void Deliver(uint32_t kind, int64_t timeMs) { Deliver(SPublished{kind, timeMs, true, Bytes(4, 'x')}); }
    void Deliver(const SPublished& p)
    {
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        const uint32_t size = static_cast<uint32_t>(p.data.size());
        ASSERT_NE(0, m_stream->GetAllocator()->AllocBuffer(size, chunk->m_buffer));
        memcpy(chunk->m_buffer.m_cursor, p.data.data(), size);
        chunk->m_kind = p.kind;
        chunk->m_mediaType = p.kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = p.kind == MEDIA_CHUNK_AUDIO ? 1 : 0;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = p.timeMs;
        chunk->m_flags = p.key ? SMediaChunk::kFlagKeyFrame : 0;
        CResult result;
        MediaChunkResultInit(result, 0, chunk);
        m_source->DeliverChunk(result);
        result.m_buffer.Release();
    }

    // An RTP sink of the published stream sending to 127.0.0.1:port through
    // container (the audio pair at audioPort, 0: port + 2), started; keep
    // gives the test a reference of its own.
    void StartRtpSink(int port, CMediaContainer* container, bool keep, CSinkUdp** out, int audioPort = 0)
    {
        CUdpFile* destination = FileIoCreate<CUdpFile>();
        ASSERT_EQ(0, destination->Open("127.0.0.1", port, UDP_MODE_CONNECT).m_code);
        CSinkUdp* sink = TrackedConstruct<CSinkUdp>(TAVO_HERE, m_server);
        if (keep)
            sink->AddRef();
        ASSERT_TRUE(sink->Open(nullptr, destination, container, CONTAINER_RTP_SINK, 0, audioPort));
        destination->Release();
        ASSERT_TRUE(sink->AttachToStream(m_stream, STREAM_IO_OUTPUT));
        sink->Schedule(STREAM_IO_EVENT_START, nullptr);
        *out = sink;
    }

    bool ViewerCountIs(int32_t count)
    {
        return WaitFor([&] { return m_stream->GetViewerCount() == count; });
    }

    void HttpSinkEndOfStream(uint32_t id);

    // Reads what the player's end of the socket receives until it holds
    // size bytes or nothing more comes; while it waits, the sink is told
    // that its socket is writable, as a socket that took less than it was
    // given would tell it.
    Bytes Receive(int fd, size_t size, CStreamIO* sink)
    {
        Bytes got;
        int idle = 0;
        while (got.size() < size && idle < 500) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) {
                idle++;
                sink->Schedule(RUNNABLE_EVENT_WRITABLE, nullptr);
                continue;
            }
            uint8_t block[65536];
            const ssize_t n = recv(fd, block, sizeof(block), 0);
            if (n <= 0)
                break;
            idle = 0;
            got.insert(got.end(), block, block + n);
        }
        return got;
    }

    // A sink over one end of a socket pair (the other end is kept in
    // m_peers), or without a file when port is 0; started, the test holding
    // a reference of its own.
    template <class TSink, class TFile = CFile>
    TSink* StartSink(uint32_t id, int64_t vfd, int port, CMediaContainer* container = nullptr, TFile** made = nullptr)
    {
        TFile* file = nullptr;
        if (port != 0) {
            int pair[2];
            EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
            m_peers.push_back(pair[1]);
            file = FileIoCreate<TFile>(1);
            if (made != nullptr) {
                file->AddRef();
                *made = file;
            }
            EXPECT_EQ(0, file->Attach(pair[0], vfd, "127.0.0.1", port).m_code);
        }
        TSink* sink = TrackedConstruct<TSink>(TAVO_HERE, m_server);
        sink->AddRef();
        if (file == nullptr)
            sink->SetVirtualFd(vfd);
        OpenSink(sink, file, container != nullptr ? container : CreateMediaContainer(id), id);
        if (file != nullptr)
            file->Release();
        EXPECT_TRUE(sink->AttachToStream(m_stream, STREAM_IO_OUTPUT));
        sink->Schedule(STREAM_IO_EVENT_START, nullptr);
        return sink;
    }
    static void OpenSink(CSinkRt* sink, CFile* file, CMediaContainer* container, uint32_t id)
    {
        EXPECT_TRUE(sink->Open(nullptr, file, container, id));
    }
    static void OpenSink(CSinkUdp* sink, CFile* file, CMediaContainer* container, uint32_t id)
    {
        EXPECT_TRUE(sink->Open(nullptr, file, container, id, 0));
    }
    static void OpenSink(CSinkHttp* sink, CFile* file, CMediaContainer* container, uint32_t id)
    {
        EXPECT_TRUE(sink->Open(nullptr, file, container, id));
    }

    // The source leaves as a closing publisher does.
    void SourceLeaves()
    {
        m_source->AddRef();  // the running reference goes with the close
        m_source->Schedule(RUNNABLE_EVENT_END, nullptr);
        EXPECT_TRUE(WaitFor([&] { return !m_stream->HasSource(); }));
    }

    // The sink ended by itself (only the test's reference is left) with the
    // close reason of an end of stream.
    void ExpectEndedOnItsOwn(CStreamIO* sink)
    {
        EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
        EXPECT_EQ(STREAM_IO_REASON_END_OF_STREAM, sink->GetCloseReason().reason);
    }

    void StopServer()
    {
        for (int fd : m_peers)
            close(fd);
        m_peers.clear();
        m_server->RequestStop();
        m_loop.join();
    }

    std::vector<int> m_peers;

    CTestStreamIO* m_source = nullptr;
    CMediaStream* m_stream = nullptr;
    std::thread m_loop;
};

TEST_F(CRealTimeSinksTest, RtpSinkSendsVideoAndAudioToTheirPortsAndRtcpGoodbyesAtClose)
{
    StartAndPublish();
    SReceivers receivers;
    ASSERT_TRUE(receivers.Bind());
    CSinkUdp* sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartRtpSink(receivers.base, CreateMediaContainer(CONTAINER_RTP_SINK), false, &sink));
    ASSERT_TRUE(ViewerCountIs(1));

    Deliver(MEDIA_CHUNK_VIDEO, 0);
    Deliver(MEDIA_CHUNK_AUDIO, 10);
    Deliver(MEDIA_CHUNK_VIDEO, 40);
    EXPECT_EQ("v0", receivers.Next(0));
    EXPECT_EQ("v40", receivers.Next(0));
    EXPECT_EQ("a10", receivers.Next(2));

    sink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    EXPECT_EQ("bye-v", receivers.Next(1));
    EXPECT_EQ("bye-a", receivers.Next(3));
    EXPECT_TRUE(ViewerCountIs(0));
}

// A port of the RTCP or audio pair past 65535 would be cut to a low port of
// the player's host (65536 is port 0, 65537 port 1): such a file is not
// opened, the sink says which failed, and the video goes on. The audio pair
// follows the video port or, as the SETUP of a video track at 65534 hands it
// on, comes as a port of its own. The sinks at the top of the range are only
// opened: nothing is sent to ports that are not the test's.
TEST_F(CRealTimeSinksTest, RtpSinkOpensNoPortPastTheRange)
{
    StartAndPublish();
    const std::string audioError = "UDP sink audio connection error: ";
    const struct {
        const char* name;
        int destination;  // 0: the test's receivers, and the sink is started
        int audioPort;
        const char* audio;  // the end of the audio line
        bool videoRtcpError;
    } cases[] = {
        {"video at 65533", 65533, 0, "Audio OK, RTCP FAIL", false},
        {"video at 65534", 65534, 0, "Audio FAIL, RTCP FAIL", false},
        {"video at 65535", 65535, 0, "Audio FAIL, RTCP FAIL", true},
        {"audio pair at 65536", 0, 65536, "Audio FAIL, RTCP FAIL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_errorLog->Flush();
        const size_t before = ReadLog("error.log").size();
        SReceivers receivers;
        CSinkUdp* sink = nullptr;
        if (c.destination == 0) {
            ASSERT_TRUE(receivers.Bind());
            ASSERT_NO_FATAL_FAILURE(StartRtpSink(receivers.base, CreateMediaContainer(CONTAINER_RTP_SINK), false,
                                                 &sink, c.audioPort));
        } else {
            CUdpFile* destination = FileIoCreate<CUdpFile>();
            ASSERT_EQ(0, destination->Open("127.0.0.1", c.destination, UDP_MODE_CONNECT).m_code);
            sink = TrackedConstruct<CSinkUdp>(TAVO_HERE, m_server);
            EXPECT_TRUE(sink->Open(nullptr, destination, CreateMediaContainer(CONTAINER_RTP_SINK), CONTAINER_RTP_SINK,
                                   0, c.audioPort));
            destination->Release();
        }
        g_errorLog->Flush();
        const std::string log = ReadLog("error.log").substr(before);
        EXPECT_NE(std::string::npos, log.find(audioError + c.audio)) << log;
        EXPECT_EQ(log.find(audioError), log.rfind(audioError)) << "one audio line: " << log;
        EXPECT_EQ(c.videoRtcpError, log.find("UDP sink video RTCP connection error") != std::string::npos) << log;
        if (c.destination != 0) {
            sink->Release();
            continue;
        }
        ASSERT_TRUE(ViewerCountIs(1));
        Deliver(MEDIA_CHUNK_VIDEO, 0);
        Deliver(MEDIA_CHUNK_AUDIO, 10);
        Deliver(MEDIA_CHUNK_VIDEO, 40);
        EXPECT_EQ("v0", receivers.Next(0));
        EXPECT_EQ("v40", receivers.Next(0));
        sink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        EXPECT_EQ("bye-v", receivers.Next(1));
        ASSERT_TRUE(ViewerCountIs(0));
    }
}

// A datagram to a port where nothing listens yet comes back as an error on
// the sink's socket: that datagram is lost, the sink goes on and reaches the
// receiver once it listens.
TEST_F(CRealTimeSinksTest, RtpSinkGoesOnWhileItsReceiverDoesNotListen)
{
    StartAndPublish();
    SReceivers receivers;
    ASSERT_TRUE(receivers.Bind());
    close(receivers.fds[0]);
    receivers.fds[0] = -1;
    CSinkUdp* sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartRtpSink(receivers.base, CreateMediaContainer(CONTAINER_RTP_SINK), true, &sink));
    ASSERT_TRUE(ViewerCountIs(1));

    // Each video packet meets the closed port; the errors reach the sink
    // while the audio goes on.
    for (int64_t time = 0; time < 400 && !HasFailure(); time += 40) {
        Deliver(MEDIA_CHUNK_VIDEO, time);
        Deliver(MEDIA_CHUNK_AUDIO, time + 10);
        EXPECT_EQ("a" + std::to_string(time + 10), receivers.Next(2));
        PalThreadSleep(20);
    }

    receivers.fds[0] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(receivers.base));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(receivers.fds[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    timeval wait{10, 0};
    setsockopt(receivers.fds[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    Deliver(MEDIA_CHUNK_VIDEO, 400);
    EXPECT_EQ("v400", receivers.Next(0));
    EXPECT_EQ(1, m_stream->GetViewerCount());

    sink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    EXPECT_EQ("bye-v", receivers.Next(1));
    EXPECT_TRUE(ViewerCountIs(0));
    EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
    sink->Release();
    StopServer();
    // The socket stayed open: nothing says it closed.
    EXPECT_EQ(std::string::npos, ReadLog("access.log").find("closed on error"));
}

// Every packet of a chunk goes out before the next chunk is taken, also when
// chunks are waiting.
TEST_F(CRealTimeSinksTest, RtpSinkSendsEveryPacketOfAChunkBeforeTheNext)
{
    StartAndPublish();
    SReceivers receivers;
    ASSERT_TRUE(receivers.Bind());
    CSplittingRtpContainer* container = TrackedConstruct<CSplittingRtpContainer>(TAVO_HERE);
    CSinkUdp* sink = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartRtpSink(receivers.base, container, false, &sink));
    ASSERT_TRUE(ViewerCountIs(1));

    Deliver(MEDIA_CHUNK_VIDEO, 0);
    Deliver(MEDIA_CHUNK_AUDIO, 10);
    Deliver(MEDIA_CHUNK_VIDEO, 40);
    container->Open();
    for (const char* packet : {"v0a", "v0b", "v40a", "v40b"})
        EXPECT_EQ(packet, receivers.Next(0));
    EXPECT_EQ("a10", receivers.Next(2));

    sink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    EXPECT_TRUE(ViewerCountIs(0));
}

// An HTTP sink of the container id whose third segment ends the stream.
void CRealTimeSinksTest::HttpSinkEndOfStream(uint32_t id)
{
    StartAndPublish();
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    CFile* file = FileIoCreate<CFile>(1);
    const int64_t vfd = 900 + id;
    ASSERT_EQ(0, file->Attach(pair[0], vfd, "127.0.0.1", -10000).m_code);
    CSinkHttp* sink = TrackedConstruct<CSinkHttp>(TAVO_HERE, m_server);
    ASSERT_TRUE(sink->Open(nullptr, file, CreateMediaContainer(id), id));
    file->Release();
    ASSERT_TRUE(sink->AttachToStream(m_stream, STREAM_IO_OUTPUT));
    sink->Schedule(STREAM_IO_EVENT_START, nullptr);
    ASSERT_TRUE(ViewerCountIs(1));
    for (int64_t time : {0, 40, 80, 120})
        Deliver(MEDIA_CHUNK_VIDEO, time);
    ASSERT_TRUE(ViewerCountIs(0));
    ASSERT_TRUE(WaitFor([&] {
        for (const SHostCall& call : FakeHostCalls())
            if (call.m_text.find("onConnectionClose " + std::to_string(vfd) + " { 15 ") == 0)
                return true;
        return false;
    }));
    std::string received;
    char block[256];
    ssize_t n;
    while ((n = recv(pair[1], block, sizeof(block), MSG_DONTWAIT)) > 0)
        received.append(block, static_cast<size_t>(n));
    EXPECT_EQ("seg0seg40seg80", received);
    close(pair[1]);
    m_server->RequestStop();
    m_loop.join();
    EXPECT_NE(std::string::npos, ReadLog("error.log").find("HTTP Sink fd:" + std::to_string(vfd) + " EOS"));
}

TEST_F(CRealTimeSinksTest, LiveHttpSinkAtTheEndOfItsStreamClosesWithReasonFifteen)
{
    HttpSinkEndOfStream(CONTAINER_DASH_SINK_LIVE);
}

TEST_F(CRealTimeSinksTest, VodHttpSinkAtTheEndOfItsStreamClosesWithReasonFifteen)
{
    HttpSinkEndOfStream(CONTAINER_DASH_SINK_VOD);
}

// Answers leave as soon as a request is taken, without waiting for a chunk:
// the request stored by open on the sink's first run, a later one, and a
// control event that a live stream does not take.
TEST_F(CRealTimeSinksTest, HttpSinkHandsOutEachAnswerWithoutWaitingForAChunk)
{
    StartAndPublish();
    CAnsweringHttpContainer* container = TrackedConstruct<CAnsweringHttpContainer>(TAVO_HERE);
    CSinkHttp* sink = StartSink<CSinkHttp>(CONTAINER_DASH_SINK_LIVE, 941, -10000, container);
    const int peer = m_peers.back();
    ASSERT_TRUE(ViewerCountIs(1));
    const std::string first = "A:first;";
    Bytes got = Receive(peer, first.size(), sink);
    EXPECT_EQ(first, std::string(got.begin(), got.end()));
    for (const std::string request : {"GET2", "CMD"}) {
        ASSERT_EQ(static_cast<ssize_t>(request.size()), send(peer, request.data(), request.size(), 0));
        sink->Schedule(RUNNABLE_EVENT_READABLE, nullptr);
        const std::string answer = "A:" + request + ";";
        got = Receive(peer, answer.size(), sink);
        EXPECT_EQ(answer, std::string(got.begin(), got.end()));
    }
    Deliver(MEDIA_CHUNK_VIDEO, 40);
    got = Receive(peer, 6, sink);
    EXPECT_EQ("seg40;", std::string(got.begin(), got.end()));
    sink->Schedule(RUNNABLE_EVENT_END, nullptr);
    EXPECT_TRUE(ViewerCountIs(0));
    EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
    sink->Release();
    StopServer();
}

// A live DASH viewer's request that arrives while chunks are queued for it
// is taken and answered in the run that writes those chunks, its answer
// first: it does not wait for a later wake-up.
TEST_F(CRealTimeSinksTest, ADashRequestArrivingWhileChunksFlowIsAnsweredInTheSameRun)
{
    StartAndPublish();
    CRunNotingHttpContainer* container = TrackedConstruct<CRunNotingHttpContainer>(TAVO_HERE);
    CGatedSinkHttp* gated = StartSink<CGatedSinkHttp>(CONTAINER_DASH_SINK_LIVE, 942, -10000, container);
    container->m_runs = &gated->m_runs;  // its first writing run waits at the gate
    const int peer = m_peers.back();
    ASSERT_TRUE(ViewerCountIs(1));
    gated->Open();
    const std::string first = "A:first;";
    Bytes got = Receive(peer, first.size(), gated);
    EXPECT_EQ(first, std::string(got.begin(), got.end()));
    // Chunks flow while the sink is held (no run under way, the next waits
    // at the gate); the request comes among them.
    gated->Close();
    ASSERT_TRUE(WaitFor([&] { return gated->m_running == 0; }));
    Deliver(MEDIA_CHUNK_VIDEO, 40);
    const std::string request = "GET2";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(peer, request.data(), request.size(), 0));
    gated->Schedule(RUNNABLE_EVENT_READABLE, nullptr);
    Deliver(MEDIA_CHUNK_VIDEO, 80);
    // They reach the sink through its stage.
    ASSERT_TRUE(WaitFor([&] { return gated->GetInputQueue()->GetQueuedCount() == 2; }));
    gated->Open();
    const std::string expected = "A:GET2;seg40;seg80;";
    got = Receive(peer, expected.size(), gated);
    EXPECT_EQ(expected, std::string(got.begin(), got.end()));
    gated->Schedule(RUNNABLE_EVENT_END, nullptr);
    EXPECT_TRUE(ViewerCountIs(0));
    EXPECT_TRUE(WaitFor([&] { return gated->GetRefCount() == 1; }));
    ASSERT_EQ(1u, container->m_requestRuns.size());
    ASSERT_EQ(2u, container->m_chunkRuns.size());
    EXPECT_EQ(container->m_requestRuns[0], container->m_chunkRuns[0]);
    EXPECT_EQ(container->m_chunkRuns[0], container->m_chunkRuns[1]);
    gated->Release();
    StopServer();
}

// No chunk follows once the source left: every kind of viewer (a player
// linked to the source, one behind the shared RTSP stage, an RTP sink, a live
// DASH sink behind its own stage) ends on its own with reason 15 and says so
// in the access log, instead of waiting for chunks that never come.
TEST_F(CRealTimeSinksTest, EveryKindOfSinkEndsWhenTheSourceLeaves)
{
    StartAndPublish();
    std::vector<CStreamIO*> sinks = {StartSink<CSinkRt>(CONTAINER_RTMP_SERVER, 931, 1935),
                                     StartSink<CSinkRt>(CONTAINER_RTSP_SERVER, 932, 554),
                                     StartSink<CSinkUdp>(CONTAINER_RTP_SINK, 933, 0),
                                     StartSink<CSinkHttp>(CONTAINER_DASH_SINK_LIVE, 934, -10000)};
    ASSERT_TRUE(ViewerCountIs(4));
    Deliver(MEDIA_CHUNK_VIDEO, 0);
    Deliver(MEDIA_CHUNK_AUDIO, 10);
    SourceLeaves();
    for (CStreamIO* sink : sinks) {
        SCOPED_TRACE(sink->GetContainerId());
        ExpectEndedOnItsOwn(sink);
    }
    EXPECT_TRUE(ViewerCountIs(0));
    for (CStreamIO* sink : sinks)
        sink->Release();
    StopServer();
    const std::string access = ReadLog("access.log");
    for (const char* line : {"Sink fd:931 rfd:", "Sink fd:932 rfd:", "Sink fd:933 rfd:0  ", "Sink fd:934 rfd:"}) {
        const size_t at = access.find(line);
        EXPECT_TRUE(at != std::string::npos &&
                    access.find(" disconnected as the source of live/cam left\n", at) != std::string::npos)
            << line << "\n"
            << access;
    }
}

// A player caught in the middle of a run when the source leaves writes every
// chunk it holds (more than one run takes) before it ends.
TEST_F(CRealTimeSinksTest, APlayerWritesWhatItHoldsBeforeItEnds)
{
    StartAndPublish();
    CGatedContainer* container = TrackedConstruct<CGatedContainer>(TAVO_HERE);
    CSinkRt* sink = StartSink<CSinkRt>(CONTAINER_RTMP_SERVER, 941, 1935, container);
    ASSERT_TRUE(ViewerCountIs(1));
    const int chunks = 3 * 10 + 5;  // three and a half runs of liveReadCycles
    for (int i = 0; i < chunks; i++)
        Deliver(MEDIA_CHUNK_VIDEO, i * 40);
    SourceLeaves();
    EXPECT_EQ(1, m_stream->GetViewerCount());
    container->Open();
    ExpectEndedOnItsOwn(sink);
    EXPECT_EQ(static_cast<size_t>(chunks), container->WrittenKinds().size());
    sink->Release();
    StopServer();
}

// Players' sinks that find a publish's chunks queued write their bytes
// together, a write for each mux buffer they fill, and each player receives
// exactly what the connection gives for each chunk written on its own; a
// socket that takes part of a write gets the rest first and in order, while
// the other player's runs mux on the same worker threads.
TEST_F(CRealTimeSinksTest, PlayersGetTheQueuedChunksWrittenTogetherByteForByte)
{
    const uint32_t kMuxBufferSize = 32768;
    const uint32_t kWholeBatch = 0;
    const struct {
        const char* name;
        uint32_t firstCap;  // what a socket takes of the first write
        uint32_t cap;       // and of each later one (0: all it can)
    } cases[] = {
        {"the socket takes all", kWholeBatch, kWholeBatch},
        {"the socket takes half of the first write", kMuxBufferSize / 2, kWholeBatch},
        {"the socket takes 1000 bytes a write", 1000, 1000},
    };
    const std::vector<SPublished> publish = OnePublish(40);
    const Bytes expected = WrittenOneByOne(publish);
    StartAndPublish("liveReadCycles: 64\n");
    int64_t vfd = 950;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int kPlayers = 2;
        CCappedFile* files[kPlayers];
        CGatedSinkRt* sinks[kPlayers];
        int peers[kPlayers];
        for (int i = 0; i < kPlayers; i++) {
            sinks[i] = StartSink<CGatedSinkRt, CCappedFile>(CONTAINER_RTMP_SERVER, vfd++, 1935,
                                                            PlayingRtmpConnection(nullptr), &files[i]);
            peers[i] = m_peers.back();
            files[i]->m_cap = c.firstCap;
        }
        ASSERT_TRUE(ViewerCountIs(kPlayers));
        for (const SPublished& p : publish)
            Deliver(p);
        for (CGatedSinkRt* sink : sinks)
            sink->Open();
        if (c.firstCap != c.cap) {
            for (CCappedFile* file : files) {
                EXPECT_TRUE(WaitFor([&] { return !file->Writes().empty(); }));
                file->m_cap = c.cap;
            }
        }
        Bytes got[kPlayers];
        std::thread second([&] { got[1] = Receive(peers[1], expected.size(), sinks[1]); });
        got[0] = Receive(peers[0], expected.size(), sinks[0]);
        second.join();
        for (int i = 0; i < kPlayers; i++) {
            EXPECT_EQ(expected.size(), got[i].size()) << "player " << i;
            EXPECT_TRUE(got[i] == expected) << "player " << i;
            const std::vector<uint32_t> writes = files[i]->Writes();
            if (c.cap == kWholeBatch && c.firstCap == kWholeBatch) {
                // One write per mux buffer the chunks fill, not one per chunk.
                ASSERT_FALSE(writes.empty());
                EXPECT_LE(writes.size(), expected.size() / (kMuxBufferSize - 1024) + 1) << "player " << i;
                size_t small = 0;
                for (size_t w = 0; w + 1 < writes.size(); w++)
                    small += writes[w] < kMuxBufferSize - 1024 ? 1 : 0;
                EXPECT_EQ(0u, small) << "player " << i;
            }
        }
        for (CGatedSinkRt* sink : sinks)
            sink->Schedule(RUNNABLE_EVENT_END, nullptr);
        EXPECT_TRUE(ViewerCountIs(0));
        for (int i = 0; i < kPlayers; i++) {
            EXPECT_TRUE(WaitFor([&] { return sinks[i]->GetRefCount() == 1; }));
            sinks[i]->Release();
            files[i]->Release();
        }
    }
    StopServer();
}

// Small chunks (none fills the mux buffer or the socket), each with bytes
// of its own.
std::vector<SPublished> SmallPublish(size_t count)
{
    std::vector<SPublished> out = OnePublish(count);
    for (size_t i = 0; i < out.size(); i++)
        out[i].data.resize(out[i].kind == MEDIA_CHUNK_AUDIO ? 150 : 400 + 3 * i);
    return out;
}

// The hand-over between the fan-out and a player's run: chunks queued while
// the sink is held wake it once, the runs that follow drain them all and only
// a run that stopped at the per-run cap with chunks left asks for another;
// chunks queued one by one while the sink's runs go are neither lost nor
// written twice. Each player receives exactly what the connection gives for
// each chunk written on its own.
TEST_F(CRealTimeSinksTest, QueuedChunksWakeAPlayerOnceAndEveryOneIsWrittenOnce)
{
    const size_t kBurst = 40;
    const struct {
        int cycles;
        int capRuns;  // runs that stop at the cap with chunks left: ceil(40 / cycles) - 1
    } cases[] = {{1, 39}, {10, 3}, {64, 0}};
    const std::vector<SPublished> burst = SmallPublish(1 + 2 * kBurst);
    const Bytes all = WrittenOneByOne(burst);
    const size_t leadBytes = WrittenOneByOne(std::vector<SPublished>(burst.begin(), burst.begin() + 1)).size();
    const size_t burstBytes =
        WrittenOneByOne(std::vector<SPublished>(burst.begin(), burst.begin() + 1 + kBurst)).size() - leadBytes;
    StartAndPublish();
    int64_t vfd = 990;
    for (const auto& c : cases) {
        SCOPED_TRACE("liveReadCycles " + std::to_string(c.cycles));
        // Read by the sink at each run; no run is under way here.
        m_server->GetConfig()->liveReadCycles = c.cycles;
        CGatedSinkRt* sink =
            StartSink<CGatedSinkRt>(CONTAINER_RTMP_SERVER, vfd++, 1935, PlayingRtmpConnection(nullptr));
        const int peer = m_peers.back();
        ASSERT_TRUE(ViewerCountIs(1));
        sink->Open();
        Deliver(burst[0]);
        Bytes got = Receive(peer, leadBytes, sink);
        ASSERT_EQ(leadBytes, got.size());

        // A burst while the sink is held: one wake-up for all of it.
        sink->Close();
        const int postedBefore = sink->m_runAgainPosted.load();
        for (size_t i = 1; i <= kBurst; i++)
            Deliver(burst[i]);
        EXPECT_EQ(1, sink->m_runAgainPosted.load() - postedBefore);
        const int postedAtOpen = sink->m_runAgainPosted.load();
        sink->Open();
        Bytes part = Receive(peer, burstBytes, sink);
        got.insert(got.end(), part.begin(), part.end());
        ASSERT_EQ(leadBytes + burstBytes, got.size());
        // The run that wrote the last bytes has ended.
        EXPECT_TRUE(WaitFor([&] { return sink->m_running.load() == 0; }));
        EXPECT_EQ(c.capRuns, sink->m_runAgainPosted.load() - postedAtOpen);

        // Chunks one by one while runs go on another thread.
        std::thread reader([&] { part = Receive(peer, all.size() - got.size(), sink); });
        for (size_t i = 1 + kBurst; i < burst.size(); i++) {
            Deliver(burst[i]);
            if (i % 3 == 0)
                std::this_thread::yield();
        }
        reader.join();
        got.insert(got.end(), part.begin(), part.end());
        EXPECT_EQ(all.size(), got.size());
        EXPECT_TRUE(got == all);

        sink->Schedule(RUNNABLE_EVENT_END, nullptr);
        EXPECT_TRUE(ViewerCountIs(0));
        EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
        sink->Release();
    }
    StopServer();
}

// What a playing connection answers to a player's request.
Bytes AnswerOf(const Bytes& request)
{
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CRTMP* r = PlayingRtmpConnection(allocator);
    CResult res = r->readDemux(InputOf(request.data(), request.size()));
    Bytes answer;
    if (res.m_code == 4)
        answer.assign(res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
    res.m_buffer.Release();
    DeleteMediaContainer(r);
    allocator->Release();
    return answer;
}

// A player's request that arrives while chunks wait for its sink is read in
// the run its readable event brings, before those chunks are written: its
// answer comes first.
TEST_F(CRealTimeSinksTest, APlayersRequestIsAnsweredBeforeTheChunksQueuedWithIt)
{
    using namespace rtmpmsg;
    const std::vector<SPublished> publish = OnePublish(10);
    const Bytes media = WrittenOneByOne(publish);
    const size_t kFirst = 5;
    const size_t firstBytes = WrittenOneByOne(std::vector<SPublished>(publish.begin(), publish.begin() + kFirst)).size();
    StartAndPublish();
    CGatedSinkRt* sink = StartSink<CGatedSinkRt>(CONTAINER_RTMP_SERVER, 960, 1935, PlayingRtmpConnection(nullptr));
    const int peer = m_peers.back();
    ASSERT_TRUE(ViewerCountIs(1));
    // Chunks flow: the sink has run and read what the peer had sent.
    sink->Open();
    for (size_t i = 0; i < kFirst; i++)
        Deliver(publish[i]);
    EXPECT_EQ(firstBytes, Receive(peer, firstBytes, sink).size());
    sink->Close();
    Deliver(publish[kFirst]);
    const int posted = sink->m_readablePosted;
    const Bytes request = Cmd(0, {S("createStream"), N(5), Null()});
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(peer, request.data(), request.size(), 0));
    EXPECT_TRUE(WaitFor([&] { return sink->m_readablePosted > posted; }));
    for (size_t i = kFirst + 1; i < publish.size(); i++)
        Deliver(publish[i]);
    sink->Open();
    const Bytes answer = AnswerOf(request);
    ASSERT_FALSE(answer.empty());
    Bytes expected = answer;
    expected.insert(expected.end(), media.begin() + firstBytes, media.end());
    const Bytes got = Receive(peer, expected.size(), sink);
    EXPECT_EQ(ToHex(Bytes(got.begin(), got.begin() + std::min(got.size(), answer.size()))), ToHex(answer));
    EXPECT_TRUE(got == expected);
    sink->Schedule(RUNNABLE_EVENT_END, nullptr);
    EXPECT_TRUE(ViewerCountIs(0));
    EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
    sink->Release();
    StopServer();
}

// A player's request read while a media message has gone out only in part
// (its socket took a piece of the bytes) is answered once that message is
// complete: a reply in the middle of a chunk would leave the player reading
// a header out of media bytes and media bytes as a header.
TEST_F(CRealTimeSinksTest, ARequestWhileAMessageIsHalfWrittenIsAnsweredAfterThatMessage)
{
    using namespace rtmpmsg;
    const std::vector<SPublished> publish = OnePublish(10);  // first a 70000-byte key frame
    const Bytes media = WrittenOneByOne(publish);
    std::vector<size_t> messageEnds;
    for (size_t i = 1; i <= publish.size(); i++)
        messageEnds.push_back(WrittenOneByOne(std::vector<SPublished>(publish.begin(), publish.begin() + i)).size());
    const Bytes request = Cmd(0, {S("createStream"), N(5), Null()});
    const Bytes answer = AnswerOf(request);
    ASSERT_FALSE(answer.empty());
    StartAndPublish();
    CCappedFile* file = nullptr;
    CGatedSinkRt* sink =
        StartSink<CGatedSinkRt, CCappedFile>(CONTAINER_RTMP_SERVER, 970, 1935, PlayingRtmpConnection(nullptr), &file);
    const int peer = m_peers.back();
    ASSERT_TRUE(ViewerCountIs(1));
    file->m_cap = 1000;
    for (const SPublished& p : publish)
        Deliver(p);
    // The first run muxes a buffer of the key frame; the socket takes 1000
    // bytes of it.
    sink->Open();
    ASSERT_TRUE(WaitFor([&] { return !file->Writes().empty(); }));
    sink->Close();
    const int posted = sink->m_readablePosted;
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(peer, request.data(), request.size(), 0));
    EXPECT_TRUE(WaitFor([&] { return sink->m_readablePosted > posted; }));
    sink->Open();
    const Bytes got = Receive(peer, media.size() + answer.size(), sink);
    ASSERT_EQ(media.size() + answer.size(), got.size());
    // The media with the answer between two of its messages.
    size_t at = 0;
    for (size_t end : messageEnds) {
        Bytes between(media.begin(), media.begin() + static_cast<std::ptrdiff_t>(end));
        between.insert(between.end(), answer.begin(), answer.end());
        between.insert(between.end(), media.begin() + static_cast<std::ptrdiff_t>(end), media.end());
        if (between == got)
            at = end;
    }
    EXPECT_NE(0u, at) << "the answer is not between two messages but at byte "
                      << std::search(got.begin(), got.end(), answer.begin(), answer.end()) - got.begin();
    sink->Schedule(RUNNABLE_EVENT_END, nullptr);
    EXPECT_TRUE(ViewerCountIs(0));
    EXPECT_TRUE(WaitFor([&] { return sink->GetRefCount() == 1; }));
    sink->Release();
    file->Release();
    StopServer();
}

}  // namespace

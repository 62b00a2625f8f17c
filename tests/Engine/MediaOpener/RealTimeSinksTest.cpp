// The UDP and HTTP sinks on the real server, fed by a test source through the
// fan-out: an RTP sink sends to P, P+1, P+2 and P+3; an HTTP sink at the end
// of its stream closes with reason 15; an RTP sink goes on while its
// receiver does not listen; every kind of sink ends on its own
// once the source left, a direct one after writing what it held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/StreamIO/CSinkHttp.h"
#include "Engine/StreamIO/CSinkRt.h"
#include "Engine/StreamIO/CSinkUdp.h"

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
        return TextResult(ChunkText("seg", chunk), ++m_count == 3 ? 6 : 0);
    }
    CResult Notify(int32_t) override { return TextResult("", 0); }

private:
    int m_count = 0;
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

// A player's container whose writes wait until the gate opens: its sink is
// caught in the middle of a run.
class CGatedContainer : public CFakeContainer {
public:
    CGatedContainer() : CFakeContainer(CONTAINER_RTMP_SERVER) {}
    CResult write(SMediaChunk& chunk) override
    {
        std::unique_lock<std::mutex> lock(m_gateMutex);
        m_gateChanged.wait(lock, [this] { return m_open; });
        lock.unlock();
        return CFakeContainer::write(chunk);
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_open = true;
        m_gateChanged.notify_all();
    }

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_open = false;
};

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

    void StartAndPublish()
    {
        ASSERT_EQ(0, InitServer(""));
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
    void Deliver(uint32_t kind, int64_t timeMs)
    {
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        ASSERT_NE(0, m_stream->GetAllocator()->AllocBuffer(4, chunk->m_buffer));
        memset(chunk->m_buffer.m_cursor, 'x', 4);
        chunk->m_kind = kind;
        chunk->m_mediaType = kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = kind == MEDIA_CHUNK_AUDIO ? 1 : 0;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = timeMs;
        chunk->m_flags = SMediaChunk::kFlagKeyFrame;
        CResult result;
        MediaChunkResultInit(result, 0, chunk);
        m_source->DeliverChunk(result);
        result.m_buffer.Release();
    }

    // An RTP sink of the published stream sending to 127.0.0.1:port through
    // container, started; keep gives the test a reference of its own.
    void StartRtpSink(int port, CMediaContainer* container, bool keep, CSinkUdp** out)
    {
        CUdpFile* destination = FileIoCreate<CUdpFile>();
        ASSERT_EQ(0, destination->Open("127.0.0.1", port, UDP_MODE_CONNECT).m_code);
        CSinkUdp* sink = TrackedConstruct<CSinkUdp>(TAVO_HERE, m_server);
        if (keep)
            sink->AddRef();
        ASSERT_TRUE(sink->Open(nullptr, destination, container, CONTAINER_RTP_SINK, 0));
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

    // A sink over one end of a socket pair (the other end is kept in
    // m_peers), or without a file when port is 0; started, the test holding
    // a reference of its own.
    template <class TSink>
    TSink* StartSink(uint32_t id, int64_t vfd, int port, CMediaContainer* container = nullptr)
    {
        CFile* file = nullptr;
        if (port != 0) {
            int pair[2];
            EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
            m_peers.push_back(pair[1]);
            file = FileIoCreate<CFile>(1);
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

}  // namespace

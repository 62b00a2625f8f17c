// Helpers of the RTMP connection tests: a view into a CRTMP, a scripted
// clock, the collected log lines and a driver that feeds input whole or one
// byte per call and records everything the connection gives back.
#pragma once

#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AmfTestUtil.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/RTMP/RTMP.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

// The friend of CRTMP through which the tests look inside.
class CRTMPTestAccess
{
public:
    static uint32_t State(CRTMP& r) { return r.m_state; }
    static uint32_t SubState(CRTMP& r) { return r.m_subState; }
    static uint32_t PlayStart(CRTMP& r) { return r.m_playStartMs; }
    static int32_t StreamId(CRTMP& r) { return r.m_messageStreamId; }
    static std::string CommandName(CRTMP& r) { return r.m_commandName; }
    static uint32_t InChunkSize(CRTMP& r) { return r.m_inChunkSize; }
    static uint32_t OutChunkSize(CRTMP& r) { return r.m_outChunkSize; }
    static uint32_t AckWindow(CRTMP& r) { return r.m_ackWindow; }
    static uint32_t BytesReceived(CRTMP& r) { return r.m_bytesReceived; }
    static uint32_t BufferLength(CRTMP& r) { return r.m_bufferLengthMs; }
    static uint32_t PeerBandwidth(CRTMP& r) { return r.m_peerBandwidth; }
    static uint32_t PeerLimitType(CRTMP& r) { return r.m_peerLimitType; }
    static bool DigestMode(CRTMP& r) { return r.m_digestMode; }
    static const IAMF* RequestCoder(CRTMP& r) { return r.m_requestCoder; }
    static const IAMF* Amf0(CRTMP& r) { return &r.m_amf0; }
    static const IAMF* Amf3(CRTMP& r) { return &r.m_amf3; }
    static const SRtmpChunkStream* ChunkStream(CRTMP& r, uint32_t id) { return r.LookupChunkStream(id); }
    static std::vector<SRtmpChunkStream> ChunkStreams(CRTMP& r)
    {
        return std::vector<SRtmpChunkStream>(r.m_chunkStreams, r.m_chunkStreams + r.m_chunkStreamCount);
    }
    static void SetClock(CRTMP& r, uint32_t (*clock)()) { r.m_clock = clock; }
    static bool HoldsCommandAreas(CRTMP& r) { return r.m_commandArea != nullptr; }
    static void SetBufferLength(CRTMP& r, uint32_t ms) { r.m_bufferLengthMs = ms; }
    static void SetMessageStreamId(CRTMP& r, int32_t id) { r.m_messageStreamId = id; }
    static void SetStreamsInfo(CRTMP& r, IMediaContentInfo* info) { r.m_streamsInfo = info; }

    // Queues a message with a type 0 header on chunk stream csid: the body
    // goes into the output message area as the encoders put it there.
    static bool QueueMessage(CRTMP& r, uint8_t csid, uint8_t typeId, const Bytes& body)
    {
        if (!r.EnsureAreas())
            return false;
        uint8_t* h = r.m_outMessage;
        const uint32_t n = static_cast<uint32_t>(body.size());
        h[0] = csid;
        h[1] = h[2] = h[3] = 0;
        h[4] = static_cast<uint8_t>(n >> 16);
        h[5] = static_cast<uint8_t>(n >> 8);
        h[6] = static_cast<uint8_t>(n);
        h[7] = typeId;
        h[8] = h[9] = h[10] = h[11] = 0;
        std::copy(body.begin(), body.end(), h + 12);
        return r.QueueMessage(h, 12, n, nullptr);
    }
    // Appends an output node of the given kind over data (owned from here on).
    static void AppendNode(CRTMP& r, uint32_t kind, void* data, uint32_t size)
    {
        SRtmpOutputNode* node = TrackedConstruct<SRtmpOutputNode>(TAVO_HERE);
        node->kind = kind;
        node->data = static_cast<uint8_t*>(data);
        node->size = size;
        r.AppendOutput(node);
    }
    static bool QueueMessageWithoutSource(CRTMP& r) { return r.QueueMessage(nullptr, 12, 0, nullptr); }
    static bool SendSetChunkSize(CRTMP& r) { return r.SendSetChunkSize(); }
    static bool SendWindowAckSize(CRTMP& r, uint32_t size) { return r.SendWindowAckSize(size); }
    static bool SendStreamBegin(CRTMP& r, uint32_t id) { return r.SendStreamBegin(id); }
    static bool SendStreamIsRecorded(CRTMP& r, uint32_t id) { return r.SendStreamIsRecorded(id); }
    static bool SendSetBufferLength(CRTMP& r) { return r.SendSetBufferLength(); }
};

using RtmpRecordSource = TestChunkStorage;

// The code of a result whose buffer is released.
inline int32_t Released(CResult r)
{
    r.m_buffer.Release();
    return r.m_code;
}

// A clock that moves 7 ms per reading, from 1000.
inline uint32_t& FakeNow()
{
    static uint32_t now = 1000;
    return now;
}
inline uint32_t FakeClock()
{
    return FakeNow() += 7;
}

// Collects the protocol error lines and strong-assertion lines while alive.
class RtmpLogCapture
{
public:
    RtmpLogCapture()
    {
        Lines().clear();
        m_rtmp = RtmpLogSetWriter(&RtmpLogCapture::Sink);
        m_media = MediaLogSetWriter(&RtmpLogCapture::Sink);
    }
    ~RtmpLogCapture()
    {
        RtmpLogSetWriter(m_rtmp);
        MediaLogSetWriter(m_media);
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static void Sink(const char* line) { Lines().push_back(line); }
    RtmpLogWriter m_rtmp;
    MediaLogWriter m_media;
};

inline std::string ErrorLine(uint32_t line, const std::string& text)
{
    return "Error in \"Library/RTMP/RTMP.cpp\" line " + std::to_string(line) + " : " + text + "\r\n";
}

inline CBuffer InputOf(const uint8_t* p, size_t n)
{
    CBuffer b;
    b.m_data = b.m_cursor = const_cast<uint8_t*>(p);
    b.m_size = static_cast<uint32_t>(n);
    return b;
}

// "id ts delta length type stream" of a chunk stream entry.
// open() takes what it uses from the caller's buffer: tests hand it a copy.
inline CResult OpenWith(CMediaContainer& r, CBuffer input)
{
    return r.open(input);
}

inline std::string EntryText(const SRtmpChunkStream& e)
{
    return std::to_string(e.id) + " " + std::to_string(e.timestamp) + " " + std::to_string(e.delta) + " " +
           std::to_string(e.length) + " " + std::to_string(e.typeId) + " " + std::to_string(e.messageStreamId);
}

// What a connection gave back over a run of calls.
struct Transcript
{
    std::vector<Bytes> sent;  // each code 4 buffer, in order
    bool failed = false;      // a call answered code 1
    int lastCode = -1;        // the code that ended the last call
    uint32_t state = 0;
    uint32_t subState = 0;
    std::string command;      // the last command name read
    uint32_t inChunkSize = 0;
    uint32_t ackWindow = 0;
    uint32_t bufferLength = 0;
    uint32_t peerBandwidth = 0;
    uint32_t peerLimitType = 0;
    int coder = -1;           // encoding of the decoder of the last command (0, 3), -1 none
    std::vector<SRtmpChunkStream> chunkStreams;
    std::vector<std::string> log;

    Bytes AllSent() const
    {
        Bytes all;
        for (const Bytes& b : sent)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

// One call of open with the bytes, then calls without data while the
// connection has bytes to send.
inline int Call(CRTMP& r, const uint8_t* p, size_t n, Transcript& t)
{
    CResult res = OpenWith(r, InputOf(p, n));
    while (res.m_code == 4)
    {
        t.sent.emplace_back(res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
        res.m_buffer.Release();
        res = OpenWith(r, CBuffer());
    }
    res.m_buffer.Release();
    t.lastCode = res.m_code;
    if (res.m_code == 1)
        t.failed = true;
    return res.m_code;
}

// Feeds input whole or one byte per call, stopping at a failure.
inline void Feed(CRTMP& r, const Bytes& input, bool byteByByte, Transcript& t)
{
    if (!byteByByte || input.empty())
    {
        Call(r, input.data(), input.size(), t);
        return;
    }
    for (size_t i = 0; i < input.size() && !t.failed; ++i)
        Call(r, &input[i], 1, t);
}

inline void Finish(CRTMP& r, Transcript& t)
{
    t.state = CRTMPTestAccess::State(r);
    t.subState = CRTMPTestAccess::SubState(r);
    t.command = CRTMPTestAccess::CommandName(r);
    t.inChunkSize = CRTMPTestAccess::InChunkSize(r);
    t.ackWindow = CRTMPTestAccess::AckWindow(r);
    t.bufferLength = CRTMPTestAccess::BufferLength(r);
    t.peerBandwidth = CRTMPTestAccess::PeerBandwidth(r);
    t.peerLimitType = CRTMPTestAccess::PeerLimitType(r);
    if (const IAMF* coder = CRTMPTestAccess::RequestCoder(r))
        t.coder = static_cast<int>(coder->GetEncoding());
    t.chunkStreams = CRTMPTestAccess::ChunkStreams(r);
    char self[32];
    snprintf(self, sizeof(self), "%p", static_cast<void*>(&r));
    for (std::string line : RtmpLogCapture::Lines())
    {
        const size_t at = line.find(self);
        if (at != std::string::npos)
            line.replace(at, strlen(self), "<conn>");
        t.log.push_back(line);
    }
}

inline void ExpectSameTranscript(const Transcript& a, const Transcript& b, const std::string& name)
{
    EXPECT_EQ(a.sent.size(), b.sent.size()) << name;
    EXPECT_TRUE(a.AllSent() == b.AllSent()) << name;
    EXPECT_EQ(a.failed, b.failed) << name;
    EXPECT_EQ(a.lastCode, b.lastCode) << name;
    EXPECT_EQ(a.state, b.state) << name;
    EXPECT_EQ(a.subState, b.subState) << name;
    EXPECT_EQ(a.command, b.command) << name;
    EXPECT_EQ(a.inChunkSize, b.inChunkSize) << name;
    EXPECT_EQ(a.ackWindow, b.ackWindow) << name;
    EXPECT_EQ(a.bufferLength, b.bufferLength) << name;
    EXPECT_EQ(a.peerBandwidth, b.peerBandwidth) << name;
    EXPECT_EQ(a.peerLimitType, b.peerLimitType) << name;
    EXPECT_EQ(a.coder, b.coder) << name;
    ASSERT_EQ(a.chunkStreams.size(), b.chunkStreams.size()) << name;
    for (size_t i = 0; i < a.chunkStreams.size(); ++i)
        EXPECT_EQ(EntryText(a.chunkStreams[i]), EntryText(b.chunkStreams[i])) << name;
    EXPECT_EQ(a.log, b.log) << name;
}

// A plain client handshake for a server connection: C0, a C1 with a zero
// version field, and C2.
inline Bytes PlainClientHandshake()
{
    Bytes b(1 + 2 * CRTMP::kHandshakeSize, 0);
    b[0] = 3;
    for (size_t i = 9; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 31);
    return b;
}

// The server's answer for a client connection: S0, S1 and S2.
inline Bytes ServerHandshakeAnswer()
{
    Bytes b(1 + 2 * CRTMP::kHandshakeSize, 0);
    b[0] = 3;
    for (size_t i = 9; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 17);
    return b;
}

// Runs the role's connection with the given input (after a handshake when
// asked), fed whole or byte by byte, and returns what it gave back. Only
// what follows the handshake is recorded in sent.
template <class Setup>
Transcript RunConnection(uint32_t id, bool handshake, const Bytes& input, bool byteByByte, Setup setup)
{
    RtmpLogCapture capture;
    FakeNow() = 1000;
    CRTMP r(id);
    CRTMPTestAccess::SetClock(r, FakeClock);
    Transcript t;
    if (handshake)
    {
        Transcript hs;
        if (id == CONTAINER_RTMP_CLIENT)
            Call(r, nullptr, 0, hs);
        Bytes bytes = id == CONTAINER_RTMP_CLIENT ? ServerHandshakeAnswer() : PlainClientHandshake();
        Call(r, bytes.data(), bytes.size(), hs);
        EXPECT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_CONNECT));
    }
    setup(r);
    Feed(r, input, byteByByte, t);
    Finish(r, t);
    return t;
}

inline Transcript RunConnection(uint32_t id, bool handshake, const Bytes& input, bool byteByByte)
{
    return RunConnection(id, handshake, input, byteByByte, [](CRTMP&) {});
}

// Runs a case both ways, checks that both give the same, and returns the
// whole-fed transcript.
template <class Setup>
Transcript RunBothWays(uint32_t id, bool handshake, const Bytes& input, const std::string& name, Setup setup)
{
    Transcript whole = RunConnection(id, handshake, input, false, setup);
    Transcript bytes = RunConnection(id, handshake, input, true, setup);
    ExpectSameTranscript(whole, bytes, name + " (whole vs one byte per call)");
    return whole;
}

inline Transcript RunBothWays(uint32_t id, bool handshake, const Bytes& input, const std::string& name)
{
    return RunBothWays(id, handshake, input, name, [](CRTMP&) {});
}

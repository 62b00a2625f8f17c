// Protocol control in and out: acknowledgements against the peer's window,
// ping answers, Set Buffer Length, Set Peer Bandwidth, the control messages
// we send and the chunking of outgoing messages.
#include <gtest/gtest.h>

#include "RtmpTestUtil.h"

namespace {

// Shared inputs of the first test below: where both are used, the window message is joined ahead
// of the ping, so the acknowledgement it causes is queued before the ping answer.
const char* const kWindow64 = "02 00 00 00 00 00 04 05 00 00 00 00 00 00 00 40";
const char* const kPing1234 = "02 00 00 00 00 00 06 04 00 00 00 00 00 06 00 00 04 D2";

TEST(RtmpControl, AcknowledgementThenPingResponse)
{
    // Each case names a role, the raw bytes given after the handshake, and the exact hex of every
    // message the connection must send back, in order.
    const struct {
        const char* name;
        uint32_t role;
        Bytes input;
        std::vector<std::string> sent;
    } cases[] = {
        // The window is half of 64; the first byte after it passes it, at
        // 3090 bytes (3073 of handshake, 16 of window size, 1).
        {"client answers both, acknowledgement first", CONTAINER_RTMP_CLIENT, Concat({Hex(kWindow64), Hex(kPing1234)}),
         {"02 00 00 00 00 00 04 03 00 00 00 00 00 00 0C 12",
          "02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 04 D2"}},
        {"server does not answer a ping", CONTAINER_RTMP_SERVER, Concat({Hex(kWindow64), Hex(kPing1234)}),
         {"02 00 00 00 00 00 04 03 00 00 00 00 00 00 0C 12"}},
        {"client without a window only answers the ping", CONTAINER_RTMP_CLIENT, Hex(kPing1234),
         {"02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 04 D2"}},
    };
    // Each case must run without a failure, send exactly the listed messages and end on code 2,
    // the same code Drain reports once the output queue is empty.
    for (const auto& c : cases) {
        Transcript t = RunBothWays(c.role, true, c.input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        std::vector<std::string> sent;
        // Converting to hex strings makes a mismatch print readable bytes instead of raw vectors.
        for (const Bytes& b : t.sent)
            sent.push_back(ToHex(b));
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(t.lastCode, 2) << c.name;
    }
}

// Batches as they come from the socket: with a window of 5000000 an
// acknowledgement leaves each time more than 2500000 bytes arrived since the
// last one; without a window size none ever leaves.
TEST(RtmpControl, AcknowledgementWindow)
{
    // Raises the incoming chunk size so that the 2500000-byte body can arrive as one chunk, with
    // no continuation headers inside the payload.
    const Bytes setChunkSizeMax = Hex("02 00 00 00 00 00 04 01 00 00 00 00 7F FF FF FF");
    const Bytes dataHeader = Hex("05 00 00 00 26 25 A0 12 00 00 00 00"); // 2500000 bytes, dropped
    const Bytes payload(2500000, 0x11);
    // A last short message that adds too few bytes after the second acknowledgement to cause a
    // third.
    const Bytes small = Hex("05 00 00 00 00 00 0A 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Both runs feed the same four batches; only the first batch differs, by the leading window
    // message.
    for (bool window : {true, false}) {
        RtmpLogCapture capture;
        CRTMP r(CONTAINER_RTMP_SERVER);
        // The handshake gets its own transcript, so its output is not counted among the batches.
        Transcript hs;
        const Bytes handshake = PlainClientHandshake();
        Call(r, handshake.data(), handshake.size(), hs);
        const Bytes first = Concat({window ? Hex("02 00 00 00 00 00 04 05 00 00 00 00 00 4C 4B 40") : Bytes(),
                                    setChunkSizeMax, dataHeader});
        // Split as a socket might deliver: a header alone, the body alone, a second header and
        // body together, then the small message. The sent messages of each batch are kept apart.
        const Bytes batches[] = {first, payload, Concat({dataHeader, payload}), small};
        std::vector<std::vector<std::string>> sent;
        for (const Bytes& b : batches) {
            Transcript t;
            Call(r, b.data(), b.size(), t);
            EXPECT_FALSE(t.failed);
            std::vector<std::string> out;
            for (const Bytes& x : t.sent)
                out.push_back(ToHex(x));
            sent.push_back(out);
        }
        using V = std::vector<std::string>;
        if (window) {
            // The window of 5000000 is stored halved.
            EXPECT_EQ(CRTMPTestAccess::AckWindow(r), 2500000u);
            // 2503117 and 5003129 bytes received.
            EXPECT_EQ(sent, (std::vector<V>{V{}, V{"02 00 00 00 00 00 04 03 00 00 00 00 00 26 31 CD"},
                                            V{"02 00 00 00 00 00 04 03 00 00 00 00 00 4C 57 79"}, V{}}));
        } else {
            // Without a window message nothing is acknowledged, however many bytes arrive.
            EXPECT_EQ(sent, (std::vector<V>{V{}, V{}, V{}, V{}}));
        }
        // Neither run may log an assertion line.
        EXPECT_TRUE(RtmpLogCapture::Lines().empty());
    }
}

TEST(RtmpControl, SetBufferLengthTakesOnlyAWholeBody)
{
    // Each case gives the buffer length the transcript must end with; in the client case that is
    // 3000, the value reported when the message is ignored.
    const struct {
        const char* name;
        uint32_t role;
        Bytes input;
        uint32_t bufferLength;
    } cases[] = {
        {"server takes 5000", CONTAINER_RTMP_SERVER, Hex("02 00 00 00 00 00 0A 04 00 00 00 00 00 03 00 00 00 01 00 00 13 88"),
         5000},
        // A 10-byte event leaves 99 99 in bytes 8-9; a 6-byte Set Buffer
        // Length behind it must not take them.
        {"short body after a longer message", CONTAINER_RTMP_SERVER,
         Hex("02 00 00 00 00 00 0A 04 00 00 00 00 00 03 00 00 00 01 00 00 13 88 "
             "02 00 00 00 00 00 0A 04 00 00 00 00 00 06 00 00 00 01 00 00 99 99 "
             "02 00 00 00 00 00 06 04 00 00 00 00 00 03 00 00 00 01"),
         5000},
        {"client ignores it", CONTAINER_RTMP_CLIENT,
         Hex("02 00 00 00 00 00 0A 04 00 00 00 00 00 03 00 00 00 01 00 00 13 88"), 3000},
    };
    // No case may send anything in reply; only the stored buffer length may change.
    for (const auto& c : cases) {
        Transcript t = RunBothWays(c.role, true, c.input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        EXPECT_TRUE(t.sent.empty()) << c.name;
        EXPECT_EQ(t.bufferLength, c.bufferLength) << c.name;
    }
}

// Builds a Set Peer Bandwidth message by appending the caller's bandwidth and limit-type hex to a
// fixed header.
Bytes PeerBandwidth(const char* bandwidth, const char* limit)
{
    return Hex(std::string("02 00 00 00 00 00 05 06 00 00 00 00 ") + bandwidth + " " + limit);
}

TEST(RtmpControl, SetPeerBandwidthRules)
{
    const char* k1000 = "00 00 03 E8";
    const char* k2000 = "00 00 07 D0";
    const char* k3000 = "00 00 0B B8";
    const char* k500 = "00 00 01 F4";
    // Each case gives the stored bandwidth and limit type after the input; 0 and 255 are what the
    // connection reports when it took no message, as the "none" case shows.
    const struct {
        const char* name;
        Bytes input;
        uint32_t bandwidth;
        uint32_t limit;
    } cases[] = {
        {"none", Bytes(), 0, 255},
        {"hard", PeerBandwidth(k1000, "00"), 1000, 0},
        {"soft", PeerBandwidth(k1000, "01"), 1000, 1},
        {"soft above the stored value keeps it", Concat({PeerBandwidth(k1000, "00"), PeerBandwidth(k2000, "01")}), 1000, 1},
        {"soft below the stored value", Concat({PeerBandwidth(k3000, "00"), PeerBandwidth(k2000, "01")}), 2000, 1},
        {"dynamic after hard acts as hard", Concat({PeerBandwidth(k1000, "00"), PeerBandwidth(k500, "02")}), 500, 0},
        {"dynamic after soft is ignored", Concat({PeerBandwidth(k1000, "01"), PeerBandwidth(k500, "02")}), 1000, 1},
        {"dynamic first is ignored", PeerBandwidth(k500, "02"), 0, 255},
    };
    // Every case runs on a server and must reply with nothing.
    for (const auto& c : cases) {
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, true, c.input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        EXPECT_TRUE(t.sent.empty()) << c.name;
        EXPECT_EQ(t.peerBandwidth, c.bandwidth) << c.name;
        EXPECT_EQ(t.peerLimitType, c.limit) << c.name;
    }
}

// An odd window is halved by integer division: 5000001 / 2 gives 2500000, and the remainder is
// dropped.
TEST(RtmpControl, WindowSizeIsHalved)
{
    Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, true, Hex("02 00 00 00 00 00 04 05 00 00 00 00 00 4C 4B 41"),
                               "window 5000001");
    EXPECT_EQ(t.ackWindow, 2500000u);
    EXPECT_TRUE(t.sent.empty());
}

// Drains a connection's output queue: each buffer of code 4, then the code
// that ended it.
std::vector<std::string> Drain(CRTMP& r, int* endCode)
{
    std::vector<std::string> out;
    for (;;) {
        // An empty input only takes the next queued node; code 4 carries one outgoing buffer.
        CResult res = OpenWith(r, CBuffer());
        // Any other code ends the drain; its buffer is still released, so the result owns nothing
        // afterwards.
        if (res.m_code != 4) {
            *endCode = res.m_code;
            res.m_buffer.Release();
            return out;
        }
        // Copies the bytes before Release frees the buffer.
        out.push_back(ToHex(Bytes(res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size)));
        res.m_buffer.Release();
    }
}

TEST(RtmpControl, ControlMessagesWeSend)
{
    // Each case calls one sender through CRTMPTestAccess and gives the single message it must
    // queue.
    const struct {
        const char* name;
        bool (*send)(CRTMP&);
        const char* bytes;
    } cases[] = {
        {"set chunk size", [](CRTMP& r) { return CRTMPTestAccess::SendSetChunkSize(r); },
         "02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00"},
        {"window acknowledgement size", [](CRTMP& r) { return CRTMPTestAccess::SendWindowAckSize(r, 5000000); },
         "02 00 00 00 00 00 04 05 00 00 00 00 00 4C 4B 40"},
        {"stream begin", [](CRTMP& r) { return CRTMPTestAccess::SendStreamBegin(r, 1); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 00 00 00 00 01"},
        {"stream is recorded", [](CRTMP& r) { return CRTMPTestAccess::SendStreamIsRecorded(r, 1); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 04 00 00 00 01"},
        {"set buffer length", [](CRTMP& r) { return CRTMPTestAccess::SendSetBufferLength(r); },
         "02 00 00 00 00 00 0A 04 00 00 00 00 00 03 00 00 00 01 00 00 0B B8"},
    };
    for (const auto& c : cases) {
        // A server connection: it sends nothing of its own before the peer's C0.
        CRTMP r(CONTAINER_RTMP_SERVER);
        CRTMPTestAccess::SetMessageStreamId(r, 1);
        EXPECT_TRUE(c.send(r)) << c.name;
        int end = -1;
        // Exactly one buffer must come out, followed by end code 2 for the empty queue.
        EXPECT_EQ(Drain(r, &end), std::vector<std::string>{ToHex(Hex(c.bytes))}) << c.name;
        EXPECT_EQ(end, 2) << c.name;
    }
}

TEST(RtmpControl, OutgoingMessagesAreChunked)
{
    Bytes body(300);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i);
    // The full header that leads each 300-byte message; the later chunks of the same message carry
    // only the one-byte C3 header.
    const Bytes header = Hex("03 00 00 00 00 01 2C 14 00 00 00 00");
    // Slices of the body, as the expected chunks carry them.
    const auto piece = [&](size_t from, size_t n) { return Bytes(body.begin() + from, body.begin() + from + n); };

    CRTMP r(CONTAINER_RTMP_SERVER);
    // 300 bytes at 128: 12+128, 1+128, 1+44.
    ASSERT_TRUE(CRTMPTestAccess::QueueMessage(r, 3, 20, body));
    // After Set Chunk Size the outgoing size is 4096: one chunk.
    ASSERT_TRUE(CRTMPTestAccess::SendSetChunkSize(r));
    EXPECT_EQ(CRTMPTestAccess::OutChunkSize(r), 4096u);
    ASSERT_TRUE(CRTMPTestAccess::QueueMessage(r, 3, 20, body));
    // An empty body still yields a header of its own with no payload, as the last expected buffer
    // shows.
    ASSERT_TRUE(CRTMPTestAccess::QueueMessage(r, 4, 20, Bytes()));
    int end = -1;
    const std::vector<std::string> out = Drain(r, &end);
    // Messages leave in the order queued, with Set Chunk Size between the two bodies, and each
    // message comes out as one buffer however many chunks it holds.
    EXPECT_EQ(out, (std::vector<std::string>{
                       ToHex(Concat({header, piece(0, 128), Hex("C3"), piece(128, 128), Hex("C3"), piece(256, 44)})),
                       ToHex(Hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00")),
                       ToHex(Concat({header, body})),
                       ToHex(Hex("04 00 00 00 00 00 00 14 00 00 00 00")),
                   }));
    EXPECT_EQ(end, 2);

    RtmpLogCapture capture;
    // Queueing without a source buffer fails and logs one assertion line.
    EXPECT_FALSE(CRTMPTestAccess::QueueMessageWithoutSource(r));
    EXPECT_EQ(RtmpLogCapture::Lines(), std::vector<std::string>{
                                           "STRONG_ASSERT \"sourceBuffer != NULL\" failed in file "
                                           "\"Library/RTMP/RTMP.cpp\"  line 989\r\n"});
}

}  // namespace

/*
 * Drives the RTSP container one call at a time, as a server core would, and checks the exact
 * answers and result codes. RtspConnection wraps one CRTSP. It feeds bytes to open or readDemux
 * and passes the settings on once a session exists. It also turns each CResult into an Outcome
 * whose date and session id are normalised for comparison. In these tests code 4 comes with an
 * answer, 5 with an event, 0 when the container opens and 1 on refusal or end; 3 and 2 give no
 * answer and expect a further call.
 */
#include "Library/RTSP/CRTSP.h"

#include "../RTP/RtpTestUtil.h"

#include "Library/RTP/CRTP.h"
#include "Library/RTP/CRTPSource.h"
#include "Library/RTSP/DigestAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace rtptest;

namespace {

// The H.264 SPS and PPS for the test streams' avcC; MakeAvcC copies SPS bytes 1 to 3 into its
// header.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};
const char kUrl[] = "rtsp://127.0.0.1:8554/live/cam";
// The server and date header lines as they read after Normalized.
const char kDate[] = "Server: Tavo (beta-0.3.30 rev: 979)\r\nDate: D GMT";

std::string Text(const CBuffer& b)
{
    // The same null handling as BufferBytes, as text.
    return b.m_cursor ? std::string(reinterpret_cast<const char*>(b.m_cursor), b.m_size) : std::string();
}

// The date changes every second: compared as "D".
std::string Normalized(const std::string& s)
{
    // Any date of the form weekday abbreviation, comma, two-digit day, month abbreviation,
    // four-digit year, time and GMT becomes "D".
    return std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT"),
                              "Date: D GMT");
}

std::string Replace(std::string s, const std::string& from, const std::string& to)
{
    // The next search starts after the inserted text, so a replacement that contains the searched
    // text is not matched again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The same independent MD5 hex as in the digest tests, for building expected authorization
// responses.
std::string Md5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++)
    {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The comparable part of a CResult.
struct Outcome
{
    int32_t code;
    std::string answer;       // normalized, with the session id as {S}
    SContainerEvent* event;   // code 5
};

class RtspConnection
{
public:
    // The settings mirror a local peer. Port base 9000 appears as server_port=9000-9001 in UDP
    // answers, and 1400 is the packet limit that a long interleaved video unit ignores.
    explicit RtspConnection(uint32_t id = CONTAINER_RTSP_SERVER) : rtsp(new CRTSP(id))
    {
        settings = SMediaContainerSettings();
        settings.udpMaxPacketSize = 1400;
        strcpy(settings.hostName, "127.0.0.1");
        strcpy(settings.peerAddress, "127.0.0.1");
        settings.rtspUdpPortBase = 9000;
    }
    ~RtspConnection()
    {
        release();
        delete rtsp;
    }
    // Releases the previous result's buffer and resets the result, so each call holds at most one
    // result.
    void release()
    {
        if (last.m_code != 5)
            last.m_buffer.Release();
        else
            last.m_buffer.Release();
        last = CResult();
    }
    // One open call as the server core makes it: the settings, and the
    // connection's inactivity limit with them, follow the first request.
    Outcome open(const std::string& bytes, bool demux = false)
    {
        release();
        CBuffer in;
        // InitArray wraps the string's bytes without copying them; the string must outlive the
        // call.
        in.InitArray(const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        // An empty string becomes a default CBuffer, so the call gets no input at all.
        if (bytes.empty())
            in = CBuffer();
        // readDemux is used after PLAY and may leave bytes in the buffer; open must consume all of
        // them.
        last = demux ? rtsp->readDemux(in) : rtsp->open(in);
        // open takes every byte it is given.
        EXPECT_TRUE(demux || in.m_size == 0);
        // Settings and limit are handed over once, right after the first request creates a
        // session, so inactivityMs must be set before the first open.
        if (!settingsGiven && rtsp->GetSession() != nullptr)
        {
            settingsGiven = true;
            rtsp->SetSettings(settings);
            rtsp->SetInactivityLimit(inactivityMs);
        }
        return outcome();
    }
    Outcome outcome()
    {
        Outcome o{last.m_code, "", nullptr};
        // For an event the buffer's cursor is the SContainerEvent itself; the pointer stays usable
        // until the next release.
        if (last.m_code == 5)
            o.event = reinterpret_cast<SContainerEvent*>(last.m_buffer.m_cursor);
        else
            o.answer = Normalized(Text(last.m_buffer));
        const CRTSPSession* s = rtsp->GetSession();
        // Only a positive session id is replaced; an answer given while no session id exists is
        // compared as sent.
        if (s != nullptr && s->m_sessionId > 0)
            o.answer = Replace(o.answer, "Session: " + std::to_string(s->m_sessionId), "Session: {S}");
        return o;
    }
    // Requires a session; callers check GetSession first where there may be none.
    CRTSPSession& session() { return *rtsp->GetSession(); }

    CRTSP* rtsp;
    SMediaContainerSettings settings;
    int32_t inactivityMs = 30000;  // the built-in default
    bool settingsGiven = false;
    CResult last;
};

// An interleaved frame.
std::string Frame(uint8_t channel, const std::string& payload)
{
    // A '$', the channel and the payload length as two big-endian bytes; a 20-byte payload gives
    // 0x00 0x14.
    std::string f = "$";
    f += char(channel);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xFF);
    return f + payload;
}

std::string Request(const std::string& method, const std::string& url, int cseq, const std::string& headers = "")
{
    // Each header passed in must end with CRLF; the trailing CRLF closes the header block.
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::string Status(int code, const char* reason, int cseq)
{
    // The bare status answer expected for most requests: status line, CSeq and the session
    // placeholder.
    return "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) +
           "\r\nSession: {S}\r\n\r\n";
}

class RtspContainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Most tests use this two-track table: H.264 at 640x480 with a real avcC as track1, and
        // 2-channel 48 kHz AAC as track2.
        info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps, kPps), 640, 480},
                         {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}});
        videoOnly = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps, kPps), 640, 480}});
    }
    void TearDown() override
    {
        info->Release();
        videoOnly->Release();
        // No chunk may still be counted out of the storage when a test ends.
        EXPECT_EQ(0, storage.out);
    }

    // OPTIONS, DESCRIBE (with the stream attached as the server does) and
    // SETUP of both tracks with the transport given.
    void Negotiate(RtspConnection& c, const std::string& transport, IMediaContentInfo* stream)
    {
        ASSERT_EQ(4, c.open(Request("OPTIONS", kUrl, 1)).code);
        // DESCRIBE first waits with 3. Once the content info is attached, the empty call returns
        // the description with 4.
        ASSERT_EQ(3, c.open(Request("DESCRIBE", kUrl, 2)).code);
        c.rtsp->SetContentInfo(stream);
        ASSERT_EQ(4, c.open("").code);
        ASSERT_EQ(4, c.open(Request("SETUP", std::string(kUrl) + "/track1", 3, "Transport: " + transport + "\r\n")).code);
        ASSERT_EQ(4, c.open(Request("SETUP", std::string(kUrl) + "/track2", 4, "Transport: " + transport + "\r\n")).code);
    }

    CMediaContentInfoSource* info;
    CMediaContentInfoSource* videoOnly;
    TestChunkStorage storage;
    Allocator alloc;
};

// A player over TCP from OPTIONS to TEARDOWN: every answer as sent, the
// sender's start values as announced and the interleaved framing.
TEST_F(RtspContainerTest, PlayerDialogueOverTcp)
{
    RtspConnection c;
    // The allocators must be set before the sender can build packets.
    c.rtsp->SetAllocators(alloc.a, alloc.a);
    Outcome o = c.open(Request("OPTIONS", kUrl, 2));
    EXPECT_EQ(4, o.code);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: {S}\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n" +
                  std::string(kDate) + "\r\n\r\n",
              o.answer);
    const int32_t id = c.session().m_sessionId;
    EXPECT_GT(id, 0);
    // An OPTIONS as first request makes this a playing connection.
    EXPECT_EQ(RTSP_KIND_PLAYING, c.rtsp->GetKind());

    SStreamNames names;
    c.rtsp->GetStreamNames(names);
    // The path /live/cam gives application "live" and stream "cam".
    EXPECT_STREQ("live", names.appName);
    EXPECT_STREQ("cam", names.streamName);
    EXPECT_EQ(STREAM_DIRECTION_PLAY, names.direction);

    // DESCRIBE waits for the stream, then answers with its description once.
    o = c.open(Request("DESCRIBE", kUrl, 3, "Accept: application/sdp\r\n"));
    EXPECT_EQ(3, o.code);
    // Every call keeps waiting until content info is attached.
    EXPECT_EQ(3, c.open("").code);
    c.rtsp->SetContentInfo(info);
    o = c.open("");
    ASSERT_EQ(4, o.code);
    const std::string describe = o.answer;
    // The body starts after the first blank line; its size must match Content-Length.
    const size_t bodyAt = describe.find("\r\n\r\n") + 4;
    const std::string body = describe.substr(bodyAt);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: {S}\r\nContent-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + kDate + "\r\n\r\n",
              describe.substr(0, bodyAt));
    EXPECT_NE(std::string::npos, body.find("m=video 0 RTP/AVP 96"));
    EXPECT_NE(std::string::npos, body.find(std::string("a=control:") + kUrl + "/track1"));

    // Each answer announces the SSRC of the track's packets: the session id
    // for video (and for a SETUP naming no track), the id + 1 for audio.
    o = c.open(Request("SETUP", std::string(kUrl) + "/track1", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    char ssrc[16];
    // The SSRC is printed in upper-case hex without leading zeros.
    snprintf(ssrc, sizeof(ssrc), "%X", uint32_t(id));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=" +
                  std::string(ssrc) + ";mode=\"PLAY\"\r\n" + kDate + "\r\n\r\n",
              o.answer);
    // Track2 asks for no channels and gets 2-3, the pair after video.
    o = c.open(Request("SETUP", std::string(kUrl) + "/track2", 5, "Transport: RTP/AVP/TCP;unicast\r\n"));
    char audioSsrc[16];
    snprintf(audioSsrc, sizeof(audioSsrc), "%X", uint32_t(id) + 1);
    EXPECT_NE(std::string::npos, o.answer.find("interleaved=2-3;ssrc=" + std::string(audioSsrc) + ";"));
    // A SETUP of the whole URL covers both pairs, 0-3, and announces the video SSRC.
    o = c.open(Request("SETUP", kUrl, 6, "Transport: RTP/AVP/TCP;unicast\r\n"));
    EXPECT_NE(std::string::npos, o.answer.find("interleaved=0-3;ssrc=" + std::string(ssrc) + ";"));
    const CRTSPSession& s = c.session();
    EXPECT_NE(0u, s.m_videoRandom);
    EXPECT_NE(0u, s.m_audioRandom);
    // The video start sequence fits the 16-bit RTP sequence field.
    EXPECT_LE(s.m_videoRandom, 0xFFFFu);

    o = c.open(Request("PLAY", kUrl, 7, "Session: " + std::to_string(id) + "\r\nRange: npt=0.000-\r\n"));
    EXPECT_EQ(4, o.code);
    const std::string seqTime = ";seq=%u;rtptime=%u";
    char info1[200];
    // Both tracks share the random RTP time start; each has its own sequence start.
    snprintf(info1, sizeof(info1), "url=%s/track1;seq=%u;rtptime=%u,url=%s/track2;seq=%u;rtptime=%u", kUrl,
             s.m_videoRandom, s.m_rtpTimeRandom, kUrl, s.m_audioRandom, s.m_rtpTimeRandom);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nRange: npt=0.000-\r\nSession: {S}\r\nRTP-Info: " + std::string(info1) +
                  "\r\n" + kDate + "\r\n\r\n",
              o.answer);
    // No sender exists while the PLAY answer is still to go out.
    EXPECT_EQ(nullptr, c.rtsp->GetSender());
    // The answer has gone out: the next call opens the container.
    EXPECT_EQ(0, c.open("").code);
    ASSERT_NE(nullptr, c.rtsp->GetSender());
    EXPECT_EQ(uint32_t(id), c.rtsp->GetSender()->GetVideoSsrc());
    EXPECT_EQ(uint32_t(id) + 1, c.rtsp->GetSender()->GetAudioSsrc());
    EXPECT_EQ(s.m_videoRandom, c.rtsp->GetSender()->GetVideoSequence());
    EXPECT_EQ(s.m_audioRandom, c.rtsp->GetSender()->GetAudioSequence());
    EXPECT_EQ(s.m_rtpTimeRandom, c.rtsp->GetSender()->GetVideoTimeStampBase());

    // Packets go out in '$' frames on the announced channels; a video unit
    // far above the UDP packet size stays in one interleaved packet.
    struct WriteCase
    {
        uint32_t kind, mediaType;
        size_t size;
        uint8_t channel;
    };
    for (const WriteCase& w : {WriteCase{MEDIA_CHUNK_VIDEO, 0, 30000, 0}, WriteCase{MEDIA_CHUNK_AUDIO, 1, 300, 2},
                               WriteCase{MEDIA_CHUNK_SENDER_REPORT, 0, 0, 1},
                               WriteCase{MEDIA_CHUNK_SENDER_REPORT, 1, 0, 3}})
    {
        SCOPED_TRACE(w.channel);
        // Payload chunks are filled with 'A'. Sender-report chunks have no payload, and their
        // media type selects the track.
        SMediaChunk chunk = w.size ? MakeChunk(alloc.a, Bytes(w.size, 0x41), w.kind, w.mediaType, 0, 0)
                                   : EmptyChunk(w.kind);
        chunk.m_mediaType = w.mediaType;
        CResult r = c.rtsp->write(chunk);
        ASSERT_NE(nullptr, r.m_buffer.m_cursor);
        const Bytes packet = BufferBytes(r.m_buffer);
        EXPECT_EQ('$', packet[0]);
        EXPECT_EQ(w.channel, packet[1]);
        // The frame's length field equals the packet size minus the 4-byte frame header.
        EXPECT_EQ(packet.size() - 4, size_t(packet[2] << 8 | packet[3]));
        if (w.channel == 0)
        {
            // A 30000-byte unit gives 30016 bytes: 4 of framing and 12 of RTP header, with no
            // split at the 1400-byte UDP limit.
            EXPECT_EQ(w.size + 16, packet.size());
            // Bytes 6 and 7 are bytes 2 and 3 of the RTP header, the sequence number, which starts
            // at the announced value.
            EXPECT_EQ(s.m_videoRandom, uint32_t(packet[6] << 8 | packet[7]));
        }
        // Every packet carries the SSRC its SETUP announced.
        const size_t ssrcAt = w.channel % 2 == 0 ? 12 : 8;  // behind the frame header: RTP, or RTCP
        EXPECT_EQ(uint32_t(id) + (w.channel >= 2 ? 1 : 0),
                  uint32_t(packet[ssrcAt] << 24 | packet[ssrcAt + 1] << 16 | packet[ssrcAt + 2] << 8 | packet[ssrcAt + 3]));
        r.m_buffer.Release();
    }

    // Later requests come through readDemux; a player's RTCP is dropped.
    o = c.open(Frame(1, "abcd") + Request("GET_PARAMETER", kUrl, 8, "Session: " + std::to_string(id) + "\r\n"), true);
    EXPECT_EQ(3, o.code);
    o = c.open("", true);
    EXPECT_EQ(4, o.code);
    EXPECT_EQ(Status(200, "OK", 8), o.answer);
    o = c.open(Request("DESCRIBE", kUrl, 9), true);
    // A DESCRIBE after PLAY is refused with 400.
    EXPECT_EQ(Status(400, "Bad Request", 9), o.answer);
    o = c.open(Request("TEARDOWN", kUrl, 10), true);
    EXPECT_EQ(4, o.code);
    EXPECT_EQ(Status(200, "OK", 10), o.answer);
    // TEARDOWN marks the session not playing while the connection stays open.
    EXPECT_TRUE(c.session().m_notPlaying);
    // A later PLAY is answered (sent, not taken for leftover bytes).
    o = c.open(Request("PLAY", kUrl, 11), true);
    EXPECT_EQ(4, o.code);
    EXPECT_EQ(0u, o.answer.find("RTSP/1.0 200 OK\r\nCSeq: 11\r\nRange: npt=0.000-\r\n"));
    EXPECT_FALSE(c.session().m_notPlaying);
}

// Single requests and their framing on a fresh player connection: each case
// is a list of inputs; the last one gives the code and answer shown (the
// video SSRC, the session id in hexadecimal, as {V}).
TEST_F(RtspContainerTest, RequestsAndFraming)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> inputs;  // "" = call again without bytes
        int32_t code;
        std::string answer;
        int32_t inactivityMs = 30000;     // the connection's inactivity limit
    };
    const std::string u = kUrl;
    const std::string options1 = Request("OPTIONS", u, 1);
    const std::string udpSetup =
        Request("SETUP", u + "/track1", 2, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n");
    // The expected answer to udpSetup with the given time-out in seconds; the SSRC is compared as
    // {V}.
    auto udpAnswer = [](const std::string& timeout) {
        return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: {S};timeout=" + timeout +
               "\r\nTransport: RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=9000-9001;ssrc={V};"
               "mode=\"PLAY\"\r\n" +
               std::string(kDate) + "\r\n\r\n";
    };
    // "OPTION\r\n\r\n" is ten bytes without a CSeq. After a request it is refused with the last
    // CSeq, 1; as the first input it leaves no CSeq to answer with. In the size cases, 600000 +
    // 400001 = 1000001 bytes without a line end pass the 1000000-byte limit, as does a declared
    // body of 2000000. The time-outs follow the limits: 30000 ms gives 27, 8000 gives 6, 120000
    // gives 108, and 2500 or 1 give the floor of 1.
    const std::vector<Case> cases = {
        {"ten bytes after a request", {options1, "OPTION\r\n\r\n"}, 4, Status(400, "Bad Request", 1)},
        {"ten bytes first: no CSeq, no answer", {"OPTION\r\n\r\n"}, 1, ""},
        // CSeq 0 is a sequence number like any other; only a request without
        // one keeps the last.
        {"CSeq 0 first is echoed", {Request("OPTIONS", u, 0)}, 4,
         "RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: {S}\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n" +
             std::string(kDate) + "\r\n\r\n"},
        {"CSeq 0 gets its status answer", {Request("GET_PARAMETER", u, 0)}, 4, Status(200, "OK", 0)},
        {"CSeq 0 after CSeq 1", {options1, Request("GET_PARAMETER", u, 0)}, 4, Status(200, "OK", 0)},
        {"no CSeq after CSeq 0: the last stands", {Request("OPTIONS", u, 0), "GET_PARAMETER " + u + " RTSP/1.0\r\n\r\n"},
         4, Status(200, "OK", 0)},
        {"no CSeq at all: no answer", {"GET_PARAMETER " + u + " RTSP/1.0\r\n\r\n"}, 1, ""},
        {"session 0 leaves no id: the status fails", {Request("GET_PARAMETER", u, 1, "Session: 0\r\n")}, 1, ""},
        // Refused with 454 and the connection ends: nothing may follow.
        {"another session id", {options1, Request("OPTIONS", u, 2, "Session: 77\r\n")}, 1,
         Status(454, "Session Not Found", 2)},
        {"DESCRIBE with another session id", {options1, Request("DESCRIBE", u, 2, "Session: 77\r\n")}, 1,
         Status(454, "Session Not Found", 2)},
        {"a peer's answer with another session id", {options1, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 77\r\n\r\n"}, 1,
         ""},
        {"unknown methods get a plain 200", {options1, Request("RECORD", u, 2)}, 4, Status(200, "OK", 2)},
        {"SETUP without client port or TCP", {options1, Request("SETUP", u + "/track1", 2, "Transport: RTP/AVP;unicast\r\n")},
         4, Status(400, "Bad Request", 2)},
        // A pair that does not fit in the port range would be cut to another
        // port by the resolver.
        {"SETUP with a client pair past 65535", {options1, Request("SETUP", u + "/track2", 2, "Transport: RTP/AVP;unicast;client_port=99999-100000\r\n")},
         4, Status(400, "Bad Request", 2)},
        {"SETUP with a client pair ending past 65535", {options1, Request("SETUP", u + "/track2", 2, "Transport: RTP/AVP;unicast;client_port=65535-65536\r\n")},
         4, Status(400, "Bad Request", 2)},
        // Its first five digits alone would name port 10000.
        {"SETUP with a six-digit client port", {options1, Request("SETUP", u + "/track2", 2, "Transport: RTP/AVP;unicast;client_port=100000-100001\r\n")},
         4, Status(400, "Bad Request", 2)},
        {"negative Content-Length", {options1 + "SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: -5\r\n\r\n", ""},
         1, ""},
        {"Content-Length above 1000000", {"SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 2000000\r\n\r\n"},
         1, ""},
        {"1000001 bytes without a message", {std::string(600000, 'A'), std::string(400001, 'A')}, 1, ""},
        {"a request split over two reads", {options1, "GET_PARAMETER " + u, " RTSP/1.0\r\nCSeq: 2\r\n\r\n"}, 4,
         Status(200, "OK", 2)},
        {"a body not complete yet waits",
         {options1, "SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nabcd"}, 2, ""},
        {"the rest of the body completes it",
         {options1, "SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nabcd", "efghij"}, 4,
         Status(200, "OK", 2)},
        {"pipelined: the first request's own header block frames it",
         {options1 + Request("GET_PARAMETER", u, 2) + "SET_PARAMETER " + u +
              " RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nabcd",
          ""},
         4, Status(200, "OK", 2)},
        {"pipelined: the second request at the next call",
         {options1 + Request("GET_PARAMETER", u, 2) + "SET_PARAMETER " + u +
              " RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nabcd",
          "", ""},
         4, Status(200, "OK", 3)},
        {"a frame before a request is dropped", {options1, Frame(0, std::string(20, 'x')) + Request("RECORD", u, 2)},
         3, ""},
        {"then the request is answered", {options1, Frame(0, std::string(20, 'x')) + Request("RECORD", u, 2), ""},
         4, Status(200, "OK", 2)},
        {"a frame alone during negotiation opens nothing", {options1, Frame(0, "xy")}, 2, ""},
        {"a peer answer other than 200", {options1, "RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n"}, 1, ""},
        {"OPTIONS without a URL", {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, 4, Status(400, "Bad Request", 1)},
        {"PLAY before SETUP: one track, zero values", {options1, Request("PLAY", u, 2)}, 4,
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nRange: npt=0.000-\r\nSession: {S}\r\nRTP-Info: url=" + u +
             "/track1;seq=0;rtptime=0\r\n" + kDate + "\r\n\r\n"},
        {"TEARDOWN before PLAY", {options1, Request("TEARDOWN", u, 2)}, 4, Status(200, "OK", 2)},
        // A player over UDP is told the session time-out (whole seconds, a
        // margin under the limit, at least 1) that its keep-alive must keep
        // within; the interleaved answer and the statuses stay plain.
        {"UDP SETUP with the default limit of 30 s: 27 s", {options1, udpSetup}, 4, udpAnswer("27")},
        {"UDP SETUP with a limit of 8 s: 6 s", {options1, udpSetup}, 4, udpAnswer("6"), 8000},
        {"UDP SETUP with a stream's own limit of 2 minutes: 108 s", {options1, udpSetup}, 4, udpAnswer("108"), 120000},
        {"UDP SETUP with a limit of 2.5 s: 1 s", {options1, udpSetup}, 4, udpAnswer("1"), 2500},
        {"UDP SETUP with a limit of 1 ms: 1 s", {options1, udpSetup}, 4, udpAnswer("1"), 1},
        {"interleaved SETUP: no time-out", {options1, Request("SETUP", u + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")},
         4, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc={V};mode=\"PLAY\"\r\n" +
             std::string(kDate) + "\r\n\r\n", 8000},
        {"a refused UDP SETUP: the plain 400", {options1, Request("SETUP", u + "/track1", 2, "Transport: RTP/AVP;unicast\r\n")},
         4, Status(400, "Bad Request", 2), 8000},
        {"OPTIONS after a UDP SETUP: no time-out", {options1, udpSetup, Request("OPTIONS", u, 3)}, 4,
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: {S}\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n" +
             std::string(kDate) + "\r\n\r\n", 8000},
        {"GET_PARAMETER after a UDP SETUP: the plain 200", {options1, udpSetup, Request("GET_PARAMETER", u, 3)}, 4,
         Status(200, "OK", 3), 8000},
        {"ANNOUNCE after OPTIONS (a RECORD client) is refused",
         {options1, "ANNOUNCE " + u + " RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 4\r\n\r\nv=0\n"},
         4, Status(455, "Method Not Valid In This State", 2)},
    };
    // Each case runs on a fresh connection, so it starts with no session and no CSeq.
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.name);
        RtspConnection c;
        // Set before the first open, so the SetSettings step inside open passes this limit on.
        c.inactivityMs = t.inactivityMs;
        Outcome o{};
        for (const std::string& in : t.inputs)
            o = c.open(in);
        EXPECT_EQ(t.code, o.code);
        // The SSRC is the run-dependent session id in hex, so it is replaced with {V} before
        // comparing.
        if (c.rtsp->GetSession() != nullptr)
        {
            char ssrc[16];
            snprintf(ssrc, sizeof(ssrc), "%X", uint32_t(c.session().m_sessionId));
            o.answer = Replace(o.answer, std::string("ssrc=") + ssrc + ";", "ssrc={V};");
        }
        EXPECT_EQ(t.answer, o.answer);
    }
}

// The kind is fixed by the first input; announcing connections report the
// publish direction; names of 256 characters or more are left empty.
TEST_F(RtspContainerTest, KindsNamesAndUrls)
{
    struct Case
    {
        std::string first;
        int32_t kind;
        uint32_t direction;
        const char* app;
    };
    const std::string longApp(256, 'a');
    // "ANNOUNCE" without a line end does not make the connection announcing. A 256-character
    // application name leaves the names empty, while 255 characters are kept even with /cam/track2
    // behind them; a null app expects those 255 'a's.
    const std::vector<Case> cases = {
        {"ANNOUNCE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", RTSP_KIND_ANNOUNCING, STREAM_DIRECTION_PUBLISH, "live"},
        {"ANNOUNCE", RTSP_KIND_PLAYING, STREAM_DIRECTION_PLAY, ""},
        {Request("OPTIONS", "rtsp://h/" + longApp + "/cam", 1), RTSP_KIND_PLAYING, STREAM_DIRECTION_PLAY, ""},
        {Request("OPTIONS", "rtsp://h/" + longApp.substr(1) + "/cam/track2", 1), RTSP_KIND_PLAYING, STREAM_DIRECTION_PLAY,
         nullptr},
    };
    for (const Case& t : cases)
    {
        RtspConnection c;
        c.open(t.first);
        EXPECT_EQ(t.kind, c.rtsp->GetKind());
        SStreamNames names = SStreamNames();
        c.rtsp->GetStreamNames(names);
        // The direction is checked only when a URL was parsed.
        if (c.session().m_url != nullptr)
        {
            EXPECT_EQ(t.direction, names.direction);
        }
        EXPECT_EQ(t.app ? std::string(t.app) : std::string(255, 'a'), names.appName);
    }
    // The URL without its track; a buffer too small is left untouched.
    RtspConnection c;
    // A SETUP of track1 as first request still records the URL; GetUrl returns it without the
    // track part.
    c.open(Request("SETUP", std::string(kUrl) + "/track1", 1));
    char url[64];
    ASSERT_EQ(0, c.rtsp->GetUrl(url, sizeof(url)).m_code);
    EXPECT_STREQ(kUrl, url);
    char small[8] = "keep";
    // Eight bytes cannot hold the URL, so the call returns 1 and leaves "keep".
    EXPECT_EQ(1, c.rtsp->GetUrl(small, sizeof(small)).m_code);
    EXPECT_STREQ("keep", small);
    // A connection with no request has no URL.
    EXPECT_EQ(1, RtspConnection().rtsp->GetUrl(url, sizeof(url)).m_code);
}

// PLAY over UDP hands the server a sink request; the stream goes to the
// peer whatever destination the SETUP names; TEARDOWN stops it.
TEST_F(RtspContainerTest, PlayOverUdp)
{
    RtspConnection c;
    // The destination parameter names another host, yet the session keeps the peer address from
    // the settings.
    Negotiate(c, "RTP/AVP;unicast;client_port=5000-5001;destination=192.0.2.1", info);
    CRTSPSession& s = c.session();
    EXPECT_TRUE(s.m_udpTransport);
    EXPECT_STREQ("127.0.0.1", s.m_destination);
    EXPECT_EQ(5000, s.m_clientRtpPort);

    // Track 2 over UDP: its client port is answered and kept for the audio
    // track, with the audio SSRC.
    Outcome o = c.open(Request("SETUP", std::string(kUrl) + "/track2", 5, "Transport: RTP/AVP;unicast;client_port=6000-6001\r\n"));
    char ssrc[16];
    snprintf(ssrc, sizeof(ssrc), "%X", uint32_t(s.m_sessionId) + 1);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: {S};timeout=27\r\nTransport: "
              "RTP/AVP/UDP;unicast;client_port=6000-6001;server_port=9000-9001;ssrc=" +
                  std::string(ssrc) + ";mode=\"PLAY\"\r\n" + kDate + "\r\n\r\n",
              o.answer);
    // The video port from the first SETUP stays in m_clientRtpPort; the audio port is held apart.
    EXPECT_EQ(5000, s.m_clientRtpPort);

    o = c.open(Request("PLAY", kUrl, 6));
    ASSERT_EQ(5, o.code);
    // PLAY over UDP returns event 5 instead of an answer. The request carries the peer, both
    // ports, the names, the session id and the start values the server needs to open the sink.
    ASSERT_EQ(KindWord(EContainerCommand::kRtpOverUdp), o.event->kind);
    const SRtpUdpSinkRequest* r = dynamic_cast<SRtpUdpSinkRequest*>(o.event->object);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("127.0.0.1", r->destination);
    EXPECT_EQ(5000, r->videoPort);
    EXPECT_EQ(6000, r->audioPort);
    EXPECT_EQ(9000, r->serverPort);
    EXPECT_STREQ("live", r->application);
    EXPECT_STREQ("cam", r->stream);
    EXPECT_EQ(s.m_sessionId, r->sessionId);
    EXPECT_EQ(s.m_audioRandom, r->audioSequence);
    EXPECT_EQ(s.m_videoRandom, r->videoSequence);
    EXPECT_EQ(s.m_rtpTimeRandom, r->rtpTime);
    // buffers[0] holds the PLAY answer. buffers[1] holds a 404 with the raw session id, so its
    // expectation substitutes the id itself.
    EXPECT_EQ(0u, Normalized(Text(o.event->buffers[0])).find("RTSP/1.0 200 OK\r\nCSeq: 6\r\nRange: npt=0.000-\r\n"));
    EXPECT_EQ(Replace(Status(404, "Not Found", 6), "{S}", std::to_string(s.m_sessionId)), Text(o.event->buffers[1]));
    // The connection only hands over the sink request; it builds no sender of its own.
    EXPECT_EQ(nullptr, c.rtsp->GetSender());  // the RTSP connection itself sends nothing

    o = c.open(Request("PLAY", kUrl, 7));
    // A second PLAY while the sink runs gets 405.
    EXPECT_EQ(Status(405, "Method Not Allowed", 7), o.answer);
    o = c.open(Request("TEARDOWN", kUrl, 8));
    ASSERT_EQ(5, o.code);
    EXPECT_EQ(KindWord(EContainerCommand::kRtpRelease), o.event->kind);
    // The release event gives the session id and the server port 9000.
    EXPECT_EQ(uint32_t(s.m_sessionId), o.event->values[0]);
    EXPECT_EQ(9000u, o.event->values[1]);
    EXPECT_EQ(Replace(Status(200, "OK", 8), "{S}", std::to_string(s.m_sessionId)), Text(o.event->buffers[0]));
    // After TEARDOWN a new PLAY starts a sink again.
    EXPECT_EQ(5, c.open(Request("PLAY", kUrl, 9)).code);

    // Two sessions at once differ in id and start values.
    RtspConnection d;
    Negotiate(d, "RTP/AVP;unicast;client_port=5000-5001", info);
    EXPECT_NE(s.m_sessionId, d.session().m_sessionId);
    // The start values are drawn per session; the test only requires that not all three match.
    EXPECT_FALSE(s.m_videoRandom == d.session().m_videoRandom && s.m_audioRandom == d.session().m_audioRandom &&
                 s.m_rtpTimeRandom == d.session().m_rtpTimeRandom);
}

// Each track over UDP goes to the client ports of its own SETUP, whatever
// the order and spacing of the pairs; a SETUP naming no track gives the
// video pair and the audio track the pair after it. Every answer announces
// the SSRC that the sender takes for the track.
TEST_F(RtspContainerTest, UdpPortsPerTrack)
{
    struct Setup
    {
        int track;  // 0: none named
        int port;
    };
    struct Case
    {
        const char* name;
        std::vector<Setup> setups;
        // The ports expected both from GetUdpTarget and in the sink request.
        int32_t video, audio;
    };
    // A video SETUP alone, or a SETUP naming no track, gives audio the video port + 2, here 5002.
    // A SETUP naming no track after track2 resets audio to that default, while a track2 SETUP
    // after it sets its own pair.
    const std::vector<Case> cases = {
        {"adjacent pairs", {{1, 5000}, {2, 5002}}, 5000, 5002},
        {"pairs apart", {{1, 39092}, {2, 39096}}, 39092, 39096},
        {"audio set up before video", {{2, 7000}, {1, 5000}}, 5000, 7000},
        {"video only", {{1, 5000}}, 5000, 5002},
        {"no track named", {{0, 5000}}, 5000, 5002},
        {"no track named after track 2", {{2, 7000}, {0, 5000}}, 5000, 5002},
        {"track 2 after no track named", {{0, 5000}, {2, 7000}}, 5000, 7000},
    };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.name);
        RtspConnection c;
        ASSERT_EQ(4, c.open(Request("OPTIONS", kUrl, 1)).code);
        ASSERT_EQ(3, c.open(Request("DESCRIBE", kUrl, 2)).code);
        c.rtsp->SetContentInfo(info);
        ASSERT_EQ(4, c.open("").code);
        // Video packets use this id as SSRC and audio packets use id + 1.
        const uint32_t id = uint32_t(c.session().m_sessionId);
        int cseq = 3;
        for (const Setup& setup : t.setups)
        {
            const std::string url = setup.track == 0 ? kUrl : std::string(kUrl) + "/track" + std::to_string(setup.track);
            const std::string pair = std::to_string(setup.port) + "-" + std::to_string(setup.port + 1);
            Outcome o = c.open(Request("SETUP", url, cseq++, "Transport: RTP/AVP;unicast;client_port=" + pair + "\r\n"));
            char ssrc[16];
            // Only a track2 SETUP announces id + 1; a SETUP naming no track announces the video
            // SSRC.
            snprintf(ssrc, sizeof(ssrc), "%X", setup.track == 2 ? id + 1 : id);
            EXPECT_NE(std::string::npos, o.answer.find("client_port=" + pair + ";server_port=9000-9001;ssrc=" +
                                                       std::string(ssrc) + ";"))
                << o.answer;
        }
        char destination[17];
        int32_t video = 0, audio = 0;
        // GetUdpTarget reports the same ports that PLAY then puts into the sink request.
        EXPECT_TRUE(c.session().GetUdpTarget(destination, &video, &audio));
        EXPECT_EQ(t.video, video);
        EXPECT_EQ(t.audio, audio);
        Outcome o = c.open(Request("PLAY", kUrl, cseq));
        ASSERT_EQ(5, o.code);
        const SRtpUdpSinkRequest* r = dynamic_cast<SRtpUdpSinkRequest*>(o.event->object);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(t.video, r->videoPort);
        EXPECT_EQ(t.audio, r->audioPort);
    }
}

// A player's first request with CSeq 0, a DESCRIBE that waits for the
// stream, is answered with that CSeq.
TEST_F(RtspContainerTest, DescribeWithCSeqZero)
{
    RtspConnection c;
    // Without content info the DESCRIBE waits, yet its CSeq 0 must be kept for the later answer.
    ASSERT_EQ(3, c.open(Request("DESCRIBE", kUrl, 0)).code);
    c.rtsp->SetContentInfo(info);
    Outcome o = c.open("");
    EXPECT_EQ(4, o.code);
    EXPECT_EQ(0u, o.answer.find("RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: {S}\r\nContent-Type: application/sdp\r\n"))
        << o.answer;
}

// The answer owed when the server closes a player's connection: a refusal
// for a request still waiting for its answer, and nothing else: never a 200
// on a closing connection, whatever was asked before.
TEST_F(RtspContainerTest, ReportErrorAnswers)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> inputs;
        int32_t reason;
        int32_t code;
        std::string answer;
    };
    const std::string u = kUrl;
    const std::string options1 = Request("OPTIONS", u, 1);
    const std::string setup2 = Request("SETUP", u, 2, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    // Only a pending request gets an answer. Reason 2 after OPTIONS or PLAY, and reason 19 while a
    // DESCRIBE waits, give a 404 with code 4 for the last CSeq. Every other case gives code 0 and
    // no bytes.
    const std::vector<Case> cases = {
        {"no such stream after OPTIONS", {options1}, 2, 4, Status(404, "Not Found", 1)},
        {"no such stream after PLAY", {options1, setup2, Request("PLAY", u, 3)}, 2, 4, Status(404, "Not Found", 3)},
        {"a DESCRIBE waiting for its description", {options1, Request("DESCRIBE", u, 2)}, 19, 4,
         Status(404, "Not Found", 2)},
        {"closed after OPTIONS", {options1}, 19, 0, ""},
        {"closed after SETUP", {options1, setup2}, 1, 0, ""},
        {"closed after TEARDOWN", {options1, Request("TEARDOWN", u, 2)}, 19, 0, ""},
        {"closed after a 400", {options1, Request("SETUP", u, 2, "Transport: RTP/AVP;unicast\r\n")}, 19, 0, ""},
        {"closed after a refused session id", {options1, Request("DESCRIBE", u, 2, "Session: 77\r\n")}, 19, 0, ""},
        {"closed while playing", {options1, setup2, Request("PLAY", u, 3)}, 19, 0, ""},
    };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.name);
        RtspConnection c;
        for (const std::string& in : t.inputs)
            c.open(in);
        // The last input's result is released first, so ReportError's result can be held in last
        // and read through outcome.
        c.release();
        c.last = c.rtsp->ReportError(t.reason);
        Outcome o = c.outcome();
        EXPECT_EQ(t.code, o.code);
        EXPECT_EQ(t.answer, o.answer);
    }
    // A connection without any request owes nothing, even for reason 2.
    EXPECT_EQ(0, RtspConnection().rtsp->ReportError(2).m_code);
}

class RtspDigestTest : public RtspContainerTest
{
protected:
    void SetUp() override
    {
        RtspContainerTest::SetUp();
        dir = MakeTestTempDir("rtsp_digest");
        ASSERT_FALSE(dir.empty());
        file = dir + "/users";
        // The users file holds alice in the fixture's realm with the hash of her password
        // "secret"; loading it turns authentication on.
        std::ofstream(file) << "# users\r\nalice@tavo: " << Md5("alice:tavo:secret") << "\r\n";
        DigestAuthInit(file.c_str(), "tavo");
        ASSERT_TRUE(DigestAuthIsEnabled());
    }
    void TearDown() override
    {
        DigestAuthDeinit();
        RemoveTestTempPath(dir);
        RtspContainerTest::TearDown();
    }
    // The request with alice's response for the connection's nonce.
    std::string Signed(RtspConnection& c, const std::string& method, int cseq, const std::string& password)
    {
        // The nonce the connection issued; m_nonce must already exist, so this is only called once
        // the connection has a session.
        const std::string nonce = c.session().m_nonce->m_nonce;
        // The same hash chain as in the digest tests, with the full URL as the uri.
        const std::string response =
            Md5(Md5("alice:tavo:" + password) + ":" + nonce + ":" + Md5(method + ":" + std::string(kUrl)));
        return Request(method, kUrl, cseq,
                       "Authorization: Digest username=\"alice\", realm=\"tavo\", nonce=\"" + nonce + "\", uri=\"" +
                           kUrl + "\", response=\"" + response + "\"\r\n");
    }
    RtspConnection Authed()
    {
        RtspConnection c;
        c.settings.rtspAuthEnabled = 1;
        return c;
    }
    std::string dir, file;
};

TEST_F(RtspDigestTest, ChallengeThenVerify)
{
    struct Case
    {
        const char* name;
        // Second request (after OPTIONS, which is never checked), third request.
        std::string secondMethod;
        std::string thirdPassword;  // "" = no credentials
        int32_t thirdCode;
    };
    const std::vector<Case> cases = {
        {"right credentials", "DESCRIBE", "secret", 3},
        {"wrong password", "DESCRIBE", "Secret", 1},
        {"no credentials", "DESCRIBE", "", 1},
        // A player's ANNOUNCE is challenged and authorises nothing.
        {"bogus ANNOUNCE first", "ANNOUNCE", "", 1},
    };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.name);
        RtspConnection c;
        c.settings.rtspAuthEnabled = 1;
        EXPECT_EQ(4, c.open(Request("OPTIONS", kUrl, 1)).code);
        // The ANNOUNCE carries a description but no credentials.
        std::string second = t.secondMethod == "ANNOUNCE"
                                 ? "ANNOUNCE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nv=0\n"
                                 : Signed(c, t.secondMethod, 2, "secret");
        // The first checked request is challenged even with good credentials.
        Outcome o = c.open(second);
        EXPECT_EQ(4, o.code);
        EXPECT_EQ(0u, o.answer.find("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"tavo\", nonce=\"" +
                                    std::string(c.session().m_nonce->m_nonce) + "\""));
        EXPECT_NE(std::string::npos, o.answer.find("\r\nCSeq: 2\r\nSession: {S}\r\n\r\n"));
        const std::string third = t.thirdPassword.empty() ? Request("DESCRIBE", kUrl, 3)
                                                          : Signed(c, "DESCRIBE", 3, t.thirdPassword);
        o = c.open(third);
        // Code 3 means accepted: the DESCRIBE then waits for the stream. Code 1 is a second 401
        // that ends the connection.
        EXPECT_EQ(t.thirdCode, o.code);
        if (t.thirdCode == 1)
        {
            EXPECT_EQ(0u, o.answer.find("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest"));
            // The refusal ends the connection: nothing follows it.
            c.release();
            c.last = c.rtsp->ReportError(19);
            EXPECT_EQ("", c.outcome().answer);
        }
        // Only accepted credentials mark the session authorised.
        EXPECT_EQ(t.thirdCode == 3, c.session().m_authorized);
    }

    // Without the stream's setting nothing is checked; a publisher's
    // ANNOUNCE is never challenged.
    RtspConnection plain;
    plain.open(Request("OPTIONS", kUrl, 1));
    // Without rtspAuthEnabled the DESCRIBE is not challenged; it waits for the stream with 3.
    EXPECT_EQ(3, plain.open(Request("DESCRIBE", kUrl, 2)).code);
    RtspConnection publisher;
    publisher.settings.rtspAuthEnabled = 1;
    publisher.open("ANNOUNCE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_TRUE(publisher.session().m_authorized);
    // The authorised publisher's next request is not refused.
    EXPECT_NE(1, publisher.open(Request("SET_PARAMETER", kUrl, 2)).code);
}

// Publishing: ANNOUNCE is answered with 200 and the reverse PLAY in one
// write; the client side answers that PLAY and opens for sending.
TEST_F(RtspContainerTest, AnnounceAndPushHandshake)
{
    RtspConnection client(CONTAINER_RTSP_CLIENT);
    client.rtsp->SetSettings(client.settings);
    client.settingsGiven = true;
    client.rtsp->SetAllocators(alloc.a, alloc.a);
    const std::string pushUrl = "rtspt://127.0.0.1:8554/live/cam2";
    // With the rtspt scheme, the ANNOUNCE offers RTP/AVP/TCP.
    EXPECT_EQ(0, client.rtsp->SetClientUrl(pushUrl.c_str(), uint32_t(pushUrl.size())).m_code);
    EXPECT_EQ(RTSP_KIND_CLIENT, client.rtsp->GetKind());
    // StartClient returns 1 while no content info is attached.
    EXPECT_EQ(1, client.rtsp->StartClient().m_code);  // nothing to announce yet
    client.rtsp->SetContentInfo(info);
    client.release();
    // The ANNOUNCE is kept in last so its buffer stays valid while it is read.
    client.last = client.rtsp->StartClient();
    ASSERT_EQ(4, client.last.m_code);
    const std::string announce = Text(client.last.m_buffer);
    const int32_t clientSession = client.session().m_sessionId;
    EXPECT_EQ(0u, announce.find("ANNOUNCE " + pushUrl + " RTSP/1.0\r\nCSeq: 1\r\nSession: " +
                                std::to_string(clientSession) + "\r\nContent-Type: application/sdp\r\nContent-Length: "));
    EXPECT_NE(std::string::npos, announce.find("RTP/AVP/TCP"));
    client.release();
    EXPECT_EQ(1, client.rtsp->StartClient().m_code);  // the description goes out once

    RtspConnection server;
    server.rtsp->SetAllocators(alloc.a, alloc.a);
    Outcome o = server.open(announce);
    ASSERT_EQ(4, o.code);
    EXPECT_EQ(RTSP_KIND_ANNOUNCING, server.rtsp->GetKind());
    // The server takes over the session id sent in the client's ANNOUNCE.
    EXPECT_EQ(clientSession, server.session().m_sessionId);
    const std::string reply = Text(server.last.m_buffer);
    // The 200 and the reverse PLAY go out in one buffer; the PLAY takes the next CSeq, 2, and
    // names the announced URL.
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: " + std::to_string(clientSession) + "\r\n\r\nPLAY " + pushUrl +
                  " RTSP/1.0\r\nCSeq: 2\r\nSession: " + std::to_string(clientSession) + "\r\n\r\n",
              reply);
    EXPECT_EQ(RTSP_STATE_REVERSE_PLAY_SENT, server.session().m_state);
    SStreamNames names;
    server.rtsp->GetStreamNames(names);
    EXPECT_STREQ("cam2", names.streamName);
    EXPECT_EQ(STREAM_DIRECTION_PUBLISH, names.direction);

    // The client: the 200 means wait, the PLAY is answered, then it opens.
    EXPECT_EQ(3, client.open(reply).code);
    o = client.open("");
    ASSERT_EQ(4, o.code);
    const std::string playAnswer = Text(client.last.m_buffer);
    EXPECT_EQ(0u, playAnswer.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\nRange: npt=0.000-\r\nSession: "));
    // The third call opens the client with 0 and creates its sender.
    EXPECT_EQ(0, client.open("").code);
    EXPECT_NE(nullptr, client.rtsp->GetSender());

    // The publisher's answer opens the receiver with the bytes behind it.
    o = server.open(playAnswer + Frame(0, ""));
    EXPECT_EQ(0, o.code);
    ASSERT_NE(nullptr, server.rtsp->GetReceiver());
    // The decoder configuration comes from the avcC in the announced description.
    EXPECT_TRUE(server.rtsp->GetReceiver()->HasDecoderConfig());
    CStreamInfo* announced = server.rtsp->GetStreamInfo();
    ASSERT_NE(nullptr, announced);
    // Both announced tracks are listed; GetStreamInfo returns a reference that the test releases.
    EXPECT_EQ(2u, dynamic_cast<IMediaContentInfo*>(announced)->GetStreamsNumber());
    announced->Release();

    // Without a decoder configuration yet, a receiver holding more packets
    // asks to be called again.
    CMediaContentInfoSource* bare = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}, 640, 480}});
    RtspConnection pusher(CONTAINER_RTSP_CLIENT);
    pusher.rtsp->SetClientUrl(pushUrl.c_str(), uint32_t(pushUrl.size()));
    pusher.rtsp->SetContentInfo(bare);
    pusher.last = pusher.rtsp->StartClient();
    RtspConnection waiting;
    waiting.rtsp->SetAllocators(alloc.a, alloc.a);
    waiting.open(Text(pusher.last.m_buffer));
    ASSERT_EQ(4, waiting.last.m_code);
    // The PLAY answer alone creates the receiver and returns 2.
    EXPECT_EQ(2, waiting.open("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n").code);
    ASSERT_NE(nullptr, waiting.rtsp->GetReceiver());
    EXPECT_FALSE(waiting.rtsp->GetReceiver()->HasDecoderConfig());
    // One 14-byte RTP packet, framed three times on channel 0.
    const std::string rtp = std::string("\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x41\x01", 14);
    EXPECT_EQ(3, waiting.open(Frame(0, rtp) + Frame(0, rtp) + Frame(0, rtp)).code);
    EXPECT_EQ(3, waiting.open("").code);
    // Code 3 repeats while the receiver still holds packets; the test expects two such calls
    // before 2.
    EXPECT_EQ(2, waiting.open("").code);
    bare->Release();

    // A publisher answering with another status ends its connection.
    RtspConnection refused;
    refused.open(announce);
    // Any status other than 200 to the reverse PLAY ends the connection.
    EXPECT_EQ(1, refused.open("RTSP/1.0 500 Internal Server Error\r\nCSeq: 2\r\n\r\n").code);
    // An ANNOUNCE without a readable description is refused.
    RtspConnection empty;
    // An ANNOUNCE with no body is answered with 400.
    EXPECT_EQ(Status(400, "Bad Request", 1),
              empty.open("ANNOUNCE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").answer);
}

TEST_F(RtspContainerTest, FactoryAndUnsupportedSlots)
{
    // Both init calls must run before CreateMediaContainer can build these ids.
    RtpLibraryInit();
    RtspLibraryInit();
    for (uint32_t id : {12u, 13u})
    {
        CMediaContainer* c = CreateMediaContainer(id);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(id, c->GetContainerType());
        EXPECT_EQ(65536u, c->GetReadSize());
        // These containers refuse both demuxing and writing.
        EXPECT_EQ(1, c->readDemux(CBuffer()).m_code);
        SMediaChunk chunk = MakeChunk(alloc.a, Bytes(10, 1), 0, 0, 0, 0);
        EXPECT_EQ(1, c->write(chunk).m_code);
        // A refused write still leaves the chunk's buffer released.
        EXPECT_EQ(nullptr, chunk.m_buffer.m_data);
        SMuxerParams params = SMuxerParams();
        SMediaContainerSettings s = SMediaContainerSettings();
        s.udpMaxPacketSize = 1234;
        c->SetSettings(s);
        c->GetMuxerParams(params);
        // Settings given through SetSettings come back in the muxer parameters, with sourceKind 1.
        EXPECT_EQ(1u, params.sourceKind);
        EXPECT_EQ(1234u, params.settings.udpMaxPacketSize);
        DeleteMediaContainer(c);
    }
    for (uint32_t id : {11u, 12u, 13u})
    {
        // Clearing the creators for ids 11 to 13 keeps this test's setup from reaching later
        // tests.
        SetMediaContainerCreator(id, nullptr);
        SetMuxerCreator(id, nullptr);
    }
}

}

// Our requests against the python stand-in service (tests/scripts/
// fake_transcoder_service.py, written from the wire tables): the service
// parses what we write, its answers come out of our reader whole, and its
// hostile answers stop the reader or are dropped exactly as they should. The
// service records every request it gets, so the bytes are compared too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Transcoder/FakeTranscoderService.h"
#include "Engine/Transcoder/TranscoderResponseReader.h"
#include "Engine/Transcoder/TranscoderStatistics.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives lower-case hex, two digits per byte, high nibble first, so {0x1A, 0x05} gives "1a05". The
// requests sent can then be compared as text with what the service recorded.
std::string Hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Hands out a single zero-filled buffer that each allocation replaces, so last holds only the most
// recent payload. A length above 1 << 20 gets null instead.
class Payloads : public ITranscoderPayloadSource {
public:
    uint8_t* AllocPayload(const uint8_t*, uint32_t length) override
    {
        if (length > (1u << 20))
            return nullptr;
        last.assign(length, 0);
        return last.data();
    }
    Bytes last;
};

// One client connection: sends requests, reads answers through the reader.
class Client {
public:
    // The reader gets the same two sizes the reader tests use by default. The client owns the
    // descriptor and closes it when it is destroyed.
    explicit Client(int fd) : m_fd(fd), m_reader(4072, 1 << 16) { m_reader.SetPayloadSource(&payloads); }
    ~Client() { close(m_fd); }

    // Builds the fixed part with the given writer function, appends the tail bytes unchanged and
    // sends everything in one write. It returns the hex of exactly those bytes. A builder that
    // fails, or a short write, fails the test without stopping it.
    std::string Send(bool (*build)(CMessageFixedPartWriter&, const void*), const void* arg, const Bytes& tail = {})
    {
        uint8_t b[kTranscoderMessageBufferSize];
        CMessageFixedPartWriter w;
        w.Init(b, sizeof(b));
        EXPECT_TRUE(build(w, arg));
        Bytes all(b, b + w.GetLength());
        all.insert(all.end(), tail.begin(), tail.end());
        EXPECT_EQ(write(m_fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
        return Hex(all.data(), all.size());
    }
    // Reads until a message, an error or the end of the stream.
    CTranscoderResponseReader::EResult Read()
    {
        // Each round the reader says where to read and how much, so it alone sets the piece sizes.
        // An end of stream, a read error and a receive time-out all come back as kReadMore, which
        // the tests read as the message still being open.
        for (;;) {
            uint8_t* target;
            uint32_t want;
            m_reader.GetReadTarget(&target, &want);
            ssize_t n = read(m_fd, target, want);
            if (n <= 0)
                return CTranscoderResponseReader::kReadMore;  // closed or silent
            CTranscoderResponseReader::EResult r = m_reader.OnRead(static_cast<uint32_t>(n));
            if (r != CTranscoderResponseReader::kReadMore)
                return r;
        }
    }
    const STranscoderResponse& Response() const { return m_reader.GetResponse(); }
    const char* Reason() const { return m_reader.GetReason(); }
    bool InMessage() const { return m_reader.InMessage(); }
    // Reads a little-endian 32-bit word at a byte offset into the current fixed part. The top byte
    // is widened before its shift so it cannot land in the sign bit. Nothing checks the bounds: at
    // + 4 must lie within the fixed part.
    uint32_t Word(uint32_t at) const
    {
        const uint8_t* p = Response().fixedPart + at;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    Payloads payloads;

private:
    int m_fd;
    CTranscoderResponseReader m_reader;
};

// Matches the builder signature Send expects; the second argument is ignored.
bool Connect(CMessageFixedPartWriter& w, const void*)
{
    return WriteTranscoderConnect(w, "tavo-test");
}

// Sent as the tail of the create request and expected back, byte for byte, as the configuration in
// its answer.
const Bytes kConfig = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F};

// One connection goes through connect, create, media, ping, statistics, flush and end. The test
// checks the answer id and the echoed word of each request. At the end it checks that the service
// recorded every request's bytes in the order sent.
TEST(TranscoderFakeServiceNativeOnly, SessionRoundTrip)
{
    FakeService service;
    ASSERT_TRUE(service.Start({}));
    int fd = service.Connect();
    ASSERT_GE(fd, 0);
    Client c(fd);
    std::vector<std::string> sent;
    sent.push_back(c.Send(&Connect, nullptr));
    ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
    EXPECT_EQ(c.Response().id, 1000u);
    EXPECT_EQ(c.Word(0), 0u);

    sent.push_back(c.Send(
        [](CMessageFixedPartWriter& w, const void*) {
            STranscoderCreateParams p;
            p.width = 320;
            p.height = 240;
            p.frameRateNum = 25;
            p.targetBitrate = 300000;
            return WriteTranscoderSessionCreate(w, 1, p, static_cast<uint32_t>(kConfig.size()));
        },
        nullptr, kConfig));
    ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
    ASSERT_EQ(c.Response().id, 1001u);
    EXPECT_EQ(c.Word(0), 1u);  // our request number
    // The session number at offset 4 of the create answer must not be 0. It is passed to the
    // media, flush and end requests that follow.
    const uint32_t session = c.Word(4);
    EXPECT_NE(session, 0u);
    ASSERT_FALSE(c.Response().configInvalid);
    EXPECT_EQ(Bytes(c.Response().config, c.Response().config + c.Response().configLength), kConfig);

    const Bytes frame = {0, 0, 0, 3, 0x65, 0x88, 0x84};
    sent.push_back(c.Send(
        [](CMessageFixedPartWriter& w, const void* s) {
            // The last argument, 7, is the length of the frame sent as the tail. The answer must
            // carry those bytes back as a payload in the test's buffer.
            return WriteTranscoderMediaData(w, *static_cast<const uint32_t*>(s), 40, 40, true, 0, 0, 7);
        },
        &session, frame));
    ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
    ASSERT_EQ(c.Response().id, 1005u);
    EXPECT_EQ(c.Word(0), session);
    EXPECT_EQ(c.payloads.last, frame);

    sent.push_back(c.Send([](CMessageFixedPartWriter& w, const void*) { return WriteTranscoderPing(w, 2); }, nullptr));
    ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
    EXPECT_EQ(c.Response().id, 1009u);
    EXPECT_EQ(c.Word(0), 2u);

    sent.push_back(c.Send(
        [](CMessageFixedPartWriter& w, const void*) { return WriteTranscoderStatisticsGet(w, 3, ~0ULL, 1000); },
        nullptr));
    ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
    ASSERT_EQ(c.Response().id, 1004u);
    // Parses the statistics answer into an object that is released below. The service reports a
    // single entry.
    STranscoderStatistics* stats = ParseTranscoderStatistics(c.Response(), 1);
    ASSERT_NE(stats, nullptr);
    ASSERT_EQ(stats->count, 1);
    EXPECT_STREQ(stats->entries[0].name, "tavo");
    ReleaseTranscoderStatistics(stats);

    // The flush answer comes back as 1002 and the end answer as 1003, and each echoes the session
    // number.
    for (uint32_t id : {1002u, 1003u}) {
        sent.push_back(c.Send(
            id == 1002u ? [](CMessageFixedPartWriter& w, const void* s) {
                return WriteTranscoderSessionFlush(w, *static_cast<const uint32_t*>(s));
            } : [](CMessageFixedPartWriter& w, const void* s) {
                return WriteTranscoderSessionEnd(w, *static_cast<const uint32_t*>(s));
            },
            &session));
        ASSERT_EQ(c.Read(), CTranscoderResponseReader::kMessage);
        EXPECT_EQ(c.Response().id, id);
        EXPECT_EQ(c.Word(0), session);
    }
    // What the service recorded must match, request for request and in order, the hex that each
    // Send returned.
    EXPECT_EQ(service.Recorded(1), sent);
}

// Each hostile answer comes right after the acceptance.
TEST(TranscoderFakeServiceNativeOnly, HostileAnswers)
{
    using R = CTranscoderResponseReader;
    // result is what the second Read must return, after the acceptance. check runs extra
    // conditions on the client's state once that Read is done. A size of 16384 is still accepted
    // while 16385 is refused, so the cases sit on both sides of that limit.
    struct Case {
        const char* kind;
        R::EResult result;
        const char* reason;  // for a refused header
        bool (*check)(const Client&);
    } cases[] = {
        {"wrong-magic", R::kBadHeader, "read invalid message header (0x0) over connection", nullptr},
        {"id-1006", R::kBadHeader, "read unknown response id (1006) over connection", nullptr},
        {"size-16385", R::kBadHeader, "read too large parameters block size (16385) over connection", nullptr},
        {"size-16384", R::kMessage, nullptr, [](const Client& c) { return c.Response().id == 1009u; }},
        {"under-minimum", R::kBadHeader,
         "read invalid parameters size of 59 bytes for response id 1004, expected size no less than 60 bytes",
         nullptr},
        {"create-tail-2", R::kMalformedCreate, nullptr, nullptr},
        {"create-config-past-tail", R::kMessage, nullptr,
         [](const Client& c) { return c.Response().configInvalid; }},
        {"stats-index-m", R::kMessage, nullptr,
         [](const Client& c) { return ParseTranscoderStatistics(c.Response(), 1) == nullptr; }},
        {"stats-entry-59", R::kMessage, nullptr,
         [](const Client& c) { return ParseTranscoderStatistics(c.Response(), 1) == nullptr; }},
        {"stats-past-block", R::kMessage, nullptr,
         [](const Client& c) { return ParseTranscoderStatistics(c.Response(), 1) == nullptr; }},
        // The payload is never allocated; the message stays open for the
        // connection's time-out (the service keeps silent).
        {"media-length-ffffffff", R::kReadMore, nullptr,
         [](const Client& c) { return c.InMessage() && c.payloads.last.empty(); }},
        {"frame-cut", R::kReadMore, nullptr, [](const Client& c) { return c.InMessage(); }},
    };
    // One service for all: each connection names the answer it wants.
    FakeService service;
    // Starts one service that answers every case.
    ASSERT_TRUE(service.Start({}));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        int fd = service.Connect();
        ASSERT_GE(fd, 0);
        if (std::string(k.kind) == "media-length-ffffffff") {
            // Only this case meets pure silence, so the read gives up after one second. Read then
            // returns kReadMore while the reader is still inside the message.
            timeval t = {1, 0};  // the silence is the point: do not wait long
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
        }
        Client c(fd);
        // The name is sent in the connect request. The acceptance still arrives first, and the
        // second Read meets the hostile answer.
        std::string name = std::string("hostile:") + k.kind;
        c.Send([](CMessageFixedPartWriter& w, const void* n) {
            return WriteTranscoderConnect(w, static_cast<const std::string*>(n)->c_str());
        }, &name);
        ASSERT_EQ(c.Read(), R::kMessage);
        ASSERT_EQ(c.Response().id, 1000u);
        EXPECT_EQ(c.Read(), k.result);
        if (k.reason) {
            EXPECT_STREQ(c.Reason(), k.reason);
        }
        if (k.check) {
            EXPECT_TRUE(k.check(c));
        }
    }
}

}  // namespace

// The chunk reader of a server connection after the handshake: basic
// headers, the header types and their chunk stream entries, extended time
// stamps, command assembly and the errors of the chunk layer with their log
// lines. Every case runs fed whole and one byte per call.
#include <gtest/gtest.h>

#include "RtmpTestUtil.h"

namespace {

// "connect" and the transaction id 1, in AMF0: 19 bytes.
const char* const kConnect = "02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00";

// A body of n bytes: the AMF0 connect name, then null markers.
Bytes ConnectBody(size_t n)
{
    Bytes b = Hex(kConnect);
    b.resize(n, 0x05);
    return b;
}

// The body cut into chunks of 128 behind a first chunk header: every
// further chunk behind the given continuation bytes.
Bytes Chunked(const Bytes& firstHeader, const Bytes& continuation, const Bytes& body, size_t size = 128)
{
    Bytes out = firstHeader;
    for (size_t at = 0; at < body.size(); at += size) {
        if (at > 0)
            out.insert(out.end(), continuation.begin(), continuation.end());
        out.insert(out.end(), body.begin() + at, body.begin() + std::min(body.size(), at + size));
    }
    return out;
}

struct Case {
    const char* name;
    Bytes input;
    std::string command;        // last command name read
    std::vector<std::string> entries;  // the chunk stream table, EntryText form
    int coder;                  // encoding of the last command's decoder
    uint32_t inChunkSize;
};

TEST(RtmpChunkStream, HeadersEntriesAndCommands)
{
    const Bytes longCommand = ConnectBody(140);
    const Case cases[] = {
        {"1-byte basic header", Concat({Hex("03 00 00 00 00 00 13 14 00 00 00 00"), Hex(kConnect)}), "connect",
         {"3 0 0 19 20 0"}, 0, 128},
        {"2-byte basic header 00 05 is 69", Concat({Hex("00 05 00 00 2A 00 00 13 14 00 00 00 00"), Hex(kConnect)}),
         "connect", {"69 42 42 19 20 0"}, 0, 128},
        {"3-byte basic header 01 05 01 is 325", Concat({Hex("01 05 01 00 00 00 00 00 13 14 00 00 00 00"), Hex(kConnect)}),
         "connect", {"325 0 0 19 20 0"}, 0, 128},
        // Type 0 at 100, type 1 (+10), type 2 (+5), type 3 (+5 again), each a
        // whole message of its own on chunk stream 5.
        {"header types 0 to 3",
         Hex("05 00 00 64 00 00 02 12 01 00 00 00 AA BB "
             "45 00 00 0A 00 00 03 0F 01 02 03 "
             "85 00 00 05 04 05 06 "
             "C5 07 08 09"),
         "", {"5 120 5 3 15 1"}, -1, 128},
        // A command over two chunks behind a 0xFFFFFF time field: the type 3
        // chunk carries the 4 bytes too; the Set Chunk Size behind it is read
        // at the right place.
        {"extended time stamp",
         Concat({Chunked(Hex("03 FF FF FF 00 00 8C 14 00 00 00 00 01 00 00 00"), Hex("C3 01 00 00 00"), longCommand),
                 Hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 01 00")}),
         "connect", {"3 16777216 16777216 140 20 0", "2 0 0 4 1 0"}, 0, 256},
        // A new message on a stream whose delta is 0xFFFFFF or more: type 3
        // with the extended bytes.
        {"type 3 starting a message after an extended delta",
         Hex("05 FF FF FF 00 00 01 12 00 00 00 00 01 00 00 00 AA "
             "C5 01 00 00 00 BB"),
         "", {"5 33554432 16777216 1 18 0"}, -1, 128},
        {"AMF3 command (type 17)", Hex("03 00 00 00 00 00 09 11 00 00 00 00 06 0F 63 6F 6E 6E 65 63 74"), "connect",
         {"3 0 0 9 17 0"}, 3, 128},
        {"type 17 beginning with 0 is AMF0 from the second byte",
         Concat({Hex("03 00 00 00 00 00 14 11 00 00 00 00 00"), Hex(kConnect)}), "connect", {"3 0 0 20 17 0"}, 0, 128},
        {"empty command, then one", Concat({Hex("03 00 00 00 00 00 00 14 00 00 00 00 03 00 00 00 00 00 13 14 00 00 00 00"),
                                            Hex(kConnect)}),
         "connect", {"3 0 0 19 20 0"}, 0, 128},
        {"a command on another message stream is not a command",
         Concat({Hex("03 00 00 00 00 00 13 14 07 00 00 00"), Hex(kConnect)}), "", {"3 0 0 19 20 7"}, -1, 128},
        {"name of 24 characters",
         Hex("03 00 00 00 00 00 1B 14 00 00 00 00 02 00 18 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 "
             "75 76 77 78"),
         "abcdefghijklmnopqrstuvwx", {"3 0 0 27 20 0"}, 0, 128},
        {"name of 25 characters is dropped",
         Hex("03 00 00 00 00 00 1C 14 00 00 00 00 02 00 19 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 "
             "75 76 77 78 79"),
         "", {"3 0 0 28 20 0"}, 0, 128},
        {"body not beginning with a string", Hex("03 00 00 00 00 00 09 14 00 00 00 00 00 3F F0 00 00 00 00 00 00"), "",
         {"3 0 0 9 20 0"}, 0, 128},
        {"set chunk size 4096, then a 200-byte command in one chunk",
         Concat({Hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00 03 00 00 00 00 00 C8 14 00 00 00 00"),
                 ConnectBody(200)}),
         "connect", {"2 0 0 4 1 0", "3 0 0 200 20 0"}, 0, 4096},
        {"3072-byte command",
         Chunked(Hex("03 00 00 00 00 0C 00 14 00 00 00 00"), Hex("C3"), ConnectBody(3072)), "connect",
         {"3 0 0 3072 20 0"}, 0, 128},
    };
    for (const Case& c : cases) {
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, true, c.input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        EXPECT_TRUE(t.log.empty()) << c.name;
        // A connect without a command object is refused with one reply on
        // chunk stream 3; nothing else is answered.
        if (c.command == "connect") {
            ASSERT_EQ(t.sent.size(), 1u) << c.name;
            EXPECT_EQ(t.sent[0][0], 0x03) << c.name;
        } else {
            EXPECT_TRUE(t.sent.empty()) << c.name;
        }
        EXPECT_EQ(t.lastCode, 2) << c.name;
        EXPECT_EQ(t.state, uint32_t(RTMP_STATE_CONNECT)) << c.name;
        EXPECT_EQ(t.command, c.command) << c.name;
        std::vector<std::string> entries;
        for (const SRtmpChunkStream& e : t.chunkStreams)
            entries.push_back(EntryText(e));
        EXPECT_EQ(entries, c.entries) << c.name;
        EXPECT_EQ(t.coder, c.coder) << c.name;
        EXPECT_EQ(t.inChunkSize, c.inChunkSize) << c.name;
    }
}

// Ten empty messages on chunk streams 3 to 12.
Bytes TenChunkStreams()
{
    Bytes b;
    for (uint8_t id = 3; id <= 12; ++id) {
        Bytes h = Hex("00 00 00 00 00 00 00 12 00 00 00 00");
        h[0] = id;
        b.insert(b.end(), h.begin(), h.end());
    }
    return b;
}

struct ErrorCase {
    const char* name;
    Bytes input;
    std::string log; // empty: no failure
    uint32_t role;
    int32_t streamId; // the connection's message stream id
};

TEST(RtmpChunkStream, ProtocolErrorsCloseTheConnection)
{
    const ErrorCase cases[] = {
        {"ten chunk streams, one reused", Concat({TenChunkStreams(), Hex("03 00 00 00 00 00 00 12 00 00 00 00")}), "",
         CONTAINER_RTMP_SERVER, -1},
        {"11th chunk stream id", Concat({TenChunkStreams(), Hex("0D 00 00 00 00 00 00 12 00 00 00 00")}),
         ErrorLine(2639, "The connection peer uses too many chunk stream ids"), CONTAINER_RTMP_SERVER, -1},
        {"new chunk stream with header type 1", Hex("46 00 00 00 00 00 00 12"),
         ErrorLine(3059, "First chunk of any chunk stream must be Header Type 0, <conn>  chunkStreamId : 6  headerType : 1"),
         CONTAINER_RTMP_SERVER, -1},
        {"new chunk stream with header type 2", Hex("87 00 00 00"),
         ErrorLine(3059, "First chunk of any chunk stream must be Header Type 0, <conn>  chunkStreamId : 7  headerType : 2"),
         CONTAINER_RTMP_SERVER, -1},
        {"new chunk stream with header type 3", Hex("C0 4B"),
         ErrorLine(3059, "First chunk of any chunk stream must be Header Type 0, <conn>  chunkStreamId : 139  headerType : 3"),
         CONTAINER_RTMP_SERVER, -1},
        {"audio from a peer that should receive it", Hex("08 00 00 00 00 00 02 08 01 00 00 00 AF 01"),
         ErrorLine(3159, "The connection peer tries to send audio but under current context the audio sending is our role"),
         CONTAINER_RTMP_SERVER, 1},
        {"video from a peer that should receive it", Hex("07 00 00 00 00 00 02 09 01 00 00 00 17 01"),
         ErrorLine(3137, "The connection peer tries to send video but under current context the video sending is our role"),
         CONTAINER_RTMP_SERVER, 1},
        {"audio on another message stream is dropped", Hex("08 00 00 00 00 00 02 08 02 00 00 00 AF 01"), "",
         CONTAINER_RTMP_SERVER, 1},
        // A command of 200 bytes whose second chunk has not come when a
        // second command starts on chunk stream 4.
        {"second command before the first is complete",
         Concat({Hex("03 00 00 00 00 00 C8 14 00 00 00 00"), Bytes(128, 0x05), Hex("04 00 00 00 00 00 13 14 00 00 00 00")}),
         ErrorLine(3239, "Trying to receive new message but previous not fully received <conn>  3"), CONTAINER_RTMP_SERVER,
         -1},
        // Refused on its header alone: no payload byte is stored.
        {"3073-byte command", Hex("03 00 00 00 00 0C 01 14 00 00 00 00"),
         ErrorLine(8011, "command or response from connection peer too large 3073 3072"), CONTAINER_RTMP_SERVER, -1},
        {"control message of 11 bytes", Hex("02 00 00 00 00 00 0B 05 00 00 00 00"),
         ErrorLine(8099, "system message too large 11 10"), CONTAINER_RTMP_SERVER, -1},
        {"set chunk size of 3 bytes", Hex("02 00 00 00 00 00 03 01 00 00 00 00 00 10 00"),
         ErrorLine(8233, "invalid command size 3 (4 expected) "), CONTAINER_RTMP_SERVER, -1},
        {"set chunk size 0", Hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 00 00"),
         ErrorLine(8237, "invalid chunk size 0 from connection peer (1 to 2147483647 allowed)"), CONTAINER_RTMP_SERVER, -1},
        {"set chunk size with the top bit", Hex("02 00 00 00 00 00 04 01 00 00 00 00 80 00 00 00"),
         ErrorLine(8237, "invalid chunk size 2147483648 from connection peer (1 to 2147483647 allowed)"),
         CONTAINER_RTMP_SERVER, -1},
        {"set chunk size 0x7FFFFFFF", Hex("02 00 00 00 00 00 04 01 00 00 00 00 7F FF FF FF"), "", CONTAINER_RTMP_SERVER,
         -1},
        {"window acknowledgement size of 5 bytes", Hex("02 00 00 00 00 00 05 05 00 00 00 00 00 00 10 00 00"),
         ErrorLine(8255, "invalid command size 5 (4 expected) "), CONTAINER_RTMP_SERVER, -1},
        {"set peer bandwidth of 4 bytes", Hex("02 00 00 00 00 00 04 06 00 00 00 00 00 00 10 00"),
         ErrorLine(8280, "invalid command size 4 (5 expected) "), CONTAINER_RTMP_SERVER, -1},
        {"abort", Hex("02 00 00 00 00 00 04 02 00 00 00 00 00 00 00 03"),
         ErrorLine(8312, "peer sent ABORT command which is unsupported currently"), CONTAINER_RTMP_SERVER, -1},
        {"unknown control type on chunk stream 2", Hex("02 00 00 00 00 00 00 14 00 00 00 00"),
         ErrorLine(8321, "unknown command (20) "), CONTAINER_RTMP_SERVER, -1},
        {"acknowledgement of any size is ignored", Hex("02 00 00 00 00 00 02 03 00 00 00 00 00 01"), "",
         CONTAINER_RTMP_SERVER, -1},
        {"client: stream begin of 5 bytes", Hex("02 00 00 00 00 00 05 04 00 00 00 00 00 00 00 00 00"),
         ErrorLine(8163, "invalid command size 5 (6 expected) "), CONTAINER_RTMP_CLIENT, -1},
        {"client: ping request of 7 bytes", Hex("02 00 00 00 00 00 07 04 00 00 00 00 00 06 00 00 00 00 00"),
         ErrorLine(8186, "invalid command size 7 (6 expected) "), CONTAINER_RTMP_CLIENT, -1},
        {"server: stream begin of 5 bytes is ignored", Hex("02 00 00 00 00 00 05 04 00 00 00 00 00 00 00 00 00"), "",
         CONTAINER_RTMP_SERVER, -1},
        {"user control of 1 byte is ignored", Hex("02 00 00 00 00 00 01 04 00 00 00 00 00"), "", CONTAINER_RTMP_CLIENT,
         -1},
    };
    for (const ErrorCase& c : cases) {
        const int32_t streamId = c.streamId;
        Transcript t = RunBothWays(c.role, true, c.input, c.name,
                                   [streamId](CRTMP& r) { CRTMPTestAccess::SetMessageStreamId(r, streamId); });
        EXPECT_TRUE(t.sent.empty()) << c.name;
        if (c.log.empty()) {
            EXPECT_FALSE(t.failed) << c.name;
            EXPECT_TRUE(t.log.empty()) << c.name;
        } else {
            EXPECT_TRUE(t.failed) << c.name;
            EXPECT_EQ(t.log, std::vector<std::string>{c.log}) << c.name;
        }
    }
}

}  // namespace

// Requests as the service expects them, byte for byte (the expected bytes
// are spelled out here, not produced by our writer), and the checks of a
// received header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Transcoder/TranscoderProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The eight bytes every header begins with, spelled out here rather than taken from the code under
// test.
const Bytes kMagic = {0x1A, 0x84, 0xF0, 0x21, 0x59, 0xB1, 0xA6, 0x65};

// Produces n bytes of v, low byte first; higher bytes are cut off. Le(0x0102, 2) gives {0x02,
// 0x01}.
Bytes Le(uint64_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 16-byte header: the magic, then the id and the size as little-endian 32-bit words.
Bytes Head(uint32_t id, uint32_t size)
{
    return Cat({kMagic, Le(id, 4), Le(size, 4)});
}

// The writer is set over the whole buffer. Written copies only the GetLength bytes actually
// written.
class Buffer {
public:
    Buffer() { w.Init(b, sizeof(b)); }
    Bytes Written() const { return Bytes(b, b + w.GetLength()); }
    uint8_t b[kTranscoderMessageBufferSize];
    CMessageFixedPartWriter w;
};

// The connect header has size 0 although 13 bytes follow: 9, then 5, then the name with its
// terminating zero. The delete case shows 0x01020304 going out low byte first. In statistics, -1
// goes out as 0xFFFFFFFF, and the size 28 covers 4 + 8 + 8 + 4 + 4. In media, the size 40 leaves
// out the final 1234, the length of the data that follows, though that word is written.
TEST(TranscoderRequestsTest, EachRequestIsByteExact)
{
    struct Case {
        const char* name;
        bool (*write)(CMessageFixedPartWriter&);
        Bytes expected;
    } cases[] = {
        {"connect", [](CMessageFixedPartWriter& w) { return WriteTranscoderConnect(w, "cam1"); },
         Cat({Head(0, 0), Le(9, 4), Le(5, 4), {'c', 'a', 'm', '1', 0}})},
        {"delete", [](CMessageFixedPartWriter& w) { return WriteTranscoderSessionDelete(w, 0x01020304); },
         Cat({Head(2, 4), {4, 3, 2, 1}})},
        {"statistics",
         [](CMessageFixedPartWriter& w) { return WriteTranscoderStatisticsGet(w, 7, 0x1122334455667788ULL, -1); },
         Cat({Head(3, 28), Le(7, 4), Le(0x1122334455667788ULL, 8), Le(~0ULL, 8), Le(0xFFFFFFFF, 4), Le(0, 4)})},
        {"ping", [](CMessageFixedPartWriter& w) { return WriteTranscoderPing(w, 3); }, Cat({Head(4, 4), Le(3, 4)})},
        {"media",
         [](CMessageFixedPartWriter& w) { return WriteTranscoderMediaData(w, 9, 1000, 1040, true, 5, 6, 1234); },
         Cat({Head(5, 40), Le(9, 4), Le(1000, 8), Le(1040, 8), Le(1, 4), Le(5, 8), Le(6, 8), Le(1234, 4)})},
        {"flush", [](CMessageFixedPartWriter& w) { return WriteTranscoderSessionFlush(w, 9); },
         Cat({Head(6, 4), Le(9, 4)})},
        {"end", [](CMessageFixedPartWriter& w) { return WriteTranscoderSessionEnd(w, 9); },
         Cat({Head(7, 4), Le(9, 4)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer m;
        ASSERT_TRUE(c.write(m.w));
        EXPECT_EQ(m.Written(), c.expected);
    }
}

// The size field says 52 although the configuration count follows.
TEST(TranscoderRequestsTest, SessionCreateCountsOnlyItsFixedPart)
{
    STranscoderCreateParams p;
    p.width = 640;
    p.height = 360;
    p.frameRateNum = 30000;
    p.frameRateDen = 1001;
    p.sourceBitrate = 800000;
    p.mode = 2;
    p.target[0] = 11;
    p.target[1] = 12;
    p.target[2] = 13;
    p.targetBitrate = 400000;
    Buffer m;
    // 38 is the count of configuration bytes to follow. The 1 between the mode and the three
    // targets is not set by this test.
    ASSERT_TRUE(WriteTranscoderSessionCreate(m.w, 5, p, 38));
    Bytes words;
    for (uint32_t v : {5u, 1u, 640u, 360u, 30000u, 1001u, 800000u, 2u, 1u, 11u, 12u, 13u, 400000u, 38u})
        words = Cat({words, Le(v, 4)});
    EXPECT_EQ(m.Written(), Cat({Head(1, 52), words}));
    // 16 header bytes plus 56: the 52 bytes the size field counts and the 4-byte count after them.
    EXPECT_EQ(m.w.GetLength(), 16u + 56u);
}

TEST(TranscoderRequestsTest, FixedPartSizes)
{
    // Indexed by request id. The values agree with the size fields in the byte-exact cases above
    // (connect 0, create 1, delete 2, statistics 3, ping 4, media 5, flush 6, end 7).
    const uint32_t sizes[] = {0, 52, 4, 28, 4, 40, 4, 4};
    for (uint32_t id = 0; id < 8; id++)
        EXPECT_EQ(TranscoderRequestFixedSize(id), sizes[id]) << id;
}

TEST(TranscoderHeaderTest, RefusalsInTheirOrderWithTheirText)
{
    // Checks run in a fixed order: magic first, then id, then the 16384 ceiling, then each id's
    // minimum. That is why 1006 with an oversized size is reported as an unknown id. 999, 1006 and
    // 1010 are refused while 1000, 1005 and 1009 pass. A bad magic is reported as the first eight
    // bytes read as a little-endian number.
    struct Case {
        Bytes header;
        const char* reason;  // null: accepted
    } cases[] = {
        {Head(1000, 4), nullptr},
        {Head(1005, 0x4000), nullptr},
        {Head(1009, 4), nullptr},
        {Cat({Le(0x1122334455667788ULL, 8), Le(1000, 4), Le(4, 4)}),
         "read invalid message header (0x1122334455667788) over connection"},
        {Head(1006, 4), "read unknown response id (1006) over connection"},
        {Head(999, 4), "read unknown response id (999) over connection"},
        {Head(1010, 4), "read unknown response id (1010) over connection"},
        {Head(1006, 0x4001), "read unknown response id (1006) over connection"},
        {Head(1001, 0x4001), "read too large parameters block size (16385) over connection"},
        {Head(1004, 59),
         "read invalid parameters size of 59 bytes for response id 1004, expected size no less than 60 bytes"},
        {Head(1001, 19),
         "read invalid parameters size of 19 bytes for response id 1001, expected size no less than 20 bytes"},
        {Head(1005, 23),
         "read invalid parameters size of 23 bytes for response id 1005, expected size no less than 24 bytes"},
        {Head(1000, 3),
         "read invalid parameters size of 3 bytes for response id 1000, expected size no less than 4 bytes"},
    };
    for (const Case& c : cases) {
        char text[200];
        uint32_t id = 0, size = 0;
        // The reason is formatted into text. On acceptance text is printed only to explain a
        // failure, and id and size are not checked here.
        const char* reason = CheckTranscoderHeader(c.header.data(), text, sizeof(text), &id, &size);
        if (!c.reason) {
            EXPECT_EQ(reason, nullptr) << text;
        } else {
            ASSERT_NE(reason, nullptr) << c.reason;
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

}  // namespace

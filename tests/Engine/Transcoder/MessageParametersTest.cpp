// The writer and reader of transcoder-service fields: exact bytes, refusals
// that leave everything unchanged, and string counts from the service that
// would run the reader out of its block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Engine/Transcoder/MessageParameters.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Init(b, 4) caps the writer at 4 bytes though the array holds 16. Once it is full, a write that
// does not fit returns false and the length stays 4. Bytes go out lowest first, so 0x11223344
// becomes 44 33 22 11.
TEST(MessageFixedPartWriterTest, WritesLittleEndianAndRefusesPastCapacity)
{
    uint8_t b[16] = {};
    CMessageFixedPartWriter w;
    w.Init(b, 4);
    EXPECT_TRUE(w.WriteU32(0x11223344));
    EXPECT_FALSE(w.WriteU32(1));
    EXPECT_FALSE(w.WriteU16(1));
    EXPECT_EQ(w.GetLength(), 4u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x44, 0x33, 0x22, 0x11}));

    w.Init(b, 3);
    EXPECT_FALSE(w.WriteU32(1));
    EXPECT_EQ(w.GetLength(), 0u);

    w.Init(b, 16);
    // Traced: -2 as 16 bits is FE FF, the 64-bit value is 08 down to 01, and -1 as 32 bits is four
    // FF bytes, so 2 + 8 + 4 = 14 bytes in all.
    EXPECT_TRUE(w.WriteI16(-2));
    EXPECT_TRUE(w.WriteU64(0x0102030405060708ULL));
    EXPECT_TRUE(w.WriteI32(-1));
    EXPECT_EQ(Bytes(b, b + 14), (Bytes{0xFE, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(w.WriteU64(0));  // 14 + 8 > 16
    // A write at an offset needs offset + 4 within the capacity: 12 + 4 = 16 fits, 13 + 4 = 17
    // does not. The length stays 14 even though bytes 14 and 15 were written.
    EXPECT_TRUE(w.WriteU32At(12, 0xAABBCCDD));
    EXPECT_FALSE(w.WriteU32At(13, 0));
    EXPECT_EQ(w.GetLength(), 14u);
    // A position must stay below the capacity: 16 is refused and 15 is accepted.
    EXPECT_FALSE(w.SetPosition(16));
    EXPECT_TRUE(w.SetPosition(15));
}

TEST(MessageFixedPartWriterTest, StringsCarryTheirNul)
{
    uint8_t b[12] = {};
    CMessageFixedPartWriter w;
    w.Init(b, sizeof(b));
    // The size is a 4-byte count plus the text and its NUL, 4 + 3 + 1 = 8, and the count written
    // is 4 with the NUL included. A null string is the zero count alone.
    EXPECT_EQ(w.GetStringSize("abc"), 8u);
    EXPECT_EQ(w.GetStringSize(nullptr), 4u);
    ASSERT_TRUE(w.WriteString("abc"));
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{4, 0, 0, 0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(w.GetLength(), 8u);
    EXPECT_EQ(w.GetStringSize("a"), 0u);  // 6 bytes, 4 left
    EXPECT_FALSE(w.WriteString("a"));
    EXPECT_EQ(w.GetLength(), 8u);
    EXPECT_TRUE(w.WriteString(nullptr));
    EXPECT_EQ(Bytes(b + 8, b + 12), (Bytes{0, 0, 0, 0}));
}

TEST(BufferParametersAccessTest, ReadsIntegersAndStopsAtTheEnd)
{
    const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CBufferParametersAccess r;
    r.Init(b, sizeof(b));
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    // Reads are little-endian too. A read that would pass the end fails and leaves the position at
    // 8, so ReadU16 still gets the 2 bytes left.
    ASSERT_TRUE(r.ReadU64(v64));
    EXPECT_EQ(v64, 0x0807060504030201ULL);
    EXPECT_FALSE(r.ReadU32(v32));
    EXPECT_EQ(r.GetPosition(), 8u);
    ASSERT_TRUE(r.ReadU16(v16));
    EXPECT_EQ(v16, 0x0A09);
    r.Reset();
    EXPECT_FALSE(r.Skip(11));
    EXPECT_EQ(r.GetPosition(), 0u);
    EXPECT_TRUE(r.Skip(10));
}

// A string count the service chose, read from a block with some bytes behind
// it. Counts near 2^32 used to pass a check of position + count that wraps.
TEST(BufferParametersAccessTest, StringCountsStayInsideTheBlock)
{
    // The count includes the NUL. For "abc" the count is 4, the text starts at offset 4 with
    // length 3, and the reader ends at 4 + 4 = 8. A count of 0xFFFFFFFD added to position 4 wraps
    // to 1 in 32 bits.
    struct Case {
        const char* name;
        Bytes block;
        bool ok;
        uint32_t offset, length, end;
    } cases[] = {
        {"abc", {4, 0, 0, 0, 'a', 'b', 'c', 0}, true, 4, 3, 8},
        {"count past the block", {9, 0, 0, 0, 'a', 'b', 'c', 0}, false, 0, 0, 0},
        {"null text", {0, 0, 0, 0}, true, 4, 0, 4},
        {"count wraps from position 4", {0xFD, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 0}, false, 0, 0, 0},
        {"count of all ones", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 0}, false, 0, 0, 0},
        {"no count", {1, 0}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBufferParametersAccess r;
        r.Init(c.block.data(), static_cast<uint32_t>(c.block.size()));
        uint32_t offset = 99, length = 99;
        EXPECT_EQ(r.ReadStringRef(offset, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(r.GetPosition(), c.end);
        } else {
            EXPECT_EQ(r.GetPosition(), 0u);
        }

        // Both other readers must accept and refuse the same cases. dst is large enough that its
        // capacity decides nothing.
        char dst[16];
        r.Reset();
        EXPECT_EQ(r.ReadString(dst, sizeof(dst)), c.ok);
        r.Reset();
        const CStringParameterAccess* view = nullptr;
        EXPECT_EQ(r.GetStringAccess(view), c.ok);
    }

    // Skip checks what is left rather than adding to the position.
    const uint8_t b[8] = {};
    CBufferParametersAccess r;
    r.Init(b, sizeof(b));
    ASSERT_TRUE(r.Skip(4));
    // Only 4 bytes are left, so 0xFFFFFFFD is refused, although added to position 4 it would wrap
    // to 1.
    EXPECT_FALSE(r.Skip(0xFFFFFFFDu));
    EXPECT_EQ(r.GetPosition(), 4u);
}

TEST(BufferParametersAccessTest, ReadStringHonoursTheDestinationCapacity)
{
    const Bytes block = {6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0};
    CBufferParametersAccess r;
    r.Init(block.data(), static_cast<uint32_t>(block.size()));
    char small[8];
    std::memset(small, 'x', sizeof(small));
    // The count 6 covers "hello" and its NUL. With capacity 5 the destination keeps its 'x' and
    // the cursor stays at 0. Capacity 6 fits exactly and ends the read at 4 + 6 = 10.
    EXPECT_FALSE(r.ReadString(small, 5));  // needs 6
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(r.GetPosition(), 0u);
    ASSERT_TRUE(r.ReadString(small, 6));
    EXPECT_STREQ(small, "hello");
    EXPECT_EQ(r.GetPosition(), 10u);

    // A service string without its NUL still comes out terminated.
    const Bytes open = {3, 0, 0, 0, 'a', 'b', 'c'};
    r.Init(open.data(), static_cast<uint32_t>(open.size()));
    // The length is the count less one here too, so the third byte gives way to the terminator and
    // "ab" comes out.
    ASSERT_TRUE(r.ReadString(small, sizeof(small)));
    EXPECT_STREQ(small, "ab");

    const Bytes empty = {0, 0, 0, 0};
    r.Init(empty.data(), 4);
    small[0] = 'x';
    ASSERT_TRUE(r.ReadString(small, 1));
    EXPECT_STREQ(small, "");
}

TEST(BufferParametersAccessTest, StringViewKeepsTheCursorAndBoundsCharAt)
{
    const Bytes block = {4, 0, 0, 0, 'a', 'b', 'c', 0};
    CBufferParametersAccess r;
    r.Init(block.data(), static_cast<uint32_t>(block.size()));
    const CStringParameterAccess* view = nullptr;
    ASSERT_TRUE(r.GetStringAccess(view));
    // The view leaves the cursor just past the count, at 4, not past the text at 8.
    EXPECT_EQ(r.GetPosition(), 4u);
    EXPECT_EQ(view->GetLength(), 3u);
    EXPECT_EQ(view->CharAt(0), 'a');
    EXPECT_EQ(view->CharAt(2), 'c');
    EXPECT_EQ(view->CharAt(3), 0);
    EXPECT_EQ(view->CharAt(0xFFFFFFFFu), 0);
    char out[4];
    view->CopyTo(out);
    EXPECT_STREQ(out, "abc");

    // A default-constructed view reads as empty: CharAt gives 0 and CopyTo writes only a
    // terminator.
    CBufferParametersAccess::CStringAccess none;
    EXPECT_EQ(none.CharAt(0), 0);
    none.CopyTo(out);
    EXPECT_STREQ(out, "");
}

}  // namespace

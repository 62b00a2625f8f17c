/*
 * Tests the free Base64 functions. The encoder cases cover refusal on a short output, null input,
 * zero length and null output, plus the sizes of full and padded groups. The decoder cases cover
 * padding, short last groups, stray characters and empty text, and check that Base64DecodedSize
 * agrees with what Base64DecodeToBuffer writes. The last test checks that the decoder refuses a
 * short or null buffer without touching it.
 */
#include "Library/ContentWriter/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Base64Test, EncodeToBuffer)
{
    char out[16];
    memset(out, '#', sizeof(out));
    // One input byte still needs a whole four-character group with padding, so capacity 3 is
    // refused with 0, and out[0] still holding '#' shows nothing was written.
    EXPECT_EQ(0u, Base64EncodeToBuffer("a", 1, out, 3));
    EXPECT_EQ('#', out[0]);
    EXPECT_EQ(0u, Base64EncodeToBuffer(nullptr, 1, out, 16));
    EXPECT_EQ(0u, Base64EncodeToBuffer("a", 0, out, 16));
    EXPECT_EQ(0u, Base64EncodeToBuffer("a", 1, nullptr, 16));
    // Capacity 4 is exactly one padded group, so it is enough.
    EXPECT_EQ(4u, Base64EncodeToBuffer("a", 1, out, 4));
    EXPECT_EQ("YQ==", std::string(out, 4));
    // Four bytes are one full three-byte group plus one leftover byte, so 4 + 4 = 8 characters,
    // ending in two padding signs.
    EXPECT_EQ(8u, Base64EncodeToBuffer("\xff\xfe\x00\x01", 4, out, 16));
    EXPECT_EQ("//4AAQ==", std::string(out, 8));
}

TEST(Base64Test, Decode)
{
    struct Case
    {
        const char* text;
        const char* expected;
        uint32_t expectedSize;
    };
    const Case cases[] = {
        {"YWJj", "abc", 3},
        {"YWI=", "ab", 2},
        {"YQ==", "a", 1},
        {"YQ=x", "a", 1},          // '=' in the third place ends the group at one byte
        {"YWJjZA==", "abcd", 4},
        {"//4AAQ==", "\xff\xfe\x00\x01", 4},
        {"YWI", "ab", 2},          // short last group
        {"YWJjZ", "abc", 3},       // a single trailing character gives nothing
        {"Y*==", "`", 1},          // unknown characters count as 0
        {"", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // strlen gives 0 for the empty case, so that case checks zero-length decoding.
        const uint32_t length = static_cast<uint32_t>(strlen(c.text));
        EXPECT_EQ(c.expectedSize, Base64DecodedSize(c.text, length));
        uint8_t out[16];
        EXPECT_EQ(c.expectedSize, Base64DecodeToBuffer(c.text, length, out, sizeof(out)));
        // Only the first expectedSize bytes are compared; for the empty case memcmp over 0 bytes
        // returns 0.
        EXPECT_EQ(0, memcmp(c.expected, out, c.expectedSize));
    }
}

TEST(Base64Test, DecodeRefusesAShortOutput)
{
    uint8_t out[4] = {7, 7, 7, 7};
    // "YWJj" decodes to 3 bytes, more than the capacity of 2, so the call returns 0 and out[0]
    // keeps its 7.
    EXPECT_EQ(0u, Base64DecodeToBuffer("YWJj", 4, out, 2));
    EXPECT_EQ(7, out[0]);
    EXPECT_EQ(0u, Base64DecodeToBuffer(nullptr, 4, out, 4));
    EXPECT_EQ(0u, Base64DecodeToBuffer("YWJj", 4, nullptr, 4));
}

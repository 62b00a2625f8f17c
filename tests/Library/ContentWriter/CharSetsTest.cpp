/*
 * Tests the global character sets that InitUriCharSets fills, by checking chosen characters for
 * each named set, including edges such as CR, LF, 0, 127, 128 and 255. The second test checks that
 * CharSetAddRanges reads the pairs as first and last characters and skips a range whose first
 * comes after its last. CharSetContains results are compared as 1 or 0.
 */
#include "Library/ContentWriter/CharSets.h"

#include <gtest/gtest.h>

TEST(CharSetsTest, MembersOfTheSystemSets)
{
    // The sets are filled by InitUriCharSets, so it runs before any lookup.
    InitUriCharSets();
    struct Case
    {
        const SCharSet* set;
        const char* name;
        int c;
        int expected;
    };
    const Case cases[] = {
        {&CharSetUnreserved, "unreserved", '~', 1},
        {&CharSetUnreserved, "unreserved", '+', 0},
        {&CharSetLineChar, "line", 13, 0},
        {&CharSetLineChar, "line", 10, 0},
        {&CharSetLineChar, "line", 0, 0},
        {&CharSetLineChar, "line", 9, 1},
        {&CharSetLineChar, "line", 255, 1},
        {&CharSetToken, "token", '`', 1},
        {&CharSetToken, "token", '|', 1},
        {&CharSetToken, "token", '(', 0},
        {&CharSetTokenOrBrace, "token or brace", '{', 1},
        {&CharSetTokenOrBrace, "token or brace", '^', 1},
        {&CharSetHexDigit, "hex", 'f', 1},
        {&CharSetHexDigit, "hex", 'g', 0},
        {&CharSetUpperHexDigit, "upper hex", 'f', 0},
        {&CharSetPathChar, "path", '@', 1},
        {&CharSetPathChar, "path", '/', 0},
        {&CharSetQueryChar, "query", '/', 1},
        {&CharSetQueryChar, "query", '?', 1},
        {&CharSetQueryChar, "query", '#', 0},
        {&CharSetFieldChar, "field", 127, 0},
        {&CharSetFieldChar, "field", 128, 1},
        {&CharSetFieldChar, "field", ' ', 0},
        {&CharSetTargetDelimiter, "target delimiter", ' ', 1},
        {&CharSetXmlSpecial, "xml", '\'', 1},
        {&CharSetSchemeChar, "scheme", '+', 1},
        {&CharSetSchemeChar, "scheme", '_', 0},
        {&CharSetBase64, "base64", '/', 1},
        {&CharSetBase64, "base64", '=', 0},
        {&CharSetAlpha, "alpha", 'Z', 1},
        {&CharSetLetter, "letter", '1', 0},
    };
    for (const Case& c : cases)
    {
        // The trace holds the numeric code, since cases such as 13, 0 and 255 are not printable.
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.c));
        // The cast keeps values such as 255 as one unsigned byte.
        EXPECT_EQ(c.expected, CharSetContains(*c.set, static_cast<uint8_t>(c.c)));
    }
}

TEST(CharSetsTest, ReversedRangeAddsNothing)
{
    SCharSet set;
    CharSetClear(set);
    // Two ranges: 'z' to 'a' is reversed and adds nothing, while 'b' to 'b' adds the single 'b'.
    const char pairs[] = {'z', 'a', 'b', 'b'};
    CharSetAddRanges(set, pairs, 2);
    // Every byte value is checked, so a reversed range that added anything would fail here.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(c == 'b' ? 1 : 0, CharSetContains(set, static_cast<uint8_t>(c)));
}

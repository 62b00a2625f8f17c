/*
 * Builds 256-bit membership sets of byte values and fills a fixed group of global sets that other
 * code tests bytes against. Each set is a 32-byte bitmap; the helpers clear it, add single bytes
 * or inclusive (first, last) ranges, and test one byte, answering 0 or 1. InitUriCharSets fills
 * every global set once, guarded by a flag. Some sets start as copies of others, so the order in
 * which InitUriCharSets builds them matters.
 */
#include "Library/ContentWriter/CharSets.h"

#include <cstring>

SCharSet CharSetToken;
SCharSet CharSetHexDigit;
SCharSet CharSetPathChar;
SCharSet CharSetQueryChar;
SCharSet CharSetAlpha;
SCharSet CharSetSchemeChar;
SCharSet CharSetUnreserved;
SCharSet CharSetTargetDelimiter;
SCharSet CharSetXmlSpecial;
SCharSet CharSetLetter;
SCharSet CharSetFieldChar;
SCharSet CharSetTokenOrBrace;
SCharSet CharSetLineChar;
SCharSet CharSetUpperHexDigit;
SCharSet CharSetBase64;

namespace
{
// Set before the sets are built, so every later InitUriCharSets call returns at once.
bool g_uriCharSetsReady = false;

void AddText(SCharSet& set, const char* text)
{
    CharSetAddChars(set, text, static_cast<uint32_t>(strlen(text)));
}

void AddLettersAndDigits(SCharSet& set)
{
    static const char ranges[] = {'A', 'Z', 'a', 'z', '0', '9'};
    CharSetAddRanges(set, ranges, 3);
}
} // namespace

void CharSetClear(SCharSet& set)
{
    memset(set.bits, 0, sizeof(set.bits));
}

void CharSetAddChars(SCharSet& set, const char* chars, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t c = static_cast<uint8_t>(chars[i]);
        // The high five bits of c pick the byte and the low three pick the bit: 'A' (65) sets bit
        // 1 of byte 8.
        set.bits[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    }
}

void CharSetAddRanges(SCharSet& set, const char* pairs, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t first = static_cast<uint8_t>(pairs[2 * i]);
        const uint32_t last = static_cast<uint8_t>(pairs[2 * i + 1]);
        // The counter is 32-bit so a range ending at 255 ends the loop; an 8-bit counter would
        // wrap to 0 and never exceed 255. When last is below first the body never runs.
        for (uint32_t c = first; c <= last; ++c)
            set.bits[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    }
}

int CharSetContains(const SCharSet& set, uint8_t c)
{
    // Shifts the chosen bit down to bit 0, so the answer is exactly 0 or 1.
    return (set.bits[c >> 3] >> (c & 7)) & 1;
}

void InitUriCharSets()
{
    if (g_uriCharSetsReady)
        return;
    g_uriCharSetsReady = true;

    SCharSet* all[] = {&CharSetToken, &CharSetHexDigit, &CharSetPathChar, &CharSetQueryChar,
                       &CharSetAlpha, &CharSetSchemeChar, &CharSetUnreserved, &CharSetTargetDelimiter,
                       &CharSetXmlSpecial, &CharSetLetter, &CharSetFieldChar, &CharSetTokenOrBrace,
                       &CharSetLineChar, &CharSetUpperHexDigit, &CharSetBase64};
    // Every set starts empty, so each holds only what is added below.
    for (SCharSet* set : all)
        CharSetClear(*set);

    AddText(CharSetToken, "!#$%&'*+-.^_`|~");
    AddLettersAndDigits(CharSetToken);

    static const char hex[] = {'0', '9', 'A', 'F', 'a', 'f'};
    CharSetAddRanges(CharSetHexDigit, hex, 3);

    AddLettersAndDigits(CharSetPathChar);
    AddText(CharSetPathChar, "-._~!$&'()*+,;=:@");

    // The copy is taken only after CharSetPathChar is complete; moving it above would leave the
    // query set without those characters.
    CharSetQueryChar = CharSetPathChar;
    AddText(CharSetQueryChar, "/?");

    static const char letters[] = {'A', 'Z', 'a', 'z'};
    CharSetAddRanges(CharSetAlpha, letters, 2);

    AddLettersAndDigits(CharSetSchemeChar);
    AddText(CharSetSchemeChar, "+-.");

    AddLettersAndDigits(CharSetUnreserved);
    AddText(CharSetUnreserved, "-._~");

    AddText(CharSetTargetDelimiter, "\n\r /?");

    AddText(CharSetXmlSpecial, "\"&'<>");

    CharSetAddRanges(CharSetLetter, letters, 2);

    // Two ranges: bytes 33 through 126 and 128 through 255.
    static const char field[] = {33, 126, char(128), char(255)};
    CharSetAddRanges(CharSetFieldChar, field, 2);

    // Like the query set, this copy depends on CharSetToken being finished first.
    CharSetTokenOrBrace = CharSetToken;
    AddText(CharSetTokenOrBrace, "{}");

    // Three ranges, 1-9, 11-12 and 14-255, so bytes 0, 10 and 13 stay out of the set.
    static const char line[] = {1, 9, 11, 12, 14, char(255)};
    CharSetAddRanges(CharSetLineChar, line, 3);

    static const char upperHex[] = {'0', '9', 'A', 'F'};
    CharSetAddRanges(CharSetUpperHexDigit, upperHex, 2);

    AddLettersAndDigits(CharSetBase64);
    AddText(CharSetBase64, "+/");
}

#pragma once

#include <cstdint>

// A set of byte values: bit (c % 8) of byte (c / 8) is set when c belongs.
struct SCharSet
{
    uint8_t bits[32];
};

void CharSetClear(SCharSet& set);
void CharSetAddChars(SCharSet& set, const char* chars, uint32_t count);
// pairs holds count pairs of (first, last) byte values; a pair whose last is
// below its first adds nothing.
void CharSetAddRanges(SCharSet& set, const char* pairs, uint32_t count);
int CharSetContains(const SCharSet& set, uint8_t c);

// Builds the sets below once; later calls do nothing.
void InitUriCharSets();

extern SCharSet CharSetToken;
extern SCharSet CharSetHexDigit;
extern SCharSet CharSetPathChar;
extern SCharSet CharSetQueryChar;
extern SCharSet CharSetAlpha;
extern SCharSet CharSetSchemeChar;
extern SCharSet CharSetUnreserved;
extern SCharSet CharSetTargetDelimiter;
extern SCharSet CharSetXmlSpecial;
extern SCharSet CharSetLetter;
extern SCharSet CharSetFieldChar;
extern SCharSet CharSetTokenOrBrace;
extern SCharSet CharSetLineChar;
extern SCharSet CharSetUpperHexDigit;
extern SCharSet CharSetBase64;

#pragma once
// Byte classes and small text helpers of the sink request handler.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/Util/MediaLog.h"

namespace httphandler
{
static const char kTooLarge[] = "request too large";

inline bool IsBlank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

inline bool IsValueByte(uint8_t c)
{
    return (c >= 0x21 && c <= 0x7e) || c >= 0x80 || IsBlank(c);
}

inline bool InClass(const SCharSet& set, uint8_t c)
{
    return CharSetContains(set, c) != 0;
}

inline bool IsEscape(const uint8_t* p, const uint8_t* end)
{
    return end - p >= 3 && p[0] == '%' && InClass(CharSetHexDigit, p[1]) && InClass(CharSetHexDigit, p[2]);
}

inline uint8_t HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    MEDIA_STRONG_ASSERT(0);
    return 0;
}

inline char* CopyText(const void* data, size_t length)
{
    char* text = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (text == nullptr)
        return nullptr;
    if (length > 0)
        memcpy(text, data, length);
    text[length] = 0;
    return text;
}

// Decimal of 1 to 10 digits fitting uint32 (4294967295 only when written
// so); p advances past it. False when there is none or it does not fit.
inline bool ReadNumber(const char*& p, uint32_t& value)
{
    uint64_t number = 0;
    uint32_t digits = 0;
    while (*p >= '0' && *p <= '9')
    {
        if (++digits > 10)
            return false;
        number = number * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (digits == 0 || number > 0xffffffffull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

inline void SkipBlanks(const char*& p)
{
    while (IsBlank(static_cast<uint8_t>(*p)))
        ++p;
}
} // namespace httphandler

/*
 * Encodes bytes to Base64 text, turning each group of three bytes into four characters, and
 * decodes text back one group at a time. Decoding first sums the bytes of every four-character
 * group through GroupBytes and checks the output size. Only then does it write, so a buffer that
 * is too small receives nothing.
 */
#include "Library/ContentWriter/Base64.h"

namespace
{
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32_t DecodeChar(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // '=' and any byte outside the alphabet fall through to 0; padding is recognised by
    // GroupBytes, not here.
    return 0;
}

// Bytes that one group of count (1 to 4) characters gives.
uint32_t GroupBytes(const char* group, uint32_t count)
{
    // Example: "QQ==" gives 1 byte, "QUI=" gives 2 and "QUJD" gives 3, while a lone trailing
    // character gives 0.
    if (count < 2)
        return 0;
    if (count >= 3 && group[2] == '=')
        return 1;
    if (count == 2)
        return 1;
    if (count == 3 || group[3] == '=')
        return 2;
    return 3;
}
} // namespace

void Base64EncodeBlock(const uint8_t* data, uint32_t length, char* out)
{
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        // Three bytes form a 24-bit value that is cut into four 6-bit indexes. "Man" (0x4D616E)
        // gives 19, 22, 5 and 46, which is "TWFu".
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
    // and "=". For example, 0x4D alone becomes "TQ==".
    const uint32_t rest = length - i;
    if (rest == 1)
    {
        const uint32_t v = uint32_t(data[i]) << 16;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    }
    else if (rest == 2)
    {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

uint32_t Base64EncodeToBuffer(const void* data, uint32_t length, char* out, uint32_t outSize)
{
    if (data == nullptr || length == 0 || out == nullptr || outSize == 0)
        return 0;
    // Example: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
    const uint32_t needed = Base64EncodedSize(length);
    if (outSize < needed)
        return 0;
    Base64EncodeBlock(static_cast<const uint8_t*>(data), length, out);
    return needed;
}

uint32_t Base64DecodedSize(const char* text, uint32_t length)
{
    if (text == nullptr)
        return 0;
    uint32_t size = 0;
    for (uint32_t i = 0; i < length; i += 4)
    {
        const uint32_t count = (length - i < 4) ? length - i : 4;
        size += GroupBytes(text + i, count);
    }
    return size;
}

uint32_t Base64DecodeToBuffer(const char* text, uint32_t length, uint8_t* out, uint32_t outSize)
{
    if (text == nullptr || out == nullptr)
        return 0;
    const uint32_t needed = Base64DecodedSize(text, length);
    // Empty or padding-only input has a decoded size of 0 and is answered with 0, with nothing
    // written.
    if (needed == 0 || outSize < needed)
        return 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; i += 4)
    {
        const uint32_t count = (length - i < 4) ? length - i : 4;
        const uint32_t bytes = GroupBytes(text + i, count);
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k)
            v = (v << 6) | (k < count ? DecodeChar(text[i + k]) : 0);
        const uint8_t group[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        for (uint32_t k = 0; k < bytes; ++k)
            out[written++] = group[k];
    }
    return written;
}

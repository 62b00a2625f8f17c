/*
 * Builds text into a caller-supplied buffer or, when the buffer is null, only counts how long the
 * text would be. Every write goes through Reserve or through the length checks of WriteEscaped.
 * The first write that does not fit sets m_overflow, which stays set until Reset and turns all
 * later writes into no-ops. A caller can measure once with a null buffer, then Reset with a buffer
 * of the counted size and repeat the same calls.
 */
#include "Library/ContentWriter/CContentWriter.h"

#include "Library/ContentWriter/Base64.h"
#include "Library/ContentWriter/CharSets.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace
{
const char kUpperHex[] = "0123456789ABCDEF";

// Escaped form of an XML special character, or null for any other byte.
const char* XmlEscape(char c)
{
    switch (c)
    {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// piece must hold up to six bytes, the length of "&quot;" and "&apos;".
uint32_t XmlEscapePiece(uint8_t c, char* piece)
{
    const char* escaped = XmlEscape(static_cast<char>(c));
    if (escaped == nullptr)
    {
        piece[0] = static_cast<char>(c);
        return 1;
    }
    const size_t size = strlen(escaped);
    memcpy(piece, escaped, size);
    return static_cast<uint32_t>(size);
}

// Unreserved characters stay, every other byte becomes %XX.
uint32_t UrlEscape(uint8_t c, char* piece)
{
    if (CharSetContains(CharSetUnreserved, c) != 0)
    {
        piece[0] = static_cast<char>(c);
        return 1;
    }
    // Example: a space (0x20) becomes "%20".
    piece[0] = '%';
    piece[1] = kUpperHex[c >> 4];
    piece[2] = kUpperHex[c & 15];
    return 3;
}
} // namespace

CContentWriter::CContentWriter() : m_buffer(nullptr), m_capacity(0), m_length(0), m_overflow(false)
{
    memset(m_scratch, 0, sizeof(m_scratch));
}

void CContentWriter::Reset(char* buffer, uint32_t capacity)
{
    // The buffer is not owned by the writer; Reset also clears an earlier overflow, so the writer
    // can be reused.
    m_buffer = buffer;
    m_capacity = capacity;
    m_length = 0;
    m_overflow = false;
}

char* CContentWriter::Reserve(uint32_t size)
{
    if (m_overflow)
        return nullptr;
    // In measure mode the length grows with no bytes stored, and the null return tells callers to
    // copy nothing.
    if (m_buffer == nullptr)
    {
        m_length += size;
        return nullptr;
    }
    if (!Fits(size))
    {
        m_overflow = true;
        return nullptr;
    }
    char* place = m_buffer + m_length;
    m_length += size;
    return place;
}

void CContentWriter::Append(const void* data, uint32_t size)
{
    char* place = Reserve(size);
    // A null place means measuring or overflow, and the size check spares memcpy a zero-length
    // call.
    if (place != nullptr && size != 0)
        memcpy(place, data, size);
}

void CContentWriter::WriteString(const char* text)
{
    if (text == nullptr)
        return;
    Append(text, static_cast<uint32_t>(strlen(text)));
}

void CContentWriter::WriteChar(char c)
{
    Append(&c, 1);
}

void CContentWriter::WriteSpace()
{
    WriteChar(' ');
}

void CContentWriter::WriteEndOfLine()
{
    Append("\r\n", 2);
}

void CContentWriter::WriteUInt32(uint32_t value)
{
    WriteFormatted("%" PRIu32, value);
}

void CContentWriter::WriteUInt64(uint64_t value)
{
    WriteFormatted("%" PRIu64, value);
}

void CContentWriter::WriteFormatted(const char* format, ...)
{
    if (m_overflow || format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf answers the full length even when it truncates, so n shows whether the scratch
    // area held all of the text.
    const int n = vsnprintf(m_scratch, kScratchSize, format, args);
    va_end(args);
    if (n < 0)
    {
        // A formatting error must not pass for a written text.
        m_overflow = true;
        return;
    }
    const uint32_t size = static_cast<uint32_t>(n);
    if (size < kScratchSize)
    {
        Append(m_scratch, size);
        return;
    }
    // Longer than the scratch area: write it whole or report the overflow.
    if (m_buffer == nullptr || !Fits(size))
    {
        Reserve(size);  // counts it in measure mode, else flags the overflow
        return;
    }
    // nothrow new answers null on failure, which is turned into an overflow instead of an
    // exception.
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (!text)
    {
        m_overflow = true;
        return;
    }
    // The first pass consumed args, so they are started again before the full text is formatted.
    va_start(args, format);
    vsnprintf(text.get(), size + 1, format, args);
    va_end(args);
    Append(text.get(), size);
}

void CContentWriter::WriteBytes(const void* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return;
    Append(data, length);
}

void CContentWriter::WriteEscaped(const char* text, uint32_t (*escape)(uint8_t c, char* piece))
{
    if (text == nullptr || m_overflow)
        return;
    const size_t textLength = strlen(text);
    // Each byte yields at least one character, so text that does not fit unescaped cannot fit
    // escaped; this check rejects it before any byte is written.
    if (m_buffer != nullptr && (textLength > UINT32_MAX || !Fits(static_cast<uint32_t>(textLength))))
    {
        m_overflow = true;
        return;
    }
    // Bytes go to a local end, and m_length moves only after the last piece, so an overflow
    // partway leaves the length as it was. Example: capacity 10, length 8, text "a&": 'a' takes
    // end to 9, then "&amp;" needs 5 bytes and 9 > 10 - 5 stops the write.
    uint32_t end = m_length;
    char piece[8];
    for (size_t i = 0; i < textLength; ++i)
    {
        const uint32_t size = escape(static_cast<uint8_t>(text[i]), piece);
        if (m_buffer != nullptr)
        {
            // The test is written as a subtraction so that end + size cannot wrap around.
            if (size > m_capacity || end > m_capacity - size)
            {
                m_overflow = true;
                return;
            }
            memcpy(m_buffer + end, piece, size);
        }
        end += size;
    }
    m_length = end;
}

void CContentWriter::WriteStringWithUrlEncoding(const char* text)
{
    WriteEscaped(text, UrlEscape);
}

void CContentWriter::WriteStringWithXmlEscaping(const char* text)
{
    WriteEscaped(text, XmlEscapePiece);
}

void CContentWriter::WriteBase64(const void* data, uint32_t length)
{
    if (data == nullptr || length == 0 || m_overflow)
        return;
    // The size is computed in 64 bits because 4 * ceil(length / 3) passes UINT32_MAX for lengths
    // above about 3.2 billion bytes.
    const uint64_t size64 = (static_cast<uint64_t>(length) + 2) / 3 * 4;
    if (size64 > UINT32_MAX)
    {
        m_overflow = true;
        return;
    }
    char* place = Reserve(static_cast<uint32_t>(size64));
    // In measure mode Reserve only counts, so nothing is encoded.
    if (place != nullptr)
        Base64EncodeBlock(static_cast<const uint8_t*>(data), length, place);
}

#pragma once

#include <cstdint>

// Bounded text writer over a caller-owned buffer. It never writes past the
// buffer and never writes a terminating zero: the text is GetLength() bytes
// from the buffer. A write that does not fit sets the overflow flag and writes
// nothing; once set, every later write does nothing. Reset with a null buffer
// selects measure-only mode, where only the length grows.
class CContentWriter
{
public:
    CContentWriter();

    void Reset(char* buffer, uint32_t capacity);

    void WriteString(const char* text);
    void WriteChar(char c);
    void WriteSpace();
    void WriteEndOfLine();
    void WriteUInt32(uint32_t value);
    void WriteUInt64(uint64_t value);
    // printf-style. Output that does not fit the writer sets the overflow flag;
    // it is never cut short silently.
    void WriteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteBytes(const void* data, uint32_t length);
    void WriteStringWithUrlEncoding(const char* text);
    void WriteStringWithXmlEscaping(const char* text);
    void WriteBase64(const void* data, uint32_t length);

    uint32_t GetLength() const { return m_length; }
    bool BufferOverflow() const { return m_overflow; }

private:
    static const uint32_t kScratchSize = 128;

    // True when size more bytes fit behind the text.
    bool Fits(uint32_t size) const { return size <= m_capacity && m_length <= m_capacity - size; }
    // The place for size more bytes, already counted in the length; null
    // when nothing is to be written there: in measure mode (the length grows
    // alone) or when they do not fit (the overflow flag is set).
    char* Reserve(uint32_t size);
    void Append(const void* data, uint32_t size);
    // Writes text with each byte replaced by what escape puts in its piece
    // (at most 8 bytes; the piece's length is returned).
    void WriteEscaped(const char* text, uint32_t (*escape)(uint8_t c, char* piece));

    char* m_buffer;
    uint32_t m_capacity;
    char m_scratch[kScratchSize];
    uint32_t m_length;
    bool m_overflow;
};

/*
 * Writes bits one at a time: WriteBits sets or clears each target bit, and the other writers are
 * built on it, so the position moves only forward between Init calls.
 */
#include "Library/AAC/AACConverters/CBitWriter.h"

void CBitWriter::Init(uint8_t* buffer, uint32_t bitPosition)
{
    m_buffer = buffer;
    m_bitPosition = bitPosition;
}

void CBitWriter::WriteBits(uint32_t value, uint32_t n)
{
    if (n > 32)
        n = 32;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t bit = (value >> (n - 1 - i)) & 1u;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (m_bitPosition & 7u));
        uint8_t& byte = m_buffer[m_bitPosition >> 3];
        byte = bit ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
        ++m_bitPosition;
    }
}

void CBitWriter::WriteBitsFromBuffer(const uint8_t* source, uint32_t n, bool keepFirstByte)
{
    uint32_t shift = m_bitPosition & 7u;
    if (!keepFirstByte && shift != 0)
        m_buffer[m_bitPosition >> 3] &= static_cast<uint8_t>(0xFFu >> shift);
    uint32_t whole = n / 8u;
    for (uint32_t i = 0; i < whole; ++i)
        WriteBits(source[i], 8);
    if (n & 7u)
        WriteBits(static_cast<uint32_t>(source[whole] >> (8u - (n & 7u))), n & 7u);
}

void CBitWriter::FillBits(uint32_t n, uint8_t pattern)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t p = m_bitPosition;
        // The pattern bit is chosen by the output position within its byte. From bit 69 (position
        // 5 in byte 8), the first bit written is the pattern bit of value 4.
        WriteBits((pattern >> (7u - (p & 7u))) & 1u, 1);
    }
}

#pragma once
// Writes bit fields into a byte buffer; bit 0 is the most significant bit of
// byte 0. The caller sizes the buffer.
#include <cstdint>

class CBitWriter
{
public:
    void Init(uint8_t* buffer, uint32_t bitPosition);
    // The low n bits of value (n up to 32), most significant first; bits of a
    // partly written byte outside the field stay as they were.
    void WriteBits(uint32_t value, uint32_t n);
    // Copies n bits from the start of source. With keepFirstByte the leading
    // bits of a partly filled destination byte stay; without, they are cleared.
    void WriteBitsFromBuffer(const uint8_t* source, uint32_t n, bool keepFirstByte);
    // n bits of the repeated byte pattern, aligned to the byte grid of the output.
    void FillBits(uint32_t n, uint8_t pattern);
    uint32_t GetBitPosition() const { return m_bitPosition; }

private:
    uint8_t* m_buffer = nullptr;
    uint32_t m_bitPosition = 0;
};

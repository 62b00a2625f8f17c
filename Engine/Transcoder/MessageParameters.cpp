/*
 * Every write is checked with Fits against the fixed capacity before the buffer is touched, and
 * every read is checked with Left against what remains of the block. String reads go through
 * ReadCount, which rejects a count longer than the rest of the block and puts the cursor back
 * before the count. ReadStringRef and GetStringAccess give positions inside the caller's block,
 * not copies.
 */
#include "Engine/Transcoder/MessageParameters.h"

#include <cstring>

void CMessageFixedPartWriter::Init(uint8_t* buffer, uint32_t capacity)
{
    m_buffer = buffer;
    // A null buffer gets capacity 0, so every Fits fails and nothing is ever written.
    m_capacity = buffer ? capacity : 0;
    m_position = 0;
}

bool CMessageFixedPartWriter::WriteLe(uint64_t value, uint32_t width)
{
    if (!Fits(m_position, width))
        return false;
    // The least significant byte goes first: 0x1234 at width 2 writes 0x34, then 0x12.
    for (uint32_t i = 0; i < width; i++)
        m_buffer[m_position + i] = static_cast<uint8_t>(value >> (8 * i));
    m_position += width;
    return true;
}

bool CMessageFixedPartWriter::WriteU16(uint16_t value)
{
    return WriteLe(value, 2);
}

bool CMessageFixedPartWriter::WriteI16(int16_t value)
{
    return WriteLe(static_cast<uint16_t>(value), 2);
}

bool CMessageFixedPartWriter::WriteU32(uint32_t value)
{
    return WriteLe(value, 4);
}

bool CMessageFixedPartWriter::WriteI32(int32_t value)
{
    return WriteLe(static_cast<uint32_t>(value), 4);
}

bool CMessageFixedPartWriter::WriteU64(uint64_t value)
{
    return WriteLe(value, 8);
}

bool CMessageFixedPartWriter::WriteI64(int64_t value)
{
    return WriteLe(static_cast<uint64_t>(value), 8);
}

bool CMessageFixedPartWriter::WriteU32At(uint32_t offset, uint32_t value)
{
    // The offset is checked against the capacity, not against the bytes written so far, and the
    // position does not move.
    if (!Fits(offset, 4))
        return false;
    for (uint32_t i = 0; i < 4; i++)
        m_buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

bool CMessageFixedPartWriter::WriteString(const char* text)
{
    // A null text is only the 4-byte count 0, with no bytes behind it.
    if (!text)
        return WriteU32(0);
    // n counts the NUL, so "abc" gives n 4 and 8 bytes in all. Checking 4 + n before the count is
    // written means a failed call never leaves a count without its text.
    uint64_t n = static_cast<uint64_t>(std::strlen(text)) + 1;
    if (!Fits(m_position, 4 + n))
        return false;
    WriteU32(static_cast<uint32_t>(n));
    std::memcpy(m_buffer + m_position, text, static_cast<size_t>(n));
    m_position += static_cast<uint32_t>(n);
    return true;
}

uint32_t CMessageFixedPartWriter::GetStringSize(const char* text)
{
    // This is the same sum as WriteString: 4 count bytes, the text and its NUL. 0 means the string
    // would not fit from the current position.
    uint64_t need = text ? static_cast<uint64_t>(std::strlen(text)) + 5 : 4;
    return Fits(m_position, need) ? static_cast<uint32_t>(need) : 0;
}

bool CMessageFixedPartWriter::SetPosition(uint32_t position)
{
    // The position must be strictly below the capacity, so it can never be set to the very end of
    // a full buffer.
    if (position >= m_capacity)
        return false;
    m_position = position;
    return true;
}

void CMessageFixedPartWriter::GetData(const uint8_t** buffer, uint32_t* length) const
{
    *buffer = m_buffer;
    *length = m_position;
}

char CBufferParametersAccess::CStringAccess::CharAt(uint32_t index) const
{
    if (!m_data || index >= m_length)
        return 0;
    return static_cast<char>(m_data[index]);
}

void CBufferParametersAccess::CStringAccess::CopyTo(char* destination) const
{
    if (m_length == 0 || !m_data) {
        destination[0] = 0;
        return;
    }
    std::memcpy(destination, m_data, m_length);
    destination[m_length] = 0;
}

void CBufferParametersAccess::Init(const uint8_t* data, uint32_t size)
{
    m_data = data;
    // Null data gives size 0, so every read fails.
    m_size = data ? size : 0;
    m_position = 0;
}

bool CBufferParametersAccess::ReadLe(uint64_t& out, uint32_t width)
{
    if (Left() < width)
        return false;
    uint64_t v = 0;
    // The bytes 0x34 0x12 read at width 2 give 0x1234.
    for (uint32_t i = 0; i < width; i++)
        v |= static_cast<uint64_t>(m_data[m_position + i]) << (8 * i);
    m_position += width;
    out = v;
    return true;
}

bool CBufferParametersAccess::ReadU16(uint16_t& out)
{
    uint64_t v;
    if (!ReadLe(v, 2))
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool CBufferParametersAccess::ReadI16(int16_t& out)
{
    uint16_t v;
    if (!ReadU16(v))
        return false;
    out = static_cast<int16_t>(v);
    return true;
}

bool CBufferParametersAccess::ReadU32(uint32_t& out)
{
    uint64_t v;
    if (!ReadLe(v, 4))
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool CBufferParametersAccess::ReadI32(int32_t& out)
{
    uint32_t v;
    if (!ReadU32(v))
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool CBufferParametersAccess::ReadU64(uint64_t& out)
{
    return ReadLe(out, 8);
}

bool CBufferParametersAccess::ReadI64(int64_t& out)
{
    uint64_t v;
    if (!ReadLe(v, 8))
        return false;
    out = static_cast<int64_t>(v);
    return true;
}

bool CBufferParametersAccess::ReadCount(uint32_t& count)
{
    uint32_t start = m_position;
    uint32_t n;
    if (!ReadU32(n))
        return false;
    if (n > Left()) {
        m_position = start;
        return false;
    }
    count = n;
    return true;
}

bool CBufferParametersAccess::ReadStringRef(uint32_t& offset, uint32_t& length)
{
    offset = 0;
    length = 0;
    uint32_t n;
    if (!ReadCount(n))
        return false;
    offset = m_position;
    // For "abc", the count 4 gives length 3, with offset just past the count. A count of 0 gives
    // length 0 and moves the cursor past the count only.
    length = n ? n - 1 : 0;
    m_position += n;
    return true;
}

bool CBufferParametersAccess::ReadString(char* destination, uint32_t capacity)
{
    uint32_t start = m_position;
    uint32_t n;
    if (!destination || !ReadCount(n))
        return false;
    // A count of 0 still needs one byte of capacity for the empty text. On failure, the cursor
    // goes back before the count.
    if (n == 0) {
        if (capacity < 1) {
            m_position = start;
            return false;
        }
        destination[0] = 0;
        return true;
    }
    // n includes the NUL, so a capacity equal to n is enough: "abc" fits in 4.
    if (n > capacity) {
        m_position = start;
        return false;
    }
    std::memcpy(destination, m_data + m_position, n);
    // The service's last byte should be the NUL; make sure of it.
    destination[n - 1] = 0;
    m_position += n;
    return true;
}

bool CBufferParametersAccess::GetStringAccess(const CStringParameterAccess*& view)
{
    uint32_t n;
    if (!ReadCount(n))
        return false;
    // The view points into the block, and there is only one embedded view per reader, so a later
    // GetStringAccess changes what an earlier view shows.
    m_string.Set(m_data + m_position, n ? n - 1 : 0);
    view = &m_string;
    return true;
}

bool CBufferParametersAccess::Skip(uint32_t count)
{
    // Comparing count with what is left, rather than adding it to the position, keeps a huge count
    // from wrapping past the end.
    if (count > Left())
        return false;
    m_position += count;
    return true;
}

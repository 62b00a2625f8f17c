/*
 * Implements the growable text buffer behind CHttpLineBuffer and the step that reads one CR LF
 * ended line into it. Text starts in the owner's first block, and Reserve moves it to a heap array
 * once it outgrows the current capacity. Clear keeps whichever array is in use, and only Release
 * returns the buffer to the first block.
 */
#include "Library/HTTP/CHttpLineBuffer.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"

CHttpLineBuffer::CHttpLineBuffer(uint8_t* firstBlock, uint32_t firstSize)
    : m_first(firstBlock), m_firstSize(firstSize), m_heap(nullptr), m_heapSize(0), m_data(firstBlock),
      m_capacity(firstSize), m_length(0)
{
}

CHttpLineBuffer::~CHttpLineBuffer()
{
    Release();
}

void CHttpLineBuffer::Release()
{
    TrackedDeleteArray(m_heap, TAVO_HERE);
    m_heap = nullptr;
    m_heapSize = 0;
    m_data = m_first;
    m_capacity = m_firstSize;
    m_length = 0;
}

bool CHttpLineBuffer::Reserve(uint32_t needed)
{
    if (needed <= m_capacity)
        return true;
    // Growth starts at 256 or the current capacity, whichever is larger, and doubles from there.
    // For example, capacity 64 needing 300 grows to 512. Sizes above 0x7fffffff are refused.
    uint64_t size = m_capacity < 256 ? 256 : m_capacity;
    while (size < needed)
        size *= 2;
    if (size > 0x7fffffffu)
        return false;
    uint8_t* grown = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(size), TAVO_HERE));
    if (grown == nullptr)
        return false;
    if (m_length > 0)
        memcpy(grown, m_data, m_length);
    TrackedDeleteArray(m_heap, TAVO_HERE);
    m_heap = grown;
    m_heapSize = static_cast<uint32_t>(size);
    m_data = grown;
    m_capacity = m_heapSize;
    return true;
}

bool CHttpLineBuffer::Append(const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return true;
    // The +1 keeps room for the terminator GetContiguous writes. The sum is done in 64 bits so it
    // cannot wrap.
    if (static_cast<uint64_t>(m_length) + length + 1 > 0x7fffffffu)
        return false;
    if (!Reserve(m_length + length + 1))
        return false;
    memcpy(m_data + m_length, data, length);
    m_length += length;
    return true;
}

char* CHttpLineBuffer::GetContiguous()
{
    if (m_length == 0)
        return nullptr;
    // Append always leaves room for the terminator.
    m_data[m_length] = 0;
    return reinterpret_cast<char*>(m_data);
}

EHttpLineStep HttpTakeLine(CHttpLineBuffer& line, bool& lineCr, const uint8_t* input, uint32_t length, uint32_t limit,
                           uint32_t& used)
{
    used = 0;
    // The previous input ended just after a CR, so this input's first byte must be LF. Because
    // length > 0, input[0] exists.
    if (lineCr)
    {
        if (input[0] != '\n')
            return HTTP_LINE_BARE_CR;
        used = 1;
        return HTTP_LINE_DONE;
    }
    const uint8_t* cr = static_cast<const uint8_t*>(memchr(input, '\r', length));
    const uint32_t before = cr != nullptr ? static_cast<uint32_t>(cr - input) : length;
    // The limit is checked before anything is appended, so TOO_LONG takes nothing. For example,
    // limit 8 with 6 bytes held and 3 bytes before the CR fails.
    if (line.Length() + before > limit)
        return HTTP_LINE_TOO_LONG;
    if (!line.Append(input, before))
        return HTTP_LINE_NO_MEMORY;
    if (cr == nullptr)
    {
        used = before;
        return HTTP_LINE_MORE;
    }
    // When the CR is the last input byte, it is consumed and lineCr records it, so the next call
    // checks for the LF.
    if (before + 1 == length)
    {
        lineCr = true;
        used = before + 1;
        return HTTP_LINE_MORE;
    }
    if (cr[1] != '\n')
        return HTTP_LINE_BARE_CR;
    used = before + 2;
    return HTTP_LINE_DONE;
}

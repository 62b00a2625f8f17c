#pragma once
// CHttpLineBuffer: collects one text (a request line, a field name or value)
// across input blocks. The first block lies in the owner; longer texts move
// to one heap array that grows by doubling and is kept for the next text of
// the connection, so a usual request needs no allocation.
#include <cstdint>

class CHttpLineBuffer
{
public:
    CHttpLineBuffer(uint8_t* firstBlock, uint32_t firstSize);
    ~CHttpLineBuffer();
    CHttpLineBuffer(const CHttpLineBuffer&) = delete;
    CHttpLineBuffer& operator=(const CHttpLineBuffer&) = delete;

    // False when memory runs out (the text is then unchanged).
    bool Append(const uint8_t* data, uint32_t length);
    void Clear() { m_length = 0; }
    // Drops the heap array too.
    void Release();
    uint32_t Length() const { return m_length; }
    // The text, NUL-terminated (the terminator is not counted); null when
    // empty or when memory runs out.
    char* GetContiguous();
    const uint8_t* Data() const { return m_data; }

private:
    bool Reserve(uint32_t needed);

    uint8_t* m_first;
    uint32_t m_firstSize;
    uint8_t* m_heap;
    uint32_t m_heapSize;
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_length;
};

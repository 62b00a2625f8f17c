#pragma once
// CBuffer: the buffer descriptor passed by value along the whole media path.
//
// Ownership, first matching rule: a non-null m_chunk is one reference on a
// chunk of m_allocator; else a non-null m_freeFunction owns m_data; else a
// non-null m_data is a heap array from (tracked) new[]. Release frees by that
// rule and zeroes the record, so it is safe on an empty or released buffer.
// A chunk-backed buffer copied to a second owner needs its own AddRef; heap
// and external buffers have exactly one owner.

#include <cstdint>

class CAllocator;

typedef void (*BufferFreeFunction)(void* data, uintptr_t argument);

struct CBuffer {
    uint8_t* m_data;
    uint8_t* m_cursor;
    uint32_t m_size;
    void* m_chunk;
    CAllocator* m_allocator;
    BufferFreeFunction m_freeFunction;
    uintptr_t m_userWord;

    CBuffer();

    void InitArray(void* pointer, uint32_t size);
    void InitChunk(void* pointer, uint32_t size, void* chunk, CAllocator* allocator);
    void InitExternal(void* pointer, uint32_t size, BufferFreeFunction freeFunction, uintptr_t userWord);

    // Copies other's bytes behind this buffer's bytes. The caller guarantees
    // the room; use AppendBounded where it is not known.
    uint32_t Append(const CBuffer& other);
    // As Append, but refuses (returns -1, nothing copied) when the result would
    // not fit in capacity bytes counted from m_cursor. Else the new size.
    int64_t AppendBounded(const CBuffer& other, uint32_t capacity);

    void Consume(uint32_t n);
    void AddRef();
    void Release();

    bool IsEmpty() const { return m_data == nullptr && m_cursor == nullptr && m_size == 0 && m_chunk == nullptr; }
};

// Ready-made free function for InitExternal: array delete of data.
void FreeArrayData(void* data, uintptr_t unused);

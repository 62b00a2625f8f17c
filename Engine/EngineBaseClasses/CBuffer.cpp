/*
 * Implements the CBuffer descriptor: one initialiser per ownership kind (heap array, allocator
 * chunk, external memory with a free function), appending and consuming bytes through the cursor,
 * and AddRef and Release, which act according to which ownership field is set.
 */
#include "Engine/EngineBaseClasses/CBuffer.h"

#include <cstring>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

CBuffer::CBuffer()
    : m_data(nullptr),
      m_cursor(nullptr),
      m_size(0),
      m_chunk(nullptr),
      m_allocator(nullptr),
      m_freeFunction(nullptr),
      m_userWord(0) {}

void CBuffer::InitArray(void* pointer, uint32_t size) {
    m_data = m_cursor = static_cast<uint8_t*>(pointer);
    m_size = size;
    m_chunk = nullptr;
    m_allocator = nullptr;
    m_freeFunction = nullptr;
    m_userWord = 0;
}

void CBuffer::InitChunk(void* pointer, uint32_t size, void* chunk, CAllocator* allocator) {
    m_data = m_cursor = static_cast<uint8_t*>(pointer);
    m_size = size;
    m_chunk = chunk;
    m_allocator = allocator;
    m_freeFunction = nullptr;
    m_userWord = 0;
}

void CBuffer::InitExternal(void* pointer, uint32_t size, BufferFreeFunction freeFunction, uintptr_t userWord) {
    m_data = m_cursor = static_cast<uint8_t*>(pointer);
    m_size = size;
    m_chunk = nullptr;
    m_allocator = nullptr;
    m_freeFunction = freeFunction;
    m_userWord = userWord;
}

uint32_t CBuffer::Append(const CBuffer& other) {
    if (other.m_size != 0) {
        // Bytes go behind the unconsumed bytes at m_cursor + m_size, not behind m_data; e.g. after
        // Consume(4) on a 10-byte buffer, appending 3 bytes writes at offset 10 from m_data and
        // m_size becomes 9.
        memcpy(m_cursor + m_size, other.m_cursor, other.m_size);
        m_size += other.m_size;
    }
    return m_size;
}

int64_t CBuffer::AppendBounded(const CBuffer& other, uint32_t capacity) {
    // The first test runs before the subtraction so capacity - m_size cannot wrap; e.g. capacity
    // 100, m_size 90, other 20: 20 > 10, so -1 and nothing is copied.
    if (m_size > capacity || other.m_size > capacity - m_size) return -1;
    return Append(other);
}

void CBuffer::Consume(uint32_t n) {
    // A request for more bytes than remain is ignored entirely rather than clamped.
    if (m_size >= n) {
        m_cursor += n;
        m_size -= n;
    }
}

void CBuffer::AddRef() {
    if (m_chunk != nullptr && m_allocator != nullptr) m_allocator->AddRefChunk(m_chunk);
}

// Frees by the first ownership field set, then resets every field, so a second Release finds an
// empty record and does nothing.
void CBuffer::Release() {
    if (m_chunk != nullptr) {
        if (m_allocator != nullptr) m_allocator->ReleaseChunk(m_chunk);
    } else if (m_freeFunction != nullptr) {
        // The free function is called with argument 0, not with m_userWord.
        m_freeFunction(m_data, 0);
    } else if (m_data != nullptr) {
        TrackedDeleteArray(m_data, TAVO_HERE);
    }
    *this = CBuffer();
}

// The argument is ignored; data must come from tracked new[].
void FreeArrayData(void* data, uintptr_t) { TrackedDeleteArray(data, TAVO_HERE); }

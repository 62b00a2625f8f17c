#pragma once
// CLinearAllocator: a bump arena over data blocks for the short-lived strings
// and arrays of one request. Nothing is freed individually; Reset frees all.
// Requests larger than a block get memory of their own, listed in the arena.
// No lock: one arena serves one thread.

#include <cstdint>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CLinearAllocator {
public:
    CLinearAllocator();
    ~CLinearAllocator();
    CLinearAllocator(const CLinearAllocator&) = delete;
    CLinearAllocator& operator=(const CLinearAllocator&) = delete;

    // blockSource hands out data blocks of DataBlockSize(blockSource) bytes.
    void Init(CSmallBlocksAllocator* blockSource);
    // size bytes (starting on a multiple of 8 when align8), or null.
    void* Alloc(uint32_t size, bool align8);
    void Reset();

    uint32_t GetUsableBlockSize() const { return m_usableBlockSize; }

private:
    void FreeAll();

    CSmallBlocksAllocator* m_blockSource;
    uint32_t m_usableBlockSize;
    SListHead m_blocks;
    SListHead m_large;
    uint8_t* m_currentBlock;
    uint8_t* m_position;
    uint32_t m_left;
};

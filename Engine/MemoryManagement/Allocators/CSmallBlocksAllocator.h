#pragma once
// CSmallBlocksAllocator: fixed-size small blocks carved from large parent
// blocks. Parents are grouped by how many of their blocks are in use; a new
// block comes from the fullest parent that still has room, and a parent goes
// back as soon as its last block is freed. Free blocks of a parent are reused
// first in, first out. Every operation runs under the allocator's mutex.

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CParentBlockAllocator {
public:
    // A block (and its usable size in sizeOut when given), or null.
    virtual void* AllocBlock(uint32_t* sizeOut) = 0;
    virtual void FreeBlock(void* block) = 0;

protected:
    ~CParentBlockAllocator() {}
};

class CSmallBlocksAllocator : public CParentBlockAllocator {
public:
    // The block source of element storages: forwards to its owner.
    class CAllocatorForListElementsStorage : public CListElementsStorage::IBlockAllocator {
    public:
        explicit CAllocatorForListElementsStorage(CSmallBlocksAllocator* owner) : m_owner(owner) {}
        void* AllocBlock(void*) override { return m_owner->AllocBlock(nullptr); }
        void FreeBlock(void* block, void*) override { m_owner->FreeBlock(block); }

    private:
        CSmallBlocksAllocator* m_owner;
    };

    struct SParent;

    // parentSize bytes per parent, about blocksPerParent blocks in each.
    // parentSource null: parents are tracked heap arrays.
    CSmallBlocksAllocator(uint32_t parentSize, uint32_t blocksPerParent, CParentBlockAllocator* parentSource);
    virtual ~CSmallBlocksAllocator();
    CSmallBlocksAllocator(const CSmallBlocksAllocator&) = delete;
    CSmallBlocksAllocator& operator=(const CSmallBlocksAllocator&) = delete;

    // false when the per-used-count index could not be allocated.
    bool Init();

    void* AllocBlock(uint32_t* sizeOut) override;
    void FreeBlock(void* block) override;

    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetParentCount();
    CAllocatorForListElementsStorage* GetAllocatorForListElementsStorage() { return &m_forStorage; }

private:
    SListHead* m_groups;  // m_groups[k]: the parents with k + 1 blocks in use
    CAllocatorForListElementsStorage m_forStorage;
    uint32_t m_parentSize;
    uint32_t m_blockSize;  // header included
    uint32_t m_blockHeaderSize;
    uint32_t m_parentHeaderSize;
    uint32_t m_count;
    CParentBlockAllocator* m_parentSource;
    uint32_t m_parentCount;
    SPalMutex m_mutex;
};

// The two process-wide instances: 64 KiB parents of 16 blocks (4072 usable
// bytes each) and 512 KiB parents of 8 blocks (65504 usable bytes each).
extern CSmallBlocksAllocator* g_smallBlocksAllocator;
extern CSmallBlocksAllocator* g_smallBlocksAllocatorLarge;

// Creates both globals; non-zero on success.
int CreateSmallBlocksAllocator();
void DestroySmallBlocksAllocator();
// Usable bytes of one small block.
uint32_t DataBlockSize(const CSmallBlocksAllocator* allocator);

/*
 * Hands out fixed-size blocks carved from parent blocks, which come from another
 * CParentBlockAllocator or, when none is given, from tracked heap arrays. Each parent begins with
 * an SParent header followed by m_count blocks. A block's first 8 bytes hold the next free block
 * while it is free and the owning parent while it is in use, so FreeBlock finds the parent from
 * the address alone. m_groups buckets parents by blocks in use: AllocBlock scans it for the
 * fullest parent with room, and FreeBlock moves a parent one bucket down and returns it at zero.
 * Init must succeed before any block can be had.
 */
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"

CSmallBlocksAllocator* g_smallBlocksAllocator = nullptr;
CSmallBlocksAllocator* g_smallBlocksAllocatorLarge = nullptr;

namespace {
// Bytes that a tracked heap array costs on top of its size.
const uint32_t kTrackedOverhead = 128;
// Reserved in front of every address handed out, room for one parent or free-list pointer as the
// static_assert below requires.
const uint32_t kBlockHeaderSize = 8;
}  // namespace

struct CSmallBlocksAllocator::SParent {
    uint32_t m_used;
    uint8_t* m_freeHead;  // small blocks (their headers), linked through the header word
    uint8_t* m_freeTail;
    SListLink m_link;  // in the group of its used count
    SParent* m_self;
};

static_assert(sizeof(void*) <= 8, "a small block header holds one pointer");

CSmallBlocksAllocator::CSmallBlocksAllocator(uint32_t parentSize, uint32_t blocksPerParent,
                                             CParentBlockAllocator* parentSource)
    : m_groups(nullptr),
      m_forStorage(this),
      m_parentSize(parentSize),
      m_blockSize(0),
      m_blockHeaderSize(kBlockHeaderSize),
      m_parentHeaderSize(static_cast<uint32_t>((sizeof(SParent) + 7) / 8 * 8)),
      m_count(0),
      m_parentSource(parentSource),
      m_parentCount(0) {
    // Worked example for 65536 bytes, 16 blocks and no source, supposing the header rounds to 64
    // bytes: usable = 65536 - 64 - 128 = 65344, block size 65344 / 16 = 4084 rounded down to 4080,
    // count 65344 / 4080 = 16.
    uint32_t overhead = m_parentHeaderSize + (parentSource == nullptr ? kTrackedOverhead : 0);
    uint32_t usable = parentSize > overhead ? parentSize - overhead : 0;
    if (blocksPerParent != 0) m_blockSize = usable / blocksPerParent / 8 * 8;
    // A block no larger than its header would hold no data, so m_count stays 0, Init then fails,
    // and AllocBlock answers null because m_groups stays null.
    if (m_blockSize > m_blockHeaderSize) m_count = usable / m_blockSize;
    else m_blockSize = 0;
    PalMutexCreate(&m_mutex, nullptr);
}

CSmallBlocksAllocator::~CSmallBlocksAllocator() {
    if (m_groups != nullptr) {
        // Every parent still listed is returned, including parents whose blocks are still handed
        // out.
        for (uint32_t k = 0; k < m_count; ++k) {
            SListLink* link = m_groups[k].m_first;
            while (link != nullptr) {
                SListLink* next = link->m_next;
                SParent* parent = static_cast<SParent*>(link->m_data);
                if (m_parentSource != nullptr)
                    m_parentSource->FreeBlock(parent);
                else
                    TrackedDeleteArray(parent, TAVO_HERE);
                link = next;
            }
        }
        TrackedDeleteArray(m_groups, TAVO_HERE);
    }
    PalMutexDelete(&m_mutex);
}

bool CSmallBlocksAllocator::Init() {
    if (m_count == 0) return false;
    m_groups = static_cast<SListHead*>(TrackedNewArrayNothrow(m_count * sizeof(SListHead), TAVO_HERE));
    if (m_groups == nullptr) return false;
    for (uint32_t k = 0; k < m_count; ++k) ListHeadInit(&m_groups[k]);
    return true;
}

uint32_t CSmallBlocksAllocator::GetParentCount() {
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    uint32_t count = m_parentCount;
    PalMutexUnlock(&m_mutex);
    return count;
}

void* CSmallBlocksAllocator::AllocBlock(uint32_t* sizeOut) {
    if (m_groups == nullptr) return nullptr;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    // The fullest parent that still has room.
    SParent* parent = nullptr;
    // Starts at m_count - 2, skipping group m_count - 1 whose parents are full, and walks down so
    // the most-used parent with a free block wins; packing blocks into few parents lets lightly
    // used ones empty out and go back.
    for (uint32_t k = m_count - 1; k-- > 0;) {
        if (m_groups[k].m_first != nullptr) {
            parent = static_cast<SParent*>(m_groups[k].m_first->m_data);
            break;
        }
    }
    uint8_t* block = nullptr;
    if (parent == nullptr) {
        // Tracked parents are m_parentSize minus the tracking overhead bytes, the same amount the
        // constructor divided into blocks.
        uint8_t* memory = m_parentSource != nullptr
                              ? static_cast<uint8_t*>(m_parentSource->AllocBlock(nullptr))
                              : static_cast<uint8_t*>(TrackedNewArrayNothrow(m_parentSize - kTrackedOverhead, TAVO_HERE));
        if (memory != nullptr) {
            parent = reinterpret_cast<SParent*>(memory);
            memset(parent, 0, m_parentHeaderSize);
            parent->m_self = parent;
            parent->m_used = 1;
            uint8_t* first = memory + m_parentHeaderSize;
            // The first block goes straight to the caller, so only blocks 1 to m_count - 1 are
            // chained, in address order, into the free list.
            for (uint32_t i = 1; i < m_count; ++i) {
                uint8_t* b = first + static_cast<size_t>(i) * m_blockSize;
                memset(b, 0, sizeof(void*));
                if (parent->m_freeTail != nullptr)
                    memcpy(parent->m_freeTail, &b, sizeof(b));
                else
                    parent->m_freeHead = b;
                parent->m_freeTail = b;
            }
            memcpy(first, &parent, sizeof(parent));
            ListPushBack(&parent->m_link, &m_groups[0], parent);
            ++m_parentCount;
            block = first;
        }
    } else {
        // A parent found by the scan sits in a group below full, so its free list has at least one
        // block.
        block = parent->m_freeHead;
        uint8_t* next;
        memcpy(&next, block, sizeof(next));
        parent->m_freeHead = next;
        if (next == nullptr) parent->m_freeTail = nullptr;
        memcpy(block, &parent, sizeof(parent));
        // The used count indexes the group (count k + 1 in m_groups[k]), so the parent is unlinked
        // under the old count before it changes.
        ListUnlink(&parent->m_link, &m_groups[parent->m_used - 1]);
        ++parent->m_used;
        ListPushBack(&parent->m_link, &m_groups[parent->m_used - 1], parent);
    }
    PalMutexUnlock(&m_mutex);
    if (block == nullptr) return nullptr;
    // With a 4080-byte block this answers 4072 usable bytes.
    if (sizeOut != nullptr) *sizeOut = m_blockSize - m_blockHeaderSize;
    return block + m_blockHeaderSize;
}

void CSmallBlocksAllocator::FreeBlock(void* address) {
    if (address == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(address) - m_blockHeaderSize;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    SParent* parent;
    // The address must come from this allocator's AllocBlock and still be handed out; its header
    // word names the parent.
    memcpy(&parent, block, sizeof(parent));
    memset(block, 0, sizeof(void*));
    // Freed blocks join the tail while AllocBlock takes the head, so free blocks are reused first
    // in, first out.
    if (parent->m_freeTail != nullptr)
        memcpy(parent->m_freeTail, &block, sizeof(block));
    else
        parent->m_freeHead = block;
    parent->m_freeTail = block;
    ListUnlink(&parent->m_link, &m_groups[parent->m_used - 1]);
    --parent->m_used;
    bool release = parent->m_used == 0;
    if (!release) ListPushBack(&parent->m_link, &m_groups[parent->m_used - 1], parent);
    else --m_parentCount;
    PalMutexUnlock(&m_mutex);
    // The emptied parent was unlinked and uncounted under the lock and none of its blocks is live,
    // so it is returned after unlocking.
    if (release) {
        if (m_parentSource != nullptr)
            m_parentSource->FreeBlock(parent);
        else
            TrackedDeleteArray(parent, TAVO_HERE);
    }
}

// A null allocator or one with unusable sizes answers 0; otherwise the block size minus its
// header, e.g. 4080 - 8 = 4072.
uint32_t DataBlockSize(const CSmallBlocksAllocator* allocator) {
    return allocator != nullptr && allocator->GetBlockSize() != 0 ? allocator->GetBlockSize() - kBlockHeaderSize : 0;
}

int CreateSmallBlocksAllocator() {
    // Existing globals count as success.
    if (g_smallBlocksAllocator != nullptr) return 1;
    g_smallBlocksAllocator = TrackedConstruct<CSmallBlocksAllocator>(TAVO_HERE, 65536u, 16u, nullptr);
    g_smallBlocksAllocatorLarge = TrackedConstruct<CSmallBlocksAllocator>(TAVO_HERE, 524288u, 8u, nullptr);
    if (g_smallBlocksAllocator == nullptr || g_smallBlocksAllocatorLarge == nullptr ||
        !g_smallBlocksAllocator->Init() || !g_smallBlocksAllocatorLarge->Init()) {
        // Any failure tears down both globals, so they exist together or not at all.
        DestroySmallBlocksAllocator();
        return 0;
    }
    return 1;
}

void DestroySmallBlocksAllocator() {
    TrackedDestroy(g_smallBlocksAllocator, TAVO_HERE);
    TrackedDestroy(g_smallBlocksAllocatorLarge, TAVO_HERE);
    g_smallBlocksAllocator = nullptr;
    g_smallBlocksAllocatorLarge = nullptr;
}

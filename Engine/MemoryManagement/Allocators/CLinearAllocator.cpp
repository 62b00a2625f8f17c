/*
 * A bump allocator that carves requests out of blocks taken from a CSmallBlocksAllocator and frees
 * them only all at once. Each block begins with its own list node (kNodeSize bytes) linking it
 * into m_blocks, and requests are served from m_position onward while m_left lasts. A request too
 * big for a block gets its own tracked heap allocation, and that allocation's node is itself
 * bump-allocated, then linked into m_large.
 */
#include "Engine/MemoryManagement/Allocators/CLinearAllocator.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {
const uint32_t kNodeSize = static_cast<uint32_t>((sizeof(SListLink) + 7) / 8 * 8);

// Bytes needed to reach the next multiple of 8: an address ending in 5 gives (8 - 5) & 7 = 3; an
// aligned one gives 0.
uint32_t PadTo8(const uint8_t* p) {
    return static_cast<uint32_t>((8 - (reinterpret_cast<uintptr_t>(p) & 7)) & 7);
}
}  // namespace

CLinearAllocator::CLinearAllocator()
    : m_blockSource(nullptr), m_usableBlockSize(0), m_currentBlock(nullptr), m_position(nullptr), m_left(0) {
    ListHeadInit(&m_blocks);
    ListHeadInit(&m_large);
}

CLinearAllocator::~CLinearAllocator() { FreeAll(); }

void CLinearAllocator::Init(CSmallBlocksAllocator* blockSource) {
    m_blockSource = blockSource;
    uint32_t size = DataBlockSize(blockSource);
    // A block no larger than its node leaves 0, so every request takes the large path, which then
    // refuses.
    m_usableBlockSize = size > kNodeSize ? size - kNodeSize : 0;
}

void* CLinearAllocator::Alloc(uint32_t size, bool align8) {
    if (m_currentBlock != nullptr) {
        uint32_t pad = align8 ? PadTo8(m_position) : 0;
        // Widened to 64 bits so pad + size cannot wrap.
        if (static_cast<uint64_t>(pad) + size <= m_left) {
            uint8_t* result = m_position + pad;
            m_position = result + size;
            m_left -= pad + size;
            return result;
        }
    }
    // Worst-case padding, so a fresh block surely holds the request.
    uint64_t reserve = align8 ? 7 : 0;
    if (static_cast<uint64_t>(size) + reserve > m_usableBlockSize) {
        // Ensures the node's own Alloc below fits a fresh block instead of recursing into this
        // path again.
        if (m_usableBlockSize < sizeof(SListLink) + 7) return nullptr;  // no room for its node
        uint8_t* memory = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
        if (memory == nullptr) return nullptr;
        SListLink* node = static_cast<SListLink*>(Alloc(static_cast<uint32_t>(sizeof(SListLink)), true));
        if (node == nullptr) {
            TrackedDeleteArray(memory, TAVO_HERE);
            return nullptr;
        }
        ListPushBack(node, &m_large, memory);
        return memory;
    }
    if (m_blockSource == nullptr) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(m_blockSource->AllocBlock(nullptr));
    if (block == nullptr) return nullptr;
    ListPushBack(reinterpret_cast<SListLink*>(block), &m_blocks, block);
    // The unused rest of the previous block is abandoned.
    m_currentBlock = block;
    uint8_t* start = block + kNodeSize;
    uint32_t pad = align8 ? PadTo8(start) : 0;
    m_position = start + pad + size;
    m_left = m_usableBlockSize - pad - size;
    return start + pad;
}

void CLinearAllocator::FreeAll() {
    // The nodes of large allocations live in the blocks: free those first.
    for (SListLink* link = m_large.m_first; link != nullptr;) {
        SListLink* next = link->m_next;
        TrackedDeleteArray(link->m_data, TAVO_HERE);
        link = next;
    }
    for (SListLink* link = m_blocks.m_first; link != nullptr;) {
        SListLink* next = link->m_next;
        m_blockSource->FreeBlock(link->m_data);
        link = next;
    }
}

void CLinearAllocator::Reset() {
    FreeAll();
    ListHeadInit(&m_blocks);
    ListHeadInit(&m_large);
    m_currentBlock = nullptr;
    m_position = nullptr;
    m_left = 0;
}

/*
 * Carves HLS segments out of reference-counted allocator blocks. StartSegment places a segment
 * record and its first element header in the current block, or in a fresh one. ExtendSegment
 * chains each further element at the start of a new block, and FinishSegment closes the chain and
 * hands the producer's reference out. The store keeps one chunk reference on its current block and
 * each element keeps one on its own block, so the last release frees a chain by walking its
 * elements. m_blockUsed tells where the next segment may start: just past the written bytes after
 * a finish, and kBlockSize while a segment is open or dropped.
 */
#include "Library/HLS/CHlsMuxerBase.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"

#include <new>

namespace
{
uint32_t Align8(uint32_t value)
{
    // Rounds up to a multiple of 8 so records placed in a block stay 8-byte aligned; for example,
    // 13 gives 16 and 16 stays 16.
    return (value + 7u) & ~7u;
}
} // namespace

uint64_t SHlsSegment::GetSize() const
{
    uint64_t size = 0;
    for (const SHlsSegmentElement* e = first; e != nullptr; e = e->next)
        size += e->used;
    return size;
}

void HlsSegmentAddRef(SHlsSegment* segment)
{
    PalAtomicIncrement(&segment->refCount);
}

void HlsSegmentRelease(SHlsSegment* segment)
{
    // Only the release that brings the count to zero frees anything; no destructor runs, since
    // both records were built with placement new inside blocks.
    if (segment == nullptr || PalAtomicDecrement(&segment->refCount) != 0)
        return;
    // The record and the first element lie in the first block: read each
    // link before its block can go.
    CBasicAllocator* allocator = segment->allocator;
    SHlsSegmentElement* e = segment->first;
    while (e != nullptr)
    {
        SHlsSegmentElement* next = e->next;
        allocator->ReleaseChunk(e->block);
        e = next;
    }
}

CHlsMuxerBase::CHlsMuxerBase()
    : m_allocator(nullptr), m_block(nullptr), m_blockData(nullptr), m_blockUsed(0), m_open(nullptr),
      m_element(nullptr), m_elementCapacity(0), m_started(0)
{
}

CHlsMuxerBase::~CHlsMuxerBase()
{
    DropOpenSegment();
    if (m_block != nullptr)
        m_allocator->ReleaseChunk(m_block);
    if (m_allocator != nullptr)
        m_allocator->Release();
}

void CHlsMuxerBase::BindAllocator(CBasicAllocator* allocator)
{
    if (allocator != nullptr)
        allocator->AddRef();
    DropOpenSegment();
    if (m_block != nullptr)
        m_allocator->ReleaseChunk(m_block);
    m_block = nullptr;
    m_blockData = nullptr;
    m_blockUsed = 0;
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = allocator;
}

bool CHlsMuxerBase::NewBlock()
{
    void* block = nullptr;
    uint8_t* data = nullptr;
    if (m_allocator == nullptr || m_allocator->AllocChunk(kBlockSize, &block, &data) == 0)
        return false;
    if (m_block != nullptr)
        m_allocator->ReleaseChunk(m_block);
    m_block = block;
    m_blockData = data;
    m_blockUsed = 0;
    return true;
}

bool CHlsMuxerBase::StartSegment(uint32_t minFree, int64_t startMs)
{
    DropOpenSegment();
    const uint32_t header = Align8(sizeof(SHlsSegment)) + sizeof(SHlsSegmentElement);
    // A request that could not fit even in an empty block fails before any block is taken.
    if (minFree > kBlockSize - header)
        return false;
    uint32_t at = Align8(m_blockUsed);
    // A new block is taken when there is none, or when the aligned position leaves less than
    // header plus minFree; with m_blockUsed at 1001 the segment would start at 1008.
    if (m_block == nullptr || at > kBlockSize || kBlockSize - at < header + minFree)
    {
        if (!NewBlock())
            return false;
        at = 0;
    }
    // This reference belongs to the first element; the store keeps its own reference on m_block.
    m_allocator->AddRefChunk(m_block);
    SHlsSegment* segment = new (m_blockData + at) SHlsSegment();
    SHlsSegmentElement* element =
        new (m_blockData + at + Align8(sizeof(SHlsSegment))) SHlsSegmentElement{m_block, 0, nullptr};
    segment->refCount = 1;
    segment->number = m_started++;
    segment->startMs = startMs;
    segment->durationMs = 0;
    segment->allocator = m_allocator;
    segment->first = element;
    segment->last = element;
    m_open = segment;
    m_element = element;
    m_elementCapacity = kBlockSize - (at + header);
    // Marks the block full so nothing else is placed in it while the open element may fill its
    // capacity; FinishSegment lowers it again.
    m_blockUsed = kBlockSize;  // the open element may use the rest
    return true;
}

bool CHlsMuxerBase::ExtendSegment(uint32_t usedInElement)
{
    if (m_open == nullptr || !NewBlock())
        return false;
    // NewBlock has already dropped the store's reference on the old block; the old element still
    // holds its own, so its bytes stay.
    m_element->used = usedInElement;
    m_allocator->AddRefChunk(m_block);
    SHlsSegmentElement* element = new (m_blockData) SHlsSegmentElement{m_block, 0, nullptr};
    m_element->next = element;
    m_open->last = element;
    m_element = element;
    m_elementCapacity = kBlockSize - static_cast<uint32_t>(sizeof(SHlsSegmentElement));
    m_blockUsed = kBlockSize;
    return true;
}

SHlsSegment* CHlsMuxerBase::FinishSegment(uint32_t usedInElement, uint32_t durationMs)
{
    if (m_open == nullptr)
        return nullptr;
    m_element->used = usedInElement;
    // The next segment may start right behind the bytes written, in whichever block holds the last
    // element.
    m_blockUsed = static_cast<uint32_t>(m_element->Data() - m_blockData) + usedInElement;
    SHlsSegment* segment = m_open;
    segment->durationMs = durationMs;
    m_open = nullptr;
    m_element = nullptr;
    m_elementCapacity = 0;
    return segment;
}

void CHlsMuxerBase::DropOpenSegment()
{
    if (m_open == nullptr)
        return;
    SHlsSegment* segment = m_open;
    // Whatever the element wrote is abandoned; later segments may reuse the
    // rest of the current block only behind what is still referenced, so the
    // store simply moves to a new block next time.
    m_blockUsed = kBlockSize;
    m_open = nullptr;
    m_element = nullptr;
    m_elementCapacity = 0;
    HlsSegmentRelease(segment);
}

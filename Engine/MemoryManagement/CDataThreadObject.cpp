/*
 * Implements the unit store on fixed-size blocks. AllocDataBlock takes a block from a parent
 * allocator, an allocator chunk or a tracked heap array, and records in the block's header how to
 * give it back; DataBlockRelease reads that record when the count reaches zero. NewBlock places a
 * unit header at the next 8-aligned offset of the current block. Write and Reserve append bytes,
 * and when a block is full MoveToNewBlock chains a further segment record at the start of a fresh
 * block. CloseUnit fixes the total length and CancelUnit releases the segments and rewinds.
 * CBlockReader walks the segment chain, keeping m_segment and m_segmentStart in step with its
 * position.
 */
#include "Engine/MemoryManagement/CDataThreadObject.h"

#include <cstring>
#include <new>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Values stored in SDataBlock::sourceKind; DataBlockRelease picks the return path from them.
enum { kSourceHeap = 0, kSourceParent = 1, kSourceChunk = 2 };

// Rounds up to a multiple of 8, e.g. 33 gives 40 and 40 stays 40.
inline uint64_t Round8(uint64_t value)
{
    return (value + 7u) & ~static_cast<uint64_t>(7u);
}

inline uint8_t* BlockBytes(SDataBlock* block)
{
    return reinterpret_cast<uint8_t*>(block);
}

// For the first segment dataOffset points just past the unit header; for later segments it is
// kDataSegmentDataOffset.
inline uint8_t* SegmentData(const SDataSegment* segment)
{
    return BlockBytes(segment->block) + segment->dataOffset;
}

}  // namespace

void DataBlockAddRef(SDataBlock* block)
{
    PalAtomicIncrement(&block->refCount);
}

// A null block is ignored. Only the call that takes the count to zero returns the block, to the
// source recorded by AllocDataBlock.
void DataBlockRelease(SDataBlock* block)
{
    if (block == nullptr || PalAtomicDecrement(&block->refCount) != 0)
        return;
    switch (block->sourceKind) {
    case kSourceParent:
        static_cast<CParentBlockAllocator*>(block->source)->FreeBlock(block);
        break;
    case kSourceChunk:
        // For chunk blocks, source holds the chunk handle, and the header keeps the allocator it
        // must go back to.
        block->chunkAllocator->ReleaseChunk(block->source);
        break;
    default:
        // Kind 0 blocks came from TrackedNewArrayNothrow, so they go back through the matching
        // array delete.
        TrackedDeleteArray(block, TAVO_HERE);
        break;
    }
}

// Adds additionalHeaderSize to the first segment's data start.
uint8_t* DataUnitData(SDataUnit* unit, uint32_t additionalHeaderSize)
{
    return SegmentData(&unit->first) + additionalHeaderSize;
}

uint64_t DataUnitLength(const SDataUnit* unit)
{
    return unit->totalLength;
}

// Only one source pointer is set; the other keeps its null default, and AllocDataBlock picks the
// source by which one is non-null.
CDataThreadObject::CDataThreadObject(uint32_t headerSize, uint64_t blockSize, CParentBlockAllocator* parent)
    : m_headerSize(headerSize), m_parentBlockSize(blockSize), m_parentAllocator(parent)
{
}

CDataThreadObject::CDataThreadObject(uint32_t headerSize, uint64_t blockSize, CAllocator* chunkAllocator)
    : m_headerSize(headerSize), m_parentBlockSize(blockSize), m_chunkAllocator(chunkAllocator)
{
}

// Cancelling first lets the open unit's segments drop their block references; then the thread's
// own reference on the current block goes.
CDataThreadObject::~CDataThreadObject()
{
    if (m_openUnit != nullptr)
        CancelUnit();
    DropCurrentBlock();
}

SDataBlock* CDataThreadObject::AllocDataBlock()
{
    // A block no larger than kDataSegmentDataOffset has no room for data behind a segment record.
    // The size must also fit 32 bits, because it is passed to AllocChunk as uint32_t.
    if (m_parentBlockSize <= kDataSegmentDataOffset || m_parentBlockSize > 0xFFFFFFFFu)
        return nullptr;
    SDataBlock* block = nullptr;
    int kind = kSourceHeap;
    void* source = nullptr;
    if (m_parentAllocator != nullptr) {
        uint32_t size = 0;
        void* memory = m_parentAllocator->AllocBlock(&size);
        // A parent block smaller than the configured size is handed back and the call fails, since
        // every offset here assumes m_parentBlockSize bytes.
        if (memory != nullptr && size < m_parentBlockSize) {
            m_parentAllocator->FreeBlock(memory);
            memory = nullptr;
        }
        block = static_cast<SDataBlock*>(memory);
        kind = kSourceParent;
        source = m_parentAllocator;
    } else if (m_chunkAllocator != nullptr) {
        void* chunk = nullptr;
        uint8_t* data = nullptr;
        // A nonzero answer from AllocChunk means success; the block header sits at the chunk's
        // data pointer.
        if (m_chunkAllocator->AllocChunk(static_cast<uint32_t>(m_parentBlockSize), &chunk, &data) != 0)
            block = reinterpret_cast<SDataBlock*>(data);
        kind = kSourceChunk;
        source = chunk;
    } else {
        block = static_cast<SDataBlock*>(TrackedNewArrayNothrow(static_cast<size_t>(m_parentBlockSize), TAVO_HERE));
    }
    if (block == nullptr)
        return nullptr;
    // The count starts at 1, which is the thread's current-block reference.
    block->refCount = 1;
    block->sourceKind = kind;
    block->size = m_parentBlockSize;
    block->source = source;
    block->chunkAllocator = kind == kSourceChunk ? m_chunkAllocator : nullptr;
    return block;
}

// The fields are cleared before the release, so the thread never keeps a pointer to a block that
// may now be freed. An offset of 0 makes the next NewBlock start in a fresh block.
void CDataThreadObject::DropCurrentBlock()
{
    SDataBlock* block = m_currentBlock;
    m_currentBlock = nullptr;
    m_writeOffset = 0;
    DataBlockRelease(block);
}

bool CDataThreadObject::NewBlock(uint32_t additionalHeaderSize, SDataUnit** header, uint8_t** data)
{
    if (m_openUnit != nullptr)
        return false;
    // The caller's header and the additional header both sit in the first segment, and they are
    // counted in its length.
    const uint64_t need = static_cast<uint64_t>(m_headerSize) + additionalHeaderSize;
    uint64_t unitOffset = kDataBlockHeaderSize;
    if (m_currentBlock != nullptr) {
        // The unit goes at the next 8-byte boundary after the previous unit's bytes. For example,
        // a write offset of 100 places the unit header at 104 and its data at Round8(104 +
        // kDataUnitHeaderSize).
        unitOffset = Round8(m_writeOffset);
        // No room for the headers behind what the block holds: a new block.
        if (Round8(unitOffset + kDataUnitHeaderSize) + need > m_parentBlockSize) {
            DropCurrentBlock();
            unitOffset = kDataBlockHeaderSize;
        }
    }
    uint64_t start = Round8(unitOffset + kDataUnitHeaderSize);
    // A thread whose block cannot hold a unit's headers is built wrong.
    if (start + need > m_parentBlockSize)
        return false;
    if (m_currentBlock == nullptr) {
        m_currentBlock = AllocDataBlock();
        if (m_currentBlock == nullptr)
            return false;
    }
    SDataBlock* block = m_currentBlock;
    // The first segment takes its own reference, on top of the thread's current-block reference,
    // so the block outlives the thread moving on.
    DataBlockAddRef(block);
    SDataUnit* unit = reinterpret_cast<SDataUnit*>(BlockBytes(block) + unitOffset);
    unit->totalLength = 0;
    unit->closed = 0;
    unit->owner = this;
    unit->refCount = 1;
    unit->first.block = block;
    unit->first.length = need;
    unit->first.previous = nullptr;
    unit->first.next = nullptr;
    unit->first.dataOffset = static_cast<uint32_t>(start);
    m_openUnit = unit;
    m_currentSegment = &unit->first;
    // The write position lies just past the headers, so the first segment's length already counts
    // need bytes.
    m_writeOffset = start + need;
    if (header != nullptr)
        *header = unit;
    if (data != nullptr)
        *data = BlockBytes(block) + start;
    return true;
}

bool CDataThreadObject::MoveToNewBlock()
{
    // The block is allocated first, so a failure leaves the unit and the current block untouched.
    SDataBlock* block = AllocDataBlock();
    if (block == nullptr)
        return false;
    // The finished segment's length is folded into totalLength here; OpenUnitLength adds only the
    // current segment on top of it.
    m_openUnit->totalLength += m_currentSegment->length;
    DataBlockRelease(m_currentBlock);  // the unit's segment still holds it
    m_currentBlock = block;
    DataBlockAddRef(block);            // the new segment's reference
    SDataSegment* segment = reinterpret_cast<SDataSegment*>(BlockBytes(block) + kDataBlockHeaderSize);
    segment->block = block;
    segment->length = 0;
    segment->previous = m_currentSegment;
    segment->next = nullptr;
    segment->dataOffset = kDataSegmentDataOffset;
    m_currentSegment->next = segment;
    m_currentSegment = segment;
    m_writeOffset = kDataSegmentDataOffset;
    return true;
}

// A null source moves the write position without copying, which is how Advance accounts bytes
// filled through Reserve. If a block cannot be had midway, the bytes already written stay counted.
bool CDataThreadObject::Write(const void* source, uint64_t n)
{
    if (m_openUnit == nullptr)
        return false;
    const uint8_t* from = static_cast<const uint8_t*>(source);
    while (n > 0) {
        const uint64_t room = m_parentBlockSize - m_writeOffset;
        if (room == 0) {
            if (!MoveToNewBlock())
                return false;
            continue;
        }
        const uint64_t count = n < room ? n : room;
        if (from != nullptr) {
            memcpy(BlockBytes(m_currentBlock) + m_writeOffset, from, static_cast<size_t>(count));
            from += count;
        }
        m_currentSegment->length += count;
        m_writeOffset += count;
        n -= count;
    }
    return true;
}

bool CDataThreadObject::Reserve(uint64_t n, uint8_t** pointer)
{
    // n is limited to what an empty further block can hold. For example, with 4096-byte blocks and
    // a data offset of 64, n can be at most 4032.
    if (m_openUnit == nullptr || n > m_parentBlockSize - kDataSegmentDataOffset)
        return false;
    // The write offset does not move here; a following Advance(n) fits in the current block and
    // needs no further block.
    if (m_parentBlockSize - m_writeOffset < n && !MoveToNewBlock())
        return false;
    *pointer = BlockBytes(m_currentBlock) + m_writeOffset;
    return true;
}

bool CDataThreadObject::Advance(uint64_t n)
{
    return Write(nullptr, n);
}

bool CDataThreadObject::NextBlock()
{
    return m_openUnit != nullptr && MoveToNewBlock();
}

uint64_t CDataThreadObject::OpenUnitLength() const
{
    // The total of the earlier segments plus the current segment's bytes; 0 when no unit is open.
    return m_openUnit != nullptr ? m_openUnit->totalLength + m_currentSegment->length : 0;
}

SDataUnit* CDataThreadObject::CloseUnit()
{
    SDataUnit* unit = m_openUnit;
    if (unit == nullptr)
        return nullptr;
    unit->totalLength += m_currentSegment->length;
    unit->closed = 1;
    // The count starts at 1, which is the writer's reference; AddRefUnit adds the others.
    unit->refCount = 1;
    m_openUnit = nullptr;
    m_currentSegment = nullptr;
    // The next unit starts in a new block when this one has no room for it.
    if (Round8(m_writeOffset) + kDataUnitHeaderSize + m_headerSize > m_parentBlockSize)
        DropCurrentBlock();
    return unit;
}

// The first segment record lives inside the unit header, in the first block. Releasing that block
// can free the unit itself, so nothing reads unit after this loop.
void CDataThreadObject::ReleaseSegments(SDataUnit* unit)
{
    SDataSegment* segment = &unit->first;
    while (segment != nullptr) {
        // The record lives in the block it names: read on before letting go.
        SDataSegment* next = segment->next;
        DataBlockRelease(segment->block);
        segment = next;
    }
}

bool CDataThreadObject::CancelUnit()
{
    SDataUnit* unit = m_openUnit;
    if (unit == nullptr)
        return false;
    SDataBlock* first = unit->first.block;
    // This is where the unit header sits. Any other offset than kDataBlockHeaderSize means earlier
    // closed units share the block.
    const uint64_t unitOffset = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(unit) - BlockBytes(first));
    const bool rewind = unitOffset != kDataBlockHeaderSize;
    // The extra reference keeps the block alive through DropCurrentBlock and ReleaseSegments. It
    // then becomes the thread's current-block reference, and writing resumes at unitOffset, so the
    // cancelled space is reused.
    if (rewind)
        DataBlockAddRef(first);
    DropCurrentBlock();
    m_openUnit = nullptr;
    m_currentSegment = nullptr;
    ReleaseSegments(unit);
    if (rewind) {
        m_currentBlock = first;
        m_writeOffset = unitOffset;
    }
    return true;
}

void CDataThreadObject::CancelBlock(SDataUnit* unit)
{
    if (unit != nullptr && unit == m_openUnit)
        CancelUnit();
}

// An open unit is cancelled only if it is this thread's open unit, because CancelBlock checks
// that. A closed unit loses one reference and frees its segments at zero.
void CDataThreadObject::ReleaseUnit(SDataUnit* unit)
{
    if (unit == nullptr)
        return;
    if (!unit->closed) {
        CancelBlock(unit);
        return;
    }
    if (PalAtomicDecrement(&unit->refCount) == 0)
        ReleaseSegments(unit);
}

void CDataThreadObject::AddRefUnit(SDataUnit* unit)
{
    // Only closed units are counted; an open unit ignores the call.
    if (unit != nullptr && unit->closed)
        PalAtomicIncrement(&unit->refCount);
}

CBlockReader* CBlockReader::Create(CDataThreadObject* thread, SDataUnit* unit)
{
    if (unit == nullptr)
        return nullptr;
    // The reader is built by placement new in a tracked array; Destroy runs the destructor and
    // frees it with the matching array delete.
    void* memory = TrackedNewArrayNothrow(sizeof(CBlockReader), TAVO_HERE);
    if (memory == nullptr)
        return nullptr;
    CBlockReader* reader = new (memory) CBlockReader();
    reader->Init(thread, unit);
    return reader;
}

void CBlockReader::Destroy(CBlockReader* reader)
{
    if (reader == nullptr)
        return;
    reader->~CBlockReader();
    TrackedDeleteArray(reader, TAVO_HERE);
}

void CBlockReader::Init(CDataThreadObject* thread, SDataUnit* unit)
{
    // The thread is kept only for an open unit, whose size must be asked of the thread; a closed
    // unit carries totalLength itself.
    m_thread = unit != nullptr && !unit->closed ? thread : nullptr;
    m_unit = unit;
    m_position = 0;
    m_segment = unit != nullptr ? &unit->first : nullptr;
    m_segmentStart = 0;
    m_walk = nullptr;
    RefreshSize();
}

void CBlockReader::InitAt(CDataThreadObject* thread, SDataUnit* unit, uint64_t position)
{
    Init(thread, unit);
    Place(position < m_size ? position : m_size);
}

void CBlockReader::InitFrom(const CBlockReader& other)
{
    InitAt(other.m_thread, other.m_unit, other.m_position);
}

// For an open unit that is not the thread's open unit, m_size keeps its last value.
void CBlockReader::RefreshSize()
{
    if (m_unit == nullptr) {
        m_size = 0;
    } else if (m_unit->closed) {
        m_size = m_unit->totalLength;
    } else if (m_thread != nullptr && m_thread->m_openUnit == m_unit) {
        m_size = m_thread->OpenUnitLength();
    }
}

uint64_t CBlockReader::GetSize() const
{
    if (m_unit != nullptr && !m_unit->closed && m_thread != nullptr && m_thread->m_openUnit == m_unit)
        return m_thread->OpenUnitLength();
    return m_unit != nullptr && m_unit->closed ? m_unit->totalLength : m_size;
}

// Moves m_segment until position lies within it. With segments of 100 and 50 bytes, Place(120)
// ends on the second segment with m_segmentStart 100, and so does Place(100). Place(150), the end,
// stays on the last segment.
bool CBlockReader::Place(uint64_t position)
{
    if (m_segment == nullptr)
        return false;
    while (position < m_segmentStart && m_segment->previous != nullptr) {
        m_segment = m_segment->previous;
        m_segmentStart -= m_segment->length;
    }
    while (position >= m_segmentStart + m_segment->length && m_segment->next != nullptr) {
        m_segmentStart += m_segment->length;
        m_segment = m_segment->next;
    }
    m_position = position;
    return true;
}

bool CBlockReader::FirstSegment(const uint8_t** data, uint64_t* length)
{
    // m_walk is separate from the read position. The first segment's data includes the unit's
    // header bytes, because its length counts them.
    m_walk = m_unit != nullptr ? &m_unit->first : nullptr;
    if (m_walk == nullptr)
        return false;
    *data = SegmentData(m_walk);
    *length = m_walk->length;
    return true;
}

bool CBlockReader::NextSegment(const uint8_t** data, uint64_t* length)
{
    if (m_walk == nullptr || m_walk->next == nullptr)
        return false;
    m_walk = m_walk->next;
    *data = SegmentData(m_walk);
    *length = m_walk->length;
    return true;
}

bool CBlockReader::Read(void* destination, uint64_t n)
{
    RefreshSize();
    // This assumes m_position never passes m_size; the subtraction then cannot wrap.
    if (m_unit == nullptr || n > m_size - m_position)
        return false;
    uint8_t* to = static_cast<uint8_t*>(destination);
    while (n > 0) {
        Place(m_position);
        const uint64_t inSegment = m_segment->length - (m_position - m_segmentStart);
        const uint64_t count = n < inSegment ? n : inSegment;
        // A zero count means the segment chain ended before the size, so the read stops.
        if (count == 0)
            return false;
        memcpy(to, SegmentData(m_segment) + (m_position - m_segmentStart), static_cast<size_t>(count));
        to += count;
        m_position += count;
        n -= count;
    }
    return true;
}

bool CBlockReader::Write(const void* source, uint64_t n)
{
    RefreshSize();
    if (m_unit == nullptr)
        return false;
    // Bytes before the size are overwritten and the rest is appended. For example, with size 10,
    // position 8 and n 5, two bytes are overwritten, three are appended through the thread, and
    // the position ends at 13.
    const uint64_t inPlace = n < m_size - m_position ? n : m_size - m_position;
    const bool canAppend = m_thread != nullptr && !m_unit->closed && m_thread->m_openUnit == m_unit;
    if (inPlace < n && !canAppend)
        return false;
    const uint8_t* from = static_cast<const uint8_t*>(source);
    uint64_t left = inPlace;
    while (left > 0) {
        Place(m_position);
        const uint64_t inSegment = m_segment->length - (m_position - m_segmentStart);
        const uint64_t count = left < inSegment ? left : inSegment;
        if (count == 0)
            return false;
        memcpy(SegmentData(m_segment) + (m_position - m_segmentStart), from, static_cast<size_t>(count));
        from += count;
        m_position += count;
        left -= count;
    }
    if (inPlace < n) {
        if (!m_thread->Write(from, n - inPlace))
            return false;
        m_position += n - inPlace;
        RefreshSize();
        Place(m_position);
    }
    return true;
}

bool CBlockReader::SeekTo(uint64_t position)
{
    RefreshSize();
    if (m_unit == nullptr || position > m_size)
        return false;
    return Place(position);
}

bool CBlockReader::SeekBy(int64_t offset)
{
    if (offset < 0) {
        // This form avoids negating INT64_MIN. For example, an offset of -1 gives back = 0 + 1 =
        // 1.
        const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
        if (back > m_position)
            return false;
        return SeekTo(m_position - back);
    }
    RefreshSize();
    if (static_cast<uint64_t>(offset) > m_size - m_position)
        return false;
    return SeekTo(m_position + static_cast<uint64_t>(offset));
}

bool CBlockReader::Reserve(uint64_t n, uint8_t** pointer)
{
    RefreshSize();
    if (m_unit == nullptr || n > m_size - m_position)
        return false;
    Place(m_position);
    // The bytes must lie within one segment; on failure the position is left unchanged.
    if (m_segment->length - (m_position - m_segmentStart) < n)
        return false;
    *pointer = SegmentData(m_segment) + (m_position - m_segmentStart);
    m_position += n;
    return true;
}

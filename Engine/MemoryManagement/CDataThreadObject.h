#pragma once
// CDataThreadObject: an append-only store of variable-length units built from
// fixed-size, reference-counted data blocks. A writer opens a unit
// (NewBlock), appends bytes that may spill over any number of blocks, and
// closes it (CloseUnit); a closed unit can be shared and read back through a
// CBlockReader on any thread while the writer goes on. An open unit can be
// cancelled, which rewinds the thread as if it had never been written.
//
// Ownership: a block holds one reference for the thread while it is the
// current block and one for each unit with a segment in it; the last
// reference gives it back to its source. A closed unit starts with one
// reference (its writer's); AddRefUnit / ReleaseUnit count the others.
// One thread writes at a time; unit and block counts are atomic.

#include <cstddef>
#include <cstdint>

class CParentBlockAllocator;
class CAllocator;
class CDataThreadObject;

// Header of every data block (the first kBlockHeaderSize bytes).
struct SDataBlock {
    volatile int32_t refCount;
    int32_t sourceKind;  // 0 tracked heap array, 1 parent allocator, 2 allocator chunk
    uint64_t size;
    void* source;        // kind 1: the parent allocator; kind 2: the chunk
    CAllocator* chunkAllocator;  // kind 2
};

enum : uint32_t { kDataBlockHeaderSize = 32 };
static_assert(sizeof(SDataBlock) <= kDataBlockHeaderSize, "block header must fit its room");

void DataBlockAddRef(SDataBlock* block);
void DataBlockRelease(SDataBlock* block);

// The part of a unit stored in one block.
struct SDataSegment {
    SDataBlock* block;
    uint64_t length;       // the unit's bytes in this block
    SDataSegment* previous;
    SDataSegment* next;
    uint32_t dataOffset;   // where the unit's bytes start in the block
};

struct SDataUnit {
    uint64_t totalLength;  // set when closed
    uint8_t closed;
    CDataThreadObject* owner;
    volatile int32_t refCount;
    SDataSegment first;
};

enum : uint32_t {
    kDataUnitHeaderSize = (sizeof(SDataUnit) + 7u) & ~7u,
    // Data of a further segment starts behind its record, at 64 at the least.
    kDataSegmentDataOffset = ((kDataBlockHeaderSize + sizeof(SDataSegment) + 7u) & ~7u) < 64u
                                 ? 64u
                                 : ((kDataBlockHeaderSize + sizeof(SDataSegment) + 7u) & ~7u),
};

// Where the unit's own data starts (behind the header, the gap and the
// additional header) and the bytes stored in it.
uint8_t* DataUnitData(SDataUnit* unit, uint32_t additionalHeaderSize);
uint64_t DataUnitLength(const SDataUnit* unit);

class CCancelBlock {
public:
    // Cancels unit when it is the open one.
    virtual void CancelBlock(SDataUnit* unit) = 0;

protected:
    ~CCancelBlock() {}
};

class CDataThreadObject : public CCancelBlock {
public:
    // Blocks of blockSize bytes (header included) from the parent allocator,
    // from chunks of the allocator, or (both null) tracked heap arrays.
    // Nothing is allocated until the first unit.
    CDataThreadObject(uint32_t headerSize, uint64_t blockSize, CParentBlockAllocator* parent);
    CDataThreadObject(uint32_t headerSize, uint64_t blockSize, CAllocator* chunkAllocator);
    virtual ~CDataThreadObject();
    CDataThreadObject(const CDataThreadObject&) = delete;
    CDataThreadObject& operator=(const CDataThreadObject&) = delete;

    // Opens a unit; *header gets the unit, *data where the caller puts its
    // header and additional header. False when a unit is open already or no
    // block can be had.
    bool NewBlock(uint32_t additionalHeaderSize, SDataUnit** header, uint8_t** data);

    // On the open unit; false when none is open or no block can be had
    // (the unit then keeps what it had).
    bool Write(const void* source, uint64_t n);
    // *pointer gets n contiguous bytes at the write position (moving to a new
    // block first when the current one has no room); Advance accounts them.
    bool Reserve(uint64_t n, uint8_t** pointer);
    bool Advance(uint64_t n);
    // Continues the open unit in a new block.
    bool NextBlock();

    // Closes the open unit and answers it (null when none is open).
    SDataUnit* CloseUnit();
    SDataUnit* CompleteBlock() { return CloseUnit(); }
    // Discards the open unit and rewinds; false when none is open.
    bool CancelUnit();
    bool CancelCurrentBlock() { return CancelUnit(); }
    void CancelBlock(SDataUnit* unit) override;

    // A closed unit: one reference less (its blocks go at zero); an open
    // unit is cancelled.
    void ReleaseUnit(SDataUnit* unit);
    void AddRefUnit(SDataUnit* unit);

    SDataUnit* GetOpenUnit() const { return m_openUnit; }
    // Bytes of the open unit so far.
    uint64_t OpenUnitLength() const;
    uint64_t GetBlockSize() const { return m_parentBlockSize; }

private:
    friend class CBlockReader;
    SDataBlock* AllocDataBlock();
    void DropCurrentBlock();
    bool MoveToNewBlock();
    void ReleaseSegments(SDataUnit* unit);

    uint32_t m_headerSize;
    SDataBlock* m_currentBlock = nullptr;
    uint64_t m_parentBlockSize;
    uint64_t m_writeOffset = 0;
    SDataUnit* m_openUnit = nullptr;
    SDataSegment* m_currentSegment = nullptr;
    CParentBlockAllocator* m_parentAllocator = nullptr;
    CAllocator* m_chunkAllocator = nullptr;
};

// A cursor over one unit. Every operation answers false on failure and then
// leaves the cursor where it was.
class CBlockReader {
public:
    // A new reader (tracked allocation) over unit, or null; Destroy frees it.
    static CBlockReader* Create(CDataThreadObject* thread, SDataUnit* unit);
    static void Destroy(CBlockReader* reader);

    CBlockReader() = default;
    // Over unit from its start; thread is needed only for an open unit.
    void Init(CDataThreadObject* thread, SDataUnit* unit);
    // Over unit at position (clamped to its size).
    void InitAt(CDataThreadObject* thread, SDataUnit* unit, uint64_t position);
    // Over the same unit as other, at its position.
    void InitFrom(const CBlockReader& other);

    // The segment's data and its length; false past the last segment.
    bool FirstSegment(const uint8_t** data, uint64_t* length);
    bool NextSegment(const uint8_t** data, uint64_t* length);

    bool Read(void* destination, uint64_t n);
    // Overwrites in place; on an open unit the part past its end is appended
    // through the thread.
    bool Write(const void* source, uint64_t n);
    bool SeekTo(uint64_t position);
    bool SeekBy(int64_t offset);
    uint64_t Tell() const { return m_position; }
    uint64_t GetSize() const;
    // n contiguous bytes at the cursor within the unit (the cursor moves past
    // them); false when they are not contiguous or pass the size.
    bool Reserve(uint64_t n, uint8_t** pointer);

private:
    void RefreshSize();
    void SetSegment(SDataSegment* segment);
    bool Place(uint64_t position);

    CDataThreadObject* m_thread = nullptr;
    SDataUnit* m_unit = nullptr;
    uint64_t m_position = 0;
    uint64_t m_size = 0;
    SDataSegment* m_segment = nullptr;
    uint64_t m_segmentStart = 0;  // unit position of the segment's first byte
    SDataSegment* m_walk = nullptr;  // FirstSegment / NextSegment
};

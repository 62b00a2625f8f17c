#pragma once

// What the fragmented-MP4 output writes into: data threads of memory blocks
// that the streaming output supplies (its DASH muxer implements these three
// interfaces over the engine's data threads). The library creates threads,
// fills blocks, commits them and links them into chains; the output takes a
// finished segment as the id of the chain's first block.
//
// Every operation answers 0 on success or a library error code; 29
// (MMF_ERROR_SYNC) is the code of every allocation or missing-object failure.
//
// Block ids are numbers that the data-threads object gives out; 0 is no
// block. Each block has user data (GetBlockData) of at least
// kMMFBlockUserDataSize bytes: its first word is the id of the next block of
// the chain, and the head block of a segment carries the segment
// description right after that word.

#include <cstdint>

namespace MMF
{
class CMMFDataThreadObject;

class CMMFBlockObject
{
public:
    virtual uint32_t Write(const void* data, uint32_t size) = 0;
    virtual uint32_t Read(void* data, uint32_t size) = 0;
    virtual uint32_t SetPosition(uint64_t position) = 0;
    virtual uint32_t Skip(int64_t distance) = 0;
    virtual uint32_t GetPosition(uint64_t* position) = 0;
    // Appends this block's payload (its bytes after the thread's reserve)
    // to the end of `other`; 50 when a source piece is unusable.
    virtual uint32_t CopyTo(CMMFBlockObject* other) = 0;
    // The size with the reserved header.
    virtual uint32_t GetSize(uint64_t* size) = 0;
    // Gives the handle back; a committed block stays in its thread.
    virtual uint32_t Release() = 0;

protected:
    ~CMMFBlockObject() = default;
};

class CMMFDataThreadObject
{
public:
    // A new block whose first bytes are the thread's reserve; the handle is
    // positioned after them.
    virtual uint32_t NewBlock(CMMFBlockObject** block, uint32_t* blockId) = 0;
    virtual uint32_t GetBlock(uint32_t blockId, CMMFBlockObject** block) = 0;
    // Appends the block to the thread's output with one reference; its id
    // stays valid for linking and retaining. The handle stays the caller's.
    virtual uint32_t CommitBlock(CMMFBlockObject* block) = 0;
    // Drops a block that was not committed (empty, or copied elsewhere),
    // and its handle.
    virtual uint32_t DiscardBlock(CMMFBlockObject* block) = 0;
    virtual uint32_t Release() = 0;

protected:
    ~CMMFDataThreadObject() = default;
};

class CMMFDataThreadsObject
{
public:
    // A thread of ordinary blocks, `reserve` bytes reserved at each block start.
    virtual uint32_t CreateDataThread(uint32_t reserve, CMMFDataThreadObject** thread) = 0;
    // A thread of large blocks (524160 bytes): media data.
    virtual uint32_t CreateLargeBlocksDataThread(uint32_t reserve, CMMFDataThreadObject** thread) = 0;
    virtual uint32_t CreateOtherDataThread(uint32_t reserve, CMMFDataThreadObject** thread) = 0;
    // Created at the first call, the same thread afterwards.
    virtual uint32_t GetHeaderDataThread(uint32_t reserve, CMMFDataThreadObject** thread) = 0;
    // The block's user data; null for an unknown block.
    virtual void* GetBlockData(uint32_t blockId) = 0;
    // Adds a reference to one block; 29 for no block or an unknown one.
    virtual uint32_t Retain(uint32_t blockId) = 0;
    // Drops one reference of every block of the chain that starts at the
    // block; a block is freed when none is left.
    virtual uint32_t Release(uint32_t blockId) = 0;

protected:
    ~CMMFDataThreadsObject() = default;
};

// Bytes reserved at the start of every block of the composer's threads.
constexpr uint32_t kMMFBlockReserve = 16;
// Block data = uint32 id of the next block, then (head block of a segment)
// the segment description.
constexpr uint32_t kMMFBlockNextIdSize = 4;

// The description of a finished segment, in its head block's user data
// after the next-block word. Times are in the packet time scale.
struct SMMFSegmentDescription
{
    uint8_t noMedia;           // 1 when no media data was begun in the segment
    uint32_t stypSize;         // the segment type box
    uint32_t stypAndSidxSize;  // the segment type box and the 'sidx' boxes
    uint64_t startDts;
    uint64_t startPts;
    uint64_t presentationEnd;
    uint64_t decodeEnd;
};
static_assert(sizeof(SMMFSegmentDescription) == 48, "segment description: the same layout on every target");

// What a block's user data must hold at least.
constexpr uint32_t kMMFBlockUserDataSize = kMMFBlockNextIdSize + sizeof(SMMFSegmentDescription);

// The next-block word and the description of a head block, read without
// alignment assumptions.
uint32_t MMFGetNextBlockId(const void* blockData);
void MMFSetNextBlockId(void* blockData, uint32_t nextId);
SMMFSegmentDescription MMFGetSegmentDescription(const void* blockData);
void MMFSetSegmentDescription(void* blockData, const SMMFSegmentDescription& description);
} // namespace MMF

#pragma once
// CHlsMuxerBase: the store of finished HLS segments. A segment is a chain of
// elements carved from 512 KiB blocks of the muxer's CBasicAllocator; each
// element is a small header followed by TS packets. Blocks are reference
// counted chunks: the store holds one on its current block and a segment one
// on every block its chain touches, so a block goes back to the allocator
// when the store has moved on and every segment in it is released.
//
// A segment starts with one reference (its producer's); whoever stores the
// pointer takes another (HlsSegmentAddRef) and drops it with
// HlsSegmentRelease. The last release gives the blocks back.

#include <cstdint>

class CBasicAllocator;

struct SHlsSegmentElement
{
    void* block;               // the chunk this element lies in (one reference)
    uint32_t used;             // bytes of TS packets behind the header
    SHlsSegmentElement* next;

    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct SHlsSegment
{
    volatile int32_t refCount;
    uint32_t number;           // from 0, one per started segment of a muxer
    int64_t startMs;
    uint32_t durationMs;
    CBasicAllocator* allocator;
    SHlsSegmentElement* first;
    SHlsSegmentElement* last;

    // Bytes of the whole chain.
    uint64_t GetSize() const;
};

void HlsSegmentAddRef(SHlsSegment* segment);
// Null is ignored; the last release gives the segment's blocks back.
void HlsSegmentRelease(SHlsSegment* segment);

class CHlsMuxerBase
{
public:
    static const uint32_t kBlockSize = 0x80000;

    CHlsMuxerBase();
    ~CHlsMuxerBase();
    CHlsMuxerBase(const CHlsMuxerBase&) = delete;
    CHlsMuxerBase& operator=(const CHlsMuxerBase&) = delete;

    // Takes a reference on the allocator (the previous one is released).
    void BindAllocator(CBasicAllocator* allocator);

    // Opens a new segment with at least minFree bytes to write; an open
    // segment is dropped first. False when no block could be had.
    bool StartSegment(uint32_t minFree, int64_t startMs);
    // Closes the open element at usedInElement bytes and links a new one in
    // a new block. False when the allocator has no block (the segment stays
    // open as it was).
    bool ExtendSegment(uint32_t usedInElement);
    // Closes the open segment at usedInElement bytes of its last element and
    // hands it over (the producer's reference), or null when none is open.
    SHlsSegment* FinishSegment(uint32_t usedInElement, uint32_t durationMs);
    // Drops the open segment, if any.
    void DropOpenSegment();
    // Static form of the release for callers that hold the store's type.
    static void ReleaseSegment(SHlsSegment* segment) { HlsSegmentRelease(segment); }

    bool IsSegmentOpen() const { return m_open != nullptr; }
    uint32_t GetStartedSegments() const { return m_started; }

protected:
    // Where the open element writes, and how many bytes fit there.
    uint8_t* ElementData() const { return m_element != nullptr ? m_element->Data() : nullptr; }
    uint32_t ElementCapacity() const { return m_elementCapacity; }

private:
    bool NewBlock();

    CBasicAllocator* m_allocator;
    void* m_block;                   // the store's reference
    uint8_t* m_blockData;
    uint32_t m_blockUsed;
    SHlsSegment* m_open;
    SHlsSegmentElement* m_element;   // the open element
    uint32_t m_elementCapacity;
    uint32_t m_started;
};

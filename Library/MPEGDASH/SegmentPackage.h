#pragma once

// SegmentPackage: one stream's part of one DASH segment (or its
// initialization segment) as the fragment writer left it: a chain of
// written blocks, handed from the muxer to the sink without copying a byte.
//
// A package is the record at the start of its head block. Every block of a
// chain starts with the same record; only the head's segment header and
// package count are used. The first bytes are the ISO media library's own
// (next-block word and segment description, MMFDataThreads.h).
//
// Ownership: the package holds one reference on every block of its chain
// and has a count of its own (1 at creation). Whoever stores a package
// pointer holds a package reference; the last SegmentPackageRelease releases
// the blocks. Counts are atomic: the muxer and the sink drop references on
// different workers.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

struct SDataUnit;
class CMpegDashStreamsHeaders;

struct SegmentPackage
{
    uint8_t library[MMF::kMMFBlockUserDataSize];  // next-block word, segment description
    uint32_t payloadOffset;    // bytes of the block before its payload
    SDataUnit* unit;           // the block that holds this record
    SegmentPackage* nextBlock; // the chain's next block, null at its end
    volatile int32_t refCount; // head block: package references
    // Segment header, filled by the muxer (head block).
    int32_t streamIndex;
    SegmentPackage* next;      // the next package of a list (valid while the list is held)
    int64_t start;             // ms
    int64_t duration;          // ms
    // The period of a media segment after the stream's first (one
    // reference, released with the package); null in the first period and
    // for initialization segments.
    CMpegDashStreamsHeaders* period;
};

// Bytes of the record, as the data threads reserve it at every block start.
enum : uint32_t
{
    kSegmentPackageRecordSize = (sizeof(SegmentPackage) + 7u) & ~7u,
};

void SegmentPackageInit(SegmentPackage* package);
void SegmentPackageAddRef(SegmentPackage* package);
// Null is ignored.
void SegmentPackageRelease(SegmentPackage* package);
// Releases every package of a list linked through `next`.
void SegmentPackageListRelease(SegmentPackage* list);

// A buffer over a package list, as the DASH muxers hand segments on: its
// data pointer is the first package, its size the served bytes; copies of
// the buffer count references (CBuffer::AddRef), and the last release
// releases the list. False (list untouched) without memory.
bool SegmentPackageListToBuffer(SegmentPackage* list, uint32_t size, CBuffer& out);

// The segment description that the fragment writer stored in the head block.
MMF::SMMFSegmentDescription SegmentPackageGetDescription(const SegmentPackage* package);

// Payload bytes of the chain, with or without its head block (a media
// segment is served without it, an initialization segment with it).
uint64_t SegmentPackageGetSize(const SegmentPackage* package, bool withHead);

// Walks the payload pieces of a chain in order. Begin answers the first
// piece (false when the chain has no payload); Next the following ones.
struct SSegmentPackageCursor
{
    const SegmentPackage* block;
    const void* segment;  // the block's current piece
};
bool SegmentPackageCursorBegin(SSegmentPackageCursor& cursor, const SegmentPackage* package, bool withHead,
                               const uint8_t** data, uint64_t* size);
bool SegmentPackageCursorNext(SSegmentPackageCursor& cursor, const uint8_t** data, uint64_t* size);

// The initialization segments of the served streams, one slot per stream
// index of the stream table (null for a stream without one). Attached to the
// stream table by the DASH muxer, read by the sink. Count 1 at creation;
// destruction releases every package.
//
// A live stream whose decoder configuration changes goes on in a new
// period: the muxer makes a headers object for it, numbered from 2, with
// the time its media begins (ms, the muxer's time base) and the stream
// table that describes it; each of its media segments carries it
// (SegmentPackage::period). The first period's has number 1, start 0 and
// no table (the sink's own describes it).
class CMpegDashStreamsHeaders : public IAttachedObject
{
public:
    // Count 1, no slots yet; null without memory.
    static CMpegDashStreamsHeaders* Create(uint32_t count);
    // The slots, all null; false for a count of 0 or without memory.
    bool Allocate();
    // Takes the caller's package reference; false (nothing taken) for an
    // index past the count.
    bool Set(uint32_t index, SegmentPackage* package);
    // Null past the count or for an empty slot; no reference is added.
    SegmentPackage* Get(uint32_t index) const;
    uint32_t GetCount() const { return m_count; }

    // Number, start and content view (one reference taken) of a later
    // period; set once, before the object is shared.
    void SetPeriod(uint32_t number, int64_t start, IMediaContentInfo* content);
    uint32_t GetPeriod() const { return m_period; }
    int64_t GetStart() const { return m_start; }
    // No reference is added; null for the first period.
    IMediaContentInfo* GetContent() const { return m_content; }

    int32_t AddRef() override;
    int32_t Release() override;

    explicit CMpegDashStreamsHeaders(uint32_t count);
    ~CMpegDashStreamsHeaders() override;
    CMpegDashStreamsHeaders(const CMpegDashStreamsHeaders&) = delete;
    CMpegDashStreamsHeaders& operator=(const CMpegDashStreamsHeaders&) = delete;

private:
    volatile int32_t m_refCount;
    uint32_t m_count;
    SegmentPackage** m_packages;
    uint32_t m_period;
    int64_t m_start;
    IMediaContentInfo* m_content;
};

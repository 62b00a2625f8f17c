/*
 * Reference counting and reading of segment packages. A package release walks the package's block
 * chain, drops one reference per data unit and then releases the period headers the package
 * carries. The size and cursor functions walk the same chain and skip the record and reserve
 * (payloadOffset) at the start of each block's first segment. A package list can be wrapped in a
 * CBuffer whose chunk is a counted record; a file-local allocator counts that record, and the last
 * buffer release releases the whole list. CMpegDashStreamsHeaders keeps one package reference per
 * stream slot and one reference on a later period's content view, and releases them on
 * destruction.
 */
#include "Library/MPEGDASH/SegmentPackage.h"

#include <new>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/CDataThreadObject.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace
{
// One reference less on a closed block; its data blocks go at zero. The
// block may outlive the data thread that wrote it.
void ReleaseUnitReference(SDataUnit* unit)
{
    // Null is ignored; only the call that brings the unit's count to zero lets go of its data
    // blocks.
    if (unit == nullptr || PalAtomicDecrement(&unit->refCount) != 0)
        return;
    // The walk starts at the segment record embedded in the unit itself.
    SDataSegment* segment = &unit->first;
    while (segment != nullptr) {
        // The record lives in the block it names: read on before letting go.
        SDataSegment* next = segment->next;
        DataBlockRelease(segment->block);
        segment = next;
    }
}

// Payload of one block: the unit's length less the record and reserve, clipped at 0 (length 64
// with payloadOffset 64 gives 0, as does length 40).
uint64_t BlockPayload(const SegmentPackage* block)
{
    const uint64_t length = DataUnitLength(block->unit);
    return length > block->payloadOffset ? length - block->payloadOffset : 0;
}

// The first piece of a block's payload from `segment` on: the first
// segment's bytes start after the record and the reserve.
bool Piece(const SegmentPackage* block, const SDataSegment* segment, const uint8_t** data, uint64_t* size)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(segment->block) + segment->dataOffset;
    uint64_t length = segment->length;
    // Only the unit's first segment holds the record. The skip is clipped to that segment's
    // length, so a 40-byte first segment with payloadOffset 48 yields an empty piece, which the
    // cursor passes over.
    if (segment == &block->unit->first) {
        const uint64_t skip = block->payloadOffset < length ? block->payloadOffset : length;
        bytes += skip;
        length -= skip;
    }
    *data = bytes;
    *size = length;
    // Always true; callers tell an empty piece by its size.
    return true;
}
} // namespace

namespace
{
// The chunk a buffer from SegmentPackageListToBuffer carries; it owns the list's package
// references.
struct SListChunk
{
    // 1 for the creating buffer; AddRefChunk and ReleaseChunk move it atomically.
    volatile int32_t refCount;
    SegmentPackage* list;
};

// The chunks of package-list buffers: one counted record per list.
class CPackageListAllocator final : public CAllocator
{
public:
    int AllocChunk(uint32_t, void**, uint8_t**) override { return 0; }
    int AllocBuffer(uint32_t, CBuffer& buffer) override
    {
        buffer = CBuffer();
        return 0;
    }
    void AddRefChunk(void* chunk) override { PalAtomicIncrement(&static_cast<SListChunk*>(chunk)->refCount); }
    int WrapExternal(void*, BufferFreeFunction, uintptr_t, void** chunk) override
    {
        *chunk = nullptr;
        return 0;
    }
    int AllocChunkFrom(void*, uint32_t, BufferFreeFunction, uintptr_t, CBuffer& buffer) override
    {
        buffer = CBuffer();
        return 0;
    }
    // At zero, every package of the list is released, then the record itself is freed.
    void ReleaseChunk(void* chunk) override
    {
        SListChunk* record = static_cast<SListChunk*>(chunk);
        if (PalAtomicDecrement(&record->refCount) != 0)
            return;
        SegmentPackageListRelease(record->list);
        TrackedDelete(record, TAVO_HERE);
    }
};

// One instance serves every list buffer; it keeps no state, the counts live in the records.
CPackageListAllocator g_packageLists;
} // namespace

bool SegmentPackageListToBuffer(SegmentPackage* list, uint32_t size, CBuffer& out)
{
    SListChunk* record = static_cast<SListChunk*>(TrackedNewNothrow(sizeof(SListChunk), TAVO_HERE));
    if (record == nullptr)
        return false;
    record->refCount = 1;
    record->list = list;
    // The buffer's data pointer is the list head itself and its size is the caller's byte count;
    // no bytes are copied.
    out.InitChunk(list, size, record, &g_packageLists);
    return true;
}

// A plain store, made before the package is shared.
void SegmentPackageInit(SegmentPackage* package)
{
    package->refCount = 1;
}

void SegmentPackageAddRef(SegmentPackage* package)
{
    PalAtomicIncrement(&package->refCount);
}

void SegmentPackageRelease(SegmentPackage* package)
{
    if (package == nullptr || PalAtomicDecrement(&package->refCount) != 0)
        return;
    // Read the period before the loop: the head record lies in the head block, which the first
    // unit release may free.
    CMpegDashStreamsHeaders* period = package->period;
    SegmentPackage* block = package;
    while (block != nullptr) {
        // The record lies in the block: take what is needed first.
        SegmentPackage* next = block->nextBlock;
        ReleaseUnitReference(block->unit);
        block = next;
    }
    if (period != nullptr)
        period->Release();
}

void SegmentPackageListRelease(SegmentPackage* list)
{
    while (list != nullptr) {
        // Read next first; the release may free the record that holds it.
        SegmentPackage* next = list->next;
        SegmentPackageRelease(list);
        list = next;
    }
}

MMF::SMMFSegmentDescription SegmentPackageGetDescription(const SegmentPackage* package)
{
    return MMF::MMFGetSegmentDescription(package->library);
}

uint64_t SegmentPackageGetSize(const SegmentPackage* package, bool withHead)
{
    if (package == nullptr)
        return 0;
    uint64_t size = 0;
    // Without the head, the count starts at the second block, so a one-block chain gives 0.
    for (const SegmentPackage* block = withHead ? package : package->nextBlock; block != nullptr;
         block = block->nextBlock)
        size += BlockPayload(block);
    return size;
}

bool SegmentPackageCursorBegin(SSegmentPackageCursor& cursor, const SegmentPackage* package, bool withHead,
                               const uint8_t** data, uint64_t* size)
{
    // A null package leaves a null block, and Next answers false at once.
    cursor.block = package == nullptr ? nullptr : (withHead ? package : package->nextBlock);
    cursor.segment = nullptr;
    return SegmentPackageCursorNext(cursor, data, size);
}

bool SegmentPackageCursorNext(SSegmentPackageCursor& cursor, const uint8_t** data, uint64_t* size)
{
    while (cursor.block != nullptr) {
        const SDataSegment* segment = static_cast<const SDataSegment*>(cursor.segment);
        // A null segment means the current block has not been started, so begin at its unit's
        // first segment.
        if (segment == nullptr) {
            segment = &cursor.block->unit->first;
        } else if (segment->next != nullptr) {
            segment = segment->next;
        } else {
            // At the end of a block's segments, move to the next block and restart its segment
            // walk.
            cursor.block = cursor.block->nextBlock;
            cursor.segment = nullptr;
            continue;
        }
        cursor.segment = segment;
        Piece(cursor.block, segment, data, size);
        // Empty pieces, such as a first segment that is all record, are skipped rather than
        // answered.
        if (*size != 0)
            return true;
    }
    *data = nullptr;
    *size = 0;
    return false;
}

CMpegDashStreamsHeaders* CMpegDashStreamsHeaders::Create(uint32_t count)
{
    return TrackedConstruct<CMpegDashStreamsHeaders>(TAVO_HERE, count);
}

// The defaults describe the first period: number 1, start 0, no content view.
CMpegDashStreamsHeaders::CMpegDashStreamsHeaders(uint32_t count)
    : m_refCount(1), m_count(count), m_packages(nullptr), m_period(1), m_start(0), m_content(nullptr)
{
}

CMpegDashStreamsHeaders::~CMpegDashStreamsHeaders()
{
    if (m_content != nullptr)
        m_content->Release();
    if (m_packages == nullptr)
        return;
    for (uint32_t i = 0; i < m_count; ++i)
        SegmentPackageRelease(m_packages[i]);
    TrackedDeleteArray(m_packages, TAVO_HERE);
}

bool CMpegDashStreamsHeaders::Allocate()
{
    // A second call is refused, so slots already filled are never lost.
    if (m_count == 0 || m_packages != nullptr)
        return false;
    m_packages =
        static_cast<SegmentPackage**>(TrackedNewArrayNothrow(m_count * sizeof(SegmentPackage*), TAVO_HERE));
    if (m_packages == nullptr)
        return false;
    // Null slots let Set and the destructor release every slot unconditionally.
    for (uint32_t i = 0; i < m_count; ++i)
        m_packages[i] = nullptr;
    return true;
}

bool CMpegDashStreamsHeaders::Set(uint32_t index, SegmentPackage* package)
{
    if (index >= m_count || m_packages == nullptr)
        return false;
    // The old package's reference is dropped (null is ignored) before the slot takes the caller's.
    SegmentPackageRelease(m_packages[index]);
    m_packages[index] = package;
    return true;
}

void CMpegDashStreamsHeaders::SetPeriod(uint32_t number, int64_t start, IMediaContentInfo* content)
{
    // The new view is referenced before the old one is released, so passing the view already held
    // keeps it alive.
    if (content != nullptr)
        content->AddRef();
    if (m_content != nullptr)
        m_content->Release();
    m_period = number;
    m_start = start;
    m_content = content;
}

SegmentPackage* CMpegDashStreamsHeaders::Get(uint32_t index) const
{
    return index < m_count && m_packages != nullptr ? m_packages[index] : nullptr;
}

int32_t CMpegDashStreamsHeaders::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CMpegDashStreamsHeaders::Release()
{
    const int32_t left = PalAtomicDecrement(&m_refCount);
    // The object is destroyed at zero; the count left is answered either way.
    if (left == 0)
        TrackedDestroy(this, TAVO_HERE);
    return left;
}

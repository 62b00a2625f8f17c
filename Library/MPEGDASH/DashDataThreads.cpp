/*
 * Manages the memory blocks that hold DASH segment packages. A data-threads object gives out
 * numbered ids for data units. Data threads write those units into lanes. Block handles read and
 * write a unit behind its leading SegmentPackage record. A block is created open by NewBlock,
 * written through its handle, and must pass CommitBlock before Retain or TakePackage accept it;
 * DiscardBlock and Release drop its id reference. Ids are 1-based indexes into a slot table whose
 * free slots form a linked list; each slot counts id references, while the unit keeps its own
 * reference count that DashBlockRelease ends.
 */
#include "Library/MPEGDASH/DashDataThreads.h"

#include <cstring>
#include <new>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace
{
// Status codes returned by the methods below.
enum : uint32_t { kOk = 0, kFailed = 29, kNoBlock = 50 };
// kHeapSmallBlockSize is the block size used when no small-blocks allocator exists; kSlotsFirst is
// the first slot table capacity, doubled on each later growth.
enum : uint32_t { kHeapSmallBlockSize = 4072, kHandlesInAdvance = 3, kSlotsFirst = 64 };

// Each unit begins with its SegmentPackage record at data offset 0, ahead of the reserved bytes
// and the payload.
SegmentPackage* Record(SDataUnit* unit)
{
    return reinterpret_cast<SegmentPackage*>(DataUnitData(unit, 0));
}
} // namespace

void DashBlockRelease(SDataUnit* unit)
{
    // Null is ignored, and only the call that brings the count to zero releases the blocks of
    // every segment in the unit.
    if (unit == nullptr || PalAtomicDecrement(&unit->refCount) != 0)
        return;
    SDataSegment* segment = &unit->first;
    while (segment != nullptr) {
        SDataSegment* next = segment->next;
        DataBlockRelease(segment->block);
        segment = next;
    }
}

// ------------------------------------------------------------------ block handles

void CMMFBlockObjectImpl::Attach(uint32_t id, CDataThreadObject* lane, SDataUnit* unit, uint32_t payloadOffset)
{
    // ReturnHandle attaches a null unit, after which every method here returns kNoBlock until the
    // handle is bound again.
    m_id = id;
    m_lane = lane;
    m_unit = unit;
    m_payloadOffset = payloadOffset;
    m_cursor.InitAt(lane, unit, payloadOffset);
}

uint32_t CMMFBlockObjectImpl::Write(const void* data, uint32_t size)
{
    if (m_unit == nullptr)
        return kNoBlock;
    // A zero size succeeds without touching the cursor.
    return size == 0 || m_cursor.Write(data, size) ? kOk : kFailed;
}

uint32_t CMMFBlockObjectImpl::Read(void* data, uint32_t size)
{
    if (m_unit == nullptr)
        return kNoBlock;
    return size == 0 || m_cursor.Read(data, size) ? kOk : kFailed;
}

uint32_t CMMFBlockObjectImpl::SetPosition(uint64_t position)
{
    if (m_unit == nullptr)
        return kNoBlock;
    // Positions are counted from the end of the record, so the cursor target is position plus the
    // record size; this check keeps that sum from wrapping.
    if (position > UINT64_MAX - kSegmentPackageRecordSize)
        return kFailed;
    return m_cursor.SeekTo(position + kSegmentPackageRecordSize) ? kOk : kFailed;
}

uint32_t CMMFBlockObjectImpl::Skip(int64_t distance)
{
    if (m_unit == nullptr)
        return kNoBlock;
    const uint64_t at = m_cursor.Tell() - kSegmentPackageRecordSize;
    // Compares the distance's magnitude with the current position without negating INT64_MIN; at
    // position 10, distance -11 gives 10+1 = 11 > 10 and fails, while -10 lands on 0.
    if (distance < 0 && static_cast<uint64_t>(-(distance + 1)) + 1 > at)
        return kFailed;  // never into the record
    return m_cursor.SeekBy(distance) ? kOk : kFailed;
}

uint32_t CMMFBlockObjectImpl::GetPosition(uint64_t* position)
{
    if (m_unit == nullptr)
        return kNoBlock;
    *position = m_cursor.Tell() - kSegmentPackageRecordSize;
    return kOk;
}

uint32_t CMMFBlockObjectImpl::GetSize(uint64_t* size)
{
    if (m_unit == nullptr)
        return kNoBlock;
    const uint64_t total = m_cursor.GetSize();
    *size = total > kSegmentPackageRecordSize ? total - kSegmentPackageRecordSize : 0;
    return kOk;
}

uint32_t CMMFBlockObjectImpl::CopyTo(MMF::CMMFBlockObject* other)
{
    CMMFBlockObjectImpl* to = static_cast<CMMFBlockObjectImpl*>(other);
    if (m_unit == nullptr || to == nullptr || to->m_unit == nullptr)
        return kNoBlock;
    // Appends: the destination cursor first moves to the destination's current size.
    if (!to->m_cursor.SeekTo(to->m_cursor.GetSize()))
        return kFailed;
    CBlockReader walk;
    walk.Init(m_lane, m_unit);
    uint64_t skip = m_payloadOffset;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    // Walks the source unit's raw segments, dropping its first m_payloadOffset bytes across
    // segment borders; an offset of 100 over segments of 64 and 200 bytes skips all of the first
    // and 36 of the second, then writes 164 bytes.
    for (bool more = walk.FirstSegment(&data, &length); more; more = walk.NextSegment(&data, &length)) {
        const uint64_t skipped = skip < length ? skip : length;
        skip -= skipped;
        if (length > skipped && !to->m_cursor.Write(data + skipped, length - skipped))
            return kFailed;
    }
    return kOk;
}

uint32_t CMMFBlockObjectImpl::Release()
{
    // The handle is not freed; it goes back unbound onto its thread's free list.
    m_owner->ReturnHandle(this);
    return kOk;
}

// ------------------------------------------------------------------ data threads

CMMFDataThreadObjectImpl::CMMFDataThreadObjectImpl(CMMFDataThreadsObjectImlp* owner, uint32_t reserve,
                                                   uint64_t blockSize, CParentBlockAllocator* parent, bool header)
    : CDataThreadObject(kSegmentPackageRecordSize, blockSize, parent), m_owner(owner), m_reserve(reserve),
      m_blockSize(blockSize), m_parent(parent), m_header(header)
{
}

CMMFDataThreadObjectImpl::~CMMFDataThreadObjectImpl()
{
    // Destroys the extra lanes (the thread itself is the first lane), then every handle ever made,
    // free or bound, via the created list.
    for (uint32_t i = 0; i < m_laneCount; ++i)
        TrackedDestroy(m_lanes[i], TAVO_HERE);
    if (m_lanes != nullptr)
        TrackedDeleteArray(m_lanes, TAVO_HERE);
    while (m_createdHandles != nullptr) {
        CMMFBlockObjectImpl* next = m_createdHandles->m_nextCreated;
        TrackedDestroy(m_createdHandles, TAVO_HERE);
        m_createdHandles = next;
    }
}

CMMFDataThreadObjectImpl* CMMFDataThreadObjectImpl::Create(CMMFDataThreadsObjectImlp* owner, uint32_t reserve,
                                                           uint32_t blockSize, bool header)
{
    CParentBlockAllocator* parent = nullptr;
    uint64_t size = blockSize;
    // Block size 0 selects the shared small-blocks allocator and its block size, or heap blocks of
    // kHeapSmallBlockSize with no parent when that allocator is absent.
    if (blockSize == 0) {
        parent = g_smallBlocksAllocator;
        size = parent != nullptr ? DataBlockSize(g_smallBlocksAllocator) : kHeapSmallBlockSize;
    }
    CMMFDataThreadObjectImpl* thread =
        header ? TrackedConstruct<CMMFHeaderDataThreadObjectImpl>(TAVO_HERE, owner, reserve, size, parent, true)
               : TrackedConstruct<CMMFDataThreadObjectImpl>(TAVO_HERE, owner, reserve, size, parent, false);
    if (thread == nullptr)
        return nullptr;
    // Creating kHandlesInAdvance handles and returning them fills the free list, so the first
    // blocks need no handle allocation; a failure destroys the thread and yields null.
    CMMFBlockObjectImpl* made[kHandlesInAdvance] = {};
    for (uint32_t i = 0; i < kHandlesInAdvance; ++i) {
        made[i] = thread->TakeHandle();
        if (made[i] == nullptr) {
            thread->Destroy();
            return nullptr;
        }
    }
    for (CMMFBlockObjectImpl* handle : made)
        thread->ReturnHandle(handle);
    return thread;
}

void CMMFDataThreadObjectImpl::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

uint32_t CMMFDataThreadObjectImpl::Release()
{
    // The header thread stays alive here; the data-threads object holds it and destroys it in its
    // own destructor.
    if (!m_header)
        Destroy();
    return kOk;
}

CMMFBlockObjectImpl* CMMFDataThreadObjectImpl::TakeHandle()
{
    CMMFBlockObjectImpl* handle = m_freeHandles;
    if (handle != nullptr) {
        m_freeHandles = handle->m_nextFree;
        handle->m_nextFree = nullptr;
        return handle;
    }
    handle = TrackedConstruct<CMMFBlockObjectImpl>(TAVO_HERE, this);
    if (handle == nullptr)
        return nullptr;
    // The created list, unlike the free list, keeps every handle so the destructor can reach them
    // all.
    handle->m_nextCreated = m_createdHandles;
    m_createdHandles = handle;
    ++m_handleCount;
    m_owner->CountHandleMade();
    return handle;
}

void CMMFDataThreadObjectImpl::ReturnHandle(CMMFBlockObjectImpl* handle)
{
    handle->Attach(0, nullptr, nullptr, 0);
    handle->m_nextFree = m_freeHandles;
    m_freeHandles = handle;
}

CDataThreadObject* CMMFDataThreadObjectImpl::FreeLane()
{
    // The thread itself is the first lane; extra lanes let several blocks be open at once, each
    // lane returned only while it has no open unit.
    if (GetOpenUnit() == nullptr)
        return this;
    for (uint32_t i = 0; i < m_laneCount; ++i)
        if (m_lanes[i]->GetOpenUnit() == nullptr)
            return m_lanes[i];
    if (m_laneCount == m_laneCapacity) {
        // Lane capacity grows 4, 8, 16 and so on; the lane pointers are copied, the lanes
        // themselves do not move.
        const uint32_t capacity = m_laneCapacity == 0 ? 4 : m_laneCapacity * 2;
        auto** lanes = static_cast<CDataThreadObject**>(
            TrackedNewArrayNothrow(capacity * sizeof(CDataThreadObject*), TAVO_HERE));
        if (lanes == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < m_laneCount; ++i)
            lanes[i] = m_lanes[i];
        if (m_lanes != nullptr)
            TrackedDeleteArray(m_lanes, TAVO_HERE);
        m_lanes = lanes;
        m_laneCapacity = capacity;
    }
    CDataThreadObject* lane = TrackedConstruct<CDataThreadObject>(TAVO_HERE, kSegmentPackageRecordSize, m_blockSize,
                                                                  m_parent);
    if (lane == nullptr)
        return nullptr;
    m_lanes[m_laneCount++] = lane;
    return lane;
}

uint32_t CMMFDataThreadObjectImpl::NewBlock(MMF::CMMFBlockObject** block, uint32_t* blockId)
{
    if (block == nullptr || blockId == nullptr)
        return kFailed;
    *block = nullptr;
    *blockId = 0;
    CMMFBlockObjectImpl* handle = TakeHandle();
    CDataThreadObject* lane = handle != nullptr ? FreeLane() : nullptr;
    SDataUnit* unit = nullptr;
    uint8_t* data = nullptr;
    if (lane == nullptr || !lane->NewBlock(m_reserve, &unit, &data)) {
        if (handle != nullptr)
            ReturnHandle(handle);
        return kFailed;
    }
    // The new id holds one id reference; 0 means the slot table could not grow, so the unit is
    // cancelled in its lane and the handle returned.
    const uint32_t id = m_owner->NewSlot(unit, lane);
    if (id == 0) {
        lane->CancelUnit();
        ReturnHandle(handle);
        return kFailed;
    }
    // Zeroes the record and the reserved bytes; the payload offset lies past both, and streamIndex
    // starts at -1.
    std::memset(data, 0, kSegmentPackageRecordSize + m_reserve);
    SegmentPackage* record = reinterpret_cast<SegmentPackage*>(data);
    record->unit = unit;
    record->payloadOffset = kSegmentPackageRecordSize + m_reserve;
    record->streamIndex = -1;
    handle->Attach(id, lane, unit, record->payloadOffset);
    *block = handle;
    *blockId = id;
    return kOk;
}

uint32_t CMMFDataThreadObjectImpl::GetBlock(uint32_t blockId, MMF::CMMFBlockObject** block)
{
    if (block == nullptr)
        return kFailed;
    *block = nullptr;
    SDataUnit* unit = nullptr;
    CDataThreadObject* lane = nullptr;
    if (!m_owner->Lookup(blockId, &unit, &lane))
        return kFailed;
    CMMFBlockObjectImpl* handle = TakeHandle();
    if (handle == nullptr)
        return kFailed;
    // Several handles may be bound to one id; each starts at the payload offset saved in the
    // record.
    handle->Attach(blockId, lane, unit, Record(unit)->payloadOffset);
    *block = handle;
    return kOk;
}

uint32_t CMMFDataThreadObjectImpl::CommitBlock(MMF::CMMFBlockObject* block)
{
    CMMFBlockObjectImpl* handle = static_cast<CMMFBlockObjectImpl*>(block);
    SDataUnit* unit = nullptr;
    CDataThreadObject* lane = nullptr;
    if (handle == nullptr || !m_owner->Lookup(handle->GetId(), &unit, &lane))
        return kNoBlock;
    // The unit must be the one open in its lane and CloseUnit must return it; only then is the
    // slot marked closed by clearing its lane.
    if (lane == nullptr || lane->GetOpenUnit() != unit || lane->CloseUnit() != unit)
        return kFailed;
    m_owner->SetSlotClosed(handle->GetId());
    return kOk;
}

uint32_t CMMFDataThreadObjectImpl::DiscardBlock(MMF::CMMFBlockObject* block)
{
    CMMFBlockObjectImpl* handle = static_cast<CMMFBlockObjectImpl*>(block);
    if (handle == nullptr)
        return kNoBlock;
    // The id is read before Release, which rebinds the handle with id 0.
    const uint32_t id = handle->GetId();
    handle->Release();
    if (id == 0)
        return kNoBlock;
    m_owner->FreeSlot(id);
    return kOk;
}

// ------------------------------------------------------------------ the data-threads object

CMMFDataThreadsObjectImlp* CMMFDataThreadsObjectImlp::Create()
{
    return TrackedConstruct<CMMFDataThreadsObjectImlp>(TAVO_HERE);
}

void CMMFDataThreadsObjectImlp::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

CMMFDataThreadsObjectImlp::~CMMFDataThreadsObjectImlp()
{
    // Blocks that ids still name: their references end with the ids.
    for (uint32_t i = 0; i < m_capacity; ++i) {
        SSlot& slot = m_slots[i];
        // Each call drops one id reference, so a block retained n times takes n+1 calls before its
        // slot frees.
        while (slot.unit != nullptr)
            DropIdReference(i + 1, slot);
    }
    // The header thread is destroyed after the slots, because dropping an open slot cancels its
    // unit in a lane that may belong to that thread.
    if (m_header != nullptr)
        m_header->Destroy();
    if (m_slots != nullptr)
        TrackedDeleteArray(m_slots, TAVO_HERE);
}

uint32_t CMMFDataThreadsObjectImlp::MakeThread(uint32_t reserve, uint32_t blockSize,
                                               MMF::CMMFDataThreadObject** thread)
{
    if (thread == nullptr)
        return kFailed;
    *thread = CMMFDataThreadObjectImpl::Create(this, reserve, blockSize, false);
    return *thread != nullptr ? kOk : kFailed;
}

uint32_t CMMFDataThreadsObjectImlp::CreateDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread)
{
    return MakeThread(reserve, 0, thread);
}

uint32_t CMMFDataThreadsObjectImlp::CreateLargeBlocksDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread)
{
    return MakeThread(reserve, kLargeBlockSize, thread);
}

uint32_t CMMFDataThreadsObjectImlp::CreateOtherDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread)
{
    return MakeThread(reserve, 0, thread);
}

uint32_t CMMFDataThreadsObjectImlp::GetHeaderDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread)
{
    if (thread == nullptr)
        return kFailed;
    if (m_header == nullptr)
        m_header = static_cast<CMMFHeaderDataThreadObjectImpl*>(CMMFDataThreadObjectImpl::Create(this, reserve, 0, true));
    *thread = m_header;
    return m_header != nullptr ? kOk : kFailed;
}

CMMFDataThreadsObjectImlp::SSlot* CMMFDataThreadsObjectImlp::Slot(uint32_t id) const
{
    // Ids are 1-based; id 0, an id above capacity, or a free slot (null unit) all give null.
    if (id == 0 || id > m_capacity || m_slots[id - 1].unit == nullptr)
        return nullptr;
    return &m_slots[id - 1];
}

uint32_t CMMFDataThreadsObjectImlp::NewSlot(SDataUnit* unit, CDataThreadObject* lane)
{
    if (m_firstFree == 0) {
        const uint32_t capacity = m_capacity == 0 ? kSlotsFirst : m_capacity * 2;
        // Doubling a large capacity can wrap in 32 bits; a result not above the old one makes
        // NewSlot return 0.
        if (capacity <= m_capacity)
            return 0;
        auto* slots = static_cast<SSlot*>(TrackedNewArrayNothrow(capacity * sizeof(SSlot), TAVO_HERE));
        if (slots == nullptr)
            return 0;
        if (m_slots != nullptr) {
            std::memcpy(slots, m_slots, m_capacity * sizeof(SSlot));
            TrackedDeleteArray(m_slots, TAVO_HERE);
        }
        // New slots chain in order: slot i stores id i+2, the last stores 0; growing from 0 to 64
        // gives ids 1 through 64 then end. Growth only happens on an empty free list, so the list
        // starts at old capacity + 1.
        for (uint32_t i = m_capacity; i < capacity; ++i)
            slots[i] = SSlot{nullptr, nullptr, 0, i + 1 < capacity ? i + 2 : 0};
        m_firstFree = m_capacity + 1;
        m_slots = slots;
        m_capacity = capacity;
    }
    const uint32_t id = m_firstFree;
    SSlot& slot = m_slots[id - 1];
    m_firstFree = slot.nextFree;
    slot = SSlot{unit, lane, 1, 0};
    ++m_used;
    return id;
}

void CMMFDataThreadsObjectImlp::FreeSlot(uint32_t id)
{
    SSlot* slot = Slot(id);
    if (slot != nullptr)
        DropIdReference(id, *slot);
}

void CMMFDataThreadsObjectImlp::DropIdReference(uint32_t id, SSlot& slot)
{
    // An open block holds only its id reference: its unit is cancelled if still open and the count
    // is forced so the slot frees now. A closed block drops one unit reference per call.
    if (slot.lane != nullptr) {
        // Open: the block goes, its lane rewinds.
        if (slot.lane->GetOpenUnit() == slot.unit)
            slot.lane->CancelUnit();
        slot.idReferences = 1;
    } else {
        DashBlockRelease(slot.unit);
    }
    if (--slot.idReferences != 0)
        return;
    slot = SSlot{nullptr, nullptr, 0, m_firstFree};
    m_firstFree = id;
    --m_used;
}

bool CMMFDataThreadsObjectImlp::Lookup(uint32_t id, SDataUnit** unit, CDataThreadObject** lane) const
{
    SSlot* slot = Slot(id);
    if (slot == nullptr)
        return false;
    *unit = slot->unit;
    *lane = slot->lane;
    return true;
}

void CMMFDataThreadsObjectImlp::SetSlotClosed(uint32_t id)
{
    // A null lane is what marks a slot closed for Retain, TakePackage and DropIdReference.
    if (SSlot* slot = Slot(id))
        slot->lane = nullptr;
}

void* CMMFDataThreadsObjectImlp::GetBlockData(uint32_t blockId)
{
    SSlot* slot = Slot(blockId);
    return slot != nullptr ? Record(slot->unit) : nullptr;
}

uint32_t CMMFDataThreadsObjectImlp::Retain(uint32_t blockId)
{
    SSlot* slot = Slot(blockId);
    // Only committed blocks can be retained; each retain adds one unit reference and one id
    // reference, which a later Release or FreeSlot drops together.
    if (slot == nullptr || slot->lane != nullptr)
        return kFailed;
    PalAtomicIncrement(&slot->unit->refCount);
    ++slot->idReferences;
    return kOk;
}

uint32_t CMMFDataThreadsObjectImlp::Release(uint32_t blockId)
{
    while (blockId != 0) {
        SSlot* slot = Slot(blockId);
        if (slot == nullptr)
            return kFailed;
        // The next id is read from the record before the drop, which may free the unit; an invalid
        // id stops the walk with the earlier blocks already dropped.
        const uint32_t next = MMF::MMFGetNextBlockId(Record(slot->unit)->library);
        DropIdReference(blockId, *slot);
        blockId = next;
    }
    return kOk;
}

SegmentPackage* CMMFDataThreadsObjectImlp::TakePackage(uint32_t firstBlock)
{
    if (Slot(firstBlock) == nullptr)
        return nullptr;
    // First pass: every block in the chain must be live and committed, so the second pass runs
    // only when all of them are.
    for (uint32_t id = firstBlock; id != 0;) {
        SSlot* slot = Slot(id);
        if (slot == nullptr || slot->lane != nullptr)
            return nullptr;
        id = MMF::MMFGetNextBlockId(Record(slot->unit)->library);
    }
    SegmentPackage* head = Record(Slot(firstBlock)->unit);
    for (uint32_t id = firstBlock; id != 0;) {
        SSlot& slot = *Slot(id);
        SegmentPackage* record = Record(slot.unit);
        const uint32_t next = MMF::MMFGetNextBlockId(record->library);
        // Ids become direct record pointers; the next slot is still live because the first pass
        // checked it.
        record->nextBlock = next != 0 ? Record(Slot(next)->unit) : nullptr;
        // The block reference passes to the package; the id reference ends.
        if (--slot.idReferences == 0) {
            slot = SSlot{nullptr, nullptr, 0, m_firstFree};
            m_firstFree = id;
            --m_used;
        }
        id = next;
    }
    // The head's package fields are reset only after the whole chain is linked.
    SegmentPackageInit(head);
    head->next = nullptr;
    head->streamIndex = -1;
    head->start = 0;
    head->duration = 0;
    head->period = nullptr;
    return head;
}

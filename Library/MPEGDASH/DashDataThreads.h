#pragma once

// The data threads that the fragment writer writes DASH output into,
// implemented over the engine's data threads (CDataThreadObject): every
// library block is one engine unit whose first bytes are a SegmentPackage
// record (the library's user data and the package fields), then the
// thread's reserve, then the payload. Bytes are written once, into the
// engine's blocks; finished chains leave as SegmentPackage objects.
//
// Block ids are slots of the data-threads object. An id reference (given at
// commit, added by Retain) holds one reference on the block; TakePackage
// turns the caller's id references on a chain into the package's block
// references, so that packages live on without the ids (and without the
// muxer) and are released from any worker.
//
// One writer at a time uses these objects (no lock); only the block and
// package counts are atomic. Results: 0, 29 on failure, 50 for no block.

#include <cstdint>

#include "Engine/MemoryManagement/CDataThreadObject.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"
#include "Library/MPEGDASH/SegmentPackage.h"

class CMMFDataThreadObjectImpl;
class CMMFDataThreadsObjectImlp;

// A handle on one block: a cursor over it. Handles are pooled per data
// thread and go back to the pool on Release.
class CMMFBlockObjectImpl final : public MMF::CMMFBlockObject
{
public:
    explicit CMMFBlockObjectImpl(CMMFDataThreadObjectImpl* owner) : m_owner(owner) {}

    uint32_t Write(const void* data, uint32_t size) override;
    uint32_t Read(void* data, uint32_t size) override;
    uint32_t SetPosition(uint64_t position) override;
    uint32_t Skip(int64_t distance) override;
    uint32_t GetPosition(uint64_t* position) override;
    // Appends this block's payload (after its reserve) to the end of other;
    // 50 for a handle on no block, 29 when a write fails.
    uint32_t CopyTo(MMF::CMMFBlockObject* other) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t Release() override;

    // Places the handle on a block at its payload start.
    void Attach(uint32_t id, CDataThreadObject* lane, SDataUnit* unit, uint32_t payloadOffset);
    uint32_t GetId() const { return m_id; }

    CMMFBlockObjectImpl* m_nextFree = nullptr;
    CMMFBlockObjectImpl* m_nextCreated = nullptr;

private:
    CMMFDataThreadObjectImpl* m_owner;
    uint32_t m_id = 0;
    uint32_t m_payloadOffset = 0;
    SDataUnit* m_unit = nullptr;
    CDataThreadObject* m_lane = nullptr;
    CBlockReader m_cursor;
};

// One stream of written bytes. The engine thread (the base) takes one open
// block at a time; blocks opened while one is open go to further engine
// threads of the same kind (lanes), made once and kept.
class CMMFDataThreadObjectImpl : public MMF::CMMFDataThreadObject, public CDataThreadObject
{
public:
    // Builds a thread and its three pooled handles; null without memory.
    // blockSize 0: blocks of the engine's small-block allocator.
    static CMMFDataThreadObjectImpl* Create(CMMFDataThreadsObjectImlp* owner, uint32_t reserve, uint32_t blockSize,
                                            bool header);

    uint32_t NewBlock(MMF::CMMFBlockObject** block, uint32_t* blockId) override;
    uint32_t GetBlock(uint32_t blockId, MMF::CMMFBlockObject** block) override;
    uint32_t CommitBlock(MMF::CMMFBlockObject* block) override;
    uint32_t DiscardBlock(MMF::CMMFBlockObject* block) override;
    // Destroys the thread (the header thread: nothing, its owner does).
    uint32_t Release() override;

    // A handle from the pool (or a new one); null without memory.
    CMMFBlockObjectImpl* TakeHandle();
    void ReturnHandle(CMMFBlockObjectImpl* handle);
    // Handles made so far (a steady writer stops making them).
    uint32_t GetHandleCount() const { return m_handleCount; }
    void Destroy();

    CMMFDataThreadObjectImpl(CMMFDataThreadsObjectImlp* owner, uint32_t reserve, uint64_t blockSize,
                             CParentBlockAllocator* parent, bool header);
    ~CMMFDataThreadObjectImpl() override;

private:
    CDataThreadObject* FreeLane();

    CMMFDataThreadsObjectImlp* m_owner;
    uint32_t m_reserve;
    uint64_t m_blockSize;
    CParentBlockAllocator* m_parent;
    bool m_header;
    CDataThreadObject** m_lanes = nullptr;
    uint32_t m_laneCount = 0;
    uint32_t m_laneCapacity = 0;
    CMMFBlockObjectImpl* m_freeHandles = nullptr;
    CMMFBlockObjectImpl* m_createdHandles = nullptr;
    uint32_t m_handleCount = 0;
};

// The header thread: as any data thread, but owned by the data-threads
// object.
class CMMFHeaderDataThreadObjectImpl : public CMMFDataThreadObjectImpl
{
public:
    using CMMFDataThreadObjectImpl::CMMFDataThreadObjectImpl;
};

class CMMFDataThreadsObjectImlp final : public MMF::CMMFDataThreadsObject
{
public:
    // Parent blocks of the large-block threads.
    enum : uint32_t { kLargeBlockSize = 524160 };

    // Null without memory. Destroy frees it; packages taken live on.
    static CMMFDataThreadsObjectImlp* Create();
    void Destroy();

    uint32_t CreateDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override;
    uint32_t CreateLargeBlocksDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override;
    uint32_t CreateOtherDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override;
    uint32_t GetHeaderDataThread(uint32_t reserve, MMF::CMMFDataThreadObject** thread) override;
    void* GetBlockData(uint32_t blockId) override;
    uint32_t Retain(uint32_t blockId) override;
    uint32_t Release(uint32_t blockId) override;

    // The chain that starts at the block as a package (count 1) holding the
    // block references of the caller's id references, which end. Null (and
    // nothing changed) for an unknown or open block in the chain.
    SegmentPackage* TakePackage(uint32_t firstBlock);

    // Ids in use (blocks that some id reference still names).
    uint32_t GetBlockIdCount() const { return m_used; }
    // Block handles made by all its data threads so far.
    uint32_t GetHandlesMade() const { return m_handlesMade; }
    void CountHandleMade() { ++m_handlesMade; }

    // For the data threads.
    uint32_t NewSlot(SDataUnit* unit, CDataThreadObject* lane);
    void FreeSlot(uint32_t id);
    bool Lookup(uint32_t id, SDataUnit** unit, CDataThreadObject** lane) const;
    void SetSlotClosed(uint32_t id);

    CMMFDataThreadsObjectImlp() = default;
    ~CMMFDataThreadsObjectImlp();
    CMMFDataThreadsObjectImlp(const CMMFDataThreadsObjectImlp&) = delete;
    CMMFDataThreadsObjectImlp& operator=(const CMMFDataThreadsObjectImlp&) = delete;

private:
    struct SSlot
    {
        SDataUnit* unit;          // null: free
        CDataThreadObject* lane;  // while the block is open
        uint32_t idReferences;
        uint32_t nextFree;
    };
    SSlot* Slot(uint32_t id) const;
    uint32_t MakeThread(uint32_t reserve, uint32_t blockSize, MMF::CMMFDataThreadObject** thread);
    // One id reference less on an open or committed block.
    void DropIdReference(uint32_t id, SSlot& slot);

    SSlot* m_slots = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_firstFree = 0;  // id, 0 none
    uint32_t m_used = 0;
    uint32_t m_handlesMade = 0;
    CMMFHeaderDataThreadObjectImpl* m_header = nullptr;
};

// One reference less on a committed block; its data blocks go at zero.
void DashBlockRelease(SDataUnit* unit);

// Runnables: reference-counted units of work run by the worker pool.
//
// Ownership: the creator holds the first reference. The pool takes one
// reference while the runnable sits in its group queue and hands it over to
// the worker that runs it; the worker drops it when the run ends and nothing
// more is queued. Release(1) detaches from the pool: no further event is
// accepted and a queued (not running) runnable leaves its group queue.
#pragma once

#include <cstdint>

#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/ThreadLanes.h"

class CThreadPool;

// Worker groups of the pool.
enum : uint32_t {
    OPEN_GROUP = 0,
    INPUT_GROUP = 1,
    OUTPUT_GROUP = 2,
    MUX_GROUP = 3,
    NO_GROUP = 255,
};

// Event kinds with a meaning for the pool itself. Kinds 0-2 are descriptor
// events: coalesced and subject to the per-runnable entry limit; every other
// kind is always queued.
enum : int {
    RUNNABLE_EVENT_READABLE = 0,
    RUNNABLE_EVENT_WRITABLE = 1,
    RUNNABLE_EVENT_RUN_AGAIN = 2,
    RUNNABLE_EVENT_CLOSE = 5,
    RUNNABLE_EVENT_END = 6,
};

struct SRunnableFdContext;

// Four words copied by value with an event. Descriptor events carry the 64-bit
// virtual descriptor in words 0-1 and the descriptor's SRunnableFdContext in
// word 2 (words are pointer-sized so that word 2 can hold a pointer).
struct SEventData {
    uintptr_t m_words[4];

    void SetFd(int64_t fd) {
        m_words[0] = static_cast<uint32_t>(static_cast<uint64_t>(fd));
        m_words[1] = static_cast<uint32_t>(static_cast<uint64_t>(fd) >> 32);
    }
    int64_t GetFd() const {
        return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m_words[1])) << 32) |
                                    static_cast<uint32_t>(m_words[0]));
    }
    void SetContext(SRunnableFdContext* context) { m_words[2] = reinterpret_cast<uintptr_t>(context); }
    SRunnableFdContext* GetContext() const { return reinterpret_cast<SRunnableFdContext*>(m_words[2]); }
};

// One queued event of a runnable: its own entry (one per runnable, for the
// usual single pending event) or one from the pool's storage.
struct SRunnableQueueEntry {
    SRunnableQueueEntry* m_next;
    int32_t m_kind;
    uint8_t m_hasData;
    uint8_t m_spill;   // where the entry comes from (see CThreadPool::AllocEntry)
    uint8_t m_marked;  // 1: this entry set the pending mark of its kind
    uint8_t m_inUse;   // a runnable's own entry: 1 while taken (changed atomically)
    SEventData m_data;
};

// Owner of descriptor contexts: receives a context whose last reference went.
class IRunnableFdContextOwner {
public:
    virtual void FreeRunnableFdContext(SRunnableFdContext* context) = 0;

protected:
    ~IRunnableFdContextOwner() = default;
};

// Per-descriptor pending marks, shared by every runnable that handles the
// descriptor, so that a busy socket queues at most one readable and one
// writable event at a time. The pool sets and clears them atomically (the
// runnables that share one need not share a lock).
struct SRunnableFdContext {
    volatile int32_t m_refCount;
    IRunnableFdContextOwner* m_owner;
    uint8_t m_pending[3];

    void Init(IRunnableFdContextOwner* owner);
    int32_t AddRef();
    int32_t Release();
};

class CRunnable {
public:
    explicit CRunnable(CThreadPool* pool = nullptr, uint32_t group = NO_GROUP, bool hasEventData = false);
    virtual ~CRunnable();

    virtual int32_t AddRef();
    virtual int32_t Release(int detach = 0);
    virtual CResult Run(int eventKind) = 0;
    virtual CResult OnEvent(int eventKind, const SEventData* data);
    virtual CResult Schedule(int eventKind, const SEventData* data = nullptr);
    virtual void Destroy() = 0;
    // Schedule(eventKind) for each runnable, with no event data (so that a
    // runnable's own Schedule still applies); the events that reach a pool
    // are posted together: those found idle and not given straight to an
    // idle worker are queued under one hold of their worker group's lock per
    // run of runnables of that group, the workers to wake are woken once all
    // are posted, and sleeping workers are woken only as the backlog needs (see
    // CThreadPool::SubmitBatch; *batchMark starts at 0 and is kept across the
    // calls of one batch). For a producer that hands one chunk to many
    // consumers; the runnables must stay alive until it returns.
    static void ScheduleEach(CRunnable* const* runnables, int count, int eventKind, int32_t* batchMark);

    CThreadPool* GetPool() const { return m_pool; }
    void SetPool(CThreadPool* pool) { m_pool = pool; }
    uint32_t GetGroup() const { return m_group; }
    void SetGroup(uint32_t group) { m_group = group; }
    void SetEventDataFlag(bool on) { m_hasEventData = on ? 1 : 0; }
    bool HasEventDataFlag() const { return m_hasEventData != 0; }
    // For a runnable whose readable, writable and run-again events all run
    // one step that reads what has arrived and writes what is queued: an
    // event of these kinds posted while such a run is still to start is
    // dropped, since that run comes after it and does the same work. Set
    // before the first event is posted.
    void SetOneDescriptorStep(bool on) { m_oneStep = on ? 1 : 0; }
    // Called by the worker just before it runs a job of the runnable: a
    // descriptor job that starts takes back the mark of the run to come.
    void StepStarting(int eventKind);
    int32_t GetRefCount() const { return PalAtomicCompareExchange(const_cast<volatile int32_t*>(&m_refCount), 0, 0); }

    CRunnable(const CRunnable&) = delete;
    CRunnable& operator=(const CRunnable&) = delete;

private:
    friend class CThreadPool;

    CThreadPool* m_pool;
    volatile int32_t m_refCount;
    uint32_t m_group;
    uint8_t m_hasEventData;
    // Guards the entry list and count, the runnable's own pending marks and
    // the running, queued and released flags, so that posting to a runnable
    // that is already queued or running touches this runnable only. The
    // queued flag and the group-queue links change under the group lock and
    // this lock both (group lock first).
    CBriefLock m_lock;
    int32_t m_queuedEntries;
    uint8_t m_queued;
    CRunnable* m_queueNext;  // group-queue link
    CRunnable* m_queuePrev;
    SRunnableQueueEntry* m_entriesHead;  // FIFO of pending events
    SRunnableQueueEntry* m_entriesTail;
    uint8_t m_pending[3];
    // The entry of the runnable's first pending event, most of the time, so
    // that an event posted to a busy runnable needs no entry from the pool.
    SRunnableQueueEntry m_ownEntry;
    // Set while a worker holds the runnable, or while a poster that found it
    // idle hands its event to a worker or to the group queue.
    uint8_t m_running;
    uint8_t m_released;
    // With m_oneStep: 1 while a readable, writable or run-again job is posted
    // and has not started (under m_lock).
    uint8_t m_oneStep;
    uint8_t m_stepPosted;
};

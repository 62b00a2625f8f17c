// The worker pool: four worker groups (openers, inputs, outputs, muxer
// stages), each with one FIFO queue of runnables; each runnable keeps its own
// FIFO of events. A runnable runs on at most one worker at a time and its
// events are handled in posting order.
//
// Locking: a runnable's own lock guards its events and flags; the group lock
// guards the group queue and the target and current thread counts, and is
// taken only when a runnable enters or leaves the queue. Posting to a
// runnable that is queued or running takes the runnable's lock only. An idle
// worker is claimed without a lock by turning its idle state from 1 to 0; a
// worker that runs out of work goes idle, then looks at the queue count
// again, so that a runnable queued meanwhile is never left waiting for it.
// A worker that finds a long queue takes a few runnables at once: it runs
// one and holds the others in a chain of its own (see NextJob).
#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Multitasking/CWorkerThread.h"

// Runnables a worker took from the group queue together with the one it
// runs, to run next: linked through their group-queue links, held (marked
// running) by the worker, each with the queue's reference. Only the
// worker's own thread touches its chain.
struct SWorkerChain {
    CRunnable* m_head;
    CRunnable* m_tail;
    int32_t m_length;
    uint8_t m_padding[64];
};

struct SWorkerGroup {
    // Read by every poster and worker, written rarely; the counts are
    // written under the lock and read without it.
    CBriefRecursiveLock* m_lock;
    CWorkerThread* m_workers;
    SWorkerChain* m_chains;  // one per worker
    int32_t m_workerCount;
    int32_t m_targetThreads;
    int32_t m_currentThreads;
    uint8_t m_padding1[64];
    // Under the lock; the count is also read without it.
    CRunnable* m_queueHead;
    CRunnable* m_queueTail;
    int32_t m_queuedCount;  // runnables in the queue
    // The groups sit side by side: keep one group's lock traffic off the
    // next group's words.
    uint8_t m_padding2[64];
};

class CThreadPool {
public:
    static constexpr int kGroupCount = 4;

    CThreadPool(int openSize, int inputSize, int muxSize, int outputSize, int entryLimit);
    ~CThreadPool();

    // 0 when the small-block allocator (CreateSmallBlocksAllocator) is missing.
    int Init();
    int Submit(CRunnable* runnable, int eventKind, const SEventData* data);
    // Submit(runnable, eventKind, nullptr) for each; the chosen workers are
    // woken once every few runnables are posted. Unless a worker the batch
    // gave a job to is still busy, a runnable goes to any idle worker as a
    // single event does; while it is, the batch gives jobs only to workers
    // still awake, and the workers taking from the queue wake sleeping ones
    // as the backlog needs. *batchMark is 0 at the start of a batch and is
    // kept by the caller across the calls of one batch.
    void SubmitBatch(CRunnable* const* runnables, int count, int eventKind, int32_t* batchMark);
    int Balance(int inputSockets, int outputSockets);
    // 1 when no worker was busy now and no job ran since the last call.
    int IsIdle();
    void TrimQueueStorage(uint64_t minIdleMs, int unused);
    void DetachRunnable(CRunnable* runnable);
    void RemoveReleasedRunnable(CRunnable* runnable);

    // Only whether a job ran since the last IsIdle matters: the count is
    // written only when it is 0, so workers do not all write one word for
    // every job.
    void CountJobRun() {
        if (__atomic_load_n(&m_runCount, __ATOMIC_RELAXED) == 0) PalAtomicIncrement(&m_runCount);
    }

    static SNextJob NextJob(CThreadPool* pool, CWorkerThread* worker, CRunnable* finished);
    static SNextJob TakeQueuedJob(CThreadPool* pool, CWorkerThread* worker);

    // Inspection for the server's listings and for tests.
    int32_t GetTargetThreads(int group);
    int32_t GetCurrentThreads(int group);
    int32_t GetWorkerCount(int group) const { return m_groups[group].m_workerCount; }
    int32_t GetEntryLimit() const { return m_entryLimit; }
    // Entries taken from the heap because the storage was exhausted.
    int32_t GetSpillCount() const { return m_spillCount; }
    // Limits the queue-entry storage to this many entries (0 = unbounded).
    void SetEntryStorageLimit(int32_t entries) { m_storageLimit = entries; }

    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

private:
    SWorkerGroup* GroupOf(CRunnable* runnable);
    bool Post(CRunnable* runnable, int kind, const SEventData* data, SRunnableQueueEntry** spare);
    CWorkerThread* HandOn(SWorkerGroup& group, CRunnable* runnable, int kind, const SEventData* data,
                          int32_t* batchMark, SRunnableQueueEntry* spare);
    CWorkerThread* DispatchClaimed(SWorkerGroup& group, CRunnable* runnable, int kind, const SEventData* data,
                                   int32_t* batchMark, int32_t backlog);
    bool QueueClaimedLocked(SWorkerGroup& group, CRunnable* runnable, SRunnableQueueEntry* entry, int kind,
                            const SEventData* data);
    int32_t ClaimIdleWorker(SWorkerGroup& group, int32_t backlog);
    int32_t BatchMarkOf(SWorkerGroup& group, int32_t index) const;
    bool BatchWorkerBusy(SWorkerGroup& group, int32_t mark) const;
    SNextJob TakeHead(SWorkerGroup& group, SRunnableQueueEntry** spent);
    static SNextJob PopEntry(CRunnable* runnable, SRunnableQueueEntry** spent);
    static void AppendChain(SWorkerChain& chain, CRunnable* runnable);
    static CRunnable* PopChain(SWorkerChain& chain);
    void DispatchToWorker(SWorkerGroup& group, int workerIndex);
    void QueueRunnable(SWorkerGroup& group, CRunnable* runnable);
    void UnlinkRunnable(SWorkerGroup& group, CRunnable* runnable);
    static void ClearMark(CRunnable* runnable, const SRunnableQueueEntry* entry);
    void SetTarget(int groupIndex, int32_t target);
    SRunnableQueueEntry* AllocEntry(CRunnable* runnable, bool mayUseHeap);
    void FreeEntry(SRunnableQueueEntry* entry);

    int32_t m_maxSize;
    SWorkerGroup m_groups[kGroupCount];
    int32_t m_entryLimit;

    // Queue-entry storage: fixed-size elements carved from the blocks of the
    // process-wide small-block allocator, which must exist before the pool.
    CListElementsStorage m_storage;
    volatile int32_t m_entriesInUse;
    uint8_t m_storageReady;
    int32_t m_storageLimit;
    volatile int32_t m_spillCount;

    // On a cache line of its own.
    uint8_t m_padding1[64];
    volatile int32_t m_runCount;
    uint8_t m_padding2[64];
};

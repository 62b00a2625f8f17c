#include "Engine/Multitasking/CThreadPool.h"

#include <cstring>
#include <new>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/ThreadLanes.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

const uint32_t kEntryBuckets = 8;

// Queued runnables per busy worker past which a sleeping worker is woken.
const int32_t kBacklogPerBusyWorker = 4;

// Without the small-block allocator the storage gets no block source and
// Init fails.
CListElementsStorage::IBlockAllocator* EntryBlockSource() {
    return g_smallBlocksAllocator != nullptr ? g_smallBlocksAllocator->GetAllocatorForListElementsStorage() : nullptr;
}

bool IsDescriptorKind(int kind) { return kind >= 0 && kind <= 2; }

// SRunnableQueueEntry::m_spill values.
const uint8_t kStorageEntry = 0;
const uint8_t kHeapEntry = 1;
const uint8_t kCountedEntry = 2;  // from the storage, counted against its limit

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

SNextJob NoJob() {
    SNextJob job;
    std::memset(&job, 0, sizeof(job));
    return job;
}

class CGroupLock {
public:
    explicit CGroupLock(SWorkerGroup& group) : m_lock(group.m_lock) { m_lock->Lock(); }
    ~CGroupLock() { m_lock->Unlock(); }

private:
    CBriefRecursiveLock* m_lock;
};

}  // namespace

CThreadPool::CThreadPool(int openSize, int inputSize, int muxSize, int outputSize, int entryLimit)
    : m_maxSize(0),
      m_groups(),
      m_entryLimit(entryLimit),
      m_storage(DataBlockSize(g_smallBlocksAllocator), EntryBlockSource(), nullptr, kEntryBuckets),
      m_entriesInUse(0),
      m_storageReady(0),
      m_storageLimit(0),
      m_spillCount(0),
      m_busyWorkers(0),
      m_runCount(0) {
    // A group without a worker would never run its runnables.
    int32_t sizes[kGroupCount] = {Max(openSize, 1), Max(inputSize, 1), Max(outputSize, 1), Max(muxSize, 1)};
    for (int g = 0; g < kGroupCount; ++g) {
        std::memset(&m_groups[g], 0, sizeof(SWorkerGroup));
        m_groups[g].m_lock = TrackedConstruct<CBriefRecursiveLock>(TAVO_HERE);
    }
    static const int kOrder[kGroupCount] = {OPEN_GROUP, INPUT_GROUP, MUX_GROUP, OUTPUT_GROUP};
    for (int o = 0; o < kGroupCount; ++o) {
        int g = kOrder[o];
        SWorkerGroup& group = m_groups[g];
        int32_t n = sizes[g];
        void* workers = TrackedNew(sizeof(CWorkerThread) * static_cast<size_t>(n), TAVO_HERE);
        group.m_workers = static_cast<CWorkerThread*>(workers);
        for (int32_t i = 0; i < n; ++i) new (&group.m_workers[i]) CWorkerThread();
        group.m_runningSlots =
            static_cast<CRunnable**>(TrackedNew(sizeof(CRunnable*) * static_cast<size_t>(n), TAVO_HERE));
        for (int32_t i = 0; i < n; ++i) group.m_runningSlots[i] = nullptr;
        group.m_workerCount = n;
        group.m_targetThreads = n;
        group.m_currentThreads = n;
        for (int32_t i = 0; i < n; ++i) {
            CWorkerThread& worker = group.m_workers[i];
            worker.SetGroup(static_cast<uint32_t>(g));
            worker.AttachToPool(this, &CThreadPool::NextJob, group.m_lock, &group.m_busyCount);
            worker.SetTakeQueuedJob(&CThreadPool::TakeQueuedJob);
            worker.Start(i);
        }
    }
    m_maxSize = Max(sizes[INPUT_GROUP], Max(sizes[MUX_GROUP], sizes[OUTPUT_GROUP]));
}

CThreadPool::~CThreadPool() {
    for (int g = 0; g < kGroupCount; ++g) {
        SWorkerGroup& group = m_groups[g];
        for (int32_t i = 0; i < group.m_workerCount; ++i) group.m_workers[i].~CWorkerThread();
    }
    for (int g = 0; g < kGroupCount; ++g) {
        SWorkerGroup& group = m_groups[g];
        // Runnables still waiting in the queue give back the queue's reference.
        for (;;) {
            CRunnable* runnable;
            {
                CGroupLock lock(group);
                runnable = group.m_queueHead;
                if (runnable == nullptr) break;
                UnlinkRunnable(group, runnable);
                runnable->m_queued = 0;
            }
            runnable->Release(0);
        }
        TrackedDelete(group.m_workers, TAVO_HERE);
        TrackedDelete(group.m_runningSlots, TAVO_HERE);
        TrackedDestroy(group.m_lock, TAVO_HERE);
    }
}

int CThreadPool::Init() {
    if (!m_storageReady) m_storageReady = m_storage.Init(sizeof(SRunnableQueueEntry)) != 0 ? 1 : 0;
    return m_storageReady;
}

SWorkerGroup* CThreadPool::GroupOf(CRunnable* runnable) {
    uint32_t g = runnable->m_group;
    if (g >= static_cast<uint32_t>(kGroupCount)) return nullptr;
    return &m_groups[g];
}

// Entries are counted only while a storage limit is set (a test hook), so
// that the usual path changes no word shared by every poster and worker.
SRunnableQueueEntry* CThreadPool::AllocEntry(bool mayUseHeap) {
    SRunnableQueueEntry* entry = nullptr;
    bool counted = m_storageLimit != 0;
    if (m_storageReady && (!counted || PalAtomicCompareExchange(&m_entriesInUse, 0, 0) < m_storageLimit))
        entry = static_cast<SRunnableQueueEntry*>(m_storage.Alloc());
    if (entry != nullptr) {
        if (counted) PalAtomicIncrement(&m_entriesInUse);
        entry->m_spill = counted ? kCountedEntry : kStorageEntry;
    } else if (mayUseHeap) {
        // Events that must never be lost (close, end and every other
        // non-descriptor kind) go to a heap entry when the storage is dry.
        void* memory = TrackedNewNothrow(sizeof(SRunnableQueueEntry), TAVO_HERE);
        if (memory != nullptr) {
            entry = static_cast<SRunnableQueueEntry*>(memory);
            entry->m_spill = kHeapEntry;
            PalAtomicIncrement(&m_spillCount);
        }
    }
    return entry;
}

void CThreadPool::FreeEntry(SRunnableQueueEntry* entry) {
    if (entry->m_spill == kHeapEntry) {
        TrackedDelete(entry, TAVO_HERE);
        return;
    }
    if (entry->m_spill == kCountedEntry) PalAtomicDecrement(&m_entriesInUse);
    m_storage.Free(entry, TAVO_HERE.m_path, TAVO_HERE.m_line);
}

void CThreadPool::TrimQueueStorage(uint64_t minIdleMs, int) { m_storage.TrimIdleBlocks(minIdleMs); }

void CThreadPool::QueueRunnable(SWorkerGroup& group, CRunnable* runnable) {
    runnable->m_queueNext = nullptr;
    runnable->m_queuePrev = group.m_queueTail;
    if (group.m_queueTail != nullptr)
        group.m_queueTail->m_queueNext = runnable;
    else
        group.m_queueHead = runnable;
    group.m_queueTail = runnable;
    runnable->m_queued = 1;
    ++group.m_queuedCount;
}

void CThreadPool::UnlinkRunnable(SWorkerGroup& group, CRunnable* runnable) {
    if (runnable->m_queuePrev != nullptr)
        runnable->m_queuePrev->m_queueNext = runnable->m_queueNext;
    else
        group.m_queueHead = runnable->m_queueNext;
    if (runnable->m_queueNext != nullptr)
        runnable->m_queueNext->m_queuePrev = runnable->m_queuePrev;
    else
        group.m_queueTail = runnable->m_queuePrev;
    runnable->m_queueNext = runnable->m_queuePrev = nullptr;
    --group.m_queuedCount;
}

void CThreadPool::ClearMark(CRunnable* runnable, const SRunnableQueueEntry* entry) {
    int kind = entry->m_kind;
    if (kind == 2) {
        runnable->m_pending[2] = 0;
    } else if (kind == 0 || kind == 1) {
        if (entry->m_hasData && runnable->m_hasEventData && entry->m_data.m_words[2] != 0) {
            SRunnableFdContext* context = entry->m_data.GetContext();
            context->m_pending[kind] = 0;
            context->Release();
        } else {
            runnable->m_pending[kind] = 0;
        }
    }
}

int CThreadPool::Submit(CRunnable* runnable, int kind, const SEventData* data) {
    if (runnable == nullptr) return 0;
    SWorkerGroup* groupPtr = GroupOf(runnable);
    if (groupPtr == nullptr) return 0;
    CWorkerThread* wake = nullptr;
    SRunnableQueueEntry* spent = nullptr;
    {
        CGroupLock lock(*groupPtr);
        wake = SubmitLocked(*groupPtr, runnable, kind, data, &spent, nullptr);
    }
    // The worker is woken after the group lock is let go, so that the
    // wake-up's system call does not hold up the group's other workers.
    if (wake != nullptr) wake->Wake();
    if (spent != nullptr) FreeEntry(spent);
    return 0;
}

void CThreadPool::SubmitBatch(CRunnable* const* runnables, int count, int kind, int32_t* batchMark) {
    const int kSlice = 32;
    const int kPerLock = 8;
    CWorkerThread* wake[kSlice];
    SRunnableQueueEntry* spent[kSlice];
    for (int start = 0; start < count; start += kSlice) {
        int end = count - start < kSlice ? count : start + kSlice;
        int wakes = 0;
        int spentCount = 0;
        int i = start;
        while (i < end) {
            SWorkerGroup* group = runnables[i] != nullptr ? GroupOf(runnables[i]) : nullptr;
            if (group == nullptr) {
                ++i;
                continue;
            }
            // The lock is let go every few runnables, so that workers
            // asking for their next job do not wait long behind the batch.
            CGroupLock lock(*group);
            const int held = i + kPerLock < end ? i + kPerLock : end;
            for (; i < held && runnables[i] != nullptr && GroupOf(runnables[i]) == group; ++i) {
                SRunnableQueueEntry* entry = nullptr;
                CWorkerThread* worker = SubmitLocked(*group, runnables[i], kind, nullptr, &entry, batchMark);
                if (worker != nullptr) wake[wakes++] = worker;
                if (entry != nullptr) spent[spentCount++] = entry;
            }
        }
        for (int w = 0; w < wakes; ++w) wake[w]->Wake();
        for (int e = 0; e < spentCount; ++e) FreeEntry(spent[e]);
    }
}

// The idle current worker to hand a job to, or -1. A worker that has just
// run a job and still watches its wait word takes a new one without a system
// call or a thread switch, so it goes first; else the lowest idle one, as
// ever. That one, likely asleep, is taken when backlog is negative; else only
// when the group's busy workers would leave work waiting long: when none is
// busy, or when more runnables wait in the queue (backlog) than the busy
// workers take in a few runs each. A wake costs the poster a system call and
// the woken worker a thread switch, several short runs' worth.
int32_t CThreadPool::PickIdleWorker(SWorkerGroup& group, int32_t backlog) {
    int32_t lowest = -1;
    int32_t busy = 0;
    for (int32_t i = 0; i < group.m_currentThreads; ++i) {
        CWorkerThread& worker = group.m_workers[i];
        if (worker.GetIdleState() != 1 || group.m_runningSlots[i] != nullptr) {
            ++busy;
        } else if (worker.IsWatching()) {
            return i;
        } else if (lowest < 0) {
            lowest = i;
        }
    }
    if (lowest >= 0 && (backlog < 0 || busy == 0 || backlog > kBacklogPerBusyWorker * busy)) return lowest;
    return -1;
}

// A batch's mark names the worker it last gave a job to: its group and index.
int32_t CThreadPool::BatchMarkOf(SWorkerGroup& group, int32_t index) const {
    return static_cast<int32_t>(&group - m_groups) << 16 | (index + 1);
}

// Whether the worker a batch last gave a job to is still busy: only then can
// the batch's later runnables wait for it. One that has finished (it may
// have, once woken) may be asleep again.
bool CThreadPool::BatchWorkerBusy(SWorkerGroup& group, int32_t mark) const {
    int32_t index = (mark & 0xFFFF) - 1;
    if (mark == 0 || (mark >> 16) != static_cast<int32_t>(&group - m_groups) || index >= group.m_workerCount)
        return false;
    return group.m_workers[index].GetIdleState() != 1;
}

// Queues the event, or hands it (or the head of the queue) to an idle worker
// and answers that worker (to be woken by the caller). The entry of a job
// taken from the queue goes back through *spent, for the caller to free
// outside the group lock. A batch passes its mark, set when it gives a job to
// a worker: unless that worker is still busy, its runnable goes to any idle
// worker (as a single event does, so that nothing waits only on workers busy
// with long jobs); while it is, a sleeping worker is woken for it only as
// PickIdleWorker says for a backlog.
CWorkerThread* CThreadPool::SubmitLocked(SWorkerGroup& group, CRunnable* runnable, int kind, const SEventData* data,
                                         SRunnableQueueEntry** spent, int32_t* batchMark) {
    if (runnable->m_released) return nullptr;

    uint8_t* mark = nullptr;
    SRunnableFdContext* context = nullptr;
    if (IsDescriptorKind(kind)) {
        if (runnable->m_group != OPEN_GROUP && runnable->m_queuedEntries > m_entryLimit) return nullptr;
        if (kind <= 1 && data != nullptr && runnable->m_hasEventData && data->m_words[2] != 0) {
            context = data->GetContext();
            mark = &context->m_pending[kind];
        } else {
            mark = &runnable->m_pending[kind];
        }
        if (*mark) return nullptr;
    }

    const bool batchHasWorker = batchMark != nullptr && BatchWorkerBusy(group, *batchMark);
    bool scanned = false;
    if (group.m_queueHead == nullptr && !runnable->m_running && runnable->m_entriesHead == nullptr &&
        group.m_busyCount < group.m_workerCount) {
        // Nothing waits before this event: an idle worker runs it at once,
        // unless it is asleep and the batch's own workers will come to it.
        int32_t i = PickIdleWorker(group, batchHasWorker ? 0 : -1);
        scanned = true;
        if (i >= 0) {
            CWorkerThread& worker = group.m_workers[i];
            runnable->AddRef();
            group.m_runningSlots[i] = runnable;
            runnable->m_running = 1;
            worker.AssignWithoutWake(runnable, kind, data);
            if (batchMark != nullptr) *batchMark = BatchMarkOf(group, i);
            return &worker;
        }
    }

    SRunnableQueueEntry* entry = AllocEntry(!IsDescriptorKind(kind));
    if (entry == nullptr) return nullptr;
    entry->m_next = nullptr;
    entry->m_kind = kind;
    if (data != nullptr && runnable->m_hasEventData) {
        entry->m_data = *data;
        entry->m_hasData = 1;
    } else {
        entry->m_hasData = 0;
    }
    if (runnable->m_entriesTail != nullptr)
        runnable->m_entriesTail->m_next = entry;
    else
        runnable->m_entriesHead = entry;
    runnable->m_entriesTail = entry;
    if (mark != nullptr) {
        *mark = 1;
        if (context != nullptr) context->AddRef();
    }
    ++runnable->m_queuedEntries;
    if (runnable->m_running || runnable->m_queued) return nullptr;
    QueueRunnable(group, runnable);
    runnable->AddRef();
    // The queue grew: the head goes to an idle worker when one is awake, or
    // when the backlog outgrows the busy workers (or, for a batch, when none
    // had a job from it yet). A queue of one runnable that was just found to
    // need no worker needs none now either.
    int32_t i = -1;
    if (group.m_busyCount < group.m_workerCount && !(scanned && group.m_queuedCount == 1))
        i = PickIdleWorker(group, batchMark != nullptr && !batchHasWorker ? -1 : group.m_queuedCount);
    if (i < 0) return nullptr;
    SNextJob job = TakeHead(group, i, spent);
    CWorkerThread& worker = group.m_workers[i];
    worker.AssignWithoutWake(job.m_runnable, job.m_kind, job.m_hasData ? &job.m_data : nullptr);
    if (batchMark != nullptr) *batchMark = BatchMarkOf(group, i);
    return &worker;
}

// The entry of the job is handed back through *spent, for the caller to
// free once it has let the group lock go (or freed at once when spent is
// null): the storage's lock is then never taken inside the group lock.
SNextJob CThreadPool::TakeHead(SWorkerGroup& group, int workerIndex, SRunnableQueueEntry** spent) {
    SNextJob job = NoJob();
    CRunnable* runnable = group.m_queueHead;
    SRunnableQueueEntry* entry = runnable->m_entriesHead;
    UnlinkRunnable(group, runnable);
    runnable->m_queued = 0;
    group.m_runningSlots[workerIndex] = runnable;
    runnable->m_running = 1;
    job.m_runnable = runnable;
    if (entry != nullptr) {
        ClearMark(runnable, entry);
        runnable->m_entriesHead = entry->m_next;
        if (runnable->m_entriesHead == nullptr) runnable->m_entriesTail = nullptr;
        --runnable->m_queuedEntries;
        job.m_kind = entry->m_kind;
        job.m_hasData = entry->m_hasData;
        if (entry->m_hasData) job.m_data = entry->m_data;
        if (spent != nullptr)
            *spent = entry;
        else
            FreeEntry(entry);
    }
    return job;
}

void CThreadPool::DispatchToWorker(SWorkerGroup& group, int workerIndex) {
    SNextJob job = TakeHead(group, workerIndex, nullptr);
    group.m_workers[workerIndex].Assign(job.m_runnable, job.m_kind, job.m_hasData ? &job.m_data : nullptr);
}

// Hands the head of the queue to the first idle current worker; false when
// there is none.
bool CThreadPool::DispatchIdle(SWorkerGroup& group) {
    if (group.m_queueHead == nullptr || group.m_busyCount >= group.m_workerCount) return false;
    for (int32_t i = 0; i < group.m_currentThreads; ++i) {
        if (group.m_workers[i].GetIdleState() == 1 && group.m_runningSlots[i] == nullptr) {
            DispatchToWorker(group, i);
            return true;
        }
    }
    return false;
}

SNextJob CThreadPool::NextJob(CThreadPool* pool, CWorkerThread* worker, CRunnable* finished) {
    SWorkerGroup& group = pool->m_groups[worker->GetGroup()];
    int index = worker->GetIndex();
    SNextJob job = NoJob();
    bool requeued = false;
    SRunnableQueueEntry* spent = nullptr;
    {
        CGroupLock lock(group);
        if (finished != nullptr) {
            finished->m_running = 0;
            if (!finished->m_released && finished->m_entriesHead != nullptr) {
                pool->QueueRunnable(group, finished);
                requeued = true;
            }
        }
        if (group.m_currentThreads > group.m_targetThreads && index == group.m_currentThreads - 1)
            group.m_currentThreads = index;
        if (group.m_queueHead != nullptr) {
            if (index >= group.m_currentThreads) {
                // A worker leaving the current set takes nothing: what waits
                // goes to a current worker if the ones still busy would
                // leave it waiting (see PickIdleWorker).
                int32_t i = pool->PickIdleWorker(group, group.m_queuedCount);
                if (i >= 0) pool->DispatchToWorker(group, i);
            } else {
                job = pool->TakeHead(group, index, &spent);
            }
        }
        if (job.m_runnable == nullptr) {
            group.m_runningSlots[index] = nullptr;
            // Idle at once, under this same lock: nothing can be queued for
            // the worker between finding no job and becoming idle, so it
            // need not look at the queue again.
            worker->BecomeIdleLocked();
        } else {
            worker->HoldLocked(job);
        }
    }
    if (spent != nullptr) pool->FreeEntry(spent);
    if (finished != nullptr && !requeued) finished->Release(0);
    return job;
}

SNextJob CThreadPool::TakeQueuedJob(CThreadPool* pool, CWorkerThread* worker) {
    SNextJob job = NoJob();
    if (pool == nullptr) return job;
    SWorkerGroup& group = pool->m_groups[worker->GetGroup()];
    int index = worker->GetIndex();
    CGroupLock lock(group);
    if (worker->GetIdleState() != 1) return job;
    if (group.m_currentThreads > group.m_targetThreads && index == group.m_currentThreads - 1) {
        group.m_currentThreads = index;
        return job;
    }
    if (index >= group.m_currentThreads || group.m_queueHead == nullptr) return job;
    job = pool->TakeHead(group, index, nullptr);
    worker->SetIdle(0);
    ++group.m_busyCount;
    pool->IncrementBusyWorkers();
    return job;
}

void CThreadPool::SetTarget(int groupIndex, int32_t target) {
    SWorkerGroup& group = m_groups[groupIndex];
    CGroupLock lock(group);
    if (group.m_targetThreads == target) return;
    group.m_targetThreads = target;
    if (target > group.m_currentThreads) group.m_currentThreads = target;
    while (DispatchIdle(group)) {
    }
}

int CThreadPool::Balance(int inputs, int outputs) {
    if (inputs < 0 || outputs < 0) return -1;
    if (inputs == 0 && outputs == 0) return 0;
    int32_t s1 = m_groups[INPUT_GROUP].m_workerCount;
    int32_t s2 = m_groups[OUTPUT_GROUP].m_workerCount;
    int32_t s3 = m_groups[MUX_GROUP].m_workerCount;
    int32_t t1, t2, t3;
    if (outputs == 0) {
        t1 = s1;
        t3 = Min(s3, 2);
        t2 = Min(s2, 2);
    } else {
        int64_t M = m_maxSize;
        int32_t q = static_cast<int32_t>(static_cast<int64_t>(outputs) * M /
                                         (static_cast<int64_t>(outputs) + 2 * static_cast<int64_t>(inputs)));
        int32_t v = (m_maxSize - q) / 2 + 1;
        if (v <= 1) {
            t1 = Min(s1, 2);
            v = 2;
        } else {
            t1 = Min(v, s1);
        }
        t3 = Min(v, s3);
        t2 = Min(Max(q + 1, 2), s2);
    }
    SetTarget(INPUT_GROUP, t1);
    SetTarget(MUX_GROUP, t3);
    SetTarget(OUTPUT_GROUP, t2);
    return 0;
}

int CThreadPool::IsIdle() {
    int32_t busy = PalAtomicCompareExchange(&m_busyWorkers, 0, 0);
    int32_t runs = PalAtomicExchange(&m_runCount, 0);
    return (busy == 0 && runs == 0) ? 1 : 0;
}

void CThreadPool::RemoveReleasedRunnable(CRunnable* runnable) {
    SWorkerGroup* group = GroupOf(runnable);
    if (group == nullptr) {
        runnable->m_released = 1;
        return;
    }
    bool drop = false;
    {
        CGroupLock lock(*group);
        runnable->m_released = 1;
        if (!runnable->m_running && runnable->m_queued) {
            UnlinkRunnable(*group, runnable);
            runnable->m_queued = 0;
            drop = true;
        }
    }
    if (drop) runnable->Release(0);
}

void CThreadPool::DetachRunnable(CRunnable* runnable) {
    SRunnableQueueEntry* entry = runnable->m_entriesHead;
    while (entry != nullptr) {
        SRunnableQueueEntry* next = entry->m_next;
        ClearMark(runnable, entry);
        FreeEntry(entry);
        entry = next;
    }
    runnable->m_entriesHead = runnable->m_entriesTail = nullptr;
    runnable->m_queuedEntries = 0;
}

int32_t CThreadPool::GetTargetThreads(int g) {
    CGroupLock lock(m_groups[g]);
    return m_groups[g].m_targetThreads;
}

int32_t CThreadPool::GetCurrentThreads(int g) {
    CGroupLock lock(m_groups[g]);
    return m_groups[g].m_currentThreads;
}

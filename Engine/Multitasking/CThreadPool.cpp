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

// Attempts to claim an idle worker that other posters keep claiming first.
const int kClaimAttempts = 4;

// Events of one runnable a worker handles in a row, while other runnables
// wait (in the group queue or the worker's chain), before the runnable goes
// to the back: the group lock is then taken once per so many events of a
// busy runnable rather than once per event, and a runnable waits behind at
// most this many events of each one before it.
const uint32_t kEventsInARow = 8;

// Events the calling worker has handled in a row for its runnable.
thread_local uint32_t t_eventsInARow = 0;

// Runnables a worker takes from the group queue at once, at most: it runs
// one and keeps the others in its chain, while the queue holds at least as
// many for each current worker. The group lock is then taken once per so
// many runnables of a busy group, and a runnable waits on one worker behind
// at most so many jobs.
const int32_t kTakeAtOnce = 4;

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
const uint8_t kOwnEntry = 3;      // the runnable's own
const uint8_t kCountedOwnEntry = 4;

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

int32_t QueuedCount(const SWorkerGroup& group) { return __atomic_load_n(&group.m_queuedCount, __ATOMIC_SEQ_CST); }
int32_t CurrentThreads(const SWorkerGroup& group) { return __atomic_load_n(&group.m_currentThreads, __ATOMIC_RELAXED); }
int32_t TargetThreads(const SWorkerGroup& group) { return __atomic_load_n(&group.m_targetThreads, __ATOMIC_RELAXED); }

// Whether worker index must leave a job it could keep, so that the group
// shrinks to its target (or has shrunk below the worker).
bool Retiring(const SWorkerGroup& group, int index) {
    int32_t current = CurrentThreads(group);
    return index >= current || (current > TargetThreads(group) && index == current - 1);
}

// The pending mark of a descriptor event: the descriptor context's when the
// event carries one, else the runnable's own; null for other kinds. Marks are
// set and cleared atomically: a context's may be shared by runnables that
// hold no common lock.
uint8_t* MarkOf(uint8_t* ownMarks, bool hasEventData, int kind, const SEventData* data,
                SRunnableFdContext** context) {
    *context = nullptr;
    if (!IsDescriptorKind(kind)) return nullptr;
    if (kind <= 1 && data != nullptr && hasEventData && data->m_words[2] != 0) {
        *context = data->GetContext();
        return &(*context)->m_pending[kind];
    }
    return &ownMarks[kind];
}

bool MarkIsSet(const uint8_t* mark) { return __atomic_load_n(mark, __ATOMIC_ACQUIRE) != 0; }

class CRunnableLock {
public:
    explicit CRunnableLock(CBriefLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CRunnableLock() { m_lock.Unlock(); }

private:
    CBriefLock& m_lock;
};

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
        group.m_chains =
            static_cast<SWorkerChain*>(TrackedNew(sizeof(SWorkerChain) * static_cast<size_t>(n), TAVO_HERE));
        std::memset(group.m_chains, 0, sizeof(SWorkerChain) * static_cast<size_t>(n));
        group.m_workerCount = n;
        group.m_targetThreads = n;
        group.m_currentThreads = n;
        for (int32_t i = 0; i < n; ++i) {
            CWorkerThread& worker = group.m_workers[i];
            worker.SetGroup(static_cast<uint32_t>(g));
            worker.AttachToPool(this, &CThreadPool::NextJob);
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
        // Runnables still waiting in a stopped worker's chain, then in the
        // queue, give back the queue's reference.
        for (int32_t i = 0; i < group.m_workerCount; ++i) {
            for (;;) {
                CRunnable* runnable = PopChain(group.m_chains[i]);
                if (runnable == nullptr) break;
                runnable->Release(0);
            }
        }
        for (;;) {
            CRunnable* runnable;
            {
                CGroupLock lock(group);
                runnable = group.m_queueHead;
                if (runnable == nullptr) break;
                runnable->m_lock.Lock();
                UnlinkRunnable(group, runnable);
                runnable->m_lock.Unlock();
            }
            runnable->Release(0);
        }
        TrackedDelete(group.m_workers, TAVO_HERE);
        TrackedDelete(group.m_chains, TAVO_HERE);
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

// The runnable's own entry when it is free, else one from the storage, else
// (for events that must not be lost) one from the heap. Entries are counted
// only while a storage limit is set (a test hook; a runnable's own entry then
// counts as one of the storage's), so that the usual path changes no word
// shared by every poster and worker.
SRunnableQueueEntry* CThreadPool::AllocEntry(CRunnable* runnable, bool mayUseHeap) {
    SRunnableQueueEntry* entry = nullptr;
    bool counted = m_storageLimit != 0;
    if (m_storageReady && (!counted || PalAtomicCompareExchange(&m_entriesInUse, 0, 0) < m_storageLimit)) {
        SRunnableQueueEntry* own = &runnable->m_ownEntry;
        if (__atomic_load_n(&own->m_inUse, __ATOMIC_RELAXED) == 0 &&
            __atomic_exchange_n(&own->m_inUse, static_cast<uint8_t>(1), __ATOMIC_ACQUIRE) == 0) {
            entry = own;
            entry->m_spill = counted ? kCountedOwnEntry : kOwnEntry;
        } else {
            entry = static_cast<SRunnableQueueEntry*>(m_storage.Alloc());
            if (entry != nullptr) entry->m_spill = counted ? kCountedEntry : kStorageEntry;
        }
        if (entry != nullptr && counted) PalAtomicIncrement(&m_entriesInUse);
    }
    if (entry == nullptr && mayUseHeap) {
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
    switch (entry->m_spill) {
        case kHeapEntry:
            TrackedDelete(entry, TAVO_HERE);
            return;
        case kCountedOwnEntry:
            PalAtomicDecrement(&m_entriesInUse);
            // fall through
        case kOwnEntry:
            __atomic_store_n(&entry->m_inUse, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
            return;
        case kCountedEntry:
            PalAtomicDecrement(&m_entriesInUse);
            break;
        default:
            break;
    }
    m_storage.Free(entry, TAVO_HERE.m_path, TAVO_HERE.m_line);
}

void CThreadPool::TrimQueueStorage(uint64_t minIdleMs, int) { m_storage.TrimIdleBlocks(minIdleMs); }

// Under the group lock and the runnable's lock.
void CThreadPool::QueueRunnable(SWorkerGroup& group, CRunnable* runnable) {
    runnable->m_queueNext = nullptr;
    runnable->m_queuePrev = group.m_queueTail;
    if (group.m_queueTail != nullptr)
        group.m_queueTail->m_queueNext = runnable;
    else
        group.m_queueHead = runnable;
    group.m_queueTail = runnable;
    __atomic_store_n(&runnable->m_queued, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
    // A full barrier: a worker going idle stores its idle state and then
    // reads this count, a poster counts and then looks for idle workers, so
    // at least one of them sees the other.
    __atomic_add_fetch(&group.m_queuedCount, 1, __ATOMIC_SEQ_CST);
}

// Under the group lock and the runnable's lock.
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
    __atomic_store_n(&runnable->m_queued, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    __atomic_sub_fetch(&group.m_queuedCount, 1, __ATOMIC_SEQ_CST);
}

void CThreadPool::ClearMark(CRunnable* runnable, const SRunnableQueueEntry* entry) {
    if (!entry->m_marked) return;
    int kind = entry->m_kind;
    if (kind == 2) {
        __atomic_store_n(&runnable->m_pending[2], static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    } else if (kind == 0 || kind == 1) {
        if (entry->m_hasData && runnable->m_hasEventData && entry->m_data.m_words[2] != 0) {
            SRunnableFdContext* context = entry->m_data.GetContext();
            __atomic_store_n(&context->m_pending[kind], static_cast<uint8_t>(0), __ATOMIC_RELEASE);
            context->Release();
        } else {
            __atomic_store_n(&runnable->m_pending[kind], static_cast<uint8_t>(0), __ATOMIC_RELEASE);
        }
    }
}

namespace {

// Fills an entry and links it into the runnable's list, under the
// runnable's lock: at the tail, or at the head for the event of a poster
// that found the runnable idle (it is older than anything posted since).
// The entry takes the event's pending mark; false when another entry took it
// first (a context shared with another runnable), then the entry is unused.
// An entry put at the head is linked even then, without the mark: its event
// was on its way to a worker, not pending, when the later one was posted.
bool LinkEntry(SRunnableQueueEntry* entry, int kind, const SEventData* data, uint8_t* mark,
               SRunnableFdContext* context, bool hasEventData, bool atHead, SRunnableQueueEntry** head,
               SRunnableQueueEntry** tail, int32_t* count) {
    entry->m_marked = 0;
    if (mark != nullptr) {
        if (__atomic_exchange_n(mark, static_cast<uint8_t>(1), __ATOMIC_ACQ_REL) == 0) {
            entry->m_marked = 1;
            if (context != nullptr) context->AddRef();
        } else if (!atHead) {
            return false;
        }
    }
    entry->m_kind = kind;
    if (data != nullptr && hasEventData) {
        entry->m_data = *data;
        entry->m_hasData = 1;
    } else {
        entry->m_hasData = 0;
    }
    if (atHead) {
        entry->m_next = *head;
        *head = entry;
        if (*tail == nullptr) *tail = entry;
    } else {
        entry->m_next = nullptr;
        if (*tail != nullptr)
            (*tail)->m_next = entry;
        else
            *head = entry;
        *tail = entry;
    }
    ++*count;
    return true;
}

}  // namespace

int CThreadPool::Submit(CRunnable* runnable, int kind, const SEventData* data) {
    if (runnable == nullptr) return 0;
    SWorkerGroup* group = GroupOf(runnable);
    if (group == nullptr) return 0;
    CWorkerThread* wake = nullptr;
    SRunnableQueueEntry* spare = nullptr;
    if (Post(runnable, kind, data, &spare)) wake = HandOn(*group, runnable, kind, data, nullptr, spare);
    if (wake != nullptr) wake->Wake();
    return 0;
}

// The runnables of a batch that were idle are handed on together: to idle
// workers as single events are, and the rest queued under one hold of the
// group lock per run of runnables of one group, after which the workers the
// backlog needs are given the head of the queue. The chosen workers are
// woken once every few runnables are posted.
void CThreadPool::SubmitBatch(CRunnable* const* runnables, int count, int kind, int32_t* batchMark) {
    const int kSlice = 32;
    CWorkerThread* wake[kSlice];
    CRunnable* handOn[kSlice];
    SRunnableQueueEntry* entries[kSlice];
    SRunnableQueueEntry* spent[2 * kSlice];  // unused entries and those of jobs taken
    int32_t ownMark = 0;
    if (batchMark == nullptr) batchMark = &ownMark;
    const bool descriptor = IsDescriptorKind(kind);
    for (int start = 0; start < count; start += kSlice) {
        int end = count - start < kSlice ? count : start + kSlice;
        int wakes = 0;
        int handOns = 0;
        int spentCount = 0;
        for (int i = start; i < end; ++i) {
            SWorkerGroup* group = runnables[i] != nullptr ? GroupOf(runnables[i]) : nullptr;
            if (group == nullptr || !Post(runnables[i], kind, nullptr, nullptr)) continue;
            // Nothing waits before this event: an idle worker runs it at
            // once, unless it is asleep and the batch's own workers will
            // come to it.
            CWorkerThread* worker = nullptr;
            if (QueuedCount(*group) == 0) worker = DispatchClaimed(*group, runnables[i], kind, nullptr, batchMark, 0);
            if (worker != nullptr)
                wake[wakes++] = worker;
            else
                handOn[handOns++] = runnables[i];
        }
        for (int h = 0; h < handOns; ++h) entries[h] = AllocEntry(handOn[h], !descriptor);
        int h = 0;
        while (h < handOns) {
            SWorkerGroup& group = *GroupOf(handOn[h]);
            CGroupLock groupLock(group);
            for (; h < handOns && GroupOf(handOn[h]) == &group; ++h) {
                if (!QueueClaimedLocked(group, handOn[h], entries[h], kind, nullptr) && entries[h] != nullptr)
                    spent[spentCount++] = entries[h];  // released meanwhile
            }
            // The queue grew: the head goes to a worker awake, or to any
            // idle one while no worker that this batch gave a job to is
            // busy. A sleeping worker is not woken here for a backlog: the
            // workers that take from the queue wake those the backlog needs
            // (see NextJob), so that the wakes' system calls are not all
            // made by the thread that hands out the batch.
            while (group.m_queueHead != nullptr && wakes < kSlice) {
                const bool batchHasWorker = BatchWorkerBusy(group, *batchMark);
                int32_t i = ClaimIdleWorker(group, batchHasWorker ? 0 : -1);
                if (i < 0) break;
                SRunnableQueueEntry* taken = nullptr;
                SNextJob job = TakeHead(group, &taken);
                if (taken != nullptr) spent[spentCount++] = taken;
                CWorkerThread& worker = group.m_workers[i];
                worker.SetJob(job.m_runnable, job.m_kind, job.m_hasData ? &job.m_data : nullptr);
                *batchMark = BatchMarkOf(group, i);
                wake[wakes++] = &worker;
            }
        }
        // Entries first: a runnable's own entry must be let go before a
        // worker may run the runnable and drop its last reference.
        for (int e = 0; e < spentCount; ++e) FreeEntry(spent[e]);
        for (int w = 0; w < wakes; ++w) wake[w]->Wake();
    }
}

// Claims an idle current worker to hand a job to; -1 when none: the lowest
// idle one, as ever. That one, likely asleep, is taken when backlog is
// negative; else only when the group's busy workers would leave work waiting
// long: when none is busy, or when more runnables wait in the queue
// (backlog) than the busy workers take in a few runs each. A wake costs the
// poster a system call and the woken worker a thread switch, several short
// runs' worth.
int32_t CThreadPool::ClaimIdleWorker(SWorkerGroup& group, int32_t backlog) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        int32_t lowest = -1;
        int32_t busy = 0;
        const int32_t current = CurrentThreads(group);
        for (int32_t i = 0; i < current; ++i) {
            if (group.m_workers[i].GetIdleState() != 1)
                ++busy;
            else if (lowest < 0)
                lowest = i;
        }
        int32_t pick = -1;
        if (lowest >= 0 && (backlog < 0 || busy == 0 || backlog > kBacklogPerBusyWorker * busy)) pick = lowest;
        if (pick < 0) return -1;
        if (group.m_workers[pick].TryClaim()) return pick;
    }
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

// Posts one event, under the runnable's lock. To a runnable that is queued
// or running the event is appended to its list: its worker, or the one that
// takes it from the queue, comes to it. True when the runnable was idle: it
// is then marked running and the caller hands the event on (HandOn), with
// the entry in *spare if one was taken for nothing (else it is freed).
bool CThreadPool::Post(CRunnable* runnable, int kind, const SEventData* data, SRunnableQueueEntry** spare) {
    const bool descriptor = IsDescriptorKind(kind);
    const bool hasEventData = runnable->m_hasEventData != 0;
    SRunnableFdContext* context = nullptr;
    uint8_t* mark = MarkOf(runnable->m_pending, hasEventData, kind, data, &context);
    // A pending event of the kind drops this one: no need to lock for that.
    if (mark != nullptr && MarkIsSet(mark)) return false;
    // The entry of a runnable that is (most likely) queued or running is
    // taken before its lock, so that posters and its worker do not wait on
    // one another while the storage hands one out.
    SRunnableQueueEntry* entry = nullptr;
    if (__atomic_load_n(&runnable->m_running, __ATOMIC_RELAXED) != 0 ||
        __atomic_load_n(&runnable->m_queued, __ATOMIC_RELAXED) != 0)
        entry = AllocEntry(runnable, !descriptor);
    bool handOn = false;
    {
        CRunnableLock lock(runnable->m_lock);
        const bool oneStep = descriptor && runnable->m_oneStep != 0;
        const bool dropped =
            runnable->m_released ||
            (descriptor &&
             ((runnable->m_group != OPEN_GROUP && runnable->m_queuedEntries > m_entryLimit) || MarkIsSet(mark) ||
              (oneStep && runnable->m_stepPosted != 0)));
        if (dropped) {
            // Released, over the entry limit, one of the kind pending, or a
            // run of the runnable's one step still to start.
        } else if (!runnable->m_running && !runnable->m_queued) {
            __atomic_store_n(&runnable->m_running, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
            handOn = true;
            if (oneStep) runnable->m_stepPosted = 1;
        } else {
            if (entry == nullptr) entry = AllocEntry(runnable, !descriptor);
            if (entry != nullptr &&
                LinkEntry(entry, kind, data, mark, context, hasEventData, false, &runnable->m_entriesHead,
                          &runnable->m_entriesTail, &runnable->m_queuedEntries)) {
                entry = nullptr;
                if (oneStep) runnable->m_stepPosted = 1;
            }
        }
    }
    if (entry != nullptr) {
        if (handOn && spare != nullptr)
            *spare = entry;
        else
            FreeEntry(entry);
    }
    return handOn;
}

// Gives a runnable that its poster marked running, with the event, to a
// claimed idle worker (see ClaimIdleWorker for backlog); null when none was
// to be had.
CWorkerThread* CThreadPool::DispatchClaimed(SWorkerGroup& group, CRunnable* runnable, int kind,
                                            const SEventData* data, int32_t* batchMark, int32_t backlog) {
    const bool batchHasWorker = batchMark != nullptr && BatchWorkerBusy(group, *batchMark);
    int32_t i = ClaimIdleWorker(group, batchHasWorker ? backlog : -1);
    if (i < 0) return nullptr;
    CWorkerThread& worker = group.m_workers[i];
    runnable->AddRef();  // the running reference
    worker.SetJob(runnable, kind, data);
    if (batchMark != nullptr) *batchMark = BatchMarkOf(group, i);
    return &worker;
}

// Under the group lock: a runnable that its poster marked running goes to
// the group queue with the poster's event first (it is older than anything
// posted since; with no entry to be had the event is dropped, but events
// posted since still need the runnable queued). False when it was released
// meanwhile: the event is dropped, entry is unused, and whatever was posted
// before the release stays until the runnable goes.
bool CThreadPool::QueueClaimedLocked(SWorkerGroup& group, CRunnable* runnable, SRunnableQueueEntry* entry, int kind,
                                     const SEventData* data) {
    CRunnableLock lock(runnable->m_lock);
    __atomic_store_n(&runnable->m_running, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    if (runnable->m_released) return false;
    if (entry != nullptr) {
        const bool hasEventData = runnable->m_hasEventData != 0;
        SRunnableFdContext* context = nullptr;
        uint8_t* mark = MarkOf(runnable->m_pending, hasEventData, kind, data, &context);
        LinkEntry(entry, kind, data, mark, context, hasEventData, true, &runnable->m_entriesHead,
                  &runnable->m_entriesTail, &runnable->m_queuedEntries);  // at the head: always linked
    } else if (IsDescriptorKind(kind)) {
        runnable->m_stepPosted = 0;  // the run its poster promised will not come
    }
    if (runnable->m_entriesHead != nullptr) {
        QueueRunnable(group, runnable);
        runnable->AddRef();  // the queue's reference
    }
    return true;
}

// Hands on the event of a runnable its poster found idle: to an idle worker
// when nothing waits in the group queue, else (or when no idle worker is to
// be had) the runnable is queued with the event first. Answers the worker
// that was given a job, for the caller to wake. A batch passes its mark, set
// when it gives a job to a worker: unless that worker is still busy, its
// runnable goes to any idle worker (as a single event does, so that nothing
// waits only on workers busy with long jobs); while it is, a sleeping worker
// is woken for it only as ClaimIdleWorker says for a backlog.
CWorkerThread* CThreadPool::HandOn(SWorkerGroup& group, CRunnable* runnable, int kind, const SEventData* data,
                                   int32_t* batchMark, SRunnableQueueEntry* spare) {
    if (QueuedCount(group) == 0) {
        CWorkerThread* worker = DispatchClaimed(group, runnable, kind, data, batchMark, 0);
        if (worker != nullptr) {
            if (spare != nullptr) FreeEntry(spare);
            return worker;
        }
    }
    SRunnableQueueEntry* entry = spare != nullptr ? spare : AllocEntry(runnable, !IsDescriptorKind(kind));
    SRunnableQueueEntry* unused = nullptr;
    SRunnableQueueEntry* spent = nullptr;
    CWorkerThread* woken = nullptr;
    {
        CGroupLock groupLock(group);
        if (!QueueClaimedLocked(group, runnable, entry, kind, data)) unused = entry;
        // The queue grew: the head goes to an idle worker when one is awake,
        // or when the backlog outgrows the busy workers (or, for a batch,
        // when none had a job from it yet). A worker left alone here was
        // busy when looked at, and looks at the queue before it goes idle.
        if (group.m_queueHead != nullptr) {
            const bool batchHasWorker = batchMark != nullptr && BatchWorkerBusy(group, *batchMark);
            int32_t i = ClaimIdleWorker(group, batchMark != nullptr && !batchHasWorker ? -1 : group.m_queuedCount);
            if (i >= 0) {
                SNextJob job = TakeHead(group, &spent);
                CWorkerThread& worker = group.m_workers[i];
                worker.SetJob(job.m_runnable, job.m_kind, job.m_hasData ? &job.m_data : nullptr);
                if (batchMark != nullptr) *batchMark = BatchMarkOf(group, i);
                woken = &worker;
            }
        }
    }
    if (unused != nullptr) FreeEntry(unused);
    if (spent != nullptr) FreeEntry(spent);
    return woken;
}

void CThreadPool::AppendChain(SWorkerChain& chain, CRunnable* runnable) {
    runnable->m_queueNext = nullptr;
    if (chain.m_tail != nullptr)
        chain.m_tail->m_queueNext = runnable;
    else
        chain.m_head = runnable;
    chain.m_tail = runnable;
    ++chain.m_length;
}

CRunnable* CThreadPool::PopChain(SWorkerChain& chain) {
    CRunnable* runnable = chain.m_head;
    if (runnable == nullptr) return nullptr;
    chain.m_head = runnable->m_queueNext;
    if (chain.m_head == nullptr) chain.m_tail = nullptr;
    runnable->m_queueNext = nullptr;
    --chain.m_length;
    return runnable;
}

// Takes the runnable's first entry as a job, under its lock; the entry goes
// back through *spent, for the caller to free once it has let the locks go.
SNextJob CThreadPool::PopEntry(CRunnable* runnable, SRunnableQueueEntry** spent) {
    SNextJob job = NoJob();
    job.m_runnable = runnable;
    SRunnableQueueEntry* entry = runnable->m_entriesHead;
    if (entry == nullptr) return job;
    ClearMark(runnable, entry);
    runnable->m_entriesHead = entry->m_next;
    if (runnable->m_entriesHead == nullptr) runnable->m_entriesTail = nullptr;
    --runnable->m_queuedEntries;
    job.m_kind = entry->m_kind;
    job.m_hasData = entry->m_hasData;
    if (entry->m_hasData) job.m_data = entry->m_data;
    *spent = entry;
    return job;
}

// Under the group lock: the head of the queue becomes a running job. The
// queue's reference becomes the running one.
SNextJob CThreadPool::TakeHead(SWorkerGroup& group, SRunnableQueueEntry** spent) {
    CRunnable* runnable = group.m_queueHead;
    CRunnableLock lock(runnable->m_lock);
    UnlinkRunnable(group, runnable);
    __atomic_store_n(&runnable->m_running, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
    return PopEntry(runnable, spent);
}

// Under the group lock, for a claimed worker.
void CThreadPool::DispatchToWorker(SWorkerGroup& group, int workerIndex) {
    SRunnableQueueEntry* spent = nullptr;
    SNextJob job = TakeHead(group, &spent);
    if (spent != nullptr) FreeEntry(spent);  // before the worker may drop the runnable
    CWorkerThread& worker = group.m_workers[workerIndex];
    worker.SetJob(job.m_runnable, job.m_kind, job.m_hasData ? &job.m_data : nullptr);
    worker.Wake();
}

// Worker w of its group finished runnable finished (or null). While nothing
// else waits for the worker (or for a few events in a row) it keeps to its
// runnable's next event; then the runnable goes to the back of the worker's
// chain, or of the group queue when the chain is empty. The worker's next
// job comes from its chain, else from the group queue; only the queue needs
// the group lock, and going idle needs it only when the queue is not empty.
SNextJob CThreadPool::NextJob(CThreadPool* pool, CWorkerThread* worker, CRunnable* finished) {
    SWorkerGroup& group = pool->m_groups[worker->GetGroup()];
    const int index = worker->GetIndex();
    SWorkerChain& chain = group.m_chains[index];
    SNextJob job = NoJob();
    SRunnableQueueEntry* spent = nullptr;
    bool more = false;
    const bool retiring = Retiring(group, index);
    if (finished != nullptr) {
        CRunnableLock lock(finished->m_lock);
        more = !finished->m_released && finished->m_entriesHead != nullptr;
        if (more && !retiring &&
            (t_eventsInARow < kEventsInARow || (chain.m_head == nullptr && QueuedCount(group) == 0))) {
            job = PopEntry(finished, &spent);  // the running reference goes on
        } else if (!more) {
            __atomic_store_n(&finished->m_running, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
        }
    }
    if (job.m_runnable != nullptr) {
        ++t_eventsInARow;
        worker->HoldOwn(job);
        pool->FreeEntry(spent);
        return job;
    }
    t_eventsInARow = 0;

    CRunnable* drop = nullptr;  // a reference to let go once a job is found
    if (finished != nullptr && !more) drop = finished;
    if (!retiring) {
        // Others wait in the chain: the runnable joins them (still held).
        if (more && chain.m_head != nullptr) {
            AppendChain(chain, finished);
            more = false;
        }
        while (chain.m_head != nullptr) {
            CRunnable* next = PopChain(chain);
            {
                CRunnableLock lock(next->m_lock);
                if (!next->m_released && next->m_entriesHead != nullptr) job = PopEntry(next, &spent);
                else
                    __atomic_store_n(&next->m_running, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
            }
            if (job.m_runnable != nullptr) break;
            next->Release(0);  // released while it waited in the chain
        }
        if (job.m_runnable != nullptr) {
            worker->HoldOwn(job);
            if (spent != nullptr) pool->FreeEntry(spent);
            if (drop != nullptr) drop->Release(0);
            return job;
        }
    }

    bool locked = more || retiring || QueuedCount(group) != 0;
    if (!locked) {
        // Idle first, then a last look at the queue: a poster that queued a
        // runnable after this look finds the worker idle.
        worker->BecomeIdle();
        if (QueuedCount(group) != 0 && worker->TryClaim()) {
            locked = true;
        } else {
            if (drop != nullptr) drop->Release(0);
            return job;
        }
    }

    CRunnable* dropped[kTakeAtOnce + 2];
    int dropCount = 0;
    CWorkerThread* helper = nullptr;
    SRunnableQueueEntry* helperSpent = nullptr;
    if (drop != nullptr) dropped[dropCount++] = drop;
    {
        CGroupLock groupLock(group);
        if (more) {
            CRunnableLock lock(finished->m_lock);
            __atomic_store_n(&finished->m_running, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
            if (!finished->m_released && finished->m_entriesHead != nullptr)
                pool->QueueRunnable(group, finished);  // the running reference becomes the queue's
            else
                dropped[dropCount++] = finished;
        }
        int32_t current = group.m_currentThreads;
        if (current > group.m_targetThreads && index == current - 1) {
            current = index;
            __atomic_store_n(&group.m_currentThreads, current, __ATOMIC_RELAXED);
        }
        if (index >= current) {
            // A worker leaving the current set gives back its chain.
            while (chain.m_head != nullptr) {
                CRunnable* held = PopChain(chain);
                CRunnableLock lock(held->m_lock);
                __atomic_store_n(&held->m_running, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
                if (!held->m_released && held->m_entriesHead != nullptr)
                    pool->QueueRunnable(group, held);
                else
                    dropped[dropCount++] = held;
            }
        }
        if (group.m_queueHead != nullptr) {
            if (index >= current) {
                // A worker leaving the current set takes nothing: what waits
                // goes to a current worker if the ones still busy would
                // leave it waiting (see ClaimIdleWorker).
                int32_t i = pool->ClaimIdleWorker(group, group.m_queuedCount);
                if (i >= 0) pool->DispatchToWorker(group, i);
            } else {
                // With many waiting, a few more go to this worker's chain.
                int32_t share = group.m_queuedCount / (current > 0 ? current : 1);
                job = pool->TakeHead(group, &spent);
                for (int32_t taken = 1; taken < share && taken < kTakeAtOnce && group.m_queueHead != nullptr;
                     ++taken) {
                    CRunnable* extra = group.m_queueHead;
                    CRunnableLock lock(extra->m_lock);
                    pool->UnlinkRunnable(group, extra);
                    __atomic_store_n(&extra->m_running, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
                    AppendChain(chain, extra);
                }
                // What still waits goes to one more worker if the busy ones
                // would leave it waiting long; that one, in turn, may wake
                // the next.
                if (group.m_queueHead != nullptr) {
                    int32_t i = pool->ClaimIdleWorker(group, group.m_queuedCount);
                    if (i >= 0) {
                        SNextJob helperJob = pool->TakeHead(group, &helperSpent);
                        helper = &group.m_workers[i];
                        helper->SetJob(helperJob.m_runnable, helperJob.m_kind,
                                       helperJob.m_hasData ? &helperJob.m_data : nullptr);
                    }
                }
            }
        }
        // Idle at once, under this same lock: a runnable queued after it
        // finds the worker idle.
        if (job.m_runnable == nullptr)
            worker->BecomeIdle();
        else
            worker->HoldOwn(job);
    }
    if (spent != nullptr) pool->FreeEntry(spent);
    if (helperSpent != nullptr) pool->FreeEntry(helperSpent);  // before the helper may drop the runnable
    if (helper != nullptr) helper->Wake();
    for (int d = 0; d < dropCount; ++d) dropped[d]->Release(0);
    return job;
}

SNextJob CThreadPool::TakeQueuedJob(CThreadPool* pool, CWorkerThread* worker) {
    SNextJob job = NoJob();
    if (pool == nullptr) return job;
    SWorkerGroup& group = pool->m_groups[worker->GetGroup()];
    int index = worker->GetIndex();
    SRunnableQueueEntry* spent = nullptr;
    {
        CGroupLock lock(group);
        if (worker->GetIdleState() != 1) return job;
        int32_t current = group.m_currentThreads;
        if (current > group.m_targetThreads && index == current - 1) {
            __atomic_store_n(&group.m_currentThreads, index, __ATOMIC_RELAXED);
            return job;
        }
        if (index >= current || group.m_queueHead == nullptr || !worker->TryClaim()) return job;
        job = pool->TakeHead(group, &spent);
    }
    if (spent != nullptr) pool->FreeEntry(spent);
    return job;
}

void CThreadPool::SetTarget(int groupIndex, int32_t target) {
    SWorkerGroup& group = m_groups[groupIndex];
    CGroupLock lock(group);
    if (group.m_targetThreads == target) return;
    __atomic_store_n(&group.m_targetThreads, target, __ATOMIC_RELAXED);
    if (target > group.m_currentThreads) __atomic_store_n(&group.m_currentThreads, target, __ATOMIC_RELAXED);
    // What waits goes to the first idle current workers.
    while (group.m_queueHead != nullptr) {
        int32_t i = ClaimIdleWorker(group, -1);
        if (i < 0) break;
        DispatchToWorker(group, i);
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

// Busy workers are counted by looking at them, so that no word is shared by
// every worker going busy or idle.
int CThreadPool::IsIdle() {
    int32_t busy = 0;
    for (int g = 0; g < kGroupCount; ++g)
        for (int32_t i = 0; i < m_groups[g].m_workerCount; ++i)
            if (m_groups[g].m_workers[i].GetIdleState() != 1) ++busy;
    int32_t runs = PalAtomicExchange(&m_runCount, 0);
    return (busy == 0 && runs == 0) ? 1 : 0;
}

void CThreadPool::RemoveReleasedRunnable(CRunnable* runnable) {
    SWorkerGroup* group = GroupOf(runnable);
    if (group == nullptr) {
        CRunnableLock lock(runnable->m_lock);
        runnable->m_released = 1;
        return;
    }
    bool drop = false;
    {
        CGroupLock groupLock(*group);
        CRunnableLock lock(runnable->m_lock);
        runnable->m_released = 1;
        if (!runnable->m_running && runnable->m_queued) {
            UnlinkRunnable(*group, runnable);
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

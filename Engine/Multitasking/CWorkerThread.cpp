#include "Engine/Multitasking/CWorkerThread.h"

#include <cstdio>
#include <cstring>

#include <sched.h>
#include <unistd.h>

#include "Engine/MemoryManagement/ThreadLanes.h"
#include "Engine/Multitasking/CThreadPool.h"

CWorkerThread::CWorkerThread()
    : m_lock(PalMutexCreate(nullptr, "CWorkerThread::m_lock")),
      m_pool(nullptr),
      m_index(0),
      m_laneContext(nullptr),
      m_nextJob(nullptr),
      m_laneNextJob(nullptr),
      m_takeQueuedJob(nullptr),
      m_stop(0),
      m_group(NO_GROUP),
      m_thread(nullptr),
      // Idle from the start: a job assigned before the thread first waits
      // leaves the wait word woken and is run as soon as the thread starts.
      m_waitState(0),
      m_idle(1),
      m_runnable(nullptr),
      m_kind(0),
      m_hasData(0),
      m_data() {
    std::memset(&m_data, 0, sizeof(m_data));
}

CWorkerThread::~CWorkerThread() {
    if (m_thread != nullptr) {
        PalAtomicExchange(&m_stop, 1);
        Wake();
        PalThreadJoin(m_thread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_thread);
        m_thread = nullptr;
    }
    // A job taken just before the stop keeps the reference it was handed.
    if (m_runnable != nullptr && m_pool != nullptr) m_runnable->Release(0);
    m_runnable = nullptr;
    PalMutexDelete(m_lock);
}

void CWorkerThread::Start(int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "Tavo%i", index);
    m_index = index;
    m_thread = PalThreadCreate(nullptr, name, &CWorkerThread::ThreadProc, this, kStackSize, nullptr, kPriority,
                               PAL_THREAD_JOINABLE);
}

void CWorkerThread::AttachToPool(CThreadPool* pool, PoolNextJobFunction nextJob) {
    m_pool = pool;
    m_nextJob = nextJob;
}

void CWorkerThread::SetQueue(void* laneContext, LaneNextJobFunction laneNextJob) {
    m_laneContext = laneContext;
    m_laneNextJob = laneNextJob;
}

// A lane worker's next job is stored under its own lock, so that a post to
// the lane (Assign) and the worker's own step never interleave.
void CWorkerThread::LockLane() const { PalMutexLock(m_lock, PAL_WAIT_FOREVER); }

void CWorkerThread::UnlockLane() const { PalMutexUnlock(m_lock); }

bool CWorkerThread::Stopping() { return PalAtomicCompareExchange(&m_stop, 0, 0) != 0; }

void CWorkerThread::Assign(CRunnable* runnable, int eventKind, const SEventData* data) {
    LockLane();
    TryClaim();
    SetJob(runnable, eventKind, data);
    UnlockLane();
    Wake();
}

namespace {
// m_waitState values.
const int32_t kRunning = 0;   // between jobs or in one; not waiting
const int32_t kSleeping = 2;  // idle, asleep on the word (or about to be)
const int32_t kWoken = 3;     // a wake came that the worker has not yet seen
}  // namespace

void CWorkerThread::Wake() {
    // The job was stored before; the exchange publishes it to the worker.
    if (__atomic_exchange_n(&m_waitState, kWoken, __ATOMIC_ACQ_REL) == kSleeping) FutexWakeOne(&m_waitState);
}

void CWorkerThread::SetJob(CRunnable* runnable, int eventKind, const SEventData* data) {
    m_kind = eventKind;
    __atomic_store_n(&m_runnable, runnable, __ATOMIC_RELAXED);
    if (data != nullptr && runnable != nullptr && runnable->HasEventDataFlag()) {
        m_data = *data;
        m_hasData = 1;
    } else {
        m_hasData = 0;
    }
}

int CWorkerThread::IsIdle(CRunnable** runnable) const {
    int idle = __atomic_load_n(&m_idle, __ATOMIC_ACQUIRE);
    if (runnable != nullptr) *runnable = __atomic_load_n(&m_runnable, __ATOMIC_RELAXED);
    return idle;
}

uint32_t CWorkerThread::ThreadProc(void* argument) {
    static_cast<CWorkerThread*>(argument)->ThreadBody();
    return 0;
}

void CWorkerThread::Hold(const SNextJob& job) {
    __atomic_store_n(&m_runnable, job.m_runnable, __ATOMIC_RELAXED);
    m_kind = job.m_kind;
    m_hasData = job.m_hasData;
    if (job.m_hasData) m_data = job.m_data;
}

// Returns when a wake came (or the worker is stopping). The worker goes
// straight to sleep on its wait word, a futex: on the small machines this
// runs on, watching the word for a while first would only take the processor
// from the thread that is about to post the next job. It says it sleeps in
// the word first, so a wake either finds the word already woken (and the
// worker returns at once) or finds it asleep (and wakes it through the word).
void CWorkerThread::WaitForWork() {
    int32_t expected = kRunning;
    if (!__atomic_compare_exchange_n(&m_waitState, &expected, kSleeping, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&m_waitState, kRunning, __ATOMIC_RELAXED);  // woken already
        return;
    }
    // The futex sleeps only while the word still says sleeping, so a wake
    // between the exchange above and the sleep is never lost.
    while (__atomic_load_n(&m_waitState, __ATOMIC_ACQUIRE) == kSleeping) FutexWait(&m_waitState, kSleeping);
    // Acquire: pairs with the waker's exchange (a stop wakes the same way).
    __atomic_exchange_n(&m_waitState, kRunning, __ATOMIC_ACQ_REL);
}

// The held runnable is cleared before the idle state says 1: from then on a
// claimer may store the next job. The full barrier of the store pairs with
// the pool's queue count (see CThreadPool::NextJob).
void CWorkerThread::BecomeIdle() {
    __atomic_store_n(&m_runnable, static_cast<CRunnable*>(nullptr), __ATOMIC_RELAXED);
    __atomic_store_n(&m_idle, 1, __ATOMIC_SEQ_CST);
}

void CWorkerThread::ThreadBody() {
    // Output and muxer workers are woken in numbers by the thread that fans
    // a chunk out: woken, they wait for a free processor (or the next tick)
    // instead of taking the processor of the thread that is still handing
    // the chunk to the other consumers.
    if (m_pool != nullptr && (m_group == OUTPUT_GROUP || m_group == MUX_GROUP)) {
        struct sched_param param;
        param.sched_priority = 0;
        sched_setscheduler(0, SCHED_BATCH, &param);
    }
    // A job that this thread took for itself after a run is run at once,
    // without a round trip through its wait word.
    SNextJob held;
    held.m_runnable = nullptr;
    for (;;) {
        CRunnable* runnable;
        int kind;
        bool hasData;
        SEventData data;
        if (held.m_runnable != nullptr) {
            runnable = held.m_runnable;
            kind = held.m_kind;
            hasData = held.m_hasData != 0;
            data = held.m_data;
            held.m_runnable = nullptr;
            if (Stopping()) break;
        } else {
            WaitForWork();
            if (Stopping()) break;
            // The job was stored before the wake, and nobody else changes
            // it until this worker is idle again.
            runnable = __atomic_load_n(&m_runnable, __ATOMIC_RELAXED);
            kind = m_kind;
            hasData = m_hasData != 0;
            data = m_data;
        }

        if (runnable != nullptr) {
            runnable->StepStarting(kind);
            if (runnable->HasEventDataFlag())
                runnable->OnEvent(kind, hasData ? &data : nullptr);
            else
                runnable->Run(kind);
            if (m_pool != nullptr) m_pool->CountJobRun();
        }

        SNextJob next;
        next.m_runnable = nullptr;
        if (m_pool != nullptr && m_nextJob != nullptr) {
            // The pool's next-job function has already made this worker
            // hold the next job or become idle.
            next = m_nextJob(m_pool, this, runnable);
            if (next.m_runnable != nullptr) held = next;
        } else {
            if (m_nextJob != nullptr)
                next = m_nextJob(m_pool, this, runnable);
            else if (m_laneNextJob != nullptr)
                next = m_laneNextJob(m_laneContext, runnable);
            if (next.m_runnable != nullptr) {
                LockLane();
                Hold(next);
                UnlockLane();
                held = next;
            } else {
                LockLane();
                BecomeIdle();
                UnlockLane();
                if (m_takeQueuedJob != nullptr) {
                    next = m_takeQueuedJob(m_pool, this);
                    if (next.m_runnable != nullptr) {
                        LockLane();
                        Hold(next);
                        UnlockLane();
                        held = next;
                    }
                }
            }
        }
        if (Stopping()) break;
    }
}

#include "Engine/Multitasking/CWorkerThread.h"

#include <cstdio>
#include <cstring>

#include "Engine/Multitasking/CThreadPool.h"

CWorkerThread::CWorkerThread()
    : m_lock(PalMutexCreate(nullptr, "CWorkerThread::m_lock")),
      m_kind(0),
      m_hasData(0),
      m_data(),
      m_pool(nullptr),
      m_groupLock(nullptr),
      m_index(0),
      m_laneContext(nullptr),
      m_nextJob(nullptr),
      m_laneNextJob(nullptr),
      m_takeQueuedJob(nullptr),
      m_groupBusyCount(nullptr),
      m_stop(0),
      m_group(NO_GROUP),
      m_thread(nullptr),
      m_events(PalEventGroupCreate(nullptr, "CWorkerThread::m_events")),
      m_runnable(nullptr),
      // Idle from the start: a job assigned before the thread first waits
      // leaves bit 1 set and is run as soon as the thread starts.
      m_idle(1) {
    std::memset(&m_data, 0, sizeof(m_data));
}

CWorkerThread::~CWorkerThread() {
    if (m_thread != nullptr) {
        PalAtomicExchange(&m_stop, 1);
        PalEventGroupSetBits(m_events, kWorkBit);
        PalThreadJoin(m_thread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_thread);
        m_thread = nullptr;
    }
    // A job taken just before the stop keeps the reference it was handed.
    if (m_runnable != nullptr && m_pool != nullptr) m_runnable->Release(0);
    m_runnable = nullptr;
    PalEventGroupDelete(m_events);
    PalMutexDelete(m_lock);
}

void CWorkerThread::Start(int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "Tavo%i", index);
    m_index = index;
    m_thread = PalThreadCreate(nullptr, name, &CWorkerThread::ThreadProc, this, kStackSize, nullptr, kPriority,
                               PAL_THREAD_JOINABLE);
}

void CWorkerThread::AttachToPool(CThreadPool* pool, PoolNextJobFunction nextJob, SPalMutex* groupLock,
                                 int32_t* groupBusyCount) {
    m_pool = pool;
    m_nextJob = nextJob;
    m_groupLock = groupLock;
    m_groupBusyCount = groupBusyCount;
}

void CWorkerThread::SetQueue(void* laneContext, LaneNextJobFunction laneNextJob) {
    m_laneContext = laneContext;
    m_laneNextJob = laneNextJob;
}

// The group lock guards a pooled worker's state; a worker outside the pool
// uses its own lock.
void CWorkerThread::LockGroup() const { PalMutexLock(m_groupLock != nullptr ? m_groupLock : m_lock, PAL_WAIT_FOREVER); }

void CWorkerThread::UnlockGroup() const { PalMutexUnlock(m_groupLock != nullptr ? m_groupLock : m_lock); }

bool CWorkerThread::Stopping() { return PalAtomicCompareExchange(&m_stop, 0, 0) != 0; }

void CWorkerThread::Assign(CRunnable* runnable, int eventKind, const SEventData* data) {
    LockGroup();
    if (m_idle != 0) {
        m_idle = 0;
        if (m_groupBusyCount != nullptr) ++*m_groupBusyCount;
        if (m_pool != nullptr) m_pool->IncrementBusyWorkers();
    }
    m_kind = eventKind;
    m_runnable = runnable;
    if (data != nullptr && runnable != nullptr && runnable->HasEventDataFlag()) {
        m_data = *data;
        m_hasData = 1;
    } else {
        m_hasData = 0;
    }
    UnlockGroup();
    PalEventGroupSetBits(m_events, kWorkBit);
}

int CWorkerThread::IsIdle(CRunnable** runnable) const {
    LockGroup();
    int idle = m_idle;
    if (runnable != nullptr) *runnable = m_runnable;
    UnlockGroup();
    return idle;
}

uint32_t CWorkerThread::ThreadProc(void* argument) {
    static_cast<CWorkerThread*>(argument)->ThreadBody();
    return 0;
}

void CWorkerThread::Hold(const SNextJob& job) {
    m_runnable = job.m_runnable;
    m_kind = job.m_kind;
    m_hasData = job.m_hasData;
    if (job.m_hasData) m_data = job.m_data;
}

void CWorkerThread::ThreadBody() {
    for (;;) {
        PalEventGroupWaitBits(m_events, kWorkBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr, PAL_WAIT_FOREVER);
        if (Stopping()) break;

        LockGroup();
        CRunnable* runnable = m_runnable;
        int kind = m_kind;
        bool hasData = m_hasData != 0;
        SEventData data = m_data;
        UnlockGroup();

        if (runnable != nullptr) {
            if (runnable->HasEventDataFlag())
                runnable->OnEvent(kind, hasData ? &data : nullptr);
            else
                runnable->Run(kind);
            if (m_pool != nullptr) m_pool->CountJobRun();
        }

        SNextJob next;
        next.m_runnable = nullptr;
        if (m_nextJob != nullptr)
            next = m_nextJob(m_pool, this, runnable);
        else if (m_laneNextJob != nullptr)
            next = m_laneNextJob(m_laneContext, runnable);

        if (next.m_runnable != nullptr) {
            LockGroup();
            Hold(next);
            UnlockGroup();
            PalEventGroupSetBits(m_events, kWorkBit);
        } else {
            LockGroup();
            m_runnable = nullptr;
            if (m_idle == 0) {
                m_idle = 1;
                if (m_groupBusyCount != nullptr) --*m_groupBusyCount;
                if (m_pool != nullptr) m_pool->DecrementBusyWorkers();
            }
            UnlockGroup();
            if (m_takeQueuedJob != nullptr) {
                next = m_takeQueuedJob(m_pool, this);
                if (next.m_runnable != nullptr) {
                    LockGroup();
                    Hold(next);
                    UnlockGroup();
                    PalEventGroupSetBits(m_events, kWorkBit);
                }
            }
        }
        if (Stopping()) break;
    }
}

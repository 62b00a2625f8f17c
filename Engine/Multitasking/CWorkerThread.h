// One worker thread: sleeps on its own wait word until it is given work, runs
// the runnable it holds, then asks its pool (or its lane) for the next job.
#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/ThreadLanes.h"
#include "Engine/Multitasking/CRunnable.h"

class CThreadPool;
class CWorkerThread;

// A job handed to a worker; m_runnable null means none.
struct SNextJob {
    CRunnable* m_runnable;
    int m_kind;
    uint8_t m_hasData;
    SEventData m_data;
};

typedef SNextJob (*PoolNextJobFunction)(CThreadPool* pool, CWorkerThread* worker, CRunnable* finished);
typedef SNextJob (*LaneNextJobFunction)(void* laneContext, CRunnable* finished);
typedef SNextJob (*TakeQueuedJobFunction)(CThreadPool* pool, CWorkerThread* worker);

class CWorkerThread {
public:
    static constexpr uint32_t kStackSize = 65536;
    static constexpr uint8_t kPriority = 131;
    static constexpr int32_t kWaitWatching = 1;  // the wait word of a worker watching it

    CWorkerThread();
    ~CWorkerThread();  // stops and joins the thread

    void Start(int index);
    void SetGroup(uint32_t group) { m_group = group; }
    uint32_t GetGroup() const { return m_group; }
    void AttachToPool(CThreadPool* pool, PoolNextJobFunction nextJob, CBriefRecursiveLock* groupLock,
                      int32_t* groupBusyCount);
    void SetTakeQueuedJob(TakeQueuedJobFunction takeQueuedJob) { m_takeQueuedJob = takeQueuedJob; }
    // Serial lanes outside the pool: the lane's queue and its next-job function.
    void SetQueue(void* laneContext, LaneNextJobFunction laneNextJob);

    // Hands a job to an idle worker and wakes it.
    void Assign(CRunnable* runnable, int eventKind, const SEventData* data);
    // The same in two steps, so that a caller holding the group lock can
    // wake the worker after letting the lock go.
    void AssignWithoutWake(CRunnable* runnable, int eventKind, const SEventData* data);
    void Wake();
    // For the pool's next-job function, under the group lock: the worker
    // holds the job it is given, or, given none, becomes idle at once (so
    // that a job posted right after finds it idle).
    void HoldLocked(const SNextJob& job) { Hold(job); }
    void BecomeIdleLocked();
    // 1 when idle; the held runnable (if any) goes to *runnable.
    int IsIdle(CRunnable** runnable) const;
    void SetIdle(int32_t state) { m_idle = state; }
    int32_t GetIdleState() const { return m_idle; }
    // An idle worker that has just run a job and still watches its wait
    // word: it takes a new job without the system call and thread switch
    // that waking a sleeping worker costs.
    bool IsWatching() const { return __atomic_load_n(&m_waitState, __ATOMIC_RELAXED) == kWaitWatching; }
    CThreadPool* GetPool() const { return m_pool; }
    int GetIndex() const { return m_index; }

    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

private:
    static uint32_t ThreadProc(void* argument);
    void ThreadBody();
    void Hold(const SNextJob& job);
    void WaitForWork(bool afterJob);
    void LockGroup() const;
    bool Stopping();
    void UnlockGroup() const;

    SPalMutex* m_lock;
    int m_kind;
    uint8_t m_hasData;
    SEventData m_data;
    CThreadPool* m_pool;
    CBriefRecursiveLock* m_groupLock;
    int m_index;
    void* m_laneContext;
    PoolNextJobFunction m_nextJob;
    LaneNextJobFunction m_laneNextJob;
    TakeQueuedJobFunction m_takeQueuedJob;
    int32_t* m_groupBusyCount;
    volatile int32_t m_stop;
    uint32_t m_group;
    SPalThread* m_thread;
    CRunnable* m_runnable;
    volatile int32_t m_idle;
    // How a wake reaches the worker: a worker that has just gone idle
    // watches this word for a short while, and only a worker that has gone
    // to sleep is woken through it, a futex (see WaitForWork).
    int32_t m_waitState;
    // Workers sit side by side in an array: keep their hot words apart.
    uint8_t m_padding[64];
};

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

    CWorkerThread();
    ~CWorkerThread();  // stops and joins the thread

    void Start(int index);
    void SetGroup(uint32_t group) { m_group = group; }
    uint32_t GetGroup() const { return m_group; }
    void AttachToPool(CThreadPool* pool, PoolNextJobFunction nextJob);
    void SetTakeQueuedJob(TakeQueuedJobFunction takeQueuedJob) { m_takeQueuedJob = takeQueuedJob; }
    // Serial lanes outside the pool: the lane's queue and its next-job function.
    void SetQueue(void* laneContext, LaneNextJobFunction laneNextJob);

    // Hands a job to the worker (an idle one becomes busy) and wakes it.
    void Assign(CRunnable* runnable, int eventKind, const SEventData* data);
    // For the pool, without a lock: an idle worker is claimed by whoever
    // turns its idle state from 1 to 0 first; only the claimer then gives it
    // its job and wakes it (SetJob, then Wake, which publishes the job).
    bool TryClaim() {
        int32_t expected = 1;
        return __atomic_compare_exchange_n(&m_idle, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
    void SetJob(CRunnable* runnable, int eventKind, const SEventData* data);
    void Wake();
    // For the pool's next-job function, on the worker's own thread: it holds
    // the job it took, or, given none, becomes idle (claimable) at once.
    void HoldOwn(const SNextJob& job) { Hold(job); }
    void BecomeIdle();
    // 1 when idle; the held runnable (if any) goes to *runnable.
    int IsIdle(CRunnable** runnable) const;
    void SetIdle(int32_t state) { __atomic_store_n(&m_idle, state, __ATOMIC_SEQ_CST); }
    int32_t GetIdleState() const { return __atomic_load_n(&m_idle, __ATOMIC_SEQ_CST); }
    CThreadPool* GetPool() const { return m_pool; }
    int GetIndex() const { return m_index; }

    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

private:
    static uint32_t ThreadProc(void* argument);
    void ThreadBody();
    void Hold(const SNextJob& job);
    void WaitForWork();
    void LockLane() const;
    bool Stopping();
    void UnlockLane() const;

    SPalMutex* m_lock;
    CThreadPool* m_pool;
    int m_index;
    void* m_laneContext;
    PoolNextJobFunction m_nextJob;
    LaneNextJobFunction m_laneNextJob;
    TakeQueuedJobFunction m_takeQueuedJob;
    volatile int32_t m_stop;
    uint32_t m_group;
    SPalThread* m_thread;
    // Workers sit side by side in an array: keep the words that posters and
    // the worker itself touch for every job apart from the next worker's.
    // The wait word has a line of its own, apart from the job words that a
    // poster claiming the worker stores.
    uint8_t m_padding1[64];
    // How a wake reaches the worker: an idle worker sleeps on this word, a
    // futex, and a wake sets it and wakes the sleeper (see WaitForWork).
    int32_t m_waitState;
    uint8_t m_padding2[64];
    volatile int32_t m_idle;  // 1 idle (claimable), 0 busy
    CRunnable* m_runnable;
    int m_kind;
    uint8_t m_hasData;
    SEventData m_data;
    uint8_t m_padding3[64];
};

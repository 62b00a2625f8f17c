/*
 * Builds the engine's thread objects on pthreads. PalThreadCreate fills a record and starts
 * PalThreadWrapperRoutine on it. The wrapper registers the running thread by its pthread id,
 * applies the niceness mapped from the record's priority and runs the start routine. A pthread
 * cleanup handler then unregisters the thread and marks it completed. Joinable records carry a
 * mutex and condition variable that PalThreadJoin waits on, while a detached record frees itself
 * at exit. A separate pthread key gives each thread a lazily created condition variable.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <sched.h>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {

// The smallest stack a thread gets: smaller requests, 0 included, are raised to it, and
// PalThreadGetDefaultStackSize reports it.
constexpr uint32_t kMinStackSize = 16384;

// Maps the ids of the PAL threads that are running their start routine to their records.
class PalThreadRegistry {
public:
    PalThreadRegistry() { PtMutexCreate(&m_mutex, 0, "PalThreadRegistry", __LINE__); }
    ~PalThreadRegistry() { PtMutexDelete(&m_mutex, "~PalThreadRegistry", __LINE__); }

    void Lock() { PtMutexLock(&m_mutex, "PalThreadRegistry::Lock", __LINE__); }
    void Unlock() { pal::UnlockOrFatal(&m_mutex, "PalThreadRegistry::Unlock", __LINE__); }

    // m_map[id] = thread replaces any entry left under a reused id.
    void Insert(pthread_t id, SPalThread* thread) {
        Lock();
        m_map[id] = thread;
        Unlock();
    }
    void Erase(pthread_t id) {
        Lock();
        m_map.erase(id);
        Unlock();
    }
    // Returns null for threads that never registered, such as threads not started by
    // PalThreadCreate.
    SPalThread* Find(pthread_t id) {
        Lock();
        auto it = m_map.find(id);
        SPalThread* thread = it == m_map.end() ? nullptr : it->second;
        Unlock();
        return thread;
    }

    // Never destroyed: a detached thread may end, and leave the registry,
    // while the process exits and runs its static destructors.
    static PalThreadRegistry& Instance() {
        static PalThreadRegistry* registry = new PalThreadRegistry;
        return *registry;
    }

private:
    pthread_mutex_t m_mutex;
    std::map<pthread_t, SPalThread*> m_map;
};

}  // namespace

namespace pal {

// Returns the calling thread's own condition variable, creating it and storing it under the key on
// first use; the key's destructor deletes it when the thread exits.
pthread_cond_t* PalThreadCondTls::Get() {
    pthread_key_t key = Key();
    auto* cond = static_cast<pthread_cond_t*>(PtKeyGet(key, PT_HERE));
    if (cond == nullptr) {
        cond = new pthread_cond_t;
        PtCondCreate(cond, PT_HERE);
        PtKeySet(key, cond, PT_HERE);
    }
        return cond;
}

void PalThreadCondTls::Destroy(void* value) {
    auto* cond = static_cast<pthread_cond_t*>(value);
    PtCondDelete(cond, "PalThreadCondTls::Destroy", __LINE__);
    delete cond;
}

pthread_key_t PalThreadCondTls::Key() {
    // The function-local static runs the key creation once, even with concurrent first callers, as
    // C++ guarantees for static initialization.
    static pthread_key_t key = [] {
        pthread_key_t k;
        PtKeyCreate(&k, &PalThreadCondTls::Destroy, "PalThreadCondTls::Key", __LINE__);
        return k;
    }();
    return key;
}

}  // namespace pal

namespace {

void CheckThread(const SPalThread* thread, const char* op) {
    if (thread == nullptr) {
        PalFatal("%s: thread handle could not be NULL", op);
    }
    if (thread->magic != PAL_THREAD_MAGIC) {
        PalFatal("%s: deleted thread passed", op);
    }
}

// Runs as the pthread cleanup handler, both when the wrapper ends the thread through pthread_exit
// and when the thread is cancelled.
void PalThreadPthreadCleanupRoutine(void* arg) {
    auto* thread = static_cast<SPalThread*>(arg);
    if (thread == nullptr || thread->magic != PAL_THREAD_MAGIC) {
        PalFatal("%s(%u): internal error", __func__, static_cast<unsigned>(__LINE__));
    }
    // The thread leaves the registry before its record can be freed or deleted.
    PalThreadRegistry::Instance().Erase(pthread_self());
    // A detached thread has no joiner, so it marks itself completed and frees its own record;
    // PalThreadCreate refuses caller storage for such records.
    if (thread->flags & PAL_THREAD_DETACHED) {
        thread->state = PAL_THREAD_STATE_COMPLETED;
        thread->magic = 0;
        thread->freeCb(thread);
        return;
    }
    // Joinable threads publish completion under the record's mutex and wake every waiting joiner;
    // the record stays until PalThreadDelete.
    PtMutexLock(&thread->mutex, PT_HERE);
    thread->state = PAL_THREAD_STATE_COMPLETED;
    PtCondBroadcast(&thread->cond, PT_HERE);
    pal::UnlockOrFatal(&thread->mutex, __func__, __LINE__);
}

void* PalThreadWrapperRoutine(void* arg) {
    auto* thread = static_cast<SPalThread*>(arg);
    if (thread == nullptr || thread->magic != PAL_THREAD_MAGIC) {
        PalFatal("%s(%u): internal error", __func__, static_cast<unsigned>(__LINE__));
    }
    // The thread writes its own id, because for a detached thread PalThreadCreate keeps the id
    // only in a local.
    thread->threadId = pthread_self();
    PtSetCurrentThreadNiceness(PalPriorityToNice(thread->priority), PT_HERE);
    PalThreadRegistry::Instance().Insert(pthread_self(), thread);
    // The cleanup handler is pushed before the start routine runs, so completion is recorded
    // whether the routine returns, calls pthread_exit or is cancelled.
    pthread_cleanup_push(PalThreadPthreadCleanupRoutine, thread);
    thread->result = thread->startRoutine(thread->argument);
    // pthread_exit runs the cleanup handler; the pop below is not reached and is there because
    // push and pop are macros that must pair in one scope.
    pthread_exit(nullptr);
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

extern "C" int PalPriorityToNice(uint8_t priority) {
    // Treats 120 as nice 0, with 6 priority steps per nice step, clamped to -20..19: 0 gives -20,
    // 114 gives -1, 115 gives 0 because -5/6 truncates to 0, and 255 gives 135/6 = 22, clamped to
    // 19.
    int nice = (static_cast<int>(priority) - 120) / 6;  // truncates toward zero
    if (nice < -20) {
        nice = -20;
    }
    if (nice > 19) {
        nice = 19;
    }
    return nice;
}

extern "C" SPalThread* PalThreadCreate(SPalThread* storage, const char* name,
                                       PalThreadStartRoutine startRoutine, void* argument,
                                       uint32_t stackSize, void* stackBuffer, uint8_t priority,
                                       uint8_t flags) {
    const char* op = __func__;
    const bool detached = (flags & PAL_THREAD_DETACHED) != 0;
    if (startRoutine == nullptr) {
        PalFatal("%s: NULL startRoutine is disallowed", op);
    }
    // Detached threads take neither caller storage nor a caller stack buffer; the thread allocates
    // its own record and frees it at exit.
    if (storage != nullptr && detached) {
        PalFatal("%s: thread parameter must be NULL for detached thread", op);
    }
    if (stackBuffer != nullptr && detached) {
        PalFatal("%s: stack parameter must be NULL for detached thread", op);
    }
    // A caller stack buffer needs at least kMinStackSize bytes: 8192 with a buffer stops the
    // process, 8192 without one is raised to 16384, and 0 with a buffer passes and is raised the
    // same way.
    if (stackSize < kMinStackSize && stackSize != 0 && stackBuffer != nullptr) {
        PalFatal("%s: stack parameter must be NULL for default stack size", op);
    }
    if (stackSize < kMinStackSize) {
        stackSize = kMinStackSize;
    }

    SPalThread* thread = storage;
    PalMemFreeCb freeCb = nullptr;
    if (thread == nullptr) {
        thread = static_cast<SPalThread*>(pal::AllocRecord(sizeof(SPalThread), &freeCb, op));
    }
    thread->freeCb = freeCb;
    thread->startRoutine = startRoutine;
    thread->argument = argument;
    thread->result = 0;
    thread->priority = priority;
    thread->flags = flags;
    thread->state = PAL_THREAD_STATE_SCHEDULED;
    // The joined flag lets PalThreadJoin and PalThreadDelete share one pthread join.
    thread->joined = 0;
    // Only joinable threads get the mutex and condition variable that signal completion; detached
    // records never use them.
    if (!detached) {
        PtMutexCreate(&thread->mutex, 1, PT_HERE);
        PtCondCreate(&thread->cond, PT_HERE);
    }
    pal::CopyName(thread->name, name);
    thread->magic = PAL_THREAD_MAGIC;

    // A detached record may be gone as soon as the thread starts: its id is
    // written by the thread itself, never through the record from here.
    pthread_t id;
    // For joinable threads PtThreadCreate writes the id into the record, and the wrapper writes
    // the same id again from inside the thread.
    PtThreadCreate(detached ? &id : &thread->threadId, PalThreadWrapperRoutine, thread, stackSize,
                   stackBuffer, SCHED_OTHER, 0, detached ? 1 : 0, PT_HERE);
    // For a detached thread the returned pointer may already refer to a freed record.
    return thread;
}

extern "C" void PalThreadDelete(SPalThread* thread) {
    CheckThread(thread, __func__);
    if (thread->flags & PAL_THREAD_DETACHED) {
        PalFatal("%s: detached thread passed", __func__);
    }
    // Deleting requires a completed thread, so callers join first; a thread that is still running
    // stops the process.
    PtMutexLock(&thread->mutex, PT_HERE);
    if (thread->state != PAL_THREAD_STATE_COMPLETED) {
        PalFatal("%s: passed thread is not in completed state", __func__);
    }
    // The pthread is joined here if PalThreadJoin did not already do it, before the mutex and
    // condition variable are destroyed.
    thread->magic = 0;
    if (!thread->joined) {
        PtThreadJoin(thread->threadId, nullptr, PT_HERE);
        thread->joined = 1;
    }
    pal::UnlockOrFatal(&thread->mutex, __func__, __LINE__);
    // The mutex is unlocked first, because POSIX leaves the destruction of a locked mutex
    // undefined.
    PtMutexDelete(&thread->mutex, PT_HERE);
    PtCondDelete(&thread->cond, PT_HERE);
    if (thread->freeCb != nullptr) {
        thread->freeCb(thread);
    }
}

extern "C" int PalThreadJoin(SPalThread* thread, uint32_t* result, uint32_t timeoutMs) {
    CheckThread(thread, __func__);
    if (thread->flags & PAL_THREAD_DETACHED) {
        PalFatal("%s: detached thread passed", __func__);
    }
    PtMutexLock(&thread->mutex, PT_HERE);
    struct timespec deadline;
    if (timeoutMs != 0 && timeoutMs != PAL_WAIT_FOREVER) {
        PalMsToAbsTimespec(&deadline, CLOCK_MONOTONIC, timeoutMs);
    }
    // The state is checked again after every wakeup. A timed wait that times out fails only if the
    // thread has still not completed, so a completion that races the timeout counts as success.
    while (thread->state != PAL_THREAD_STATE_COMPLETED) {
        if (timeoutMs == 0) {
            pal::UnlockOrFatal(&thread->mutex, __func__, __LINE__);
            return 1;
        }
        if (timeoutMs == PAL_WAIT_FOREVER) {
            PtCondWait(&thread->cond, &thread->mutex, PT_HERE);
        } else if (PtCondTimedwait(&thread->cond, &thread->mutex, &deadline, PT_HERE) == ETIMEDOUT &&
                   thread->state != PAL_THREAD_STATE_COMPLETED) {
            pal::UnlockOrFatal(&thread->mutex, __func__, __LINE__);
            return 1;
        }
    }
    // Completion is signalled from the cleanup handler before the thread has fully exited, so this
    // join can still block briefly; the flag makes it happen only once across Join and Delete.
    if (!thread->joined) {
        PtThreadJoin(thread->threadId, nullptr, PT_HERE);
        thread->joined = 1;
    }
    pal::UnlockOrFatal(&thread->mutex, __func__, __LINE__);
    // The result is read after unlocking; the wrapper writes it before the thread completes.
    if (result != nullptr) {
        *result = thread->result;
    }
    return 0;
}

extern "C" int PalThreadSleep(uint32_t ms) {
    struct timespec ts;
    PalMsToTimespec(&ts, ms);
    // Returns nanosleep's result, -1 when a signal cuts the sleep short; the rest of the sleep is
    // not resumed.
    return nanosleep(&ts, nullptr);
}

extern "C" SPalThread* PalThreadGetCurrent(void) {
    return PalThreadRegistry::Instance().Find(pthread_self());
}

// A null argument means the calling thread, whose record is null if it never registered; a
// non-null handle must carry a live magic.
extern "C" SPalThread* PalThreadArgOrCur(SPalThread* thread) {
    if (thread == nullptr) {
        return PalThreadGetCurrent();
    }
    if (thread->magic != PAL_THREAD_MAGIC) {
        PalFatal("%s: deleted thread passed", "PalThreadArgOrCur");
    }
    return thread;
}

extern "C" pthread_t PalThreadGetId(SPalThread* thread) {
    // A null argument returns the caller's own pthread id, which also works for threads not
    // created here.
    if (thread == nullptr) {
        return pthread_self();
    }
    CheckThread(thread, __func__);
    return thread->threadId;
}

extern "C" uint32_t PalThreadGetState(SPalThread* thread) {
    CheckThread(thread, __func__);
    return thread->state;
}

extern "C" uint8_t PalThreadGetPriority(SPalThread* thread) {
    // Registered threads report the stored priority rather than one read back from the scheduler.
    SPalThread* record = PalThreadArgOrCur(thread);
    if (record != nullptr) {
        return record->priority;
    }
    int policy = PtThreadGetSchedPolicy(pthread_self(), PT_HERE);
    if (policy == SCHED_OTHER) {
        // Reverses PalPriorityToNice: nice -20 gives 0, 0 gives 120 and 19 gives 234; priorities
        // lost to truncation there are not restored.
        int nice = PtGetCurrentThreadNiceness(PT_HERE);
        return static_cast<uint8_t>(120 + 6 * nice);
    }
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        int prio = PtThreadGetPriority(pthread_self(), PT_HERE);
        int lo = sched_get_priority_min(policy);
        int hi = sched_get_priority_max(policy);
        int span = hi - lo;
        // Real-time priorities map onto 0..90 with the highest first: with min 1 and max 99,
        // priority 99 gives 0, 50 gives 90 - 90*49/98 = 45, and 1 gives 90.
        return static_cast<uint8_t>(span > 0 ? 90 - (90 * (prio - lo)) / span : 90);
    }
    // Any other policy, such as SCHED_BATCH or SCHED_IDLE, stops the process.
    PalFatal("%s(%u): internal error: Unexpected scheduling policy %d", __func__,
             static_cast<unsigned>(__LINE__), policy);
}

extern "C" const char* PalThreadGetName(SPalThread* thread) {
    SPalThread* record = PalThreadArgOrCur(thread);
    return record != nullptr ? record->name : "<non-pal thread>";
}

// Equals kMinStackSize; the thread pool compares against it to decide whether a worker can use a
// stack in the pool buffer.
extern "C" uint32_t PalThreadGetDefaultStackSize(void) { return kMinStackSize; }

extern "C" const char* PalThreadStateName(uint32_t state) {
    switch (state) {
        case PAL_THREAD_STATE_SCHEDULED: return "scheduled";
        case PAL_THREAD_STATE_COMPLETED: return "completed";
        case PAL_THREAD_STATE_SUSPENDED: return "suspended";
        default: return "unknown";
    }
}

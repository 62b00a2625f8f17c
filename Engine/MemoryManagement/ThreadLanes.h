#pragma once
// What the shared pools (element storages, chunk allocators, the worker
// pool) use to keep threads out of each other's way.
//
// Thread lanes: every thread that touches a shared pool is given one lane
// for its lifetime, so that pools can keep one shard of their state per lane
// and threads on different lanes never share a lock or a hot cache line.
// There are as many lanes as processors online (at least 1, at most
// kMaxThreadLanes). A new thread takes the lane with the fewest live threads,
// so up to that many threads get lanes of their own.

#include <cstdint>

const uint32_t kMaxThreadLanes = 8;

// Number of lanes in this process (fixed at first use).
uint32_t ThreadLaneCount();
// The calling thread's lane, below ThreadLaneCount().
uint32_t CurrentThreadLane();

// Thread slots: a thread that asks is given a slot number of its own, below
// kMaxThreadSlots, kept for its lifetime and taken by another thread after
// it ends. No two live threads hold one slot, so a pool may keep a word per
// slot that only its slot's thread writes. When every slot is taken the
// thread gets kMaxThreadSlots (no slot) for its lifetime, and so does a
// thread that asks again while it ends (after it gave its slot back).
const uint32_t kMaxThreadSlots = 16;
// The slot is read from a plain thread-local word (no initialisation check,
// no call) on every chunk reference change.
extern __thread int32_t t_threadSlot;  // below 0 until the thread asks
uint32_t TakeThreadSlot();
inline uint32_t CurrentThreadSlot() {
    int32_t slot = t_threadSlot;
    return slot >= 0 ? static_cast<uint32_t>(slot) : TakeThreadSlot();
}

// A full memory barrier run on every thread of this process that is on a
// processor at the call, the others passing one when they are switched in
// (membarrier, private expedited). A thread that stores, keeps the compiler
// from reordering, and then loads, pairs with a caller that stores, calls
// ProcessBarrier and then loads: at least one of the two loads sees the
// other's store, without any barrier instruction on the first thread.
// ProcessBarrierAvailable says whether the kernel offers it (registered on
// the first call); when it does not, ProcessBarrier must not be used.
bool ProcessBarrierAvailable();
void ProcessBarrier();

// A short pause inside a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Sleeps while *word holds value (or until a wake, or spuriously: callers
// look at the word again), and wakes one thread sleeping on word.
void FutexWait(int32_t* word, int32_t value);
void FutexWakeOne(int32_t* word);

// A lock for data held for a few hundred instructions at most, by threads
// of one process: one atomic operation to take it and one to give it back
// when nobody waits. A thread that finds it taken tries again for a short
// while and then sleeps on the lock word (a futex) until the holder gives
// it back, so waiting never spins for long. Not recursive.
class CBriefLock {
public:
    CBriefLock() : m_state(0) {}
    void Lock() {
        int32_t expected = 0;
        if (!__atomic_compare_exchange_n(&m_state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            LockContended();
    }
    void Unlock() {
        if (__atomic_exchange_n(&m_state, 0, __ATOMIC_RELEASE) == 2) WakeOne();
    }

private:
    void LockContended();
    void WakeOne();

    int32_t m_state;  // 0 free, 1 taken, 2 taken with (possible) sleepers
};

// The same, taken again by the thread that holds it without blocking (it
// must then be given back as many times).
class CBriefRecursiveLock {
public:
    CBriefRecursiveLock() : m_owner(nullptr), m_depth(0) {}
    void Lock() {
        const void* self = CurrentThreadMark();
        // Only this thread ever stores its own mark, so reading it back
        // means this thread holds the lock.
        if (__atomic_load_n(&m_owner, __ATOMIC_RELAXED) == self) {
            ++m_depth;
            return;
        }
        m_lock.Lock();
        __atomic_store_n(&m_owner, self, __ATOMIC_RELAXED);
        m_depth = 1;
    }
    void Unlock() {
        if (--m_depth != 0) return;
        __atomic_store_n(&m_owner, static_cast<const void*>(nullptr), __ATOMIC_RELAXED);
        m_lock.Unlock();
    }

private:
    static const void* CurrentThreadMark();

    CBriefLock m_lock;
    const void* m_owner;
    int32_t m_depth;
};

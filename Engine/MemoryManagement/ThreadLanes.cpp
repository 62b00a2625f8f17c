#include "Engine/MemoryManagement/ThreadLanes.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Engine/Linux/Pal/Pal.h"

namespace {

// Live threads per lane; a thread leaves its lane when it ends.
int32_t g_laneThreads[kMaxThreadLanes];

// The lane itself is a plain thread-local word, read without any
// initialisation check; the object below only gives the lane back when the
// thread ends.
thread_local int32_t t_lane = -1;

struct SLaneRelease {
    int32_t m_taken;
    ~SLaneRelease() {
        if (t_lane >= 0) __atomic_sub_fetch(&g_laneThreads[t_lane], 1, __ATOMIC_RELAXED);
    }
};

thread_local SLaneRelease t_laneRelease;

uint32_t CountLanes() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 1;
    if (online > static_cast<long>(kMaxThreadLanes)) return kMaxThreadLanes;
    return static_cast<uint32_t>(online);
}

}  // namespace

uint32_t ThreadLaneCount() {
    static const uint32_t count = CountLanes();
    return count;
}

namespace {

uint32_t TakeLane() {
    // Two threads starting at once may pick the same lane: that only costs
    // sharing, never correctness.
    uint32_t count = ThreadLaneCount();
    uint32_t best = 0;
    int32_t bestThreads = __atomic_load_n(&g_laneThreads[0], __ATOMIC_RELAXED);
    for (uint32_t i = 1; i < count; ++i) {
        int32_t threads = __atomic_load_n(&g_laneThreads[i], __ATOMIC_RELAXED);
        if (threads < bestThreads) {
            best = i;
            bestThreads = threads;
        }
    }
    __atomic_add_fetch(&g_laneThreads[best], 1, __ATOMIC_RELAXED);
    t_lane = static_cast<int32_t>(best);
    t_laneRelease.m_taken = 1;  // set up now, so that it runs at thread end
    return best;
}

}  // namespace

uint32_t CurrentThreadLane() {
    int32_t lane = t_lane;
    return lane >= 0 ? static_cast<uint32_t>(lane) : TakeLane();
}

__thread int32_t t_threadSlot = -1;

namespace {

// 1 while a live thread holds the slot.
int32_t g_slotTaken[kMaxThreadSlots];

struct SSlotRelease {
    int32_t m_taken;
    ~SSlotRelease() {
        int32_t slot = t_threadSlot;
        // Anything the thread still does while it ends goes without a slot.
        t_threadSlot = static_cast<int32_t>(kMaxThreadSlots);
        // Release order: the thread's last writes to words of its slot
        // happen before the next holder's first.
        if (slot >= 0 && slot < static_cast<int32_t>(kMaxThreadSlots))
            __atomic_store_n(&g_slotTaken[slot], 0, __ATOMIC_RELEASE);
    }
};

thread_local SSlotRelease t_threadSlotRelease;

}  // namespace

uint32_t TakeThreadSlot() {
    int32_t taken = static_cast<int32_t>(kMaxThreadSlots);
    for (uint32_t i = 0; i < kMaxThreadSlots; ++i) {
        int32_t expected = 0;
        if (__atomic_load_n(&g_slotTaken[i], __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&g_slotTaken[i], &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            taken = static_cast<int32_t>(i);
            break;
        }
    }
    t_threadSlot = taken;
    t_threadSlotRelease.m_taken = 1;  // set up now, so that it runs at thread end
    return static_cast<uint32_t>(taken);
}

namespace {

bool RegisterProcessBarrier() {
    long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        (commands & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
        return false;
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) != 0) return false;
    // An emulator may accept the registration and still refuse the barrier.
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
}

}  // namespace

bool ProcessBarrierAvailable() {
    static const bool available = RegisterProcessBarrier();
    return available;
}

void ProcessBarrier() {
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) != 0)
        PalFatal("%s: membarrier failed after it was registered", __func__);
}

void CBriefLock::LockContended() {
    if (ThreadLaneCount() > 1) {
        for (int pauses = 4; pauses <= 128; pauses *= 2) {
            for (int k = 0; k < pauses; ++k) CpuRelax();
            int32_t expected = 0;
            if (__atomic_load_n(&m_state, __ATOMIC_RELAXED) == 0 &&
                __atomic_compare_exchange_n(&m_state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
        }
    }
    // Mark the lock as having sleepers, and sleep while it stays taken.
    while (__atomic_exchange_n(&m_state, 2, __ATOMIC_ACQUIRE) != 0)
        FutexWait(&m_state, 2);
}

void CBriefLock::WakeOne() { FutexWakeOne(&m_state); }

void FutexWait(int32_t* word, int32_t value) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeOne(int32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

namespace {
thread_local char t_threadMark;
}  // namespace

const void* CBriefRecursiveLock::CurrentThreadMark() { return &t_threadMark; }

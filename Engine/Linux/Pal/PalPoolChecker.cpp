/*
 * Runs a background thread that repeatedly calls PalMemPoolCheck on a registered set of pools. The
 * thread waits until both the pool-registered and checking-started bits are set in an event group.
 * It then checks every pool under the checker mutex, reads the period, and sleeps for that period
 * with the lock released. AddPool and RemovePool maintain the set and the registered bit, while
 * Start and Stop drive the started bit. Destroy clears running and sets both bits, so the thread
 * wakes, returns, and is joined before its objects are deleted.
 */
#include "Engine/Linux/Pal/PalInternal.h"
#include "Engine/Linux/Pal/ScopedLock.h"

namespace {

// This event bit is set while at least one pool is registered.
constexpr uint32_t kPoolRegistered = 1u;
// This event bit is set between Start and Stop.
constexpr uint32_t kCheckingStarted = 2u;
constexpr uint8_t kCheckerPriority = 254;

SPalPoolChecker* CheckChecker(SPalPoolChecker* checker, const char* op) {
    if (checker == nullptr) {
        PalFatal("%s: NULL passed into poolChecker.", op);
    }
    return checker;
}

void CheckPool(const ICommonPool* pool, const char* op) {
    if (pool == nullptr) {
        PalFatal("%s: NULL passed instead of pool.", op);
    }
}

uint32_t CheckCorruptions(void* argument) {
    auto* checker = static_cast<SPalPoolChecker*>(argument);
    for (;;) {
        // WAIT_ALL without clearing leaves both bits set, so the thread runs one round per period
        // until one of the bits is cleared.
        PalEventGroupWaitBits(&checker->events, kPoolRegistered | kCheckingStarted,
                              PAL_EVENT_WAIT_ALL, nullptr, PAL_WAIT_FOREVER);
        // Destroy sets running to 0 before it sets the bits, so the wake that follows sees 0 here.
        if (!checker->running) {
            return 0;
        }
        uint32_t period;
        {
            ScopedLock lock(&checker->mutex);
            // Stop clears the bit under this mutex: once it has returned no round starts.
            if ((PalEventGroupGetBits(&checker->events) & kCheckingStarted) == 0) {
                // Control goes back to the wait, which now blocks until Start sets the bit again.
                continue;
            }
            for (uint32_t i = 0; i < checker->poolCount; ++i) {
                PalMemPoolCheck(checker->pools[i]);
            }
            // The period is copied under the lock, so the sleep runs unlocked and does not hold up
            // Start, Stop or AddPool for a whole period.
            period = checker->periodMs;
        }
        PalThreadSleep(period);
    }
}

}  // namespace

extern "C" SPalPoolChecker* PalPoolCheckerCreate(SPalPoolChecker* storage, uint32_t maxPools,
                                                 void* buffer) {
    const char* op = __func__;
    // A zero value is fatal, so pools always has room for at least one entry.
    if (maxPools == 0) {
        PalFatal("%s: bad maxPools value passed - at least 1 expected.", op);
    }
    SPalPoolChecker* checker = storage;
    PalMemFreeCb freeCb = nullptr;
    if (checker == nullptr) {
        checker =
            static_cast<SPalPoolChecker*>(pal::AllocRecord(sizeof(SPalPoolChecker), &freeCb, op));
    }
    checker->freeCb = freeCb;
    checker->poolsFreeCb = nullptr;
    const size_t poolBytes = static_cast<size_t>(maxPools) * sizeof(ICommonPool*);
    if (buffer != nullptr) {
        // Rounds buffer up to pointer alignment; with 8-byte pointers, an address ending in 0x13
        // becomes one ending in 0x18. The pool array begins PAL_POOL_CHECKER_STACK_SIZE bytes past
        // that point.
        uintptr_t area = (reinterpret_cast<uintptr_t>(buffer) + sizeof(void*) - 1) &
                         ~static_cast<uintptr_t>(sizeof(void*) - 1);
        checker->pools = reinterpret_cast<ICommonPool**>(area + PAL_POOL_CHECKER_STACK_SIZE);
    } else {
        // Without a buffer, the array comes from the internal allocator, and its free callback is
        // kept for Destroy.
        SPalMemCallbacks callbacks;
        PalInternalAlloc(&callbacks);
        checker->pools = static_cast<ICommonPool**>(callbacks.memAllocCb(poolBytes));
        if (checker->pools == nullptr) {
            PalFatal("%s(%u): Failed to allocate %zu bytes", op, static_cast<unsigned>(__LINE__),
                     poolBytes);
        }
        checker->poolsFreeCb = callbacks.memFreeCb;
    }
    checker->poolCount = 0;
    checker->maxPools = maxPools;
    checker->periodMs = 0;
    // Running is set before the thread exists, so the thread sees 0 only after Destroy.
    checker->running = 1;
    PalMutexCreate(&checker->mutex, "PoolCheckerMutex");
    PalEventGroupCreate(&checker->events, "CheckerAllocationsEvent");
    // The thread layer refuses a stack buffer for a stack below its minimum,
    // so the checker runs on the default stack; the buffer's stack area stays unused.
    PalThreadCreate(&checker->thread, "CheckCorruptions", CheckCorruptions, checker,
                    PAL_POOL_CHECKER_STACK_SIZE, nullptr, kCheckerPriority, PAL_THREAD_JOINABLE);
    return checker;
}

extern "C" void PalPoolCheckerStart(SPalPoolChecker* checker, uint32_t periodMs) {
    CheckChecker(checker, __func__);
    ScopedLock lock(&checker->mutex);
    // The new period takes effect from the round after the current sleep.
    checker->periodMs = periodMs;
    PalEventGroupSetBits(&checker->events, kCheckingStarted);
}

extern "C" void PalPoolCheckerStop(SPalPoolChecker* checker) {
    CheckChecker(checker, __func__);
    ScopedLock lock(&checker->mutex);
    // Holding the mutex makes Stop wait for any round in progress to finish.
    PalEventGroupClearBits(&checker->events, kCheckingStarted);
}

extern "C" void PalPoolCheckerAddPool(SPalPoolChecker* checker, ICommonPool* pool) {
    CheckChecker(checker, __func__);
    CheckPool(pool, __func__);
    ScopedLock lock(&checker->mutex);
    bool known = false;
    for (uint32_t i = 0; i < checker->poolCount; ++i) {
        // A pool that is already known is not added twice, but the registered bit is still set.
        known = known || checker->pools[i] == pool;
    }
    if (!known) {
        if (checker->poolCount == checker->maxPools) {
            // Registering a new pool when all maxPools slots are taken is fatal.
            PalFatal("%s: Not enough free space for new pool, max count: %u", __func__,
                     checker->maxPools);
        }
        checker->pools[checker->poolCount++] = pool;
    }
    PalEventGroupSetBits(&checker->events, kPoolRegistered);
}

extern "C" void PalPoolCheckerRemovePool(SPalPoolChecker* checker, ICommonPool* pool) {
    CheckChecker(checker, __func__);
    CheckPool(pool, __func__);
    ScopedLock lock(&checker->mutex);
    for (uint32_t i = 0; i < checker->poolCount; ++i) {
        if (checker->pools[i] == pool) {
            // The last entry is swapped into the hole, so order is not kept; an unknown pool
            // changes nothing.
            checker->pools[i] = checker->pools[--checker->poolCount];
            break;
        }
    }
    // Once the last pool is gone, the thread stops after its current sleep.
    if (checker->poolCount == 0) {
        PalEventGroupClearBits(&checker->events, kPoolRegistered);
    }
}

extern "C" void PalPoolCheckerDestroy(SPalPoolChecker* checker) {
    CheckChecker(checker, __func__);
    checker->running = 0;
    PalEventGroupSetBits(&checker->events, kPoolRegistered | kCheckingStarted);
    // Joining before the mutex and event group are deleted keeps the thread from using them after
    // they are gone.
    PalThreadJoin(&checker->thread, nullptr, PAL_WAIT_FOREVER);
    PalThreadDelete(&checker->thread);
    PalMutexDelete(&checker->mutex);
    PalEventGroupDelete(&checker->events);
    // pools is freed only when Create allocated it; a buffer supplied by the caller remains the
    // caller's.
    if (checker->poolsFreeCb != nullptr) {
        checker->poolsFreeCb(checker->pools);
    }
    if (checker->freeCb != nullptr) {
        checker->freeCb(checker);
    }
}

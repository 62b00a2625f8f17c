/*
 * Wraps a pthread-style counting semaphore and adds the ceiling the semaphore itself lacks. A
 * second count, updated atomically, mirrors the semaphore value: Put raises it and stops the
 * process if it passes the ceiling before posting, and a successful Get lowers it. Records come
 * from caller storage or from an allocation that Delete returns. A magic value guards every call
 * after Create.
 */
#include <cerrno>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {
// Null handles, and records whose magic is unset or was cleared by delete, are fatal.
void CheckSemaphore(const SPalSemaphore* semaphore, const char* op) {
    if (semaphore == nullptr) {
        PalFatal("%s: semaphore handle could not be NULL", op);
    }
    if (semaphore->magic != PAL_SEMAPHORE_MAGIC) {
        PalFatal("%s: deleted semaphore passed", op);
    }
}
}  // namespace

extern "C" SPalSemaphore* PalSemaphoreCreate(SPalSemaphore* storage, const char* name,
                                             uint32_t initialCount, uint32_t ceiling) {
    const char* op = __func__;
    // A ceiling of 0 selects the largest allowed value, so every semaphore has a limit that fits
    // the signed types.
    if (ceiling == 0) {
        ceiling = PAL_SEMAPHORE_MAX_CEILING;
    }
    if (ceiling > PAL_SEMAPHORE_MAX_CEILING) {
        PalFatal("%s(%u): Linux semaphore APIs use signed types, so ceiling and initialCount could "
                 "not be greater than %d\n",
                 op, static_cast<unsigned>(__LINE__), static_cast<int>(PAL_SEMAPHORE_MAX_CEILING));
    }
    // e.g. ceiling 3 with initialCount 4 stops the process; initialCount 3 is accepted and the
    // semaphore starts full.
    if (initialCount > ceiling) {
        PalFatal("%s: initialCount is greater than ceiling (%u > %u)", op, initialCount, ceiling);
    }
    SPalSemaphore* semaphore = storage;
    PalMemFreeCb freeCb = nullptr;
    if (semaphore == nullptr) {
        semaphore = static_cast<SPalSemaphore*>(
            pal::AllocRecord(sizeof(SPalSemaphore), &freeCb, op));
    }
    PtSemCreate(&semaphore->sem, initialCount, PT_HERE);
    semaphore->ceiling = ceiling;
    // initialCount is at most the ceiling, which fits int32_t, so the cast keeps its value.
    semaphore->count = static_cast<int32_t>(initialCount);
    semaphore->freeCb = freeCb;
    pal::CopyName(semaphore->name, name);
    semaphore->magic = PAL_SEMAPHORE_MAGIC;
    return semaphore;
}

extern "C" void PalSemaphoreDelete(SPalSemaphore* semaphore) {
    CheckSemaphore(semaphore, __func__);
    semaphore->magic = 0;
    PtSemDelete(&semaphore->sem, PT_HERE);
    if (semaphore->freeCb != nullptr) {
        semaphore->freeCb(semaphore);
    }
}

extern "C" int PalSemaphoreGet(SPalSemaphore* semaphore, uint32_t timeoutMs) {
    CheckSemaphore(semaphore, __func__);
    int rc;
    // Infinite waits block and zero tries once. Other timeouts wait until an absolute deadline on
    // CLOCK_REALTIME, unlike the monotonic deadlines the queue and thread waits build.
    if (timeoutMs == PAL_WAIT_FOREVER) {
        rc = PtSemWait(&semaphore->sem, PT_HERE);
    } else if (timeoutMs == 0) {
        rc = PtSemTrywait(&semaphore->sem, PT_HERE);
    } else {
        struct timespec deadline;
        PalMsToAbsTimespec(&deadline, CLOCK_REALTIME, timeoutMs);
        rc = PtSemTimedwait(&semaphore->sem, &deadline, PT_HERE);
    }
    // Any failure of the wait, timeout or otherwise, returns 1 and leaves the mirror count
    // unchanged.
    if (rc != 0) {
        return 1;
    }
    PalAtomicDecrement(&semaphore->count);
    return 0;
}

extern "C" void PalSemaphorePut(SPalSemaphore* semaphore) {
    CheckSemaphore(semaphore, __func__);
    // The mirror is raised before the post, so a put that would pass the ceiling stops the process
    // before any waiter is released; e.g. ceiling 2 with count 2 makes the increment return 3.
    int32_t count = PalAtomicIncrement(&semaphore->count);
    if (static_cast<uint32_t>(count) > semaphore->ceiling) {
        PalFatal("%s: semaphore ceiling %u exceeded", __func__, semaphore->ceiling);
    }
    PtSemPost(&semaphore->sem, PT_HERE);
}

extern "C" uint32_t PalSemaphoreGetCeiling(SPalSemaphore* semaphore) {
    CheckSemaphore(semaphore, __func__);
    return semaphore->ceiling;
}

extern "C" uint32_t PalSemaphoreGetCount(SPalSemaphore* semaphore) {
    CheckSemaphore(semaphore, __func__);
    int value = 0;
    PtSemGetVal(&semaphore->sem, &value, PT_HERE);
    // The value comes from the semaphore itself, not from the mirror count; a negative reading is
    // reported as 0.
    return value < 0 ? 0u : static_cast<uint32_t>(value);
}

extern "C" const char* PalSemaphoreGetName(SPalSemaphore* semaphore) {
    CheckSemaphore(semaphore, __func__);
    return semaphore->name;
}

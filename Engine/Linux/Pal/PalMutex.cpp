/*
 * Wraps a recursive pthread mutex in a handle that carries a name and a magic value; Delete clears
 * the magic, so any use after deletion is fatal. Lock maps its timeout to a blocking, try or timed
 * lock, and returns 0 on success or 1 otherwise.
 */
#include <cerrno>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {
void CheckMutex(const SPalMutex* mutex, const char* op) {
    if (mutex == nullptr) {
        PalFatal("%s: mutex handle could not be NULL", op);
    }
    if (mutex->magic != PAL_MUTEX_MAGIC) {
        PalFatal("%s: deleted mutex passed", op);
    }
}
}  // namespace

extern "C" SPalMutex* PalMutexCreate(SPalMutex* storage, const char* name) {
    SPalMutex* mutex = storage;
    PalMemFreeCb freeCb = nullptr;
    if (mutex == nullptr) {
        // Only records from the allocator get a freeCb; storage supplied by the caller stays the
        // caller's.
        mutex = static_cast<SPalMutex*>(pal::AllocRecord(sizeof(SPalMutex), &freeCb, __func__));
    }
    mutex->freeCb = freeCb;
    // Flag 1 makes the mutex recursive, so its owner may lock it again.
    PtMutexCreate(&mutex->mutex, 1, PT_HERE);
    pal::CopyName(mutex->name, name);
    mutex->magic = PAL_MUTEX_MAGIC;
    return mutex;
}

extern "C" void PalMutexDelete(SPalMutex* mutex) {
    CheckMutex(mutex, __func__);
    mutex->magic = 0;
    PtMutexDelete(&mutex->mutex, PT_HERE);
    if (mutex->freeCb != nullptr) {
        mutex->freeCb(mutex);
    }
}

extern "C" int PalMutexLock(SPalMutex* mutex, uint32_t timeoutMs) {
    CheckMutex(mutex, __func__);
    if (timeoutMs == PAL_WAIT_FOREVER) {
        PtMutexLock(&mutex->mutex, PT_HERE);
        return 0;
    }
    if (timeoutMs == 0) {
        return PtMutexTrylock(&mutex->mutex, PT_HERE) == 0 ? 0 : 1;
    }
    struct timespec deadline;
    // pthread_mutex_timedlock measures its deadline on CLOCK_REALTIME, unlike the monotonic clock
    // used by the condition variables.
    PalMsToAbsTimespec(&deadline, CLOCK_REALTIME, timeoutMs);
    return PtMutexTimedlock(&mutex->mutex, &deadline, PT_HERE) == 0 ? 0 : 1;
}

extern "C" void PalMutexUnlock(SPalMutex* mutex) {
    CheckMutex(mutex, __func__);
    // EPERM is the one error PtMutexUnlock passes back instead of failing on its own.
    if (PtMutexUnlock(&mutex->mutex, PT_HERE) == EPERM) {
        PalFatal("%s: mutex owned by another thread", __func__);
    }
}

extern "C" const char* PalMutexGetName(SPalMutex* mutex) {
    CheckMutex(mutex, __func__);
    return mutex->name;
}

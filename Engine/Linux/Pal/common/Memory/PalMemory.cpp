/*
 * Keeps one process-wide pair of allocation callbacks behind a mutex that is created on first use.
 * GetMemoryMutex creates that mutex once even when threads race for it, and
 * PalSetMemoryManagementCallbacks and PalInternalAlloc both take it, so a reader sees either no
 * pair or a complete one, with malloc and free as the fallback.
 */
#include <cstdlib>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {
// Only the thread that moves the state from kUninitialized to kInitializing creates the mutex.
enum : int32_t { kUninitialized = 0, kInitializing = 1, kInitialized = 2 };

PalMemAllocCb g_memAllocCb = nullptr;
PalMemFreeCb g_memFreeCb = nullptr;
SPalMutex g_memoryMutex;
volatile int32_t g_memoryMutexState = kUninitialized;
}  // namespace

extern "C" SPalMutex* GetMemoryMutex(void) {
    // The compare-exchange returns the old state, so exactly one caller sees kUninitialized and
    // creates the mutex; the rest go straight to the wait below.
    if (PalAtomicCompareExchange(&g_memoryMutexState, kUninitialized, kInitializing) ==
        kUninitialized) {
        PalMutexCreate(&g_memoryMutex, "PalInternalAlloc");
        int32_t currentState = PalAtomicExchange(&g_memoryMutexState, kInitialized);
        if (currentState != kInitializing) {
            PalFatal("%s(%u): assertion failed: currentState == INITIALIZING", __func__,
                     static_cast<unsigned>(__LINE__));
        }
    }
    // Exchanging kInitializing for itself is an atomic read; later callers sleep until the creator
    // stores kInitialized, so none of them gets a half-made mutex.
    while (PalAtomicCompareExchange(&g_memoryMutexState, kInitializing, kInitializing) ==
           kInitializing) {
        PalThreadSleep(1);
    }
    return &g_memoryMutex;
}

extern "C" int PalSetMemoryManagementCallbacks(PalMemAllocCb memAllocCb, PalMemFreeCb memFreeCb) {
    if (memAllocCb == nullptr) {
        PalFatal("%s: memAllocCb can't be NULL", __func__);
    }
    if (memFreeCb == nullptr) {
        PalFatal("%s: memFreeCb can't be NULL", __func__);
    }
    SPalMutex* mutex = GetMemoryMutex();
    PalMutexLock(mutex, PAL_WAIT_FOREVER);
    int installed = 0;
    // Testing the alloc callback alone is enough because both pointers are written together under
    // the mutex and neither can be null.
    if (g_memAllocCb == nullptr) {
        g_memAllocCb = memAllocCb;
        g_memFreeCb = memFreeCb;
        installed = 1;
    }
    PalMutexUnlock(mutex);
    return installed;
}

extern "C" void PalInternalAlloc(SPalMemCallbacks* callbacks) {
    SPalMutex* mutex = GetMemoryMutex();
    PalMutexLock(mutex, PAL_WAIT_FOREVER);
    if (g_memAllocCb != nullptr) {
        callbacks->memAllocCb = g_memAllocCb;
        callbacks->memFreeCb = g_memFreeCb;
    } else {
        // With no pair installed the C library serves, so the layer can allocate before any
        // callbacks are set.
        callbacks->memAllocCb = malloc;
        callbacks->memFreeCb = free;
    }
    PalMutexUnlock(mutex);
}

/*
 * Gates the exported calls with a process-wide state word and a mutex-protected counter.
 * ApiGuardInit moves the state from none through creating to ready, Enter and Leave count calls in
 * and out while calls are enabled, and ApiGuardWaitIdle blocks on an event bit that the last
 * leaving call sets. Every other function returns early until the state reads ready.
 */
#include "Engine/API/ApiGuard.h"

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"

namespace {

enum : int32_t { kStateNone = 0, kStateCreating = 1, kStateReady = 2 };
const uint32_t kIdleBit = 2;  // bit 1: the last call in flight has left

// Changes only by compare-exchange or exchange: one winning thread moves it from none to creating,
// then to ready on success or back to none on failure, so a later call may retry.
volatile int32_t g_state = kStateNone;
SPalMutex g_mutexStorage;
SPalMutex* g_mutex = nullptr;
SPalEventGroup g_eventsStorage;
SPalEventGroup* g_events = nullptr;
// Under g_mutex.
bool g_enabled = false;
uint32_t g_inFlight = 0;
bool g_stopWaiting = false;

bool IsReady()
{
    // A compare-exchange of ready with ready changes nothing and serves as an atomic read of the
    // state.
    return PalAtomicCompareExchange(&g_state, kStateReady, kStateReady) == kStateReady;
}

}  // namespace

bool ApiGuardInit()
{
    // Only the caller that sees none goes on; a concurrent caller sees creating and gets false at
    // once rather than waiting.
    int32_t previous = PalAtomicCompareExchange(&g_state, kStateNone, kStateCreating);
    if (previous == kStateReady)
        return true;
    if (previous == kStateCreating)
        return false;
    g_enabled = false;
    g_inFlight = 0;
    g_stopWaiting = false;
    g_mutex = PalMutexCreate(&g_mutexStorage, "ThreadsNumberMutex");
    g_events = g_mutex != nullptr ? PalEventGroupCreate(&g_eventsStorage, "ThreadsNumberEvents") : nullptr;
    if (g_events == nullptr) {
        if (g_mutex != nullptr)
            PalMutexDelete(g_mutex);
        g_mutex = nullptr;
        PalAtomicExchange(&g_state, kStateNone);
        return false;
    }
    // Ready is published only after both the mutex and the event group exist, so any function that
    // reads ready can use both.
    PalAtomicExchange(&g_state, kStateReady);
    return true;
}

bool ApiGuardIsRunning()
{
    return IsReady();
}

void ApiGuardEnable()
{
    if (!IsReady())
        return;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    g_enabled = true;
    PalMutexUnlock(g_mutex);
}

void ApiGuardDisable()
{
    if (!IsReady())
        return;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    g_enabled = false;
    PalMutexUnlock(g_mutex);
}

void ApiGuardWaitIdle()
{
    if (!IsReady())
        return;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    if (g_inFlight == 0) {
        PalMutexUnlock(g_mutex);
        return;
    }
    // A wake-up left over from an earlier wait must not end this one.
    PalEventGroupClearBits(g_events, kIdleBit);
    // Set under the mutex before unlocking, so a Leave that brings the count to zero after this
    // point sets the bit this wait is about to block on.
    g_stopWaiting = true;
    PalMutexUnlock(g_mutex);
    PalEventGroupWaitBits(g_events, kIdleBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr, PAL_WAIT_FOREVER);
}

bool ApiGuardEnter()
{
    if (!IsReady())
        return false;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    bool enabled = g_enabled;
    // A refused call is not counted, so only a true result may be paired with Leave.
    if (enabled)
        g_inFlight++;
    PalMutexUnlock(g_mutex);
    return enabled;
}

void ApiGuardLeave()
{
    if (!IsReady())
        return;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    // The count stops at zero, so a Leave without a matching Enter leaves it at zero.
    if (g_inFlight != 0)
        g_inFlight--;
    // The bit is set only when a waiter asked for it, and the flag is cleared so that one wait
    // gets one wake-up.
    if (g_inFlight == 0 && g_stopWaiting) {
        g_stopWaiting = false;
        PalMutexUnlock(g_mutex);
        PalEventGroupSetBits(g_events, kIdleBit);
        return;
    }
    PalMutexUnlock(g_mutex);
}

bool ApiGuardIsEnabled()
{
    if (!IsReady())
        return false;
    PalMutexLock(g_mutex, PAL_WAIT_FOREVER);
    bool enabled = g_enabled;
    PalMutexUnlock(g_mutex);
    return enabled;
}

#include "Engine/API/ApiGuard.h"

#include "Engine/Linux/Pal/Pal.h"

static SPalMutex g_guardMutexStorage;
static SPalMutex* g_guardMutex = nullptr;
static volatile int32_t g_enabled = 0;
static volatile int32_t g_inFlight = 0;

bool ApiGuardInit()
{
    if (g_guardMutex == nullptr)
        g_guardMutex = PalMutexCreate(&g_guardMutexStorage, "apiGuardMutex");
    return g_guardMutex != nullptr;
}

void ApiGuardEnable()
{
    PalAtomicExchange(&g_enabled, 1);
}

void ApiGuardDisable()
{
    if (g_guardMutex == nullptr)
        return;
    PalMutexLock(g_guardMutex, PAL_WAIT_FOREVER);
    g_enabled = 0;
    PalMutexUnlock(g_guardMutex);
}

void ApiGuardWaitIdle()
{
    if (g_guardMutex == nullptr)
        return;
    for (;;) {
        PalMutexLock(g_guardMutex, PAL_WAIT_FOREVER);
        int32_t inFlight = g_inFlight;
        PalMutexUnlock(g_guardMutex);
        if (inFlight == 0)
            return;
        PalThreadSleep(1);
    }
}

bool ApiGuardEnter()
{
    if (g_guardMutex == nullptr)
        return false;
    PalMutexLock(g_guardMutex, PAL_WAIT_FOREVER);
    bool enabled = g_enabled != 0;
    if (enabled)
        g_inFlight++;
    PalMutexUnlock(g_guardMutex);
    return enabled;
}

void ApiGuardLeave()
{
    PalMutexLock(g_guardMutex, PAL_WAIT_FOREVER);
    if (g_inFlight > 0)
        g_inFlight--;
    PalMutexUnlock(g_guardMutex);
}

bool ApiGuardIsEnabled()
{
    return g_enabled != 0;
}

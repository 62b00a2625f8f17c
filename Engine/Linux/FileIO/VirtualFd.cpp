/*
 * Hands out process-wide connection numbers from one counter, guarded by a mutex that pthread_once
 * creates. InitVirtualFdGenerator must have run before GenerateVirtualFd returns anything but -1.
 */
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "Engine/Linux/Pal/Pal.h"

#include <stdint.h>

namespace {
SPalMutex* g_generateVirtualFdMutex = nullptr;
int64_t g_nextVirtualFd = 1;
pthread_once_t g_generatorOnce = PTHREAD_ONCE_INIT;

void CreateGenerator()
{
    g_nextVirtualFd = 1;
    g_generateVirtualFdMutex = PalMutexCreate(nullptr, "generateVirtualFdMutex");
}
}  // namespace

void InitVirtualFdGenerator()
{
    pthread_once(&g_generatorOnce, CreateGenerator);
}

int64_t GenerateVirtualFd()
{
    SPalMutex* mutex = __atomic_load_n(&g_generateVirtualFdMutex, __ATOMIC_ACQUIRE);
    if (mutex == nullptr)
        return -1;
    PalMutexLock(mutex, PAL_WAIT_FOREVER);
    int64_t fd = g_nextVirtualFd;
    // After INT64_MAX the next number is 1 again, so 0 and negative values are never handed out.
    g_nextVirtualFd = (fd == INT64_MAX) ? 1 : fd + 1;
    PalMutexUnlock(mutex);
    return fd;
}

/* Memory management callbacks through which the platform layer allocates its own records. */
#ifndef TAVO_ENGINE_LINUX_PAL_COMMON_MEMORY_PALMEMORY_H
#define TAVO_ENGINE_LINUX_PAL_COMMON_MEMORY_PALMEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*PalMemAllocCb)(size_t size);
typedef void (*PalMemFreeCb)(void* ptr);

typedef struct SPalMemCallbacks {
    PalMemAllocCb memAllocCb;
    PalMemFreeCb memFreeCb;
} SPalMemCallbacks;

struct SPalMutex;

/* Installs the pair once: 1 when installed, 0 when a pair was installed before. */
int PalSetMemoryManagementCallbacks(PalMemAllocCb memAllocCb, PalMemFreeCb memFreeCb);
/* The installed pair, or malloc and free while none is installed. */
void PalInternalAlloc(SPalMemCallbacks* callbacks);
/* The "PalInternalAlloc" mutex, created on first use. */
struct SPalMutex* GetMemoryMutex(void);

#ifdef __cplusplus
}
#endif

#endif

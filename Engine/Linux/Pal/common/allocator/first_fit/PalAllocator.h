/*
 * Memory pools of the platform layer: a pool manages one block of memory
 * (caller memory, or a block taken from a parent pool) as a sequence of
 * guarded chunks, allocates first fit from either end with any power-of-two
 * alignment, coalesces on free, remembers the caller's source location of
 * every allocation, can wait for space, reports leaks and checks itself for
 * corruption. Misuse and corruption end the process through PalFatal.
 *
 * Allocation calls answer the user pointer, or NULL when the pool has no room
 * (after waiting up to the request's timeout).
 */
#ifndef TAVO_ENGINE_LINUX_PAL_COMMON_ALLOCATOR_FIRST_FIT_PALALLOCATOR_H
#define TAVO_ENGINE_LINUX_PAL_COMMON_ALLOCATOR_FIRST_FIT_PALALLOCATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pool kinds. */
#define PAL_MEM_POOL_BYTE 0u

/* Pool creation flags. */
#define PAL_MEM_POOL_FROM_TOP 1u          /* search from the high end of the block */

/* SPalMemAllocInfo flags. */
#define PAL_MEM_ALLOC_OTHER_END 1u        /* search from the other end than the pool's */
#define PAL_MEM_ALLOC_NO_MOVE 2u          /* a reallocation must stay in place */

/* Every chunk size is a multiple of this, and so is every pool block address. */
#define PAL_MEM_ALIGNMENT 8u

/* Pool handle; the pool record lies at the start of its block. */
typedef struct ICommonPool ICommonPool;

/* An allocation request; NULL in the calls below means all fields 0. */
typedef struct SPalMemAllocInfo {
    uint32_t alignment;   /* 0 or a power of two; below 8 means 8 */
    uint32_t flags;       /* PAL_MEM_ALLOC_* */
    uint32_t timeoutMs;   /* wait for free space: 0 no wait, PAL_WAIT_FOREVER no limit */
} SPalMemAllocInfo;

/* Planned allocations for PalMemCalculatePoolSize. */
typedef struct SPalMemAllocCalculationEntry {
    size_t size;
    uint32_t count;
    uint32_t alignment;
} SPalMemAllocCalculationEntry;

/* Prints an allocation's source location in every pool printout. */
typedef void (*PalMemPrintLocationCb)(const char* file, size_t line);

/* A pool of the kind in a block of size bytes allocated from parent (NULL when
 * the parent has no room); allocInfo's alignment must be a multiple of 8. */
ICommonPool* PalMemCreatePool(ICommonPool* parent, size_t size, uint32_t kind,
                              const SPalMemAllocInfo* allocInfo, uint32_t flags);
/* A pool of the kind in caller memory (8-byte aligned, at least the minimum size). */
ICommonPool* PalMemCreatePoolAt(void* memory, size_t size, uint32_t kind, uint32_t flags);
/* Destroys the pool (fatal with live allocations) and returns its block to the parent. */
void PalMemDestroyPool(ICommonPool* pool);

void* PalMemAllocImpl(ICommonPool* pool, size_t size, const SPalMemAllocInfo* allocInfo,
                      const char* file, size_t line);
/* Zero-filled; 0 for either argument or a product above 32 bits gives NULL. */
void* PalMemCallocImpl(ICommonPool* pool, size_t count, size_t size,
                       const SPalMemAllocInfo* allocInfo, const char* file, size_t line);
/* NULL pointer allocates, size 0 frees and answers NULL; on failure the old block stays. */
void* PalMemReallocImpl(ICommonPool* pool, void* pointer, size_t size,
                        const SPalMemAllocInfo* allocInfo, const char* file, size_t line);
void PalMemFree(ICommonPool* pool, void* pointer);

void PalMemPrintPoolInfo(ICommonPool* pool);
void PalMemLeaksPrint(ICommonPool* pool);
void PalMemResetLeakDetection(ICommonPool* pool);
/* Allocations made since the last leak reset that are still live. */
size_t PalMemGetLeaksAmount(ICommonPool* pool);
/* Walks every chunk; a corrupt one is dumped and ends the process. */
void PalMemPoolCheck(ICommonPool* pool);

/* Block size that holds all the planned allocations at once; 0 on overflow. */
size_t PalMemCalculatePoolSize(uint32_t kind, uint32_t count,
                               const SPalMemAllocCalculationEntry* entries);
void PalMemSetPrintLocationCallback(PalMemPrintLocationCb callback);

#ifdef __cplusplus
}
#endif

#endif

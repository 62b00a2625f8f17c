/*
 * Routes every library allocation and free through Obtain and Release. These put an optional
 * refusal hook in front of the tracked allocator and keep an atomic count of blocks not yet freed.
 * The plain, reporting and object entry points and CBasicAllocator all share that pair, so the
 * hook and the count see every path. The type tag is accepted and dropped.
 */
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Library/Util/TrackedAlloc.h"

namespace
{
MMFAllocationHook g_hook = nullptr;
void* g_hookArgument = nullptr;
volatile int32_t g_liveBlocks = 0;

bool HookRefuses()
{
    return g_hook != nullptr && !g_hook(g_hookArgument);
}

void* Obtain(uint32_t size, bool object, const char* file, uint32_t line)
{
    // A zero-size request never asks the hook, so a refusing hook cannot make it fail.
    if (size != 0 && HookRefuses()) return nullptr;
    void* block = nullptr;
    if (object)
        TrackedAllocObject(size, &block, 0, file, line);
    else
        TrackedAlloc(size, &block, file, line);
    // Only non-null blocks are counted, which matches Release decrementing only for non-null
    // pointers.
    if (block != nullptr) PalAtomicIncrement(&g_liveBlocks);
    return block;
}

int Release(void* pointer, const char* file, uint32_t line)
{
    if (pointer != nullptr) PalAtomicDecrement(&g_liveBlocks);
    return TrackedFree(pointer, file, line);
}
} // namespace

void* MMFAlloc(uint32_t size, uint32_t /*typeTag*/, const char* file, uint32_t line)
{
    return Obtain(size, false, file, line);
}

void* MMFAllocReporting(uint32_t size, uint32_t typeTag, MMF::CErrorReporting* errors, const char* file,
                        uint32_t line)
{
    void* block = MMFAlloc(size, typeTag, file, line);
    if (block == nullptr && errors != nullptr) errors->SetError(MMF::MMF_ERROR_NO_MEMORY, 0);
    return block;
}

void* MMFAllocObject(uint32_t size, uint32_t /*typeTag*/, const char* file, uint32_t line)
{
    return Obtain(size, true, file, line);
}

int MMFFree(void* pointer, const char* file, uint32_t line)
{
    return Release(pointer, file, line);
}

void MMFReleaseOwnedData(void* data)
{
    MMF_FREE(data);
}

void MMFApiFree(void* pointer, const char* file, uint32_t line)
{
    MMFFree(pointer, file, line);
}

void MMFSetAllocationHook(MMFAllocationHook hook, void* argument)
{
    g_hookArgument = argument;
    g_hook = hook;
}

uint32_t MMFGetLiveBlockCount()
{
    // A compare-exchange of 0 with 0 reads the counter atomically and writes only when it already
    // holds 0, so the count is unchanged.
    return static_cast<uint32_t>(PalAtomicCompareExchange(&g_liveBlocks, 0, 0));
}

namespace MMF
{
int CBasicAllocator::Alloc(uint32_t size, void** out, const char* file, uint32_t line)
{
    *out = Obtain(size, false, file, line);
    // Size 0 answers success even when *out is null.
    return (size == 0 || *out != nullptr) ? 1 : 0;
}

int CBasicAllocator::AllocObject(uint32_t size, void** out, const char* file, uint32_t line)
{
    *out = Obtain(size, true, file, line);
    return (size == 0 || *out != nullptr) ? 1 : 0;
}

int CBasicAllocator::Free(void* pointer, const char* file, uint32_t line)
{
    return Release(pointer, file, line);
}
} // namespace MMF

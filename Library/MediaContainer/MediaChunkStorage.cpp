/*
 * Keeps the installed chunk-record storage in one atomic pointer and routes record allocation and
 * release through it; with no storage installed, allocation answers null.
 */
#include "Library/MediaContainer/MediaChunkStorage.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"

#include <atomic>

namespace {
std::atomic<IMediaContainerAllocHelper*> g_allocHelper{nullptr};
}

IMediaContainerAllocHelper* SetMediaContainerAllocHelper(IMediaContainerAllocHelper* helper)
{
    return g_allocHelper.exchange(helper, std::memory_order_acq_rel);
}

IMediaContainerAllocHelper* GetMediaContainerAllocHelper()
{
    return g_allocHelper.load(std::memory_order_acquire);
}

SMediaChunk* MediaChunkRecordAlloc()
{
    IMediaContainerAllocHelper* helper = GetMediaContainerAllocHelper();
    return helper != nullptr ? helper->AllocMediaChunk() : nullptr;
}

void MediaChunkRecordFree(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return;
    // The buffer is released before the record goes back, even when no storage is installed to
    // take the record.
    chunk->m_buffer.Release();
    IMediaContainerAllocHelper* helper = GetMediaContainerAllocHelper();
    if (helper != nullptr)
        helper->FreeMediaChunk(chunk);
}

void MediaChunkRecordBufferFree(void* record, uintptr_t)
{
    MediaChunkRecordFree(static_cast<SMediaChunk*>(record));
}

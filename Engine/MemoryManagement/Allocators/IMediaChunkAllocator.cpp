/*
 * Keeps the process's record source in an atomic pointer and lets a CResult carry a chunk record
 * as an external buffer whose free function gives the record back. The address of FreeCarriedChunk
 * doubles as the mark that a result's buffer is such a record, which Peek and Take test before
 * treating the data as an SMediaChunk.
 */
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"

#include <atomic>

namespace {

// Installed by the server on its main thread, read by every worker.
std::atomic<IMediaChunkAllocator*> g_recordSource{nullptr};

// CBuffer hands the free function the data pointer only: carried records go
// back to the process's record source.
void FreeCarriedChunk(void* data, uintptr_t)
{
    // The source is read when the buffer is freed, not when the result was built, so the record
    // goes to whichever source is installed at that moment.
    ReleaseMediaChunk(static_cast<SMediaChunk*>(data), g_recordSource.load(std::memory_order_acquire));
}

}  // namespace

IMediaChunkAllocator* SetMediaChunkAllocator(IMediaChunkAllocator* allocator)
{
    return g_recordSource.exchange(allocator, std::memory_order_acq_rel);
}

IMediaChunkAllocator* GetMediaChunkAllocator()
{
    return g_recordSource.load(std::memory_order_acquire);
}

SMediaChunk* AllocMediaChunkRecord()
{
    IMediaChunkAllocator* source = GetMediaChunkAllocator();
    return source != nullptr ? source->AllocMediaChunk() : nullptr;
}

void ReleaseMediaChunk(SMediaChunk* chunk, IMediaChunkAllocator* allocator)
{
    if (chunk == nullptr)
        return;
    // The data goes first because giving the record back leaves its buffer untouched.
    chunk->m_buffer.Release();
    if (allocator != nullptr)
        allocator->FreeMediaChunk(chunk);
}

void MediaChunkResultInit(CResult& result, int32_t code, SMediaChunk* chunk)
{
    result.m_code = code;
    result.m_extra = 0;
    result.m_buffer = CBuffer();
    if (chunk != nullptr)
        result.m_buffer.InitExternal(chunk, static_cast<uint32_t>(sizeof(SMediaChunk)), &FreeCarriedChunk, 0);
}

SMediaChunk* MediaChunkResultPeek(const CResult& result)
{
    // A buffer with any other free function is ordinary data, not a carried record.
    if (result.m_buffer.m_freeFunction != &FreeCarriedChunk || result.m_buffer.m_data == nullptr)
        return nullptr;
    return reinterpret_cast<SMediaChunk*>(result.m_buffer.m_data);
}

SMediaChunk* MediaChunkResultTake(CResult& result)
{
    SMediaChunk* chunk = MediaChunkResultPeek(result);
    // An empty buffer replaces the carried one so the result no longer holds the record.
    if (chunk != nullptr)
        result.m_buffer = CBuffer();
    return chunk;
}

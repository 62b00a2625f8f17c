#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"

namespace {

void FreeCarriedChunk(void* data, uintptr_t allocator)
{
    ReleaseMediaChunk(static_cast<SMediaChunk*>(data), reinterpret_cast<IMediaChunkAllocator*>(allocator));
}

}  // namespace

void ReleaseMediaChunk(SMediaChunk* chunk, IMediaChunkAllocator* allocator)
{
    if (chunk == nullptr)
        return;
    chunk->m_buffer.Release();
    if (allocator != nullptr)
        allocator->FreeMediaChunk(chunk);
}

void MediaChunkResultInit(CResult& result, int32_t code, SMediaChunk* chunk, IMediaChunkAllocator* allocator)
{
    result.m_code = code;
    result.m_extra = 0;
    result.m_buffer = CBuffer();
    if (chunk != nullptr)
        result.m_buffer.InitExternal(chunk, static_cast<uint32_t>(sizeof(SMediaChunk)), &FreeCarriedChunk,
                                     reinterpret_cast<uintptr_t>(allocator));
}

SMediaChunk* MediaChunkResultPeek(const CResult& result)
{
    if (result.m_buffer.m_freeFunction != &FreeCarriedChunk || result.m_buffer.m_data == nullptr)
        return nullptr;
    return reinterpret_cast<SMediaChunk*>(result.m_buffer.m_data);
}

SMediaChunk* MediaChunkResultTake(CResult& result, IMediaChunkAllocator** allocator)
{
    SMediaChunk* chunk = MediaChunkResultPeek(result);
    if (chunk != nullptr && allocator != nullptr)
        *allocator = reinterpret_cast<IMediaChunkAllocator*>(result.m_buffer.m_userWord);
    if (chunk != nullptr)
        result.m_buffer = CBuffer();
    return chunk;
}

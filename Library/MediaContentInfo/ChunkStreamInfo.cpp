/*
 * Hangs a counted CStreamInfo reference on a chunk's allocator data, with ReleaseAttachedInfo
 * dropping it when the data goes. It reads the reference back for callers with a fresh reference.
 */
#include "Library/MediaContentInfo/ChunkStreamInfo.h"

#include "Engine/EngineBaseClasses/CAllocator.h"

namespace {

// argument is the info pointer stored as an integer. The same function is passed to
// ChunkAttachment when reading it back.
void ReleaseAttachedInfo(void* data, uintptr_t argument)
{
    (void)data;
    reinterpret_cast<CStreamInfo*>(argument)->Release();
}

}  // namespace

bool AttachChunkStreamInfo(SMediaChunk& chunk, CStreamInfo* info)
{
    CAllocator* allocator = chunk.m_buffer.m_allocator;
    if (info == nullptr || allocator == nullptr || chunk.m_buffer.m_chunk == nullptr)
        return false;
    // The reference is taken first and returned when AttachToChunk answers 0, so a failed attach
    // leaves the count unchanged.
    info->AddRef();
    if (allocator->AttachToChunk(chunk.m_buffer.m_chunk, ReleaseAttachedInfo, reinterpret_cast<uintptr_t>(info)) == 0) {
        info->Release();
        return false;
    }
    return true;
}

CStreamInfo* ChunkStreamInfo(const SMediaChunk& chunk)
{
    CAllocator* allocator = chunk.m_buffer.m_allocator;
    if (allocator == nullptr || chunk.m_buffer.m_chunk == nullptr)
        return nullptr;
    CStreamInfo* info =
        reinterpret_cast<CStreamInfo*>(allocator->ChunkAttachment(chunk.m_buffer.m_chunk, ReleaseAttachedInfo));
    if (info != nullptr)
        info->AddRef();
    return info;
}

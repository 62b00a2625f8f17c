#pragma once
// The container operations the HTTP sinks (HLS, DASH) answer alike: the
// request URL handed out, the names taken from the first request, and the
// allocator held for answers.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContainer/CMediaContainer.h"

// Copies url ("" when none) with its terminator into dst; code 1 when dst
// is missing or too small.
inline CResult CopySinkUrl(const char* url, char* dst, uint32_t dstSize)
{
    CResult result;
    const char* text = url != nullptr ? url : "";
    const size_t length = strlen(text);
    if (dst == nullptr || length >= dstSize) {
        result.InitCode(1);
        return result;
    }
    memcpy(dst, text, length + 1);
    return result;
}

// A play stream named first/second; all zero until both names are known.
inline void FillSinkStreamNames(const char* first, const char* second, SStreamNames& out)
{
    memset(&out, 0, sizeof(out));
    if (first == nullptr || second == nullptr)
        return;
    snprintf(out.appName, sizeof(out.appName), "%.255s", first);
    snprintf(out.streamName, sizeof(out.streamName), "%.255s", second);
    out.direction = STREAM_DIRECTION_PLAY;
}

// Holds a reference on the write allocator, else the chunk allocator, in
// place of the one held.
inline void HoldSinkAllocator(CBasicAllocator*& held, CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    CBasicAllocator* allocator = writeAllocator != nullptr ? writeAllocator : chunkAllocator;
    if (allocator != nullptr)
        allocator->AddRef();
    if (held != nullptr)
        held->Release();
    held = allocator;
}

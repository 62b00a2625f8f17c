#pragma once
// What the HTTP sink fuzz targets check of every result: data, when there is
// any, is a whole HTTP/1.1 answer whose body is no longer than its
// Content-Length says. The buffer is released after.
#include <cstdlib>
#include <cstring>

#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/EngineBaseClasses/GatheredBuffer.h"

inline void CheckHttpAnswer(CResult result)
{
    // An answer sent from a segment's own blocks is read as the bytes it
    // stands for.
    if (!GatheredBufferFlatten(result.m_buffer)) {
        result.m_buffer.Release();
        return;
    }
    const CBuffer& b = result.m_buffer;
    if (b.m_size != 0) {
        const char* text = reinterpret_cast<const char*>(b.m_cursor);
        const void* end = memmem(text, b.m_size, "\r\n\r\n", 4);
        if (b.m_size < 12 || memcmp(text, "HTTP/1.1 ", 9) != 0 || end == nullptr)
            abort();
        const char* length = static_cast<const char*>(memmem(text, b.m_size, "Content-Length:", 15));
        const size_t header = static_cast<const char*>(end) + 4 - text;
        if (length != nullptr && b.m_size - header > strtoull(length + 15, nullptr, 10))
            abort();
    }
    result.m_buffer.Release();
}

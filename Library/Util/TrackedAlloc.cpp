/*
 * Adapts the tracked allocator to an integer-status interface. Each call records the caller's file
 * and line, and both allocation forms return 1 for a zero size or a non-null result.
 */
#include "Library/Util/TrackedAlloc.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

int TrackedAlloc(uint32_t size, void** out, const char* file, uint32_t line)
{
    *out = TrackedNewArrayNothrow(size, SourceLocation{file, line});
    return (size == 0 || *out != nullptr) ? 1 : 0;
}

int TrackedAllocObject(uint32_t size, void** out, uint32_t /*unused*/, const char* file, uint32_t line)
{
    *out = TrackedNewNothrow(size, SourceLocation{file, line});
    return (size == 0 || *out != nullptr) ? 1 : 0;
}

int TrackedFree(void* p, const char* file, uint32_t line)
{
    TrackedDeleteArray(p, SourceLocation{file, line});
    return 1;
}

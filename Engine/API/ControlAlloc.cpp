#include "Engine/API/ControlAlloc.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"

void* ControlNewArray(size_t n, const char* source, unsigned line)
{
    return TrackedNewArrayNothrow(n, SourceLocation{source, static_cast<uint32_t>(line)});
}

void ControlDeleteArray(void* p, const char* source, unsigned line)
{
    TrackedDeleteArray(p, SourceLocation{source, static_cast<uint32_t>(line)});
}

char* ControlStrndup(const char* text, size_t n, const char* source, unsigned line)
{
    char* copy = static_cast<char*>(ControlNewArray(n + 1, source, line));
    if (copy == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

#include "Library/Util/TrackedAlloc.h"

#include <new>

// Plain heap arrays until the engine's tracked allocation is linked in; the
// tracked functions use the same array forms when tracking is off.
int TrackedAlloc(uint32_t size, void** out, const char* /*file*/, uint32_t /*line*/)
{
    *out = (size == 0) ? nullptr : new (std::nothrow) uint8_t[size];
    return 1;
}

int TrackedAllocObject(uint32_t size, void** out, const char* file, uint32_t line)
{
    return TrackedAlloc(size, out, file, line);
}

int TrackedFree(void* p, const char* /*file*/, uint32_t /*line*/)
{
    delete[] static_cast<uint8_t*>(p);
    return 1;
}

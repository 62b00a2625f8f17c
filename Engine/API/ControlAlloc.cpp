#include "Engine/API/ControlAlloc.h"

#include <cstring>

// Until the tracked allocation functions are linked in, blocks come from the
// plain heap (the form the tracked functions fall back to without a tracker).
void* ControlNewArray(size_t n, const char* source, unsigned line)
{
    (void)source;
    (void)line;
    if (n == 0)
        return nullptr;
    return new (std::nothrow) unsigned char[n];
}

void ControlDeleteArray(void* p, const char* source, unsigned line)
{
    (void)source;
    (void)line;
    delete[] static_cast<unsigned char*>(p);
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

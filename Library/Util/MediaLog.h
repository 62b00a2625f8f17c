#pragma once

#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstdint>

// Lines of the media framework that go to the log receiving the strong
// assertions (the debug log).
void MediaLogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines for the integrator: what a peer sent that the media framework could
// not take whole (once a connection), to the error log (nothing when there
// is none). Tests install a function that collects them.
void MediaErrorLogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the strong-assertion line for expression at file:line and goes on.
void MediaStrongAssertFailed(const char* expression, const char* file, uint32_t line);

#define MEDIA_STRONG_ASSERT(expr)                                                                  \
    do                                                                                             \
    {                                                                                              \
        if (!(expr))                                                                               \
            MediaStrongAssertFailed(#expr, TavoRelativeSourcePath(__FILE__), __LINE__);                                   \
    } while (0)

// Where the lines go: by default the debug log (nothing when it is disabled).
// Tests install a function that collects the lines.
typedef void (*MediaLogWriter)(const char* line);
MediaLogWriter MediaLogSetWriter(MediaLogWriter writer);
MediaLogWriter MediaErrorLogSetWriter(MediaLogWriter writer);

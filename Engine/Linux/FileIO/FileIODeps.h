// Engine services the descriptor objects stand on: base types, tracked
// allocation, logs and the platform layer, with the short forms used here.
#pragma once

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <stddef.h>

// Tracked byte arrays, tagged with the calling source line.
#define FIO_NEW_ARRAY(size) (static_cast<char*>(TrackedNewArrayNothrow((size), TAVO_HERE)))
#define FIO_DELETE_ARRAY(ptr) TrackedDeleteArray((ptr), TAVO_HERE)
#define FIO_STRDUP(text) FileIoStrDup((text), TAVO_HERE)

char* FileIoStrDup(const char* text, const SourceLocation& location);

// Log lines go only to the logs that exist.
#define FIO_LOG_ERROR(...) FileIoLog(1, __VA_ARGS__)
#define FIO_LOG_ACCESS(...) FileIoLog(0, __VA_ARGS__)
void FileIoLog(int logIndex, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One start-up line to the CLI reply channel, through the installed CLI line
// sink (see CliLineSink.h).
void FileIoCliLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The access log's time stamp ("%Y-%m-%d %H:%M:%S:%03d  ") when the access
// log exists, else "[...]".
void FileIoTimestamp(char* buffer, size_t size);

#include <new>
#include <utility>

// Objects of this module live in tracked memory: built here, destroyed by
// their own Release (destructor, then the tracked delete).
template <class T, class... Args>
T* FileIoCreate(Args&&... args)
{
    void* memory = TrackedNewArrayNothrow(sizeof(T), TAVO_HERE);
    if (memory == nullptr)
        return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <class T>
void FileIoDestroy(T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    TrackedDeleteArray(object, TAVO_HERE);
}

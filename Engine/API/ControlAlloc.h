#pragma once
// Allocation helpers of the configuration and URL code. Every allocation names
// its source file and line; objects are built in raw blocks and destroyed
// before their block is given back.

#include <cstddef>
#include <new>
#include <utility>

// Raw block of n bytes, null on exhaustion (or for n == 0).
void* ControlNewArray(size_t n, const char* source, unsigned line);
// Gives a block of ControlNewArray back; null does nothing.
void ControlDeleteArray(void* p, const char* source, unsigned line);

template <class T, class... Args>
T* ControlNew(const char* source, unsigned line, Args&&... args)
{
    void* p = ControlNewArray(sizeof(T), source, line);
    if (p == nullptr)
        return nullptr;
    return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void ControlDelete(T* object, const char* source, unsigned line)
{
    if (object == nullptr)
        return;
    object->~T();
    ControlDeleteArray(object, source, line);
}

// Heap copy of n characters of text plus a terminator; null on exhaustion.
char* ControlStrndup(const char* text, size_t n, const char* source, unsigned line);

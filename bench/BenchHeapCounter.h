// Counts the heap allocations of a benchmark program: replaces the global
// operator new and delete with ones that count every call in
// g_heapAllocations. Include it from one source file of a program only.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

std::atomic<uint64_t> g_heapAllocations{0};

void* CountedAlloc(size_t size)
{
    g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(size_t size)
{
    void* p = CountedAlloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size)
{
    void* p = CountedAlloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

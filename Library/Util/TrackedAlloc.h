#pragma once

#include <cstdint>

// Source-located allocation used by the media code and the ISO media library.
// Memory is raw bytes; objects built in it are destroyed before TrackedFree.
// Both answer 1; *out is null when the allocation failed or size is 0.
int TrackedAlloc(uint32_t size, void** out, const char* file, uint32_t line);
int TrackedAllocObject(uint32_t size, void** out, const char* file, uint32_t line);
// Frees memory from either allocation form; null is ignored. Answers 1.
int TrackedFree(void* p, const char* file, uint32_t line);

// Builds a T in tracked memory; null when the allocation failed.
template <typename T, typename... Args>
T* TrackedCreate(const char* file, uint32_t line, Args&&... args);
// Destroys a T made by TrackedCreate; null is ignored.
template <typename T>
void TrackedDestroy(T* object, const char* file, uint32_t line);

#include <new>
#include <utility>

template <typename T, typename... Args>
T* TrackedCreate(const char* file, uint32_t line, Args&&... args)
{
    void* memory = nullptr;
    TrackedAllocObject(static_cast<uint32_t>(sizeof(T)), &memory, file, line);
    if (memory == nullptr)
        return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void TrackedDestroy(T* object, const char* file, uint32_t line)
{
    if (object == nullptr)
        return;
    object->~T();
    TrackedFree(object, file, line);
}

#pragma once

#include <cstdint>

// Source-located allocation used by the ISO media library. Memory is raw
// bytes; objects built in it are destroyed before TrackedFree. Both answer 1
// when memory was obtained and 0 when a non-zero size got none (*out is then
// null); a size of 0 answers 1 with *out null.
int TrackedAlloc(uint32_t size, void** out, const char* file, uint32_t line);
// The same for an object's size; the third word is not looked at.
int TrackedAllocObject(uint32_t size, void** out, uint32_t unused, const char* file, uint32_t line);
// Frees memory from either allocation form; null is ignored. Answers 1.
int TrackedFree(void* p, const char* file, uint32_t line);

#pragma once

#include <cstdint>

// Source-located allocation used by the ISO media library. Memory is raw
// bytes; objects built in it are destroyed before TrackedFree. Both answer 1;
// *out is null when the allocation failed or size is 0.
int TrackedAlloc(uint32_t size, void** out, const char* file, uint32_t line);
int TrackedAllocObject(uint32_t size, void** out, const char* file, uint32_t line);
// Frees memory from either allocation form; null is ignored. Answers 1.
int TrackedFree(void* p, const char* file, uint32_t line);

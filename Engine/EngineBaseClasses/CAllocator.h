#pragma once
// CAllocator: reference-counted interface of the chunk allocators. The count
// starts at 1; every chunk holds one reference on its allocator, so an
// allocator lives until its owner and its last chunk have released it.
// Allocators are created with TrackedConstruct (or plain new, which uses the
// array heap like the untracked forms) and destroy themselves in Release.

#include <cstddef>
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"

class CAllocator {
public:
    CAllocator() : m_refCount(1) {}
    virtual ~CAllocator();

    // Returns 1 with the chunk and its data, 0 when memory is exhausted.
    virtual int AllocChunk(uint32_t size, void** chunk, uint8_t** data) = 0;
    // A chunk-backed buffer of size bytes, or an empty one (result 0).
    virtual int AllocBuffer(uint32_t size, CBuffer& buffer) = 0;
    virtual void AddRefChunk(void* chunk) = 0;
    // Wraps memory the caller owns; freeCallback runs with (data, argument)
    // when the last reference goes.
    virtual int WrapExternal(void* data, BufferFreeFunction freeCallback, uintptr_t freeArgument, void** chunk) = 0;
    virtual int AllocChunkFrom(void* data, uint32_t size, BufferFreeFunction freeCallback, uintptr_t freeArgument,
                               CBuffer& buffer) = 0;
    virtual void ReleaseChunk(void* chunk) = 0;
    // An object that lives as long as a chunk's data: release(nullptr,
    // argument) runs when the chunk's last reference goes. One per chunk, set
    // by the chunk's only holder before the chunk is shared. Returns 1, or 0
    // where the allocator keeps no attachment (its default) or the chunk
    // already has one.
    virtual int AttachToChunk(void* chunk, BufferFreeFunction release, uintptr_t argument);
    // The argument of the chunk's attachment when it was made with release,
    // else 0.
    virtual uintptr_t ChunkAttachment(void* chunk, BufferFreeFunction release) const;

    int32_t AddRef();
    // Destroys the allocator when the count reaches 0 (and the subclass
    // holds no references of its own, see CountReachedZero).
    int32_t Release();
    // The references, counting those that a subclass keeps apart.
    int32_t GetRefCount() const { return m_refCount + SeparateReferences(); }

    // Allocators share the heap forms of the untracked allocation functions.
    static void* operator new(size_t size);
    static void operator delete(void* pointer) noexcept;
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

protected:
    // A subclass may count some references apart from m_refCount (for
    // example per thread). These report them and, when m_refCount reaches
    // 0, say whether the allocator is to be destroyed now (true) or whether
    // references remain, in which case a later Release reaching 0 asks again.
    virtual int32_t SeparateReferences() const { return 0; }
    virtual bool CountReachedZero() { return true; }

    volatile int32_t m_refCount;
};

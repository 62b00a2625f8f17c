#pragma once
// CBasicAllocator: the allocator of media data. Every chunk is reference
// counted and holds one reference on its allocator, so an allocator lives
// until its owner and its last chunk have released it. An internal chunk is
// one allocation (header, then data); an external chunk wraps the caller's
// memory with a header taken from the prefix source (the server's storage)
// and calls the free callback when the last reference goes. The magic words
// are checked before every reference change; a chunk whose words are wrong
// is ignored. All operations may be called from any thread.
//
// The chunks' references on the allocator are counted per thread slot while
// the owner holds the allocator: a thread changes a word of its own, with a
// plain load and store where the kernel offers a process-wide barrier and
// with one atomic add where it does not, so that threads creating and
// releasing chunks of one allocator neither share a word nor lock the bus.
// When the allocator's own count reaches 0 the slot counts are folded into
// it once, and from then on every chunk reference is counted there, so the
// allocator is destroyed exactly when its last chunk goes. GetRefCount
// counts both.

#include <cstdint>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/MemoryManagement/ThreadLanes.h"

// Supplies and takes back the headers of external chunks (elements of at
// least kBasicAllocatorPrefixSize bytes).
class IBasicAllocatorPrefixSource {
public:
    virtual void* AllocBasicAllocatorPrefix() = 0;
    virtual void FreeBasicAllocatorPrefix(void* prefix) = 0;

protected:
    ~IBasicAllocatorPrefixSource() {}
};

// m_freeCallback and m_freeArgument: of an external chunk, the free callback
// of its data; of an internal chunk, its attachment (AttachToChunk), if any.
struct SBasicAllocatorChunk {
    uint32_t m_magic1;
    uint32_t m_magic2;
    volatile int32_t m_refCount;
    uint8_t m_external;
    uint8_t* m_data;
    BufferFreeFunction m_freeCallback;
    uintptr_t m_freeArgument;
};

const uint32_t kBasicAllocatorPrefixSize = static_cast<uint32_t>((sizeof(SBasicAllocatorChunk) + 15) / 16 * 16);

class CBasicAllocator : public CAllocator {
public:
    explicit CBasicAllocator(IBasicAllocatorPrefixSource* prefixSource);
    ~CBasicAllocator() override;

    // A new allocator (reference count 1) in tracked memory, or null.
    static CBasicAllocator* Create(IBasicAllocatorPrefixSource* prefixSource);

    // Refuses (0) a size whose chunk could not be represented.
    int AllocChunk(uint32_t size, void** chunk, uint8_t** data) override;
    int AllocBuffer(uint32_t size, CBuffer& buffer) override;
    void AddRefChunk(void* chunk) override;
    int WrapExternal(void* data, BufferFreeFunction freeCallback, uintptr_t freeArgument, void** chunk) override;
    int AllocChunkFrom(void* data, uint32_t size, BufferFreeFunction freeCallback, uintptr_t freeArgument,
                       CBuffer& buffer) override;
    void ReleaseChunk(void* chunk) override;
    // Internal chunks carry one attachment; external chunks none.
    int AttachToChunk(void* chunk, BufferFreeFunction release, uintptr_t argument) override;
    uintptr_t ChunkAttachment(void* chunk, BufferFreeFunction release) const override;

protected:
    // Defined (inline) beside their only callers.
    inline void AddChunkReference();
    // May destroy the allocator.
    inline void DropChunkReference();
    int32_t SeparateReferences() const override;
    bool CountReachedZero() override;

    IBasicAllocatorPrefixSource* m_prefixSource;

private:
    bool FoldStarted();
    // The slow side of a plain word change that found the fold started.
    bool FoldCountedChange(uint32_t* word, uint32_t before, uint32_t after);
    uint32_t* SlotWord(uint32_t slot) { return &m_slotWords[(slot + 1) * kSlotStride]; }

    // Slot i's word is m_slotWords[(i + 1) * kSlotStride], one cache line
    // apart from the others and from the words around them; the word of
    // slot kMaxThreadSlots is shared by the threads without a slot. A word
    // holds twice the slot's count, modulo 2^32: a chunk is often made on
    // one thread and released on another, so single words drift without
    // bound, while their sum (twice the chunks alive) stays exact in modular
    // arithmetic. An odd word has been taken by the fold (see the .cpp).
    static const uint32_t kSlotStride = 16;
    int32_t m_folded;
    // Words changed with a plain load and store (else with atomic adds).
    bool m_plainWords;
    uint32_t m_slotWords[(kMaxThreadSlots + 2) * kSlotStride];

public:
    // For tests: allocators created while this is on count with atomic adds,
    // as where the kernel has no process-wide barrier.
    static void ForceAtomicWords(bool on);
};

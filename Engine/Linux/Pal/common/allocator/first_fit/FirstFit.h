// First-fit byte pools behind the PalMem* interface; not part of the layer's
// public interface (callers hold ICommonPool handles only).
//
// A pool block: the CBytePool record, padded to kPoolRecordSize, ending in the
// header of the head sentinel chunk; then the chunks; then the end sentinel.
// Every chunk is a header followed by its user memory; sizes include the
// header and are multiples of PAL_MEM_ALIGNMENT. Free chunks form a circular
// list in address order through the head sentinel, whose links hold the
// list's first (next) and last (prev) chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"

namespace palmem {

constexpr uint32_t EYE_CATCH = 0xbad1bad2u;        // every chunk, and a destroyed pool
constexpr uint32_t POOL_EYE_CATCH = 0xbad1bad1u;   // the head sentinel of a live pool

constexpr size_t kChunkInUse = 1;     // size word bit 0
constexpr size_t kChunkLeakMark = 2;  // size word bit 1: allocated since the last leak reset
constexpr size_t kChunkFlags = kChunkInUse | kChunkLeakMark;

struct SChunkHeader {
    uint32_t eyeCatch;
    size_t prevSize;  // size of the chunk just below
    size_t size;      // with the kChunk* bits
    union {
        struct {
            const char* file;
            size_t line;
            uint32_t refCount;
        } allocated;
        struct {
            SChunkHeader* prev;
            SChunkHeader* next;
        } free;
    } part;
};

// The figures follow the word size: on the 32-bit device the header is 24
// bytes, the smallest chunk 32, the record with both sentinels 312 and the
// smallest pool block 344.
constexpr size_t kChunkHeaderSize = sizeof(SChunkHeader);
constexpr size_t MIN_CHUNK_SIZE = kChunkHeaderSize + PAL_MEM_ALIGNMENT;
constexpr size_t kPoolRecordSize = 66 * sizeof(void*);  // up to the head sentinel's header
constexpr size_t kPoolOverhead = kPoolRecordSize + 2 * kChunkHeaderSize;
constexpr size_t kMinPoolSize = kPoolOverhead + MIN_CHUNK_SIZE;

static_assert(kChunkHeaderSize % PAL_MEM_ALIGNMENT == 0, "chunk headers keep the alignment");
static_assert(kPoolRecordSize % PAL_MEM_ALIGNMENT == 0, "the head sentinel is aligned");

// Chunk arithmetic shared by the pool's sources.
inline uint8_t* Bytes(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)); }
inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline bool IsAligned(uintptr_t value, size_t alignment) { return (value & (alignment - 1)) == 0; }
inline size_t GetChunkSize(const SChunkHeader* chunk) {
    return chunk->size & ~static_cast<size_t>(7);
}
inline size_t GetPrevChunkSize(const SChunkHeader* chunk) { return chunk->prevSize; }
inline bool IsChunkInuse(const SChunkHeader* chunk) { return (chunk->size & kChunkInUse) != 0; }
inline SChunkHeader* ChunkGetSuccessor(const SChunkHeader* chunk) {
    return reinterpret_cast<SChunkHeader*>(Bytes(chunk) + GetChunkSize(chunk));
}
inline SChunkHeader* ChunkGetPredecessor(const SChunkHeader* chunk) {
    return reinterpret_cast<SChunkHeader*>(Bytes(chunk) - GetPrevChunkSize(chunk));
}
inline void* UserPointer(const SChunkHeader* chunk) { return Bytes(chunk) + kChunkHeaderSize; }
inline SChunkHeader* ChunkOf(const void* pointer) {
    return reinterpret_cast<SChunkHeader*>(Bytes(pointer) - kChunkHeaderSize);
}

[[noreturn]] void AssertionFailed(const char* op, unsigned line, const char* what);

// The end sentinel's location.
constexpr const char* kEndSentinelFile = "PalAllocator.c";
constexpr size_t kEndSentinelLine = 882;

// The running state of one printout.
struct SRealTimePrintToken {
    uint32_t chunkNumber;
    size_t allocatedBytes;
    size_t freeBytes;
    size_t biggestFree;
    size_t allocations;
    size_t leaks;
};

// Chunk size of a request, or 0 when size is 0 or the result overflows.
// An alignment that is neither 0 nor a power of two is fatal.
size_t ChunkSizeFor(size_t size, uint32_t alignment);
// The alignment a request works with: at least PAL_MEM_ALIGNMENT.
uint32_t EffectiveAlignment(uint32_t alignment);

void PrintLocation(const char* file, size_t line);
void SetPrintLocation(PalMemPrintLocationCb callback);

}  // namespace palmem

// The base of every pool kind. Alloc, Realloc and Calloc wait for free space
// up to the request's timeout; the *Impl operations try once.
struct ICommonPool {
    virtual void PrintPoolInfo() = 0;
    virtual void PrintMemoryLeaksInfo() = 0;
    virtual void ResetLeakDetection() = 0;
    virtual void PoolCheck() = 0;
    virtual size_t GetMemoryLeaksAmount() = 0;
    virtual ~ICommonPool();
    virtual void* AllocImpl(size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                            size_t line) = 0;
    virtual void* ReallocImpl(void* pointer, size_t size, const SPalMemAllocInfo* allocInfo,
                              const char* file, size_t line) = 0;
    virtual void FreeImpl(void* pointer) = 0;

    void* Alloc(size_t size, const SPalMemAllocInfo* allocInfo, const char* file, size_t line);
    void* Calloc(size_t count, size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                 size_t line);
    void* Realloc(void* pointer, size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                  size_t line);
    void Free(void* pointer);

    uint32_t m_kind;
    SPalEventGroup m_freeSpaceEvent;  // "WaitFreeAllocationSpace", bit 0: memory was given back
    size_t m_allocations;             // live allocations
    ICommonPool* m_parent;            // the pool the block came from, or NULL

protected:
    explicit ICommonPool(uint32_t kind);

private:
    // Runs attempt until it succeeds or the request's time runs out.
    template <class Attempt>
    void* WaitFreeSpace(size_t size, const SPalMemAllocInfo* allocInfo, Attempt attempt);
};

struct IPoolFactory {
    virtual ICommonPool* Create(void* memory, size_t size, uint32_t flags) = 0;
    virtual size_t CalculatePoolMemorySize(uint32_t count,
                                           const SPalMemAllocCalculationEntry* entries) = 0;

protected:
    ~IPoolFactory() = default;
};

struct CBytePoolFactory final : IPoolFactory {
    ICommonPool* Create(void* memory, size_t size, uint32_t flags) override;
    size_t CalculatePoolMemorySize(uint32_t count,
                                   const SPalMemAllocCalculationEntry* entries) override;
    static CBytePoolFactory s_instance;
};

// The first-fit byte pool.
struct CBytePool final : ICommonPool {
    CBytePool(size_t size, uint32_t flags);
    ~CBytePool() override;

    void PrintPoolInfo() override;
    void PrintMemoryLeaksInfo() override;
    void ResetLeakDetection() override;
    void PoolCheck() override;
    size_t GetMemoryLeaksAmount() override;
    void* AllocImpl(size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                    size_t line) override;
    void* ReallocImpl(void* pointer, size_t size, const SPalMemAllocInfo* allocInfo,
                      const char* file, size_t line) override;
    void FreeImpl(void* pointer) override;

    using SChunkHeader = palmem::SChunkHeader;

    SPalMutex m_mutex;             // "PoolMutex", guards every chunk operation
    uint32_t m_fromTop;            // creation flags bit 0
    SChunkHeader* m_lastChunk;     // the end sentinel

    SChunkHeader* Head() const;
    SChunkHeader* GetFirstChunk() const;
    size_t BlockSize() const;

private:
    enum class CheckKind { Any, Free, Allocated };

    void CheckPool(const char* op, unsigned line);
    // The first failing check's text, or NULL for a sound chunk.
    const char* FindCorruption(SChunkHeader* chunk, CheckKind kind) const;
    // A failed check prints the dump and ends the process with the op's name.
    void CheckOrCrash(SChunkHeader* chunk, CheckKind kind, const char* op, unsigned line);
    // The same inside the chunk operations, ended as a failed assertion.
    void CheckOrAssert(SChunkHeader* chunk, CheckKind kind, const char* op, unsigned line);
    void PrintCorruptionDump(SChunkHeader* chunk, const char* failed);
    void PrintMemoryRows(const uint8_t* around);
    [[noreturn]] void CrashOnCorruption(SChunkHeader* chunk, const char* failed, const char* op,
                                        unsigned line);
    void DumpInvalidChunk(palmem::SRealTimePrintToken& token, SChunkHeader* chunk);

    // Walks the chunks (the caller holds the mutex) and answers the first
    // corrupt one with its failed check, or NULL.
    template <class Visit>
    SChunkHeader* WalkChunks(Visit visit, const char** failed);
    template <class Visit>
    void WalkOrCrash(Visit visit, const char* op, unsigned line);

    // Free-list and chunk surgery, all under the mutex.
    void ListInsertAfter(SChunkHeader* where, SChunkHeader* chunk);
    void ListRemove(SChunkHeader* chunk);
    void ListReplace(SChunkHeader* prev, SChunkHeader* next, SChunkHeader* chunk);
    void ChunkInsertFree(SChunkHeader* chunk);
    // Writes a free chunk's header and its successor's previous-size word.
    void MakeFree(SChunkHeader* chunk, size_t size, size_t prevSize);
    SChunkHeader* ChunkSplitFree(SChunkHeader* freeChunk, SChunkHeader* placed, size_t chunkSize);
    void ChunkCoalesceFree(SChunkHeader* chunk);
    void ChunkSplitAllocated(SChunkHeader* chunk, size_t chunkSize);
    void ChunkAppendFree(SChunkHeader* chunk, size_t chunkSize);
    // Where a chunk of chunkSize fits into freeChunk, or NULL.
    SChunkHeader* PlaceIn(SChunkHeader* freeChunk, size_t chunkSize, uint32_t alignment,
                          bool fromTop) const;
    void PrintChunkLine(palmem::SRealTimePrintToken& token, SChunkHeader* chunk);
};

/*
 * Runs byte pools that live inside a block the caller supplies: CBytePoolFactory checks the block
 * and constructs a CBytePool at its start, and the constructor lays out a head sentinel, one free
 * chunk and an end sentinel. ICommonPool's Alloc, Calloc and Realloc wrap the pool's single-try
 * *Impl methods in WaitFreeSpace, which tries again each time Free or Realloc sets bit 0 of the
 * free-space event. Under m_mutex, AllocImpl walks the address-ordered free list from either end,
 * PlaceIn finds an aligned spot and ChunkSplitFree carves it out, while FreeImpl merges with free
 * neighbours through ChunkCoalesceFree. Each chunk's prevSize equals its predecessor's size, so
 * neighbours can be reached in both directions.
 */
#include "Engine/Linux/Pal/common/allocator/first_fit/FirstFit.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "Engine/Linux/Pal/ScopedLock.h"

using palmem::EYE_CATCH;
using palmem::kChunkFlags;
using palmem::kChunkHeaderSize;
using palmem::kChunkInUse;
using palmem::kChunkLeakMark;
using palmem::MIN_CHUNK_SIZE;
using palmem::POOL_EYE_CATCH;
using palmem::SChunkHeader;
using palmem::SRealTimePrintToken;
using palmem::Addr;
using palmem::AssertionFailed;
using palmem::Bytes;
using palmem::ChunkGetPredecessor;
using palmem::ChunkGetSuccessor;
using palmem::ChunkOf;
using palmem::GetChunkSize;
using palmem::GetPrevChunkSize;
using palmem::IsAligned;
using palmem::IsChunkInuse;
using palmem::UserPointer;

namespace {

// Read and written atomically; while it is null, PrintLocation falls back to printf.
std::atomic<PalMemPrintLocationCb> g_printLocation{nullptr};

// All fields are zero, so a request without info gets the default alignment, no flags and a single
// try with no waiting.
const SPalMemAllocInfo kNoAllocInfo = {0, 0, 0};



}  // namespace

namespace palmem {

// Passes the failure to PalFatal as "op(line): assertion failed: what"; the header declares this
// noreturn, so callers do not handle a return.
void AssertionFailed(const char* op, unsigned line, const char* what) {
    PalFatal("%s(%u): assertion failed: %s", op, line, what);
}

// Zero asks for the default. For example, with PAL_MEM_ALIGNMENT 8, 0 and 4 give 8 and 64 gives
// 64, while 12 is fatal.
uint32_t EffectiveAlignment(uint32_t alignment) {
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
        PalFatal("Currently alignment must be power of two. Passed value: %u", alignment);
    }
    return alignment < PAL_MEM_ALIGNMENT ? PAL_MEM_ALIGNMENT : alignment;
}

size_t ChunkSizeFor(size_t size, uint32_t alignment) {
    const size_t a = EffectiveAlignment(alignment);
    if (size == 0) {
        return 0;
    }
    size_t n = size < PAL_MEM_ALIGNMENT ? PAL_MEM_ALIGNMENT : size;
    // Rounding up adds at most a - 1 and the header adds kChunkHeaderSize, so anything above this
    // bound would wrap; 0 tells callers the request cannot be met.
    if (n > SIZE_MAX - (a - 1) - kChunkHeaderSize) {
        return 0;
    }
    // Example with alignment 8 and a 24-byte header: size 10 gives (10 + 7) & ~7 = 16, plus 24 is
    // 40; size 3 is first raised to 8, giving 32, which is MIN_CHUNK_SIZE.
    return ((n + a - 1) & ~(a - 1)) + kChunkHeaderSize;
}

void PrintLocation(const char* file, size_t line) {
    PalMemPrintLocationCb callback = g_printLocation.load();
    if (callback != nullptr) {
        callback(file, line);
        return;
    }
    // Prints the line number in a field at least four characters wide; a null file prints as
    // empty.
    printf("%s:%4.1zu", file != nullptr ? file : "", line);
}

// Passing null brings back the printf output.
void SetPrintLocation(PalMemPrintLocationCb callback) { g_printLocation.store(callback); }

}  // namespace palmem

// ------------------------------------------------------------- ICommonPool

ICommonPool::ICommonPool(uint32_t kind) : m_kind(kind), m_allocations(0), m_parent(nullptr) {
    // Free and Realloc set bit 0 of this group whenever memory may have come back, and
    // WaitFreeSpace waits on it.
    PalEventGroupCreate(&m_freeSpaceEvent, "WaitFreeAllocationSpace");
}

ICommonPool::~ICommonPool() {
    // Destroying a pool that still has allocations is fatal; the counter is kept by the *Impl
    // methods of the derived pool.
    if (m_allocations != 0) {
        PalFatal("%zu allocations are not freed before destroying the pool", m_allocations);
    }
    PalEventGroupDelete(&m_freeSpaceEvent);
}

// The first attempt runs before any waiting. After that, each round waits on the free-space event
// for at most the time left and then tries again.
template <class Attempt>
void* ICommonPool::WaitFreeSpace(size_t size, const SPalMemAllocInfo* allocInfo, Attempt attempt) {
    void* pointer = attempt();
    uint32_t left = allocInfo->timeoutMs;
    // A size of 0 returns at once because waiting cannot make it succeed, and a timeout of 0 means
    // exactly one try.
    if (pointer != nullptr || size == 0 || left == 0) {
        return pointer;
    }
    for (;;) {
        // Each round is timed from its own start, so only the time it spent is taken off the
        // remaining time.
        const uint32_t start = PalGetMonotonicMs();
        int rc = PalEventGroupWaitBits(&m_freeSpaceEvent, 1u, PAL_EVENT_WAIT_ALL_CLEAR, nullptr,
                                       left);
        // A return of 1 ends the wait with NULL; any status other than 0 or 1 is fatal.
        if (rc == 1) {
            return nullptr;
        }
        if (rc != 0) {
            PalFatal("%s(%u): Wrong status event: %u\n", "WaitFreeSpace",
                     static_cast<unsigned>(__LINE__), static_cast<unsigned>(rc));
        }
        pointer = attempt();
        if (pointer != nullptr) {
            return pointer;
        }
        if (left != PAL_WAIT_FOREVER) {
            const uint32_t elapsed = PalGetMonotonicMs() - start;
            // Unsigned subtraction still gives the right elapsed time if the millisecond counter
            // wraps. For example, 100 ms left with a 30 ms round leaves 70; PAL_WAIT_FOREVER is
            // never reduced.
            left = elapsed >= left ? 0 : left - elapsed;
        }
    }
}

void* ICommonPool::Alloc(size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                         size_t line) {
    if (allocInfo == nullptr) {
        // A null allocInfo becomes kNoAllocInfo, so the *Impl methods always get a valid one.
        allocInfo = &kNoAllocInfo;
    }
    return WaitFreeSpace(size, allocInfo, [&] { return AllocImpl(size, allocInfo, file, line); });
}

void* ICommonPool::Calloc(size_t count, size_t size, const SPalMemAllocInfo* allocInfo,
                          const char* file, size_t line) {
    // Zero count or size gives NULL without asking the pool.
    if (count == 0 || size == 0) {
        return nullptr;
    }
    const uint64_t total = static_cast<uint64_t>(count) * size;
    // The product is taken in 64 bits so it cannot wrap before the check. For example, 65536 ×
    // 65536 = 4294967296 is above UINT32_MAX, so the call returns NULL.
    if (count > UINT32_MAX || size > UINT32_MAX || total > UINT32_MAX) {
        return nullptr;
    }
    void* pointer = Alloc(static_cast<size_t>(total), allocInfo, file, line);
    if (pointer != nullptr) {
        // Only a successful allocation is zeroed.
        memset(pointer, 0, static_cast<size_t>(total));
    }
    return pointer;
}

void* ICommonPool::Realloc(void* pointer, size_t size, const SPalMemAllocInfo* allocInfo,
                           const char* file, size_t line) {
    if (allocInfo == nullptr) {
        allocInfo = &kNoAllocInfo;
    }
    void* result = WaitFreeSpace(
        size, allocInfo, [&] { return ReallocImpl(pointer, size, allocInfo, file, line); });
    // A reallocation may have given memory back: let waiters look again.
    PalEventGroupSetBits(&m_freeSpaceEvent, 1u);
    return result;
}

void ICommonPool::Free(void* pointer) {
    // The bit is set after FreeImpl has returned the chunk, so a waiter that wakes can already use
    // it; it is set even for a null pointer.
    FreeImpl(pointer);
    PalEventGroupSetBits(&m_freeSpaceEvent, 1u);
}

// ---------------------------------------------------------- factory

CBytePoolFactory CBytePoolFactory::s_instance;

ICommonPool* CBytePoolFactory::Create(void* memory, size_t size, uint32_t flags) {
    // The block must be non-null and aligned to PAL_MEM_ALIGNMENT; both checks are fatal rather
    // than returning NULL.
    if (memory == nullptr || !IsAligned(Addr(memory), PAL_MEM_ALIGNMENT)) {
        PalFatal("Address passed to pool creation is wrong (%p). Required alignment is %u", memory,
                 PAL_MEM_ALIGNMENT);
    }
    if (size < palmem::kMinPoolSize) {
        PalFatal("Size passed to pool creation is too little: %zu. Should be at least %zu", size,
                 palmem::kMinPoolSize);
    }
    // The pool record occupies the first bytes of the block, so the handle returned is the block's
    // own address.
    return new (memory) CBytePool(size, flags);
}

// Estimates a block size for the listed allocations: kMinPoolSize plus, for each entry, count ×
// (chunk size + alignment slack), with 0 when the sum goes past UINT32_MAX.
size_t CBytePoolFactory::CalculatePoolMemorySize(uint32_t count,
                                                 const SPalMemAllocCalculationEntry* entries) {
    if (count > 0 && entries == nullptr) {
        AssertionFailed(__func__, __LINE__, "entriesCount == 0 || allocations");
    }
    uint64_t total = palmem::kMinPoolSize;
    for (uint32_t i = 0; i < count; ++i) {
        const SPalMemAllocCalculationEntry& entry = entries[i];
        // Zero-size entries would get no chunk, so they add nothing.
        if (entry.size == 0) {
            continue;
        }
        const size_t a = palmem::EffectiveAlignment(entry.alignment);
        const size_t chunkSize = palmem::ChunkSizeFor(entry.size, entry.alignment);
        // A chunk always exceeds its user size by a header, so this holds only when ChunkSizeFor
        // reported overflow with 0.
        if (chunkSize <= entry.size) {
            return 0;
        }
        // Alignment slack: an aligned chunk may start up to a - 8 bytes further on.
        const uint64_t each = static_cast<uint64_t>(chunkSize) + a - PAL_MEM_ALIGNMENT;
        // Example: size 20 with alignment 16 gives a 56-byte chunk and 56 + 16 - 8 = 64 bytes for
        // each; count 3 adds 192.
        if (each > UINT32_MAX) {
            return 0;
        }
        total += each * entry.count;
        if (total > UINT32_MAX) {
            return 0;
        }
    }
    return static_cast<size_t>(total);
}

// ---------------------------------------------------------- CBytePool

CBytePool::CBytePool(size_t size, uint32_t flags) : ICommonPool(PAL_MEM_POOL_BYTE) {
    // The record must end before Head(), which sits at kPoolRecordSize, or the head sentinel's
    // header would overwrite the pool's own fields.
    static_assert(sizeof(CBytePool) <= palmem::kPoolRecordSize, "the record fits its area");
    if (size < palmem::kMinPoolSize) {
        PalFatal("%s: Wrong pool size: %zu", "CBytePool", size);
    }
    if (!IsAligned(Addr(this), PAL_MEM_ALIGNMENT)) {
        PalFatal("%s: Wrong alignment of pool", "CBytePool");
    }
    PalMutexCreate(&m_mutex, "PoolMutex");
    // AllocImpl XORs this with each request's flags and tests PAL_MEM_ALLOC_OTHER_END to pick the
    // end of the free list it searches from.
    m_fromTop = flags & PAL_MEM_POOL_FROM_TOP;
    // Rounds down to whole alignment units; with alignment 8, 1003 becomes 1000.
    const size_t blockSize = size & ~static_cast<size_t>(PAL_MEM_ALIGNMENT - 1);

    SChunkHeader* head = Head();
    SChunkHeader* first = head + 1;
    SChunkHeader* last =
        reinterpret_cast<SChunkHeader*>(Bytes(this) + blockSize - kChunkHeaderSize);
    // Everything between the head sentinel's header and the end sentinel becomes one free chunk,
    // the pool's only free chunk at the start.
    const size_t firstSize = blockSize - palmem::kPoolOverhead;

    head->eyeCatch = POOL_EYE_CATCH;
    head->prevSize = 0;
    // Marked in use with the size of one header, so coalescing never merges across it; its links
    // make first the only entry of the free list.
    head->size = kChunkHeaderSize | kChunkInUse;
    head->part.allocated.refCount = 1;
    head->part.free.prev = first;
    head->part.free.next = first;

    first->eyeCatch = EYE_CATCH;
    // prevSize equal to one header makes ChunkGetPredecessor(first) land on the head sentinel.
    first->prevSize = kChunkHeaderSize;
    first->size = firstSize;
    first->part.free.prev = head;
    first->part.free.next = head;

    last->eyeCatch = EYE_CATCH;
    last->prevSize = firstSize;
    // The end sentinel is in use so that coalescing and growing in place stop at it.
    last->size = kChunkHeaderSize | kChunkInUse;
    last->part.allocated.file = palmem::kEndSentinelFile;
    last->part.allocated.line = palmem::kEndSentinelLine;
    last->part.allocated.refCount = 1;
    // BlockSize is worked out from this pointer later.
    m_lastChunk = last;
}

CBytePool::~CBytePool() {
    {
        ScopedLock lock(&m_mutex);
        // The check runs under the lock, and then the head is stamped with EYE_CATCH so CheckPool
        // fails for any later use of this block; the lock's scope closes before the mutex is
        // deleted.
        if (m_kind != PAL_MEM_POOL_BYTE || Head()->eyeCatch != POOL_EYE_CATCH) {
            PalFatal("%s(%u): Pool was corrupted!", "~CBytePool", static_cast<unsigned>(__LINE__));
        }
        Head()->eyeCatch = EYE_CATCH;
    }
    PalMutexDelete(&m_mutex);
}

SChunkHeader* CBytePool::Head() const {
    return reinterpret_cast<SChunkHeader*>(Bytes(this) + palmem::kPoolRecordSize);
}

SChunkHeader* CBytePool::GetFirstChunk() const { return ChunkGetSuccessor(Head()); }

size_t CBytePool::BlockSize() const {
    // Gives the rounded-down size the constructor used, since the end sentinel's header finishes
    // the block.
    return static_cast<size_t>(Bytes(m_lastChunk) + kChunkHeaderSize - Bytes(this));
}

void CBytePool::CheckPool(const char* op, unsigned line) {
    // Both the kind and the head sentinel's mark must match; a destroyed or foreign block fails
    // here.
    if (m_kind != PAL_MEM_POOL_BYTE || Head()->eyeCatch != POOL_EYE_CATCH) {
        PalFatal("%s(%u): Invalid pool!", op, line);
    }
}

// ---------------------------------------------------------- free list

void CBytePool::ListInsertAfter(SChunkHeader* where, SChunkHeader* chunk) {
    // The list is circular through the head, so where may be the head itself, which puts chunk
    // first.
    chunk->part.free.prev = where;
    chunk->part.free.next = where->part.free.next;
    where->part.free.next->part.free.prev = chunk;
    where->part.free.next = chunk;
}

void CBytePool::ListRemove(SChunkHeader* chunk) {
    // The removed chunk's own links are left as they were; callers either rewrite them or absorb
    // the chunk.
    chunk->part.free.prev->part.free.next = chunk->part.free.next;
    chunk->part.free.next->part.free.prev = chunk->part.free.prev;
}

void CBytePool::ListReplace(SChunkHeader* prev, SChunkHeader* next, SChunkHeader* chunk) {
    // Puts chunk into the list slot of a free neighbour it has merged with; order is kept because
    // no free chunk lies between chunk and that neighbour.
    chunk->part.free.prev = prev;
    chunk->part.free.next = next;
    prev->part.free.next = chunk;
    next->part.free.prev = chunk;
}

void CBytePool::ChunkInsertFree(SChunkHeader* chunk) {
    SChunkHeader* const head = Head();
    // Search the address-ordered list from the nearer end of the pool.
    if (Addr(chunk) - Addr(GetFirstChunk()) < Addr(m_lastChunk) - Addr(chunk)) {
        SChunkHeader* c = head->part.free.next;
        // Stops at the first free chunk above chunk, or at the head when there is none, and
        // inserts just before it.
        while (c != head && c < chunk) {
            c = c->part.free.next;
        }
        ListInsertAfter(c->part.free.prev, chunk);
    } else {
        SChunkHeader* c = head->part.free.prev;
        // Going backward, it stops at the last free chunk below chunk, or at the head, and inserts
        // after it.
        while (c != head && c > chunk) {
            c = c->part.free.prev;
        }
        ListInsertAfter(c, chunk);
    }
}

void CBytePool::MakeFree(SChunkHeader* chunk, size_t size, size_t prevSize) {
    // The size goes in without flag bits, so this also clears the in-use bit; the list links are
    // left to the caller.
    chunk->eyeCatch = EYE_CATCH;
    chunk->prevSize = prevSize;
    chunk->size = size;
    ChunkGetSuccessor(chunk)->prevSize = size;
}

// ---------------------------------------------------------- chunk surgery

SChunkHeader* CBytePool::PlaceIn(SChunkHeader* freeChunk, size_t chunkSize, uint32_t alignment,
                                 bool fromTop) const {
    const uintptr_t start = Addr(freeChunk);
    // end is the address of freeChunk's successor, which is one past its last byte.
    const uintptr_t end = start + GetChunkSize(freeChunk);
    if (end - start < chunkSize) {
        return nullptr;
    }
    const uintptr_t mask = static_cast<uintptr_t>(alignment) - 1;
    uintptr_t placed;
    if (fromTop) {
        // Places the chunk as high as possible with an aligned user pointer. Example: end 0x1100,
        // chunk 56, alignment 16: (0x1100 - 56 + 24) & ~15 = 0x10E0, minus 24 gives 0x10C8, so the
        // chunk ends exactly at end.
        placed = ((end - chunkSize + kChunkHeaderSize) & ~mask) - kChunkHeaderSize;
        if (placed < start) {
            return nullptr;
        }
    } else {
        // Places the chunk as low as possible. Example: start 0x1000, header 24, alignment 16:
        // (0x1000 + 24 + 15) & ~15 = 0x1020, minus 24 gives 0x1008, so the user pointer 0x1020 is
        // aligned.
        placed = ((start + kChunkHeaderSize + mask) & ~mask) - kChunkHeaderSize;
        // Testing placed > end first keeps end - placed from wrapping.
        if (placed > end || end - placed < chunkSize) {
            return nullptr;
        }
    }
    return reinterpret_cast<SChunkHeader*>(placed);
}

SChunkHeader* CBytePool::ChunkSplitFree(SChunkHeader* freeChunk, SChunkHeader* placed,
                                        size_t chunkSize) {
    SChunkHeader* const successor = ChunkGetSuccessor(freeChunk);
    const size_t lowGap = static_cast<size_t>(Bytes(placed) - Bytes(freeChunk));
    size_t highGap = static_cast<size_t>(Bytes(successor) - Bytes(placed)) - chunkSize;
    // A high remainder too small to be a chunk goes to the new chunk. With a 32-byte minimum, a
    // 120-byte free chunk asked for 96 hands out all 120.
    if (highGap < MIN_CHUNK_SIZE) {
        chunkSize += highGap;
        highGap = 0;
    }
    SChunkHeader* listPrev;  // the free chunk after which a high gap is listed
    size_t placedPrevSize;
    // The low gap decides what becomes of freeChunk: with no gap it leaves the list, a small gap
    // is absorbed by the predecessor, and a larger gap keeps freeChunk in its list slot at reduced
    // size.
    if (lowGap == 0) {
        listPrev = freeChunk->part.free.prev;
        placedPrevSize = freeChunk->prevSize;
        ListRemove(freeChunk);
    } else if (lowGap < MIN_CHUNK_SIZE) {
        // Too small to stand alone: the in-use predecessor takes it.
        SChunkHeader* predecessor = ChunkGetPredecessor(freeChunk);
        listPrev = freeChunk->part.free.prev;
        ListRemove(freeChunk);
        // The gap is a multiple of the alignment, so adding it to the size word leaves the flag
        // bits unchanged.
        predecessor->size += lowGap;
        placedPrevSize = GetChunkSize(predecessor);
    } else {
        freeChunk->size = lowGap;
        listPrev = freeChunk;
        placedPrevSize = lowGap;
    }
    placed->eyeCatch = EYE_CATCH;
    placed->prevSize = placedPrevSize;
    // New chunks carry the leak mark, so they count as allocated since the last leak reset.
    placed->size = chunkSize | kChunkInUse | kChunkLeakMark;
    // The high remainder sits where freeChunk was, so listing it after listPrev keeps address
    // order without a search.
    if (highGap != 0) {
        SChunkHeader* rest = ChunkGetSuccessor(placed);
        MakeFree(rest, highGap, chunkSize);
        ListInsertAfter(listPrev, rest);
    } else {
        successor->prevSize = chunkSize;
    }
    return placed;
}

// Four cases: merging with both neighbours, with the free predecessor only, with the free
// successor only, or with neither. Only the last one needs a list search.
void CBytePool::ChunkCoalesceFree(SChunkHeader* chunk) {
    const size_t size = GetChunkSize(chunk);
    SChunkHeader* predecessor = ChunkGetPredecessor(chunk);
    SChunkHeader* successor = ChunkGetSuccessor(chunk);
    const bool predecessorFree = !IsChunkInuse(predecessor);
    const bool successorFree = !IsChunkInuse(successor);
    if (predecessorFree) {
        CheckOrAssert(predecessor, CheckKind::Free, __func__, __LINE__);
    }
    if (successorFree) {
        CheckOrAssert(successor, CheckKind::Free, __func__, __LINE__);
    }
    if (predecessorFree && successorFree) {
        // The predecessor keeps its list slot and grows over chunk and the successor, so only the
        // successor leaves the list.
        ListRemove(successor);
        MakeFree(predecessor, GetChunkSize(predecessor) + size + GetChunkSize(successor),
                 predecessor->prevSize);
    } else if (predecessorFree) {
        MakeFree(predecessor, GetChunkSize(predecessor) + size, predecessor->prevSize);
    } else if (successorFree) {
        // chunk starts where the successor's free region ends below, so it takes the successor's
        // list slot.
        SChunkHeader* prev = successor->part.free.prev;
        SChunkHeader* next = successor->part.free.next;
        MakeFree(chunk, size + GetChunkSize(successor), chunk->prevSize);
        ListReplace(prev, next, chunk);
    } else {
        MakeFree(chunk, size, chunk->prevSize);
        ChunkInsertFree(chunk);
    }
}

void CBytePool::ChunkSplitAllocated(SChunkHeader* chunk, size_t chunkSize) {
    const size_t size = GetChunkSize(chunk);
    const size_t rest = size - chunkSize;
    // A remainder below MIN_CHUNK_SIZE is left in the chunk. Example: shrinking a 120-byte chunk
    // to 96 leaves 24 < 32, so nothing changes.
    if (rest < MIN_CHUNK_SIZE) {
        return;
    }
    SChunkHeader* successor = ChunkGetSuccessor(chunk);
    const bool successorFree = !IsChunkInuse(successor);
    if (successorFree) {
        CheckOrAssert(successor, CheckKind::Free, __func__, __LINE__);
    }
    // The in-use and leak bits are kept; the size alone shrinks.
    chunk->size = chunkSize | (chunk->size & kChunkFlags);
    SChunkHeader* tail = ChunkGetSuccessor(chunk);
    if (successorFree) {
        SChunkHeader* prev = successor->part.free.prev;
        SChunkHeader* next = successor->part.free.next;
        // A free successor is merged with the cut-off tail so that no two free chunks sit side by
        // side.
        MakeFree(tail, rest + GetChunkSize(successor), chunkSize);
        ListReplace(prev, next, tail);
    } else {
        MakeFree(tail, rest, chunkSize);
        ChunkInsertFree(tail);
    }
}

void CBytePool::ChunkAppendFree(SChunkHeader* chunk, size_t chunkSize) {
    SChunkHeader* successor = ChunkGetSuccessor(chunk);
    const size_t fullSize = GetChunkSize(chunk) + GetChunkSize(successor);
    // Callers check that chunk and its free successor together reach chunkSize before calling
    // this.
    if (!(fullSize >= chunkSize)) {
        AssertionFailed(__func__, __LINE__, "fullSize >= requiredSize");
    }
    const size_t rest = fullSize - chunkSize;
    // The new free header may overlap the old one: take its links first.
    SChunkHeader* prev = successor->part.free.prev;
    SChunkHeader* next = successor->part.free.next;
    const size_t flags = chunk->size & kChunkFlags;
    // A large enough remainder stays free in the successor's old list slot; otherwise the whole
    // successor is absorbed and leaves the list.
    if (rest >= MIN_CHUNK_SIZE) {
        chunk->size = chunkSize | flags;
        SChunkHeader* tail = ChunkGetSuccessor(chunk);
        MakeFree(tail, rest, chunkSize);
        ListReplace(prev, next, tail);
    } else {
        ListRemove(successor);
        chunk->size = fullSize | flags;
        ChunkGetSuccessor(chunk)->prevSize = fullSize;
    }
}

void CBytePool::CheckOrAssert(SChunkHeader* chunk, CheckKind kind, const char* op, unsigned line) {
    // A null result means the chunk passed every check; otherwise the dump is printed before the
    // assertion ends the process.
    const char* failed = FindCorruption(chunk, kind);
    if (failed == nullptr) {
        return;
    }
    PrintCorruptionDump(chunk, failed);
    AssertionFailed(op, line,
                    kind == CheckKind::Free
                        ? "CheckChunkCorruptionAndDump<CHECK_CHUNK_FREE>( chunk )"
                        : "CheckChunkCorruptionAndDump<CHECK_CHUNK_ALLOCATED>( chunk )");
}

// ---------------------------------------------------------- allocation

void* CBytePool::AllocImpl(size_t size, const SPalMemAllocInfo* allocInfo, const char* file,
                           size_t line) {
    if (allocInfo == nullptr) {
        AssertionFailed(__func__, __LINE__, "allocInfo");
    }
    // Size 0 or overflow fails here, before the lock is taken.
    const size_t chunkSize = palmem::ChunkSizeFor(size, allocInfo->alignment);
    if (chunkSize == 0) {
        return nullptr;
    }
    const uint32_t alignment = palmem::EffectiveAlignment(allocInfo->alignment);
    ScopedLock lock(&m_mutex);
    CheckPool(__func__, __LINE__);
    // Example: a pool created from the top that gets a request with PAL_MEM_ALLOC_OTHER_END
    // searches from the bottom, because the XOR cancels.
    const bool fromTop = ((m_fromTop ^ allocInfo->flags) & PAL_MEM_ALLOC_OTHER_END) != 0;
    SChunkHeader* const head = Head();
    // First fit: the first free chunk in which PlaceIn finds room wins; from the top the walk
    // starts with the highest address.
    for (SChunkHeader* chunk = fromTop ? head->part.free.prev : head->part.free.next; chunk != head;
         chunk = fromTop ? chunk->part.free.prev : chunk->part.free.next) {
        CheckOrCrash(chunk, CheckKind::Free, "IsChunkSuitable", __LINE__);
        SChunkHeader* placed = PlaceIn(chunk, chunkSize, alignment, fromTop);
        if (placed == nullptr) {
            continue;
        }
        SChunkHeader* fresh = ChunkSplitFree(chunk, placed, chunkSize);
        // ReallocImpl refuses chunks whose reference count is not 1.
        fresh->part.allocated.refCount = 1;
        fresh->part.allocated.file = file;
        fresh->part.allocated.line = line;
        CheckOrAssert(fresh, CheckKind::Allocated, __func__, __LINE__);
        // The destructor checks this live count.
        ++m_allocations;
        return UserPointer(fresh);
    }
    return nullptr;
}

void CBytePool::FreeImpl(void* pointer) {
    // A null pointer is ignored, and the lock is not taken.
    if (pointer == nullptr) {
        return;
    }
    ScopedLock lock(&m_mutex);
    CheckPool(__func__, __LINE__);
    SChunkHeader* chunk = ChunkOf(pointer);
    // The chunk must pass the allocated-chunk checks before the counter drops, so a bad pointer
    // ends the process instead of corrupting the list.
    CheckOrCrash(chunk, CheckKind::Allocated, "FreeImpl", __LINE__);
    --m_allocations;
    ChunkCoalesceFree(chunk);
}

void* CBytePool::ReallocImpl(void* pointer, size_t size, const SPalMemAllocInfo* allocInfo,
                             const char* file, size_t line) {
    if (allocInfo == nullptr) {
        AssertionFailed(__func__, __LINE__, "allocInfo");
    }
    // A null pointer is a plain allocation and a size of 0 is a free that returns NULL.
    if (pointer == nullptr) {
        return AllocImpl(size, allocInfo, file, line);
    }
    if (size == 0) {
        FreeImpl(pointer);
        return nullptr;
    }
    const size_t chunkSize = palmem::ChunkSizeFor(size, allocInfo->alignment);
    if (chunkSize == 0) {
        return nullptr;
    }
    SChunkHeader* chunk = ChunkOf(pointer);
    size_t oldUserSize;
    {
        ScopedLock lock(&m_mutex);
        CheckPool(__func__, __LINE__);
        CheckOrCrash(chunk, CheckKind::Allocated, "ReallocImpl", __LINE__);
        // Moving or resizing a chunk with other holders is fatal.
        if (chunk->part.allocated.refCount != 1) {
            PalFatal("Reallocating of shared allocation is not allowed. Reference count = %u. "
                     "Callee location: %s:%zu",
                     chunk->part.allocated.refCount, file != nullptr ? file : "", line);
        }
        const size_t current = GetChunkSize(chunk);
        // Shrinking, or asking for the current size, stays in place; only the recorded location
        // changes.
        if (chunkSize <= current) {
            ChunkSplitAllocated(chunk, chunkSize);
            chunk->part.allocated.file = file;
            chunk->part.allocated.line = line;
            return pointer;
        }
        SChunkHeader* successor = ChunkGetSuccessor(chunk);
        // Growing stays in place when the free successor supplies the missing bytes.
        if (!IsChunkInuse(successor) && current + GetChunkSize(successor) >= chunkSize) {
            CheckOrAssert(successor, CheckKind::Free, __func__, __LINE__);
            ChunkAppendFree(chunk, chunkSize);
            chunk->part.allocated.file = file;
            chunk->part.allocated.line = line;
            return pointer;
        }
        // The old user size is read under the lock; the lock is released before the move because
        // AllocImpl and FreeImpl take m_mutex themselves.
        oldUserSize = current - kChunkHeaderSize;
    }
    // With PAL_MEM_ALLOC_NO_MOVE the call fails and the original allocation stays valid.
    if (allocInfo->flags & PAL_MEM_ALLOC_NO_MOVE) {
        return nullptr;
    }
    void* moved = AllocImpl(size, allocInfo, file, line);
    if (moved == nullptr) {
        return nullptr;
    }
    {
        ScopedLock lock(&m_mutex);
        SChunkHeader* fresh = ChunkOf(moved);
        // The moved allocation takes over the old chunk's leak mark in place of the mark that
        // ChunkSplitFree set.
        fresh->size = (fresh->size & ~kChunkLeakMark) | (chunk->size & kChunkLeakMark);
    }
    // This path only runs when growing, so the old user size fits inside the new allocation.
    memcpy(moved, pointer, oldUserSize);
    FreeImpl(pointer);
    return moved;
}

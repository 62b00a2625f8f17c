// Corruption checks, the corruption dump, chunk walks and printouts of byte pools.
#include <cstdio>

#include "Engine/Linux/Pal/ScopedLock.h"
#include "Engine/Linux/Pal/common/allocator/first_fit/FirstFit.h"

using palmem::EYE_CATCH;
using palmem::kChunkFlags;
using palmem::kChunkHeaderSize;
using palmem::kChunkInUse;
using palmem::kChunkLeakMark;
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

// ---------------------------------------------------------- corruption checks

const char* CBytePool::FindCorruption(SChunkHeader* chunk, CheckKind kind) const {
    // Checks run in order and the first that fails returns its text; nullptr means the chunk
    // passed. Bounds and alignment come before any read of the header, and the successor's bounds
    // before its eye catcher is read, so a damaged size word cannot lead the checks outside the
    // pool.
    SChunkHeader* const head = Head();
    // A link may only lead to the head sentinel or to a chunk of this pool.
    auto inPool = [&](const SChunkHeader* p) {
        // m_lastChunk itself is excluded here, and the test runs before next->part or prev->part
        // is read, so a broken link is reported instead of followed.
        return p == head || (p >= GetFirstChunk() && p < m_lastChunk &&
                             IsAligned(Addr(p), PAL_MEM_ALIGNMENT));
    };
    if (!(chunk >= GetFirstChunk())) return "\n\tchunk >= GetFirstChunk()";
    if (!(chunk <= m_lastChunk)) return "\n\tchunk <= m_lastChunk";
    if (!IsAligned(Addr(chunk), PAL_MEM_ALIGNMENT))
        return "\n\tIS_ALIGNED( (uintptr)chunk, PAL_MEM_ALIGNMENT )";
    if (chunk->eyeCatch != EYE_CATCH) return "\n\tchunk->eyeCatch == EYE_CATCH";
    SChunkHeader* predecessor = ChunkGetPredecessor(chunk);
    // The boundary sizes must agree on both sides: the predecessor's size equals this chunk's
    // previous-size word here, and below, this chunk's size equals the successor's previous-size
    // word; a zero previous size is rejected outright.
    if (GetPrevChunkSize(chunk) == 0 || predecessor < head ||
        GetChunkSize(predecessor) != GetPrevChunkSize(chunk))
        return "\n\tGetChunkSize( ChunkGetPredecessor( chunk ) ) == GetPrevChunkSize( chunk )";
    SChunkHeader* successor = ChunkGetSuccessor(chunk);
    // A successor at or below the chunk is rejected, so any walk that steps through
    // ChunkGetSuccessor after this check always moves forward.
    if (successor <= chunk || successor > m_lastChunk)
        return "\n\t( successor = ChunkGetSuccessor( chunk ) ) <= m_lastChunk";
    if (!IsAligned(Addr(successor), PAL_MEM_ALIGNMENT))
        return "\n\tIS_ALIGNED( (uintptr)successor, PAL_MEM_ALIGNMENT )";
    if (successor->eyeCatch != EYE_CATCH) return "\n\tsuccessor->eyeCatch == EYE_CATCH";
    if (GetChunkSize(chunk) != GetPrevChunkSize(successor))
        return "\n\tGetChunkSize( chunk ) == GetPrevChunkSize( successor )";

    // Any takes the state from the chunk's own in-use bit, so a flipped bit is then judged by the
    // rules of the other state.
    if (kind == CheckKind::Any) {
        kind = IsChunkInuse(chunk) ? CheckKind::Allocated : CheckKind::Free;
    }
    // A free chunk must lie between chunks in use, so no two free chunks are ever adjacent, and it
    // must be linked both ways in the free list: next->prev and prev->next both lead back to it.
    if (kind == CheckKind::Free) {
        if (IsChunkInuse(chunk)) return "\n\tIsChunkInuse( chunk ) == false";
        if (!IsChunkInuse(successor)) return "\n\tIsChunkInuse( ChunkGetSuccessor(chunk) )";
        if (!IsChunkInuse(predecessor)) return "\n\tIsChunkInuse( ChunkGetPredecessor( chunk ) )";
        SChunkHeader* next = chunk->part.free.next;
        if (next == nullptr) return "\n\tchunk->part.free.next != NULL";
        if (!inPool(next) || next->part.free.prev != chunk)
            return "\n\tchunk->part.free.next->part.free.prev == chunk";
        SChunkHeader* prev = chunk->part.free.prev;
        if (prev == nullptr) return "\n\tchunk->part.free.prev != NULL";
        if (!inPool(prev) || prev->part.free.next != chunk)
            return "\n\tchunk->part.free.prev->part.free.next == chunk";
    } else {
        // An allocated chunk must hold at least one reference.
        if (!IsChunkInuse(chunk)) return "\n\tIsChunkInuse( chunk )";
        if (chunk->part.allocated.refCount == 0)
            return "\n\tcurChunk->part.allocated.refCount > 0";
    }
    return nullptr;
}

// Prints 16 rows of 16 bytes starting at around - 121 rounded down to 8: for around = 0x1000 that
// is 0xF87 -> 0xF80, so the rows cover 0xF80..0x107F, which is 128 bytes before and 128 from
// around when around is 8-aligned.
void CBytePool::PrintMemoryRows(const uint8_t* around) {
    const uintptr_t blockStart = Addr(this);
    const uintptr_t blockEnd = blockStart + BlockSize();
    // Bytes outside the pool's block are not ours to read: they print as "--".
    uintptr_t row = (Addr(around) - 121) & ~static_cast<uintptr_t>(7);
    for (int r = 0; r < 16; ++r, row += 16) {
        printf("\n\t%p:", reinterpret_cast<void*>(row));
        for (uintptr_t b = row; b < row + 16; ++b) {
            if (b >= blockStart && b < blockEnd) {
                printf(" %02X", *reinterpret_cast<const uint8_t*>(b));
            } else {
                printf(" --");
            }
        }
    }
}

// Printed before the process ends. Header fields are read only when the whole header lies inside
// the pool's block and is pointer-aligned; otherwise size stays 0 and the Bottom dump shows the
// same bytes as Top.
void CBytePool::PrintCorruptionDump(SChunkHeader* chunk, const char* failed) {
    printf("\nChunk was corrupted! \n Current chunk info:");
    printf("\nFailed checks:");
    printf("%s", failed);
    const bool readable = Addr(chunk) >= Addr(this) &&
                          Addr(chunk) + kChunkHeaderSize <= Addr(this) + BlockSize() &&
                          IsAligned(Addr(chunk), sizeof(void*));
    size_t size = 0;
    if (readable) {
        const bool inUse = IsChunkInuse(chunk);
        size = GetChunkSize(chunk);
        printf("\nChunk %s. Address: %p. Size: %zu.", inUse ? "Allocated" : "Free",
               UserPointer(chunk), size);
        printf("\nEyeCatch: 0x%08x", chunk->eyeCatch);
        if (inUse) {
            printf("\nAllocated info: ");
            // Only a header whose eye catcher is intact has its location resolved through
            // PrintLocation.
            if (chunk->eyeCatch == EYE_CATCH) {
                palmem::PrintLocation(chunk->part.allocated.file, chunk->part.allocated.line);
            } else {
                // The file pointer of a damaged header may lead anywhere.
                printf("(%p):%zu", static_cast<const void*>(chunk->part.allocated.file),
                       chunk->part.allocated.line);
            }
        } else {
            printf("\nFree chunk info:");
            printf("Previous: %p. Next: %p.\n", static_cast<void*>(chunk->part.free.prev),
                   static_cast<void*>(chunk->part.free.next));
        }
    }
    printf("Pool info:");
    printf("\n\tAddress: %p. Size: %zu.", static_cast<void*>(this), BlockSize());
    printf("\n\tFirst chunk: %p. Last chunk: %p.", static_cast<void*>(GetFirstChunk()),
           static_cast<void*>(m_lastChunk));
    printf("\nMemory dump ( 128 bytes before and after chunk address and end of chunk):");
    printf("\nTop:");
    PrintMemoryRows(Bytes(chunk));
    printf("\nBottom:");
    PrintMemoryRows(Bytes(chunk) + size);
    printf("\n");
    fflush(stdout);
}

// Used by walks that found the corrupt chunk themselves; op and line name the caller in the fatal
// message.
void CBytePool::CrashOnCorruption(SChunkHeader* chunk, const char* failed, const char* op,
                                  unsigned line) {
    PrintCorruptionDump(chunk, failed);
    PalFatal("%s(%u): Chunk was corrupted!\r\n", op, line);
}

// Checks one chunk against kind and, on the first failed check, dumps it and ends the process; it
// returns normally only for a chunk that passes.
void CBytePool::CheckOrCrash(SChunkHeader* chunk, CheckKind kind, const char* op, unsigned line) {
    const char* failed = FindCorruption(chunk, kind);
    if (failed == nullptr) {
        return;
    }
    PrintCorruptionDump(chunk, failed);
    PalFatal("%s(%u): Chunk was corrupted!", op, line);
}

// Used by PrintPoolInfo, which goes on printing after a corrupt chunk. Both the allocated and the
// free parts of the header are printed, since the in-use bit itself may be wrong. The chunk number
// is shown as the next one without advancing token.chunkNumber.
void CBytePool::DumpInvalidChunk(SRealTimePrintToken& token, SChunkHeader* chunk) {
    const bool inUse = IsChunkInuse(chunk);
    printf("Chunk was corrupted! Current chunk state: %s, eyeCatch: 0x%08x.\n",
           inUse ? "allocated" : "free", chunk->eyeCatch);
    printf("Common chunk info part:");
    printf("%-3u  %s  %p  %9.1zu  ", token.chunkNumber + 1, inUse ? "A" : "F", UserPointer(chunk),
           GetChunkSize(chunk));
    printf("\nAllocated chunk info part:");
    // The file pointer of a damaged header may lead anywhere: print it as a pointer.
    printf("(%p):%zu", static_cast<const void*>(chunk->part.allocated.file),
           chunk->part.allocated.line);
    printf("\nFree chunk info part:");
    printf("Previous: %p. Next: %p.\n", static_cast<void*>(chunk->part.free.prev),
           static_cast<void*>(chunk->part.free.next));
    printf("\nStarting backward parsing (if it's not started yet)!\n");
    // Back from the end sentinel through the previous-size words, as far as they lead.
    for (SChunkHeader* c = m_lastChunk; c != GetFirstChunk();) {
        SChunkHeader* predecessor = ChunkGetPredecessor(c);
        // Stops at a zero previous size, at a predecessor below the first chunk or at or before
        // the corrupt chunk, or at a predecessor failing its own checks; the chunks after the
        // corrupt one thus print in reverse order, numbered on from the forward walk.
        if (GetPrevChunkSize(c) == 0 || predecessor < GetFirstChunk() || predecessor <= chunk ||
            FindCorruption(predecessor, CheckKind::Any) != nullptr) {
            break;
        }
        PrintChunkLine(token, predecessor);
        c = predecessor;
    }
}

// ---------------------------------------------------------- walks and printouts

template <class Visit>
SChunkHeader* CBytePool::WalkChunks(Visit visit, const char** failed) {
    // Walks from the first chunk to the end sentinel m_lastChunk, checking each chunk before
    // visiting it and before stepping past it with ChunkGetSuccessor, whose bounds the check has
    // just proven. Returns the first corrupt chunk with its failed text in *failed, or nullptr
    // after a complete walk; visitors see only chunks that passed.
    for (SChunkHeader* chunk = GetFirstChunk(); chunk != m_lastChunk;) {
        *failed = FindCorruption(chunk, CheckKind::Any);
        if (*failed != nullptr) {
            return chunk;
        }
        visit(chunk);
        chunk = ChunkGetSuccessor(chunk);
    }
    return nullptr;
}

// Walk for callers that cannot go on past corruption: the first corrupt chunk is dumped and ends
// the process through CrashOnCorruption.
template <class Visit>
void CBytePool::WalkOrCrash(Visit visit, const char* op, unsigned line) {
    const char* failed = nullptr;
    SChunkHeader* corrupt = WalkChunks(visit, &failed);
    if (corrupt != nullptr) {
        CrashOnCorruption(corrupt, failed, op, line);
    }
}

// Pre-increments token.chunkNumber, so the first chunk prints as 1; free chunks show a marker in
// place of a source location.
void CBytePool::PrintChunkLine(SRealTimePrintToken& token, SChunkHeader* chunk) {
    const bool inUse = IsChunkInuse(chunk);
    printf("%-3u  %s  %p  %9.1zu  ", ++token.chunkNumber, inUse ? "A" : "F", UserPointer(chunk),
           GetChunkSize(chunk));
    if (inUse) {
        palmem::PrintLocation(chunk->part.allocated.file, chunk->part.allocated.line);
    } else {
        printf("*** FREE ***");
    }
    printf("\n");
}

namespace {
void PrintTableHeader() {
    printf("    A/F Address         Size   Called from \n");
    printf("-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n");
}
}  // namespace

// Totals are gathered during the walk: on corruption they cover only the chunks before the corrupt
// one, and DumpInvalidChunk then adds the chunks after it, walked backward.
void CBytePool::PrintPoolInfo() {
    SRealTimePrintToken token = {};
    ScopedLock lock(&m_mutex);
    CheckPool("PrintPoolInfo", __LINE__);
    printf("Pool type - byte pool\n");
    PrintTableHeader();
    const char* failed = nullptr;
    SChunkHeader* corrupt = WalkChunks(
        [&](SChunkHeader* chunk) {
            PrintChunkLine(token, chunk);
            const size_t size = GetChunkSize(chunk);
            if (IsChunkInuse(chunk)) {
                token.allocatedBytes += size;
            } else {
                token.freeBytes += size;
                if (size > token.biggestFree) {
                    token.biggestFree = size;
                }
            }
        },
        &failed);
    if (corrupt != nullptr) {
        DumpInvalidChunk(token, corrupt);
    }
    const size_t poolSize = BlockSize();
    // Computed in 64 bits before dividing: 3000 free bytes in a 12000-byte pool print 25%.
    const unsigned percent =
        static_cast<unsigned>(static_cast<uint64_t>(token.freeBytes) * 100u / poolSize);
    printf("Total allocated area - %zu bytes\n", token.allocatedBytes);
    printf("Total free space in pool - %zu (%u%%), biggest free chunk size = %zu\n",
           token.freeBytes, percent, token.biggestFree);
    printf("Pool size - %zu bytes within %zu allocations\n", poolSize, m_allocations);
    fflush(stdout);
}

void CBytePool::PrintMemoryLeaksInfo() {
    SRealTimePrintToken token = {};
    ScopedLock lock(&m_mutex);
    CheckPool("PrintMemoryLeaksInfo", __LINE__);
    printf("Information about leaks of memory\n");
    PrintTableHeader();
    WalkOrCrash(
        [&](SChunkHeader* chunk) {
            // Counted only when every bit of kChunkFlags is set in the size word;
            // ResetLeakDetection clears kChunkLeakMark from chunks in use, which drops them from
            // this count.
            if ((chunk->size & kChunkFlags) == kChunkFlags) {
                PrintChunkLine(token, chunk);
                ++token.leaks;
            }
        },
        "PrintMemoryLeaksInfo", __LINE__);
    printf("Memory leaks: %zu\n", token.leaks);
    fflush(stdout);
}

// Same test as PrintMemoryLeaksInfo without printing; corruption ends the process instead of
// giving a count.
size_t CBytePool::GetMemoryLeaksAmount() {
    size_t leaks = 0;
    ScopedLock lock(&m_mutex);
    CheckPool("GetMemoryLeaksAmount", __LINE__);
    WalkOrCrash(
        [&](SChunkHeader* chunk) {
            if ((chunk->size & kChunkFlags) == kChunkFlags) {
                ++leaks;
            }
        },
        "GetMemoryLeaksAmount", __LINE__);
    return leaks;
}

void CBytePool::ResetLeakDetection() {
    ScopedLock lock(&m_mutex);
    CheckPool("ResetLeakDetection", __LINE__);
    WalkOrCrash(
        [&](SChunkHeader* chunk) {
            if (IsChunkInuse(chunk)) {
                // Only the leak mark is cleared; the in-use bit and the size stay.
                chunk->size &= ~kChunkLeakMark;
            }
        },
        "ResetLeakDetection", __LINE__);
}

void CBytePool::PoolCheck() {
    ScopedLock lock(&m_mutex);
    CheckPool("PoolCheck", __LINE__);
    // The empty visitor makes this a pure validation walk of every chunk.
    WalkOrCrash([](SChunkHeader*) {}, "PoolCheck", __LINE__);
}

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

namespace {

// Headers of external chunks from an element storage, as the server keeps them.
class PrefixStorage : public IBasicAllocatorPrefixSource {
public:
    PrefixStorage() : m_blocks(4096), m_storage(m_blocks.GetBlockSize(), &m_blocks, nullptr, 8) {
        m_storage.Init(kBasicAllocatorPrefixSize);
    }
    void* AllocBasicAllocatorPrefix() override { return refuse ? nullptr : m_storage.Alloc(); }
    void FreeBasicAllocatorPrefix(void* prefix) override { m_storage.Free(prefix, __FILE__, __LINE__); }
    uint32_t Used() { return m_storage.GetUsedCount(); }
    bool refuse = false;

private:
    CListElementsStorageSimpleBlockAllocator m_blocks;
    CListElementsStorage m_storage;
};

struct FreeLog {
    int calls = 0;
    void* data = nullptr;
    uintptr_t argument = 0;
};
void LogFree(void* data, uintptr_t argument) {
    FreeLog* log = reinterpret_cast<FreeLog*>(argument);
    log->calls++;
    log->data = data;
    log->argument = argument;
}

TEST(CBasicAllocatorTest, InternalChunksCountReferences) {
    PrefixStorage prefixes;
    CBasicAllocator* a = CBasicAllocator::Create(&prefixes);
    ASSERT_NE(a, nullptr);
    void* chunk;
    uint8_t* data;
    ASSERT_EQ(a->AllocChunk(0, &chunk, &data), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(static_cast<SBasicAllocatorChunk*>(chunk)->m_refCount, 1);
    EXPECT_EQ(a->GetRefCount(), 2);
    a->ReleaseChunk(chunk);
    EXPECT_EQ(a->GetRefCount(), 1);

    CBuffer b;
    ASSERT_EQ(a->AllocBuffer(100, b), 1);
    EXPECT_EQ(b.m_allocator, a);
    EXPECT_EQ(b.m_size, 100u);
    CBuffer copy = b;
    copy.AddRef();
    b.Release();
    copy.m_cursor[99] = 1;  // still alive
    copy.Release();
    EXPECT_EQ(a->GetRefCount(), 1);
    a->Release();
}

TEST(CBasicAllocatorTest, ImpossibleSizesAreRefused) {
    CBasicAllocator* a = CBasicAllocator::Create(nullptr);
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFFu - 8u, 0xFFFFFFFFu - kBasicAllocatorPrefixSize + 1u}) {
        void* chunk = reinterpret_cast<void*>(1);
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(a->AllocChunk(size, &chunk, &data), 0) << size;
        EXPECT_EQ(chunk, nullptr);
        EXPECT_EQ(data, nullptr);
        CBuffer b;
        EXPECT_EQ(a->AllocBuffer(size, b), 0);
        EXPECT_EQ(b.m_chunk, nullptr);
    }
    EXPECT_EQ(a->GetRefCount(), 1);
    a->Release();
}

TEST(CBasicAllocatorTest, ExternalChunksCallBackOnceAndReturnTheirHeader) {
    PrefixStorage prefixes;
    CBasicAllocator* a = CBasicAllocator::Create(&prefixes);
    void* chunk;
    EXPECT_EQ(a->WrapExternal(reinterpret_cast<void*>(0x1000), nullptr, 0, &chunk), 0);
    EXPECT_EQ(a->WrapExternal(nullptr, nullptr, 0, &chunk), 1);  // nothing to free
    a->ReleaseChunk(chunk);
    prefixes.refuse = true;
    FreeLog log;
    uint8_t payload[64];
    CBuffer b;
    EXPECT_EQ(a->AllocChunkFrom(payload, 64, LogFree, reinterpret_cast<uintptr_t>(&log), b), 0);
    EXPECT_EQ(b.m_chunk, nullptr);
    prefixes.refuse = false;
    ASSERT_EQ(a->AllocChunkFrom(payload, 64, LogFree, reinterpret_cast<uintptr_t>(&log), b), 1);
    EXPECT_EQ(prefixes.Used(), 1u);
    EXPECT_EQ(a->GetRefCount(), 2);
    b.AddRef();
    a->ReleaseChunk(b.m_chunk);
    EXPECT_EQ(log.calls, 0);
    void* freed = b.m_chunk;
    b.Release();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, payload);
    EXPECT_EQ(log.argument, reinterpret_cast<uintptr_t>(&log));
    EXPECT_EQ(prefixes.Used(), 0u);
    EXPECT_EQ(a->GetRefCount(), 1);
    (void)freed;
    a->Release();
}

// An attachment lives exactly as long as the chunk's data, whoever holds the
// last reference; only internal chunks take one, and only one.
TEST(CBasicAllocatorTest, AttachmentGoesWithTheLastReference) {
    PrefixStorage prefixes;
    CBasicAllocator* a = CBasicAllocator::Create(&prefixes);
    FreeLog log;
    const uintptr_t argument = reinterpret_cast<uintptr_t>(&log);
    CBuffer b;
    ASSERT_EQ(a->AllocBuffer(16, b), 1);
    EXPECT_EQ(a->ChunkAttachment(b.m_chunk, LogFree), 0u);
    ASSERT_EQ(a->AttachToChunk(b.m_chunk, LogFree, argument), 1);
    EXPECT_EQ(a->AttachToChunk(b.m_chunk, LogFree, argument), 0);
    EXPECT_EQ(a->ChunkAttachment(b.m_chunk, LogFree), argument);
    EXPECT_EQ(a->ChunkAttachment(b.m_chunk, FreeArrayData), 0u);  // made by another kind
    CBuffer copy = b;
    copy.AddRef();
    b.Release();
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(a->ChunkAttachment(copy.m_chunk, LogFree), argument);
    copy.Release();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, nullptr);
    EXPECT_EQ(log.argument, argument);

    uint8_t payload[8];
    FreeLog dataLog;
    ASSERT_EQ(a->AllocChunkFrom(payload, 8, LogFree, reinterpret_cast<uintptr_t>(&dataLog), b), 1);
    EXPECT_EQ(a->AttachToChunk(b.m_chunk, LogFree, argument), 0);
    EXPECT_EQ(a->ChunkAttachment(b.m_chunk, LogFree), 0u);
    b.Release();
    EXPECT_EQ(dataLog.calls, 1);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(a->GetRefCount(), 1);
    a->Release();
}

TEST(CBasicAllocatorTest, FreedChunkIsIgnored) {
    // An external header stays readable after its release, so the stale
    // chunk can be handed in again: its cleared magic words make it inert.
    PrefixStorage prefixes;
    CBasicAllocator* a = CBasicAllocator::Create(&prefixes);
    a->AddRef();  // keep it alive across the stale calls
    FreeLog log;
    void* chunk;
    ASSERT_EQ(a->WrapExternal(&log, LogFree, reinterpret_cast<uintptr_t>(&log), &chunk), 1);
    a->ReleaseChunk(chunk);
    EXPECT_EQ(log.calls, 1);
    SBasicAllocatorChunk copy = *static_cast<SBasicAllocatorChunk*>(chunk);  // a stale image
    copy.m_magic1 = 0;
    copy.m_magic2 = 0;
    a->AddRefChunk(&copy);
    a->ReleaseChunk(&copy);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(a->GetRefCount(), 2);
    a->Release();
    a->Release();
}

TEST(CBasicAllocatorTest, AllocatorOutlivesItsOwnerUntilTheLastChunk) {
    CBasicAllocator* a = CBasicAllocator::Create(nullptr);
    std::vector<CBuffer> buffers(64);
    for (CBuffer& b : buffers) ASSERT_EQ(a->AllocBuffer(256, b), 1);
    a->Release();  // the owner lets go; 64 chunk references keep it
    std::atomic<int> next(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < 64; i = next++) {
                CBuffer extra = buffers[i];
                extra.AddRef();
                extra.m_cursor[0] = 1;
                extra.Release();
                buffers[i].Release();
            }
        });
    for (std::thread& t : threads) t.join();
    // The sanitizer build reports a leak when the allocator was not destroyed
    // and a use after free when it went too early.
}

// An allocator that counts its destructions.
class WatchedAllocator : public CBasicAllocator {
public:
    explicit WatchedAllocator(std::atomic<int>* destroyed) : CBasicAllocator(nullptr), m_destroyed(destroyed) {}
    ~WatchedAllocator() override { ++*m_destroyed; }

private:
    std::atomic<int>* m_destroyed;
};

// A watched allocator whose chunk counting uses atomic words when asked.
CBasicAllocator* NewWatchedAllocator(std::atomic<int>* destroyed, bool atomicWords)
{
    CBasicAllocator::ForceAtomicWords(atomicWords);
    CBasicAllocator* allocator = new WatchedAllocator(destroyed);
    CBasicAllocator::ForceAtomicWords(false);
    return allocator;
}

// Chunks created and released on several threads, the owner letting go
// while they live: the allocator's count stays exact at every quiet point
// and it is destroyed once, right after the last chunk. The threads that
// make the chunks end before others release them, so their slots' words
// still hold counts when new threads take the slots.
TEST(CBasicAllocatorTest, ConcurrentChunksKeepTheAllocatorExactlyAsLongAsNeeded) {
    struct Case {
        const char* name;
        int threads;
        bool releaseOnOtherThread;  // chunks go back on another thread than their creator
        bool ownerLetsGoMidway;     // the owner releases while the threads still work
        bool atomicWords;           // counted as where the kernel has no process-wide barrier
    } cases[] = {
        {"own chunks, owner keeps", 4, false, false, false},
        {"chunks released elsewhere, owner keeps", 4, true, false, false},
        {"own chunks, owner lets go midway", 4, false, true, false},
        {"chunks released elsewhere, owner lets go midway", 6, true, true, false},
        {"chunks released elsewhere, owner lets go midway, atomic words", 6, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> destroyed(0);
        CBasicAllocator* a = NewWatchedAllocator(&destroyed, c.atomicWords);
        // One chunk the test keeps until the end.
        CBuffer last;
        ASSERT_EQ(a->AllocBuffer(8, last), 1);
        const int perThread = 2000;
        std::vector<std::vector<CBuffer>> made(static_cast<size_t>(c.threads), std::vector<CBuffer>(perThread));
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&, t] {
                for (CBuffer& b : made[static_cast<size_t>(t)]) a->AllocBuffer(64, b);
            });
        for (std::thread& t : threads) t.join();
        threads.clear();
        EXPECT_EQ(a->GetRefCount(), 2 + c.threads * perThread);
        if (c.ownerLetsGoMidway) a->Release();
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&, t] {
                int from = c.releaseOnOtherThread ? (t + 1) % c.threads : t;
                for (CBuffer& b : made[static_cast<size_t>(from)]) b.Release();
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(a->GetRefCount(), c.ownerLetsGoMidway ? 1 : 2);
        if (!c.ownerLetsGoMidway) a->Release();
        EXPECT_EQ(destroyed.load(), 0);
        last.Release();
        EXPECT_EQ(destroyed.load(), 1);
    }
}

// The fold of the slot counts racing chunk traffic: every worker holds an
// owner reference and lets it go once its chunks are made, so the fold runs
// on whichever thread lets go last while the others release chunks; each
// chunk has two references, dropped on its maker's thread and on another,
// so the chunk counts race too. The allocator must go exactly once, right
// after the last chunk (the sanitizer build shows a use after free or a
// double free as well). With more threads than slots some count on the
// allocator's own count; with atomic words the fallback counting runs.
TEST(CBasicAllocatorTest, FoldRacingChunkTrafficDestroysTheAllocatorOnceAfterItsLastChunk) {
    struct Case {
        const char* name;
        int threads;
        bool atomicWords;
        int rounds;
    } cases[] = {
        {"plain words, 4 threads", 4, false, 60},
        {"atomic words, 4 threads", 4, true, 60},
        {"plain words, more threads than slots", static_cast<int>(kMaxThreadSlots) + 4, false, 8},
        {"atomic words, more threads than slots", static_cast<int>(kMaxThreadSlots) + 4, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            std::atomic<int> destroyed(0);
            CBasicAllocator* a = NewWatchedAllocator(&destroyed, c.atomicWords);
            CBuffer last;
            ASSERT_EQ(a->AllocBuffer(8, last), 1);
            const int perThread = 200;
            const size_t n = static_cast<size_t>(c.threads);
            std::vector<std::vector<CBuffer>> made(n, std::vector<CBuffer>(perThread));
            std::vector<std::vector<CBuffer>> kept(n, std::vector<CBuffer>(perThread));
            std::vector<std::atomic<bool>> ready(n);
            for (std::atomic<bool>& r : ready) r = false;
            std::atomic<int> started(0);
            for (int t = 0; t < c.threads; ++t) a->AddRef();  // the workers' owner references
            std::vector<std::thread> threads;
            for (size_t t = 0; t < n; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i) {
                        CBuffer& b = made[t][static_cast<size_t>(i)];
                        a->AllocBuffer(64, b);
                        b.AddRef();
                        kept[t][static_cast<size_t>(i)] = b;
                        // Every thread holds its slot before any lets go.
                        if (i == 0) {
                            ++started;
                            while (started.load() < c.threads) std::this_thread::yield();
                        }
                    }
                    ready[t] = true;
                    a->Release();
                    for (CBuffer& b : kept[t]) b.Release();
                    size_t other = (t + 1) % n;
                    while (!ready[other]) std::this_thread::yield();
                    for (CBuffer& b : made[other]) b.Release();
                });
            a->Release();  // the creator lets go while the workers run
            for (std::thread& t : threads) t.join();
            ASSERT_EQ(destroyed.load(), 0);
            EXPECT_EQ(a->GetRefCount(), 1);
            last.Release();
            ASSERT_EQ(destroyed.load(), 1);
        }
    }
}

}  // namespace

// Chunk allocation and release, and element-storage allocation, each beside
// glibc malloc/free of the same sizes; single-threaded and with 4 threads
// sharing one allocator. Each iteration allocates a batch of 16 and frees it,
// so the figure per item is time / 16.
//
// The fan-out pattern, where one thread takes the records and others give
// them back, is measured apart: one producer hands 112-byte records (or
// chunks of 188 bytes) to 1 or 3 consumers through rings, the consumers free
// them; the figure is records per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

namespace {

// Items per iteration; each benchmark reports iterations times this as items processed, so the
// figure per item is the iteration time divided by 16.
const int kBatch = 16;

// One chunk allocator, created on the first call through a function-local static and kept for the
// whole run; the chunk benchmarks, their 4-thread runs and the hand-off benchmark all share it.
CBasicAllocator* SharedChunkAllocator() {
    static CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    return allocator;
}

// Gives the storage of 32-byte elements when elementSize is 32 and the storage of 112-byte
// elements for any other value. call_once creates the small-blocks allocator and both storages on
// the first call, so the threads of a 4-thread run that arrive together get the same two storages.
CListElementsStorage* SharedStorage(uint32_t elementSize) {
    static std::once_flag once;
    static CListElementsStorage* storages[2];
    std::call_once(once, [] {
        CreateSmallBlocksAllocator();
        for (int i = 0; i < 2; ++i) {
            // Each storage draws its blocks from the global small-blocks allocator, using its data
            // block size and its allocator for list element storages; Init then fixes the element
            // size.
            storages[i] = new CListElementsStorage(DataBlockSize(g_smallBlocksAllocator),
                                                   g_smallBlocksAllocator->GetAllocatorForListElementsStorage(),
                                                   nullptr, 1024);
            storages[i]->Init(i == 0 ? 32 : 112);
        }
    });
    return storages[elementSize == 32 ? 0 : 1];
}

void BM_ChunkAllocRelease(benchmark::State& state) {
    CBasicAllocator* allocator = SharedChunkAllocator();
    uint32_t size = static_cast<uint32_t>(state.range(0));
    // The same 16 buffers are filled and released in every iteration, so no buffer is still held
    // when an iteration ends.
    CBuffer buffers[kBatch];
    for (auto _ : state) {
        for (CBuffer& b : buffers) allocator->AllocBuffer(size, b);
        for (CBuffer& b : buffers) {
            // Uses each pointer before its release so that the compiler keeps the allocation.
            benchmark::DoNotOptimize(b.m_data);
            b.Release();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    void* blocks[kBatch];
    for (auto _ : state) {
        // Same sizes as the chunk benchmark, allocated all at once and then freed in the same
        // order.
        for (void*& p : blocks) p = malloc(size);
        for (void* p : blocks) {
            benchmark::DoNotOptimize(p);
            free(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ElementStorageAllocFree(benchmark::State& state) {
    CListElementsStorage* storage = SharedStorage(static_cast<uint32_t>(state.range(0)));
    void* elements[kBatch];
    for (auto _ : state) {
        for (void*& p : elements) p = storage->Alloc();
        for (void* p : elements) {
            benchmark::DoNotOptimize(p);
            // Free is given this source position as the caller's file and line.
            storage->Free(p, __FILE__, __LINE__);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}


// A ring of one producer and one consumer.
struct SRing {
    // Capacity of the ring. Head and tail are free-running 32-bit counters, and slots are taken
    // modulo kSize; because 1024 divides 2^32, the slot index stays correct when the counters
    // wrap.
    static const uint32_t kSize = 1024;
    void* m_slots[kSize];
    // Head and tail sit on separate 64-byte lines, so the consumer's stores to head and the
    // producer's stores to tail do not contend for one line.
    alignas(64) std::atomic<uint32_t> m_head{0};
    alignas(64) std::atomic<uint32_t> m_tail{0};
    // Called by the producer only. The ring is full when tail minus head is kSize; unsigned
    // subtraction keeps that count right across a wrap, e.g. tail 3 and head 4294966275 give 1024.
    // The acquire on head pairs with Pop's release, so a slot is only overwritten after it has
    // been read, and the release on tail publishes the slot to the consumer.
    bool Push(void* p) {
        uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == kSize) return false;
        m_slots[tail % kSize] = p;
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Called by the consumer only. The ring is empty when head equals tail; the acquire on tail
    // makes the producer's slot write visible before it is read, and the release on head gives the
    // slot back.
    void* Pop() {
        uint32_t head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire)) return nullptr;
        void* p = m_slots[head % kSize];
        m_head.store(head + 1, std::memory_order_release);
        return p;
    }
};

// What the producer hands over: 112-byte records from the element storage, 112-byte malloc blocks,
// or 188-byte chunks from the shared chunk allocator.
enum EHandOffKind { kStorageRecords, kMallocRecords, kChunks };

// range(0) consumers.
template <EHandOffKind kind>
void BM_ProducerToConsumers(benchmark::State& state) {
    const int consumers = static_cast<int>(state.range(0));
    const int64_t perIteration = 65536;
    CListElementsStorage* storage = SharedStorage(112);
    CBasicAllocator* chunks = SharedChunkAllocator();
    std::vector<SRing> rings(static_cast<size_t>(consumers));
    std::atomic<bool> running{true};
    std::atomic<int64_t> consumed{0};
    // kind is a template argument, so each instantiation keeps one branch. Each item is freed by
    // the allocator that made it.
    auto release = [&](void* p) {
        if (kind == kStorageRecords)
            storage->Free(p, __FILE__, __LINE__);
        else if (kind == kMallocRecords)
            free(p);
        else
            chunks->ReleaseChunk(p);
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            SRing& ring = rings[static_cast<size_t>(c)];
            // A consumer checks running only after a failed Pop, so it frees everything in its
            // ring before it leaves.
            for (;;) {
                void* p = ring.Pop();
                if (p != nullptr) {
                    release(p);
                    consumed.fetch_add(1, std::memory_order_relaxed);
                } else if (!running.load(std::memory_order_acquire)) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    int64_t produced = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < perIteration; ++i) {
            void* p;
            if (kind == kStorageRecords) {
                p = storage->Alloc();
            } else if (kind == kMallocRecords) {
                p = malloc(112);
            } else {
                uint8_t* data;
                chunks->AllocChunk(188, &p, &data);
            }
            // Round robin: item i goes to ring i % consumers; with 3 consumers, item 4 goes to
            // ring 1.
            SRing& ring = rings[static_cast<size_t>(i % consumers)];
            while (!ring.Push(p)) std::this_thread::yield();
        }
        // The iteration ends only when every item handed out so far has been freed, so the time
        // includes the consumers' frees as well as the producer's allocations.
        produced += perIteration;
        while (consumed.load(std::memory_order_relaxed) < produced) std::this_thread::yield();
    }
    // Set after the last iteration, when everything has been consumed; the join keeps the rings
    // and counters alive until every thread has stopped.
    running = false;
    for (auto& t : threads) t.join();
    state.SetItemsProcessed(produced);
}

}  // namespace

// Real time, because most of the work runs on the consumer threads, which the main thread's CPU
// time would not include.
BENCHMARK_TEMPLATE(BM_ProducerToConsumers, kStorageRecords)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ProducerToConsumers, kMallocRecords)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ProducerToConsumers, kChunks)->Arg(1)->Arg(3)->UseRealTime();

BENCHMARK(BM_ChunkAllocRelease)->Arg(188)->Arg(1400)->Arg(65536)->UseRealTime();
// Four benchmark threads run the same loop at once on the single shared allocator.
BENCHMARK(BM_ChunkAllocRelease)->Arg(188)->Arg(1400)->Arg(65536)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(188)->Arg(1400)->Arg(65536)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(188)->Arg(1400)->Arg(65536)->Threads(4)->UseRealTime();
// The element sizes of the storage benchmark, for comparison with malloc.
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(112)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(112)->Threads(4)->UseRealTime();
BENCHMARK(BM_ElementStorageAllocFree)->Arg(32)->Arg(112)->UseRealTime();
BENCHMARK(BM_ElementStorageAllocFree)->Arg(32)->Arg(112)->Threads(4)->UseRealTime();

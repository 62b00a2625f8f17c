// Chunk allocation and release, and element-storage allocation, each beside
// glibc malloc/free of the same sizes; single-threaded and with 4 threads
// sharing one allocator. Each iteration allocates a batch of 16 and frees it,
// so the figure per item is time / 16.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

namespace {

const int kBatch = 16;

CBasicAllocator* SharedChunkAllocator() {
    static CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    return allocator;
}

CListElementsStorage* SharedStorage(uint32_t elementSize) {
    static std::once_flag once;
    static CListElementsStorage* storages[2];
    std::call_once(once, [] {
        CreateSmallBlocksAllocator();
        for (int i = 0; i < 2; ++i) {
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
    CBuffer buffers[kBatch];
    for (auto _ : state) {
        for (CBuffer& b : buffers) allocator->AllocBuffer(size, b);
        for (CBuffer& b : buffers) {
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
            storage->Free(p, __FILE__, __LINE__);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_ChunkAllocRelease)->Arg(188)->Arg(1400)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ChunkAllocRelease)->Arg(188)->Arg(1400)->Arg(65536)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(188)->Arg(1400)->Arg(65536)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(188)->Arg(1400)->Arg(65536)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(112)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(32)->Arg(112)->Threads(4)->UseRealTime();
BENCHMARK(BM_ElementStorageAllocFree)->Arg(32)->Arg(112)->UseRealTime();
BENCHMARK(BM_ElementStorageAllocFree)->Arg(32)->Arg(112)->Threads(4)->UseRealTime();

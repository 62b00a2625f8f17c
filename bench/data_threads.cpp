// Data threads: bytes/s of writing 64 KiB units through Write and reading
// them back through a block reader, over 4072-byte blocks of the small-block
// allocator, beside memcpy of the same bytes into one flat buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/CDataThreadObject.h"

namespace {

const size_t kUnit = 65536;
const size_t kPiece = 1500;  // one write: about a network packet

void BM_DataThreadWriteRead(benchmark::State& state)
{
    if (g_smallBlocksAllocator == nullptr && CreateSmallBlocksAllocator() == 0) {
        state.SkipWithError("no small-block allocator");
        return;
    }
    std::vector<uint8_t> source(kUnit, 0x5A), back(kUnit);
    CDataThreadObject thread(0, DataBlockSize(g_smallBlocksAllocator), g_smallBlocksAllocator);
    for (auto _ : state) {
        SDataUnit* unit = nullptr;
        uint8_t* data = nullptr;
        thread.NewBlock(0, &unit, &data);
        for (size_t at = 0; at < kUnit; at += kPiece)
            thread.Write(source.data() + at, at + kPiece <= kUnit ? kPiece : kUnit - at);
        thread.CloseUnit();
        CBlockReader reader;
        reader.Init(&thread, unit);
        reader.Read(back.data(), kUnit);
        benchmark::DoNotOptimize(back.data());
        thread.ReleaseUnit(unit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUnit * 2);
}
BENCHMARK(BM_DataThreadWriteRead);

void BM_MemcpyPeer(benchmark::State& state)
{
    std::vector<uint8_t> source(kUnit, 0x5A), flat(kUnit), back(kUnit);
    for (auto _ : state) {
        for (size_t at = 0; at < kUnit; at += kPiece)
            memcpy(flat.data() + at, source.data() + at, at + kPiece <= kUnit ? kPiece : kUnit - at);
        memcpy(back.data(), flat.data(), kUnit);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUnit * 2);
}
BENCHMARK(BM_MemcpyPeer);

}  // namespace

// FanOut of one chunk to 1, 10, 100 and 1000 consumers on a server's media
// chunk storage. Figures: time per consumer per chunk ("per_consumer", in
// seconds with an SI prefix) and heap allocations made inside FanOut per chunk
// ("allocs_per_chunk"; the producer's data chunk is allocated before and is
// not counted). Consumers are drained outside the timed region every 100
// chunks; two drain cycles warm the storages before timing starts.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "bench/BenchHeapCounter.h"
#include "tests/Engine/MediaStream/MediaTestObjects.h"

std::atomic<int> CFakeMuxer::s_created{0};
std::atomic<int> CFakeMuxer::s_live{0};

namespace {

const int kDrainEvery = 100;  // 4000 ms of chunks: below the queues' 5000 ms

// A consumer whose wake-ups are dropped: the benchmark drains it itself.
class CBenchConsumer : public CStreamIO {
public:
    explicit CBenchConsumer(CServer* server) : CStreamIO(server) {}
    CResult Schedule(int, const SEventData*) override { return CResult(); }
    void Drain()
    {
        while (SMediaChunk* chunk = PopInputChunk())
            ReleaseChunk(chunk);
    }
};

class CBenchProducer : public CStreamIO {
public:
    explicit CBenchProducer(CServer* server) : CStreamIO(server) {}
    CResult Schedule(int, const SEventData*) override { return CResult(); }
};

struct SBenchServer {
    CServer* server = nullptr;
    std::string dir;

    SBenchServer()
    {
        char pattern[] = "/tmp/tavo_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        dir = pattern;
        std::ofstream out(dir + "/tavo-streamer.conf");
        // CLI over loopback UDP (ports nobody listens on), logs in the folder.
        out << "cliUdpCommandPort: 47311\ncliUdpReplyPort: 47312\n"
            << "accessLog: " << dir << "/access.log\nerrorLog: " << dir << "/error.log\n"
            << "vodRootPath: " << dir << "/\nrecRootPath: " << dir << "/\ndownloadRootPath: " << dir << "/\n"
            << "tempRootPath: " << dir << "/\nappConfigPath: " << dir << "/\n";
        out.close();
        server = new CServer();
        g_server = server;
        server->SetConfigPath((dir + "/tavo-streamer.conf").c_str());
        server->Init();
    }
};

SBenchServer& Bench()
{
    static SBenchServer bench;
    return bench;
}

void BM_FanOut(benchmark::State& state)
{
    CServer* server = Bench().server;
    const int consumers = static_cast<int>(state.range(0));
    CBenchProducer* producer = TrackedConstruct<CBenchProducer>(TAVO_HERE, server);
    producer->Bind(nullptr, TrackedConstruct<CFakeContainer>(TAVO_HERE, CONTAINER_RTMP_SERVER), nullptr,
                   CONTAINER_RTMP_SERVER);
    CMediaStream* stream = TrackedConstruct<CMediaStream>(TAVO_HERE, server);
    stream->AddRef();
    stream->SetSource(producer, nullptr, nullptr, "live", "bench", 0, 0);
    CStreamInfo* info = stream->GetStreamInfo();
    std::vector<CBenchConsumer*> sinks;
    for (int i = 0; i < consumers; i++) {
        CBenchConsumer* sink = TrackedConstruct<CBenchConsumer>(TAVO_HERE, server);
        sink->Bind(nullptr, nullptr, nullptr, CONTAINER_RTMP_SERVER);
        sink->AttachToStream(stream, STREAM_IO_OUTPUT);
        producer->AddConsumer(sink, info);
        sinks.push_back(sink);
    }
    CBasicAllocator* data = stream->GetAllocator();
    int64_t time = 0;
    uint64_t allocations = 0;
    int sinceDrain = 0;
    auto fanOut = [&](bool count) {
        SMediaChunk* chunk = server->AllocMediaChunk();
        data->AllocBuffer(1200, chunk->m_buffer);
        chunk->m_kind = MEDIA_CHUNK_VIDEO;
        chunk->m_flags = SMediaChunk::kFlagKeyFrame;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = (time += 40);
        const uint64_t before = g_heapAllocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(producer->FanOut(chunk));
        if (count)
            allocations += g_heapAllocations.load(std::memory_order_relaxed) - before;
        if (++sinceDrain == kDrainEvery) {
            sinceDrain = 0;
            time += 2000;  // a new accounting run after each drain
            return true;
        }
        return false;
    };
    for (int i = 0; i < 2 * kDrainEvery; i++)
        if (fanOut(false))
            for (CBenchConsumer* sink : sinks)
                sink->Drain();
    for (auto _ : state) {
        if (fanOut(true)) {
            state.PauseTiming();
            for (CBenchConsumer* sink : sinks)
                sink->Drain();
            state.ResumeTiming();
        }
    }
    state.counters["per_consumer"] = benchmark::Counter(static_cast<double>(state.iterations()) * consumers,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_chunk"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    for (CBenchConsumer* sink : sinks) {
        sink->Drain();
        sink->UnlinkAll();
        sink->ReleaseStream();
        sink->Release();
    }
    info->Release();
    stream->RemoveStreamIO(producer);
    producer->UnlinkAll();
    producer->ReleaseStream();
    producer->Release();
    stream->Release();
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

// The pre-event buffer of an event recorder fed a 2 Mbit/s 25 fps H.264 +
// 128 kbit/s AAC live source (eventBeforeMs 4000: kept 6999 ms while
// buffering). Figures: "held_per_media" (bytes of media data the buffer keeps
// referenced, over the media bytes of the time it covers; goal at most 1.1:
// chunks are held by reference, never copied) and "allocs_per_chunk" (heap
// allocations made while a chunk goes in and the oldest ones leave; the
// producer's own data chunk is allocated before and not counted; goal 0).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/Server/CServer.h"
#include "Engine/Vod/CEventStreamIO.h"
#include "bench/BenchHeapCounter.h"
#include "tests/Engine/MediaStream/MediaTestObjects.h"

std::atomic<int> CFakeMuxer::s_created{0};
std::atomic<int> CFakeMuxer::s_live{0};

namespace {

const int64_t kBeforeMs = 4000;
const uint32_t kVideoBytes = 10000;  // 25 a second: 2 Mbit/s
const uint32_t kAudioBytes = 372;    // 1024 samples at 44.1 kHz: 128 kbit/s

class CBenchProducer : public CStreamIO {
public:
    explicit CBenchProducer(CServer* server) : CStreamIO(server) {}
    CResult Schedule(int, const SEventData*) override { return CResult(); }
};

CServer* BenchServer()
{
    static CServer* server = [] {
        char pattern[] = "/tmp/tavo_bench_XXXXXX";
        const std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        std::ofstream out(dir + "/tavo-streamer.conf");
        out << "cliUdpCommandPort: 47321\ncliUdpReplyPort: 47322\n"
            << "accessLog: " << dir << "/access.log\nerrorLog: " << dir << "/error.log\n"
            << "vodRootPath: " << dir << "/\nrecRootPath: " << dir << "/\ndownloadRootPath: " << dir << "/\n"
            << "tempRootPath: " << dir << "/\nappConfigPath: " << dir << "/\n";
        out.close();
        CServer* s = new CServer();
        g_server = s;
        s->SetConfigPath((dir + "/tavo-streamer.conf").c_str());
        s->Init();
        return s;
    }();
    return server;
}

void BM_EventPrebuffer(benchmark::State& state)
{
    CServer* server = BenchServer();
    CBenchProducer* producer = TrackedConstruct<CBenchProducer>(TAVO_HERE, server);
    producer->Bind(nullptr, TrackedConstruct<CFakeContainer>(TAVO_HERE, CONTAINER_RTMP_SERVER), nullptr,
                   CONTAINER_RTMP_SERVER);
    CMediaStream* stream = TrackedConstruct<CMediaStream>(TAVO_HERE, server);
    stream->AddRef();
    stream->SetSource(producer, nullptr, nullptr, "live", "bench", 0, 0);
    CStreamInfo* info = stream->GetStreamInfo();
    CBasicAllocator* data = stream->GetAllocator();
    CPrebuffer buffer(static_cast<IMediaChunkAllocator*>(server), info,
                      static_cast<uint64_t>(kBeforeMs + CEventStreamIO::kIdleExtraMs));
    // Interleaved as a source delivers them: a picture every 40 ms, an
    // audio frame every 23.2 ms.
    int64_t videoAt = 0, audioAt = 0;
    uint64_t allocations = 0, chunks = 0;
    auto next = [&](bool count) {
        const bool video = videoAt <= audioAt;
        SMediaChunk* chunk = server->AllocMediaChunk();
        data->AllocBuffer(video ? kVideoBytes : kAudioBytes, chunk->m_buffer);
        chunk->m_kind = video ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
        chunk->m_trackIndex = video ? 0 : 1;
        chunk->m_flags = !video || videoAt % 2000 == 0 ? SMediaChunk::kFlagKeyFrame : 0;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = video ? videoAt : audioAt;
        if (video)
            videoAt += 40;
        else
            audioAt = audioAt + 23;
        const uint64_t before = g_heapAllocations.load(std::memory_order_relaxed);
        buffer.Add(*chunk);
        ReleaseMediaChunk(chunk, static_cast<IMediaChunkAllocator*>(server));
        if (count) {
            allocations += g_heapAllocations.load(std::memory_order_relaxed) - before;
            chunks++;
        }
    };
    // Fill the buffer once (and warm the storages) before timing.
    while (videoAt < 2 * (kBeforeMs + CEventStreamIO::kIdleExtraMs))
        next(false);
    for (auto _ : state)
        next(true);
    // What the buffer keeps referenced against the media of its span.
    uint64_t held = 0;
    std::vector<SMediaChunk*> out;
    while (SMediaChunk* chunk = buffer.PopFront())
        out.push_back(chunk);
    for (SMediaChunk* chunk : out) {
        held += chunk->m_buffer.m_size;
        ReleaseMediaChunk(chunk, static_cast<IMediaChunkAllocator*>(server));
    }
    const double span = (out.empty() ? 0.0 : 1.0) * static_cast<double>(buffer.GetMaxDuration()) / 1000.0;
    const double mediaPerSecond = 25.0 * kVideoBytes + 1000.0 / 23.0 * kAudioBytes;
    state.counters["held_per_media"] = span > 0 ? static_cast<double>(held) / (span * mediaPerSecond) : 0;
    state.counters["allocs_per_chunk"] = chunks > 0 ? static_cast<double>(allocations) / chunks : 0;
    info->Release();
    stream->RemoveStreamIO(producer);
    producer->UnlinkAll();
    producer->ReleaseStream();
    producer->Release();
    stream->Release();
}

}  // namespace

BENCHMARK(BM_EventPrebuffer);

// The HLS segmenter: a minute of 320x240 25 fps H.264 (1 s GOP) + AAC
// (made by Debian's ffmpeg at the first run, kept on tmpfs) through the live
// HLS muxer with 2 s segments, chunks in memory as a source hands them on;
// segments are released as they come. Beside it, `ffmpeg -c copy -f hls`
// of the same streams, its CPU time taken from the children's rusage.
// Counters: ns per TS packet and per segment, heap allocations per frame
// (blocks apart), 512 KiB blocks taken, payload bytes written into packets
// per input byte (each byte is copied once, from the chunk into its packet;
// ADTS headers and in-band parameter sets add a little), and the CPU ratio
// to ffmpeg (goal <= 1).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/HLS/CHlsMuxer.h"
#include "tests/Library/MPEG2TS/TsChecker.h"
#include "tests/Library/MPEG2TS/TsTestMedia.h"

namespace
{
const char* const kDir = "/dev/shm/tavo-bench-hls-60s";

std::atomic<uint64_t> g_news(0);

// Blocks are counted apart from the other heap allocations.
class CCountingAllocator : public CBasicAllocator
{
public:
    CCountingAllocator() : CBasicAllocator(nullptr) {}
    int AllocChunk(uint32_t size, void** chunk, uint8_t** data) override
    {
        ++blocks;
        return CBasicAllocator::AllocChunk(size, chunk, data);
    }
    uint64_t blocks = 0;
};

// The server's record storage hands out records without the heap.
class CRecordStorage : public IMediaChunkAllocator
{
public:
    CRecordStorage() { m_previous = SetMediaChunkAllocator(this); }
    ~CRecordStorage() { SetMediaChunkAllocator(m_previous); }
    SMediaChunk* AllocMediaChunk() override
    {
        m_record = SMediaChunk();
        return &m_record;
    }
    void FreeMediaChunk(SMediaChunk*) override {}

private:
    SMediaChunk m_record;
    IMediaChunkAllocator* m_previous;
};

double ChildCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

bool MakeMedia()
{
    const std::string dir = kDir;
    if (system(("test -s " + dir + "/video.avc -a -s " + dir + "/audio.aac").c_str()) == 0)
        return true;
    const std::string make =
        "mkdir -p " + dir + " && cd " + dir +
        " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 60 -c:v libx264 -profile:v "
        "baseline -bf 0 -g 25 -b:v 300k -pix_fmt yuv420p -x264-params repeat-headers=1:aud=1 -f mp4 video.mp4"
        " && ffmpeg -nostdin -v error -y -i video.mp4 -c:v copy -f rawvideo video.avc"
        " && ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -c:a aac -b:a 64k "
        "-f adts audio.aac";
    return system(make.c_str()) == 0;
}

// PES payload bytes of the video and audio packets.
uint64_t PayloadBytes(const SHlsSegment* s)
{
    uint64_t bytes = 0;
    for (const SHlsSegmentElement* e = s->first; e != nullptr; e = e->next)
    {
        for (uint32_t at = 0; at + 188 <= e->used; at += 188)
        {
            const uint8_t* p = e->Data() + at;
            const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
            if (pid != 0x12 && pid != 0x13)
                continue;
            uint32_t offset = TsCheck::PayloadOffset(p);
            if (offset == 0)
                continue;
            if (p[1] & 0x40)
                offset += 9 + p[offset + 8];
            bytes += 188 - offset;
        }
    }
    return bytes;
}

void BM_HlsSegment(benchmark::State& state)
{
    if (!MakeMedia())
    {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    const TsTest::SMedia media = TsTest::LoadCustomSource(kDir);
    uint64_t inputBytes = 0;
    uint32_t frames = 0;
    for (const TsTest::SFrame& f : media.frames)
    {
        inputBytes += f.data.size();
        ++frames;
    }
    CRecordStorage records;
    CCountingAllocator* allocator = new CCountingAllocator();
    CMediaContentInfoSource* info = TsTest::MakeInfo(media, true, true);
    SMuxerParams params{};
    params.settings.hlsMuxAacAudioInToAdts = 1;
    params.settings.hlsLiveMaxSegmentLengthSec = 2;
    params.settings.hlsLiveGopsPerSegment = 2;

    uint64_t packets = 0, segments = 0, written = 0, news = 0, blocks = 0, runs = 0;
    double cpu = 0;
    for (auto _ : state)
    {
        IMuxer* muxer = CreateHlsMuxer(CONTAINER_HLS_SINK_LIVE, *info, *allocator, params);
        if (muxer == nullptr)
        {
            state.SkipWithError("no muxer");
            break;
        }
        const uint64_t newsBefore = g_news.load();
        const uint64_t blocksBefore = allocator->blocks;
        const double start = CpuSeconds();
        for (const TsTest::SFrame& f : media.frames)
        {
            SMediaChunk chunk = TsTest::ChunkOf(f, f.video ? 0 : 1);
            CResult result;
            muxer->Mux(chunk, result);
            if (SMediaChunk* out = MediaChunkResultPeek(result))
            {
                const SHlsSegment* s = HlsSegmentOfChunk(*out);
                state.PauseTiming();
                packets += s->GetSize() / 188;
                written += PayloadBytes(s);
                ++segments;
                state.ResumeTiming();
            }
            result.m_buffer.Release();
        }
        cpu += CpuSeconds() - start;
        news += g_news.load() - newsBefore;
        blocks += allocator->blocks - blocksBefore;
        ++runs;
        muxer->Release();
    }
    info->Release();
    allocator->Release();
    if (runs == 0 || packets == 0)
        return;

    // ffmpeg on the same streams.
    const std::string dir = kDir;
    const double before = ChildCpuSeconds();
    const int rc = system(("cd " + dir + " && rm -rf hls && mkdir hls && ffmpeg -nostdin -v error -y -i video.mp4 "
                           "-i audio.aac -map 0:v -map 1:a -c copy -f hls -hls_time 2 -hls_list_size 0 "
                           "hls/index.m3u8")
                              .c_str());
    const double ffmpegCpu = ChildCpuSeconds() - before;

    state.counters["ns_per_packet"] = cpu * 1e9 / double(packets);
    state.counters["ns_per_segment"] = cpu * 1e9 / double(segments);
    state.counters["heap_allocs_per_frame"] = double(news) / double(runs * frames);
    state.counters["blocks_per_run"] = double(blocks) / double(runs);
    state.counters["payload_bytes_per_input_byte"] = double(written) / double(runs * inputBytes);
    state.counters["cpu_ms_ours"] = cpu * 1000 / double(runs);
    if (rc == 0 && ffmpegCpu > 0)
    {
        state.counters["cpu_ms_ffmpeg"] = ffmpegCpu * 1000;
        state.counters["ratio_to_ffmpeg"] = (cpu / double(runs)) / ffmpegCpu;
    }
}
BENCHMARK(BM_HlsSegment)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

// Every heap allocation of the process passes here while the bench runs
// (all forms over malloc and free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    ++g_news;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    ++g_news;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    ++g_news;
    return malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    ++g_news;
    return malloc(size ? size : 1);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}

// The file source's read path: a 60 s H.264 (B-frames, 2 s GOP) + AAC file
// made by Debian's ffmpeg, read to the end chunk by chunk through the MP4
// file source (packet buffers from the write allocator, chunk records from a
// plain record store), against ffmpeg's own remux of the same file
// ("-c copy -f null"). Counters: ns per packet of each and their ratio
// (goal: the source at most ffmpeg's cost per packet). A second benchmark
// gives a seek into the middle and the first packet after it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/MP4/CMP4Source.h"

namespace
{
// Chunk record store on plain new and delete; SSetup installs it as the global media chunk
// allocator.
class CRecords : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

const std::string& ClipPath()
{
    // The clip is made once per process and cached here; an empty path means ffmpeg failed, so the
    // next call tries again. The name includes the process id.
    static std::string path;
    if (path.empty())
    {
        path = "/tmp/bench_mp4_source_" + std::to_string(getpid()) + ".mp4";
        // 60 s of test video at 640x360 and 25 fps, with a GOP of 50 and two B-frames, plus a 48
        // kHz sine as AAC; stdin from /dev/null keeps ffmpeg off the terminal.
        std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                              "sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset ultrafast -g 50 "
                              "-bf 2 -c:a aac '" + path + "' </dev/null";
        if (system(command.c_str()) != 0) path.clear();
    }
    return path;
}

// Binds library setup to a scope. The constructor initializes the MMF API, installs the records
// store as the chunk allocator and creates two basic allocators; the destructor releases them,
// restores the previous chunk allocator and then shuts the API down, in reverse order.
struct SSetup
{
    SSetup()
    {
        MMFApiInitialize();
        previous = SetMediaChunkAllocator(&records);
        write = ::CBasicAllocator::Create(nullptr);
        chunks = ::CBasicAllocator::Create(nullptr);
    }
    ~SSetup()
    {
        write->Release();
        chunks->Release();
        SetMediaChunkAllocator(previous);
        MMFApiDeinitialize();
    }
    CRecords records;
    IMediaChunkAllocator* previous;
    ::CBasicAllocator* write;
    ::CBasicAllocator* chunks;
};

// Reads until ReadNextChunk returns a nonzero code. Each chunk is taken from the result and
// released at once to the current global chunk allocator, so the result is the number of chunks
// read.
uint64_t ReadToEnd(CMP4Source& source)
{
    uint64_t packets = 0;
    for (;;)
    {
        CResult read = source.ReadNextChunk();
        if (read.m_code != 0) break;
        ReleaseMediaChunk(MediaChunkResultTake(read), GetMediaChunkAllocator());
        ++packets;
    }
    return packets;
}

// Times one ffmpeg remux, process start included, and divides by the source's packet count; it
// returns 0 if ffmpeg fails or no packets were read, which also makes the ratio counter 0.
double FfmpegNsPerPacket(const std::string& path, uint64_t packets)
{
    const auto start = std::chrono::steady_clock::now();
    std::string command = "ffmpeg -v error -i '" + path + "' -c copy -f null - </dev/null";
    if (system(command.c_str()) != 0 || packets == 0) return 0;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(packets);
}

void BM_Mp4SourceReadWholeFile(benchmark::State& state)
{
    const std::string& path = ClipPath();
    if (path.empty())
    {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    SSetup setup;
    uint64_t packets = 0;
    double ns = 0;
    for (auto _ : state)
    {
        // The time also covers building the source, opening the file and preparing the streams.
        const auto start = std::chrono::steady_clock::now();
        CMP4Source source;
        source.SetAllocators(setup.write, setup.chunks);
        if (source.OpenFile(path.c_str()).m_code != 0 ||
            source.PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER).m_code != 0)
        {
            state.SkipWithError("open failed");
            return;
        }
        packets = ReadToEnd(source);
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    // ns is the total over all iterations: e.g. 5 runs totalling 500 ms, with 2500 packets in a
    // run, give 40000 ns per packet.
    const double ours = packets != 0 ? ns / static_cast<double>(state.iterations()) / static_cast<double>(packets) : 0;
    const double ffmpeg = FfmpegNsPerPacket(path, packets);
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["ns_per_packet"] = ours;
    state.counters["ffmpeg_ns_per_packet"] = ffmpeg;
    state.counters["ratio"] = ffmpeg > 0 ? ours / ffmpeg : 0;
}
// Exactly five iterations, since each one reads the whole file.
BENCHMARK(BM_Mp4SourceReadWholeFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Mp4SourceSeekAndRead(benchmark::State& state)
{
    const std::string& path = ClipPath();
    if (path.empty())
    {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    SSetup setup;
    CMP4Source source;
    source.SetAllocators(setup.write, setup.chunks);
    if (source.OpenFile(path.c_str()).m_code != 0 ||
        source.PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER).m_code != 0)
    {
        state.SkipWithError("open failed");
        return;
    }
    // Seek targets step by 7919 modulo 59000, so they stay below 59000 and move across the file:
    // 7919, 15838 and on, then 63352 wraps to 4352.
    uint32_t at = 0;
    for (auto _ : state)
    {
        SContainerEvent seek;
        ContainerEventInit(seek);
        seek.kind = KindWord(EContainerEvent::kSeek);
        seek.values[0] = (at = (at + 7919) % 59000);
        benchmark::DoNotOptimize(source.HandleContainerEvent(seek).m_code);
        // The first packet after the seek is read and released at once.
        CResult read = source.ReadNextChunk();
        ReleaseMediaChunk(MediaChunkResultTake(read), GetMediaChunkAllocator());
    }
}
BENCHMARK(BM_Mp4SourceSeekAndRead)->Unit(benchmark::kMicrosecond);
} // namespace

// The live DASH muxer: Mux over the chunks of a 60 s 1280x720 25 fps
// H.264 + AAC FLV (made by Debian's ffmpeg at the first run, kept on tmpfs,
// the same file as bench_fmp4_write), chunks in memory as a source hands
// them on, default settings (2 s segments at the 2 s key frames). Output
// chunks are released as they come (the sink's one copy into its answer is
// not counted). Beside it, `ffmpeg -c copy -f dash` of the same file, its
// CPU time taken from the children's rusage. Counters: CPU ms per second
// of media for both and their ratio (goal <= 0.5).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchFlvClip.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
const char* const kDashOut = "/dev/shm/tavo-bench-dash-live-ffmpeg";

class CHeapChunks : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

void NoFree(void*, uintptr_t) {}

double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// ffmpeg's CPU seconds for one `-c copy -f dash` of the file; < 0 on failure.
double FfmpegDashCpu()
{
    const std::string clean = std::string("rm -rf ") + kDashOut;
    if (system((clean + " && mkdir -p " + kDashOut).c_str()) != 0) return -1;
    const double before = ChildrenCpuSeconds();
    const int rc = system((std::string("ffmpeg -v error -y -i ") + BenchClip::kFlvPath +
                           " -c copy -f dash -seg_duration 2 -use_template 1 -use_timeline 0 " + kDashOut + "/m.mpd")
                              .c_str());
    const double cpu = ChildrenCpuSeconds() - before;
    if (system(clean.c_str()) != 0 || rc != 0) return -1;
    return cpu;
}

void BM_DashLiveMux(benchmark::State& state)
{
    const BenchClip::SClip& clip = BenchClip::Clip60s();
    if (clip.packets.empty() || clip.avcC.empty() || clip.asc.empty())
    {
        state.SkipWithError("no clip (ffmpeg with libx264 needed)");
        return;
    }
    CreateSmallBlocksAllocator();
    int context = 0;
    if (InitContainerLibrary(&context) != 1)
    {
        state.SkipWithError("library start-up failed");
        return;
    }
    CHeapChunks records;
    IMediaChunkAllocator* previous = SetMediaChunkAllocator(&records);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* table = BenchClip::ClipContentInfo(clip);
    SMuxerParams params{};
    params.settings.dashLiveSegmentMinLengthMs = 900;
    params.settings.dashLiveVideoFrameMaxDurationMs = 500;

    const double media = clip.lastVideoDts / 1000.0 + 0.04;
    double cpu = 0;
    uint64_t segments = 0;
    for (auto _ : state)
    {
        const double start = BenchClip::CpuSeconds();
        IMuxer* muxer = CreateDashMuxer(*table, *allocator, params);
        if (muxer == nullptr)
        {
            state.SkipWithError("no muxer");
            break;
        }
        for (const BenchClip::SPacket& p : clip.packets)
        {
            SMediaChunk chunk{};
            chunk.m_kind = p.stream == 0 ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
            chunk.m_trackIndex = p.stream;
            chunk.m_flags = p.key ? SMediaChunk::kFlagKeyFrame : 0;
            chunk.m_decodeTimeMs = static_cast<int64_t>(p.dts);
            chunk.m_timestampMs = static_cast<int64_t>(p.pts);
            chunk.m_buffer.InitExternal(const_cast<uint8_t*>(p.bytes.data()), static_cast<uint32_t>(p.bytes.size()),
                                        &NoFree, 0);
            CResult result;
            muxer->Mux(chunk, result);
            if (SMediaChunk* out = MediaChunkResultTake(result))
            {
                ++segments;
                ReleaseMediaChunk(out, &records);
            }
        }
        SMediaChunk end{};
        end.m_kind = MEDIA_CHUNK_END_OF_RANGE;
        CResult result;
        muxer->Mux(end, result);
        if (SMediaChunk* out = MediaChunkResultTake(result))
            ReleaseMediaChunk(out, &records);
        MuxerRelease(muxer);
        cpu += BenchClip::CpuSeconds() - start;
    }
    table->Release();
    allocator->Release();
    SetMediaChunkAllocator(previous);
    ShutdownContainerLibrary();
    DestroySmallBlocksAllocator();
    const double ours = cpu * 1000.0 / media / state.iterations();
    const double ffmpeg = FfmpegDashCpu() * 1000.0 / media;
    state.counters["cpu_ms_per_media_s"] = ours;
    state.counters["ffmpeg_cpu_ms_per_media_s"] = ffmpeg;
    state.counters["ratio"] = ffmpeg > 0 ? ours / ffmpeg : -1;
    state.counters["segments_per_run"] = static_cast<double>(segments) / state.iterations();
}
BENCHMARK(BM_DashLiveMux)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

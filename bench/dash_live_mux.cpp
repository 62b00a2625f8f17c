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
#include <ctime>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
const char* const kFlv = "/dev/shm/tavo-bench-fmp4-60s.flv";
const char* const kDashOut = "/dev/shm/tavo-bench-dash-live-ffmpeg";

struct SPacket
{
    int64_t dts;
    int64_t pts;
    bool key;
    uint32_t stream;
    std::vector<uint8_t> bytes;
};

struct SClip
{
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> asc;
    std::vector<SPacket> packets;  // in file order: stream 0 video, 1 audio
    int64_t lastVideoDts = 0;
};

// The FLV's H.264 and AAC tags; lengths are checked against what is left.
SClip ReadClip()
{
    SClip clip;
    FILE* f = fopen(kFlv, "rb");
    if (f == nullptr) return clip;
    std::vector<uint8_t> d;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) d.insert(d.end(), buffer, buffer + n);
    fclose(f);
    if (d.size() < 13) return clip;
    size_t at = (static_cast<size_t>(d[5]) << 24 | d[6] << 16 | d[7] << 8 | d[8]) + 4;
    while (at + 11 <= d.size())
    {
        const size_t length = static_cast<size_t>(d[at + 1]) << 16 | d[at + 2] << 8 | d[at + 3];
        const int64_t time = (static_cast<int64_t>(d[at + 7]) << 24) | d[at + 4] << 16 | d[at + 5] << 8 | d[at + 6];
        const size_t body = at + 11;
        if (body + length + 4 > d.size()) break;
        const uint8_t* p = d.data() + body;
        if (d[at] == 9 && length >= 5 && (p[0] & 0x0F) == 7)
        {
            int32_t cts = p[2] << 16 | p[3] << 8 | p[4];
            if ((cts & 0x800000) != 0) cts -= 0x1000000;
            if (p[1] == 0)
                clip.avcC.assign(p + 5, p + length);
            else
            {
                clip.packets.push_back({time, time + cts, (p[0] >> 4) == 1, 0, std::vector<uint8_t>(p + 5, p + length)});
                clip.lastVideoDts = time;
            }
        }
        if (d[at] == 8 && length >= 2 && (p[0] >> 4) == 10)
        {
            if (p[1] == 0) clip.asc.assign(p + 2, p + length);
            else clip.packets.push_back({time, time, true, 1, std::vector<uint8_t>(p + 2, p + length)});
        }
        at = body + length + 4;
    }
    return clip;
}

const SClip& Clip()
{
    static const SClip clip = [] {
        FILE* f = fopen(kFlv, "rb");
        if (f != nullptr) fclose(f);
        else if (system("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
                        "-i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 "
                        "-c:a aac -b:a 128k -f flv /dev/shm/tavo-bench-fmp4-60s.flv") != 0)
            return SClip{};
        return ReadClip();
    }();
    return clip;
}

class CHeapChunks : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

void NoFree(void*, uintptr_t) {}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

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
    const int rc = system((std::string("ffmpeg -v error -y -i ") + kFlv +
                           " -c copy -f dash -seg_duration 2 -use_template 1 -use_timeline 0 " + kDashOut + "/m.mpd")
                              .c_str());
    const double cpu = ChildrenCpuSeconds() - before;
    if (system(clean.c_str()) != 0 || rc != 0) return -1;
    return cpu;
}

void BM_DashLiveMux(benchmark::State& state)
{
    const SClip& clip = Clip();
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
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream v{};
    v.mediaType = MEDIA_TYPE_VIDEO;
    v.codec = VIDEO_CODEC_H264;
    v.width = 1280;
    v.height = 720;
    v.extradata = const_cast<uint8_t*>(clip.avcC.data());
    v.extradataSize = static_cast<uint32_t>(clip.avcC.size());
    SContentAudioStream a{};
    a.mediaType = MEDIA_TYPE_AUDIO;
    a.codec = AUDIO_CODEC_AAC;
    a.sampleRate = 48000;
    a.channels = 1;
    a.sampleSize = 16;
    a.extradata = const_cast<uint8_t*>(clip.asc.data());
    a.extradataSize = static_cast<uint32_t>(clip.asc.size());
    table->AddStream(v, true);
    table->AddStream(a, true);
    SMuxerParams params{};
    params.settings.dashLiveSegmentMinLengthMs = 900;
    params.settings.dashLiveVideoFrameMaxDurationMs = 500;

    const double media = clip.lastVideoDts / 1000.0 + 0.04;
    double cpu = 0;
    uint64_t segments = 0;
    for (auto _ : state)
    {
        const double start = CpuSeconds();
        IMuxer* muxer = CreateDashMuxer(*table, *allocator, params);
        if (muxer == nullptr)
        {
            state.SkipWithError("no muxer");
            break;
        }
        for (const SPacket& p : clip.packets)
        {
            SMediaChunk chunk{};
            chunk.m_kind = p.stream == 0 ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
            chunk.m_trackIndex = p.stream;
            chunk.m_flags = p.key ? SMediaChunk::kFlagKeyFrame : 0;
            chunk.m_decodeTimeMs = p.dts;
            chunk.m_timestampMs = p.pts;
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
        cpu += CpuSeconds() - start;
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

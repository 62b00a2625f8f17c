// Every DASH VOD segment of a 60 s 1280x720 25 fps H.264 + AAC MP4 file
// (made by Debian's ffmpeg at the first run, kept on tmpfs): the file opened
// and planned by the MP4 source, then each stream's header and every segment
// asked for, read and written by the DASH VOD muxer, beside
// `ffmpeg -c copy -f dash` of the same file (the child's CPU from its
// rusage). Counters: CPU ms per second of media of each, and their ratio
// (the goal is at most 0.5).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace
{
const char* const kPath = "/dev/shm/tavo-bench-dash-vod-60s.mp4";
const double kMediaSeconds = 60.0;

bool MakeFile()
{
    if (access(kPath, R_OK) == 0)
        return true;
    const std::string make = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
                                         "-i sine=frequency=440:sample_rate=48000 -t 60 -pix_fmt yuv420p "
                                         "-c:v libx264 -preset ultrafast -g 50 -bf 2 -c:a aac ") +
                             kPath;
    return system(make.c_str()) == 0;
}

double CpuSeconds()
{
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

class CHeapChunks : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

// One request through source and muxer: the bytes of the package made.
uint64_t Produce(CMP4Source& source, CDashMuxerVod& muxer, uint32_t stream, uint32_t number)
{
    SContainerEvent request;
    ContainerEventInit(request);
    request.kind = KindWord(EContainerEvent::kDashSegment);
    SetSegmentRequest(request, SSegmentRequest{0, 10, static_cast<int32_t>(stream), number});
    CResult answer = source.HandleContainerEvent(request);
    answer.m_buffer.Release();
    if (answer.m_code != 0)
        return 0;
    muxer.QueueDashSegment(stream, number);
    for (;;) {
        CResult read = source.ReadNextChunk();
        if (read.m_code == 7)
            continue;
        SMediaChunk* chunk = read.m_code == 0 ? MediaChunkResultTake(read) : nullptr;
        read.m_buffer.Release();
        if (chunk == nullptr)
            return 0;
        CResult muxed;
        muxer.Mux(*chunk, muxed);
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        if (SMediaChunk* out = MediaChunkResultTake(muxed)) {
            const uint64_t size = out->m_buffer.m_size;
            ReleaseMediaChunk(out, GetMediaChunkAllocator());
            return size;
        }
        muxed.m_buffer.Release();
    }
}

// Opens and plans the file, then makes every header and segment; the bytes
// made, 0 on failure.
uint64_t AllSegments(CBasicAllocator* allocator)
{
    CMP4Source source;
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    source.SetSettings(settings);
    source.SetAllocators(allocator, allocator);
    if (source.OpenFile(kPath).m_code != 0 ||
        source.PrepareStreams(nullptr, nullptr, CONTAINER_DASH_SINK_VOD).m_code != 0)
        return 0;
    CDASHVodList* list = source.GetDashVodList();
    CStreamInfo* info = source.GetStreamInfo();
    SMuxerParams params{};
    params.settings = settings;
    IMuxer* made = info != nullptr ? CreateDashMuxerVod(*info, *allocator, params) : nullptr;
    CDashMuxerVod* muxer = static_cast<CDashMuxerVod*>(made);
    uint64_t bytes = 0;
    for (uint32_t stream = 0; muxer != nullptr && stream < list->GetStreamsNumber(); ++stream) {
        const uint32_t count = list->GetSegmentsNumber(stream);
        bytes += Produce(source, *muxer, stream, count);
        for (uint32_t number = 0; number < count; ++number)
            bytes += Produce(source, *muxer, stream, number);
    }
    MuxerRelease(made);
    if (info != nullptr)
        info->Release();
    return muxer != nullptr ? bytes : 0;
}

// CPU seconds of `ffmpeg -i file -c copy -f dash dir/out.mpd` (its rusage);
// -1 when it fails.
double FfmpegDashSeconds(const std::string& out)
{
    const pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", kPath, "-c", "copy", "-f", "dash",
               out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_DashVodSegments(benchmark::State& state)
{
    char dir[] = "/tmp/tavo-bench-dashvod-XXXXXX";
    if (!MakeFile() || mkdtemp(dir) == nullptr || InitContainerLibrary(nullptr) != 1) {
        state.SkipWithError("no fixture (ffmpeg with libx264 needed) or library start-up failed");
        return;
    }
    static CHeapChunks chunks;
    IMediaChunkAllocator* previous = SetMediaChunkAllocator(&chunks);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    const std::string theirs = std::string(dir) + "/out.mpd";
    double cpu = 0;
    double ffmpeg = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const double start = CpuSeconds();
        bytes = AllSegments(allocator);
        cpu += CpuSeconds() - start;
        if (bytes == 0) {
            state.SkipWithError("segments failed");
            break;
        }
        state.PauseTiming();
        const double copy = FfmpegDashSeconds(theirs);
        state.ResumeTiming();
        if (copy < 0) {
            state.SkipWithError("ffmpeg -f dash failed");
            break;
        }
        ffmpeg += copy;
    }
    allocator->Release();
    SetMediaChunkAllocator(previous);
    ShutdownContainerLibrary();
    system((std::string("rm -rf ") + dir).c_str());
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["cpu_ms_per_media_s"] = cpu * 1000.0 / kMediaSeconds / n;
    state.counters["ffmpeg_cpu_ms_per_media_s"] = ffmpeg * 1000.0 / kMediaSeconds / n;
    state.counters["ratio_to_ffmpeg_dash"] = ffmpeg > 0 ? cpu / ffmpeg : 0;
}
BENCHMARK(BM_DashVodSegments)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

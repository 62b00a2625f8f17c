// The recording path of record-mp4: a 60 s 1280x720 25 fps H.264 + AAC FLV
// (made by Debian's ffmpeg at the first run, kept on tmpfs) held in memory
// as media chunks and written through CMP4Sink into a file in a temporary
// directory, beside `ffmpeg -i fixture.flv -c copy -f mp4` of the same
// fixture (the child's CPU from its rusage). Counters: CPU ms per second of
// media of each, and their ratio (the goal is at most 0.5).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/BenchFlvClip.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
using BenchClip::CpuSeconds;
using BenchClip::kFlvPath;
using BenchClip::SClip;
using BenchClip::SPacket;

// The chunk data stays the clip's: the sink's release of it frees nothing.
void KeepData(void*, uintptr_t) {}

// One recording of the clip into path; false at the first refusal.
bool Record(const SClip& clip, const std::string& path)
{
    CMediaContentInfoSource* table = BenchClip::ClipContentInfo(clip);
    CMP4Sink* sink = TrackedConstruct<CMP4Sink>(TAVO_HERE);
    bool ok = sink->SetContentInfo(table).m_code == 0 && sink->OpenFile(path.c_str()).m_code == 0;
    table->Release();
    for (size_t i = 0; ok && i < clip.packets.size(); ++i)
    {
        const SPacket& p = clip.packets[i];
        if (p.bytes.empty())
            continue;  // the end-of-sequence tag: no chunk
        SMediaChunk chunk{};
        chunk.m_trackIndex = p.stream;
        chunk.m_kind = p.stream == 0 ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
        chunk.m_decodeTimeMs = static_cast<int64_t>(p.dts);
        chunk.m_timestampMs = static_cast<int64_t>(p.pts);
        chunk.m_flags = p.key ? SMediaChunk::kFlagKeyFrame : 0;
        chunk.m_buffer.InitExternal(const_cast<uint8_t*>(p.bytes.data()), static_cast<uint32_t>(p.bytes.size()),
                                    &KeepData, 0);
        ok = sink->write(chunk).m_code == 0;
    }
    ok = sink->Notify(0).m_code == 0 && ok;
    DeleteMediaContainer(sink);
    return ok;
}

// CPU seconds of `ffmpeg -i fixture -c copy -f mp4 out` (its rusage); -1
// when it fails.
double FfmpegCopySeconds(const std::string& out)
{
    const pid_t child = fork();
    if (child == 0)
    {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", kFlvPath, "-c", "copy", "-f", "mp4",
               out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RecordMp4(benchmark::State& state)
{
    const SClip& clip = BenchClip::Clip60s();
    if (clip.packets.empty() || clip.asc.empty())
    {
        state.SkipWithError("no fixture (ffmpeg with libx264 needed)");
        return;
    }
    char dir[] = "/tmp/tavo-bench-record-XXXXXX";
    if (mkdtemp(dir) == nullptr || InitContainerLibrary(nullptr) != 1)
    {
        state.SkipWithError("no temporary directory or library start-up failed");
        return;
    }
    const std::string ours = std::string(dir) + "/record.mp4";
    const std::string theirs = std::string(dir) + "/ffmpeg.mp4";
    const double media = clip.lastVideoDts / 1000.0 + 0.04;
    double cpu = 0;
    double ffmpeg = 0;
    for (auto _ : state)
    {
        const double start = CpuSeconds();
        if (!Record(clip, ours))
        {
            state.SkipWithError("recording failed");
            break;
        }
        cpu += CpuSeconds() - start;
        state.PauseTiming();
        const double copy = FfmpegCopySeconds(theirs);
        state.ResumeTiming();
        if (copy < 0)
        {
            state.SkipWithError("ffmpeg -c copy failed");
            break;
        }
        ffmpeg += copy;
    }
    ShutdownContainerLibrary();
    remove(ours.c_str());
    remove(theirs.c_str());
    rmdir(dir);
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_media_s"] = cpu * 1000.0 / media / n;
    state.counters["ffmpeg_cpu_ms_per_media_s"] = ffmpeg * 1000.0 / media / n;
    state.counters["ratio_to_ffmpeg_copy"] = ffmpeg > 0 ? cpu / ffmpeg : 0;
}
BENCHMARK(BM_RecordMp4)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

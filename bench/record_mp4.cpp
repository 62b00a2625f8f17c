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

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
const char* const kFlvPath = "/dev/shm/tavo-bench-fmp4-60s.flv";

struct SPacket
{
    uint32_t stream;
    uint64_t dts;
    uint64_t pts;
    bool key;
    std::vector<uint8_t> bytes;
};

struct SClip
{
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> asc;
    std::vector<SPacket> packets;  // in file order (decoding order across the streams)
    uint64_t lastVideoDts = 0;
};

// The FLV's H.264 and AAC tags; lengths are checked against what is left.
SClip ReadClip()
{
    SClip clip;
    FILE* f = fopen(kFlvPath, "rb");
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
        const uint64_t time = (static_cast<uint64_t>(d[at + 7]) << 24) | d[at + 4] << 16 | d[at + 5] << 8 | d[at + 6];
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
                clip.packets.push_back({0, time, time + cts, (p[0] >> 4) == 1, std::vector<uint8_t>(p + 5, p + length)});
                clip.lastVideoDts = time;
            }
        }
        if (d[at] == 8 && length >= 2 && (p[0] >> 4) == 10)
        {
            if (p[1] == 0)
                clip.asc.assign(p + 2, p + length);
            else
                clip.packets.push_back({1, time, time, true, std::vector<uint8_t>(p + 2, p + length)});
        }
        at = body + length + 4;
    }
    return clip;
}

const SClip& Clip()
{
    static const SClip clip = [] {
        FILE* f = fopen(kFlvPath, "rb");
        if (f != nullptr)
            fclose(f);
        else if (system("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
                        "-i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 "
                        "-c:a aac -b:a 128k -f flv /dev/shm/tavo-bench-fmp4-60s.flv") != 0)
            return SClip{};
        return ReadClip();
    }();
    return clip;
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The chunk data stays the clip's: the sink's release of it frees nothing.
void KeepData(void*, uintptr_t) {}

// One recording of the clip into path; false at the first refusal.
bool Record(const SClip& clip, const std::string& path)
{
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
    CMP4Sink* sink = TrackedConstruct<CMP4Sink>(TAVO_HERE);
    bool ok = sink->SetContentInfo(table).m_code == 0 && sink->OpenFile(path.c_str()).m_code == 0;
    table->Release();
    for (size_t i = 0; ok && i < clip.packets.size(); ++i)
    {
        const SPacket& p = clip.packets[i];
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
    const SClip& clip = Clip();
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

// The HLS VOD list of a one-hour H.264 + AAC file made at bench time (a 10 s
// clip of ffmpeg's looped with -c copy; nothing is committed): the list of
// the video track and of the audio track (every sample a sync sample), each
// from opening the file to the freed list, in nanoseconds per packet of the
// track.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

using namespace MMF;

namespace
{
const std::string& HourFile()
{
    static std::string path;
    if (!path.empty()) return path;
    std::string clip = "/tmp/bench_vod_lists_clip.mp4";
    std::string hour = "/tmp/bench_vod_lists_hour.mp4";
    std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000 -t 10 -pix_fmt yuv420p -c:v libx264 -g 50 -bf 2 "
                       "-c:a aac -b:a 32k " + clip + " && ffmpeg -v error -y -stream_loop -1 -i " + clip +
                       " -t 3600 -c copy " + hour;
    if (system(make.c_str()) == 0) path = hour;
    return path;
}

void BM_HlsVodList(benchmark::State& state)
{
    const uint32_t track = static_cast<uint32_t>(state.range(0));
    const std::string& path = HourFile();
    if (path.empty() || MMFApiInitialize() != 0)
    {
        state.SkipWithError("no one-hour file (ffmpeg with libx264 is needed)");
        return;
    }
    SMediaContainerSettings settings{};
    settings.hlsVodMaxSegmentLengthSec = 2;
    uint64_t packets = 0;
    uint64_t entries = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        CBasicStreamsInfo streams;
        CBaseMediaReaderInterfaceObject reader;
        STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
        if (reader.Open(path.c_str(), 2, 1, &streams, nullptr) != 0 ||
            reader.SetTrackReadingParams(track, &params) != 0)
        {
            state.SkipWithError("the file did not open");
            break;
        }
        SHlsVodList* list = GenerateHlsVodList(reader, track, settings);
        if (list == nullptr)
        {
            state.SkipWithError("no list");
            break;
        }
        entries = list->GetCount();
        FreeHlsVodList(list);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reader.GetTrackSamplesCount(track, &packets);
    }
    MMFApiDeinitialize();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["packets"] = static_cast<double>(packets);
    const double total = static_cast<double>(packets) * static_cast<double>(state.iterations());
    state.counters["ns_per_packet"] = total > 0 ? seconds * 1e9 / total : 0;
}
BENCHMARK(BM_HlsVodList)->Arg(0)->Arg(1)->ArgName("track")->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

// The writer's per-sample path: 25 fps H.264 packets (a key frame of 20 KB
// every 50 packets, 2 KB otherwise, composition offsets of a two-B-frame
// pattern) through the timing parameters, the writer format object and the
// sample tables into in-memory table components, on one track and on two
// interleaved tracks. The media data goes to an object that only counts its
// bytes, so that the figures are those of the writer and its tables, not of
// copying the samples. Counters: ns per sample, and library allocations per
// 1000 samples while writing (the blocks that the growing table components
// take; nothing else should allocate per sample).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "tests/Library/ContainerLibs/MMF/WriterTestComposer.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
constexpr uint32_t kSamplesPerTrack = 3000;

class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t, uint32_t) override {}
};

bool CountAllocation(void* counter)
{
    ++*static_cast<uint64_t*>(counter);
    return true;
}

void WriteFile(benchmark::State& state, uint32_t tracks)
{
    std::vector<uint8_t> key(20000, 0x11), other(2000, 0x22);
    const int32_t offsets[] = {2, 5, 3, 4};  // frames, as a two-B-frame pattern orders them
    double seconds = 0;
    uint64_t allocations = 0, samples = 0;
    for (auto _ : state)
    {
        CErrors errors;
        CBasicStreamsInfo streams;
        streams.Reset();
        for (uint32_t t = 0; t < tracks; ++t)
        {
            SH264StreamInfo v;
            v.CreateBuffers();
            v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
            v.codec = MMF_CODEC_H264;
            v.rateNumerator = 25;
            v.rateDenominator = 1;
            v.width = 1280;
            v.height = 720;
            streams.AddStream(v);
        }
        CBaseMediaParams params(2, streams, false, errors);
        params.ApplyParameters(nullptr);
        for (uint32_t s = 0; s < tracks; ++s) params.SetParameter(PARAM_PACKET_TIME_SCALE, SBaseMediaParamValue{1000, s});
        CBaseMediaOneToOneMapping mapping;
        CBasicAllocator allocator(20, &errors);
        CBaseMediaWriterFormatObject writer(15, false, streams, nullptr, allocator, nullptr, params, errors);
        MMFTest::CCountingFile mediaData;
        MMFTest::CTestComposer composer(&mediaData);
        if (!writer.SetTrackIdMapping(&mapping) || !writer.Initialize(nullptr) || !writer.BindComposer(&composer) ||
            !writer.OpenComponents(&composer) || !composer.WriteFileHeader() || !writer.WriteFileStart() ||
            !writer.SetMediaAreaPosition(composer.StartSize()) || !writer.BeginMdat())
        {
            state.SkipWithError("open failed");
            return;
        }
        uint64_t counted = 0;
        MMFSetAllocationHook(CountAllocation, &counted);
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kSamplesPerTrack; ++i)
        {
            for (uint32_t s = 0; s < tracks; ++s)
            {
                std::vector<uint8_t>& bytes = i % 50 == 0 ? key : other;
                SMediaPacketInfo in{};
                in.streamIndex = s;
                in.dts = i * 40ull;
                in.pts = (i + offsets[i % 4]) * 40ull;
                in.dataWords[PACKET_WORD_FLAGS] = i % 50 == 0 ? MMF_PACKET_FLAG_KEY_FRAME : 0;
                in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(bytes.size());
                in.data = bytes.data();
                SBaseMediaPacketInfo out{};
                if (!params.GetBaseMediaPacketInfo(in, out) || !writer.WriteSample(out))
                {
                    state.SkipWithError("write failed");
                    break;
                }
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        MMFSetAllocationHook(nullptr, nullptr);
        allocations += counted;
        samples += static_cast<uint64_t>(kSamplesPerTrack) * tracks;
        writer.FinalizeMdat();
        writer.WriteMoov();
        writer.PostFinalize();
    }
    state.counters["ns_per_sample"] = samples != 0 ? seconds * 1e9 / samples : 0;
    state.counters["allocs_per_1000_samples"] = samples != 0 ? 1000.0 * allocations / samples : 0;
}

void BM_OneTrack(benchmark::State& state)
{
    WriteFile(state, 1);
}

void BM_TwoTracks(benchmark::State& state)
{
    WriteFile(state, 2);
}
} // namespace

BENCHMARK(BM_OneTrack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTracks)->Unit(benchmark::kMillisecond);

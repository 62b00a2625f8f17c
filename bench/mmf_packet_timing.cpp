// Time and heap allocations per packet of the ISO media writer's timing
// step: completing a packet's times (GetBaseMediaPacketInfo) and raising one
// event that two handlers answer, as a track writer does per packet. Three
// cases: given time stamps on H.264 and AAC, and generated ones on H.264.
// The counter allocs_per_packet counts the library's allocations and every
// operator new; the goal is 0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace {

// Counts the library's allocations through the hook and also every global operator new in the
// program; it is reset just before the timed loop.
std::atomic<uint64_t> g_allocations{0};

// Hook that counts each library allocation and returns true for every one.
bool CountLibraryAllocation(void*)
{
    ++g_allocations;
    return true;
}

// Error sink that drops every report.
class CNoErrors : public MMF::CErrorReporting
{
public:
    void SetError(uint32_t, uint32_t) override {}
};

class CCountingHandler : public MMF::IsoBaseMediaObjects::CBaseMediaEventHandler
{
public:
    // Adds one to the uint64_t passed as the event data; with two handlers, answered grows by two
    // for each event.
    bool Handle(void* data) override
    {
        ++*static_cast<uint64_t*>(data);
        return true;
    }
};

void AddH264(MMF::CBasicStreamsInfo& streams, uint32_t num, uint32_t den)
{
    MMF::SH264StreamInfo video;
    video.CreateBuffers();
    video.streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
    video.codec = MMF::MMF_CODEC_H264;
    video.rateNumerator = num;
    video.rateDenominator = den;
    streams.AddStream(video);
}

void AddAac(MMF::CBasicStreamsInfo& streams)
{
    MMF::SAudioStreamInfo audio;
    audio.CreateBuffers();
    audio.streamType = MMF::MMF_LIB_STREAM_TYPE_AUDIO;
    audio.codec = MMF::MMF_CODEC_AAC;
    audio.sampleRate = 48000;
    audio.channels = 2;
    audio.samplesPerFrame = 1024;
    streams.AddStream(audio);
}

void Run(benchmark::State& state, bool automatic)
{
    using namespace MMF::IsoBaseMediaObjects;
    MMF::CBasicStreamsInfo streams;
    streams.Reset();
    // The generated case gives H.264 a rate of 30000/1001 and has no audio; the given case uses a
    // rate of 0/1 and adds AAC as stream 1.
    AddH264(streams, automatic ? 30000 : 0, automatic ? 1001 : 1);
    if (!automatic)
    {
        AddAac(streams);
    }
    CNoErrors errors;
    CBaseMediaParams params(2, streams, false, errors);
    params.ApplyParameters(nullptr);
    CBaseMediaEvents bus;
    // Both handlers are made through the library's allocator before the hook is set, so they are
    // not counted.
    bus.AddHandler(EVENT_FINISH_PACKET, MMF_NEW(CCountingHandler, MMF::MMF_TAG_WRITER_OBJECT));
    bus.AddHandler(EVENT_FINISH_PACKET, MMF_NEW(CCountingHandler, MMF::MMF_TAG_WRITER_OBJECT));

    // One packet record is reused; each iteration changes only its stream index and times.
    MMF::SMediaPacketInfo packet{0, 0, 0, {0, 0, 1000}, 0, 0};
    SBaseMediaPacketInfo out{};
    uint64_t answered = 0;
    uint64_t packets = 0;
    uint64_t videoTime = 0;
    uint64_t audioTime = 0;
    MMFSetAllocationHook(CountLibraryAllocation, nullptr);
    g_allocations = 0;
    for (auto _ : state)
    {
        if (automatic)
        {
            // Both time stamps invalid, with a display number offset of 1, so that the parameters
            // must generate the times.
            packet.dts = packet.pts = MMF::MMF_INVALID_TIME_STAMP;
            packet.pictureDisplayNumberOffset = 1;
        }
        else if (packets % 2 == 0)
        {
            // Even packets are video on stream 0: pts runs 66666 ahead of dts, and dts steps by
            // 33366 per video packet.
            packet.streamIndex = 0;
            packet.dts = videoTime;
            packet.pts = videoTime + 66666;
            videoTime += 33366;
        }
        else
        {
            // Odd packets are audio on stream 1, with dts equal to pts and a step of 21333.
            packet.streamIndex = 1;
            packet.dts = packet.pts = audioTime;
            audioTime += 21333;
        }
        benchmark::DoNotOptimize(params.GetBaseMediaPacketInfo(packet, out));
        benchmark::DoNotOptimize(bus.HandleEvent(EVENT_FINISH_PACKET, &answered, false));
        ++packets;
    }
    MMFSetAllocationHook(nullptr, nullptr);
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(g_allocations.load()) / static_cast<double>(packets ? packets : 1));
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}

void BM_ManualH264AndAac(benchmark::State& state)
{
    Run(state, false);
}

void BM_AutomaticH264(benchmark::State& state)
{
    Run(state, true);
}

BENCHMARK(BM_ManualH264AndAac);
BENCHMARK(BM_AutomaticH264);

} // namespace

// Replaces the global operator new for the whole binary: each call is counted, memory comes from
// malloc with size 0 raised to 1, and failure throws bad_alloc.
void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
    {
        return p;
    }
    throw std::bad_alloc();
}

// Both deletes free with std::free, to match the malloc in operator new.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

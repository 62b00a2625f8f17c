// One 100 KB H.264 access unit (one NAL unit) through the RTP muxer and the
// RTP container, packets released as they come: bytes_per_second counts the
// access unit's bytes, packets/s the RTP packets made. Arg: the maximum
// packet size.

#include <benchmark/benchmark.h>

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/CRTP.h"

namespace {

// This allocator gives out chunks with plain new and delete, for the muxer and the container.
class Storage : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

void RtpSendAccessUnit(benchmark::State& state) {
    static Storage storage;
    SetMediaChunkAllocator(&storage);
    const uint32_t kUnit = 100 * 1024;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    info->AddStream(video, true);
    SMuxerParams params = SMuxerParams();
    IMuxer* muxer = CRTP::CreateMuxer(info, allocator, params);
    CRTP rtp(0);
    SMediaContainerSettings settings = SMediaContainerSettings();
    // The benchmark argument is the largest packet the container may make.
    settings.udpMaxPacketSize = static_cast<uint32_t>(state.range(0));
    rtp.SetSettings(settings);
    rtp.SetAllocators(allocator, allocator);
    rtp.SetContentInfo(info);

    int64_t packets = 0;
    int64_t time = 0;
    for (auto _ : state) {
        // Each pass builds a fresh access unit whose time moves on by 40 ms.
        SMediaChunk in = SMediaChunk();
        in.m_timestampMs = in.m_decodeTimeMs = time;
        time += 40;
        // Four extra bytes hold a big-endian length prefix. Its top byte is 0 because kUnit is
        // below 2^24.
        allocator->AllocBuffer(kUnit + 4, in.m_buffer);
        uint8_t* p = in.m_buffer.m_cursor;
        p[0] = 0;
        p[1] = static_cast<uint8_t>(kUnit >> 16);
        p[2] = static_cast<uint8_t>(kUnit >> 8);
        p[3] = static_cast<uint8_t>(kUnit);
        // 0x41 is a NAL header with type 1, a non-IDR slice.
        p[4] = 0x41;
        // Mux is called while it answers 3; after the first call it gets a flush chunk instead of
        // the unit. Each chunk it hands out is written to the container, which is then drained the
        // same way with an empty flush chunk. Every packet is counted and released at once.
        for (;;) {
            CResult m;
            muxer->Mux(in, m);
            if (m.m_buffer.m_data != nullptr) {
                // The muxer's result buffer carries a pointer to the chunk it made.
                SMediaChunk* chunk = reinterpret_cast<SMediaChunk*>(m.m_buffer.m_data);
                SMediaChunk empty = SMediaChunk();
                empty.m_kind = MEDIA_CHUNK_FLUSH;
                for (;;) {
                    CResult r = rtp.write(*chunk);
                    if (r.m_buffer.m_data != nullptr)
                        ++packets;
                    r.m_buffer.Release();
                    if (r.m_code != 3)
                        break;
                    chunk = &empty;
                }
            }
            m.m_buffer.Release();
            if (m.m_code != 3)
                break;
            in = SMediaChunk();
            in.m_kind = MEDIA_CHUNK_FLUSH;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUnit);
    // The counter reports RTP packets per second of the run.
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    MuxerRelease(muxer);
    info->Release();
    allocator->Release();
    // The global allocator is reset because the static storage outlives this run.
    SetMediaChunkAllocator(nullptr);
}

}

BENCHMARK(RtpSendAccessUnit)->Arg(5000)->Arg(65000);

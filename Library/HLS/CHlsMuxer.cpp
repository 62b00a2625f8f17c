/*
 * Wraps the TS segmenter as the HLS sinks' muxer. CSegmentChunks lets a segment pass as a chunk
 * buffer, so copying or releasing the chunk adds or drops segment references. Initialize picks the
 * segmenter's target and key-frame count by container id. Mux pushes each chunk and wraps any
 * finished segment in a kind-6 chunk record, and HlsSegmentOfChunk recognizes only buffers of that
 * allocator.
 */
#include "Library/HLS/CHlsMuxer.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstring>

namespace
{
// The "chunks" of segment buffers are the segments themselves: a copy of a
// segment chunk (fan-out, queues) takes a segment reference through
// AddRefChunk, and each release drops one.
class CSegmentChunks final : public CAllocator
{
public:
    int AllocChunk(uint32_t, void**, uint8_t**) override { return 0; }
    // This allocator never provides bytes: the allocation calls give empty buffers or no chunk,
    // and only the reference calls act.
    int AllocBuffer(uint32_t, CBuffer& buffer) override
    {
        buffer = CBuffer();
        return 0;
    }
    void AddRefChunk(void* chunk) override { HlsSegmentAddRef(static_cast<SHlsSegment*>(chunk)); }
    int WrapExternal(void*, BufferFreeFunction, uintptr_t, void** chunk) override
    {
        *chunk = nullptr;
        return 0;
    }
    int AllocChunkFrom(void*, uint32_t, BufferFreeFunction, uintptr_t, CBuffer& buffer) override
    {
        buffer = CBuffer();
        return 0;
    }
    void ReleaseChunk(void* chunk) override { HlsSegmentRelease(static_cast<SHlsSegment*>(chunk)); }
};

// Its address marks segment buffers; HlsSegmentOfChunk compares against it.
CSegmentChunks g_segmentChunks;
} // namespace

void HlsSegmentToBuffer(SHlsSegment* segment, CBuffer& out)
{
    // The segment serves as both the data and the chunk, with size 0xFFFFFFFF; the caller's
    // reference is dropped through ReleaseChunk.
    out.InitChunk(segment, 0xFFFFFFFFu, segment, &g_segmentChunks);
}

SHlsSegment* HlsSegmentOfChunk(const SMediaChunk& chunk)
{
    // Chunks of another kind, or whose buffer comes from another allocator, carry no segment.
    if (chunk.m_kind != MEDIA_CHUNK_DURATION || chunk.m_buffer.m_allocator != &g_segmentChunks)
        return nullptr;
    return static_cast<SHlsSegment*>(chunk.m_buffer.m_chunk);
}

CHlsMuxer::CHlsMuxer() : m_containerId(0), m_allocator(nullptr), m_params()
{
}

CHlsMuxer::~CHlsMuxer()
{
    if (m_allocator != nullptr)
        m_allocator->Release();
}

bool CHlsMuxer::Initialize(uint32_t containerId, IMediaContentInfo* info, CBasicAllocator* allocator,
                           const SMuxerParams& params)
{
    if (info == nullptr || allocator == nullptr)
        return false;
    m_containerId = containerId;
    m_params = params;
    // The allocator's reference is taken here and released in the destructor.
    allocator->AddRef();
    m_allocator = allocator;
    const SMediaContainerSettings& s = m_params.settings;
    // VOD leaves the target at 0 and cuts by ranges; live with 4 seconds gives 4000 ms; other ids
    // use the VOD length and key-frame settings.
    const bool vod = containerId == CONTAINER_HLS_SINK_VOD;
    uint32_t targetMs = 0;
    uint32_t keyFrames = 0;
    if (containerId == CONTAINER_HLS_SINK_LIVE)
    {
        targetMs = s.hlsLiveMaxSegmentLengthSec * 1000;
        keyFrames = s.hlsLiveGopsPerSegment;
    }
    else if (!vod)
    {
        targetMs = s.hlsVodMaxSegmentLengthSec * 1000;
        keyFrames = s.hlsVodGopsPerSegment;
    }
    // For example, a live source with no settings gets 1000 ms and 1 key frame per segment.
    if (!vod && targetMs == 0)
    {
        // A source that passes no settings (an RTMP publisher does not):
        // the keys' defaults, rather than cutting at every frame.
        targetMs = kDefaultLiveTargetSec * 1000;
        keyFrames = kDefaultLiveKeyFrames;
    }
    const uint32_t flags = s.hlsMuxAacAudioInToAdts ? CMpeg2tsBasicMuxer::kFlagAudioAdts : 0;
    return m_segmenter.Initialize(info, allocator, vod, targetMs, flags, keyFrames);
}

bool CHlsMuxer::Mux(SMediaChunk& chunk, CResult& result)
{
    result.InitCode(EResult::kOk);
    SHlsSegment* segment = nullptr;
    const bool ok = m_segmenter.Push(chunk, segment);
    // The input buffer is released whether or not Push succeeded.
    chunk.m_buffer.Release();
    if (!ok)
    {
        result.InitCode(EResult::kFailed);
        return false;
    }
    if (segment == nullptr)
        return true;
    SMediaChunk* out = AllocMediaChunkRecord();
    if (out == nullptr)
    {
        // Without a record the segment's reference is dropped here, since nothing else holds it.
        HlsSegmentRelease(segment);
        result.InitCode(EResult::kFailed);
        return false;
    }
    out->m_kind = MEDIA_CHUNK_DURATION;
    out->m_timestampMs = segment->startMs;
    out->m_decodeTimeMs = segment->startMs;
    out->m_trackIndex = 0xFFFFFFFFu;
    out->m_durationMs = segment->durationMs;
    HlsSegmentToBuffer(segment, out->m_buffer);
    // Code 0 with the record hands the segment chunk to the caller.
    MediaChunkResultInit(result, 0, out);
    return true;
}

IMuxer* CreateHlsMuxer(uint32_t containerId, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params)
{
    CHlsMuxer* muxer = TrackedConstruct<CHlsMuxer>(TAVO_HERE);
    if (muxer == nullptr)
        return nullptr;
    // dynamic_cast yields null when the stream info is not an IMediaContentInfo, and Initialize
    // then returns false.
    if (!muxer->Initialize(containerId, dynamic_cast<IMediaContentInfo*>(&info), &allocator, params))
    {
        muxer->Release();
        return nullptr;
    }
    return muxer;
}

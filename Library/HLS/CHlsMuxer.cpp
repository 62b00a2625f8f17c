#include "Library/HLS/CHlsMuxer.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstring>

void HlsSegmentBufferFree(void* data, uintptr_t)
{
    HlsSegmentRelease(static_cast<SHlsSegment*>(data));
}

SHlsSegment* HlsSegmentOfChunk(const SMediaChunk& chunk)
{
    if (chunk.m_kind != MEDIA_CHUNK_DURATION || chunk.m_buffer.m_freeFunction != HlsSegmentBufferFree)
        return nullptr;
    return static_cast<SHlsSegment*>(static_cast<void*>(chunk.m_buffer.m_data));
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
    allocator->AddRef();
    m_allocator = allocator;
    const SMediaContainerSettings& s = m_params.settings;
    uint32_t targetMs = 0;
    uint32_t keyFrames = 0;
    if (containerId == CONTAINER_HLS_SINK_LIVE)
    {
        targetMs = s.hlsLiveMaxSegmentLengthSec * 1000;
        keyFrames = s.hlsLiveGopsPerSegment;
    }
    else if (containerId != CONTAINER_HLS_SINK_VOD)
    {
        targetMs = s.hlsVodMaxSegmentLengthSec * 1000;
        keyFrames = s.hlsVodGopsPerSegment;
    }
    const uint32_t flags = s.hlsMuxAacAudioInToAdts ? CMpeg2tsBasicMuxer::kFlagAudioAdts : 0;
    return m_segmenter.Initialize(info, allocator, targetMs, flags, keyFrames);
}

bool CHlsMuxer::Mux(SMediaChunk& chunk, CResult& result)
{
    result.InitCode(0);
    SHlsSegment* segment = nullptr;
    const bool ok = m_segmenter.Push(chunk, segment);
    chunk.m_buffer.Release();
    if (!ok)
    {
        result.InitCode(1);
        return false;
    }
    if (segment == nullptr)
        return true;
    SMediaChunk* out = AllocMediaChunkRecord();
    if (out == nullptr)
    {
        HlsSegmentRelease(segment);
        result.InitCode(1);
        return false;
    }
    out->m_kind = MEDIA_CHUNK_DURATION;
    out->m_timestampMs = segment->startMs;
    out->m_decodeTimeMs = segment->startMs;
    out->m_trackIndex = 0xFFFFFFFFu;
    out->m_durationMs = segment->durationMs;
    out->m_buffer.InitExternal(segment, 0xFFFFFFFFu, HlsSegmentBufferFree, 0);
    MediaChunkResultInit(result, 0, out);
    return true;
}

IMuxer* CreateHlsMuxer(uint32_t containerId, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params)
{
    CHlsMuxer* muxer = TrackedConstruct<CHlsMuxer>(TAVO_HERE);
    if (muxer == nullptr)
        return nullptr;
    if (!muxer->Initialize(containerId, dynamic_cast<IMediaContentInfo*>(&info), &allocator, params))
    {
        muxer->Release();
        return nullptr;
    }
    return muxer;
}

#pragma once
// SMediaChunk: one media chunk on its way from a container to streams,
// muxers and sinks. Records come zeroed from the server's media chunk
// storage; the data lies in m_buffer, normally over a CBasicAllocator chunk.
// A copy that outlives its original takes its own data reference
// (m_buffer.AddRef) and drops it with m_buffer.Release.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

struct SMediaChunk {
    enum { kFlagKeyFrame = 1 };

    uint32_t m_flags;       // bit 0: key frame
    int64_t m_timestampMs;
    uint32_t m_trackIndex;
    uint32_t m_kind;        // 0: a media frame of a track
    CBuffer m_buffer;
    int64_t m_durationMs;
    SListLink m_link;       // prebuffers and queues chain the record through it
};

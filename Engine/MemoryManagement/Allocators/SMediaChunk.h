#pragma once
// SMediaChunk: one media chunk on its way from a container to streams,
// muxers and sinks. Records come zeroed from the server's media chunk
// storage; the data lies in m_buffer, normally over a CBasicAllocator chunk.
// A copy that outlives its original takes its own data reference
// (m_buffer.AddRef) and drops it with m_buffer.Release.
//
// One definition for every subsystem: protocols read the first fields
// (key flag, times, media type, stream index, kind, data, value); the
// stream core adds the time offset, the accounted duration and the list
// node by which prebuffers and queues chain the record.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

// Values of SMediaChunk::m_kind.
enum EMediaChunkKind : uint32_t {
    MEDIA_CHUNK_VIDEO = 0,            // video data of a track
    MEDIA_CHUNK_AUDIO = 1,            // audio data of a track
    MEDIA_CHUNK_DATA_TRACK = 2,       // data-track streams (2 and 3)
    MEDIA_CHUNK_DATA_TRACK2 = 3,
    MEDIA_CHUNK_META = 4,             // metadata handed to the host (onMetaChunk) and delivered
    MEDIA_CHUNK_DATA_CHANNEL = 5,     // data channel message (onUserMessage, not delivered)
    MEDIA_CHUNK_DURATION = 6,         // carries a duration only (m_durationMs)
    MEDIA_CHUNK_END_OF_RANGE = 7,     // empty: the end of a file or of a requested VOD range
    MEDIA_CHUNK_SENDER_REPORT = 9,    // sender-report request
    MEDIA_CHUNK_FLUSH = 10,           // empty chunk: flush / continue a muxer
};

struct SMediaChunk {
    // kFlagAccessUnitEnd: set by the RTP muxers on the last unit of a
    // picture, whose last packet carries the RTP marker bit.
    // kFlagNewConfig: the first video key frame of a decoder configuration
    // that changed mid-stream; its data begins with the new parameter sets
    // (SPS, then PPS, each behind a NAL length of the configuration's
    // size), and the stream's description already holds that
    // configuration when the chunk reaches a consumer.
    enum { kFlagKeyFrame = 1, kFlagAccessUnitEnd = 2, kFlagNewConfig = 4 };
    // m_word of an end-of-range marker, and of the empty DASH VOD answer
    // that follows it: the range could not be read (the fan-out keeps the
    // word, not the flags, of such chunks).
    enum : uint32_t { kWordRangeFailed = 0x52464c44u };

    uint32_t m_flags;         // bit 0 key frame (1 in sender-report requests), 1 end of a picture, 2 new config
    uint32_t m_word;          // a 32-bit word the producer may use
    int64_t m_timestampMs;    // presentation time, ms
    int64_t m_decodeTimeMs;   // decoding time, ms
    uint32_t m_mediaType;     // 0 MEDIA_TYPE_VIDEO, 1 MEDIA_TYPE_AUDIO
    uint32_t m_trackIndex;    // stream index
    uint32_t m_kind;          // EMediaChunkKind
    CBuffer m_buffer;
    int64_t m_value;          // a signed 64-bit value (0 from the RTP receiver)
    int64_t m_timeOffsetMs;   // added to both times before muxing
    int64_t m_durationMs;     // the gap to the next chunk (kind 6: the duration carried)
    int64_t m_accountedMs;    // share of a queue's duration that leaves with the chunk
    SListLink m_link;         // prebuffers and queues chain the record through it
};

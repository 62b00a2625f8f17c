#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// How a segment ends; times in the packet time scale.
enum ESegmentSplitKind : int32_t
{
    // Before a given packet (the first of the next segment): its DTS ends the
    // decoding of this segment, its PTS the presentation (exactly, or at most
    // where the packets written so far end when `exact` is false).
    SEGMENT_SPLIT_BEFORE_PACKET = 0,
    // After the last packet, optionally limited.
    SEGMENT_SPLIT_AFTER_LAST_PACKET = 1,
    // The caller's start and end.
    SEGMENT_SPLIT_EXPLICIT_TIMES = 2,
    // The last segment.
    SEGMENT_SPLIT_FINAL = 3,
};

struct SSegmentSplitParameters
{
    int32_t kind;
    union
    {
        struct
        {
            bool exact;
            uint64_t pts;
            uint64_t dts;
        } beforePacket;
        struct
        {
            const uint64_t* endLimit;
            const uint32_t* durationLimit;
        } afterLastPacket;
        struct
        {
            uint64_t start;
            uint64_t end;
        } explicitTimes;
    } u;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

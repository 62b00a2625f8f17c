#pragma once

// Segment times computed from the packets of one output, as the DASH
// output announces them; handed out by CMMFApi::CreateSegmentsInfo.

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFObject.h"

namespace MMF
{
namespace IsoBaseMediaObjects
{
struct SSegmentSplitParameters;
}

enum : uint32_t
{
    MMF_SEGMENT_INFO_COMPUTED = 0,
    MMF_SEGMENT_INFO_EXPLICIT = 1,
};

struct SMMFSegmentInfo
{
    uint32_t kind;
    uint64_t firstDts;
    uint64_t earliestPts;
    uint64_t presentationEnd;
    uint64_t decodeEnd;
    uint64_t reserved;      // always 0
    uint64_t segmentStart;  // in the internal time scale
};

struct SMMFSegmentPacket
{
    uint64_t dts;
    uint64_t pts;
};

// Every operation answers 0 or a library error code. Each description ends
// the current segment: the next packet starts the next one.
class CMMFBaseMediaSegmentsInfo : public CMMFObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_BASE_MEDIA_SEGMENTS_INFO || CMMFObject::IsKindOf(kind);
    }
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_HELPER; }
    virtual uint32_t Unsupported() = 0;
    // Destroys the object.
    virtual void Release() = 0;
    virtual uint32_t AddPacket(const SMMFSegmentPacket& packet) = 0;
    // Ends at the given decode end; the presentation end is the given one
    // when exact, else at most where the packets end.
    virtual uint32_t DescribeSegmentWithEnd(bool exact, uint64_t decodeEnd, uint64_t presentationEnd,
                                            SMMFSegmentInfo& out) = 0;
    virtual uint32_t DescribeCurrentSegment(SMMFSegmentInfo& out) = 0;
    virtual uint32_t DescribeSegmentWithLimits(const uint64_t* endLimit, const uint32_t* durationLimit,
                                               SMMFSegmentInfo& out) = 0;
    virtual uint32_t SetExplicitSegment(uint64_t start, uint64_t end, SMMFSegmentInfo& out) = 0;
    virtual uint32_t HandleSegmentEnd(const IsoBaseMediaObjects::SSegmentSplitParameters& split,
                                      SMMFSegmentInfo& out) = 0;
};
} // namespace MMF

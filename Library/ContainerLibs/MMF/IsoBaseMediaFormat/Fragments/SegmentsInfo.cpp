/*
 * Tracks segment timing for one output from the packets it is given and answers segment
 * descriptions when a segment ends. AddPacket keeps the first DTS, lowest PTS, last DTS and
 * highest PTS in the internal time scale, and opens a new segment on the first packet after any
 * description. HandleSegmentEnd picks one of four ways to close the segment; each of them sets
 * m_newSegment, so the next AddPacket starts fresh. Values go back in the caller's time scale,
 * except where a method passes the caller's own values through.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentsInfo.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentSplitParameters.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace
{
constexpr uint32_t kSegmentsInfoTag = 7;
}

uint32_t CBaseMediaSegmentsInfo::Create(uint32_t defaultDuration, uint32_t secondDuration,
                                        uint32_t internalTimeScale, uint32_t callerTimeScale,
                                        CBaseMediaSegmentsInfo** out)
{
    *out = MMF_NEW(CBaseMediaSegmentsInfo, kSegmentsInfoTag, defaultDuration, secondDuration, internalTimeScale,
                   callerTimeScale);
    // Returns MMF_OK, or MMF_ERROR_NO_MEMORY with *out set to null when allocation fails.
    return *out != nullptr ? MMF_OK : MMF_ERROR_NO_MEMORY;
}

CBaseMediaSegmentsInfo::CBaseMediaSegmentsInfo(uint32_t defaultDuration, uint32_t secondDuration,
                                               uint32_t internalTimeScale, uint32_t callerTimeScale)
    : m_internalTimeScale(internalTimeScale), m_callerTimeScale(callerTimeScale), m_defaultDuration(0),
      m_secondDuration(0), m_newSegment(true), m_firstDts(0), m_lowestPts(0), m_lastDts(0), m_highestPts(0),
      m_segmentStart(0), m_lastError(0), m_lastDetail(0)
{
    // Both time-scale fields are initialised before this body runs, so the conversion already uses
    // them; the durations are stored in the internal scale.
    m_defaultDuration = static_cast<uint32_t>(ToInternal(defaultDuration));
    m_secondDuration = static_cast<uint32_t>(ToInternal(secondDuration));
}

void CBaseMediaSegmentsInfo::Release()
{
    // Deletes the object itself; nothing may use it after this call.
    CBaseMediaSegmentsInfo* self = this;
    MMF_DELETE(self);
}

uint64_t CBaseMediaSegmentsInfo::Convert(uint64_t t, uint32_t from, uint32_t to)
{
    // A zero scale on either side, or equal scales, leaves the time unchanged rather than dividing
    // by zero.
    if (from == 0 || to == 0 || from == to)
    {
        return t;
    }
    // Rounds to the nearest unit: 1001 at scale 1000 into scale 90000 gives (90090000 + 500) /
    // 1000 = 90090, and 1 at scale 3 into scale 2 gives (2 + 1) / 3 = 1.
    return (t * to + from / 2) / from;
}

uint32_t CBaseMediaSegmentsInfo::AddPacket(const SMMFSegmentPacket& packet)
{
    const uint64_t dts = ToInternal(packet.dts);
    const uint64_t pts = ToInternal(packet.pts);
    // On the first packet after a description, the segment start becomes the highest PTS seen over
    // all earlier segments, because m_highestPts is never reset.
    if (m_newSegment)
    {
        m_firstDts = dts;
        m_lowestPts = pts;
        m_segmentStart = m_highestPts;
        m_newSegment = false;
    }
    else if (pts < m_lowestPts)
    {
        m_lowestPts = pts;
    }
    // The last DTS is the latest packet's DTS, not the largest one seen, whereas the highest PTS
    // is a running maximum.
    m_lastDts = dts;
    if (pts > m_highestPts)
    {
        m_highestPts = pts;
    }
    return MMF_OK;
}

void CBaseMediaSegmentsInfo::Describe(uint64_t presentationEnd, uint64_t decodeEnd, SMMFSegmentInfo& out)
{
    out.kind = MMF_SEGMENT_INFO_COMPUTED;
    out.firstDts = ToCaller(m_firstDts);
    out.earliestPts = ToCaller(m_lowestPts);
    out.presentationEnd = ToCaller(presentationEnd);
    out.decodeEnd = ToCaller(decodeEnd);
    out.reserved = 0;
    out.segmentStart = m_segmentStart;
    // The next AddPacket then opens a new segment.
    m_newSegment = true;
}

uint32_t CBaseMediaSegmentsInfo::DescribeCurrentSegment(SMMFSegmentInfo& out)
{
    // Both ends extend the last sample by the default duration: a highest PTS of 9000 with a
    // default of 3000 gives a presentation end of 12000.
    Describe(m_highestPts + m_defaultDuration, m_lastDts + m_defaultDuration, out);
    return MMF_OK;
}

uint32_t CBaseMediaSegmentsInfo::DescribeSegmentWithLimits(const uint64_t* endLimit, const uint32_t* durationLimit,
                                                           SMMFSegmentInfo& out)
{
    uint64_t duration = m_defaultDuration;
    // The shorter of the default duration and the caller's limit is used; the decode end below
    // always adds the full default duration.
    if (durationLimit != nullptr && ToInternal(*durationLimit) < duration)
    {
        duration = ToInternal(*durationLimit);
    }
    uint64_t presentationEnd = m_highestPts + duration;
    // Caps the end: a highest PTS of 9000 plus a duration of 3000 gives 12000, and an end limit of
    // 10000 lowers it to 10000.
    if (endLimit != nullptr && ToInternal(*endLimit) < presentationEnd)
    {
        presentationEnd = ToInternal(*endLimit);
    }
    Describe(presentationEnd, m_lastDts + m_defaultDuration, out);
    return MMF_OK;
}

uint32_t CBaseMediaSegmentsInfo::DescribeSegmentWithEnd(bool exact, uint64_t decodeEnd, uint64_t presentationEnd,
                                                        SMMFSegmentInfo& out)
{
    uint64_t end = ToInternal(presentationEnd);
    // When the end need not be exact, it is capped at the highest PTS plus the default duration;
    // an exact end is used as given, even beyond that point.
    if (!exact && m_highestPts + m_defaultDuration < end)
    {
        end = m_highestPts + m_defaultDuration;
    }
    // The decode end passed here is 0 only because it is overwritten on the next line.
    Describe(end, 0, out);
    // The decode end is the caller's, unconverted.
    out.decodeEnd = decodeEnd;
    return MMF_OK;
}

uint32_t CBaseMediaSegmentsInfo::SetExplicitSegment(uint64_t start, uint64_t end, SMMFSegmentInfo& out)
{
    // The caller's times are stored unconverted, and the segment start is the highest PTS in the
    // internal scale.
    out.kind = MMF_SEGMENT_INFO_EXPLICIT;
    out.firstDts = start;
    out.earliestPts = start;
    out.presentationEnd = end;
    out.decodeEnd = end;
    out.reserved = 0;
    out.segmentStart = m_highestPts;
    m_newSegment = true;
    return MMF_OK;
}

uint32_t CBaseMediaSegmentsInfo::HandleSegmentEnd(const IsoBaseMediaObjects::SSegmentSplitParameters& split,
                                                  SMMFSegmentInfo& out)
{
    using namespace IsoBaseMediaObjects;
    switch (split.kind)
    {
    case SEGMENT_SPLIT_BEFORE_PACKET:
        // The next packet's DTS ends the decoding, its PTS the presentation.
        return DescribeSegmentWithEnd(split.u.beforePacket.exact, split.u.beforePacket.dts,
                                      split.u.beforePacket.pts, out);
    case SEGMENT_SPLIT_AFTER_LAST_PACKET:
        return DescribeSegmentWithLimits(split.u.afterLastPacket.endLimit, split.u.afterLastPacket.durationLimit,
                                         out);
    case SEGMENT_SPLIT_EXPLICIT_TIMES:
        return SetExplicitSegment(split.u.explicitTimes.start, split.u.explicitTimes.end, out);
    case SEGMENT_SPLIT_FINAL:
        return DescribeCurrentSegment(out);
    default:
        // An unknown kind halts; the return value after it is reached only if the halt returns.
        MMF_SYS_HALT("0");
        return MMF_ERROR_NOT_AVAILABLE;
    }
}
} // namespace MMF

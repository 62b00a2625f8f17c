#pragma once

// Segment times from the packets of one output: first DTS, earliest PTS,
// presentation end and decode end of the current segment. Kept in an
// internal time scale, answered in the caller's. Writes no bytes.

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Library/ContainerLibs/MMF/MMFSegmentsInfo.h"

namespace MMF
{
class CBaseMediaSegmentsInfo : public CMMFBaseMediaSegmentsInfo, public CErrorReporting
{
public:
    // Durations in the caller's time scale; 1 without memory.
    static uint32_t Create(uint32_t defaultDuration, uint32_t secondDuration, uint32_t internalTimeScale,
                           uint32_t callerTimeScale, CBaseMediaSegmentsInfo** out);

    CBaseMediaSegmentsInfo(uint32_t defaultDuration, uint32_t secondDuration, uint32_t internalTimeScale,
                           uint32_t callerTimeScale);
    ~CBaseMediaSegmentsInfo() override = default;

    bool IsKindOf(uint32_t kind) const override { return CMMFBaseMediaSegmentsInfo::IsKindOf(kind); }
    uint32_t Unsupported() override { return MMF_ERROR_NOT_AVAILABLE; }
    void Release() override;
    uint32_t AddPacket(const SMMFSegmentPacket& packet) override;
    uint32_t DescribeSegmentWithEnd(bool exact, uint64_t decodeEnd, uint64_t presentationEnd,
                                    SMMFSegmentInfo& out) override;
    uint32_t DescribeCurrentSegment(SMMFSegmentInfo& out) override;
    uint32_t DescribeSegmentWithLimits(const uint64_t* endLimit, const uint32_t* durationLimit,
                                       SMMFSegmentInfo& out) override;
    uint32_t SetExplicitSegment(uint64_t start, uint64_t end, SMMFSegmentInfo& out) override;
    uint32_t HandleSegmentEnd(const IsoBaseMediaObjects::SSegmentSplitParameters& split,
                              SMMFSegmentInfo& out) override;

    void SetError(uint32_t code, uint32_t detail) override
    {
        m_lastError = code;
        m_lastDetail = detail;
    }
    uint32_t GetDefaultDuration() const { return m_defaultDuration; }

private:
    static uint64_t Convert(uint64_t t, uint32_t from, uint32_t to);
    uint64_t ToInternal(uint64_t t) const { return Convert(t, m_callerTimeScale, m_internalTimeScale); }
    uint64_t ToCaller(uint64_t t) const { return Convert(t, m_internalTimeScale, m_callerTimeScale); }
    // Fills the computed description with the given ends (internal scale).
    void Describe(uint64_t presentationEnd, uint64_t decodeEnd, SMMFSegmentInfo& out);

    uint32_t m_internalTimeScale;
    uint32_t m_callerTimeScale;
    uint32_t m_defaultDuration;
    uint32_t m_secondDuration;
    bool m_newSegment;
    uint64_t m_firstDts;
    uint64_t m_lowestPts;
    uint64_t m_lastDts;
    uint64_t m_highestPts;
    uint64_t m_segmentStart;
    uint32_t m_lastError;
    uint32_t m_lastDetail;
};
} // namespace MMF

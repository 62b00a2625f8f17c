// CDASHSinkLive: the answers handed out by write.
#include <cstdio>
#include <cstring>

#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/DashPackageAnswer.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace {

const char kFormError[] = "internal error during forming response for segment request";

}  // namespace

bool CDASHSinkLive::FormPackageAnswer(SegmentPackage* package, uint32_t size, bool withHead,
                                      const SHttpRequestContext* request, CBuffer& out)
{
    const bool body = !m_pendingHead;
    const uint32_t ranges = withHead || request == nullptr ? 0 : request->rangeCount;
    // Whatever the ranges ask, the answer holds no more than the segment
    // and a few parts' framing: overlapping and adjacent ranges are merged,
    // and ranges that add up to more than the segment, or too many parts,
    // get the whole segment.
    SByteSpan spans[kMaxByteRangeParts];
    uint32_t spanCount = 0;
    if (ranges == 0 || size == 0 ||
        PlanByteRanges(request->ranges, ranges, size, spans, spanCount) != BYTE_RANGES_PARTS)
        spanCount = 0;
    const char* error = nullptr;
    const SByteSpan* part = spanCount == 1 ? &spans[0] : nullptr;
    bool formed;
    if (spanCount > 1)
        formed = FormDashMultipartAnswer(m_handler, *this, package, size, spans, spanCount, body, out, error);
    else if (body && size != 0)
        // Written straight from the package's blocks.
        formed = FormDashPackageGathered(m_handler, package, size, withHead, m_pendingType, part, out, error);
    else
        formed = FormDashPackageAnswer(m_handler, package, size, withHead, m_pendingType, part, body, out, error);
    if (!formed)
        SetError(500, error);
    return formed;
}

bool CDASHSinkLive::FormPending(CBuffer& out)
{
    bool handed = false;
    if (TakeAnswer(out)) {
        handed = true;
    } else if (m_pendingSegment != nullptr) {
        handed = FormPackageAnswer(m_pendingSegment, m_pendingSize, false, m_pendingRequest, out);
        SegmentPackageRelease(m_pendingSegment);
        m_pendingSegment = nullptr;
        m_pendingRequest = nullptr;
    } else if (m_pendingHeader != nullptr) {
        const uint64_t size = SegmentPackageGetSize(m_pendingHeader, true);
        if (size > 0xffffffffull)
            SetError(500, kFormError);
        else
            handed = FormPackageAnswer(m_pendingHeader, static_cast<uint32_t>(size), true, m_pendingRequest, out);
        SegmentPackageRelease(m_pendingHeader);
        m_pendingHeader = nullptr;
        m_pendingRequest = nullptr;
    }
    m_pendingHead = false;
    m_pendingType = nullptr;
    return handed;
}

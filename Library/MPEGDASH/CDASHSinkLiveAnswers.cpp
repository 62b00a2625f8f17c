// CDASHSinkLive: the answers handed out by write. Segment bytes are copied
// once, from the package's blocks into the answer buffer.
#include <cstdio>
#include <cstring>

#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/HttpRange.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace {

const char kFormError[] = "internal error during forming response for segment request";
const char kBoundary[] = "gc0pJq0M:08jU534c0p gc0pJq0M:09jU534c0p gc0pJq0M:02jU534c0p";
// CR LF "--" boundary CR LF before each part's Content-Range text, CR LF
// CR LF after it; CR LF "--" boundary "--" CR LF at the end.
const uint32_t kPartFraming = 2 + 2 + (sizeof(kBoundary) - 1) + 2 + 2 + 2;
const uint32_t kClosingFraming = 2 + 2 + (sizeof(kBoundary) - 1) + 2 + 2;

}  // namespace

void CDASHSinkLive::NormalizeRange(const SHttpRange& range, uint32_t size, uint32_t& first, uint32_t& last)
{
    if (range.kind == 2) {
        first = range.last > size ? 0 : size - range.last;
        last = size - 1;
    } else if (range.kind == 3) {
        first = range.first;
        last = range.last < size ? range.last : size - 1;
    } else {
        first = range.first;
        last = size - 1;
    }
}

uint32_t CDASHSinkLive::CopyRange(SegmentPackage* package, bool withHead, uint32_t first, uint32_t last, uint8_t* to)
{
    uint64_t offset = 0;
    uint32_t copied = 0;
    SSegmentPackageCursor cursor;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &size); more && offset <= last;
         more = SegmentPackageCursorNext(cursor, &data, &size)) {
        const uint64_t end = offset + size;  // past the piece
        if (end > first) {
            const uint64_t from = offset < first ? first - offset : 0;
            const uint64_t upTo = end - 1 > last ? last - offset + 1 : size;
            memcpy(to + copied, data + from, static_cast<size_t>(upTo - from));
            copied += static_cast<uint32_t>(upTo - from);
        }
        offset = end;
    }
    return copied;
}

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
    if (spanCount > 1)
        return FormMultipartAnswer(package, size, spans, spanCount, out);
    uint32_t first = 0;
    uint32_t last = size - 1;
    bool formed;
    if (spanCount == 1) {
        first = static_cast<uint32_t>(spans[0].first);
        last = static_cast<uint32_t>(spans[0].last);
        formed = m_handler.FormPartialResponse(m_pendingType, first, last, size, out, body);
    } else {
        formed = m_handler.FormResponse(m_pendingType, size, out, body);
    }
    if (!formed) {
        SetError(500, kMemoryError);
        return false;
    }
    if (!body || size == 0)
        return true;
    const uint32_t wanted = last - first + 1;
    if (CopyRange(package, withHead, first, last, out.m_cursor + out.m_size) != wanted) {
        out.Release();
        SetError(500, kFormError);
        return false;
    }
    out.m_size += wanted;
    return true;
}

bool CDASHSinkLive::FormMultipartAnswer(SegmentPackage* package, uint32_t size, const SByteSpan* spans,
                                        uint32_t spanCount, CBuffer& out)
{
    char text[80];
    uint64_t bodyLength = kClosingFraming;
    for (uint32_t i = 0; i < spanCount; i++) {
        const int n = snprintf(text, sizeof(text), "Content-Range: bytes %u-%u/%u",
                               static_cast<uint32_t>(spans[i].first), static_cast<uint32_t>(spans[i].last), size);
        bodyLength += kPartFraming + static_cast<uint32_t>(n) + (spans[i].last - spans[i].first + 1);
    }
    const char* type = "multipart/byteranges";
    m_handler.FormMultipartResponseHeader(type, kBoundary, bodyLength, nullptr, 0);
    const uint32_t headerLength = m_handler.GetWriter().GetLength();
    const bool body = !m_pendingHead;
    const uint64_t total = headerLength + (body ? bodyLength : 0);
    if (total > 0xffffffffull || !AllocateBuffer(static_cast<uint32_t>(total), out)) {
        SetError(500, kMemoryError);
        return false;
    }
    char* at = reinterpret_cast<char*>(out.m_cursor);
    m_handler.FormMultipartResponseHeader(type, kBoundary, bodyLength, at, headerLength);
    uint64_t used = headerLength;
    if (body) {
        for (uint32_t i = 0; i < spanCount; i++) {
            const uint32_t first = static_cast<uint32_t>(spans[i].first);
            const uint32_t last = static_cast<uint32_t>(spans[i].last);
            const int n = snprintf(at + used, total - used, "\r\n--%s\r\nContent-Range: bytes %u-%u/%u\r\n\r\n",
                                   kBoundary, first, last, size);
            used += static_cast<uint32_t>(n);
            const uint32_t wanted = last - first + 1;
            if (used + wanted > total ||
                CopyRange(package, false, first, last, reinterpret_cast<uint8_t*>(at + used)) != wanted) {
                out.Release();
                SetError(500, kFormError);
                return false;
            }
            used += wanted;
        }
        // snprintf needs room for its terminating zero: the closing delimiter
        // is copied instead.
        char closing[kClosingFraming + 1];
        snprintf(closing, sizeof(closing), "\r\n--%s--\r\n", kBoundary);
        if (used + kClosingFraming != total) {
            out.Release();
            SetError(500, kFormError);
            return false;
        }
        memcpy(at + used, closing, kClosingFraming);
        used += kClosingFraming;
    }
    out.m_size = static_cast<uint32_t>(used);
    return true;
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
        m_pendingHeader = nullptr;
        m_pendingRequest = nullptr;
    }
    m_pendingHead = false;
    m_pendingType = nullptr;
    return handed;
}

/*
 * Turns a segment package into HTTP answers: a whole or single-range response copied into one
 * buffer, a multipart/byteranges response with each span framed by the boundary, or a gathered
 * buffer that points into the package's pieces and keeps a package reference until released.
 * VisitPackageRange walks the pieces by cursor and clips them to the inclusive first..last
 * offsets; DashCopyPackageRange and the gathered form build on it. DashNormalizeRange turns a
 * parsed HTTP range into such offsets. Each form fails with one of two fixed error texts when the
 * header cannot be made or the package does not hold the expected bytes.
 */
#include "Library/MPEGDASH/DashPackageAnswer.h"

#include <cstdio>
#include <cstring>

#include "Engine/EngineBaseClasses/GatheredBuffer.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace {

const char kFormError[] = "internal error during forming response for segment request";
const char kMemoryError[] = "memory allocation error";
const char kBoundary[] = "gc0pJq0M:08jU534c0p gc0pJq0M:09jU534c0p gc0pJq0M:02jU534c0p";
// CR LF "--" boundary CR LF before each part's Content-Range text, CR LF
// CR LF after it; CR LF "--" boundary "--" CR LF at the end.
const uint32_t kPartFraming = 2 + 2 + (sizeof(kBoundary) - 1) + 2 + 2 + 2;
const uint32_t kClosingFraming = 2 + 2 + (sizeof(kBoundary) - 1) + 2 + 2;

// Release callback of the gathered buffer: drops the reference taken before GatheredBufferCreate.
void ReleasePackage(void* package)
{
    SegmentPackageRelease(static_cast<SegmentPackage*>(package));
}

// Visits the pieces of the package's bytes first-last in order, clipped to
// them; the count of bytes visited (past size + 1 when the package holds
// more than size bytes).
template <class Visit>
uint64_t VisitPackageRange(SegmentPackage* package, bool withHead, uint32_t first, uint32_t last, Visit visit)
{
    // offset is where the current piece starts in the package; the walk stops once it passes last.
    uint64_t offset = 0;
    uint64_t visited = 0;
    SSegmentPackageCursor cursor;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &size); more && offset <= last;
         more = SegmentPackageCursorNext(cursor, &data, &size)) {
        const uint64_t end = offset + size;  // past the piece
        if (end > first) {
            // With 10-byte pieces and first 15, last 24: piece 0..9 is skipped, piece 10..19 gives
            // bytes 5..9 (5 bytes), piece 20..29 gives bytes 0..4 (5 bytes), then offset 30 ends
            // the walk with 10 visited.
            const uint64_t from = offset < first ? first - offset : 0;
            const uint64_t upTo = end - 1 > last ? last - offset + 1 : size;
            // A visitor returning false stops the walk; that piece is not counted.
            if (!visit(data + from, static_cast<uint32_t>(upTo - from)))
                return visited;
            visited += upTo - from;
        }
        offset = end;
    }
    return visited;
}

}  // namespace

void DashNormalizeRange(const SHttpRange& range, uint32_t size, uint32_t& first, uint32_t& last)
{
    // Kind 2 reads range.last as a suffix length: size 1000 and 100 give 900..999, and a suffix
    // longer than the package starts at 0.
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

uint32_t DashCopyPackageRange(SegmentPackage* package, bool withHead, uint32_t first, uint32_t last, uint8_t* to)
{
    uint32_t copied = 0;
    // The copy never stops early, so the count is what the package holds inside the range.
    VisitPackageRange(package, withHead, first, last, [&](const uint8_t* data, uint32_t size) {
        memcpy(to + copied, data, size);
        copied += size;
        return true;
    });
    return copied;
}

bool FormDashPackageAnswer(CHTTPHandler& handler, SegmentPackage* package, uint32_t size, bool withHead,
                           const char* type, const SByteSpan* part, bool body, CBuffer& out, const char*& error)
{
    uint32_t first = 0;
    uint32_t last = size - 1;
    bool formed;
    if (part != nullptr) {
        first = static_cast<uint32_t>(part->first);
        last = static_cast<uint32_t>(part->last);
        formed = handler.FormPartialResponse(type, first, last, size, out, body);
    } else {
        formed = handler.FormResponse(type, size, out, body);
    }
    if (!formed) {
        error = kMemoryError;
        return false;
    }
    // A header-only answer or an empty package needs no body bytes.
    if (!body || size == 0)
        return true;
    // The body goes right after the header bytes already in out.
    uint8_t* to = out.m_cursor + out.m_size;
    const uint32_t wanted = last - first + 1;
    bool copied;
    if (part != nullptr) {
        copied = DashCopyPackageRange(package, withHead, first, last, to) == wanted;
    } else {
        // The whole package: it must hold exactly size bytes.
        uint64_t done = 0;
        SSegmentPackageCursor cursor;
        const uint8_t* data = nullptr;
        uint64_t piece = 0;
        for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &piece); more;
             more = SegmentPackageCursorNext(cursor, &data, &piece)) {
            // More bytes than size sets done past size so the check below fails.
            if (done + piece > size) {
                done = size + 1ull;
                break;
            }
            memcpy(to + done, data, static_cast<size_t>(piece));
            done += piece;
        }
        copied = done == size;
    }
    if (!copied) {
        out.Release();
        error = kFormError;
        return false;
    }
    // The size grows only after all body bytes are in place; for a whole package wanted equals
    // size.
    out.m_size += wanted;
    return true;
}

bool FormDashMultipartAnswer(CHTTPHandler& handler, IHTTPHandlerParent& parent, SegmentPackage* package,
                             uint32_t size, const SByteSpan* spans, uint32_t spanCount, bool body, CBuffer& out,
                             const char*& error)
{
    char text[80];
    // The body length goes into the header, so it is counted first: the closing delimiter plus,
    // per span, framing, the Content-Range text and its bytes (span 0-99 of 1000 adds a
    // 30-character text and 100 bytes).
    uint64_t bodyLength = kClosingFraming;
    for (uint32_t i = 0; i < spanCount; i++) {
        const int n = snprintf(text, sizeof(text), "Content-Range: bytes %u-%u/%u",
                               static_cast<uint32_t>(spans[i].first), static_cast<uint32_t>(spans[i].last), size);
        bodyLength += kPartFraming + static_cast<uint32_t>(n) + (spans[i].last - spans[i].first + 1);
    }
    const char* type = "multipart/byteranges";
    // The header is formed once with no target to learn its length, then again into the allocated
    // buffer.
    handler.FormMultipartResponseHeader(type, kBoundary, bodyLength, nullptr, 0);
    const uint32_t headerLength = handler.GetWriter().GetLength();
    const uint64_t total = headerLength + (body ? bodyLength : 0);
    // The whole answer must fit a 32-bit buffer size.
    if (total > 0xffffffffull || !parent.AllocateBuffer(static_cast<uint32_t>(total), out)) {
        error = kMemoryError;
        return false;
    }
    char* at = reinterpret_cast<char*>(out.m_cursor);
    handler.FormMultipartResponseHeader(type, kBoundary, bodyLength, at, headerLength);
    uint64_t used = headerLength;
    if (body) {
        for (uint32_t i = 0; i < spanCount; i++) {
            const uint32_t first = static_cast<uint32_t>(spans[i].first);
            const uint32_t last = static_cast<uint32_t>(spans[i].last);
            const int n = snprintf(at + used, total - used, "\r\n--%s\r\nContent-Range: bytes %u-%u/%u\r\n\r\n",
                                   kBoundary, first, last, size);
            used += static_cast<uint32_t>(n);
            const uint32_t wanted = last - first + 1;
            // Each part is bounds-checked against the buffer before its bytes are copied.
            if (used + wanted > total ||
                DashCopyPackageRange(package, false, first, last, reinterpret_cast<uint8_t*>(at + used)) != wanted) {
                out.Release();
                error = kFormError;
                return false;
            }
            used += wanted;
        }
        // snprintf needs room for its terminating zero: the closing delimiter
        // is copied instead.
        char closing[kClosingFraming + 1];
        snprintf(closing, sizeof(closing), "\r\n--%s--\r\n", kBoundary);
        // The closing delimiter must end exactly at the computed total, otherwise the stated
        // length and the written bytes disagree.
        if (used + kClosingFraming != total) {
            out.Release();
            error = kFormError;
            return false;
        }
        memcpy(at + used, closing, kClosingFraming);
        used += kClosingFraming;
    }
    out.m_size = static_cast<uint32_t>(used);
    return true;
}

bool FormDashPackageGathered(CHTTPHandler& handler, SegmentPackage* package, uint32_t size, bool withHead,
                             const char* type, const SByteSpan* part, CBuffer& out, const char*& error)
{
    // out is cleared first so a failure returns an empty buffer.
    out = CBuffer();
    uint32_t first = 0;
    uint32_t last = size - 1;
    CBuffer head;
    bool formed;
    if (part != nullptr) {
        first = static_cast<uint32_t>(part->first);
        last = static_cast<uint32_t>(part->last);
        formed = handler.FormPartialResponse(type, first, last, size, head, false);
    } else {
        formed = handler.FormResponse(type, size, head, false);
    }
    if (!formed) {
        error = kMemoryError;
        return false;
    }
    const uint32_t wanted = last - first + 1;
    // The whole package must hold exactly size bytes (it is walked to its
    // end); a range only needs its own.
    uint32_t pieces = 0;
    // The first pass counts pieces and bytes; without a part it walks to the package end, so extra
    // bytes make held exceed wanted.
    const uint64_t held = VisitPackageRange(package, withHead, first, part != nullptr ? last : 0xffffffffu,
                                            [&](const uint8_t*, uint32_t) {
                                                pieces++;
                                                return true;
                                            });
    if (held != wanted) {
        head.Release();
        error = kFormError;
        return false;
    }
    // A reference is taken for the gathered buffer; it is dropped here if creation fails, else
    // through ReleasePackage.
    SegmentPackageAddRef(package);
    if (!GatheredBufferCreate(head, pieces, package, ReleasePackage, out)) {
        SegmentPackageRelease(package);
        error = kMemoryError;
        return false;
    }
    // The second pass adds the same pieces; a refused add stops it short and fails the answer.
    const uint64_t added = VisitPackageRange(package, withHead, first, last, [&](const uint8_t* data, uint32_t n) {
        return GatheredBufferAdd(out, data, n);
    });
    if (added != wanted) {
        out.Release();
        error = kFormError;
        return false;
    }
    return true;
}

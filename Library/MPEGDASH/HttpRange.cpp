#include "Library/MPEGDASH/HttpRange.h"

bool IsRangeSatisfiable(const SHttpRange& range, uint64_t size)
{
    switch (range.kind)
    {
    case 3:
        return range.first < size && range.first <= range.last;
    case 1:
        return range.first < size;
    case 2:
        return range.last != 0;
    default:
        return false;
    }
}

namespace {

// The bytes a satisfiable range names, clipped to the resource.
SByteSpan Normalize(const SHttpRange& range, uint64_t size)
{
    SByteSpan span;
    if (range.kind == 2) {
        span.first = range.last > size ? 0 : size - range.last;
        span.last = size - 1;
    } else if (range.kind == 3) {
        span.first = range.first;
        span.last = range.last < size ? range.last : size - 1;
    } else {
        span.first = range.first;
        span.last = size - 1;
    }
    return span;
}

// Adds span to the ascending, disjoint, non-adjacent parts of sorted;
// false when that would make more than kMaxByteRangeParts parts.
bool AddMerged(SByteSpan* sorted, uint32_t& count, SByteSpan span, bool& merged)
{
    uint32_t kept = 0;
    uint32_t at = 0;  // where span goes among the kept parts
    for (uint32_t i = 0; i < count; i++) {
        const SByteSpan& part = sorted[i];
        if (part.first <= span.last + 1 && span.first <= part.last + 1) {
            span.first = part.first < span.first ? part.first : span.first;
            span.last = part.last > span.last ? part.last : span.last;
            merged = true;
            continue;
        }
        if (part.last < span.first)
            at = kept + 1;
        sorted[kept++] = part;
    }
    if (kept >= kMaxByteRangeParts)
        return false;
    for (uint32_t i = kept; i > at; i--)
        sorted[i] = sorted[i - 1];
    sorted[at] = span;
    count = kept + 1;
    return true;
}

}  // namespace

EByteRangePlan PlanByteRanges(const SHttpRange* ranges, uint32_t count, uint64_t size,
                              SByteSpan (&spans)[kMaxByteRangeParts], uint32_t& spanCount)
{
    spanCount = 0;
    if (size == 0)
        return BYTE_RANGES_UNSATISFIABLE;
    SByteSpan sorted[kMaxByteRangeParts];
    uint32_t sortedCount = 0;
    uint32_t requested = 0;
    bool merged = false;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!IsRangeSatisfiable(ranges[i], size))
            continue;
        const SByteSpan span = Normalize(ranges[i], size);
        sum += span.last - span.first + 1;
        if (sum > size)
            return BYTE_RANGES_WHOLE;
        if (!AddMerged(sorted, sortedCount, span, merged))
            return BYTE_RANGES_WHOLE;
        // Without a merge every part so far is one of the request's, and
        // there are at most kMaxByteRangeParts of them.
        if (!merged)
            spans[requested] = span;
        requested++;
    }
    if (sortedCount == 0)
        return BYTE_RANGES_UNSATISFIABLE;
    if (merged) {
        for (uint32_t i = 0; i < sortedCount; i++)
            spans[i] = sorted[i];
    }
    spanCount = sortedCount;
    return BYTE_RANGES_PARTS;
}

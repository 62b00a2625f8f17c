#pragma once
// Byte ranges of a request against a resource: whether one can be served,
// and the parts an answer to all of them is made of. Shared by the HTTP
// sinks that serve ranges.
#include <cstdint>

#include "Library/HTTP/CHTTPHandler.h"

// first-last: first < size and first <= last; first-: first < size;
// -n: n is not 0. No other kind is.
bool IsRangeSatisfiable(const SHttpRange& range, uint64_t size);

// One part of an answer: bytes first to last, both included.
struct SByteSpan
{
    uint64_t first;
    uint64_t last;
};

// The most parts a multipart answer carries; more give the whole resource.
static const uint32_t kMaxByteRangeParts = 16;

enum EByteRangePlan : uint32_t {
    BYTE_RANGES_WHOLE = 0,          // 200 with the whole resource
    BYTE_RANGES_PARTS = 1,          // 206 with the planned parts
    BYTE_RANGES_UNSATISFIABLE = 2,  // 416
};

// Plans the answer to count ranges over size bytes (size > 0). Unsatisfiable
// ranges are left out; none left is BYTE_RANGES_UNSATISFIABLE. When the
// requested parts add up to more than the resource, the answer is the whole
// resource. Otherwise overlapping and adjacent parts are merged (the parts
// then go in ascending order; without a merge they keep the request's
// order), and more than kMaxByteRangeParts parts (after merging the ranges
// so far, in request order) give the whole resource.
// With BYTE_RANGES_PARTS, spans holds spanCount (1 or more) parts.
EByteRangePlan PlanByteRanges(const SHttpRange* ranges, uint32_t count, uint64_t size,
                              SByteSpan (&spans)[kMaxByteRangeParts], uint32_t& spanCount);

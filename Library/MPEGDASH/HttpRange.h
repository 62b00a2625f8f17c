#pragma once
// Whether a requested byte range can be served from a resource.
#include <cstdint>

#include "Library/HTTP/CHTTPHandler.h"

// first-last: first < size and first <= last; first-: first < size;
// -n: n is not 0. No other kind is.
bool IsRangeSatisfiable(const SHttpRange& range, uint64_t size);

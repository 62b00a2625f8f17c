#pragma once
// The answers of the DASH sinks to a request for a package's bytes (a media
// segment, or an initialization segment with its head): the whole package,
// one byte range of it, or several as a multipart answer. Bytes are copied
// once, from the package's blocks into the answer buffer, or not at all
// (a gathered answer, written from the blocks).
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/HTTP/CHTTPHandler.h"
#include "Library/MPEGDASH/HttpRange.h"

struct SegmentPackage;

// A satisfiable range of a resource of size bytes as first-last.
void DashNormalizeRange(const SHttpRange& range, uint32_t size, uint32_t& first, uint32_t& last);
// Copies bytes first-last of the package to to; the count copied.
uint32_t DashCopyPackageRange(SegmentPackage* package, bool withHead, uint32_t first, uint32_t last, uint8_t* to);

// 206 with the bytes of part when given, else 200 with all size bytes, of
// Content-Type type; with body false (HEAD) the header alone. False, with
// the 500 message in error and nothing in out, when it cannot be formed.
bool FormDashPackageAnswer(CHTTPHandler& handler, SegmentPackage* package, uint32_t size, bool withHead,
                           const char* type, const SByteSpan* part, bool body, CBuffer& out, const char*& error);
// As FormDashPackageAnswer with a body, but the body is not copied: out is
// a gathered buffer (GatheredBuffer.h) of the header and the package's own
// pieces, holding a package reference until it is written. The bytes are
// those FormDashPackageAnswer forms.
bool FormDashPackageGathered(CHTTPHandler& handler, SegmentPackage* package, uint32_t size, bool withHead,
                             const char* type, const SByteSpan* part, CBuffer& out, const char*& error);
// 206 multipart/byteranges with the spanCount parts (more than one) of the
// package's size bytes; memory from parent. False as above.
bool FormDashMultipartAnswer(CHTTPHandler& handler, IHTTPHandlerParent& parent, SegmentPackage* package,
                             uint32_t size, const SByteSpan* spans, uint32_t spanCount, bool body, CBuffer& out,
                             const char*& error);

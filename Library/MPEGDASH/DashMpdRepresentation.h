#pragma once
// What the live and VOD MPDs write alike: the opening of the MPD element,
// and for a stream its representation and segment template. Every line
// ends with CR LF.

#include <cstdint>

#include "Library/ContentWriter/CContentWriter.h"
#include "Library/HTTP/CHTTPHandler.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

void WriteDashLine(CContentWriter& w, const char* text);
// An attribute of the MPD element: name="PT<seconds>S", to the millisecond.
void WriteDashSeconds(CContentWriter& w, const char* name, uint64_t ms);
// The XML declaration and the MPD element up to its type attribute; with
// schemaLocation false the element has no xsi:schemaLocation attribute.
void WriteDashMpdOpening(CContentWriter& w, const char* type, bool schemaLocation = true);
// "?" and the request's query, XML-escaped; nothing without a query.
void WriteDashQuery(CContentWriter& w, const SHttpRequestContext& request);
// The SegmentTemplate element of stream id up to its media attribute: the
// initialization segment "header_<id><suffix>.mp4" and the media segments
// "<id>_$Number$<suffix>.mp4" (simple) or "<id>_$Number$_$Time$<suffix>.mp4",
// each followed by the request's query.
void WriteDashSegmentTemplateOpening(CContentWriter& w, uint64_t timeOffset, uint32_t id, const char* suffix,
                                     bool simple, const SHttpRequestContext& request);
// One S element of a SegmentTimeline.
void WriteDashTimelineEntry(CContentWriter& w, uint64_t start, uint64_t duration, uint32_t repeat);
// Closes the segment template (when templated), the representation and
// the adaptation set of a stream.
void WriteDashRepresentationTail(CContentWriter& w, bool templated);

// Opens AdaptationSet id and its Representation "R<id>" and writes the
// attributes of stream index of the table: bandwidth (the setting, else the
// default of the kind), MIME type, sample rate or picture size, and codecs
// when known, that last line ended by codecsEnd.
void WriteDashRepresentationHead(CContentWriter& w, IMediaContentInfo* info, uint32_t id, uint32_t index,
                                 uint32_t bandwidthAudio, uint32_t bandwidthVideo, const char* codecsEnd);

// The Content-Type of a segment or initialization segment of stream index of
// the table: "audio/mp4" for audio, "video/mp4" for everything else.
const char* DashSegmentContentType(IMediaContentInfo* info, uint32_t index);

#pragma once
// What the live and VOD MPDs write alike for a stream.

#include <cstdint>

#include "Library/ContentWriter/CContentWriter.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

// Opens AdaptationSet id and its Representation "R<id>" and writes the
// attributes of stream index of the table: bandwidth (the setting, else the
// default of the kind), MIME type, sample rate or picture size, and codecs
// when known, that last line ended by codecsEnd.
void WriteDashRepresentationHead(CContentWriter& w, IMediaContentInfo* info, uint32_t id, uint32_t index,
                                 uint32_t bandwidthAudio, uint32_t bandwidthVideo, const char* codecsEnd);

// The Content-Type of a segment or initialization segment of stream index of
// the table: "audio/mp4" for audio, "video/mp4" for everything else.
const char* DashSegmentContentType(IMediaContentInfo* info, uint32_t index);

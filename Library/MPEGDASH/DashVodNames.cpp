/*
 * Classifies a requested file name by its last dot. A name ending in .mpd is the manifest. A .mp4
 * name whose stem ends in _dv is either header_<n>_dv or a segment name. Numbers are read with
 * DashLiveParseUInt32, and the code relies on that call moving the pointer past the digits it
 * reads.
 */
#include "Library/MPEGDASH/DashVodNames.h"

#include <strings.h>

#include <cstring>

#include "Library/MPEGDASH/DashLiveNames.h"

namespace {

const char kHeaderPrefix[] = "header_";
const char kSuffix[] = "_dv";

// True when text, up to the final ".", is exactly "_dv".
bool EndsHere(const char* text, const char* dot)
{
    return static_cast<size_t>(dot - text) == sizeof(kSuffix) - 1 && strncmp(text, kSuffix, sizeof(kSuffix) - 1) == 0;
}

}  // namespace

SDashVodName DashVodParseName(const char* fileName, bool simpleMode)
{
    SDashVodName name = {DASH_VOD_NAME_NONE, 0, 0};
    const char* dot = fileName != nullptr ? strrchr(fileName, '.') : nullptr;
    if (dot == nullptr)
        return name;
    if (strcasecmp(dot, ".mpd") == 0) {
        name.kind = DASH_VOD_NAME_MPD;
        return name;
    }
    const size_t stem = static_cast<size_t>(dot - fileName);
    // Rejects the name before any number is read when fewer than 4 characters precede the dot
    // (which also keeps dot - 3 inside the string) or when the stem does not end in _dv.
    if (strcasecmp(dot, ".mp4") != 0 || stem < 4 || strncmp(dot - 3, kSuffix, 3) != 0)
        return name;
    const char* at = fileName;
    if (strncmp(at, kHeaderPrefix, sizeof(kHeaderPrefix) - 1) == 0) {
        at += sizeof(kHeaderPrefix) - 1;
        if (!DashLiveParseUInt32(at, name.stream) || !EndsHere(at, dot))
            return name;
        name.kind = DASH_VOD_NAME_HEADER;
        return name;
    }
    if (*at < '0' || *at > '9')
        return name;
    if (!DashLiveParseUInt32(at, name.stream) || *at != '_')
        return name;
    ++at;
    // Segment number 0 is rejected.
    if (!DashLiveParseUInt32(at, name.number) || name.number == 0)
        return name;
    // For example, simple mode takes 3_12_dv.mp4. The other mode takes 3_12_9000_dv.mp4, where at
    // least 5 characters remain between the pointer and the dot.
    if (simpleMode) {
        if (!EndsHere(at, dot))
            return name;
    } else {
        // "_" and a time part of at least one character before "_dv".
        if (*at != '_' || dot - at < 5)
            return name;
    }
    name.kind = DASH_VOD_NAME_SEGMENT;
    return name;
}

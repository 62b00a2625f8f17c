#pragma once
// The resource names of a DASH VOD file, as a player asks for them:
// header_<n>_dv.mp4 (initialization segment of list stream n),
// <n>_<m>_dv.mp4 (constant-duration mode) and <n>_<m>_<t>_dv.mp4 (timeline
// mode; the time part is not read). Segment numbers count from 1. Numbers
// are untrusted: one that does not fit 32 bits is no name.
#include <cstdint>

enum EDashVodName : uint32_t
{
    DASH_VOD_NAME_NONE = 0,
    DASH_VOD_NAME_MPD = 1,
    DASH_VOD_NAME_HEADER = 2,
    DASH_VOD_NAME_SEGMENT = 3,
};

struct SDashVodName
{
    EDashVodName kind;
    uint32_t stream;
    uint32_t number;  // segments only: the 1-based number
};

// Reads the last path component of a request (extensions compared without
// regard to case). A name of neither form is DASH_VOD_NAME_NONE.
SDashVodName DashVodParseName(const char* fileName, bool simpleMode);

#pragma once
// The resource names of a live DASH stream, as a player asks for them:
// header_<n>.mp4 (initialization segment of stream n), <n>_<number>.mp4
// (simple mode) and <n>_<number>_<time>.mp4 (otherwise; the time part is
// not read: players compute it differently). The names of a period after
// the first end in "_p<period>" before the extension (header_<n>_p<k>.mp4,
// <n>_<number>_p<k>.mp4, <n>_<number>_<time>_p<k>.mp4), so that no cache or
// player takes one period's segment for another's. Numbers are untrusted:
// one that does not fit 32 bits is no name.
#include <cstdint>

enum EDashLiveName : uint32_t
{
    DASH_LIVE_NAME_NONE = 0,
    DASH_LIVE_NAME_HEADER = 1,
    DASH_LIVE_NAME_SEGMENT = 2,
};

struct SDashLiveName
{
    EDashLiveName kind;
    uint32_t stream;
    uint32_t number;  // segments only
    uint32_t period;  // 1 without a period part
};

// Reads the file name of an ".mp4" request (extension compared without
// regard to case).
SDashLiveName DashLiveParseName(const char* fileName, bool simpleMode);

// Reads decimal digits at text into value; false when there is none or the
// value does not fit 32 bits. text moves past the digits.
bool DashLiveParseUInt32(const char*& text, uint32_t& value);

// The "startTime" value of a query ("startTime=" up to the next "&"):
// 0 without one, 1 with one of at most 14 digits (value set, its low 32
// bits), -1 with a longer one.
int32_t DashLiveParseStartTime(const char* query, uint32_t& value);

/*
 * Parses the file names and query of live DASH requests into a kind, stream, segment number and
 * period, and rejects any number that does not fit 32 bits. DashLiveParseUInt32 is the one digit
 * reader. The name parser tries the header form first, then "<stream>_<number>"; outside simple
 * mode it finds the extension from the end, so the time part is skipped unread.
 */
#include "Library/MPEGDASH/DashLiveNames.h"

#include <strings.h>

#include <cstring>

bool DashLiveParseUInt32(const char*& text, uint32_t& value)
{
    // v is 64 bits wide so the check after each digit sees the overflow before truncation:
    // "4294967296" reaches 4294967296 > 0xffffffff and fails.
    uint64_t v = 0;
    const char* p = text;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > 0xffffffffull)
            return false;
        p++;
    }
    value = static_cast<uint32_t>(v);
    // text moves only on success, so a failed read leaves the caller's cursor where it was.
    text = p;
    return true;
}

namespace {

bool IsMp4Extension(const char* text)
{
    return strcasecmp(text, ".mp4") == 0;
}

// "_p<period>" of 2 or more, then the extension, at text.
bool ParsePeriodEnd(const char* text, uint32_t& period)
{
    if (text[0] != '_' || text[1] != 'p')
        return false;
    const char* p = text + 2;
    uint32_t value = 0;
    // Period 1 has no suffix, so "_p1.mp4", "_p0.mp4" and "_p.mp4" are all rejected.
    if (!DashLiveParseUInt32(p, value) || value < 2 || !IsMp4Extension(p))
        return false;
    period = value;
    return true;
}

// The extension, with or without a period part before it.
bool ParseNameEnd(const char* text, uint32_t& period)
{
    return IsMp4Extension(text) || ParsePeriodEnd(text, period);
}

}  // namespace

SDashLiveName DashLiveParseName(const char* fileName, bool simpleMode)
{
    // The defaults are a period of 1 and a number of 0, which is what header names keep.
    SDashLiveName name = {DASH_LIVE_NAME_NONE, 0, 0, 1};
    if (fileName == nullptr)
        return name;
    static const char kHeader[] = "header_";
    // For example, "header_3_p2.mp4" gives stream 3 and period 2.
    if (strncmp(fileName, kHeader, sizeof(kHeader) - 1) == 0) {
        const char* p = fileName + sizeof(kHeader) - 1;
        if (DashLiveParseUInt32(p, name.stream) && ParseNameEnd(p, name.period))
            name.kind = DASH_LIVE_NAME_HEADER;
        return name;
    }
    const char* p = fileName;
    if (!DashLiveParseUInt32(p, name.stream) || *p != '_')
        return name;
    p++;
    if (!DashLiveParseUInt32(p, name.number))
        return name;
    if (simpleMode) {
        if (ParseNameEnd(p, name.period))
            name.kind = DASH_LIVE_NAME_SEGMENT;
        return name;
    }
    // "_", then a time part that is not read, up to the period part or the
    // extension.
    if (*p != '_')
        return name;
    // The extension must follow the last dot, so the time part may hold anything, dots included.
    const char* dot = strrchr(p, '.');
    if (dot == nullptr || !IsMp4Extension(dot))
        return name;
    name.kind = DASH_LIVE_NAME_SEGMENT;
    const char* digits = dot;
    // Walks back over the digits before the dot. In "0_5_1200_p3.mp4" the walk stops at "3", and
    // "_p3.mp4" sets period 3. In "0_5_p3.mp4" digits - p is 2, so "p3" counts as the time part
    // and the period stays 1.
    while (digits > p && digits[-1] >= '0' && digits[-1] <= '9')
        digits--;
    if (digits - p >= 3 && digits[-1] == 'p' && digits[-2] == '_' && !ParsePeriodEnd(digits - 2, name.period))
        name.kind = DASH_LIVE_NAME_NONE;
    return name;
}

int32_t DashLiveParseStartTime(const char* query, uint32_t& value)
{
    static const char kKey[] = "startTime=";
    if (query == nullptr)
        return 0;
    const char* at = query;
    for (;;) {
        at = strstr(at, kKey);
        if (at == nullptr)
            return 0;
        // A match must start the query or follow '&', so "xstartTime=5" is passed over; at++
        // resumes the search one character later.
        if (at == query || at[-1] == '&')
            break;
        at++;
    }
    const char* p = at + sizeof(kKey) - 1;
    uint64_t v = 0;
    uint32_t digits = 0;
    // Every character up to '&' or the end counts toward the 14, digit or not; non-digits are
    // skipped without ending the value.
    while (*p != '\0' && *p != '&') {
        if (*p >= '0' && *p <= '9')
            v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (++digits > 14)
            return -1;
        p++;
    }
    value = static_cast<uint32_t>(v);
    return 1;
}

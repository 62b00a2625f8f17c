/*
 * Builds the ready-to-send HTTP answers that the front end forms itself: a CORS preflight, a
 * plain-text answer with the current UTC time, and a test for HLS names. The preflight echoes the
 * requested header names only when IsFieldNameList accepts them. Both answer builders go through
 * FormText, which first measures the printf result and then prints it into a tracked heap array of
 * exactly that size plus the NUL. FormText reports the text length, without the NUL, through
 * length.
 */
#include "Engine/Http/HlsProxyAnswers.h"

#include <strings.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Engine/Http/CHttpHandlerEngine.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace
{
// Used in the preflight in place of a requested list that is missing or that IsFieldNameList
// rejects.
const char kDefaultHeaders[] = "origin,range,accept-encoding,referer";
// Field names a preflight may ask for are echoed back up to this length.
const size_t kMaxRequestedHeaders = 512;
const char kMaxAgeSeconds[] = "86400";

const char kPreflightTemplate[] = "HTTP/1.1 204 No Content\r\n"
                                  "Access-Control-Allow-Origin:*\r\n"
                                  "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                                  "Access-Control-Allow-Headers:%s\r\n"
                                  "Access-Control-Max-Age:%s\r\n"
                                  "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range\r\n\r\n";

const char kTimeTemplate[] = "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nContent-Type: text/plain\r\n"
                             "Access-Control-Allow-Origin:*\r\n"
                             "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                             "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                             "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range\r\n\r\n%s";

// A comma-separated list of field names (token characters, blanks).
bool IsFieldNameList(const char* text)
{
    // Empty text, or text longer than kMaxRequestedHeaders, is refused, so the echoed list stays
    // bounded.
    const size_t length = strlen(text);
    if (length == 0 || length > kMaxRequestedHeaders)
        return false;
    // Records whether at least one token character was seen, so a text of only commas and blanks,
    // such as ", ,", yields false.
    bool name = false;
    for (size_t i = 0; i < length; ++i)
    {
        // Any other character, CR and LF included, rejects the whole text, so the echoed value
        // cannot break the header line.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("!#$%&'*+-.^_`|~", c) != nullptr)
            name = true;
        else if (c != ',' && c != ' ' && c != '\t')
            return false;
    }
    return name;
}

char* FormText(const char* format, uint32_t* length, ...) __attribute__((format(printf, 1, 3)));

char* FormText(const char* format, uint32_t* length, ...)
{
    va_list args;
    // The measuring vsnprintf uses up args, so a copy is kept for the second pass that prints.
    va_start(args, length);
    va_list copy;
    va_copy(copy, args);
    // With a null buffer and size 0, vsnprintf only returns the length the text needs; a negative
    // result (a format error) leaves text null.
    const int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The +1 leaves room for the NUL. When allocation fails, null is returned and *length is left
    // unchanged.
    char* text = size >= 0 ? static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(size) + 1, TAVO_HERE))
                           : nullptr;
    if (text != nullptr)
    {
        vsnprintf(text, static_cast<size_t>(size) + 1, format, copy);
        *length = static_cast<uint32_t>(size);
    }
    va_end(copy);
    return text;
}
} // namespace

char* HlsProxyFormPreflight(const char* requestedHeaders, uint32_t* length)
{
    const char* allowed =
        requestedHeaders != nullptr && IsFieldNameList(requestedHeaders) ? requestedHeaders : kDefaultHeaders;
    return FormText(kPreflightTemplate, length, allowed, kMaxAgeSeconds);
}

char* HlsProxyFormTimeAnswer(uint32_t* length)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char body[64];
    // Gives YYYY-MM-DDTHH:MM:SS.mmmZ, which is 24 characters for a four-digit year. The
    // milliseconds are tv_usec / 1000, so 5 s and 123456 µs print as "05.123".
    const int bodyLength = snprintf(body, sizeof(body), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                                    static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
                                    static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                                    static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec),
                                    static_cast<unsigned>(now.tv_usec / 1000));
    // The measured body length fills Content-Length, and the body follows the blank line.
    return FormText(kTimeTemplate, length, static_cast<unsigned>(bodyLength), body);
}

bool HlsProxyIsUnservedHlsName(const SHttpRequestData* request)
{
    // Once any HLS sink creator is registered, live or on-demand, HLS names are served, so the
    // function returns false.
    if (request == nullptr || request->componentCount == 0 || HasMediaContainerCreator(CONTAINER_HLS_SINK_LIVE) ||
        HasMediaContainerCreator(CONTAINER_HLS_SINK_VOD))
        return false;
    // Only the last decoded component is tested, and the match ignores case: "INDEX.M3U8" counts,
    // while "a.ts.gz" does not, because strrchr finds the last dot.
    const char* name = request->decodedComponents[request->componentCount - 1];
    const char* dot = name != nullptr ? strrchr(name, '.') : nullptr;
    return dot != nullptr && (strcasecmp(dot, ".m3u8") == 0 || strcasecmp(dot, ".ts") == 0);
}

/*
 * Turns an EHttpLimit into the short name the error log uses and writes that log line; any value
 * outside the four bounds, HTTP_LIMIT_NONE included, reads as "none".
 */
#include "Library/HTTP/HttpRequestLimits.h"

#include "Engine/Modules/Log/CLogger.h"

const char* HttpLimitName(EHttpLimit limit)
{
    switch (limit)
    {
    case HTTP_LIMIT_REQUEST_LINE:
        return "request line";
    case HTTP_LIMIT_HEADER_SECTION:
        return "header section";
    case HTTP_LIMIT_FIELD_COUNT:
        return "field count";
    case HTTP_LIMIT_BODY:
        return "body";
    default:
        return "none";
    }
}

void HttpLogRequestTooLarge(const char* file, uint32_t line, EHttpLimit limit)
{
    LogPrint(g_errorLog, "Error in \"%s\" line %u : HTTP request too large (%s)", file, line, HttpLimitName(limit));
}

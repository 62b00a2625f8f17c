#pragma once
// Bounds on what one HTTP request may hold, shared by the front end's parser
// and the sinks' request handler. A peer past one of them gets an error
// answer and loses its connection, instead of growing our memory.
#include <cstdint>

static const uint32_t kHttpMaxRequestLine = 8 * 1024;      // bytes, without CR LF
static const uint32_t kHttpMaxHeaderSection = 64 * 1024;   // bytes after the request line, CR LF included
static const uint32_t kHttpMaxFieldCount = 100;
static const uint32_t kHttpMaxBody = 1024 * 1024;          // bytes

// Which bound a request broke.
enum EHttpLimit : int32_t {
    HTTP_LIMIT_NONE = 0,
    HTTP_LIMIT_REQUEST_LINE,
    HTTP_LIMIT_HEADER_SECTION,
    HTTP_LIMIT_FIELD_COUNT,
    HTTP_LIMIT_BODY,
};

const char* HttpLimitName(EHttpLimit limit);
// Writes the error-log line of a request over a bound, naming the source
// location that found it.
void HttpLogRequestTooLarge(const char* file, uint32_t line, EHttpLimit limit);

#pragma once
// Splitting of an HTTP/1.x request line "METHOD SP target SP HTTP/d.d" into
// its parts, shared by the front end's parser and the sinks' request handler.
#include <cstdint>

// The first fault found in a request line, in the order they are checked.
enum EHttpRequestLineFault
{
    HTTP_REQUEST_LINE_OK = 0,
    HTTP_REQUEST_LINE_TOO_SHORT,       // under 12 bytes
    HTTP_REQUEST_LINE_EMPTY_METHOD,    // starts with a space
    HTTP_REQUEST_LINE_NO_TARGET,       // no space after the method, or too little after it
    HTTP_REQUEST_LINE_EMPTY_TARGET,
    HTTP_REQUEST_LINE_SHORT_VERSION,   // no space after the target, or too little after it
    HTTP_REQUEST_LINE_EMPTY_VERSION,
    HTTP_REQUEST_LINE_VERSION_SYNTAX,  // not "HTTP/" digit "." digit
    HTTP_REQUEST_LINE_VERSION_MAJOR,   // a major version other than 1
    HTTP_REQUEST_LINE_VERSION_1_0,
};

struct SHttpRequestLineParts
{
    uint32_t methodLength;  // the method starts the line
    const uint8_t* target;  // [target, targetEnd)
    const uint8_t* targetEnd;
};

// Splits line (length bytes, CR LF not in it); parts is set on OK only.
EHttpRequestLineFault HttpSplitRequestLine(const uint8_t* line, uint32_t length, SHttpRequestLineParts& parts);

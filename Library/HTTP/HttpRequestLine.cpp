/*
 * Checks a request line and returns the first fault in enum order. On success it records where the
 * method ends and the target's span, which point into the caller's bytes rather than copying them.
 */
#include "Library/HTTP/HttpRequestLine.h"

#include <cstddef>
#include <cstring>

EHttpRequestLineFault HttpSplitRequestLine(const uint8_t* line, uint32_t length, SHttpRequestLineParts& parts)
{
    // 12 is the shortest whole line: a one-byte method, a space, a one-byte target, a space and
    // the eight bytes of "HTTP/d.d".
    if (length < 12)
        return HTTP_REQUEST_LINE_TOO_SHORT;
    if (line[0] == ' ')
        return HTTP_REQUEST_LINE_EMPTY_METHOD;
    const uint8_t* end = line + length;
    const uint8_t* space1 = static_cast<const uint8_t*>(memchr(line + 1, ' ', length - 1));
    // At least one target byte, a space and the eight-byte version must follow the first space.
    if (space1 == nullptr || end - (space1 + 1) < 10)
        return HTTP_REQUEST_LINE_NO_TARGET;
    if (space1[1] == ' ')
        return HTTP_REQUEST_LINE_EMPTY_TARGET;
    const uint8_t* target = space1 + 1;
    const uint8_t* space2 =
        static_cast<const uint8_t*>(memchr(target + 1, ' ', static_cast<size_t>(end - (target + 1))));
    if (space2 == nullptr || end - (space2 + 1) < 8)
        return HTTP_REQUEST_LINE_SHORT_VERSION;
    if (space2[1] == ' ')
        return HTTP_REQUEST_LINE_EMPTY_VERSION;
    const uint8_t* version = space2 + 1;
    if (end - version != 8 || memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9')
        return HTTP_REQUEST_LINE_VERSION_SYNTAX;
    if (version[5] != '1')
        return HTTP_REQUEST_LINE_VERSION_MAJOR;
    if (version[7] == '0')
        return HTTP_REQUEST_LINE_VERSION_1_0;
    parts.methodLength = static_cast<uint32_t>(space1 - line);
    parts.target = target;
    parts.targetEnd = space2;
    return HTTP_REQUEST_LINE_OK;
}

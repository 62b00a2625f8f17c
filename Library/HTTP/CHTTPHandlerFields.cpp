// The header fields CHTTPHandler reads itself (content-length,
// transfer-encoding, connection, host, range) and the ones it keeps for the
// sink.
#include "Library/HTTP/CHTTPHandler.h"

#include <cstring>
#include <strings.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HTTP/HttpHandlerText.h"

using namespace httphandler;

// Handles one complete header field, with the name in m_line and the value in m_value. It counts
// the field against kHttpMaxFieldCount and sends the fields the handler reads itself to their
// parsers. Both texts are cleared before returning, and the result is false once the handler is
// fatal or out of memory.
bool CHTTPHandler::ProcessField()
{
    // The count is raised before the check, so field number kHttpMaxFieldCount + 1 is the first
    // one refused.
    if (++m_fieldCount > kHttpMaxFieldCount)
    {
        FailTooLarge(HTTP_LIMIT_FIELD_COUNT, __LINE__);
        return false;
    }
    const char* name = m_line.GetContiguous();
    // GetContiguous returns null for an empty text, so an empty value is given as "" here. A field
    // with no value therefore does not reach the out-of-memory branch.
    const char* value = m_value.Length() > 0 ? m_value.GetContiguous() : "";
    if (name == nullptr || value == nullptr)
    {
        m_outOfMemory = true;
        return false;
    }
    // Names are compared without regard to case. Any name not listed below is copied onto the
    // request's header list by AddHeaderNode, but only when a parent exists and its OnHandlerEvent
    // returns true for the request method and the name.
    if (strcasecmp(name, "content-length") == 0)
        ProcessContentLength(value);
    else if (strcasecmp(name, "transfer-encoding") == 0)
    {
        FailRequest(400,
                    "\"transfer-encoding\" header field found in request - currently server does not support "
                    "requests with non empty message body",
                    true);
        // m_skip is cleared after this failure so that later connection and host fields are still
        // parsed for the same request.
        m_skip = false;
    }
    else if (strcasecmp(name, "connection") == 0)
    {
        // Connection and host values are not parsed while m_skip is set.
        if (!m_skip)
            ProcessConnection(value);
    }
    else if (strcasecmp(name, "host") == 0)
    {
        if (!m_skip)
            ProcessHost(value);
    }
    else if (strcasecmp(name, "range") == 0 && !m_skip)
    {
        ProcessRange(value);
        // With m_ignoreBadRanges, a range value that failed the request is undone. The failure
        // flag, status, message and stored ranges are all reset, so the request goes on as one
        // without a range.
        if (m_ignoreBadRanges && m_skip && m_newRequest != nullptr && m_newRequest->failed)
        {
            // As HTTP lets a server do: no range at all.
            m_skip = false;
            m_newRequest->failed = false;
            m_newRequest->status = 0;
            m_newRequest->message = nullptr;
            TrackedDeleteArray(m_newRequest->ranges, TAVO_HERE);
            m_newRequest->ranges = nullptr;
            m_newRequest->rangeCount = 0;
        }
    }
    else if (m_parent != nullptr && m_parent->OnHandlerEvent(m_newRequest->method, name))
        AddHeaderNode(name, value);
    // Clear only resets the lengths, so a heap array grown for a long field is kept for the next
    // one.
    m_line.Clear();
    m_value.Clear();
    return !m_fatal && !m_outOfMemory;
}

// Accepts a comma-separated list of decimal values with blanks around them. For example, "0, 0"
// passes, while "0 1" fails at the '1'. A parse failure fails the request at once. After the whole
// list is read, any value above kHttpMaxBody gives a too-large failure. Otherwise any non-zero
// value fails the request, since request bodies are not accepted.
void CHTTPHandler::ProcessContentLength(const char* value)
{
    const char* p = value;
    bool nonZero = false;
    bool tooLarge = false;
    for (;;)
    {
        SkipBlanks(p);
        uint32_t number = 0;
        // A missing number and a value read as 0xffffffff both count as a parse failure.
        if (!ReadNumber(p, number) || number == 0xffffffffu)
        {
            FailRequest(400, "failed to parse \"content-length\" value", true);
            return;
        }
        nonZero = nonZero || number != 0;
        tooLarge = tooLarge || number > kHttpMaxBody;
        SkipBlanks(p);
        if (*p == 0)
            break;
        if (*p != ',')
        {
            FailRequest(400, "failed to parse \"content-length\" value", true);
            return;
        }
        ++p;
    }
    // Too-large takes precedence: a list holding both an oversized value and a small non-zero one
    // reports only the size limit.
    if (tooLarge)
        FailTooLarge(HTTP_LIMIT_BODY, __LINE__);
    else if (nonZero)
        FailRequest(400,
                    "\"content-length\" header field found in request with non zero value, currently server does "
                    "not support requests with non empty message body, so expected \"content-length\" value(s) is 0",
                    true);
}

// Scans comma-separated tokens, and a token equal to "close" in any case sets
// kHttpConnectionClose. Other tokens are ignored. An empty token, as in "close,,x" or a value of
// only blanks, stops the scan and sets m_skip, as does anything other than a comma after a token.
// Flags set by earlier tokens stay.
void CHTTPHandler::ProcessConnection(const char* value)
{
    const char* p = value;
    for (;;)
    {
        SkipBlanks(p);
        const char* token = p;
        while (*p != 0 && InClass(CharSetToken, static_cast<uint8_t>(*p)))
            ++p;
        if (p == token)
        {
            m_skip = true;
            return;
        }
        if (p - token == 5 && strncasecmp(token, "close", 5) == 0)
            m_newRequest->flags |= kHttpConnectionClose;
        SkipBlanks(p);
        if (*p == 0)
            return;
        if (*p != ',')
        {
            m_skip = true;
            return;
        }
        ++p;
    }
}

void CHTTPHandler::ProcessHost(const char* value)
{
    SHttpRequestContext* request = m_newRequest;
    if (request->host != nullptr)
    {
        FailRequest(400, "request contains two \"host\" fields", false);
        return;
    }
    request->host = CopyText(value, strlen(value));
    if (request->host == nullptr)
    {
        m_outOfMemory = true;
        return;
    }
    if (request->targetParsed && request->absoluteUrl == nullptr && request->targetText != nullptr)
    {
        const size_t hostLength = strlen(value);
        const size_t targetLength = strlen(request->targetText);
        // The array holds 7 bytes of scheme, the host, the target and one terminator. The last
        // memcpy copies the target's own terminator into that final byte.
        char* url = static_cast<char*>(TrackedNewArrayNothrow(7 + hostLength + targetLength + 1, TAVO_HERE));
        if (url == nullptr)
        {
            m_outOfMemory = true;
            return;
        }
        memcpy(url, "http://", 7);
        memcpy(url + 7, value, hostLength);
        memcpy(url + 7 + hostLength, request->targetText, targetLength + 1);
        request->absoluteUrl = url;
    }
}

// Requires the unit "bytes" in any case, then '='. Each spec is first-last, first- or -last: kind
// bit 1 marks a first value and bit 2 a last value, and "-" alone fails. For example, "bytes=0-99,
// -5" stores two ranges, with kinds 3 and 2. A new array replaces any earlier ranges of the
// request.
void CHTTPHandler::ProcessRange(const char* value)
{
    const char* p = value;
    SkipBlanks(p);
    const char* unit = p;
    while (*p != 0 && InClass(CharSetToken, static_cast<uint8_t>(*p)))
        ++p;
    if (p - unit != 5 || strncasecmp(unit, "bytes", 5) != 0)
    {
        FailRequest(400, "failed to parse \"range\" value: \"bytes\" not found", false);
        return;
    }
    SkipBlanks(p);
    if (*p != '=')
    {
        FailRequest(400, "failed to parse \"range\" value", false);
        return;
    }
    ++p;
    const char* list = p;
    // The first pass validates and counts, the second stores.
    SHttpRange* ranges = nullptr;
    uint32_t count = 0;
    // Pass 0 reads the whole list before anything is allocated, so a parse failure leaves the
    // request's earlier ranges as they were.
    for (int pass = 0; pass < 2; ++pass)
    {
        p = list;
        uint32_t index = 0;
        for (;;)
        {
            SHttpRange range = {0, 0, 0};
            SkipBlanks(p);
            if (*p >= '0' && *p <= '9')
            {
                if (!ReadNumber(p, range.first))
                    break;
                range.kind |= 1;
                SkipBlanks(p);
            }
            if (*p != '-')
                break;
            ++p;
            SkipBlanks(p);
            if (*p >= '0' && *p <= '9')
            {
                if (!ReadNumber(p, range.last))
                    break;
                range.kind |= 2;
                SkipBlanks(p);
            }
            if (range.kind == 0)
                break;
            // In pass 1 the list is already known to be valid and exactly count entries long, so
            // index stays below count.
            if (pass == 1)
                ranges[index] = range;
            ++index;
            if (*p == 0)
            {
                if (pass == 0)
                    count = index;
                // A null p marks that the list ended cleanly. Any break that leaves p non-null
                // means parsing stopped early.
                p = nullptr;
                break;
            }
            if (*p != ',')
                break;
            ++p;
        }
        if (p != nullptr)
        {
            FailRequest(400, "failed to parse \"range\" value", false);
            return;
        }
        if (pass == 0)
        {
            // A successful pass 0 has stored at least one range before reaching the end, so count
            // is at least 1 here.
            ranges = static_cast<SHttpRange*>(TrackedNewArrayNothrow(sizeof(SHttpRange) * count, TAVO_HERE));
            if (ranges == nullptr)
            {
                m_outOfMemory = true;
                return;
            }
        }
    }
    TrackedDeleteArray(m_newRequest->ranges, TAVO_HERE);
    m_newRequest->ranges = ranges;
    m_newRequest->rangeCount = count;
}

// Appends a node holding copies of name and value. Because the tail pointer is kept, the list
// stays in arrival order. If any allocation fails, whatever was allocated is freed, m_outOfMemory
// is set and the list is left unchanged.
bool CHTTPHandler::AddHeaderNode(const char* name, const char* value)
{
    SHttpHeaderNode* node = TrackedConstruct<SHttpHeaderNode>(TAVO_HERE);
    if (node == nullptr)
    {
        m_outOfMemory = true;
        return false;
    }
    node->name = CopyText(name, strlen(name));
    node->value = CopyText(value, strlen(value));
    node->next = nullptr;
    if (node->name == nullptr || node->value == nullptr)
    {
        TrackedDeleteArray(node->name, TAVO_HERE);
        TrackedDeleteArray(node->value, TAVO_HERE);
        TrackedDestroy(node, TAVO_HERE);
        m_outOfMemory = true;
        return false;
    }
    if (m_newRequest->headersTail != nullptr)
        m_newRequest->headersTail->next = node;
    else
        m_newRequest->headersHead = node;
    m_newRequest->headersTail = node;
    return true;
}

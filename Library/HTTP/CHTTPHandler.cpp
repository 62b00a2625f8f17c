/*
 * Parses HTTP/1.1 requests from bytes that arrive in arbitrary chunks, queues them, and decides
 * what the sink gets back on each Process call. m_state drives the parse: 3 allocates a zeroed
 * request record, 0 gathers and splits the request line, and 1 walks the header section byte by
 * byte through m_headerState until the empty line. A finished or fatally failed record is appended
 * to a singly linked queue. Each Process then forms the error answer of the queue head, or else
 * hands out the next request that is not done. GetCurrentRequest marks a handed-out request
 * answered, and the next Process frees it. m_outOfMemory sticks until Reset and blocks all later
 * parsing.
 */
#include "Library/HTTP/CHTTPHandler.h"

#include <cstring>
#include <strings.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/HTTP/HttpHandlerText.h"
#include "Library/HTTP/HttpRequestLine.h"
#include "Library/Util/MediaLog.h"

using namespace httphandler;

// A null path block means the target had no path part, so there are no components.
uint32_t SHttpRequestContext::GetComponentCount() const
{
    if (path == nullptr)
        return 0;
    uint32_t count;
    // The count is the block's first 4 bytes; the block is a byte array, so the count is read
    // through memcpy.
    memcpy(&count, path, sizeof(count));
    return count;
}

// The offset table starts at byte 4 and the text area at 4 + 4 * count. For "a/bc" the count is 2,
// the offsets are 0 and 2 and the text is "a\0bc\0", so component 1 is read at byte 12 + 2.
const char* SHttpRequestContext::GetComponent(uint32_t index) const
{
    const uint32_t count = GetComponentCount();
    if (index >= count)
        return nullptr;
    uint32_t offset;
    memcpy(&offset, path + 4 + 4 * index, sizeof(offset));
    return reinterpret_cast<const char*>(path + 4 + 4 * count + offset);
}

// m_state starts at 3 so that the first Process builds a fresh record. The line buffers start on
// the embedded 1024-byte blocks.
CHTTPHandler::CHTTPHandler(bool pipelining, IHTTPHandlerParent* parent)
    : m_pipelining(pipelining), m_parent(parent), m_state(3), m_headerState(HEADER_NAME), m_newRequest(nullptr),
      m_lineCr(false), m_valueStarted(false), m_line(m_firstBlock, sizeof(m_firstBlock)),
      m_value(m_valueFirst, sizeof(m_valueFirst)), m_input(nullptr), m_inputLength(0), m_queueHead(nullptr),
      m_queueTail(nullptr), m_outOfMemory(false), m_fatal(false), m_skip(false), m_cors(false), m_headerBytes(0),
      m_fieldCount(0)
{
    // Sets up the character classes that InClass tests during parsing.
    InitUriCharSets();
}

CHTTPHandler::~CHTTPHandler()
{
    Reset();
}

// Frees every owned text, the header list and the record itself. message points to static text and
// is not freed.
void CHTTPHandler::FreeRequest(SHttpRequestContext* request)
{
    if (request == nullptr)
        return;
    TrackedDeleteArray(request->absoluteUrl, TAVO_HERE);
    TrackedDeleteArray(request->targetText, TAVO_HERE);
    TrackedDeleteArray(request->authority, TAVO_HERE);
    TrackedDeleteArray(request->path, TAVO_HERE);
    TrackedDeleteArray(request->query, TAVO_HERE);
    TrackedDeleteArray(request->host, TAVO_HERE);
    TrackedDeleteArray(request->ranges, TAVO_HERE);
    for (SHttpHeaderNode* node = request->headersHead; node != nullptr;)
    {
        SHttpHeaderNode* next = node->next;
        TrackedDeleteArray(node->name, TAVO_HERE);
        TrackedDeleteArray(node->value, TAVO_HERE);
        TrackedDestroy(node, TAVO_HERE);
        node = next;
    }
    TrackedDestroy(request, TAVO_HERE);
}

// Frees the record being parsed and every queued request, including handed-out ones, so pointers
// the sink got from Process or GetCurrentRequest become invalid. m_cors and m_ignoreBadRanges keep
// their values.
void CHTTPHandler::Reset()
{
    m_line.Release();
    m_value.Release();
    FreeRequest(m_newRequest);
    m_newRequest = nullptr;
    m_input = nullptr;
    m_inputLength = 0;
    // Walks the queue from the head, reading next before the record is freed.
    while (m_queueHead != nullptr)
    {
        SHttpRequestContext* next = m_queueHead->next;
        FreeRequest(m_queueHead);
        m_queueHead = next;
    }
    m_queueTail = nullptr;
    m_state = 3;
    m_headerState = HEADER_NAME;
    m_lineCr = false;
    m_outOfMemory = m_fatal = m_skip = false;
}

// A fatal failure stops parsing for the connection, because Process leaves its loop on m_fatal. A
// non-fatal one only sets m_skip, which QueueNewRequest clears, so parsing goes on to the end of
// this request and the next one can follow.
void CHTTPHandler::FailRequest(uint32_t status, const char* message, bool fatal)
{
    if (m_newRequest != nullptr)
    {
        m_newRequest->failed = true;
        m_newRequest->status = status;
        m_newRequest->message = message;
    }
    if (fatal)
        m_fatal = true;
    else
        m_skip = true;
}

void CHTTPHandler::FailTooLarge(EHttpLimit limit, uint32_t line)
{
    HttpLogRequestTooLarge(TavoRelativeSourcePath(__FILE__), line, limit);
    FailRequest(400, kTooLarge, true);
}

// Each pass of the loop does one parsing step. A request is queued as soon as its step returns
// m_state to 3, or when the step fails fatally. A call returns either an error answer or a
// handed-out request, never both.
void CHTTPHandler::Process(SHttpProcessResult& result, const uint8_t* data, uint32_t length)
{
    result.status = HTTP_PROCESS_OK;
    result.response = CBuffer();
    result.request = nullptr;
    m_input = data;
    // Null data counts as no bytes, so such a call still forms pending answers and hands out the
    // next request.
    m_inputLength = data != nullptr ? length : 0;

    while (!m_outOfMemory)
    {
        // Nothing more is parsed once the input is used up or a fatal error is recorded.
        if (m_fatal || m_inputLength == 0)
        {
            SendPendingResponses(result);
            if (m_outOfMemory)
            {
                result.status = HTTP_PROCESS_OUT_OF_MEMORY;
                return;
            }
            if (result.response.IsEmpty())
            {
                SHttpRequestContext* next = m_queueHead;
                // Skips requests that are already handed out or failed.
                while (next != nullptr && next->done)
                    next = next->next;
                // Without pipelining only the queue head may be handed out, so a second request
                // waits until the first is answered and freed.
                if (next != nullptr && !next->failed && (next == m_queueHead || m_pipelining))
                {
                    next->done = true;
                    result.request = next;
                }
            }
            // FATAL is reported only once the queue is empty, so queued requests, including the
            // fatally failed one, still get their answers first.
            result.status = m_fatal && m_queueHead == nullptr ? HTTP_PROCESS_FATAL : HTTP_PROCESS_OK;
            m_input = nullptr;
            m_inputLength = 0;
            return;
        }
        if (m_state == 3)
        {
            m_newRequest = TrackedConstruct<SHttpRequestContext>(TAVO_HERE);
            if (m_newRequest == nullptr)
            {
                m_outOfMemory = true;
                break;
            }
            // Zeroing leaves every pointer null and every flag false, so FreeRequest and the
            // parsing steps can rely on fields that were never set.
            memset(static_cast<void*>(m_newRequest), 0, sizeof(*m_newRequest));
            m_state = 0;
            m_lineCr = false;
            m_headerBytes = 0;
            m_fieldCount = 0;
            m_line.Clear();
            m_value.Clear();
        }
        if (m_state == 0)
            ReadRequestLine();
        else if (m_state == 1)
            ReadHeaderFields();
        else
            MEDIA_STRONG_ASSERT(0);
        // The flag stays set, so every later Process also ends at the OUT_OF_MEMORY status below
        // until Reset.
        if (m_outOfMemory)
            break;
        // The request is still incomplete and the input is not yet used up, so the next pass
        // continues it.
        if (m_state != 3 && !m_fatal)
            continue;
        QueueNewRequest();
    }
    result.status = HTTP_PROCESS_OUT_OF_MEMORY;
}

void CHTTPHandler::QueueNewRequest()
{
    SHttpRequestContext* request = m_newRequest;
    MEDIA_STRONG_ASSERT(m_newRequest != NULL);
    if (request == nullptr)
        return;
    // A request that otherwise passed but has no Host value fails non-fatally with 400.
    if (!request->failed && (request->host == nullptr || request->host[0] == 0))
        FailRequest(400, "\"host\" field missing or empty", false);
    // Failed records are marked done, so Process never hands them out.
    if (request->failed)
        request->done = true;
    request->next = nullptr;
    if (m_queueTail != nullptr)
        m_queueTail->next = request;
    else
        m_queueHead = request;
    m_queueTail = request;
    m_newRequest = nullptr;
    m_skip = false;
    m_state = 3;
}

// Frees answered records at the head. A failed head gets its error answer formed, and failed is
// cleared so the answer is formed only once. It stops at the first unanswered head, which keeps
// answers in arrival order.
void CHTTPHandler::SendPendingResponses(SHttpProcessResult& result)
{
    while (m_queueHead != nullptr)
    {
        SHttpRequestContext* head = m_queueHead;
        if (head->answered)
        {
            m_queueHead = head->next;
            if (m_queueHead == nullptr)
                m_queueTail = nullptr;
            FreeRequest(head);
            continue;
        }
        if (head->done && head->failed)
        {
            if (!FormErrorResponse(head->status, head->message, head->extraValue, result.response))
                m_outOfMemory = true;
            head->failed = false;
        }
        return;
    }
}

// Returns the first request that is not yet answered, but only if it has been handed out (done).
// Otherwise it returns null, so requests are answered in order. The answered mark lets the next
// Process free the record.
SHttpRequestContext* CHTTPHandler::GetCurrentRequest()
{
    if (m_outOfMemory)
        return nullptr;
    for (SHttpRequestContext* request = m_queueHead; request != nullptr; request = request->next)
    {
        if (request->answered)
            continue;
        if (!request->done)
            return nullptr;
        request->answered = true;
        return request;
    }
    return nullptr;
}

// A null request is ignored. False means the call was accepted.
bool CHTTPHandler::SetRequestError(SHttpRequestContext* request, uint32_t status, const char* message,
                                   uint32_t extraValue)
{
    if (m_outOfMemory)
        return true;
    if (request != nullptr)
    {
        request->failed = true;
        request->done = true;
        request->status = status;
        request->message = message;
        request->extraValue = extraValue;
    }
    return false;
}

// Components 1 to count-2 are joined. For "/a/b/c/d" the count is 4, giving "b/c". The length adds
// strlen + 1 per part, which covers each '/' and the final NUL: 2 + 2 = 4 bytes.
char* CHTTPHandler::GetPathText(const SHttpRequestContext* request)
{
    const uint32_t count = request != nullptr ? request->GetComponentCount() : 0;
    if (count < 4)
        return nullptr;
    size_t length = 0;
    for (uint32_t i = 1; i + 1 < count; ++i)
        length += strlen(request->GetComponent(i)) + 1;
    char* text = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (text == nullptr)
        return nullptr;
    char* p = text;
    for (uint32_t i = 1; i + 1 < count; ++i)
    {
        if (i > 1)
            *p++ = '/';
        const size_t part = strlen(request->GetComponent(i));
        memcpy(p, request->GetComponent(i), part);
        p += part;
    }
    *p = 0;
    return text;
}

void CHTTPHandler::ReadRequestLine()
{
    uint32_t skip = 0;  // bytes of the input through the LF
    // HttpTakeLine gathers the line into m_line across calls. m_lineCr carries a CR that ended the
    // previous chunk, so a CRLF split between chunks is still recognised.
    switch (HttpTakeLine(m_line, m_lineCr, m_input, m_inputLength, kHttpMaxRequestLine, skip))
    {
    case HTTP_LINE_MORE:
        // A partial line: the taken bytes are consumed and the rest waits for more input.
        Consume(skip);
        return;
    case HTTP_LINE_DONE:
        break;
    case HTTP_LINE_TOO_LONG:
        FailTooLarge(HTTP_LIMIT_REQUEST_LINE, __LINE__);
        return;
    case HTTP_LINE_NO_MEMORY:
        m_outOfMemory = true;
        return;
    case HTTP_LINE_BARE_CR:
        FailRequest(400, "failed to parse first line, there is CR character without following LF", true);
        return;
    }
    m_lineCr = false;
    const uint32_t length = m_line.Length();
    // An empty line is parsed as "", and the split then reports it as too short. A null result
    // from GetContiguous is handled as out of memory.
    const char* line = length > 0 ? m_line.GetContiguous() : "";
    if (line == nullptr)
    {
        m_outOfMemory = true;
        return;
    }
    ParseRequestLine(reinterpret_cast<const uint8_t*>(line), length);
    // m_line is cleared here because the header section reuses it for field names.
    m_line.Clear();
    if (m_fatal || m_outOfMemory)
        return;
    // Input is consumed through the LF only after a successful parse.
    Consume(skip);
    m_state = 1;
    m_headerState = HEADER_NAME;
}

// Errors from splitting the request line are fatal. An unknown method fails with 501 but is not
// fatal, so its header section is still read to its end.
void CHTTPHandler::ParseRequestLine(const uint8_t* line, uint32_t length)
{
    SHttpRequestLineParts parts;
    switch (HttpSplitRequestLine(line, length, parts))
    {
    case HTTP_REQUEST_LINE_OK:
        break;
    case HTTP_REQUEST_LINE_TOO_SHORT:
        FailRequest(400, "first line of the request is too short to be valid", true);
        return;
    case HTTP_REQUEST_LINE_EMPTY_METHOD:
        FailRequest(400, "empty method in the first line", true);
        return;
    case HTTP_REQUEST_LINE_NO_TARGET:
        FailRequest(400, "no target and/or no http version in the first line", true);
        return;
    case HTTP_REQUEST_LINE_EMPTY_TARGET:
        FailRequest(400, "empty target in the first line", true);
        return;
    case HTTP_REQUEST_LINE_SHORT_VERSION:
        FailRequest(400, "HTTP version is empty or too short to be valud", true);
        return;
    case HTTP_REQUEST_LINE_EMPTY_VERSION:
        FailRequest(400, "HTTP version is empty", true);
        return;
    case HTTP_REQUEST_LINE_VERSION_SYNTAX:
        FailRequest(400, "syntax error in HTTP version of the request line", true);
        return;
    case HTTP_REQUEST_LINE_VERSION_MAJOR:
        FailRequest(505, "server supports 1.1 (at max) version of HTTP", true);
        return;
    case HTTP_REQUEST_LINE_VERSION_1_0:
        FailRequest(400, "http version 1.0 is not supported", true);
        return;
    }
    const size_t methodLength = parts.methodLength;
    // The method starts the line and is compared case-sensitively.
    if (methodLength == 3 && memcmp(line, "GET", 3) == 0)
        m_newRequest->method = HTTP_REQUEST_GET;
    else if (methodLength == 4 && memcmp(line, "HEAD", 4) == 0)
        m_newRequest->method = HTTP_REQUEST_HEAD;
    else
    {
        FailRequest(501, "request method is unknown or not supported", false);
        return;
    }
    ParseTarget(parts.target, parts.targetEnd);
}

// Two passes. The first validates the path and counts components (slashes + 1) and decoded bytes.
// The second fills a block of 4 + 4 * count offsets + decoded bytes + count NULs. For "a/%41b":
// count 2, decoded 3, size 4 + 8 + 3 + 2 = 17, text "a\0Ab\0", offsets 0 and 2.
bool CHTTPHandler::ParsePath(const uint8_t* start, const uint8_t* end, bool firstMustNotBeEmpty,
                             const uint8_t*& pathEnd)
{
    uint32_t count = 1;
    uint32_t decoded = 0;
    const uint8_t* p = start;
    // Scanning stops at '?', so the caller handles the query from pathEnd.
    for (; p < end && *p != '?'; ++p)
    {
        if (*p == '/')
            ++count;
        else if (*p == '%')
        {
            // A NUL would cut the names made of the path short.
            if (!IsEscape(p, end) || (p[1] == '0' && p[2] == '0'))
            {
                FailRequest(400, "invalid percent encoding in the path part of the URI", false);
                return false;
            }
            p += 2;
            ++decoded;
        }
        else if (InClass(CharSetPathChar, *p))
            ++decoded;
        else
        {
            FailRequest(400, "invalid char in the path part of the URI", false);
            return false;
        }
    }
    pathEnd = p;
    // Rejects an empty first component, whether the path is empty or starts with another '/'.
    if (firstMustNotBeEmpty && (p == start || *start == '/'))
    {
        FailRequest(400, "first path component of the URI is empty", false);
        return false;
    }
    const size_t size = 4 + 4 * static_cast<size_t>(count) + decoded + count;
    uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (block == nullptr)
    {
        m_outOfMemory = true;
        return false;
    }
    memcpy(block, &count, 4);
    uint8_t* text = block + 4 + 4 * count;
    uint32_t offset = 0;
    uint32_t index = 0;
    memcpy(block + 4, &offset, 4);
    for (const uint8_t* q = start; q < pathEnd; ++q)
    {
        // Each '/' becomes the NUL that ends a component, and the next component's offset is
        // recorded.
        if (*q == '/')
        {
            text[offset++] = 0;
            ++index;
            memcpy(block + 4 + 4 * index, &offset, 4);
        }
        else if (*q == '%')
        {
            // The escape was already checked in the first pass, so HexValue only sees hex digits.
            text[offset++] = static_cast<uint8_t>(HexValue(q[1]) * 16 + HexValue(q[2]));
            q += 2;
        }
        else
            text[offset++] = *q;
    }
    text[offset] = 0;
    m_newRequest->path = block;
    return true;
}

// Takes the origin form "/path?query" or the absolute form "scheme:...". In both, the leading '/'
// is skipped before ParsePath, so "/a/b" gives the components "a" and "b". The authority and query
// keep their percent escapes, while path components are decoded.
void CHTTPHandler::ParseTarget(const uint8_t* begin, const uint8_t* end)
{
    SHttpRequestContext* request = m_newRequest;
    request->targetParsed = true;
    const uint8_t* p = begin;
    const uint8_t* pathStart = nullptr;
    bool firstMustNotBeEmpty = false;
    bool absoluteForm = false;

    if (*p == '/')
        pathStart = p + 1;
    else
    {
        absoluteForm = true;
        uint32_t schemeLength = 0;
        for (;; ++schemeLength)
        {
            // Allows at most 9 scheme characters. A 10th character reaches this test with
            // schemeLength 10 and fails.
            if (p == end || schemeLength > 9)
            {
                FailRequest(400, "invalid URI, no ':' after URI scheme", false);
                return;
            }
            if (*p == ':')
                break;
            uint8_t c = *p;
            if (c == '%')
            {
                if (!IsEscape(p, end))
                {
                    FailRequest(400, "invalid percent encoding in URI scheme", false);
                    return;
                }
                c = static_cast<uint8_t>(HexValue(p[1]) * 16 + HexValue(p[2]));
                p += 3;
            }
            else
                ++p;
            // The decoded byte is tested: the first must be a letter, later ones scheme
            // characters.
            if (!InClass(schemeLength == 0 ? CharSetAlpha : CharSetSchemeChar, c))
            {
                FailRequest(400, "invalid char in URI scheme", false);
                return;
            }
            if (schemeLength < 9)
                request->scheme[schemeLength] = static_cast<char>(c);
        }
        if (schemeLength > 9)
        {
            FailRequest(400, "invalid URI, no ':' after URI scheme", false);
            return;
        }
        request->scheme[schemeLength] = 0;
        if (schemeLength == 0)
        {
            FailRequest(400, "empty URI scheme", false);
            return;
        }
        // The scheme is compared case-insensitively, so "HTTP" passes.
        if (strcasecmp(request->scheme, "http") != 0)
        {
            FailRequest(400, "unknown URI scheme", false);
            return;
        }
        ++p;
        // "//" starts an authority that runs to the next '/' or '?'. Its escapes are only checked.
        // If no '/' follows it, the request has no path block.
        if (end - p >= 2 && p[0] == '/' && p[1] == '/')
        {
            const uint8_t* authority = p + 2;
            const uint8_t* q = authority;
            for (; q < end && *q != '/' && *q != '?'; ++q)
            {
                if (*q == '%')
                {
                    if (!IsEscape(q, end))
                    {
                        FailRequest(400, "invalid percent encoding in URI authority", false);
                        return;
                    }
                    q += 2;
                }
            }
            if (q == authority)
            {
                FailRequest(400, "there is no authoruty after '//' in the URI", false);
                return;
            }
            request->authority = CopyText(authority, static_cast<size_t>(q - authority));
            if (request->authority == nullptr)
            {
                m_outOfMemory = true;
                return;
            }
            p = q;
            if (p < end && *p == '/')
                pathStart = p + 1;
        }
        else if (p < end && *p == '/')
        {
            pathStart = p + 1;
            firstMustNotBeEmpty = true;
        }
        else if (p < end && (InClass(CharSetPathChar, *p) || *p == '%'))
        {
            pathStart = p;
            firstMustNotBeEmpty = true;
        }
    }

    if (pathStart != nullptr)
    {
        const uint8_t* pathEnd = nullptr;
        if (!ParsePath(pathStart, end, firstMustNotBeEmpty, pathEnd))
            return;
        p = pathEnd;
    }
    // targetEnd becomes the '?' when a query exists, and otherwise stays at the end of the target.
    const uint8_t* targetEnd = end;
    if (p < end && *p == '?')
    {
        targetEnd = p;
        const uint8_t* query = p + 1;
        for (const uint8_t* q = query; q < end; ++q)
        {
            // An invalid escape is not rejected here; its '%' must then pass the query character
            // test.
            if (*q == '%' && IsEscape(q, end))
                q += 2;
            else if (!InClass(CharSetQueryChar, *q))
            {
                FailRequest(400, "invalid char in the query part of the URI", false);
                return;
            }
        }
        request->query = CopyText(query, static_cast<size_t>(end - query));
        if (request->query == nullptr)
        {
            m_outOfMemory = true;
            return;
        }
    }
    // Copies the target up to the '?'. absoluteUrl receives the same text, but only in the
    // absolute form.
    request->targetText = CopyText(begin, static_cast<size_t>(targetEnd - begin));
    if (request->targetText == nullptr)
    {
        m_outOfMemory = true;
        return;
    }
    if (absoluteForm)
    {
        request->absoluteUrl = CopyText(begin, static_cast<size_t>(targetEnd - begin));
        if (request->absoluteUrl == nullptr)
            m_outOfMemory = true;
    }
}

// Reads the header section one state at a time. A case that breaks consumes one byte and counts it
// toward kHttpMaxHeaderSection. A case that continues has either consumed a whole run itself or
// changed state without consuming, so the same byte is read again. Field names collect in m_line
// and values in m_value.
void CHTTPHandler::ReadHeaderFields()
{
    while (m_inputLength > 0 && m_state == 1 && !m_fatal && !m_outOfMemory)
    {
        if (m_headerBytes >= kHttpMaxHeaderSection)
        {
            FailTooLarge(HTTP_LIMIT_HEADER_SECTION, __LINE__);
            return;
        }
        const uint8_t c = m_input[0];
        switch (m_headerState)
        {
        case HEADER_NAME:
        {
            if (m_line.Length() == 0)
            {
                // A CR at the start of a name begins the empty line that ends the header section.
                if (c == '\r')
                {
                    m_headerState = HEADER_END_CR;
                    break;
                }
                if (!InClass(CharSetToken, c))
                {
                    FailRequest(400, "name of the header field starts with invalid char", true);
                    return;
                }
            }
            else if (c == ':')
            {
                m_headerState = HEADER_BEFORE_VALUE;
                m_valueStarted = false;
                m_value.Clear();
                break;
            }
            uint32_t run = 0;
            // Appends the longest run of token bytes, limited by what is left of the header
            // budget. False means out of memory.
            if (!HttpTakeRun(m_line, m_input, m_inputLength, kHttpMaxHeaderSection - m_headerBytes,
                             [](uint8_t b) { return InClass(CharSetToken, b); }, run))
            {
                m_outOfMemory = true;
                return;
            }
            if (run == 0)
            {
                FailRequest(400, "invalid char in the name of the header field", true);
                return;
            }
            m_headerBytes += run;
            Consume(run);
            continue;
        }
        // The LF of the empty line ends the section. m_state 3 makes Process queue the request,
        // and any bytes after it belong to the next request.
        case HEADER_END_CR:
            if (c != '\n')
            {
                FailRequest(400, "header field name contains CR without following LF", true);
                return;
            }
            ++m_headerBytes;
            Consume(1);
            m_state = 3;
            return;
        case HEADER_BEFORE_VALUE:
            // Blanks before the value are skipped and counted. A CR here means the value is still
            // empty.
            if (IsBlank(c))
                break;
            if (c == '\r')
            {
                m_headerState = HEADER_BEFORE_VALUE_CR;
                break;
            }
            if (!IsValueByte(c))
            {
                FailRequest(400, "header field is incorrectly terminated (while parsing its value)", true);
                return;
            }
            // The byte is not consumed, so HEADER_VALUE takes it as the start of its run.
            m_headerState = HEADER_VALUE;
            m_valueStarted = true;
            continue;
        case HEADER_VALUE:
        {
            if (c == '\r')
            {
                m_headerState = HEADER_VALUE_CR;
                break;
            }
            uint32_t run = 0;
            if (!HttpTakeRun(m_value, m_input, m_inputLength, kHttpMaxHeaderSection - m_headerBytes, IsValueByte, run))
            {
                m_outOfMemory = true;
                return;
            }
            if (run == 0)
            {
                FailRequest(400, "header field is incorrectly terminated (while parsing its value)", true);
                return;
            }
            m_headerBytes += run;
            Consume(run);
            continue;
        }
        case HEADER_BEFORE_VALUE_CR:
        case HEADER_VALUE_CR:
            if (c != '\n')
            {
                FailRequest(400,
                            m_headerState == HEADER_VALUE_CR ? "value of the header field contains CR without following LF"
                                                             : "header field contains CR without following LF",
                            true);
                return;
            }
            // Waits for the next byte to tell a continuation line from a new field.
            m_headerState = HEADER_FIELD_CRLF;
            break;
        case HEADER_FIELD_CRLF:
            // A blank after CRLF continues the field on a folded line. A started value gets one
            // space appended in place of the line break.
            if (IsBlank(c))
            {
                if (m_valueStarted)
                {
                    if (!m_value.Append(reinterpret_cast<const uint8_t*>(" "), 1))
                    {
                        m_outOfMemory = true;
                        return;
                    }
                    m_headerState = HEADER_VALUE;
                }
                else
                    m_headerState = HEADER_BEFORE_VALUE;
                break;
            }
            // Any other byte means the field is complete. The byte is not consumed and is read
            // again as the start of the next name, or as the CR that ends the section.
            if (!ProcessField())
                return;
            m_headerState = HEADER_NAME;
            continue;
        default:
            MEDIA_STRONG_ASSERT(0);
            m_headerState = HEADER_NAME;
            continue;
        }
        // The single-byte step shared by every case that breaks out of the switch.
        ++m_headerBytes;
        Consume(1);
    }
}

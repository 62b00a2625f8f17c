#include "Library/HTTP/CHTTPHandler.h"

#include <cstring>
#include <strings.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/Util/MediaLog.h"

namespace
{
const char kTooLarge[] = "request too large";

inline bool IsBlank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

inline bool IsValueByte(uint8_t c)
{
    return (c >= 0x21 && c <= 0x7e) || c >= 0x80 || IsBlank(c);
}

inline bool InClass(const SCharSet& set, uint8_t c)
{
    return CharSetContains(set, c) != 0;
}

inline bool IsEscape(const uint8_t* p, const uint8_t* end)
{
    return end - p >= 3 && p[0] == '%' && InClass(CharSetHexDigit, p[1]) && InClass(CharSetHexDigit, p[2]);
}

uint8_t HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    MEDIA_STRONG_ASSERT(0);
    return 0;
}

char* CopyText(const void* data, size_t length)
{
    char* text = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (text == nullptr)
        return nullptr;
    if (length > 0)
        memcpy(text, data, length);
    text[length] = 0;
    return text;
}

// Decimal of 1 to 10 digits fitting uint32 (4294967295 only when written
// so); p advances past it. False when there is none or it does not fit.
bool ReadNumber(const char*& p, uint32_t& value)
{
    uint64_t number = 0;
    uint32_t digits = 0;
    while (*p >= '0' && *p <= '9')
    {
        if (++digits > 10)
            return false;
        number = number * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (digits == 0 || number > 0xffffffffull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

void SkipBlanks(const char*& p)
{
    while (IsBlank(static_cast<uint8_t>(*p)))
        ++p;
}
} // namespace

uint32_t SHttpRequestContext::GetComponentCount() const
{
    if (path == nullptr)
        return 0;
    uint32_t count;
    memcpy(&count, path, sizeof(count));
    return count;
}

const char* SHttpRequestContext::GetComponent(uint32_t index) const
{
    const uint32_t count = GetComponentCount();
    if (index >= count)
        return nullptr;
    uint32_t offset;
    memcpy(&offset, path + 4 + 4 * index, sizeof(offset));
    return reinterpret_cast<const char*>(path + 4 + 4 * count + offset);
}

CHTTPHandler::CHTTPHandler(bool pipelining, IHTTPHandlerParent* parent)
    : m_pipelining(pipelining), m_parent(parent), m_state(3), m_headerState(HEADER_NAME), m_newRequest(nullptr),
      m_lineCr(false), m_valueStarted(false), m_line(m_firstBlock, sizeof(m_firstBlock)),
      m_value(m_valueFirst, sizeof(m_valueFirst)), m_input(nullptr), m_inputLength(0), m_queueHead(nullptr),
      m_queueTail(nullptr), m_outOfMemory(false), m_fatal(false), m_skip(false), m_cors(false), m_headerBytes(0),
      m_fieldCount(0)
{
    InitUriCharSets();
}

CHTTPHandler::~CHTTPHandler()
{
    Reset();
}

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

void CHTTPHandler::Reset()
{
    m_line.Release();
    m_value.Release();
    FreeRequest(m_newRequest);
    m_newRequest = nullptr;
    m_input = nullptr;
    m_inputLength = 0;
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

void CHTTPHandler::Process(SHttpProcessResult& result, const uint8_t* data, uint32_t length)
{
    result.status = HTTP_PROCESS_OK;
    result.response = CBuffer();
    result.request = nullptr;
    m_input = data;
    m_inputLength = data != nullptr ? length : 0;

    while (!m_outOfMemory)
    {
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
                while (next != nullptr && next->done)
                    next = next->next;
                if (next != nullptr && !next->failed && (next == m_queueHead || m_pipelining))
                {
                    next->done = true;
                    result.request = next;
                }
            }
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
        if (m_outOfMemory)
            break;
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
    if (!request->failed && (request->host == nullptr || request->host[0] == 0))
        FailRequest(400, "\"host\" field missing or empty", false);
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
    const uint8_t* lineEnd = nullptr;  // the position of the line's CR in the input
    uint32_t skip = 0;                 // bytes of the input through the LF
    if (m_lineCr)
    {
        if (m_input[0] != '\n')
        {
            FailRequest(400, "failed to parse first line, there is CR character without following LF", true);
            return;
        }
        lineEnd = m_input;
        skip = 1;
    }
    else
    {
        const uint8_t* cr = static_cast<const uint8_t*>(memchr(m_input, '\r', m_inputLength));
        const uint32_t before = cr != nullptr ? static_cast<uint32_t>(cr - m_input) : m_inputLength;
        if (m_line.Length() + before > kHttpMaxRequestLine)
        {
            FailTooLarge(HTTP_LIMIT_REQUEST_LINE, __LINE__);
            return;
        }
        if (!m_line.Append(m_input, before))
        {
            m_outOfMemory = true;
            return;
        }
        if (cr == nullptr)
        {
            Consume(before);
            return;
        }
        if (before + 1 == m_inputLength)
        {
            m_lineCr = true;
            Consume(before + 1);
            return;
        }
        if (cr[1] != '\n')
        {
            FailRequest(400, "failed to parse first line, there is CR character without following LF", true);
            return;
        }
        lineEnd = cr;
        skip = before + 2;
    }
    (void)lineEnd;
    m_lineCr = false;
    const uint32_t length = m_line.Length();
    const char* line = length > 0 ? m_line.GetContiguous() : "";
    if (line == nullptr)
    {
        m_outOfMemory = true;
        return;
    }
    ParseRequestLine(reinterpret_cast<const uint8_t*>(line), length);
    m_line.Clear();
    if (m_fatal || m_outOfMemory)
        return;
    Consume(skip);
    m_state = 1;
    m_headerState = HEADER_NAME;
}

void CHTTPHandler::ParseRequestLine(const uint8_t* line, uint32_t length)
{
    if (length < 12)
    {
        FailRequest(400, "first line of the request is too short to be valid", true);
        return;
    }
    if (line[0] == ' ')
    {
        FailRequest(400, "empty method in the first line", true);
        return;
    }
    const uint8_t* end = line + length;
    const uint8_t* space1 = static_cast<const uint8_t*>(memchr(line + 1, ' ', length - 1));
    if (space1 == nullptr || end - (space1 + 1) < 10)
    {
        FailRequest(400, "no target and/or no http version in the first line", true);
        return;
    }
    if (space1[1] == ' ')
    {
        FailRequest(400, "empty target in the first line", true);
        return;
    }
    const uint8_t* target = space1 + 1;
    const uint8_t* space2 =
        static_cast<const uint8_t*>(memchr(target + 1, ' ', static_cast<size_t>(end - (target + 1))));
    if (space2 == nullptr || end - (space2 + 1) < 8)
    {
        FailRequest(400, "HTTP version is empty or too short to be valud", true);
        return;
    }
    if (space2[1] == ' ')
    {
        FailRequest(400, "HTTP version is empty", true);
        return;
    }
    const uint8_t* version = space2 + 1;
    if (end - version != 8 || memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9')
    {
        FailRequest(400, "syntax error in HTTP version of the request line", true);
        return;
    }
    if (version[5] != '1')
    {
        FailRequest(505, "server supports 1.1 (at max) version of HTTP", true);
        return;
    }
    if (version[7] == '0')
    {
        FailRequest(400, "http version 1.0 is not supported", true);
        return;
    }
    const size_t methodLength = static_cast<size_t>(space1 - line);
    if (methodLength == 3 && memcmp(line, "GET", 3) == 0)
        m_newRequest->method = HTTP_REQUEST_GET;
    else if (methodLength == 4 && memcmp(line, "HEAD", 4) == 0)
        m_newRequest->method = HTTP_REQUEST_HEAD;
    else
    {
        FailRequest(501, "request method is unknown or not supported", false);
        return;
    }
    ParseTarget(target, space2);
}

bool CHTTPHandler::ParsePath(const uint8_t* start, const uint8_t* end, bool firstMustNotBeEmpty,
                             const uint8_t*& pathEnd)
{
    uint32_t count = 1;
    uint32_t decoded = 0;
    const uint8_t* p = start;
    for (; p < end && *p != '?'; ++p)
    {
        if (*p == '/')
            ++count;
        else if (*p == '%')
        {
            if (!IsEscape(p, end))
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
        if (*q == '/')
        {
            text[offset++] = 0;
            ++index;
            memcpy(block + 4 + 4 * index, &offset, 4);
        }
        else if (*q == '%')
        {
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
        if (strcasecmp(request->scheme, "http") != 0)
        {
            FailRequest(400, "unknown URI scheme", false);
            return;
        }
        ++p;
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
    const uint8_t* targetEnd = end;
    if (p < end && *p == '?')
    {
        targetEnd = p;
        const uint8_t* query = p + 1;
        for (const uint8_t* q = query; q < end; ++q)
        {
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
            const uint32_t room = kHttpMaxHeaderSection - m_headerBytes;
            while (run < m_inputLength && run < room && InClass(CharSetToken, m_input[run]))
                ++run;
            if (run == 0)
            {
                FailRequest(400, "invalid char in the name of the header field", true);
                return;
            }
            if (!m_line.Append(m_input, run))
            {
                m_outOfMemory = true;
                return;
            }
            m_headerBytes += run;
            Consume(run);
            continue;
        }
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
            const uint32_t room = kHttpMaxHeaderSection - m_headerBytes;
            while (run < m_inputLength && run < room && IsValueByte(m_input[run]))
                ++run;
            if (run == 0)
            {
                FailRequest(400, "header field is incorrectly terminated (while parsing its value)", true);
                return;
            }
            if (!m_value.Append(m_input, run))
            {
                m_outOfMemory = true;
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
            m_headerState = HEADER_FIELD_CRLF;
            break;
        case HEADER_FIELD_CRLF:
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
            if (!ProcessField())
                return;
            m_headerState = HEADER_NAME;
            continue;
        default:
            MEDIA_STRONG_ASSERT(0);
            m_headerState = HEADER_NAME;
            continue;
        }
        ++m_headerBytes;
        Consume(1);
    }
}

bool CHTTPHandler::ProcessField()
{
    if (++m_fieldCount > kHttpMaxFieldCount)
    {
        FailTooLarge(HTTP_LIMIT_FIELD_COUNT, __LINE__);
        return false;
    }
    const char* name = m_line.GetContiguous();
    const char* value = m_value.Length() > 0 ? m_value.GetContiguous() : "";
    if (name == nullptr || value == nullptr)
    {
        m_outOfMemory = true;
        return false;
    }
    if (strcasecmp(name, "content-length") == 0)
        ProcessContentLength(value);
    else if (strcasecmp(name, "transfer-encoding") == 0)
    {
        FailRequest(400,
                    "\"transfer-encoding\" header field found in request - currently server does not support "
                    "requests with non empty message body",
                    true);
        m_skip = false;
    }
    else if (strcasecmp(name, "connection") == 0)
    {
        if (!m_skip)
            ProcessConnection(value);
    }
    else if (strcasecmp(name, "host") == 0)
    {
        if (!m_skip)
            ProcessHost(value);
    }
    else if (strcasecmp(name, "range") == 0 && !m_skip)
        ProcessRange(value);
    else if (m_parent != nullptr && m_parent->OnHandlerEvent(m_newRequest->method, name))
        AddHeaderNode(name, value);
    m_line.Clear();
    m_value.Clear();
    return !m_fatal && !m_outOfMemory;
}

void CHTTPHandler::ProcessContentLength(const char* value)
{
    const char* p = value;
    bool nonZero = false;
    bool tooLarge = false;
    for (;;)
    {
        SkipBlanks(p);
        uint32_t number = 0;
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
    if (tooLarge)
        FailTooLarge(HTTP_LIMIT_BODY, __LINE__);
    else if (nonZero)
        FailRequest(400,
                    "\"content-length\" header field found in request with non zero value, currently server does "
                    "not support requests with non empty message body, so expected \"content-length\" value(s) is 0",
                    true);
}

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
            if (pass == 1)
                ranges[index] = range;
            ++index;
            if (*p == 0)
            {
                if (pass == 0)
                    count = index;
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

void CHTTPHandler::WriteCors()
{
    if (!m_cors)
        return;
    m_writer.WriteString("Accept-Ranges:bytes\r\n"
                         "Access-Control-Allow-Origin:*\r\n"
                         "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                         "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                         "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range,X-Timestamp\r\n");
}

void CHTTPHandler::WriteErrorLines(uint32_t status, const char* message, uint32_t extraValue)
{
    m_writer.WriteString("HTTP/1.1 ");
    m_writer.WriteUInt32(status);
    m_writer.WriteSpace();
    m_writer.WriteString(message != nullptr ? message : "");
    m_writer.WriteEndOfLine();
    if (status == 416)
        m_writer.WriteFormatted("Content-Range: bytes */%u\r\n", extraValue);
    WriteCors();
    if (status >= 200 && status != 204 && status != 304)
        m_writer.WriteString("Content-Length:0\r\n");
    m_writer.WriteEndOfLine();
}

void CHTTPHandler::WriteOkLines(const char* contentType, uint64_t contentLength)
{
    m_writer.WriteString("HTTP/1.1 200 OK\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteString("Content-Length:");
    m_writer.WriteUInt64(contentLength);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
}

void CHTTPHandler::WritePartialLines(const char* contentType, uint32_t first, uint32_t last, uint32_t completeLength)
{
    m_writer.WriteString("HTTP/1.1 206 Partial Content\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteFormatted("Content-Range: bytes %u-%u/%u\r\n", first, last, completeLength);
    m_writer.WriteString("Content-Length:");
    m_writer.WriteUInt64(static_cast<uint64_t>(last) - first + 1);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
}

template <class Lines>
bool CHTTPHandler::FormIntoParentBuffer(uint64_t bodyLength, CBuffer& out, Lines lines)
{
    m_writer.Reset(nullptr, 0);
    lines();
    const uint32_t headerLength = m_writer.GetLength();
    const uint64_t total = headerLength + bodyLength;
    if (m_parent == nullptr || total > 0xffffffffull ||
        !m_parent->AllocateBuffer(static_cast<uint32_t>(total), out))
        return false;
    m_writer.Reset(reinterpret_cast<char*>(out.m_cursor), headerLength);
    lines();
    MEDIA_STRONG_ASSERT(m_writer.BufferOverflow() == false);
    out.m_size = headerLength;
    return true;
}

bool CHTTPHandler::FormErrorResponse(uint32_t status, const char* message, uint32_t extraValue, CBuffer& out)
{
    return FormIntoParentBuffer(0, out, [&]() { WriteErrorLines(status, message, extraValue); });
}

bool CHTTPHandler::FormResponse(const char* contentType, uint64_t contentLength, CBuffer& out, bool withBody)
{
    return FormIntoParentBuffer(withBody ? contentLength : 0, out,
                                [&]() { WriteOkLines(contentType, contentLength); });
}

bool CHTTPHandler::FormPartialResponse(const char* contentType, uint32_t first, uint32_t last,
                                       uint32_t completeLength, CBuffer& out, bool withBody)
{
    const uint64_t bodyLength = withBody ? static_cast<uint64_t>(last) - first + 1 : 0;
    return FormIntoParentBuffer(bodyLength, out,
                                [&]() { WritePartialLines(contentType, first, last, completeLength); });
}

bool CHTTPHandler::FormMultipartResponseHeader(const char* contentType, const char* boundary, uint64_t contentLength,
                                               char* destination, uint32_t capacity)
{
    m_writer.Reset(destination, destination != nullptr ? capacity : 0);
    m_writer.WriteString("HTTP/1.1 206 Partial Content\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        if (boundary != nullptr)
        {
            m_writer.WriteString(";boundary=\"");
            m_writer.WriteString(boundary);
            m_writer.WriteChar('"');
        }
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteString("Content-Length:");
    m_writer.WriteUInt64(contentLength);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
    return !m_writer.BufferOverflow();
}

bool CHTTPHandler::FormMemoryErrorResponse(CBuffer& out)
{
    if (!m_outOfMemory)
    {
        out = CBuffer();
        return false;
    }
    return FormIntoParentBuffer(0, out, [&]() {
        m_writer.WriteString("HTTP/1.1 500 memory allocation error\r\nContent-Length:0\r\n");
        WriteCors();
        m_writer.WriteEndOfLine();
    });
}

#include "Engine/Http/CHttpHandlerEngine.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/HTTP/HttpRequestLine.h"

namespace
{
// A finished request's collector storage is kept for the next request when the request is at most
// 16384 bytes in total; FinishRequest releases anything larger.
const uint32_t kKeptCollectorSize = 16 * 1024;

inline bool IsSpaceOrTab(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// Accepts printable ASCII except space (0x21 to 0x7e) and every byte from 0x80 up. Space, tab,
// other control bytes and DEL (0x7f) are rejected.
inline bool IsVisibleOrHigh(uint8_t c)
{
    return (c >= 0x21 && c <= 0x7e) || c >= 0x80;
}

inline bool InClass(const SCharSet& set, uint8_t c)
{
    return CharSetContains(set, c) != 0;
}

// An escape "%" hex hex starting at p and lying wholly before end.
inline bool IsEscape(const uint8_t* p, const uint8_t* end)
{
    return *p == '%' && end - p >= 3 && InClass(CharSetHexDigit, p[1]) && InClass(CharSetHexDigit, p[2]);
}

// The lengths must match before any bytes are compared, so "closed" never matches "close". The
// text needs no terminator because strncasecmp reads only wordLength bytes.
bool EqualsNoCase(const uint8_t* text, uint32_t length, const char* word)
{
    const size_t wordLength = strlen(word);
    return length == wordLength && strncasecmp(reinterpret_cast<const char*>(text), word, wordLength) == 0;
}
} // namespace

// The line, name and value buffers start on their inline first storage. The collector starts with
// no storage. m_state 0 means the parser waits for a request line.
CHttpHandlerEngine::CHttpHandlerEngine()
    : m_line(m_lineFirst, sizeof(m_lineFirst)), m_name(m_nameFirst, sizeof(m_nameFirst)),
      m_value(m_valueFirst, sizeof(m_valueFirst)), m_collector(nullptr, 0), m_state(0), m_headerState(0),
      m_lineCr(false), m_valueStarted(false), m_pending(nullptr), m_pendingLength(0), m_failed(false),
      m_refused(false), m_limit(HTTP_LIMIT_NONE), m_bodyReceived(0), m_headerBytes(0), m_fieldCount(0)
{
    memset(&m_record, 0, sizeof(m_record));
}

CHttpHandlerEngine::~CHttpHandlerEngine()
{
    // Frees the request bytes copied by the last FinishRequest that StartRequest has not already
    // freed.
    TrackedDeleteArray(m_record.requestBytes, TAVO_HERE);
}

bool CHttpHandlerEngine::Init(CSmallBlocksAllocator* blockSource)
{
    InitUriCharSets();
    // A null block source falls back to the global small-blocks allocator. Init reports no
    // failure, so it always returns true.
    m_arena.Init(blockSource != nullptr ? blockSource : g_smallBlocksAllocator);
    return true;
}

uint8_t CHttpHandlerEngine::GetHexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    // Callers only pass bytes that IsEscape has already checked, so reaching this line is fatal
    // rather than a recoverable parse error. For example, 'B' yields 11 and 'f' yields 15.
    PalFatal("GetHexDigitValue: '%c' is not a hex digit", c);
    return 0;
}

bool CHttpHandlerEngine::IsValidEncoded(const uint8_t* begin, const uint8_t* end, const SCharSet& set)
{
    for (const uint8_t* p = begin; p < end; ++p)
    {
        if (*p == '%')
        {
            if (!IsEscape(p, end))
                return false;
            // Together with the loop's ++p, this skips the whole three-byte escape. An empty range
            // is valid.
            p += 2;
        }
        else if (!InClass(set, *p))
            return false;
    }
    return true;
}

void CHttpHandlerEngine::FailTooLarge(EHttpLimit limit, uint32_t line)
{
    // Only the first limit exceeded is recorded and logged. Any later overrun only keeps the
    // engine failed.
    if (m_limit == HTTP_LIMIT_NONE)
    {
        m_limit = limit;
        HttpLogRequestTooLarge(TavoRelativeSourcePath(__FILE__), line, limit);
    }
    m_failed = true;
}

void CHttpHandlerEngine::StartRequest()
{
    m_line.Clear();
    m_name.Clear();
    m_value.Clear();
    m_collector.Clear();
    // Resetting the arena invalidates every arena string the previous record pointed to
    // (authority, target, query, components). The caller must be done with the previous request
    // before parsing resumes.
    m_arena.Reset();
    m_state = 0;
    m_headerState = HEADER_NAME;
    m_lineCr = false;
    m_valueStarted = false;
    m_refused = false;
    m_bodyReceived = 0;
    m_headerBytes = 0;
    m_fieldCount = 0;
    // The previous request bytes must be freed before the memset, which would otherwise lose the
    // only pointer to them.
    TrackedDeleteArray(m_record.requestBytes, TAVO_HERE);
    const uint32_t method = m_record.method;
    // The record is wiped, but the previously parsed method survives into the new record.
    memset(&m_record, 0, sizeof(m_record));
    m_record.method = method;
}

bool CHttpHandlerEngine::ParseData(uint8_t* data, uint32_t length, bool& closeConnection, SHttpRequestData*& request)
{
    // Returns true when there is an outcome (a request, a refused request that yields no record,
    // or a close), and false when more input is needed. Non-null data with length 0 means the peer
    // has finished, so the connection is closed.
    closeConnection = false;
    request = nullptr;
    if ((data != nullptr && length == 0) || m_failed)
    {
        closeConnection = true;
        return true;
    }
    if (data != nullptr)
    {
        // New data is accepted only after all earlier bytes are consumed. The engine keeps
        // pointing into the caller's buffer (m_pending) rather than copying it, so the buffer must
        // stay valid while bytes are pending.
        if (m_pendingLength > 0)
        {
            closeConnection = true;
            return true;
        }
        m_pending = data;
        m_pendingLength = length;
    }
    else if (m_pendingLength == 0)
        return false;

    // State 3 at entry means the previous call delivered a request, so a fresh one starts with
    // whatever is pending.
    if (m_state == 3)
        StartRequest();

    while (!m_failed)
    {
        // States: 0 is the request line, 1 the header section, 2 the body, and 3 a complete
        // request. A refused request is read to its end but yields no record, and the connection
        // stays open.
        if (m_state == 3)
        {
            if (m_pendingLength == 0)
                m_pending = nullptr;
            if (!m_refused)
                request = &m_record;
            return true;
        }
        if (m_pendingLength == 0)
        {
            m_pending = nullptr;
            return false;
        }
        switch (m_state)
        {
        case 0:
            ReadRequestLine();
            break;
        case 1:
            ReadHeaderField();
            break;
        case 2:
            ReadBody();
            break;
        default:
            PalFatal("CHttpHandlerEngine: parse state %u", m_state);
        }
    }

    // The loop only ends here once the engine has failed, so the connection is always closed. A
    // request already completed is still handed out unless it was refused.
    if (m_pendingLength == 0)
        m_pending = nullptr;
    if (m_state == 3 && !m_refused)
        request = &m_record;
    closeConnection = true;
    return true;
}

// The collector accumulates the request as it will be stored: the request line, each field
// rewritten, the blank line and the body.
bool CHttpHandlerEngine::Collect(const void* data, uint32_t length)
{
    if (!m_collector.Append(static_cast<const uint8_t*>(data), length))
    {
        Fail();
        return false;
    }
    return true;
}

char* CHttpHandlerEngine::ArenaText(const uint8_t* data, uint32_t length)
{
    // One extra byte is reserved for the terminator, so a zero length gives an empty string.
    char* text = static_cast<char*>(m_arena.Alloc(length + 1, false));
    if (text == nullptr)
    {
        Fail();
        return nullptr;
    }
    if (length > 0)
        memcpy(text, data, length);
    text[length] = 0;
    return text;
}

void CHttpHandlerEngine::ReadRequestLine()
{
    uint32_t used = 0;
    // HttpTakeLine accumulates into m_line across calls, capped at kHttpMaxRequestLine, and
    // m_lineCr carries a CR seen at the end of a previous chunk. Only the bytes it reports as used
    // are consumed.
    switch (HttpTakeLine(m_line, m_lineCr, m_pending, m_pendingLength, kHttpMaxRequestLine, used))
    {
    case HTTP_LINE_MORE:
        Consume(used);
        return;
    case HTTP_LINE_DONE:
        Consume(used);
        CompleteRequestLine();
        return;
    case HTTP_LINE_TOO_LONG:
        FailTooLarge(HTTP_LIMIT_REQUEST_LINE, __LINE__);
        return;
    case HTTP_LINE_NO_MEMORY:
    case HTTP_LINE_BARE_CR:
        Fail();
        return;
    }
}

void CHttpHandlerEngine::CompleteRequestLine()
{
    // Clears the CR flag so the header section does not inherit it from the request line.
    m_lineCr = false;
    const uint32_t length = m_line.Length();
    const char* line = m_line.GetContiguous();
    if (line == nullptr)
    {
        Fail();
        return;
    }
    ParseRequestLine(reinterpret_cast<const uint8_t*>(line), length);
    if (m_failed)
        return;
    // The line is stored with a CRLF terminator whatever ended it on the wire.
    if (!Collect(line, length) || !Collect("\r\n", 2))
        return;
    m_line.Clear();
    m_state = 1;
    m_headerState = HEADER_NAME;
}

void CHttpHandlerEngine::ParseRequestLine(const uint8_t* line, uint32_t length)
{
    SHttpRequestLineParts parts;
    if (HttpSplitRequestLine(line, length, parts) != HTTP_REQUEST_LINE_OK)
    {
        Fail();
        return;
    }

    const uint32_t methodLength = parts.methodLength;
    // The method match is case-sensitive. An unknown method only marks the request refused, so its
    // target, headers and body are still parsed and consumed.
    if (methodLength == 3 && memcmp(line, "GET", 3) == 0)
        m_record.method = HTTP_METHOD_GET;
    else if (methodLength == 4 && memcmp(line, "HEAD", 4) == 0)
        m_record.method = HTTP_METHOD_HEAD;
    else if (methodLength == 4 && memcmp(line, "POST", 4) == 0)
        m_record.method = HTTP_METHOD_POST;
    else if (methodLength == 7 && memcmp(line, "OPTIONS", 7) == 0)
        m_record.method = HTTP_METHOD_OPTIONS;
    else
        m_refused = true;

    ParseTarget(parts.target, parts.targetEnd);
}

void CHttpHandlerEngine::ParseTarget(const uint8_t* begin, const uint8_t* end)
{
    const uint8_t* p = begin;
    const uint8_t* pathStart = nullptr;
    bool rootless = false;

    // A target starting with '/' is origin form. Anything else must be an absolute URI with an
    // "http" scheme.
    if (*p == '/')
    {
        m_record.absolutePath = true;
        pathStart = p + 1;
    }
    else
    {
        uint32_t schemeLength = 0;
        for (;;)
        {
            if (p == end)
            {
                m_refused = true;  // no ':' after the scheme
                return;
            }
            if (*p == ':')
                break;
            // At most nine scheme characters are accepted, counted after percent-decoding.
            if (schemeLength == 9)
            {
                m_refused = true;
                return;
            }
            uint8_t c = *p;
            if (c == '%')
            {
                if (!IsEscape(p, end))
                {
                    m_refused = true;
                    return;
                }
                // An escaped scheme byte is decoded before the class check, so "%68ttp" is
                // accepted as "http".
                c = static_cast<uint8_t>(GetHexDigitValue(static_cast<char>(p[1])) * 16 +
                                         GetHexDigitValue(static_cast<char>(p[2])));
                p += 3;
            }
            else
                ++p;
            if (!InClass(schemeLength == 0 ? CharSetAlpha : CharSetSchemeChar, c))
            {
                m_refused = true;
                return;
            }
            m_record.scheme[schemeLength++] = static_cast<char>(c);
        }
        m_record.scheme[schemeLength] = 0;
        if (schemeLength == 0 || strcasecmp(m_record.scheme, "http") != 0)
        {
            m_refused = true;
            return;
        }
        ++p;  // past ':'
        if (end - p >= 2 && p[0] == '/' && p[1] == '/')
        {
            const uint8_t* authority = p + 2;
            const uint8_t* q = authority;
            while (q < end && *q != '/' && *q != '?')
            {
                if (*q == '%' && !IsEscape(q, end))
                    break;
                ++q;
            }
            if (q == authority)
            {
                m_refused = true;
                return;
            }
            m_record.authority = ArenaText(authority, static_cast<uint32_t>(q - authority));
            if (m_failed)
                return;
            p = q;
            if (p < end && *p == '/')
            {
                m_record.absolutePath = true;
                pathStart = p + 1;
            }
        }
        else if (p < end && *p == '/')
        {
            m_record.absolutePath = true;
            pathStart = p + 1;
            rootless = true;
        }
        else if (p < end && (InClass(CharSetPathChar, *p) || IsEscape(p, end)))
        {
            pathStart = p;
            rootless = true;
        }
    }

    if (pathStart != nullptr)
    {
        const uint8_t* pathEnd = ParsePath(pathStart, end, rootless);
        if (pathEnd == nullptr)
            return;
        SplitPath(pathStart, pathEnd);
        if (m_failed)
            return;
        p = pathEnd;
    }

    // The stored target excludes the query. For example, "/a/b?x=1" gives target "/a/b", query
    // "x=1" and queryLength 3, and the '?' appears in neither.
    const uint8_t* targetEnd = end;
    if (p < end && *p == '?')
    {
        targetEnd = p;
        const uint8_t* query = p + 1;
        if (!IsValidEncoded(query, end, CharSetQueryChar))
        {
            m_refused = true;
            return;
        }
        m_record.queryLength = static_cast<uint32_t>(end - query);
        m_record.query = ArenaText(query, m_record.queryLength);
        if (m_failed)
            return;
    }
    m_record.target = ArenaText(begin, static_cast<uint32_t>(targetEnd - begin));
}

const uint8_t* CHttpHandlerEngine::ParsePath(const uint8_t* start, const uint8_t* end, bool rootless)
{
    // A rootless path must start with a non-empty segment.
    if (rootless && (start == end || *start == '/' || *start == '?'))
    {
        m_refused = true;
        return nullptr;
    }
    // There is one component per slash plus one. For example, after the leading '/' is skipped,
    // "/a/b/" yields 3 components: "a", "b" and "". A lone "/" yields one empty component.
    uint32_t count = 1;
    const uint8_t* p = start;
    for (; p < end && *p != '?'; ++p)
    {
        if (*p == '/')
            ++count;
        else if (*p == '%')
        {
            if (!IsEscape(p, end))
            {
                m_refused = true;
                return nullptr;
            }
            p += 2;
        }
        else if (!InClass(CharSetPathChar, *p))
        {
            m_refused = true;
            return nullptr;
        }
    }
    m_record.componentCount = count;
    return p;
}

// Every escape in the path was validated by ParsePath, so decoding can index r[1] and r[2] without
// checks.
void CHttpHandlerEngine::SplitPath(const uint8_t* start, const uint8_t* pathEnd)
{
    const uint32_t count = m_record.componentCount;
    m_record.rawComponents = static_cast<char**>(m_arena.Alloc(count * sizeof(char*), true));
    m_record.decodedComponents = static_cast<char**>(m_arena.Alloc(count * sizeof(char*), true));
    m_record.rawLengths = static_cast<uint32_t*>(m_arena.Alloc(count * sizeof(uint32_t), true));
    m_record.decodedLengths = static_cast<uint32_t*>(m_arena.Alloc(count * sizeof(uint32_t), true));
    if (m_record.rawComponents == nullptr || m_record.decodedComponents == nullptr ||
        m_record.rawLengths == nullptr || m_record.decodedLengths == nullptr)
    {
        Fail();
        return;
    }
    const uint8_t* p = start;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* q = p;
        while (q < pathEnd && *q != '/')
            ++q;
        const uint32_t rawLength = static_cast<uint32_t>(q - p);
        char* raw = ArenaText(p, rawLength);
        // Decoding only shrinks a segment, so rawLength + 1 bytes always suffice. For example,
        // "a%20b" is 5 raw bytes and decodes to "a b" of length 3.
        char* decoded = static_cast<char*>(m_arena.Alloc(rawLength + 1, false));
        if (raw == nullptr || decoded == nullptr)
        {
            Fail();
            return;
        }
        uint32_t decodedLength = 0;
        for (const uint8_t* r = p; r < q; ++r)
        {
            if (*r == '%')
            {
                // A "%00" escape puts a zero byte inside the decoded text, which is why decoded
                // lengths are stored alongside the strings.
                decoded[decodedLength++] = static_cast<char>(GetHexDigitValue(static_cast<char>(r[1])) * 16 +
                                                             GetHexDigitValue(static_cast<char>(r[2])));
                r += 2;
            }
            else
                decoded[decodedLength++] = static_cast<char>(*r);
        }
        decoded[decodedLength] = 0;
        m_record.rawComponents[i] = raw;
        m_record.rawLengths[i] = rawLength;
        m_record.decodedComponents[i] = decoded;
        m_record.decodedLengths[i] = decodedLength;
        // After the last component this steps one byte past pathEnd, but the loop ends without
        // reading it.
        p = q + 1;
    }
}

void CHttpHandlerEngine::ReadHeaderField()
{
    while (m_pendingLength > 0 && m_state == 1 && !m_failed)
    {
        // m_headerBytes counts every header byte, including CRs, LFs, colons and folding blanks.
        // The check runs before each step.
        if (m_headerBytes >= kHttpMaxHeaderSection)
        {
            FailTooLarge(HTTP_LIMIT_HEADER_SECTION, __LINE__);
            return;
        }
        const uint8_t c = m_pending[0];
        // Cases that break consume one byte below. Cases that continue either took a run
        // themselves or re-examine the same byte in a new state.
        switch (m_headerState)
        {
        case HEADER_NAME:
        {
            // A CR with no name collected begins the blank line that ends the section.
            if (m_name.Length() == 0 && c == '\r')
            {
                m_headerState = HEADER_END_CR;
                break;
            }
            if (c == ':' && m_name.Length() > 0)
            {
                m_headerState = HEADER_BEFORE_VALUE;
                m_valueStarted = false;
                break;
            }
            // A run of name bytes at once.
            uint32_t run = 0;
            // HttpTakeRun appends matching bytes, capped at the header room left. A zero run means
            // the current byte is not a token character, such as a space before the colon or a
            // colon with an empty name, and the request fails.
            if (!HttpTakeRun(m_name, m_pending, m_pendingLength, kHttpMaxHeaderSection - m_headerBytes,
                             [](uint8_t b) { return InClass(CharSetToken, b); }, run) ||
                run == 0)
            {
                Fail();
                return;
            }
            m_headerBytes += run;
            Consume(run);
            continue;
        }
        case HEADER_END_CR:
            if (c != '\n')
            {
                Fail();
                return;
            }
            ++m_headerBytes;
            Consume(1);
            EndHeaderSection();
            return;
        case HEADER_BEFORE_VALUE:
            // Blanks before the value are dropped, while blanks after it are kept by the value
            // run.
            if (IsSpaceOrTab(c))
                break;
            if (c == '\r')
            {
                m_headerState = HEADER_FIELD_CR;
                break;
            }
            if (!IsVisibleOrHigh(c))
            {
                Fail();
                return;
            }
            m_headerState = HEADER_VALUE;
            m_valueStarted = true;
            // The first value byte is not consumed here; HEADER_VALUE takes it as part of its run.
            continue;
        case HEADER_VALUE:
        {
            if (c == '\r')
            {
                m_headerState = HEADER_FIELD_CR;
                break;
            }
            uint32_t run = 0;
            if (!HttpTakeRun(m_value, m_pending, m_pendingLength, kHttpMaxHeaderSection - m_headerBytes,
                             [](uint8_t b) { return IsVisibleOrHigh(b) || IsSpaceOrTab(b); }, run) ||
                run == 0)
            {
                Fail();
                return;
            }
            m_headerBytes += run;
            Consume(run);
            continue;
        }
        case HEADER_FIELD_CR:
            if (c != '\n')
            {
                Fail();
                return;
            }
            m_headerState = HEADER_FIELD_CRLF;
            break;
        case HEADER_FIELD_CRLF:
            // A field is only complete once the byte after its CRLF is seen, because a blank there
            // continues the value.
            if (IsSpaceOrTab(c))
            {
                // A folded line: the line break and this blank become one space.
                if (m_valueStarted)
                {
                    if (!m_value.Append(reinterpret_cast<const uint8_t*>(" "), 1))
                    {
                        Fail();
                        return;
                    }
                    m_headerState = HEADER_VALUE;
                }
                else
                    m_headerState = HEADER_BEFORE_VALUE;
                break;
            }
            ProcessHeaderField();
            m_headerState = HEADER_NAME;
            continue;  // this byte starts the next line
        default:
            PalFatal("CHttpHandlerEngine: header state %u", m_headerState);
        }
        ++m_headerBytes;
        Consume(1);
    }
}

void CHttpHandlerEngine::EndHeaderSection()
{
    if (!Collect("\r\n", 2))
        return;
    // Bytes pending beyond the header section stay in m_pending, as the body or as a following
    // request.
    if (m_record.contentLength > 0)
    {
        m_state = 2;
        return;
    }
    FinishRequest();
}

void CHttpHandlerEngine::FinishRequest()
{
    const uint32_t total = m_collector.Length();
    // The copy is owned by the record until StartRequest or the destructor frees it. It is
    // NUL-terminated although requestLength excludes the terminator.
    char* bytes = static_cast<char*>(TrackedNewArrayNothrow(total + 1, TAVO_HERE));
    if (bytes == nullptr)
    {
        Fail();
        return;
    }
    memcpy(bytes, m_collector.Data(), total);
    bytes[total] = 0;
    m_record.requestBytes = bytes;
    m_record.requestLength = total;
    // A usual request's room is kept for the next one; a large body's is not.
    if (total > kKeptCollectorSize)
        m_collector.Release();
    else
        m_collector.Clear();
    m_state = 3;
}

void CHttpHandlerEngine::ProcessHeaderField()
{
    if (m_failed)
        return;
    if (++m_fieldCount > kHttpMaxFieldCount)
    {
        FailTooLarge(HTTP_LIMIT_FIELD_COUNT, __LINE__);
        return;
    }
    const uint32_t nameLength = m_name.Length();
    const uint32_t valueLength = m_value.Length();
    const uint8_t* name = reinterpret_cast<const uint8_t*>(m_name.GetContiguous());
    // An empty value may have no contiguous storage, so an empty string stands in when collecting
    // it.
    const char* valueText = m_value.GetContiguous();
    const uint8_t* value = reinterpret_cast<const uint8_t*>(valueText != nullptr ? valueText : "");
    if (name == nullptr)
    {
        Fail();
        return;
    }
    // Each field is rewritten as name, colon, value and CRLF, with no blank after the colon and
    // with folds already joined.
    if (!Collect(name, nameLength) || !Collect(":", 1) || !Collect(value, valueLength) || !Collect("\r\n", 2))
        return;

    // Any Transfer-Encoding field fails the request, so bodies are only ever framed by
    // Content-Length.
    if (EqualsNoCase(name, nameLength, "transfer-encoding"))
        Fail();
    else if (EqualsNoCase(name, nameLength, "content-length"))
    {
        if (!ParseNumberList(value, valueLength))
            Fail();
        else if (m_record.contentLength > kHttpMaxBody)
            FailTooLarge(HTTP_LIMIT_BODY, __LINE__);
    }
    else if (EqualsNoCase(name, nameLength, "connection") && !m_refused)
        ProcessConnection(value, valueLength);
    else if (EqualsNoCase(name, nameLength, "access-control-request-headers") && !m_refused)
    {
        m_record.requestedHeaders = ArenaText(value, valueLength);
        if (m_record.requestedHeaders == nullptr)
            Fail();
    }

    m_name.Clear();
    m_value.Clear();
}

// Accepts a comma list of equal numbers, for example "5, 5". Repeated Content-Length fields share
// contentLengthPresent, so "5" followed by a later "6" also fails.
bool CHttpHandlerEngine::ParseNumberList(const uint8_t* value, uint32_t length)
{
    const uint8_t* p = value;
    const uint8_t* end = value + length;
    for (;;)
    {
        while (p < end && IsSpaceOrTab(*p))
            ++p;
        uint64_t number = 0;
        uint32_t digits = 0;
        while (p < end && *p >= '0' && *p <= '9')
        {
            // More than ten digits fails before the value can overflow.
            if (++digits > 10)
                return false;
            number = number * 10 + (*p - '0');
            ++p;
        }
        // An empty element fails, as in "5,,5" or a trailing "5,". The value 4294967295 is also
        // rejected.
        if (digits == 0 || number >= 0xffffffffull)
            return false;
        if (!m_record.contentLengthPresent)
        {
            m_record.contentLengthPresent = true;
            m_record.contentLength = static_cast<uint32_t>(number);
        }
        else if (m_record.contentLength != number)
            return false;
        while (p < end && IsSpaceOrTab(*p))
            ++p;
        if (p == end)
            return true;
        if (*p != ',')
            return false;
        ++p;
    }
}

void CHttpHandlerEngine::ProcessConnection(const uint8_t* value, uint32_t length)
{
    const uint8_t* p = value;
    const uint8_t* end = value + length;
    // Leading commas and blanks are skipped. A value with nothing else is refused.
    while (p < end && (*p == ',' || IsSpaceOrTab(*p)))
        ++p;
    if (p == end)
    {
        m_refused = true;
        return;
    }
    while (p < end)
    {
        const uint8_t* token = p;
        while (p < end && InClass(CharSetToken, *p))
            ++p;
        if (p == token)
        {
            m_refused = true;
            return;
        }
        // The scan stops at the first "close" token, so anything after it is never checked. Other
        // tokens such as "keep-alive" are ignored.
        if (EqualsNoCase(token, static_cast<uint32_t>(p - token), "close"))
        {
            m_record.closeConnection = true;
            return;
        }
        while (p < end && IsSpaceOrTab(*p))
            ++p;
        if (p == end)
            return;
        // A token followed by anything other than blanks or a comma, as in "keep-alive;x", refuses
        // the request.
        if (*p != ',')
        {
            m_refused = true;
            return;
        }
        while (p < end && (*p == ',' || IsSpaceOrTab(*p)))
            ++p;
    }
}

void CHttpHandlerEngine::ReadBody()
{
    const uint32_t left = m_record.contentLength - m_bodyReceived;
    // For example, with contentLength 100, 60 bytes received and 70 pending, 40 are taken and 30
    // remain pending for the next request.
    const uint32_t take = left < m_pendingLength ? left : m_pendingLength;
    if (!Collect(m_pending, take))
        return;
    Consume(take);
    m_bodyReceived += take;
    if (m_bodyReceived == m_record.contentLength)
        FinishRequest();
}

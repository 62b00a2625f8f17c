/*
 * Splits a URL text into scheme, host, port, path, application, instance and query parameters, and
 * adds helpers built on that split. The constructor copies the text, and Parse walks the copy left
 * to right. Each step finds its delimiter and hands the rest on, in the chain ParseAuthority, then
 * ParsePort, then ParsePath, then ParseQuery. Every piece is a separate allocation tagged with
 * this file and a line, and the destructor frees them all. UrlApiHostPort reuses the parser as an
 * installed hook, while UrlDefaultPort, StripQuery and MakeMp4Path work on plain text without it.
 */
#include "Engine/API/CUrlApi.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/ControlAlloc.h"
#include "Engine/API/StreamConfigs.h"
#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Library/ContentWriter/CharSets.h"

namespace {

// Passed with __LINE__ to every Control allocation and release, so each block is tagged with the
// file and line that made it.
const char kSource[] = "Engine/API/CUrlApi.cpp";

// URI path characters without '%': letters, digits and "-._~!$&'()*+,;=:@".
bool IsPathChar(char c)
{
    // The cast to uint8_t keeps bytes above 127 from becoming negative set indices.
    return CharSetContains(CharSetPathChar, static_cast<uint8_t>(c)) != 0;
}

// The character sets are built at start-up, before any connection exists;
// a parser used before that (a command, a test) builds them once itself.
void EnsureCharSets()
{
    // A function-local static initializer runs InitUriCharSets exactly once, on the first call;
    // under C++11 rules, concurrent first callers wait until it finishes.
    static const bool ready = (InitUriCharSets(), true);
    (void)ready;
}

// ASCII digits only, with no dependence on locale, unlike isdigit.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Matches the whole scheme exactly and case-sensitively. A scheme missing from the table, or
// written in another case such as "RTMP", gives URL_PROTOCOL_OTHER.
int32_t ProtocolCode(const char* scheme)
{
    static const struct {
        const char* name;
        int32_t code;
    } kSchemes[] = {
        {"rtmp", URL_PROTOCOL_RTMP}, {"rtmps", URL_PROTOCOL_RTMPS}, {"http", URL_PROTOCOL_HTTP},
        {"https", URL_PROTOCOL_HTTPS}, {"file", URL_PROTOCOL_FILE}, {"rtp", URL_PROTOCOL_RTP},
        {"rtsps", URL_PROTOCOL_RTSPS}, {"rtspt", URL_PROTOCOL_RTSPT},
    };
    for (const auto& s : kSchemes) {
        if (strcmp(s.name, scheme) == 0)
            return s.code;
    }
    return URL_PROTOCOL_OTHER;
}

}  // namespace

// ParseResult starts as URL_PARSE_MALFORMED and every piece starts null, so an object whose text
// was never parsed reads as malformed and empty.
CUrlApi::CUrlApi(const char* text)
    : initialStr(nullptr),
      queryStartInInitialStr(nullptr),
      ParseResult(URL_PARSE_MALFORMED),
      Protocol(URL_PROTOCOL_OTHER),
      HostStr(nullptr),
      Port(0),
      IPv6(0),
      AppStr(nullptr),
      InstanceStr(nullptr),
      PathStr(nullptr),
      PortStr(nullptr),
      ProtocolStr(nullptr),
      QueryStr(nullptr),
      parameters(nullptr),
      ParameterNum(0),
      QueryParamsStorage(nullptr)
{
    // A null or empty text leaves the object malformed, with every piece null and nothing
    // allocated.
    if (text == nullptr || text[0] == 0)
        return;
    // An owned copy is parsed so that queryStartInInitialStr can point into memory that lives as
    // long as the object.
    initialStr = Copy(text, strlen(text), __LINE__);
    if (initialStr == nullptr)
        return;
    EnsureCharSets();
    ParseResult = URL_PARSE_OK;
    if (!Parse(initialStr))
        ParseResult = URL_PARSE_MALFORMED;
}

// parameters and queryStartInInitialStr are not released separately: the first lives inside
// QueryParamsStorage and the second points into initialStr.
CUrlApi::~CUrlApi()
{
    char* texts[] = {initialStr, HostStr, AppStr, InstanceStr, PathStr, PortStr, ProtocolStr, QueryStr};
    for (char* t : texts)
        ControlDeleteArray(t, kSource, __LINE__);
    ControlDeleteArray(QueryParamsStorage, kSource, __LINE__);
}

char* CUrlApi::Copy(const char* begin, size_t n, unsigned line)
{
    return ControlStrndup(begin, n, kSource, line);
}

// Works on initialStr, so that the query position can point into it.
bool CUrlApi::Parse(const char* text)
{
    // A leading '/' means there is no scheme, and the whole text is a path such as "/app/inst".
    if (text[0] == '/')
        return ParsePath(text);
    // The first ':' ends the scheme. Without a scheme a URL fails: "host:1935" gives ProtocolStr
    // "host", then "1935" does not start with '/', so Parse returns false.
    const char* colon = strchr(text, ':');
    if (colon == nullptr || colon == text)
        return false;
    ProtocolStr = Copy(text, static_cast<size_t>(colon - text), __LINE__);
    if (ProtocolStr != nullptr)
        Protocol = ProtocolCode(ProtocolStr);
    const char* p = colon + 1;
    // A bare scheme such as "rtmp:" parses successfully, with only the protocol set.
    if (*p == 0)
        return true;
    if (*p == '?')
        return ParseQuery(p);
    if (*p != '/')
        return false;
    // Only "//" starts an authority. A single '/' goes straight to the path, as in "file:/a/b".
    if (p[1] == '/')
        return ParseAuthority(p + 2);
    return ParsePath(p);
}

bool CUrlApi::ParseAuthority(const char* p)
{
    if (*p == 0 || *p == ':' || *p == '/' || *p == '?')
        return false;
    const char* end;
    // A bracketed host is accepted only while IsIPv6Enabled reports true. HostStr keeps the text
    // without brackets, so "[::1]:80" gives HostStr "::1" with IPv6 set to 1.
    if (*p == '[') {
        if (!IsIPv6Enabled())
            return false;
        const char* close = strchr(p + 1, ']');
        if (close == nullptr || close == p + 1)
            return false;
        HostStr = Copy(p + 1, static_cast<size_t>(close - p - 1), __LINE__);
        IPv6 = 1;
        end = close + 1;
        // After ']' only the end, a port, a path or a query may follow.
        if (*end != 0 && *end != ':' && *end != '/' && *end != '?')
            return false;
    } else {
        end = p;
        // A plain host runs up to the first ':', '/' or '?', or to the end of the text.
        while (*end != 0 && *end != ':' && *end != '/' && *end != '?')
            end++;
        HostStr = Copy(p, static_cast<size_t>(end - p), __LINE__);
    }
    if (*end == ':')
        return ParsePort(end + 1);
    if (*end == '/')
        return ParsePath(end);
    if (*end == '?')
        return ParseQuery(end);
    return true;
}

bool CUrlApi::ParsePort(const char* p)
{
    const char* end = p;
    uint32_t value = 0;
    // The value stops growing once it passes 65535, so a long digit run cannot overflow. For
    // example, "123456789" stops at 123456 and is then refused.
    while (IsDigit(*end)) {
        if (value <= 65535)
            value = value * 10 + static_cast<uint32_t>(*end - '0');
        end++;
    }
    // A TCP/UDP port cannot be above 65535.
    if (end == p || (*end != 0 && *end != '/' && *end != '?') || value > 65535) {
        // This is the only place that sets m_portRefused, which UrlApiHostPort reads through
        // PortRefused(). An empty port, as in "host:/app", is refused too because end == p.
        m_portRefused = true;
        return false;
    }
    // PortStr keeps the digits as written, so "080" gives PortStr "080" and Port 80.
    PortStr = Copy(p, static_cast<size_t>(end - p), __LINE__);
    Port = value;
    if (*end == '/')
        return ParsePath(end);
    if (*end == '?')
        return ParseQuery(end);
    return true;
}

bool CUrlApi::ParsePath(const char* path)
{
    // path points at a '/'. The first segment is the application, which must be non-empty and made
    // only of path characters. '%' is not a path character, so a percent-encoded segment fails.
    const char* p = path + 1;
    const char* segment = p;
    while (*p != 0 && *p != '/' && *p != '?') {
        if (!IsPathChar(*p))
            return false;
        p++;
    }
    if (p == segment)
        return false;
    if ((Protocol == URL_PROTOCOL_RTMP || Protocol == URL_PROTOCOL_RTMPS) && *p == '?' && p - segment == 4 &&
        memcmp(segment, "live", 4) == 0) {
        // "live?token": the token belongs to the application name.
        p++;
        while (*p != 0 && *p != '/' && *p != '?')
            p++;
    }
    AppStr = Copy(segment, static_cast<size_t>(p - segment), __LINE__);
    if (*p == '/') {
        // The instance is everything after the first '/' up to any '?', and it may contain further
        // slashes: "/app/a/b" gives InstanceStr "a/b". A trailing "/app/" leaves InstanceStr null.
        const char* instance = ++p;
        while (*p != 0 && *p != '?') {
            if (*p != '/' && !IsPathChar(*p))
                return false;
            p++;
        }
        if (p != instance)
            InstanceStr = Copy(instance, static_cast<size_t>(p - instance), __LINE__);
    }
    // PathStr runs from the leading '/' through the application and instance, and stops before any
    // query.
    PathStr = Copy(path, static_cast<size_t>(p - path), __LINE__);
    if (*p == '?')
        return ParseQuery(p);
    return true;
}

bool CUrlApi::ParseQuery(const char* q)
{
    // q points at the '?' inside initialStr, because Parse runs on that copy. QueryStr is a
    // separate copy without the '?'.
    queryStartInInitialStr = const_cast<char*>(q);
    const char* query = q + 1;
    size_t length = strlen(query);
    QueryStr = Copy(query, length, __LINE__);

    // First pass: the number of pieces and the room for their non-empty
    // names and values, each with its terminator.
    size_t count = 1;
    size_t textBytes = 0;
    size_t run = 0;  // characters of the current name or value
    bool inValue = false;
    for (const char* s = query;; s++) {
        bool endsName = *s == '=' && !inValue;
        // For "a=1&&b" this pass gives count 3 and textBytes 6, counting "a", "1" and "b" at two
        // bytes each. Only the first '=' of a piece ends its name, so "a=b=c" has the value "b=c",
        // which the second pass also yields because memchr finds the first '='.
        if (*s == '&' || *s == 0 || endsName) {
            if (run > 0)
                textBytes += run + 1;
            run = 0;
            inValue = endsName;
            if (*s == 0)
                break;
            if (*s == '&')
                count++;
        } else {
            run++;
        }
    }
    // One block holds the parameter array followed by all name and value texts, so a single
    // release of QueryParamsStorage frees both.
    size_t bytes = count * sizeof(SUrlParameter) + textBytes;
    unsigned char* block = static_cast<unsigned char*>(ControlNewArray(bytes, kSource, __LINE__));
    // If the allocation fails, the query still counts as parsed: QueryStr is set, parameters stays
    // null and ParameterNum stays 0.
    if (block == nullptr)
        return true;
    QueryParamsStorage = block;
    parameters = reinterpret_cast<SUrlParameter*>(block);
    char* texts = reinterpret_cast<char*>(block + count * sizeof(SUrlParameter));

    const char* piece = query;
    for (size_t i = 0; i < count; i++) {
        const char* end = strchr(piece, '&');
        if (end == nullptr)
            end = piece + strlen(piece);
        const char* eq = static_cast<const char*>(memchr(piece, '=', static_cast<size_t>(end - piece)));
        const char* nameEnd = eq ? eq : end;
        SUrlParameter& param = parameters[i];
        param.name = nullptr;
        param.value = nullptr;
        // A missing name or value stays null: "=x" has only a value, "a=" has only a name, and an
        // empty piece between two '&' has neither.
        if (nameEnd > piece) {
            size_t n = static_cast<size_t>(nameEnd - piece);
            memcpy(texts, piece, n);
            texts[n] = 0;
            param.name = texts;
            texts += n + 1;
        }
        if (eq != nullptr && end > eq + 1) {
            size_t n = static_cast<size_t>(end - eq - 1);
            memcpy(texts, eq + 1, n);
            texts[n] = 0;
            param.value = texts;
            texts += n + 1;
        }
        // The last piece ends at the terminator, so piece stays there rather than stepping past
        // the end.
        piece = *end ? end + 1 : end;
    }
    ParameterNum = static_cast<int32_t>(count);
    return true;
}

// Passing null to printf for %s is undefined in C, so null pieces are printed as "(null)".
static const char* Show(const char* s)
{
    return s ? s : "(null)";
}

void CUrlApi::Dump() const
{
    printf("------------------------------------------------------------\r\n");
    printf("initialStr: %s\r\n", Show(initialStr));
    printf("queryStartInInitialStr: %s\r\n", Show(queryStartInInitialStr));
    printf("ParseResult: %d\r\n", ParseResult);
    printf("Protocol: %d\r\n", Protocol);
    printf("ProtocolStr: %s\r\n", Show(ProtocolStr));
    printf("HostStr: %s\r\n", Show(HostStr));
    printf("PortStr: %s\r\n", Show(PortStr));
    printf("Port: %d\r\n", static_cast<int>(Port));
    printf("IPv6: %d\r\n", IPv6);
    printf("PathStr: %s\r\n", Show(PathStr));
    printf("AppStr: %s\r\n", Show(AppStr));
    printf("InstanceStr: %s\r\n", Show(InstanceStr));
    printf("QueryStr: %s\r\n", Show(QueryStr));
    printf("ParameterNum: %d\r\n", ParameterNum);
    // The loop also checks parameters, which stays null when the query block could not be
    // allocated.
    for (int32_t i = 0; i < ParameterNum && parameters != nullptr; i++)
        printf("%u: name: \"%s\"  value: \"%s\"\r\n", static_cast<unsigned>(i), Show(parameters[i].name),
               Show(parameters[i].value));
}

bool UrlApiHostPort(const char* url, SUrlHostPort* out)
{
    if (url == nullptr || out == nullptr)
        return false;
    // ParseResult is not checked, so only the host and port steps decide the outcome. A path-only
    // URL, or one that failed before its host, has no HostStr.
    CUrlApi parser(url);
    // A port that did not parse would leave 0, which opens the default port.
    if (parser.HostStr == nullptr || parser.PortRefused())
        return false;
    size_t length = strlen(parser.HostStr);
    // The host must fit together with its terminator, so a host whose length equals the buffer
    // size is refused.
    if (length >= sizeof(out->host))
        return false;
    memcpy(out->host, parser.HostStr, length + 1);
    out->port = parser.Port;
    out->rtp = parser.Protocol == URL_PROTOCOL_RTP;
    return true;
}

void UrlApiInstallHooks()
{
    // Registers UrlApiHostPort so that host-and-port parsing requested through
    // SetUrlHostPortParser goes through CUrlApi.
    SetUrlHostPortParser(UrlApiHostPort);
}

uint16_t UrlDefaultPort(int32_t protocol)
{
    switch (protocol) {
    case URL_PROTOCOL_RTMP:
        return 1935;
    case URL_PROTOCOL_RTMPS:
        return 1936;
    case URL_PROTOCOL_HTTP:
        return 80;
    case URL_PROTOCOL_HTTPS:
        return 443;
    case URL_PROTOCOL_RTSPS:
        return 8443;
    case URL_PROTOCOL_RTSPT:
        return 8554;
    default:
        // FILE, RTP, OTHER and any unknown code get 0.
        return 0;
    }
}

void StripQuery(char* text)
{
    // Cuts the text in place at its first '?', leaving any path before it.
    if (text == nullptr)
        return;
    char* q = strchr(text, '?');
    if (q != nullptr)
        *q = 0;
}

namespace {

// Appends n characters to out; false when they do not fit with a terminator.
struct SOutText {
    char* out;
    size_t size;
    size_t length;
    bool Append(const char* s, size_t n)
    {
        if (length + n + 1 > size)
            return false;
        memcpy(out + length, s, n);
        length += n;
        out[length] = 0;
        return true;
    }
    bool Append(const char* s) { return Append(s, strlen(s)); }
    // Appends s[0..n) without any "mp4:" and without spaces.
    bool AppendCleaned(const char* s, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            // Every "mp4:" is skipped wherever it occurs and every space is dropped. For example,
            // "my mp4:clip" becomes "myclip".
            if (i + 4 <= n && memcmp(s + i, "mp4:", 4) == 0) {
                i += 4;
                continue;
            }
            if (s[i] != ' ' && !Append(s + i, 1))
                return false;
            i++;
        }
        return true;
    }
};

}  // namespace

int MakeMp4Path(char* out, size_t outSize, const char* name, const char* prefix)
{
    if (out == nullptr || outSize == 0)
        return -1;
    out[0] = 0;
    if (name == nullptr)
        name = "";
    // An empty prefix is treated the same as no prefix.
    if (prefix != nullptr && prefix[0] == 0)
        prefix = nullptr;
    SOutText o = {out, outSize, 0};
    size_t p = prefix ? strlen(prefix) : 0;
    size_t n = strlen(name);
    // A non-null result is used as a position inside name. The part before it is cleaned, and the
    // part from it onward is appended unchanged.
    const char* dot = SettingsLookup(name);
    bool mp4Name = dot != nullptr;
    bool nameHasTag = strstr(name, "mp4:") != nullptr;
    bool prefixHasTag = prefix != nullptr && strstr(prefix, "mp4:") != nullptr;
    bool startsWithTag = strncmp(name, "mp4:", 4) == 0;

    bool ok;
    // With no "mp4:" tag and no lookup result, or with fewer than five characters in all, the
    // result is just "prefix/name", or name alone when there is no prefix.
    if (p + n < 5 || (!nameHasTag && !prefixHasTag && !mp4Name)) {
        ok = (prefix == nullptr || (o.Append(prefix) && o.Append("/"))) && o.Append(name);
    } else if (startsWithTag && mp4Name) {
        if (prefix == nullptr)
            ok = o.Append(name);
        else
            ok = o.Append("mp4:") && o.Append(prefix) && o.Append("/") && o.Append(name + 4);
    } else {
        // Otherwise the tag goes first, then the prefix as given, then the cleaned name. For
        // example, name "mp4:my clip" with no prefix and no lookup result gives "mp4:myclip.mp4".
        ok = o.Append("mp4:") && (prefix == nullptr || (o.Append(prefix) && o.Append("/")));
        if (ok && mp4Name)
            ok = o.AppendCleaned(name, static_cast<size_t>(dot - name)) && o.Append(dot);
        else if (ok)
            ok = o.AppendCleaned(name, n) && o.Append(".mp4");
    }
    // On overflow the output is emptied rather than left partly written, and -1 is returned.
    if (!ok) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

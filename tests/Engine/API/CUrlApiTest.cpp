/*
 * Checks how CUrlApi splits a URL text into protocol, host, port, application, instance, path and
 * query, each held as its own string that is null when absent. The constructor parses at once, and
 * ParseResult gives the outcome: 3 for a well-formed URL and 2 otherwise. Fields found before the
 * fault keep their values. Query parameters, the Dump printout, StripQuery and bracketed IPv6
 * hosts are checked separately, the last after a process-wide switch that stays on.
 */
#include "Engine/API/CUrlApi.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "Engine/API/StreamConfigs.h"

namespace {

const char* N = nullptr;  // field absent

struct Case {
    const char* url;
    int32_t result;
    int32_t protocol;
    const char* host;
    uint32_t port;
    const char* app;
    const char* instance;
    const char* path;
    const char* query;
};

// A null expectation demands a null field; otherwise the two texts are compared.
void ExpectText(const char* expected, const char* actual, const char* field)
{
    if (expected == nullptr)
        EXPECT_EQ(nullptr, actual) << field;
    else
        EXPECT_STREQ(expected, actual) << field;
}

// Gives null names and values a printable form, so parameter lists can be compared as strings.
std::string Str(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

TEST(CUrlApi, ParsesFields)
{
    // The application is the first path segment and the instance is everything after it, slashes
    // included; a missing port reads 0. An upper-case scheme gives the same protocol value as a
    // bare path. For rtmp with the application "live", a '?' stays inside the application and a
    // later '?' opens the query; for other applications, or for rtsp, the first '?' ends the path.
    const Case cases[] = {
        {"rtmp://example.com:1935/live/cam", 3, 1, "example.com", 1935, "live", "cam", "/live/cam", N},
        {"rtsp://10.0.0.1/stream", 3, 0, "10.0.0.1", 0, "stream", N, "/stream", N},
        {"rtspt://h/a", 3, 8, "h", 0, "a", N, "/a", N},
        {"RTMP://h/a", 3, 0, "h", 0, "a", N, "/a", N},
        {"rtmps://h:443/app/", 3, 2, "h", 443, "app", N, "/app/", N},
        {"http://h:8080/vod/dir/file.mp4?x=1", 3, 3, "h", 8080, "vod", "dir/file.mp4", "/vod/dir/file.mp4", "x=1"},
        {"https://h", 3, 4, "h", 0, N, N, N, N},
        {"https://h?q", 3, 4, "h", 0, N, N, N, "q"},
        {"file:/data/x.mp4", 3, 5, N, 0, "data", "x.mp4", "/data/x.mp4", N},
        {"rtp:", 3, 6, N, 0, N, N, N, N},
        {"rtsps:?a=b", 3, 7, N, 0, N, N, N, "a=b"},
        {"/app/inst", 3, 0, N, 0, "app", "inst", "/app/inst", N},
        {"/app//x/", 3, 0, N, 0, "app", "/x/", "/app//x/", N},
        {"rtmp://h/live?token=abc/cam?x=1", 3, 1, "h", 0, "live?token=abc", "cam", "/live?token=abc/cam", "x=1"},
        {"rtmp://h/live?token", 3, 1, "h", 0, "live?token", N, "/live?token", N},
        {"rtmp://h/other?token/cam", 3, 1, "h", 0, "other", N, "/other", "token/cam"},
        {"rtsp://h/live?token/cam", 3, 0, "h", 0, "live", N, "/live", "token/cam"},
        {"rtmp://h:65535/a", 3, 1, "h", 65535, "a", N, "/a", N},
        // Malformed.
        {"", 2, 0, N, 0, N, N, N, N},
        {"no-colon", 2, 0, N, 0, N, N, N, N},
        {":x", 2, 0, N, 0, N, N, N, N},
        {"rtmp:x", 2, 1, N, 0, N, N, N, N},
        {"rtmp://", 2, 1, N, 0, N, N, N, N},
        {"rtmp://:1935/a", 2, 1, N, 0, N, N, N, N},
        {"rtmp:///a", 2, 1, N, 0, N, N, N, N},
        {"rtmp://h:/a", 2, 1, "h", 0, N, N, N, N},
        {"rtmp://h:19a5/a", 2, 1, "h", 0, N, N, N, N},
        {"rtmp://h:65536/a", 2, 1, "h", 0, N, N, N, N},
        {"rtmp://h:99999999999/a", 2, 1, "h", 0, N, N, N, N},
        {"rtmp://user:pw@h/a", 2, 1, "user", 0, N, N, N, N},
        {"rtmp://h/", 2, 1, "h", 0, N, N, N, N},
        {"rtsp:/", 2, 0, N, 0, N, N, N, N},
        {"http://h/a%20b", 2, 3, "h", 0, N, N, N, N},
        {"http://h/a/b c", 2, 3, "h", 0, "a", N, N, N},
        {"rtsp://[::1]:554/a", 2, 0, N, 0, N, N, N, N},  // IPv6 not enabled yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CUrlApi url(c.url);
        EXPECT_EQ(c.result, url.ParseResult);
        EXPECT_EQ(c.protocol, url.Protocol);
        ExpectText(c.host, url.HostStr, "HostStr");
        EXPECT_EQ(c.port, url.Port);
        ExpectText(c.app, url.AppStr, "AppStr");
        ExpectText(c.instance, url.InstanceStr, "InstanceStr");
        ExpectText(c.path, url.PathStr, "PathStr");
        ExpectText(c.query, url.QueryStr, "QueryStr");
        EXPECT_EQ(0, url.IPv6);
        // queryStartInInitialStr points at the '?' inside the original text, so the query can also
        // be read from the byte after it.
        if (c.query != nullptr) {
            ASSERT_NE(nullptr, url.queryStartInInitialStr);
            EXPECT_EQ('?', *url.queryStartInInitialStr);
            EXPECT_STREQ(c.query, url.queryStartInInitialStr + 1);
        }
    }
}

TEST(CUrlApi, PathCharactersAreLettersDigitsAndTheUriSubDelimiters)
{
    const std::string allowed = "-._~!$&'()*+,;=:@";
    // Every nonzero byte value is tried except '/' and '?', which split the path and open the
    // query; the expected outcome follows isalnum plus the listed symbols, and is the same in the
    // application and in the instance.
    for (int c = 1; c < 256; c++) {
        if (c == '/' || c == '?')
            continue;
        const bool expected = isalnum(c) != 0 || allowed.find(static_cast<char>(c)) != std::string::npos;
        SCOPED_TRACE(c);
        const std::string ch(1, static_cast<char>(c));
        CUrlApi inApp(("/a" + ch).c_str());
        CUrlApi inInstance(("/a/b" + ch).c_str());
        EXPECT_EQ(expected ? 3 : 2, inApp.ParseResult);
        EXPECT_EQ(expected ? 3 : 2, inInstance.ParseResult);
    }
}

TEST(CUrlApi, ProtocolTextAndPortText)
{
    // PortStr keeps the leading zero while Port holds the number.
    CUrlApi url("rtmps://h:0443/a");
    EXPECT_EQ(3, url.ParseResult);
    EXPECT_STREQ("rtmps", url.ProtocolStr);
    EXPECT_STREQ("0443", url.PortStr);
    EXPECT_EQ(443u, url.Port);
    EXPECT_STREQ("rtmps://h:0443/a", url.initialStr);
    // A null URL counts as malformed and keeps initialStr null.
    CUrlApi null(nullptr);
    EXPECT_EQ(2, null.ParseResult);
    EXPECT_EQ(nullptr, null.initialStr);
}

TEST(CUrlApi, QueryParameters)
{
    // Parameters split on '&' and at the first '='. A missing name or value is null, a trailing
    // '&' or a bare '?' yields one empty parameter, and percent codes are left as written.
    struct Case {
        const char* url;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"rtmp://h/a?a=1&b&=3&", {{"a", "1"}, {"b", "(null)"}, {"(null)", "3"}, {"(null)", "(null)"}}},
        {"rtmp://h/a?", {{"(null)", "(null)"}}},
        {"/a?x=%41=b&y=", {{"x", "%41=b"}, {"y", "(null)"}}},
        {"rtmp://h/a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CUrlApi url(c.url);
        EXPECT_EQ(3, url.ParseResult);
        ASSERT_EQ(static_cast<int32_t>(c.params.size()), url.ParameterNum);
        for (size_t i = 0; i < c.params.size(); i++) {
            EXPECT_EQ(c.params[i].first, Str(url.parameters[i].name));
            EXPECT_EQ(c.params[i].second, Str(url.parameters[i].value));
        }
    }
}

TEST(CUrlApi, Dump)
{
    CUrlApi url("rtmp://h:1935/app/s?a=1&b");
    testing::internal::CaptureStdout();
    // Dump writes to standard output after a rule of 60 dashes, ends each line with CRLF and
    // prints a missing value as (null).
    url.Dump();
    EXPECT_EQ(std::string(60, '-') + "\r\n"
                  "initialStr: rtmp://h:1935/app/s?a=1&b\r\n"
                  "queryStartInInitialStr: ?a=1&b\r\n"
                  "ParseResult: 3\r\n"
                  "Protocol: 1\r\n"
                  "ProtocolStr: rtmp\r\n"
                  "HostStr: h\r\n"
                  "PortStr: 1935\r\n"
                  "Port: 1935\r\n"
                  "IPv6: 0\r\n"
                  "PathStr: /app/s\r\n"
                  "AppStr: app\r\n"
                  "InstanceStr: s\r\n"
                  "QueryStr: a=1&b\r\n"
                  "ParameterNum: 2\r\n"
                  "0: name: \"a\"  value: \"1\"\r\n"
                  "1: name: \"b\"  value: \"(null)\"\r\n",
              testing::internal::GetCapturedStdout());
}

TEST(CUrlApi, StripQuery)
{
    char text[] = "stream?a=1?b";
    // StripQuery ends the text in place at its first '?' and leaves a text without one unchanged.
    StripQuery(text);
    EXPECT_STREQ("stream", text);
    char plain[] = "stream";
    StripQuery(plain);
    EXPECT_STREQ("stream", plain);
}

// Runs last in this file: the IPv6 flag cannot be turned off again.
TEST(CUrlApi, ZBracketedHostsOnceIPv6IsEnabled)
{
    SetIPv6Enabled();
    struct Case {
        const char* url;
        int32_t result;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"rtsp://[::1]:554/a", 3, "::1", 554},
        {"rtsp://[fe80::1]/a", 3, "fe80::1", 0},
        {"rtsp://[fe80::1]", 3, "fe80::1", 0},
        {"rtsp://[]/a", 2, N, 0},
        {"rtsp://[::1/a", 2, N, 0},
        {"rtsp://[::1]x/a", 2, "::1", 0},
    };
    // Brackets are removed from the stored host, and IPv6 is set whenever a host was taken, even
    // in the failing "[::1]x" case; an empty or unclosed bracket leaves no host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CUrlApi url(c.url);
        EXPECT_EQ(c.result, url.ParseResult);
        ExpectText(c.host, url.HostStr, "HostStr");
        EXPECT_EQ(c.port, url.Port);
        EXPECT_EQ(c.host ? 1 : 0, url.IPv6);
    }
}

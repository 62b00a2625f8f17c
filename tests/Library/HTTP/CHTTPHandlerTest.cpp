/*
 * Tests CHTTPHandler through TestParent, a sink that hands out heap buffers and records the header
 * names the handler asks about. Drive feeds input blocks to Process and drains each pending
 * result. It reduces each result to a request target or the status line of an error answer, plus
 * "fatal" when the handler stops. DriveAllWays requires the same transcript whether the text
 * arrives whole, split in two at each position, or one byte at a time. Calling GetCurrentRequest
 * after each handed-out result is what lets the handler go on to the next request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HTTP/CHTTPHandler.h"

namespace
{
// A sink as the handler sees it: heap buffers, no field kept.
class TestParent : public IHTTPHandlerParent
{
public:
    // Every header name the handler passes here is recorded. The return value decides whether the
    // field is kept: with keep true, the second request of ReadsTargetsHostsRangesAndFolds finds
    // X-Y in headersHead.
    bool OnHandlerEvent(int32_t, const char* name) override
    {
        asked.push_back(name);
        return keep;
    }
    bool AllocateBuffer(uint32_t size, CBuffer& out) override
    {
        // Lets a test make every allocation fail, as FormsResponsesByteForByte does at its end.
        if (failAllocation)
            return false;
        // A zero size still allocates one element, so the array is never empty, while the recorded
        // size stays 0.
        out.InitArray(TrackedNewArray(size == 0 ? 1 : size, TAVO_HERE), size);
        return true;
    }
    // Header names in the order the handler asked about them.
    std::vector<std::string> asked;
    bool keep = false;
    bool failAllocation = false;
};

// Copies exactly m_size bytes from the cursor, then releases the buffer so the same CBuffer can
// take the next answer.
std::string Take(CBuffer& buffer)
{
    std::string text(reinterpret_cast<const char*>(buffer.m_cursor), buffer.m_size);
    buffer.Release();
    return text;
}

// What the sink sees of a connection: each handed-out request (its target,
// answered at once) or each error answer's status line, and "fatal" once
// the handler gives up on the connection.
std::vector<std::string> Drive(CHTTPHandler& handler, const std::vector<std::string>& blocks)
{
    std::vector<std::string> seen;
    // Returns the last status seen, so the caller can stop feeding blocks after a fatal one.
    auto drain = [&](const uint8_t* data, uint32_t length) {
        // Bounds the draining of one block to 100 calls; the value 99 returned after them is not
        // fatal, so feeding goes on.
        for (int round = 0; round < 100; ++round)
        {
            SHttpProcessResult result;
            handler.Process(result, data, length);
            // Only the first call gets the new bytes; later calls pass nothing, so the handler
            // works through what it already holds, such as a pipelined request or a pending error
            // answer.
            data = nullptr;
            length = 0;
            // An answer is checked before a request, and only its status line is kept, cut at the
            // first CRLF.
            if (!result.response.IsEmpty())
            {
                std::string text = Take(result.response);
                seen.push_back(text.substr(0, text.find("\r\n")));
                // The answered request is taken as well, or the handler would not move on to the
                // next one.
                handler.GetCurrentRequest();
                continue;
            }
            if (result.request != nullptr)
            {
                seen.push_back(std::string("request ") + (result.request->targetText ? result.request->targetText : ""));
                handler.GetCurrentRequest();
                continue;
            }
            // Any status without an answer or a request ends the round; only a fatal one is
            // recorded.
            if (result.status == HTTP_PROCESS_FATAL)
                seen.push_back("fatal");
            return result.status;
        }
        return 99u;
    };
    for (const std::string& block : blocks)
    {
        // After a fatal status the rest of the blocks are never fed, because the handler has given
        // up on the connection.
        if (drain(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size())) ==
            HTTP_PROCESS_FATAL)
            break;
    }
    return seen;
}

// All handlers share one parent, so parent.asked piles up across the runs; only the transcripts
// are compared.
std::vector<std::string> DriveAllWays(const std::string& text)
{
    TestParent parent;
    CHTTPHandler whole(false, &parent);
    std::vector<std::string> expected = Drive(whole, {text});
    // Cuts run from 1 to size - 1 so both halves are non-empty. For the 27-byte "GET /
    // HTTP/1.1\r\nHost: h\r\n\r\n" that is 26 two-block runs, then one run of 27 single bytes.
    for (size_t cut = 1; cut < text.size(); ++cut)
    {
        CHTTPHandler split(false, &parent);
        EXPECT_EQ(expected, Drive(split, {text.substr(0, cut), text.substr(cut)})) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.push_back(std::string(1, c));
    CHTTPHandler single(false, &parent);
    EXPECT_EQ(expected, Drive(single, bytes)) << "byte by byte";
    return expected;
}

// One input and the transcript Drive must produce for it.
struct Case
{
    const char* name;
    std::string input;
    std::vector<std::string> seen;
};

TEST(CHTTPHandler, AnswersMalformedRequestsWithTheirStatusAndSkipsOrStops)
{
    // A well-formed request appended after a bad one shows whether the handler answers and goes on
    // ("request /next") or stops ("fatal").
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    // A case without "fatal" and without the appended request is answered, and the connection
    // stays open.
    const std::vector<Case> cases = {
        {"GET of / with a host", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {"request /"}},
        {"shortest line", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", {"request /"}},
        {"11-byte line", "GET / HTTP/\r\n\r\n", {"HTTP/1.1 400 first line of the request is too short to be valid", "fatal"}},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n",
         {"HTTP/1.1 400 first line of the request is too short to be valid", "fatal"}},
        {"empty method", " GET / HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 empty method in the first line", "fatal"}},
        {"empty target", "GET  /abcdefgh HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 empty target in the first line", "fatal"}},
        {"short version", "GET /abcdefghij HTTP/1\r\n\r\n",
         {"HTTP/1.1 400 HTTP version is empty or too short to be valud", "fatal"}},
        {"two minor digits", "GET /abc HTTP/1.11\r\n\r\n",
         {"HTTP/1.1 400 syntax error in HTTP version of the request line", "fatal"}},
        {"version 1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", {"HTTP/1.1 400 http version 1.0 is not supported", "fatal"}},
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", {"HTTP/1.1 505 server supports 1.1 (at max) version of HTTP", "fatal"}},
        {"CR without LF in the line", "GET / HTTP/1.1\rx\r\n\r\n",
         {"HTTP/1.1 400 failed to parse first line, there is CR character without following LF", "fatal"}},
        {"POST goes on", "POST / HTTP/1.1\r\nHost: h\r\n\r\n" + next,
         {"HTTP/1.1 501 request method is unknown or not supported", "request /next"}},
        {"bad escape goes on", "GET /a%4G HTTP/1.1\r\nHost: h\r\n\r\n" + next,
         {"HTTP/1.1 400 invalid percent encoding in the path part of the URI", "request /next"}},
        {"NUL escape goes on", "GET /a.mp4%00.txt/m.mpd HTTP/1.1\r\nHost: h\r\n\r\n" + next,
         {"HTTP/1.1 400 invalid percent encoding in the path part of the URI", "request /next"}},
        {"bad path char", "GET /a\"b HTTP/1.1\r\nHost: h\r\n\r\n",
         {"HTTP/1.1 400 invalid char in the path part of the URI"}},
        {"bad query char", "GET /a?b\"c HTTP/1.1\r\nHost: h\r\n\r\n",
         {"HTTP/1.1 400 invalid char in the query part of the URI"}},
        {"unknown scheme", "GET ftp://a/b HTTP/1.1\r\nHost: h\r\n\r\n", {"HTTP/1.1 400 unknown URI scheme"}},
        {"no authority", "GET http:///b HTTP/1.1\r\nHost: h\r\n\r\n",
         {"HTTP/1.1 400 there is no authoruty after '//' in the URI"}},
        {"empty first component", "GET http:/ HTTP/1.1\r\nHost: h\r\n\r\n",
         {"HTTP/1.1 400 first path component of the URI is empty"}},
        {"no host", "GET / HTTP/1.1\r\n\r\n" + next, {"HTTP/1.1 400 \"host\" field missing or empty", "request /next"}},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         {"HTTP/1.1 400 request contains two \"host\" fields"}},
        {"content-length zeros", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0 , 0\r\n\r\n", {"request /"}},
        {"content-length 5",
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n" + next,
         {"HTTP/1.1 400 \"content-length\" header field found in request with non zero value, currently server does "
          "not support requests with non empty message body, so expected \"content-length\" value(s) is 0",
          "fatal"}},
        {"content-length unreadable", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 4294967295\r\n\r\n",
         {"HTTP/1.1 400 failed to parse \"content-length\" value", "fatal"}},
        {"transfer-encoding", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x\r\n\r\n",
         {"HTTP/1.1 400 \"transfer-encoding\" header field found in request - currently server does not support "
          "requests with non empty message body",
          "fatal"}},
        {"range unit", "GET / HTTP/1.1\r\nHost: h\r\nRange: items=1-2\r\n\r\n" + next,
         {"HTTP/1.1 400 failed to parse \"range\" value: \"bytes\" not found", "request /next"}},
        {"range empty entry", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=1-2,,3-4\r\n\r\n",
         {"HTTP/1.1 400 failed to parse \"range\" value"}},
        {"range lone dash", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=-\r\n\r\n",
         {"HTTP/1.1 400 failed to parse \"range\" value"}},
        {"name starts badly", "GET / HTTP/1.1\r\nHost: h\r\n:x\r\n\r\n",
         {"HTTP/1.1 400 name of the header field starts with invalid char", "fatal"}},
        {"bad char in a name", "GET / HTTP/1.1\r\nHo st: h\r\n\r\n",
         {"HTTP/1.1 400 invalid char in the name of the header field", "fatal"}},
        {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n",
         {"HTTP/1.1 400 header field is incorrectly terminated (while parsing its value)", "fatal"}},
        {"CR without LF in a value", "GET / HTTP/1.1\r\nHost: h\rx\r\n\r\n",
         {"HTTP/1.1 400 value of the header field contains CR without following LF", "fatal"}},
        {"CR without LF ending the section", "GET / HTTP/1.1\r\nHost: h\r\n\rx",
         {"HTTP/1.1 400 header field name contains CR without following LF", "fatal"}},
        {"pipelined pair", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
         {"request /1", "request /2"}},
    };
    for (const Case& c : cases)
    {
        // Names the failing case in the gtest output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.seen, DriveAllWays(c.input));
    }
}

TEST(CHTTPHandler, ReadsTargetsHostsRangesAndFolds)
{
    TestParent parent;
    CHTTPHandler handler(false, &parent);
    // A target in absolute form yields its scheme, authority, query and path components
    // separately.
    std::string text = "GET http://a/b/c?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    SHttpProcessResult result;
    handler.Process(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    ASSERT_NE(nullptr, result.request);
    EXPECT_STREQ("http", result.request->scheme);
    EXPECT_STREQ("a", result.request->authority);
    EXPECT_STREQ("x=1", result.request->query);
    EXPECT_STREQ("http://a/b/c", result.request->absoluteUrl);
    ASSERT_EQ(2u, result.request->GetComponentCount());
    EXPECT_STREQ("b", result.request->GetComponent(0));
    EXPECT_STREQ("c", result.request->GetComponent(1));
    // The pending request is the same object that the result handed out.
    EXPECT_EQ(result.request, handler.GetCurrentRequest());

    // The second request tests origin form, a percent escape, three ranges, a folded field and a
    // Connection list.
    text = "GET /%41/b HTTP/1.1\r\nHost: h:80\r\nRange: bytes=0-99, 200- ,-50\r\nX-Y: one\r\n two\r\n"
           "Connection: keep-alive, close\r\n\r\n";
    // Set before processing, so the X-Y field is kept when the handler asks about it.
    parent.keep = true;
    handler.Process(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    ASSERT_NE(nullptr, result.request);
    SHttpRequestContext* request = result.request;
    // The absolute URL is built from the Host value and the raw target, so %41 stays encoded there
    // but is decoded to "A" in the component.
    EXPECT_STREQ("http://h:80/%41/b", request->absoluteUrl);
    EXPECT_STREQ("A", request->GetComponent(0));
    ASSERT_EQ(3u, request->rangeCount);
    // Spaces around range entries are accepted. For "200-" last reads 0, and for "-50" first reads
    // 0 and last reads 50.
    const uint32_t expected[3][3] = {{3, 0, 99}, {1, 200, 0}, {2, 0, 50}};
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(expected[i][0], request->ranges[i].kind);
        EXPECT_EQ(expected[i][1], request->ranges[i].first);
        EXPECT_EQ(expected[i][2], request->ranges[i].last);
    }
    ASSERT_NE(nullptr, request->headersHead);
    EXPECT_STREQ("X-Y", request->headersHead->name);
    // The continuation line " two" is joined to the previous value with a single space.
    EXPECT_STREQ("one two", request->headersHead->value);
    // "close" anywhere in the Connection list sets the close flag, even after keep-alive.
    EXPECT_EQ(kHttpConnectionClose, request->flags & kHttpConnectionClose);
    // The handler reads host, range and connection itself.
    EXPECT_EQ(std::vector<std::string>{"X-Y"}, parent.asked);

    text = "GET /a/b/c/d/e HTTP/1.1\r\nHost: h\r\n\r\n";
    // Takes the second request before the third is processed, as Drive does.
    handler.GetCurrentRequest();
    handler.Process(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    ASSERT_NE(nullptr, result.request);
    // GetPathText drops the first and last components: /a/b/c/d/e gives "b/c/d". The caller frees
    // the returned text with TrackedDeleteArray.
    char* pathText = CHTTPHandler::GetPathText(result.request);
    EXPECT_STREQ("b/c/d", pathText);
    TrackedDeleteArray(pathText, TAVO_HERE);
}

TEST(CHTTPHandler, WithoutPipeliningTheNextRequestWaitsForTheAnswer)
{
    TestParent parent;
    CHTTPHandler handler(false, &parent);
    std::string text = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
    SHttpProcessResult result;
    handler.Process(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    ASSERT_NE(nullptr, result.request);
    EXPECT_STREQ("/1", result.request->targetText);
    // The second request is already buffered but is not handed out until the first one is taken.
    handler.Process(result, nullptr, 0);
    EXPECT_EQ(nullptr, result.request);
    handler.GetCurrentRequest();
    handler.Process(result, nullptr, 0);
    ASSERT_NE(nullptr, result.request);
    EXPECT_STREQ("/2", result.request->targetText);

    // A request the sink fails is answered by the next call.
    EXPECT_FALSE(handler.SetRequestError(result.request, 416, "range not satisfiable", 1000));
    handler.Process(result, nullptr, 0);
    EXPECT_EQ("HTTP/1.1 416 range not satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length:0\r\n\r\n",
              Take(result.response));
}

TEST(CHTTPHandler, FormsResponsesByteForByte)
{
    TestParent parent;
    CHTTPHandler handler(false, &parent);
    // With CORS enabled, the five cors lines follow the status-specific fields and come before
    // Content-Length.
    handler.EnableCorsHeaders(true);
    const std::string cors = "Accept-Ranges:bytes\r\n"
                             "Access-Control-Allow-Origin:*\r\n"
                             "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                             "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                             "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range,X-Timestamp\r\n";
    CBuffer out;
    ASSERT_TRUE(handler.FormErrorResponse(404, "not found", 0, out));
    EXPECT_EQ("HTTP/1.1 404 not found\r\n" + cors + "Content-Length:0\r\n\r\n", Take(out));
    // Statuses 100, 204 and 304 get no Content-Length line at all.
    for (uint32_t status : {100u, 204u, 304u})
    {
        ASSERT_TRUE(handler.FormErrorResponse(status, "x", 0, out));
        EXPECT_EQ("HTTP/1.1 " + std::to_string(status) + " x\r\n" + cors + "\r\n", Take(out));
    }
    ASSERT_TRUE(handler.FormErrorResponse(416, "bad range", 1000, out));
    EXPECT_EQ("HTTP/1.1 416 bad range\r\nContent-Range: bytes */1000\r\n" + cors + "Content-Length:0\r\n\r\n",
              Take(out));

    // Content-Type is written only when a type is given; Content-Length is written even when it is
    // 0.
    ASSERT_TRUE(handler.FormResponse("video/mp4", 1234, out, true));
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type:video/mp4\r\nContent-Length:1234\r\n"
                           "Cache-Control: no-cache, no-store\r\n" + cors + "\r\n";
    EXPECT_EQ(ok.size(), out.m_size);
    EXPECT_EQ(ok, Take(out));
    ASSERT_TRUE(handler.FormResponse(nullptr, 0, out, false));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\nCache-Control: no-cache, no-store\r\n" + cors + "\r\n",
              Take(out));

    // Content-Length is the size of the inclusive range: 199 - 100 + 1 = 100.
    ASSERT_TRUE(handler.FormPartialResponse("video/mp4", 100, 199, 1000, out, true));
    EXPECT_EQ("HTTP/1.1 206 Partial Content\r\nContent-Type:video/mp4\r\nContent-Range: bytes 100-199/1000\r\n"
              "Content-Length:100\r\nCache-Control: no-cache, no-store\r\n" + cors + "\r\n",
              Take(out));

    char destination[1024];
    // Writes into the caller's array; the length written is read back from the handler's writer.
    ASSERT_TRUE(handler.FormMultipartResponseHeader("multipart/byteranges", "B1", 77, destination, sizeof(destination)));
    EXPECT_EQ("HTTP/1.1 206 Partial Content\r\nContent-Type:multipart/byteranges;boundary=\"B1\"\r\n"
              "Content-Length:77\r\nCache-Control: no-cache, no-store\r\n" + cors + "\r\n",
              std::string(destination, handler.GetWriter().GetLength()));
    // A 20-byte destination cannot hold the header, so the call fails.
    EXPECT_FALSE(handler.FormMultipartResponseHeader("multipart/byteranges", "B1", 77, destination, 20));

    // The memory error answer exists only while the handler is out of memory.
    EXPECT_FALSE(handler.FormMemoryErrorResponse(out));
    // With allocation failing, an error answer cannot be formed either.
    parent.failAllocation = true;
    EXPECT_FALSE(handler.FormErrorResponse(404, "x", 0, out));
}

TEST(CHTTPHandler, RequestsOverTheBoundsFailWithRequestTooLarge)
{
    auto lineOf = [](size_t length) {
        // "GET /" and " HTTP/1.1" take 14 bytes together, so the request line without its CRLF is
        // exactly length bytes.
        return "GET /" + std::string(length - 14, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
    };
    std::string fields;
    // These kHttpMaxFieldCount fields, together with Host, go one field over the bound.
    for (uint32_t i = 0; i < kHttpMaxFieldCount; ++i)
        fields += "X: y\r\n";
    const std::vector<Case> cases = {
        {"line at the bound", lineOf(kHttpMaxRequestLine), {"request /" + std::string(kHttpMaxRequestLine - 14, 'a')}},
        {"line past the bound", lineOf(kHttpMaxRequestLine + 1), {"HTTP/1.1 400 request too large", "fatal"}},
        {"fields past the bound", "GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n",
         {"HTTP/1.1 400 request too large", "fatal"}},
        {"header section past the bound",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kHttpMaxHeaderSection, 'v') + "\r\n\r\n",
         {"HTTP/1.1 400 request too large", "fatal"}},
        {"body past the bound", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
         {"HTTP/1.1 400 request too large", "fatal"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestParent parent;
        CHTTPHandler handler(false, &parent);
        std::vector<std::string> pieces;
        // Each case is fed once, in 700-byte pieces, so the long inputs cross several Process
        // calls.
        for (size_t i = 0; i < c.input.size(); i += 700)
            pieces.push_back(c.input.substr(i, 700));
        EXPECT_EQ(c.seen, Drive(handler, pieces));
    }
}
} // namespace

// A handler told to ignore unreadable Range fields answers such requests
// as if they had none; readable ones it keeps.
TEST(CHTTPHandler, UnreadableRangesCanBeIgnored)
{
    struct Case
    {
        const char* range;
        // Unreadable ranges leave 0; readable ones are counted.
        uint32_t count;  // ranges kept
    } cases[] = {
        {"items=1-2", 0}, {"bytes=1-2,,3-4", 0}, {"bytes=-", 0}, {"bytes 1-2", 0}, {"bytes=5-9", 1}, {"bytes=0-1,4-", 2},
    };
    for (const Case& c : cases)
    {
        TestParent parent;
        CHTTPHandler handler(false, &parent);
        handler.IgnoreUnreadableRanges(true);
        const std::string text = std::string("GET /a/b HTTP/1.1\r\nHost: h\r\nRange: ") + c.range + "\r\n\r\n";
        SHttpProcessResult result;
        handler.Process(result, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        // Any answer from the handler is dropped; only the handed-out request is checked.
        result.response.Release();
        ASSERT_NE(nullptr, result.request) << c.range;
        EXPECT_EQ(c.count, result.request->rangeCount) << c.range;
        // With no ranges kept, the ranges array is null.
        EXPECT_EQ(c.count == 0, result.request->ranges == nullptr) << c.range;
    }
}

/*
 * Drives CHttpHandlerEngine through ParseData, feeding blocks of bytes and draining with empty
 * calls until it returns false, and turns every forwarded request, refusal, close or size breach
 * into a string event. Feed runs one fresh engine per input, and FeedAllWays replays the same text
 * split at every byte and byte by byte, so each expectation also checks that the outcome does not
 * depend on how the data arrives. A global gtest environment makes sure the small-blocks allocator
 * exists before any test runs. The tests cover sorting requests into forwarded, refused and fatal,
 * splitting targets, Connection: close, feeding before draining, ownership of taken request bytes
 * and the size bounds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Http/CHttpHandlerEngine.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace
{
class SmallBlocksEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The null check creates the allocator only if nothing has created it yet.
        if (g_smallBlocksAllocator == nullptr)
            CreateSmallBlocksAllocator();
    }
};
// Registering at namespace scope runs during static initialization, so the environment is in place
// before the tests run, and gtest takes ownership of the new object.
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SmallBlocksEnvironment);

// What the engine reported, one entry per outcome: "R " and the forwarded copy
// (with the path components and flags the test asks about), "refused",
// "close" or "too large: <bound>".
struct Outcome
{
    std::vector<std::string> events;
    // This and the vectors below get one entry per forwarded request only, so their indexes follow
    // the "R " events, not the events as a whole.
    std::vector<std::vector<std::string>> components;
    std::vector<std::string> queries;
    std::vector<bool> closeFlags;
    std::vector<bool> absolute;
};

// A single call can report a request and a close together; the request is then recorded first. A
// close is a size breach when IsTooLarge says so, and no request with no close counts as a
// refusal.
void Record(Outcome& out, CHttpHandlerEngine& engine, bool close, SHttpRequestData* request)
{
    if (request != nullptr)
    {
        out.events.push_back("R " + std::string(request->requestBytes, request->requestLength));
        std::vector<std::string> parts;
        for (uint32_t i = 0; i < request->componentCount; ++i)
            parts.push_back(std::string(request->decodedComponents[i], request->decodedLengths[i]));
        out.components.push_back(parts);
        // A null query is recorded as an empty string, so these tests cannot tell a missing query
        // from an empty one.
        out.queries.push_back(request->query != nullptr ? request->query : "");
        out.closeFlags.push_back(request->closeConnection);
        out.absolute.push_back(request->absolutePath);
    }
    if (close)
        out.events.push_back(engine.IsTooLarge() ? std::string("too large: ") + HttpLimitName(engine.GetBrokenLimit())
                                                 : std::string("close"));
    else if (request == nullptr)
        out.events.push_back("refused");
}

// Feeds the blocks in turn, draining the engine after each.
Outcome Feed(const std::vector<std::string>& blocks)
{
    // A fresh engine per call keeps state from leaking between cases and splits.
    CHttpHandlerEngine engine;
    engine.Init();
    Outcome out;
    for (const std::string& block : blocks)
    {
        bool close = false;
        SHttpRequestData* request = nullptr;
        // A true result means an outcome is waiting. The inner loop drains with empty calls before
        // the next block is fed, because new data arriving while outcomes are pending closes the
        // connection.
        bool more = engine.ParseData(reinterpret_cast<uint8_t*>(const_cast<char*>(block.data())),
                                     static_cast<uint32_t>(block.size()), close, request);
        while (more)
        {
            Record(out, engine, close, request);
            // Once the engine closes, the remaining blocks are ignored.
            if (close)
                return out;
            more = engine.ParseData(nullptr, 0, close, request);
        }
    }
    return out;
}

// The outcome of the whole text, checked to be the same when it arrives
// split at every byte and byte by byte.
Outcome FeedAllWays(const std::string& text)
{
    Outcome whole = Feed({text});
    // Cuts run from 1 to size minus 1, so both halves are non-empty, e.g. a 5-byte text gives 4
    // splits. Only events and components are compared for the splits.
    for (size_t cut = 1; cut < text.size(); ++cut)
    {
        Outcome split = Feed({text.substr(0, cut), text.substr(cut)});
        EXPECT_EQ(whole.events, split.events) << "split at " << cut;
        EXPECT_EQ(whole.components, split.components) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.push_back(std::string(1, c));
    // Byte by byte, only the events are compared.
    Outcome single = Feed(bytes);
    EXPECT_EQ(whole.events, single.events) << "byte by byte";
    return whole;
}

struct Case
{
    const char* name;
    std::string input;
    std::vector<std::string> events;
};

TEST(CHttpHandlerEngine, SortsRequestsIntoCompleteRefusedAndFatal)
{
    // "close" marks a fatal error that is not a size breach. "refused" drops one request and
    // parsing goes on, as the PUT case shows. Forwarded copies lose the blanks after the colon but
    // keep trailing blanks. The last case yields no event for the incomplete "GET /y".
    const std::vector<Case> cases = {
        {"plain GET", "GET /live/cam/manifest.mpd HTTP/1.1\r\nHost: a\r\n\r\n",
         {"R GET /live/cam/manifest.mpd HTTP/1.1\r\nHost:a\r\n\r\n"}},
        {"HTTP/1.2 accepted, HEAD and POST with a body",
         "HEAD /a HTTP/1.2\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz",
         {"R HEAD /a HTTP/1.2\r\n\r\n", "R POST /b HTTP/1.1\r\nContent-Length:3\r\n\r\nxyz"}},
        {"a value keeps its trailing blanks, a fold becomes one space",
         "GET / HTTP/1.1\r\nX-A:   value  \r\nX-B: one\r\n  two\r\n\r\n",
         {"R GET / HTTP/1.1\r\nX-A:value  \r\nX-B:one  two\r\n\r\n"}},
        {"a fold before any value", "GET / HTTP/1.1\r\nX-C:\r\n\tv\r\n\r\n", {"R GET / HTTP/1.1\r\nX-C:v\r\n\r\n"}},
        {"HTTP/1.0 is fatal", "GET / HTTP/1.0\r\n\r\n", {"close"}},
        {"HTTP/2.0 is fatal", "GET / HTTP/2.0\r\n\r\n", {"close"}},
        {"two minor digits are fatal", "GET /abc HTTP/1.11\r\n\r\n", {"close"}},
        {"a short line is fatal", "GET / HTTP/\r\n\r\n", {"close"}},
        {"an empty line first is fatal", "\r\nGET / HTTP/1.1\r\n\r\n", {"close"}},
        {"CR without LF in the request line", "GET / HTTP/1.1\rX\r\n\r\n", {"close"}},
        {"CR without LF in a field", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", {"close"}},
        {"a control byte in a value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", {"close"}},
        {"a name starting with a separator", "GET / HTTP/1.1\r\n:b\r\n\r\n", {"close"}},
        {"a blank inside a name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", {"close"}},
        {"transfer-encoding is fatal", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {"close"}},
        {"content-length lists that agree",
         "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nabcde",
         {"R POST / HTTP/1.1\r\nContent-Length:5, 5\r\nContent-Length:5\r\n\r\nabcde"}},
        {"content-length lists that differ", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nabcde", {"close"}},
        {"content-length of all ones", "POST / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", {"close"}},
        {"content-length 0 has no body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         {"R POST / HTTP/1.1\r\nContent-Length:0\r\n\r\n"}},
        {"PUT is refused, the next request goes on", "PUT / HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
         {"refused", "R GET /x HTTP/1.1\r\n\r\n"}},
        {"lower-case get is refused", "get / HTTP/1.1\r\n\r\n", {"refused"}},
        {"a fragment mark is refused", "GET /a#b HTTP/1.1\r\n\r\n", {"refused"}},
        {"a bad escape is refused", "GET /a%4G HTTP/1.1\r\n\r\n", {"refused"}},
        {"an escape cut by the space is refused", "GET /a%4 HTTP/1.1\r\n\r\n", {"refused"}},
        {"a bad query byte is refused", "GET /a?b\"c HTTP/1.1\r\n\r\n", {"refused"}},
        {"a scheme other than http is refused", "GET ftp://h/a HTTP/1.1\r\n\r\n", {"refused"}},
        {"a ten-letter scheme is refused", "GET httpxxxxxx://h/a HTTP/1.1\r\n\r\n", {"refused"}},
        {"an empty authority is refused", "GET http:///a HTTP/1.1\r\n\r\n", {"refused"}},
        {"connection a/b is refused", "GET / HTTP/1.1\r\nConnection: a/b\r\n\r\n", {"refused"}},
        {"an empty connection value is refused", "GET / HTTP/1.1\r\nConnection:\r\n\r\n", {"refused"}},
        {"data behind the last request stays pending", "GET / HTTP/1.1\r\n\r\nGET /y", {"R GET / HTTP/1.1\r\n\r\n"}},
    };
    for (const Case& c : cases)
    {
        // The trace also labels failures raised inside FeedAllWays.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.events, FeedAllWays(c.input).events);
    }
}

TEST(CHttpHandlerEngine, SplitsTargetsIntoComponentsAndQuery)
{
    struct TargetCase
    {
        std::string target;
        std::vector<std::string> components;
        std::string query;
        bool absolute;
    };
    // Splitting happens before percent-decoding, so "c%2Fd" stays one component "c/d". "/" yields
    // one empty component, while a bare authority yields none. The scheme matches
    // case-insensitively and after decoding. Going by these cases, the absolute flag follows
    // whether the path after any scheme and authority starts with a slash.
    const std::vector<TargetCase> cases = {
        {"/", {""}, "", true},
        {"/a//b", {"a", "", "b"}, "", true},
        {"/live/cam1/manifest.mpd?t=5", {"live", "cam1", "manifest.mpd"}, "t=5", true},
        {"/%41b/c%2Fd", {"Ab", "c/d"}, "", true},
        {"http://host", {}, "", false},
        {"h%74tp://host/x/y?q=1", {"x", "y"}, "q=1", true},
        {"HTTP:/a/b", {"a", "b"}, "", true},
        {"http:a/b", {"a", "b"}, "", false},
        {"http://host?z", {}, "z", false},
    };
    for (const TargetCase& c : cases)
    {
        SCOPED_TRACE(c.target);
        Outcome out = FeedAllWays("GET " + c.target + " HTTP/1.1\r\n\r\n");
        // The ASSERT ends this case before indexing if the request was not forwarded.
        ASSERT_EQ(1u, out.components.size());
        EXPECT_EQ(c.components, out.components[0]);
        EXPECT_EQ(c.query, out.queries[0]);
        EXPECT_EQ(c.absolute, out.absolute[0]);
    }
}

TEST(CHttpHandlerEngine, ConnectionCloseIsNoted)
{
    // The token is found in a list and matched regardless of case, and the flag belongs to each
    // request, so the second request, which has no Connection field, gets false.
    Outcome out = FeedAllWays("GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ((std::vector<bool>{true, false}), out.closeFlags);
}

TEST(CHttpHandlerEngine, NewDataBeforeDrainingClosesTheConnection)
{
    CHttpHandlerEngine engine;
    engine.Init();
    std::string twoRequests = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
    std::string more = "GET /3 HTTP/1.1\r\n\r\n";
    bool close = false;
    SHttpRequestData* request = nullptr;
    ASSERT_TRUE(engine.ParseData(reinterpret_cast<uint8_t*>(&twoRequests[0]), static_cast<uint32_t>(twoRequests.size()),
                                 close, request));
    ASSERT_NE(nullptr, request);
    // The second request is still pending here, so this new data forces a close with no request.
    EXPECT_TRUE(engine.ParseData(reinterpret_cast<uint8_t*>(&more[0]), static_cast<uint32_t>(more.size()), close,
                                 request));
    EXPECT_TRUE(close);
    EXPECT_EQ(nullptr, request);
    // The second request is still there for the drain.
    ASSERT_TRUE(engine.ParseData(nullptr, 0, close, request));
    ASSERT_NE(nullptr, request);
    EXPECT_EQ("/2", std::string(request->target));
    // The "/3" data is never delivered; after the close, draining ends once "/2" is out.
    EXPECT_FALSE(engine.ParseData(nullptr, 0, close, request));
}

TEST(CHttpHandlerEngine, TakenRequestBytesStayWithTheCaller)
{
    CHttpHandlerEngine engine;
    engine.Init();
    std::string text = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    bool close = false;
    SHttpRequestData* request = nullptr;
    ASSERT_TRUE(engine.ParseData(reinterpret_cast<uint8_t*>(&text[0]), static_cast<uint32_t>(text.size()), close,
                                 request));
    ASSERT_NE(nullptr, request);
    char* taken = request->requestBytes;
    // Nulling the pointer and length before the next call is how the caller takes the bytes. The
    // engine then leaves them alone, and the caller frees them with TrackedDeleteArray.
    request->requestBytes = nullptr;
    request->requestLength = 0;
    ASSERT_TRUE(engine.ParseData(nullptr, 0, close, request));
    // Reading with std::string(taken) relies on the taken bytes ending in a NUL.
    EXPECT_EQ("GET /a HTTP/1.1\r\n\r\n", std::string(taken));
    TrackedDeleteArray(taken, TAVO_HERE);
}

// Each bound holds at its limit and breaks one past it; the breach is its
// own outcome so the front end can answer before closing.
TEST(CHttpHandlerEngine, SizeBoundsAtLimitAndOnePast)
{
    // Builds a request line of exactly length bytes without its CRLF, e.g. 20 gives "GET /" (5) +
    // 6 'a' + " HTTP/1.1" (9). The bound is therefore counted without the CRLF, and the extra
    // "\r\n" below ends the empty header section.
    auto lineOf = [](size_t length) {
        std::string start = "GET /";
        std::string end = " HTTP/1.1";
        return start + std::string(length - start.size() - end.size(), 'a') + end + "\r\n";
    };
    auto fields = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += "X: y\r\n";
        return text;
    };
    // A header section of exactly n bytes: one long field and the empty line.
    auto section = [](size_t n) { return "X: " + std::string(n - 7, 'v') + "\r\n\r\n"; };
    // The at-limit case sends exactly this body. The past case declares one more byte and sends
    // it.
    std::string body(kHttpMaxBody, 'b');
    struct Bound
    {
        const char* name;
        std::string atLimit;
        std::string past;
        const char* expected;
    };
    const std::vector<Bound> bounds = {
        {"request line", lineOf(kHttpMaxRequestLine) + "\r\n", lineOf(kHttpMaxRequestLine + 1) + "\r\n",
         "too large: request line"},
        {"field count", "GET / HTTP/1.1\r\n" + fields(kHttpMaxFieldCount) + "\r\n",
         "GET / HTTP/1.1\r\n" + fields(kHttpMaxFieldCount + 1) + "\r\n", "too large: field count"},
        {"header section", "GET / HTTP/1.1\r\n" + section(kHttpMaxHeaderSection),
         "GET / HTTP/1.1\r\n" + section(kHttpMaxHeaderSection + 1), "too large: header section"},
        {"body", "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kHttpMaxBody) + "\r\n\r\n" + body,
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kHttpMaxBody + 1) + "\r\n\r\n" + body + "b",
         "too large: body"},
    };
    for (const Bound& b : bounds)
    {
        SCOPED_TRACE(b.name);
        Outcome at = Feed({b.atLimit});
        ASSERT_EQ(1u, at.events.size());
        // A result of 0 from rfind with position 0 means the event starts with "R ", i.e. the
        // request was forwarded.
        EXPECT_EQ(0u, at.events[0].rfind("R ", 0));
        EXPECT_EQ(std::vector<std::string>{b.expected}, Feed({b.past}).events);
        // Arriving in pieces does not get past a bound.
        std::vector<std::string> pieces;
        // Pieces of 1000 bytes, with a shorter last one, e.g. 2500 bytes give 1000, 1000 and 500.
        for (size_t i = 0; i < b.past.size(); i += 1000)
            pieces.push_back(b.past.substr(i, 1000));
        EXPECT_EQ(std::vector<std::string>{b.expected}, Feed(pieces).events);
    }
}
} // namespace

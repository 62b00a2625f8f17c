// The MJPEG sink: the viewer's request, and the bytes of the multipart
// answer around each muxed picture.
#include "Library/MJPEG/CMJPEGSink.h"

#include "MjpegTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace mjpegtest;

namespace {

// A buffer without a cursor gives "", so a result with no answer compares equal to an empty
// string.
std::string Text(const CBuffer& b)
{
    return b.m_cursor ? std::string(reinterpret_cast<const char*>(b.m_cursor), b.m_size) : std::string();
}

class CMJPEGSinkTest : public ::testing::Test
{
protected:
    // Each test starts with a one-stream content table and the test allocator for both roles.
    void SetUp() override
    {
        info = MakeInfo({{MEDIA_TYPE_VIDEO, 3, 320, 240}});
        sink = TrackedConstruct<CMJPEGSink>(TAVO_HERE);
        EXPECT_EQ(0, sink->SetContentInfo(info).m_code);
        sink->SetAllocators(alloc.a, alloc.a);
    }
    void TearDown() override
    {
        DeleteMediaContainer(sink);
        info->Release();
    }

    // Wraps the request text in a CBuffer without copying it. The test records whether open
    // consumed every byte, which shows as m_size reaching 0.
    CResult Open(const std::string& request)
    {
        CBuffer bytes;
        bytes.m_data = bytes.m_cursor = reinterpret_cast<uint8_t*>(const_cast<char*>(request.data()));
        bytes.m_size = static_cast<uint32_t>(request.size());
        CResult result = sink->open(bytes);
        consumed = bytes.m_size == 0;
        return result;
    }

    // After write the chunk's buffer is null, so the sink has taken the input. The text returned
    // is whatever answer bytes came back.
    std::string Write(const Bytes& muxed, int64_t time, uint32_t kind = MEDIA_CHUNK_VIDEO)
    {
        SMediaChunk chunk = MakeChunk(alloc.a, muxed, kind, 0, time);
        CResult r = sink->write(chunk);
        EXPECT_EQ(0, r.m_code);
        EXPECT_EQ(nullptr, chunk.m_buffer.m_data);
        const std::string text = Text(r.m_buffer);
        r.m_buffer.Release();
        return text;
    }

    Allocator alloc;
    TestChunkStorage storage;
    bool consumed = false;
    CMediaContentInfoSource* info = nullptr;
    CMJPEGSink* sink = nullptr;
};

// Names from /first/second/mjpeg (3 to 5 components, the last in any case),
// the target with its query; error answers for requests the handler refuses.
TEST_F(CMJPEGSinkTest, RequestGivesTheNames)
{
    struct Case
    {
        const char* request;
        int code;
        // Code 0 with no names: the request was read but did not match the name pattern; the
        // target is then empty.
        const char* first;   // null: no names
        const char* second;
        const char* target;
    };
    const Case cases[] = {
        {"GET /live/cam/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n", 0, "live", "cam", "/live/cam/mjpeg"},
        {"GET /live/cam/MJPEG?t=1&u=2 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "live", "cam", "/live/cam/MJPEG?t=1&u=2"},
        {"GET /app/inst/cam/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n", 0, "app", "inst/cam", "/app/inst/cam/mjpeg"},
        {"GET /a/b/c/d/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n", 0, "a", "b/c/d", "/a/b/c/d/mjpeg"},
        {"GET /a/b/c/d/e/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n", 0, nullptr, nullptr, ""},
        {"GET /live/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n", 0, nullptr, nullptr, ""},
        {"GET /live/cam/mjpeg2 HTTP/1.1\r\nHost: a\r\n\r\n", 0, nullptr, nullptr, ""},
        {"GET /live/cam/mjpeg HTTP/1.1\r\nHost", 2, nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        // A fresh sink per case, given a stream table but no allocators.
        DeleteMediaContainer(sink);
        sink = TrackedConstruct<CMJPEGSink>(TAVO_HERE);
        sink->SetContentInfo(info);
        CResult r = Open(c.request);
        EXPECT_EQ(c.code, r.m_code) << c.request;
        EXPECT_TRUE(consumed) << c.request;
        r.m_buffer.Release();
        SStreamNames names;
        sink->GetStreamNames(names);
        char target[64] = "";
        EXPECT_EQ(0, sink->GetUrl(target, sizeof(target)).m_code);
        EXPECT_EQ(std::string(c.target), target) << c.request;
        if (c.first == nullptr)
        {
            EXPECT_EQ(0u, names.direction) << c.request;
            EXPECT_EQ('\0', names.appName[0]) << c.request;
            continue;
        }
        EXPECT_EQ(std::string(c.first), names.appName) << c.request;
        EXPECT_EQ(std::string(c.second), names.streamName) << c.request;
        EXPECT_EQ(uint32_t(STREAM_DIRECTION_PLAY), names.direction);
        // Eight bytes cannot hold even "/live/cam/mjpeg", which is 15 characters, so GetUrl fails
        // with code 1.
        char small[8];
        EXPECT_EQ(1, sink->GetUrl(small, sizeof(small)).m_code);
    }

    // A request the handler refuses gets its answer (code 1, the connection
    // ends); a sink without a stream table refuses at once.
    DeleteMediaContainer(sink);
    // This sink never got a stream table; the POST with a body is refused, and the answer is in
    // the result buffer.
    sink = TrackedConstruct<CMJPEGSink>(TAVO_HERE);
    CResult r = Open("POST /live/cam/mjpeg HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(1, r.m_code);
    EXPECT_EQ(0u, Text(r.m_buffer).find("HTTP/1.1 4")) << Text(r.m_buffer);
    r.m_buffer.Release();
    // A null table is refused with code 1, and a well-formed GET is then refused too.
    EXPECT_EQ(1, sink->SetContentInfo(nullptr).m_code);
    r = Open("GET /live/cam/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(1, r.m_code);
    r.m_buffer.Release();
}

// The header with the first picture only; each part's headers, the muxed
// bytes (stamp included) and the next boundary; flush chunks give nothing.
TEST_F(CMJPEGSinkTest, PicturesBecomeParts)
{
    CResult r = Open("GET /live/cam/mjpeg HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(0, r.m_code);
    const Bytes muxed = {0xFF, 0xD8, 0xAA, 0xFF, 0xD9, 0, 0, 1, 2, 3, 4, 5, 6};
    const std::string data(muxed.begin(), muxed.end());
    // A flush before any picture produces nothing, not even the response header.
    EXPECT_EQ("", Write({}, 0, MEDIA_CHUNK_FLUSH));
    // The timestamp is the time in milliseconds divided by 1000 with six decimals: 12345 gives
    // 12.345000. Content-Length is the 13 muxed bytes, stamp included.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n"
              "Server: tavo-streamer\r\n"
              "Access-Control-Allow-Origin:*\r\n"
              "Access-Control-Expose-Headers:Server,Content-Length,X-Timestamp\r\n"
              "Cache-Control: no-store, must-revalidate\r\n"
              "Pragma: no-cache\r\n"
              "Expires: 0\r\n"
              "Connection: close\r\n"
              "Content-Type: multipart/x-mixed-replace;boundary=myboundary\r\n"
              "\r\n"
              "--myboundary\r\n"
              "Content-Type: image/jpeg\r\n"
              "Content-Length: 13\r\n"
              "X-Timestamp: 12.345000\r\n"
              "\r\n" + data + "\r\n--myboundary\r\n",
              Write(muxed, 12345));
    // Each part ends with the next boundary, so later parts begin directly with their headers.
    EXPECT_EQ("Content-Type: image/jpeg\r\n"
              "Content-Length: 13\r\n"
              "X-Timestamp: 12.385000\r\n"
              "\r\n" + data + "\r\n--myboundary\r\n",
              Write(muxed, 12385));
    // An earlier time is written as given, with no check of order: 7 gives 0.007000.
    EXPECT_EQ("Content-Type: image/jpeg\r\nContent-Length: 13\r\nX-Timestamp: 0.007000\r\n\r\n" + data +
                  "\r\n--myboundary\r\n",
              Write(muxed, 7));
    // After close the sink has no allocator: the picture is skipped.
    EXPECT_EQ(0, sink->Notify(0).m_code);
    EXPECT_EQ("", Write(muxed, 12425));
}

}  // namespace

// The HLS live sink: the playlist and its hold, routing, the window with
// its grace and discontinuities, segment answers.

#include <gtest/gtest.h>

#include "Library/HLS/CHLSSinkLive.h"
#include "Library/HLS/HlsSinkTestUtil.h"

using namespace HlsSinkTest;

namespace
{
// Fake clock handed to the sink; tests move it by hand, and SetUp resets it before each test.
int64_t g_now = 0;
int64_t TestClock()
{
    return g_now;
}

class CHLSSinkLiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 1000000;
        allocator = CBasicAllocator::Create(nullptr);
        maker = new CSegmentMaker(allocator);
        sink = new CHLSSinkLive();
        sink->SetClock(TestClock);
        SMediaContainerSettings settings{};
        settings.hlsLiveMaxSegmentLengthSec = 2;
        sink->SetSettings(settings);
        sink->SetAllocators(allocator, nullptr);
        driver.sink = sink;
        driver.allocator = allocator;
    }
    void TearDown() override
    {
        delete sink;
        delete maker;
        // Only the fixture's own reference may remain, so deleting the sink must have freed every
        // segment and answer it took from the allocator.
        EXPECT_EQ(1, allocator->GetRefCount()) << "segments or answers left";
        allocator->Release();
    }
    // Segments of 2 s from start, contiguous.
    std::string AddSegments(int count, int64_t& start, uint32_t duration = 2000)
    {
        std::string answers;
        // Each segment starts where the previous one ended; the result joins whatever the sink
        // answered as each segment arrived.
        for (int i = 0; i < count; ++i, start += duration)
            answers += driver.Segment(maker->Make(start, duration));
        return answers;
    }

    CBasicAllocator* allocator = nullptr;
    CSegmentMaker* maker = nullptr;
    CHLSSinkLive* sink = nullptr;
    SDriver driver;
};
} // namespace

TEST_F(CHLSSinkLiveTest, FirstPlaylistWaitsForThreeTargets)
{
    std::string answer;
    // The first playlist request is held with no answer; the sink keeps the query and appends it
    // to every segment URL it lists.
    ASSERT_EQ(0, driver.Open(Get("/live/cam/playlist.m3u8?token=a%20b"), &answer));
    EXPECT_EQ("", answer);
    SStreamNames names;
    sink->GetStreamNames(names);
    EXPECT_STREQ("live", names.appName);
    EXPECT_STREQ("cam", names.streamName);
    EXPECT_EQ(uint32_t(STREAM_DIRECTION_PLAY), names.direction);
    char url[64];
    ASSERT_EQ(0, sink->GetUrl(url, sizeof(url)).m_code);
    EXPECT_STREQ("/live/cam/playlist.m3u8?token=a%20b", url);

    int64_t start = 0;
    // Two segments are not enough; the third releases the held playlist with all three listed.
    EXPECT_EQ("", AddSegments(2, start));
    answer = AddSegments(1, start);
    const std::string body = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
                             "#EXT-X-DISCONTINUITY-SEQUENCE:0\r\n"
                             "#EXTINF:2.000,\r\n/live/cam/0.ts?token=a%20b\r\n"
                             "#EXTINF:2.000,\r\n/live/cam/1.ts?token=a%20b\r\n"
                             "#EXTINF:2.000,\r\n/live/cam/2.ts?token=a%20b\r\n";
    EXPECT_EQ("HTTP/1.1 200 OK", Status(answer));
    EXPECT_NE(std::string::npos, answer.find("Content-Type:application/x-mpegURL\r\n"));
    EXPECT_NE(std::string::npos, answer.find("Content-Length:" + std::to_string(body.size()) + "\r\n"));
    EXPECT_NE(std::string::npos, answer.find("Access-Control-Allow-Origin"));
    EXPECT_EQ(body, Body(answer));

    // HEAD: the header alone.
    answer = driver.Request(Get("/live/cam/playlist.m3u8", "HEAD"));
    EXPECT_EQ("HTTP/1.1 200 OK", Status(answer));
    EXPECT_EQ("", Body(answer));
}

TEST_F(CHLSSinkLiveTest, PlaylistAfterTheFirstSegmentIsAnsweredAtOnce)
{
    int64_t start = 5000;
    std::string answer;
    ASSERT_EQ(0, driver.Open(Get("/live/cam/0.ts"), &answer));
    // Segment 0 does not exist yet.
    EXPECT_EQ("HTTP/1.1 404 invalid path in URI or resource expired", Status(answer));
    // Once one segment exists, a playlist request, here at a .m3u path, is answered at once with
    // only that 1.5 s segment.
    EXPECT_EQ("", AddSegments(1, start, 1500));
    answer = driver.Request(Get("/live/cam/playlist.m3u"));
    EXPECT_NE(std::string::npos, Body(answer).find("#EXTINF:1.500,\r\n/live/cam/0.ts\r\n"));
    EXPECT_EQ(std::string::npos, Body(answer).find("1.ts"));
}

TEST_F(CHLSSinkLiveTest, Routing)
{
    std::string answer;
    ASSERT_EQ(0, driver.Open(Get("/a/b/playlist.M3U8"), &answer));
    int64_t start = 0;
    EXPECT_NE("", AddSegments(3, start));
    // Accepted paths are playlists up to two levels below /a/b and segment numbers in any case or
    // with a few leading zeros. Refused are other names, segments never made, deeper paths and
    // numbers with too many digits.
    struct Case
    {
        const char* path;
        const char* status;
        char letter;  // of the segment's bytes, 0 for none
    } cases[] = {
        {"/a/b/playlist.M3U8", "HTTP/1.1 200 OK", 0},
        {"/a/b/c/d/playlist.m3u8", "HTTP/1.1 200 OK", 0},
        {"/a/b/1.TS", "HTTP/1.1 200 OK", 'S'},
        {"/a/b/0001.ts", "HTTP/1.1 200 OK", 'S'},
        {"/a/b/x12.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/12.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/playlist.m3u8", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/c/d/e/playlist.m3u8", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/1_hv.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        // Numbers past the 32-bit counter never wrap onto segment 0 or 1.
        {"/a/b/4294967296.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/000000000000000000004294967297.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/999999999999999999999999999999.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
        {"/a/b/0000000000000000000000000000001.ts", "HTTP/1.1 404 invalid path in URI or resource expired", 0},
    };
    for (const Case& c : cases)
    {
        answer = driver.Request(Get(c.path));
        EXPECT_EQ(c.status, Status(answer)) << c.path;
        if (c.letter)
        {
            // Segment bodies are sent with their length and no content type.
            EXPECT_EQ(std::string(188, c.letter), Body(answer)) << c.path;
            EXPECT_NE(std::string::npos, answer.find("Content-Length:188\r\n")) << c.path;
            EXPECT_EQ(std::string::npos, answer.find("Content-Type")) << c.path;
        }
    }
    // HEAD of a segment: its length, no body.
    answer = driver.Request(Get("/a/b/2.ts", "HEAD"));
    EXPECT_NE(std::string::npos, answer.find("Content-Length:188\r\n"));
    EXPECT_EQ("", Body(answer));
}

TEST_F(CHLSSinkLiveTest, WindowGraceAndDiscontinuity)
{
    ASSERT_EQ(0, driver.Open(Get("/a/b/playlist.m3u8?x=1")));
    int64_t start = 0;
    AddSegments(3, start);  // 0, 1, 2 answer the held playlist: all listed
    // The 40 ms gap makes segment 3 start after segment 2 ended, which marks segment 3 as a
    // discontinuity.
    start += 40;            // a gap before segment 3
    AddSegments(1, start);  // 3 (discontinuity); 0 leaves the window
    // With three segments in the window, segment 3 pushes segment 0 out, so the media sequence
    // starts at 1.
    std::string body = Body(driver.Request(Get("/a/b/playlist.m3u8?x=1")));
    EXPECT_NE(std::string::npos, body.find("#EXT-X-MEDIA-SEQUENCE:1\r\n"));
    EXPECT_NE(std::string::npos, body.find("#EXT-X-DISCONTINUITY-SEQUENCE:0\r\n"));
    EXPECT_NE(std::string::npos, body.find("2.ts?x=1\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:2.000,\r\n/a/b/3.ts?x=1\r\n"))
        << body;
    // Segment 0 was listed: downloadable for its duration plus the 6 s of
    // the playlist that listed it.
    g_now += 8000;
    AddSegments(1, start);  // 4: 1 leaves the window
    // Exactly 8000 ms after listing, segment 0 is still served; one millisecond later, the next
    // segment arrival drops it.
    EXPECT_EQ("HTTP/1.1 200 OK", Status(driver.Request(Get("/a/b/0.ts"))));
    g_now += 1;
    AddSegments(1, start);  // 5: 0 is dropped now, 2 leaves
    EXPECT_EQ("HTTP/1.1 404 invalid path in URI or resource expired", Status(driver.Request(Get("/a/b/0.ts"))));
    // 3 (the discontinuity) leaves the window: the sequence rises.
    AddSegments(1, start);
    // Segment 6 pushes segment 3 out, so the window holds 4 to 6 with no marker, and the
    // discontinuity sequence counts the discontinuity that left.
    body = Body(driver.Request(Get("/a/b/playlist.m3u8")));
    EXPECT_NE(std::string::npos, body.find("#EXT-X-MEDIA-SEQUENCE:4\r\n")) << body;
    EXPECT_NE(std::string::npos, body.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\r\n")) << body;
    EXPECT_EQ(std::string::npos, body.find("#EXT-X-DISCONTINUITY\r\n")) << body;
}

TEST_F(CHLSSinkLiveTest, UnlistedSegmentsAreDroppedAtOnce)
{
    // Opening with a segment request means no playlist ever lists a segment.
    ASSERT_EQ(0, driver.Open(Get("/a/b/7.ts")));
    int64_t start = 0;
    AddSegments(4, start);  // never listed; 0 leaves the window
    // Segment 0 left the window unlisted and is gone at once, while segment 1 is still inside the
    // window.
    EXPECT_EQ("HTTP/1.1 404 invalid path in URI or resource expired", Status(driver.Request(Get("/a/b/0.ts"))));
    EXPECT_EQ("HTTP/1.1 200 OK", Status(driver.Request(Get("/a/b/1.ts"))));
}

TEST_F(CHLSSinkLiveTest, RefusalsAndFailures)
{
    {
        // A first request with a bad path: refused as the opener closes.
        CHLSSinkLive other;
        SDriver d{&other, allocator};
        std::string answer;
        // A bad first path makes Open return 1 with a 404, and the sink refuses later opens as
        // well.
        EXPECT_EQ(1, d.Open(Get("/a/index.html"), &answer));
        EXPECT_EQ("HTTP/1.1 404 invalid path in URI or resource expired", Status(answer));
        CBuffer more;
        EXPECT_EQ(1, other.open(more).m_code);
    }
    // A request while a playlist is held fails the sink for good.
    ASSERT_EQ(0, driver.Open(Get("/a/b/playlist.m3u8")));
    // This request arrives while the first playlist is still held; the sink answers 500 and stays
    // failed, so a later request also gets 500.
    std::string answer = driver.Request(Get("/a/b/playlist.m3u8"));
    EXPECT_EQ("HTTP/1.1 500 ", Status(answer));
    EXPECT_TRUE(sink->IsFailed());
    answer = driver.Request(Get("/a/b/playlist.m3u8"));
    EXPECT_EQ("HTTP/1.1 500 ", Status(answer));
}

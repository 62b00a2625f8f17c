// The HLS VOD sink: the playlist from the file's list, segment requests as
// control events answered with the muxed segment, and the request cycle.

#include <gtest/gtest.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HLS/CHLSSinkVod.h"
#include "Library/HLS/HlsSinkTestUtil.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <vector>

using namespace HlsSinkTest;

namespace
{
// A source's stream table with an HLS VOD list of the given entries.
class CListTable : public CMediaContentInfoSource
{
public:
    explicit CListTable(const std::vector<SHlsVodListEntry>& entries)
    {
        list.count = static_cast<uint32_t>(entries.size());
        list.entries = static_cast<SHlsVodListEntry*>(
            TrackedNewArrayNothrow(sizeof(SHlsVodListEntry) * (entries.size() + 1), TAVO_HERE));
        for (size_t i = 0; i < entries.size(); ++i)
            list.entries[i] = entries[i];
    }
    SHlsVodList* GetHlsVodList() override { return &list; }
    SHlsVodList list;
};

class CHLSSinkVodTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        allocator = CBasicAllocator::Create(nullptr);
        maker = new CSegmentMaker(allocator);
        sink = new CHLSSinkVod();
        SMediaContainerSettings settings{};
        // The Playlist test expects every segment to be at most 4 s long and a target duration of
        // 4 with this setting.
        settings.hlsVodMaxSegmentLengthSec = 4;
        sink->SetSettings(settings);
        driver.sink = sink;
        driver.allocator = allocator;
    }
    // The sink and the maker are deleted before the table is released. The refcount check then
    // holds only if every segment reference and every answer buffer went back to the allocator.
    void TearDown() override
    {
        delete sink;
        delete maker;
        if (table)
            table->Release();
        EXPECT_EQ(1, allocator->GetRefCount()) << "segments or answers left";
        allocator->Release();
    }
    // What the stream object does after open: allocator and stream table.
    void SetUp(const std::vector<SHlsVodListEntry>& entries)
    {
        // The sink gets its allocator before the content info, in the same order the stream object
        // uses after open.
        sink->SetAllocators(allocator, nullptr);
        table = TrackedConstruct<CListTable>(TAVO_HERE, entries);
        // This returns 0 only when the table carries a VOD list. FailuresAreFinal shows that a
        // table without one gives 1 and a failed sink.
        ASSERT_EQ(0, sink->SetContentInfo(table).m_code);
    }

    CBasicAllocator* allocator = nullptr;
    CSegmentMaker* maker = nullptr;
    CHLSSinkVod* sink = nullptr;
    CListTable* table = nullptr;
    SDriver driver;
    // Each entry is start ms, duration ms and 0. The starts 0, 4000 and 8000 follow on from one
    // another, so the playlist gets no discontinuity, and the durations print as 4.000, 4.000 and
    // 1.500.
    const std::vector<SHlsVodListEntry> threeEntries = {{0, 4000, 0}, {4000, 4000, 0}, {8000, 1500, 0}};
};
} // namespace

TEST_F(CHLSSinkVodTest, Playlist)
{
    // With run false, open only routes the request. The test then calls readDemux itself to see
    // the code of the first run.
    ASSERT_EQ(0, driver.Open(Get("/vod/my%20clip.mp4/playlist.m3u8?k=v"), nullptr, false));
    SStreamNames names;
    sink->GetStreamNames(names);
    // The stream name is the path component before the playlist, with %20 decoded and the query
    // dropped.
    EXPECT_STREQ("my clip.mp4", names.streamName);
    SetUp(threeEntries);
    // The first run: a held playlist waits for the first write.
    CResult first = sink->readDemux(CBuffer());
    // Code 2 means the playlist is held. The answer comes out of the following flush write, not
    // out of readDemux.
    EXPECT_EQ(2, first.m_code);
    const std::string answer = driver.Flush();
    EXPECT_EQ("HTTP/1.1 200 OK", Status(answer));
    EXPECT_NE(std::string::npos, answer.find("Content-Type:application/x-mpegURL\r\n"));
    // The blank in the second name is encoded: every line can be requested.
    EXPECT_EQ("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-PLAYLIST-TYPE:VOD\r\n"
              "#EXTINF:4.000,\r\n/vod/my%20clip.mp4/0_hv.ts?k=v\r\n"
              "#EXTINF:4.000,\r\n/vod/my%20clip.mp4/1_hv.ts?k=v\r\n"
              "#EXTINF:1.500,\r\n/vod/my%20clip.mp4/2_hv.ts?k=v\r\n"
              "#EXT-X-ENDLIST\r\n",
              Body(answer));
}

// In each case the second entry starts at 5000, not at 0 + 4000. That gap puts
// #EXT-X-DISCONTINUITY between the two lines. The segment prefix is the request path up to its
// last slash, kept encoded.
TEST_F(CHLSSinkVodTest, DiscontinuityAndEncodedNames)
{
    struct Case
    {
        const char* path;
        const char* prefix;
    } cases[] = {
        {"/my%20app/x/playlist.m3u8", "/my%20app/x/"},
        {"/vod/a%20b/c%20d/playlist.M3U", "/vod/a%20b/c%20d/"},
    };
    for (const Case& c : cases)
    {
        // The fixture is torn down and built again so that each case opens a fresh sink.
        TearDown();
        CHLSSinkVodTest::SetUp();
        ASSERT_EQ(0, driver.Open(Get(c.path), nullptr, false));
        SetUp({{0, 4000, 0}, {5000, 1000, 0}});
        EXPECT_EQ(2, sink->readDemux(CBuffer()).m_code);
        const std::string body = Body(driver.Flush());
        const std::string p = c.prefix;
        EXPECT_NE(std::string::npos, body.find("#EXTINF:4.000,\r\n" + p + "0_hv.ts\r\n#EXT-X-DISCONTINUITY\r\n"
                                                "#EXTINF:1.000,\r\n" + p + "1_hv.ts\r\n#EXT-X-ENDLIST\r\n"))
            << body;
    }
}

TEST_F(CHLSSinkVodTest, SegmentRequestsBecomeControlEvents)
{
    ASSERT_EQ(0, driver.Open(Get("/a/b/playlist.m3u8"), nullptr, false));
    SetUp(threeEntries);
    EXPECT_EQ(2, sink->readDemux(CBuffer()).m_code);
    ASSERT_NE("", driver.Flush());
    for (const char* method : {"GET", "HEAD"})
    {
        // The uppercase "_HV" is still accepted. GET and HEAD both turn into a kind-4 control
        // event with no answer yet.
        EXPECT_EQ("", driver.Request(Get("/a/b/2_HV.ts", method)));
        ASSERT_EQ(static_cast<int32_t>(EResult::kCommand), driver.lastCode);
        EXPECT_EQ(4u, driver.event.kind);
        EXPECT_EQ(8000u, driver.event.values[0]);
        // The end is start plus duration: 8000 + 1500 = 9500.
        EXPECT_EQ(9500u, driver.event.values[1]);
        EXPECT_EQ(0xFFFFFFFFu, driver.event.values[2]);
        const std::string answer = driver.Segment(maker->Make(8000, 1500, 376, 'T'));
        EXPECT_EQ("HTTP/1.1 200 OK", Status(answer));
        EXPECT_NE(std::string::npos, answer.find("Content-Length:376\r\n"));
        // HEAD gets the same headers, including Content-Length:376, but no body.
        EXPECT_EQ(std::string(method) == "GET" ? std::string(376, 'T') : std::string(), Body(answer));
    }
    // A segment nobody asked for is released, not answered.
    EXPECT_EQ("", driver.Segment(maker->Make(0, 4000)));

    struct Case
    {
        const char* path;
        const char* status;
    } cases[] = {
        {"/a/b/3_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        {"/a/b/2.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        {"/a/b/_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        {"/a/b/x1_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        {"/a/2_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        // 2^32 + 2 must not wrap onto entry 2.
        {"/a/b/4294967298_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
        {"/a/b/000000000000000000000000002_hv.ts", ""},  // 27 digits + "_hv": 30 characters
        {"/a/b/0000000000000000000000000002_hv.ts", "HTTP/1.1 404 unknown path in URI or resource expired"},
    };
    // When a path is accepted, the segment is handed over before the next request.
    // FailuresAreFinal shows that a request arriving while a segment is still owed fails the sink.
    for (const Case& c : cases)
    {
        const std::string answer = driver.Request(Get(c.path));
        EXPECT_EQ(c.status, Status(answer)) << c.path;
        if (driver.lastCode == static_cast<int32_t>(EResult::kCommand))
        {
            EXPECT_NE("", driver.Segment(maker->Make(8000, 1500)));
        }
    }
}

TEST_F(CHLSSinkVodTest, FirstRequestForASegment)
{
    // Routed by open before the list is known, checked when it runs.
    std::string answer;
    // The list holds only entries 0 to 2. Segment 3 passes routing at open, but the first run
    // rejects it with its own 404 text, not the one later requests get.
    ASSERT_EQ(0, driver.Open(Get("/a/b/3_hv.ts"), &answer, false));
    SetUp(threeEntries);
    EXPECT_EQ("HTTP/1.1 404 wrong request for media segment", Status(driver.First()));

    TearDown();
    CHLSSinkVodTest::SetUp();
    ASSERT_EQ(0, driver.Open(Get("/a/b/1_hv.ts"), nullptr, false));
    SetUp(threeEntries);
    EXPECT_EQ("", driver.First());
    ASSERT_EQ(static_cast<int32_t>(EResult::kCommand), driver.lastCode);
    // Segment 1 starts at the second entry's 4000 ms.
    EXPECT_EQ(4000u, driver.event.values[0]);
    EXPECT_EQ("HTTP/1.1 200 OK", Status(driver.Segment(maker->Make(4000, 4000))));
}

TEST_F(CHLSSinkVodTest, FailuresAreFinal)
{
    {
        // No list attached to the stream table.
        CHLSSinkVod other;
        CMediaContentInfoSource* plain = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        // Without a list, SetContentInfo returns 1 and marks the sink failed.
        EXPECT_EQ(1, other.SetContentInfo(plain).m_code);
        EXPECT_TRUE(other.IsFailed());
        plain->Release();
    }
    ASSERT_EQ(0, driver.Open(Get("/a/b/playlist.m3u8"), nullptr, false));
    SetUp(threeEntries);
    EXPECT_EQ(2, sink->readDemux(CBuffer()).m_code);
    ASSERT_NE("", driver.Flush());
    // The request for segment 0 leaves a segment outstanding.
    EXPECT_EQ("", driver.Request(Get("/a/b/0_hv.ts")));
    // The next request arrives before the segment: the sink fails for good.
    EXPECT_EQ("HTTP/1.1 500 ", Status(driver.Request(Get("/a/b/playlist.m3u8"))));
    EXPECT_TRUE(sink->IsFailed());
    // The segment that arrives late is released, and no answer comes back.
    EXPECT_EQ("", driver.Segment(maker->Make(0, 4000)));
    // Once failed, the sink answers 500 to every later request.
    EXPECT_EQ("HTTP/1.1 500 ", Status(driver.Request(Get("/a/b/playlist.m3u8"))));
}

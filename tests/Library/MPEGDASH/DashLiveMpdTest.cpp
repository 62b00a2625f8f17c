// The live MPD: one whole golden text (runs of equal segments, a stream
// the muxer does not serve, a served stream without kept segments, neither
// listed), then
// the lines that the other settings and requests change.
#include "Library/MPEGDASH/DashLiveSinkFixture.h"

namespace {

class DashLiveMpdTest : public DashLiveSinkFixture
{
};

std::string Lines(std::initializer_list<const char*> lines)
{
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\r\n";
    return text;
}

TEST_F(DashLiveMpdTest, GoldenTextOfAStreamWithRunsAndAStreamWithoutSegments)
{
    AttachHeaders();
    m_settings.dashAccumulateStreamBeforeFirstMpdMs = 7000;
    ASSERT_EQ(0, Open(Get("/live/cam/stream.mpd")));
    // Parked until 7 s of media are there; only video gets segments.
    EXPECT_EQ("", Segments({{0, 0, 2000, "a"}}).text);
    EXPECT_EQ("", Segments({{0, 2000, 2000, "b"}}).text);
    EXPECT_EQ("", Segments({{0, 4000, 1500, "c"}}).text);
    const SAnswer mpd = Segments({{0, 5500, 1500, "d"}});
    const std::string expected = Lines({
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ",
        "<MPD id=\"1\"",
        "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
        "  xmlns=\"urn:mpeg:dash:schema:mpd:2011\"",
        "  xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"",
        "  profiles=\"urn:mpeg:dash:profile:full:2011\"",
        "  type=\"dynamic\"",
        "  minimumUpdatePeriod=\"PT1.000S\"",
        "  timeShiftBufferDepth=\"PT12.000S\"",
        "  minBufferTime=\"PT5.000S\"",
        // 7 s of media at 22:13:20, moved on by the longest segment (2 s).
        "  availabilityStartTime=\"2023-11-14T22:13:15.000Z\"",
        "  publishTime=\"2023-11-14T22:13:20.000Z\"",
        "  suggestedPresentationDelay=\"PT5.000S\"",
        ">",
        "<UTCTiming  schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" "
        "value=\"http://cam.local:8080/mpegDashTimeSyncRequest\" />",
        "<Period id=\"1\" start=\"PT0S\">",
        "  <AdaptationSet id=\"0\">",
        "  <Representation id=\"R0\"",
        "    segmentProfiles=\"msix,msdh\"",
        "    bandwidth=\"30000000\"",
        "    mimeType=\"video/mp4\"",
        "    width=\"1280\"",
        "    height=\"720\"",
        "    scanType=\"unknown\"",
        "    codecs=\"avc1.64001F\"",
        "  >",
        "    <SegmentTemplate",
        "      timescale=\"1000\"",
        "      initialization=\"header_0.mp4\"",
        "      media=\"0_$Number$_$Time$.mp4\"",
        "      startNumber=\"1\"",
        "    >",
        "      <SegmentTimeline>",
        "        <S t=\"0\" d=\"2000\" r=\"1\" />",
        "        <S t=\"4000\" d=\"1500\" r=\"1\" />",
        "      </SegmentTimeline>",
        "    </SegmentTemplate>",
        "  </Representation>",
        "  </AdaptationSet>",
        // Audio has no segment to serve yet: it is not listed.
        "</Period>",
        "</MPD>",
    });
    EXPECT_EQ("HTTP/1.1 200 OK", mpd.Status());
    EXPECT_TRUE(mpd.Has("Content-Type:application/dash+xml"));
    EXPECT_TRUE(mpd.Has("Content-Length:" + std::to_string(expected.size())));
    EXPECT_EQ(expected, mpd.Body());
}

TEST_F(DashLiveMpdTest, SettingsAndRequestsChangeTheirLines)
{
    struct Case {
        const char* name;
        const char* request;   // the first request's target, or an absolute URI
        uint32_t simple;       // dashLiveSimpleMux (segments of 2000 ms)
        uint32_t secure;
        uint32_t videoBandwidth;
        std::vector<std::pair<int64_t, int64_t>> segments;  // video start, duration
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"simple mode on its grid", "/live/cam/s.mpd", 1, 0, 30000000, {{1000, 2000}, {3000, 2000}},
         // Read again like the timeline: a new configuration adds a period.
         {"  minimumUpdatePeriod=\"PT1.000S\"\r\n", "      presentationTimeOffset=\"1000\"",
          "      media=\"0_$Number$.mp4\"", "      duration=\"2000\"",
          "  availabilityStartTime=\"2023-11-14T22:13:18.000Z\""},
         {"schemaLocation", "startNumber", "SegmentTimeline", "<AdaptationSet id=\"2\">"}},
        {"a gap starts a new run", "/live/cam/s.mpd", 0, 0, 30000000, {{0, 2000}, {3000, 2000}},
         {"        <S t=\"0\" d=\"2000\" r=\"0\" />", "        <S t=\"3000\" d=\"2000\" r=\"0\" />"},
         {"presentationTimeOffset"}},
        {"the query is escaped in both templates", "/live/cam/s.mpd?token=a&b=1", 0, 0, 30000000, {{0, 2000}},
         {"      initialization=\"header_0.mp4?token=a&amp;b=1\"",
          "      media=\"0_$Number$_$Time$.mp4?token=a&amp;b=1\""},
         {}},
        {"a bandwidth of 0 writes the default", "/live/cam/s.mpd", 0, 0, 0, {{0, 2000}},
         {"    bandwidth=\"30000000\""}, {"bandwidth=\"0\""}},
        {"a TLS port without absolute URI", "/live/cam/s.mpd", 0, 1, 30000000, {{0, 2000}},
         {"value=\"https://cam.local:8080/mpegDashTimeSyncRequest\""}, {}},
        {"the absolute URI's scheme wins", "http://elsewhere:1/live/cam/s.mpd", 0, 1, 30000000, {{0, 2000}},
         {"value=\"http://cam.local:8080/mpegDashTimeSyncRequest\""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DestroySink();
        AttachHeaders();
        m_settings.dashLiveSimpleMux = c.simple;
        m_settings.dashLiveSegmentMaxLengthMs = c.simple != 0 ? 2000 : 0;
        m_settings.secureConnection = c.secure;
        m_settings.dashLiveBandwidthVideo = c.videoBandwidth;
        m_settings.dashAccumulateStreamBeforeFirstMpdMs = c.segments.size() > 1 ? 4000 : 0;
        ASSERT_EQ(0, Open(Get(c.request)));
        SAnswer mpd;
        for (const auto& s : c.segments)
            mpd = Segments({{0, s.first, s.second, "x"}});
        ASSERT_EQ("HTTP/1.1 200 OK", mpd.Status());
        for (const std::string& line : c.present)
            EXPECT_NE(std::string::npos, mpd.Body().find(line)) << line << "\n" << mpd.Body();
        for (const std::string& text : c.absent)
            EXPECT_EQ(std::string::npos, mpd.Body().find(text)) << text;
        // GStreamer's type finder knows an MPD by the start tag of its root
        // element within the first 512 bytes.
        if (c.simple != 0) {
            EXPECT_LT(mpd.Body().find('>', mpd.Body().find("<MPD ")), 512u) << mpd.Body();
        }
    }
}

// A later MPD: segments that left the window move startNumber on, and the
// publish time is renewed.
TEST_F(DashLiveMpdTest, LaterMpdFollowsTheWindow)
{
    AttachHeaders();
    ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
    ASSERT_EQ("HTTP/1.1 200 OK", Both(0, 2000).Status());
    for (int64_t t = 2000; t < 30000; t += 2000) {
        m_clock.Advance(2000);
        Both(t, 2000);
    }
    const std::string mpd = Ask(Get("/live/cam/s.mpd")).Body();
    // A segment leaves 2 x 2000 + 12000 after its time on the MPD's clock
    // (anchored 2000 behind the newest media): with the clock 28000 past
    // the anchor, the segments before 14000 are gone, that of 14000 stays.
    EXPECT_NE(std::string::npos, mpd.find("      startNumber=\"8\"\r\n")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("        <S t=\"14000\" d=\"2000\" r=\"7\" />\r\n")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("  publishTime=\"2023-11-14T22:13:48.000Z\"\r\n")) << mpd;
}

// A window of hundreds of segments of uneven lengths (no runs) makes an MPD
// of more than the few pages that a worker first keeps for it: the answer
// holds all of it, says its length right, and is the same when asked again.
TEST_F(DashLiveMpdTest, AnMpdOfManyPagesIsWholeAndTheSameWhenAskedAgain)
{
    m_settings.dashShiftBufferLengthMs = 100000000;
    AttachHeaders();
    ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
    ASSERT_EQ("HTTP/1.1 200 OK", Both(0, 1000).Status());
    int64_t t = 1000;
    for (int i = 0; i < 500; i++) {
        const int64_t d = 1000 + i % 2;
        Both(t, d);
        t += d;
    }
    const SAnswer first = Ask(Get("/live/cam/s.mpd"));
    const std::string mpd = first.Body();
    EXPECT_GT(mpd.size(), 32768u);
    EXPECT_TRUE(first.Has("Content-Length:" + std::to_string(mpd.size())));
    const std::string last = "        <S t=\"" + std::to_string(t - 1001) + "\" d=\"1001\" r=\"0\" />\r\n";
    size_t at = mpd.find(last);
    ASSERT_NE(std::string::npos, at) << last;
    EXPECT_NE(std::string::npos, mpd.find(last, at + 1));  // both streams
    EXPECT_EQ("</Period>\r\n</MPD>\r\n", mpd.substr(mpd.size() - 19));
    EXPECT_EQ(first.text, Ask(Get("/live/cam/s.mpd")).text);
}

// A new configuration: period 2 is listed after the first with its own
// start, description, initialization segment and names, its media times
// going on from the first's; the names of one period never reach the other's
// segments, and the first leaves the MPD with its last segment.
TEST_F(DashLiveMpdTest, ANewPeriodFollowsTheFirstUntilItsSegmentsHaveLeft)
{
    struct Case {
        const char* name;
        uint32_t simple;
        std::vector<std::string> present;  // in the MPD with both periods, in this order
        const char* segment;               // period 2's first video segment
        const char* sameNumberInPeriod1;   // that segment's number under period 1's name
    };
    const Case cases[] = {
        {"timeline",
         0,
         {"<Period id=\"1\" start=\"PT0S\">\r\n", "    width=\"1280\"\r\n", "      initialization=\"header_0.mp4\"\r\n",
          "      startNumber=\"1\"\r\n", "        <S t=\"0\" d=\"2000\" r=\"1\" />\r\n", "</Period>\r\n",
          "<Period id=\"2\" start=\"PT4.000S\">\r\n", "    width=\"1920\"\r\n", "    codecs=\"avc1.640028\"",
          "      presentationTimeOffset=\"4000\"\r\n", "      initialization=\"header_0_p2.mp4\"\r\n",
          "      media=\"0_$Number$_$Time$_p2.mp4\"\r\n", "      startNumber=\"3\"\r\n",
          "        <S t=\"4000\" d=\"2000\" r=\"0\" />\r\n", "      initialization=\"header_2_p2.mp4\"\r\n",
          "</Period>\r\n</MPD>\r\n"},
         "0_3_4000_p2.mp4", "0_3_4000.mp4"},
        {"simple",
         1,
         {"<Period id=\"1\" start=\"PT0S\">\r\n", "      media=\"0_$Number$.mp4\"\r\n", "      duration=\"2000\"\r\n",
          "<Period id=\"2\" start=\"PT4.000S\">\r\n", "      presentationTimeOffset=\"4000\"\r\n",
          "      media=\"0_$Number$_p2.mp4\"\r\n", "      startNumber=\"3\"\r\n      duration=\"2000\"\r\n"},
         "0_3_p2.mp4", "0_3.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DestroySink();
        AttachHeaders();
        m_settings.dashLiveSimpleMux = c.simple;
        m_settings.dashLiveSegmentMaxLengthMs = c.simple != 0 ? 2000 : 0;
        ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
        ASSERT_EQ("HTTP/1.1 200 OK", Both(0, 2000).Status());
        CMpegDashStreamsHeaders* period = NewPeriod(2, 4000);
        m_clock.Advance(2000);
        Both(2000, 2000);
        m_clock.Advance(2000);
        Segments({{0, 4000, 2000, "second-4000", period}, {2, 4000, 2000, "audio-4000", period}});
        std::string mpd = Ask(Get("/live/cam/s.mpd")).Body();
        size_t at = 0;
        for (const std::string& line : c.present) {
            const size_t found = mpd.find(line, at);
            EXPECT_NE(std::string::npos, found) << line << "\n" << mpd;
            at = found == std::string::npos ? at : found + line.size();
        }
        EXPECT_EQ("init-video-2", Ask(Get("/live/cam/header_0_p2.mp4")).Body());
        EXPECT_EQ("init-audio", Ask(Get("/live/cam/header_2_p2.mp4")).Body());
        EXPECT_EQ("init-video", Ask(Get("/live/cam/header_0.mp4")).Body());
        EXPECT_EQ(0u, Ask(Get("/live/cam/header_0_p3.mp4")).Status().find("HTTP/1.1 404 "));
        EXPECT_EQ("second-4000", Ask(Get(std::string("/live/cam/") + c.segment)).Body());
        EXPECT_EQ(0u, Ask(Get(std::string("/live/cam/") + c.sameNumberInPeriod1)).Status().find("HTTP/1.1 404 "));
        // Period 2 goes on; the first period's segments leave.
        for (int64_t t = 6000; t < 30000; t += 2000) {
            m_clock.Advance(2000);
            Segments({{0, t, 2000, "v", period}, {2, t, 2000, "a", period}});
        }
        mpd = Ask(Get("/live/cam/s.mpd")).Body();
        EXPECT_EQ(std::string::npos, mpd.find("<Period id=\"1\"")) << mpd;
        EXPECT_NE(std::string::npos, mpd.find("<Period id=\"2\" start=\"PT4.000S\">")) << mpd;
        EXPECT_EQ(c.simple != 0, mpd.find("      startNumber=\"3\"\r\n") != std::string::npos) << mpd;
        EXPECT_EQ("init-video-2", Ask(Get("/live/cam/header_0_p2.mp4")).Body());
        period->Release();
    }
}

// The streams of a period leave the window at different moments (audio's
// last segment of period 1 is a little longer than video's): period 1
// leaves the MPD whole when video's last has left, never listed with a
// stream that has nothing left to serve.
TEST_F(DashLiveMpdTest, AnOldPeriodLeavesWholeWhenItsFirstStreamRunsOut)
{
    for (const uint32_t simple : {0u, 1u}) {
        SCOPED_TRACE(simple != 0 ? "simple" : "timeline");
        DestroySink();
        AttachHeaders();
        m_settings.dashLiveSimpleMux = simple;
        m_settings.dashLiveSegmentMaxLengthMs = simple != 0 ? 2000 : 0;
        ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
        ASSERT_EQ("HTTP/1.1 200 OK", Both(0, 2000).Status());
        CMpegDashStreamsHeaders* period = NewPeriod(2, 4000);
        m_clock.Advance(2000);
        Segments({{0, 2000, 2000, "v"}, {2, 2000, 2050, "a"}});
        for (int64_t t = 4000; t < 18000; t += 2000) {
            m_clock.Advance(2000);
            Segments({{0, t, 2000, "v", period}, {2, t + 50, 2000, "a", period}});
        }
        // Video's segment of 2000 leaves 2 x 2000 + 12000 after its start on
        // the MPD's clock, at 18000; audio's at 18100.
        m_clock.Advance(1950);
        std::string mpd = Ask(Get("/live/cam/s.mpd")).Body();
        EXPECT_NE(std::string::npos, mpd.find("<Period id=\"1\"")) << mpd;
        m_clock.Advance(100);
        mpd = Ask(Get("/live/cam/s.mpd")).Body();
        EXPECT_EQ(std::string::npos, mpd.find("<Period id=\"1\"")) << mpd;
        // Period 2 with both its streams, each with its template.
        const size_t at = mpd.find("<Period id=\"2\" start=\"PT4.000S\">");
        ASSERT_NE(std::string::npos, at) << mpd;
        EXPECT_NE(std::string::npos, mpd.find("      initialization=\"header_0_p2.mp4\"", at)) << mpd;
        EXPECT_NE(std::string::npos, mpd.find("      initialization=\"header_2_p2.mp4\"", at)) << mpd;
        // Every representation listed has its segments.
        size_t representations = 0;
        size_t templates = 0;
        for (size_t i = mpd.find("<Representation "); i != std::string::npos; i = mpd.find("<Representation ", i + 1))
            representations++;
        for (size_t i = mpd.find("<SegmentTemplate"); i != std::string::npos; i = mpd.find("<SegmentTemplate", i + 1))
            templates++;
        EXPECT_EQ(2u, representations) << mpd;
        EXPECT_EQ(representations, templates) << mpd;
        period->Release();
    }
}

}  // namespace

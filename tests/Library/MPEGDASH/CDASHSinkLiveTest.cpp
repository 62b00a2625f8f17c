// The live DASH sink: requests to answers over routing, ranges and HEAD;
// the first MPD and segments before the first data; the window under
// clocks that step and input faster than real time; a request while an
// answer waits.
#include "Library/MPEGDASH/DashLiveSinkFixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Library/MPEGDASH/DashLiveNames.h"
#include "Library/MPEGDASH/DashPackageAnswer.h"

namespace {

const char kNotFound[] =
    "HTTP/1.1 404 request for non existing resource, or resource expired, or invalid path in URI";

class CDASHSinkLiveTest : public DashLiveSinkFixture
{
protected:
    // A sink serving segments 1 to 3 of video (300 bytes each) and audio.
    void Serve()
    {
        AttachHeaders();
        ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
        ASSERT_EQ("HTTP/1.1 200 OK", Both(0, 2000).Status());
        Both(2000, 2000);
        Both(4000, 2000);
    }
};

TEST_F(CDASHSinkLiveTest, RequestsGetTheirAnswers)
{
    Serve();
    const std::string seg2 = Bytes(300, 2000);
    std::string multipartBody;
    for (const char* range : {"0-9/300", "290-299/300"}) {
        multipartBody += "\r\n--gc0pJq0M:08jU534c0p gc0pJq0M:09jU534c0p gc0pJq0M:02jU534c0p\r\nContent-Range: bytes ";
        multipartBody += std::string(range) + "\r\n\r\n";
        multipartBody += range[0] == '0' ? seg2.substr(0, 10) : seg2.substr(290, 10);
    }
    multipartBody += "\r\n--gc0pJq0M:08jU534c0p gc0pJq0M:09jU534c0p gc0pJq0M:02jU534c0p--\r\n";
    struct Case {
        std::string request;
        std::string status;
        std::vector<std::string> lines;  // header lines present
        std::string body;
    };
    const std::string cache = "Cache-Control: no-cache, no-store";
    const Case cases[] = {
        {Get("/live/cam/header_0.mp4"), "HTTP/1.1 200 OK", {"Content-Length:10", cache, "Access-Control-Allow-Origin:*"},
         "init-video"},
        {Get("/live/cam/header_2.mp4"), "HTTP/1.1 200 OK", {"Content-Length:10"}, "init-audio"},
        {Get("/live/cam/header_1.mp4"), kNotFound, {"Content-Length:0"}, ""},   // not served
        {Get("/live/cam/header_99.mp4"), kNotFound, {}, ""},
        {Get("/live/cam/0_2_2000.mp4"), "HTTP/1.1 200 OK", {"Content-Length:300", cache}, seg2},
        {Get("/live/a/b/0_2_77.mp4"), "HTTP/1.1 200 OK", {}, seg2},  // the time part is not read
        {Get("/live/cam/2_3_4000.mp4"), "HTTP/1.1 200 OK", {"Content-Length:40"}, Bytes(40, 4000)},
        {Get("/live/cam/0_4_6000.mp4"), kNotFound, {}, ""},  // not yet there
        {Get("/live/cam/0_0_0.mp4"), kNotFound, {}, ""},
        {Get("/live/cam/1_1_0.mp4"), kNotFound, {}, ""},
        {Get("/live/cam/99_1_0.mp4"), kNotFound, {}, ""},
        {Get("/live/cam/0_4294967297_0.mp4"), kNotFound, {}, ""},  // wraps to 1 without the check
        {Get("/live/cam/4294967296_1_0.mp4"), kNotFound, {}, ""},
        {Get("/live/cam/0_1.mp4"), kNotFound, {}, ""},  // the simple form
        {Get("/live/cam/.0_1_0.mp4"), kNotFound, {}, ""},
        {Get("/a/b/c/d/e/0_1_0.mp4"), kNotFound, {}, ""},  // six components
        {Get("/live/cam/x.txt"), kNotFound, {}, ""},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=10-19\r\n"), "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 10-19/300", "Content-Length:10"}, seg2.substr(10, 10)},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=250-999\r\n"), "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 250-299/300"}, seg2.substr(250)},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=-500\r\n"), "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 0-299/300", "Content-Length:300"}, seg2},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=0-9,400-,-10\r\n"), "HTTP/1.1 206 Partial Content",
         {"Content-Type:multipart/byteranges;boundary=\"gc0pJq0M:08jU534c0p gc0pJq0M:09jU534c0p "
          "gc0pJq0M:02jU534c0p\"",
          "Content-Length:" + std::to_string(multipartBody.size())},
         multipartBody},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=300-,400-500\r\n"),
         "HTTP/1.1 416 no valid range provided in \"range\" field", {"Content-Range: bytes */300"}, ""},
        {Get("/live/cam/0_2_0.mp4", "", "HEAD"), "HTTP/1.1 200 OK", {"Content-Length:300", cache}, ""},
        {Get("/live/cam/header_0.mp4", "", "HEAD"), "HTTP/1.1 200 OK", {"Content-Length:10"}, ""},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=0-9,-10\r\n", "HEAD"), "HTTP/1.1 206 Partial Content",
         {"Content-Length:" + std::to_string(multipartBody.size())}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const SAnswer answer = Ask(c.request);
        EXPECT_EQ(0, answer.code);
        EXPECT_EQ(c.status, answer.Status());
        for (const std::string& line : c.lines)
            EXPECT_TRUE(answer.Has(line)) << line << "\n" << answer.text;
        // Whole and single-range answers of a header or segment say what
        // the stream holds (stream 0 is video, stream 2 audio).
        const bool single = answer.Status() == "HTTP/1.1 200 OK" ||
                            (answer.Status() == "HTTP/1.1 206 Partial Content" &&
                             answer.text.find("multipart/byteranges") == std::string::npos);
        if (single && c.request.find(".mp4") != std::string::npos) {
            const bool audio = c.request.find("/header_2.") != std::string::npos ||
                               c.request.find("/2_") != std::string::npos;
            EXPECT_TRUE(answer.Has(audio ? "Content-Type:audio/mp4" : "Content-Type:video/mp4")) << answer.text;
        }
        EXPECT_EQ(c.body, answer.Body());
    }
    // Answers went one at a time: the sink still serves.
    EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/s.mpd")).Status());
}

// Segment answers leave from the segment's own blocks: through a socket
// with a small send buffer, written as the socket takes them, the client
// gets the bytes of an answer copied into one buffer (the VOD sink's and
// every HEAD or multipart answer's way), for whole, HEAD and range answers.
TEST_F(CDASHSinkLiveTest, SegmentAnswersOnTheWireAreTheCopiedAnswers)
{
    Serve();
    class CArrays : public IHTTPHandlerParent
    {
    public:
        bool OnHandlerEvent(int32_t, const char*) override { return false; }
        bool AllocateBuffer(uint32_t size, CBuffer& out) override
        {
            out.InitArray(TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE), size);
            return true;
        }
    } arrays;
    CHTTPHandler handler(false, &arrays);
    handler.EnableCorsHeaders(true);
    SegmentPackage* segment = Package(Bytes(300, 2000), false);
    SegmentPackage* header = Package("init-video", true);
    struct Case {
        std::string request;
        SegmentPackage* package;
        bool withHead;
        bool body;
        SByteSpan part;  // first > last: the whole package
    };
    const Case cases[] = {
        {Get("/live/cam/0_2_0.mp4"), segment, false, true, {1, 0}},
        {Get("/live/cam/0_2_0.mp4", "", "HEAD"), segment, false, false, {1, 0}},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=10-19\r\n"), segment, false, true, {10, 19}},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=-500\r\n"), segment, false, true, {0, 299}},
        {Get("/live/cam/0_2_0.mp4", "Range: bytes=250-\r\n"), segment, false, true, {250, 299}},
        {Get("/live/cam/header_0.mp4"), header, true, true, {1, 0}},
        {Get("/live/cam/header_0.mp4", "Range: bytes=2-5\r\n"), header, true, true, {1, 0}},  // whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const bool whole = c.part.first > c.part.last;
        CBuffer copied;
        const char* error = nullptr;
        ASSERT_TRUE(FormDashPackageAnswer(handler, c.package, c.withHead ? 10u : 300u, c.withHead, "video/mp4",
                                          whole ? nullptr : &c.part, c.body, copied, error));
        const std::string expected(reinterpret_cast<const char*>(copied.m_cursor), copied.m_size);
        copied.Release();

        Send(c.request);
        SMediaChunk flush{};
        flush.m_kind = MEDIA_CHUNK_FLUSH;
        CResult result = m_sink->write(flush);
        ASSERT_EQ(0, result.m_code);
        EXPECT_EQ(c.body, IsGatheredBuffer(result.m_buffer));

        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        const int small = 1024;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        CFile* file = FileIoCreate<CFile>(0);
        ASSERT_EQ(0, file->Attach(ends[0], 7, "peer", 1).m_code);
        CBuffer left = result.m_buffer;
        std::string wire;
        for (int round = 0; round < 10000 && (left.m_size != 0 || wire.size() < expected.size()); round++) {
            if (left.m_size != 0)
                left = file->Write(left);
            char chunk[512];  // the client reads less than a send offers
            const ssize_t n = read(ends[1], chunk, sizeof(chunk));
            if (n > 0)
                wire.append(chunk, static_cast<size_t>(n));
        }
        left.Release();
        file->Release();
        close(ends[1]);
        EXPECT_EQ(expected, wire);
    }
    SegmentPackageRelease(segment);
    SegmentPackageRelease(header);
}

TEST_F(CDASHSinkLiveTest, NamesAreReadWithOverflowChecks)
{
    struct Case {
        const char* name;
        bool simple;
        EDashLiveName kind;
        uint32_t stream;
        uint32_t number;
        uint32_t period = 1;
    };
    const Case cases[] = {
        {"header_2.mp4", false, DASH_LIVE_NAME_HEADER, 2, 0},
        // A later period's names: "_p<period>" (2 or more) before the extension.
        {"header_2_p3.mp4", false, DASH_LIVE_NAME_HEADER, 2, 0, 3},
        {"header_2_p1.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"header_2_p.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"header_2_p4294967296.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"3_7_p2.mp4", true, DASH_LIVE_NAME_SEGMENT, 3, 7, 2},
        {"3_7_p2x.mp4", true, DASH_LIVE_NAME_NONE, 0, 0},
        {"0_5_12000_p2.mp4", false, DASH_LIVE_NAME_SEGMENT, 0, 5, 2},
        {"0_5_12000_p0.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"header_2.MP4", false, DASH_LIVE_NAME_HEADER, 2, 0},
        {"header_.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"header_2x.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"header_4294967296.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"0_4294967295_1.mp4", false, DASH_LIVE_NAME_SEGMENT, 0, 4294967295u},
        {"0_99999999999999999999_1.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"3_7.mp4", true, DASH_LIVE_NAME_SEGMENT, 3, 7},
        {"3_7_100.mp4", true, DASH_LIVE_NAME_NONE, 0, 0},
        {"3_7.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
        {"3__100.mp4", false, DASH_LIVE_NAME_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SDashLiveName name = DashLiveParseName(c.name, c.simple);
        EXPECT_EQ(c.kind, name.kind);
        if (c.kind != DASH_LIVE_NAME_NONE) {
            EXPECT_EQ(c.stream, name.stream);
            EXPECT_EQ(c.number, name.number);
            EXPECT_EQ(c.period, name.period);
        }
    }
}

// The MPD waits for the first data (an empty chunk is none); with the key
// at 0 it leaves with the first data; four components name the stream a/b.
TEST_F(CDASHSinkLiveTest, FirstMpdWaitsForTheFirstData)
{
    ASSERT_EQ(0, Open(Get("/live/a/b/s.mpd?startTime=12345678901234")));
    SStreamNames names;
    m_sink->GetStreamNames(names);
    EXPECT_STREQ("live", names.appName);
    EXPECT_STREQ("a/b", names.streamName);
    char target[64];
    ASSERT_EQ(0, m_sink->GetUrl(target, sizeof(target)).m_code);
    EXPECT_STREQ("/live/a/b/s.mpd?startTime=12345678901234", target);
    EXPECT_EQ("", Flush().text);  // an empty chunk is no first data
    AttachHeaders();
    EXPECT_EQ("HTTP/1.1 200 OK", Both(0, 2000).Status());
    EXPECT_EQ(std::string(kNotFound), Ask(Get("/live/a/b/0_2_0.mp4")).Status());
}

// A segment before the first data is 404; the MPD waits until the key's
// worth of media is there.
TEST_F(CDASHSinkLiveTest, SegmentBeforeTheFirstDataIsNotFound)
{
    m_settings.dashAccumulateStreamBeforeFirstMpdMs = 5000;
    SAnswer refused;
    EXPECT_EQ(1, Open(Get("/live/cam/0_1_0.mp4"), &refused));
    EXPECT_EQ(std::string(kNotFound), refused.Status());
    DestroySink();
    ASSERT_EQ(0, Open(Get("/live/cam/s.mpd")));
    AttachHeaders();
    EXPECT_EQ("", Both(0, 2000).text);
    EXPECT_EQ("", Both(2000, 2000).text);
    EXPECT_EQ("HTTP/1.1 200 OK", Both(4000, 2000).Status());
}

TEST_F(CDASHSinkLiveTest, AStartTimeOfFifteenDigitsIsRefused)
{
    SAnswer refused;
    EXPECT_EQ(1, Open(Get("/live/cam/s.mpd?startTime=123456789012345"), &refused));
    EXPECT_EQ(std::string(kNotFound), refused.Status());
}

TEST_F(CDASHSinkLiveTest, ARequestWhileAnAnswerWaitsFailsTheSink)
{
    Serve();
    Send(Get("/live/cam/header_0.mp4"));
    Send(Get("/live/cam/0_1_0.mp4"));
    EXPECT_EQ("HTTP/1.1 500 internal error", Flush().Status());
    EXPECT_EQ("HTTP/1.1 500 internal error", Ask(Get("/live/cam/0_1_0.mp4")).Status());
    EXPECT_EQ("HTTP/1.1 500 internal error", Ask(Get("/live/cam/s.mpd")).Status());
}

// Expiry runs on the monotonic clock: steps of the wall clock change
// nothing; the monotonic clock moving on drops what is past the window.
TEST_F(CDASHSinkLiveTest, WallClockStepsChangeNothing)
{
    Serve();
    for (int64_t step : {3600000, -7200000}) {
        SCOPED_TRACE(step);
        m_clock.wall += step;
        EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/0_1_0.mp4")).Status());
        EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/0_3_0.mp4")).Status());
    }
    // Segment 1 (0-2000) is available until the anchor + 2000 x 2 + 12000:
    // 16 s after the anchor, which lies at the first data (2 s of media
    // before it, moved on by the longest segment gathered, 2 s).
    m_clock.mono += 15999;
    EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/0_1_0.mp4")).Status());
    m_clock.mono += 1;
    EXPECT_EQ(std::string(kNotFound), Ask(Get("/live/cam/0_1_0.mp4")).Status());
    EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/0_2_0.mp4")).Status());
}

// Input at real time, with segments shorter than the longest one gathered
// before the first MPD: every segment stays served until the end of the
// availability the MPD gives it (anchor + its end + timeShiftBufferDepth),
// also at the tail of the window, where players that fetch the whole window
// ask last; then the clock removes it.
TEST_F(CDASHSinkLiveTest, ASegmentIsServedUntilItsAnnouncedAvailabilityEnds)
{
    Serve();
    // Anchored with the third segment: the newest media (6000) is told to
    // be there the longest segment gathered (2000) later.
    const int64_t wall0 = static_cast<int64_t>(m_clock.wall);
    const int64_t anchor = wall0 - 6000 + 2000;
    const int64_t depth = 12000;
    struct Kept {
        int number;
        int64_t start;
        int64_t duration;
    };
    std::vector<Kept> segments = {{1, 0, 2000}, {2, 2000, 2000}, {3, 4000, 2000}};
    int served = 0;
    for (int64_t t = 6000; t < 40000; t += 1000) {
        // The segment [t, t + 1000) is finished when its end arrives, the
        // newest end having been 6000 at wall0.
        m_clock.Advance(1000);
        Both(t, 1000);
        segments.push_back({segments.back().number + 1, t, 1000});
        // Just before the next segment arrives, and at the moment it does.
        for (int64_t late : {999, 1000}) {
            const int64_t now = static_cast<int64_t>(m_clock.wall) + late;
            for (const Kept& k : segments) {
                const int64_t availableUntil = anchor + k.start + k.duration + depth;
                if (now >= availableUntil || anchor + k.start + k.duration > now)
                    continue;
                m_clock.wall += late;
                m_clock.mono += late;
                const std::string name =
                    "/live/cam/0_" + std::to_string(k.number) + "_" + std::to_string(k.start) + ".mp4";
                EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get(name)).Status())
                    << name << " asked " << availableUntil - now << " ms before its availability ends";
                m_clock.wall -= late;
                m_clock.mono -= late;
                served++;
            }
        }
    }
    EXPECT_GT(served, 300);
    // Past its availability and the clock's margin of one duration, a
    // segment is gone.
    m_clock.Advance(depth + 4000);
    EXPECT_EQ(std::string(kNotFound), Ask(Get("/live/cam/0_10_12000.mp4")).Status());
}

// Input ten times faster than real time: the window stays as long as the
// media it must cover (2 x the duration + the shift buffer).
TEST_F(CDASHSinkLiveTest, FastInputKeepsTheWindowBounded)
{
    Serve();
    for (int64_t t = 6000; t < 600000; t += 2000) {
        m_clock.Advance(200);
        Both(t, 2000);
    }
    const std::string mpd = Ask(Get("/live/cam/s.mpd")).Body();
    const size_t at = mpd.find("\" r=\"");
    ASSERT_NE(std::string::npos, at) << mpd;
    EXPECT_LE(std::stoi(mpd.substr(at + 5)) + 1, 9) << mpd;
    EXPECT_EQ(std::string(kNotFound), Ask(Get("/live/cam/0_280_0.mp4")).Status());
    EXPECT_EQ("HTTP/1.1 200 OK", Ask(Get("/live/cam/0_300_0.mp4")).Status());
}

}  // namespace

// The DASH VOD sink over a planned file: requests in, answers or control
// events out, the muxer's packages answered through write, and the MPD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MPEGDASH/DashVodRig.h"

using namespace DashTest;
using namespace DashVodTest;

namespace
{

// Message expected in the body of every 404 refusal below; each refusal, whatever made the path
// invalid, carries this same text.
const char kNotFound[] = "request for non existing resource, or resource expired, or invalid path in URI";

// Builds a minimal HTTP/1.1 request with a Host header and the closing blank line; for example
// Get("/x", "HEAD") gives "HEAD /x HTTP/1.1\r\nHost: device\r\n\r\n". HEAD is used to check
// answers that carry headers but no body.
std::string Get(const std::string& target, const char* method = "GET")
{
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: device\r\n\r\n";
}

// Outcome of one request: either an answer already handed out, or a forward event whose four words
// ask the muxer for a package.
struct SStep
{
    std::string answer;       // handed out (empty while an event is out)
    // True only when readDemux returned a command result holding a forward event; answer then
    // stays empty until Produce writes the package.
    bool event = false;
    // Raw event words, which the Case table below reads as start, end, stream and segment.
    uint32_t values[4] = {0, 0, 0, 0};
    SSegmentRequest request = {0, 0, 0, 0};  // the same words, as the playback reads them
};

class CDASHSinkVodTest : public ::testing::Test
{
protected:
    // Releases the muxer before destroying the sink; tests that destroy the sink themselves set
    // m_sink to null so it is not destroyed twice here.
    ~CDASHSinkVodTest() override
    {
        MuxerRelease(m_muxer);
        if (m_sink != nullptr)
            TrackedDestroy(m_sink, TAVO_HERE);
    }

    // The sink as the opener leaves it: the first request taken by open,
    // the file's table set; the first run then executes the request.
    // With lateAllocator, the allocator comes after open, as in the daemon.
    SStep Start(const SMediaContainerSettings& settings, const std::string& first, bool audio = true,
                uint64_t startMs = 0, bool lateAllocator = false)
    {
        // Returned as is when planning fails, so the caller sees no event and an empty answer.
        SStep step;
        if (!m_rig.Plan(settings, audio, startMs)) {
            ADD_FAILURE() << "no plan";
            return step;
        }
        // Constructed with TrackedConstruct so that it pairs with the TrackedDestroy calls in the
        // destructor and in the refusal test.
        m_sink = TrackedConstruct<CDASHSinkVod>(TAVO_HERE);
        m_sink->SetSettings(settings);
        // Normally the allocator is set before open; with lateAllocator it is set only after open
        // has taken the request, so open must not need it.
        if (!lateAllocator)
            m_sink->SetAllocators(m_rig.m_allocator, nullptr);
        CBuffer bytes;
        // The buffer wraps the request string's own bytes with NoFree as its release function, so
        // first must stay alive while open reads it.
        bytes.InitExternal(const_cast<char*>(first.data()), static_cast<uint32_t>(first.size()), &NoFree, 0);
        // Open expects code 0 even for a first request that will be refused; the refusal only
        // shows up when the request runs below.
        CResult opened = m_sink->open(bytes);
        EXPECT_EQ(0, opened.m_code);
        opened.m_buffer.Release();
        if (lateAllocator)
            m_sink->SetAllocators(m_rig.m_allocator, nullptr);
        // The content table is set only after open, and the held first request is executed by the
        // readDemux call with an empty buffer that follows.
        CResult set = m_sink->SetContentInfo(m_rig.m_table);
        EXPECT_EQ(0, set.m_code);
        return Run(m_sink->readDemux(CBuffer()));
    }

    // A further request, as the HTTP sink hands it over.
    SStep Request(const std::string& text)
    {
        CBuffer bytes;
        // Same wrapping as in Start; text must outlive the readDemux call.
        bytes.InitExternal(const_cast<char*>(text.data()), static_cast<uint32_t>(text.size()), &NoFree, 0);
        return Run(m_sink->readDemux(bytes));
    }

    // A result of readDemux: an event stays out; otherwise an empty chunk
    // hands the answer out.
    SStep Run(CResult result)
    {
        SStep step;
        // A command result means the request needs bytes from the file; the event must be a
        // forward event, and its words are copied before the event is freed.
        if (result.Code() == EResult::kCommand) {
            SContainerEvent* event = ContainerCommandResultTake(result);
            EXPECT_NE(nullptr, event);
            if (event != nullptr) {
                EXPECT_EQ(KindWord(EControlEvent::kForward), event->kind);
                step.event = true;
                for (int i = 0; i < 4; ++i)
                    step.values[i] = event->values[i];
                // The same event read as the playback reads it; Produce uses this form for the
                // stream, segment and time window.
                step.request = SegmentRequestOf(*event);
                ContainerEventFree(event);
            }
            return step;
        }
        // Any other result means the sink has an answer ready; an empty FLUSH chunk through write
        // draws it out.
        result.m_buffer.Release();
        step.answer = Write(MEDIA_CHUNK_FLUSH);
        return step;
    }

    // One chunk through write; the answer handed out.
    std::string Write(uint32_t kind, CBuffer package = CBuffer(), uint32_t word = 0)
    {
        // Zero-initialized so that unset fields such as the timestamps and the buffer start out
        // empty.
        SMediaChunk chunk{};
        chunk.m_kind = kind;
        chunk.m_word = word;
        chunk.m_buffer = package;
        CResult written = m_sink->write(chunk);
        // The answer is the bytes of the result buffer from its cursor; it is an empty string when
        // the sink has nothing to hand out, as with a FLUSH while a package is still awaited.
        std::string answer(reinterpret_cast<const char*>(written.m_buffer.m_cursor), written.m_buffer.m_size);
        written.m_buffer.Release();
        return answer;
    }

    // What the muxer makes for an event, written to the sink.
    std::string Produce(const SStep& event)
    {
        // The muxer is created on the first Produce from the rig's table, allocator and params,
        // and is reused by every later Produce in the same test.
        if (m_muxer == nullptr) {
            SMuxerParams params = m_rig.Params();
            m_muxer = static_cast<CDashMuxerVod*>(CreateDashMuxerVod(*m_rig.m_table, *m_rig.m_allocator, params));
        }
        EXPECT_NE(nullptr, m_muxer);
        if (m_muxer == nullptr)
            return std::string();
        const SSegmentRequest& asked = event.request;
        const uint32_t stream = static_cast<uint32_t>(asked.stream);
        // Queues the asked segment first, then feeds the stream's sample times so that the muxer
        // can build it.
        m_muxer->QueueDashSegment(stream, asked.segment);
        std::vector<uint8_t> payload(12, 0x41);
        // A copy of the stream's sample times with windowEnd appended as an end-of-range marker;
        // for a window of {0, 2000} the samples with times 0 up to but excluding 2000 are fed,
        // then the marker at 2000.
        std::vector<uint64_t> times = m_rig.m_samples[stream];
        times.push_back(asked.windowEnd);
        for (uint64_t dts : times) {
            const bool marker = dts == times.back();
            // Samples outside the half-open window [windowStart, windowEnd) are skipped; the
            // marker is always fed.
            if (!marker && (dts < asked.windowStart || dts >= asked.windowEnd))
                continue;
            SMediaChunk chunk{};
            // Each sample goes in as a video chunk with its 12-byte payload and equal decode and
            // presentation times; the marker goes in as end of range without a buffer.
            chunk.m_kind = marker ? MEDIA_CHUNK_END_OF_RANGE : MEDIA_CHUNK_VIDEO;
            chunk.m_decodeTimeMs = chunk.m_timestampMs = static_cast<int64_t>(dts);
            if (!marker)
                chunk.m_buffer.InitExternal(payload.data(), 12, &NoFree, 0);
            CResult result;
            m_muxer->Mux(chunk, result);
            chunk.m_buffer.Release();
            // The first chunk that yields output is the package; its buffer gets an extra
            // reference before the chunk is released, so that the buffer outlives the chunk when
            // it is written to the sink with the output's kind.
            if (SMediaChunk* out = MediaChunkResultTake(result)) {
                CBuffer buffer = out->m_buffer;
                buffer.AddRef();
                const uint32_t kind = out->m_kind;
                ReleaseMediaChunk(out, GetMediaChunkAllocator());
                return Write(kind, buffer);
            }
            result.m_buffer.Release();
        }
        // Reached only when even the end-of-range marker produced no package.
        ADD_FAILURE() << "nothing produced";
        return std::string();
    }

    // Body of an answer, after the first blank line; empty when there is no blank line or nothing
    // follows it, as with a HEAD answer.
    std::string Mpd(const std::string& answer) const
    {
        const size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }

    CVodRig m_rig;
    CDASHSinkVod* m_sink = nullptr;
    CDashMuxerVod* m_muxer = nullptr;
};

// True when text begins with start; true for an empty start.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

TEST_F(CDASHSinkVodTest, RequestsGiveAnswersOrEvents)
{
    // The first request goes through open; the app and stream names are read from its path as
    // "vod" and "clip.mp4".
    const SStep first = Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd"));
    EXPECT_TRUE(StartsWith(first.answer, "HTTP/1.1 200")) << first.answer;
    EXPECT_NE(std::string::npos, first.answer.find("application/dash+xml"));
    SStreamNames names;
    m_sink->GetStreamNames(names);
    EXPECT_STREQ("vod", names.appName);
    EXPECT_STREQ("clip.mp4", names.streamName);

    struct Case
    {
        const char* target;
        // Null status marks a request that must become an event rather than an immediate answer;
        // manifest names match case-insensitively and a query string such as "?token=1" does not
        // change the event.
        const char* status;     // answered at once, or null: an event
        const char* message;    // in the body of a refusal
        // Per the MPD below, the plan has five 2000 ms segments numbered from 1, so "1_5_8000"
        // gives stream 1, segment index 4 and window 8000 to 10000, while number 0, number 6,
        // stream 2 and a name without a time are refused.
        uint32_t values[4];     // of the event: start, end, stream, segment
    } cases[] = {
        {"/vod/clip.mp4/MANIFEST.MPD", "HTTP/1.1 200", nullptr, {}},
        {"/vod/clip.mp4/header_0_dv.mp4", nullptr, nullptr, {0, 10, 0, 5}},
        {"/vod/clip.mp4/header_1_dv.mp4?token=1", nullptr, nullptr, {0, 10, 1, 5}},
        {"/vod/clip.mp4/0_1_0_dv.mp4", nullptr, nullptr, {0, 2000, 0, 0}},
        {"/vod/clip.mp4/1_5_8000_dv.mp4", nullptr, nullptr, {8000, 10000, 1, 4}},
        {"/vod/clip.mp4/header_0x_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/header_9_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/0_1_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/0_0_0_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/0_6_0_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/2_1_0_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        // Neither a digit nor "header_" first: refused, not left waiting.
        {"/vod/clip.mp4/x_dv.mp4", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/clip.mp4/clip", "HTTP/1.1 404", kNotFound, {}},
        {"/vod/manifest.mpd", "HTTP/1.1 404", kNotFound, {}},
        {"/a/b/c/d/e/manifest.mpd", "HTTP/1.1 404", kNotFound, {}},
    };
    for (const Case& c : cases) {
        const SStep step = Request(Get(c.target));
        // Event case: all four words must match, and the produced package must be answered 200
        // with the content type of its stream.
        if (c.status == nullptr) {
            ASSERT_TRUE(step.event) << c.target << ": " << step.answer;
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(c.values[i], step.values[i]) << c.target << " word " << i;
            // The answer comes with the package.
            const std::string answer = Produce(step);
            EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << c.target;
            // Stream 0 is video, stream 1 audio.
            const std::string target = c.target;
            // Stream 0 is video and stream 1 audio, so the expected type is chosen from the stream
            // digit in the name.
            const bool audio = target.find("/header_1") != std::string::npos || target.find("/1_") != std::string::npos;
            EXPECT_NE(std::string::npos, answer.find(audio ? "Content-Type:audio/mp4\r\n" : "Content-Type:video/mp4\r\n"))
                << c.target << ": " << answer.substr(0, 200);
            continue;
        }
        // Refusal case: answered at once without an event, with the expected status and message.
        EXPECT_FALSE(step.event) << c.target;
        EXPECT_TRUE(StartsWith(step.answer, c.status)) << c.target << ": " << step.answer;
        if (c.message != nullptr) {
            EXPECT_NE(std::string::npos, step.answer.find(c.message)) << c.target;
        }
    }
    // No refusal in the table leaves the sink failed.
    EXPECT_FALSE(m_sink->IsFailed());
}

TEST_F(CDASHSinkVodTest, PackagesAreAnsweredWholeAndHeadHasNoBody)
{
    Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd"));
    // The same header is asked for with GET and then HEAD; both answers must state a positive
    // Content-Length.
    for (const char* method : {"GET", "HEAD"}) {
        const SStep header = Request(Get("/vod/clip.mp4/header_0_dv.mp4", method));
        ASSERT_TRUE(header.event);
        const std::string answer = Produce(header);
        const size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        const std::string head = answer.substr(0, end + 4);
        const std::string body = answer.substr(end + 4);
        const size_t at = head.find("Content-Length:");
        ASSERT_NE(std::string::npos, at);
        // 15 is the length of "Content-Length:"; stoul skips the blank before the number.
        const unsigned long length = std::stoul(head.substr(at + 15));
        EXPECT_GT(length, 0u);
        // For GET the body must be exactly Content-Length bytes and hold one ftyp and one moov
        // box; for HEAD it must be empty.
        if (std::string(method) == "GET") {
            EXPECT_EQ(length, body.size());
            EXPECT_EQ(1u, CountBoxes(body, "ftyp"));
            EXPECT_EQ(1u, CountBoxes(body, "moov"));
        } else {
            EXPECT_TRUE(body.empty());
        }
    }
    // Segment number 2 at time 2000, i.e. the window starting at 2000 ms; its body must hold 50
    // samples.
    const SStep segment = Request(Get("/vod/clip.mp4/0_2_2000_dv.mp4"));
    ASSERT_TRUE(segment.event);
    const std::string answer = Produce(segment);
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(50u, CountSamples(body, 0, body.size()));
}

TEST_F(CDASHSinkVodTest, ARequestWhileAnAnswerWaitsFailsTheSink)
{
    Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd"));
    // The header answer is left pending: Produce is not called before the next request.
    ASSERT_TRUE(Request(Get("/vod/clip.mp4/header_0_dv.mp4")).event);
    // A second request while an answer waits is answered 500 and fails the sink, and every later
    // request, even the manifest, also gets 500.
    const SStep second = Request(Get("/vod/clip.mp4/header_1_dv.mp4"));
    EXPECT_FALSE(second.event);
    EXPECT_TRUE(StartsWith(second.answer, "HTTP/1.1 500")) << second.answer;
    EXPECT_TRUE(m_sink->IsFailed());
    EXPECT_TRUE(StartsWith(Request(Get("/vod/clip.mp4/manifest.mpd")).answer, "HTTP/1.1 500"));
}

TEST_F(CDASHSinkVodTest, AnEmptyChunkWhileAPackageIsMadeLeavesTheRequestWaiting)
{
    Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd"));
    const SStep header = Request(Get("/vod/clip.mp4/header_0_dv.mp4"));
    ASSERT_TRUE(header.event);
    // A FLUSH while the header package is awaited returns nothing, and the request still gets its
    // 200 once the package is written.
    EXPECT_EQ("", Write(MEDIA_CHUNK_FLUSH));
    EXPECT_TRUE(StartsWith(Produce(header), "HTTP/1.1 200"));
    EXPECT_FALSE(m_sink->IsFailed());
}

TEST_F(CDASHSinkVodTest, MpdTimelineGolden)
{
    // The manifest's query string is copied into the initialization and media templates, with the
    // ampersand escaped as &amp;.
    const SStep first = Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd?a=1&b=2"));
    const char* golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> \r\n"
        "<MPD id=\"1\"\r\n"
        "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
        "  xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\r\n"
        "  xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"\r\n"
        "  profiles=\"urn:mpeg:dash:profile:full:2011\"\r\n"
        "  type=\"static\"\r\n"
        "  mediaPresentationDuration=\"PT10.000S\"\r\n"
        "  minBufferTime=\"PT5.000S\"\r\n"
        ">\r\n"
        "<Period id=\"1\" start=\"PT0S\">\r\n"
        "  <AdaptationSet id=\"0\">\r\n"
        "  <Representation id=\"R0\"\r\n"
        "    segmentProfiles=\"msix,msdh\"\r\n"
        "    bandwidth=\"30000000\"\r\n"
        "    mimeType=\"video/mp4\"\r\n"
        "    width=\"64\"\r\n"
        "    height=\"48\"\r\n"
        "    scanType=\"unknown\"\r\n"
        "    codecs=\"avc1.4D400A\"  >\r\n"
        "    <SegmentTemplate\r\n"
        "      timescale=\"1000\"\r\n"
        "      initialization=\"header_0_dv.mp4?a=1&amp;b=2\"\r\n"
        "      media=\"0_$Number$_$Time$_dv.mp4?a=1&amp;b=2\"\r\n"
        "      startNumber=\"1\"\r\n"
        "    >\r\n"
        "      <SegmentTimeline>\r\n"
        "        <S t=\"0\" d=\"2000\" r=\"4\" />\r\n"
        "      </SegmentTimeline>\r\n"
        "    </SegmentTemplate>\r\n"
        "  </Representation>\r\n"
        "  </AdaptationSet>\r\n"
        "  <AdaptationSet id=\"1\">\r\n"
        "  <Representation id=\"R1\"\r\n"
        "    segmentProfiles=\"msix,msdh\"\r\n"
        "    bandwidth=\"1000000\"\r\n"
        "    mimeType=\"audio/mp4\"\r\n"
        "    audioSamplingRate=\"48000\"\r\n"
        "    codecs=\"mp4a.40.2\"  >\r\n"
        "    <SegmentTemplate\r\n"
        "      timescale=\"1000\"\r\n"
        "      initialization=\"header_1_dv.mp4?a=1&amp;b=2\"\r\n"
        "      media=\"1_$Number$_$Time$_dv.mp4?a=1&amp;b=2\"\r\n"
        "      startNumber=\"1\"\r\n"
        "    >\r\n"
        "      <SegmentTimeline>\r\n"
        "        <S t=\"0\" d=\"2000\" r=\"4\" />\r\n"
        "      </SegmentTimeline>\r\n"
        "    </SegmentTemplate>\r\n"
        "  </Representation>\r\n"
        "  </AdaptationSet>\r\n"
        "</Period>\r\n"
        "</MPD>\r\n";
    // The timeline S t=0 d=2000 r=4 gives five 2000 ms segments, matching the 10 s duration.
    EXPECT_EQ(golden, Mpd(first.answer));
}

TEST_F(CDASHSinkVodTest, MpdConstantDurationGolden)
{
    SMediaContainerSettings settings = Defaults();
    // Simple mux with a 4000 ms maximum and audio left out of the plan: the MPD uses a constant
    // duration instead of a timeline.
    settings.dashVodSimpleMux = 1;
    settings.dashVodSegmentMaxLengthMs = 4000;
    settings.dashVodBandwidthVideo = 0;
    const SStep first = Start(settings, Get("/vod/clip.mp4/manifest.mpd"), false);
    const std::string mpd = Mpd(first.answer);
    const char* representation =
        "    <SegmentTemplate\r\n"
        "      timescale=\"1000\"\r\n"
        "      initialization=\"header_0_dv.mp4\"\r\n"
        "      media=\"0_$Number$_dv.mp4\"\r\n"
        "      startNumber=\"1\"\r\n"
        "      duration=\"4000\"\r\n"
        "    >\r\n"
        "    </SegmentTemplate>\r\n";
    // Names then carry only the number, without $Time$; a zero video bandwidth setting still gives
    // 30000000 in the MPD, and there is no second adaptation set.
    EXPECT_NE(std::string::npos, mpd.find(representation)) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("    bandwidth=\"30000000\"\r\n"));
    EXPECT_EQ(std::string::npos, mpd.find("SegmentTimeline"));
    EXPECT_EQ(std::string::npos, mpd.find("AdaptationSet id=\"1\""));
    // Constant-duration names.
    EXPECT_TRUE(Request(Get("/vod/clip.mp4/0_1_dv.mp4")).event);
}

TEST_F(CDASHSinkVodTest, LateStartGivesAPresentationTimeOffset)
{
    // A plan starting at 1500 ms, asked first with HEAD: answered 200 with no body, and the sink
    // reports the start as its offset.
    const SStep first = Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd", "HEAD"), true, 1500);
    EXPECT_EQ(1500u, m_sink->GetPresentationTimeOffset());
    EXPECT_TRUE(StartsWith(first.answer, "HTTP/1.1 200"));
    EXPECT_EQ("", Mpd(first.answer));
    const std::string mpd = Mpd(Request(Get("/vod/clip.mp4/manifest.mpd")).answer);
    // A GET of the manifest shows the offset in the template while the duration stays 10 s.
    EXPECT_NE(std::string::npos, mpd.find("      presentationTimeOffset=\"1500\"\r\n")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("mediaPresentationDuration=\"PT10.000S\"")) << mpd;
}

// A first request that is refused (segment 0, which players counting from 0
// ask first, a number past the list, a name of no form) is 404, and the
// sink serves the next requests as usual; the allocator comes after open,
// as in the daemon.
TEST_F(CDASHSinkVodTest, AFirstRequestOutsideTheListIsRefusedAndTheNextServed)
{
    // Each first request is refused for a different reason: number 0, a number past the list, a
    // missing stream, and a name of no form.
    for (const char* first : {"/vod/clip.mp4/0_0_0_dv.mp4", "/vod/clip.mp4/0_9_0_dv.mp4",
                              "/vod/clip.mp4/header_7_dv.mp4", "/vod/clip.mp4/x_dv.mp4"}) {
        // lateAllocator is set, so the allocator is given only after open, as in the daemon.
        const SStep refused = Start(Defaults(), Get(first), true, 0, true);
        EXPECT_FALSE(refused.event) << first;
        EXPECT_TRUE(StartsWith(refused.answer, "HTTP/1.1 404")) << first << ": " << refused.answer;
        const SStep mpd = Request(Get("/vod/clip.mp4/manifest.mpd"));
        EXPECT_TRUE(StartsWith(mpd.answer, "HTTP/1.1 200")) << first << ": " << mpd.answer;
        const SStep header = Request(Get("/vod/clip.mp4/header_0_dv.mp4"));
        ASSERT_TRUE(header.event) << first << ": " << header.answer;
        EXPECT_TRUE(StartsWith(Produce(header), "HTTP/1.1 200")) << first;
        EXPECT_FALSE(m_sink->IsFailed()) << first;
        // Muxer and sink are torn down for each first request so that the next Start begins fresh;
        // the null pointers keep the fixture destructor from destroying them again.
        MuxerRelease(m_muxer);
        m_muxer = nullptr;
        TrackedDestroy(m_sink, TAVO_HERE);
        m_sink = nullptr;
    }
}

// A header or segment whose bytes the file could not give arrives as an
// empty answer marked failed: it is answered 500 at once, and the next
// request is served.
TEST_F(CDASHSinkVodTest, AnAnswerMarkedFailedIsAnsweredAtOnceAndTheNextServed)
{
    Start(Defaults(), Get("/vod/clip.mp4/manifest.mpd"));
    // One segment and then one header each get a failed answer in place of their package.
    for (const char* target : {"/vod/clip.mp4/0_2_2000_dv.mp4", "/vod/clip.mp4/header_1_dv.mp4"}) {
        const SStep step = Request(Get(target));
        ASSERT_TRUE(step.event) << target;
        const bool header = std::string(target).find("header") != std::string::npos;
        const uint32_t kind = header ? uint32_t(kDashHeaderChunkKind) : uint32_t(kDashSegmentChunkKind);
        // An empty chunk of the pending request's kind, marked with kWordRangeFailed, is answered
        // 500 at once without failing the sink.
        const std::string failed = Write(kind, CBuffer(), SMediaChunk::kWordRangeFailed);
        EXPECT_TRUE(StartsWith(failed, "HTTP/1.1 500")) << target << ": " << failed;
        // The next request still becomes an event and is served, so the failed answer leaves no
        // request waiting.
        const SStep next = Request(Get("/vod/clip.mp4/0_1_0_dv.mp4"));
        ASSERT_TRUE(next.event) << target;
        EXPECT_TRUE(StartsWith(Produce(next), "HTTP/1.1 200")) << target;
    }
    EXPECT_FALSE(m_sink->IsFailed());
}

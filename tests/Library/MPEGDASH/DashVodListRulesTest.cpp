// The rules of the DASH VOD plan: which settings can plan a list and with
// what segment length, where the segments of a deciding stream are cut, and
// the order in which packets sharing a decoding time are placed.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Library/MPEGDASH/DashVodListRules.h"
#include "Library/MPEGDASH/DashVodPacketOrder.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace
{
// Minimum segment length 900 ms and video frame maximum 500 ms; every other field is 0.
SMediaContainerSettings Defaults()
{
    SMediaContainerSettings s{};
    s.dashVodSegmentMinLengthMs = 900;
    s.dashVodVideoFrameMaxDurationMs = 500;
    return s;
}

// The conversion is modular, so -1 reaches the unsigned settings as 0xFFFFFFFF; the rows with
// negative values exercise how the rules reject those.
uint32_t Word(int32_t value)
{
    return static_cast<uint32_t>(value);
}
} // namespace

TEST(DashVodListRulesTest, Settings)
{
    // One row per combination; segmentLength and maximum are checked only when ok. With a main
    // stream and no maximum the length is 0, leaving cuts to key frames or GOP counts. A maximum
    // must exceed the minimum: 5000 with 5000 is refused, 2000 with 5000 gives 5000. Simple mux
    // needs a maximum. Without a main stream the minimum becomes the length, and a minimum of 0 is
    // refused even with GOPs per segment.
    struct Case
    {
        const char* what;
        int32_t simpleMux, gopsPerRun, gopsPerFragment, gopsPerSegment, minLength, maxLength, runInterval,
            fragmentInterval;
        bool mainStream;
        bool ok;
        uint64_t segmentLength;
        uint64_t maximum;
    } cases[] = {
        {"defaults", 0, 0, 0, 0, 900, 0, 0, 0, true, true, 0, 0},
        {"minimum equal to maximum", 0, 0, 0, 0, 5000, 5000, 0, 0, true, false, 0, 0},
        {"maximum above minimum", 0, 0, 0, 0, 2000, 5000, 0, 0, true, true, 5000, 5000},
        {"minimum of 0", 0, 0, 0, 0, 0, 0, 0, 0, true, false, 0, 0},
        {"negative fragment interval", 0, 0, 0, 0, 900, 0, 0, -1, true, false, 0, 0},
        {"negative samples-run interval", 0, 0, 0, 0, 900, 0, -1, 0, true, false, 0, 0},
        {"simple mux", 1, 0, 0, 0, 900, 4000, 0, 0, true, true, 4000, 4000},
        {"simple mux without maximum", 1, 0, 0, 0, 900, 0, 0, 0, true, false, 0, 0},
        {"simple mux, negative GOPs per fragment", 1, 0, -1, 0, 900, 4000, 0, 0, true, false, 0, 0},
        {"simple mux, negative GOPs per run", 1, -1, 0, 0, 900, 4000, 0, 0, true, false, 0, 0},
        {"GOPs per segment", 0, 0, 0, 2, 0, 0, -5, -5, true, true, 0, 0},
        {"GOPs per segment, negative maximum", 0, 0, 0, 2, 900, -1, 0, 0, true, false, 0, 0},
        {"GOPs per segment, negative GOPs per fragment", 0, 0, -1, 2, 900, 0, 0, 0, true, false, 0, 0},
        // Without a main stream the minimum is the length, and a segment
        // without a maximum ends that long after its start.
        {"no main stream", 0, 0, 0, 0, 900, 0, 0, 0, false, true, 900, 900},
        {"no main stream, GOPs per segment", 0, 0, 0, 2, 1500, 0, 0, 0, false, true, 1500, 1500},
        {"no main stream, GOPs per segment, minimum 0", 0, 0, 0, 2, 0, 0, 0, 0, false, false, 0, 0},
        {"no main stream, with a maximum", 0, 0, 0, 0, 900, 3000, 0, 0, false, true, 900, 3000},
    };
    for (const Case& c : cases)
    {
        SMediaContainerSettings s = Defaults();
        s.dashVodSimpleMux = Word(c.simpleMux);
        s.dashVodGopsPerSamplesRun = Word(c.gopsPerRun);
        s.dashVodGopsPerFragment = Word(c.gopsPerFragment);
        s.dashVodGopsPerSegment = Word(c.gopsPerSegment);
        s.dashVodSegmentMinLengthMs = Word(c.minLength);
        s.dashVodSegmentMaxLengthMs = Word(c.maxLength);
        s.dashVodSamplesRunIntervalLengthMs = Word(c.runInterval);
        s.dashVodFragmentIntervalLengthMs = Word(c.fragmentInterval);
        SDashVodListRules rules{};
        // ASSERT stops at the first row whose acceptance differs, naming it by c.what.
        ASSERT_EQ(c.ok, MakeDashVodListRules(s, c.mainStream, rules)) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(c.segmentLength, rules.segmentLength) << c.what;
        EXPECT_EQ(c.maximum, rules.maxLength) << c.what;
    }
}

namespace
{
// One packet fed to the cutter: sync is a key frame, and own marks a packet of the stream that
// decides the cuts, which in VideoAndAudio is the video.
struct SCutPacket
{
    uint64_t dts;
    bool sync;
    bool own;
};

// The cut times of a run of packets.
std::vector<uint64_t> Cuts(const SDashVodListRules& rules, const std::vector<SCutPacket>& packets)
{
    // Place returns true when the packet begins a new segment and sets cut to that segment's start
    // time.
    CDashVodSegmentCutter cutter(rules);
    std::vector<uint64_t> cuts;
    for (const SCutPacket& p : packets)
    {
        uint64_t cut = 0;
        if (cutter.Place(p.dts, p.sync, p.own, cut)) cuts.push_back(cut);
    }
    return cuts;
}

// Video at 25 fps with a key frame every keyMs and audio every 20 ms, up to
// durationMs, in decoding-time order.
std::vector<SCutPacket> VideoAndAudio(uint64_t durationMs, uint64_t keyMs, uint64_t firstKeyMs = 0)
{
    std::vector<SCutPacket> packets;
    // An audio packet every 20 ms, plus a video packet every 40 ms, placed before the audio packet
    // of the same time.
    for (uint64_t t = 0; t < durationMs; t += 20)
    {
        // Key frames fall at firstKeyMs and every keyMs after it; with firstKeyMs 400 and keyMs
        // 2000 they land at 400, 2400 and 4400, with none before 400.
        if (t % 40 == 0) packets.push_back({t, t >= firstKeyMs && (t - firstKeyMs) % keyMs == 0, true});
        packets.push_back({t, true, false});
    }
    return packets;
}
} // namespace

TEST(DashVodListRulesTest, Cuts)
{
    SDashVodListRules byLength{};
    ASSERT_TRUE(MakeDashVodListRules(Defaults(), true, byLength));
    SMediaContainerSettings gops = Defaults();
    gops.dashVodGopsPerSegment = 3;
    SDashVodListRules byGops{};
    ASSERT_TRUE(MakeDashVodListRules(gops, true, byGops));
    SMediaContainerSettings bounded = Defaults();
    bounded.dashVodSegmentMaxLengthMs = 3000;
    SDashVodListRules withMaximum{};
    ASSERT_TRUE(MakeDashVodListRules(bounded, true, withMaximum));
    SDashVodListRules noMain{};
    ASSERT_TRUE(MakeDashVodListRules(Defaults(), false, noMain));

    // With key frames every 500 ms and a 900 ms minimum, the one at 500 is too early and 1000
    // cuts. Three GOPs of 1000 ms cut at 3000, 6000 and 9000. With key frames every 8000 ms the
    // 3000 ms maximum forces cuts at 3000 and 6000, and the key frame at 8000 still cuts. Packets
    // stop at 9980, so no run cuts at 10000.
    struct Case
    {
        const char* what;
        const SDashVodListRules& rules;
        std::vector<SCutPacket> packets;
        std::vector<uint64_t> cuts;
    } cases[] = {
        {"key frames every 2 s, minimum 900", byLength, VideoAndAudio(10000, 2000), {2000, 4000, 6000, 8000}},
        {"key frames every 500 ms, minimum 900", byLength, VideoAndAudio(4000, 500), {1000, 2000, 3000}},
        {"3 GOPs a segment", byGops, VideoAndAudio(10000, 1000), {3000, 6000, 9000}},
        // The first segment began without a key frame: its first key frame
        // ends it, whatever the minimum.
        {"no key frame at the start", byLength, VideoAndAudio(5000, 2000, 400), {400, 2400, 4400}},
        {"a maximum forces cuts between key frames", withMaximum, VideoAndAudio(10000, 8000),
         {3000, 6000, 8000}},
        // Without a main stream nothing decides but the length.
        {"no main stream", noMain, {{0, true, false}, {500, true, false}, {1000, true, false}, {1900, true, false}},
         {900, 1800}},
        // A gap of more than half the maximum: the next segment begins at
        // the packet after it.
        {"a gap in the data", withMaximum, {{0, true, true}, {1000, false, true}, {9000, false, true},
                                            {9040, false, true}, {12000, false, true}},
         {3000, 12000}},
    };
    // Without a main stream the cuts fall on the length grid, not at the packets: the packet at
    // 1000 reports 900 and the one at 1900 reports 1800. The gap row expects 3000, one maximum
    // after 0, and then 12000, one maximum after 9000.
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.cuts, Cuts(c.rules, c.packets)) << c.what;
    }
}

namespace
{
// Records each placed packet's index in placement order and accepts every one.
class CRecordedPlacement : public IDashVodPacketPlacement
{
public:
    bool Place(const SDashVodListPacket& packet) override
    {
        order.push_back(packet.index);
        return true;
    }
    std::vector<uint64_t> order;
};
} // namespace

TEST(DashVodListRulesTest, PacketOrder)
{
    // In the first row, streams 1 and 2 wait at time 0 until the main packet at 0 (index 2) goes
    // first, then the held ones follow in stream order (0, 1), then 3. In the second row, the main
    // packet at 40 releases the held ones first, stream 1 before stream 2. Without a main stream,
    // stream 0 (index 1) still goes before stream 1 (index 0).
    struct Case
    {
        const char* what;
        int32_t main;
        std::vector<std::pair<uint32_t, uint64_t>> packets;  // stream, dts; the index is the position
        std::vector<uint64_t> order;
    } cases[] = {
        {"main stream at the held time goes first", 0, {{1, 0}, {2, 0}, {0, 0}, {1, 40}}, {2, 0, 1, 3}},
        {"held packets go in stream order", 0, {{2, 0}, {1, 0}, {0, 40}}, {1, 0, 2}},
        {"a packet at another time releases first", 0, {{1, 0}, {0, 40}, {1, 40}}, {0, 1, 2}},
        {"main stream with nothing held", 0, {{0, 0}, {0, 40}}, {0, 1}},
        // Two packets of one stream at one time: the first goes with the
        // release, the second after it, and the rest of the file is placed.
        {"second packet of a held stream", 0, {{1, 0}, {2, 0}, {1, 0}, {0, 0}, {0, 40}}, {0, 1, 2, 3, 4}},
        {"no main stream", -1, {{1, 0}, {0, 0}, {0, 40}, {1, 40}}, {1, 0, 2, 3}},
    };
    for (const Case& c : cases)
    {
        CRecordedPlacement placed;
        // Three streams, with c.main as the main stream or -1 for none, placing into placed.
        CDashVodPacketOrder order(3, c.main, placed);
        for (size_t i = 0; i < c.packets.size(); ++i)
        {
            // The position serves as the index, and the dts fills both time fields.
            SDashVodListPacket p{c.packets[i].first, i, c.packets[i].second, c.packets[i].second, true};
            ASSERT_TRUE(order.Add(p)) << c.what;
        }
        // Flush places whatever is still held at the end.
        ASSERT_TRUE(order.Flush()) << c.what;
        EXPECT_EQ(c.order, placed.order) << c.what;
    }
    CRecordedPlacement placed;
    CDashVodPacketOrder order(3, 0, placed);
    // Stream 3 lies outside the three streams, so Add refuses it.
    EXPECT_FALSE(order.Add(SDashVodListPacket{3, 0, 0, 0, true})) << "a stream out of range";
}

TEST(DashVodListRulesTest, Marks)
{
    struct Case
    {
        const char* what;
        bool countGops;
        uint32_t gopsPerFragment, gopsPerRun;
        uint64_t fragmentInterval, runInterval;
        std::vector<SCutPacket> packets;  // the first begins the segment
        std::vector<std::pair<uint64_t, uint32_t>> marks;
    } cases[] = {
        {"fragments every 1000 ms", false, 0, 0, 1000, 0,
         {{0, true, true}, {600, false, true}, {1000, false, true}, {1400, false, true}, {2300, false, true},
          {2500, false, true}},
         {{1000, DASH_VOD_MARK_FRAGMENT}, {2300, DASH_VOD_MARK_FRAGMENT}}},
        // The samples-run grid starts again at the fragment's packet.
        {"samples runs inside fragments", false, 0, 0, 1000, 400,
         {{0, true, true}, {400, false, true}, {700, false, true}, {1100, false, true}, {1500, false, true},
          {1900, false, true}},
         {{400, DASH_VOD_MARK_SAMPLES_RUN}, {1100, DASH_VOD_MARK_FRAGMENT}, {1500, DASH_VOD_MARK_SAMPLES_RUN},
          {1900, DASH_VOD_MARK_SAMPLES_RUN}}},
        {"no intervals, no marks", false, 0, 0, 0, 0, {{0, true, true}, {5000, true, true}}, {}},
        {"2 GOPs a fragment, 1 a samples run", true, 2, 1, 0, 0,
         {{0, true, true}, {500, true, false}, {1000, true, true}, {1500, false, true}, {2000, true, true},
          {3000, true, true}, {4000, true, true}},
         {{1000, DASH_VOD_MARK_SAMPLES_RUN}, {2000, DASH_VOD_MARK_FRAGMENT}, {3000, DASH_VOD_MARK_SAMPLES_RUN},
          {4000, DASH_VOD_MARK_FRAGMENT}}},
    };
    // In the first row 1000 marks, 1400 does not, and 2300 is the first packet at or past 2000. In
    // the second row 700 falls before 800, so it gets no run mark. In the GOP row only own key
    // frames count: 500 is not own and 1500 is not a key frame, so 1000 ends a GOP and a run, 2000
    // ends the second GOP and so a fragment, and 3000 and 4000 repeat that.
    for (const Case& c : cases)
    {
        SDashVodListRules rules{};
        rules.gopsPerFragment = c.gopsPerFragment;
        rules.gopsPerSamplesRun = c.gopsPerRun;
        rules.fragmentInterval = c.fragmentInterval;
        rules.samplesRunInterval = c.runInterval;
        // countGops makes the clock count GOPs instead of measuring intervals.
        CDashVodMarkClock clock(rules, c.countGops);
        std::vector<std::pair<uint64_t, uint32_t>> marks;
        // The first packet opens the segment and is never marked.
        clock.BeginSegment(c.packets[0].dts, c.packets[0].sync, c.packets[0].own);
        for (size_t i = 1; i < c.packets.size(); ++i)
        {
            const SCutPacket& p = c.packets[i];
            const uint32_t mark = clock.Decide(p.dts, p.sync, p.own);
            // Packets without a mark leave no entry.
            if (mark != DASH_VOD_MARK_NONE) marks.push_back({p.dts, mark});
        }
        EXPECT_EQ(c.marks, marks) << c.what;
    }
}

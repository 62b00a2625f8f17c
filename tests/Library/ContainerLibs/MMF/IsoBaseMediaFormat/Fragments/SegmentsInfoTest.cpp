/*
 * Checks how the base-media segments info turns added packets and a split request into a segment
 * description. Packets go in as decode and presentation time pairs through AddPacket.
 * HandleSegmentEnd or DescribeCurrentSegment then fills an SMMFSegmentInfo whose times come out in
 * the 1000 scale even when the internal scale is 90 kHz. The split kind picks where presentation
 * and decoding end: after the last packet plus the default duration, at the next packet's times,
 * at a limit, or at explicitly given times.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentsInfo.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentSplitParameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using MMF::CBaseMediaSegmentsInfo;
using MMF::SMMFSegmentInfo;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// B-frames: decode 0, 40, 80; presented 80, 160, 120 (ms).
void AddPackets(CBaseMediaSegmentsInfo& info, uint64_t base = 0)
{
    // Pairs are {dts, pts}. With a default duration of 40, decoding ends at 80 + 40 = 120, and the
    // latest presentation, 160, ends at 200.
    for (auto p : {std::pair<uint64_t, uint64_t>{0, 80}, {40, 160}, {80, 120}})
    {
        ASSERT_EQ(0u, info.AddPacket({base + p.first, base + p.second}));
    }
}

TEST(SegmentsInfoTest, DescriptionsBySplitKind)
{
    const uint64_t endLimit = 170;
    const uint32_t durationLimit = 10;
    struct Case
    {
        const char* name;
        uint32_t internalScale;
        SSegmentSplitParameters split;
        uint32_t kind;
        uint64_t first, earliest, presentationEnd, decodeEnd;
    };
    auto split = [](int32_t kind) {
        SSegmentSplitParameters s{};
        s.kind = kind;
        return s;
    };
    // 240 and 120 are the next packet's PTS and DTS. The inexact copy differs only in its exact
    // flag.
    SSegmentSplitParameters exact = split(SEGMENT_SPLIT_BEFORE_PACKET);
    exact.u.beforePacket = {true, 240, 120};
    SSegmentSplitParameters inexact = exact;
    inexact.u.beforePacket.exact = false;
    SSegmentSplitParameters limits = split(SEGMENT_SPLIT_AFTER_LAST_PACKET);
    limits.u.afterLastPacket = {&endLimit, nullptr};
    SSegmentSplitParameters duration = split(SEGMENT_SPLIT_AFTER_LAST_PACKET);
    duration.u.afterLastPacket = {nullptr, &durationLimit};
    SSegmentSplitParameters explicitTimes = split(SEGMENT_SPLIT_EXPLICIT_TIMES);
    explicitTimes.u.explicitTimes = {1000, 3000};
    // Worked against AddPackets: the final split gives 160 + 40 = 200 and 80 + 40 = 120. The
    // inexact split caps 240 at 200. An end limit of 170 and a duration of 10 after PTS 160 both
    // give 170. Explicit times replace every value and set kind 1.
    const Case cases[] = {
        {"final, equal scales", 1000, split(SEGMENT_SPLIT_FINAL), 0, 0, 80, 200, 120},
        {"final, 90 kHz inside", 90000, split(SEGMENT_SPLIT_FINAL), 0, 0, 80, 200, 120},
        // The next packet's DTS ends the decoding, its PTS the presentation.
        {"before a packet, exact", 1000, exact, 0, 0, 80, 240, 120},
        {"before a packet, at most the packets' end", 90000, inexact, 0, 0, 80, 200, 120},
        {"end limit lowers the presentation end", 1000, limits, 0, 0, 80, 170, 120},
        {"duration limit below the default", 1000, duration, 0, 0, 80, 170, 120},
        {"explicit times", 1000, explicitTimes, 1, 1000, 1000, 3000, 3000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The default duration 40 is in the fourth argument's scale, so at 90 kHz it becomes 40 ×
        // 90000 / 1000 = 3600 inside; the expected values stay the same for both internal scales.
        CBaseMediaSegmentsInfo info(40, 0, c.internalScale, 1000);
        AddPackets(info);
        SMMFSegmentInfo out{};
        ASSERT_EQ(0u, info.HandleSegmentEnd(c.split, out));
        EXPECT_EQ(c.kind, out.kind);
        EXPECT_EQ(c.first, out.firstDts);
        EXPECT_EQ(c.earliest, out.earliestPts);
        EXPECT_EQ(c.presentationEnd, out.presentationEnd);
        EXPECT_EQ(c.decodeEnd, out.decodeEnd);
        EXPECT_EQ(0u, out.reserved);
    }
}

TEST(SegmentsInfoTest, ScalesAndSegmentSequence)
{
    // The second argument is not used by any expectation here; only the default duration's
    // conversion is checked.
    CBaseMediaSegmentsInfo scaled(40, 20, 90000, 1000);
    EXPECT_EQ(3600u, scaled.GetDefaultDuration());
    CBaseMediaSegmentsInfo same(40, 20, 1000, 1000);
    EXPECT_EQ(40u, same.GetDefaultDuration());

    AddPackets(scaled);
    SMMFSegmentInfo first{}, again{}, next{};
    ASSERT_EQ(0u, scaled.DescribeCurrentSegment(first));
    // No packet since: the previous segment's values.
    ASSERT_EQ(0u, scaled.DescribeCurrentSegment(again));
    EXPECT_EQ(first.firstDts, again.firstDts);
    EXPECT_EQ(first.presentationEnd, again.presentationEnd);
    // The next packet starts the next segment, which starts where the
    // presentation so far ends (internal scale).
    AddPackets(scaled, 120);
    // The second batch has DTS 120, 160, 200 and PTS 200, 280, 240, so firstDts is 120 and
    // earliestPts is 200. The start is 160 × 90 = 14400 ticks at 90 kHz.
    ASSERT_EQ(0u, scaled.DescribeCurrentSegment(next));
    EXPECT_EQ(120u, next.firstDts);
    EXPECT_EQ(200u, next.earliestPts);
    EXPECT_EQ(160u * 90, next.segmentStart);
    EXPECT_TRUE(scaled.IsKindOf(MMF::MMF_BASE_MEDIA_SEGMENTS_INFO));
    EXPECT_EQ(50u, scaled.Unsupported());
}

} // namespace

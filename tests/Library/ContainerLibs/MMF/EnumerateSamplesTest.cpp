/*
 * Tests CBaseMediaEnumerateSamples over sample tables written as big-endian words into test files.
 * The stts table is given as count/delta pairs, together with an optional table of sync sample
 * numbers. The cases walk the first time, next times after given points, the end time and skips up
 * to a time. They cover scale conversion with half-up rounding, sync walks, and empty or truncated
 * tables. A seeded random test checks that skipping inside entries gives what stepping sample by
 * sample would, and time limits keep entries of billions of samples from being stepped one at a
 * time.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/EnumerateSamples.h"

#include "BoxTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <utility>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Writes each word big-endian and rewinds, so the enumerator reads from the table's start.
std::unique_ptr<MMFTest::CTestFile> Table(const std::vector<uint32_t>& words)
{
    auto io = std::make_unique<MMFTest::CTestFile>();
    for (uint32_t w : words)
    {
        io->WriteUInt32BE(w);
    }
    io->SetPosition(0);
    return io;
}

struct SEnumerator
{
    // The default sttsCount of 0xFFFFFFFF derives the entry count as half the words, while an
    // explicit count may announce more entries than were written. The files are declared before
    // the enumerator, so they exist when it takes their pointers.
    SEnumerator(std::vector<uint32_t> stts, const std::vector<uint32_t>* stss, uint64_t start = 0,
                uint32_t target = 1000, uint32_t source = 1000, uint32_t sttsCount = 0xFFFFFFFF)
        : sttsFile(Table(stts)), stssFile(stss != nullptr ? Table(*stss) : nullptr),
          enumerator(start, target, source, sttsCount != 0xFFFFFFFF ? sttsCount : uint32_t(stts.size() / 2),
                     sttsFile.get(), stss != nullptr ? uint32_t(stss->size()) : 0, stssFile.get())
    {
    }
    std::unique_ptr<MMFTest::CTestFile> sttsFile;
    std::unique_ptr<MMFTest::CTestFile> stssFile;
    CBaseMediaEnumerateSamples enumerator;
};

using Steps = std::vector<std::pair<uint32_t, uint64_t>>;  // answer and time, per call

// Out is reset before each call, so every recorded time is what that call wrote.
Steps Walk(CBaseMediaEnumerateSamples& e, const std::vector<uint64_t>& after)
{
    Steps steps;
    uint64_t out = 0;
    steps.push_back({e.GetFirstSampleTime(out), out});
    for (uint64_t t : after)
    {
        out = 0;
        steps.push_back({e.GetNextSampleTimeAfter(t, out), out});
    }
    return steps;
}

TEST(EnumerateSamplesTest, TimesAndEnds)
{
    std::vector<uint32_t> sync{1, 4, 9};
    std::vector<uint32_t> backwards{1, 4, 2, 9};
    // E.g. "samples" starts at 5 and gives samples at 5, 15 and 25. The empty entry adds none,
    // then come 35 and 55. After 55 the answer is 58 with 55 kept, and the end is 55 + 20 = 75.
    struct Case
    {
        const char* name;
        std::vector<uint32_t> stts;
        const std::vector<uint32_t>* stss;
        uint64_t start;
        uint32_t target, source;
        std::vector<uint64_t> after;
        Steps expected;
        uint64_t end;
    } cases[] = {
        {"samples", {3, 10, 0, 99, 2, 20}, nullptr, 5, 1000, 1000, {5, 15, 25, 35, 55},
         {{0, 5}, {0, 15}, {0, 25}, {0, 35}, {0, 55}, {58, 55}}, 75},
        {"a later time skips samples", {3, 10, 2, 20}, nullptr, 0, 1000, 1000, {12, 100}, {{0, 0}, {0, 20}, {58, 50}}, 70},
        {"converted, half up", {2, 3003}, nullptr, 0, 1000, 90000, {0}, {{0, 0}, {0, 33}}, 67},
        {"source scale 0 is not converted", {2, 3003}, nullptr, 0, 1000, 0, {0}, {{0, 0}, {0, 3003}}, 6006},
        {"sync samples", {10, 10}, &sync, 0, 1000, 1000, {0, 30, 80}, {{0, 0}, {0, 30}, {0, 80}, {58, 80}}, 100},
        {"a sync number going back is passed over", {10, 10}, &backwards, 0, 1000, 1000, {0, 30},
         {{0, 0}, {0, 30}, {0, 80}}, 100},
        {"entry of 2^32 - 1 samples of delta 0", {0xFFFFFFFF, 0, 2, 7}, nullptr, 0, 1000, 1000, {0, 7},
         {{0, 0}, {0, 7}, {58, 7}}, 14},
        {"far into a long entry", {1000000000, 10}, nullptr, 0, 1000, 1000, {35, 9999999999ull},
         {{0, 0}, {0, 40}, {58, 9999999990ull}}, 10000000000ull},
    };
    // E.g. "converted, half up": a delta of 3003 in scale 90000 is 33.37 ms, giving 33, and the
    // end of 6006 is 66.73 ms, giving 67. With source scale 0 the times stay in source units.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SEnumerator e(c.stts, c.stss, c.start, c.target, c.source);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.expected, Walk(e.enumerator, c.after));
        // One second bounds each walk, so an entry of 2^32 - 1 or 10^9 samples must be skipped
        // through, not stepped.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        // A fresh enumerator is used, so the walk's position cannot affect the end time.
        SEnumerator fresh(c.stts, c.stss, c.start, c.target, c.source);
        uint64_t end = 0;
        EXPECT_EQ(0u, fresh.enumerator.GetEndTime(end));
        EXPECT_EQ(c.end, end);
    }
}

TEST(EnumerateSamplesTest, EmptyAndFailedTables)
{
    std::vector<uint32_t> noSync;
    uint64_t out = 0;
    // No entries, an empty sync table or only zero-count entries all answer 59 for the first time
    // and, where checked, the end time.
    SEnumerator empty({}, nullptr);
    EXPECT_EQ(59u, empty.enumerator.GetFirstSampleTime(out));
    EXPECT_EQ(59u, empty.enumerator.GetEndTime(out));
    SEnumerator emptySync({1, 10}, &noSync);
    EXPECT_EQ(59u, emptySync.enumerator.GetFirstSampleTime(out));
    SEnumerator onlyEmptyEntries({0, 10, 0, 20}, nullptr);
    EXPECT_EQ(59u, onlyEmptyEntries.enumerator.GetFirstSampleTime(out));

    // Three entries announced, one there: the read fails and stays failed.
    SEnumerator cut({2, 10}, nullptr, 0, 1000, 1000, 3);
    EXPECT_EQ(0u, cut.enumerator.GetFirstSampleTime(out));
    // The written entry holds samples at 0 and 10, so the step after 0 needs no further read; the
    // step after 10 reaches for the missing second entry.
    EXPECT_EQ(0u, cut.enumerator.GetNextSampleTimeAfter(0, out));
    EXPECT_EQ(29u, cut.enumerator.GetNextSampleTimeAfter(10, out));
    EXPECT_EQ(29u, cut.enumerator.GetFirstSampleTime(out));
    EXPECT_EQ(29u, cut.enumerator.GetEndTime(out));

    std::vector<uint32_t> shortSync{3, 5};
    SEnumerator cutSync({10, 10}, &shortSync);
    // Cutting the sync file to 6 bytes keeps the first number, 3, whole. Sample 3 is at 20, and
    // reading the cut second number answers 29, which then sticks.
    cutSync.stssFile->SetSize(6);
    EXPECT_EQ(0u, cutSync.enumerator.GetFirstSampleTime(out));
    EXPECT_EQ(20u, out);
    EXPECT_EQ(29u, cutSync.enumerator.GetNextSampleTimeAfter(20, out));
    EXPECT_EQ(29u, cutSync.enumerator.GetNextSampleTimeAfter(0, out));

    EXPECT_TRUE(empty.enumerator.IsKindOf(5));
    EXPECT_TRUE(empty.enumerator.IsKindOf(0));
    EXPECT_FALSE(empty.enumerator.IsKindOf(8));
    EXPECT_EQ(50u, empty.enumerator.GetObjectType());
}

// Skipping within entries answers as stepping sample by sample would.
TEST(EnumerateSamplesTest, SkippingAgreesWithStepping)
{
    // The fixed seed makes failures repeat. Each round builds 1 to 4 entries of 0 to 4 samples,
    // about a third with delta 0, plus every sample's reference time.
    std::mt19937 random(40);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<uint32_t> stts;
        std::vector<uint64_t> times;  // every sample's running time
        uint64_t running = 0;
        const int entries = 1 + random() % 4;
        for (int i = 0; i < entries; ++i)
        {
            const uint32_t count = random() % 5;
            const uint32_t delta = random() % 3 == 0 ? 0 : random() % 50;
            stts.push_back(count);
            stts.push_back(delta);
            for (uint32_t k = 0; k < count; ++k, running += delta)
            {
                times.push_back(running);
            }
        }
        const uint32_t target = random() % 2 == 0 ? 1000 : 90000;
        // Half-up conversion to a 90000 target; e.g. 7 ms gives (630000 + 500) / 1000 = 630.
        auto convert = [&](uint64_t t) { return target == 1000 ? t : (t * 90000 + 500) / 1000; };
        SEnumerator e(stts, nullptr, 0, target, 1000);
        uint64_t out = 0;
        if (times.empty())
        {
            EXPECT_EQ(59u, e.enumerator.GetFirstSampleTime(out));
            continue;
        }
        ASSERT_EQ(0u, e.enumerator.GetFirstSampleTime(out));
        size_t current = 0;
        for (int step = 0; step < 6; ++step)
        {
            // A random point between 0 and the converted total duration.
            const uint64_t after = convert(running) * (random() % 100) / 100;
            // The reference answer is the first sample after the current one whose converted time
            // is later than the point, so at least one sample is always passed.
            size_t expected = current + 1;
            while (expected < times.size() && convert(times[expected]) <= after)
            {
                ++expected;
            }
            const uint32_t answer = e.enumerator.GetNextSampleTimeAfter(after, out);
            if (expected >= times.size())
            {
                // Past the end the last sample reached is the one given.
                ASSERT_EQ(58u, answer) << round;
                // Either the last sample lies at or before the point, or the walk already stood on
                // the last sample.
                EXPECT_EQ(convert(times.back()) <= after || current + 1 >= times.size(), true);
                break;
            }
            ASSERT_EQ(0u, answer) << round;
            ASSERT_EQ(convert(times[expected]), out) << round;
            current = expected;
        }
    }
}

} // namespace

// Skipping to the last sample at or before a time, then walking on: the same
// samples as stepping would give, across entries and through an entry of
// 2^32 - 1 samples at once.
TEST(EnumerateSamplesTest, SkipsToTheLastSampleUpToATime)
{
    // E.g. with samples at 0, 10, 20, 30 and 50, skipping up to 25 lands on 20, then steps give 30
    // and 50. In the converted case one tick at 90000 is 1/90 ms, so about 90 samples share each
    // millisecond, yet the next step still reaches 10001.
    struct Case
    {
        const char* name;
        std::vector<uint32_t> stts;
        uint32_t target, source;
        uint64_t upTo;
        uint64_t skipped;  // the time skipped to
        Steps next;        // GetNextSampleTimeAfter(skipped), then past the end
    } cases[] = {
        {"within the first entry", {3, 10, 0, 99, 2, 20}, 1000, 1000, 25, 20, {{0, 30}, {0, 50}}},
        {"into a later entry", {3, 10, 0, 99, 2, 20}, 1000, 1000, 30, 30, {{0, 50}, {58, 50}}},
        {"past the last sample", {3, 10, 2, 20}, 1000, 1000, 1000, 50, {{58, 50}, {58, 50}}},
        {"the next one already past: stays", {3, 10}, 1000, 1000, 5, 0, {{0, 10}, {0, 20}}},
        {"2^32 - 1 samples of one tick", {0xFFFFFFFF, 1}, 1000, 1000, 4000000000u, 4000000000u,
         {{0, 4000000001u}, {0, 4000000002u}}},
        {"converted, several samples a millisecond", {0xFFFFFFFF, 1}, 1000, 90000, 10000, 10000,
         {{0, 10001}, {0, 10002}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SEnumerator e(c.stts, nullptr, 0, c.target, c.source);
        uint64_t out = 1;
        ASSERT_EQ(0u, e.enumerator.GetFirstSampleTime(out));
        ASSERT_EQ(0u, e.enumerator.SkipSamplesUpTo(c.upTo, out));
        EXPECT_EQ(c.skipped, out);
        Steps steps;
        uint64_t last = out;
        for (size_t i = 0; i < c.next.size(); ++i)
        {
            steps.push_back({e.enumerator.GetNextSampleTimeAfter(last, out), out});
            last = out;
        }
        EXPECT_EQ(c.next, steps);
    }
    // With a sync sample table the walk goes from sync sample to sync sample.
    const std::vector<uint32_t> sync{1, 4};
    SEnumerator synced({10, 10}, &sync, 0, 1000, 1000);
    uint64_t out = 0;
    ASSERT_EQ(0u, synced.enumerator.GetFirstSampleTime(out));
    // With a sync table present the skip is refused with 29.
    EXPECT_EQ(29u, synced.enumerator.SkipSamplesUpTo(50, out));
}

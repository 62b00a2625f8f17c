/*
 * Checks the byte-range helpers. IsRangeSatisfiable decides, by range kind, whether one range
 * touches a resource of a given size. PlanByteRanges turns a request's ranges into the whole
 * resource, an unsatisfiable answer or at most kMaxByteRangeParts spans. The plan test prints each
 * outcome as one short string, so a single column can state merging, ordering, capping and
 * fallback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Library/MPEGDASH/HttpRange.h"

TEST(HttpRange, SatisfiableByKind)
{
    struct Case
    {
        SHttpRange range;
        uint64_t size;
        bool satisfiable;
    };
    // Kind 3 is first-last: it fails when first reaches the size or passes last, but a last past
    // the end is allowed. Kind 1 needs only first below the size. Kind 2 keeps its length in last,
    // and a length of 0 fails. Kind 0 never succeeds.
    const Case cases[] = {
        {{3, 0, 99}, 100, true},   {{3, 100, 199}, 100, false}, {{3, 50, 49}, 100, false},
        {{3, 99, 500}, 100, true}, {{1, 99, 0}, 100, true},     {{1, 100, 0}, 100, false},
        {{2, 0, 50}, 10, true},    {{2, 0, 0}, 10, false},      {{0, 0, 0}, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.satisfiable, IsRangeSatisfiable(c.range, c.size))
            << c.range.kind << " " << c.range.first << "-" << c.range.last << " of " << c.size;
}

// The parts of an answer to a set of ranges over 1000 bytes: "W" stands for
// the whole resource (200), "U" for 416, else the parts as "first-last".
TEST(HttpRange, PlanMergesCapsAndFallsBackToWhole)
{
    // The kind values match the satisfiability table above: 3 is first-last, 1 is first onward and
    // 2 is a suffix whose length sits in last.
    const uint32_t kSome = 3, kFrom = 1, kSuffix = 2;
    struct Case
    {
        const char* name;
        std::vector<SHttpRange> ranges;
        std::string plan;
    };
    // Two thousand "0-" ranges would merge into one span. The summed request of 2000000 bytes
    // passes the 1000-byte size, so the whole resource is sent, as in the two-range case.
    std::vector<SHttpRange> manyOverlapping(2000, SHttpRange{kFrom, 0, 0});
    std::vector<SHttpRange> manyDisjoint, capDisjoint, mergedToCap;
    // These are one-byte parts at even offsets, so no two are adjacent and none merge. Their count
    // passes the cap, which forces the whole-resource answer.
    for (uint32_t i = 0; i < 100; i++)
        manyDisjoint.push_back({kSome, i * 2, i * 2});
    // Exactly the cap of 5-byte parts, 10 apart. The 5-byte gaps keep all of them separate.
    for (uint32_t i = 0; i < kMaxByteRangeParts; i++)
        capDisjoint.push_back({kSome, i * 10, i * 10 + 4});
    // Adding 0-9 merges 0-4 and 10-14 into 0-14. The expected plan therefore starts there and
    // lists the parts from i = 2 on.
    std::string capPlan, mergedPlan = "0-14";
    for (uint32_t i = 0; i < kMaxByteRangeParts; i++) {
        capPlan += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4);
        if (i >= 2)
            mergedPlan += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4);
    }
    std::vector<SHttpRange> overCap = capDisjoint;
    // 990-999 lies past every capped part, so it stays separate and makes one part too many.
    overCap.push_back({kSome, 990, 999});
    // 0-9 joins the first two parts into 0-14; one more part fits again.
    mergedToCap = capDisjoint;
    mergedToCap.push_back({kSome, 0, 9});
    mergedToCap.push_back({kSome, 990, 999});
    mergedPlan += ",990-999";
    // Disjoint parts keep the request order, but once any merge happens the result comes out
    // sorted. Requests summing exactly to the size, 500 + 500, still get parts.
    const Case cases[] = {
        {"single stays", {{kSome, 10, 19}}, "10-19"},
        {"single whole range", {{kFrom, 0, 0}}, "0-999"},
        {"suffix longer than the resource", {{kSuffix, 0, 5000}}, "0-999"},
        {"disjoint keep request order", {{kSome, 500, 509}, {kSome, 0, 9}}, "500-509,0-9"},
        {"overlap merged", {{kSome, 0, 99}, {kSome, 50, 149}}, "0-149"},
        {"adjacent merged", {{kSome, 100, 199}, {kSome, 0, 99}}, "0-199"},
        {"a merge sorts the parts", {{kSome, 900, 909}, {kSome, 0, 9}, {kSome, 5, 14}}, "0-14,900-909"},
        {"bridge joins three", {{kSome, 0, 9}, {kSome, 20, 29}, {kSome, 10, 19}}, "0-29"},
        {"contained part", {{kSome, 0, 99}, {kSome, 10, 19}}, "0-99"},
        {"unsatisfiable skipped", {{kSome, 0, 9}, {kFrom, 1000, 0}, {kSome, 20, 29}}, "0-9,20-29"},
        {"none satisfiable", {{kFrom, 1000, 0}, {kSome, 5, 4}}, "U"},
        {"sum above the size", {{kFrom, 0, 0}, {kFrom, 0, 0}}, "W"},
        {"sum just at the size", {{kSome, 0, 499}, {kSome, 500, 999}}, "0-999"},
        {"2000 overlapping parts", manyOverlapping, "W"},
        {"too many parts", manyDisjoint, "W"},
        {"parts at the cap", capDisjoint, capPlan},
        {"one part over the cap", overCap, "W"},
        {"a merge brings parts back under the cap", mergedToCap, mergedPlan},
    };
    for (const Case& c : cases) {
        SByteSpan spans[kMaxByteRangeParts];
        // Count starts at 99, so the zero check on whole and unsatisfiable plans proves
        // PlanByteRanges writes it.
        uint32_t count = 99;
        const EByteRangePlan plan =
            PlanByteRanges(c.ranges.data(), static_cast<uint32_t>(c.ranges.size()), 1000, spans, count);
        std::string got = plan == BYTE_RANGES_WHOLE ? "W" : plan == BYTE_RANGES_UNSATISFIABLE ? "U" : "";
        if (plan == BYTE_RANGES_PARTS)
            for (uint32_t i = 0; i < count; i++)
                got += (i ? "," : "") + std::to_string(spans[i].first) + "-" + std::to_string(spans[i].last);
        else
            EXPECT_EQ(0u, count) << c.name;
        EXPECT_EQ(c.plan, got) << c.name;
    }
}

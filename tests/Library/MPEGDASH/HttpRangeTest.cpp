#include <gtest/gtest.h>

#include "Library/MPEGDASH/HttpRange.h"

TEST(HttpRange, SatisfiableByKind)
{
    struct Case
    {
        SHttpRange range;
        uint64_t size;
        bool satisfiable;
    };
    const Case cases[] = {
        {{3, 0, 99}, 100, true},   {{3, 100, 199}, 100, false}, {{3, 50, 49}, 100, false},
        {{3, 99, 500}, 100, true}, {{1, 99, 0}, 100, true},     {{1, 100, 0}, 100, false},
        {{2, 0, 50}, 10, true},    {{2, 0, 0}, 10, false},      {{0, 0, 0}, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.satisfiable, IsRangeSatisfiable(c.range, c.size))
            << c.range.kind << " " << c.range.first << "-" << c.range.last << " of " << c.size;
}

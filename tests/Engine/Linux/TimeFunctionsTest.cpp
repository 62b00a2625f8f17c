/*
 * Tests the time helpers: millisecond arithmetic, day counts before a year, and conversion from
 * epoch milliseconds to a calendar date. It also checks that the wall-clock, date and monotonic
 * readings agree.
 */
#include "Engine/Linux/TimeFunctions.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeFunctionsTest, ArithmeticAndConversions) {
    EXPECT_EQ(static_cast<int64_t>(TimeDiffMs(5, 7)), -2);
    EXPECT_EQ(TimeAddMs(5, 7), 12u);
    // Years 1 through 2000 take 2000 * 365 + 485 leap days = 730485 days.
    EXPECT_EQ(DaysBeforeYear(2001), 730485u);
    EXPECT_EQ(DaysBeforeYear(1), 0u);
    struct Case {
        uint64_t ms;
        SDateTime expected;
    } cases[] = {
        {86400123, {1970, 1, 2, 0, 0, 0, 123}},
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {951782400999ULL, {2000, 2, 29, 0, 0, 0, 999}},  // leap day
    };
    for (const Case& c : cases) {
        SDateTime d;
        MsToDateTime(d, c.ms);
        EXPECT_EQ(d.m_year, c.expected.m_year) << c.ms;
        EXPECT_EQ(d.m_month, c.expected.m_month) << c.ms;
        EXPECT_EQ(d.m_day, c.expected.m_day) << c.ms;
        EXPECT_EQ(d.m_hour, c.expected.m_hour) << c.ms;
        EXPECT_EQ(d.m_minute, c.expected.m_minute) << c.ms;
        EXPECT_EQ(d.m_second, c.expected.m_second) << c.ms;
        EXPECT_EQ(d.m_millisecond, c.expected.m_millisecond) << c.ms;
    }
}

TEST(TimeFunctionsTest, ClocksAgreeWithTheDate) {
    uint64_t before = GetTimeMs();
    SDateTime now;
    GetCurrentDateTime(now);
    uint64_t after = GetTimeMs();
    SDateTime low, high;
    MsToDateTime(low, before);
    MsToDateTime(high, after);
    EXPECT_GE(now.m_year, low.m_year);
    EXPECT_LE(now.m_year, high.m_year);
    EXPECT_GE(now.m_year, 2020u);
    uint64_t m1 = GetMonotonicTimeMs();
    SleepMs(2);
    uint64_t m2 = GetMonotonicTimeMs();
    // A 2 ms sleep must advance the monotonic clock by at least 2 ms.
    EXPECT_GE(m2 - m1, 2u);
}

}  // namespace

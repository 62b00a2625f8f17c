/*
 * Checks RoundHalfUp against a table in which the ties go to the even neighbour, so 2.5 gives 2
 * and -1.5 gives -2.
 */
#include "Library/Util/MediaUtils.h"

#include <gtest/gtest.h>

TEST(MediaUtilsTest, RoundHalfUp)
{
    const struct
    {
        double x;
        double expected;
    } cases[] = {{2.5, 2}, {-1.5, -2}, {2.51, 3}, {2.6, 3}, {2.0, 2}, {-1.4, -1}, {-1.6, -2}, {0.0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, RoundHalfUp(c.x)) << c.x;
}

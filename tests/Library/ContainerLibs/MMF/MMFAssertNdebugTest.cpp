// The library's standard assertion must survive a build with NDEBUG (the
// daemon's RelWithDebInfo): this file is compiled with it.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <gtest/gtest.h>

#include "Library/ContainerLibs/MMF/MMFAssert.h"

TEST(MMFFatalStopTest, StandardAssertionAbortsAlsoWithNdebug)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    int index = 3, count = 2;
    EXPECT_DEATH(MMF_ASSERT(index < count), "Assertion `index < count' failed");
}

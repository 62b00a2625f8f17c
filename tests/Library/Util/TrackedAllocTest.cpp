/*
 * Checks that each tracked allocation wrapper returns 1, that a zero-size request sets the pointer
 * to null, and that freeing null also returns 1.
 */
#include "Library/Util/TrackedAlloc.h"

#include <gtest/gtest.h>

TEST(ContainerLibraryTest, TrackedAllocationWrappers)
{
    // The pointer starts non-null, so the next checks show that a zero-size request writes null
    // into it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(1, TrackedAlloc(0, &p, __FILE__, __LINE__));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, TrackedAllocObject(24, &p, 0, __FILE__, __LINE__));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, TrackedFree(p, __FILE__, __LINE__));
    EXPECT_EQ(1, TrackedFree(nullptr, __FILE__, __LINE__));
}

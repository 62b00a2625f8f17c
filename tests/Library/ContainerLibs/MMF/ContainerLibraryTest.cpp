#include "Library/ContainerLibs/MMF/ContainerLibrary.h"

#include <gtest/gtest.h>

TEST(ContainerLibraryTest, StartsAndStops)
{
    int context = 0;
    EXPECT_EQ(1, InitContainerLibrary(&context));
    EXPECT_EQ(&context, ContainerLibraryContext());
    ShutdownContainerLibrary();
    EXPECT_EQ(nullptr, ContainerLibraryContext());
    ShutdownContainerLibrary();  // a second stop is harmless
}

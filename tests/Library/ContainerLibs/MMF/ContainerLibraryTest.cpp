/*
 * Tests starting and stopping the container library. Starting records the given context and
 * registers two custom boxes and a track-select callback with the API instance. Stopping clears
 * the context again, and a start-up that fails an allocation leaves neither an API instance nor a
 * context behind.
 */
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CCustomBoxConfigurations.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "MMFTestSupport.h"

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

TEST(ContainerLibraryTest, RegistersTheServersTwoBoxes)
{
    int context = 0;
    ASSERT_EQ(1, InitContainerLibrary(&context));
    MMF::IsoBaseMediaObjects::CCustomBoxConfigurations& boxes = *MMFApiGetInstance()->GetCustomBoxConfigurations();
    ASSERT_EQ(2u, boxes.GetCount());
    EXPECT_EQ(39u, boxes[0].positionId);
    EXPECT_EQ(20u, boxes[0].bufferSize);
    EXPECT_EQ(40u, boxes[1].positionId);
    EXPECT_EQ(28u, boxes[1].bufferSize);
    ASSERT_NE(nullptr, boxes.GetTrackSelectCallback());
    ShutdownContainerLibrary();
}

// Every allocation of the start-up may fail, the additions of the two boxes
// among them: the start-up answers 0 with the library stopped and nothing
// left allocated.
TEST(ContainerLibraryTest, FailedStartUpStopsTheLibrary)
{
    // The walk over the bare API start-up sets the baseline that the walk with the boxes must
    // exceed. A round whose start succeeded is undone, so the next round begins from a stopped
    // API.
    const uint32_t libraryOnly = MMFTest::WalkAllocationFailures([](MMFTest::CFailingAllocations& hook) {
        hook.Arm();
        if (MMFApiInitialize() == 0)
        {
            MMFApiDeinitialize();
        }
    });
    const uint32_t withBoxes = MMFTest::WalkAllocationFailures([](MMFTest::CFailingAllocations& hook) {
        int context = 0;
        hook.Arm();
        const int started = InitContainerLibrary(&context);
        // A start-up answers 1 exactly when none of the armed allocations failed.
        EXPECT_EQ(started == 1, !hook.Failed());
        if (started == 1)
        {
            EXPECT_EQ(2u, MMFApiGetInstance()->GetCustomBoxConfigurations()->GetCount());
            ShutdownContainerLibrary();
        }
        else
        {
            // After a failed start neither the API instance nor the library context remains.
            EXPECT_EQ(nullptr, MMFApiGetInstance());
            EXPECT_EQ(nullptr, ContainerLibraryContext());
        }
    });
    EXPECT_GT(withBoxes, libraryOnly);  // the additions failed too
}

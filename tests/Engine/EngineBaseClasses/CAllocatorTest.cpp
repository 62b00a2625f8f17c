/*
 * Checks reference counting on a CAllocator subclass whose overrides are stubs and whose
 * destructor counts into g_destroyed. A fresh allocator holds one reference, AddRef and Release
 * return the new count, and the release that reaches zero destroys the object once, whether it was
 * built with new or TrackedConstruct.
 */
#include "Engine/EngineBaseClasses/CAllocator.h"

#include <gtest/gtest.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

int g_destroyed = 0;

class CountingAllocator : public CAllocator {
public:
    ~CountingAllocator() override { ++g_destroyed; }
    int AllocChunk(uint32_t, void**, uint8_t**) override { return 0; }
    int AllocBuffer(uint32_t, CBuffer&) override { return 0; }
    void AddRefChunk(void*) override {}
    int WrapExternal(void*, BufferFreeFunction, uintptr_t, void**) override { return 0; }
    int AllocChunkFrom(void*, uint32_t, BufferFreeFunction, uintptr_t, CBuffer&) override { return 0; }
    void ReleaseChunk(void*) override {}
};

TEST(CAllocatorTest, LastReleaseDestroysExactlyOnce) {
    for (bool tracked : {false, true}) {
        g_destroyed = 0;
        CountingAllocator* a = tracked ? TrackedConstruct<CountingAllocator>(TAVO_HERE) : new CountingAllocator();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->GetRefCount(), 1);
        EXPECT_EQ(a->AddRef(), 2);
        EXPECT_EQ(a->Release(), 1);
        EXPECT_EQ(g_destroyed, 0);
        EXPECT_EQ(a->Release(), 0);
        EXPECT_EQ(g_destroyed, 1);
    }
}

}  // namespace

#include "Engine/MemoryManagement/Allocators/CLinearAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

class LinearTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(CreateSmallBlocksAllocator(), 0); }
    void TearDown() override { DestroySmallBlocksAllocator(); }
};

TEST_F(LinearTest, SmallRequestsShareABlock) {
    CLinearAllocator arena;
    arena.Init(g_smallBlocksAllocator);
    uint8_t* a = static_cast<uint8_t*>(arena.Alloc(5, false));
    uint8_t* b = static_cast<uint8_t*>(arena.Alloc(3, false));
    EXPECT_EQ(b, a + 5);
    uint8_t* c = static_cast<uint8_t*>(arena.Alloc(16, true));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
    EXPECT_EQ(c, a + 8);
    EXPECT_EQ(g_smallBlocksAllocator->GetParentCount(), 1u);
    // Fill the rest of the block exactly; the next request opens a new one.
    uint32_t left = arena.GetUsableBlockSize() - 24;
    uint8_t* d = static_cast<uint8_t*>(arena.Alloc(left, false));
    EXPECT_EQ(d, c + 16);
    memset(d, 1, left);
    uint8_t* e = static_cast<uint8_t*>(arena.Alloc(1, false));
    EXPECT_TRUE(e < a || e > d + left);
    arena.Reset();
    EXPECT_EQ(g_smallBlocksAllocator->GetParentCount(), 0u);
}

TEST_F(LinearTest, LargeRequestsGetTheirOwnMemory) {
    CLinearAllocator arena;
    arena.Init(g_smallBlocksAllocator);
    for (uint32_t size : {arena.GetUsableBlockSize() + 1, 100000u}) {
        uint8_t* big = static_cast<uint8_t*>(arena.Alloc(size, false));
        ASSERT_NE(big, nullptr);
        memset(big, 2, size);
    }
    // An aligned request needs its reserve: the whole block size is large.
    EXPECT_NE(arena.Alloc(arena.GetUsableBlockSize(), true), nullptr);
    arena.Reset();  // the sanitizer build sees anything left behind
    EXPECT_EQ(g_smallBlocksAllocator->GetParentCount(), 0u);
    void* p = arena.Alloc(10, true);
    EXPECT_NE(p, nullptr);
}  // the destructor frees the last block

}  // namespace

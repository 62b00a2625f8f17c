/*
 * Checks the global small-block allocators, made fresh for each test: their usable block sizes and
 * blocks per parent, that a new parent is opened only once the current ones are full, that an
 * emptied parent is given back at once, which freed block is handed out next, and that list
 * element storage draws its blocks from the same allocator and returns them to it. Each test gives
 * back every block it took, so the parent count ends at 0.
 */
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

class SmallBlocksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(CreateSmallBlocksAllocator(), 0); }
    void TearDown() override { DestroySmallBlocksAllocator(); }
};

TEST_F(SmallBlocksTest, GlobalsHaveTheirGeometry) {
    // 4072 usable bytes per block and 16 blocks per parent here; the large allocator has 65504 and
    // 8.
    EXPECT_EQ(DataBlockSize(g_smallBlocksAllocator), 4072u);
    EXPECT_EQ(g_smallBlocksAllocator->GetCount(), 16u);
    EXPECT_EQ(DataBlockSize(g_smallBlocksAllocatorLarge), 65504u);
    EXPECT_EQ(g_smallBlocksAllocatorLarge->GetCount(), 8u);
    uint32_t size = 0;
    void* b = g_smallBlocksAllocatorLarge->AllocBlock(&size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 65504u);
    memset(b, 0x5A, size);  // the whole usable part is ours
    g_smallBlocksAllocatorLarge->FreeBlock(b);
}

TEST_F(SmallBlocksTest, ParentsFillUpDrainAndReuseInOrder) {
    CSmallBlocksAllocator& a = *g_smallBlocksAllocator;
    std::vector<uint8_t*> blocks;
    // 16 blocks fill the first parent, so the 17th opens a second.
    for (int i = 0; i < 17; ++i) {
        blocks.push_back(static_cast<uint8_t*>(a.AllocBlock(nullptr)));
        memset(blocks.back(), i, 4072);
    }
    EXPECT_EQ(a.GetParentCount(), 2u);
    std::set<uint8_t*> unique(blocks.begin(), blocks.end());
    EXPECT_EQ(unique.size(), 17u);
    // Free two blocks of the first parent: A then B come back in that order.
    a.FreeBlock(blocks[3]);
    a.FreeBlock(blocks[9]);
    EXPECT_EQ(a.AllocBlock(nullptr), blocks[3]);
    EXPECT_EQ(a.AllocBlock(nullptr), blocks[9]);
    // Emptying the first parent gives it back at once.
    for (int i = 0; i < 16; ++i) a.FreeBlock(blocks[i]);
    EXPECT_EQ(a.GetParentCount(), 1u);
    // The next block comes from the remaining parent, next to block 16.
    uint8_t* next = static_cast<uint8_t*>(a.AllocBlock(nullptr));
    // Block 16 was the first of the second parent, and the next block follows it at a stride of
    // GetBlockSize.
    EXPECT_EQ(next, blocks[16] + a.GetBlockSize());
    EXPECT_EQ(a.GetParentCount(), 1u);
    a.FreeBlock(next);
    a.FreeBlock(blocks[16]);
    EXPECT_EQ(a.GetParentCount(), 0u);
}

TEST_F(SmallBlocksTest, FullestParentIsPreferred) {
    CSmallBlocksAllocator& a = *g_smallBlocksAllocator;
    std::vector<void*> blocks;
    for (int i = 0; i < 32; ++i) blocks.push_back(a.AllocBlock(nullptr));
    // Parent 1 keeps 2 in use, parent 2 keeps 10.
    for (int i = 2; i < 16; ++i) a.FreeBlock(blocks[i]);
    for (int i = 26; i < 32; ++i) a.FreeBlock(blocks[i]);
    void* b = a.AllocBlock(nullptr);
    // With parents holding 2 and 10 blocks, the request goes to the second, fuller one and gets
    // the first block freed there.
    EXPECT_EQ(b, blocks[26]);
    a.FreeBlock(b);
    for (int i : {0, 1}) a.FreeBlock(blocks[i]);
    for (int i = 16; i < 26; ++i) a.FreeBlock(blocks[i]);
    EXPECT_EQ(a.GetParentCount(), 0u);
}

TEST_F(SmallBlocksTest, ElementStorageDrawsAndReturnsSmallBlocks) {
    CSmallBlocksAllocator& a = *g_smallBlocksAllocator;
    CListElementsStorage storage(DataBlockSize(&a), a.GetAllocatorForListElementsStorage(), nullptr, 1024);
    ASSERT_EQ(storage.Init(112), 1);
    const uint32_t perBlock = storage.GetBlockElementsNumber();
    ASSERT_GT(perBlock, 0u);
    std::vector<void*> elements;
    for (uint32_t i = 0; i < perBlock * 20; ++i) {
        elements.push_back(storage.Alloc());
        ASSERT_NE(elements.back(), nullptr);
        memset(elements.back(), 0x77, 112);
    }
    EXPECT_EQ(a.GetParentCount(), 2u);  // 20 small blocks: 16 + 4
    for (void* e : elements) storage.Free(e, __FILE__, __LINE__);
    EXPECT_EQ(storage.GetUsedCount(), 0u);
    // Trimming with 0 gives back each idle block, after which no parent remains.
    storage.TrimIdleBlocks(0);
    EXPECT_EQ(a.GetParentCount(), 0u);
}

}  // namespace

// Pool queue entries come from the process-wide small-block allocator, which
// the server creates before its pool: tests that build a pool do the same.
#pragma once

#include <gtest/gtest.h>

#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"

class CPoolTestFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(CreateSmallBlocksAllocator(), 0); }
    void TearDown() override { DestroySmallBlocksAllocator(); }
};

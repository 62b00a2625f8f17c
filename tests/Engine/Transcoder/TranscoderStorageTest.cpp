// The manager's element storages: records built in place and counted while
// in use; blocks left without records are given back only once idle long
// enough.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Transcoder/TranscoderStorage.h"

namespace {

struct SRecord {
    std::string name;
    std::vector<int> values;
};

TEST(CTranscoderStorageTest, CountsAndTrimsIdleBlocks)
{
    CTranscoderStorage storage("m_test");
    ASSERT_TRUE(storage.Init(sizeof(SRecord), 4096));
    std::vector<SRecord*> records;
    for (int i = 0; i < 100; i++) {
        records.push_back(storage.New<SRecord>(SRecord{"record " + std::to_string(i), {i, i}}));
        ASSERT_NE(nullptr, records.back());
    }
    EXPECT_EQ(100u, storage.GetUsedCount());
    EXPECT_EQ("record 42", records[42]->name);
    for (SRecord* r : records)
        storage.Delete(r);
    storage.Delete(static_cast<SRecord*>(nullptr));
    EXPECT_EQ(0u, storage.GetUsedCount());
    const uint32_t free = storage.GetFreeBlockCount();
    EXPECT_GT(free, 1u);
    // Not idle for five minutes yet: kept.
    storage.Trim(300000);
    EXPECT_EQ(free, storage.GetFreeBlockCount());
    storage.Trim(0);
    EXPECT_EQ(0u, storage.GetFreeBlockCount());
    // It goes on afterwards.
    SRecord* again = storage.New<SRecord>();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1u, storage.GetUsedCount());
    storage.Delete(again);
}

}  // namespace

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

// Records that free themselves after their owner has gone: each goes back
// to the storage it came from, and the storage goes with the last of them
// (ASan: no use after free; LeakSanitizer: nothing left behind).
TEST(CTranscoderSharedStorageTest, OutlivesItsOwnerUntilTheLastRecordIsFreed)
{
    CTranscoderSharedStorage* storage = CTranscoderSharedStorage::Create("m_test", sizeof(SRecord), 4096);
    ASSERT_NE(nullptr, storage);
    std::vector<SRecord*> records;
    for (int i = 0; i < 100; i++) {
        records.push_back(storage->New<SRecord>(SRecord{"record " + std::to_string(i), {i}}));
        ASSERT_NE(nullptr, records.back());
    }
    EXPECT_EQ(100u, storage->GetUsedCount());
    for (size_t i = 1; i < records.size(); i++)
        storage->Delete(records[i]);
    EXPECT_EQ(1u, storage->GetUsedCount());
    // Idle blocks are trimmed as in the other storages.
    const uint32_t free = storage->GetFreeBlockCount();
    EXPECT_GT(free, 0u);
    storage->Trim(300000);
    EXPECT_EQ(free, storage->GetFreeBlockCount());
    storage->Trim(0);
    EXPECT_EQ(0u, storage->GetFreeBlockCount());
    // The owner goes first; the last record still goes back to the storage.
    storage->Release();
    EXPECT_EQ("record 0", records[0]->name);
    storage->Delete(records[0]);
}

}  // namespace

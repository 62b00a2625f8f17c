/*
 * Tests CServiceThread with heap-allocated SItem nodes. RunItem records each item's value under a
 * mutex, counts runs that overlap another, and deletes the item, so a posted node belongs to the
 * thread until it runs. One test posts 2000 items from another thread and checks that each runs
 * once, in posting order, with no overlap. The other checks that items posted after Stop wait
 * until Drain runs them.
 */
#include "Engine/Multitasking/CServiceThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct SItem {
    SListLink node;  // first member: the node is the item
    int value;
};

struct SContext {
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

void RunItem(void* context, SListLink* node) {
    auto* ctx = static_cast<SContext*>(context);
    auto* item = static_cast<SItem*>(node->m_data);
    // fetch_add returns the previous count, so a nonzero value means another run was already
    // inside.
    if (ctx->inside.fetch_add(1) != 0) ++ctx->overlaps;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->ran.push_back(item->value);
    }
    ctx->inside.fetch_sub(1);
    delete item;
}

SItem* NewItem(int value) {
    auto* item = new SItem();
    // m_data points back at the item so that RunItem can recover it from the node.
    item->node.m_data = item;
    item->value = value;
    return item;
}

}  // namespace

TEST(CServiceThreadTest, ItemsRunOneAtATimeInPostingOrder) {
    SContext ctx;
    CServiceThread thread(190, &RunItem, &ctx);
    ASSERT_EQ(thread.Start("CServer::serviceThread"), 1);
    const int kItems = 2000;
    std::thread poster([&] {
        for (int i = 0; i < kItems; ++i) thread.Post(&NewItem(i)->node);
    });
    poster.join();
    // Polls up to 10000 times at 1 ms, about 10 s. Stop runs either way, and a timeout shows up in
    // the size assertion.
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard<std::mutex> lock(ctx.mutex);
            if (ctx.ran.size() == kItems) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.Stop();
    ASSERT_EQ(ctx.ran.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(ctx.ran[static_cast<size_t>(i)], i);
    EXPECT_EQ(ctx.overlaps.load(), 0);
}

TEST(CServiceThreadTest, ItemsPostedAfterStopWaitForDrain) {
    SContext ctx;
    CServiceThread thread(190, &RunItem, &ctx);
    ASSERT_EQ(thread.Start("service"), 1);
    thread.Stop();
    thread.Post(&NewItem(1)->node);
    thread.Post(&NewItem(2)->node);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ctx.ran.empty());
    thread.Drain(nullptr);
    EXPECT_EQ(ctx.ran, (std::vector<int>{1, 2}));
}

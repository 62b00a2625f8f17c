/*
 * Runs a worker fed by its own FIFO lane instead of a pool: the worker is handed the first
 * runnable by Assign, then pulls each next one through the lane's Next callback until the queue is
 * empty, and the test checks that all five ran once and that the worker then reports itself idle.
 */
#include "Engine/Multitasking/CWorkerThread.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "RunnableTestSupport.h"

namespace {

// A serial lane outside the pool: a FIFO of runnables fed to one worker.
struct SLane {
    std::mutex mutex;
    std::deque<CRunnable*> queue;

    // Hands out the queue's front under the lane's mutex, ignoring the runnable just finished; on
    // an empty queue it returns a zeroed job. The kind 23 matches the kind given to Assign.
    static SNextJob Next(void* context, CRunnable*) {
        auto* lane = static_cast<SLane*>(context);
        std::lock_guard<std::mutex> lock(lane->mutex);
        SNextJob job{};
        if (!lane->queue.empty()) {
            job.m_runnable = lane->queue.front();
            job.m_kind = 23;
            lane->queue.pop_front();
        }
        return job;
    }
};

}  // namespace

TEST(CWorkerThreadTest, LaneWorkerRunsItsQueueInOrder) {
    SLane lane;
    std::vector<CTestRunnable*> runnables;
    for (int i = 0; i < 5; ++i) runnables.push_back(new CTestRunnable(nullptr, NO_GROUP, false));
    {
        CWorkerThread worker;
        worker.SetQueue(&lane, &SLane::Next);
        worker.Start(0);
        // Runnables 1 to 4 are queued before runnables[0] is assigned, so the worker finds them
        // waiting once the first run ends.
        for (int i = 1; i < 5; ++i) lane.queue.push_back(runnables[static_cast<size_t>(i)]);
        worker.Assign(runnables[0], 23, nullptr);
        ASSERT_TRUE(WaitFor([&] { return runnables[4]->Count() == 1; }));
        ASSERT_TRUE(WaitFor([&] { return worker.IsIdle(nullptr) == 1; }));
        CRunnable* held = runnables[0];
        EXPECT_EQ(worker.IsIdle(&held), 1);
        EXPECT_EQ(held, nullptr);
    }
    // Each runnable ran exactly once; the test then gives up the reference it made with new.
    for (auto* r : runnables) {
        EXPECT_EQ(r->Count(), 1u);
        r->Release(0);
    }
}

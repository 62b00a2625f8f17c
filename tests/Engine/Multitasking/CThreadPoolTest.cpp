#include "Engine/Multitasking/CThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestFixture.h"
#include "RunnableTestSupport.h"

class CThreadPoolTest : public CPoolTestFixture {};

namespace {

SEventData Data(uintptr_t w0, uintptr_t w1 = 0, SRunnableFdContext* context = nullptr) {
    SEventData data{};
    data.m_words[0] = w0;
    data.m_words[1] = w1;
    data.SetContext(context);
    return data;
}

void WaitIdle(CThreadPool& pool) {
    ASSERT_TRUE(WaitFor([&] { return pool.IsIdle() == 1 && pool.IsIdle() == 1; }));
}

std::vector<int> Kinds(const std::vector<SRecordedEvent>& events) {
    std::vector<int> kinds;
    for (const auto& e : events) kinds.push_back(e.m_kind);
    return kinds;
}

// Each runnable saw every producer's events (word 0: the producer, word 1:
// its sequence number) in that producer's order, never two runs at once;
// then it is released.
void ExpectPerProducerOrderAndRelease(const std::vector<CTestRunnable*>& runnables, size_t producers) {
    for (auto* r : runnables) {
        std::vector<uintptr_t> next(producers, 0);
        for (const auto& e : r->Events()) {
            ASSERT_EQ(e.m_word1, next[e.m_word0]);
            ++next[e.m_word0];
        }
        EXPECT_EQ(r->m_overlaps.load(), 0);
        r->Release(1);
    }
}

}  // namespace

TEST_F(CThreadPoolTest, EventsOfOneRunnableRunInPostingOrderNeverConcurrently) {
    CThreadPool pool(1, 4, 4, 4, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    const int kProducers = 4, kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                SEventData d = Data(static_cast<uintptr_t>(p), static_cast<uintptr_t>(i));
                r->Schedule(21, &d);
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(WaitFor([&] { return r->Count() == kProducers * kPerProducer; }));
    WaitIdle(pool);
    std::vector<uintptr_t> next(kProducers, 0);
    for (const auto& e : r->Events()) {
        ASSERT_TRUE(e.m_hadData);
        ASSERT_EQ(e.m_word1, next[e.m_word0]) << "producer " << e.m_word0;
        ++next[e.m_word0];
    }
    EXPECT_EQ(r->m_overlaps.load(), 0);
    r->Release(1);
}

TEST_F(CThreadPoolTest, ManyRunnablesManyProducersLoseNothing) {
    CThreadPool pool(2, 3, 3, 3, 8);
    ASSERT_EQ(pool.Init(), 1);
    std::atomic<int> destroyed{0};
    const int kRunnables = 16, kProducers = 4, kPerProducer = 300;
    std::vector<CTestRunnable*> runnables;
    for (int i = 0; i < kRunnables; ++i)
        runnables.push_back(new CTestRunnable(&pool, static_cast<uint32_t>(i % 4), true, &destroyed));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                for (auto* r : runnables) {
                    SEventData d = Data(static_cast<uintptr_t>(p), static_cast<uintptr_t>(i));
                    r->Schedule(23, &d);  // never coalesced nor limited
                }
        });
    }
    for (auto& t : producers) t.join();
    for (auto* r : runnables) ASSERT_TRUE(WaitFor([&] { return r->Count() == kProducers * kPerProducer; }));
    WaitIdle(pool);
    ExpectPerProducerOrderAndRelease(runnables, kProducers);
    EXPECT_EQ(destroyed.load(), kRunnables);
}

TEST_F(CThreadPoolTest, RunnableScheduledWhileRunningRunsAgainAfterwards) {
    CThreadPool pool(1, 2, 2, 2, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, OUTPUT_GROUP, false);
    std::atomic<int> runs{0};
    r->m_onRun = [&](CTestRunnable* self, int) {
        if (runs.fetch_add(1) < 3) self->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    };
    r->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    ASSERT_TRUE(WaitFor([&] { return r->Count() == 4; }));
    WaitIdle(pool);
    EXPECT_EQ(r->Count(), 4u);
    EXPECT_EQ(r->m_overlaps.load(), 0);
    r->Release(1);
}

TEST_F(CThreadPoolTest, DescriptorEventsAreCoalescedPerContextAndPerRunnable) {
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    struct SOwner : IRunnableFdContextOwner {
        void FreeRunnableFdContext(SRunnableFdContext*) override { ++freed; }
        int freed = 0;
    } owner;
    SRunnableFdContext context;
    context.Init(&owner);

    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    r->Close();
    SEventData start = Data(99);
    r->Schedule(23, &start);
    ASSERT_TRUE(r->WaitBlocked());

    SEventData fd = Data(7, 0, &context);
    r->Schedule(0, &fd);  // queued, context mark set
    r->Schedule(0, &fd);  // dropped
    r->Schedule(1, &fd);  // queued: other kind
    r->Schedule(2, nullptr);
    r->Schedule(2, nullptr);  // dropped: the runnable's own mark
    EXPECT_EQ(context.m_pending[0], 1);
    EXPECT_EQ(context.m_refCount, 3);  // one per queued entry
    r->Open();
    WaitIdle(pool);
    EXPECT_EQ(Kinds(r->Events()), (std::vector<int>{23, 0, 1, 2}));
    EXPECT_EQ(context.m_pending[0], 0);
    EXPECT_EQ(context.m_refCount, 1);

    // Once the entry has been taken a new readable event is accepted again.
    r->Schedule(0, &fd);
    ASSERT_TRUE(WaitFor([&] { return r->Count() == 5; }));
    WaitIdle(pool);
    r->Release(1);
    EXPECT_EQ(context.Release(), 0);
    EXPECT_EQ(owner.freed, 1);
}

TEST_F(CThreadPoolTest, EntryLimitDropsOnlyDescriptorEventsAndNotInOpenGroup) {
    struct Case {
        uint32_t group;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {INPUT_GROUP, {23, 21, 21, 21, RUNNABLE_EVENT_CLOSE}},
        {OPEN_GROUP, {23, 21, 21, 21, 1, RUNNABLE_EVENT_CLOSE}},
    };
    for (const Case& c : cases) {
        CThreadPool pool(1, 1, 1, 1, 2);
        ASSERT_EQ(pool.Init(), 1);
        auto* r = new CTestRunnable(&pool, c.group);
        r->Close();
        r->Schedule(23, nullptr);
        ASSERT_TRUE(r->WaitBlocked());
        for (int i = 0; i < 3; ++i) r->Schedule(21, nullptr);  // 3 entries > limit 2
        r->Schedule(1, nullptr);
        r->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        r->Open();
        ASSERT_TRUE(WaitFor([&] { return r->Count() == c.expected.size(); }));
        WaitIdle(pool);
        EXPECT_EQ(Kinds(r->Events()), c.expected) << "group " << c.group;
        r->Release(1);
    }
}

TEST_F(CThreadPoolTest, CloseAndEndAreNeverDroppedWhenEntriesRunOut) {
    CThreadPool pool(1, 1, 1, 1, 1000);
    ASSERT_EQ(pool.Init(), 1);
    pool.SetEntryStorageLimit(4);
    auto* r = new CTestRunnable(&pool, OUTPUT_GROUP);
    r->Close();
    r->Schedule(23, nullptr);
    ASSERT_TRUE(r->WaitBlocked());
    for (int i = 0; i < 4; ++i) r->Schedule(21, nullptr);  // the storage is now empty
    r->Schedule(0, nullptr);                                // descriptor event: dropped
    r->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    r->Schedule(RUNNABLE_EVENT_END, nullptr);
    r->Open();
    ASSERT_TRUE(WaitFor([&] { return r->Count() == 7; }));
    WaitIdle(pool);
    EXPECT_EQ(Kinds(r->Events()), (std::vector<int>{23, 21, 21, 21, 21, RUNNABLE_EVENT_CLOSE, RUNNABLE_EVENT_END}));
    EXPECT_EQ(pool.GetSpillCount(), 2);
    r->Release(1);
}

TEST_F(CThreadPoolTest, QueueEntriesComeFromTheSmallBlockAllocator) {
    DestroySmallBlocksAllocator();
    {
        CThreadPool bare(1, 1, 1, 1, 100);
        EXPECT_EQ(bare.Init(), 0);
    }
    ASSERT_NE(CreateSmallBlocksAllocator(), 0);
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    r->Close();
    r->Schedule(23, nullptr);
    ASSERT_TRUE(r->WaitBlocked());
    for (int i = 0; i < 3; ++i) r->Schedule(21, nullptr);
    EXPECT_EQ(g_smallBlocksAllocator->GetParentCount(), 1u);
    r->Open();
    ASSERT_TRUE(WaitFor([&] { return r->Count() == 4; }));
    WaitIdle(pool);
    pool.TrimQueueStorage(0, 0);
    EXPECT_EQ(g_smallBlocksAllocator->GetParentCount(), 0u);
    EXPECT_EQ(pool.GetSpillCount(), 0);
    r->Release(1);
}

TEST_F(CThreadPoolTest, ReleasingAQueuedRunnableRemovesItFromTheQueue) {
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    std::atomic<int> destroyed{0};
    auto* blocker = new CTestRunnable(&pool, OPEN_GROUP);
    auto* queued = new CTestRunnable(&pool, OPEN_GROUP, true, &destroyed);
    blocker->Close();
    blocker->Schedule(23, nullptr);
    ASSERT_TRUE(blocker->WaitBlocked());
    queued->Schedule(23, nullptr);
    EXPECT_EQ(queued->GetRefCount(), 2);
    queued->Release(1);
    EXPECT_EQ(destroyed.load(), 1);
    blocker->Open();
    WaitIdle(pool);
    EXPECT_EQ(blocker->Count(), 1u);
    blocker->Release(1);
}

TEST_F(CThreadPoolTest, EventsForAReleasedRunnableAreDropped) {
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    r->AddRef();
    r->Release(1);
    r->Schedule(23, nullptr);
    WaitIdle(pool);
    EXPECT_EQ(r->Count(), 0u);
    r->Release(0);
}

TEST_F(CThreadPoolTest, BalanceSetsGroupTargets) {
    CThreadPool pool(1, 16, 16, 16, 100);
    ASSERT_EQ(pool.Init(), 1);
    struct Case {
        int inputs, outputs, result, input, mux, output;
    };
    const Case cases[] = {
        {0, 0, 0, 16, 16, 16},
        {10, 0, 0, 16, 2, 2},
        {1, 1, 0, 6, 6, 6},
        {-1, 3, -1, 6, 6, 6},
        {1, 100, 0, 2, 2, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.Balance(c.inputs, c.outputs), c.result) << c.inputs << "," << c.outputs;
        EXPECT_EQ(pool.GetTargetThreads(INPUT_GROUP), c.input);
        EXPECT_EQ(pool.GetTargetThreads(MUX_GROUP), c.mux);
        EXPECT_EQ(pool.GetTargetThreads(OUTPUT_GROUP), c.output);
        EXPECT_EQ(pool.GetTargetThreads(OPEN_GROUP), 1);
    }
}

TEST_F(CThreadPoolTest, LoweredTargetRetiresWorkersFromTheTopAsTheyFinish) {
    CThreadPool pool(1, 4, 4, 4, 100);
    ASSERT_EQ(pool.Init(), 1);
    ASSERT_EQ(pool.Balance(10, 0), 0);  // output group target 2
    EXPECT_EQ(pool.GetCurrentThreads(OUTPUT_GROUP), 4);
    std::vector<CTestRunnable*> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(new CTestRunnable(&pool, OUTPUT_GROUP));
        busy.back()->Close();
        busy.back()->Schedule(23, nullptr);  // workers 0..3 in index order
        ASSERT_TRUE(busy.back()->WaitBlocked());
    }
    // Each worker keeps its job; the top ones retire when they finish.
    busy[3]->Open();
    ASSERT_TRUE(WaitFor([&] { return pool.GetCurrentThreads(OUTPUT_GROUP) == 3; }));
    busy[2]->Open();
    ASSERT_TRUE(WaitFor([&] { return pool.GetCurrentThreads(OUTPUT_GROUP) == 2; }));
    busy[0]->Open();
    busy[1]->Open();
    WaitIdle(pool);

    std::mutex namesMutex;
    std::set<std::string> names;
    std::vector<CTestRunnable*> runnables;
    for (int i = 0; i < 8; ++i) {
        runnables.push_back(new CTestRunnable(&pool, OUTPUT_GROUP));
        runnables.back()->m_onRun = [&](CTestRunnable*, int) {
            std::lock_guard<std::mutex> lock(namesMutex);
            names.insert(PalThreadGetName(nullptr));
        };
    }
    for (int round = 0; round < 50; ++round)
        for (auto* r : runnables) r->Schedule(23, nullptr);
    for (auto* r : runnables) ASSERT_TRUE(WaitFor([&] { return r->Count() == 50; }));
    WaitIdle(pool);
    for (const std::string& name : names) EXPECT_TRUE(name == "Tavo0" || name == "Tavo1") << name;
    for (auto* r : runnables) {
        EXPECT_EQ(r->m_overlaps.load(), 0);
        r->Release(1);
    }
    for (auto* r : busy) r->Release(1);
}

TEST_F(CThreadPoolTest, IsIdleReportsAJobRunSinceTheLastCall) {
    CThreadPool pool(1, 1, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    WaitIdle(pool);
    r->Schedule(23, nullptr);
    ASSERT_TRUE(WaitFor([&] { return r->Count() == 1; }));
    ASSERT_TRUE(WaitFor([&] {
        CRunnable* held = nullptr;
        (void)held;
        return r->GetRefCount() == 1;
    }));
    EXPECT_EQ(pool.IsIdle(), 0);
    EXPECT_TRUE(WaitFor([&] { return pool.IsIdle() == 1; }));
    r->Release(1);
}

// One event at a time, each posted only once the previous one has run, so
// that every post meets workers at another point of going idle: still
// watching for work, going to sleep, or asleep. A wake lost at any of these
// points leaves the event unrun and the wait below fails.
TEST_F(CThreadPoolTest, PingPongEventsAreNeverStrandedByAnIdleWorker) {
    struct Case {
        int workers;
        int runnables;
        int pauseEveryN;  // sleep 1 ms before every Nth post (0 = never), so workers fall asleep
    } cases[] = {{1, 1, 0}, {4, 1, 0}, {4, 8, 0}, {4, 8, 7}, {2, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.runnables) + " runnables");
        CThreadPool pool(1, c.workers, 1, 1, 100);
        ASSERT_EQ(pool.Init(), 1);
        std::vector<CTestRunnable*> runnables;
        for (int i = 0; i < c.runnables; ++i) runnables.push_back(new CTestRunnable(&pool, INPUT_GROUP));
        const int kRounds = 2000;
        for (int i = 0; i < kRounds; ++i) {
            CTestRunnable* r = runnables[static_cast<size_t>(i % c.runnables)];
            size_t before = r->Count();
            if (c.pauseEveryN != 0 && i % c.pauseEveryN == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SEventData d = Data(static_cast<uintptr_t>(i));
            r->Schedule(22, &d);
            ASSERT_TRUE(r->WaitCount(before + 1)) << "event " << i << " was not run";
            EXPECT_EQ(before + 1, r->Count()) << "event " << i;
        }
        WaitIdle(pool);
        for (CTestRunnable* r : runnables) {
            EXPECT_EQ(r->m_overlaps.load(), 0);
            r->Release(1);
        }
    }
}

namespace {

// A runnable whose own Schedule posts another kind: ScheduleEach must go
// through it.
class CRedirectingRunnable : public CTestRunnable {
public:
    using CTestRunnable::CTestRunnable;
    CResult Schedule(int, const SEventData* data) override {
        ++m_calls;
        return CTestRunnable::Schedule(24, data);
    }
    std::atomic<int> m_calls{0};
};

}  // namespace

// One producer handing events to many runnables at once (a chunk to every
// player): all are run, in posting order and never concurrently, a runnable's
// own Schedule still applies, a released one gets nothing, and none waits on
// a worker stuck in a long job while another worker is free.
TEST_F(CThreadPoolTest, ScheduleEachReachesEveryRunnableBesideABusyWorker) {
    // keepMark: one batch spread over calls far apart, so that the worker it
    // first woke has finished and gone back to sleep by the next call.
    struct Case {
        int workers, runnables;
        bool keepMark;
    };
    const Case cases[] = {{2, 3, false}, {3, 100, false}, {4, 200, false}, {2, 3, true}, {3, 40, true}};
    for (const Case& c : cases) {
        CThreadPool pool(1, 1, 1, c.workers, 1 << 20);
        ASSERT_EQ(pool.Init(), 1);
        auto* blocker = new CTestRunnable(&pool, OUTPUT_GROUP);
        blocker->Close();
        blocker->Schedule(23, nullptr);
        ASSERT_TRUE(blocker->WaitBlocked());
        // A failed assertion still lets the blocked worker go, so that the
        // pool can stop.
        struct SOpenOnExit {
            CTestRunnable* m_runnable;
            ~SOpenOnExit() {
                if (m_runnable != nullptr) m_runnable->Open();
            }
        } openOnExit{blocker};

        std::vector<CTestRunnable*> runnables;
        std::vector<CRunnable*> batch;
        // (Not in a kept batch: its own Schedule posts alone and would wake
        // a worker for the batch.)
        auto* redirecting = c.keepMark ? nullptr : new CRedirectingRunnable(&pool, OUTPUT_GROUP);
        for (int i = 0; i < c.runnables; ++i) {
            runnables.push_back(i == c.runnables / 2 && redirecting != nullptr ? redirecting
                                                                               : new CTestRunnable(&pool, OUTPUT_GROUP));
            batch.push_back(runnables.back());
        }
        CTestRunnable* released = runnables.front();
        released->AddRef();
        released->Release(1);
        const int rounds = 20;
        int32_t keptMark = 0;
        for (int round = 0; round < rounds; ++round) {
            int32_t mark = 0;
            if (c.keepMark) {
                for (size_t i = 1; i < runnables.size(); ++i)
                    ASSERT_TRUE(WaitFor([&] { return runnables[i]->Count() == static_cast<size_t>(round); }));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            CRunnable::ScheduleEach(batch.data(), static_cast<int>(batch.size()), 23, c.keepMark ? &keptMark : &mark);
        }
        for (size_t i = 1; i < runnables.size(); ++i)
            ASSERT_TRUE(WaitFor([&] { return runnables[i]->Count() == rounds; })) << c.runnables << " " << i;
        if (redirecting != nullptr) {
            EXPECT_EQ(redirecting->m_calls.load(), rounds);
            EXPECT_EQ(Kinds(redirecting->Events()), std::vector<int>(rounds, 24));
        }
        EXPECT_EQ(released->Count(), 0u);
        for (auto* r : runnables) EXPECT_EQ(r->m_overlaps.load(), 0);
        blocker->Open();
        WaitIdle(pool);
        for (size_t i = 1; i < runnables.size(); ++i) runnables[i]->Release(1);
        released->Release(0);
        openOnExit.m_runnable = nullptr;
        blocker->Release(1);
    }
}

// Posters race one another and the runnable's own worker on the pending
// marks of a descriptor context that two runnables share: however the posts
// interleave, every mark is cleared once its entry is taken and the context
// gets back every reference its entries took.
TEST_F(CThreadPoolTest, SharedDescriptorContextComesBackCleanFromRacingPosts) {
    struct Case {
        int workers, producers;
    };
    const Case cases[] = {{1, 2}, {4, 4}, {2, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.producers) + " producers");
        CThreadPool pool(1, c.workers, 1, 1, 1000);
        ASSERT_EQ(pool.Init(), 1);
        struct SOwner : IRunnableFdContextOwner {
            void FreeRunnableFdContext(SRunnableFdContext*) override { ++freed; }
            std::atomic<int> freed{0};
        } owner;
        SRunnableFdContext context;
        context.Init(&owner);
        CTestRunnable* runnables[2] = {new CTestRunnable(&pool, INPUT_GROUP), new CTestRunnable(&pool, INPUT_GROUP)};
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < 3000; ++i) {
                    SEventData d = Data(7, 0, &context);
                    runnables[(i + p) % 2]->Schedule(i % 2, &d);
                    if (i % 7 == 0) runnables[p % 2]->Schedule(23, nullptr);
                }
            });
        }
        for (auto& t : producers) t.join();
        WaitIdle(pool);
        EXPECT_EQ(context.m_pending[0], 0);
        EXPECT_EQ(context.m_pending[1], 0);
        EXPECT_EQ(context.m_refCount, 1);
        for (CTestRunnable* r : runnables) {
            EXPECT_GT(r->Count(), 0u);
            EXPECT_EQ(r->m_overlaps.load(), 0);
        }
        // Taken entries cleared the marks: a new readable event goes through.
        size_t before = runnables[0]->Count();
        SEventData d = Data(7, 0, &context);
        runnables[0]->Schedule(0, &d);
        EXPECT_TRUE(WaitFor([&] { return runnables[0]->Count() == before + 1; }));
        WaitIdle(pool);
        for (CTestRunnable* r : runnables) r->Release(1);
        EXPECT_EQ(context.Release(), 0);
        EXPECT_EQ(owner.freed.load(), 1);
    }
}

// Release(1) while several threads post to the runnable, in every state it
// can be in (idle, on its way to a worker, queued, running): the runnable is
// destroyed exactly once, when the last reference goes, whatever reference
// the pool held for it at that moment.
TEST_F(CThreadPoolTest, ReleaseRacingPostsDropsEveryReferenceOnce) {
    struct Case {
        int workers, producers, runnables;
    };
    const Case cases[] = {{1, 2, 1}, {4, 3, 1}, {2, 4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.producers) + " producers");
        CThreadPool pool(1, c.workers, 1, 1, 1 << 20);
        ASSERT_EQ(pool.Init(), 1);
        for (int round = 0; round < 40; ++round) {
            std::atomic<int> destroyed{0};
            std::atomic<int> runs{0};
            std::vector<CTestRunnable*> runnables;
            for (int i = 0; i < c.runnables; ++i) {
                runnables.push_back(new CTestRunnable(&pool, INPUT_GROUP, true, &destroyed));
                runnables.back()->m_onRun = [&](CTestRunnable*, int) { ++runs; };
                // The producers' references: a runnable is posted to only
                // while its poster holds one.
                for (int p = 0; p < c.producers; ++p) runnables.back()->AddRef();
            }
            std::atomic<int> started{0};
            std::vector<std::thread> producers;
            for (int p = 0; p < c.producers; ++p) {
                producers.emplace_back([&, p] {
                    ++started;
                    for (int i = 0; i < 400; ++i) {
                        SEventData d = Data(static_cast<uintptr_t>(p), static_cast<uintptr_t>(i));
                        runnables[static_cast<size_t>(i) % runnables.size()]->Schedule(23, &d);
                    }
                    for (CTestRunnable* r : runnables) r->Release(0);
                });
            }
            while (started.load() < c.producers) std::this_thread::yield();
            // A delay that grows with the round moves the release across the
            // producers' posts. It keeps the CPU: a yield on a loaded machine
            // gives away a whole time slice, and 40 rounds of them outlast
            // any bound.
            std::atomic<int> delay{0};
            for (int spin = 0; spin < round * 200; ++spin) delay.fetch_add(1, std::memory_order_relaxed);
            for (CTestRunnable* r : runnables) r->Release(1);
            for (auto& t : producers) t.join();
            ASSERT_TRUE(WaitFor([&] { return destroyed.load() == c.runnables; })) << "round " << round;
            WaitIdle(pool);
            EXPECT_EQ(destroyed.load(), c.runnables);
            EXPECT_LE(runs.load(), c.producers * 400);
        }
    }
}

// Targets raised and lowered while a busy group's workers hold runnables
// (the one they run and those they took from the queue with it): a worker
// that retires hands what it holds back, so every event is still run once,
// in posting order, never on two workers at once.
TEST_F(CThreadPoolTest, RetargetingABusyGroupLosesNoEvent) {
    CThreadPool pool(1, 4, 4, 4, 1 << 20);
    ASSERT_EQ(pool.Init(), 1);
    std::atomic<int> destroyed{0};
    const int kRunnables = 16, kProducers = 2, kPerProducer = 3000;
    std::vector<CTestRunnable*> runnables;
    for (int i = 0; i < kRunnables; ++i)
        runnables.push_back(new CTestRunnable(&pool, OUTPUT_GROUP, true, &destroyed));
    std::atomic<bool> done{false};
    std::thread balancer([&] {
        // Output targets 2 and 4 in turn.
        for (int i = 0; !done.load(); ++i) {
            pool.Balance(i % 2 == 0 ? 10 : 1, i % 2 == 0 ? 0 : 100);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                for (auto* r : runnables) {
                    SEventData d = Data(static_cast<uintptr_t>(p), static_cast<uintptr_t>(i));
                    r->Schedule(23, &d);
                }
        });
    }
    for (auto& t : producers) t.join();
    for (auto* r : runnables) EXPECT_TRUE(WaitFor([&] { return r->Count() == kProducers * kPerProducer; }));
    done = true;
    balancer.join();
    WaitIdle(pool);
    ExpectPerProducerOrderAndRelease(runnables, kProducers);
    EXPECT_EQ(destroyed.load(), kRunnables);
}

// A runnable that reads and writes in one step runs once for the readable,
// writable and run-again events posted before that run starts (one socket
// wake-up reports readable and writable together), and again for one
// posted once the run has started. Others keep one run per event.
TEST_F(CThreadPoolTest, OneStepRunnableRunsOnceForStepEventsPostedBeforeItsRunStarts) {
    enum EBefore { kOwnOtherJob, kWorkerBusyElsewhere, kDuringTheStep };
    struct Case {
        const char* name;
        EBefore before;
        bool oneStep;
        std::vector<int> posted;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"own job running", kOwnOtherJob, true, {0, 1, 2, 0}, {23, 0}},
        {"own job running, plain", kOwnOtherJob, false, {0, 1, 2, 0}, {23, 0, 1, 2}},
        {"wake-up with both, worker busy", kWorkerBusyElsewhere, true, {0, 1}, {0}},
        {"wake-up with both, worker busy, plain", kWorkerBusyElsewhere, false, {0, 1}, {0, 1}},
        {"answer queued during the step", kDuringTheStep, true, {0}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CThreadPool pool(1, 1, 1, 1, 100);
        ASSERT_EQ(pool.Init(), 1);
        auto* r = new CTestRunnable(&pool, INPUT_GROUP);
        r->SetOneDescriptorStep(c.oneStep);
        auto* other = new CTestRunnable(&pool, INPUT_GROUP);
        CTestRunnable* blocked = c.before == kWorkerBusyElsewhere ? other : r;
        std::atomic<bool> once{false};
        if (c.before == kDuringTheStep) {
            r->m_onRun = [&once](CTestRunnable* self, int kind) {
                if (kind == 0 && !once.exchange(true)) self->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            };
            r->Schedule(0, nullptr);
        } else {
            blocked->Close();
            blocked->Schedule(23, nullptr);
            ASSERT_TRUE(blocked->WaitBlocked());
            for (int kind : c.posted) r->Schedule(kind, nullptr);
            blocked->Open();
        }
        ASSERT_TRUE(WaitFor([&] { return r->Count() >= c.expected.size(); }));
        WaitIdle(pool);
        EXPECT_EQ(Kinds(r->Events()), c.expected);
        r->m_onRun = nullptr;
        r->Release(1);
        other->Release(1);
    }
}

// Producers make something new for the runnable (a counter), then post one
// of its step events and wait until a run has seen their value: a run that
// had already looked when the event was dropped would leave one waiting.
TEST_F(CThreadPoolTest, OneStepRunnableLosesNoEventPostedWhileItRuns) {
    const int kProducers = 3;
    const int kRounds = 3000;
    CThreadPool pool(1, 2, 1, 1, 100);
    ASSERT_EQ(pool.Init(), 1);
    auto* r = new CTestRunnable(&pool, INPUT_GROUP);
    r->SetOneDescriptorStep(true);
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> seen{0};
    r->m_onRun = [&](CTestRunnable*, int) {
        uint64_t now = produced.load();
        uint64_t before = seen.load();
        while (before < now && !seen.compare_exchange_weak(before, now)) {
        }
    };
    std::atomic<int> stranded{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kRounds && stranded.load() == 0; ++i) {
                uint64_t mine = produced.fetch_add(1) + 1;
                r->Schedule((i + p) % 3, nullptr);
                if (!WaitFor([&] { return seen.load() >= mine; }, 10000)) ++stranded;
            }
        });
    }
    for (auto& t : producers) t.join();
    WaitIdle(pool);
    EXPECT_EQ(stranded.load(), 0) << "a step event was dropped after the run that should take it had looked";
    EXPECT_EQ(seen.load(), produced.load());
    EXPECT_EQ(r->m_overlaps.load(), 0);
    r->m_onRun = nullptr;
    r->Release(1);
}

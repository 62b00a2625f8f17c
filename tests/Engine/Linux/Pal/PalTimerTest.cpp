/*
 * Tests PAL timers: a one-shot timer armed at creation, a periodic timer driven by start, stop and
 * change, a delete that waits for a callback under way, a callback that deletes its own timer,
 * rapid create, start, stop and delete cycles, and fatal misuse. Callbacks count into atomics.
 * WaitCount polls with a bound, and Settled sleeps 100 ms so that expiries already under way land
 * before the count is read.
 */
#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "PalTestSupport.h"

using paltest::Background;
using paltest::ExpectFatal;
using paltest::FatalText;

namespace {

void Count(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

// Waits (up to about five seconds) until the counter reaches n.
bool WaitCount(const std::atomic<int>& counter, int n) {
    for (int i = 0; i < 5000 && counter.load() < n; ++i) PalThreadSleep(1);
    return counter.load() >= n;
}

// The count once expiries already under way have landed.
int Settled(const std::atomic<int>& counter) {
    PalThreadSleep(100);
    return counter.load();
}

}  // namespace

TEST(PalTimer, OneShotFiresOnce) {
    std::atomic<int> fired{0};
    SPalTimer storage;
    // Initial ticks 100, period 0, and a final 1 that arms the timer at creation with no Start
    // call.
    SPalTimer* t = PalTimerCreate(&storage, "once", Count, &fired, 100, 0, 1);
    ASSERT_EQ(t, &storage);
    EXPECT_STREQ(PalTimerGetName(t), "once");
    ASSERT_TRUE(WaitCount(fired, 1));
    EXPECT_EQ(Settled(fired), 1);
    // A further 200 ms with no new expiry shows that period 0 does not repeat.
    PalThreadSleep(200);
    EXPECT_EQ(fired.load(), 1);
    PalTimerDelete(t);
}

TEST(PalTimer, PeriodicTimerWaitsForStartAndStopsOnStopOrChange) {
    std::atomic<int> fired{0};
    // Initial 50, period 20, final argument 0: the timer stays disarmed until PalTimerStart.
    SPalTimer* t = PalTimerCreate(nullptr, "tick", Count, &fired, 50, 20, 0);
    PalThreadSleep(200);
    EXPECT_EQ(fired.load(), 0);  // not started

    PalTimerStart(t);
    ASSERT_TRUE(WaitCount(fired, 3));
    PalTimerStop(t);
    int stopped = Settled(fired);
    PalThreadSleep(200);
    EXPECT_EQ(fired.load(), stopped);

    // Change disarms a running timer; the next start fires once with the new ticks.
    PalTimerStart(t);
    ASSERT_TRUE(WaitCount(fired, stopped + 2));
    // Sets initial 30 and period 0 and disarms the timer, so no expiry may follow until the next
    // Start.
    PalTimerChange(t, 30, 0);
    int changed = Settled(fired);
    PalThreadSleep(200);
    EXPECT_EQ(fired.load(), changed);
    PalTimerStart(t);
    ASSERT_TRUE(WaitCount(fired, changed + 1));
    PalThreadSleep(200);
    EXPECT_EQ(fired.load(), changed + 1);
    PalTimerDelete(t);
}

TEST(PalTimer, DeleteWaitsForACallbackUnderWay) {
    struct Shared {
        SPalSemaphore release;
        std::atomic<int> entered{0};
        std::atomic<int> returned{0};
    } s;
    PalSemaphoreCreate(&s.release, "release", 0, 0);
    auto blocked = [](void* arg) {
        auto* sh = static_cast<Shared*>(arg);
        // With initial and period of 1 the timer fires again and again; later expiries return at
        // once, so only the first one blocks.
        if (sh->entered++ != 0) return;  // only the first expiry blocks
        PalSemaphoreGet(&sh->release, PAL_WAIT_FOREVER);
        PalThreadSleep(20);
        sh->returned = 1;
    };
    SPalTimer* t = PalTimerCreate(nullptr, "slow", blocked, &s, 1, 1, 1);
    for (int i = 0; i < 5000 && !s.entered; ++i) PalThreadSleep(1);
    ASSERT_TRUE(s.entered.load());
    std::atomic<int> returnedAtDelete{-1};
    Background deleter([&] {
        PalTimerDelete(t);
        returnedAtDelete = s.returned.load();
        return 0u;
    });
    // The deleter must be asleep inside PalTimerDelete before the callback is released.
    ASSERT_TRUE(deleter.WaitBlocked());
    EXPECT_EQ(returnedAtDelete.load(), -1);  // still waiting for the callback
    PalSemaphorePut(&s.release);
    deleter.Join();
    // Delete returned only after the callback had slept and set returned.
    EXPECT_EQ(returnedAtDelete.load(), 1);
    PalSemaphoreDelete(&s.release);
}

TEST(PalTimer, ACallbackMayDeleteItsOwnTimer) {
    struct Shared {
        SPalTimer* timer = nullptr;
        std::atomic<int> done{0};
    } s;
    auto selfDelete = [](void* arg) {
        auto* sh = static_cast<Shared*>(arg);
        // exchange makes sure only one expiry deletes the timer, even if another one runs.
        if (sh->done.exchange(1) == 0) PalTimerDelete(sh->timer);
    };
    SPalTimer storage;
    s.timer = PalTimerCreate(&storage, "self", selfDelete, &s, 5, 0, 0);
    PalTimerStart(s.timer);
    ASSERT_TRUE(WaitCount(s.done, 1));
    PalThreadSleep(50);
    // The storage is left marked as deleted, so Start on it is fatal; it runs in a child, which
    // takes the abort.
    ExpectFatal([&] { PalTimerStart(&storage); }, FatalText("PalTimerStart: deleted timer passed"));
}

TEST(PalTimer, FastCreateStartStopDeleteLeavesNoLateCallback) {
    // Each timer's counter is freed right after the delete, while expiries of
    // 1 ms are still under way: a callback touching it late would be reported
    // by the address sanitizer (or count into freed memory).
    auto slowCount = [](void* arg) {
        PalThreadSleep(2);
        ++*static_cast<std::atomic<int>*>(arg);
    };
    int total = 0;
    for (int i = 0; i < 100; ++i) {
        auto* fired = new std::atomic<int>(0);
        SPalTimer* t = PalTimerCreate(nullptr, "fast", slowCount, fired, 1, 1, 0);
        PalTimerStart(t);
        PalThreadSleep(2);
        // Every tenth cycle waits for one expiry, so at least 10 of the 100 cycles count one.
        if (i % 10 == 0) WaitCount(*fired, 1);
        PalTimerStop(t);
        PalTimerDelete(t);
        total += fired->load();
        delete fired;
    }
    EXPECT_GE(total, 10);
    // Gives late callbacks time to touch the freed counters while the sanitizer is still running.
    PalThreadSleep(50);
}

TEST(PalTimer, MisuseIsFatal) {
    struct Case {
        std::function<void()> body;
        std::string text;
    };
    const Case cases[] = {
        {[] { PalTimerCreate(nullptr, "t", Count, nullptr, 0, 10, 0); },
         "PalTimerCreate: initial ticks should be greater that 0"},
        {[] {
             SPalTimer* t = PalTimerCreate(nullptr, "t", Count, nullptr, 10, 10, 0);
             PalTimerChange(t, 0, 5);
         },
         "PalTimerChange: initial ticks should be greater that 0"},
        {[] { PalTimerStop(nullptr); }, "PalTimerStop: timer handle could not be NULL"},
        {[] {
             SPalTimer storage;
             PalTimerDelete(PalTimerCreate(&storage, "t", Count, nullptr, 10, 0, 0));
             // The second delete of the same caller storage is the fatal call.
             PalTimerDelete(&storage);
         },
         "PalTimerDelete: deleted timer passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectFatal(c.body, FatalText(c.text));
    }
}

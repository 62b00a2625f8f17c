// The guard of the exported interface: calls get in only while enabled, and
// the stop's wait for idle returns only when the last call in flight left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Engine/API/ApiGuard.h"

namespace {

class ApiGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ApiGuardInit());
        ASSERT_TRUE(ApiGuardInit());  // a second start-up keeps the guard
        ASSERT_TRUE(ApiGuardIsRunning());
    }
    void TearDown() override { ApiGuardDisable(); }

    // A waiter on its own thread; done is set when ApiGuardWaitIdle returned.
    std::thread StartWaiter(std::atomic<bool>& done)
    {
        return std::thread([&done] {
            ApiGuardWaitIdle();
            done = true;
        });
    }

    // The waiter is still waiting a while later (a wrong guard lets it go at
    // once, so a pause is enough to show it).
    static bool StillWaiting(const std::atomic<bool>& done)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !done;
    }
};

TEST_F(ApiGuardTest, CallsGetInOnlyWhileEnabled)
{
    ApiGuardDisable();
    EXPECT_FALSE(ApiGuardEnter());
    ApiGuardEnable();
    EXPECT_TRUE(ApiGuardIsEnabled());
    ASSERT_TRUE(ApiGuardEnter());
    ApiGuardLeave();
    ApiGuardDisable();
    EXPECT_FALSE(ApiGuardEnter());
    // A refused call is not counted: waiting for idle returns at once.
    ApiGuardWaitIdle();
    // An extra leave does not wrap the count.
    ApiGuardLeave();
    ApiGuardWaitIdle();
}

TEST_F(ApiGuardTest, WaitIdleWaitsUntilTheLastCallInFlightLeaves)
{
    ApiGuardEnable();
    ASSERT_TRUE(ApiGuardEnter());
    ASSERT_TRUE(ApiGuardEnter());
    ApiGuardDisable();
    std::atomic<bool> done{false};
    std::thread waiter = StartWaiter(done);
    EXPECT_TRUE(StillWaiting(done));
    ApiGuardLeave();
    EXPECT_TRUE(StillWaiting(done));
    ApiGuardLeave();
    waiter.join();
    EXPECT_TRUE(done);

    // A second stop round is not ended by the wake-up of the first.
    ApiGuardEnable();
    ASSERT_TRUE(ApiGuardEnter());
    ApiGuardDisable();
    std::atomic<bool> doneAgain{false};
    std::thread second = StartWaiter(doneAgain);
    EXPECT_TRUE(StillWaiting(doneAgain));
    ApiGuardLeave();
    second.join();
}

// Calls entering and leaving on many threads while a stop waits: the wait
// ends, and no call gets in after the guard was disabled.
TEST_F(ApiGuardTest, ManyThreadsThenAStop)
{
    ApiGuardEnable();
    std::atomic<bool> stop{false};
    std::atomic<int> afterDisable{0};
    std::atomic<bool> disabled{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++) {
        callers.emplace_back([&] {
            while (!stop) {
                bool wasDisabled = disabled;
                if (ApiGuardEnter()) {
                    if (wasDisabled)
                        afterDisable++;
                    ApiGuardLeave();
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ApiGuardDisable();
    disabled = true;
    ApiGuardWaitIdle();
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(0, afterDisable.load());
}

}  // namespace

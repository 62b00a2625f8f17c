/*
 * Tests the recursive PAL mutex, waits on event groups and the atomic operations with spin locks.
 * Checks from a second thread run either through RunOnThread, which waits for a lambda's result on
 * a PAL thread, or through Background threads. Event-group cases fix the word at 0b0101 and
 * compare the return value, the output word and the word left behind. The atomic tests check which
 * operations answer the new value and which the old one, and count under contention from three
 * threads.
 */
#include <functional>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Linux/Pal/ScopedLock.h"
#include "PalTestSupport.h"

using paltest::ExpectFatal;
using paltest::Background;
using paltest::FatalText;

namespace {

// Runs fn on a PAL thread and answers its result once it ends.
uint32_t RunOnThread(std::function<uint32_t()> fn) {
    // &fn points to the caller's local function object. That stays valid because the join below
    // waits without limit before the function returns.
    SPalThread* t = PalThreadCreate(
        nullptr, "helper",
        [](void* arg) { return (*static_cast<std::function<uint32_t()>*>(arg))(); }, &fn, 65536,
        nullptr, 120, 0);
    uint32_t result = 0;
    PalThreadJoin(t, &result, PAL_WAIT_FOREVER);
    PalThreadDelete(t);
    return result;
}


}  // namespace

TEST(PalMutex, RecursiveOwnerTriesOnceOthersTimeOut) {
    SPalMutex storage;
    SPalMutex* m = PalMutexCreate(&storage, "m");
    EXPECT_EQ(PalMutexLock(m, PAL_WAIT_FOREVER), 0);
    EXPECT_EQ(PalMutexLock(m, 0), 0);  // the holder locks again
    // While the main thread holds the mutex, another thread's zero-timeout lock returns 1.
    EXPECT_EQ(RunOnThread([m] { return static_cast<uint32_t>(PalMutexLock(m, 0)); }), 1u);
    EXPECT_EQ(RunOnThread([m] {
                  uint32_t t0 = PalGetMonotonicMs();
                  int rc = PalMutexLock(m, 50);
                  // The thread returns 1 only if the 50 ms lock timed out after at least 45 ms.
                  return rc == 1 && PalGetMonotonicMs() - t0 >= 45 ? 1u : 0u;
              }),
              1u);
    // The mutex was locked twice, so after one unlock it is still held.
    PalMutexUnlock(m);
    EXPECT_EQ(RunOnThread([m] { return static_cast<uint32_t>(PalMutexLock(m, 0)); }), 1u);
    PalMutexUnlock(m);  // each lock needs its own unlock
    // After the second unlock the other thread gets the lock, and it unlocks before it returns.
    EXPECT_EQ(RunOnThread([m] {
                  int rc = PalMutexLock(m, 50);
                  if (rc == 0) PalMutexUnlock(m);
                  return static_cast<uint32_t>(rc);
              }),
              0u);
    {
        // The ScopedLock holds the mutex only until the end of this block, which the lock at 0
        // below confirms.
        ScopedLock lock(m);
        EXPECT_EQ(RunOnThread([m] { return static_cast<uint32_t>(PalMutexLock(m, 0)); }), 1u);
    }
    EXPECT_EQ(PalMutexLock(m, 0), 0);
    PalMutexUnlock(m);
    PalMutexDelete(m);
}

TEST(PalMutex, UnlockByAnotherThreadIsFatal) {
    // The main thread unlocks a mutex it has not locked, and the test expects this report.
    ExpectFatal(
        [] {
            SPalMutex* m = PalMutexCreate(nullptr, "m");
            PalMutexUnlock(m);
        },
        FatalText("PalMutexUnlock: mutex owned by another thread"));
}

TEST(PalEventGroup, ImmediateWaitsByOperation) {
    struct Case {
        uint32_t bits;
        uint32_t op;
        int want;
        uint32_t wantOut;
        uint32_t wordAfter;
    } cases[] = {
        {0b0110, PAL_EVENT_WAIT_ANY, 0, 0b0101, 0b0101},
        {0b0110, PAL_EVENT_WAIT_ANY_CLEAR, 0, 0b0101, 0b0001},  // clears every bit waited for
        {0b0110, PAL_EVENT_WAIT_ALL, 1, 0xDEAD, 0b0101},
        {0b0110, PAL_EVENT_WAIT_ALL_CLEAR, 1, 0xDEAD, 0b0101},
        {0b0101, PAL_EVENT_WAIT_ALL_CLEAR, 0, 0b0101, 0},
        {0b0001, PAL_EVENT_WAIT_ALL, 0, 0b0101, 0b0101},
        {0b1000, PAL_EVENT_WAIT_ANY, 1, 0xDEAD, 0b0101},
        {0, PAL_EVENT_WAIT_ALL, 0, 0xDEAD, 0b0101},  // no bits: success, output untouched
        {0, 7, 0, 0xDEAD, 0b0101},
    };
    for (const Case& c : cases) {
        SPalEventGroup g;
        PalEventGroupCreate(&g, "g");
        PalEventGroupSetBits(&g, 0b0101);
        uint32_t out = 0xDEAD;
        EXPECT_EQ(PalEventGroupWaitBits(&g, c.bits, c.op, &out, 0), c.want) << c.bits << "/" << c.op;
        EXPECT_EQ(out, c.wantOut) << c.bits << "/" << c.op;
        EXPECT_EQ(PalEventGroupGetBits(&g), c.wordAfter) << c.bits << "/" << c.op;
        PalEventGroupDelete(&g);
    }
    ExpectFatal(
        [] {
            SPalEventGroup* g = PalEventGroupCreate(nullptr, "g");
            // Op 4 is refused as a fatal error.
            PalEventGroupWaitBits(g, 1, 4, nullptr, 0);
        },
        FatalText("PalEventGroupWaitBits: invalid waitOp passed - 4"));
}

TEST(PalEventGroup, OneSetReleasesEveryClearingWaiterOfTheBit) {
    SPalEventGroup* g = PalEventGroupCreate(nullptr, "g");
    // Each waiter waits for bit 0 with clearing. It returns the output word, or all ones if its
    // wait fails.
    auto waiter = [g] {
        uint32_t out = 0;
        int rc = PalEventGroupWaitBits(g, 1, PAL_EVENT_WAIT_ANY_CLEAR, &out, PAL_WAIT_FOREVER);
        return rc == 0 ? out : 0xFFFFFFFFu;
    };
    Background a(waiter), b(waiter);
    ASSERT_TRUE(a.WaitBlocked() && b.WaitBlocked());
    // One set releases both waiters, and each sees 0b11. Only bit 0 is cleared, so 0b10 remains.
    PalEventGroupSetBits(g, 0b11);
    EXPECT_EQ(a.Join(), 0b11u);
    EXPECT_EQ(b.Join(), 0b11u);
    EXPECT_EQ(PalEventGroupGetBits(g), 0b10u);
    PalEventGroupDelete(g);
}

TEST(PalEventGroup, OnlySatisfiedWaitersWake) {
    SPalEventGroup* g = PalEventGroupCreate(nullptr, "g");
    Background bit3([g] {
        return static_cast<uint32_t>(
            PalEventGroupWaitBits(g, 1u << 3, PAL_EVENT_WAIT_ANY, nullptr, PAL_WAIT_FOREVER));
    });
    Background all([g] {
        uint32_t out = 0;
        PalEventGroupWaitBits(g, 0b0110, PAL_EVENT_WAIT_ALL, &out, PAL_WAIT_FOREVER);
        return out;
    });
    ASSERT_TRUE(bit3.WaitBlocked() && all.WaitBlocked());
    PalEventGroupSetBits(g, 1u << 2);
    // Bit 2 alone does not meet the ALL wait on 0b0110, and bit 3 is never touched. The 30 ms
    // sleep gives a wrong wake-up time to show.
    PalEventGroupClearBits(g, 1u << 2);  // releases nobody
    PalThreadSleep(30);
    EXPECT_EQ(PalThreadJoin(bit3.thread, nullptr, 0), 1);
    EXPECT_EQ(PalThreadJoin(all.thread, nullptr, 0), 1);
    // Bits 1 and 2 together release the ALL waiter, and the bit-3 waiter keeps waiting.
    PalEventGroupSetBits(g, 0b0110);
    EXPECT_EQ(all.Join(), 0b0110u);
    EXPECT_EQ(PalThreadJoin(bit3.thread, nullptr, 0), 1);
    PalEventGroupSetBits(g, 1u << 3);
    EXPECT_EQ(bit3.Join(), 0u);
    // Neither wait clears bits, so bits 1, 2 and 3 stay set.
    EXPECT_EQ(PalEventGroupGetBits(g), 0b1110u);
    PalEventGroupDelete(g);
}

TEST(PalEventGroup, TimedOutWaiterLeavesTheList) {
    SPalEventGroup* g = PalEventGroupCreate(nullptr, "g");
    uint32_t t0 = PalGetMonotonicMs();
    uint32_t out = 0xDEAD;
    // The wait times out after 50 ms and leaves out at 0xDEAD.
    EXPECT_EQ(PalEventGroupWaitBits(g, 1, PAL_EVENT_WAIT_ANY_CLEAR, &out, 50), 1);
    EXPECT_GE(PalGetMonotonicMs() - t0, 49u);
    EXPECT_EQ(out, 0xDEADu);
    // A later set must neither touch the gone waiter nor clear the bit for it.
    PalEventGroupSetBits(g, 1);
    EXPECT_EQ(PalEventGroupGetBits(g), 1u);
    Background timed([g] {
        // The 5000 ms bound lets the test fail instead of hanging if the set is missed.
        return static_cast<uint32_t>(PalEventGroupWaitBits(g, 2, PAL_EVENT_WAIT_ANY, nullptr, 5000));
    });
    ASSERT_TRUE(timed.WaitBlocked());
    PalEventGroupSetBits(g, 2);
    EXPECT_EQ(timed.Join(), 0u);
    PalEventGroupDelete(g);
}

TEST(PalAtomic, OperationsAnswerNewOrOldValues) {
    volatile int32_t w = 1;
    // The argument order is target, expected value, new value. The call answers the old value
    // whether or not it swaps.
    EXPECT_EQ(PalAtomicCompareExchange(&w, 0, 1), 1);  // no match: unchanged, old value
    EXPECT_EQ(w, 1);
    EXPECT_EQ(PalAtomicCompareExchange(&w, 1, 5), 1);
    EXPECT_EQ(w, 5);
    // Increment and decrement answer the new value, while exchange answers the old one.
    EXPECT_EQ(PalAtomicIncrement(&w), 6);
    EXPECT_EQ(PalAtomicDecrement(&w), 5);
    EXPECT_EQ(PalAtomicExchange(&w, -7), 5);
    EXPECT_EQ(w, -7);
    volatile int32_t big = 0x7FFFFFFF;
    // Decrementing the largest int32_t must not wrap.
    EXPECT_EQ(PalAtomicDecrement(&big), 0x7FFFFFFE);
}

TEST(PalAtomic, CountsAndSpinLocksHoldUnderContention) {
    // The lambda below has no captures, so the shared state lives in statics.
    static volatile int32_t counter = 0;
    static volatile int32_t spinWord = 0;
    static int64_t guarded = 0;
    auto work = [] {
        for (int i = 0; i < 20000; ++i) {
            PalAtomicIncrement(&counter);
            ScopedSpinLock lock(&spinWord);
            // guarded is a plain integer, and only the spin lock keeps the three threads'
            // increments from being lost.
            guarded += 1;
        }
        return 0u;
    };
    Background a(work), b(work), c(work);
    a.Join();
    b.Join();
    c.Join();
    // 3 threads × 20000 = 60000. spinWord returns to 0 once every lock is released.
    EXPECT_EQ(counter, 60000);
    EXPECT_EQ(guarded, 60000);
    EXPECT_EQ(spinWord, 0);
}

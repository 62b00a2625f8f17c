/*
 * Tests the fixed-size item queue and the counting semaphore: how far they fill, receive order
 * with front sends, timeouts on empty or full, waking blocked threads, cleaning and argument
 * checks. Blocking cases run the waiting side in a Background object and call WaitBlocked before
 * the main thread acts. That way the send, receive or put that releases the waiter happens while
 * the waiter is already waiting. Join then gives the waiter's uint32_t result for checking. Fatal
 * argument checks go through ExpectFatal and match the captured report.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "PalTestSupport.h"

using paltest::ExpectFatal;
using paltest::Background;
using paltest::FatalText;

namespace {

// Three uint32_t words give 12 bytes per item.
struct Item {
    uint32_t words[3];
};

// The three words differ for each n, so memcmp catches items that are copied out of order or only
// in part.
Item MakeItem(uint32_t n) { return Item{{n, n * 2, ~n}}; }


}  // namespace

TEST(PalQueue, FillsToItsLengthAndReceivesInOrder) {
    // The modem service's shape: 12-byte items, 16 places, caller storage for both.
    SPalQueue storage;
    Item ring[16];
    // The caller provides both the record and the ring of 16 items, so nothing is allocated.
    SPalQueue* q = PalQueueCreate(&storage, "MainMsgQueue", sizeof(Item), 16, ring);
    for (uint32_t i = 0; i < 16; ++i) {
        Item it = MakeItem(i);
        EXPECT_EQ(PalQueueSend(q, &it, 0, 0), 0) << i;
    }
    Item extra = MakeItem(99);
    // Once all 16 places are full, a zero-timeout send returns 1 at once.
    EXPECT_EQ(PalQueueSend(q, &extra, 0, 0), 1);
    // With the front flag set, a send is refused just the same when the queue is full.
    EXPECT_EQ(PalQueueSend(q, &extra, 0, 1), 1);
    EXPECT_EQ(PalQueueGetCount(q), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        Item got{};
        // ASSERT stops the loop at the first failed receive, so the failure is not repeated for
        // each of the remaining items.
        ASSERT_EQ(PalQueueReceive(q, &got, 0), 0);
        Item want = MakeItem(i);
        EXPECT_EQ(memcmp(&got, &want, sizeof(Item)), 0) << i;
    }
    EXPECT_EQ(PalQueueGetCount(q), 0u);
    PalQueueDelete(q);
}

TEST(PalQueue, FrontSendsAreReceivedFirstAcrossTheRingEdge) {
    // The queue has 3 places of 4 bytes each, so the head wraps round every few operations.
    SPalQueue* q = PalQueueCreate(nullptr, "q", 4, 3, nullptr);
    // Walk the head round the ring so that front and back sends wrap.
    for (uint32_t round = 0; round < 5; ++round) {
        uint32_t a = 10 + round, b = 20 + round, c = 30 + round, got = 0;
        ASSERT_EQ(PalQueueSend(q, &a, 0, 0), 0);
        ASSERT_EQ(PalQueueSend(q, &b, 0, 0), 0);
        ASSERT_EQ(PalQueueSend(q, &c, 0, 1), 0);
        // a and b went to the back and c to the front, so c must come out first, then a, then b.
        for (uint32_t want : {c, a, b}) {
            ASSERT_EQ(PalQueueReceive(q, &got, 0), 0);
            EXPECT_EQ(got, want) << "round " << round;
        }
        // This extra send and receive moves the head one place per round. Over five rounds, with 3
        // places, the front send is made from every head position.
        ASSERT_EQ(PalQueueSend(q, &a, 0, 0), 0);  // moves the head on by one
        ASSERT_EQ(PalQueueReceive(q, &got, 0), 0);
    }
    PalQueueDelete(q);
}

TEST(PalQueue, ReceiveTimesOutOnEmptyAndWakesOnSend) {
    SPalQueue* q = PalQueueCreate(nullptr, "q", 8, 2, nullptr);
    uint64_t got = 0;
    // A zero timeout on an empty queue returns 1 at once, without waiting.
    EXPECT_EQ(PalQueueReceive(q, &got, 0), 1);
    uint32_t t0 = PalGetMonotonicMs();
    EXPECT_EQ(PalQueueReceive(q, &got, 100), 1);
    // The 99 ms bound leaves one millisecond of slack for rounding in the millisecond clock.
    EXPECT_GE(PalGetMonotonicMs() - t0, 99u);

    Background receiver([q] {
        uint64_t v = 0;
        // The thread returns the value it received, or 0 if the receive failed, so the 77 below
        // proves that the data arrived.
        return PalQueueReceive(q, &v, PAL_WAIT_FOREVER) == 0 ? static_cast<uint32_t>(v) : 0u;
    });
    ASSERT_TRUE(receiver.WaitBlocked());
    uint64_t v = 77;
    EXPECT_EQ(PalQueueSend(q, &v, 0, 0), 0);
    EXPECT_EQ(receiver.Join(), 77u);
    PalQueueDelete(q);
}

TEST(PalQueue, BlockedSenderWakesWhenSpaceAppearsOrOnClean) {
    SPalQueue* q = PalQueueCreate(nullptr, "q", 4, 1, nullptr);
    uint32_t first = 1, got = 0;
    ASSERT_EQ(PalQueueSend(q, &first, 0, 0), 0);
    uint32_t t0 = PalGetMonotonicMs();
    // The queue has one place and it is full, so a 50 ms send fails after at least 49 ms.
    EXPECT_EQ(PalQueueSend(q, &first, 50, 0), 1);
    EXPECT_GE(PalGetMonotonicMs() - t0, 49u);

    Background sender([q] {
        uint32_t v = 2;
        return static_cast<uint32_t>(PalQueueSend(q, &v, PAL_WAIT_FOREVER, 0));
    });
    ASSERT_TRUE(sender.WaitBlocked());
    // Receiving the first item frees the one place. The blocked sender should then store 2 and
    // return 0.
    ASSERT_EQ(PalQueueReceive(q, &got, 0), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(sender.Join(), 0u);
    ASSERT_EQ(PalQueueReceive(q, &got, 0), 0);
    EXPECT_EQ(got, 2u);

    // A sender blocked on a full queue returns 0 without storing when the queue is cleaned.
    ASSERT_EQ(PalQueueSend(q, &first, 0, 0), 0);
    Background dropped([q] {
        uint32_t v = 3;
        // The 5000 ms bound keeps the test from hanging if the clean never wakes the sender.
        return static_cast<uint32_t>(PalQueueSend(q, &v, 5000, 0));
    });
    ASSERT_TRUE(dropped.WaitBlocked());
    PalQueueClean(q);
    EXPECT_EQ(dropped.Join(), 0u);
    // A count of 0 and a failed receive show that the woken sender's value 3 was not stored.
    EXPECT_EQ(PalQueueGetCount(q), 0u);
    EXPECT_EQ(PalQueueReceive(q, &got, 0), 1);
    PalQueueDelete(q);
}

TEST(PalQueue, CreateChecksItemSizeAndLength) {
    // The rows cover the limits: item size must be non-zero, at most 64 and a multiple of 4, and
    // the length must be non-zero.
    struct Case {
        uint32_t itemSize;
        uint32_t length;
        const char* message;  // NULL: accepted
    } cases[] = {
        {0, 4, "PalQueueCreate: 0 itemSizeBytes is disallowed"},
        {68, 4, "PalQueueCreate: itemSizeBytes greater than 64 is disallowed"},
        {6, 4, "PalQueueCreate: itemSizeBytes is not a multiple of 4"},
        {4, 0, "PalQueueCreate: 0 queueLength is disallowed"},
        {64, 4, nullptr},
        {4, 1, nullptr},
    };
    for (const Case& c : cases) {
        if (c.message == nullptr) {
            SPalQueue* q = PalQueueCreate(nullptr, "q", c.itemSize, c.length, nullptr);
            // The accepted item size is read straight from the record.
            EXPECT_EQ(q->itemSize, c.itemSize);
            PalQueueDelete(q);
            continue;
        }
        SCOPED_TRACE(c.message);
        ExpectFatal([&] { PalQueueCreate(nullptr, "q", c.itemSize, c.length, nullptr); },
                    FatalText(c.message));
    }
    // A NULL source or destination is fatal even when the queue itself is valid.
    ExpectFatal([] { PalQueueSend(PalQueueCreate(nullptr, "q", 4, 1, nullptr), nullptr, 0, 0); },
                FatalText("PalQueueSend: messageSrc could not be NULL"));
    ExpectFatal([] { PalQueueReceive(PalQueueCreate(nullptr, "q", 4, 1, nullptr), nullptr, 0); },
                FatalText("PalQueueReceive: messageDst could not be NULL"));
}

TEST(PalSemaphore, CeilingAndCounts) {
    // A ceiling of 0 is reported as 2147483647, the largest signed 32-bit value.
    SPalSemaphore* unlimited = PalSemaphoreCreate(nullptr, "s", 5, 0);
    EXPECT_EQ(PalSemaphoreGetCeiling(unlimited), 2147483647u);
    EXPECT_EQ(PalSemaphoreGetCount(unlimited), 5u);
    PalSemaphoreDelete(unlimited);

    SPalSemaphore storage;
    // The ceiling is 2 and the count starts at 0, so both the immediate get and the 50 ms get
    // fail.
    SPalSemaphore* s = PalSemaphoreCreate(&storage, "s", 0, 2);
    EXPECT_EQ(PalSemaphoreGet(s, 0), 1);
    uint32_t t0 = PalGetMonotonicMs();
    EXPECT_EQ(PalSemaphoreGet(s, 50), 1);
    EXPECT_GE(PalGetMonotonicMs() - t0, 49u);
    PalSemaphorePut(s);
    PalSemaphorePut(s);
    EXPECT_EQ(PalSemaphoreGetCount(s), 2u);
    EXPECT_EQ(PalSemaphoreGet(s, 0), 0);
    EXPECT_EQ(PalSemaphoreGet(s, 50), 0);
    EXPECT_EQ(PalSemaphoreGetCount(s), 0u);
    PalSemaphorePut(s);  // the taken units may be put back up to the ceiling
    PalSemaphorePut(s);

    // The two puts above left a count of 2. The first two gets take them, and the third blocks
    // until the put below.
    Background waiter([s] {
        PalSemaphoreGet(s, PAL_WAIT_FOREVER);
        PalSemaphoreGet(s, PAL_WAIT_FOREVER);
        return static_cast<uint32_t>(PalSemaphoreGet(s, PAL_WAIT_FOREVER));
    });
    ASSERT_TRUE(waiter.WaitBlocked());
    PalSemaphorePut(s);
    EXPECT_EQ(waiter.Join(), 0u);
    PalSemaphoreDelete(s);
}

TEST(PalSemaphore, CreateAndPutChecksAreFatal) {
    ExpectFatal([] { PalSemaphoreCreate(nullptr, "s", 4, 3); },
                FatalText("PalSemaphoreCreate: initialCount is greater than ceiling (4 > 3)"));
    paltest::ChildOutcome outcome =
        paltest::RunInChild([] { PalSemaphoreCreate(nullptr, "s", 0, 0x80000000u); return 0; });
    EXPECT_TRUE(outcome.signaled && outcome.signal == SIGABRT);
    EXPECT_EQ(outcome.out.rfind("PalSemaphoreCreate(", 0), 0u) << outcome.out;
    EXPECT_NE(outcome.out.find("): Linux semaphore APIs use signed types, so ceiling and "
                               "initialCount could not be greater than 2147483647"),
              std::string::npos)
        << outcome.out;
    ExpectFatal(
        [] {
            // The count already equals the ceiling of 2, so one more put goes over it.
            SPalSemaphore* s = PalSemaphoreCreate(nullptr, "s", 2, 2);
            PalSemaphorePut(s);
        },
        FatalText("PalSemaphorePut: semaphore ceiling 2 exceeded"));
}

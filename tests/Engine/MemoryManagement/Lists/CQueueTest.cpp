/*
 * Checks CQueue's count and byte limits, unique-key refusal, insertion at the front, lookup by key
 * and by header words, marking, and the high-water mark. Elements are CBuffers that own no memory.
 * Each carries an integer tag as its pointer and a release callback that only counts calls, so a
 * test can see which element is at the head and how many were released. Find-style helpers are
 * called between q.Lock() and q.Unlock(), while CQueueFirstLocked is called without them.
 */
#include "Engine/MemoryManagement/Lists/CQueue.h"

#include <gtest/gtest.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Counts every CountRelease call; a test resets it to zero just before the step whose releases it
// checks.
int g_released = 0;
void CountRelease(void*, uintptr_t) { ++g_released; }

// A tagged element that owns nothing: its release is only counted.
CBuffer Element(uintptr_t tag, uint32_t size) {
    CBuffer b;
    // The tag stands in as the external pointer, so Tag can read it back, and CountRelease runs in
    // place of freeing it.
    b.InitExternal(reinterpret_cast<void*>(tag), size, CountRelease, 0);
    return b;
}

// Works because m_cursor starts at the pointer given to InitExternal, which here is the tag.
uintptr_t Tag(const CBuffer& b) { return reinterpret_cast<uintptr_t>(b.m_cursor); }

TEST(CQueueTest, LimitsAndUniqueness) {
    // unique is passed to both pushes; expected is the result of the second push, 0 when it is
    // accepted and -1 when it is refused.
    struct Case {
        uint32_t maxCount, maxBytes;
        uint32_t firstSize, secondSize;
        int64_t firstKey, secondKey;
        int unique;
        int expected;
    } cases[] = {
        {1, 0, 1, 1, -1, -1, 0, -1},        // count limit
        {4, 100, 500, 1, -1, -1, 0, -1},    // an empty queue takes any size; then the byte limit bites
        {4, 100, 60, 40, -1, -1, 0, 0},     // exactly at the byte limit
        {4, 100, 60, 41, -1, -1, 0, -1},
        {4, 0, 1, 1, 5, 5, 1, -1},          // unique key present
        {4, 0, 1, 1, 5, 5, 0, 0},           // not unique
        {4, 0, 1, 1, -3, -3, 1, 0},         // negative keys are not searched
    };
    for (const Case& c : cases) {
        // Each case runs once appending and once inserting at the front, so both paths must apply
        // the same limits and key check.
        for (bool front : {false, true}) {
            CQueue q(c.maxCount, c.maxBytes);
            ASSERT_EQ(CQueuePush(q, Element(16, c.firstSize), c.firstKey, c.unique), 0);
            int result = front ? CQueuePushFront(q, Element(32, c.secondSize), c.secondKey, c.unique)
                               : CQueuePush(q, Element(32, c.secondSize), c.secondKey, c.unique);
            EXPECT_EQ(result, c.expected) << c.maxCount << " " << c.maxBytes << " " << c.secondSize << " " << front;
            // A refused push leaves only the first element, and the head stays tag 16; an accepted
            // push at the front makes tag 32 the head.
            EXPECT_EQ(q.GetCount(), c.expected == 0 ? 2 : 1);
            EXPECT_EQ(Tag(CQueueFirstLocked(q)), front && c.expected == 0 ? 32u : 16u);
        }
    }
}

TEST(CQueueTest, FrontOrderMarksAndHighWaterMark) {
    CQueue q(10, 0);
    CQueuePush(q, Element(16, 1), 1, 0);
    CQueuePush(q, Element(32, 1), 2, 0);
    CQueuePushFront(q, Element(48, 1), 3, 0);
    // Three elements were in at once, so the mark reads 3; taking it resets it, so the second read
    // is 0.
    EXPECT_EQ(CQueueTakeHighWaterMark(q), 3);
    EXPECT_EQ(CQueueTakeHighWaterMark(q), 0);
    q.Lock();
    EXPECT_EQ(Tag(CQueueFind(q, 2)), 32u);
    q.Unlock();
    EXPECT_EQ(CQueueMarkByKey(q, 3), 0);
    q.Lock();
    EXPECT_TRUE(CQueueFind(q, 3).IsEmpty());  // marked nodes are skipped
    q.Unlock();
    // Reset here so that only the release done by the next CQueueFirstLocked call (of marked head
    // 48) is counted.
    g_released = 0;
    EXPECT_EQ(Tag(CQueueFirstLocked(q)), 16u);  // the marked head went first
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(Tag(CQueueRemoveByKey(q, 2)), 32u);
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_TRUE(CQueueFirstLocked(q).IsEmpty());
    CQueue empty(1, 0);
    // Marking in an empty queue finds no key and returns -1.
    EXPECT_EQ(CQueueMarkByKey(empty, 1), -1);
    EXPECT_EQ(CQueueGetMaxCount(empty), 1u);
}

TEST(CQueueTest, MarkedElementsAreReleasedByTheirOwnershipRule) {
    CQueue q(4, 0);
    CBuffer owned;
    owned.InitArray(TrackedNewArray(16, TAVO_HERE), 16);
    owned.Consume(8);  // a consumed element is still freed from its start
    CQueuePush(q, owned, 7, 0);
    CQueuePush(q, Element(16, 1), 8, 0);
    CQueueMarkByKey(q, 7);
    // The marked head with key 7 is dropped by CQueueFirstLocked and freed through its array
    // ownership, even though 8 bytes were consumed; tag 16 is then returned.
    EXPECT_EQ(Tag(CQueueFirstLocked(q)), 16u);
}

TEST(CQueueTest, FindByHeaderUsesBothWords) {
    CQueue q(4, 0);
    q.AddElementWithHeader(Element(16, 1), 0, 0x11, 0x22);
    q.AddElementWithHeader(Element(32, 1), 0, 0x22, 0x11);
    q.Lock();
    // The search key holds the first header word in its low 32 bits and the second in its high 32
    // bits, so (0x22, 0x11) matches 0x1100000022 and the swapped pair does not.
    EXPECT_EQ(Tag(CQueueFindByHeader(q, 0x1100000022LL)), 32u);
    EXPECT_EQ(Tag(CQueueFindByHeader(q, 0x2200000011LL)), 16u);
    q.Unlock();
}

}  // namespace

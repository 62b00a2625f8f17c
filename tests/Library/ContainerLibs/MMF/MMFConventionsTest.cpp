// Fatal stops, calendar time, mutex and event, and the library containers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"
#include "MMFTestSupport.h"

using namespace MMF;
using MMFTest::CRecordingErrors;

namespace
{
// Runs stop() in a death-test child whose error log is a temporary file and
// checks the exit status 1 and the line that the log holds afterwards.
template <class Stop>
void ExpectStopWithLine(Stop stop, const std::string& expectedLine)
{
    // Each call gets its own temporary directory, so the log is fresh and is read back in the
    // parent after the child has exited.
    MMFTest::CTempDir dir;
    std::string log = dir.File("error.log");
    // The child opens the log before stopping; the empty pattern leaves stderr unchecked, the line
    // being looked for in the file instead.
    EXPECT_EXIT(
        {
            MMFTest::OpenErrorLog(log);
            stop();
        },
        ::testing::ExitedWithCode(1), "");
    std::string text = MMFTest::ReadFile(log);
    EXPECT_NE(std::string::npos, text.find(expectedLine)) << text;
}
} // namespace

TEST(MMFFatalStopTest, StrongAssertAndSysHaltWriteTheirLineAndExitWithFailure)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // A strong assertion names the line number before the quoted file name.
    ExpectStopWithLine([] { MMFStrongAssertFailed("Library/ContainerLibs/MMF/IO/BaseIo", 409); },
                       "StrongAssert failed at 409 line in \"Library/ContainerLibs/MMF/IO/BaseIo\"");
    // The message's own line end stays inside the one line, escaped as every
    // control byte in the middle of a log line is.
    ExpectStopWithLine([] { MMFSysHalt("x.cpp", 7, "MMFApiGetDeviceSpecificCode: invalid object!\n"); },
                       "SYS HALT: MMFApiGetDeviceSpecificCode: invalid object!\\x0a (\"x.cpp\", line 7)");
    // Only the buffered file may be released through the file interface.
    ExpectStopWithLine(
        [] {
            // A memory file's Release stops with the strong assertion at 409 in BaseIo, the same
            // line the first call names by hand.
            MMF::CBasicAllocator allocator(0, nullptr);
            MMF::IO::CMemoryFileIO file(16, &allocator, nullptr);
            file.Release();
        },
        "StrongAssert failed at 409 line in \"Library/ContainerLibs/MMF/IO/BaseIo\"");
    // An index past the count is a strong assertion, not a read past the storage.
    ExpectStopWithLine(
        [] {
            // After one append the count is 1, so At(1) asks for an index equal to the count and
            // must stop.
            CMMFVector vector(0, nullptr, 4, nullptr, 2, 2);
            vector.InsertUInt32(-1, 1);
            vector.At(1);
        },
        "StrongAssert failed at ");
}

TEST(MMFFatalStopTest, SysHaltKeepsItsMessageWithin192AndItsLineWithin256Bytes)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // 400 bytes is far longer than the message may be.
    std::string longText(400, 'm');
    MMFTest::CTempDir dir;
    std::string log = dir.File("error.log");
    EXPECT_EXIT(
        {
            MMFTest::OpenErrorLog(log);
            MMFSysHalt("file.cpp", 1, "%s", longText.c_str());
        },
        ::testing::ExitedWithCode(1), "");
    std::string text = MMFTest::ReadFile(log);
    size_t at = text.find("SYS HALT: ");
    ASSERT_NE(std::string::npos, at);
    std::string line = text.substr(at);
    // The message keeps 191 bytes, 192 with its terminator, then the location follows: 10 bytes of
    // prefix, 191 of message and 21 of location make the 222 compared, within the 256 allowed for
    // the line.
    EXPECT_EQ(std::string("SYS HALT: ") + std::string(191, 'm') + " (\"file.cpp\", line 1)", line.substr(0, 222));
}

TEST(MMFCalendarTest, SecondsSince1904AreTheIsoEpochAhead)
{
    // Days are counted from year 1: none before it, 719162 before 1970.
    EXPECT_EQ(0, MMFDaysBeforeYear(1));
    EXPECT_EQ(719162, MMFDaysBeforeYear(1970));
    // Reads the 1970 count on both sides of the 1904 count and retries up to three times when they
    // differ, since a second boundary crossed between the calls would skew the difference.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        int64_t since1970 = MMFSecondsSinceYear(1970);
        int64_t since1904 = MMFSecondsSinceYear(1904);
        if (since1970 != MMFSecondsSinceYear(1970)) continue;  // the clock ticked in between
        // 1904 to 1970 is 66 years with 17 leap days, 24107 days, which at 86400 seconds a day
        // makes 2082844800.
        EXPECT_EQ(2082844800, since1904 - since1970);
        // The count since 1970 must not run ahead of time().
        EXPECT_LE(since1970, static_cast<int64_t>(time(nullptr)));
        return;
    }
    FAIL() << "the clock kept ticking";
}

TEST(MMFSyncTest, MisuseAnswers29AndTheFirstHandleStays)
{
    CMutex mutex;
    EXPECT_EQ(29u, mutex.Lock());  // never created: no platform call
    EXPECT_EQ(0u, mutex.Create());
    // A second Create is refused with 29 and leaves the handle from the first.
    EXPECT_EQ(29u, mutex.Create());
    EXPECT_EQ(0u, mutex.Lock());
    EXPECT_EQ(0u, mutex.Lock());  // recursive
    // Two unlocks balance the two recursive locks.
    mutex.Unlock();
    mutex.Unlock();

    CEvent event;
    // Waiting on an event never created answers 29.
    EXPECT_EQ(29u, event.Wait());
    EXPECT_EQ(0u, event.Create());
    EXPECT_EQ(29u, event.Create());
    event.Set();
    // After one Set both waits return 0, so the event stays set across waits.
    EXPECT_EQ(0u, event.Wait());
    EXPECT_EQ(0u, event.Wait());  // stays set
}

// ------------------------------------------------------------- containers

namespace
{
std::vector<uint32_t> Contents(const CMMFVector& vector)
{
    std::vector<uint32_t> out;
    // Reads each element through At, treating its storage as a uint32_t.
    for (uint32_t i = 0; i < vector.GetCount(); ++i) out.push_back(*static_cast<uint32_t*>(vector.At(i)));
    return out;
}
} // namespace

TEST(MMFContainersTest, VectorGrowsByItsStepAndKeepsOrder)
{
    // With these arguments the vector holds five elements before it grows, and grows by five.
    CMMFVector vector(0, nullptr, 4, nullptr, 5, 5);
    // An index of -1 appends at the end, as the order 1 through 5 shows.
    for (uint32_t v = 1; v <= 5; ++v) ASSERT_TRUE(vector.InsertUInt32(-1, v));
    EXPECT_EQ(5u, vector.GetCapacity());
    ASSERT_TRUE(vector.InsertUInt32(0, 0));  // at the front of a full vector
    // The sixth insert needs room, so the capacity steps from 5 to 10 and the existing elements
    // shift behind the new front.
    EXPECT_EQ(10u, vector.GetCapacity());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), Contents(vector));
    ASSERT_TRUE(vector.InsertUInt32(3, 9));  // in the middle, with room
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 9, 3, 4, 5}), Contents(vector));

    vector.Shrink(3);  // below the initial capacity: nothing
    EXPECT_EQ(10u, vector.GetCapacity());
    // Shrinking to the count cuts only the spare capacity.
    vector.Shrink(7);
    EXPECT_EQ(7u, vector.GetCapacity());
    EXPECT_EQ(7u, vector.GetCount());
    // Zero empties the vector, count and capacity alike.
    vector.Shrink(0);
    EXPECT_EQ(0u, vector.GetCapacity());
    EXPECT_EQ(0u, vector.GetCount());
}

TEST(MMFContainersTest, VectorGrowthFailureLeavesItAsItWas)
{
    CRecordingErrors errors;
    // The recorder gets the same code the vector keeps as its last error.
    CMMFVector vector(0, &errors, 4, nullptr, 2, 2);
    ASSERT_TRUE(vector.InsertUInt32(-1, 1));
    ASSERT_TRUE(vector.InsertUInt32(-1, 2));
    {
        MMFTest::CFailingAllocations hook(1);
        // The vector is full at two, so the front insert must grow; the failed allocation turns it
        // down with code 1 and the two elements stay in order.
        EXPECT_FALSE(vector.InsertUInt32(0, 3));
    }
    EXPECT_EQ(1u, vector.GetLastError());
    EXPECT_EQ(1u, errors.LastCode());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), Contents(vector));
}

TEST(MMFContainersTest, InsertPastTheCountStops)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // With one element an insert at index 2 lies past the count and stops with a strong assertion,
    // exit status 1.
    EXPECT_EXIT(
        {
            CMMFVector vector(0, nullptr, 4, nullptr, 2, 2);
            vector.InsertUInt32(-1, 1);
            vector.InsertUInt32(2, 1);
        },
        ::testing::ExitedWithCode(1), "StrongAssert failed");
}

TEST(MMFContainersTest, RemovingTheCursorMovesItToTheNextOrPreviousNode)
{
    CMMFList list(4, 0, nullptr);
    for (uint32_t v = 1; v <= 3; ++v) ASSERT_TRUE(list.AddUInt32(v));
    // The cursor starts on the tail, 3.
    ASSERT_TRUE(list.Last());
    EXPECT_TRUE(list.RemoveCurrent());  // the tail: back to 2
    EXPECT_EQ(2u, list.GetCurrentUInt32());
    ASSERT_TRUE(list.AddUInt32(4));
    ASSERT_TRUE(list.First());
    // First then Next puts the cursor on 2, in the middle of 1, 2, 4.
    ASSERT_TRUE(list.Next());
    EXPECT_TRUE(list.RemoveCurrent());  // the middle: on to 4
    EXPECT_EQ(4u, list.GetCurrentUInt32());
    EXPECT_EQ(2u, list.GetCount());

    MMFPosition position = nullptr;
    std::vector<uint32_t> seen;
    // Position walks go through the list without the cursor and see the two remaining values in
    // order.
    for (bool on = list.GetFirstPosition(position); on; on = list.GetNextPosition(position))
        seen.push_back(list.GetUInt32At(position));
    EXPECT_EQ((std::vector<uint32_t>{1, 4}), seen);

    CMMFList copy(4, 0, nullptr);
    ASSERT_TRUE(copy.CopyFrom(list));
    EXPECT_EQ(2u, copy.GetCount());
    {
        // The copy fails when the second allocation does, and the target is left empty, not
        // holding the first element, with code 1.
        MMFTest::CFailingAllocations hook(2);
        EXPECT_FALSE(copy.CopyFrom(list));
    }
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(1u, copy.GetLastError());
}

TEST(MMFContainersTest, MapSetReplacesAddAppends)
{
    CMMFMap map(0, 4, 4);
    uint32_t key = 7, a = 1, b = 2;
    EXPECT_EQ(0u, map.Set(&key, &a));
    // Set on an existing key replaces its value, so the count stays 1 and the value read is b's.
    EXPECT_EQ(0u, map.Set(&key, &b));
    EXPECT_EQ(1u, map.GetCount());
    EXPECT_EQ(2u, *static_cast<uint32_t*>(map.Find(&key)));
    // Add does not look for the key: a second entry with key 7 is appended, and Find still returns
    // the first.
    EXPECT_EQ(0u, map.Add(&key, &a));
    EXPECT_EQ(2u, map.GetCount());
    EXPECT_EQ(2u, *static_cast<uint32_t*>(map.Find(&key)));  // the first entry
    uint32_t other = 9;
    // SetKeyForValue gives the entry whose value is &a, the added one, the key 9.
    EXPECT_EQ(0u, map.SetKeyForValue(&other, &a));
    EXPECT_EQ(9u, *static_cast<const uint32_t*>(map.FindKey(&a)));
    // Find searches keys, so looking up &a finds nothing.
    EXPECT_EQ(nullptr, map.Find(&a));
    {
        MMFTest::CFailingAllocations hook(1, true);
        uint32_t fresh = 11;
        // Setting a new key under the failing hook answers 1 and adds no entry.
        EXPECT_EQ(1u, map.Set(&fresh, &a));
    }
    EXPECT_EQ(2u, map.GetCount());
}

TEST(MMFContainersTest, FixedPointDivision)
{
    struct Case
    {
        uint64_t a;
        uint32_t b;
        bool ok;
        uint32_t fraction, integer;
    } cases[] = {
        {3, 2, true, 0x80000000u, 1},
        {0xFFFFFFFFull, 1, true, 0, 0xFFFFFFFFu},
        {0x100000000ull, 1, false, 0, 0},
        {5, 0, false, 0, 0},  // no division by zero
    };
    for (const Case& c : cases)
    {
        // Both outputs start at 7, so the checks show that a failure writes zeros rather than
        // leaving them.
        uint32_t out[2] = {7, 7};
        // The result is 32.32 fixed point, fraction in out[0] and integer in out[1]: 3/2 gives 1
        // and 0x80000000; 0x100000000/1 needs 33 integer bits and fails; a zero divisor fails.
        EXPECT_EQ(c.ok, MMFDivide64To32Fixed(c.a, c.b, out)) << c.a << "/" << c.b;
        EXPECT_EQ(c.fraction, out[0]);
        EXPECT_EQ(c.integer, out[1]);
    }
}

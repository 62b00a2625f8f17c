/*
 * Checks the platform layer's basic services: errno names, conversions between milliseconds and
 * timespec values, fatal reports and their length cut, the failure reports and passed-back errors
 * of the POSIX wrappers, memory callbacks, object names and checks on null or deleted handles. A
 * test whose code must end the process runs it through ExpectFatal or RunInChild and compares the
 * text or regex of the report it captures. The memory-callback tests install their pairs only in
 * child processes. A second install is refused, so a pair set in the test process would stay for
 * every later test.
 */
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <semaphore.h>
#include <string>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Linux/Pal/PalInternal.h"
#include "PalTestSupport.h"

using paltest::ExpectFatal;
using paltest::FatalText;
using paltest::RunInChild;

TEST(PalErrnoName, NamesFromTheTableAndUnknownOtherwise) {
    struct Case {
        int number;
        const char* name;
    } cases[] = {
        {11, "EAGAIN"},      // shared with EWOULDBLOCK: the first name wins
        {95, "ENOTSUP"},     // shared with EOPNOTSUPP
        {35, "EDEADLK"},     // shared with EDEADLOCK
        {4, "EINTR"},        {110, "ETIMEDOUT"}, {1, "EPERM"},   {54, "EXFULL"},
        {0, "UNKNOWN_ERRNO"}, {-1, "UNKNOWN_ERRNO"}, {100000, "UNKNOWN_ERRNO"},
    };
    // The number is streamed after the check so that a failing row can be told from the others.
    for (const Case& c : cases) {
        EXPECT_STREQ(PalErrnoName(c.number), c.name) << c.number;
    }
}

TEST(PalTime, MillisecondsToTimespecAndBack) {
    // Each row gives a start time, the milliseconds to add and the sum that is expected once
    // tv_nsec is normalised.
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t wantSec;
        long wantNsec;
    } cases[] = {
        {100, 999999999, 1999, 102, 998999999},
        {100, 500000000, 500, 101, 0},
        {0, 0, 0, 0, 0},
        {5, 1, 0xFFFFFFFFu, 5 + 4294967, 295000001},
    };
    // Worked rows: 999999999 ns plus 1999 ms gives 1998999999 ns, which carries one second to make
    // 102 s and 998999999 ns. 500000000 ns plus 500 ms lands exactly on a second, which leaves 0
    // ns. 0xFFFFFFFF ms is 4294967 s plus 295 ms, so the sum must not wrap in 32 bits.
    for (const Case& c : cases) {
        struct timespec ts = {c.sec, c.nsec};
        PalTimespecAddMs(&ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.wantSec) << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.wantNsec) << c.ms;
    }

    struct timespec rel;
    // 12345 ms splits into 12 s and 345000000 ns, and the reverse conversion must give 12345 back.
    PalMsToTimespec(&rel, 12345);
    EXPECT_EQ(rel.tv_sec, 12);
    EXPECT_EQ(rel.tv_nsec, 345000000);
    EXPECT_EQ(PalTimespecToMs(&rel), 12345u);

    struct timespec before, deadline;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // The deadline is an absolute time on CLOCK_MONOTONIC, 1500 ms after now. The upper bound of
    // 1600 allows for scheduling delay between the two clock reads.
    PalMsToAbsTimespec(&deadline, CLOCK_MONOTONIC, 1500);
    // The seconds are widened to int64_t before they are multiplied by 1000, so a 32-bit time_t
    // cannot overflow. The nanosecond part may be negative, and it still adds up correctly.
    int64_t diffMs = (static_cast<int64_t>(deadline.tv_sec) - before.tv_sec) * 1000 +
                     (deadline.tv_nsec - before.tv_nsec) / 1000000;
    EXPECT_GE(diffMs, 1500);
    EXPECT_LT(diffMs, 1600);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);

    // The monotonic count is a uint32_t. The unsigned subtraction below still gives the elapsed
    // time if the count wraps in between.
    uint32_t t0 = PalGetMonotonicMs();
    PalThreadSleep(20);
    EXPECT_GE(PalGetMonotonicMs() - t0, 20u);
}

// The message is formatted printf-style. The "Current thread:" line is added afterwards as plain
// text, so conversions in the thread name are never interpreted.
TEST(PalFatal, FormatsArgumentsThenAppendsThreadLineAsData) {
    ExpectFatal([] { PalFatal("%s: value %d of %u", "Op", -3, 7u); },
                FatalText("Op: value -3 of 7"));
    // A thread name with conversions in it is printed as it stands.
    ExpectFatal(
        [] {
            // PalFatal is called on a PAL thread created with a name full of conversion
            // specifiers, so the report's thread line carries that name.
            SPalThread* t = PalThreadCreate(
                nullptr, "100%s%n%d",
                [](void*) -> uint32_t { PalFatal("boom %d", 7); }, nullptr, 0, nullptr, 120, 0);
            PalThreadJoin(t, nullptr, PAL_WAIT_FOREVER);
        },
        "boom 7\nCurrent thread: 100%s%n%d\n");
}

// The whole report, message and thread line together, is cut to 127 characters.
TEST(PalFatal, CutsTheWholeReportTo127Characters) {
    // A conversion at the cut point is formatted whole before the text is cut.
    std::string head(120, 'x');
    // 120 'x' and "0123456789" make 130 characters. After the cut, only the first seven digits
    // remain.
    ExpectFatal([&] { PalFatal("%s%s", head.c_str(), "0123456789"); }, head + "0123456");
    std::string longMessage(200, 'a');
    // A 200-character message fills the limit by itself, so no part of the thread line survives.
    ExpectFatal([&] { PalFatal("%s", longMessage.c_str()); }, std::string(127, 'a'));
    // A message that just fits keeps as much of the thread line as there is room for.
    std::string fits(100, 'b');
    // 100 'b' plus the 34-character thread line make 134 characters, so only the last 7 are lost.
    ExpectFatal([&] { PalFatal("%s", fits.c_str()); },
                (fits + "\nCurrent thread: <non-pal thread>\n").substr(0, 127));
}

TEST(PalPosixWrappers, FailureReportNamesCallerWrapperAndErrno) {
    // The wrapper ends the process, so it runs in a child, whose captured output and signal are
    // checked.
    paltest::ChildOutcome outcome = RunInChild([] {
        sem_t sem;
        // The semaphore starts at SEM_VALUE_MAX, so the next post fails with EOVERFLOW.
        sem_init(&sem, 0, SEM_VALUE_MAX);
        PtSemPost(&sem, "Caller", 42);  // overflows the semaphore
        return 0;
    });
    // A failed wrapper aborts the process instead of exiting.
    EXPECT_TRUE(outcome.signaled && outcome.signal == SIGABRT);
    // The anchors ^ and $ require the report to be the whole output. The caller name and number
    // come first, then the wrapper and its source line, then the errno name, number and strerror
    // text. The parentheses are escaped because this is a regex.
    std::string want = std::string("^Caller\\(42\\): \nIn PtSemPost on line [0-9]+:\nEOVERFLOW\\(") +
                       std::to_string(EOVERFLOW) + "\\): " + strerror(EOVERFLOW) +
                       "\nCurrent thread: <non-pal thread>\n$";
    EXPECT_TRUE(std::regex_search(outcome.out, std::regex(want))) << outcome.out;
}

// Some failures are expected by callers. For these the wrappers return the error code instead of
// ending the process.
TEST(PalPosixWrappers, PassBackTheErrorsTheirCallersHandle) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    // A count of 0 makes the try-wait fail. The test expects EBUSY both as the return value and in
    // errno.
    EXPECT_EQ(PtSemTrywait(&sem, PT_HERE), EBUSY);
    EXPECT_EQ(errno, EBUSY);
    // An absolute deadline of one second after the clock's epoch has long passed, so the timed
    // wait returns ETIMEDOUT at once.
    struct timespec past = {1, 0};
    EXPECT_EQ(PtSemTimedwait(&sem, &past, PT_HERE), ETIMEDOUT);
    sem_destroy(&sem);

    pthread_mutex_t m;
    // The second argument 1 makes the mutex recursive, as the EPERM check below relies on.
    PtMutexCreate(&m, 1, PT_HERE);
    EXPECT_EQ(PtMutexUnlock(&m, PT_HERE), EPERM);  // a recursive mutex knows its owner
    EXPECT_EQ(PtMutexTrylock(&m, PT_HERE), 0);
    EXPECT_EQ(PtMutexUnlock(&m, PT_HERE), 0);
    PtMutexDelete(&m, PT_HERE);
}

namespace {
// These are plain ints, which is enough because each test that uses them runs in a single thread
// of its own child process.
int g_allocs = 0;
int g_frees = 0;
void* CountingAlloc(size_t size) {
    ++g_allocs;
    return malloc(size);
}
void CountingFree(void* p) {
    ++g_frees;
    free(p);
}
void* OtherAlloc(size_t size) { return malloc(size); }
// It always answers NULL, so that the allocation-failure reports are triggered.
void* RefusingAlloc(size_t) { return nullptr; }
}  // namespace

// This runs in a child so that the installed pair cannot leak into other tests.
TEST(PalMemoryCallbacks, FirstPairWinsAndServesEveryRecord) {
    paltest::ChildOutcome outcome = RunInChild([] {
        SPalMemCallbacks cb;
        // PalInternalAlloc fills cb with the current pair. Before any install, that pair must be
        // malloc and free.
        PalInternalAlloc(&cb);
        if (cb.memAllocCb != &malloc || cb.memFreeCb != &free) return 10;
        // The first install answers 1. Any later install answers 0 and leaves the first pair in
        // place.
        if (PalSetMemoryManagementCallbacks(CountingAlloc, CountingFree) != 1) return 11;
        if (PalSetMemoryManagementCallbacks(OtherAlloc, free) != 0) return 12;
        PalInternalAlloc(&cb);
        if (cb.memAllocCb != &CountingAlloc || cb.memFreeCb != &CountingFree) return 13;

        SPalMutex* m = PalMutexCreate(nullptr, "m");
        // With NULL storage the mutex takes one allocation and the queue takes two, one for its
        // record and one for its items, which makes 3.
        SPalQueue* q = PalQueueCreate(nullptr, "q", 4, 2, nullptr);  // record and items
        if (g_allocs != 3 || g_frees != 0) return 14;
        PalMutexDelete(m);
        PalQueueDelete(q);
        if (g_frees != 3) return 15;

        // When the caller provides the record, creating and deleting the mutex calls neither
        // callback, so both counts stay at 3.
        SPalMutex storage;
        PalMutexCreate(&storage, "caller storage");
        PalMutexDelete(&storage);
        if (g_allocs != 3 || g_frees != 3) return 16;
        return 0;
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
}

TEST(PalMemoryCallbacks, NullArgumentsAndNullAnswersAreFatal) {
    ExpectFatal([] { PalSetMemoryManagementCallbacks(nullptr, free); },
                FatalText("PalSetMemoryManagementCallbacks: memAllocCb can't be NULL"));
    ExpectFatal([] { PalSetMemoryManagementCallbacks(malloc, nullptr); },
                FatalText("PalSetMemoryManagementCallbacks: memFreeCb can't be NULL"));
    // An allocation callback that answers NULL gives a clean report, not a write through NULL.
    ExpectFatal(
        [] {
            // The NULL answer must turn into a report that gives the size of the mutex record.
            PalSetMemoryManagementCallbacks(RefusingAlloc, free);
            PalMutexCreate(nullptr, "m");
        },
        FatalText("PalMutexCreate: memory allocation of " + std::to_string(sizeof(SPalMutex)) +
                  " bytes failed"));
    ExpectFatal(
        [] {
            PalSetMemoryManagementCallbacks(RefusingAlloc, free);
            SPalQueue q;
            // The caller provides the record, so only the item storage is requested: 8 bytes × 4
            // items = 32 bytes.
            PalQueueCreate(&q, "q", 8, 4, nullptr);  // the item storage
        },
        FatalText("PalQueueCreate: memory allocation of 32 bytes failed"));
    // The item storage of a long queue: its size must neither wrap (32-bit size_t)
    // nor be cut in the report (64-bit size_t).
    ExpectFatal(
        [] {
            PalSetMemoryManagementCallbacks(RefusingAlloc, free);
            SPalQueue q;
            // 64 × 4294967295 = 274877906880 bytes, which fits a 64-bit size_t. With a 32-bit
            // size_t the product would wrap, so it must be refused as too large instead.
            PalQueueCreate(&q, "q", 64, 0xFFFFFFFFu, nullptr);
        },
        FatalText(sizeof(size_t) == 4
                      ? "PalQueueCreate: queue of 4294967295 items of 64 bytes is too large"
                      : "PalQueueCreate: memory allocation of 274877906880 bytes failed"));
}

namespace {
// Create, name and delete operations of each named object kind.
struct NamedKind {
    // This label is attached to failure messages.
    const char* kind;
    // The function creates an object with the given name, copies the name out into a std::string,
    // then deletes the object. Because of the copy, the result does not depend on the deleted
    // object.
    std::function<std::string(const char*)> createNameDelete;
};

// This entry returns at once, so a join on the thread finishes.
uint32_t Nothing(void*) { return 0; }

const NamedKind kNamedKinds[] = {
    {"mutex",
     [](const char* name) {
         SPalMutex* o = PalMutexCreate(nullptr, name);
         std::string n = PalMutexGetName(o);
         PalMutexDelete(o);
         return n;
     }},
    {"event group",
     [](const char* name) {
         SPalEventGroup* o = PalEventGroupCreate(nullptr, name);
         std::string n = PalEventGroupGetName(o);
         PalEventGroupDelete(o);
         return n;
     }},
    {"queue",
     [](const char* name) {
         SPalQueue* o = PalQueueCreate(nullptr, name, 4, 1, nullptr);
         std::string n = PalQueueGetName(o);
         PalQueueDelete(o);
         return n;
     }},
    {"semaphore",
     [](const char* name) {
         SPalSemaphore* o = PalSemaphoreCreate(nullptr, name, 0, 1);
         std::string n = PalSemaphoreGetName(o);
         PalSemaphoreDelete(o);
         return n;
     }},
    {"thread",
     [](const char* name) {
         SPalThread* o = PalThreadCreate(nullptr, name, Nothing, nullptr, 0, nullptr, 120, 0);
         // The thread is joined before its name is read and before it is deleted.
         PalThreadJoin(o, nullptr, PAL_WAIT_FOREVER);
         std::string n = PalThreadGetName(o);
         PalThreadDelete(o);
         return n;
     }},
};
}  // namespace

// A 60-character name keeps its first 47 characters, and a name of exactly 47 characters is kept
// whole. NULL becomes "unnamed". Punctuation such as "::" is kept unchanged.
TEST(PalObjectNames, CutTo47CharactersAndUnnamedForNull) {
    const std::string sixty(60, 'n');
    const std::string exact(47, 'e');
    for (const NamedKind& k : kNamedKinds) {
        EXPECT_EQ(k.createNameDelete(sixty.c_str()), sixty.substr(0, 47)) << k.kind;
        EXPECT_EQ(k.createNameDelete(exact.c_str()), exact) << k.kind;
        EXPECT_EQ(k.createNameDelete(nullptr), "unnamed") << k.kind;
        EXPECT_EQ(k.createNameDelete("CServer::m_events"), "CServer::m_events") << k.kind;
    }
}

TEST(PalHandleChecks, NullAndDeletedHandlesAreFatal) {
    struct Case {
        const char* message;
        // Each call ends the process with the report in message.
        std::function<void()> call;
    } cases[] = {
        {"PalMutexLock: mutex handle could not be NULL", [] { PalMutexLock(nullptr, 0); }},
        {"PalMutexGetName: deleted mutex passed",
         [] {
             SPalMutex m;
             PalMutexCreate(&m, "m");
             PalMutexDelete(&m);
             // The record lives on the stack after the delete, so this call sees a deleted handle
             // and not freed memory.
             PalMutexGetName(&m);
         }},
        {"PalEventGroupSetBits: event group handle could not be NULL",
         [] { PalEventGroupSetBits(nullptr, 1); }},
        {"PalEventGroupWaitBits: deleted event group passed",
         [] {
             SPalEventGroup g;
             PalEventGroupCreate(&g, "g");
             PalEventGroupDelete(&g);
             PalEventGroupWaitBits(&g, 1, 0, nullptr, 0);
         }},
        {"PalQueueSend: queue handle could not be NULL",
         [] {
             int item = 0;
             PalQueueSend(nullptr, &item, 0, 0);
         }},
        {"PalQueueDelete: deleted queue passed",
         [] {
             SPalQueue q;
             PalQueueCreate(&q, "q", 4, 1, nullptr);
             PalQueueDelete(&q);
             // Deleting the same queue twice is caught as a deleted handle.
             PalQueueDelete(&q);
         }},
        {"PalSemaphorePut: semaphore handle could not be NULL", [] { PalSemaphorePut(nullptr); }},
        {"PalSemaphoreGet: deleted semaphore passed",
         [] {
             SPalSemaphore s;
             PalSemaphoreCreate(&s, "s", 0, 0);
             PalSemaphoreDelete(&s);
             PalSemaphoreGet(&s, 0);
         }},
        {"PalThreadGetState: thread handle could not be NULL", [] { PalThreadGetState(nullptr); }},
        {"PalThreadJoin: deleted thread passed",
         [] {
             SPalThread t;
             PalThreadCreate(&t, "t", Nothing, nullptr, 0, nullptr, 120, 0);
             PalThreadJoin(&t, nullptr, PAL_WAIT_FOREVER);
             PalThreadDelete(&t);
             // The thread is joined and deleted first, so this join finds a deleted thread.
             PalThreadJoin(&t, nullptr, 0);
         }},
        {"PalThreadArgOrCur: deleted thread passed",
         [] {
             SPalThread t;
             PalThreadCreate(&t, "t", Nothing, nullptr, 0, nullptr, 120, 0);
             PalThreadJoin(&t, nullptr, PAL_WAIT_FOREVER);
             PalThreadDelete(&t);
             // The report for a deleted thread passed to PalThreadGetName names PalThreadArgOrCur,
             // not PalThreadGetName.
             PalThreadGetName(&t);
         }},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE labels any failure inside ExpectFatal with the expected message.
        SCOPED_TRACE(c.message);
        ExpectFatal(c.call, FatalText(c.message));
    }
}

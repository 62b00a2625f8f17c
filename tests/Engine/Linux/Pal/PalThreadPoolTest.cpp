/*
 * Tests the PAL thread pool and the pool checker through their public calls, plus a few fields of
 * their records. A Gate task parks each worker on a semaphore, so a test can read the pool's
 * counters (threads, running, pending, completed, waitRemaining) while work is held and then let
 * it go. Misuse cases run in a forked child through ExpectFatal, which compares the exact text
 * printed before the abort. The checker tests build small first-fit memory pools, register them
 * and overwrite one header byte to show that checks run only between Start and Stop.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Linux/Pal/common/allocator/first_fit/FirstFit.h"
#include "PalTestSupport.h"

using paltest::Background;
using paltest::ExpectFatal;
using paltest::FatalText;
using paltest::RunInChild;
using testing::HasSubstr;

#if UINTPTR_MAX == 0xFFFFFFFFu
// Only 32-bit builds pin the task record at 12 bytes; PoolBufferSize uses sizeof, so the buffer
// sizes below follow whatever size the build has.
static_assert(sizeof(SPalThreadPoolTask) == 12, "12-byte queue items on the device");
#endif

namespace {

// Tasks that hold their worker until the test opens the gate.
struct Gate {
    // Each Put lets one parked Task go on; Release posts one token per task it means to finish.
    SPalSemaphore open;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Several workers insert at the same time, so the set is guarded; as a set it collapses
    // repeats, and the tests compare it with the exact worker names.
    std::mutex namesMutex;
    std::set<std::string> names;
    Gate() { PalSemaphoreCreate(&open, "gate", 0, 0); }
    ~Gate() { PalSemaphoreDelete(&open); }
    // Passing nullptr to PalThreadGetName names the worker running the task; started is raised
    // before the block, so WaitStarted sees tasks that are still held.
    static void Task(void* arg) {
        auto* gate = static_cast<Gate*>(arg);
        {
            std::lock_guard<std::mutex> lock(gate->namesMutex);
            gate->names.insert(PalThreadGetName(nullptr));
        }
        ++gate->started;
        PalSemaphoreGet(&gate->open, PAL_WAIT_FOREVER);
        ++gate->finished;
    }
    void Release(int n) {
        for (int i = 0; i < n; ++i) PalSemaphorePut(&gate_());
    }
    SPalSemaphore& gate_() { return open; }
    // Waits (bounded) until n tasks have started.
    bool WaitStarted(int n) {
        // Polls in 1 ms steps for at most 5000 rounds (about five seconds) and answers false
        // instead of hanging.
        for (int i = 0; i < 5000 && started.load() < n; ++i) PalThreadSleep(1);
        return started.load() >= n;
    }
};

struct Info {
    uint32_t threads, running, pending, completed, waitRemaining;
};
// Copies the five out-parameters of PalThreadPoolGetInfo into fields in the same order.
Info GetInfo(SPalThreadPool* p) {
    Info i{};
    PalThreadPoolGetInfo(p, &i.threads, &i.running, &i.pending, &i.completed, &i.waitRemaining);
    return i;
}

// Bytes a caller buffer needs for the pool's layout, with room for the rounding.
size_t PoolBufferSize(uint32_t queueLength, uint32_t maxThreads, uint32_t stackSize) {
    // The stack is rounded up to a multiple of 4, the thread record is added and the sum is
    // rounded up to 8: a 100-byte record with a 4097-byte stack gives 4100 + 100 = 4200, already a
    // multiple of 8.
    size_t slot = (sizeof(SPalThread) + (stackSize + 3) / 4 * 4 + 7) / 8 * 8;
    // The sum covers 16 bytes of slack, the queue items, one thread pointer per worker and one
    // slot per worker.
    return 16 + queueLength * sizeof(SPalThreadPoolTask) + maxThreads * sizeof(SPalThread*) +
           maxThreads * slot;
}

// uint64_t elements give 8-byte alignment; bytes / 8 + 1 rounds up and always adds an element, so
// 4200 bytes become 526 elements (4208 bytes).
std::vector<uint64_t> Block(size_t bytes) { return std::vector<uint64_t>(bytes / 8 + 1); }

}  // namespace

TEST(PalThreadPool, WorkersStartOnDemandUpToTheirNumber) {
    Gate gate;
    // Arguments are storage, name, queueLength 4, maxThreads 2, stack size 0 for the default,
    // priority 120 and no buffer.
    SPalThreadPool* p = PalThreadPoolCreate(nullptr, "name", 4, 2, 0, 120, nullptr);
    EXPECT_STREQ(PalThreadPoolGetName(p), "name");
    // No worker exists until a task arrives.
    EXPECT_EQ(GetInfo(p).threads, 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
    }
    // Only two tasks can start because maxThreads is 2; the third waits in the queue.
    ASSERT_TRUE(gate.WaitStarted(2));
    Info info = GetInfo(p);
    EXPECT_EQ(info.threads, 2u);
    EXPECT_EQ(info.running, 2u);
    EXPECT_EQ(info.pending, 1u);
    EXPECT_EQ(gate.names, (std::set<std::string>{"name.thread0", "name.thread1"}));
    // Three tokens: the two held workers finish, one of them takes the pending task, and that task
    // uses the third token.
    gate.Release(3);
    EXPECT_EQ(PalThreadPoolWaitAllTasks(p, PAL_WAIT_FOREVER), 0);
    info = GetInfo(p);
    EXPECT_EQ(gate.finished.load(), 3);
    EXPECT_EQ(info.completed, 3u);
    EXPECT_EQ(info.running + info.pending + info.waitRemaining, 0u);
    // Idle workers stay in the pool after the wait.
    EXPECT_EQ(info.threads, 2u);
    PalThreadPoolDelete(p);
}

TEST(PalThreadPool, AWaitInProgressForbidsQueueing) {
    Gate gate;
    SPalThreadPool storage;
    SPalThreadPool* p = PalThreadPoolCreate(&storage, "w", 2, 1, 0, 120, nullptr);
    // With nothing running or pending, a zero time-out wait succeeds at once and leaves no wait in
    // progress.
    EXPECT_EQ(PalThreadPoolWaitAllTasks(p, 0), 0);  // nothing running or pending
    ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
    ASSERT_TRUE(gate.WaitStarted(1));
    // Each case runs in a forked child, so the wait it leaves in progress, and its abort, do not
    // reach the parent's pool. The "(1 left)" in the text is the one held task.
    ExpectFatal(
        [&] {
            if (PalThreadPoolWaitAllTasks(p, 0) != 1) return;
            PalThreadPoolQueueTask(p, Gate::Task, &gate, 0);
        },
        FatalText("PalThreadPoolQueueTask: Attempt to queue a task while waiting for tasks to "
                  "finish (1 left)"));
    // The first zero time-out wait times out on the held task and stays in progress, so the second
    // counts as a simultaneous wait.
    ExpectFatal(
        [&] {
            PalThreadPoolWaitAllTasks(p, 0);
            PalThreadPoolWaitAllTasks(p, 0);
        },
        FatalText("PalThreadPoolWaitAllTasks: Attempt to run simultaneous waits"));
    ExpectFatal(
        [&] {
            PalThreadPoolWaitAllTasks(p, 0);
            PalThreadPoolDelete(p);
        },
        FatalText("PalThreadPoolDelete: Attempt to delete a thread pool while wait for tasks is "
                  "in progress"));
    // Here the time-out leaves the wait in progress until the task ends.
    EXPECT_EQ(PalThreadPoolWaitAllTasks(p, 0), 1);
    // The running Gate task is the one task the timed-out wait still counts.
    EXPECT_EQ(GetInfo(p).waitRemaining, 1u);
    gate.Release(1);
    // Once the task ends, the wait in progress ends by itself with no further call; this polls for
    // that.
    for (int i = 0; i < 5000 && GetInfo(p).waitRemaining != 0; ++i) PalThreadSleep(1);
    EXPECT_EQ(GetInfo(p).waitRemaining, 0u);
    // Queueing is allowed again only because waitRemaining has reached 0.
    EXPECT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
    gate.Release(1);
    EXPECT_EQ(PalThreadPoolWaitAllTasks(p, PAL_WAIT_FOREVER), 0);
    PalThreadPoolDelete(p);
}

TEST(PalThreadPool, AFullQueueRefusesAndDeleteDropsQueuedTasks) {
    struct Shared {
        SPalThreadPool* pool = nullptr;
        std::atomic<int> firstRunning{0};
        std::atomic<int> armed{0};
        std::atomic<int> dropped{0};
    } s;
    // The first task holds the only worker until delete has cleaned the queue
    // (the two queued tasks give way to one stop item).
    auto first = [](void* arg) {
        auto* sh = static_cast<Shared*>(arg);
        // The queue holds 2 items and the queued tasks keep it at 2 until delete, so this task
        // spins until armed is set and delete has brought the count below 2.
        sh->firstRunning = 1;
        while (!sh->armed || PalQueueGetCount(&sh->pool->queue) >= 2) PalThreadSleep(1);
    };
    auto queued = [](void* arg) { ++static_cast<Shared*>(arg)->dropped; };
    s.pool = PalThreadPoolCreate(nullptr, "full", 2, 1, 0, 120, nullptr);
    ASSERT_EQ(PalThreadPoolQueueTask(s.pool, first, &s, 0), 0);
    // The first task must be off the queue before the two fillers are queued; otherwise it would
    // hold one of the two slots and the second filler would be refused.
    for (int i = 0; i < 5000 && !s.firstRunning; ++i) PalThreadSleep(1);
    ASSERT_EQ(PalThreadPoolQueueTask(s.pool, queued, &s, 0), 0);
    ASSERT_EQ(PalThreadPoolQueueTask(s.pool, queued, &s, 0), 0);
    EXPECT_EQ(GetInfo(s.pool).pending, 2u);
    // The queue is full: a zero time-out send is refused with 1, and a 20 tick send also gives up
    // with 1.
    EXPECT_EQ(PalThreadPoolQueueTask(s.pool, queued, &s, 0), 1);
    EXPECT_EQ(PalThreadPoolQueueTask(s.pool, queued, &s, 20), 1);
    EXPECT_EQ(GetInfo(s.pool).pending, 2u);
    s.armed = 1;
    // Delete swaps the two queued tasks for one stop item, which lets the first task return;
    // dropped stays 0 because the queued tasks never run.
    PalThreadPoolDelete(s.pool);
    EXPECT_EQ(s.dropped.load(), 0);
}

TEST(PalThreadPool, ATaskThatFindsNoRoomIsNotWaitedFor) {
    // A wait that begins while a sender still waits for room counts that
    // task; when the send gives up, the wait must not wait for it forever.
    Gate gate;
    // A queue of one item and a single worker: one held task plus one queued task fill the pool.
    SPalThreadPool* p = PalThreadPoolCreate(nullptr, "room", 1, 1, 0, 120, nullptr);
    ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);  // fills the queue
    // This third send has no room and blocks for up to 300 ticks on its own PAL thread.
    Background sender([&] {
        return static_cast<uint32_t>(PalThreadPoolQueueTask(p, Gate::Task, &gate, 300));
    });
    // The wait must begin while the sender is asleep in its send, so that the wait counts the
    // sender's task.
    ASSERT_TRUE(sender.WaitBlocked());
    EXPECT_EQ(PalThreadPoolWaitAllTasks(p, 0), 1);
    // 3 counts the running task, the queued task and the blocked sender's task.
    EXPECT_EQ(GetInfo(p).waitRemaining, 3u);
    // Join returns only after the send has given up with 1.
    EXPECT_EQ(sender.Join(), 1u);
    gate.Release(2);
    for (int i = 0; i < 5000 && GetInfo(p).waitRemaining != 0; ++i) PalThreadSleep(1);
    // Reaching 0 with only two tasks done shows that the refused task was taken off the wait's
    // count.
    EXPECT_EQ(GetInfo(p).waitRemaining, 0u);
    EXPECT_EQ(GetInfo(p).completed, 2u);
    PalThreadPoolDelete(p);
}

TEST(PalThreadPool, BufferBackedWorkersWithSmallStacksRun) {
    // Stacks below the thread layer's minimum used to make the first task fatal.
    for (uint32_t stackSize : {4096u, 32768u}) {
        SCOPED_TRACE(stackSize);
        Gate gate;
        // The layout needs room for 3 queue items, 2 workers and their stacks.
        std::vector<uint64_t> buffer = Block(PoolBufferSize(3, 2, stackSize));
        SPalThreadPool storage;
        // Priority 131 is passed on to each worker and read back below.
        SPalThreadPool* p =
            PalThreadPoolCreate(&storage, "buf", 3, 2, stackSize, 131, buffer.data());
        ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
        ASSERT_EQ(PalThreadPoolQueueTask(p, Gate::Task, &gate, 0), 0);
        ASSERT_TRUE(gate.WaitStarted(2));
        // The worker records lie in the caller's buffer, one slot each.
        uint8_t* lo = reinterpret_cast<uint8_t*>(buffer.data());
        uint8_t* hi = lo + buffer.size() * 8;
        for (uint32_t i = 0; i < 2; ++i) {
            // threads holds one pointer per started worker, and each must point into the caller's
            // buffer.
            uint8_t* t = reinterpret_cast<uint8_t*>(p->threads[i]);
            EXPECT_TRUE(t >= lo && t + sizeof(SPalThread) <= hi) << i;
            EXPECT_EQ(PalThreadGetPriority(p->threads[i]), 131);
        }
        EXPECT_EQ(gate.names, (std::set<std::string>{"buf.thread0", "buf.thread1"}));
        gate.Release(2);
        EXPECT_EQ(PalThreadPoolWaitAllTasks(p, PAL_WAIT_FOREVER), 0);
        PalThreadPoolDelete(p);
    }
}

TEST(PalThreadPool, MisuseIsFatal) {
    // The buffer is needed only for the case that passes a buffer with the default stack size.
    uint64_t buffer[512];
    struct Case {
        std::function<void()> body;
        std::string text;
    };
    const Case cases[] = {
        {[] { PalThreadPoolCreate(nullptr, "p", 0, 1, 0, 120, nullptr); },
         "PalThreadPoolCreate: bad queueLength value passed - at least 1 expected"},
        {[] { PalThreadPoolCreate(nullptr, "p", 1, 0, 0, 120, nullptr); },
         "PalThreadPoolCreate: bad maxThreads value passed - at least 1 expected"},
        {[&] { PalThreadPoolCreate(nullptr, "p", 1, 1, 0, 120, buffer); },
         "PalThreadPoolCreate: buffer parameter must be NULL for default stack size"},
        {[] { PalThreadPoolCreate(nullptr, "p", 1, 1, 1023, 120, nullptr); },
         "PalThreadPoolCreate: stack size smaller than 1024 is disallowed. Pass 0 for default "
         "stack size."},
        {[] {
             SPalThreadPool* p = PalThreadPoolCreate(nullptr, "p", 1, 1, 0, 120, nullptr);
             PalThreadPoolQueueTask(p, nullptr, nullptr, 0);
         },
         "PalThreadPoolQueueTask: NULL task routine passed"},
        {[] { PalThreadPoolGetName(nullptr); },
         "PalThreadPoolGetName: invalid or deleted object passed [(nil)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A text longer than 127 characters, such as the stack-size case with its thread line
        // added, is compared by its first 127 characters only.
        ExpectFatal(c.body, FatalText(c.text).substr(0, 127));  // the report is cut at 128 bytes
    }
}

// ------------------------------------------------------------ pool checker

namespace {

struct CheckedPool {
    // A 4096-byte block in which the two 8-byte blocks are carved with byte granularity.
    std::vector<uint64_t> block = std::vector<uint64_t>(512);
    ICommonPool* pool = PalMemCreatePoolAt(block.data(), block.size() * 8, PAL_MEM_POOL_BYTE, 0);
    // The file and line passed here show up in the checker's report; the test expects "chk.c:   7"
    // for block a.
    uint8_t* a = static_cast<uint8_t*>(PalMemAllocImpl(pool, 8, nullptr, "chk.c", 7));
    void* b = PalMemAllocImpl(pool, 8, nullptr, "chk.c", 8);
    uint8_t saved = 0;
    // saved keeps only the byte from the latest Damage, so two Damage calls in a row would make
    // Repair write 0 back.
    void Damage() {
        saved = a[8];
        a[8] = 0;  // the next header's eye-catch
    }
    // Restores the header byte so that the frees and the destroy in the destructor find it intact.
    void Repair() { a[8] = saved; }
    ~CheckedPool() {
        PalMemFree(pool, a);
        PalMemFree(pool, b);
        PalMemDestroyPool(pool);
    }
};

}  // namespace

TEST(PalPoolChecker, RegistersEachPoolOnce) {
    CheckedPool one, two;
    SPalPoolChecker storage;
    // Room for two pools; the checker's thread record is the thread field, named CheckCorruptions
    // at priority 254.
    SPalPoolChecker* c = PalPoolCheckerCreate(&storage, 2, nullptr);
    EXPECT_STREQ(PalThreadGetName(&c->thread), "CheckCorruptions");
    EXPECT_EQ(PalThreadGetPriority(&c->thread), 254);
    PalPoolCheckerAddPool(c, one.pool);
    // Adding the same pool again keeps a single entry.
    PalPoolCheckerAddPool(c, one.pool);
    EXPECT_EQ(c->poolCount, 1u);
    PalPoolCheckerAddPool(c, two.pool);
    EXPECT_EQ(c->poolCount, 2u);
    PalPoolCheckerRemovePool(c, one.pool);
    ASSERT_EQ(c->poolCount, 1u);
    // Removal moves the remaining pool down to the first entry.
    EXPECT_EQ(c->pools[0], two.pool);
    // In this sequence bit 0 of the event group stays set while a pool is registered and clears
    // once the last one is removed.
    EXPECT_EQ(PalEventGroupGetBits(&c->events) & 1u, 1u);
    PalPoolCheckerRemovePool(c, two.pool);
    EXPECT_EQ(PalEventGroupGetBits(&c->events) & 1u, 0u);
    PalPoolCheckerDestroy(c);

    struct Case {
        std::function<void()> body;
        std::string text;
    };
    // Each case runs in a child that aborts, so the checkers it creates are never destroyed.
    const Case cases[] = {
        {[&] {
             SPalPoolChecker* one1 = PalPoolCheckerCreate(nullptr, 1, nullptr);
             PalPoolCheckerAddPool(one1, one.pool);
             PalPoolCheckerAddPool(one1, two.pool);
         },
         "PalPoolCheckerAddPool: Not enough free space for new pool, max count: 1"},
        {[] { PalPoolCheckerCreate(nullptr, 0, nullptr); },
         "PalPoolCheckerCreate: bad maxPools value passed - at least 1 expected."},
        {[] { PalPoolCheckerStart(nullptr, 10); },
         "PalPoolCheckerStart: NULL passed into poolChecker."},
        {[] {
             SPalPoolChecker* any = PalPoolCheckerCreate(nullptr, 1, nullptr);
             PalPoolCheckerAddPool(any, nullptr);
         },
         "PalPoolCheckerAddPool: NULL passed instead of pool."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        ExpectFatal(k.body, FatalText(k.text));
    }
}

TEST(PalPoolChecker, ChecksWhileStartedOnly) {
    // Run in a child: a damaged pool ends the process that checks it.
    for (bool withBuffer : {false, true}) {
        SCOPED_TRACE(withBuffer ? "caller buffer" : "layer memory");
        paltest::ChildOutcome out = RunInChild([withBuffer] {
            CheckedPool pool;
            // The buffer is the checker's stack size plus 64 bytes.
            std::vector<uint64_t> buffer(PAL_POOL_CHECKER_STACK_SIZE / 8 + 8);
            SPalPoolChecker* c =
                PalPoolCheckerCreate(nullptr, 2, withBuffer ? buffer.data() : nullptr);
            PalPoolCheckerAddPool(c, pool.pool);
            // Checks the intact pool repeatedly for 20 ticks, then stops; no report may appear
            // here.
            PalPoolCheckerStart(c, 1);
            PalThreadSleep(20);
            PalPoolCheckerStop(c);
            // Stopped: the damage goes unseen.
            pool.Damage();
            // A 100 tick window in which the damage would be found if checking had not stopped.
            PalThreadSleep(100);
            pool.Repair();
            printf("survived the stop\n");
            fflush(stdout);
            pool.Damage();
            PalPoolCheckerStart(c, 1);
            // The restarted checker should find the damage and abort well within this sleep; exit
            // code 3 means it never did.
            PalThreadSleep(10000);
            return 3;
        });
        EXPECT_TRUE(out.signaled && out.signal == SIGABRT) << out.out;
        // The output must begin with the marker, so the checker printed nothing before it was
        // restarted.
        EXPECT_EQ(out.out.rfind("survived the stop\n", 0), 0u) << out.out;
        EXPECT_THAT(out.out, HasSubstr("\n\tsuccessor->eyeCatch == EYE_CATCH"));
        // The report names the failed eye-catch check, the site where block a was allocated and
        // the checker's own thread.
        EXPECT_THAT(out.out, HasSubstr("\nAllocated info: chk.c:   7"));
        EXPECT_THAT(out.out,
                    HasSubstr("): Chunk was corrupted!\r\n\nCurrent thread: CheckCorruptions\n"));
    }
}

/*
 * Tests the PAL thread layer: creating, joining and deleting joinable threads, detached threads,
 * the stack-size floor, thread names and the current-thread record, and the mapping of priority
 * bytes to nice values. A Gate semaphore holds a thread body so that joins can time out before it
 * is released. Misuse cases and calls with process-wide effects (memory callbacks, process exit)
 * run in forked children, so their aborts and settings do not reach the test process.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Linux/Pal/PalInternal.h"
#include "PalTestSupport.h"

using paltest::ExpectFatal;
using paltest::FatalText;
using paltest::RunInChild;

namespace {

// A thread body that runs until the test releases it, then answers its code.
struct Gate {
    SPalSemaphore release;
    uint32_t answer = 0;
    Gate() { PalSemaphoreCreate(&release, "gate", 0, 0); }
    ~Gate() { PalSemaphoreDelete(&release); }
    // Blocks until the test puts the semaphore, then answers answer, which must be set before that
    // Put.
    static uint32_t Run(void* arg) {
        auto* gate = static_cast<Gate*>(arg);
        PalSemaphoreGet(&gate->release, PAL_WAIT_FOREVER);
        return gate->answer;
    }
};

uint32_t Nothing(void*) { return 0; }

// On Linux, getpriority with PRIO_PROCESS and a thread id reads the nice value of that thread
// alone.
int CurrentNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

}  // namespace

TEST(PalThread, JoinTimesOutThenReturnsTheResult) {
    Gate gate;
    gate.answer = 0xC0FFEEu;
    SPalThread storage;
    SPalThread* t = PalThreadCreate(&storage, "worker", Gate::Run, &gate, 0, nullptr, 120, 0);
    ASSERT_EQ(t, &storage);
    // The body is blocked in a semaphore wait, yet the state still reads scheduled.
    EXPECT_EQ(PalThreadGetState(t), PAL_THREAD_STATE_SCHEDULED);

    uint32_t result = 1;
    // A zero time-out join answers 1 at once while the body is held.
    EXPECT_EQ(PalThreadJoin(t, &result, 0), 1);
    uint32_t t0 = PalGetMonotonicMs();
    EXPECT_EQ(PalThreadJoin(t, &result, 50), 1);
    // The unsigned subtraction holds across wrap-around; 49 leaves 1 ms for rounding.
    EXPECT_GE(PalGetMonotonicMs() - t0, 49u);
    EXPECT_EQ(result, 1u);  // untouched by the time-outs

    PalSemaphorePut(&gate.release);
    // Release first, then join forever: the join answers 0 with the body's answer.
    EXPECT_EQ(PalThreadJoin(t, &result, PAL_WAIT_FOREVER), 0);
    EXPECT_EQ(result, 0xC0FFEEu);
    EXPECT_EQ(PalThreadGetState(t), PAL_THREAD_STATE_COMPLETED);
    // A second join answers at once with the same result.
    result = 0;
    // A completed thread answers a further join at once, with the same result.
    EXPECT_EQ(PalThreadJoin(t, &result, 0), 0);
    EXPECT_EQ(result, 0xC0FFEEu);
    PalThreadDelete(t);
}

TEST(PalThread, SeveralJoinersAreAllReleased) {
    Gate gate;
    gate.answer = 5;
    SPalThread* target = PalThreadCreate(nullptr, "target", Gate::Run, &gate, 0, nullptr, 120, 0);
    struct Joiner {
        static uint32_t Run(void* arg) {
            uint32_t r = 0;
            // Answers the target's result, or 99 if the join did not succeed.
            return PalThreadJoin(static_cast<SPalThread*>(arg), &r, PAL_WAIT_FOREVER) == 0 ? r : 99;
        }
    };
    SPalThread* joiners[3];
    for (auto& j : joiners) {
        j = PalThreadCreate(nullptr, "joiner", Joiner::Run, target, 0, nullptr, 120, 0);
    }
    // Gives the three joiners time to be waiting in their joins before the target is released.
    PalThreadSleep(20);
    PalSemaphorePut(&gate.release);
    for (auto& j : joiners) {
        uint32_t r = 0;
        EXPECT_EQ(PalThreadJoin(j, &r, PAL_WAIT_FOREVER), 0);
        EXPECT_EQ(r, 5u);
        PalThreadDelete(j);
    }
    PalThreadDelete(target);  // completed and joined by the others
}

TEST(PalThread, DeleteOfCompletedThreadJoinsItItself) {
    SPalThread* t = PalThreadCreate(nullptr, "short", Nothing, nullptr, 0, nullptr, 120, 0);
    // Polls the state instead of joining, so the delete below meets a completed thread that was
    // never joined.
    while (PalThreadGetState(t) != PAL_THREAD_STATE_COMPLETED) {
        PalThreadSleep(1);
    }
    PalThreadDelete(t);  // never joined: ASan reports a leaked thread otherwise
}

TEST(PalThread, MisuseIsFatal) {
    // Only a non-null stack pointer is needed; the layer must refuse it before using it.
    int dummyStack[4];
    struct Case {
        const char* message;
        std::function<void()> call;
    } cases[] = {
        {"PalThreadCreate: NULL startRoutine is disallowed",
         [] { PalThreadCreate(nullptr, "t", nullptr, nullptr, 0, nullptr, 120, 0); }},
        {"PalThreadCreate: thread parameter must be NULL for detached thread",
         [] {
             SPalThread t;
             PalThreadCreate(&t, "t", Nothing, nullptr, 0, nullptr, 120, PAL_THREAD_DETACHED);
         }},
        {"PalThreadCreate: stack parameter must be NULL for detached thread",
         [&] {
             PalThreadCreate(nullptr, "t", Nothing, nullptr, 65536, dummyStack, 120,
                             PAL_THREAD_DETACHED);
         }},
        {"PalThreadCreate: stack parameter must be NULL for default stack size",
         [&] { PalThreadCreate(nullptr, "t", Nothing, nullptr, 100, dummyStack, 120, 0); }},
        {"PalThreadDelete: passed thread is not in completed state",
         [] {
             Gate gate;
             // The gated body is still running, so the delete meets a thread that has not
             // completed.
             PalThreadDelete(PalThreadCreate(nullptr, "t", Gate::Run, &gate, 0, nullptr, 120, 0));
         }},
        {"PalThreadJoin: detached thread passed",
         [] {
             Gate gate;
             PalThreadJoin(PalThreadCreate(nullptr, "t", Gate::Run, &gate, 0, nullptr, 120,
                                           PAL_THREAD_DETACHED),
                           nullptr, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectFatal(c.call, FatalText(c.message));
    }
}

TEST(PalThread, DetachedThreadFreesItsOwnRecord) {
    static int allocs = 0;
    static std::atomic<int> frees{0};
    // The callbacks replace the layer's allocator for the whole process, so they run in a child;
    // allocs and frees are static so that the captureless lambdas can reach them and still convert
    // to plain function pointers.
    paltest::ChildOutcome outcome = RunInChild([] {
        PalSetMemoryManagementCallbacks(
            [](size_t n) {
                ++allocs;
                return malloc(n);
            },
            [](void* p) {
                ++frees;
                free(p);
            });
        PalThreadCreate(nullptr, "detached", Nothing, nullptr, 0, nullptr, 120,
                        PAL_THREAD_DETACHED);
        // Polls up to about two seconds for the thread to free its own record after Nothing
        // returns.
        for (int i = 0; i < 2000 && frees.load() == 0; ++i) {
            PalThreadSleep(1);
        }
        // Exactly one allocation and one free: the detached record, released by the thread itself.
        return allocs == 1 && frees.load() == 1 ? 0 : 1;
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
}

// Detached threads that the process's exit itself lets go: they end, and
// leave the thread bookkeeping, while the exiting thread runs the static
// destructors. The process still ends with its own status.
TEST(PalThread, DetachedThreadsMayEndWhileTheProcessExits) {
    paltest::ChildOutcome outcome = RunInChild([] {
        // Static because Waiter::Run is a static member of a local struct and cannot capture.
        static int release[2];
        static SPalSemaphore started;
        if (pipe(release) != 0) {
            return 1;
        }
        PalSemaphoreCreate(&started, "started", 0, 0);
        struct Waiter {
            static uint32_t Run(void*) {
                PalSemaphorePut(&started);
                char byte;
                // Retries reads cut short by signals; the read returns only once the write end is
                // closed.
                while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
                }
                return 0;
            }
        };
        const int kThreads = 32;
        for (int i = 0; i < kThreads; ++i) {
            PalThreadCreate(nullptr, "ends at exit", Waiter::Run, nullptr, 0, nullptr, 120,
                            PAL_THREAD_DETACHED);
        }
        // All 32 threads must be blocked in their read before exit begins.
        for (int i = 0; i < kThreads; ++i) {
            PalSemaphoreGet(&started, PAL_WAIT_FOREVER);
        }
        // Runs first at exit, before the destructors of what existed earlier.
        atexit([] { close(release[1]); });
        // The parent expects exit code 0, so exit must finish without a crash or a hang.
        exit(0);
    });
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0)
        << "exited " << outcome.exited << ", code " << outcome.exitCode << ", signal "
        << outcome.signal << "\n" << outcome.out;
}

TEST(PalThread, StackSizeHasAFloorOf16KiB) {
    struct Case {
        uint32_t asked;
        size_t want;
    } cases[] = {{0, 16384}, {100, 16384}, {65536, 65536}};
    EXPECT_EQ(PalThreadGetDefaultStackSize(), 16384u);
    for (const Case& c : cases) {
        struct Probe {
            static uint32_t Run(void*) {
                pthread_attr_t attr;
                size_t size = 0;
                // The probe reads its own stack size from the running thread.
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                return static_cast<uint32_t>(size);
            }
        };
        SPalThread* t = PalThreadCreate(nullptr, "stack", Probe::Run, nullptr, c.asked, nullptr,
                                        120, 0);
        uint32_t size = 0;
        PalThreadJoin(t, &size, PAL_WAIT_FOREVER);
        PalThreadDelete(t);
        EXPECT_EQ(size, c.want) << c.asked;
    }
}

TEST(PalThread, NamesAndCurrentRecord) {
    // The test's main thread was not started by the layer: it gets the placeholder name and no
    // current record, and PalThreadGetId(nullptr) answers the calling thread.
    EXPECT_STREQ(PalThreadGetName(nullptr), "<non-pal thread>");
    EXPECT_EQ(PalThreadGetCurrent(), nullptr);
    EXPECT_EQ(PalThreadArgOrCur(nullptr), nullptr);
    EXPECT_TRUE(pthread_equal(PalThreadGetId(nullptr), pthread_self()));

    struct Probe {
        SPalThread* self = nullptr;
        std::string name;
        pthread_t id;
        static uint32_t Run(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            // Inside a PAL thread the current record is the one returned by PalThreadCreate.
            p->self = PalThreadGetCurrent();
            p->name = PalThreadGetName(nullptr);
            p->id = pthread_self();
            return 0;
        }
    } probe;
    SPalThread* t = PalThreadCreate(nullptr, "TimersThread", Probe::Run, &probe, 0, nullptr, 190, 0);
    PalThreadJoin(t, nullptr, PAL_WAIT_FOREVER);
    EXPECT_EQ(probe.self, t);
    EXPECT_EQ(probe.name, "TimersThread");
    EXPECT_TRUE(pthread_equal(PalThreadGetId(t), probe.id));
    EXPECT_STREQ(PalThreadGetName(t), "TimersThread");
    PalThreadDelete(t);
}

TEST(PalThread, PriorityMapsToNiceValue) {
    struct Case {
        uint8_t priority;
        int nice;
    } cases[] = {{0, -20}, {10, -18}, {113, -1}, {119, 0}, {120, 0}, {131, 1},
                 {190, 11}, {233, 18}, {234, 19}, {254, 19}, {255, 19}};
    for (const Case& c : cases) {
        EXPECT_EQ(PalPriorityToNice(c.priority), c.nice) << int(c.priority);
    }

    // Less urgent priorities need no privilege; the thread reports its stored byte.
    if (CurrentNice() != 0) {
        GTEST_SKIP() << "the test process does not run at nice 0";
    }
    struct Probe {
        int nice = 100;
        uint8_t priority = 0;
        static uint32_t Run(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            p->nice = CurrentNice();
            p->priority = PalThreadGetPriority(nullptr);
            return 0;
        }
    };
    for (uint8_t priority : {uint8_t(131), uint8_t(190), uint8_t(254)}) {
        Probe probe;
        SPalThread* t =
            PalThreadCreate(nullptr, "prio", Probe::Run, &probe, 0, nullptr, priority, 0);
        PalThreadJoin(t, nullptr, PAL_WAIT_FOREVER);
        EXPECT_EQ(PalThreadGetPriority(t), priority);
        PalThreadDelete(t);
        // The thread's nice value is read inside the thread, so it shows the value set when that
        // thread started.
        EXPECT_EQ(probe.nice, PalPriorityToNice(priority)) << int(priority);
        EXPECT_EQ(probe.priority, priority);
    }
    // A thread the layer did not start is read from the system: nice 0 is 120.
    EXPECT_EQ(PalThreadGetPriority(nullptr), 120);
}

TEST(PalThread, StateNames) {
    EXPECT_STREQ(PalThreadStateName(0), "scheduled");
    EXPECT_STREQ(PalThreadStateName(1), "completed");
    EXPECT_STREQ(PalThreadStateName(2), "suspended");
    // Values past the three known states are named "unknown".
    EXPECT_STREQ(PalThreadStateName(3), "unknown");
}

// Waits must survive signal handlers installed without SA_RESTART, as the
// daemon installs them.
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"
#include "PalTestSupport.h"

namespace {

// The handler runs on the waiter thread while the main thread reads the count, so the counter is
// atomic.
std::atomic<int> g_signals{0};

void OnSignal(int) { ++g_signals; }

// Each child gets one set of these objects. The full queue receives its single item in RunCase.
// The sleeper thread waits on gate, so joining it blocks until gate is put.
struct Objects {
    SPalSemaphore* sem = PalSemaphoreCreate(nullptr, "sem", 0, 0);
    SPalEventGroup* group = PalEventGroupCreate(nullptr, "group");
    SPalQueue* empty = PalQueueCreate(nullptr, "empty", 4, 1, nullptr);
    SPalQueue* full = PalQueueCreate(nullptr, "full", 4, 1, nullptr);
    SPalSemaphore* gate = PalSemaphoreCreate(nullptr, "gate", 0, 0);
    SPalThread* sleeper = nullptr;
};

// wait blocks and returns the PAL result. release makes that wait succeed.
struct WaitCase {
    const char* name;
    int (*wait)(Objects&);
    void (*release)(Objects&);
};

const WaitCase kCases[] = {
    {"semaphore, no limit", [](Objects& o) { return PalSemaphoreGet(o.sem, PAL_WAIT_FOREVER); },
     [](Objects& o) { PalSemaphorePut(o.sem); }},
    {"semaphore, deadline", [](Objects& o) { return PalSemaphoreGet(o.sem, 10000); },
     [](Objects& o) { PalSemaphorePut(o.sem); }},
    {"event group",
     [](Objects& o) {
         return PalEventGroupWaitBits(o.group, 1, PAL_EVENT_WAIT_ALL, nullptr, PAL_WAIT_FOREVER);
     },
     [](Objects& o) { PalEventGroupSetBits(o.group, 1); }},
    {"queue receive",
     [](Objects& o) {
         uint32_t v;
         return PalQueueReceive(o.empty, &v, PAL_WAIT_FOREVER);
     },
     [](Objects& o) {
         uint32_t v = 1;
         PalQueueSend(o.empty, &v, 0, 0);
     }},
    {"queue send",
     [](Objects& o) {
         uint32_t v = 2;
         return PalQueueSend(o.full, &v, PAL_WAIT_FOREVER, 0);
     },
     [](Objects& o) {
         uint32_t v;
         PalQueueReceive(o.full, &v, 0);
     }},
    {"thread join",
     [](Objects& o) { return PalThreadJoin(o.sleeper, nullptr, PAL_WAIT_FOREVER); },
     [](Objects& o) { PalSemaphorePut(o.gate); }},
};

// Runs one case in a child: the waiter is signalled repeatedly while it
// waits, must keep waiting, and must succeed once released. Answers 0 when so.
int RunCase(const WaitCase& c) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sa.sa_flags = 0;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);

    // The thread entries below have no captures, so they reach the objects and the case through
    // statics.
    static Objects objects;
    uint32_t one = 1;
    // Filling the one place of this queue makes the send case block.
    PalQueueSend(objects.full, &one, 0, 0);
    objects.sleeper = PalThreadCreate(
        nullptr, "sleeper",
        [](void* gate) {
            return static_cast<uint32_t>(
                PalSemaphoreGet(static_cast<SPalSemaphore*>(gate), PAL_WAIT_FOREVER));
        },
        objects.gate, 0, nullptr, 120, 0);

    static const WaitCase* current = &c;
    // A static is initialised only once, so it is assigned again for the current case.
    current = &c;
    // The waiter stores its kernel thread id here. The main thread uses it to see when the waiter
    // is blocked.
    static std::atomic<pid_t> tid{0};
    SPalThread* waiter = PalThreadCreate(
        nullptr, "waiter",
        [](void*) {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            return static_cast<uint32_t>(current->wait(objects)) + 100u;
        },
        nullptr, 65536, nullptr, 120, 0);
    // Each of the five signals is sent only after the waiter is back in its wait. The 5 ms sleep
    // gives the handler time to run.
    for (int i = 0; i < 5; ++i) {
        while (tid.load() == 0) {
            PalThreadSleep(1);
        }
        if (!paltest::WaitUntilBlocked(tid.load())) {
            return 6;
        }
        pthread_kill(PalThreadGetId(waiter), SIGUSR1);
        PalThreadSleep(5);
    }
    // A zero-timeout join that returns 1 means the waiter is still waiting after the signals.
    if (PalThreadJoin(waiter, nullptr, 0) != 1) {
        return 2;  // the wait ended without being released
    }
    c.release(objects);
    uint32_t result = 0;
    if (PalThreadJoin(waiter, &result, 5000) != 0) {
        return 3;
    }
    // The waiter returns the wait's result plus 100. A value of 100 therefore means the wait
    // returned 0, and it cannot be confused with the unset 0 in result.
    if (result != 100u) {
        return 4;
    }
    // Exactly five handler runs show that every signal arrived during the wait.
    return g_signals.load() == 5 ? 0 : 5;
}

}  // namespace

TEST(PalSignals, InterruptedWaitsResume) {
    for (const WaitCase& c : kCases) {
        // Each case runs in its own child, with fresh objects, thread and signal count.
        paltest::ChildOutcome outcome = paltest::RunInChild([&] { return RunCase(c); });
        EXPECT_TRUE(outcome.exited) << c.name << ": " << outcome.out;
        EXPECT_EQ(outcome.exitCode, 0) << c.name << ": " << outcome.out;
    }
}

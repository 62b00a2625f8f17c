#include "Engine/Multitasking/CTimerEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/TimeFunctions.h"

namespace {

struct STimed {
    std::string name;
    STimerEntry entry;
    uint64_t firedAt = 0;
};

class CRecordingClient : public ITimerEventsClient {
public:
    void OnDue(void*) override { ++due; }
    void OnTimer(void* context) override {
        auto* timed = static_cast<STimed*>(context);
        timed->firedAt = GetMonotonicTimeMs();
        fired.push_back(timed->name);
        if (onTimer) onTimer(timed);
    }
    void AddRefContext(void*) override { ++refs; }
    void ReleaseContext(void*) override { --refs; }

    std::vector<std::string> fired;
    int refs = 0;
    int due = 0;
    std::function<void(STimed*)> onTimer;
};

STimed Make(const char* name) {
    STimed t;
    t.name = name;
    TimerEntryInit(t.entry);
    return t;
}

void ProcessUntil(CTimerEvents& wheel, CRecordingClient& client, size_t count, int timeoutMs = 5000) {
    for (int i = 0; i < timeoutMs && client.fired.size() < count; ++i) {
        wheel.Process();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(CTimerEventsTest, InitComputesSlotsAndRefusesAnEmptySpan) {
    struct Case {
        uint32_t resolution, span, slots;
        int result;
    };
    const Case cases[] = {{1, 100, 100, 1}, {10, 10000, 1000, 1}, {300, 300000, 1000, 1}, {10, 0, 0, 0}};
    CRecordingClient client;
    for (const Case& c : cases) {
        CTimerEvents wheel;
        EXPECT_EQ(wheel.Init(c.resolution, c.span, &client), c.result);
        EXPECT_EQ(wheel.GetSlotCount(), c.slots);
    }
}

TEST(CTimerEventsTest, PlacementOfNearAndFarDeadlines) {
    CRecordingClient client;
    CTimerEvents wheel;
    ASSERT_EQ(wheel.Init(10, 10000, &client), 1);
    uint64_t base = wheel.GetBaseTime();
    uint32_t current = wheel.GetCurrentIndex();
    STimed near = Make("near"), far = Make("far"), past = Make("past");
    ASSERT_EQ(wheel.Add(base + 25, &near, near.entry), 1);
    EXPECT_EQ(near.entry.m_state, TIMER_ENTRY_SLOT);
    EXPECT_EQ(near.entry.m_slot, (current + 3) % 1000);
    EXPECT_EQ(near.entry.m_overflow, 0);
    ASSERT_EQ(wheel.Add(base + 25000, &far, far.entry), 1);
    EXPECT_EQ(far.entry.m_slot, (current + 999) % 1000);
    EXPECT_EQ(far.entry.m_overflow, 1);
    ASSERT_EQ(wheel.Add(base - 10, &past, past.entry), 1);
    EXPECT_EQ(past.entry.m_state, TIMER_ENTRY_DUE);
    EXPECT_EQ(wheel.Add(base + 50, &near, near.entry), 0);  // already armed: unchanged
    EXPECT_EQ(near.entry.m_slot, (current + 3) % 1000);
    EXPECT_EQ(client.refs, 3);

    wheel.Process();  // the due list fires first
    ASSERT_GE(client.fired.size(), 1u);
    EXPECT_EQ(client.fired[0], "past");
    wheel.Remove(near.entry);
    wheel.Remove(far.entry);
    EXPECT_EQ(client.refs, 0);
    int before = client.refs;
    wheel.Remove(near.entry);  // idle: no client call
    EXPECT_EQ(client.refs, before);
}

// An entry armed for a time already past goes to the due list and fires in
// add order before the slots: when the test thread is not run again before
// the nearest deadline has passed, the adds show nothing of the slots'
// order, and the wheel is set up again.
TEST(CTimerEventsTest, EntriesFireNotBeforeTheirDeadlineAndInAddOrder) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        CRecordingClient client;
        CTimerEvents wheel;
        ASSERT_EQ(wheel.Init(1, 100, &client), 1);
        uint64_t now = GetMonotonicTimeMs();
        STimed a = Make("a"), b = Make("b"), c = Make("c"), late = Make("late");
        wheel.Add(now + 30, &late, late.entry);
        wheel.Add(now + 5, &a, a.entry);
        wheel.Add(now + 5, &b, b.entry);
        wheel.Add(now + 5, &c, c.entry);
        const bool inSlots = GetMonotonicTimeMs() < now + 5;
        ProcessUntil(wheel, client, 4);
        EXPECT_GE(a.firedAt, now + 5);
        EXPECT_GE(late.firedAt, now + 30);
        EXPECT_EQ(client.refs, 0);
        EXPECT_EQ(client.due, 4);
        if (!inSlots) continue;
        EXPECT_EQ(client.fired, (std::vector<std::string>{"a", "b", "c", "late"}));
        return;
    }
    ADD_FAILURE() << "the four entries were never added within 5 ms in 10 attempts";
}

// A deadline 20 revolutions ahead: a test thread held up between reading
// the clock and adding still finds it beyond the span.
TEST(CTimerEventsTest, DeadlineBeyondTheSpanIsPutBackUntilDue) {
    CRecordingClient client;
    CTimerEvents wheel;
    ASSERT_EQ(wheel.Init(1, 10, &client), 1);  // 10 slots of 1 ms
    uint64_t deadline = GetMonotonicTimeMs() + 200;
    STimed t = Make("far");
    wheel.Add(deadline, &t, t.entry);
    EXPECT_EQ(t.entry.m_overflow, 1);
    ProcessUntil(wheel, client, 1);
    ASSERT_EQ(client.fired.size(), 1u);
    EXPECT_GE(t.firedAt, deadline);
    EXPECT_EQ(client.refs, 0);
}

TEST(CTimerEventsTest, AFiringEntryMayRearmItself) {
    CRecordingClient client;
    CTimerEvents wheel;
    ASSERT_EQ(wheel.Init(1, 100, &client), 1);
    STimed t = Make("tick");
    int rounds = 0;
    client.onTimer = [&](STimed* timed) {
        if (++rounds < 3) {
            EXPECT_EQ(wheel.Add(GetMonotonicTimeMs() + 2, timed, timed->entry), 1);
        }
    };
    wheel.Add(GetMonotonicTimeMs() + 2, &t, t.entry);
    ProcessUntil(wheel, client, 3);
    EXPECT_EQ(client.fired.size(), 3u);
    EXPECT_EQ(client.refs, 0);
}

// The thread of a wheel sleeps until the earliest armed deadline: a timer
// armed far ahead and one armed nearer while the thread sleeps for the far
// one both fire, each in a wake-up of its own, with no wake-ups in between.
TEST(CTimerEventsTest, SleepingThreadIsWokenForANearerTimer) {
    const uint32_t kStop = 1, kWake = 2;
    SPalEventGroup storage;
    SPalEventGroup* events = PalEventGroupCreate(&storage, "timer test");
    ASSERT_NE(events, nullptr);
    CRecordingClient client;
    CTimerEvents wheel;
    ASSERT_EQ(wheel.Init(10, 10000, &client), 1);
    wheel.SetWake([](void* group) { PalEventGroupSetBits(static_cast<SPalEventGroup*>(group), 2); }, events);

    std::atomic<int> wakeUps{0};
    std::atomic<uint64_t> planned{0};
    std::vector<int> firedIn;  // the wake-up in which each timer fired
    std::atomic<int> firedCount{0};
    client.onTimer = [&](STimed*) {
        firedIn.push_back(wakeUps.load());
        ++firedCount;
    };
    std::thread thread([&] {
        for (;;) {
            PalEventGroupClearBits(events, kWake);
            wheel.Process();
            uint64_t wake = wheel.PlanWake();
            planned = wake;
            uint32_t timeout = PAL_WAIT_FOREVER;
            if (wake != CTimerEvents::kNoWake) {
                uint64_t now = GetMonotonicTimeMs();
                timeout = wake > now ? static_cast<uint32_t>(wake - now) : 0;
            }
            uint32_t bits = 0;
            if (timeout != 0) PalEventGroupWaitBits(events, kStop | kWake, PAL_EVENT_WAIT_ANY, &bits, timeout);
            if ((PalEventGroupGetBits(events) & kStop) != 0) break;
            ++wakeUps;
        }
    });

    STimed far = Make("far"), near = Make("near");
    uint64_t farDeadline = GetMonotonicTimeMs() + 1500;
    ASSERT_EQ(wheel.Add(farDeadline, &far, far.entry), 1);
    for (int i = 0; i < 5000 && planned.load() < farDeadline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(planned.load(), farDeadline) << "the thread never planned to sleep until the far timer";
    uint64_t nearDeadline = GetMonotonicTimeMs() + 100;
    ASSERT_EQ(wheel.Add(nearDeadline, &near, near.entry), 1);
    for (int i = 0; i < 10000 && firedCount.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PalEventGroupSetBits(events, kStop);
    thread.join();
    PalEventGroupDelete(events);

    EXPECT_EQ(client.fired, (std::vector<std::string>{"near", "far"}));
    EXPECT_GE(near.firedAt, nearDeadline);
    EXPECT_GE(far.firedAt, farDeadline);
    ASSERT_EQ(firedIn.size(), 2u);
    EXPECT_LT(firedIn[0], firedIn[1]) << "the near timer waited for the far one";
    // One wake-up for the nearer timer being armed, one for each timer, and
    // a few early returns of the timed wait at most; a thread that ticked
    // every millisecond would count hundreds.
    EXPECT_LE(wakeUps.load(), 12);
    EXPECT_EQ(client.refs, 0);
}

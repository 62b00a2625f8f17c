// The connections' timer wheel on a clock the test moves: deadlines rounded
// up to 100 ms, deadlines beyond one 10 s turn, cancelling, and a tick that
// comes late.
#include <gtest/gtest.h>

#include <vector>

#include "Engine/Transcoder/CTranscoderTimerWheel.h"

namespace {

struct Fired {
    std::vector<int> kinds;
    void operator()(STranscoderTimerEntry* e) { kinds.push_back(e->kind); }
};

// The first time (in 100 ms ticks from base) at which the entry fires.
uint64_t FiresAt(CTranscoderTimerWheel& wheel, uint64_t startMs, uint64_t limitMs)
{
    for (uint64_t t = startMs; t <= limitMs; t += 100) {
        bool fired = false;
        wheel.Advance(t, [&](STranscoderTimerEntry*) { fired = true; });
        if (fired)
            return t;
    }
    return 0;
}

TEST(CTranscoderTimerWheelTest, DeadlinesRoundUpAndWaitWholeTurns)
{
    struct Case {
        uint64_t deadline;
        uint64_t fires;
    } cases[] = {
        {1050, 1100},    // rounded up
        {1100, 1100},
        {500, 1100},     // already passed: the next tick
        {11000, 11000},  // exactly one turn
        {25050, 25100},  // more than two turns
    };
    for (const Case& c : cases) {
        CTranscoderTimerWheel wheel(1037);  // base 1000
        wheel.Advance(1000, Fired());
        STranscoderTimerEntry e;
        CTranscoderTimerWheel::InitEntry(&e, nullptr, 1);
        wheel.Arm(&e, c.deadline);
        EXPECT_EQ(FiresAt(wheel, 1100, 40000), c.fires) << c.deadline;
        EXPECT_FALSE(wheel.IsArmed(&e));
    }
}

TEST(CTranscoderTimerWheelTest, CancelledAndLateTicks)
{
    CTranscoderTimerWheel wheel(0);
    STranscoderTimerEntry a, b;
    CTranscoderTimerWheel::InitEntry(&a, nullptr, 1);
    CTranscoderTimerWheel::InitEntry(&b, nullptr, 2);
    wheel.Arm(&a, 500);
    wheel.Arm(&b, 700);
    wheel.Cancel(&a);
    wheel.Cancel(&a);  // twice is harmless
    Fired fired;
    wheel.Advance(3000, fired);  // a late tick walks every slot passed
    EXPECT_EQ(fired.kinds, std::vector<int>{2});
    // Re-arming moves the entry rather than linking it twice.
    wheel.Arm(&b, 3500);
    wheel.Arm(&b, 3300);
    fired.kinds.clear();
    wheel.Advance(3300, fired);
    EXPECT_EQ(fired.kinds, std::vector<int>{2});
    wheel.Advance(3600, fired);
    EXPECT_EQ(fired.kinds.size(), 1u);
}

}  // namespace

// The waits of a transcoder connection on a clock the test sets: the ping of
// an idle connection after 60000 ms, its close 5000 ms after an unanswered
// ping, and the I/O time-out with the reason each state gives.
#include <gtest/gtest.h>

#include <string>

#include "Engine/Transcoder/TranscoderConnectionTimers.h"

namespace {

// Every input is 0, so every field takes its default. The waits tested below rest on those
// defaults, among them the 10000 ms I/O time-out.
const STranscoderConnectionSettings kSettings = MakeTranscoderConnectionSettings(0, 0, 0, 0, 0);

// Both the last I/O and the last message are at 1000 ms, so each time probed below is 1000 plus
// the wait being tested. Every other field starts zeroed: no ping outstanding, nothing pending and
// no I/O in progress.
STranscoderConnectionClock Clock(uint32_t state)
{
    STranscoderConnectionClock c = {};
    c.state = state;
    c.lastIoMs = 1000;
    c.lastMessageMs = 1000;
    return c;
}

TEST(TranscoderConnectionTimersTest, DefaultsForValuesNotAboveZero)
{
    EXPECT_EQ(kSettings.ioTimeoutMs, 10000u);
    EXPECT_EQ(kSettings.reconnectInitialDelayMs, 500u);
    EXPECT_EQ(kSettings.reconnectPeriodMs, 1000u);
    EXPECT_EQ(kSettings.reconnectsNumber, 1u);
    // Positive values are kept as given. The two reconnect timings are passed but not checked
    // here.
    STranscoderConnectionSettings s = MakeTranscoderConnectionSettings(3000, 20, 30, 4, 700);
    EXPECT_EQ(s.ioTimeoutMs, 3000u);
    EXPECT_EQ(s.reconnectsNumber, 4u);
    EXPECT_EQ(s.transferStartMs, 700u);
}

TEST(TranscoderConnectionTimersTest, IdleConnectionPingsThenClosesWithoutPong)
{
    const char* reason;
    STranscoderConnectionClock c = Clock(kTranscoderEstablished);
    // 59999 ms of silence is one short of the ping interval. At exactly 60000 ms the ping is due,
    // so the boundary counts as reached.
    EXPECT_EQ(CheckTranscoderTimeouts(c, kSettings, 1000 + 59999, &reason), kTranscoderTimeoutNone);
    EXPECT_EQ(CheckTranscoderTimeouts(c, kSettings, 1000 + 60000, &reason), kTranscoderTimeoutPing);

    c.pingOutstanding = true;
    // The ping went out at 61000. The close comes at exactly 5000 ms after it, and again the
    // boundary counts.
    c.pingSentMs = 61000;
    EXPECT_EQ(CheckTranscoderTimeouts(c, kSettings, 61000 + 4999, &reason), kTranscoderTimeoutNone);
    ASSERT_EQ(CheckTranscoderTimeouts(c, kSettings, 61000 + 5000, &reason), kTranscoderTimeoutClose);
    EXPECT_STREQ(reason, "transcoder service did not respond to the ping request");

    // Something to send or a message part way through: no ping.
    c = Clock(kTranscoderEstablished);
    c.sendPending = true;
    EXPECT_EQ(CheckTranscoderTimeouts(c, kSettings, 100000, &reason), kTranscoderTimeoutNone);

    // Outside the established state an idle connection is closed instead.
    c = Clock(kTranscoderReconnectsUsed);
    // Reaching this state marks a connection that has used up its reconnects. The same 60000 ms of
    // silence now gives Inactive instead of a ping.
    EXPECT_EQ(CheckTranscoderTimeouts(c, kSettings, 1000 + 60000, &reason), kTranscoderTimeoutInactive);
}

// At 10000 ms, the default I/O time-out, no state acts. One millisecond later, connecting and
// awaiting-acceptance states close with their own reason. An established connection closes only
// while it is in I/O, and the reconnect wait never closes here.
TEST(TranscoderConnectionTimersTest, IoTimeoutReasonByState)
{
    struct Case {
        uint32_t state;
        bool inIo;
        const char* reason;
    } cases[] = {
        {kTranscoderConnecting, false, "failed to connect to transcoder service"},
        {kTranscoderReconnecting, false, "failed to connect to transcoder service"},
        {kTranscoderAwaitingAccept, false, "transcoder service not responding"},
        {kTranscoderReawaitingAccept, false, "transcoder service not responding"},
        {kTranscoderEstablished, true, "stalled read or write on transcoder service"},
        {kTranscoderEstablished, false, nullptr},
        {kTranscoderReconnectWait, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        STranscoderConnectionClock k = Clock(c.state);
        k.inIo = c.inIo;
        const char* reason;
        EXPECT_EQ(CheckTranscoderTimeouts(k, kSettings, 1000 + 10000, &reason), kTranscoderTimeoutNone);
        ETranscoderTimeoutAction a = CheckTranscoderTimeouts(k, kSettings, 1000 + 10001, &reason);
        if (c.reason) {
            ASSERT_EQ(a, kTranscoderTimeoutClose);
            EXPECT_STREQ(reason, c.reason);
        } else {
            EXPECT_EQ(a, kTranscoderTimeoutNone);
        }
    }
}

}  // namespace

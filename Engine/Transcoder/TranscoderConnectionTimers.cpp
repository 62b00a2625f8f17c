/*
 * Turns the server's timing settings into connection settings. From a snapshot of a connection's
 * clock, it decides whether the connection should ping, close or carry on. The caller supplies the
 * current time and acts on the returned action. These functions never read a clock or change the
 * connection.
 */
#include "Engine/Transcoder/TranscoderConnectionTimers.h"

namespace {

uint32_t OrDefault(int64_t value, uint32_t fallback)
{
    // Zero and negative values take the fallback; values past 32 bits are clamped to UINT32_MAX.
    if (value <= 0)
        return fallback;
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

uint64_t TranscoderTimeSince(uint64_t then, uint64_t now)
{
    return now > then ? now - then : 0;
}

STranscoderConnectionSettings MakeTranscoderConnectionSettings(int64_t inactiveTimeoutMs,
                                                               int64_t reconnectInitialDelayMs,
                                                               int64_t reconnectPeriodMs, int64_t reconnectsNumber,
                                                               int64_t transferStartMs)
{
    STranscoderConnectionSettings s;
    s.ioTimeoutMs = OrDefault(inactiveTimeoutMs, 10000);
    s.reconnectInitialDelayMs = OrDefault(reconnectInitialDelayMs, 500);
    s.reconnectPeriodMs = OrDefault(reconnectPeriodMs, 1000);
    s.reconnectsNumber = OrDefault(reconnectsNumber, 1);
    // With a fallback of 0, a non-positive transfer start stays 0.
    s.transferStartMs = OrDefault(transferStartMs, 0);
    return s;
}

ETranscoderTimeoutAction CheckTranscoderTimeouts(const STranscoderConnectionClock& c,
                                                 const STranscoderConnectionSettings& s, uint64_t nowMs,
                                                 const char** reason)
{
    *reason = nullptr;
    // Tested first: an unanswered ping closes an established connection once 5000 ms have passed,
    // e.g. a ping sent at 1000 closes the connection at 6000.
    if (c.pingOutstanding && c.state == kTranscoderEstablished &&
        TranscoderTimeSince(c.pingSentMs, nowMs) >= kTranscoderPingAnswerMs) {
        *reason = "transcoder service did not respond to the ping request";
        return kTranscoderTimeoutClose;
    }
    bool idleState = c.state == kTranscoderReconnectsUsed || c.state == kTranscoderEstablished ||
                     c.state == kTranscoderClosed;
    // Idle means no half-done message and nothing queued. The 60000 ms are counted from the last
    // complete message, not from the last I/O step.
    if (!c.inIo && !c.sendPending && idleState &&
        TranscoderTimeSince(c.lastMessageMs, nowMs) >= kTranscoderInactivityMs) {
        // Connections whose reconnects are used up, and closed ones, are closed for inactivity
        // instead of pinged. The reason stays null for this action.
        if (c.state != kTranscoderEstablished)
            return kTranscoderTimeoutInactive;
        // One ping at a time: an outstanding one is judged by its own wait.
        return c.pingOutstanding ? kTranscoderTimeoutNone : kTranscoderTimeoutPing;
    }
    bool waitingState = c.state == kTranscoderConnecting || c.state == kTranscoderAwaitingAccept ||
                        c.state == kTranscoderReconnecting || c.state == kTranscoderReawaitingAccept;
    // This test needs strictly more than the I/O time-out, unlike the >= of the two tests above.
    // The created, opening, reopening and reconnect-wait states are timed here only while inIo is
    // set.
    if ((c.inIo || waitingState) && TranscoderTimeSince(c.lastIoMs, nowMs) > s.ioTimeoutMs) {
        // The reason names the step that stalled.
        switch (c.state) {
        case kTranscoderConnecting:
        case kTranscoderReconnecting:
            *reason = "failed to connect to transcoder service";
            break;
        case kTranscoderAwaitingAccept:
        case kTranscoderReawaitingAccept:
            *reason = "transcoder service not responding";
            break;
        default:
            *reason = "stalled read or write on transcoder service";
            break;
        }
        return kTranscoderTimeoutClose;
    }
    return kTranscoderTimeoutNone;
}

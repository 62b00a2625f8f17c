#pragma once
// The clock rules of a transcoder connection: the time-outs of its I/O, the
// ping of an idle connection and the reconnection settings. The connection
// keeps the times; these functions only decide, so the waits can be proved
// with any clock.
#include <cstdint>

// Connection states.
enum ETranscoderConnectionState : uint32_t {
    kTranscoderCreated = 0,
    kTranscoderConnecting = 1,
    kTranscoderOpening = 2,          // opening message being written
    kTranscoderAwaitingAccept = 3,
    kTranscoderReconnecting = 4,
    kTranscoderReopening = 5,
    kTranscoderReawaitingAccept = 6,
    kTranscoderReconnectWait = 7,
    kTranscoderReconnectsUsed = 8,   // sessions being handed to other connections
    kTranscoderEstablished = 9,
    kTranscoderClosed = 10,
};

// Time from then to now; 0 when now reads earlier (a clock read before
// another thread stamped then).
uint64_t TranscoderTimeSince(uint64_t then, uint64_t now);

// An established connection without a complete message for this long pings.
const uint64_t kTranscoderInactivityMs = 60000;
// A ping unanswered for this long ends the connection.
const uint64_t kTranscoderPingAnswerMs = 5000;

struct STranscoderConnectionSettings {
    uint32_t ioTimeoutMs;
    uint32_t reconnectInitialDelayMs;
    uint32_t reconnectPeriodMs;
    uint32_t reconnectsNumber;
    uint32_t transferStartMs;
};

// The connection's settings from the server's (a value not above 0 takes
// its default: 10000, 500, 1000 and 1 attempt; the transfer start as given).
STranscoderConnectionSettings MakeTranscoderConnectionSettings(int64_t inactiveTimeoutMs,
                                                               int64_t reconnectInitialDelayMs,
                                                               int64_t reconnectPeriodMs, int64_t reconnectsNumber,
                                                               int64_t transferStartMs);

struct STranscoderConnectionClock {
    uint32_t state;
    bool inIo;             // a read or a write is part way through a message
    bool sendPending;      // something waits to be sent
    bool pingOutstanding;
    uint64_t pingSentMs;
    uint64_t lastIoMs;       // the last completed read or write step
    uint64_t lastMessageMs;  // the last complete message
};

enum ETranscoderTimeoutAction {
    kTranscoderTimeoutNone,
    kTranscoderTimeoutPing,      // queue a ping
    kTranscoderTimeoutInactive,  // close for inactivity
    kTranscoderTimeoutClose,     // close with *reason
};

ETranscoderTimeoutAction CheckTranscoderTimeouts(const STranscoderConnectionClock& c,
                                                 const STranscoderConnectionSettings& s, uint64_t nowMs,
                                                 const char** reason);

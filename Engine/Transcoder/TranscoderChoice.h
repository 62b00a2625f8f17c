#pragma once
// The small decisions of the transcoder-service manager that need no state
// of their own: the frame rate sent as a rational, a session's weight, and
// which connection of a service takes a new session.
#include <cstdint>

struct SFrameRate {
    uint32_t num;
    uint32_t den;
};

// 0 is taken as 29.97; whole rates are n/1; NTSC-like rates k x 1000/1001
// (k up to 240) are recognised within 0.001; anything else is kept to three
// decimals over 1000.
SFrameRate TranscoderFrameRate(float fps);

// Bytes per second a session weighs on its connection: the source bitrate
// and the target bitrate (rounded up), both in bits per second.
uint64_t TranscoderSessionWeight(uint32_t sourceBitrate, uint32_t targetBitrate);

// What the choice knows of one connection.
struct STranscoderConnectionLoad {
    uint64_t load;                     // bytes per second
    uint32_t sessionsWithoutBitrate;
    uint32_t sessions;
    bool available;                    // false: left out (failing, closed)
};

// Limits of a service; 0: no limit.
struct STranscoderServiceLimits {
    uint32_t maxSessionsPerConnection;
    uint64_t maxLoadPerConnection;
};

// Codes of the choice.
const int kTranscoderNoConnection = -10;

// Index of the connection that takes a session of the given weight (a
// session without a source bitrate goes to the connection with the fewest
// such sessions, any other to the least loaded one; the earlier wins a
// tie), or kTranscoderNoConnection when every connection is full.
int ChooseTranscoderConnection(const STranscoderConnectionLoad* connections, uint32_t count,
                               const STranscoderServiceLimits& limits, uint64_t weight, bool withoutBitrate);

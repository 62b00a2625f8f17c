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

// Argument checks of the manager's requests; 0 when sound, else the code.
const int kTranscoderInvalidArgument = -2;
struct STranscoderServiceRecord;
// A connect request: an array of count (at least 1) descriptions, each with
// a host, a port below 65536, at least one connection and no negative limit
// or buffer size; the request id at most 2^31 - 1.
int CheckTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services);
// A live session: every name, a parameters record, the request id at most
// 2^31 - 1, and a service id above 0 or -1 (a configured service).
int CheckTranscodingRequest(uint32_t requestId, const char* application, const char* stream,
                            const char* outApplication, const char* outStream, const void* params,
                            int32_t serviceId);
// A statistics request: a negative request id or entry limit, or a time
// limit not above 0, is refused.
int CheckTranscoderStatisticsRequest(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs);
// The entry limit sent to a service: the caller's, or when it gave 0, all
// behind a remembered position (-1) or else the first 1000.
int32_t TranscoderStatisticsEntryLimit(int32_t entryLimit, bool positionRemembered);

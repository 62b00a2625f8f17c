/*
 * Stateless helpers for the transcoder-service manager. They convert a float frame rate to a
 * rational, weigh a session, pick the connection that takes a new session, and check the arguments
 * of requests. Each result depends only on the arguments passed in.
 */
#include "Engine/Transcoder/TranscoderChoice.h"

#include <cmath>

#include "Engine/API/HostCallbacks.h"

SFrameRate TranscoderFrameRate(float fps)
{
    double f = fps;
    // The order of the tests matters: zero first, then whole numbers (25 gives 25/1), then the
    // 1000/1001 family, then a three-decimal fallback.
    if (f == 0)
        return {30000, 1001};
    if (f > 0 && f < 4294967296.0 && std::floor(f) == f)
        return {static_cast<uint32_t>(f), 1};
    if (std::fabs(f - 29.97002997) <= 0.001)
        return {30000, 1001};
    if (std::fabs(f - 59.94005994) <= 0.001)
        return {60000, 1001};
    // For example 23.976 matches k = 24 (24 x 0.999000999 = 23.976) and becomes 24000/1001.
    for (uint32_t k = 1; k <= 240; k++) {
        if (std::fabs(f - k * 0.999000999) <= 0.001)
            return {k * 1000, 1001};
    }
    // 12.5 gives 12500/1000, and digits past the third decimal are truncated. A NaN rate fails
    // every comparison above and is caught by the !(scaled >= 0) test below.
    double scaled = f * 1000;
    // A negative or absurd rate from a damaged stream description must not
    // turn into an undefined conversion.
    if (!(scaled >= 0) || scaled >= 4294967295.0)
        return {30000, 1001};
    return {static_cast<uint32_t>(scaled), 1000};
}

uint64_t TranscoderSessionWeight(uint32_t sourceBitrate, uint32_t targetBitrate)
{
    // Source bits are rounded down to bytes and target bits up: 1000 and 1001 bit/s weigh 125 +
    // 126 = 251.
    return static_cast<uint64_t>(sourceBitrate) / 8 + (static_cast<uint64_t>(targetBitrate) + 7) / 8;
}

int ChooseTranscoderConnection(const STranscoderConnectionLoad* connections, uint32_t count,
                               const STranscoderServiceLimits& limits, uint64_t weight, bool withoutBitrate)
{
    int best = kTranscoderNoConnection;
    uint64_t bestValue = 0;
    for (uint32_t i = 0; i < count; i++) {
        const STranscoderConnectionLoad& c = connections[i];
        if (!c.available)
            continue;
        // A connection already at the session cap is skipped: with a cap of 4, a connection
        // holding 3 sessions still takes one, and one holding 4 does not.
        if (limits.maxSessionsPerConnection && static_cast<uint64_t>(c.sessions) + 1 > limits.maxSessionsPerConnection)
            continue;
        // The new session's weight must also fit under the load cap. A limit of 0 turns off either
        // test.
        if (limits.maxLoadPerConnection && c.load + weight > limits.maxLoadPerConnection)
            continue;
        uint64_t value = withoutBitrate ? c.sessionsWithoutBitrate : c.load;
        // Strict less-than keeps the earliest of equal values. With no eligible connection,
        // including when count is 0, best stays kTranscoderNoConnection.
        if (best < 0 || value < bestValue) {
            best = static_cast<int>(i);
            bestValue = value;
        }
    }
    return best;
}

int CheckTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services)
{
    // A null or empty list is refused, and so is a request id above 2^31 - 1.
    if (!services || count < 1 || requestId > 0x7FFFFFFFu)
        return kTranscoderInvalidArgument;
    // The first bad record refuses the whole request.
    for (int32_t i = 0; i < count; i++) {
        const STranscoderServiceRecord& s = services[i];
        if (!s.host || !s.host[0] || s.port < 0 || s.port > 65535 || s.connections < 1 ||
            s.maxSessionsPerConnection < 0 || s.maxLoadPerConnection < 0 || s.sendBufferSize < 0 ||
            s.receiveBufferSize < 0)
            return kTranscoderInvalidArgument;
    }
    return 0;
}

int CheckTranscodingRequest(uint32_t requestId, const char* application, const char* stream,
                            const char* outApplication, const char* outStream, const void* params,
                            int32_t serviceId)
{
    // A service id of 0, or any negative other than -1, is refused.
    if (!application || !stream || !outApplication || !outStream || !params || requestId > 0x7FFFFFFFu ||
        (serviceId <= 0 && serviceId != -1))
        return kTranscoderInvalidArgument;
    return 0;
}

int CheckTranscoderStatisticsRequest(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs)
{
    if (requestId < 0 || entryLimit < 0 || timeLimitMs <= 0)
        return kTranscoderInvalidArgument;
    return 0;
}

int32_t TranscoderStatisticsEntryLimit(int32_t entryLimit, bool positionRemembered)
{
    if (entryLimit > 0)
        return entryLimit;
    // Any value not above 0 counts as no limit given.
    return positionRemembered ? -1 : 1000;
}

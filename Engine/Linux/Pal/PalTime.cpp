/*
 * Converts milliseconds to and from timespec values, as durations or as absolute deadlines on a
 * chosen clock, and reads the monotonic clock in milliseconds.
 */
#include "Engine/Linux/Pal/PalInternal.h"

extern "C" void PalTimespecAddMs(struct timespec* ts, uint32_t ms) {
    ts->tv_sec += static_cast<time_t>(ms / 1000u);
    ts->tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
    // One carry is enough when tv_nsec started below a second: 900,000,000 ns plus 250 ms gives
    // 1,150,000,000, so tv_sec gains 1 and 150,000,000 ns remain.
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += ts->tv_nsec / 1000000000L;
        ts->tv_nsec %= 1000000000L;
    }
}

extern "C" void PalMsToAbsTimespec(struct timespec* out, clockid_t clockId, uint32_t ms) {
    clock_gettime(clockId, out);
    PalTimespecAddMs(out, ms);
}

extern "C" void PalMsToTimespec(struct timespec* out, uint32_t ms) {
    out->tv_sec = static_cast<time_t>(ms / 1000u);
    out->tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
}

extern "C" uint32_t PalTimespecToMs(const struct timespec* ts) {
    return static_cast<uint32_t>(static_cast<uint64_t>(ts->tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts->tv_nsec / 1000000L));
}

extern "C" uint32_t PalGetMonotonicMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return PalTimespecToMs(&now);
}

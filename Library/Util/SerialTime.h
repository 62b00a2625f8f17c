#pragma once
// SSerialTime32: a 32-bit time stamp that wraps (RTMP's ms, RTP's clock
// ticks) counted on as 64 bits by serial-number arithmetic: each value is
// taken as the one nearest to the previous value, within 2^31 either way,
// so a stream goes on past the wrap.
#include <cstdint>

struct SSerialTime32 {
    uint32_t last32;
    int64_t last64;

    // The count starts at this value as it stands.
    void Start(uint32_t value)
    {
        last32 = value;
        last64 = value;
    }

    // The 64-bit count of the next value.
    int64_t Extend(uint32_t value)
    {
        last64 += static_cast<int32_t>(value - last32);
        last32 = value;
        return last64;
    }
};

#pragma once
// Time services of the engine: wall-clock and monotonic milliseconds, UTC
// date-time, millisecond arithmetic and sleeping. Thread-safe.

#include <cstdint>

struct SDateTime {
    uint16_t m_year;
    uint16_t m_month;   // 1-12
    uint16_t m_day;     // 1-31
    uint16_t m_hour;    // 0-23
    uint16_t m_minute;
    uint16_t m_second;
    uint16_t m_millisecond;  // 0-999
};

// Milliseconds since the epoch (gettimeofday); 0 when the clock cannot be read.
uint64_t GetTimeMs();
// Milliseconds of CLOCK_MONOTONIC: the time base of every timer and time-out.
uint64_t GetMonotonicTimeMs();
// a - b; callers read the result as signed.
uint64_t TimeDiffMs(uint64_t a, uint64_t b);
uint64_t TimeAddMs(uint64_t a, uint64_t b);
void SleepMs(uint32_t ms);
// Current UTC date and time; all fields 0 when the clock cannot be read.
void GetCurrentDateTime(SDateTime& out);
void MsToDateTime(SDateTime& out, uint64_t ms);
uint32_t DaysBeforeYear(uint32_t year);
// Platform start-up hook of server Init: nothing to do on Linux.
void PlatformInitHook();

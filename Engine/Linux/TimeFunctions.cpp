/*
 * Wraps the POSIX clocks: wall-clock and monotonic milliseconds, wrapping millisecond arithmetic,
 * sleeping, and UTC calendar fields. Conversions use gmtime_r, which fills a caller-supplied
 * struct tm instead of a shared one.
 */
#include "Engine/Linux/TimeFunctions.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

uint64_t GetTimeMs() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t GetMonotonicTimeMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_sec 2 and tv_nsec 345678901 give 2345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Wraps modulo 2^64: a = 5, b = 7 gives 2^64 - 2, which reads as -2 when taken as signed.
uint64_t TimeDiffMs(uint64_t a, uint64_t b) { return a - b; }

uint64_t TimeAddMs(uint64_t a, uint64_t b) { return a + b; }

void SleepMs(uint32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

static void FromTm(SDateTime& out, const struct tm& t, uint32_t millisecond) {
    // struct tm counts years from 1900 and months from 0.
    out.m_year = static_cast<uint16_t>(t.tm_year + 1900);
    out.m_month = static_cast<uint16_t>(t.tm_mon + 1);
    out.m_day = static_cast<uint16_t>(t.tm_mday);
    out.m_hour = static_cast<uint16_t>(t.tm_hour);
    out.m_minute = static_cast<uint16_t>(t.tm_min);
    out.m_second = static_cast<uint16_t>(t.tm_sec);
    out.m_millisecond = static_cast<uint16_t>(millisecond);
}

void GetCurrentDateTime(SDateTime& out) {
    memset(&out, 0, sizeof(out));
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return;
    time_t seconds = tv.tv_sec;
    struct tm t;
    if (gmtime_r(&seconds, &t) == nullptr) return;
    FromTm(out, t, static_cast<uint32_t>(tv.tv_usec / 1000));
}

void MsToDateTime(SDateTime& out, uint64_t ms) {
    memset(&out, 0, sizeof(out));
    time_t seconds = static_cast<time_t>(ms / 1000u);
    struct tm t;
    if (gmtime_r(&seconds, &t) == nullptr) return;
    FromTm(out, t, static_cast<uint32_t>(ms % 1000u));
}

// Gregorian days from year 1 to the start of year: year 2001 gives y = 2000 and 730000 + 500 + 5 -
// 20 = 730485.
uint32_t DaysBeforeYear(uint32_t year) {
    uint32_t y = year - 1;
    return 365u * y + y / 4u + y / 400u - y / 100u;
}

void PlatformInitHook() {}

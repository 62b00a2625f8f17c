#pragma once

#include <cstdint>

// Fatal stops and the log line of the ISO media library.
//
// A strong assertion and a SYS HALT write one line to the server's error log
// (when it exists), flush it and end the process with exit status 1, so that
// a stopped daemon never looks like a clean exit. The standard assertion
// guards the library's internal invariants; unlike assert() it stays in
// builds with NDEBUG and aborts with the usual report.

[[noreturn]] void MMFStrongAssertFailed(const char* file, uint32_t line);
[[noreturn]] void MMFSysHalt(const char* file, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void MMFAssertFailed(const char* expression, const char* file, uint32_t line, const char* function);
// One printf-style line to the error log; nothing when the log does not exist.
void MMFLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define MMF_STRONG_ASSERT(condition)                                      \
    do                                                                    \
    {                                                                     \
        if (!(condition)) MMFStrongAssertFailed(__FILE__, __LINE__);      \
    } while (0)

#define MMF_SYS_HALT(...) MMFSysHalt(__FILE__, __LINE__, __VA_ARGS__)

#define MMF_ASSERT(condition)                                                          \
    do                                                                                 \
    {                                                                                  \
        if (!(condition)) MMFAssertFailed(#condition, __FILE__, __LINE__, __func__);   \
    } while (0)

#pragma once

// Helpers of the ISO media library tests: an error sink that keeps what it
// was told, a hook that fails chosen library allocations, a temporary
// directory (flat), and death-test support that reads the error log.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Modules/Log/CLogger.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace MMFTest
{
struct SReportedError
{
    uint32_t code;
    uint32_t detail;
};

class CRecordingErrors : public MMF::CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t detail) override { m_errors.push_back({code, detail}); }
    uint32_t LastCode() const { return m_errors.empty() ? 0 : m_errors.back().code; }
    uint32_t LastDetail() const { return m_errors.empty() ? 0 : m_errors.back().detail; }
    std::vector<SReportedError> m_errors;
};

// Fails library allocation number n (1-based, counted from installation),
// or every allocation from n on when sticky; counts the calls.
class CFailingAllocations
{
public:
    explicit CFailingAllocations(uint32_t failAt, bool sticky = false, bool armed = true)
        : m_failAt(failAt), m_sticky(sticky), m_armed(armed)
    {
        MMFSetAllocationHook(&CFailingAllocations::Hook, this);
    }
    ~CFailingAllocations() { MMFSetAllocationHook(nullptr, nullptr); }
    uint32_t Calls() const { return m_calls; }
    bool Failed() const { return m_failed; }
    // Counting starts here for a hook made unarmed.
    void Arm() { m_armed = true; }

private:
    static bool Hook(void* argument)
    {
        CFailingAllocations* self = static_cast<CFailingAllocations*>(argument);
        if (!self->m_armed) return true;
        ++self->m_calls;
        bool fail = self->m_sticky ? self->m_calls >= self->m_failAt : self->m_calls == self->m_failAt;
        if (fail) self->m_failed = true;
        return !fail;
    }
    uint32_t m_failAt;
    bool m_sticky;
    bool m_armed;
    uint32_t m_calls = 0;
    bool m_failed = false;
};

// Calls attempt(hook) for n = 1, 2, ... with allocation n after hook.Arm()
// failing, until an attempt meets no failure; checks after each that the
// attempt left no library block behind. Answers the number of failures walked.
template <class Attempt>
uint32_t WalkAllocationFailures(Attempt attempt)
{
    for (uint32_t n = 1; n < 10000; ++n)
    {
        uint32_t before = MMFGetLiveBlockCount();
        bool failed = false;
        {
            CFailingAllocations hook(n, false, false);
            attempt(hook);
            failed = hook.Failed();
        }
        if (MMFGetLiveBlockCount() != before)
        {
            ADD_FAILURE() << "library blocks left after failing allocation " << n << ": "
                          << MMFGetLiveBlockCount() - before;
            return n;
        }
        if (!failed) return n - 1;
    }
    return 0;
}

class CTempDir
{
public:
    CTempDir() : m_path(MakeTestTempDir("mmf_test")) {}
    ~CTempDir() { RemoveTestTempPath(m_path); }
    std::string File(const char* name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// In a death test's child: the error log goes to path (the other logs off).
inline void OpenErrorLog(const std::string& path)
{
    SLogFileSettings access, error, debug;
    access.Init(LOG_DISABLED_PATH);
    error.Init(path.c_str());
    debug.Init(LOG_DISABLED_PATH);
    LogsCreate(nullptr, access, error, debug, nullptr, nullptr);
}

inline std::string ReadFile(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}
} // namespace MMFTest

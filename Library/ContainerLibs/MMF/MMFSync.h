#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

namespace MMF
{
// The library's recursive mutex over the platform layer: 0 on success, 29
// on misuse or failure.
class CMutex
{
public:
    CMutex() = default;
    virtual ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    uint32_t Create();
    // Creates the mutex and reports a failure to errors; true on success.
    bool CreateReporting(CErrorReporting* errors);
    uint32_t Lock();
    uint32_t Unlock();
    bool IsCreated() const { return m_created; }

private:
    bool m_created = false;
    SPalMutex m_mutex;
};

// One event (bit value 1 of a platform event group) that stays set until
// Reset; Wait does not clear it.
class CEvent
{
public:
    CEvent() = default;
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    uint32_t Create();
    uint32_t Set();
    uint32_t Reset();
    uint32_t Wait();

private:
    bool m_created = false;
    SPalEventGroup m_group;
};

// Days from 1 January of year 1 to 1 January of year y (proleptic Gregorian).
int64_t MMFDaysBeforeYear(uint32_t year);
// The current time in whole seconds since 00:00:00 UTC on 1 January of year.
int64_t MMFSecondsSinceYear(uint32_t year);
} // namespace MMF

/*
 * Keeps a list of rational frame rates and matches a measured rate to the closest stored one. It
 * also provides a lock-backed guard that lets one caller do a piece of work while others wait for
 * its outcome and share it. Start seeds the list, AddFrameRate adds further pairs without
 * duplicates, and FindFrameRate only reads the list. CMMFOnceGuard::Begin takes the mutex and,
 * when the work is still pending, returns with the mutex held. End records the outcome and
 * releases it, so every Begin that returns false must be followed by End.
 */
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"

#include <cmath>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace
{
// One stored rate as numerator over denominator; the list copies these by value,
// sizeof(SFrameRate) bytes per entry.
struct SFrameRate
{
    uint32_t numerator;
    uint32_t denominator;
};
} // namespace

CStreamSettingsObject::CStreamSettingsObject() : m_rates(sizeof(SFrameRate), MMF_TAG_STREAM_SETTINGS, nullptr) {}

void CStreamSettingsObject::Release()
{
    MMF_SYS_HALT("Its not expected the CMMFStreamSettingsObject to be released\r\n");
}

bool CStreamSettingsObject::AddFrameRate(uint32_t numerator, uint32_t denominator)
{
    MMFPosition position = nullptr;
    // The scan compares both fields exactly, so 60/2 and 30/1 are kept as distinct entries.
    for (bool on = m_rates.GetFirstPosition(position); on; on = m_rates.GetNextPosition(position))
    {
        const SFrameRate* rate = static_cast<const SFrameRate*>(m_rates.GetElementAt(position));
        if (rate->numerator == numerator && rate->denominator == denominator) return false;
    }
    SFrameRate rate{numerator, denominator};
    if (!m_rates.AddElement(&rate))
    {
        // The failure is kept in m_errorCode and is also passed on when an error reporter has been
        // set.
        m_errorCode = MMF_ERROR_NO_MEMORY;
        if (m_errors != nullptr) m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    return true;
}

uint32_t CStreamSettingsObject::Start()
{
    static const SFrameRate kKnown[] = {{30000, 1001}, {60000, 1001}};
    for (const SFrameRate& rate : kKnown)
    {
        SFrameRate copy = rate;
        // Entries are appended without the duplicate check of AddFrameRate; the first failed
        // append stops the loop and returns its code.
        if (!m_rates.AddElement(&copy))
        {
            m_errorCode = MMF_ERROR_NO_MEMORY;
            return m_errorCode;
        }
    }
    return MMF_OK;
}

bool CStreamSettingsObject::FindFrameRate(uint32_t* numerator, uint32_t* denominator, double rate,
                                          double tolerance) const
{
    // best starts above any accepted error, so the first entry within tolerance is always taken,
    // and the strict < keeps the earlier of two equal errors. Example: rate 29.97 with tolerance
    // 0.01 gives an error of about 0.00003 for 30000/1001, which is taken, and about 29.97 for
    // 60000/1001, which is rejected.
    double best = 2 * tolerance;
    const SFrameRate* taken = nullptr;
    MMFPosition position = nullptr;
    for (bool on = m_rates.GetFirstPosition(position); on; on = m_rates.GetNextPosition(position))
    {
        const SFrameRate* entry = static_cast<const SFrameRate*>(m_rates.GetElementAt(position));
        // A zero denominator would divide by zero, so such entries are never matched.
        if (entry->denominator == 0) continue;
        double error = std::fabs(rate - static_cast<double>(entry->numerator) / entry->denominator);
        if (error <= tolerance && error < best)
        {
            best = error;
            taken = entry;
        }
    }
    // The outputs are left untouched when no entry lies within tolerance.
    if (taken == nullptr) return false;
    *numerator = taken->numerator;
    *denominator = taken->denominator;
    return true;
}

CMMFOnceGuard::CMMFOnceGuard(CErrorReporting* errors)
{
    m_mutex.CreateReporting(errors);
}

bool CMMFOnceGuard::Begin(bool* success, CErrorReporting* errors)
{
    if (m_mutex.Lock() != MMF_OK)
    {
        // Without the lock the work cannot be shared: report and answer that
        // it was done, failed.
        *success = false;
        if (errors != nullptr) errors->SetError(MMF_ERROR_SYNC, 0);
        return true;
    }
    if (m_done)
    {
        // The lock is held only while the flags are read; a caller that waited in Lock while the
        // first caller worked sees m_done already set by End.
        m_mutex.Unlock();
        *success = m_failed == 0;
        if (m_failed && errors != nullptr) errors->SetError(MMF_ERROR_SYNC, 0);
        return true;
    }
    *success = true;
    return false;
}

bool CMMFOnceGuard::End(bool success)
{
    // Both flags are written before Unlock, so a waiter that acquires the lock next reads the
    // final outcome.
    m_failed = success ? 0 : 1;
    m_done = 1;
    m_mutex.Unlock();
    return true;
}
} // namespace MMF

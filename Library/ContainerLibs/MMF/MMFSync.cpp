/*
 * Wraps the platform mutex and event-group calls behind a created flag. On an object whose Create
 * failed or was never called, Lock and Wait return MMF_ERROR_SYNC, while Unlock, Set and Reset do
 * nothing. The file also computes the current time relative to the start of a given year.
 */
#include "Library/ContainerLibs/MMF/MMFSync.h"

#include <ctime>

namespace MMF
{
CMutex::~CMutex()
{
    if (m_created) PalMutexDelete(&m_mutex);
}

uint32_t CMutex::Create()
{
    // A second Create is refused, which keeps the first platform object from being overwritten.
    if (m_created) return MMF_ERROR_SYNC;
    if (PalMutexCreate(&m_mutex, nullptr) == nullptr) return MMF_ERROR_SYNC;
    m_created = true;
    return MMF_OK;
}

bool CMutex::CreateReporting(CErrorReporting* errors)
{
    uint32_t code = Create();
    if (code != MMF_OK && errors != nullptr) errors->SetError(code, 0);
    return code == MMF_OK;
}

uint32_t CMutex::Lock()
{
    if (!m_created) return MMF_ERROR_SYNC;
    return PalMutexLock(&m_mutex, PAL_WAIT_FOREVER) == 0 ? MMF_OK : MMF_ERROR_SYNC;
}

uint32_t CMutex::Unlock()
{
    // Unlock answers MMF_OK even when no mutex was created.
    if (m_created) PalMutexUnlock(&m_mutex);
    return MMF_OK;
}

CEvent::~CEvent()
{
    if (m_created) PalEventGroupDelete(&m_group);
}

uint32_t CEvent::Create()
{
    if (m_created) return MMF_ERROR_SYNC;
    if (PalEventGroupCreate(&m_group, nullptr) == nullptr) return MMF_ERROR_SYNC;
    m_created = true;
    return MMF_OK;
}

uint32_t CEvent::Set()
{
    if (m_created) PalEventGroupSetBits(&m_group, 1);
    return MMF_OK;
}

uint32_t CEvent::Reset()
{
    if (m_created) PalEventGroupClearBits(&m_group, 1);
    return MMF_OK;
}

uint32_t CEvent::Wait()
{
    if (!m_created) return MMF_ERROR_SYNC;
    return PalEventGroupWaitBits(&m_group, 1, PAL_EVENT_WAIT_ANY, nullptr, PAL_WAIT_FOREVER) == 0 ? MMF_OK
                                                                                                : MMF_ERROR_SYNC;
}

int64_t MMFDaysBeforeYear(uint32_t year)
{
    int64_t y = static_cast<int64_t>(year) - 1;
    // Counts the leap days before year y as one for every fourth year, minus the centuries, plus
    // every 400th year. Example: 1970 gives y = 1969, so 718685 + 492 - 19 + 4 = 719162.
    return 365 * y + y / 4 - y / 100 + y / 400;
}

int64_t MMFSecondsSinceYear(uint32_t year)
{
    // For year 2000, days is 719162 - 730119 = -10957, so 10957 * 86400 seconds are subtracted
    // from the Unix time.
    int64_t days = MMFDaysBeforeYear(1970) - MMFDaysBeforeYear(year);
    return static_cast<int64_t>(time(nullptr)) + 86400 * days;
}
} // namespace MMF

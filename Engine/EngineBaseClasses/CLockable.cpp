/*
 * Wraps one PAL mutex that is created and deleted with the object; Lock waits without a time
 * limit, and Lock and Unlock always return 0.
 */
#include "Engine/EngineBaseClasses/CLockable.h"

CLockable::CLockable() { PalMutexCreate(&m_mutex, "CLockable::mutex"); }

CLockable::~CLockable() { PalMutexDelete(&m_mutex); }

int CLockable::Lock() {
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    return 0;
}

int CLockable::Unlock() {
    PalMutexUnlock(&m_mutex);
    return 0;
}

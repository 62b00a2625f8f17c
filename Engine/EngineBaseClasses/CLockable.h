#pragma once
// CLockable: owns one recursive PAL mutex ("CLockable::mutex"); used as a base
// or member by shared objects. Lock blocks without limit.

#include "Engine/Linux/Pal/Pal.h"

class CLockable {
public:
    CLockable();
    ~CLockable();
    CLockable(const CLockable&) = delete;
    CLockable& operator=(const CLockable&) = delete;

    int Lock();
    int Unlock();

private:
    SPalMutex m_mutex;
};

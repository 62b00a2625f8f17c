// Scoped locks over PAL mutexes and spin words.
#pragma once

#include "Engine/Linux/Pal/Pal.h"

// Locks a PAL mutex without time limit for the scope's lifetime.
class ScopedLock {
public:
    explicit ScopedLock(SPalMutex* mutex) : m_mutex(mutex) { PalMutexLock(m_mutex, PAL_WAIT_FOREVER); }
    ~ScopedLock() { PalMutexUnlock(m_mutex); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    SPalMutex* m_mutex;
};

// Spins on a 32-bit lock word (0 free, 1 taken) without sleeping or yielding.
class ScopedSpinLock {
public:
    explicit ScopedSpinLock(volatile int32_t* word) : m_word(word) {
        while (PalAtomicCompareExchange(m_word, 0, 1) == 1) {
        }
    }
    ~ScopedSpinLock() { PalAtomicCompareExchange(m_word, 1, 0); }
    ScopedSpinLock(const ScopedSpinLock&) = delete;
    ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

private:
    volatile int32_t* m_word;
};

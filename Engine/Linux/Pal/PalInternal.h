// Helpers shared by the platform layer's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Engine/Linux/Pal/Pal.h"

// One waiter blocked in PalEventGroupWaitBits, linked into the group's list.
struct SPalEventWaiter {
    SPalEventWaiter* prev;
    SPalEventWaiter* next;
    uint32_t waitOp;
    uint32_t bits;
    uint32_t* bitsOut;
    pthread_cond_t cond;
    volatile uint8_t* satisfied;
};

extern "C" {
// Adds ms to a time value, keeping the nanoseconds below one second.
void PalTimespecAddMs(struct timespec* ts, uint32_t ms);
// Nice value that a PAL thread of the given priority runs at.
int PalPriorityToNice(uint8_t priority);
}

namespace pal {

// Copies at most 47 characters of name, "unnamed" for NULL.
void CopyName(char (&dst)[PAL_NAME_SIZE], const char* name);

// Allocates a record through the installed callbacks; a NULL answer is fatal.
void* AllocRecord(size_t size, PalMemFreeCb* freeCb, const char* op);

// Unlocks a mutex the operation holds; a failure is an internal error.
void UnlockOrFatal(pthread_mutex_t* mutex, const char* op, unsigned line);

// The calling thread's own condition variable (CLOCK_MONOTONIC), created on
// first use and destroyed when the thread ends.
class PalThreadCondTls {
public:
    static pthread_cond_t* Get();

private:
    static void Destroy(void* value);
    static pthread_key_t Key();
};

// Fails the process the way every POSIX wrapper does.
[[noreturn]] void PtFail(const char* caller, unsigned callerLine, const char* wrapper,
                         unsigned wrapperLine, int err);

}  // namespace pal

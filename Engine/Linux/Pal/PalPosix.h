/*
 * Thin POSIX call wrappers. Each takes its caller's name and source line as
 * its last two arguments (PT_HERE supplies both); a failure that a wrapper
 * does not pass back ends the process through PalFatal with the errno name.
 */
#ifndef TAVO_ENGINE_LINUX_PAL_PALPOSIX_H
#define TAVO_ENGINE_LINUX_PAL_PALPOSIX_H

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Expands to the two trailing caller arguments. For example, PtMutexLock(&m, PT_HERE) inside Foo
   reports Foo and that line if it fails. */
#define PT_HERE __func__, (unsigned)__LINE__

/* This is the signature that pthread_create expects. */
typedef void* (*PtThreadRoutine)(void* argument);
/* Notify function for SIGEV_THREAD timers, where sival_ptr carries the value given to
   PtTimerCreate. */
typedef void (*PtTimerRoutine)(union sigval value);
/* Called with the key's value when a thread ends. */
typedef void (*PtKeyDestructor)(void* value);

/* Returns 0 or ends the process, so stackSize must meet the pthread minimum. */
int PtThreadCreate(pthread_t* threadId, PtThreadRoutine routine, void* argument, uint32_t stackSize,
                   void* stackBuffer, int policy, int priority, int detached, const char* caller,
                   unsigned line);
int PtThreadJoin(pthread_t threadId, void** result, const char* caller, unsigned line);
int PtThreadGetSchedPolicy(pthread_t threadId, const char* caller, unsigned line);
int PtThreadGetPriority(pthread_t threadId, const char* caller, unsigned line);
int PtGetCurrentThreadNiceness(const char* caller, unsigned line);
int PtSetCurrentThreadNiceness(int nice, const char* caller, unsigned line);

int PtMutexCreate(pthread_mutex_t* mutex, int recursive, const char* caller, unsigned line);
int PtMutexDelete(pthread_mutex_t* mutex, const char* caller, unsigned line);
int PtMutexLock(pthread_mutex_t* mutex, const char* caller, unsigned line);
/* Returns 0 when locked or EBUSY when held elsewhere; any other error ends the process. */
int PtMutexTrylock(pthread_mutex_t* mutex, const char* caller, unsigned line);
/* The deadline is absolute on CLOCK_REALTIME, and the result is 0 or ETIMEDOUT. */
int PtMutexTimedlock(pthread_mutex_t* mutex, const struct timespec* deadline, const char* caller,
                     unsigned line);
/* Returns EPERM, rather than failing, when the caller does not own the mutex. */
int PtMutexUnlock(pthread_mutex_t* mutex, const char* caller, unsigned line);

int PtCondCreate(pthread_cond_t* cond, const char* caller, unsigned line);
int PtCondDelete(pthread_cond_t* cond, const char* caller, unsigned line);
int PtCondSignal(pthread_cond_t* cond, const char* caller, unsigned line);
int PtCondBroadcast(pthread_cond_t* cond, const char* caller, unsigned line);
int PtCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const char* caller, unsigned line);
/* The deadline is absolute on CLOCK_MONOTONIC. Returns 0, which includes an interruption, or
   ETIMEDOUT. */
int PtCondTimedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline,
                    const char* caller, unsigned line);

int PtSemCreate(sem_t* sem, unsigned initialCount, const char* caller, unsigned line);
int PtSemDelete(sem_t* sem, const char* caller, unsigned line);
int PtSemGetVal(sem_t* sem, int* value, const char* caller, unsigned line);
int PtSemPost(sem_t* sem, const char* caller, unsigned line);
/* Retries after signal interruptions and returns only once the count is taken. */
int PtSemWait(sem_t* sem, const char* caller, unsigned line);
/* Returns 0, EBUSY when the count is zero, or another errno value, and never ends the process. */
int PtSemTrywait(sem_t* sem, const char* caller, unsigned line);
/* Returns errno values instead of failing. sem_timedwait measures its deadline on CLOCK_REALTIME. */
int PtSemTimedwait(sem_t* sem, const struct timespec* deadline, const char* caller, unsigned line);

int PtTimerCreate(timer_t* timer, PtTimerRoutine routine, void* value, const char* caller,
                  unsigned line);
int PtTimerDelete(timer_t timer, const char* caller, unsigned line);
/* Both times are in milliseconds, and an initialMs of 0 disarms the timer. */
int PtTimerSetTime(timer_t timer, uint32_t initialMs, uint32_t periodMs, const char* caller,
                   unsigned line);
int PtTimerGetTime(timer_t timer, uint32_t* remainingMs, uint32_t* periodMs, const char* caller,
                   unsigned line);

int PtKeyCreate(pthread_key_t* key, PtKeyDestructor destructor, const char* caller, unsigned line);
int PtKeyDelete(pthread_key_t key, const char* caller, unsigned line);
int PtKeySet(pthread_key_t key, const void* value, const char* caller, unsigned line);
/* Never fails, and returns NULL when the key has no value for this thread. */
void* PtKeyGet(pthread_key_t key, const char* caller, unsigned line);

#ifdef __cplusplus
}
#endif

#endif

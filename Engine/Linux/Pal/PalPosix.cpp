/*
 * Implements the Pt wrappers around pthread, semaphore, POSIX timer, thread-key and priority
 * calls. Most wrappers hand errors to PT_CHECK or PT_CHECK_ERRNO, which call PtFail with the
 * caller's name and line, and PtFail ends the process through PalFatal. A few wrappers instead
 * return an expected error: EBUSY from trylocks, ETIMEDOUT from timed waits, and EPERM from
 * unlock. Signal interruptions are either retried or reported like spurious wake-ups, so callers
 * must re-test their conditions.
 */
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Engine/Linux/Pal/PalInternal.h"

namespace pal {

[[noreturn]] void PtFail(const char* caller, unsigned callerLine, const char* wrapper,
                         unsigned wrapperLine, int err) {
    // The message gives the caller's site, the wrapper and its line, then the errno name, its
    // number and the strerror text.
    PalFatal("%s(%u): \nIn Pt%s on line %u:\n%s(%d): %s", caller, callerLine, wrapper,
             wrapperLine, PalErrnoName(err), err, strerror(err));
}

}  // namespace pal

using pal::PtFail;

// Fails unless rc is 0 (pthread style: the error is the return value).
#define PT_CHECK(rc, name)                                        \
    do {                                                          \
        int ptRc_ = (rc);                                         \
        if (ptRc_ != 0) PtFail(caller, line, name, __LINE__, ptRc_); \
    } while (0)

// Fails when a call that reports through errno returned -1 with errno set.
#define PT_CHECK_ERRNO(rc, name)                                          \
    do {                                                                  \
        if ((rc) != 0 && errno != 0) PtFail(caller, line, name, __LINE__, errno); \
    } while (0)

namespace {
// The raw Linux thread id is needed because getpriority and setpriority with PRIO_PROCESS and a
// tid act on that single thread only.
pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }
}  // namespace

extern "C" {

// pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN with EINVAL, which PT_CHECK
// turns into a fatal error.
int PtThreadCreate(pthread_t* threadId, PtThreadRoutine routine, void* argument, uint32_t stackSize,
                   void* /*stackBuffer*/, int /*policy*/, int /*priority*/, int detached,
                   const char* caller, unsigned line) {
    pthread_attr_t attr;
    PT_CHECK(pthread_attr_init(&attr), "ThreadCreate");
    PT_CHECK(pthread_attr_setstacksize(&attr, stackSize), "ThreadCreate");
    if (detached) {
        PT_CHECK(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), "ThreadCreate");
    }
    PT_CHECK(pthread_create(threadId, &attr, routine, argument), "ThreadCreate");
    PT_CHECK(pthread_attr_destroy(&attr), "ThreadCreate");
    return 0;
}

int PtThreadJoin(pthread_t threadId, void** result, const char* caller, unsigned line) {
    // Any pthread_join error, such as joining a detached thread, is fatal.
    PT_CHECK(pthread_join(threadId, result), "ThreadJoin");
    return 0;
}

int PtThreadGetSchedPolicy(pthread_t threadId, const char* caller, unsigned line) {
    pthread_attr_t attr;
    int policy = 0;
    // pthread_getattr_np fills attr with the running thread's actual attributes, and attr must be
    // destroyed afterwards.
    PT_CHECK(pthread_getattr_np(threadId, &attr), "ThreadGetSchedPolicy");
    PT_CHECK(pthread_attr_getschedpolicy(&attr, &policy), "ThreadGetSchedPolicy");
    PT_CHECK(pthread_attr_destroy(&attr), "ThreadGetSchedPolicy");
    return policy;
}

int PtThreadGetPriority(pthread_t threadId, const char* caller, unsigned line) {
    pthread_attr_t attr;
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    PT_CHECK(pthread_getattr_np(threadId, &attr), "ThreadGetPriority");
    PT_CHECK(pthread_attr_getschedparam(&attr, &param), "ThreadGetPriority");
    PT_CHECK(pthread_attr_destroy(&attr), "ThreadGetPriority");
    // For SCHED_OTHER threads this value is 0; niceness is read separately below.
    return param.sched_priority;
}

int PtGetCurrentThreadNiceness(const char* caller, unsigned line) {
    // getpriority can legitimately return -1, so errno is cleared first, and only -1 with errno
    // set counts as an error.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()));
    if (nice == -1 && errno != 0) {
        PtFail(caller, line, "GetCurrentThreadNiceness", __LINE__, errno);
    }
    return nice;
}

int PtSetCurrentThreadNiceness(int nice, const char* /*caller*/, unsigned /*line*/) {
    // setpriority's result, 0 or -1, goes back to the caller, and a failure is never fatal.
    int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), nice);
    if (rc != 0) {
        errno = 0;  // a refusal (no privilege) is not reported
    }
    return rc;
}

// A non-zero recursive selects PTHREAD_MUTEX_RECURSIVE; otherwise the mutex keeps the default
// type.
int PtMutexCreate(pthread_mutex_t* mutex, int recursive, const char* caller, unsigned line) {
    pthread_mutexattr_t attr;
    PT_CHECK(pthread_mutexattr_init(&attr), "MutexCreate");
    if (recursive) {
        PT_CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "MutexCreate");
    }
    PT_CHECK(pthread_mutex_init(mutex, &attr), "MutexCreate");
    PT_CHECK(pthread_mutexattr_destroy(&attr), "MutexCreate");
    return 0;
}

int PtMutexDelete(pthread_mutex_t* mutex, const char* caller, unsigned line) {
    PT_CHECK(pthread_mutex_destroy(mutex), "MutexDelete");
    return 0;
}

int PtMutexLock(pthread_mutex_t* mutex, const char* caller, unsigned line) {
    PT_CHECK(pthread_mutex_lock(mutex), "MutexLock");
    return 0;
}

int PtMutexTrylock(pthread_mutex_t* mutex, const char* caller, unsigned line) {
    // EBUSY, meaning the mutex is held elsewhere, is passed back; any other error is fatal.
    int rc = pthread_mutex_trylock(mutex);
    if (rc != 0 && rc != EBUSY) {
        PtFail(caller, line, "MutexTrylock", __LINE__, rc);
    }
    return rc;
}

int PtMutexTimedlock(pthread_mutex_t* mutex, const struct timespec* deadline, const char* caller,
                     unsigned line) {
    // The deadline is absolute, on CLOCK_REALTIME.
    int rc = pthread_mutex_timedlock(mutex, deadline);
    if (rc != 0 && rc != ETIMEDOUT) {
        PtFail(caller, line, "MutexTimedlock", __LINE__, rc);
    }
    return rc;
}

int PtMutexUnlock(pthread_mutex_t* mutex, const char* caller, unsigned line) {
    int rc = pthread_mutex_unlock(mutex);
    // EPERM, unlocking a mutex this thread does not own, is returned so that PalMutexUnlock can
    // report it in its own words.
    if (rc != 0 && rc != EPERM) {
        PtFail(caller, line, "MutexUnlock", __LINE__, rc);
    }
    return rc;
}

int PtCondCreate(pthread_cond_t* cond, const char* caller, unsigned line) {
    pthread_condattr_t attr;
    PT_CHECK(pthread_condattr_init(&attr), "CondCreate");
    // The monotonic clock keeps timed waits unaffected by wall-clock changes, so deadlines given
    // to PtCondTimedwait must be on CLOCK_MONOTONIC.
    PT_CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), "CondCreate");
    PT_CHECK(pthread_cond_init(cond, &attr), "CondCreate");
    PT_CHECK(pthread_condattr_destroy(&attr), "CondCreate");
    return 0;
}

int PtCondDelete(pthread_cond_t* cond, const char* caller, unsigned line) {
    PT_CHECK(pthread_cond_destroy(cond), "CondDelete");
    return 0;
}

int PtCondSignal(pthread_cond_t* cond, const char* caller, unsigned line) {
    // This wakes at most one thread; each event-group waiter has a condition of its own.
    PT_CHECK(pthread_cond_signal(cond), "CondSignal");
    return 0;
}

int PtCondBroadcast(pthread_cond_t* cond, const char* caller, unsigned line) {
    PT_CHECK(pthread_cond_broadcast(cond), "CondBroadcast");
    return 0;
}

// Every caller waits in a loop that tests its condition again, so an
// interruption by a signal is treated as a spurious wake-up.
int PtCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const char* caller, unsigned line) {
    int rc = pthread_cond_wait(cond, mutex);
    if (rc != 0 && rc != EINTR) {
        PtFail(caller, line, "CondWait", __LINE__, rc);
    }
    return 0;
}

int PtCondTimedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline,
                    const char* caller, unsigned line) {
    // Returns 0 or ETIMEDOUT. EINTR maps to 0 so the caller loops as it would after a spurious
    // wake-up.
    int rc = pthread_cond_timedwait(cond, mutex, deadline);
    if (rc == EINTR) {
        return 0;
    }
    if (rc != 0 && rc != ETIMEDOUT) {
        PtFail(caller, line, "CondTimedwait", __LINE__, rc);
    }
    return rc;
}

int PtSemCreate(sem_t* sem, unsigned initialCount, const char* caller, unsigned line) {
    // errno is cleared first so PT_CHECK_ERRNO sees only an error set by this call. pshared 0
    // keeps the semaphore private to this process.
    errno = 0;
    int rc = sem_init(sem, 0, initialCount);
    PT_CHECK_ERRNO(rc, "SemCreate");
    return 0;
}

int PtSemDelete(sem_t* sem, const char* caller, unsigned line) {
    errno = 0;
    int rc = sem_destroy(sem);
    PT_CHECK_ERRNO(rc, "SemDelete");
    return 0;
}

int PtSemGetVal(sem_t* sem, int* value, const char* caller, unsigned line) {
    errno = 0;
    int rc = sem_getvalue(sem, value);
    PT_CHECK_ERRNO(rc, "SemGetVal");
    return 0;
}

int PtSemPost(sem_t* sem, const char* caller, unsigned line) {
    errno = 0;
    int rc = sem_post(sem);
    PT_CHECK_ERRNO(rc, "SemPost");
    return 0;
}

// An unlimited wait resumes when a signal handler interrupts it: the daemon
// installs its handlers without SA_RESTART.
int PtSemWait(sem_t* sem, const char* caller, unsigned line) {
    for (;;) {
        errno = 0;
        int rc = sem_wait(sem);
        // A return of 0, or errno still at 0, counts as acquired.
        if (rc == 0 || errno == 0) {
            return 0;
        }
        // EINTR loops back to wait again, and any other errno is fatal.
        if (errno != EINTR) {
            PtFail(caller, line, "SemWait", __LINE__, errno);
        }
    }
}

int PtSemTrywait(sem_t* sem, const char* /*caller*/, unsigned /*line*/) {
    errno = 0;
    int rc = sem_trywait(sem);
    // EAGAIN, meaning the count is zero, becomes EBUSY to match PtMutexTrylock's busy code. No
    // error here ends the process; each is returned.
    if (rc == 0 || errno == 0) {
        return 0;
    }
    if (errno == EAGAIN) {
        errno = EBUSY;
    }
    return errno;
}

// The deadline is absolute, so an interrupted wait simply waits again.
int PtSemTimedwait(sem_t* sem, const struct timespec* deadline, const char* /*caller*/,
                   unsigned /*line*/) {
    for (;;) {
        errno = 0;
        // ETIMEDOUT and other errors are returned to the caller rather than treated as fatal.
        int rc = sem_timedwait(sem, deadline);
        if (rc == 0 || errno == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

int PtTimerCreate(timer_t* timer, PtTimerRoutine routine, void* value, const char* caller,
                  unsigned line) {
    pthread_attr_t attr;
    PT_CHECK(pthread_attr_init(&attr), "TimerCreate");
    // Each expiry runs routine on a new detached thread built from these attributes.
    PT_CHECK(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), "TimerCreate");
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = routine;
    event.sigev_value.sival_ptr = value;
    event.sigev_notify_attributes = &attr;
    errno = 0;
    // A CLOCK_MONOTONIC timer keeps its expiries from shifting when the wall clock changes.
    int rc = timer_create(CLOCK_MONOTONIC, &event, timer);
    PT_CHECK_ERRNO(rc, "TimerCreate");
    PT_CHECK(pthread_attr_destroy(&attr), "TimerCreate");
    return 0;
}

int PtTimerDelete(timer_t timer, const char* caller, unsigned line) {
    errno = 0;
    int rc = timer_delete(timer);
    PT_CHECK_ERRNO(rc, "TimerDelete");
    return 0;
}

int PtTimerSetTime(timer_t timer, uint32_t initialMs, uint32_t periodMs, const char* caller,
                   unsigned line) {
    struct itimerspec spec;
    // An initialMs of 0 disarms the timer, and a periodMs of 0 makes it fire only once.
    PalMsToTimespec(&spec.it_value, initialMs);
    PalMsToTimespec(&spec.it_interval, periodMs);
    errno = 0;
    // Flags 0 make it_value relative to now.
    int rc = timer_settime(timer, 0, &spec, nullptr);
    PT_CHECK_ERRNO(rc, "TimerSetTime");
    return 0;
}

int PtTimerGetTime(timer_t timer, uint32_t* remainingMs, uint32_t* periodMs, const char* caller,
                   unsigned line) {
    struct itimerspec spec;
    errno = 0;
    int rc = timer_gettime(timer, &spec);
    PT_CHECK_ERRNO(rc, "TimerGetTime");
    // Either output pointer may be null to skip that value.
    if (remainingMs) {
        *remainingMs = PalTimespecToMs(&spec.it_value);
    }
    if (periodMs) {
        *periodMs = PalTimespecToMs(&spec.it_interval);
    }
    return 0;
}

int PtKeyCreate(pthread_key_t* key, PtKeyDestructor destructor, const char* caller, unsigned line) {
    // destructor runs at thread exit for a thread whose value for this key is not null.
    PT_CHECK(pthread_key_create(key, destructor), "KeyCreate");
    return 0;
}

int PtKeyDelete(pthread_key_t key, const char* caller, unsigned line) {
    PT_CHECK(pthread_key_delete(key), "KeyDelete");
    return 0;
}

int PtKeySet(pthread_key_t key, const void* value, const char* caller, unsigned line) {
    PT_CHECK(pthread_setspecific(key, value), "KeySet");
    return 0;
}

void* PtKeyGet(pthread_key_t key, const char* /*caller*/, unsigned /*line*/) {
    // pthread_getspecific cannot fail and returns NULL when this thread has set no value.
    return pthread_getspecific(key);
}

}  // extern "C"

/*
 * Platform abstraction layer: the C interface over POSIX that both programs
 * stand on. Every object kind has a storage type that callers may embed; a
 * create call given NULL storage allocates the record through the memory
 * callbacks and its delete call frees it again.
 *
 * Misuse (NULL or deleted handles, bad arguments) and failed system calls are
 * never returned: they end the process through PalFatal.
 *
 * Timeouts are unsigned 32-bit milliseconds: 0 tries once, PAL_WAIT_FOREVER
 * (-1) waits without limit, anything else waits until an absolute deadline.
 * Timed calls return 0 on success and 1 on time-out.
 */
#ifndef TAVO_ENGINE_LINUX_PAL_PAL_H
#define TAVO_ENGINE_LINUX_PAL_PAL_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "Engine/Linux/Pal/common/Memory/PalMemory.h"
#include "Engine/Linux/Pal/common/allocator/first_fit/PalAllocator.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAL_WAIT_FOREVER ((uint32_t)0xFFFFFFFFu)
#define PAL_NAME_SIZE 48 /* 47 characters and the terminating NUL */

/* Magic words of live records. */
#define PAL_THREAD_MAGIC 66u
#define PAL_TIMER_MAGIC 291u
#define PAL_MUTEX_MAGIC 552u
#define PAL_SEMAPHORE_MAGIC 1638u
#define PAL_QUEUE_MAGIC 1827u
#define PAL_EVENT_GROUP_MAGIC 1911u

/* ------------------------------------------------------------------ fatal */

void PalFatal(const char* format, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* ------------------------------------------------------------------- time */

void PalMsToAbsTimespec(struct timespec* out, clockid_t clockId, uint32_t ms);
void PalMsToTimespec(struct timespec* out, uint32_t ms);
uint32_t PalTimespecToMs(const struct timespec* ts);
uint32_t PalGetMonotonicMs(void);

/* ------------------------------------------------------------ errno names */

const char* PalErrnoName(int errnoNumber);

/* ---------------------------------------------------------------- threads */

#define PAL_THREAD_JOINABLE 0u
#define PAL_THREAD_DETACHED 1u

#define PAL_THREAD_STATE_SCHEDULED 0u
#define PAL_THREAD_STATE_COMPLETED 1u
#define PAL_THREAD_STATE_SUSPENDED 2u

#define PAL_THREAD_PRIORITY_NEUTRAL 120u

typedef uint32_t (*PalThreadStartRoutine)(void* argument);

typedef struct SPalThread {
    pthread_t threadId;
    PalThreadStartRoutine startRoutine;
    PalMemFreeCb freeCb;          /* NULL when the caller supplied the storage */
    void* argument;
    uint32_t result;
    volatile uint32_t state;      /* PAL_THREAD_STATE_* */
    uint8_t priority;             /* lower is more urgent, 120 neutral */
    uint8_t flags;                /* PAL_THREAD_DETACHED or PAL_THREAD_JOINABLE */
    pthread_mutex_t mutex;        /* joinable threads only */
    pthread_cond_t cond;          /* joinable threads only, CLOCK_MONOTONIC */
    uint8_t joined;
    uint32_t magic;
    char name[PAL_NAME_SIZE];
} SPalThread;

SPalThread* PalThreadCreate(SPalThread* storage, const char* name, PalThreadStartRoutine startRoutine,
                            void* argument, uint32_t stackSize, void* stackBuffer, uint8_t priority,
                            uint8_t flags);
void PalThreadDelete(SPalThread* thread);
int PalThreadJoin(SPalThread* thread, uint32_t* result, uint32_t timeoutMs);
int PalThreadSleep(uint32_t ms);
pthread_t PalThreadGetId(SPalThread* thread);
uint32_t PalThreadGetState(SPalThread* thread);
uint8_t PalThreadGetPriority(SPalThread* thread);
const char* PalThreadGetName(SPalThread* thread);
SPalThread* PalThreadArgOrCur(SPalThread* thread);
SPalThread* PalThreadGetCurrent(void);
uint32_t PalThreadGetDefaultStackSize(void);
const char* PalThreadStateName(uint32_t state);

/* ---------------------------------------------------------------- mutexes */

typedef struct SPalMutex {
    pthread_mutex_t mutex;        /* recursive */
    PalMemFreeCb freeCb;
    uint32_t magic;
    char name[PAL_NAME_SIZE];
} SPalMutex;

SPalMutex* PalMutexCreate(SPalMutex* storage, const char* name);
void PalMutexDelete(SPalMutex* mutex);
int PalMutexLock(SPalMutex* mutex, uint32_t timeoutMs);
void PalMutexUnlock(SPalMutex* mutex);
const char* PalMutexGetName(SPalMutex* mutex);

/* ----------------------------------------------------------- event groups */

#define PAL_EVENT_WAIT_ANY 0u
#define PAL_EVENT_WAIT_ANY_CLEAR 1u
#define PAL_EVENT_WAIT_ALL 2u
#define PAL_EVENT_WAIT_ALL_CLEAR 3u

struct SPalEventWaiter;

typedef struct SPalEventGroup {
    volatile uint32_t bits;
    struct SPalEventWaiter* waitersHead; /* in order of arrival */
    struct SPalEventWaiter* waitersTail;
    PalMemFreeCb freeCb;
    pthread_mutex_t mutex;        /* plain, guards bits and waiters */
    uint32_t magic;
    char name[PAL_NAME_SIZE];
} SPalEventGroup;

SPalEventGroup* PalEventGroupCreate(SPalEventGroup* storage, const char* name);
void PalEventGroupDelete(SPalEventGroup* group);
void PalEventGroupSetBits(SPalEventGroup* group, uint32_t bits);
void PalEventGroupClearBits(SPalEventGroup* group, uint32_t bits);
int PalEventGroupWaitBits(SPalEventGroup* group, uint32_t bits, uint32_t waitOp, uint32_t* bitsOut,
                          uint32_t timeoutMs);
uint32_t PalEventGroupGetBits(SPalEventGroup* group);
const char* PalEventGroupGetName(SPalEventGroup* group);

/* ---------------------------------------------------------------- atomics */

/* 32-bit words, full memory barrier before and after each operation. */
int32_t PalAtomicIncrement(volatile int32_t* word);                 /* new value */
int32_t PalAtomicDecrement(volatile int32_t* word);                 /* new value */
int32_t PalAtomicExchange(volatile int32_t* word, int32_t value);   /* old value */
int32_t PalAtomicCompareExchange(volatile int32_t* word, int32_t expected,
                                 int32_t desired);                  /* old value */

/* ----------------------------------------------------------------- queues */

#define PAL_QUEUE_MAX_ITEM_SIZE 64u

typedef struct SPalQueue {
    uint8_t* items;               /* ring of queueLength * itemSizeBytes bytes */
    uint32_t length;
    uint32_t itemSize;
    uint32_t head;
    uint32_t count;
    uint32_t cleanGeneration;
    pthread_mutex_t mutex;        /* plain, guards everything above */
    pthread_cond_t notFull;       /* CLOCK_MONOTONIC, senders wait here */
    pthread_cond_t notEmpty;      /* CLOCK_MONOTONIC, receivers wait here */
    PalMemFreeCb freeCb;
    PalMemFreeCb itemsFreeCb;
    uint32_t magic;
    char name[PAL_NAME_SIZE];
} SPalQueue;

SPalQueue* PalQueueCreate(SPalQueue* storage, const char* name, uint32_t itemSizeBytes,
                          uint32_t queueLength, void* itemStorage);
void PalQueueDelete(SPalQueue* queue);
int PalQueueSend(SPalQueue* queue, const void* messageSrc, uint32_t timeoutMs, int toFront);
int PalQueueReceive(SPalQueue* queue, void* messageDst, uint32_t timeoutMs);
void PalQueueClean(SPalQueue* queue);
uint32_t PalQueueGetCount(SPalQueue* queue);
const char* PalQueueGetName(SPalQueue* queue);

/* ------------------------------------------------------------- semaphores */

#define PAL_SEMAPHORE_MAX_CEILING 2147483647u

typedef struct SPalSemaphore {
    sem_t sem;
    uint32_t ceiling;
    volatile int32_t count;       /* the layer's own count, enforces the ceiling */
    uint32_t magic;
    PalMemFreeCb freeCb;
    char name[PAL_NAME_SIZE];
} SPalSemaphore;

SPalSemaphore* PalSemaphoreCreate(SPalSemaphore* storage, const char* name, uint32_t initialCount,
                                  uint32_t ceiling);
void PalSemaphoreDelete(SPalSemaphore* semaphore);
int PalSemaphoreGet(SPalSemaphore* semaphore, uint32_t timeoutMs);
void PalSemaphorePut(SPalSemaphore* semaphore);
uint32_t PalSemaphoreGetCeiling(SPalSemaphore* semaphore);
uint32_t PalSemaphoreGetCount(SPalSemaphore* semaphore);
const char* PalSemaphoreGetName(SPalSemaphore* semaphore);

/* ----------------------------------------------------------- thread pools */

typedef void (*PalThreadPoolTaskRoutine)(void* argument);

/* One item of a thread pool's task queue. */
typedef struct SPalThreadPoolTask {
    PalThreadPoolTaskRoutine routine;
    void* argument;
    uint32_t stop;                /* 1 tells the worker that takes it to end */
} SPalThreadPoolTask;

/*
 * A caller buffer holds, from its address rounded up to the word size, the
 * queue's items (queueLength tasks) and the worker handles (maxThreads);
 * then, from the next multiple of 8, one slot per worker: its SPalThread
 * followed by its stack area (stack size rounded up to 4), the slot rounded
 * up to 8.
 */
typedef struct SPalThreadPool {
    SPalQueue queue;              /* the tasks, named with the pool's name */
    SPalMutex mutex;              /* guards the task counters */
    SPalEventGroup event;         /* bit 0: the tasks of the current wait have finished */
    SPalThread** threads;         /* one handle per possible worker */
    PalMemFreeCb freeCb;          /* NULL when the caller supplied the storage */
    PalMemFreeCb bufferFreeCb;    /* frees items and handles; NULL for a caller buffer */
    uint8_t* slots;               /* worker slots in the caller buffer, or NULL */
    void* items;
    uint32_t maxThreads;
    uint32_t queueLength;
    volatile int32_t threadsStarted;
    volatile int32_t idleWorkers; /* workers blocked in the queue receive */
    uint32_t stackSize;
    uint32_t running;
    uint32_t pending;             /* queued, not started */
    uint32_t completed;
    uint32_t waitRemaining;       /* tasks the current wait still waits for */
    char name[PAL_NAME_SIZE];
    uint8_t priority;
} SPalThreadPool;

/* Workers start on demand from PalThreadPoolQueueTask; stackSize 0 means 4096
 * (and then buffer must be NULL). */
SPalThreadPool* PalThreadPoolCreate(SPalThreadPool* storage, const char* name, uint32_t queueLength,
                                    uint32_t maxThreads, uint32_t stackSize, uint8_t priority,
                                    void* buffer);
/* 0 when queued, 1 when the queue stayed full. */
int PalThreadPoolQueueTask(SPalThreadPool* pool, PalThreadPoolTaskRoutine routine, void* argument,
                           uint32_t timeoutMs);
/* 0 once every task running or pending at the call has finished, 1 on time-out
 * (the wait stays in progress until they have). */
int PalThreadPoolWaitAllTasks(SPalThreadPool* pool, uint32_t timeoutMs);
void PalThreadPoolGetInfo(SPalThreadPool* pool, uint32_t* threads, uint32_t* running,
                          uint32_t* pending, uint32_t* completed, uint32_t* waitRemaining);
const char* PalThreadPoolGetName(SPalThreadPool* pool);
/* Drops queued tasks, lets running ones finish, joins every worker. */
void PalThreadPoolDelete(SPalThreadPool* pool);

/* ----------------------------------------------------------- pool checker */

#define PAL_POOL_CHECKER_STACK_SIZE 2048u

/* A caller buffer holds, from its address rounded up to the word size, a
 * PAL_POOL_CHECKER_STACK_SIZE stack area, then maxPools pool handles. */
typedef struct SPalPoolChecker {
    SPalMutex mutex;              /* "PoolCheckerMutex", held for a whole round */
    SPalEventGroup events;        /* bit 0: a pool is registered, bit 1: checking started */
    SPalThread thread;            /* "CheckCorruptions" */
    ICommonPool** pools;
    PalMemFreeCb freeCb;
    PalMemFreeCb poolsFreeCb;     /* NULL when the caller's buffer holds the pools */
    uint32_t poolCount;
    uint32_t maxPools;
    uint32_t periodMs;
    volatile uint32_t running;    /* 1 from creation until destruction */
} SPalPoolChecker;

SPalPoolChecker* PalPoolCheckerCreate(SPalPoolChecker* storage, uint32_t maxPools, void* buffer);
/* Checks every registered pool, then sleeps periodMs, until stopped. */
void PalPoolCheckerStart(SPalPoolChecker* checker, uint32_t periodMs);
/* No round starts after this returns; one in progress has finished. */
void PalPoolCheckerStop(SPalPoolChecker* checker);
void PalPoolCheckerAddPool(SPalPoolChecker* checker, ICommonPool* pool);
void PalPoolCheckerRemovePool(SPalPoolChecker* checker, ICommonPool* pool);
void PalPoolCheckerDestroy(SPalPoolChecker* checker);

/* ----------------------------------------------------------------- timers */

/* Runs on a fresh detached thread at every expiry. */
typedef void (*PalTimerCallback)(void* argument);

typedef struct SPalTimer {
    timer_t timerId;              /* POSIX timer on CLOCK_MONOTONIC */
    PalTimerCallback callback;
    PalMemFreeCb freeCb;          /* NULL when the caller supplied the storage */
    void* argument;
    uint32_t initialTicks;        /* ms from start to the first expiry, at least 1 */
    uint32_t periodTicks;         /* ms between later expiries, 0 for one shot */
    uint32_t magic;
    char name[PAL_NAME_SIZE];
} SPalTimer;

SPalTimer* PalTimerCreate(SPalTimer* storage, const char* name, PalTimerCallback callback,
                          void* argument, uint32_t initialTicks, uint32_t periodTicks,
                          int autoStart);
/* Returns once no callback of the timer runs or can still start (a delete
 * from the timer's own callback does not wait for that callback). */
void PalTimerDelete(SPalTimer* timer);
/* Arms with the stored ticks; a running timer starts over. */
void PalTimerStart(SPalTimer* timer);
void PalTimerStop(SPalTimer* timer);
/* Disarms and stores new ticks for the next PalTimerStart. */
void PalTimerChange(SPalTimer* timer, uint32_t initialTicks, uint32_t periodTicks);
const char* PalTimerGetName(SPalTimer* timer);

#ifdef __cplusplus
}
#endif

#include "Engine/Linux/Pal/PalPosix.h"

#endif

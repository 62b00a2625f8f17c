/*
 * Runs submitted routines on worker threads that are started on demand, up to a limit. Tasks
 * travel as fixed-size records through a PalQueue that the workers block on. The pool mutex guards
 * the running, pending and completed counts and the remaining count of an active wait, which sets
 * an event-group bit when it reaches zero. The queue items, the worker handles and, optionally,
 * the worker records and stacks share one caller buffer or one allocation. Delete drops queued
 * tasks, sends each started worker a stop task and joins the workers before tearing down the
 * queue.
 */
#include <cstdio>

#include "Engine/Linux/Pal/PalInternal.h"
#include "Engine/Linux/Pal/ScopedLock.h"

namespace {

constexpr uint32_t kDefaultStackSize = 4096;
constexpr uint32_t kMinStackSize = 1024;
// Stored in threadsStarted by delete so that later queue calls start no more workers.
constexpr int32_t kNoMoreWorkers = 2147483647;

// alignment must be a power of two; e.g. AlignUp(13, 8) = 20 & ~7 = 16.
uintptr_t AlignUp(uintptr_t value, uintptr_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

void CheckPool(const SPalThreadPool* pool, const char* op) {
    // The pool has no magic of its own; it counts as live while its embedded queue does, and
    // PalThreadPoolDelete clears that through PalQueueDelete.
    if (pool == nullptr || pool->queue.magic != PAL_QUEUE_MAGIC) {
        PalFatal("%s: %s [%p]", op, "invalid or deleted object passed",
                 static_cast<const void*>(pool));
    }
}

size_t SlotSize(uint32_t stackSize) {
    // A worker slot is its thread record followed by its stack, with the stack rounded up to 4
    // bytes and the whole slot to 8; e.g. a 1030-byte stack takes 1032 bytes after the record.
    return AlignUp(sizeof(SPalThread) + AlignUp(stackSize, 4), 8);
}

// Counts a task that will never run against the wait in progress.
void ForgetTask(SPalThreadPool* pool) {
    // The caller holds pool->mutex. The zero check keeps tasks that finish outside a wait from
    // wrapping the counter, and the last task the wait counted sets bit 0 to wake it.
    if (pool->waitRemaining != 0 && --pool->waitRemaining == 0) {
        PalEventGroupSetBits(&pool->event, 1u);
    }
}

uint32_t WorkerLoop(void* argument) {
    auto* pool = static_cast<SPalThreadPool*>(argument);
    for (;;) {
        SPalThreadPoolTask task;
        // idleWorkers rises before the receive and falls after it, so it still counts a worker
        // that has taken a task but not yet decremented.
        PalAtomicIncrement(&pool->idleWorkers);
        PalQueueReceive(&pool->queue, &task, PAL_WAIT_FOREVER);
        PalAtomicDecrement(&pool->idleWorkers);
        // A stop task ends the worker; its routine is null and it leaves the counters untouched.
        if (task.stop) {
            return 0;
        }
        {
            // The task moves from pending to running under the mutex, so a wait that starts now
            // counts it exactly once.
            ScopedLock lock(&pool->mutex);
            ++pool->running;
            --pool->pending;
        }
        // The routine runs without the mutex, so tasks run in parallel and may call back into the
        // pool.
        task.routine(task.argument);
        // This lock lasts to the end of the loop body and covers both the counters and ForgetTask.
        ScopedLock lock(&pool->mutex);
        --pool->running;
        ++pool->completed;
        ForgetTask(pool);
    }
}

void StartWorker(SPalThreadPool* pool, uint32_t index) {
    char name[PAL_NAME_SIZE + 24];  // the thread layer cuts it to 47 characters
    snprintf(name, sizeof(name), "%s.thread%u", pool->name, index);
    SPalThread* storage = nullptr;
    void* stack = nullptr;
    if (pool->slots != nullptr) {
        // Slots lie back to back, so the index picks the worker's own record and stack: index 2
        // starts 2 * SlotSize(stackSize) bytes in.
        uint8_t* slot = pool->slots + SlotSize(pool->stackSize) * index;
        storage = reinterpret_cast<SPalThread*>(slot);
        // The thread layer takes a stack buffer only with a stack of its
        // minimum size or more; smaller workers run on the default stack and
        // keep just their records in the buffer.
        if (pool->stackSize >= PalThreadGetDefaultStackSize()) {
            stack = slot + sizeof(SPalThread);
        }
    }
    // The handle is stored at the worker's index, which PalThreadPoolDelete walks from 0 up to the
    // started count.
    pool->threads[index] = PalThreadCreate(storage, name, WorkerLoop, pool, pool->stackSize, stack,
                                           pool->priority, PAL_THREAD_JOINABLE);
}

}  // namespace

extern "C" SPalThreadPool* PalThreadPoolCreate(SPalThreadPool* storage, const char* name,
                                               uint32_t queueLength, uint32_t maxThreads,
                                               uint32_t stackSize, uint8_t priority, void* buffer) {
    const char* op = __func__;
    if (queueLength == 0) {
        PalFatal("%s: bad queueLength value passed - at least 1 expected", op);
    }
    if (maxThreads == 0) {
        PalFatal("%s: bad maxThreads value passed - at least 1 expected", op);
    }
    if (stackSize == 0 && buffer != nullptr) {
        PalFatal("%s: buffer parameter must be NULL for default stack size", op);
    }
    // Sizes from 1 to 1023 are fatal, and 0 selects 4096.
    if (stackSize != 0 && stackSize < kMinStackSize) {
        PalFatal("%s: stack size smaller than %u is disallowed. Pass 0 for default stack size.", op,
                 kMinStackSize);
    }
    if (stackSize == 0) {
        stackSize = kDefaultStackSize;
    }
    SPalThreadPool* pool = storage;
    PalMemFreeCb freeCb = nullptr;
    if (pool == nullptr) {
        pool = static_cast<SPalThreadPool*>(pal::AllocRecord(sizeof(SPalThreadPool), &freeCb, op));
    }
    pool->freeCb = freeCb;
    pool->bufferFreeCb = nullptr;
    pool->slots = nullptr;
    // Items and worker handles share one block in both branches; e.g. queueLength 8 and maxThreads
    // 2 need 8 task records followed by 2 pointers.
    const size_t itemBytes = static_cast<size_t>(queueLength) * sizeof(SPalThreadPoolTask);
    const size_t handleBytes = static_cast<size_t>(maxThreads) * sizeof(SPalThread*);
    uint8_t* area;
    if (buffer != nullptr) {
        // In a caller buffer the area starts at the first pointer-aligned address, and the worker
        // slots follow the handles at the next 8-byte boundary; the buffer must also hold
        // maxThreads slots of SlotSize(stackSize) bytes.
        area =
            reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(buffer), sizeof(void*)));
        pool->slots = reinterpret_cast<uint8_t*>(
            AlignUp(reinterpret_cast<uintptr_t>(area + itemBytes + handleBytes), 8));
    } else {
        // Without a buffer only the items and handles are allocated; slots stays null, so the
        // thread layer allocates each worker's record.
        area = static_cast<uint8_t*>(
            pal::AllocRecord(itemBytes + handleBytes, &pool->bufferFreeCb, op));
    }
    pool->items = area;
    pool->threads = reinterpret_cast<SPalThread**>(area + itemBytes);
    // Handles start null and are filled in index order as workers start.
    for (uint32_t i = 0; i < maxThreads; ++i) {
        pool->threads[i] = nullptr;
    }
    pool->maxThreads = maxThreads;
    pool->queueLength = queueLength;
    pool->threadsStarted = 0;
    pool->idleWorkers = 0;
    pool->stackSize = stackSize;
    pool->running = 0;
    pool->pending = 0;
    pool->completed = 0;
    pool->waitRemaining = 0;
    pool->priority = priority;
    pal::CopyName(pool->name, name);
    // The queue runs on the pool's own item area, so PalQueueDelete frees nothing and the pool
    // returns the area itself.
    PalQueueCreate(&pool->queue, pool->name, sizeof(SPalThreadPoolTask), queueLength, pool->items);
    PalMutexCreate(&pool->mutex, pool->name);
    PalEventGroupCreate(&pool->event, pool->name);
    return pool;
}

extern "C" int PalThreadPoolQueueTask(SPalThreadPool* pool, PalThreadPoolTaskRoutine routine,
                                      void* argument, uint32_t timeoutMs) {
    CheckPool(pool, __func__);
    if (routine == nullptr) {
        PalFatal("%s: NULL task routine passed", __func__);
    }
    {
        // Queuing during a wait is fatal, because the wait's remaining count was fixed when the
        // wait began.
        ScopedLock lock(&pool->mutex);
        if (pool->waitRemaining != 0) {
            PalFatal("%s: Attempt to queue a task while waiting for tasks to finish (%u left)",
                     __func__, pool->waitRemaining);
        }
        // pending rises before the send, so a worker that takes the task at once cannot decrement
        // before this increment.
        ++pool->pending;
    }
    SPalThreadPoolTask task = {routine, argument, 0};
    // On a full queue this blocks for up to timeoutMs; a failure undoes the pending count.
    if (PalQueueSend(&pool->queue, &task, timeoutMs, 0) != 0) {
        ScopedLock lock(&pool->mutex);
        --pool->pending;
        // A wait that began meanwhile counted this task too.
        ForgetTask(pool);
        return 1;
    }
    // A worker counts as idle from before its receive until after it, so an
    // idle worker may already hold an earlier task: start another one while
    // fewer workers are idle than tasks wait (else a task could sit in the
    // queue behind a busy worker while the pool may still grow).
    uint32_t waiting;
    {
        ScopedLock lock(&pool->mutex);
        waiting = pool->pending;
    }
    if (static_cast<uint32_t>(PalAtomicCompareExchange(&pool->idleWorkers, 0, 0)) < waiting &&
        static_cast<uint32_t>(PalAtomicCompareExchange(&pool->threadsStarted, 0, 0)) <
            pool->maxThreads) {
        // The increment reserves a worker index atomically. With maxThreads 2 and one worker
        // started, the first of two racing callers gets 2 and starts index 1, and the second gets
        // 3 and backs out.
        const int32_t started = PalAtomicIncrement(&pool->threadsStarted);
        if (static_cast<uint32_t>(started) > pool->maxThreads) {
            PalAtomicDecrement(&pool->threadsStarted);  // another caller was faster
            return 0;
        }
        StartWorker(pool, static_cast<uint32_t>(started) - 1);
    }
    return 0;
}

extern "C" int PalThreadPoolWaitAllTasks(SPalThreadPool* pool, uint32_t timeoutMs) {
    CheckPool(pool, __func__);
    {
        ScopedLock lock(&pool->mutex);
        if (pool->waitRemaining != 0) {
            PalFatal("%s: Attempt to run simultaneous waits", __func__);
        }
        // The wait covers the tasks running or queued at this moment; workers count them down
        // through ForgetTask.
        pool->waitRemaining = pool->running + pool->pending;
        // With nothing outstanding the call returns 0 at once without touching the event group.
        if (pool->waitRemaining == 0) {
            return 0;
        }
        // The bit is cleared under the mutex before any counted task can finish, so a bit left set
        // by an earlier wait cannot satisfy this one.
        PalEventGroupClearBits(&pool->event, 1u);
    }
    // Returns the event group's result. After a timeout, waitRemaining stays set until the counted
    // tasks finish, and until then queuing, a second wait and delete are fatal.
    return PalEventGroupWaitBits(&pool->event, 1u, PAL_EVENT_WAIT_ANY, nullptr, timeoutMs);
}

extern "C" void PalThreadPoolGetInfo(SPalThreadPool* pool, uint32_t* threads, uint32_t* running,
                                     uint32_t* pending, uint32_t* completed,
                                     uint32_t* waitRemaining) {
    CheckPool(pool, __func__);
    if (threads != nullptr) {
        // threadsStarted may hold kNoMoreWorkers or the overshoot of a reservation that backed
        // out, so it is clamped to maxThreads.
        uint32_t started =
            static_cast<uint32_t>(PalAtomicCompareExchange(&pool->threadsStarted, 0, 0));
        *threads = started < pool->maxThreads ? started : pool->maxThreads;
    }
    ScopedLock lock(&pool->mutex);
    if (running != nullptr) *running = pool->running;
    if (pending != nullptr) *pending = pool->pending;
    if (completed != nullptr) *completed = pool->completed;
    if (waitRemaining != nullptr) *waitRemaining = pool->waitRemaining;
}

extern "C" const char* PalThreadPoolGetName(SPalThreadPool* pool) {
    CheckPool(pool, __func__);
    return pool->name;
}

extern "C" void PalThreadPoolDelete(SPalThreadPool* pool) {
    CheckPool(pool, __func__);
    {
        ScopedLock lock(&pool->mutex);
        if (pool->waitRemaining != 0) {
            PalFatal("%s: Attempt to delete a thread pool while wait for tasks is in progress",
                     __func__);
        }
    }
    // Swapping in kNoMoreWorkers reads how many workers were started and keeps concurrent queue
    // calls from starting more.
    const uint32_t started =
        static_cast<uint32_t>(PalAtomicExchange(&pool->threadsStarted, kNoMoreWorkers));
    const uint32_t workers = started < pool->maxThreads ? started : pool->maxThreads;
    // Cleaning first drops tasks that have not started and releases blocked senders, which leaves
    // room for the stop tasks; a task that is already running finishes before its worker sees a
    // stop.
    PalQueueClean(&pool->queue);
    const SPalThreadPoolTask stop = {nullptr, nullptr, 1};
    for (uint32_t i = 0; i < workers; ++i) {
        // Each worker returns after taking a single stop task, so one stop per worker ends every
        // started worker.
        PalQueueSend(&pool->queue, &stop, PAL_WAIT_FOREVER, 0);
    }
    for (uint32_t i = 0; i < workers; ++i) {
        // Each worker is joined and deleted before the queue it reads from is destroyed.
        PalThreadJoin(pool->threads[i], nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(pool->threads[i]);
    }
    PalQueueDelete(&pool->queue);
    PalMutexDelete(&pool->mutex);
    PalEventGroupDelete(&pool->event);
    if (pool->bufferFreeCb != nullptr) {
        // Only an area allocated by Create is freed; a caller buffer is left to the caller.
        pool->bufferFreeCb(pool->items);
    }
    if (pool->freeCb != nullptr) {
        pool->freeCb(pool);
    }
}

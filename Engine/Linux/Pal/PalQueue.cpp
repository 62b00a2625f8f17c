/*
 * Implements a fixed-size ring buffer of equal-sized items that threads pass by copy, guarded by
 * one mutex. Create checks the item size and the length, uses caller storage or allocates the
 * record and the item area, and stamps a magic value that every later call checks. Send and
 * Receive block on the notFull and notEmpty condition variables. Each side wakes the other when
 * the ring leaves the full or empty state. Clean empties the ring and bumps a generation counter
 * so blocked senders give up, and after Delete any call on the handle is fatal.
 */
#include <cerrno>
#include <cstring>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {

// Stops the process unless queue points at a live record: null is fatal, and so is a record whose
// magic was cleared by PalQueueDelete or never set.
void CheckQueue(const SPalQueue* queue, const char* op) {
    if (queue == nullptr) {
        PalFatal("%s: queue handle could not be NULL", op);
    }
    if (queue->magic != PAL_QUEUE_MAGIC) {
        PalFatal("%s: deleted queue passed", op);
    }
}

// Waits on cond until the deadline; answers true when the deadline passed.
bool WaitOnce(SPalQueue* queue, pthread_cond_t* cond, uint32_t timeoutMs,
              const struct timespec* deadline) {
    // The caller must hold queue->mutex, which the wait releases and retakes; an infinite wait
    // cannot time out, so it reports false, and a spurious wakeup just returns to the caller's
    // loop.
    if (timeoutMs == PAL_WAIT_FOREVER) {
        PtCondWait(cond, &queue->mutex, PT_HERE);
        return false;
    }
    // Any result other than ETIMEDOUT counts as a wakeup; deadline is the absolute time the
    // callers build on CLOCK_MONOTONIC.
    return PtCondTimedwait(cond, &queue->mutex, deadline, PT_HERE) == ETIMEDOUT;
}

}  // namespace

extern "C" SPalQueue* PalQueueCreate(SPalQueue* storage, const char* name, uint32_t itemSizeBytes,
                                     uint32_t queueLength, void* itemStorage) {
    const char* op = __func__;
    // Item size must be a multiple of 4 between 4 and PAL_QUEUE_MAX_ITEM_SIZE bytes; e.g. 12
    // passes, while 0, 6 or anything above the maximum stops the process.
    if (itemSizeBytes == 0) {
        PalFatal("%s: 0 itemSizeBytes is disallowed", op);
    }
    if (itemSizeBytes > PAL_QUEUE_MAX_ITEM_SIZE) {
        PalFatal("%s: itemSizeBytes greater than 64 is disallowed", op);
    }
    if (itemSizeBytes % 4 != 0) {
        PalFatal("%s: itemSizeBytes is not a multiple of 4", op);
    }
    if (queueLength == 0) {
        PalFatal("%s: 0 queueLength is disallowed", op);
    }
    // With storage given, freeCb stays null so PalQueueDelete will not free the caller's record;
    // itemStorage and itemsFreeCb follow the same rule.
    SPalQueue* queue = storage;
    PalMemFreeCb freeCb = nullptr;
    if (queue == nullptr) {
        queue = static_cast<SPalQueue*>(pal::AllocRecord(sizeof(SPalQueue), &freeCb, op));
    }
    PalMemFreeCb itemsFreeCb = nullptr;
    if (itemStorage == nullptr) {
        // Dividing the product back detects a wrapped multiplication before the ring is sized from
        // it, e.g. 16 bytes times 4 items gives 64, and 64 / 16 returns 4.
        size_t bytes = static_cast<size_t>(itemSizeBytes) * queueLength;
        if (bytes / itemSizeBytes != queueLength) {
            PalFatal("%s: queue of %u items of %u bytes is too large", op, queueLength,
                     itemSizeBytes);
        }
        itemStorage = pal::AllocRecord(bytes, &itemsFreeCb, op);
    }
    queue->items = static_cast<uint8_t*>(itemStorage);
    queue->length = queueLength;
    queue->itemSize = itemSizeBytes;
    queue->head = 0;
    queue->count = 0;
    queue->cleanGeneration = 0;
    PtMutexCreate(&queue->mutex, 0, PT_HERE);
    PtCondCreate(&queue->notFull, PT_HERE);
    PtCondCreate(&queue->notEmpty, PT_HERE);
    queue->freeCb = freeCb;
    queue->itemsFreeCb = itemsFreeCb;
    pal::CopyName(queue->name, name);
    // The magic value is written last, so a record that CheckQueue accepts already has its ring,
    // mutex and condition variables in place.
    queue->magic = PAL_QUEUE_MAGIC;
    return queue;
}

extern "C" void PalQueueDelete(SPalQueue* queue) {
    CheckQueue(queue, __func__);
    // Clearing the magic first makes later calls with this handle stop in CheckQueue while the
    // record still exists.
    queue->magic = 0;
    if (queue->itemsFreeCb != nullptr) {
        queue->itemsFreeCb(queue->items);
    }
    queue->items = nullptr;
    PtMutexDelete(&queue->mutex, PT_HERE);
    PtCondDelete(&queue->notFull, PT_HERE);
    PtCondDelete(&queue->notEmpty, PT_HERE);
    if (queue->freeCb != nullptr) {
        queue->freeCb(queue);
    }
}

extern "C" int PalQueueSend(SPalQueue* queue, const void* messageSrc, uint32_t timeoutMs,
                            int toFront) {
    CheckQueue(queue, __func__);
    if (messageSrc == nullptr) {
        PalFatal("%s: messageSrc could not be NULL", __func__);
    }
    PtMutexLock(&queue->mutex, PT_HERE);
    // The generation read under the lock tells this sender later whether PalQueueClean ran while
    // it waited.
    const uint32_t generation = queue->cleanGeneration;
    struct timespec deadline;
    // The deadline is computed once, so wakeups that find the ring still full keep the original
    // limit instead of restarting it.
    if (timeoutMs != 0 && timeoutMs != PAL_WAIT_FOREVER) {
        PalMsToAbsTimespec(&deadline, CLOCK_MONOTONIC, timeoutMs);
    }
    while (queue->count == queue->length) {
        // A zero timeout fails at once on a full ring. A timed-out wait fails only if the ring is
        // still full and no clean happened; otherwise the loop rechecks, and a later wait on the
        // passed deadline times out again at once.
        if (timeoutMs == 0 ||
            (WaitOnce(queue, &queue->notFull, timeoutMs, &deadline) &&
             queue->count == queue->length && queue->cleanGeneration == generation)) {
            pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
            return 1;
        }
        // Leaving the loop on a new generation keeps a cleaned queue from taking items whose send
        // began before the clean.
        if (queue->cleanGeneration != generation) {
            break;
        }
    }
    if (queue->cleanGeneration != generation) {
        // The queue was cleaned while this sender waited: the item goes with the rest.
        pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
        return 0;
    }
    uint32_t slot;
    if (toFront) {
        // Front insertion steps head back by one with wraparound: length 4, head 0 gives (0 + 4 -
        // 1) % 4 = 3, and this item becomes the next one received.
        queue->head = (queue->head + queue->length - 1) % queue->length;
        slot = queue->head;
    } else {
        // Back insertion writes just past the last item: head 3, count 2, length 4 gives slot (3 +
        // 2) % 4 = 1.
        slot = (queue->head + queue->count) % queue->length;
    }
    memcpy(queue->items + static_cast<size_t>(slot) * queue->itemSize, messageSrc, queue->itemSize);
    // Receivers wait only while count is 0, so only the change from empty to non-empty needs to
    // wake them.
    if (queue->count++ == 0) {
        PtCondBroadcast(&queue->notEmpty, PT_HERE);
    }
    pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
    return 0;
}

extern "C" int PalQueueReceive(SPalQueue* queue, void* messageDst, uint32_t timeoutMs) {
    CheckQueue(queue, __func__);
    if (messageDst == nullptr) {
        PalFatal("%s: messageDst could not be NULL", __func__);
    }
    PtMutexLock(&queue->mutex, PT_HERE);
    struct timespec deadline;
    if (timeoutMs != 0 && timeoutMs != PAL_WAIT_FOREVER) {
        PalMsToAbsTimespec(&deadline, CLOCK_MONOTONIC, timeoutMs);
    }
    // Same timeout rules as PalQueueSend, but with no generation check: a clean leaves count at 0,
    // so receivers keep waiting.
    while (queue->count == 0) {
        if (timeoutMs == 0 ||
            (WaitOnce(queue, &queue->notEmpty, timeoutMs, &deadline) && queue->count == 0)) {
            pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
            return 1;
        }
    }
    // Items leave from head, so items sent to the front come out first and items sent to the back
    // come out in order.
    memcpy(messageDst, queue->items + static_cast<size_t>(queue->head) * queue->itemSize,
           queue->itemSize);
    queue->head = (queue->head + 1) % queue->length;
    // Senders are woken only when this receive takes the ring out of the full state, e.g. count 4
    // of length 4 drops to 3.
    if (queue->count-- == queue->length) {
        PtCondBroadcast(&queue->notFull, PT_HERE);
    }
    pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
    return 0;
}

extern "C" void PalQueueClean(SPalQueue* queue) {
    CheckQueue(queue, __func__);
    PtMutexLock(&queue->mutex, PT_HERE);
    // Resetting head and count discards the items without touching the storage; the broadcast
    // wakes blocked senders, which see the new generation and return 0 without storing.
    queue->head = 0;
    queue->count = 0;
    queue->cleanGeneration++;
    PtCondBroadcast(&queue->notFull, PT_HERE);
    pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
}

extern "C" uint32_t PalQueueGetCount(SPalQueue* queue) {
    CheckQueue(queue, __func__);
    PtMutexLock(&queue->mutex, PT_HERE);
    // The count is read under the lock but may change as soon as the lock is released.
    uint32_t count = queue->count;
    pal::UnlockOrFatal(&queue->mutex, __func__, __LINE__);
    return count;
}

extern "C" const char* PalQueueGetName(SPalQueue* queue) {
    CheckQueue(queue, __func__);
    // The name is returned without locking; the shown code writes it only in PalQueueCreate.
    return queue->name;
}

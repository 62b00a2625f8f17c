/*
 * Implements event groups: a 32-bit word of flags guarded by a mutex, plus a doubly linked list of
 * waiters, each living on the stack of a thread blocked in PalEventGroupWaitBits. SetBits ORs bits
 * into the word and walks the list. Each waiter whose condition now holds is marked, unlinked and
 * signalled on its own condition variable, and only after the walk are the clear masks applied.
 * WaitBits either returns at once or appends itself at the tail and sleeps until it is marked or
 * times out. Every public entry checks the handle's magic first, so a null or deleted group ends
 * the process through PalFatal.
 */
#include <cerrno>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {

// Fatal on a null handle, or on one whose magic Delete has already zeroed.
void CheckGroup(const SPalEventGroup* group, const char* op) {
    if (group == nullptr) {
        PalFatal("%s: event group handle could not be NULL", op);
    }
    if (group->magic != PAL_EVENT_GROUP_MAGIC) {
        PalFatal("%s: deleted event group passed", op);
    }
}

// The ANY modes need one overlapping bit and every other waitOp needs all requested bits. For
// example, word 0b0101 with bits 0b0011 satisfies ANY but not ALL.
bool Satisfied(uint32_t word, uint32_t bits, uint32_t waitOp) {
    if (waitOp == PAL_EVENT_WAIT_ANY || waitOp == PAL_EVENT_WAIT_ANY_CLEAR) {
        return (word & bits) != 0;
    }
    return (word & bits) == bits;
}

// True for the two waitOps that consume the matched bits when they succeed.
bool Clears(uint32_t waitOp) {
    return waitOp == PAL_EVENT_WAIT_ANY_CLEAR || waitOp == PAL_EVENT_WAIT_ALL_CLEAR;
}

// The caller must hold the group mutex. Head or tail is moved when the waiter was first or last.
void Unlink(SPalEventGroup* group, SPalEventWaiter* waiter) {
    if (waiter->prev) {
        waiter->prev->next = waiter->next;
    } else {
        group->waitersHead = waiter->next;
    }
    if (waiter->next) {
        waiter->next->prev = waiter->prev;
    } else {
        group->waitersTail = waiter->prev;
    }
    waiter->prev = waiter->next = nullptr;
}

}  // namespace

// With storage null, the record comes from AllocRecord and freeCb remembers how to release it.
// Storage supplied by the caller leaves freeCb null, so Delete does not free it. The magic is
// written last, once every field is ready.
extern "C" SPalEventGroup* PalEventGroupCreate(SPalEventGroup* storage, const char* name) {
    SPalEventGroup* group = storage;
    PalMemFreeCb freeCb = nullptr;
    if (group == nullptr) {
        group = static_cast<SPalEventGroup*>(
            pal::AllocRecord(sizeof(SPalEventGroup), &freeCb, __func__));
    }
    group->bits = 0;
    group->waitersHead = nullptr;
    group->waitersTail = nullptr;
    group->freeCb = freeCb;
    // Flag 0 makes this a plain, non-recursive mutex; it guards both bits and the waiter list.
    PtMutexCreate(&group->mutex, 0, PT_HERE);
    pal::CopyName(group->name, name);
    group->magic = PAL_EVENT_GROUP_MAGIC;
    return group;
}

extern "C" void PalEventGroupDelete(SPalEventGroup* group) {
    CheckGroup(group, __func__);
    // Zeroing the magic first makes any later call on this handle fatal in CheckGroup.
    group->magic = 0;
    PtMutexDelete(&group->mutex, PT_HERE);
    // Waiter entries live with their waiting threads; none may be left here.
    group->waitersHead = group->waitersTail = nullptr;
    if (group->freeCb != nullptr) {
        group->freeCb(group);
    }
}

extern "C" void PalEventGroupSetBits(SPalEventGroup* group, uint32_t bits) {
    CheckGroup(group, __func__);
    // Setting no bits can release nobody, so the lock is skipped entirely.
    if (bits == 0) {
        return;
    }
    PtMutexLock(&group->mutex, PT_HERE);
    uint32_t word = group->bits | bits;
    group->bits = word;
    // Every waiter is tested against the word before any clearing, so two
    // clearing waiters of the same bit are both released by one call.
    uint32_t clearMask = 0;
    SPalEventWaiter* waiter = group->waitersHead;
    while (waiter != nullptr) {
        SPalEventWaiter* next = waiter->next;
        // Each waiter is tested against word, which holds all the new bits but none of the clears,
        // and bitsOut receives that same pre-clear value.
        if (Satisfied(word, waiter->bits, waiter->waitOp)) {
            *waiter->satisfied = 1;
            if (waiter->bitsOut != nullptr) {
                *waiter->bitsOut = word;
            }
            if (Clears(waiter->waitOp)) {
                // Masks from all clearing waiters are merged. For example, with word 0b111, waiter
                // A as ANY_CLEAR 0b001 and waiter B as ALL 0b110, both are released and the word
                // ends as 0b110.
                clearMask |= waiter->bits;
            }
            // Unlinking here means a released waiter's thread never touches the list again on the
            // success path.
            Unlink(group, waiter);
            // The signal is sent while the mutex is still held, so the woken thread cannot re-test
            // satisfied until the unlock below.
            PtCondSignal(&waiter->cond, PT_HERE);
        }
        waiter = next;
    }
    // Bits that no clearing waiter asked for stay set.
    group->bits = word & ~clearMask;
    pal::UnlockOrFatal(&group->mutex, __func__, __LINE__);
}

extern "C" void PalEventGroupClearBits(SPalEventGroup* group, uint32_t bits) {
    CheckGroup(group, __func__);
    if (bits == 0) {
        return;
    }
    PtMutexLock(&group->mutex, PT_HERE);
    // No waiter is woken, since clearing bits can never satisfy a wait.
    group->bits &= ~bits;
    pal::UnlockOrFatal(&group->mutex, __func__, __LINE__);
}

extern "C" int PalEventGroupWaitBits(SPalEventGroup* group, uint32_t bits, uint32_t waitOp,
                                     uint32_t* bitsOut, uint32_t timeoutMs) {
    CheckGroup(group, __func__);
    // An empty mask counts as satisfied at once and leaves bitsOut untouched.
    if (bits == 0) {
        return 0;
    }
    // The check assumes ALL_CLEAR is the highest-numbered wait op.
    if (waitOp > PAL_EVENT_WAIT_ALL_CLEAR) {
        PalFatal("%s: invalid waitOp passed - %u", __func__, waitOp);
    }
    struct timespec deadline;
    // The deadline is taken before locking, on the monotonic clock PtCondCreate gives every
    // condition, so time spent waiting for the mutex counts toward the timeout.
    if (timeoutMs != 0 && timeoutMs != PAL_WAIT_FOREVER) {
        PalMsToAbsTimespec(&deadline, CLOCK_MONOTONIC, timeoutMs);
    }
    PtMutexLock(&group->mutex, PT_HERE);
    uint32_t word = group->bits;
    // On this fast path a clearing wait removes only the requested bits. For example, word 0b1011
    // with ANY_CLEAR bits 0b0011 leaves 0b1000.
    if (Satisfied(word, bits, waitOp)) {
        if (bitsOut != nullptr) {
            *bitsOut = word;
        }
        if (Clears(waitOp)) {
            group->bits = word & ~bits;
        }
        pal::UnlockOrFatal(&group->mutex, __func__, __LINE__);
        return 0;
    }
    // A zero timeout is a poll, and 1 means not satisfied.
    if (timeoutMs == 0) {
        pal::UnlockOrFatal(&group->mutex, __func__, __LINE__);
        return 1;
    }

    // SetBits writes this flag under the mutex, and the loop reads it to tell a real release from
    // a spurious wake-up.
    volatile uint8_t satisfied = 0;
    // The entry lives in this stack frame, so it must be off the list before return. SetBits
    // unlinks it on success, and the timeout branch unlinks it otherwise.
    SPalEventWaiter waiter;
    waiter.prev = group->waitersTail;
    waiter.next = nullptr;
    waiter.waitOp = waitOp;
    waiter.bits = bits;
    waiter.bitsOut = bitsOut;
    waiter.satisfied = &satisfied;
    PtCondCreate(&waiter.cond, PT_HERE);
    if (group->waitersTail) {
        group->waitersTail->next = &waiter;
    } else {
        group->waitersHead = &waiter;
    }
    group->waitersTail = &waiter;

    int result = 0;
    while (!satisfied) {
        if (timeoutMs == PAL_WAIT_FOREVER) {
            PtCondWait(&waiter.cond, &group->mutex, PT_HERE);
        } else if (PtCondTimedwait(&waiter.cond, &group->mutex, &deadline, PT_HERE) == ETIMEDOUT &&
                   !satisfied) {
            // A timeout that races a release still counts as success when satisfied is already
            // set, because SetBits has then unlinked the entry itself.
            Unlink(group, &waiter);
            result = 1;
            break;
        }
    }
    // Each blocking call creates and destroys its own condition variable.
    PtCondDelete(&waiter.cond, PT_HERE);
    pal::UnlockOrFatal(&group->mutex, __func__, __LINE__);
    return result;
}

extern "C" uint32_t PalEventGroupGetBits(SPalEventGroup* group) {
    CheckGroup(group, __func__);
    // The word is read without the mutex, so the value may already be stale.
    return group->bits;
}

extern "C" const char* PalEventGroupGetName(SPalEventGroup* group) {
    CheckGroup(group, __func__);
    return group->name;
}

/*
 * Wraps system timers whose expiry routine runs a caller callback. Each timer gets a nonzero
 * registration number in a process-wide registry, and expiry threads receive only that number.
 * Under the registry lock they look up the record, count themselves as running and copy the
 * callback. Delete marks the registration so no new callback starts, removes the system timer, and
 * waits for running callbacks to drain before freeing the record. A thread-local marker lets a
 * callback delete its own timer.
 */
#include <map>

#include "Engine/Linux/Pal/PalInternal.h"

namespace {

// Expiry threads are handed a timer's registration number, never its record:
// a late expiry of a deleted timer finds no registration and does nothing,
// and a delete waits here until no callback of its timer runs.
class PalTimerRegistry {
public:
    struct Entry {
        SPalTimer* timer;
        uint32_t running;   // callbacks under way
        bool deleting;      // no further callback may start
    };

    static PalTimerRegistry& Instance() {
        // Never destroyed: expiry threads may still look here while the process exits.
        static PalTimerRegistry* registry = new PalTimerRegistry;
        return *registry;
    }

    void Lock() { PtMutexLock(&m_mutex, "PalTimerRegistry::Lock", __LINE__); }
    void Unlock() { pal::UnlockOrFatal(&m_mutex, "PalTimerRegistry::Unlock", __LINE__); }
    void Wait() { PtCondWait(&m_cond, &m_mutex, "PalTimerRegistry::Wait", __LINE__); }
    void WakeDeleters() { PtCondBroadcast(&m_cond, "PalTimerRegistry::WakeDeleters", __LINE__); }

    // Under the lock.
    uintptr_t Add(SPalTimer* timer) {
        // Skips 0, which IdOf and t_runningTimer use to mean no registration, and skips any number
        // still in use after the counter wraps.
        do {
            ++m_lastId;
        } while (m_lastId == 0 || m_byId.count(m_lastId) != 0);
        m_byId[m_lastId] = Entry{timer, 0, false};
        m_byTimer[timer] = m_lastId;
        return m_lastId;
    }
    // std::map keeps an element's address until it is erased, so the returned pointer stays usable
    // across unlock and relock until Remove.
    Entry* Find(uintptr_t id) {
        auto it = m_byId.find(id);
        return it == m_byId.end() ? nullptr : &it->second;
    }
    uintptr_t IdOf(SPalTimer* timer) {
        auto it = m_byTimer.find(timer);
        return it == m_byTimer.end() ? 0 : it->second;
    }
    void Remove(uintptr_t id, SPalTimer* timer) {
        m_byId.erase(id);
        m_byTimer.erase(timer);
    }

private:
    PalTimerRegistry() {
        PtMutexCreate(&m_mutex, 0, "PalTimerRegistry", __LINE__);
        PtCondCreate(&m_cond, "PalTimerRegistry", __LINE__);
    }

    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    uintptr_t m_lastId = 0;
    std::map<uintptr_t, Entry> m_byId;
    std::map<SPalTimer*, uintptr_t> m_byTimer;
};

// The registration whose callback the calling thread runs, 0 on other threads.
thread_local uintptr_t t_runningTimer = 0;

void CheckTimer(const SPalTimer* timer, const char* op) {
    if (timer == nullptr) {
        PalFatal("%s: timer handle could not be NULL", op);
    }
    if (timer->magic != PAL_TIMER_MAGIC) {
        PalFatal("%s: deleted timer passed", op);
    }
}

void CheckTicks(uint32_t initialTicks, const char* op) {
    if (initialTicks == 0) {
        PalFatal("%s: initial ticks should be greater that 0", op);
    }
}

void PalTimerWrapperRoutine(union sigval value) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(value.sival_ptr);
    PalTimerRegistry& registry = PalTimerRegistry::Instance();
    registry.Lock();
    PalTimerRegistry::Entry* entry = registry.Find(id);
    // A missing registration, or one being deleted, means the expiry came late, and it is dropped.
    if (entry == nullptr || entry->deleting) {
        registry.Unlock();
        return;
    }
    SPalTimer* timer = entry->timer;
    if (timer == nullptr || timer->magic != PAL_TIMER_MAGIC) {
        PalFatal("%s(%u): internal error", "PalTimerWrapperRoutine",
                 static_cast<unsigned>(__LINE__));
    }
    // PalTimerDelete waits on this running count, which is raised under the lock before the
    // callback.
    ++entry->running;
    // The callback and argument are copied while the lock is held, so the record is not read again
    // after unlocking.
    PalTimerCallback callback = timer->callback;
    void* argument = timer->argument;
    registry.Unlock();

    // The marker is saved and restored rather than cleared, so an outer value on this thread
    // survives.
    const uintptr_t outer = t_runningTimer;
    t_runningTimer = id;
    callback(argument);
    t_runningTimer = outer;

    registry.Lock();
    // Gone when the callback deleted its own timer.
    entry = registry.Find(id);
    // Only a deleter waits on this count, so the wake is sent only when deleting is set.
    if (entry != nullptr) {
        --entry->running;
        if (entry->deleting) {
            registry.WakeDeleters();
        }
    }
    registry.Unlock();
}

}  // namespace

extern "C" SPalTimer* PalTimerCreate(SPalTimer* storage, const char* name,
                                     PalTimerCallback callback, void* argument,
                                     uint32_t initialTicks, uint32_t periodTicks, int autoStart) {
    const char* op = __func__;
    CheckTicks(initialTicks, op);
    SPalTimer* timer = storage;
    PalMemFreeCb freeCb = nullptr;
    if (timer == nullptr) {
        timer = static_cast<SPalTimer*>(pal::AllocRecord(sizeof(SPalTimer), &freeCb, op));
    }
    timer->freeCb = freeCb;
    timer->callback = callback;
    timer->argument = argument;
    timer->initialTicks = initialTicks;
    timer->periodTicks = periodTicks;
    // magic stays 0 until the system timer exists, so handle checks reject a half-built record.
    timer->magic = 0;
    PalTimerRegistry& registry = PalTimerRegistry::Instance();
    registry.Lock();
    // The registration exists before the system timer is created, so any expiry can find it.
    const uintptr_t id = registry.Add(timer);
    registry.Unlock();
    PtTimerCreate(&timer->timerId, PalTimerWrapperRoutine, reinterpret_cast<void*>(id), PT_HERE);
    pal::CopyName(timer->name, name);
    timer->magic = PAL_TIMER_MAGIC;
    // Without autoStart the timer stays disarmed until PalTimerStart.
    if (autoStart) {
        PtTimerSetTime(timer->timerId, initialTicks, periodTicks, PT_HERE);
    }
    return timer;
}

extern "C" void PalTimerDelete(SPalTimer* timer) {
    PalTimerRegistry& registry = PalTimerRegistry::Instance();
    // The check runs under the registry lock, so of two deletes of one handle only the first
    // passes it and the second sees magic 0.
    registry.Lock();
    CheckTimer(timer, __func__);
    const uintptr_t id = registry.IdOf(timer);
    PalTimerRegistry::Entry* entry = registry.Find(id);
    if (entry == nullptr) {
        PalFatal("%s(%u): internal error", __func__, static_cast<unsigned>(__LINE__));
    }
    timer->magic = 0;
    // With deleting set, expiry threads that have not yet counted themselves return without
    // running the callback.
    entry->deleting = true;
    registry.Unlock();

    // The system timer is deleted outside the lock, which expiry threads need in order to finish.
    PtTimerDelete(timer->timerId, PT_HERE);

    registry.Lock();
    // A delete from the timer's own callback waits for the others only.
    const uint32_t self = t_runningTimer == id ? 1 : 0;
    // A callback deleting its own timer would otherwise wait on its own count, so it waits only
    // for other callbacks; e.g. with running 2 inside the callback, the wait ends when running
    // falls to 1.
    while (entry->running > self) {
        registry.Wait();
    }
    // After removal a late expiry of this number finds nothing, and a callback that deleted its
    // own timer skips its decrement.
    registry.Remove(id, timer);
    registry.Unlock();
    if (timer->freeCb != nullptr) {
        timer->freeCb(timer);
    }
}

extern "C" void PalTimerStart(SPalTimer* timer) {
    CheckTimer(timer, __func__);
    // Arms the timer with the stored values, so a Start after Change uses the new ones.
    PtTimerSetTime(timer->timerId, timer->initialTicks, timer->periodTicks, PT_HERE);
}

extern "C" void PalTimerStop(SPalTimer* timer) {
    CheckTimer(timer, __func__);
    // Zero values disarm the timer, which is why CheckTicks rejects an initial value of 0.
    PtTimerSetTime(timer->timerId, 0, 0, PT_HERE);
}

extern "C" void PalTimerChange(SPalTimer* timer, uint32_t initialTicks, uint32_t periodTicks) {
    CheckTimer(timer, __func__);
    CheckTicks(initialTicks, __func__);
    // The timer is disarmed and stays so; the new values take effect at the next PalTimerStart.
    PtTimerSetTime(timer->timerId, 0, 0, PT_HERE);
    timer->initialTicks = initialTicks;
    timer->periodTicks = periodTicks;
}

extern "C" const char* PalTimerGetName(SPalTimer* timer) {
    CheckTimer(timer, __func__);
    return timer->name;
}

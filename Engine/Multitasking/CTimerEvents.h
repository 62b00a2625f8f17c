// A hashed timer wheel of fixed resolution and span. Entries live in their
// owners' contexts; the wheel fires, references and releases those contexts
// through an ITimerEventsClient. A deadline beyond the span waits in the last
// reachable slot and is put back when the wheel reaches that slot.
#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

enum : uint32_t {
    TIMER_ENTRY_IDLE = 0,
    TIMER_ENTRY_DUE = 1,
    TIMER_ENTRY_SLOT = 2,
};

struct STimerEntry {
    uint32_t m_state;
    SListLink m_link;
    uint64_t m_deadline;  // absolute monotonic ms
    void* m_context;
    uint32_t m_slot;
    uint8_t m_overflow;
};

void TimerEntryInit(STimerEntry& entry);

class ITimerEventsClient {
public:
    virtual void OnDue(void* context) = 0;           // under the wheel lock
    virtual void OnTimer(void* context) = 0;         // without the lock
    virtual void AddRefContext(void* context) = 0;   // under the lock, when armed
    virtual void ReleaseContext(void* context) = 0;  // after firing, or under the lock on removal

protected:
    ~ITimerEventsClient() = default;
};

// Wakes the thread that processes a wheel; called under the wheel lock.
typedef void (*TimerWakeFunction)(void* argument);

// Called once under the wheel lock after an entry was placed.
class ITimerPlacedCallable {
public:
    virtual void OnPlaced(STimerEntry& entry) = 0;

protected:
    ~ITimerPlacedCallable() = default;
};

class CTimerEvents {
public:
    CTimerEvents();
    ~CTimerEvents();

    // 1 on success, 0 when the span gives no slot.
    int Init(uint32_t resolutionMs, uint32_t spanMs, ITimerEventsClient* client);
    // 1 when armed, 0 when the entry was already armed.
    int Add(uint64_t deadline, void* context, STimerEntry& entry, ITimerPlacedCallable* callable = nullptr);
    void Remove(STimerEntry& entry);
    void Process();

    // The thread that processes the wheel sleeps between Process calls until
    // the time PlanWake returns (the start of the first slot that holds an
    // entry; now when the due list holds one; kNoWake when nothing is armed).
    // An Add that places an entry earlier than the planned time calls the
    // wake function, so that the thread plans again.
    static constexpr uint64_t kNoWake = UINT64_MAX;
    void SetWake(TimerWakeFunction wake, void* argument);
    uint64_t PlanWake();

    uint32_t GetResolution() const { return m_resolution; }
    uint32_t GetSlotCount() const { return m_slotCount; }
    uint64_t GetBaseTime();
    uint32_t GetCurrentIndex();

    CTimerEvents(const CTimerEvents&) = delete;
    CTimerEvents& operator=(const CTimerEvents&) = delete;

private:
    void Lock() { PalMutexLock(m_mutex, PAL_WAIT_FOREVER); }
    void Unlock() { PalMutexUnlock(m_mutex); }
    void Fire(STimerEntry* entry);
    void FireDueList();
    void Place(STimerEntry& entry, uint64_t n);
    void CatchUp(uint64_t now);
    void WakeFor(uint64_t time);

    uint32_t m_resolution;
    uint32_t m_slotCount;
    SListHead* m_slots;
    uint32_t m_currentIndex;
    uint64_t m_baseTime;
    ITimerEventsClient* m_client;
    SListHead m_due;
    uint8_t m_mutexCreated;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    uint32_t m_processing;  // 0 idle, 1 running the due list, 2 walking the slots
    uint32_t m_slotEntries;  // entries in the slots
    TimerWakeFunction m_wake;
    void* m_wakeArgument;
    uint64_t m_plannedWake;  // 0 while the processing thread is awake
};

/*
 * Keeps timers on a wheel of slots, each one resolution wide, plus a list of entries that are
 * already due, all guarded by one mutex. Add files an entry either in the due list or in the slot
 * its deadline rounds up to, and takes a reference on its context that Remove or firing gives
 * back. Process fires the due list, then walks the slots in order while the current time has
 * reached the current slot's start. PlanWake reports when Process next needs to run, and adding an
 * earlier entry to a wheel whose thread sleeps calls the wake function so it can plan again.
 */
#include "Engine/Multitasking/CTimerEvents.h"

#include <ctime>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

void Append(SListHead& list, STimerEntry* entry) { ListPushBack(&entry->m_link, &list, entry); }

void Unlink(SListHead& list, STimerEntry* entry) { ListUnlink(&entry->m_link, &list); }

STimerEntry* Head(const SListHead& list) {
    return list.m_first != nullptr ? static_cast<STimerEntry*>(list.m_first->m_data) : nullptr;
}

}  // namespace

// Add accepts only an idle entry, so each entry goes through this before its first use.
void TimerEntryInit(STimerEntry& entry) {
    entry.m_state = TIMER_ENTRY_IDLE;
    ListHeadInit3(&entry.m_link);
    entry.m_deadline = 0;
    entry.m_context = nullptr;
    entry.m_slot = 0;
    entry.m_overflow = 0;
}

CTimerEvents::CTimerEvents()
    : m_resolution(0),
      m_slotCount(0),
      m_slots(nullptr),
      m_currentIndex(0),
      m_baseTime(0),
      m_client(nullptr),
      m_due{nullptr, nullptr},
      m_mutexCreated(0),
      m_mutexStorage(),
      m_mutex(nullptr),
      m_processing(0),
      m_slotEntries(0),
      m_wake(nullptr),
      m_wakeArgument(nullptr),
      m_plannedWake(0) {}

CTimerEvents::~CTimerEvents() {
    if (m_mutexCreated) PalMutexDelete(m_mutex);
    TrackedDeleteArray(m_slots, TAVO_HERE);
}

int CTimerEvents::Init(uint32_t resolutionMs, uint32_t spanMs, ITimerEventsClient* client) {
    m_client = client;
    if (!m_mutexCreated) {
        m_mutex = PalMutexCreate(&m_mutexStorage, "CTimerEvents::m_mutex");
        m_mutexCreated = 1;
    }
    m_resolution = resolutionMs;
    TrackedDeleteArray(m_slots, TAVO_HERE);
    m_slots = nullptr;
    // The count rounds up: a span of 1000 ms at 30 ms gives 34 slots. A resolution or span of 0
    // leaves m_slots null, and then Add, Process and PlanWake do nothing.
    m_slotCount = resolutionMs == 0 ? 0 : (spanMs + resolutionMs - 1) / resolutionMs;
    if (m_slotCount == 0) return 0;
    m_slots = static_cast<SListHead*>(TrackedNewArray(sizeof(SListHead) * m_slotCount, TAVO_HERE));
    for (uint32_t i = 0; i < m_slotCount; ++i) ListHeadInit(&m_slots[i]);
    m_currentIndex = 0;
    m_slotEntries = 0;
    // Rounded down to a slot boundary: at 12345 ms with a resolution of 10, the base is 12340.
    m_baseTime = (GetMonotonicTimeMs() / resolutionMs) * resolutionMs;
    return 1;
}

void CTimerEvents::SetWake(TimerWakeFunction wake, void* argument) {
    // The mutex exists only after Init, so a call made before Init is dropped.
    if (m_mutex == nullptr) return;
    Lock();
    m_wake = wake;
    m_wakeArgument = argument;
    Unlock();
}

// A wheel without entries is not walked while its thread sleeps: when it has
// fallen a whole revolution or more behind, it moves on to now at once, as
// the walk over its empty slots would have done.
void CTimerEvents::CatchUp(uint64_t now) {
    uint64_t span = static_cast<uint64_t>(m_slotCount) * m_resolution;
    // With 8 slots of 10 ms and a base of 1000, a now of 1095 gives 9 steps: the base becomes 1090
    // and the index moves on by 1.
    if (m_slotEntries != 0 || now < m_baseTime + span) return;
    uint64_t steps = (now - m_baseTime) / m_resolution;
    m_baseTime += steps * m_resolution;
    m_currentIndex = static_cast<uint32_t>((m_currentIndex + steps) % m_slotCount);
}

// Called under the lock when an entry becomes due at time.
void CTimerEvents::WakeFor(uint64_t time) {
    // A planned wake of 0 means the thread is awake and will plan again anyway. Waking happens
    // only for a time earlier than the plan. A time of 1 passed for a due entry is below any plan
    // above 1.
    if (m_plannedWake == 0 || time >= m_plannedWake) return;
    m_plannedWake = time;
    if (m_wake != nullptr) m_wake(m_wakeArgument);
}

uint64_t CTimerEvents::PlanWake() {
    if (m_slots == nullptr) return kNoWake;
    Lock();
    uint64_t wake = kNoWake;
    if (m_due.m_first != nullptr) {
        wake = GetMonotonicTimeMs();
    } else if (m_slotEntries != 0) {
        for (uint32_t k = 0; k < m_slotCount; ++k) {
            if (m_slots[(m_currentIndex + k) % m_slotCount].m_first != nullptr) {
                // Slot k places ahead is walked once now reaches base plus k resolutions. An
                // overflow entry gives the time of the slot it is parked in.
                wake = m_baseTime + static_cast<uint64_t>(k) * m_resolution;
                break;
            }
        }
    }
    m_plannedWake = wake;
    Unlock();
    return wake;
}

// Puts an entry n slots ahead; n beyond the wheel parks it in the last
// reachable slot with the overflow flag.
void CTimerEvents::Place(STimerEntry& entry, uint64_t n) {
    // With 8 slots, n = 12 parks the entry 7 slots ahead. When that slot is walked, Process places
    // it again from its deadline.
    entry.m_overflow = n >= m_slotCount ? 1 : 0;
    if (entry.m_overflow) n = m_slotCount - 1;
    uint32_t slot = static_cast<uint32_t>((m_currentIndex + n) % m_slotCount);
    entry.m_slot = slot;
    entry.m_state = TIMER_ENTRY_SLOT;
    Append(m_slots[slot], &entry);
    ++m_slotEntries;
}

int CTimerEvents::Add(uint64_t deadline, void* context, STimerEntry& entry, ITimerPlacedCallable* callable) {
    if (m_slots == nullptr) return 0;
    Lock();
    // An entry already due or in a slot is refused, so an entry is never linked twice.
    if (entry.m_state != TIMER_ENTRY_IDLE) {
        Unlock();
        return 0;
    }
    if (m_processing != 2) CatchUp(GetMonotonicTimeMs());
    int64_t d = static_cast<int64_t>(deadline - m_baseTime);
    int64_t resolution = m_resolution;
    bool due = d <= -resolution;
    uint64_t n = 0;
    if (!due) {
        // Rounding up keeps a slot from being walked before its deadline. With a base of 1000 and
        // a resolution of 10, a deadline of 1025 goes 3 slots ahead, walked at 1030. A deadline of
        // 995 goes to the current slot, and a deadline of 985 is due at once.
        n = d <= 0 ? 0 : (static_cast<uint64_t>(d) + m_resolution - 1) / m_resolution;
        // While the walk is running, the current slot may already have been taken, so such an
        // entry goes to the due list instead.
        if (n == 0 && m_processing == 2) due = true;
    }
    entry.m_deadline = deadline;
    entry.m_context = context;
    if (due) {
        entry.m_state = TIMER_ENTRY_DUE;
        Append(m_due, &entry);
        WakeFor(1);
    } else {
        Place(entry, n);
        WakeFor(m_baseTime + static_cast<uint64_t>((entry.m_slot + m_slotCount - m_currentIndex) % m_slotCount) *
                                  m_resolution);
    }
    if (callable != nullptr) callable->OnPlaced(entry);
    m_client->AddRefContext(context);
    Unlock();
    return 1;
}

void CTimerEvents::Remove(STimerEntry& entry) {
    if (m_mutex == nullptr) return;
    Lock();
    // An idle entry, for instance one being fired, is left alone, so its context is not released
    // twice.
    if (entry.m_state == TIMER_ENTRY_DUE) {
        Unlink(m_due, &entry);
    } else if (entry.m_state == TIMER_ENTRY_SLOT) {
        Unlink(m_slots[entry.m_slot], &entry);
        --m_slotEntries;
    } else {
        Unlock();
        return;
    }
    entry.m_state = TIMER_ENTRY_IDLE;
    m_client->ReleaseContext(entry.m_context);
    Unlock();
}

// Called with the lock held and the entry unlinked; returns with the lock held.
void CTimerEvents::Fire(STimerEntry* entry) {
    void* context = entry->m_context;
    // Marking the entry idle before the callbacks lets OnTimer add it again. While the lock is
    // dropped, other threads may change the lists, so callers read the list head afresh after each
    // Fire.
    entry->m_state = TIMER_ENTRY_IDLE;
    m_client->OnDue(context);
    Unlock();
    m_client->OnTimer(context);
    m_client->ReleaseContext(context);
    Lock();
}

void CTimerEvents::FireDueList() {
    m_processing = 1;
    while (m_due.m_first != nullptr) {
        STimerEntry* entry = Head(m_due);
        Unlink(m_due, entry);
        Fire(entry);
    }
}

void CTimerEvents::Process() {
    if (m_slots == nullptr) return;
    Lock();
    // Awake: entries added from now on are seen by the next PlanWake.
    m_plannedWake = 0;
    if (m_due.m_first != nullptr) {
        FireDueList();
    } else if (GetMonotonicTimeMs() < m_baseTime) {
        Unlock();
        return;
    } else {
        FireDueList();
    }
    m_processing = 0;
    // Releasing the lock here lets waiting callers in between the due list and the slot walk.
    Unlock();
    Lock();
    m_processing = 2;
    CatchUp(GetMonotonicTimeMs());
    while (GetMonotonicTimeMs() >= m_baseTime) {
        SListHead& slot = m_slots[m_currentIndex];
        STimerEntry* entry = Head(slot);
        if (entry == nullptr) {
            m_currentIndex = (m_currentIndex + 1) % m_slotCount;
            m_baseTime += m_resolution;
            continue;
        }
        Unlink(slot, entry);
        --m_slotEntries;
        if (entry->m_overflow) {
            int64_t c = static_cast<int64_t>(entry->m_deadline - m_baseTime);
            // Example: with a base of 2000 and a resolution of 10, a deadline of 2043 goes 5 slots
            // ahead. A deadline beyond the wheel is parked again.
            if (c < 1) c = 1;
            uint64_t n = (static_cast<uint64_t>(c) + m_resolution - 1) / m_resolution;
            // Always a later slot: with n = 0 it would land in the slot walked now.
            if (n == 0) n = 1;
            Place(*entry, n);
            // Dropping the lock after each placement lets waiting callers in during a long walk.
            Unlock();
            Lock();
        } else {
            Fire(entry);
        }
    }
    m_processing = 0;
    Unlock();
}

uint64_t CTimerEvents::GetBaseTime() {
    Lock();
    uint64_t base = m_baseTime;
    Unlock();
    return base;
}

uint32_t CTimerEvents::GetCurrentIndex() {
    Lock();
    uint32_t index = m_currentIndex;
    Unlock();
    return index;
}

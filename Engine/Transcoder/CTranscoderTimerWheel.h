#pragma once
// The manager's timer wheel for its connections: 100 slots of 100 ms (10 s a
// turn). A deadline is rounded up to the next 100 ms; an entry further away
// than a turn waits its whole turns out in its slot. The owner advances the
// wheel on its 100 ms tick and gets each entry that is due. Not locked: the
// manager calls it under its own mutex.
#include <cstdint>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

struct STranscoderTimerEntry {
    SListLink link;
    uint32_t turns;
    int32_t slot;  // -1 while not armed
    void* owner;
    int kind;
};

class CTranscoderTimerWheel {
public:
    static const uint32_t kSlots = 100;
    static const uint32_t kTickMs = 100;

    // The base time is rounded down to a multiple of 100 ms.
    explicit CTranscoderTimerWheel(uint64_t nowMs);

    static void InitEntry(STranscoderTimerEntry* entry, void* owner, int kind);
    // Arms (or re-arms) the entry for an absolute deadline.
    void Arm(STranscoderTimerEntry* entry, uint64_t deadlineMs);
    void Cancel(STranscoderTimerEntry* entry);
    bool IsArmed(const STranscoderTimerEntry* entry) const { return entry->slot >= 0; }

    // Walks the slots passed since the last call (a whole turn at most) and
    // hands every entry that is due to onDue, unlinked.
    template <class F>
    void Advance(uint64_t nowMs, F&& onDue)
    {
        uint64_t tick = TickOf(nowMs);
        uint64_t steps = tick > m_tick ? tick - m_tick : 0;
        if (steps > kSlots)
            steps = kSlots;
        for (uint64_t i = 1; i <= steps; i++) {
            SListHead& head = m_slots[(m_tick + i) % kSlots];
            SListLink* node = head.m_first;
            while (node) {
                SListLink* next = node->m_next;
                STranscoderTimerEntry* e = static_cast<STranscoderTimerEntry*>(node->m_data);
                if (e->turns > 0) {
                    e->turns--;
                } else {
                    ListUnlink(node, &head);
                    e->slot = -1;
                    onDue(e);
                }
                node = next;
            }
        }
        if (tick > m_tick)
            m_tick = tick;
    }

private:
    uint64_t TickOf(uint64_t ms) const { return ms > m_baseMs ? (ms - m_baseMs) / kTickMs : 0; }

    uint64_t m_baseMs;
    uint64_t m_tick = 0;  // the last tick walked
    SListHead m_slots[kSlots];
};

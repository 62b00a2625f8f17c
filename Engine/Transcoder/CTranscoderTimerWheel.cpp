/*
 * Arm computes, from an absolute deadline, the slot an entry goes into and the whole turns it must
 * wait there, which Advance counts down. Arm always cancels first, so an entry is in one slot at
 * most, and InitEntry marks an entry as not armed.
 */
#include "Engine/Transcoder/CTranscoderTimerWheel.h"

CTranscoderTimerWheel::CTranscoderTimerWheel(uint64_t nowMs) : m_baseMs(nowMs - nowMs % kTickMs)
{
    for (SListHead& s : m_slots)
        ListHeadInit(&s);
}

void CTranscoderTimerWheel::InitEntry(STranscoderTimerEntry* entry, void* owner, int kind)
{
    ListHeadInit3(&entry->link);
    entry->turns = 0;
    entry->slot = -1;
    entry->owner = owner;
    entry->kind = kind;
}

void CTranscoderTimerWheel::Arm(STranscoderTimerEntry* entry, uint64_t deadlineMs)
{
    Cancel(entry);
    // Rounded up to a whole tick; a deadline already passed is due at the
    // next tick.
    uint64_t due = deadlineMs > m_baseMs ? (deadlineMs - m_baseMs + kTickMs - 1) / kTickMs : 0;
    // With m_tick 5, a deadline 1250 ms past the base gives due 13, delay 8, turns 0 and slot 13.
    // A delay of 250 gives turns 2 and slot 55, so the entry fires on the third pass over slot 55.
    uint64_t delay = due > m_tick ? due - m_tick : 1;
    entry->turns = static_cast<uint32_t>((delay - 1) / kSlots);
    entry->slot = static_cast<int32_t>((m_tick + delay) % kSlots);
    ListPushBack(&entry->link, &m_slots[entry->slot], entry);
}

void CTranscoderTimerWheel::Cancel(STranscoderTimerEntry* entry)
{
    if (entry->slot < 0)
        return;
    ListUnlink(&entry->link, &m_slots[entry->slot]);
    entry->slot = -1;
}

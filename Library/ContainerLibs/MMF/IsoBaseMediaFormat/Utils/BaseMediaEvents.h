#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Events that a track and its tables exchange; the comment names who answers.
enum EBaseMediaEvent : uint32_t
{
    EVENT_NEW_CHUNK = 0,                 // stco: append a chunk offset
    EVENT_CLOSE_CHUNK = 1,               // stsc
    EVENT_SET_MEDIA_DATA_OFFSET = 2,     // stco
    EVENT_GET_DURATION = 3,              // stts, trun
    EVENT_FINISH_PACKET = 4,             // stts, trun
    EVENT_SAMPLES_PER_CHUNK_CHANGED = 5, // stsc
    EVENT_CHUNK_ALIGNMENT_CHANGED = 6,   // stsc
    EVENT_DELETE_LAST_SAMPLES = 7,       // stts, ctts, stsz, stsc, stss
    EVENT_OVERWRITE_LAST_SAMPLES = 8,    // stsc
    EVENT_CUT_CHUNKS = 9,                // stco
    EVENT_LAST_SAMPLES_SIZE = 10,        // stsz
    EVENT_FIRST_CHUNK_OFFSET = 11,       // stco
    EVENT_LARGEST_CHUNK_OFFSET = 12,     // stco
    EVENT_LAST_CHUNK_OFFSET = 13,        // stco
    EVENT_SAMPLES_IN_CHUNK = 14,         // stsc
    EVENT_CHUNK_COUNT = 15,              // stco
    EVENT_SAMPLE_COUNT = 16,             // stsz, trun
    EVENT_CLOSE_CHUNK_BEFORE_FINISH = 18,
    EVENT_STTS_WALK_START = 19,
    EVENT_STTS_WALK_ENTRY = 20,
    EVENT_STTS_WALK_END = 21,
    EVENT_SAMPLE_SIZE = 29,
    EVENT_MUST_BE_HANDLED_SYNC = 50,
    EVENT_CHUNK_INFO_WALK = 55,
    EVENT_CAPS_SAMPLES_PER_CHUNK = 56,
    BASE_MEDIA_EVENT_COUNT = 57
};

// A table's answer to one event number. The bus that it is registered with
// owns it and frees it with the library's free.
class CBaseMediaEventHandler
{
public:
    CBaseMediaEventHandler() : m_next(nullptr) {}
    virtual bool Handle(void* data) = 0;
    virtual CBaseMediaEventHandler* GetNext() { return m_next; }
    virtual void SetNext(CBaseMediaEventHandler* next) { m_next = next; }
    virtual ~CBaseMediaEventHandler() = default;

private:
    CBaseMediaEventHandler* m_next;
};

// The event bus of one track.
class CBaseMediaEvents
{
public:
    CBaseMediaEvents();
    virtual ~CBaseMediaEvents();
    // Appends the handler to the event's list and takes it over; false (the
    // handler stays the caller's) for an event number outside the table.
    virtual bool AddHandler(uint32_t event, CBaseMediaEventHandler* handler);
    // Calls every handler of the event in registration order and answers the
    // AND of their answers; true when none is registered. An event that must
    // be handled and has no handler stops the process. An event number
    // outside the table answers false.
    virtual bool HandleEvent(uint32_t event, void* data, bool mustBeHandled);

    CBaseMediaEvents(const CBaseMediaEvents&) = delete;
    CBaseMediaEvents& operator=(const CBaseMediaEvents&) = delete;

private:
    CBaseMediaEventHandler* m_heads[BASE_MEDIA_EVENT_COUNT];
    CBaseMediaEventHandler* m_tails[BASE_MEDIA_EVENT_COUNT];
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

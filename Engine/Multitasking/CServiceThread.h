// A plain work queue served by one PAL thread: items run one at a time in
// posting order. Items are nodes owned by the poster; the item function
// receives the node and frees it.
#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

// An item is a list node embedded in the poster's record.
typedef void (*ServiceItemFunction)(void* context, SListLink* item);

class CServiceThread {
public:
    static constexpr uint32_t kStopBit = 1;
    static constexpr uint32_t kWorkBit = 2;

    CServiceThread(uint8_t priority, ServiceItemFunction itemFunction, void* context);
    ~CServiceThread();

    int Start(const char* name);
    void Post(SListLink* item);
    void Stop();
    // Hands every item never run to fn (or the item function when null).
    void Drain(ServiceItemFunction fn);

    CServiceThread(const CServiceThread&) = delete;
    CServiceThread& operator=(const CServiceThread&) = delete;

private:
    static uint32_t ThreadProc(void* argument);
    SListLink* TakeHead();

    uint8_t m_priority;
    ServiceItemFunction m_itemFunction;
    void* m_context;
    SListHead m_items;
    uint8_t m_mutexCreated;
    SPalMutex* m_mutex;
    uint8_t m_eventsCreated;
    SPalEventGroup* m_events;
    uint8_t m_threadCreated;
    SPalThread* m_thread;
};

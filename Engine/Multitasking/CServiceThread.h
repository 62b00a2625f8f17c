// A plain work queue served by one PAL thread: items run one at a time in
// posting order. Items are nodes owned by the poster; the item function
// receives the node and frees it.
#pragma once

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"

struct SServiceThreadItem {
    SServiceThreadItem* m_next;
    void* m_data;
};

typedef void (*ServiceItemFunction)(void* context, SServiceThreadItem* item);

class CServiceThread {
public:
    static constexpr uint32_t kStopBit = 1;
    static constexpr uint32_t kWorkBit = 2;

    CServiceThread(uint8_t priority, ServiceItemFunction itemFunction, void* context);
    ~CServiceThread();

    int Start(const char* name);
    void Post(SServiceThreadItem* item);
    void Stop();
    // Hands every item never run to fn (or the item function when null).
    void Drain(ServiceItemFunction fn);

    CServiceThread(const CServiceThread&) = delete;
    CServiceThread& operator=(const CServiceThread&) = delete;

private:
    static uint32_t ThreadProc(void* argument);
    SServiceThreadItem* TakeHead();

    uint8_t m_priority;
    ServiceItemFunction m_itemFunction;
    void* m_context;
    SServiceThreadItem* m_head;
    SServiceThreadItem* m_tail;
    uint8_t m_mutexCreated;
    SPalMutex* m_mutex;
    uint8_t m_eventsCreated;
    SPalEventGroup* m_events;
    uint8_t m_threadCreated;
    SPalThread* m_thread;
};

/*
 * Runs posted items one at a time on a single thread that Start creates. Post appends a node under
 * the mutex and sets the work bit. The thread wakes on the work or stop bit and empties the list
 * through TakeHead, calling the item function outside the mutex. Stop and the destructor set the
 * stop bit and join the thread. Drain hands any items left over to a function on the calling
 * thread. Post ignores items until Start has created the mutex.
 */
#include "Engine/Multitasking/CServiceThread.h"

CServiceThread::CServiceThread(uint8_t priority, ServiceItemFunction itemFunction, void* context)
    : m_priority(priority),
      m_itemFunction(itemFunction),
      m_context(context),
      m_items{nullptr, nullptr},
      m_mutexCreated(0),
      m_mutex(nullptr),
      m_eventsCreated(0),
      m_events(nullptr),
      m_threadCreated(0),
      m_thread(nullptr) {}

CServiceThread::~CServiceThread() {
    // The stop bit has to be set before the join, or the thread would never leave its wait.
    if (m_eventsCreated) PalEventGroupSetBits(m_events, kStopBit);
    if (m_threadCreated) {
        PalThreadJoin(m_thread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_thread);
        m_threadCreated = 0;
    }
    if (m_eventsCreated) PalEventGroupDelete(m_events);
    if (m_mutexCreated) PalMutexDelete(m_mutex);
}

int CServiceThread::Start(const char* name) {
    if (!m_mutexCreated) {
        m_mutex = PalMutexCreate(nullptr, "CServiceThread::m_mutex");
        m_mutexCreated = 1;
    }
    if (!m_eventsCreated) {
        m_events = PalEventGroupCreate(nullptr, "CServiceThread::m_events");
        m_eventsCreated = 1;
    }
    m_thread = PalThreadCreate(nullptr, name, &CServiceThread::ThreadProc, this, 0, nullptr, m_priority,
                               PAL_THREAD_JOINABLE);
    m_threadCreated = 1;
    return 1;
}

void CServiceThread::Post(SListLink* item) {
    if (!m_mutexCreated) return;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    ListPushBack(item, &m_items, item->m_data);
    PalEventGroupSetBits(m_events, kWorkBit);
    PalMutexUnlock(m_mutex);
}

// Only the unlink is done under the mutex, so posters are not held up while an item runs.
SListLink* CServiceThread::TakeHead() {
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    SListLink* item = m_items.m_first;
    if (item != nullptr) ListUnlink(item, &m_items);
    PalMutexUnlock(m_mutex);
    return item;
}

uint32_t CServiceThread::ThreadProc(void* argument) {
    CServiceThread* self = static_cast<CServiceThread*>(argument);
    for (;;) {
        uint32_t bits = 0;
        // Both bits are cleared when the wait returns. A stop seen together with work wins, so
        // queued items stay on the list for Drain.
        if (PalEventGroupWaitBits(self->m_events, kStopBit | kWorkBit, PAL_EVENT_WAIT_ANY_CLEAR, &bits,
                                  PAL_WAIT_FOREVER) != 0)
            break;
        if (bits & kStopBit) break;
        // One work bit may stand for several posts, so the list is emptied until TakeHead returns
        // null.
        for (;;) {
            SListLink* item = self->TakeHead();
            if (item == nullptr) break;
            self->m_itemFunction(self->m_context, item);
        }
    }
    return 0;
}

void CServiceThread::Stop() {
    if (m_eventsCreated && m_threadCreated) {
        PalEventGroupSetBits(m_events, kStopBit);
        PalThreadJoin(m_thread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_thread);
        m_thread = nullptr;
        m_threadCreated = 0;
    }
}

void CServiceThread::Drain(ServiceItemFunction fn) {
    if (!m_mutexCreated) return;
    ServiceItemFunction function = fn != nullptr ? fn : m_itemFunction;
    for (;;) {
        SListLink* item = TakeHead();
        if (item == nullptr) break;
        function(m_context, item);
    }
}

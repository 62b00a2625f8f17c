// Test runnables that record what they run and detect overlapping runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/Multitasking/CRunnable.h"

struct SRecordedEvent {
    int m_kind;
    uintptr_t m_word0;
    uintptr_t m_word1;
    bool m_hadData;
};

class CTestRunnable : public CRunnable {
public:
    CTestRunnable(CThreadPool* pool, uint32_t group, bool eventData = true, std::atomic<int>* destroyed = nullptr)
        : CRunnable(pool, group, eventData), m_destroyed(destroyed) {}

    CResult Run(int kind) override {
        Enter();
        Record(SRecordedEvent{kind, 0, 0, false});
        Leave();
        return CResult();
    }
    CResult OnEvent(int kind, const SEventData* data) override {
        Enter();
        Record(SRecordedEvent{kind, data ? data->m_words[0] : 0, data ? data->m_words[1] : 0, data != nullptr});
        Leave();
        return CResult();
    }
    void Destroy() override {
        if (m_destroyed != nullptr) ++*m_destroyed;
        delete this;
    }

    // The next run blocks until Open() is called.
    void Close() {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_gateOpen = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            m_gateOpen = true;
        }
        m_gateCv.notify_all();
    }
    bool WaitBlocked() {
        for (int i = 0; i < 5000 && !m_blocked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_blocked.load();
    }

    std::vector<SRecordedEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    // True once count events have run. It looks a few hundred times first,
    // keeping the processor (a worker still looking for work runs a new
    // event within microseconds), then sleeps until a run is recorded, for
    // at most timeoutMs: it never gives away a whole time slice per look, as
    // a yield on a loaded machine would.
    bool WaitCount(size_t count, int timeoutMs = 60000) {
        for (int i = 0; i < 500; ++i)
            if (Count() >= count) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return m_events.size() >= count; });
    }

    std::function<void(CTestRunnable*, int)> m_onRun;
    std::atomic<int> m_overlaps{0};

private:
    void Enter() {
        if (m_inside.fetch_add(1) != 0) ++m_overlaps;
        std::unique_lock<std::mutex> lock(m_gateMutex);
        if (!m_gateOpen) {
            m_blocked = true;
            m_gateCv.wait(lock, [this] { return m_gateOpen; });
            m_blocked = false;
        }
    }
    // Now and then a run gives its processor away while inside, so that a
    // second run of the same runnable, were the pool to start one, overlaps
    // it even on one processor. Not every run: each give-away waits for every
    // other busy thread on that processor, and thousands of events would
    // then take minutes on a loaded machine.
    void Leave() {
        if (m_leaves.fetch_add(1) % kYieldEvery == 0) std::this_thread::yield();
        m_inside.fetch_sub(1);
    }
    void Record(const SRecordedEvent& event) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        }
        m_recorded.notify_all();
        if (m_onRun) m_onRun(this, event.m_kind);
    }

    std::atomic<int>* m_destroyed;
    static const uint32_t kYieldEvery = 32;
    std::atomic<int> m_inside{0};
    std::atomic<uint32_t> m_leaves{0};
    std::atomic<bool> m_blocked{false};
    std::mutex m_mutex;
    std::vector<SRecordedEvent> m_events;
    std::condition_variable m_recorded;
    std::mutex m_gateMutex;
    std::condition_variable m_gateCv;
    bool m_gateOpen = true;
};

template <class Predicate>
bool WaitFor(Predicate predicate, int timeoutMs = 60000) {
    for (int i = 0; i < timeoutMs; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

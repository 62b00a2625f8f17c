/*
 * Reference-counted units of work that a thread pool runs, plus a reference-counted context freed
 * through its owner. Schedule either submits an event to the runnable's pool at once or, while
 * ScheduleEach runs on the same thread, gathers it into a thread-local batch. The batch is then
 * submitted with one call per run of runnables sharing a pool. Release with detach removes the
 * runnable from its pool before dropping the reference, and Destroy runs when the count reaches
 * zero.
 */
#include "Engine/Multitasking/CRunnable.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CThreadPool.h"

void SRunnableFdContext::Init(IRunnableFdContextOwner* owner) {
    m_refCount = 1;
    m_owner = owner;
    m_pending[0] = m_pending[1] = m_pending[2] = 0;
}

int32_t SRunnableFdContext::AddRef() { return PalAtomicIncrement(&m_refCount); }

int32_t SRunnableFdContext::Release() {
    int32_t count = PalAtomicDecrement(&m_refCount);
    // At zero the owner frees the context; without an owner, nothing is freed.
    if (count == 0 && m_owner != nullptr) m_owner->FreeRunnableFdContext(this);
    return count;
}

CRunnable::CRunnable(CThreadPool* pool, uint32_t group, bool hasEventData)
    : m_pool(pool),
      m_refCount(1),
      m_group(group),
      m_hasEventData(hasEventData ? 1 : 0),
      m_lock(),
      m_queuedEntries(0),
      m_queued(0),
      m_queueNext(nullptr),
      m_queuePrev(nullptr),
      m_entriesHead(nullptr),
      m_entriesTail(nullptr),
      m_pending{0, 0, 0},
      m_ownEntry(),
      m_running(0),
      m_released(0),
      m_oneStep(0),
      m_stepPosted(0) {}

CRunnable::~CRunnable() {
    if (m_pool != nullptr) m_pool->DetachRunnable(this);
}

int32_t CRunnable::AddRef() { return PalAtomicIncrement(&m_refCount); }

int32_t CRunnable::Release(int detach) {
    // The pool drops the runnable while the object is still alive, before the decrement that may
    // destroy it.
    if (detach != 0 && m_pool != nullptr) m_pool->RemoveReleasedRunnable(this);
    int32_t count = PalAtomicDecrement(&m_refCount);
    if (count == 0) Destroy();
    return count;
}

CResult CRunnable::OnEvent(int, const SEventData*) { return CResult(); }

// Under the runnable's lock, so that a poster that dropped its event because
// a run was to come did so before that run started: the run then sees what
// the poster saw.
void CRunnable::StepStarting(int eventKind) {
    // Only one-step runnables and events in the readable to run-again range clear the posted flag.
    if (m_oneStep == 0 || eventKind < RUNNABLE_EVENT_READABLE || eventKind > RUNNABLE_EVENT_RUN_AGAIN) return;
    m_lock.Lock();
    m_stepPosted = 0;
    m_lock.Unlock();
}

namespace {

// The events of one ScheduleEach call, gathered on its thread while it calls
// each runnable's Schedule (which a runnable may override), then posted.
struct SScheduleBatch {
    static const int kCapacity = 64;
    CRunnable* m_runnables[kCapacity];
    int m_count;
    int m_kind;
};

// Thread-local, so only Schedule calls made on the thread running ScheduleEach are gathered.
thread_local SScheduleBatch* t_scheduleBatch = nullptr;

}  // namespace

CResult CRunnable::Schedule(int eventKind, const SEventData* data) {
    if (m_pool == nullptr) return CResult();
    SScheduleBatch* batch = t_scheduleBatch;
    // An event with data, of another kind, or arriving once the batch is full is submitted at
    // once. Overflow only happens when an overridden Schedule schedules more runnables.
    if (batch != nullptr && data == nullptr && eventKind == batch->m_kind && batch->m_count < SScheduleBatch::kCapacity)
        batch->m_runnables[batch->m_count++] = this;
    else
        m_pool->Submit(this, eventKind, data);
    return CResult();
}

void CRunnable::ScheduleEach(CRunnable* const* runnables, int count, int eventKind, int32_t* batchMark) {
    SScheduleBatch batch;
    batch.m_count = 0;
    batch.m_kind = eventKind;
    // The outer batch is restored after each slice, so a ScheduleEach nested inside an override
    // leaves its caller's batch intact.
    SScheduleBatch* outer = t_scheduleBatch;
    for (int start = 0; start < count; start += SScheduleBatch::kCapacity) {
        // With count 150, the slices end at 64, 128 and 150.
        int end = count - start < SScheduleBatch::kCapacity ? count : start + SScheduleBatch::kCapacity;
        batch.m_count = 0;
        t_scheduleBatch = &batch;
        for (int i = start; i < end; ++i) runnables[i]->Schedule(eventKind, nullptr);
        // Restored before submitting, so Schedule calls made during SubmitBatch are not gathered.
        t_scheduleBatch = outer;
        int i = 0;
        while (i < batch.m_count) {
            CThreadPool* pool = batch.m_runnables[i]->m_pool;
            int run = 1;
            while (i + run < batch.m_count && batch.m_runnables[i + run]->m_pool == pool) ++run;
            pool->SubmitBatch(batch.m_runnables + i, run, eventKind, batchMark);
            i += run;
        }
    }
}

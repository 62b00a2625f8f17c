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
    if (count == 0 && m_owner != nullptr) m_owner->FreeRunnableFdContext(this);
    return count;
}

CRunnable::CRunnable(CThreadPool* pool, uint32_t group, bool hasEventData)
    : m_pool(pool),
      m_refCount(1),
      m_group(group),
      m_hasEventData(hasEventData ? 1 : 0),
      m_queuedEntries(0),
      m_queued(0),
      m_queueNext(nullptr),
      m_queuePrev(nullptr),
      m_entriesHead(nullptr),
      m_entriesTail(nullptr),
      m_pending{0, 0, 0},
      m_running(0),
      m_released(0) {}

CRunnable::~CRunnable() {
    if (m_pool != nullptr) m_pool->DetachRunnable(this);
}

int32_t CRunnable::AddRef() { return PalAtomicIncrement(&m_refCount); }

int32_t CRunnable::Release(int detach) {
    if (detach != 0 && m_pool != nullptr) m_pool->RemoveReleasedRunnable(this);
    int32_t count = PalAtomicDecrement(&m_refCount);
    if (count == 0) Destroy();
    return count;
}

CResult CRunnable::OnEvent(int, const SEventData*) { return CResult(); }

CResult CRunnable::Schedule(int eventKind, const SEventData* data) {
    if (m_pool != nullptr) m_pool->Submit(this, eventKind, data);
    return CResult();
}

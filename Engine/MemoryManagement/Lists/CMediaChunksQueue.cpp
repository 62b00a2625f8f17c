/*
 * Push sorts each chunk by kind: timed chunks are charged against the duration limit by their
 * time-stamp gap to the previous timed chunk, while control and metadata chunks are charged
 * against a count. Pop undoes that charge when the chunk leaves. Each gap is stored on the earlier
 * chunk of the pair (m_accountedMs), so popping that chunk frees exactly the time it was charged.
 * m_lastTimed ties a run of timed chunks together.
 */
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"

CMediaChunksQueue::CMediaChunksQueue(uint32_t durationLimitMs, bool locking)
    : m_locking(locking),
      m_mutex(nullptr),
      m_durationLimitMs(durationLimitMs),
      m_count(0),
      m_lastTimed(nullptr),
      m_queuedMs(0),
      m_peakMs(0),
      m_controlCount(0),
      m_timedCountLimit(0),
      m_behind(0)
{
    ListHeadInit(&m_chunks);
    // Without locking, m_mutex stays null, which makes Lock and Unlock no-ops.
    if (m_locking)
        m_mutex = PalMutexCreate(&m_mutexStorage, "MediaChunksQueueMutex");
}

CMediaChunksQueue::~CMediaChunksQueue()
{
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
}

void CMediaChunksQueue::Lock()
{
    if (m_mutex != nullptr)
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
}

void CMediaChunksQueue::Unlock()
{
    if (m_mutex != nullptr)
        PalMutexUnlock(m_mutex);
}

void CMediaChunksQueue::Append(SMediaChunk* chunk)
{
    ListPushBack(&chunk->m_link, &m_chunks, chunk);
    m_count++;
}

int CMediaChunksQueue::PushTimed(SMediaChunk* chunk, uint64_t gap)
{
    // The sum is done in 64 bits so a large gap cannot wrap. For example, with limit 3000, queued
    // 2900 and gap 200, the sum is 3100, so the chunk is full and is not appended.
    if (static_cast<uint64_t>(m_queuedMs) + gap > m_durationLimitMs)
        return kFull;
    Append(chunk);
    // m_lastTimed is non-null here because both callers come only with a previous timed chunk. The
    // gap is charged to that chunk, not to the new one.
    m_lastTimed->m_accountedMs = static_cast<int64_t>(gap);
    m_queuedMs += static_cast<uint32_t>(gap);
    if (m_queuedMs > m_peakMs)
        m_peakMs = m_queuedMs;
    chunk->m_accountedMs = 0;
    m_lastTimed = chunk;
    return kQueued;
}

int CMediaChunksQueue::PushLocked(SMediaChunk* chunk)
{
    switch (chunk->m_kind) {
    case MEDIA_CHUNK_VIDEO:
    case MEDIA_CHUNK_AUDIO:
    case MEDIA_CHUNK_DURATION:
        // m_count minus m_controlCount is the number of queued timed chunks. The compare-exchange
        // of 1 for 1 reads m_behind without changing it.
        if (m_timedCountLimit != 0 && m_count - m_controlCount >= m_timedCountLimit &&
            PalAtomicCompareExchange(&m_behind, 1, 1) == 1) {
            // Its consumer fell behind: the slow-sink check sees the queue
            // as full, although it holds only a few chunks.
            if (m_peakMs < m_durationLimitMs)
                m_peakMs = m_durationLimitMs;
            return kFull;
        }
        break;
    default:
        break;
    }
    switch (chunk->m_kind) {
    case MEDIA_CHUNK_VIDEO:
    case MEDIA_CHUNK_AUDIO: {
        // The subtraction is unsigned, so a time stamp earlier than the previous one wraps to a
        // huge gap and also starts a new run. For example, 1000 then 4000 gives 3000, which is
        // above 1500.
        uint64_t gap = m_lastTimed != nullptr ? static_cast<uint64_t>(chunk->m_timestampMs) -
                                                    static_cast<uint64_t>(m_lastTimed->m_timestampMs)
                                              : 0;
        if (m_lastTimed == nullptr || gap > kMaxGapMs) {
            // A new accounting run: the gap is not counted.
            Append(chunk);
            chunk->m_accountedMs = 0;
            m_lastTimed = chunk;
            return kQueued;
        }
        return PushTimed(chunk, gap);
    }
    case MEDIA_CHUNK_DURATION: {
        if (chunk->m_durationMs == 0)
            return kRefused;
        if (m_lastTimed == nullptr) {
            Append(chunk);
            chunk->m_accountedMs = 0;
            m_lastTimed = chunk;
            return kQueued;
        }
        if (chunk->m_timestampMs <= m_lastTimed->m_timestampMs)
            return kRefused;
        uint64_t gap = static_cast<uint64_t>(chunk->m_timestampMs - m_lastTimed->m_timestampMs);
        uint64_t lastDuration = static_cast<uint64_t>(m_lastTimed->m_durationMs);
        // For example, a previous chunk at 1000 lasting 40 followed by a new one at 1100 charges
        // 40 ms, not 100.
        if (lastDuration < gap)
            gap = lastDuration;
        return PushTimed(chunk, gap);
    }
    case MEDIA_CHUNK_DATA_TRACK:
    case MEDIA_CHUNK_META:
    case 7:
    case 8:
    case MEDIA_CHUNK_SENDER_REPORT:
    case MEDIA_CHUNK_FLUSH:
        if (m_controlCount >= kMaxControlChunks)
            return kFull;
        Append(chunk);
        m_controlCount++;
        return kQueued;
    default:
        return kRefused;
    }
}

int CMediaChunksQueue::Push(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return kRefused;
    Lock();
    int result = PushLocked(chunk);
    Unlock();
    return result;
}

SMediaChunk* CMediaChunksQueue::Pop()
{
    Lock();
    SListLink* head = m_chunks.m_first;
    SMediaChunk* chunk = nullptr;
    if (head != nullptr) {
        chunk = static_cast<SMediaChunk*>(head->m_data);
        ListUnlink(head, &m_chunks);
        m_count--;
        // Once the run's last chunk leaves, the next timed chunk starts a new run whose gap is not
        // charged.
        if (chunk == m_lastTimed)
            m_lastTimed = nullptr;
        switch (chunk->m_kind) {
        case MEDIA_CHUNK_VIDEO:
        case MEDIA_CHUNK_AUDIO:
        case MEDIA_CHUNK_DURATION: {
            uint64_t accounted = chunk->m_accountedMs > 0 ? static_cast<uint64_t>(chunk->m_accountedMs) : 0;
            // The clamp keeps a charge larger than what is queued from wrapping m_queuedMs below
            // 0.
            if (accounted > m_queuedMs)
                accounted = m_queuedMs;
            m_queuedMs -= static_cast<uint32_t>(accounted);
            break;
        }
        default:
            // Every non-timed kind that PushLocked accepts is counted in m_controlCount, so this
            // undoes that count.
            if (m_controlCount > 0)
                m_controlCount--;
            break;
        }
    }
    Unlock();
    return chunk;
}

uint32_t CMediaChunksQueue::TakePeakDuration()
{
    Lock();
    // Reading and resetting under one lock means no peak raised by a concurrent Push is lost
    // between the two steps.
    uint32_t peak = m_peakMs;
    m_peakMs = 0;
    Unlock();
    return peak;
}

uint32_t CMediaChunksQueue::GetQueuedCount()
{
    Lock();
    uint32_t count = m_count;
    Unlock();
    return count;
}

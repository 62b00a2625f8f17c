#pragma once
// CMediaChunksQueue: the FIFO of media chunks between a producer and one of
// its consumers. It is bounded by playing time, not by count: the queued
// duration is the sum of the time-stamp gaps (each at most 1500 ms) between
// consecutive timed chunks (kinds 0, 1 and 6), and a timed chunk that would
// raise it above the limit is refused as full. Control chunks (kinds 2 and
// 7-10) and metadata (kind 4, which every consumer receives) are bounded by
// count (10000).
//
// A queue that keeps the newest chunks (SetKeepNewest) is also bounded by
// count while its consumer is behind (SetConsumerBehind: its output does
// not go out): a timed chunk beyond that many queued timed chunks is full
// too (and the peak duration then counts as the limit, for the slow-sink
// check). Its producer makes room by dropping the oldest queued chunks
// (KeepsNewest). A consumer that keeps up takes bursts up to the duration.
//
// Ownership: the queue owns a chunk from a successful Push (0) until Pop; on
// 1 (refused) and 3 (full) the caller keeps it. The queue never allocates.

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CMediaChunksQueue {
public:
    enum { kQueued = 0, kRefused = 1, kFull = 3 };
    static const uint64_t kMaxGapMs = 1500;
    static const uint32_t kMaxControlChunks = 10000;

    // With locking set the queue owns the mutex "MediaChunksQueueMutex";
    // otherwise the owner serialises every call.
    CMediaChunksQueue(uint32_t durationLimitMs, bool locking);
    ~CMediaChunksQueue();
    CMediaChunksQueue(const CMediaChunksQueue&) = delete;
    CMediaChunksQueue& operator=(const CMediaChunksQueue&) = delete;

    void Lock();
    void Unlock();

    // kQueued, kRefused or kFull.
    int Push(SMediaChunk* chunk);
    // The oldest chunk, or null.
    SMediaChunk* Pop();
    // The peak queued duration since the previous call; resets it to 0.
    uint32_t TakePeakDuration();
    uint32_t GetDurationLimit() const { return m_durationLimitMs; }
    // At most count timed chunks while behind (0: no count bound, oldest
    // kept).
    void SetKeepNewest(uint32_t count) { m_timedCountLimit = count; }
    bool KeepsNewest() const { return m_timedCountLimit != 0; }
    // Set by the consumer from its own thread, without the lock.
    void SetConsumerBehind(bool behind) { PalAtomicExchange(&m_behind, behind ? 1 : 0); }
    uint32_t GetQueuedCount();
    uint32_t GetQueuedDuration() const { return m_queuedMs; }

private:
    int PushLocked(SMediaChunk* chunk);
    int PushTimed(SMediaChunk* chunk, uint64_t gap);
    void Append(SMediaChunk* chunk);

    bool m_locking;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    SListHead m_chunks;
    uint32_t m_durationLimitMs;
    uint32_t m_count;
    SMediaChunk* m_lastTimed;
    uint32_t m_queuedMs;
    uint32_t m_peakMs;
    uint32_t m_controlCount;
    uint32_t m_timedCountLimit;
    volatile int32_t m_behind;
};

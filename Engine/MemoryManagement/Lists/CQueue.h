#pragma once
// CQueue: a CList under its own recursive mutex, bounded by element count and
// (optionally) total bytes, with a high-water mark of the element count. Every
// operation holds the lock for its whole duration, except CQueueFind and
// CQueueFindByHeader, which the caller runs under Lock().

#include <cstdint>

#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/MemoryManagement/Lists/CList.h"

class CQueue : public CList, public CLockable {
public:
    // maxBytes 0: no byte limit.
    CQueue(uint32_t maxCount, uint32_t maxBytes);
    ~CQueue() override;

    int GetCount() override;

private:
    friend int CQueuePush(CQueue& queue, const CBuffer& element, int64_t key, int unique);
    friend int CQueuePushFront(CQueue& queue, const CBuffer& element, int64_t key, int unique);
    friend CBuffer CQueueFirstLocked(CQueue& queue);
    friend CBuffer CQueueFind(CQueue& queue, int64_t key);
    friend CBuffer CQueueFindByHeader(CQueue& queue, int64_t key);
    friend int CQueueMarkByKey(CQueue& queue, int64_t key);
    friend CBuffer CQueueRemoveByKey(CQueue& queue, int64_t key);
    friend uint32_t CQueueGetMaxCount(CQueue& queue);
    friend int32_t CQueueTakeHighWaterMark(CQueue& queue);

    bool Admits(const CBuffer& element, int64_t key, int unique);
    SListNode* FindNode(int64_t key, bool byHeader);
    void RemoveHead();

    uint32_t m_maxCount;
    uint32_t m_maxBytes;
    int32_t m_highWaterMark;
};

// -1 when refused: the byte limit (not applied to an empty queue), the count
// limit, or, with unique set and key >= 0, an element of that key present.
int CQueuePush(CQueue& queue, const CBuffer& element, int64_t key, int unique);
int CQueuePushFront(CQueue& queue, const CBuffer& element, int64_t key, int unique);
// Takes the head element out (the caller owns it); marked elements met at the
// head are released. An empty buffer for an empty queue.
CBuffer CQueueFirstLocked(CQueue& queue);
// First unmarked element of the key (a copy; the cursor rests on it), or empty.
CBuffer CQueueFind(CQueue& queue, int64_t key);
// The same on the 64-bit value of the two header words (word 2 high).
CBuffer CQueueFindByHeader(CQueue& queue, int64_t key);
// Marks every element of the key; -1 for an empty queue, else 0.
int CQueueMarkByKey(CQueue& queue, int64_t key);
// Removes and returns the element CQueueFind finds (the caller owns it).
CBuffer CQueueRemoveByKey(CQueue& queue, int64_t key);
uint32_t CQueueGetMaxCount(CQueue& queue);
int32_t CQueueTakeHighWaterMark(CQueue& queue);

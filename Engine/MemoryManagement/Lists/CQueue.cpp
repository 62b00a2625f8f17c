/*
 * Holds the bounded-queue operations over the CList node chain. Most functions take the queue's
 * lock, check admission (bytes, count, unique key), then link or unlink nodes. While doing so they
 * keep m_count, m_total, the tail and the cursor pair consistent. Marked nodes stay in the chain,
 * but lookups skip them and CQueueFirstLocked releases them when it meets them at the head.
 */
#include "Engine/MemoryManagement/Lists/CQueue.h"

CQueue::CQueue(uint32_t maxCount, uint32_t maxBytes) : m_maxCount(maxCount), m_maxBytes(maxBytes), m_highWaterMark(0) {}

CQueue::~CQueue() {}

int CQueue::GetCount() {
    Lock();
    int count = m_count;
    Unlock();
    return count;
}

bool CQueue::Admits(const CBuffer& element, int64_t key, int unique) {
    // The byte limit is skipped for an empty queue, so one element larger than maxBytes can still
    // enter. The sum is taken in 64 bits to avoid wrap.
    if (m_count != 0 && m_maxBytes != 0 &&
        static_cast<uint64_t>(m_maxBytes) < static_cast<uint64_t>(element.m_size) + m_total)
        return false;
    if (static_cast<uint32_t>(m_count) >= m_maxCount) return false;
    // This lookup moves the cursor pair as a side effect.
    if (key >= 0 && unique != 0 && FindNode(key, false) != nullptr) return false;
    return true;
}

SListNode* CQueue::FindNode(int64_t key, bool byHeader) {
    m_removed = false;
    m_beforeCursor = nullptr;
    // m_beforeCursor trails one node behind, so on a match it holds the match's predecessor (null
    // for the head). Marked nodes are skipped but still trail.
    for (SListNode* node = m_head; node != nullptr; m_beforeCursor = node, node = node->m_next) {
        if (node->m_marked != 0) continue;
        // For example, word1 5 and word2 1 give 0x100000005.
        int64_t value = byHeader ? static_cast<int64_t>(static_cast<uint64_t>(node->m_headerWord1) |
                                                        (static_cast<uint64_t>(node->m_headerWord2) << 32))
                                 : node->m_key;
        if (value == key) {
            m_cursor = node;
            return node;
        }
    }
    m_beforeCursor = nullptr;
    return nullptr;
}

void CQueue::RemoveHead() {
    SListNode* node = m_head;
    m_head = node->m_next;
    // Callers ensure the head is non-null. The tail is cleared only when the head was the last
    // node, and a cursor on the removed node moves to its successor.
    if (m_tail == node) m_tail = nullptr;
    if (m_cursor == node) m_cursor = node->m_next;
    if (m_beforeCursor == node) m_beforeCursor = nullptr;
    m_total -= node->m_element.m_size;
    --m_count;
    FreeNode(node);
}

int CQueuePush(CQueue& queue, const CBuffer& element, int64_t key, int unique) {
    queue.Lock();
    int result = -1;
    if (queue.Admits(element, key, unique) && queue.AddElementWithKey(element, key) == 0) {
        if (queue.m_count > queue.m_highWaterMark) queue.m_highWaterMark = queue.m_count;
        result = 0;
    }
    queue.Unlock();
    return result;
}

int CQueuePushFront(CQueue& queue, const CBuffer& element, int64_t key, int unique) {
    queue.Lock();
    int result = -1;
    if (queue.Admits(element, key, unique)) {
        SListNode* node = queue.NewNode(element, false);
        if (node != nullptr) {
            node->m_key = key;
            node->m_next = queue.m_head;
            // A cursor on the old head had no predecessor, so the new node becomes that
            // predecessor.
            if (queue.m_cursor != nullptr && queue.m_cursor == queue.m_head && queue.m_beforeCursor == nullptr)
                queue.m_beforeCursor = node;
            queue.m_head = node;
            if (queue.m_tail == nullptr) queue.m_tail = node;
            ++queue.m_count;
            queue.m_total += element.m_size;
            if (queue.m_count > queue.m_highWaterMark) queue.m_highWaterMark = queue.m_count;
            result = 0;
        }
    }
    queue.Unlock();
    return result;
}

CBuffer CQueueFirstLocked(CQueue& queue) {
    queue.Lock();
    CBuffer element;
    while (queue.m_head != nullptr) {
        SListNode* node = queue.m_head;
        if (node->m_marked != 0) {
            // The buffer is copied before its node is removed, then released.
            CBuffer dropped = node->m_element;
            queue.RemoveHead();
            dropped.Release();
            continue;
        }
        element = node->m_element;
        queue.RemoveHead();
        break;
    }
    queue.Unlock();
    return element;
}

CBuffer CQueueFind(CQueue& queue, int64_t key) {
    SListNode* node = queue.FindNode(key, false);
    return node != nullptr ? node->m_element : CBuffer();
}

CBuffer CQueueFindByHeader(CQueue& queue, int64_t key) {
    SListNode* node = queue.FindNode(key, true);
    return node != nullptr ? node->m_element : CBuffer();
}

int CQueueMarkByKey(CQueue& queue, int64_t key) {
    queue.Lock();
    int result = -1;
    if (queue.m_head != nullptr) {
        for (SListNode* node = queue.m_head; node != nullptr; node = node->m_next)
            if (node->m_key == key) node->m_marked = 1;
        // The result is 0 whether or not any element had the key.
        result = 0;
    }
    queue.Unlock();
    return result;
}

CBuffer CQueueRemoveByKey(CQueue& queue, int64_t key) {
    queue.Lock();
    CBuffer element;
    if (queue.FindNode(key, false) != nullptr) {
        // FindNode left the cursor on the match, and RemoveCurrent takes that node out.
        element = queue.m_cursor->m_element;
        queue.RemoveCurrent();
    }
    queue.Unlock();
    return element;
}

// This reads without the lock because m_maxCount is set only in the constructor.
uint32_t CQueueGetMaxCount(CQueue& queue) { return queue.m_maxCount; }

int32_t CQueueTakeHighWaterMark(CQueue& queue) {
    queue.Lock();
    // Reading and resetting under one lock means a push between the two steps is not lost.
    int32_t mark = queue.m_highWaterMark;
    queue.m_highWaterMark = 0;
    queue.Unlock();
    return mark;
}

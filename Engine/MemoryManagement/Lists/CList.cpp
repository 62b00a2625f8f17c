/*
 * Each node is a tracked allocation holding a copy of the CBuffer. The list keeps head, tail,
 * cursor and the node before the cursor, so RemoveCurrent can unlink from a singly linked chain
 * without searching. m_removed marks that the cursor already points at the removed node's
 * successor, so the next CListNext returns that node instead of skipping it. AddElement moves the
 * cursor to the new tail, so appending during a walk changes where the walk continues.
 */
#include "Engine/MemoryManagement/Lists/CList.h"

#include <new>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

CList::CList()
    : m_head(nullptr),
      m_tail(nullptr),
      m_cursor(nullptr),
      m_beforeCursor(nullptr),
      m_count(0),
      m_total(0),
      m_removed(false) {}

CList::~CList() { Clear(); }

// Frees nodes only; memory held by elements is not released.
void CList::Clear() {
    SListNode* node = m_head;
    while (node != nullptr) {
        SListNode* next = node->m_next;
        FreeNode(node);
        node = next;
    }
    m_head = m_tail = m_cursor = m_beforeCursor = nullptr;
    m_count = 0;
    m_total = 0;
    m_removed = false;
}

// The key and header words start at zero; the AddElementWith variants fill them after AddElement
// succeeds.
SListNode* CList::NewNode(const CBuffer& element, bool first) {
    (void)first;
    void* memory = TrackedNewNothrow(sizeof(SListNode), TAVO_HERE);
    if (memory == nullptr) return nullptr;
    SListNode* node = static_cast<SListNode*>(memory);
    node->m_key = 0;
    node->m_headerWord1 = 0;
    node->m_headerWord2 = 0;
    node->m_element = element;
    node->m_marked = 0;
    node->m_next = nullptr;
    return node;
}

void CList::FreeNode(SListNode* node) { TrackedDelete(node, TAVO_HERE); }

int CList::AddElement(const CBuffer& element) {
    SListNode* node = NewNode(element, m_head == nullptr);
    // On failure the list is unchanged.
    if (node == nullptr) return -1;
    if (m_tail != nullptr)
        m_tail->m_next = node;
    else
        m_head = node;
    // Keep the node before the cursor true, so RemoveCurrent stays safe.
    m_beforeCursor = m_tail;
    m_tail = node;
    m_cursor = node;
    m_removed = false;
    ++m_count;
    // RemoveCurrent subtracts the same m_size, so m_total follows the live elements.
    m_total += element.m_size;
    return 0;
}

int CList::AddElementWithKey(const CBuffer& element, int64_t key) {
    if (AddElement(element) != 0) return -1;
    // After a successful AddElement, m_tail is the node just added.
    m_tail->m_key = key;
    return 0;
}

int CList::AddElementWithHeader(const CBuffer& element, int64_t key, uint32_t word1, uint32_t word2) {
    if (AddElement(element) != 0) return -1;
    m_tail->m_key = key;
    m_tail->m_headerWord1 = word1;
    m_tail->m_headerWord2 = word2;
    return 0;
}

int CList::RemoveCurrent() {
    SListNode* node = m_cursor;
    if (node == nullptr) return -1;
    if (m_beforeCursor != nullptr)
        m_beforeCursor->m_next = node->m_next;
    else
        m_head = node->m_next;
    if (m_tail == node) m_tail = m_beforeCursor;
    // The cursor moves to the successor and m_removed is set, so the next CListNext returns that
    // successor rather than the node after it.
    m_cursor = node->m_next;
    m_total -= node->m_element.m_size;
    FreeNode(node);
    m_removed = true;
    --m_count;
    return 0;
}

int CList::GetCount() { return m_count; }

// Compares the element's m_cursor pointer. The search uses the cursor fields themselves, so any
// walk in progress is lost; on both outcomes the cursor is back at the head.
int CList::RemoveByValue(const void* value) {
    m_beforeCursor = nullptr;
    m_removed = false;
    for (m_cursor = m_head; m_cursor != nullptr; m_beforeCursor = m_cursor, m_cursor = m_cursor->m_next) {
        if (m_cursor->m_element.m_cursor == value) {
            RemoveCurrent();
            m_cursor = m_head;
            m_beforeCursor = nullptr;
            m_removed = false;
            return 0;
        }
    }
    m_cursor = m_head;
    m_beforeCursor = nullptr;
    return -1;
}

CBuffer CListFirst(CList& list) {
    list.m_cursor = list.m_head;
    list.m_beforeCursor = nullptr;
    list.m_removed = false;
    return list.m_cursor != nullptr ? list.m_cursor->m_element : CBuffer();
}

CBuffer CListNext(CList& list) {
    // After a removal the cursor already points at the next node, so it is returned without
    // advancing.
    if (list.m_removed) {
        list.m_removed = false;
        return list.m_cursor != nullptr ? list.m_cursor->m_element : CBuffer();
    }
    if (list.m_cursor == nullptr) return CBuffer();
    list.m_beforeCursor = list.m_cursor;
    list.m_cursor = list.m_cursor->m_next;
    return list.m_cursor != nullptr ? list.m_cursor->m_element : CBuffer();
}

// Only elements with a non-null m_cursor or m_data are released and removed; empty elements keep
// their nodes. After a removal, m_removed makes CListNext return the successor, so no node is
// skipped.
void CListDeleteAll(CList& list) {
    int found = 0;
    CListFirst(list);
    while (list.HasCurrent()) {
        CBuffer& element = list.m_cursor->m_element;
        if (element.m_cursor != nullptr || element.m_data != nullptr) {
            element.Release();
            list.RemoveCurrent();
            ++found;
        }
        CListNext(list);
    }
    if (found != 0 && g_debugLog != nullptr) LogPrint(g_debugLog, "Found %d chunks during list deletion", found);
}

#pragma once
// CList: singly linked list of CBuffer elements (stored by value) with a
// built-in cursor and a running total of the element sizes. The list never
// releases an element: whoever removes one owns it. No lock: the owner
// serialises access.
//
// A walk is CListFirst, then CListNext; it ends when HasCurrent() is false
// (an element may be empty or of size 0, so the returned value alone does
// not mark the end). RemoveCurrent removes the element at the cursor; the
// next CListNext then returns the element that followed it.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"

struct SListNode {
    int64_t m_key;
    uint32_t m_headerWord1;
    uint32_t m_headerWord2;
    CBuffer m_element;
    uint32_t m_marked;
    SListNode* m_next;
};

class CList {
public:
    CList();
    virtual ~CList();
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    // 0, or -1 when no node could be allocated.
    virtual int AddElement(const CBuffer& element);
    virtual int AddElementWithKey(const CBuffer& element, int64_t key);
    virtual int AddElementWithHeader(const CBuffer& element, int64_t key, uint32_t word1, uint32_t word2);
    // -1 without a cursor; else removes the cursor's node and returns 0.
    virtual int RemoveCurrent();
    virtual int GetCount();

    // Removes the first element whose m_cursor equals value; the cursor goes
    // back to the head. 0 when removed, -1 when not found.
    int RemoveByValue(const void* value);

    bool HasCurrent() const { return m_cursor != nullptr; }
    uint32_t GetTotalSize() const { return m_total; }

protected:
    friend CBuffer CListFirst(CList& list);
    friend CBuffer CListNext(CList& list);
    friend void CListDeleteAll(CList& list);

    SListNode* NewNode(const CBuffer& element, bool first);
    void FreeNode(SListNode* node);
    void Clear();

    SListNode* m_head;
    SListNode* m_tail;
    SListNode* m_cursor;
    SListNode* m_beforeCursor;
    int32_t m_count;
    uint32_t m_total;
    bool m_removed;
};

CBuffer CListFirst(CList& list);
CBuffer CListNext(CList& list);
// Releases every element that holds memory (by its ownership rule) and
// removes its node.
void CListDeleteAll(CList& list);

// The configuration store derives from it; same element operations.
class CSortedList : public CList {
public:
    CSortedList() {}
    ~CSortedList() override {}
};

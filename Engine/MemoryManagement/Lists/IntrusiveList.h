#pragma once
// Intrusive doubly linked list for objects that carry their own node. The
// list never allocates; an object may sit in several lists through several
// nodes. data points back at the object that holds the node.

struct SListLink {
    SListLink* m_next;
    SListLink* m_previous;
    void* m_data;
};

struct SListHead {
    SListLink* m_first;
    SListLink* m_last;
};

inline void ListHeadInit(SListHead* head) { head->m_first = head->m_last = nullptr; }

inline void ListHeadInit3(SListLink* node) {
    node->m_next = node->m_previous = nullptr;
    node->m_data = nullptr;
}

inline void ListPushBack(SListLink* node, SListHead* head, void* data) {
    node->m_next = nullptr;
    node->m_data = data;
    node->m_previous = head->m_last;
    if (head->m_last != nullptr)
        head->m_last->m_next = node;
    else
        head->m_first = node;
    head->m_last = node;
}

inline void ListInsertBefore(SListLink* node, SListLink* before, SListHead* head, void* data) {
    node->m_data = data;
    node->m_next = before;
    node->m_previous = before->m_previous;
    before->m_previous = node;
    if (node->m_previous != nullptr)
        node->m_previous->m_next = node;
    else
        head->m_first = node;
}

inline void ListInsertAfter(SListLink* node, SListLink* after, SListHead* head, void* data) {
    node->m_next = after->m_next;
    node->m_previous = after;
    node->m_data = data;
    after->m_next = node;
    if (node->m_next != nullptr)
        node->m_next->m_previous = node;
    else
        head->m_last = node;
}

inline void ListUnlink(SListLink* node, SListHead* head) {
    if (node->m_previous != nullptr)
        node->m_previous->m_next = node->m_next;
    else
        head->m_first = node->m_next;
    if (node->m_next != nullptr)
        node->m_next->m_previous = node->m_previous;
    else
        head->m_last = node->m_previous;
    node->m_next = node->m_previous = nullptr;
}

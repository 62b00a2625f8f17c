/*
 * Tests the cursor-based CList of CBuffer elements and the intrusive doubly linked list. Elements
 * carry small integer tags in place of data pointers, so the tests can read the list order back by
 * value through the cursor. The CList tests cover cursor movement after removal, keeping a correct
 * tail, emptying the list, zero-size elements and releasing owned arrays.
 */
#include "Engine/MemoryManagement/Lists/CList.h"

#include <gtest/gtest.h>

#include <vector>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// The tag is stored as the chunk pointer so that Walk and RemoveByValue can find the element by
// that number.
CBuffer Element(uintptr_t tag, uint32_t size) {
    CBuffer b;
    b.InitChunk(reinterpret_cast<void*>(tag), size, nullptr, nullptr);
    return b;
}

// Reads the tag of each element from its cursor, stopping when HasCurrent turns false.
std::vector<uintptr_t> Walk(CList& list) {
    std::vector<uintptr_t> tags;
    for (CBuffer e = CListFirst(list); list.HasCurrent(); e = CListNext(list))
        tags.push_back(reinterpret_cast<uintptr_t>(e.m_cursor));
    return tags;
}

TEST(CListTest, NextAfterRemoveReturnsTheFollowingElement) {
    CList list;
    for (uintptr_t t = 1; t <= 4; ++t) list.AddElement(Element(t * 16, 10));
    CListFirst(list);
    CListNext(list);  // cursor on 32
    // Removing 32 must leave the cursor so that the next CListNext yields 48, not 64. The total
    // size drops from 40 to 30.
    ASSERT_EQ(list.RemoveCurrent(), 0);
    CBuffer next = CListNext(list);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next.m_cursor), 48u);
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetTotalSize(), 30u);
    EXPECT_EQ(Walk(list), (std::vector<uintptr_t>{16, 48, 64}));
    // Removing the tail keeps appending correct.
    CListFirst(list);
    // Two steps from 16 land on 64, the tail. Appending 80 afterwards checks that the tail moved
    // back to 48.
    CListNext(list);
    CListNext(list);
    ASSERT_EQ(list.RemoveCurrent(), 0);
    list.AddElement(Element(80, 1));
    EXPECT_EQ(Walk(list), (std::vector<uintptr_t>{16, 48, 80}));
}

TEST(CListTest, RemovingTheOnlyElementEmptiesTheList) {
    CList list;
    list.AddElement(Element(16, 7));
    CListFirst(list);
    EXPECT_EQ(list.RemoveCurrent(), 0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetTotalSize(), 0u);
    EXPECT_FALSE(list.HasCurrent());
    // With no current element, RemoveCurrent reports -1.
    EXPECT_EQ(list.RemoveCurrent(), -1);
    EXPECT_TRUE(Walk(list).empty());
    list.AddElement(Element(32, 1));
    EXPECT_EQ(Walk(list), (std::vector<uintptr_t>{32}));
}

TEST(CListTest, ZeroSizeElementsDoNotHideTheRest) {
    CList list;
    list.AddElement(Element(16, 5));
    list.AddElement(Element(32, 0));  // zero size
    list.AddElement(CBuffer());       // entirely empty
    list.AddElement(Element(64, 5));
    // A default CBuffer reads as tag 0 and still counts as an element.
    EXPECT_EQ(Walk(list).size(), 4u);
    EXPECT_EQ(list.RemoveByValue(reinterpret_cast<void*>(64)), 0);
    EXPECT_EQ(list.RemoveByValue(reinterpret_cast<void*>(64)), -1);
    EXPECT_EQ(Walk(list), (std::vector<uintptr_t>{16, 32, 0}));
}

TEST(CListTest, DeleteAllReleasesOwnedElementsBeyondEmptyOnes) {
    CList list;
    // Three owned 8-byte arrays: a full one followed by an empty CBuffer, one with size 0, and one
    // with 4 bytes consumed.
    for (int i = 0; i < 3; ++i) {
        CBuffer b;
        b.InitArray(TrackedNewArray(8, TAVO_HERE), 8);
        if (i == 1) b.m_size = 0;  // owned memory with nothing left to read
        b.Consume(i == 2 ? 4 : 0);
        list.AddElement(b);
        if (i == 0) list.AddElement(CBuffer());
    }
    CListDeleteAll(list);  // the sanitizer build sees a leak or a bad free
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(CListTest, IntrusiveListKeepsBothEnds) {
    SListHead head;
    ListHeadInit(&head);
    SListLink a, b, c, d;
    // The pushes and inserts build the order a, b, c, d, since c goes in after b and so ahead of
    // d.
    ListPushBack(&b, &head, &b);
    ListInsertBefore(&a, &b, &head, &a);
    ListInsertAfter(&d, &b, &head, &d);
    ListInsertAfter(&c, &b, &head, &c);
    std::vector<SListLink*> order;
    for (SListLink* l = head.m_first; l != nullptr; l = l->m_next) order.push_back(l);
    EXPECT_EQ(order, (std::vector<SListLink*>{&a, &b, &c, &d}));
    EXPECT_EQ(head.m_last, &d);
    ListUnlink(&a, &head);
    ListUnlink(&d, &head);
    EXPECT_EQ(head.m_first, &b);
    EXPECT_EQ(head.m_last, &c);
    EXPECT_EQ(b.m_previous, nullptr);
    EXPECT_EQ(c.m_next, nullptr);
    // The unlinked node's own link is cleared.
    EXPECT_EQ(a.m_next, nullptr);
    ListUnlink(&b, &head);
    ListUnlink(&c, &head);
    EXPECT_EQ(head.m_first, nullptr);
    EXPECT_EQ(head.m_last, nullptr);
}

}  // namespace

/*
 * Containers over memory from MMF_ALLOC under one type tag. CMMFVector keeps elements contiguous
 * and routes copies, moves and destroys through its handler when one is set, else copies bytes.
 * CMMFList stores each element right after the links of a CMMFNodeChain node, which keeps head,
 * tail, count and a cursor that removals adjust. CMMFMap is a CMMFList whose elements are key
 * bytes followed by value bytes, searched in order. The file ends with a fixed-point divider, a
 * string length that accepts null, and a global user pointer.
 */
#include "Library/ContainerLibs/MMF/MMFContainers.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
// ---------------------------------------------------------------- vector

CMMFVector::CMMFVector(uint32_t typeTag, CErrorReporting* errors, uint32_t elementSize, CVectorHandler* handler,
                       uint32_t initialCapacity, uint32_t growthStep)
    : m_errors(errors),
      m_typeTag(typeTag),
      m_elementSize(elementSize),
      m_handler(handler),
      m_initialCapacity(initialCapacity),
      m_growthStep(growthStep),
      m_count(0),
      m_capacity(0),
      m_storage(nullptr),
      m_errorCode(0)
{
}

CMMFVector::~CMMFVector()
{
    // Elements are destroyed through the handler before the block that holds them is freed.
    Clear();
    MMF_FREE(m_storage);
}

bool CMMFVector::Fail()
{
    // The vector's storage and count are left as they were; answering false lets callers end with
    // return Fail().
    m_errorCode = MMF_ERROR_NO_MEMORY;
    if (m_errors != nullptr) m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    return false;
}

// New storage of the given capacity; the elements move into it, those from
// holeAt on one place further (holeAt = count: no hole).
bool CMMFVector::Grow(uint32_t capacity, uint32_t holeAt)
{
    // The size is formed in 64 bits and refused above 32, so 2^30 elements of 8 bytes fail instead
    // of wrapping.
    uint64_t bytes = static_cast<uint64_t>(capacity) * m_elementSize;
    if (bytes > UINT32_MAX) return Fail();
    uint8_t* storage = static_cast<uint8_t*>(MMF_ALLOC(static_cast<uint32_t>(bytes), m_typeTag));
    // A zero-byte request may answer null, which counts as empty storage, not failure.
    if (storage == nullptr && bytes != 0) return Fail();
    // The new block is filled before the old one is freed, so a failed allocation leaves the
    // elements untouched. With count 3 and holeAt 1, elements 0, 1, 2 land in slots 0, 2, 3; slot
    // 1 stays unconstructed and m_count is unchanged.
    for (uint32_t i = 0; i < m_count; ++i)
    {
        void* to = storage + static_cast<uintptr_t>(i < holeAt ? i : i + 1) * m_elementSize;
        if (m_handler != nullptr)
        {
            m_handler->MoveConstruct(to, Slot(i));
            m_handler->Destroy(Slot(i));
        }
        else
        {
            memcpy(to, Slot(i), m_elementSize);
        }
    }
    MMF_FREE(m_storage);
    m_storage = storage;
    m_capacity = capacity;
    return true;
}

bool CMMFVector::Reserve(uint32_t n)
{
    // The old elements and block go first, so a failed Grow leaves the vector empty; Grow moves
    // nothing because the count is 0.
    Clear();
    MMF_FREE(m_storage);
    m_storage = nullptr;
    m_capacity = 0;
    return Grow(n > m_initialCapacity ? n : m_initialCapacity, 0);
}

bool CMMFVector::MakeRoomAt(uint32_t i)
{
    MMF_STRONG_ASSERT(i <= m_count);
    if (m_count == m_capacity)
    {
        // Capacity 0, step 8, initial 4 gives 8; with step 0 and initial 4 it gives 4 once, then
        // fails because grown no longer exceeds the capacity.
        uint64_t grown = static_cast<uint64_t>(m_capacity) + m_growthStep;
        if (grown < m_initialCapacity) grown = m_initialCapacity;
        if (grown <= m_capacity || grown > UINT32_MAX) return Fail();
        // Grow leaves the hole at i itself, so no shifting follows.
        return Grow(static_cast<uint32_t>(grown), i);
    }
    // Elements move up one slot from the top down, so none is overwritten before it moves; slot
    // m_count is free because the count is below capacity.
    for (uint32_t k = m_count; k > i; --k)
    {
        if (m_handler != nullptr)
        {
            m_handler->MoveConstruct(Slot(k), Slot(k - 1));
            m_handler->Destroy(Slot(k - 1));
        }
        else
        {
            memcpy(Slot(k), Slot(k - 1), m_elementSize);
        }
    }
    return true;
}

uint32_t CMMFVector::ResolveIndex(int32_t i) const
{
    // -1 appends; any other negative index, or one past the count, fails the assertion.
    if (i == -1) return m_count;
    MMF_STRONG_ASSERT(i >= 0 && static_cast<uint32_t>(i) <= m_count);
    return static_cast<uint32_t>(i);
}

bool CMMFVector::InsertElement(int32_t i, const void* record)
{
    uint32_t at = ResolveIndex(i);
    if (!MakeRoomAt(at)) return false;
    if (m_handler != nullptr)
        m_handler->CopyConstruct(Slot(at), record);
    else
        memcpy(Slot(at), record, m_elementSize);
    // The count rises only once the hole holds a constructed element.
    ++m_count;
    return true;
}

bool CMMFVector::InsertMoved(int32_t i, void* record)
{
    uint32_t at = ResolveIndex(i);
    if (!MakeRoomAt(at)) return false;
    if (m_handler != nullptr)
        m_handler->MoveConstruct(Slot(at), record);
    else
        memcpy(Slot(at), record, m_elementSize);
    ++m_count;
    return true;
}

bool CMMFVector::Insert(int32_t i, void* pointer)
{
    MMF_STRONG_ASSERT(m_elementSize == sizeof(void*));
    // The pointer value itself becomes the element: its bytes are copied from the parameter's
    // address, and PointerAt reads them back.
    return InsertElement(i, &pointer);
}

bool CMMFVector::InsertUInt32(int32_t i, uint32_t value)
{
    MMF_STRONG_ASSERT(m_elementSize == sizeof(value));
    return InsertElement(i, &value);
}

bool CMMFVector::InsertUInt64(int32_t i, uint64_t value)
{
    MMF_STRONG_ASSERT(m_elementSize == sizeof(value));
    return InsertElement(i, &value);
}

void* CMMFVector::At(uint32_t i) const
{
    MMF_STRONG_ASSERT(i < m_count);
    return Slot(i);
}

void CMMFVector::Clear()
{
    if (m_handler != nullptr)
    {
        // Only the first m_count slots are live; storage and capacity stay for reuse.
        for (uint32_t i = 0; i < m_count; ++i) m_handler->Destroy(Slot(i));
    }
    m_count = 0;
}

bool CMMFVector::CopyFrom(const CMMFVector& other)
{
    MMF_STRONG_ASSERT(other.m_elementSize == m_elementSize);
    // Reserve empties this vector and sizes it for other's count, so the loop never grows.
    if (!Reserve(other.m_count)) return false;
    for (uint32_t i = 0; i < other.m_count; ++i)
    {
        if (m_handler != nullptr)
            m_handler->CopyConstruct(Slot(i), other.Slot(i));
        else
            memcpy(Slot(i), other.Slot(i), m_elementSize);
        // Counting each element as it is built keeps m_count equal to the live elements.
        ++m_count;
    }
    return true;
}

void CMMFVector::Shrink(uint32_t n)
{
    if (n == 0)
    {
        Clear();
        MMF_FREE(m_storage);
        m_storage = nullptr;
        m_capacity = 0;
        return;
    }
    // Other sizes act only when below the capacity and not below the initial capacity.
    if (n >= m_capacity || n < m_initialCapacity) return;
    uint8_t* storage = static_cast<uint8_t*>(MMF_ALLOC(n * m_elementSize, m_typeTag));
    if (storage == nullptr)
    {
        Fail();
        return;
    }
    // Elements past n are destroyed, not moved: count 10, n 8 keeps 0 to 7 and destroys 8 and 9.
    uint32_t keep = m_count < n ? m_count : n;
    for (uint32_t i = 0; i < m_count; ++i)
    {
        if (i < keep)
        {
            void* to = storage + static_cast<uintptr_t>(i) * m_elementSize;
            if (m_handler != nullptr)
                m_handler->MoveConstruct(to, Slot(i));
            else
                memcpy(to, Slot(i), m_elementSize);
        }
        if (m_handler != nullptr) m_handler->Destroy(Slot(i));
    }
    MMF_FREE(m_storage);
    m_storage = storage;
    m_capacity = n;
    m_count = keep;
}

// ----------------------------------------------------------- node chain

CMMFNodeChain::CMMFNodeChain(uint32_t typeTag, CErrorReporting* errors)
    : m_errors(errors), m_typeTag(typeTag), m_head(nullptr), m_tail(nullptr), m_cursor(nullptr), m_count(0),
      m_errorCode(0)
{
}

CMMFNodeChain::SLink* CMMFNodeChain::NewNode(uint32_t extra)
{
    // Links and payload share one allocation; Payload gives the bytes just past the links.
    SLink* node = static_cast<SLink*>(MMF_ALLOC(static_cast<uint32_t>(sizeof(SLink)) + extra, m_typeTag));
    if (node == nullptr)
    {
        m_errorCode = MMF_ERROR_NO_MEMORY;
        if (m_errors != nullptr) m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    return node;
}

void CMMFNodeChain::Append(SLink* node)
{
    node->previous = m_tail;
    node->next = nullptr;
    if (m_tail != nullptr)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_count;
}

void CMMFNodeChain::Detach(SLink* node)
{
    // The cursor leaves the node before the links are rewritten; a lone node leaves it null.
    if (m_cursor == node) m_cursor = node->next != nullptr ? node->next : node->previous;
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        m_head = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else
        m_tail = node->previous;
    --m_count;
}

bool CMMFNodeChain::First()
{
    m_cursor = m_head;
    return m_cursor != nullptr;
}

bool CMMFNodeChain::Last()
{
    m_cursor = m_tail;
    return m_cursor != nullptr;
}

bool CMMFNodeChain::Next()
{
    // Past either end the cursor stays null until First or Last sets it again.
    if (m_cursor != nullptr) m_cursor = m_cursor->next;
    return m_cursor != nullptr;
}

bool CMMFNodeChain::Previous()
{
    if (m_cursor != nullptr) m_cursor = m_cursor->previous;
    return m_cursor != nullptr;
}

bool CMMFNodeChain::GetFirstPosition(MMFPosition& position) const
{
    // A position is the node pointer itself, usable until that node is removed; walking with it
    // never moves the cursor.
    position = m_head;
    return position != nullptr;
}

bool CMMFNodeChain::GetLastPosition(MMFPosition& position) const
{
    position = m_tail;
    return position != nullptr;
}

bool CMMFNodeChain::GetNextPosition(MMFPosition& position) const
{
    if (position != nullptr) position = static_cast<SLink*>(position)->next;
    return position != nullptr;
}

bool CMMFNodeChain::GetPreviousPosition(MMFPosition& position) const
{
    if (position != nullptr) position = static_cast<SLink*>(position)->previous;
    return position != nullptr;
}

// ------------------------------------------------------------------ list

CMMFList::CMMFList(uint32_t elementSize, uint32_t typeTag, CErrorReporting* errors)
    : CMMFNodeChain(typeTag, errors), m_elementSize(elementSize)
{
}

CMMFList::~CMMFList()
{
    Clear();
}

bool CMMFList::AddElement(const void* element)
{
    SLink* node = NewNode(m_elementSize);
    if (node == nullptr) return false;
    memcpy(Payload(node), element, m_elementSize);
    Append(node);
    return true;
}

void* CMMFList::Current() const
{
    MMF_STRONG_ASSERT(m_cursor != nullptr);
    return Payload(m_cursor);
}

bool CMMFList::RemoveCurrent()
{
    MMF_STRONG_ASSERT(m_cursor != nullptr);
    SLink* node = m_cursor;
    // Detach has already moved the cursor off the node before it is freed.
    Detach(node);
    MMF_FREE(node);
    return true;
}

void* CMMFList::GetElementAt(MMFPosition position) const
{
    MMF_STRONG_ASSERT(position != nullptr);
    return Payload(static_cast<SLink*>(position));
}

void CMMFList::RemoveAt(MMFPosition position)
{
    MMF_STRONG_ASSERT(position != nullptr);
    SLink* node = static_cast<SLink*>(position);
    Detach(node);
    MMF_FREE(node);
}

bool CMMFList::CopyFrom(const CMMFList& other)
{
    MMF_STRONG_ASSERT(other.m_elementSize == m_elementSize);
    // Self-copy returns at once, since Clear would empty the source before it is read.
    if (&other == this) return true;
    Clear();
    for (SLink* node = other.m_head; node != nullptr; node = node->next)
    {
        if (!AddElement(Payload(node)))
        {
            // A failed copy leaves the list empty rather than partly filled.
            Clear();
            m_errorCode = MMF_ERROR_NO_MEMORY;
            return false;
        }
    }
    return true;
}

void CMMFList::Clear()
{
    SLink* node = m_head;
    while (node != nullptr)
    {
        // The next link is read before the node is freed.
        SLink* next = node->next;
        MMF_FREE(node);
        node = next;
    }
    m_head = m_tail = m_cursor = nullptr;
    m_count = 0;
}

// ------------------------------------------------------------------- map

CMMFMap::CMMFMap(uint32_t typeTag, uint32_t keySize, uint32_t valueSize)
    : m_typeTag(typeTag), m_entries(keySize + valueSize, typeTag, nullptr), m_keySize(keySize), m_valueSize(valueSize)
{
}

uint8_t* CMMFMap::FindEntry(const void* bytes, uint32_t offset, uint32_t size) const
{
    MMFPosition position = nullptr;
    // The first entry whose bytes at offset match wins. With key size 4 and value size 8 each
    // entry is 12 bytes, keys at offset 0, values at 4.
    for (bool on = m_entries.GetFirstPosition(position); on; on = m_entries.GetNextPosition(position))
    {
        uint8_t* entry = static_cast<uint8_t*>(m_entries.GetElementAt(position));
        if (memcmp(entry + offset, bytes, size) == 0) return entry;
    }
    return nullptr;
}

void* CMMFMap::Find(const void* key) const
{
    uint8_t* entry = FindEntry(key, 0, m_keySize);
    return entry != nullptr ? entry + m_keySize : nullptr;
}

uint32_t CMMFMap::Add(const void* key, const void* value)
{
    // AddElement copies one whole element from one address, so the entry is assembled here and
    // freed afterwards either way.
    uint8_t* entry = static_cast<uint8_t*>(MMF_ALLOC(m_keySize + m_valueSize, m_typeTag));
    if (entry == nullptr) return MMF_ERROR_NO_MEMORY;
    memcpy(entry, key, m_keySize);
    memcpy(entry + m_keySize, value, m_valueSize);
    // No search for an existing key: adding one twice keeps both, and Find and Set reach the
    // earlier one.
    bool added = m_entries.AddElement(entry);
    MMF_FREE(entry);
    return added ? MMF_OK : MMF_ERROR_NO_MEMORY;
}

uint32_t CMMFMap::Set(const void* key, const void* value)
{
    uint8_t* entry = FindEntry(key, 0, m_keySize);
    if (entry == nullptr) return Add(key, value);
    // An existing key's value is overwritten in place, with no allocation.
    memcpy(entry + m_keySize, value, m_valueSize);
    return MMF_OK;
}

const void* CMMFMap::FindKey(const void* value) const
{
    return FindEntry(value, m_keySize, m_valueSize);
}

uint32_t CMMFMap::SetKeyForValue(const void* key, const void* value)
{
    uint8_t* entry = FindEntry(value, m_keySize, m_valueSize);
    if (entry == nullptr) return Add(key, value);
    memcpy(entry, key, m_keySize);
    return MMF_OK;
}

// ----------------------------------------------------------- small helpers

bool MMFDivide64To32Fixed(uint64_t a, uint32_t b, uint32_t out[2])
{
    if (b == 0 || a / b > UINT32_MAX)
    {
        out[0] = 0;
        out[1] = 0;
        return false;
    }
    // a=5, b=2: out[1] is 2, and remainder 1 shifted 32 bits and divided by 2 gives 0x80000000,
    // one half. The remainder is below b, so the shift fits 64 bits.
    out[0] = static_cast<uint32_t>(((a % b) << 32) / b);
    out[1] = static_cast<uint32_t>(a / b);
    return true;
}

uint32_t MMFStrLen(const char* text)
{
    // Null counts as length 0.
    return text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
}

uint32_t MMFApiGetMediaFileType(const char* /*name*/)
{
    return 2;
}

namespace
{
// One pointer for the whole process, shared by every caller of the two functions below.
void* g_userPointer = nullptr;
} // namespace

void MMFSetUserPointer(void* pointer)
{
    g_userPointer = pointer;
}

void* MMFGetUserPointer()
{
    return g_userPointer;
}
} // namespace MMF

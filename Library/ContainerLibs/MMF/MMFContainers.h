#pragma once

// The library's own containers: a vector of fixed-size elements (moved
// through an element handler when it has one), a doubly linked list with a
// cursor, and a byte-keyed map over the list. They are not locked; each
// belongs to one object. Allocation failures set the container's error code
// to 1, report it to the error reporting when there is one and answer false;
// index and cursor misuse is a strong assertion.

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFErrors.h"

namespace MMF
{
// How a vector copies, moves and destroys its elements in place.
class CVectorHandler
{
public:
    virtual void CopyConstruct(void* destination, const void* source) = 0;
    virtual void MoveConstruct(void* destination, void* source) = 0;
    virtual void Destroy(void* element) = 0;
    virtual void Delete(void* element) = 0;

protected:
    ~CVectorHandler() = default;
};

class CMMFVector
{
public:
    CMMFVector(uint32_t typeTag, CErrorReporting* errors, uint32_t elementSize, CVectorHandler* handler,
               uint32_t initialCapacity, uint32_t growthStep);
    ~CMMFVector();
    CMMFVector(const CMMFVector&) = delete;
    CMMFVector& operator=(const CMMFVector&) = delete;

    // Destroys every element and lays new storage for max(n, initial capacity).
    bool Reserve(uint32_t n);
    // Opens a hole at index i, growing the storage by the growth step when full.
    bool MakeRoomAt(uint32_t i);
    // i = -1 appends. Insert stores a pointer element; InsertElement copies a
    // record in (CopyConstruct); InsertMoved hands a record over (MoveConstruct).
    bool Insert(int32_t i, void* pointer);
    bool InsertElement(int32_t i, const void* record);
    bool InsertMoved(int32_t i, void* record);
    bool InsertUInt32(int32_t i, uint32_t value);
    bool InsertUInt64(int32_t i, uint64_t value);

    void* At(uint32_t i) const;
    void* PointerAt(uint32_t i) const { return *static_cast<void**>(At(i)); }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetLastError() const { return m_errorCode; }
    void Clear();
    bool CopyFrom(const CMMFVector& other);
    void Shrink(uint32_t n);

private:
    bool Grow(uint32_t capacity, uint32_t holeAt);
    void* Slot(uint32_t i) const { return m_storage + static_cast<uintptr_t>(i) * m_elementSize; }
    bool Fail();
    uint32_t ResolveIndex(int32_t i) const;

    CErrorReporting* m_errors;
    uint32_t m_typeTag;
    uint32_t m_elementSize;
    CVectorHandler* m_handler;
    uint32_t m_initialCapacity;
    uint32_t m_growthStep;
    uint32_t m_count;
    uint32_t m_capacity;
    uint8_t* m_storage;
    uint32_t m_errorCode;
};

// A place in a list, for walks that leave the cursor alone.
typedef void* MMFPosition;

// The links, cursor and count that the library's two lists share. Each node
// starts with its links; the lists put their element after them.
class CMMFNodeChain
{
public:
    bool First();
    bool Last();
    bool Next();
    bool Previous();
    bool HasCurrent() const { return m_cursor != nullptr; }
    bool GetFirstPosition(MMFPosition& position) const;
    bool GetLastPosition(MMFPosition& position) const;
    bool GetNextPosition(MMFPosition& position) const;
    bool GetPreviousPosition(MMFPosition& position) const;
    bool IsEmpty() const { return m_count == 0; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetLastError() const { return m_errorCode; }

protected:
    struct SLink
    {
        SLink* previous;
        SLink* next;
    };

    CMMFNodeChain(uint32_t typeTag, CErrorReporting* errors);
    ~CMMFNodeChain() = default;
    CMMFNodeChain(const CMMFNodeChain&) = delete;
    CMMFNodeChain& operator=(const CMMFNodeChain&) = delete;

    // A node with room for extra bytes after its links; null after error 1
    // was recorded and reported.
    SLink* NewNode(uint32_t extra);
    void Append(SLink* node);
    // Unlinks without freeing; a cursor on it moves to the next node, or to
    // the previous one when it was the tail.
    void Detach(SLink* node);
    static uint8_t* Payload(SLink* node) { return reinterpret_cast<uint8_t*>(node + 1); }

    CErrorReporting* m_errors;
    uint32_t m_typeTag;
    SLink* m_head;
    SLink* m_tail;
    SLink* m_cursor;
    uint32_t m_count;
    uint32_t m_errorCode;
};

class CMMFList : public CMMFNodeChain
{
public:
    CMMFList(uint32_t elementSize, uint32_t typeTag, CErrorReporting* errors);
    ~CMMFList();

    bool AddElement(const void* element);
    bool AddPointer(void* pointer) { return AddElement(&pointer); }
    bool AddUInt32(uint32_t value) { return AddElement(&value); }
    bool AddUInt64(uint64_t value) { return AddElement(&value); }

    void* Current() const;
    void* GetCurrentElement() const { return Current(); }
    void* GetCurrentPointer() const { return *static_cast<void**>(Current()); }
    uint32_t GetCurrentUInt32() const { return *static_cast<uint32_t*>(Current()); }
    uint64_t GetCurrentUInt64() const { return *static_cast<uint64_t*>(Current()); }
    // Unlinks the cursor's node; the cursor moves to the next node, or to the
    // previous one when the tail was removed.
    bool RemoveCurrent();

    void* GetElementAt(MMFPosition position) const;
    void* GetPointerAt(MMFPosition position) const { return *static_cast<void**>(GetElementAt(position)); }
    uint32_t GetUInt32At(MMFPosition position) const { return *static_cast<uint32_t*>(GetElementAt(position)); }
    uint64_t GetUInt64At(MMFPosition position) const { return *static_cast<uint64_t*>(GetElementAt(position)); }
    void RemoveAt(MMFPosition position);

    bool CopyFrom(const CMMFList& other);
    void Clear();
    uint32_t GetElementSize() const { return m_elementSize; }

private:
    uint32_t m_elementSize;
};

// Entries of key bytes followed by value bytes, compared byte for byte.
class CMMFMap
{
public:
    CMMFMap(uint32_t typeTag, uint32_t keySize, uint32_t valueSize);

    void* Find(const void* key) const;
    // 0, or 1 when the entry cannot be allocated.
    uint32_t Set(const void* key, const void* value);
    uint32_t Add(const void* key, const void* value);
    const void* FindKey(const void* value) const;
    uint32_t SetKeyForValue(const void* key, const void* value);
    uint32_t GetCount() const { return m_entries.GetCount(); }

private:
    uint8_t* FindEntry(const void* bytes, uint32_t offset, uint32_t size) const;

    uint32_t m_typeTag;
    CMMFList m_entries;
    uint32_t m_keySize;
    uint32_t m_valueSize;
};

// 32.32 fixed-point a / b: false with zeros when the integer part passes 32
// bits (or b is 0).
bool MMFDivide64To32Fixed(uint64_t a, uint32_t b, uint32_t out[2]);
uint32_t MMFStrLen(const char* text);
// The media file type of a name: 2 for every name.
uint32_t MMFApiGetMediaFileType(const char* name);
void MMFSetUserPointer(void* pointer);
void* MMFGetUserPointer();
} // namespace MMF

#pragma once
// One element storage of the transcoder-service manager: records of one kind
// built in place in fixed-size elements carved from blocks, so that a record
// costs no heap allocation of its own and idle blocks can be given back.

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

class CTranscoderStorage {
public:
    explicit CTranscoderStorage(const char* name) : m_name(name) {}
    ~CTranscoderStorage();
    CTranscoderStorage(const CTranscoderStorage&) = delete;
    CTranscoderStorage& operator=(const CTranscoderStorage&) = delete;

    // Elements of elementSize bytes in blocks of blockSize; false without
    // memory.
    bool Init(uint32_t elementSize, uint32_t blockSize);

    // A record built in an element, or null when no element can be had.
    template <class T, class... Args>
    T* New(Args&&... args)
    {
        if (m_storage == nullptr)
            return nullptr;
        void* element = m_storage->Alloc();
        if (element == nullptr)
            return nullptr;
        return new (element) T(std::forward<Args>(args)...);
    }
    // Null does nothing.
    template <class T>
    void Delete(T* record)
    {
        if (record == nullptr)
            return;
        record->~T();
        m_storage->Free(record, __FILE__, __LINE__);
    }

    // Gives back the blocks without records that were idle for minIdleMs.
    void Trim(uint64_t minIdleMs);
    uint32_t GetUsedCount();
    // Tests: blocks without records that are still kept.
    uint32_t GetFreeBlockCount();
    const char* GetName() const { return m_name; }

private:
    const char* m_name;
    CListElementsStorageSimpleBlockAllocator* m_blocks = nullptr;
    CListElementsStorage* m_storage = nullptr;
};

// A storage whose lifetime it shares with its records, for records that free
// themselves and may do so after their owner has gone (a connection whose
// last reference is dropped by a late event). The owner holds one reference
// and every record in use one more; a record always goes back to the storage
// it came from, and whoever drops the last reference destroys the storage.
class CTranscoderSharedStorage {
public:
    // Null without memory.
    static CTranscoderSharedStorage* Create(const char* name, uint32_t elementSize, uint32_t blockSize);

    // A record built in an element (it holds a reference of the storage), or
    // null when no element can be had.
    template <class T, class... Args>
    T* New(Args&&... args)
    {
        m_references.fetch_add(1, std::memory_order_relaxed);
        T* record = m_storage.New<T>(std::forward<Args>(args)...);
        if (record == nullptr)
            Release();
        return record;
    }
    // Destroys the record, gives its element back and drops its reference:
    // the storage may be gone afterwards. Null does nothing.
    template <class T>
    void Delete(T* record)
    {
        if (record == nullptr)
            return;
        m_storage.Delete(record);
        Release();
    }
    // Drops one reference (the owner's); the last destroys the storage.
    void Release();

    void Trim(uint64_t minIdleMs) { m_storage.Trim(minIdleMs); }
    uint32_t GetUsedCount() { return m_storage.GetUsedCount(); }
    uint32_t GetFreeBlockCount() { return m_storage.GetFreeBlockCount(); }
    const char* GetName() const { return m_storage.GetName(); }

    CTranscoderSharedStorage(const CTranscoderSharedStorage&) = delete;
    CTranscoderSharedStorage& operator=(const CTranscoderSharedStorage&) = delete;

private:
    explicit CTranscoderSharedStorage(const char* name) : m_storage(name) {}
    ~CTranscoderSharedStorage() = default;

    CTranscoderStorage m_storage;
    std::atomic<int32_t> m_references{1};
};

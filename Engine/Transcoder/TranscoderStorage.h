#pragma once
// One element storage of the transcoder-service manager: records of one kind
// built in place in fixed-size elements carved from blocks, so that a record
// costs no heap allocation of its own and idle blocks can be given back.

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

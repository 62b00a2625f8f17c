/*
 * Builds the element storage of CTranscoderStorage from a block allocator and a
 * CListElementsStorage over it, and creates or drops the shared variant. Init makes the block
 * allocator first and then the element storage with that allocator's block size; the destructor
 * destroys them in the reverse order. When Init has not built the element storage, Trim does
 * nothing and both counts answer zero.
 */
#include "Engine/Transcoder/TranscoderStorage.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {
// Passed as the last constructor argument of every element storage made by Init.
const uint32_t kBuckets = 4;
}  // namespace

CTranscoderStorage::~CTranscoderStorage()
{
    // The element storage goes before the block allocator it takes its blocks from.
    TrackedDestroy(m_storage, TAVO_HERE);
    TrackedDestroy(m_blocks, TAVO_HERE);
}

bool CTranscoderStorage::Init(uint32_t elementSize, uint32_t blockSize)
{
    m_blocks = TrackedConstruct<CListElementsStorageSimpleBlockAllocator>(TAVO_HERE, blockSize);
    if (m_blocks == nullptr)
        return false;
    m_storage = TrackedConstruct<CListElementsStorage>(TAVO_HERE, m_blocks->GetBlockSize(), m_blocks, nullptr,
                                                       kBuckets);
    // A zero from the element storage's own Init counts as failure; m_storage is reset so New
    // answers null, and m_blocks stays until the destructor.
    if (m_storage == nullptr || m_storage->Init(elementSize) == 0) {
        TrackedDestroy(m_storage, TAVO_HERE);
        m_storage = nullptr;
        return false;
    }
    return true;
}

void CTranscoderStorage::Trim(uint64_t minIdleMs)
{
    if (m_storage != nullptr)
        m_storage->TrimIdleBlocks(minIdleMs);
}

uint32_t CTranscoderStorage::GetUsedCount()
{
    return m_storage != nullptr ? m_storage->GetUsedCount() : 0;
}

uint32_t CTranscoderStorage::GetFreeBlockCount()
{
    return m_storage != nullptr ? CListElementsStorageGetFreeBlockCount(*m_storage) : 0;
}

CTranscoderSharedStorage* CTranscoderSharedStorage::Create(const char* name, uint32_t elementSize, uint32_t blockSize)
{
    // The private constructor starts the count at one, the creator's reference.
    CTranscoderSharedStorage* storage = new (std::nothrow) CTranscoderSharedStorage(name);
    if (storage != nullptr && !storage->m_storage.Init(elementSize, blockSize)) {
        delete storage;
        storage = nullptr;
    }
    return storage;
}

void CTranscoderSharedStorage::Release()
{
    // Only the thread that takes the count from one to zero deletes; acq_rel makes every other
    // holder's earlier writes visible to it before the delete.
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

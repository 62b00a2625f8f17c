#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {
const uint32_t kPrefix1 = 0x8fd3679au;
const uint32_t kPrefixInUse = 0x01a69b51u;
const uint32_t kPrefixReleased = 0x00a69b51u;

// Bad releases go to the error log, which is flushed at once.
void ReportRelease(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportRelease(const char* format, ...) {
    CLogger* log = g_errorLog;
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    LogPrintV(log, format, args);
    va_end(args);
    log->Flush();
}

}  // namespace

struct CListElementsStorage::SElementHeader {
    uint32_t m_prefix1;
    uint32_t m_prefix2;
    SListLink m_link;  // data: the header itself
    SBlockHeader* m_block;
};

struct CListElementsStorage::SBlockHeader {
    uint32_t m_headerSize;
    SListLink m_allLink;
    SListLink m_bucketLink;  // while the block heads its bucket
    uint32_t m_freeCount;
    uint32_t m_bucketIndex;
    uint64_t m_lastChangeMs;
    SListHead m_freeElements;
    SListHead m_usedElements;
    SListHead m_bucketMembers;  // while the block heads its bucket
    SListLink m_memberLink;     // in the head's members, or among the full blocks
};

const uint32_t CListElementsStorage::kElementHeaderSize =
    static_cast<uint32_t>((sizeof(CListElementsStorage::SElementHeader) + 7) / 8 * 8);
const uint32_t CListElementsStorage::kBlockHeaderSize =
    static_cast<uint32_t>((sizeof(CListElementsStorage::SBlockHeader) + 7) / 8 * 8);

CListElementsStorage::CListElementsStorage(uint32_t blockSize, IBlockAllocator* blockAllocator,
                                           void* allocatorArgument, uint32_t wantedBuckets)
    : m_mutexCreated(false),
      m_blockAllocator(blockAllocator),
      m_allocatorArgument(allocatorArgument),
      m_allocCountArray(nullptr),
      m_allocCountGranularity(0),
      m_wantedBuckets(wantedBuckets),
      m_bucketCount(0),
      m_blockHeaderSize(0),
      m_blockElementsNumber(0),
      m_elementHeaderSize(0),
      m_stride(0),
      m_blockSize(blockSize),
      m_freeTotal(0),
      m_walkBlock(nullptr),
      m_walkElement(nullptr),
      m_badReleases(0) {
    ListHeadInit(&m_blocks);
    ListHeadInit(&m_buckets);
    ListHeadInit(&m_fullBlocks);
}

CListElementsStorage::~CListElementsStorage() {
    if (m_mutexCreated) PalMutexDelete(&m_mutex);
    SListLink* link = m_blocks.m_first;
    while (link != nullptr) {
        SListLink* next = link->m_next;
        m_blockAllocator->FreeBlock(link->m_data, m_allocatorArgument);
        link = next;
    }
    TrackedDeleteArray(m_allocCountArray, TAVO_HERE);
}

int CListElementsStorage::Init(uint32_t elementSize) {
    if (!m_mutexCreated) {
        PalMutexCreate(&m_mutex, "CListElementsStorage::m_mutex");
        m_mutexCreated = true;
    }
    m_elementHeaderSize = kElementHeaderSize;
    m_blockHeaderSize = kBlockHeaderSize;
    uint64_t stride = (static_cast<uint64_t>(elementSize) + 7) / 8 * 8 + m_elementHeaderSize;
    if (m_blockSize <= m_blockHeaderSize || stride > m_blockSize) return 0;
    m_stride = static_cast<uint32_t>(stride);
    m_blockElementsNumber = (m_blockSize - m_blockHeaderSize) / m_stride;
    if (m_blockElementsNumber == 0 || m_wantedBuckets == 0) return 0;
    if (m_wantedBuckets >= m_blockElementsNumber + 1) {
        m_allocCountGranularity = 1;
        m_bucketCount = m_blockElementsNumber + 1;
    } else {
        m_allocCountGranularity = (m_blockElementsNumber + m_wantedBuckets) / m_wantedBuckets;
        m_bucketCount = m_blockElementsNumber / m_allocCountGranularity + 1;
    }
    TrackedDeleteArray(m_allocCountArray, TAVO_HERE);
    m_allocCountArray =
        static_cast<SBlockHeader**>(TrackedNewArrayNothrow(m_bucketCount * sizeof(SBlockHeader*), TAVO_HERE));
    if (m_allocCountArray == nullptr) return 0;
    memset(m_allocCountArray, 0, m_bucketCount * sizeof(SBlockHeader*));
    return 1;
}

void CListElementsStorage::AddToBucket(SBlockHeader* block, uint32_t index) {
    block->m_bucketIndex = index;
    SBlockHeader* head = m_allocCountArray[index];
    if (head != nullptr) {
        ListPushBack(&block->m_memberLink, &head->m_bucketMembers, block);
        return;
    }
    m_allocCountArray[index] = block;
    ListHeadInit(&block->m_bucketMembers);
    SListLink* at = m_buckets.m_first;
    while (at != nullptr && static_cast<SBlockHeader*>(at->m_data)->m_bucketIndex < index) at = at->m_next;
    if (at != nullptr)
        ListInsertBefore(&block->m_bucketLink, at, &m_buckets, block);
    else
        ListPushBack(&block->m_bucketLink, &m_buckets, block);
}

void CListElementsStorage::RemoveFromBucket(SBlockHeader* block) {
    uint32_t index = block->m_bucketIndex;
    SBlockHeader* head = m_allocCountArray[index];
    if (head != block) {
        ListUnlink(&block->m_memberLink, &head->m_bucketMembers);
        return;
    }
    SListLink* first = block->m_bucketMembers.m_first;
    if (first == nullptr) {
        ListUnlink(&block->m_bucketLink, &m_buckets);
        m_allocCountArray[index] = nullptr;
        return;
    }
    // The first member takes over the headship and the other members.
    SBlockHeader* heir = static_cast<SBlockHeader*>(first->m_data);
    ListUnlink(first, &block->m_bucketMembers);
    heir->m_bucketMembers = block->m_bucketMembers;
    ListInsertBefore(&heir->m_bucketLink, &block->m_bucketLink, &m_buckets, heir);
    ListUnlink(&block->m_bucketLink, &m_buckets);
    ListHeadInit(&block->m_bucketMembers);
    m_allocCountArray[index] = heir;
}

void CListElementsStorage::Rebucket(SBlockHeader* block) {
    uint32_t index = block->m_freeCount / m_allocCountGranularity;
    if (index == block->m_bucketIndex) return;
    RemoveFromBucket(block);
    AddToBucket(block, index);
}

void* CListElementsStorage::Alloc() {
    if (!m_mutexCreated || m_allocCountArray == nullptr) return nullptr;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    if (m_freeTotal == 0) {
        uint8_t* memory = static_cast<uint8_t*>(m_blockAllocator->AllocBlock(m_allocatorArgument));
        if (memory == nullptr) {
            PalMutexUnlock(&m_mutex);
            return nullptr;
        }
        SBlockHeader* block = reinterpret_cast<SBlockHeader*>(memory);
        memset(block, 0, sizeof(*block));
        block->m_headerSize = m_blockHeaderSize;
        ListPushBack(&block->m_allLink, &m_blocks, block);
        uint8_t* element = memory + m_blockHeaderSize;
        for (uint32_t i = 0; i < m_blockElementsNumber; ++i, element += m_stride) {
            SElementHeader* header = reinterpret_cast<SElementHeader*>(element);
            header->m_prefix1 = kPrefix1;
            header->m_prefix2 = kPrefixReleased;
            header->m_block = block;
            ListPushBack(&header->m_link, &block->m_freeElements, header);
        }
        block->m_freeCount = m_blockElementsNumber;
        AddToBucket(block, m_blockElementsNumber / m_allocCountGranularity);
        m_freeTotal += m_blockElementsNumber;
        block->m_lastChangeMs = GetMonotonicTimeMs();
    }
    SBlockHeader* head = static_cast<SBlockHeader*>(m_buckets.m_first->m_data);
    SBlockHeader* block =
        head->m_bucketMembers.m_last != nullptr ? static_cast<SBlockHeader*>(head->m_bucketMembers.m_last->m_data) : head;
    SListLink* link = block->m_freeElements.m_first;
    ListUnlink(link, &block->m_freeElements);
    SElementHeader* header = static_cast<SElementHeader*>(link->m_data);
    ListPushBack(link, &block->m_usedElements, header);
    header->m_prefix1 = kPrefix1;
    header->m_prefix2 = kPrefixInUse;
    --block->m_freeCount;
    if (block->m_freeCount == 0) {
        RemoveFromBucket(block);
        ListPushBack(&block->m_memberLink, &m_fullBlocks, block);
    } else {
        Rebucket(block);
    }
    --m_freeTotal;
    PalMutexUnlock(&m_mutex);
    return reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize;
}

void CListElementsStorage::Free(void* element, const char* file, uint32_t line) {
    if (element == nullptr || !m_mutexCreated) return;
    SElementHeader* header = reinterpret_cast<SElementHeader*>(static_cast<uint8_t*>(element) - m_elementHeaderSize);
    // The header is checked and changed under the mutex, so two threads that
    // release one element cannot both pass the check.
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    uint32_t prefix1 = header->m_prefix1;
    uint32_t prefix2 = header->m_prefix2;
    if (prefix1 == kPrefix1 && prefix2 == kPrefixInUse && header->m_link.m_data == header) {
        SBlockHeader* block = header->m_block;
        header->m_prefix2 = kPrefixReleased;
        memset(element, 0xCD, m_stride - m_elementHeaderSize);
        ListUnlink(&header->m_link, &block->m_usedElements);
        ListPushBack(&header->m_link, &block->m_freeElements, header);
        if (m_walkElement == &header->m_link) m_walkElement = nullptr;
        ++block->m_freeCount;
        // Only a completely free block's time is ever read (by the trim), so
        // the clock is read when a block becomes completely free.
        if (block->m_freeCount == m_blockElementsNumber) block->m_lastChangeMs = GetMonotonicTimeMs();
        if (block->m_freeCount == 1) {
            ListUnlink(&block->m_memberLink, &m_fullBlocks);
            AddToBucket(block, 1 / m_allocCountGranularity);
        } else {
            Rebucket(block);
        }
        ++m_freeTotal;
        PalMutexUnlock(&m_mutex);
        return;
    }
    ++m_badReleases;
    uint32_t stride = m_stride;
    PalMutexUnlock(&m_mutex);
    unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(element));
    unsigned long long prefix = (static_cast<unsigned long long>(prefix2) << 32) | prefix1;
    if (prefix1 == kPrefix1 && prefix2 == kPrefixReleased) {
        ReportRelease("Trying to release list element - which is already released  file: %s, line: %u, "
                         "listElementSize: %u, address: 0x%llx !",
                         file, line, stride, address);
    } else {
        ReportRelease("Trying to release list element - corrupted list element header or invalid address for "
                             "release  prefix: 0x%llx, file: \"%s\", line: %u, listElementSize: %u, address: 0x%llx !",
                             prefix, file, line, stride, address);
    }
}

void CListElementsStorage::TrimIdleBlocks(uint64_t minIdleMs) {
    if (!m_mutexCreated || m_allocCountArray == nullptr) return;
    uint64_t now = GetMonotonicTimeMs();
    SListHead trimmed;
    ListHeadInit(&trimmed);
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    uint32_t lastIndex = m_blockElementsNumber / m_allocCountGranularity;
    SBlockHeader* head = m_allocCountArray[lastIndex];
    if (head != nullptr) {
        auto idle = [&](SBlockHeader* b) {
            return b->m_freeCount == m_blockElementsNumber && now - b->m_lastChangeMs >= minIdleMs;
        };
        SListLink* link = head->m_bucketMembers.m_first;
        while (link != nullptr) {
            SListLink* next = link->m_next;
            SBlockHeader* block = static_cast<SBlockHeader*>(link->m_data);
            if (idle(block)) {
                RemoveFromBucket(block);
                ListUnlink(&block->m_allLink, &m_blocks);
                ListPushBack(&block->m_allLink, &trimmed, block);
                m_freeTotal -= m_blockElementsNumber;
            }
            link = next;
        }
        if (idle(head)) {
            RemoveFromBucket(head);
            ListUnlink(&head->m_allLink, &m_blocks);
            ListPushBack(&head->m_allLink, &trimmed, head);
            m_freeTotal -= m_blockElementsNumber;
        }
        if (m_walkBlock != nullptr && m_walkBlock->m_freeCount == m_blockElementsNumber) m_walkBlock = nullptr;
    }
    PalMutexUnlock(&m_mutex);
    SListLink* link = trimmed.m_first;
    while (link != nullptr) {
        SListLink* next = link->m_next;
        m_blockAllocator->FreeBlock(link->m_data, m_allocatorArgument);
        link = next;
    }
}

uint32_t CListElementsStorage::GetUsedCount() {
    if (!m_mutexCreated) return 0;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    uint32_t used = 0;
    for (SListLink* link = m_blocks.m_first; link != nullptr; link = link->m_next)
        used += m_blockElementsNumber - static_cast<SBlockHeader*>(link->m_data)->m_freeCount;
    PalMutexUnlock(&m_mutex);
    return used;
}

uint32_t CListElementsStorageGetFreeBlockCount(CListElementsStorage& storage) {
    if (!storage.m_mutexCreated) return 0;
    PalMutexLock(&storage.m_mutex, PAL_WAIT_FOREVER);
    uint32_t count = 0;
    for (SListLink* link = storage.m_blocks.m_first; link != nullptr; link = link->m_next)
        if (static_cast<CListElementsStorage::SBlockHeader*>(link->m_data)->m_freeCount ==
            storage.m_blockElementsNumber)
            ++count;
    PalMutexUnlock(&storage.m_mutex);
    return count;
}

// From block (and, within it, after element, or from its first element in
// use when element is null), the next element in use.
void* CListElementsStorage::WalkFrom(SBlockHeader* block, SListLink* element) {
    while (block != nullptr) {
        SListLink* next = element != nullptr ? element->m_next : block->m_usedElements.m_first;
        if (next != nullptr) {
            m_walkBlock = block;
            m_walkElement = next;
            return reinterpret_cast<uint8_t*>(next->m_data) + m_elementHeaderSize;
        }
        SListLink* blockLink = block->m_allLink.m_next;
        block = blockLink != nullptr ? static_cast<SBlockHeader*>(blockLink->m_data) : nullptr;
        element = nullptr;
    }
    m_walkBlock = nullptr;
    m_walkElement = nullptr;
    return nullptr;
}

void* CListElementsStorageFirstUsed(CListElementsStorage& storage) {
    if (!storage.m_mutexCreated) return nullptr;
    PalMutexLock(&storage.m_mutex, PAL_WAIT_FOREVER);
    SListLink* first = storage.m_blocks.m_first;
    void* result =
        storage.WalkFrom(first != nullptr ? static_cast<CListElementsStorage::SBlockHeader*>(first->m_data) : nullptr,
                         nullptr);
    PalMutexUnlock(&storage.m_mutex);
    return result;
}

void* CListElementsStorageNextUsed(CListElementsStorage& storage) {
    if (!storage.m_mutexCreated) return nullptr;
    PalMutexLock(&storage.m_mutex, PAL_WAIT_FOREVER);
    void* result = nullptr;
    if (storage.m_walkBlock != nullptr && storage.m_walkElement != nullptr) {
        result = storage.WalkFrom(storage.m_walkBlock, storage.m_walkElement);
    } else if (storage.m_walkBlock != nullptr) {
        result = storage.WalkFrom(storage.m_walkBlock, nullptr);
    }
    PalMutexUnlock(&storage.m_mutex);
    return result;
}

void CListElementsStorage::Dump() {
    uint32_t lastIndex = m_allocCountGranularity != 0 ? m_blockElementsNumber / m_allocCountGranularity : 0;
    printf("\r\n\r\n");
    printf("m_blockElementsNumber : %u\r\n", m_blockElementsNumber);
    printf("m_allocCountGranularity : %u\r\n", m_allocCountGranularity);
    printf("lastIndex : %d\r\n", static_cast<int>(lastIndex));
    if (!m_mutexCreated) return;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    for (SListLink* b = m_buckets.m_first; b != nullptr; b = b->m_next) {
        SBlockHeader* head = static_cast<SBlockHeader*>(b->m_data);
        printf("%d  %u  0x%llx\r\n", static_cast<int>(head->m_bucketIndex), head->m_freeCount,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(head)));
        for (SListLink* m = head->m_bucketMembers.m_first; m != nullptr; m = m->m_next) {
            SBlockHeader* member = static_cast<SBlockHeader*>(m->m_data);
            printf("    %d  %u  0x%llx\r\n", static_cast<int>(member->m_bucketIndex), member->m_freeCount,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(member)));
        }
    }
    printf("m_allocCountArray : \r\n");
    if (m_allocCountArray != nullptr)
        for (int i = static_cast<int>(lastIndex); i >= 0; --i)
            if (m_allocCountArray[i] != nullptr)
                printf("%d  0x%llx\r\n", i,
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_allocCountArray[i])));
    printf("Fully occupied blocks: \r\n");
    for (SListLink* f = m_fullBlocks.m_first; f != nullptr; f = f->m_next)
        printf("0x%llx\r\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f->m_data)));
    printf("\r\n");
    PalMutexUnlock(&m_mutex);
}

void* CListElementsStorageSimpleBlockAllocator::AllocBlock(void*) {
    return TrackedNewArrayNothrow(m_blockSize, TAVO_HERE);
}

void CListElementsStorageSimpleBlockAllocator::FreeBlock(void* block, void*) {
    if (block != nullptr) TrackedDeleteArray(block, TAVO_HERE);
}

#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// The state word of an element header is read outside any lock (the check
// before the lock, the walk's skip), so it is only ever accessed atomically.
uint32_t LoadState(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void StoreState(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

template <class T>
T* LoadPointer(T* const* word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <class T>
void StorePointer(T** word, T* value) {
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// Most bytes of elements a thread caches of one storage; a storage whose
// elements are too large for kMinCache of them goes without caches.
const uint32_t kCacheBytes = 16384;
const uint32_t kMinCache = 4;

}  // namespace

// A thread's cache of one storage. Its thread changes the elements and the
// count only between Enter and Leave (m_busy set). Another thread takes the
// cache's elements back (trimming, the free-block count) only under the
// registry lock, with m_steal set and after an asymmetric fence, and only
// while m_busy is clear; the owner that finds m_steal set waits for the
// registry lock and tries again. The used count holds the caches still the
// same way (m_steal set under the registry lock) while it reads their
// counts. m_storage and m_storageLink change under the registry lock.
struct CListElementsStorage::SThreadCache {
    uint64_t m_storageId;
    CListElementsStorage* m_storage;  // null once the storage is gone
    SListLink m_storageLink;          // in the storage's m_caches
    uint32_t m_count;
    uint32_t m_busy;
    uint32_t m_steal;
    SElementHeader* m_elements[kCacheCapacity];  // the most recent last
};

// A thread's caches, by the slot of their storage.
struct CListElementsStorage::SThreadCaches {
    SThreadCache* m_bySlot[kCacheSlots];
    // Gives every cache of the ending thread back.
    static void Release();
};

namespace {

// The registry: which storage holds which cache slot, the storage ids, and
// every link between storages and the threads' caches. Taken only on slow
// paths (a cache made or dropped, a thread ending, a storage made, destroyed
// or counted, caches taken back).
pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
CListElementsStorage* g_slotOwners[CListElementsStorage::kCacheSlots];
uint64_t g_lastStorageId;

class CRegistryLock {
public:
    CRegistryLock() { pthread_mutex_lock(&g_registryLock); }
    ~CRegistryLock() { pthread_mutex_unlock(&g_registryLock); }
    CRegistryLock(const CRegistryLock&) = delete;
    CRegistryLock& operator=(const CRegistryLock&) = delete;
};

// The calling thread's caches (plain thread-local words, read without an
// initialisation check); the object below only gives them back when the
// thread ends.
thread_local CListElementsStorage::SThreadCaches* t_caches = nullptr;
thread_local bool t_cachesReleased = false;

struct SCachesRelease {
    int m_armed;
    ~SCachesRelease() {
        if (m_armed) CListElementsStorage::SThreadCaches::Release();
    }
};
thread_local SCachesRelease t_cachesRelease;

// The fence between the owner's store of m_busy and its load of m_steal is
// only a compiler barrier when the kernel can make every thread of the
// process run a full fence at a thief's request (membarrier); otherwise it
// is a real one. Decided once, under the registry lock, before the first
// cache exists.
bool g_asymmetricFence;
bool g_fenceDecided;

void DecideFence() {
    if (g_fenceDecided) return;
    g_fenceDecided = true;
    g_asymmetricFence = ProcessBarrierAvailable();
}

// The thief's side of the fence.
void ThiefFence() {
    if (g_asymmetricFence)
        ProcessBarrier();
    else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The owner's side of an operation on its cache; false when a thief is at
// work (it has been waited for: the caller starts again).
bool Enter(CListElementsStorage::SThreadCache* cache) {
    __atomic_store_n(&cache->m_busy, 1u, __ATOMIC_RELAXED);
    if (g_asymmetricFence)
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&cache->m_steal, __ATOMIC_ACQUIRE) == 0) return true;
    __atomic_store_n(&cache->m_busy, 0u, __ATOMIC_RELEASE);
    CRegistryLock thiefDone;
    return false;
}

void Leave(CListElementsStorage::SThreadCache* cache) { __atomic_store_n(&cache->m_busy, 0u, __ATOMIC_RELEASE); }

uint32_t LoadCount(const uint32_t* count) { return __atomic_load_n(count, __ATOMIC_RELAXED); }
void StoreCount(uint32_t* count, uint32_t value) { __atomic_store_n(count, value, __ATOMIC_RELAXED); }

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
    CListElementsStorage::SShard* m_shard;
};

const uint32_t CListElementsStorage::kElementHeaderSize =
    static_cast<uint32_t>((sizeof(CListElementsStorage::SElementHeader) + 7) / 8 * 8);
const uint32_t CListElementsStorage::kBlockHeaderSize =
    static_cast<uint32_t>((sizeof(CListElementsStorage::SBlockHeader) + 7) / 8 * 8);

CListElementsStorage::CListElementsStorage(uint32_t blockSize, IBlockAllocator* blockAllocator,
                                           void* allocatorArgument, uint32_t wantedBuckets)
    : m_initialised(false),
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
      m_shardCount(ThreadLaneCount()),
      m_cacheSlot(kCacheSlots),
      m_cacheCapacity(0),
      m_storageId(0),
      m_walkShard(0),
      m_walkBlock(nullptr),
      m_walkElement(nullptr),
      m_badReleases(0) {
    for (SShard& shard : m_shards) {
        shard.m_allocCountArray = nullptr;
        shard.m_remoteFrees = nullptr;
        ListHeadInit(&shard.m_blocks);
        shard.m_freeTotal = 0;
        ListHeadInit(&shard.m_buckets);
        ListHeadInit(&shard.m_fullBlocks);
    }
    ListHeadInit(&m_caches);
}

CListElementsStorage::~CListElementsStorage() {
    {
        // The threads' caches of this storage are left behind: their
        // elements go with the blocks, the caches with their threads.
        CRegistryLock registry;
        for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next)
            static_cast<SThreadCache*>(link->m_data)->m_storage = nullptr;
        ListHeadInit(&m_caches);
        if (m_cacheSlot < kCacheSlots) g_slotOwners[m_cacheSlot] = nullptr;
    }
    for (uint32_t i = 0; i < m_shardCount; ++i) {
        SShard& shard = m_shards[i];
        SListLink* link = shard.m_blocks.m_first;
        while (link != nullptr) {
            SListLink* next = link->m_next;
            m_blockAllocator->FreeBlock(link->m_data, m_allocatorArgument);
            link = next;
        }
    }
    TrackedDeleteArray(m_allocCountArray, TAVO_HERE);
}

int CListElementsStorage::Init(uint32_t elementSize) {
    m_initialised = true;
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
    for (SShard& shard : m_shards) shard.m_allocCountArray = nullptr;
    size_t entries = static_cast<size_t>(m_bucketCount) * m_shardCount;
    m_allocCountArray =
        static_cast<SBlockHeader**>(TrackedNewArrayNothrow(entries * sizeof(SBlockHeader*), TAVO_HERE));
    if (m_allocCountArray == nullptr) return 0;
    memset(m_allocCountArray, 0, entries * sizeof(SBlockHeader*));
    for (uint32_t i = 0; i < m_shardCount; ++i) m_shards[i].m_allocCountArray = m_allocCountArray + i * m_bucketCount;
    uint32_t capacity = kCacheBytes / m_stride;
    if (capacity > kCacheCapacity) capacity = kCacheCapacity;
    if (m_cacheSlot == kCacheSlots && capacity >= kMinCache) {
        CRegistryLock registry;
        for (uint32_t slot = 0; slot < kCacheSlots; ++slot) {
            if (g_slotOwners[slot] != nullptr) continue;
            g_slotOwners[slot] = this;
            m_cacheSlot = slot;
            m_cacheCapacity = capacity;
            m_storageId = ++g_lastStorageId;
            DecideFence();
            break;
        }
    }
    return 1;
}

void CListElementsStorage::AddToBucket(SShard* shard, SBlockHeader* block, uint32_t index) {
    block->m_bucketIndex = index;
    SBlockHeader* head = shard->m_allocCountArray[index];
    if (head != nullptr) {
        ListPushBack(&block->m_memberLink, &head->m_bucketMembers, block);
        return;
    }
    shard->m_allocCountArray[index] = block;
    ListHeadInit(&block->m_bucketMembers);
    SListLink* at = shard->m_buckets.m_first;
    while (at != nullptr && static_cast<SBlockHeader*>(at->m_data)->m_bucketIndex < index) at = at->m_next;
    if (at != nullptr)
        ListInsertBefore(&block->m_bucketLink, at, &shard->m_buckets, block);
    else
        ListPushBack(&block->m_bucketLink, &shard->m_buckets, block);
}

void CListElementsStorage::RemoveFromBucket(SShard* shard, SBlockHeader* block) {
    uint32_t index = block->m_bucketIndex;
    SBlockHeader* head = shard->m_allocCountArray[index];
    if (head != block) {
        ListUnlink(&block->m_memberLink, &head->m_bucketMembers);
        return;
    }
    SListLink* first = block->m_bucketMembers.m_first;
    if (first == nullptr) {
        ListUnlink(&block->m_bucketLink, &shard->m_buckets);
        shard->m_allocCountArray[index] = nullptr;
        return;
    }
    // The first member takes over the headship and the other members.
    SBlockHeader* heir = static_cast<SBlockHeader*>(first->m_data);
    ListUnlink(first, &block->m_bucketMembers);
    heir->m_bucketMembers = block->m_bucketMembers;
    ListInsertBefore(&heir->m_bucketLink, &block->m_bucketLink, &shard->m_buckets, heir);
    ListUnlink(&block->m_bucketLink, &shard->m_buckets);
    ListHeadInit(&block->m_bucketMembers);
    shard->m_allocCountArray[index] = heir;
}

void CListElementsStorage::Rebucket(SShard* shard, SBlockHeader* block) {
    uint32_t index =
        m_allocCountGranularity == 1 ? block->m_freeCount : block->m_freeCount / m_allocCountGranularity;
    uint32_t old = block->m_bucketIndex;
    if (index == old) return;
    // A block alone in its bucket that moves to an empty bucket with no
    // bucket in between keeps its place in the ordered bucket list: only
    // its index and the table entries change. This is the common step (one
    // element more or less in a storage of few blocks).
    if (shard->m_allocCountArray[old] == block && block->m_bucketMembers.m_first == nullptr &&
        shard->m_allocCountArray[index] == nullptr) {
        SListLink* before = block->m_bucketLink.m_previous;
        SListLink* after = block->m_bucketLink.m_next;
        if ((before == nullptr || static_cast<SBlockHeader*>(before->m_data)->m_bucketIndex < index) &&
            (after == nullptr || static_cast<SBlockHeader*>(after->m_data)->m_bucketIndex > index)) {
            shard->m_allocCountArray[old] = nullptr;
            shard->m_allocCountArray[index] = block;
            block->m_bucketIndex = index;
            return;
        }
    }
    RemoveFromBucket(shard, block);
    AddToBucket(shard, block, index);
}

// Takes an element from the shard (its lock held) for use, or with state
// kPrefixReleased for a thread's cache; null when no block can be had.
CListElementsStorage::SElementHeader* CListElementsStorage::TakeElement(SShard* shard, uint32_t state) {
    if (shard->m_freeTotal == 0) {
        uint8_t* memory = static_cast<uint8_t*>(m_blockAllocator->AllocBlock(m_allocatorArgument));
        if (memory == nullptr) return nullptr;
        SBlockHeader* block = reinterpret_cast<SBlockHeader*>(memory);
        memset(block, 0, sizeof(*block));
        block->m_headerSize = m_blockHeaderSize;
        block->m_shard = shard;
        ListPushBack(&block->m_allLink, &shard->m_blocks, block);
        uint8_t* element = memory + m_blockHeaderSize;
        for (uint32_t i = 0; i < m_blockElementsNumber; ++i, element += m_stride) {
            SElementHeader* header = reinterpret_cast<SElementHeader*>(element);
            header->m_prefix1 = kPrefix1;
            StoreState(&header->m_prefix2, kPrefixReleased);
            header->m_block = block;
            ListPushBack(&header->m_link, &block->m_freeElements, header);
        }
        block->m_freeCount = m_blockElementsNumber;
        AddToBucket(shard, block, m_blockElementsNumber / m_allocCountGranularity);
        shard->m_freeTotal += m_blockElementsNumber;
        block->m_lastChangeMs = GetMonotonicTimeMs();
    }
    SBlockHeader* head = static_cast<SBlockHeader*>(shard->m_buckets.m_first->m_data);
    SBlockHeader* block =
        head->m_bucketMembers.m_last != nullptr ? static_cast<SBlockHeader*>(head->m_bucketMembers.m_last->m_data) : head;
    SListLink* link = block->m_freeElements.m_first;
    ListUnlink(link, &block->m_freeElements);
    SElementHeader* header = static_cast<SElementHeader*>(link->m_data);
    ListPushBack(link, &block->m_usedElements, header);
    header->m_prefix1 = kPrefix1;
    StoreState(&header->m_prefix2, state);
    --block->m_freeCount;
    if (block->m_freeCount == 0) {
        RemoveFromBucket(shard, block);
        ListPushBack(&block->m_memberLink, &shard->m_fullBlocks, block);
    } else {
        Rebucket(shard, block);
    }
    --shard->m_freeTotal;
    return header;
}

CListElementsStorage::SThreadCache* CListElementsStorage::CacheOfThread() {
    uint32_t slot = m_cacheSlot;
    if (slot >= kCacheSlots) return nullptr;
    SThreadCaches* caches = t_caches;
    if (caches != nullptr) {
        SThreadCache* cache = caches->m_bySlot[slot];
        if (cache != nullptr && cache->m_storageId == m_storageId) return cache;
    }
    return CreateCache();
}

CListElementsStorage::SThreadCache* CListElementsStorage::CreateCache() {
    if (t_cachesReleased) return nullptr;  // the thread is ending
    CRegistryLock registry;
    SThreadCaches* caches = t_caches;
    if (caches == nullptr) {
        caches = static_cast<SThreadCaches*>(calloc(1, sizeof(SThreadCaches)));
        if (caches == nullptr) return nullptr;
        t_caches = caches;
        t_cachesRelease.m_armed = 1;  // set up now, so that it runs at thread end
    }
    // What stands in the slot is the cache of a storage that is gone.
    SThreadCache* old = caches->m_bySlot[m_cacheSlot];
    if (old != nullptr) {
        if (old->m_storage != nullptr) {
            old->m_storage->GiveBack(old, LoadCount(&old->m_count), false);
            ListUnlink(&old->m_storageLink, &old->m_storage->m_caches);
        }
        caches->m_bySlot[m_cacheSlot] = nullptr;
        free(old);
    }
    SThreadCache* cache = static_cast<SThreadCache*>(malloc(sizeof(SThreadCache)));
    if (cache == nullptr) return nullptr;
    cache->m_storageId = m_storageId;
    cache->m_storage = this;
    cache->m_count = 0;
    cache->m_busy = 0;
    cache->m_steal = 0;
    ListPushBack(&cache->m_storageLink, &m_caches, cache);
    caches->m_bySlot[m_cacheSlot] = cache;
    return cache;
}

void CListElementsStorage::SThreadCaches::Release() {
    SThreadCaches* caches = t_caches;
    t_cachesReleased = true;
    if (caches == nullptr) return;
    {
        CRegistryLock registry;
        for (SThreadCache* cache : caches->m_bySlot) {
            if (cache == nullptr) continue;
            CListElementsStorage* storage = cache->m_storage;
            if (storage != nullptr) {
                storage->GiveBack(cache, LoadCount(&cache->m_count), true);
                ListUnlink(&cache->m_storageLink, &storage->m_caches);
            }
            free(cache);
        }
        t_caches = nullptr;
    }
    free(caches);
}

// An empty cache: one element for the caller and a batch for the cache,
// from the thread's shard under one lock. The batch takes only what the
// shard's blocks have free; a new block comes only for the caller's element.
void* CListElementsStorage::Refill(SThreadCache* cache) {
    SShard* shard = ShardOfThread();
    shard->m_lock.Lock();
    TakeRemoteFrees(shard);
    SElementHeader* header = TakeElement(shard, kPrefixInUse);
    if (header != nullptr) {
        uint32_t batch = m_cacheCapacity / 2;
        if (batch > shard->m_freeTotal) batch = shard->m_freeTotal;
        // The next Alloc takes what came next from the blocks.
        for (uint32_t i = batch; i-- > 0;) cache->m_elements[i] = TakeElement(shard, kPrefixReleased);
        StoreCount(&cache->m_count, batch);
    }
    shard->m_lock.Unlock();
    return header != nullptr ? reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize : nullptr;
}

void CListElementsStorage::GiveBack(SThreadCache* cache, uint32_t count, bool foreign) {
    uint32_t held = LoadCount(&cache->m_count);
    if (count > held) count = held;
    if (count == 0) return;
    SShard* own = foreign ? nullptr : ShardOfThread();
    bool chainable = m_stride - m_elementHeaderSize >= sizeof(SElementHeader*);
    SElementHeader* chainFirst[kMaxThreadLanes] = {};
    SElementHeader* chainLast[kMaxThreadLanes] = {};
    SElementHeader* locked[kCacheCapacity];
    uint32_t lockedCount = 0;
    // The shards whose locks are held over the whole hand-back, taken in
    // shard order as every holder of several takes them: those of the
    // elements that go back under a lock, and the thread's own. The used
    // count reads the caches under every shard's lock (and, after taking
    // them all, the remote lists), so it sees these elements either still
    // in the cache or back in their blocks. A foreign hand-back runs under
    // the registry lock, which the count holds too.
    static_assert(kMaxThreadLanes <= 32, "one bit per shard");
    uint32_t lockMask = own != nullptr ? 1u << (own - m_shards) : 0u;
    for (uint32_t i = 0; i < count; ++i) {
        SElementHeader* header = cache->m_elements[i];
        SShard* shard = header->m_block->m_shard;
        size_t index = static_cast<size_t>(shard - m_shards);
        if (shard == own || !chainable) {
            locked[lockedCount++] = header;
            lockMask |= 1u << index;
            continue;
        }
        memcpy(reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize, &chainFirst[index], sizeof(header));
        if (chainFirst[index] == nullptr) chainLast[index] = header;
        chainFirst[index] = header;
    }
    for (uint32_t s = 0; s < m_shardCount; ++s) {
        if ((lockMask & (1u << s)) == 0) continue;
        m_shards[s].m_lock.Lock();
        TakeRemoteFrees(&m_shards[s]);
    }
    // The count drops first: meanwhile the chained elements count as used,
    // never as both free and cached.
    StoreCount(&cache->m_count, held - count);
    for (uint32_t s = 0; s < m_shardCount; ++s) {
        if (chainFirst[s] == nullptr) continue;
        SShard* shard = &m_shards[s];
        uint8_t* lastBody = reinterpret_cast<uint8_t*>(chainLast[s]) + m_elementHeaderSize;
        SElementHeader* head = __atomic_load_n(&shard->m_remoteFrees, __ATOMIC_RELAXED);
        do {
            memcpy(lastBody, &head, sizeof(head));
        } while (!__atomic_compare_exchange_n(&shard->m_remoteFrees, &head, chainFirst[s], true, __ATOMIC_RELEASE,
                                              __ATOMIC_RELAXED));
    }
    for (uint32_t i = 0; i < lockedCount; ++i) ReturnElement(locked[i]->m_block->m_shard, locked[i]);
    for (uint32_t s = m_shardCount; s-- > 0;)
        if ((lockMask & (1u << s)) != 0) m_shards[s].m_lock.Unlock();
    memmove(cache->m_elements, cache->m_elements + count, (held - count) * sizeof(SElementHeader*));
}

// Trimming and the free-block count see what every thread released: the
// threads' caches go back to the blocks, but for a cache whose thread is in
// the middle of an operation on it (that thread is not idle).
void CListElementsStorage::TakeBackCaches() {
    if (m_cacheSlot >= kCacheSlots) return;
    CRegistryLock registry;
    if (m_caches.m_first == nullptr) return;
    for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next)
        __atomic_store_n(&static_cast<SThreadCache*>(link->m_data)->m_steal, 1u, __ATOMIC_RELAXED);
    // After the fence an owner either was seen busy or sees m_steal set.
    ThiefFence();
    for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next) {
        SThreadCache* cache = static_cast<SThreadCache*>(link->m_data);
        if (__atomic_load_n(&cache->m_busy, __ATOMIC_ACQUIRE) == 0)
            GiveBack(cache, LoadCount(&cache->m_count), true);
        __atomic_store_n(&cache->m_steal, 0u, __ATOMIC_RELEASE);
    }
}

void* CListElementsStorage::Alloc() {
    SThreadCache* cache = CacheOfThread();
    if (cache != nullptr) {
        while (!Enter(cache)) {
        }
        uint32_t count = LoadCount(&cache->m_count);
        void* element;
        if (count == 0) {
            element = Refill(cache);
        } else {
            SElementHeader* header = cache->m_elements[count - 1];
            StoreCount(&cache->m_count, count - 1);
            header->m_prefix1 = kPrefix1;
            StoreState(&header->m_prefix2, kPrefixInUse);
            element = reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize;
        }
        Leave(cache);
        return element;
    }
    if (!m_initialised || m_allocCountArray == nullptr) return nullptr;
    SShard* shard = ShardOfThread();
    shard->m_lock.Lock();
    TakeRemoteFrees(shard);
    SElementHeader* header = TakeElement(shard, kPrefixInUse);
    shard->m_lock.Unlock();
    return header != nullptr ? reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize : nullptr;
}

// Puts a released element back on its block's free list (the shard's lock
// held).
void CListElementsStorage::ReturnElement(SShard* shard, SElementHeader* header) {
    SBlockHeader* block = header->m_block;
    ListUnlink(&header->m_link, &block->m_usedElements);
    ListPushBack(&header->m_link, &block->m_freeElements, header);
    if (LoadPointer(&m_walkElement) == &header->m_link) StorePointer(&m_walkElement, static_cast<SListLink*>(nullptr));
    ++block->m_freeCount;
    // Only a completely free block's time is ever read (by the trim), so the
    // clock is read when a block becomes completely free.
    if (block->m_freeCount == m_blockElementsNumber) block->m_lastChangeMs = GetMonotonicTimeMs();
    if (block->m_freeCount == 1) {
        ListUnlink(&block->m_memberLink, &shard->m_fullBlocks);
        AddToBucket(shard, block, 1 / m_allocCountGranularity);
    } else {
        Rebucket(shard, block);
    }
    ++shard->m_freeTotal;
}

// Elements released by threads of other lanes wait on the shard's remote
// list, chained through their first bytes; they go back to their blocks here
// (the shard's lock held), before the shard hands out, counts, walks or
// trims anything, and get the rest of their fill then.
void CListElementsStorage::TakeRemoteFrees(SShard* shard) {
    if (__atomic_load_n(&shard->m_remoteFrees, __ATOMIC_RELAXED) == nullptr) return;
    SElementHeader* header = __atomic_exchange_n(&shard->m_remoteFrees, static_cast<SElementHeader*>(nullptr),
                                                 __ATOMIC_ACQUIRE);
    while (header != nullptr) {
        uint8_t* body = reinterpret_cast<uint8_t*>(header) + m_elementHeaderSize;
        SElementHeader* next;
        memcpy(&next, body, sizeof(next));
        memset(body, 0xCD, sizeof(next));
        ReturnElement(shard, header);
        header = next;
    }
}

void CListElementsStorage::Free(void* element, const char* file, uint32_t line) {
    if (element == nullptr || !m_initialised) return;
    SElementHeader* header = reinterpret_cast<SElementHeader*>(static_cast<uint8_t*>(element) - m_elementHeaderSize);
    uint32_t prefix1 = header->m_prefix1;
    uint32_t prefix2;
    if (prefix1 == kPrefix1) {
        // One atomic exchange of the state word both checks and releases, so
        // of two threads that release one element exactly one passes.
        prefix2 = kPrefixInUse;
        if (__atomic_compare_exchange_n(&header->m_prefix2, &prefix2, kPrefixReleased, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            // The element is this storage's: its block, and so its shard,
            // stay fixed while the block lives.
            uint32_t size = m_stride - m_elementHeaderSize;
            memset(element, 0xCD, size);
            SThreadCache* cache = CacheOfThread();
            if (cache != nullptr) {
                while (!Enter(cache)) {
                }
                uint32_t count = LoadCount(&cache->m_count);
                if (count == m_cacheCapacity) {
                    GiveBack(cache, m_cacheCapacity / 2, false);
                    count = LoadCount(&cache->m_count);
                }
                cache->m_elements[count] = header;
                StoreCount(&cache->m_count, count + 1);
                Leave(cache);
                return;
            }
            SShard* shard = header->m_block->m_shard;
            if (shard != ShardOfThread() && size >= sizeof(SElementHeader*)) {
                // Another lane's element: chain it on that shard's remote
                // list instead of taking its lock.
                SElementHeader* head = __atomic_load_n(&shard->m_remoteFrees, __ATOMIC_RELAXED);
                do {
                    memcpy(element, &head, sizeof(head));
                } while (!__atomic_compare_exchange_n(&shard->m_remoteFrees, &head, header, true, __ATOMIC_RELEASE,
                                                      __ATOMIC_RELAXED));
                return;
            }
            shard->m_lock.Lock();
            TakeRemoteFrees(shard);
            ReturnElement(shard, header);
            shard->m_lock.Unlock();
            return;
        }
    } else {
        prefix2 = LoadState(&header->m_prefix2);
    }
    __atomic_add_fetch(&m_badReleases, 1, __ATOMIC_RELAXED);
    uint32_t stride = m_stride;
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
    if (!m_initialised || m_allocCountArray == nullptr) return;
    TakeBackCaches();
    uint64_t now = 0;
    SListHead trimmed;
    ListHeadInit(&trimmed);
    uint32_t lastIndex = m_blockElementsNumber / m_allocCountGranularity;
    // The clock is read per shard once its remote frees are taken: a block
    // they free is stamped then, and an age taken from an earlier reading
    // would wrap and trim it at once, whatever the minimum.
    auto idle = [&](SBlockHeader* b) {
        return b->m_freeCount == m_blockElementsNumber && now >= b->m_lastChangeMs &&
               now - b->m_lastChangeMs >= minIdleMs;
    };
    for (uint32_t i = 0; i < m_shardCount; ++i) {
        SShard* shard = &m_shards[i];
        shard->m_lock.Lock();
        TakeRemoteFrees(shard);
        now = GetMonotonicTimeMs();
        SBlockHeader* head = shard->m_allocCountArray[lastIndex];
        if (head != nullptr) {
            SListLink* link = head->m_bucketMembers.m_first;
            while (link != nullptr) {
                SListLink* next = link->m_next;
                SBlockHeader* block = static_cast<SBlockHeader*>(link->m_data);
                if (idle(block)) {
                    RemoveFromBucket(shard, block);
                    ListUnlink(&block->m_allLink, &shard->m_blocks);
                    ListPushBack(&block->m_allLink, &trimmed, block);
                    shard->m_freeTotal -= m_blockElementsNumber;
                }
                link = next;
            }
            if (idle(head)) {
                RemoveFromBucket(shard, head);
                ListUnlink(&head->m_allLink, &shard->m_blocks);
                ListPushBack(&head->m_allLink, &trimmed, head);
                shard->m_freeTotal -= m_blockElementsNumber;
            }
        }
        // A walk that stands on a trimmed block ends there.
        for (SListLink* t = trimmed.m_first; t != nullptr; t = t->m_next)
            if (LoadPointer(&m_walkBlock) == t->m_data) StorePointer(&m_walkBlock, static_cast<SBlockHeader*>(nullptr));
        shard->m_lock.Unlock();
    }
    SListLink* link = trimmed.m_first;
    while (link != nullptr) {
        SListLink* next = link->m_next;
        m_blockAllocator->FreeBlock(link->m_data, m_allocatorArgument);
        link = next;
    }
}

uint32_t CListElementsStorage::GetUsedCount() {
    if (!m_initialised) return 0;
    // One reading of the blocks and the caches together. Under the registry
    // lock no cache of this storage comes or goes and none is taken back: a
    // thread that ends gives its cache back under it, so its elements are
    // seen either in the cache or back in their blocks, never as used in
    // their blocks with no cache to hold them. The caches are held still as
    // for a take-back (an owner that starts an operation meanwhile waits for
    // the registry lock), so an element cannot be seen in two caches, taken
    // from one and released into another while they are read one after the
    // other; a cache whose thread is in the middle of an operation changes
    // once at most, and the shards' locks, all held, make a refill or a
    // hand-back to the blocks one step.
    CRegistryLock registry;
    for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next)
        __atomic_store_n(&static_cast<SThreadCache*>(link->m_data)->m_steal, 1u, __ATOMIC_RELAXED);
    if (m_caches.m_first != nullptr) ThiefFence();
    LockAll();
    uint32_t used = 0;
    for (uint32_t i = 0; i < m_shardCount; ++i)
        for (SListLink* link = m_shards[i].m_blocks.m_first; link != nullptr; link = link->m_next)
            used += m_blockElementsNumber - static_cast<SBlockHeader*>(link->m_data)->m_freeCount;
    uint32_t cached = 0;
    for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next)
        cached += LoadCount(&static_cast<SThreadCache*>(link->m_data)->m_count);
    UnlockAll();
    for (SListLink* link = m_caches.m_first; link != nullptr; link = link->m_next)
        __atomic_store_n(&static_cast<SThreadCache*>(link->m_data)->m_steal, 0u, __ATOMIC_RELEASE);
    // A cached element is used in its block, so this is a guard only.
    return used > cached ? used - cached : 0;
}

uint32_t CListElementsStorageGetFreeBlockCount(CListElementsStorage& storage) {
    if (!storage.m_initialised) return 0;
    storage.TakeBackCaches();
    uint32_t count = 0;
    for (uint32_t i = 0; i < storage.m_shardCount; ++i) {
        CListElementsStorage::SShard& shard = storage.m_shards[i];
        shard.m_lock.Lock();
        storage.TakeRemoteFrees(&shard);
        for (SListLink* link = shard.m_blocks.m_first; link != nullptr; link = link->m_next)
            if (static_cast<CListElementsStorage::SBlockHeader*>(link->m_data)->m_freeCount ==
                storage.m_blockElementsNumber)
                ++count;
        shard.m_lock.Unlock();
    }
    return count;
}

// The walk and the dump see every shard at one moment: they hold all the
// shard lockes, always taken in shard order.
void CListElementsStorage::LockAll() {
    for (uint32_t i = 0; i < m_shardCount; ++i) m_shards[i].m_lock.Lock();
    // Only once all are held: a hand-back that held a later shard's lock
    // may have chained elements on an earlier shard after it was locked.
    for (uint32_t i = 0; i < m_shardCount; ++i) TakeRemoteFrees(&m_shards[i]);
}

void CListElementsStorage::UnlockAll() {
    for (uint32_t i = m_shardCount; i-- > 0;) m_shards[i].m_lock.Unlock();
}

// From block of shard shardIndex (and, within it, after element, or from its
// first element in use when element is null), the next element in use; the
// blocks of the following shards come after the shard's last block.
void* CListElementsStorage::WalkFrom(uint32_t shardIndex, SBlockHeader* block, SListLink* element) {
    for (;;) {
        while (block != nullptr) {
            SListLink* next = element != nullptr ? element->m_next : block->m_usedElements.m_first;
            // Elements in the threads' caches are released.
            while (next != nullptr &&
                   LoadState(&static_cast<SElementHeader*>(next->m_data)->m_prefix2) == kPrefixReleased)
                next = next->m_next;
            if (next != nullptr) {
                m_walkShard = shardIndex;
                StorePointer(&m_walkBlock, block);
                StorePointer(&m_walkElement, next);
                return reinterpret_cast<uint8_t*>(next->m_data) + m_elementHeaderSize;
            }
            SListLink* blockLink = block->m_allLink.m_next;
            block = blockLink != nullptr ? static_cast<SBlockHeader*>(blockLink->m_data) : nullptr;
            element = nullptr;
        }
        if (++shardIndex >= m_shardCount) break;
        SListLink* first = m_shards[shardIndex].m_blocks.m_first;
        block = first != nullptr ? static_cast<SBlockHeader*>(first->m_data) : nullptr;
    }
    m_walkShard = 0;
    StorePointer(&m_walkBlock, static_cast<SBlockHeader*>(nullptr));
    StorePointer(&m_walkElement, static_cast<SListLink*>(nullptr));
    return nullptr;
}

void* CListElementsStorageFirstUsed(CListElementsStorage& storage) {
    if (!storage.m_initialised) return nullptr;
    storage.LockAll();
    SListLink* first = storage.m_shards[0].m_blocks.m_first;
    void* result = storage.WalkFrom(
        0, first != nullptr ? static_cast<CListElementsStorage::SBlockHeader*>(first->m_data) : nullptr, nullptr);
    storage.UnlockAll();
    return result;
}

void* CListElementsStorageNextUsed(CListElementsStorage& storage) {
    if (!storage.m_initialised) return nullptr;
    storage.LockAll();
    void* result = nullptr;
    CListElementsStorage::SBlockHeader* block = LoadPointer(&storage.m_walkBlock);
    SListLink* element = LoadPointer(&storage.m_walkElement);
    if (block != nullptr) result = storage.WalkFrom(storage.m_walkShard, block, element);
    storage.UnlockAll();
    return result;
}

void CListElementsStorage::Dump() {
    uint32_t lastIndex = m_allocCountGranularity != 0 ? m_blockElementsNumber / m_allocCountGranularity : 0;
    printf("\r\n\r\n");
    printf("m_blockElementsNumber : %u\r\n", m_blockElementsNumber);
    printf("m_allocCountGranularity : %u\r\n", m_allocCountGranularity);
    printf("lastIndex : %d\r\n", static_cast<int>(lastIndex));
    if (!m_initialised) return;
    LockAll();
    for (uint32_t i = 0; i < m_shardCount; ++i) {
        for (SListLink* b = m_shards[i].m_buckets.m_first; b != nullptr; b = b->m_next) {
            SBlockHeader* head = static_cast<SBlockHeader*>(b->m_data);
            printf("%d  %u  0x%llx\r\n", static_cast<int>(head->m_bucketIndex), head->m_freeCount,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(head)));
            for (SListLink* m = head->m_bucketMembers.m_first; m != nullptr; m = m->m_next) {
                SBlockHeader* member = static_cast<SBlockHeader*>(m->m_data);
                printf("    %d  %u  0x%llx\r\n", static_cast<int>(member->m_bucketIndex), member->m_freeCount,
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(member)));
            }
        }
    }
    printf("m_allocCountArray : \r\n");
    for (uint32_t s = 0; s < m_shardCount; ++s) {
        SBlockHeader** table = m_shards[s].m_allocCountArray;
        if (table == nullptr) continue;
        for (int i = static_cast<int>(lastIndex); i >= 0; --i)
            if (table[i] != nullptr)
                printf("%d  0x%llx\r\n", i, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table[i])));
    }
    printf("Fully occupied blocks: \r\n");
    for (uint32_t i = 0; i < m_shardCount; ++i)
        for (SListLink* f = m_shards[i].m_fullBlocks.m_first; f != nullptr; f = f->m_next)
            printf("0x%llx\r\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f->m_data)));
    printf("\r\n");
    UnlockAll();
}

void* CListElementsStorageSimpleBlockAllocator::AllocBlock(void*) {
    return TrackedNewArrayNothrow(m_blockSize, TAVO_HERE);
}

void CListElementsStorageSimpleBlockAllocator::FreeBlock(void* block, void*) {
    if (block != nullptr) TrackedDeleteArray(block, TAVO_HERE);
}

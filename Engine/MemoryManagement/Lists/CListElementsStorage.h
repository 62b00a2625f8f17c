#pragma once
// CListElementsStorage: a pool of fixed-size elements carved from large
// blocks. Allocation takes from the fullest block, so idle blocks drain and
// can be trimmed. Each element carries a header whose prefix tells in-use
// from released; a second release or a foreign address is reported to the
// error log and changes nothing.
//
// The storage is split into one shard per thread lane (ThreadLanes.h): each
// shard has its own lock, blocks, buckets and list of full blocks, so
// threads on different lanes never contend. The in-use check and the state
// change of a release are one atomic exchange of the header's state word, so
// of two racing releases of one element exactly one passes.
//
// On top of the shards, each thread keeps a small cache of released elements
// per storage, so that the common Alloc and Free take no lock: Free (after
// the state exchange and the fill) puts the element in the calling thread's
// cache, Alloc takes the most recently cached one. An empty cache is refilled
// with a batch from the thread's shard under one lock (from the fullest
// blocks, as any allocation); a full cache gives its older half back under
// the lock of the thread's own shard: the elements of that shard straight
// to their blocks, those of other shards chained on their shard's list of
// remote releases (one atomic exchange per shard), which the shard takes
// back under its lock before it hands out, counts, walks or trims. Cached
// elements still count as used in their blocks but carry the released
// state: the used count subtracts what the caches hold, read together with
// the blocks while the caches are held still (so it is the number in use at
// one moment, whatever threads work or end meanwhile), and the walk of used
// elements skips them. Trimming and the free-block count first take every
// thread's cache of the storage back, but for one whose thread is in the
// middle of an Alloc or Free: the owner's side of that handshake (also the
// one that holds the caches still for the count) is two plain stores and a
// load (the thief pays for the fence, with membarrier where the kernel has
// it). A thread's caches go back to their storages
// when it ends; a storage destroyed before that detaches them (every
// storage has an id that is never reused, so a later storage never meets an
// old cache). Storages with large elements, and storages beyond kCacheSlots
// alive at once, go without caches.
//
// Within a shard, blocks sit in buckets by free-element count (count /
// granularity); the non-empty buckets form a list in ascending order, each
// with one head block and the bucket's other blocks hanging off the head.

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/MemoryManagement/ThreadLanes.h"

class CListElementsStorage {
public:
    class IBlockAllocator {
    public:
        virtual void* AllocBlock(void* argument) = 0;
        virtual void FreeBlock(void* block, void* argument) = 0;

    protected:
        ~IBlockAllocator() {}
    };

    struct SBlockHeader;
    struct SElementHeader;

    static const uint32_t kElementHeaderSize;
    static const uint32_t kBlockHeaderSize;

    CListElementsStorage(uint32_t blockSize, IBlockAllocator* blockAllocator, void* allocatorArgument,
                         uint32_t wantedBuckets);
    virtual ~CListElementsStorage();
    CListElementsStorage(const CListElementsStorage&) = delete;
    CListElementsStorage& operator=(const CListElementsStorage&) = delete;

    // 1 on success; 0 when not one element fits in a block or wantedBuckets is 0.
    int Init(uint32_t elementSize);
    // An element (behind its header) or null.
    void* Alloc();
    // file and line name the caller in the reports. Null does nothing.
    void Free(void* element, const char* file, uint32_t line);
    // Frees the completely free blocks idle for at least minIdleMs.
    void TrimIdleBlocks(uint64_t minIdleMs);
    uint32_t GetUsedCount();
    void Dump();

    uint32_t GetStride() const { return m_stride; }
    uint32_t GetBlockElementsNumber() const { return m_blockElementsNumber; }
    uint32_t GetGranularity() const { return m_allocCountGranularity; }
    uint32_t GetBucketCount() const { return m_bucketCount; }
    // Number of reports of bad releases so far.
    uint32_t GetBadReleaseCount() const { return __atomic_load_n(&m_badReleases, __ATOMIC_RELAXED); }

    // Storages that can have thread caches at once; most a thread may cache
    // of one storage.
    static const uint32_t kCacheSlots = 32;
    static const uint32_t kCacheCapacity = 64;

    struct SThreadCache;
    struct SThreadCaches;

private:
    friend uint32_t CListElementsStorageGetFreeBlockCount(CListElementsStorage& storage);
    friend void* CListElementsStorageFirstUsed(CListElementsStorage& storage);
    friend void* CListElementsStorageNextUsed(CListElementsStorage& storage);

    // One lane's part of the storage. The padding keeps the hot words of
    // two shards off one cache line.
    struct SShard {
        CBriefLock m_lock;
        SBlockHeader** m_allocCountArray;  // m_bucketCount entries
        SListHead m_blocks;
        uint32_t m_freeTotal;
        SListHead m_buckets;
        SListHead m_fullBlocks;
        uint8_t m_padding1[64];
        // Elements released on other lanes, or given back from the caches of
        // threads on other lanes, ending threads or by trimming, not yet back
        // in their blocks (pushed without the lock, taken under it).
        SElementHeader* m_remoteFrees;
        uint8_t m_padding2[64];
    };

    // Lanes are below ThreadLaneCount(), which is the shard count.
    SShard* ShardOfThread() { return &m_shards[CurrentThreadLane()]; }
    void AddToBucket(SShard* shard, SBlockHeader* block, uint32_t index);
    void RemoveFromBucket(SShard* shard, SBlockHeader* block);
    void Rebucket(SShard* shard, SBlockHeader* block);
    SElementHeader* TakeElement(SShard* shard, uint32_t state);
    void ReturnElement(SShard* shard, SElementHeader* header);
    void TakeRemoteFrees(SShard* shard);
    void LockAll();
    void UnlockAll();
    void* WalkFrom(uint32_t shardIndex, SBlockHeader* block, SListLink* element);
    // The calling thread's cache of this storage: created on first use, null
    // when the storage goes without caches or none can be had.
    SThreadCache* CacheOfThread();
    SThreadCache* CreateCache();
    void* Refill(SThreadCache* cache);
    // Gives the count oldest elements of the cache back to their blocks.
    // foreign: not on the cache's own thread, or that thread is ending
    // (everything goes by the remote lists).
    void GiveBack(SThreadCache* cache, uint32_t count, bool foreign);
    // Gives the threads' caches back (but for those in use at the moment).
    void TakeBackCaches();

    bool m_initialised;
    IBlockAllocator* m_blockAllocator;
    void* m_allocatorArgument;
    SBlockHeader** m_allocCountArray;  // the bucket tables of all shards, one after the other
    uint32_t m_allocCountGranularity;
    uint32_t m_wantedBuckets;
    uint32_t m_bucketCount;
    uint32_t m_blockHeaderSize;
    uint32_t m_blockElementsNumber;
    uint32_t m_elementHeaderSize;
    uint32_t m_stride;
    uint32_t m_blockSize;
    uint32_t m_shardCount;
    uint32_t m_cacheSlot;      // kCacheSlots: no caches
    uint32_t m_cacheCapacity;  // elements a thread caches at most
    uint64_t m_storageId;      // never reused, tells a thread's caches apart
    // Keeps the words above, read on every call, off the first shard's line.
    uint8_t m_padding[64];
    SShard m_shards[kMaxThreadLanes];
    // The walk's position (read and written under every shard's lock, or
    // cleared under one shard's lock when its element or block goes away).
    uint32_t m_walkShard;
    SBlockHeader* m_walkBlock;
    SListLink* m_walkElement;
    uint32_t m_badReleases;
    // The threads' caches of this storage (under the registry lock).
    SListHead m_caches;
};

uint32_t CListElementsStorageGetFreeBlockCount(CListElementsStorage& storage);
// Walk the elements in use block by block; null at the end.
void* CListElementsStorageFirstUsed(CListElementsStorage& storage);
void* CListElementsStorageNextUsed(CListElementsStorage& storage);

// Block source over the heap (tracked arrays).
class CListElementsStorageSimpleBlockAllocator : public CListElementsStorage::IBlockAllocator {
public:
    explicit CListElementsStorageSimpleBlockAllocator(uint32_t size) : m_blockSize(size > 128 ? size - 128 : 0) {}
    virtual ~CListElementsStorageSimpleBlockAllocator() {}
    uint32_t GetBlockSize() const { return m_blockSize; }
    void* AllocBlock(void* argument) override;
    void FreeBlock(void* block, void* argument) override;

private:
    uint32_t m_blockSize;
};

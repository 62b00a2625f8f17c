/*
 * Shares one CFileContext among all readers of one key. Entries live in buckets chosen by
 * BucketOf, each bucket holding a mutex and a list of entry pointers. Open either finds the entry,
 * takes a reference and waits unlocked on its event until it is ready, or builds a new one with
 * refCount 1 through the reader's CreateFileContext and leaves it not ready. CompleteOpen marks
 * that entry ready or failed and wakes the waiters; Release, and a failed CompleteOpen, drop a
 * reference, and the last drop unlinks and destroys the entry. Start must have run before Open.
 */
#include "Library/ContainerLibs/MMF/CSharedFileCache.h"

#include <cstring>
#include <endian.h>
#include <new>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF
{
struct CSharedFileCache::SBucket
{
    SBucket() : entries(sizeof(void*), MMF_TAG_FILE_CACHE, nullptr) {}
    CMutex mutex;
    CMMFList entries;
};

struct CSharedFileCache::SEntry
{
    // The creating reader's reference; node keeps the entry's list position so that removal needs
    // no search.
    int32_t refCount = 1;
    char* key = nullptr;
    uint32_t keyLength = 0;
    uint8_t ready = 0;
    uint8_t failed = 0;
    CEvent event;
    CFileContext* context = nullptr;
    SBucket* bucket = nullptr;
    MMFPosition node = nullptr;
};

CSharedFileCache::~CSharedFileCache()
{
    if (m_buckets == nullptr) return;
    for (uint32_t i = 0; i < m_bucketCount; ++i)
    {
        SBucket& bucket = m_buckets[i];
        MMFPosition position = nullptr;
        for (bool on = bucket.entries.GetFirstPosition(position); on; on = bucket.entries.GetNextPosition(position))
            DestroyEntry(static_cast<SEntry*>(bucket.entries.GetPointerAt(position)));
        // The buckets live in raw MMF_ALLOC memory built with placement new, so each is destroyed
        // by hand before the block is freed; every entry still listed is destroyed, whatever its
        // count.
        bucket.~SBucket();
    }
    MMF_FREE(m_buckets);
    m_buckets = nullptr;
}

uint32_t CSharedFileCache::Start()
{
    if (m_buckets != nullptr) return MMF_OK;
    SBucket* buckets = static_cast<SBucket*>(MMF_ALLOC(m_bucketCount * sizeof(SBucket), MMF_TAG_FILE_CACHE));
    if (buckets == nullptr) return MMF_ERROR_NO_MEMORY;
    for (uint32_t i = 0; i < m_bucketCount; ++i) new (&buckets[i]) SBucket();
    // Set before the mutexes are created, so a failing creation still leaves the buckets to the
    // destructor.
    m_buckets = buckets;
    for (uint32_t i = 0; i < m_bucketCount; ++i)
    {
        uint32_t code = m_buckets[i].mutex.Create();
        if (code != MMF_OK) return code;
    }
    return MMF_OK;
}

uint32_t CSharedFileCache::BucketOf(const char* key, uint32_t length)
{
    uint32_t sum = 0;
    uint32_t words = length / 4;
    for (uint32_t i = 0; i < words; ++i)
    {
        uint32_t word;
        memcpy(&word, key + 4 * i, sizeof(word));
        sum += le32toh(word);
    }
    for (uint32_t i = words * 4; i < length; ++i)
    {
        uint32_t byte = static_cast<uint8_t>(key[i]);
        sum += byte * byte;
    }
    // Takes bits 11 to 20 of the sum ((32 - 10) / 2 = 11). For "abcd" the sum is 0x64636261,
    // shifted 822380, giving bucket 108; a null key of length 0 lands in bucket 0.
    return (sum >> ((32 - kBucketBits) / 2)) & (kBucketCount - 1);
}

void CSharedFileCache::DestroyEntry(SEntry* entry)
{
    MMF_FREE(entry->key);
    MMF_DELETE(entry->context);
    entry->~SEntry();
    MMF_FREE(entry);
}

void CSharedFileCache::DropLocked(SEntry* entry)
{
    // The caller holds the bucket mutex.
    if (--entry->refCount > 0) return;
    entry->bucket->entries.RemoveAt(entry->node);
    DestroyEntry(entry);
}

uint32_t CSharedFileCache::Open(CFileContextsReaderInterface* reader, CFileContext** handle)
{
    *handle = nullptr;
    if (m_buckets == nullptr) return MMF_ERROR_SYNC;
    const char* key = nullptr;
    uint32_t length = 0;
    reader->GetFileContextKey(&key, &length);
    if (key == nullptr) length = 0;
    SBucket& bucket = m_buckets[BucketOf(key, length)];
    if (bucket.mutex.Lock() != MMF_OK) return MMF_ERROR_SYNC;

    MMFPosition position = nullptr;
    for (bool on = bucket.entries.GetFirstPosition(position); on; on = bucket.entries.GetNextPosition(position))
    {
        SEntry* entry = static_cast<SEntry*>(bucket.entries.GetPointerAt(position));
        if (entry->keyLength != length || memcmp(entry->key, key, length) != 0) continue;
        // Taken before unlocking so that the entry outlives the wait; the wait runs unlocked so
        // that the first reader's CompleteOpen can take the mutex.
        ++entry->refCount;
        bool ready = entry->ready != 0;
        bucket.mutex.Unlock();
        uint32_t waited = ready ? MMF_OK : entry->event.Wait();
        bucket.mutex.Lock();
        // A failed wait or a failed first reader drops the reference just taken; the last such
        // drop removes the entry.
        if (waited != MMF_OK || entry->failed)
        {
            DropLocked(entry);
            bucket.mutex.Unlock();
            return MMF_ERROR_SYNC;
        }
        bucket.mutex.Unlock();
        *handle = entry->context;
        return MMF_OK;
    }

    // The first reader of this name: a new entry, not ready.
    uint32_t code = MMF_ERROR_NO_MEMORY;
    SEntry* entry = MMF_NEW(SEntry, MMF_TAG_FILE_CACHE);
    if (entry != nullptr)
    {
        entry->bucket = &bucket;
        entry->key = static_cast<char*>(MMF_ALLOC(length + 1, MMF_TAG_FILE_CACHE));
        code = entry->key != nullptr ? entry->event.Create() : MMF_ERROR_NO_MEMORY;
        if (code == MMF_OK)
        {
            if (length != 0) memcpy(entry->key, key, length);
            entry->key[length] = '\0';
            entry->keyLength = length;
            // The context is created under the bucket mutex; the first reader parses it after Open
            // returns and before CompleteOpen.
            code = reader->CreateFileContext(&entry->context);
            if (code == MMF_OK && entry->context == nullptr) code = MMF_ERROR_NO_MEMORY;
        }
        if (code == MMF_OK && !bucket.entries.AddPointer(entry)) code = bucket.entries.GetLastError();
        if (code != MMF_OK)
        {
            DestroyEntry(entry);
            entry = nullptr;
        }
    }
    if (entry == nullptr)
    {
        bucket.mutex.Unlock();
        return code;
    }
    // AddPointer appends and the mutex is still held, so the last position is this entry's.
    bucket.entries.GetLastPosition(entry->node);
    // The back-pointer lets CompleteOpen, Release and GetReferenceCount find the entry from the
    // handle.
    entry->context->SetCacheEntry(entry);
    bucket.mutex.Unlock();
    *handle = entry->context;
    return MMF_OK;
}

void CSharedFileCache::CompleteOpen(CFileContext* handle, bool success)
{
    if (handle == nullptr) return;
    SEntry* entry = static_cast<SEntry*>(handle->GetCacheEntry());
    SBucket* bucket = entry->bucket;
    bucket->mutex.Lock();
    // Only the first call marks and signals; the waiters then read failed under the mutex.
    if (!entry->ready)
    {
        entry->ready = 1;
        entry->failed = success ? 0 : 1;
        entry->context->MarkLoaded();
        entry->event.Set();
    }
    // A failing first reader gives up its own reference at once.
    if (!success) DropLocked(entry);
    bucket->mutex.Unlock();
}

void CSharedFileCache::Release(CFileContext* handle)
{
    if (handle == nullptr) return;
    SEntry* entry = static_cast<SEntry*>(handle->GetCacheEntry());
    SBucket* bucket = entry->bucket;
    bucket->mutex.Lock();
    DropLocked(entry);
    bucket->mutex.Unlock();
}

uint32_t CSharedFileCache::GetReferenceCount(CFileContext* handle)
{
    SEntry* entry = static_cast<SEntry*>(handle->GetCacheEntry());
    entry->bucket->mutex.Lock();
    uint32_t count = static_cast<uint32_t>(entry->refCount);
    entry->bucket->mutex.Unlock();
    return count;
}

uint32_t CSharedFileCache::GetEntryCount()
{
    uint32_t count = 0;
    if (m_buckets == nullptr) return 0;
    // The buckets are locked one at a time, so the total is no single snapshot.
    for (uint32_t i = 0; i < m_bucketCount; ++i)
    {
        m_buckets[i].mutex.Lock();
        count += m_buckets[i].entries.GetCount();
        m_buckets[i].mutex.Unlock();
    }
    return count;
}
} // namespace MMF

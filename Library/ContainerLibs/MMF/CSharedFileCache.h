#pragma once

// One parsed context per file name, shared between the readers of that file:
// the first reader parses (and calls CompleteOpen), the others wait for it
// and then use the same context; the last Release destroys it. 1024 buckets,
// each with its own mutex; a thread never holds a bucket mutex while it waits
// for an entry or while the first reader parses.
//
// A reader holds one reference from a successful Open until its Release (or
// its failed CompleteOpen).

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"

namespace MMF
{
// What the cache asks of a reader.
class CFileContextsReaderInterface
{
public:
    // The file name bytes that key the cache, without the terminating zero.
    virtual void GetFileContextKey(const char** key, uint32_t* length) = 0;
    // A fresh, unparsed context: 0, or a code (the context is then null).
    virtual uint32_t CreateFileContext(CFileContext** context) = 0;

protected:
    ~CFileContextsReaderInterface() = default;
};

class CSharedFileCache
{
public:
    static const uint32_t kBucketCount = 1024;
    static const uint32_t kBucketBits = 10;

    CSharedFileCache() = default;
    ~CSharedFileCache();
    CSharedFileCache(const CSharedFileCache&) = delete;
    CSharedFileCache& operator=(const CSharedFileCache&) = delete;

    // 0, 1 without memory, or the first failing mutex creation's code.
    uint32_t Start();
    // 0 with the shared context in *handle; 29 when the first reader of the
    // name failed; 1 or the reader's code when a new entry cannot be built.
    uint32_t Open(CFileContextsReaderInterface* reader, CFileContext** handle);
    // The first reader's end of opening; with false its reference goes too.
    void CompleteOpen(CFileContext* handle, bool success);
    void Release(CFileContext* handle);

    // The bucket of a key (the middle bits of its word sum).
    static uint32_t BucketOf(const char* key, uint32_t length);
    // Entries alive in all buckets, and the readers holding one entry.
    uint32_t GetEntryCount();
    uint32_t GetReferenceCount(CFileContext* handle);

private:
    struct SBucket;
    struct SEntry;
    // Drops one reference under the bucket's lock; the last one removes it.
    void DropLocked(SEntry* entry);
    void DestroyEntry(SEntry* entry);

    uint32_t m_bucketCount = kBucketCount;
    uint32_t m_bucketBits = kBucketBits;
    SBucket* m_buckets = nullptr;
};
} // namespace MMF

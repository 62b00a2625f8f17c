#pragma once
// CPrebuffer: the most recent stretch of a live source's media chunks, in
// arrival order, bounded by a duration in ms. A producer fills it as chunks
// arrive; a new consumer receives a copy (CopyTo) that begins with the newest
// decoder configuration buffered, in which each track starts at its first
// key frame, and drains it oldest first (PopFront).
//
// Buffered records come from the chunk-record allocator and each holds its
// own reference on the chunk's data, which is shared, never copied. The
// prebuffer holds one reference on the stream table it was built for.

#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CStreamInfo;
class IMediaContentInfo;

// The content interface of a stream table, or null.
IMediaContentInfo* ContentInfoOf(CStreamInfo* info);

class CPrebuffer {
public:
    static const uint64_t kMaxGapMs = 1500;

    // Enabled only when the stream table reports at least one stream.
    CPrebuffer(IMediaChunkAllocator* allocator, CStreamInfo* streamInfo, uint64_t maxDurationMs);
    ~CPrebuffer();
    CPrebuffer(const CPrebuffer&) = delete;
    CPrebuffer& operator=(const CPrebuffer&) = delete;

    bool IsEnabled() const { return m_enabled; }
    // Inserts a copy when enabled; 0.
    int Add(const SMediaChunk& chunk);
    void Insert(const SMediaChunk& chunk);
    // Copies the buffered chunks into target, from the key frame that opened
    // the newest decoder configuration (SMediaChunk::kFlagNewConfig) when
    // one is buffered, each track from its first key frame on; -1 when this
    // prebuffer is disabled, else 0.
    int CopyTo(CPrebuffer& target);
    // The oldest record, now owned by the caller with its data reference; null
    // when disabled or empty.
    SMediaChunk* PopFront();
    // The oldest record, still owned by the prebuffer; null when empty.
    const SMediaChunk* PeekFront();
    // A new bound; the oldest records beyond it are dropped.
    void SetMaxDuration(uint64_t maxDurationMs);
    void ReleaseAll();
    uint32_t GetCount();
    uint64_t GetMaxDuration();
    uint64_t GetDuration();
    IMediaChunkAllocator* GetAllocator() const { return m_allocator; }

private:
    void Lock() { PalMutexLock(m_mutex, PAL_WAIT_FOREVER); }
    void Unlock() { PalMutexUnlock(m_mutex); }
    void DropOldest();
    SListLink* NewestConfigStart() const;
    void Clear();

    bool m_enabled;
    IMediaChunkAllocator* m_allocator;
    CStreamInfo* m_streamInfo;
    uint64_t m_maxDurationMs;
    uint32_t m_streamCount;
    bool m_hasVideo;
    uint8_t* m_trackStarted;
    uint64_t m_durationMs;
    uint32_t m_count;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    SListHead m_records;
};

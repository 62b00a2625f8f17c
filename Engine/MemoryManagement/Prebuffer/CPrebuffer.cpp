/*
 * Holds copies of media chunks in an intrusive list bounded by a total duration; each record comes
 * from the chunk allocator and holds its own reference on the chunk buffer. Insert gives the
 * previous newest record its decode-time gap as a duration, then drops the oldest records while
 * the total exceeds the bound. CopyTo replays records into another prebuffer from a decodable
 * start, and PopFront hands records out oldest first. DropOldest, Clear and NewestConfigStart
 * expect the caller to hold the mutex.
 */
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

IMediaContentInfo* ContentInfoOf(CStreamInfo* info)
{
    // Null when the cast fails; otherwise whatever QueryInterface(1) answers.
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    return table != nullptr ? table->QueryInterface(1) : nullptr;
}

CPrebuffer::CPrebuffer(IMediaChunkAllocator* allocator, CStreamInfo* streamInfo, uint64_t maxDurationMs)
    : m_enabled(false),
      m_allocator(allocator),
      m_streamInfo(streamInfo),
      m_maxDurationMs(maxDurationMs),
      m_streamCount(0),
      m_hasVideo(false),
      m_trackStarted(nullptr),
      m_durationMs(0),
      m_count(0),
      m_mutex(nullptr)
{
    ListHeadInit(&m_records);
    if (m_streamInfo == nullptr)
        return;
    // The reference is taken before the checks below, so even a disabled prebuffer holds it and
    // the destructor releases it.
    m_streamInfo->AddRef();
    IMediaContentInfo* info = ContentInfoOf(m_streamInfo);
    if (info == nullptr || info->GetStreamsNumber() == 0)
        return;
    m_streamCount = info->GetStreamsNumber();
    for (uint32_t i = 0; i < m_streamCount; i++)
        if (info->GetStreamType(i) == MEDIA_TYPE_VIDEO)
            m_hasVideo = true;
    // One flag byte per stream, used as scratch by CopyTo; if this allocation fails, the prebuffer
    // stays disabled and has no mutex.
    m_trackStarted = static_cast<uint8_t*>(TrackedNewArrayNothrow(m_streamCount, TAVO_HERE));
    if (m_trackStarted == nullptr)
        return;
    memset(m_trackStarted, 0, m_streamCount);
    m_mutex = PalMutexCreate(&m_mutexStorage, "CPrebufferMutex");
    m_enabled = true;
}

CPrebuffer::~CPrebuffer()
{
    if (m_enabled)
        ReleaseAll();
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
    if (m_trackStarted != nullptr)
        TrackedDeleteArray(m_trackStarted, TAVO_HERE);
}

int CPrebuffer::Add(const SMediaChunk& chunk)
{
    if (m_enabled)
        Insert(chunk);
    return 0;
}

// Removes the head record and subtracts its duration from the total. The subtraction is clamped at
// zero so the unsigned total cannot wrap. The record goes back to the allocator; an empty list is
// left as it is.
void CPrebuffer::DropOldest()
{
    SListLink* head = m_records.m_first;
    if (head == nullptr)
        return;
    SMediaChunk* oldest = static_cast<SMediaChunk*>(head->m_data);
    uint64_t duration = static_cast<uint64_t>(oldest->m_durationMs);
    m_durationMs = duration > m_durationMs ? 0 : m_durationMs - duration;
    ListUnlink(head, &m_records);
    m_count--;
    ReleaseMediaChunk(oldest, m_allocator);
}

void CPrebuffer::Clear()
{
    while (m_records.m_first != nullptr)
        DropOldest();
    m_count = 0;
    m_durationMs = 0;
}

void CPrebuffer::Insert(const SMediaChunk& chunk)
{
    if (!m_enabled)
        return;
    Lock();
    // Chunks arrive in decoding order: their decode times measure how much
    // of the source the prebuffer holds. Presentation times jump forward and
    // back around every reordered picture and would count each such jump
    // again, so that a stream with B-frames kept a fraction of its length.
    if (m_records.m_last != nullptr) {
        SMediaChunk* newest = static_cast<SMediaChunk*>(m_records.m_last->m_data);
        // Only a decode time that does not go back, and lies within kMaxGapMs of the newest
        // record, extends the total. Example: newest at 1000 ms and new at 1040 ms give the newest
        // record 40 ms and grow the total by 40; a gap of 2000 ms, or a new time of 990 ms, adds
        // nothing.
        if (chunk.m_decodeTimeMs >= newest->m_decodeTimeMs) {
            uint64_t gap = static_cast<uint64_t>(chunk.m_decodeTimeMs - newest->m_decodeTimeMs);
            if (gap <= kMaxGapMs) {
                newest->m_durationMs = static_cast<int64_t>(gap);
                m_durationMs += gap;
            }
        }
    }
    SMediaChunk* record = m_allocator != nullptr ? m_allocator->AllocMediaChunk() : nullptr;
    if (record != nullptr) {
        *record = chunk;
        record->m_buffer.AddRef();
        // The newest record has no measured duration until the next chunk arrives.
        record->m_durationMs = 0;
        ListPushBack(&record->m_link, &m_records, record);
        m_count++;
        while (m_durationMs > m_maxDurationMs)
            DropOldest();
    } else {
        // The record storage is exhausted: start over.
        Clear();
    }
    Unlock();
}

// A new consumer is described by the stream's newest decoder configuration:
// what was buffered before the key frame that opened it belongs to an older
// one, which that description would misdescribe. The copy starts at that key
// frame, or at the oldest record when the buffer holds no change.
SListLink* CPrebuffer::NewestConfigStart() const
{
    for (SListLink* link = m_records.m_last; link != nullptr; link = link->m_previous) {
        const SMediaChunk* chunk = static_cast<const SMediaChunk*>(link->m_data);
        if (chunk->m_kind == MEDIA_CHUNK_VIDEO && (chunk->m_flags & SMediaChunk::kFlagNewConfig) != 0 &&
            (chunk->m_flags & SMediaChunk::kFlagKeyFrame) != 0)
            return link;
    }
    return m_records.m_first;
}

int CPrebuffer::CopyTo(CPrebuffer& target)
{
    if (!m_enabled)
        return -1;
    Lock();
    // The flags are reset under the lock, so each call starts with every track unstarted.
    memset(m_trackStarted, 0, m_streamCount);
    bool anyStarted = false;
    for (SListLink* link = NewestConfigStart(); link != nullptr; link = link->m_next) {
        const SMediaChunk* chunk = static_cast<const SMediaChunk*>(link->m_data);
        // Example with one video track and records A1 audio, V1 P-frame, V2 key frame, A2 audio:
        // A1 is skipped because no track has started, and V1 because it is not a key frame; V2 and
        // A2 are copied. Video chunks whose track index is beyond the stream count skip the
        // key-frame check.
        if (chunk->m_kind == MEDIA_CHUNK_VIDEO && chunk->m_trackIndex < m_streamCount &&
            m_trackStarted[chunk->m_trackIndex] == 0) {
            if ((chunk->m_flags & SMediaChunk::kFlagKeyFrame) == 0)
                continue;
            m_trackStarted[chunk->m_trackIndex] = 1;
            anyStarted = true;
        } else if (chunk->m_kind != MEDIA_CHUNK_VIDEO && m_hasVideo && !anyStarted) {
            continue;
        }
        if (target.IsEnabled())
            target.Insert(*chunk);
    }
    Unlock();
    return 0;
}

SMediaChunk* CPrebuffer::PopFront()
{
    if (!m_enabled)
        return nullptr;
    Lock();
    SMediaChunk* chunk = nullptr;
    SListLink* head = m_records.m_first;
    // Unlike DropOldest, this does not release the record: its duration leaves the total, and the
    // record passes to the caller with its buffer reference.
    if (head != nullptr) {
        chunk = static_cast<SMediaChunk*>(head->m_data);
        uint64_t duration = static_cast<uint64_t>(chunk->m_durationMs);
        m_durationMs = duration > m_durationMs ? 0 : m_durationMs - duration;
        ListUnlink(head, &m_records);
        m_count--;
    }
    Unlock();
    return chunk;
}

const SMediaChunk* CPrebuffer::PeekFront()
{
    if (!m_enabled)
        return nullptr;
    Lock();
    const SListLink* head = m_records.m_first;
    const SMediaChunk* chunk = head != nullptr ? static_cast<const SMediaChunk*>(head->m_data) : nullptr;
    Unlock();
    return chunk;
}

void CPrebuffer::SetMaxDuration(uint64_t maxDurationMs)
{
    if (!m_enabled) {
        m_maxDurationMs = maxDurationMs;
        return;
    }
    Lock();
    m_maxDurationMs = maxDurationMs;
    while (m_durationMs > m_maxDurationMs)
        DropOldest();
    Unlock();
}

void CPrebuffer::ReleaseAll()
{
    if (!m_enabled)
        return;
    Lock();
    Clear();
    Unlock();
}

uint32_t CPrebuffer::GetCount()
{
    if (m_mutex == nullptr)
        return m_count;
    Lock();
    uint32_t count = m_count;
    Unlock();
    return count;
}

uint64_t CPrebuffer::GetMaxDuration()
{
    return m_maxDurationMs;
}

uint64_t CPrebuffer::GetDuration()
{
    if (m_mutex == nullptr)
        return m_durationMs;
    Lock();
    uint64_t duration = m_durationMs;
    Unlock();
    return duration;
}

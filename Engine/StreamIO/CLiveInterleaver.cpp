#include "Engine/StreamIO/CLiveInterleaver.h"

#include <limits>

#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"

namespace {

const int64_t kNoTime = std::numeric_limits<int64_t>::min();
const int64_t kEndTime = std::numeric_limits<int64_t>::max();

bool IsMedia(const SMediaChunk& chunk)
{
    return (chunk.m_kind == MEDIA_CHUNK_VIDEO || chunk.m_kind == MEDIA_CHUNK_AUDIO) &&
           chunk.m_trackIndex < MEDIA_CONTENT_INFO_MAX_STREAMS;
}

}  // namespace

CLiveInterleaver::CLiveInterleaver(IMediaChunkAllocator* allocator)
    : m_allocator(allocator),
      m_head(0),
      m_started(false),
      m_firstMs(0),
      m_newestMs(0),
      m_lastMediaMs(kNoTime),
      m_endsHeld(0)
{
    for (STrack& track : m_tracks) {
        track.waited = false;
        track.seen = false;
        track.latestMs = 0;
    }
}

CLiveInterleaver::~CLiveInterleaver()
{
    ReleaseAll();
}

void CLiveInterleaver::Expect(uint32_t track)
{
    if (track < MEDIA_CONTENT_INFO_MAX_STREAMS)
        m_tracks[track].waited = true;
}

void CLiveInterleaver::Push(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return;
    int64_t key;
    if (IsMedia(*chunk)) {
        key = chunk->m_decodeTimeMs;
        STrack& track = m_tracks[chunk->m_trackIndex];
        track.waited = true;
        if (!track.seen || key > track.latestMs)
            track.latestMs = key;
        track.seen = true;
        if (!m_started) {
            m_started = true;
            m_firstMs = key;
            m_newestMs = key;
        } else if (key > m_newestMs) {
            m_newestMs = key;
        }
        m_lastMediaMs = key;
    } else if (chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE) {
        key = kEndTime;
        m_endsHeld++;
    } else {
        key = m_lastMediaMs;
    }
    // Nearly always at the end: a chunk goes before the held ones that are
    // later than it, and after those of its own time.
    if (m_head == m_held.size()) {
        m_held.clear();
        m_head = 0;
    }
    size_t at = m_held.size();
    while (at > m_head && m_held[at - 1].key > key)
        at--;
    m_held.insert(m_held.begin() + static_cast<std::ptrdiff_t>(at), SEntry{chunk, key});
}

bool CLiveInterleaver::Ready(int64_t key) const
{
    if (key == kNoTime || !m_started)
        return true;
    for (const STrack& track : m_tracks) {
        if (!track.waited || (track.seen && track.latestMs >= key))
            continue;
        // Far behind (stopped, never came, a clock of its own): not waited for.
        const int64_t reached = track.seen ? track.latestMs : m_firstMs;
        if (m_newestMs - reached > kMaxLagMs)
            continue;
        return false;
    }
    return true;
}

SMediaChunk* CLiveInterleaver::Pop()
{
    SMediaChunk* chunk = m_held[m_head].chunk;
    if (m_held[m_head].key == kEndTime)
        m_endsHeld--;
    m_head++;
    // Taken ones are dropped from the front now and then, not one by one.
    if (m_head == m_held.size()) {
        m_held.clear();
        m_head = 0;
    } else if (m_head >= 64 && m_head * 2 >= m_held.size()) {
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    return chunk;
}

SMediaChunk* CLiveInterleaver::Next()
{
    if (m_head == m_held.size())
        return nullptr;
    if (m_endsHeld > 0 || HeldCount() > kMaxHeld || Ready(m_held[m_head].key))
        return Pop();
    return nullptr;
}

SMediaChunk* CLiveInterleaver::Flush()
{
    return m_head == m_held.size() ? nullptr : Pop();
}

void CLiveInterleaver::ReleaseAll()
{
    IMediaChunkAllocator* allocator = m_allocator != nullptr ? m_allocator : GetMediaChunkAllocator();
    for (SMediaChunk* chunk = Flush(); chunk != nullptr; chunk = Flush())
        ReleaseMediaChunk(chunk, allocator);
}

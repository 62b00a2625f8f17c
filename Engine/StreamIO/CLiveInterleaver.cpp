/*
 * Orders the chunks of a live source by decode time across its audio and video tracks before they
 * go out. Push gives each chunk a key and inserts it into a sorted power-of-two ring. Per-track
 * state (newest time, frame length, trust count) decides in Ready whether the front chunk may
 * leave. Next releases the front chunk when Ready allows it, or when an end marker, the byte limit
 * or the hold time forces it. Chunks that must go out at once wait on the m_outgoing list, which
 * Next and FlushOne drain before the ring.
 */
#include "Engine/StreamIO/CLiveInterleaver.h"

#include <limits>

#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

const int64_t kNoTime = std::numeric_limits<int64_t>::min();
const int64_t kEndTime = std::numeric_limits<int64_t>::max();
// Records of the first storage; it doubles from there up to kMaxHeld.
const size_t kFirstCapacity = 64;

// At and Pop wrap indices with a mask, so capacity must stay a power of two; doubling from 64
// reaches 4096 exactly.
static_assert((CLiveInterleaver::kMaxHeld & (CLiveInterleaver::kMaxHeld - 1)) == 0 &&
                  CLiveInterleaver::kMaxHeld >= kFirstCapacity,
              "the storage doubles from kFirstCapacity to exactly kMaxHeld");

bool IsMedia(const SMediaChunk& chunk)
{
    return (chunk.m_kind == MEDIA_CHUNK_VIDEO || chunk.m_kind == MEDIA_CHUNK_AUDIO) &&
           chunk.m_trackIndex < MEDIA_CONTENT_INFO_MAX_STREAMS;
}

}  // namespace

CLiveInterleaver::CLiveInterleaver(IMediaChunkAllocator* allocator)
    : m_allocator(allocator),
      m_ring(nullptr),
      m_capacity(0),
      m_head(0),
      m_count(0),
      m_bytes(0),
      m_outgoingCount(0),
      m_started(false),
      m_firstMs(0),
      m_newestMs(0),
      m_lastMediaMs(kNoTime),
      m_endsHeld(0),
      m_arrived(false),
      m_lastArrivalMs(0),
      m_clockMs(0)
{
    for (STrack& track : m_tracks) {
        track.waited = false;
        track.seen = false;
        track.latestMs = 0;
        track.frameMs = 0;
        track.kept = 0;
    }
    ListHeadInit(&m_outgoing);
}

CLiveInterleaver::~CLiveInterleaver()
{
    ReleaseAll();
    TrackedDeleteArray(m_ring, TAVO_HERE);
}

void CLiveInterleaver::Expect(uint32_t track, int64_t frameMs)
{
    if (track >= MEDIA_CONTENT_INFO_MAX_STREAMS)
        return;
    m_tracks[track].waited = true;
    // A length at or below the 4 ms margin is treated as no fixed length, since it would promise
    // nothing beyond the newest time.
    m_tracks[track].frameMs = frameMs > kFrameMarginMs ? frameMs : 0;
}

size_t CLiveInterleaver::HeldCount() const
{
    return m_count + m_outgoingCount;
}

void CLiveInterleaver::Arrive(uint64_t nowMs)
{
    m_clockMs = ClockAt(nowMs);
    m_lastArrivalMs = nowMs;
    m_arrived = true;
}

uint64_t CLiveInterleaver::ClockAt(uint64_t nowMs) const
{
    if (!m_arrived)
        return 0;
    const uint64_t gap = nowMs > m_lastArrivalMs ? nowMs - m_lastArrivalMs : 0;
    // Example: clock 3000 at the last arrival at 5000, asked at 9000: the 4000 ms gap counts as
    // 1000, giving 4000.
    return m_clockMs + (gap < kMaxPauseMs ? gap : kMaxPauseMs);
}

void CLiveInterleaver::Push(SMediaChunk* chunk, uint64_t nowMs)
{
    if (chunk == nullptr)
        return;
    Arrive(nowMs);
    // Data-channel messages bypass ordering and count as held until taken.
    if (chunk->m_kind == MEDIA_CHUNK_DATA_CHANNEL) {
        ListPushBack(&chunk->m_link, &m_outgoing, chunk);
        m_outgoingCount++;
        return;
    }
    int64_t key;
    if (IsMedia(*chunk)) {
        key = chunk->m_decodeTimeMs;
        STrack& track = m_tracks[chunk->m_trackIndex];
        track.waited = true;
        // Example: latestMs 1000 and frameMs 21 need the next frame at or after 1017 to add to
        // `kept`; an earlier one resets it to 0.
        if (track.frameMs > 0 && track.seen) {
            // Chunks up to latestMs + frameMs - kFrameMarginMs may have gone
            // out already: a frame earlier than that breaks the trust.
            if (key >= track.latestMs + track.frameMs - kFrameMarginMs)
                track.kept += track.kept < kTrustFrames ? 1u : 0u;
            else
                track.kept = 0;
        }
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
        // Other chunks take the key of the last media chunk. Before any media this is kNoTime,
        // which sorts ahead of every held key, and Ready lets it out at once.
        key = m_lastMediaMs;
    }
    Insert(chunk, key);
}

bool CLiveInterleaver::Grow()
{
    // Returns false past kMaxHeld or when allocation fails, leaving the old ring in use. The old
    // ring is copied in order before it is freed, so the new head is 0.
    const size_t capacity = m_capacity == 0 ? kFirstCapacity : m_capacity * 2;
    if (capacity > kMaxHeld)
        return false;
    SEntry* ring = static_cast<SEntry*>(TrackedNewArrayNothrow(capacity * sizeof(SEntry), TAVO_HERE));
    if (ring == nullptr)
        return false;
    for (size_t i = 0; i < m_count; i++)
        ring[i] = At(i);
    TrackedDeleteArray(m_ring, TAVO_HERE);
    m_ring = ring;
    m_capacity = capacity;
    m_head = 0;
    return true;
}

void CLiveInterleaver::Insert(SMediaChunk* chunk, int64_t key)
{
    // When the ring cannot grow, the earliest held chunk moves to m_outgoing so that the new one
    // fits, and the rest keep their order.
    if (m_count == m_capacity && !Grow()) {
        if (m_count == 0) {
            // Nowhere to hold it: it goes out rather than being lost.
            ListPushBack(&chunk->m_link, &m_outgoing, chunk);
            m_outgoingCount++;
            return;
        }
        // Full: the earliest held goes out to make room.
        SMediaChunk* earliest = Pop();
        ListPushBack(&earliest->m_link, &m_outgoing, earliest);
        m_outgoingCount++;
    }
    // Nearly always at the end: a chunk goes before the held ones that are
    // later than it, and after those of its own time.
    size_t at = m_count;
    // Stops at the first key not greater than the new one, so chunks with equal keys stay in
    // arrival order.
    while (at > 0 && At(at - 1).key > key)
        at--;
    for (size_t i = m_count; i > at; i--)
        At(i) = At(i - 1);
    // Everything behind it arrived before it.
    const uint64_t since = at < m_count ? At(at + 1).since : m_clockMs;
    // Example: held entries with since 100 and 300; a late chunk inserted between them takes 300
    // from the one behind it, while the front entry still holds 100, the earliest arrival.
    At(at) = SEntry{chunk, key, since};
    m_count++;
    m_bytes += chunk->m_buffer.m_size;
}

bool CLiveInterleaver::Ready(int64_t key) const
{
    if (key == kNoTime || !m_started)
        return true;
    for (const STrack& track : m_tracks) {
        // Skips tracks that are not waited for and tracks that have already reached this key.
        if (!track.waited || (track.seen && track.latestMs >= key))
            continue;
        // Its next frame comes no earlier than this.
        if (track.seen && track.frameMs > 0 && track.kept >= kTrustFrames &&
            track.latestMs + track.frameMs - kFrameMarginMs >= key)
            continue;
        // Far behind (stopped, never came, a clock of its own): not waited for.
        const int64_t reached = track.seen ? track.latestMs : m_firstMs;
        // Example: with a newest time of 5000, a track stuck at 2900 lags by 2100 > 2000 and is no
        // longer waited for.
        if (m_newestMs - reached > kMaxLagMs)
            continue;
        return false;
    }
    return true;
}

SMediaChunk* CLiveInterleaver::Pop()
{
    SEntry& front = At(0);
    SMediaChunk* chunk = front.chunk;
    if (front.key == kEndTime)
        m_endsHeld--;
    m_bytes -= chunk->m_buffer.m_size;
    // Masking wraps the head because capacity is a power of two.
    m_head = (m_head + 1) & (m_capacity - 1);
    m_count--;
    return chunk;
}

SMediaChunk* CLiveInterleaver::Next(uint64_t nowMs)
{
    if (m_outgoing.m_first != nullptr)
        return FlushOne();
    if (m_count == 0)
        return nullptr;
    const SEntry& front = At(0);
    // Any held end marker drains the ring up to and including it. The byte limit and the holding
    // clock release the front chunk regardless of the tracks.
    if (m_endsHeld > 0 || Ready(front.key) || m_bytes > kMaxHeldBytes || ClockAt(nowMs) - front.since > kMaxHoldMs)
        return Pop();
    return nullptr;
}

SMediaChunk* CLiveInterleaver::FlushOne()
{
    if (m_outgoing.m_first != nullptr) {
        SListLink* node = m_outgoing.m_first;
        ListUnlink(node, &m_outgoing);
        m_outgoingCount--;
        return static_cast<SMediaChunk*>(node->m_data);
    }
    return m_count == 0 ? nullptr : Pop();
}

void CLiveInterleaver::ReleaseAll()
{
    IMediaChunkAllocator* allocator = m_allocator != nullptr ? m_allocator : GetMediaChunkAllocator();
    // FlushOne empties m_outgoing first and then pops the ring in key order until nothing is held.
    for (SMediaChunk* chunk = FlushOne(); chunk != nullptr; chunk = FlushOne())
        ReleaseMediaChunk(chunk, allocator);
}

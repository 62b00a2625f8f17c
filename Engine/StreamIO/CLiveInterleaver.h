#pragma once
// CLiveInterleaver: hands a live source's chunks out in decode-time order
// across its tracks, whatever order they arrive in.
//
// Many encoders send each track's frames as they leave its encoder, so one
// track's times run some tens or hundreds of milliseconds behind the
// other's in the order they arrive. Every output of the stream needs them
// in time order (a DASH segment is cut across tracks, a recording refuses a
// chunk earlier than the one before, a player that joins starts its clock
// at its first chunk). A chunk waits until every other audio and video
// track has come as far as its time, so a source whose tracks arrive in
// step comes out in the order it arrived, each chunk waiting for the other
// track's next frame, and one whose tracks arrive out of step is delayed by
// the lag alone.
//
// An audio track whose frames have a fixed length (AAC) cannot bring a
// chunk earlier than its newest time plus one frame: a chunk up to there,
// less kFrameMarginMs for rounding and a publisher's jitter, does not wait
// for it, so the pictures of a publisher that sends in order go out as they
// come. The track is trusted with that once it has kept to it for
// kTrustFrames frames in a row; a frame that comes earlier than promised
// withdraws the trust until it has kept to it as long again. Video has no
// such bound (a variable frame rate): what is ahead of it waits for its next
// picture.
//
// A track whose newest time is more than kMaxLagMs behind the newest time of
// the stream (a track that stopped, one announced that never came, a clock
// far off the other's) is not waited for while it is that far behind. Its
// chunks then come out as they arrive.
//
// What is held is bounded whatever the times say (a track that never comes
// while the other's times stand still): past kMaxHeld chunks, kMaxHeldBytes
// bytes, or once the chunk held longest has waited kMaxHoldMs of the
// caller's monotonic clock, the earliest held chunk by time goes out, and
// the rest keep their order. A pause in what arrives counts for kMaxPauseMs at most,
// so that a publisher's backlog after a stall still finds the chunks that
// waited for it.
//
// Chunks that are not audio or video keep their place right after the
// media chunk that arrived before them (data tracks, metadata); a message
// for the host alone (data channel), which no output orders by time, goes
// out at once. An end-of-range marker lets everything before it out.
//
// Held chunk records are owned by the interleaver; Next and FlushOne hand
// one to the caller, the destructor gives back what is still held. Its
// storage grows (tracked, up to kMaxHeld records) to the stream's lag and
// stays: holding allocates nothing per chunk. Used by the source's worker
// alone.
#include <cstddef>
#include <cstdint>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

struct SMediaChunk;
class IMediaChunkAllocator;

class CLiveInterleaver {
public:
    // The longest lag a track is waited for, in ms of media time.
    static constexpr int64_t kMaxLagMs = 2000;
    // The longest a chunk is held, in ms of the caller's clock: twice the
    // longest lag, so a publisher whose tracks are kMaxLagMs apart never
    // meets it.
    static constexpr uint64_t kMaxHoldMs = 2 * kMaxLagMs;
    // What a pause with nothing arriving adds to the time held, at most.
    static constexpr uint64_t kMaxPauseMs = 1000;
    // Bytes held (the chunks' data) past which the earliest goes out:
    // kMaxLagMs of a 32 Mbit/s stream.
    static constexpr size_t kMaxHeldBytes = 8u << 20;
    // Chunks held at most (a flood of small chunks): the earliest goes out
    // to make room for one more.
    static constexpr size_t kMaxHeld = 4096;
    // What a fixed-length audio frame may come early by: millisecond
    // rounding and a publisher's jitter.
    static constexpr int64_t kFrameMarginMs = 4;
    // Frames a fixed-length audio track keeps to its length before chunks
    // stop waiting for its next one.
    static constexpr uint32_t kTrustFrames = 32;

    // Held records go back to allocator (null: the process's record source).
    explicit CLiveInterleaver(IMediaChunkAllocator* allocator = nullptr);
    ~CLiveInterleaver();
    CLiveInterleaver(const CLiveInterleaver&) = delete;
    CLiveInterleaver& operator=(const CLiveInterleaver&) = delete;

    // An audio or video track of the stream: waited for from the stream's
    // first chunk on, before its own first chunk comes. frameMs: the length
    // of each of its frames in whole ms (rounded down), 0 when they have no
    // fixed length.
    void Expect(uint32_t track, int64_t frameMs = 0);
    // Takes the chunk, its times already on the source's timeline; nowMs:
    // the caller's monotonic clock.
    void Push(SMediaChunk* chunk, uint64_t nowMs);
    // The next chunk that may go out, now the caller's; null when none may.
    SMediaChunk* Next(uint64_t nowMs);
    // The next held chunk whatever the tracks do (the stream ends); null
    // when none is held.
    SMediaChunk* FlushOne();
    size_t HeldCount() const;
    size_t HeldBytes() const { return m_bytes; }
    // Gives back every held chunk.
    void ReleaseAll();

private:
    struct STrack {
        bool waited;      // audio or video: the others wait for it
        bool seen;
        int64_t latestMs;  // its newest decode time
        int64_t frameMs;   // its fixed frame length, 0 none
        uint32_t kept;     // frames in a row that kept to frameMs
    };
    struct SEntry {
        SMediaChunk* chunk;
        int64_t key;      // the time it is ordered by
        uint64_t since;   // arrival of the earliest arrived from here on (m_clockMs)
    };

    void Arrive(uint64_t nowMs);
    uint64_t ClockAt(uint64_t nowMs) const;
    bool Ready(int64_t key) const;
    bool Grow();
    void Insert(SMediaChunk* chunk, int64_t key);
    SEntry& At(size_t index) { return m_ring[(m_head + index) & (m_capacity - 1)]; }
    SMediaChunk* Pop();

    IMediaChunkAllocator* m_allocator;
    STrack m_tracks[MEDIA_CONTENT_INFO_MAX_STREAMS];
    // Held chunks, by key, in arrival order at equal keys: a ring of
    // m_capacity records (a power of two) from m_head on.
    SEntry* m_ring;
    size_t m_capacity;
    size_t m_head;
    size_t m_count;
    size_t m_bytes;
    // Chunks that go out before any held one (messages for the host, the
    // earliest held one when the records are full, a chunk there is no room
    // for), in order, chained through their list node.
    SListHead m_outgoing;
    size_t m_outgoingCount;
    bool m_started;
    int64_t m_firstMs;       // the stream's first media time
    int64_t m_newestMs;      // the newest media time of any track
    int64_t m_lastMediaMs;   // the time of the media chunk that came last
    uint32_t m_endsHeld;     // end-of-range markers held
    // The time chunks are held by: the caller's clock with each pause in
    // arrivals counted as kMaxPauseMs at most.
    bool m_arrived;
    uint64_t m_lastArrivalMs;  // the caller's clock at the last arrival
    uint64_t m_clockMs;        // the holding clock at the last arrival
};

#pragma once
// CLiveInterleaver: hands a live source's chunks out in decode-time order
// across its tracks, whatever order they arrive in.
//
// Many encoders send each track's frames as they leave its encoder, so one
// track's times run some tens or hundreds of milliseconds behind the
// other's in the order they arrive. Every output of the stream needs them
// in time order (a DASH segment is cut across tracks, a recording refuses a
// chunk earlier than the one before, a player that joins starts its clock
// at its first chunk). A chunk waits until every audio and video track has
// come as far as its time; so a source whose tracks arrive in step goes
// through unchanged, the same chunks in the same order, and one whose
// tracks arrive out of step is delayed by the lag alone.
//
// A track whose newest time is more than kMaxLagMs behind the newest time of
// the stream (a track that stopped, one announced that never came, a clock
// far off the other's) is not waited for while it is that far behind: no
// chunk waits for more than kMaxLagMs of the stream's media time, and what
// is held stays bounded. Its chunks then come out as they arrive.
//
// Chunks that are not audio or video (data tracks, metadata, messages) keep
// their place right after the media chunk that arrived before them. An
// end-of-range marker lets everything before it out.
//
// Held chunk records are owned by the interleaver; Next and Flush hand one
// to the caller, the destructor gives back what is still held. Used by the
// source's worker alone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Library/MediaContentInfo/CStreamInfo.h"

struct SMediaChunk;
class IMediaChunkAllocator;

class CLiveInterleaver {
public:
    // The longest lag a track is waited for, in ms of media time.
    static constexpr int64_t kMaxLagMs = 2000;
    // Chunks held at most; past it the earliest goes out whatever the
    // tracks do (a flood of chunks that are not media).
    static constexpr size_t kMaxHeld = 4096;

    // Held records go back to allocator (null: the process's record source).
    explicit CLiveInterleaver(IMediaChunkAllocator* allocator = nullptr);
    ~CLiveInterleaver();
    CLiveInterleaver(const CLiveInterleaver&) = delete;
    CLiveInterleaver& operator=(const CLiveInterleaver&) = delete;

    // An audio or video track of the stream: waited for from the stream's
    // first chunk on, before its own first chunk comes.
    void Expect(uint32_t track);
    // Takes the chunk, its times already on the source's timeline.
    void Push(SMediaChunk* chunk);
    // The next chunk that may go out, now the caller's; null when none may.
    SMediaChunk* Next();
    // The next held chunk whatever the tracks do (the stream ends); null
    // when none is held.
    SMediaChunk* Flush();
    size_t HeldCount() const { return m_held.size() - m_head; }
    // Gives back every held chunk.
    void ReleaseAll();

private:
    struct STrack {
        bool waited;      // audio or video: the others wait for it
        bool seen;
        int64_t latestMs;  // its newest decode time
    };
    struct SEntry {
        SMediaChunk* chunk;
        int64_t key;  // the time it is ordered by
    };

    bool Ready(int64_t key) const;
    SMediaChunk* Pop();

    IMediaChunkAllocator* m_allocator;
    STrack m_tracks[MEDIA_CONTENT_INFO_MAX_STREAMS];
    // Held chunks from m_head on, by key, in arrival order at equal keys;
    // the vector keeps its capacity, so holding allocates nothing once it
    // has grown to the stream's lag.
    std::vector<SEntry> m_held;
    size_t m_head;
    bool m_started;
    int64_t m_firstMs;       // the stream's first media time
    int64_t m_newestMs;      // the newest media time of any track
    int64_t m_lastMediaMs;   // the time of the media chunk that came last
    uint32_t m_endsHeld;     // end-of-range markers held
};

#pragma once
// CLiveTimeline: keeps the times of one live source continuous and rising
// for all its tracks together, whatever its publisher's clock does.
//
// A publisher's clock can fall back: ffmpeg writes 31-bit RTMP times and
// restarts at 0 after 24.8 days, an encoder restarts its clock without
// reconnecting. It can also leap forward while no time passes: a camera's
// clock set from the network, an encoder whose restarted clock reads, in
// RTMP's serial-number order, as a step forward of days. Every output of
// the stream would then see times repeat from 0, or a gap of hours.
//
// The source's timeline is re-based when an audio or video track's decode
// time falls more than kFallMs below that track's last one, or when it
// leaps forward: a step of more than kLeastLeapMs that exceeds the time
// that passed on the daemon's clock since the track's last chunk by more
// than kLeapMarginMs, and that lands more than kFallMs beyond the newest
// time of every other audio or video track seen. A re-base adds one
// offset to every track's times from then on, putting the chunk one frame
// step (the track's last step) after the track's last chunk. Tracks keep
// their distance to each other, so audio and video stay in sync, and a
// chunk's composition offset (presentation minus decode time) is kept.
//
// Small steps back between tracks never meet the rule (each track is
// compared with itself). A gap forward is kept as it is: a publisher's
// pause takes its time on the daemon's clock, and a gap of one track in a
// burst after a stall (an encoder that dropped video while its link was
// congested, then sent what it held at once) catches up with the other
// tracks, where a clock leap overshoots them. With no other track seen, a
// step forward of one track is judged by the daemon's clock alone.
//
// A track whose chunks still come from the clock before the re-base (the
// other track of a publisher that crossed its wrap first) keeps the offset
// in force before it for as long as that places it near its own last chunk;
// once every track has crossed, that offset is forgotten. A track whose
// first chunk after a re-base would not rise moves the timeline on until it
// does. Data tracks take the offset; they never re-base the timeline, and a
// leap is not measured against them. A source whose clock never steps keeps
// its times bit for bit.
//
// One object per live source, used by the source's worker alone.
#include <cstdint>

#include "Library/MediaContentInfo/CStreamInfo.h"

struct SMediaChunk;

class CLiveTimeline {
public:
    // A fall back by more than this many milliseconds re-bases the timeline;
    // tracks whose times lie within it of each other are in step.
    static constexpr int64_t kFallMs = 1000;
    // A step forward of more than this is no frame step: a gap or a leap.
    static constexpr int64_t kLeastLeapMs = 1000;
    // A step forward that exceeds the daemon's own time since the track's
    // last chunk by more than this is a leap of the clock, not a pause
    // (when it also overshoots the other tracks).
    static constexpr int64_t kLeapMarginMs = 5000;

    // What a re-base did, for the source's log line.
    struct SRebase {
        uint32_t track;
        bool leapt;      // a leap forward, not a fall back
        int64_t lastMs;  // the track's last decode time
        int64_t fromMs;  // the chunk's decode time before the re-base (above lastMs for a leap)
        int64_t newMs;   // its decode time on the re-based timeline
    };

    CLiveTimeline();

    // Moves the chunk's times onto the source's timeline; nowMs is when it
    // arrived on the daemon's monotonic clock. True when the timeline was
    // re-based for it (rebase, when given, says how).
    bool Place(SMediaChunk& chunk, uint32_t nowMs, SRebase* rebase);

    // Places the chunk as it arrives now and logs a re-base to the error log
    // for source fd.
    void PlaceAndLog(SMediaChunk& chunk, long long fd);
    // The same with the daemon's monotonic clock as the caller read it.
    void PlaceAndLog(SMediaChunk& chunk, uint32_t nowMs, long long fd);

private:
    struct STrack {
        bool seen;
        int64_t lastMs;  // last decode time on the timeline
        int64_t stepMs;  // last step forward of a frame, 0 before the first
        bool settling;   // no chunk since the last re-base on the new offset
        uint32_t arrivalMs;  // when its last chunk arrived
    };

    static bool Near(int64_t timeMs, int64_t lastMs);
    // True when timeMs lies more than kFallMs beyond the last time of every
    // audio or video track seen but trackIndex.
    bool ClearOfOthers(uint32_t trackIndex, int64_t timeMs) const;

    int64_t m_offsetMs;
    int64_t m_previousOffsetMs;
    bool m_hasPrevious;
    STrack m_tracks[MEDIA_CONTENT_INFO_MAX_STREAMS];
};

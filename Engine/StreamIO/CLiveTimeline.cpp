#include "Engine/StreamIO/CLiveTimeline.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/Modules/Log/CLogger.h"

CLiveTimeline::CLiveTimeline() : m_offsetMs(0), m_previousOffsetMs(0), m_hasPrevious(false)
{
    for (STrack& track : m_tracks) {
        track.seen = false;
        track.lastMs = 0;
        track.stepMs = 0;
        track.settling = false;
        track.arrivalMs = 0;
    }
}

bool CLiveTimeline::Near(int64_t timeMs, int64_t lastMs)
{
    return timeMs >= lastMs - kFallMs && timeMs <= lastMs + kFallMs;
}

bool CLiveTimeline::ClearOfOthers(uint32_t trackIndex, int64_t timeMs) const
{
    for (uint32_t i = 0; i < MEDIA_CONTENT_INFO_MAX_STREAMS; i++) {
        if (i != trackIndex && m_tracks[i].seen && timeMs <= m_tracks[i].lastMs + kFallMs)
            return false;
    }
    return true;
}

bool CLiveTimeline::Place(SMediaChunk& chunk, uint32_t nowMs, SRebase* rebase)
{
    const bool isTrack = (chunk.m_kind == MEDIA_CHUNK_VIDEO || chunk.m_kind == MEDIA_CHUNK_AUDIO) &&
                         chunk.m_trackIndex < MEDIA_CONTENT_INFO_MAX_STREAMS;
    if (!isTrack) {
        chunk.m_decodeTimeMs += m_offsetMs;
        chunk.m_timestampMs += m_offsetMs;
        return false;
    }
    STrack& track = m_tracks[chunk.m_trackIndex];
    const int64_t raw = chunk.m_decodeTimeMs;
    int64_t offset = m_offsetMs;
    bool rebased = false;
    if (track.seen) {
        const int64_t placed = raw + offset;
        const int64_t step = track.stepMs > 0 ? track.stepMs : 1;
        const int64_t elapsed = static_cast<int64_t>(static_cast<uint32_t>(nowMs - track.arrivalMs));
        const bool fell = placed < track.lastMs - kFallMs;
        // A gap of one track in a burst catches up with the other tracks;
        // a leap of the clock overshoots them.
        const bool leapt = placed > track.lastMs + kLeastLeapMs && placed - track.lastMs > elapsed + kLeapMarginMs &&
                           ClearOfOthers(chunk.m_trackIndex, placed);
        if (track.settling && m_hasPrevious && !Near(placed, track.lastMs) &&
            Near(raw + m_previousOffsetMs, track.lastMs)) {
            // Still on the clock before the last re-base.
            offset = m_previousOffsetMs;
        } else if (fell || leapt) {
            m_previousOffsetMs = m_offsetMs;
            m_hasPrevious = true;
            m_offsetMs = track.lastMs + step - raw;
            offset = m_offsetMs;
            rebased = true;
            for (STrack& other : m_tracks)
                other.settling = other.seen;
            if (rebase != nullptr) {
                rebase->track = chunk.m_trackIndex;
                rebase->leapt = leapt;
                rebase->lastMs = track.lastMs;
                rebase->fromMs = placed;
                rebase->newMs = raw + offset;
            }
        } else if (track.settling && placed <= track.lastMs) {
            // The re-base guessed the time the publisher's clock lost from
            // one track's step; when the publisher's steps were longer (a
            // frame lost at the fall), another track lands on or before its
            // own last chunk: the timeline moves on by the difference, so
            // that every track keeps rising.
            m_offsetMs += track.lastMs + step - placed;
            offset = m_offsetMs;
        }
        if (offset == m_offsetMs && track.settling) {
            track.settling = false;
            // Once every track has crossed, the clock before the re-base is
            // gone: a later gap of a track is a gap, not that clock.
            bool crossing = false;
            for (const STrack& other : m_tracks)
                crossing = crossing || other.settling;
            m_hasPrevious = crossing;
        }
    }
    chunk.m_decodeTimeMs = raw + offset;
    chunk.m_timestampMs += offset;
    // The step of a re-base is a frame step: a gap forward (a pause) is
    // not one.
    if (track.seen && chunk.m_decodeTimeMs > track.lastMs && chunk.m_decodeTimeMs - track.lastMs <= kLeastLeapMs)
        track.stepMs = chunk.m_decodeTimeMs - track.lastMs;
    if (!track.seen || chunk.m_decodeTimeMs > track.lastMs || rebased)
        track.lastMs = chunk.m_decodeTimeMs;
    track.seen = true;
    track.arrivalMs = nowMs;
    return rebased;
}

void CLiveTimeline::PlaceAndLog(SMediaChunk& chunk, long long fd)
{
    PlaceAndLog(chunk, PalGetMonotonicMs(), fd);
}

void CLiveTimeline::PlaceAndLog(SMediaChunk& chunk, uint32_t nowMs, long long fd)
{
    SRebase rebase;
    if (!Place(chunk, nowMs, &rebase))
        return;
    if (rebase.leapt)
        LogPrint(g_errorLog,
                 "Live source fd:%lld, track %d: time leapt forward from %lld to %lld, timeline re-based to %lld", fd,
                 (int)rebase.track, (long long)rebase.lastMs, (long long)rebase.fromMs, (long long)rebase.newMs);
    else
        LogPrint(g_errorLog, "Live source fd:%lld, track %d: time fell back from %lld to %lld, timeline re-based to %lld",
                 fd, (int)rebase.track, (long long)rebase.lastMs, (long long)rebase.fromMs, (long long)rebase.newMs);
}

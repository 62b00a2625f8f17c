// Times and sample numbers of a track being written, by a walk over its
// stts entries (events 19 to 21), and the queries that reach the tables
// through single events.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/SampleTableEvents.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// One stts entry of a walk and where it lies.
struct SWalkEntry
{
    // Position of the entry in the table, counted from 0. Start leaves it at 0 because m_entry is
    // value-initialised to all zeros.
    uint32_t index;
    // Sum of the counts of all earlier entries, which is the number (from 0) of this entry's first
    // sample.
    uint64_t firstSample;
    // Decoding time of the entry's first sample in the media time scale, counted from the walk's
    // start. The first entry starts at 0.
    uint64_t start;
    uint32_t count;
    uint32_t delta;
    // First time past the entry, with the count widened to 64 bits before the multiply. For
    // example, start 3000, count 10 and delta 100 give 4000.
    uint64_t End() const { return start + static_cast<uint64_t>(count) * delta; }
};

// Rounds to the nearest unit, and equal scales or a `from` of 0 return t unchanged. For example,
// 1001 from 1000 to 90 gives (90090 + 500) / 1000 = 90.
uint64_t Rescale(uint64_t t, uint32_t from, uint32_t to)
{
    if (from == to || from == 0)
    {
        return t;
    }
    return (t * to + from / 2) / from;
}

} // namespace

// Steps through the stts entries one at a time by events, keeping only the current entry. Each
// neighbour's first sample and start are derived from the current entry, so Start must run before
// any step and End should close every walk.
class CBaseMediaWriterTrack::CSttsWalk
{
public:
    explicit CSttsWalk(CBaseMediaEvents& events) : m_events(events), m_entries(0), m_entry() {}

    // Starts the walk at entry 0; false for an empty table (error 28 is the
    // caller's) or a failed read.
    bool Start(bool& empty)
    {
        empty = false;
        // The start event writes the number of entries into m_entries. An empty table reports
        // itself through `empty`, so the caller can tell it apart from a failed event.
        if (!m_events.HandleEvent(EVENT_STTS_WALK_START, &m_entries, false))
        {
            return false;
        }
        if (m_entries == 0)
        {
            empty = true;
            return false;
        }
        // Only count and delta come from the event. Index, first sample and start of entry 0 stay
        // at zero.
        return Read(0, true, m_entry.count, m_entry.delta);
    }
    bool End() { return m_events.HandleEvent(EVENT_STTS_WALK_END, nullptr, false); }
    bool IsLast() const { return m_entry.index + 1 >= m_entries; }
    const SWalkEntry& Entry() const { return m_entry; }
    // Builds the next entry from the current one's count and End, then reads its count and delta.
    // On a failed read the current entry is left as it was.
    bool Forward()
    {
        SWalkEntry next = m_entry;
        next.index = m_entry.index + 1;
        next.firstSample = m_entry.firstSample + m_entry.count;
        next.start = m_entry.End();
        if (!Read(next.index, true, next.count, next.delta))
        {
            return false;
        }
        m_entry = next;
        return true;
    }
    // The previous entry's count and delta must be read first, because its first sample and start
    // are found by subtracting them from the current entry's. Callers step back only while the
    // index is above 0.
    bool Backward()
    {
        SWalkEntry previous = m_entry;
        previous.index = m_entry.index - 1;
        if (!Read(previous.index, false, previous.count, previous.delta))
        {
            return false;
        }
        previous.firstSample = m_entry.firstSample - previous.count;
        previous.start = m_entry.start - static_cast<uint64_t>(previous.count) * previous.delta;
        m_entry = previous;
        return true;
    }

private:
    // `forward` tells the entry event which way the walk moves. count and delta are written only
    // when the event succeeds.
    bool Read(uint32_t index, bool forward, uint32_t& count, uint32_t& delta)
    {
        SSttsEntryEventData data{};
        data.index = index;
        data.forward = forward ? 1 : 0;
        if (!m_events.HandleEvent(EVENT_STTS_WALK_ENTRY, &data, false))
        {
            return false;
        }
        count = data.count;
        delta = data.delta;
        return true;
    }

    CBaseMediaEvents& m_events;
    uint32_t m_entries;
    SWalkEntry m_entry;
};

// First decoding time of the stream, kept in movie scale by the params and rescaled to timeScale.
// The queries below subtract it from the times they take and add it to the times they return.
uint64_t CBaseMediaWriterTrack::GetWalkStart(uint32_t timeScale)
{
    return Rescale(m_params.GetFirstDtsInMovieScale(m_timing.streamIndex), m_movieTimeScale, timeScale);
}

// The walk stays where the previous time left it, so times in rising order need few steps, but any
// order works. When the table is empty, Start fails, the loop is skipped, End is still sent and
// the call returns false.
bool CBaseMediaWriterTrack::GetSampleIndexesForTimes(uint32_t timeScale, uint32_t count, const uint64_t* times,
                                                     uint32_t* results)
{
    const uint64_t start = GetWalkStart(timeScale);
    CSttsWalk walk(m_events);
    bool empty = false;
    bool result = walk.Start(empty);
    if (empty)
    {
        m_errors.SetError(MMF_ERROR_EMPTY_TIME_TABLE, 0);
    }
    for (uint32_t i = 0; result && i < count; ++i)
    {
        // Times before the walk start clamp to 0, which is a time inside the first sample.
        uint64_t r = times[i] > start ? times[i] - start : 0;
        if (timeScale != m_timing.mediaTimeScale)
        {
            r = Rescale(r, timeScale, m_timing.mediaTimeScale);
        }
        // Steps back while r lies before the entry and forward while it lies past it. The walk
        // stops at the first or the last entry, so r may still lie outside the table.
        while (result && r < walk.Entry().start && walk.Entry().index > 0)
        {
            result = walk.Backward();
        }
        while (result && r >= walk.Entry().End() && !walk.IsLast())
        {
            result = walk.Forward();
        }
        if (!result)
        {
            break;
        }
        const SWalkEntry& e = walk.Entry();
        if (r >= e.End())
        {
            // Past the last entry: the last sample.
            results[i] = static_cast<uint32_t>(e.firstSample + (e.count != 0 ? e.count - 1 : 0));
            continue;
        }
        // Here r lies inside the entry, so count × delta is above 0 and delta is not 0. For
        // example, start 1000, delta 100 and r 1260 give k 2 and a remainder of 60.
        const uint64_t k = (r - e.start) / e.delta;
        uint64_t number = e.firstSample + k;
        // This is false only for the final sample of the last entry, which has no later sample to
        // round up to.
        const bool laterSample = !(walk.IsLast() && k + 1 >= e.count);
        if (e.delta > 1 && laterSample)
        {
            // The nearer of the two samples around r.
            const uint64_t remainder = r - e.start - k * e.delta;
            // With an even delta a tie rounds up: delta 100 with remainder 50 picks the next
            // sample. An odd delta has no tie: delta 3 stays on remainder 1 and moves up on 2.
            const bool up = (e.delta % 2 == 0) ? remainder >= e.delta / 2 : remainder > e.delta / 2;
            number += up ? 1 : 0;
        }
        results[i] = static_cast<uint32_t>(number);
    }
    const bool ended = walk.End();
    return result && ended;
}

// Sample numbers count from 0. A number past the whole table clamps to the last sample.
bool CBaseMediaWriterTrack::GetSampleTimes(uint32_t timeScale, uint32_t count, const uint32_t* numbers,
                                           uint64_t* results)
{
    const uint64_t start = GetWalkStart(timeScale);
    CSttsWalk walk(m_events);
    bool empty = false;
    bool result = walk.Start(empty);
    if (empty)
    {
        m_errors.SetError(MMF_ERROR_EMPTY_TIME_TABLE, 0);
    }
    for (uint32_t i = 0; result && i < count; ++i)
    {
        const uint64_t number = numbers[i];
        while (result && number < walk.Entry().firstSample && walk.Entry().index > 0)
        {
            result = walk.Backward();
        }
        while (result && number >= walk.Entry().firstSample + walk.Entry().count && !walk.IsLast())
        {
            result = walk.Forward();
        }
        if (!result)
        {
            break;
        }
        const SWalkEntry& e = walk.Entry();
        uint64_t within = number - e.firstSample;
        // This is reached only on the last entry with a number past its end. The clamp keeps
        // `within` on the entry's last sample.
        if (within >= e.count)
        {
            within = e.count != 0 ? e.count - 1 : 0;
        }
        const uint64_t time = e.start + within * e.delta;
        const uint32_t media = m_timing.mediaTimeScale;
        // Truncates rather than rounding like Rescale, and a media scale of 0 leaves the time
        // unscaled. For example, time 3003 at 30000 becomes 3003 × 1000 / 30000 = 100 at 1000.
        results[i] = (media != 0 ? time * timeScale / media : time) + start;
    }
    const bool ended = walk.End();
    return result && ended;
}

// ------------------------------------------------------------------ single events

bool CBaseMediaWriterTrack::ReloadChunkingParameter(uint32_t kind)
{
    // Each known kind maps to its own data-less event. Any other kind sets the unknown-parameter
    // error with the kind as detail.
    switch (kind)
    {
    case PARAM_SAMPLES_PER_CHUNK:
        return m_events.HandleEvent(EVENT_SAMPLES_PER_CHUNK_CHANGED, nullptr, false);
    case PARAM_CHUNK_ALIGNMENT:
        return m_events.HandleEvent(EVENT_CHUNK_ALIGNMENT_CHANGED, nullptr, false);
    default:
        m_errors.SetError(MMF_ERROR_UNKNOWN_PARAMETER, kind);
        return false;
    }
}

// Both outputs are copied whether or not the event succeeds. They are zero unless the handler
// wrote them.
bool CBaseMediaWriterTrack::GetLargestChunkOffset(uint64_t& offset, uint32_t& index)
{
    SLargestChunkOffsetEventData data{};
    const bool result = m_events.HandleEvent(EVENT_LARGEST_CHUNK_OFFSET, &data, false);
    offset = data.offset;
    index = data.index;
    return result;
}

bool CBaseMediaWriterTrack::GetLastChunkOffset(uint64_t& offset)
{
    offset = 0;
    return m_events.HandleEvent(EVENT_LAST_CHUNK_OFFSET, &offset, false);
}

bool CBaseMediaWriterTrack::CloseCurrentChunkAtEnd()
{
    return m_events.HandleEvent(EVENT_CLOSE_CHUNK_BEFORE_FINISH, nullptr, false);
}

// Takes the sample count of the current chunk from one event, then the size of that many last
// samples from another. A failed largest-offset query also fails the call, and size stays 0 on any
// failure.
bool CBaseMediaWriterTrack::GetCurrentChunkDataSize(uint64_t& size)
{
    size = 0;
    uint64_t offset = 0;
    uint32_t index = 0;
    uint32_t samples = 0;
    if (!GetLargestChunkOffset(offset, index) ||
        !m_events.HandleEvent(EVENT_SAMPLES_IN_CHUNK, &samples, false))
    {
        return false;
    }
    SLastSamplesSizeEventData data{};
    data.samplesCount = samples;
    if (!m_events.HandleEvent(EVENT_LAST_SAMPLES_SIZE, &data, false))
    {
        return false;
    }
    size = data.size;
    return true;
}

bool CBaseMediaWriterTrack::OverwriteLastSamplesContent(uint64_t count, uint8_t fill, IO::CFileIO& mediaData)
{
    SOverwriteLastSamplesEventData data{};
    data.samplesCount = count;
    data.fillByte = fill;
    data.mediaData = &mediaData;
    const bool result = m_events.HandleEvent(EVENT_OVERWRITE_LAST_SAMPLES, &data, false);
    // Once set, the flag stays set. A successful overwrite counts as having added samples.
    m_samplesAdded = m_samplesAdded || result;
    return result;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

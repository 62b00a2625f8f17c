/*
 * Walks a track's time-to-sample table forward one entry at a time and holds only the current
 * entry. When a sync-sample table is given, its numbers are read in step and the time table is
 * sought forward to each one. Start rewinds both table files to the positions noted at
 * construction and loads the first entry with samples. So GetFirstSampleTime restarts the walk,
 * while the other calls carry on from the current sample. A failed read sets a flag that sticks,
 * and once the end is reached later steps keep answering the end with the last time.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/EnumerateSamples.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Conversion happens only when both scales are nonzero and differ; with a zero scale, running
// times pass through unscaled instead of being divided by zero.
CBaseMediaEnumerateSamples::CBaseMediaEnumerateSamples(uint64_t startTime, uint32_t targetTimeScale,
                                                       uint32_t sourceTimeScale, uint32_t timeToSampleCount,
                                                       IO::CFileIO* timeToSample, uint32_t syncSampleCount,
                                                       IO::CFileIO* syncSamples)
    : m_startTime(startTime),
      m_convert(targetTimeScale != sourceTimeScale && targetTimeScale != 0 && sourceTimeScale != 0),
      m_targetTimeScale(targetTimeScale),
      m_sourceTimeScale(sourceTimeScale),
      m_timeToSampleCount(timeToSampleCount),
      m_timeToSample(timeToSample),
      m_syncSampleCount(syncSampleCount),
      m_syncSamples(syncSamples),
      m_syncIndex(0),
      m_entry{0, 0, 0, 0},
      m_entriesRead(0),
      m_timeToSampleStart(0),
      m_syncSamplesStart(0),
      m_sample(0),
      m_currentTime(0),
      m_haveSample(false),
      m_started(false),
      m_end(false),
      m_failed(m_timeToSample == nullptr)
{
    // The table positions are noted now so that Start can rewind to them on each restart; failing
    // to read one makes every later call answer 29.
    if (m_timeToSample != nullptr && !m_timeToSample->GetPosition(m_timeToSampleStart))
    {
        m_failed = true;
    }
    if (m_syncSamples != nullptr && !m_syncSamples->GetPosition(m_syncSamplesStart))
    {
        m_failed = true;
    }
}

void CBaseMediaEnumerateSamples::Release()
{
    MMF_DELETE(this);
}

uint64_t CBaseMediaEnumerateSamples::ToTarget(uint64_t running) const
{
    if (!m_convert)
    {
        return m_startTime + running;
    }
    // Rounds to the nearest tick. For example, running 1001 in a 30000 scale with target 1000
    // gives (1001000 + 15000) / 30000 = 33, and the start time is then added.
    return m_startTime + (running * m_targetTimeScale + m_sourceTimeScale / 2) / m_sourceTimeScale;
}

uint64_t CBaseMediaEnumerateSamples::SampleTime(uint64_t sample) const
{
    // Valid only for samples inside the current entry, since only that entry is held.
    return m_entry.startTime + (sample - m_entry.firstSample) * m_entry.delta;
}

uint32_t CBaseMediaEnumerateSamples::Fail()
{
    m_failed = true;
    return MMF_ERROR_SYNC;
}

bool CBaseMediaEnumerateSamples::LoadNextEntry()
{
    // Entries without samples are passed over; the table's end bounds the loop.
    while (m_entriesRead < m_timeToSampleCount)
    {
        uint32_t count = 0;
        uint32_t delta = 0;
        if (!m_timeToSample->ReadUInt32BE(count) || !m_timeToSample->ReadUInt32BE(delta))
        {
            m_failed = true;
            return false;
        }
        ++m_entriesRead;
        // Each entry starts where the previous one ended: after {count 3, delta 10} from time 0,
        // an entry {2, 20} starts at sample 3 and time 30. A zero-count entry becomes current with
        // that same start, so the chain stays continuous.
        const uint64_t nextFirst = m_entry.firstSample + m_entry.count;
        const uint64_t nextStart = m_entry.startTime + m_entry.count * m_entry.delta;
        m_entry = SEntry{nextFirst, count, delta, nextStart};
        if (count != 0)
        {
            return true;
        }
    }
    return false;
}

bool CBaseMediaEnumerateSamples::SeekToSample(uint64_t sample)
{
    // Entries are only read forward; NextSyncSample passes over numbers that do not move forward
    // before it calls this.
    while (sample >= EntryEnd())
    {
        if (!LoadNextEntry())
        {
            return false;
        }
    }
    m_sample = sample;
    return true;
}

uint32_t CBaseMediaEnumerateSamples::Start()
{
    if (m_failed)
    {
        return MMF_ERROR_SYNC;
    }
    // A sync table given with no entries counts as empty, not as a walk without sync samples.
    if (m_timeToSampleCount == 0 || (m_syncSamples != nullptr && m_syncSampleCount == 0))
    {
        return MMF_ERROR_ENUMERATION_EMPTY;
    }
    if (!m_timeToSample->SetPosition(m_timeToSampleStart) ||
        (m_syncSamples != nullptr && !m_syncSamples->SetPosition(m_syncSamplesStart)))
    {
        return Fail();
    }
    m_entry = SEntry{0, 0, 0, 0};
    m_entriesRead = 0;
    m_syncIndex = 0;
    m_sample = 0;
    m_currentTime = 0;
    m_haveSample = false;
    m_end = false;
    m_started = true;
    if (!LoadNextEntry())
    {
        m_started = false;
        // The table ran out without a sample when every entry had a zero count; that is empty, not
        // failed.
        return m_failed ? MMF_ERROR_SYNC : MMF_ERROR_ENUMERATION_EMPTY;
    }
    return MMF_OK;
}

uint32_t CBaseMediaEnumerateSamples::GetFirstSampleTime(uint64_t& out)
{
    const uint32_t result = Start();
    if (result != MMF_OK)
    {
        return result;
    }
    if (m_syncSamples == nullptr)
    {
        m_haveSample = true;
        m_currentTime = SampleTime(0);
        out = ToTarget(m_currentTime);
        return MMF_OK;
    }
    return NextSyncSample(nullptr, out);  // the first sync sample, whatever its time
}

uint32_t CBaseMediaEnumerateSamples::GetNextSampleTimeAfter(uint64_t time, uint64_t& out)
{
    if (m_failed)
    {
        return MMF_ERROR_SYNC;
    }
    if (!m_started)
    {
        const uint32_t result = GetFirstSampleTime(out);
        // Right after a restart the first sample may already be past `time`; it is then the
        // answer, and no step is taken.
        if (result != MMF_OK || out > time)
        {
            return result;
        }
    }
    return m_syncSamples == nullptr ? NextSample(time, out) : NextSyncSample(&time, out);
}

// The first sample after the current one whose time is past `time`. Within
// an entry the times grow by its delta, so the sample is found by a search
// rather than by stepping: an entry of 2^32 - 1 samples costs as much as one.
uint32_t CBaseMediaEnumerateSamples::NextSample(uint64_t time, uint64_t& out)
{
    // The search begins after the current sample, so the current sample is never the answer again.
    uint64_t candidate = m_sample + 1;
    while (!m_end)
    {
        if (candidate >= EntryEnd())
        {
            if (!LoadNextEntry())
            {
                if (m_failed)
                {
                    return MMF_ERROR_SYNC;
                }
                m_end = true;
                break;
            }
            candidate = m_entry.firstSample;
        }
        const uint64_t last = EntryEnd() - 1;
        // An entry ending at or before `time` is passed whole, and the current sample moves to its
        // last one so that the end answer still gives the latest time.
        if (ToTarget(SampleTime(last)) <= time)
        {
            m_sample = last;
            m_currentTime = SampleTime(last);
            candidate = EntryEnd();
            continue;
        }
        // A lower-bound search for the first sample past `time` in [candidate, last]; one exists
        // because last is past it. From time 0 with delta 100, candidate 1 and time 450, the
        // middles 5, 3 and 4 leave sample 5 at time 500.
        uint64_t low = candidate;
        uint64_t high = last;
        while (low < high)
        {
            const uint64_t middle = low + (high - low) / 2;
            if (ToTarget(SampleTime(middle)) > time)
            {
                high = middle;
            }
            else
            {
                low = middle + 1;
            }
        }
        m_sample = low;
        m_currentTime = SampleTime(low);
        out = ToTarget(m_currentTime);
        return MMF_OK;
    }
    out = ToTarget(m_currentTime);
    return MMF_ERROR_ENUMERATION_END;
}

uint32_t CBaseMediaEnumerateSamples::SkipSamplesUpTo(uint64_t time, uint64_t& out)
{
    // Needs a walk already started without a sync table; sync-sample walks step only through their
    // table.
    if (m_failed || !m_started || m_syncSamples != nullptr)
    {
        return MMF_ERROR_SYNC;
    }
    while (!m_end)
    {
        uint64_t candidate = m_sample + 1;
        if (candidate >= EntryEnd())
        {
            if (!LoadNextEntry())
            {
                if (m_failed)
                {
                    return MMF_ERROR_SYNC;
                }
                break;  // the walk's next step finds the end
            }
            candidate = m_entry.firstSample;
        }
        if (ToTarget(SampleTime(candidate)) > time)
        {
            break;
        }
        const uint64_t last = EntryEnd() - 1;
        if (ToTarget(SampleTime(last)) <= time)
        {
            m_sample = last;
            m_currentTime = SampleTime(last);
            continue;
        }
        // The candidate is at or before `time`, the entry's last sample past it.
        uint64_t low = candidate;
        uint64_t high = last;
        // Keeps low at or before `time` and high past it until the two are adjacent. With delta
        // 100 from time 0, candidate 1 and time 450, the middles 5, 3 and 4 leave low at sample 4,
        // time 400.
        while (high - low > 1)
        {
            const uint64_t middle = low + (high - low) / 2;
            if (ToTarget(SampleTime(middle)) <= time)
            {
                low = middle;
            }
            else
            {
                high = middle;
            }
        }
        m_sample = low;
        m_currentTime = SampleTime(low);
        break;
    }
    out = ToTarget(m_currentTime);
    return MMF_OK;
}

// The next sync sample past `time` (the next one at all without a time).
uint32_t CBaseMediaEnumerateSamples::NextSyncSample(const uint64_t* time, uint64_t& out)
{
    while (!m_end && m_syncIndex < m_syncSampleCount)
    {
        uint32_t number = 0;
        if (!m_syncSamples->ReadUInt32BE(number))
        {
            return Fail();
        }
        ++m_syncIndex;
        // Sample numbers start at 1; one that does not move forward is passed
        // over, since the tables are read forward only.
        if (number == 0 || (m_haveSample && number - 1 <= m_sample))
        {
            continue;
        }
        // A number beyond the table's samples ends the walk, just as the end of the sync table
        // does.
        if (!SeekToSample(number - 1))
        {
            if (m_failed)
            {
                return MMF_ERROR_SYNC;
            }
            break;
        }
        m_haveSample = true;
        m_currentTime = SampleTime(m_sample);
        // Sync samples at or before `time` are stepped over, but the current sample and time still
        // move to each one.
        if (time == nullptr || ToTarget(m_currentTime) > *time)
        {
            out = ToTarget(m_currentTime);
            return MMF_OK;
        }
    }
    m_end = true;
    out = ToTarget(m_currentTime);
    return MMF_ERROR_ENUMERATION_END;
}

uint32_t CBaseMediaEnumerateSamples::GetEndTime(uint64_t& out)
{
    if (m_failed)
    {
        return MMF_ERROR_SYNC;
    }
    if (!m_started)
    {
        const uint32_t result = Start();
        if (result != MMF_OK)
        {
            return result;
        }
    }
    // Reads on from the current entry. Entries chain, so the last one's end is the same wherever
    // the walk stood.
    while (LoadNextEntry())
    {
    }
    if (m_failed)
    {
        return MMF_ERROR_SYNC;
    }
    // Marks the end so that later next-time calls answer 58 at once. The end is just after the
    // last sample: entries {3, 10} and {2, 20} end at 30 + 2 * 20 = 70 running.
    m_end = true;
    out = ToTarget(m_entry.startTime + m_entry.count * m_entry.delta);
    return MMF_OK;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

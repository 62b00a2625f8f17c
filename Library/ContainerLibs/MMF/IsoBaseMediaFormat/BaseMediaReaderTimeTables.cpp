// The time tables: stts (decoding times) and ctts (composition offsets).

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Reads the two 32-bit fields of an 8-byte entry, backwards (second field
// first) when the table walks down.
static bool ReadPair(IO::CFileIO* io, bool forward, uint32_t& first, uint32_t& second)
{
    // Going forward, reads the two fields in order and ends 8 bytes on. Otherwise it skips the
    // first field, reads the second, steps back 8 bytes to the entry's start and reads the first,
    // ending 4 bytes into the entry.
    if (forward) return io->ReadUInt32BE(first) && io->ReadUInt32BE(second);
    return io->Skip(4) && io->ReadUInt32BE(second) && io->Skip(-8) && io->ReadUInt32BE(first);
}

// ------------------------------------------------------------ stts

bool CBaseMediaReaderSttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderSttsTable T;
    // The && chain stops at the first registration that fails; handlers already added stay on the
    // bus.
    return Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_SET_TOTAL_DURATION, this, &T::OnSetTotalDuration) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_GET_DECODING_TIME, this, &T::OnGetDecodingTime) &&
           Register<T>(READER_EVENT_GET_SAMPLE_DURATION, this, &T::HandleGetSampleDurationEvent) &&
           Register<T>(READER_EVENT_MOVE_DECODING_TIME, this, &T::OnMoveDecodingTime);
}

bool CBaseMediaReaderSttsTable::OnSetSamplesCount(void* data)
{
    // Kept for the last-sample shortcut in GoToSample and for the forward clamp in
    // OnMoveDecodingTime.
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderSttsTable::OnSetTotalDuration(void* data)
{
    // Only the last-sample shortcut reads it: the last sample's decoding time is this total minus
    // that sample's delta.
    m_totalDuration = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderSttsTable::ReadEntry(uint32_t index)
{
    if (!SeekEntry(index)) return false;
    uint32_t count = 0, delta = 0;
    if (!ReadPair(m_io, m_io->IsForwardReading(), count, delta)) return FailIo();
    // The cursor fields change only after both values are read, so a failed seek or read leaves
    // the current entry as it was.
    m_currentEntry = index;
    m_entrySampleCount = count;
    m_entryDelta = delta;
    m_entryRead = true;
    return true;
}

bool CBaseMediaReaderSttsTable::GoToSample(uint64_t target)
{
    // The cursor is already there. At sample 0 with no entry read yet, this falls through to the
    // reset below, which costs no I/O.
    if (target == m_currentSample && (m_entryRead || target != 0)) return true;
    if (target == 0)
    {
        // Sample 0 always decodes at time 0. Its entry is read lazily on the next move to a
        // nonzero sample.
        m_currentSample = 0;
        m_decodingTime = 0;
        m_currentEntry = 0;
        m_entryFirstSample = 0;
        m_entryRead = false;
        SetForward(true);
        return true;
    }
    if (m_entryCount == 0) return Fail(MMF_ERROR_TABLE_END);
    // Example: with 100 samples, a duration of 1000 and a last entry of 10 samples with delta 10,
    // sample 99 gets entry start 90 and time 990.
    if (m_totalSamples != 0 && target == m_totalSamples - 1)
    {
        // The last sample: one read of the last entry.
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
        const uint64_t delta = m_entryDelta;
        // The shortcut holds only when the last entry fits in the totals. Otherwise the cursor
        // goes back to sample 0 with no entry read, and the walk below starts over from entry 0.
        if (m_entrySampleCount != 0 && m_entrySampleCount <= m_totalSamples && delta <= m_totalDuration)
        {
            m_entryFirstSample = m_totalSamples - m_entrySampleCount;
            m_decodingTime = m_totalDuration - delta;
            m_currentSample = target;
            return true;
        }
        // Totals that do not agree with the table: walk from the start.
        m_currentSample = 0;
        m_decodingTime = 0;
        m_currentEntry = 0;
        m_entryFirstSample = 0;
        m_entryRead = false;
    }
    // Entries of zero samples at the head are skipped, and m_entryFirstSample stays 0 because they
    // hold no samples. If every entry is empty, the result is table end.
    if (!m_entryRead)
    {
        SetForward(true);
        if (!ReadEntry(0)) return false;
        m_entryFirstSample = 0;
        while (m_entrySampleCount == 0)
        {
            if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry + 1)) return false;
        }
    }
    if (target > m_currentSample)
    {
        SetForward(true);
        while (m_currentSample < target)
        {
            // Example: with entries (3,10),(2,20), going from 0 to 4 steps to sample 2 at time 20.
            // It then reads entry 1, reaching sample 3 at time 30, and steps 1 more to time 50.
            const uint64_t lastInEntry = m_entryFirstSample + m_entrySampleCount - 1;
            if (m_currentSample < lastInEntry)
            {
                uint64_t step = target - m_currentSample;
                if (step > lastInEntry - m_currentSample) step = lastInEntry - m_currentSample;
                m_currentSample += step;
                m_decodingTime += step * m_entryDelta;
                continue;
            }
            // Saved before ReadEntry overwrites it. Stepping from an entry's last sample to the
            // next entry's first sample adds that last sample's duration, which is the old delta.
            const uint64_t leavingDelta = m_entryDelta;
            do
            {
                if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
                if (!ReadEntry(m_currentEntry + 1)) return false;
            } while (m_entrySampleCount == 0);
            ++m_currentSample;
            m_entryFirstSample = m_currentSample;
            m_decodingTime += leavingDelta;
        }
        return true;
    }
    SetForward(false);
    while (m_currentSample > target)
    {
        // Inside the entry, the walk steps back at most to its first sample and subtracts the
        // steps times the delta.
        if (m_currentSample > m_entryFirstSample)
        {
            uint64_t step = m_currentSample - target;
            if (step > m_currentSample - m_entryFirstSample) step = m_currentSample - m_entryFirstSample;
            m_currentSample -= step;
            m_decodingTime -= step * m_entryDelta;
            continue;
        }
        do
        {
            if (m_currentEntry == 0) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry - 1)) return false;
        } while (m_entrySampleCount == 0);
        // The previous entry must fit before the current entry's first sample. Example: at sample
        // 3 and time 30 going to 1, reading entry 0 (3,10) gives entry start 0, sample 2 at time
        // 20. A step of 1 then gives time 10.
        if (m_entrySampleCount > m_entryFirstSample) return Fail(MMF_ERROR_TABLE_END);
        m_entryFirstSample -= m_entrySampleCount;
        --m_currentSample;
        m_decodingTime -= m_entryDelta;
    }
    return true;
}

bool CBaseMediaReaderSttsTable::OnGoToSample(void* data)
{
    return GoToSample(*static_cast<uint64_t*>(data));
}

bool CBaseMediaReaderSttsTable::OnGetDecodingTime(void* data)
{
    *static_cast<uint64_t*>(data) = m_decodingTime;
    return true;
}

bool CBaseMediaReaderSttsTable::HandleGetSampleDurationEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    *static_cast<uint32_t*>(data) = m_entryCount == 1 ? m_firstValues[0] : 0;
    return true;
}

bool CBaseMediaReaderSttsTable::OnMoveDecodingTime(void* data)
{
    SMoveDecodingTimeData* move = static_cast<SMoveDecodingTimeData*>(data);
    uint64_t target = m_currentSample;
    if (move->forward)
    {
        // Example: with 100 samples, at 95, moving by 10 stops at 99 and the count becomes 4.
        const uint64_t last = m_totalSamples == 0 ? 0 : m_totalSamples - 1;
        target = last - m_currentSample < move->count ? last : m_currentSample + move->count;
        // Reached only when the cursor already stands past the last sample or no total is set. It
        // stops the sum from wrapping below the cursor.
        if (target < m_currentSample) target = m_currentSample;
    }
    else
    {
        target = move->count > m_currentSample ? 0 : m_currentSample - move->count;
    }
    const uint64_t from = m_currentSample;
    if (!GoToSample(target)) return false;
    // On success the count becomes the number of samples actually moved. On failure both the count
    // and decodingTime are left untouched.
    move->count = target > from ? target - from : from - target;
    if (move->decodingTime != nullptr) *move->decodingTime = m_decodingTime;
    return true;
}

// ------------------------------------------------------------ ctts

bool CBaseMediaReaderCttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderCttsTable T;
    return Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE, this, &T::OnGoToSample) &&
           Register<T>(READER_EVENT_ADD_COMPOSITION_OFFSET, this, &T::OnAddCompositionOffset);
}

void CBaseMediaReaderCttsTable::ResetToFirstEntry()
{
    // Entry 0 comes from the header values, so a reset needs no I/O.
    m_currentSample = 0;
    m_currentEntry = 0;
    m_entrySampleCount = m_firstValues[0];
    m_entryOffset = m_firstValues[1];
    m_entryFirstSample = 0;
}

bool CBaseMediaReaderCttsTable::LoadHeader(const CBaseMediaReaderTable::CFileContext& header)
{
    if (!CBaseMediaReaderTable::LoadHeader(header)) return false;
    // The cursor restarts at sample 0 on entry 0 each time a header is loaded.
    ResetToFirstEntry();
    return true;
}

bool CBaseMediaReaderCttsTable::OpenTableIo()
{
    if (!CBaseMediaReaderTable::OpenTableIo()) return false;
    // Entry 0 is never read through the I/O object (ReadEntry takes it from the header), so the
    // new object is moved past it.
    if (m_io != nullptr && m_entryCount != 0 && !m_io->Skip(8)) return FailIo();
    return true;
}

bool CBaseMediaReaderCttsTable::OnSetSamplesCount(void* data)
{
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

bool CBaseMediaReaderCttsTable::ReadEntry(uint32_t index)
{
    // m_entryFirstSample is not set here; each caller sets it from the entry it left.
    if (index == 0)
    {
        m_currentEntry = 0;
        m_entrySampleCount = m_firstValues[0];
        m_entryOffset = m_firstValues[1];
        return true;
    }
    if (!SeekEntry(index)) return false;
    uint32_t count = 0, offset = 0;
    if (!ReadPair(m_io, m_io->IsForwardReading(), count, offset)) return FailIo();
    m_currentEntry = index;
    m_entrySampleCount = count;
    m_entryOffset = offset;
    return true;
}

bool CBaseMediaReaderCttsTable::GoToSample(uint64_t target)
{
    // A table without entries offsets nothing, wherever the track stands.
    if (m_entryCount == 0 || target == m_currentSample) return true;
    if (target == 0)
    {
        SetForward(true);
        ResetToFirstEntry();
        return true;
    }
    // Only with more than one entry: with one, the last entry is entry 0, which is held without
    // I/O.
    if (m_totalSamples != 0 && target == m_totalSamples - 1 && m_entryCount > 1)
    {
        SetForward(false);
        if (!ReadEntry(m_entryCount - 1)) return false;
        if (m_entrySampleCount != 0 && m_entrySampleCount <= m_totalSamples)
        {
            m_entryFirstSample = m_totalSamples - m_entrySampleCount;
            m_currentSample = target;
            return true;
        }
        // When the totals disagree, the walk restarts from sample 0. That walk is always forward,
        // since the target is not 0.
        ResetToFirstEntry();
    }
    // Entries of zero samples are stepped over by both walks.
    if (target > m_currentSample)
    {
        SetForward(true);
        // Example: with entries of 2, 0 and 3 samples, target 3 passes entry 0 and the empty entry
        // 1, both starting at 2. It stops in entry 2, which spans samples 2 to 4.
        while (target >= m_entryFirstSample + m_entrySampleCount)
        {
            if (m_currentEntry + 1 >= m_entryCount) return Fail(MMF_ERROR_TABLE_END);
            const uint64_t next = m_entryFirstSample + m_entrySampleCount;
            if (!ReadEntry(m_currentEntry + 1)) return false;
            m_entryFirstSample = next;
        }
    }
    else
    {
        SetForward(false);
        while (target < m_entryFirstSample)
        {
            if (m_currentEntry == 0) return Fail(MMF_ERROR_TABLE_END);
            if (!ReadEntry(m_currentEntry - 1)) return false;
            // A previous entry larger than the samples before the current one means the table and
            // the cursor disagree.
            if (m_entrySampleCount > m_entryFirstSample) return Fail(MMF_ERROR_TABLE_END);
            m_entryFirstSample -= m_entrySampleCount;
        }
    }
    m_currentSample = target;
    return true;
}

bool CBaseMediaReaderCttsTable::OnGoToSample(void* data)
{
    return GoToSample(*static_cast<uint64_t*>(data));
}

bool CBaseMediaReaderCttsTable::OnAddCompositionOffset(void* data)
{
    // Offsets are signed: writers store PTS - DTS in two's complement. A
    // presentation time that would fall below 0 stays at 0.
    uint64_t* time = static_cast<uint64_t*>(data);
    // An empty table adds 0. Example: a stored offset of -10 with time 5 gives 0, and with time
    // 100 gives 90.
    const int64_t offset = m_entryCount == 0 ? 0 : static_cast<int32_t>(m_entryOffset);
    if (offset < 0 && static_cast<uint64_t>(-offset) > *time)
        *time = 0;
    else
        *time = static_cast<uint64_t>(static_cast<int64_t>(*time) + offset);
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

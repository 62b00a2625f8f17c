// The stsc table drives the chunk cursor of a track: it knows which chunk and
// sample the track stands on, moves by samples and by chunks, and asks stco
// (offsets) and stsz (sizes) for the file position of the current sample.
//
// Entries are checked as they are met: a first_chunk of 0, one not above the
// previous entry's or one past the chunk count is a malformed table (400),
// so chunk counts never wrap.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Passed to SettleOnSample to say no sample offset is known, so the sum starts at the chunk's
// first sample.
const uint64_t kNoSample = ~static_cast<uint64_t>(0);
} // namespace

bool CBaseMediaReaderStscTable::RegisterEventHandlers()
{
    typedef CBaseMediaReaderStscTable T;
    return Register<T>(READER_EVENT_SET_CHUNKS_COUNT, this, &T::OnSetChunksCount) &&
           Register<T>(READER_EVENT_SET_SAMPLES_COUNT, this, &T::OnSetSamplesCount) &&
           Register<T>(READER_EVENT_GET_CURRENT_CHUNK_OFFSET, this, &T::OnGetCurrentChunkOffset) &&
           Register<T>(READER_EVENT_GET_CURRENT_CHUNK_SIZE, this, &T::OnGetCurrentChunkSize) &&
           Register<T>(READER_EVENT_MOVE_BY_SAMPLES, this, &T::OnMoveBySamples) &&
           Register<T>(READER_EVENT_MOVE_BY_CHUNKS, this, &T::OnMoveByChunks) &&
           Register<T>(READER_EVENT_GO_TO_SAMPLE_AT_OFFSET, this, &T::OnGoToSampleAtOffset) &&
           Register<T>(READER_EVENT_GO_TO_CHUNK_AT_OFFSET, this, &T::OnGoToChunkAtOffset) &&
           Register<T>(READER_EVENT_GO_TO_FIRST_CHUNK, this, &T::OnGoToFirstChunk) &&
           Register<T>(READER_EVENT_GO_TO_LAST_CHUNK, this, &T::OnGoToLastChunk) &&
           Register<T>(READER_EVENT_GO_TO_LAST_SAMPLE, this, &T::OnGoToLastSample) &&
           Register<T>(READER_EVENT_GET_CURRENT_SAMPLE_OFFSET, this, &T::OnGetCurrentSampleOffset) &&
           Register<T>(READER_EVENT_GET_CURRENT_CHUNK_INDEX, this, &T::OnGetCurrentChunkIndex) &&
           Register<T>(READER_EVENT_GET_CURRENT_SAMPLE_INDEX, this, &T::OnGetCurrentSampleIndex) &&
           Register<T>(READER_EVENT_GET_CHUNK_INFO, this, &T::HandleGetChunkInfoEvent) &&
           Register<T>(READER_EVENT_GET_SAMPLES_PER_CHUNK, this, &T::HandleGetSamplesPerChunkEvent);
}

bool CBaseMediaReaderStscTable::OnSetChunksCount(void* data)
{
    // Every first_chunk check and every end-of-run computation uses this count, so it must be set
    // before any walk.
    m_totalChunks = *static_cast<uint32_t*>(data);
    return true;
}

bool CBaseMediaReaderStscTable::OnSetSamplesCount(void* data)
{
    m_totalSamples = *static_cast<uint64_t*>(data);
    return true;
}

// ---- entries

// A first_chunk (1-based) must lie above `after` (0-based chunk of the
// entry before, or none) and within the chunk count.
static bool ValidFirstChunk(uint32_t firstChunk, int64_t after, uint32_t totalChunks)
{
    // For after = 0 and 5 chunks: first_chunk 2 passes (1 > 0 and 1 < 5), 1 fails (0 > 0 is false)
    // and 6 fails (5 < 5 is false). An after of -1 accepts first_chunk 1. The subtraction is done
    // in int64_t so it cannot wrap.
    return firstChunk != 0 && static_cast<int64_t>(firstChunk) - 1 > after && firstChunk - 1 < totalChunks;
}

bool CBaseMediaReaderStscTable::ReadNextEntry()
{
    // The cursor cannot move past the last entry.
    if (!(m_currentEntry < m_entryCount - 1)) return Fail(MMF_ERROR_BOX_MALFORMED);
    SetForward(true);
    // This is the 0-based chunk where the next entry's run must begin, just past the current run.
    // An entry starting at chunk 0 and covering 3 chunks gives 3, which is first_chunk 4 in the
    // file.
    const uint32_t first = m_entryFirstChunk + m_entryChunkCount;
    const uint32_t entry = m_currentEntry + 1;
    uint32_t firstChunk = 0, samplesPerChunk = 0, descriptionIndex = 0;
    if (m_lookAhead)
    {
        // With look-ahead, this entry's first_chunk was already read and checked while the
        // previous entry was loaded. Seeking to byte 4 of the entry skips it.
        if (!SeekEntry(entry, 4)) return false;
    }
    else
    {
        if (!SeekEntry(entry) || !ReadU32(firstChunk)) return false;
        // Without look-ahead, the stored first_chunk must match the end of the run the cursor is
        // leaving.
        if (firstChunk != first + 1) return Fail(MMF_ERROR_BOX_MALFORMED);
    }
    if (!ReadU32(samplesPerChunk) || !ReadU32(descriptionIndex)) return false;
    // The last entry runs to the final chunk.
    uint32_t chunks = m_totalChunks - first;
    bool lookAhead = false;
    if (entry + 1 < m_entryCount)
    {
        uint32_t nextFirst = 0;
        // Entries are contiguous 12-byte records, so after the 8 bytes of this entry the reader
        // sits on the next entry's first_chunk. For first = 3 and nextFirst = 7, the run is 7 - 1
        // - 3 = 3 chunks (3, 4 and 5).
        if (!ReadU32(nextFirst)) return false;
        if (!ValidFirstChunk(nextFirst, first, m_totalChunks)) return Fail(MMF_ERROR_BOX_MALFORMED);
        chunks = nextFirst - 1 - first;
        lookAhead = true;
    }
    // Members change only after every read has succeeded, so a failure leaves the cursor on the
    // old entry.
    m_currentEntry = entry;
    m_entryFirstChunk = first;
    m_entrySamplesPerChunk = samplesPerChunk;
    m_entryDescriptionIndex = descriptionIndex;
    m_entryChunkCount = chunks;
    m_lookAhead = lookAhead;
    return true;
}

bool CBaseMediaReaderStscTable::ReadPreviousEntry()
{
    if (!(m_currentEntry > 0)) return Fail(MMF_ERROR_BOX_MALFORMED);
    SetForward(false);
    const uint32_t entry = m_currentEntry - 1;
    uint32_t firstChunk = 0, samplesPerChunk = 0, descriptionIndex = 0;
    // The fields are read back to front to match backward reading. The seek lands on
    // description_index at byte 8; each Skip(-8) after a 4-byte read steps to the field before it,
    // samples_per_chunk and then first_chunk.
    if (!SeekEntry(entry, 8) || !ReadU32(descriptionIndex) || !m_io->Skip(-8) || !ReadU32(samplesPerChunk) ||
        !m_io->Skip(-8) || !ReadU32(firstChunk))
    {
        // The seek and read helpers report their own failures. A failed Skip is reported through
        // FailIo only when the reader holds an error.
        return m_io != nullptr && m_io->HasError() ? FailIo() : false;
    }
    // For a non-first entry, after = 0 requires first_chunk ≥ 2. The run must also start below the
    // entry being left, and entry 0 must start at chunk 1.
    if (!ValidFirstChunk(firstChunk, entry == 0 ? -1 : 0, m_totalChunks) || firstChunk - 1 >= m_entryFirstChunk ||
        (entry == 0 && firstChunk != 1))
    {
        return Fail(MMF_ERROR_BOX_MALFORMED);
    }
    // The run reaches up to the entry being left. If that entry starts at 0-based chunk 6 and this
    // first_chunk is 4, the run covers 3 chunks: 3, 4 and 5.
    m_entryChunkCount = m_entryFirstChunk - (firstChunk - 1);
    m_currentEntry = entry;
    m_entryFirstChunk = firstChunk - 1;
    m_entrySamplesPerChunk = samplesPerChunk;
    m_entryDescriptionIndex = descriptionIndex;
    // The entry after this one is the entry just left, so its first_chunk is known to be valid. A
    // later ReadNextEntry may skip re-reading it.
    m_lookAhead = true;
    return true;
}

// ---- chunk offsets and sizes

bool CBaseMediaReaderStscTable::FetchChunkOffset(uint64_t* offset)
{
    uint32_t chunk = m_currentChunk;
    // stco's cursor is moved to the current chunk and then asked for that chunk's offset.
    return m_events->HandleEvent(READER_EVENT_GO_TO_CHUNK, &chunk, true) &&
           m_events->HandleEvent(READER_EVENT_GET_CHUNK_OFFSET, offset, true);
}

bool CBaseMediaReaderStscTable::FetchChunkSize()
{
    // A chunk's size is the sum of its samples' sizes, which stsz provides. A chunk with 0 samples
    // per chunk has size 0.
    SSamplesSizeData range = {m_chunkFirstSample, m_entrySamplesPerChunk, 0};
    if (!m_events->HandleEvent(READER_EVENT_GET_SAMPLES_SIZE, &range, true)) return false;
    m_chunkSize = range.size;
    return true;
}

bool CBaseMediaReaderStscTable::SettleOnSample(uint64_t knownSample, uint64_t knownOffset)
{
    uint64_t sample = m_currentSample;
    // Every table registered for GO_TO_SAMPLE (stsz and stss among them) is moved to the current
    // sample first.
    if (!m_events->HandleEvent(READER_EVENT_GO_TO_SAMPLE, &sample, true)) return false;
    // From a sample of the same chunk whose offset is known, only the
    // samples in between are summed; else from the chunk's start.
    if (knownSample == kNoSample || knownSample < m_chunkFirstSample)
    {
        knownSample = m_chunkFirstSample;
        knownOffset = m_chunkOffset;
    }
    // Offsets are derived from a known sample. Suppose the known sample is 12 at offset 1500.
    // Going to sample 14 adds the sizes of samples 12 and 13. Going to sample 11 subtracts the
    // size of sample 11.
    const bool forward = m_currentSample >= knownSample;
    SSamplesSizeData range = {forward ? knownSample : m_currentSample,
                              forward ? m_currentSample - knownSample : knownSample - m_currentSample, 0};
    if (range.sampleCount != 0 && !m_events->HandleEvent(READER_EVENT_GET_SAMPLES_SIZE, &range, true)) return false;
    // The subtraction would wrap below offset 0, which only a table with wrong sizes or offsets
    // can cause.
    if (!forward && range.size > knownOffset) return Fail(MMF_ERROR_BOX_MALFORMED);
    m_sampleOffset = forward ? knownOffset + range.size : knownOffset - range.size;
    return true;
}

// ---- the walk by chunks

bool CBaseMediaReaderStscTable::GoToFirstChunk()
{
    // An empty stsc leaves the cursor untouched and reports success.
    if (m_entryCount == 0) return true;
    SetForward(true);
    uint32_t firstChunk = 0, samplesPerChunk = 0, descriptionIndex = 0;
    if (!SeekEntry(0) || !ReadU32(firstChunk) || !ReadU32(samplesPerChunk) || !ReadU32(descriptionIndex)) return false;
    // The first run must begin at chunk 1, and the track must have at least one chunk.
    if (firstChunk != 1 || m_totalChunks == 0) return Fail(MMF_ERROR_BOX_MALFORMED);
    uint32_t chunks = m_totalChunks;
    bool lookAhead = false;
    if (m_entryCount > 1)
    {
        uint32_t nextFirst = 0;
        if (!ReadU32(nextFirst)) return false;
        if (!ValidFirstChunk(nextFirst, 0, m_totalChunks)) return Fail(MMF_ERROR_BOX_MALFORMED);
        chunks = nextFirst - 1;
        lookAhead = true;
    }
    m_currentChunk = 0;
    m_chunkFirstSample = 0;
    m_currentSample = 0;
    m_currentEntry = 0;
    m_entryFirstChunk = 0;
    m_entrySamplesPerChunk = samplesPerChunk;
    m_entryDescriptionIndex = descriptionIndex;
    m_entryChunkCount = chunks;
    m_lookAhead = lookAhead;
    uint64_t sample = 0;
    // Other tables go to sample 0 before the offset and size of chunk 0 are fetched.
    if (!m_events->HandleEvent(READER_EVENT_GO_TO_SAMPLE, &sample, true)) return false;
    if (!FetchChunkOffset(&m_chunkOffset) || !FetchChunkSize()) return false;
    m_sampleOffset = m_chunkOffset;
    m_started = true;
    return true;
}

bool CBaseMediaReaderStscTable::NextChunk(bool* gap)
{
    // Moving past the last chunk is refused with an error. MoveSamples and MoveChunks test for the
    // end first, so they stop instead.
    if (m_currentChunk + 1 >= m_totalChunks) return Fail(MMF_ERROR_BOX_MALFORMED);
    // This is the end of the chunk being left. If the new chunk starts above it, bytes lie between
    // them: a chunk at 1000 of size 200, followed by one at 1300, is a gap.
    const uint64_t previousEnd = m_chunkOffset + m_chunkSize;
    // The next chunk's first sample is computed from the old entry's samples per chunk, before
    // ReadNextEntry can replace that value.
    const uint64_t firstSample = m_chunkFirstSample + m_entrySamplesPerChunk;
    ++m_currentChunk;
    m_chunkFirstSample = firstSample;
    if (m_currentChunk >= m_entryFirstChunk + m_entryChunkCount && !ReadNextEntry()) return false;
    if (!FetchChunkOffset(&m_chunkOffset)) return false;
    if (gap != nullptr) *gap = previousEnd < m_chunkOffset;
    if (!FetchChunkSize()) return false;
    m_currentSample = m_chunkFirstSample;
    m_sampleOffset = m_chunkOffset;
    return true;
}

bool CBaseMediaReaderStscTable::PreviousChunk(bool* gap)
{
    if (m_currentChunk == 0) return Fail(MMF_ERROR_BOX_MALFORMED);
    const uint64_t oldOffset = m_chunkOffset;
    --m_currentChunk;
    if (m_currentChunk < m_entryFirstChunk && !ReadPreviousEntry()) return false;
    // Taking these samples off would push the first sample below 0.
    if (m_entrySamplesPerChunk > m_chunkFirstSample) return Fail(MMF_ERROR_BOX_MALFORMED);
    m_chunkFirstSample -= m_entrySamplesPerChunk;
    if (!FetchChunkOffset(&m_chunkOffset) || !FetchChunkSize()) return false;
    // Going backward, a gap means the earlier chunk ends below the start of the chunk being left.
    if (gap != nullptr) *gap = m_chunkOffset + m_chunkSize < oldOffset;
    m_currentSample = m_chunkFirstSample;
    m_sampleOffset = m_chunkOffset;
    return true;
}

bool CBaseMediaReaderStscTable::GoToLastChunk(bool lastSample)
{
    if (m_entryCount == 0) return true;
    SetForward(false);
    uint32_t firstChunk = 0, samplesPerChunk = 0, descriptionIndex = 0;
    const uint32_t entry = m_entryCount - 1;
    // The last entry is read back to front, as in ReadPreviousEntry.
    if (!SeekEntry(entry, 8) || !ReadU32(descriptionIndex) || !m_io->Skip(-8) || !ReadU32(samplesPerChunk) ||
        !m_io->Skip(-8) || !ReadU32(firstChunk))
    {
        return m_io != nullptr && m_io->HasError() ? FailIo() : false;
    }
    // An after of -1 accepts any first_chunk from 1 up to the chunk count. A lone entry must start
    // at chunk 1. Samples per chunk above the track's sample count cannot fit.
    if (!ValidFirstChunk(firstChunk, -1, m_totalChunks) || (entry == 0 && firstChunk != 1) ||
        samplesPerChunk > m_totalSamples)
    {
        return Fail(MMF_ERROR_BOX_MALFORMED);
    }
    m_currentEntry = entry;
    m_entryFirstChunk = firstChunk - 1;
    m_entrySamplesPerChunk = samplesPerChunk;
    m_entryDescriptionIndex = descriptionIndex;
    m_entryChunkCount = m_totalChunks - m_entryFirstChunk;
    m_lookAhead = false;
    m_currentChunk = m_totalChunks - 1;
    // The last chunk holds the final run of samples: with 100 samples and 4 per chunk, its first
    // sample is 96.
    m_chunkFirstSample = m_totalSamples - samplesPerChunk;
    if (!FetchChunkOffset(&m_chunkOffset) || !FetchChunkSize()) return false;
    m_currentSample = m_chunkFirstSample;
    m_started = true;
    if (lastSample)
    {
        // Chunks without samples at the end hold no sample to stand on.
        while (m_entrySamplesPerChunk == 0 && m_currentChunk > 0)
        {
            if (!PreviousChunk(nullptr)) return false;
        }
        // The cursor lands on the last sample of the last chunk that has samples; for 96 with 4
        // per chunk, that is sample 99.
        if (m_entrySamplesPerChunk != 0) m_currentSample = m_chunkFirstSample + m_entrySamplesPerChunk - 1;
    }
    return SettleOnSample(kNoSample, 0);
}

// ---- moves

bool CBaseMediaReaderStscTable::MoveSamples(bool forward, bool crossGaps, uint64_t* samples, bool* gap)
{
    *gap = false;
    bool changed = false;
    // If no chunk is crossed, SettleOnSample sums only from this starting sample and offset rather
    // than from the chunk's start.
    const uint64_t startSample = m_currentSample, startOffset = m_sampleOffset;
    if (forward)
    {
        while (*samples > 0)
        {
            if (m_entrySamplesPerChunk != 0)
            {
                // Moves inside the chunk go up to its last sample first. With first sample 10, 4
                // per chunk, the cursor on 11 and 5 samples to go: the step is 2, which reaches 13
                // and leaves 3.
                const uint64_t last = m_chunkFirstSample + m_entrySamplesPerChunk - 1;
                if (m_currentSample < last)
                {
                    uint64_t step = last - m_currentSample;
                    if (step > *samples) step = *samples;
                    m_currentSample += step;
                    *samples -= step;
                    continue;
                }
            }
            // At the last chunk the walk stops, and *samples keeps the part not moved.
            // OnGoToSampleAtOffset relies on this count.
            if (m_currentChunk + 1 >= m_totalChunks) break;
            bool chunkGap = false;
            if (!NextChunk(&chunkGap)) return false;
            changed = true;
            // NextChunk puts the cursor on the new chunk's first sample, which counts as one step.
            // Entering a chunk without samples costs nothing.
            if (m_entrySamplesPerChunk != 0) --*samples;
            if (chunkGap)
            {
                *gap = true;
                // Without crossGaps the cursor stops on the first chunk after the gap, and *gap
                // reports it.
                if (!crossGaps) break;
            }
        }
        // Never stand on a chunk without samples: back to the last sample.
        while (changed && m_entrySamplesPerChunk == 0 && m_currentChunk > 0)
        {
            if (!PreviousChunk(nullptr)) return false;
            if (m_entrySamplesPerChunk != 0) m_currentSample = m_chunkFirstSample + m_entrySamplesPerChunk - 1;
        }
    }
    else
    {
        while (*samples > 0)
        {
            // Backward moves first go down to the chunk's first sample.
            if (m_entrySamplesPerChunk != 0 && m_currentSample > m_chunkFirstSample)
            {
                uint64_t step = m_currentSample - m_chunkFirstSample;
                if (step > *samples) step = *samples;
                m_currentSample -= step;
                *samples -= step;
                continue;
            }
            if (m_currentChunk == 0) break;
            bool chunkGap = false;
            if (!PreviousChunk(&chunkGap)) return false;
            changed = true;
            if (m_entrySamplesPerChunk != 0)
            {
                // Entering an earlier chunk puts the cursor on its last sample, which counts as
                // one step.
                m_currentSample = m_chunkFirstSample + m_entrySamplesPerChunk - 1;
                --*samples;
            }
            if (chunkGap)
            {
                *gap = true;
                if (!crossGaps) break;
            }
        }
        // NextChunk puts the cursor on the first sample of the nearest later chunk that has
        // samples.
        while (changed && m_entrySamplesPerChunk == 0 && m_currentChunk + 1 < m_totalChunks)
        {
            if (!NextChunk(nullptr)) return false;
        }
    }
    return changed ? SettleOnSample(kNoSample, 0) : SettleOnSample(startSample, startOffset);
}

bool CBaseMediaReaderStscTable::MoveChunks(bool forward, bool crossGaps, uint32_t* chunks, bool* gap)
{
    *gap = false;
    while (*chunks > 0)
    {
        bool chunkGap = false;
        if (forward)
        {
            // At either end the loop stops, and *chunks keeps the part not moved.
            if (m_currentChunk + 1 >= m_totalChunks) break;
            if (!NextChunk(&chunkGap)) return false;
        }
        else
        {
            if (m_currentChunk == 0) break;
            if (!PreviousChunk(&chunkGap)) return false;
        }
        --*chunks;
        if (chunkGap)
        {
            *gap = true;
            if (!crossGaps) break;
        }
    }
    // The cursor always ends on the first sample of the chunk it reaches.
    m_currentSample = m_chunkFirstSample;
    m_sampleOffset = m_chunkOffset;
    // A chunk without samples at the end has no sample of its own; the
    // tables stand on the last one.
    uint64_t sample = m_currentSample;
    // With 100 samples, a trailing chunk whose first sample is 100 sends the tables to sample 99.
    if (m_totalSamples != 0 && sample >= m_totalSamples) sample = m_totalSamples - 1;
    return m_events->HandleEvent(READER_EVENT_GO_TO_SAMPLE, &sample, true);
}

bool CBaseMediaReaderStscTable::OnMoveBySamples(void* data)
{
    SMoveBySamplesData* move = static_cast<SMoveBySamplesData*>(data);
    bool gap = false;
    // With no entries, no move is made and the handler succeeds with no gap reported.
    const bool ok = m_entryCount != 0 && MoveSamples(move->forward != 0, move->crossGaps != 0, move->samples, &gap);
    if (move->gap != nullptr) *move->gap = gap ? 1 : 0;
    return ok || (m_entryCount == 0 && true);
}

bool CBaseMediaReaderStscTable::OnMoveByChunks(void* data)
{
    SMoveByChunksData* move = static_cast<SMoveByChunksData*>(data);
    bool gap = false;
    const bool ok = m_entryCount == 0 || MoveChunks(move->forward != 0, move->crossGaps != 0, move->chunks, &gap);
    if (move->gap != nullptr) *move->gap = gap ? 1 : 0;
    return ok;
}

bool CBaseMediaReaderStscTable::OnGoToSampleAtOffset(void* data)
{
    SGoToOffsetData* target = static_cast<SGoToOffsetData*>(data);
    if (m_entryCount == 0) return true;
    // Moves go one sample at a time, crossing gaps, until the sample offset reaches the target:
    // not below it going forward, not above it going back. An unmoved step means the track's end
    // was reached. A move across a gap can carry the cursor past the target.
    while (target->forward ? m_sampleOffset < target->offset : m_sampleOffset > target->offset)
    {
        uint64_t one = 1;
        bool gap = false;
        if (!MoveSamples(target->forward != 0, true, &one, &gap)) return false;
        if (one != 0) break;
    }
    return true;
}

bool CBaseMediaReaderStscTable::OnGoToChunkAtOffset(void* data)
{
    SGoToOffsetData* target = static_cast<SGoToOffsetData*>(data);
    if (m_entryCount == 0) return true;
    while (target->forward ? m_chunkOffset < target->offset : m_chunkOffset > target->offset)
    {
        uint32_t one = 1;
        bool gap = false;
        // This works like OnGoToSampleAtOffset, but one chunk at a time against the chunk's
        // offset.
        if (!MoveChunks(target->forward != 0, true, &one, &gap)) return false;
        if (one != 0) break;
    }
    return true;
}

bool CBaseMediaReaderStscTable::OnGoToFirstChunk(void*)
{
    return GoToFirstChunk();
}

bool CBaseMediaReaderStscTable::OnGoToLastChunk(void*)
{
    return GoToLastChunk(false);
}

bool CBaseMediaReaderStscTable::OnGoToLastSample(void*)
{
    return GoToLastChunk(true);
}

// ---- answers

bool CBaseMediaReaderStscTable::OnGetCurrentChunkOffset(void* data)
{
    *static_cast<uint64_t*>(data) = m_chunkOffset;
    return true;
}

bool CBaseMediaReaderStscTable::OnGetCurrentChunkSize(void* data)
{
    *static_cast<uint64_t*>(data) = m_chunkSize;
    return true;
}

bool CBaseMediaReaderStscTable::OnGetCurrentSampleOffset(void* data)
{
    *static_cast<uint64_t*>(data) = m_sampleOffset;
    return true;
}

bool CBaseMediaReaderStscTable::OnGetCurrentChunkIndex(void* data)
{
    *static_cast<uint32_t*>(data) = m_currentChunk;
    return true;
}

bool CBaseMediaReaderStscTable::OnGetCurrentSampleIndex(void* data)
{
    *static_cast<uint64_t*>(data) = m_currentSample;
    return true;
}

bool CBaseMediaReaderStscTable::HandleGetChunkInfoEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SChunkInfoData* info = static_cast<SChunkInfoData*>(data);
    // The samples in the chunk come from the entry whose run holds the current chunk.
    info->chunkIndex = m_currentChunk;
    info->firstSample = m_chunkFirstSample;
    info->samplesInChunk = m_entrySamplesPerChunk;
    return true;
}

bool CBaseMediaReaderStscTable::HandleGetSamplesPerChunkEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    *static_cast<uint32_t*>(data) = m_entryCount != 0 ? m_firstValues[0] : 0;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

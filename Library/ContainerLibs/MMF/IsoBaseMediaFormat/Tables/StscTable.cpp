/*
 * Groups the samples of a track into chunks and records the layout as runs of (first chunk,
 * samples per chunk, sample description index) entries. AddSample fills the open chunk up to the
 * samples-per-chunk limit from the parameters. Whenever a chunk starts, it aligns the file offset
 * and raises EVENT_NEW_CHUNK so the chunk offset table records it. A closed chunk writes an entry
 * only when its sample count or description differs from the last entry, so the last entry covers
 * the last closed chunk. Deleting or overwriting the last samples walks the chunks backwards from
 * there, reading entries back from the component.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
constexpr uint32_t kStscHeaderSize = 16;
constexpr uint32_t kStscEntrySize = 12;

// Entries are 12 bytes after the 16-byte header; entry 2 starts at 40.
uint64_t EntryPosition(uint32_t index)
{
    return kStscHeaderSize + static_cast<uint64_t>(kStscEntrySize) * index;
}
} // namespace

// Chunk numbers are 1-based as in the box: m_currentChunk is the number of the open (or next)
// chunk and m_samplesInChunk holds its samples.
CBaseMediaWriterStscTable::CBaseMediaWriterStscTable(uint32_t trackId, uint32_t streamIndex,
                                                     uint32_t sampleDescriptionIndex, CBaseMediaEvents& events,
                                                     CBaseMediaParams& params, CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, "stsc", STSC_TABLE, kStscHeaderSize, errors, nullptr),
      m_events(events),
      m_params(params),
      m_streamIndex(streamIndex),
      m_samplesPerChunkLimit(params.GetSamplesPerChunk(streamIndex)),
      m_chunkAlignment(params.GetChunkAlignment(streamIndex)),
      m_sampleDescriptionIndex(sampleDescriptionIndex),
      m_currentChunk(1),
      m_samplesInChunk(0),
      m_lastFirstChunk(0),
      m_lastSamplesPerChunk(0),
      m_lastDescriptionIndex(0),
      m_firstSamplesPerChunk(0),
      m_sampleCount(0)
{
}

bool CBaseMediaWriterStscTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterStscTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_CLOSE_CHUNK, &T::HandleCloseChunkEvent},
        {EVENT_SAMPLES_PER_CHUNK_CHANGED, &T::HandleSamplesPerChunkChangedEvent},
        {EVENT_CHUNK_ALIGNMENT_CHANGED, &T::HandleChunkAlignmentChangedEvent},
        {EVENT_DELETE_LAST_SAMPLES, &T::HandleDeleteLastSamplesEvent},
        {EVENT_SAMPLES_IN_CHUNK, &T::HandleSamplesInChunkEvent},
        {EVENT_CLOSE_CHUNK_BEFORE_FINISH, &T::HandleCloseChunkEvent},
        {EVENT_OVERWRITE_LAST_SAMPLES, &T::HandleOverwriteLastSamplesContentWithCharEvent},
        {EVENT_CAPS_SAMPLES_PER_CHUNK, &T::HandleGetSamplesPerChunkEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

uint64_t CBaseMediaWriterStscTable::GetTableSize()
{
    // One spare entry above those written covers the open chunk, which CloseChunk may still write.
    // Example: 3 entries give 12 * 4 + 16 = 64.
    return static_cast<uint64_t>(kStscEntrySize) * (static_cast<uint64_t>(m_entryCount) + 1) + kStscHeaderSize;
}

bool CBaseMediaWriterStscTable::WriteEntry(uint32_t firstChunk, uint32_t samplesPerChunk, uint32_t descriptionIndex)
{
    m_componentWriter->WriteUInt32BE(firstChunk);
    m_componentWriter->WriteUInt32BE(samplesPerChunk);
    m_componentWriter->WriteUInt32BE(descriptionIndex);
    if (m_componentWriter->HasError())
    {
        return false;
    }
    ++m_entryCount;
    // m_firstSamplesPerChunk is kept for HandleGetSamplesPerChunkEvent.
    if (m_entryCount == 1)
    {
        m_firstSamplesPerChunk = samplesPerChunk;
    }
    m_lastFirstChunk = firstChunk;
    m_lastSamplesPerChunk = samplesPerChunk;
    m_lastDescriptionIndex = descriptionIndex;
    return true;
}

bool CBaseMediaWriterStscTable::ReadEntry(uint32_t index, uint32_t& firstChunk, uint32_t& samplesPerChunk,
                                          uint32_t& descriptionIndex)
{
    return index < m_entryCount && m_componentWriter->SetPosition(EntryPosition(index)) &&
           m_componentWriter->ReadUInt32BE(firstChunk) && m_componentWriter->ReadUInt32BE(samplesPerChunk) &&
           m_componentWriter->ReadUInt32BE(descriptionIndex);
}

bool CBaseMediaWriterStscTable::DropLastEntry()
{
    if (m_entryCount == 0)
    {
        return false;
    }
    --m_entryCount;
    if (m_entryCount == 0)
    {
        m_lastFirstChunk = 0;
        m_lastSamplesPerChunk = 0;
        m_lastDescriptionIndex = 0;
        m_firstSamplesPerChunk = 0;
        return true;
    }
    // The last-entry fields are reloaded from the entry before, so CloseChunk and the delete walk
    // compare against the entry that is now last.
    return ReadEntry(m_entryCount - 1, m_lastFirstChunk, m_lastSamplesPerChunk, m_lastDescriptionIndex);
}

bool CBaseMediaWriterStscTable::CloseChunk()
{
    if (!WriterGood())
    {
        return false;
    }
    // With no open chunk there is nothing to close, and the chunk number stays.
    if (m_samplesInChunk == 0)
    {
        return true;
    }
    // Example: closed chunks of 5, 5 and 3 samples with one description give entries (1,5,d) and
    // (3,3,d); chunk 2 adds nothing.
    if ((m_entryCount == 0 || m_samplesInChunk != m_lastSamplesPerChunk ||
         m_sampleDescriptionIndex != m_lastDescriptionIndex) &&
        !WriteEntry(m_currentChunk, m_samplesInChunk, m_sampleDescriptionIndex))
    {
        return false;
    }
    m_samplesInChunk = 0;
    ++m_currentChunk;
    return true;
}

bool CBaseMediaWriterStscTable::FinalizeEntries()
{
    return CloseChunk();
}

bool CBaseMediaWriterStscTable::AddSample(SBaseMediaPacketInfo& sample)
{
    if (!WriterGood())
    {
        return false;
    }
    uint32_t toPlace = sample.samplesCount;
    if (toPlace == 0)
    {
        return true;
    }
    // A limit of zero from the parameters is taken as one sample per chunk.
    const uint32_t limit = m_samplesPerChunkLimit != 0 ? m_samplesPerChunkLimit : 1;
    uint32_t placed = 0;
    bool aligned = false;
    bool startedChunk = false;
    bool ok = true;
    for (;;)
    {
        if (m_samplesInChunk == 0)
        {
            // Only the first chunk started by this call is aligned, by rounding the packet's file
            // offset up: offset 1001 with alignment 16 becomes 1008. The aligned value goes back
            // to the caller in sample.fileOffset.
            if (m_chunkAlignment > 1 && !aligned)
            {
                const uint64_t a = m_chunkAlignment;
                sample.fileOffset = (sample.fileOffset + a - 1) / a * a;
                aligned = true;
            }
            // The chunk's offset is the packet's file offset plus the parameters' offset for
            // sample index `placed`, the samples of this packet already placed.
            uint64_t chunkOffset = sample.fileOffset + m_params.GetSampleOffset(m_streamIndex, placed);
            sample.chunkOffset = chunkOffset;
            startedChunk = true;
            // stco records this offset as a new chunk; sample.chunkOffset ends as the offset of
            // the last chunk started here.
            ok = m_events.HandleEvent(EVENT_NEW_CHUNK, &chunkOffset, false);
            if (!ok)
            {
                break;
            }
        }
        const uint32_t room = limit - m_samplesInChunk;
        // Example: limit 4, open chunk with 3 samples and a packet of 6. One sample fills the
        // chunk, which closes; 4 fill a new chunk; the last sample opens a third chunk that stays
        // open.
        const uint32_t m = toPlace < room ? toPlace : room;
        m_samplesInChunk += m;
        m_sampleCount += m;
        placed += m;
        if (m_samplesInChunk >= limit)
        {
            ok = CloseChunk();
        }
        if (m < toPlace && ok)
        {
            toPlace -= m;
            continue;
        }
        break;
    }
    // The samples only joined an already open chunk, so its offset is asked of stco.
    if (!startedChunk && ok)
    {
        ok = m_events.HandleEvent(EVENT_LAST_CHUNK_OFFSET, &sample.chunkOffset, false);
    }
    return ok && WriterGood();
}

bool CBaseMediaWriterStscTable::HandleCloseChunkEvent(void*)
{
    return CloseChunk();
}

bool CBaseMediaWriterStscTable::HandleSamplesPerChunkChangedEvent(void*)
{
    m_samplesPerChunkLimit = m_params.GetSamplesPerChunk(m_streamIndex);
    return WriterGood();
}

bool CBaseMediaWriterStscTable::HandleChunkAlignmentChangedEvent(void*)
{
    m_chunkAlignment = m_params.GetChunkAlignment(m_streamIndex);
    return WriterGood();
}

bool CBaseMediaWriterStscTable::HandleSamplesInChunkEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    uint32_t& out = *static_cast<uint32_t*>(data);
    out = m_samplesInChunk;
    // When no chunk is open after the first, the last entry's count is answered, which is the
    // count of the last closed chunk.
    if (m_samplesInChunk == 0 && m_currentChunk > 1)
    {
        out = m_lastSamplesPerChunk;
    }
    return true;
}

bool CBaseMediaWriterStscTable::HandleGetSamplesPerChunkEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    *static_cast<uint32_t*>(data) = m_entryCount > 0 ? m_firstSamplesPerChunk : m_samplesInChunk;
    return true;
}

// Finds the entry covering `chunk` by stepping entryIndex back. The callers walk chunks downwards,
// so entryIndex never moves up and one walk passes through the entries once.
bool CBaseMediaWriterStscTable::SamplesInClosedChunk(uint32_t chunk, uint32_t& entryIndex, uint32_t& samples)
{
    // entryIndex is the entry that covered the chunk walked before this one.
    for (;;)
    {
        uint32_t firstChunk = 0;
        uint32_t descriptionIndex = 0;
        if (!ReadEntry(entryIndex, firstChunk, samples, descriptionIndex))
        {
            return false;
        }
        if (firstChunk <= chunk)
        {
            return true;
        }
        if (entryIndex == 0)
        {
            return false;
        }
        --entryIndex;
    }
}

// Example: entries (1,4,d),(3,2,d), chunks 1 to 4 closed with 4,4,2,2 samples, and chunk 5 open
// with 1 sample. Deleting 4 samples empties chunks 5 and 4 and takes one sample from chunk 3,
// which is reopened with 1 sample. Entry (3,2,d) is dropped because it opened at chunk 3, and
// chunks 1 and 2 remain under (1,4,d).
bool CBaseMediaWriterStscTable::HandleDeleteLastSamplesEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    const uint64_t k = static_cast<SDeleteLastSamplesEventData*>(data)->samplesCount;
    if (!WriterGood() || k > m_sampleCount)
    {
        return false;
    }
    // All deleted samples lie in the open chunk, which keeps at least one, so no entry or chunk
    // offset changes.
    if (k < m_samplesInChunk)
    {
        m_samplesInChunk -= static_cast<uint32_t>(k);
        m_sampleCount -= k;
        return true;
    }
    // Entries are read back from the end, so the component reads in reverse until the walk ends.
    m_componentWriter->SetForwardReading(false);
    uint64_t remaining = k - m_samplesInChunk;
    m_samplesInChunk = 0;
    bool ok = true;
    while (remaining > 0)
    {
        // The last closed chunk belongs to the run of the last entry.
        if (m_entryCount == 0 || m_currentChunk <= 1)
        {
            ok = false;
            break;
        }
        const uint32_t chunk = m_currentChunk - 1;
        // The last closed chunk is covered by the last entry, so it holds m_lastSamplesPerChunk
        // samples.
        const uint32_t inChunk = m_lastSamplesPerChunk;
        const uint32_t take = remaining < inChunk ? static_cast<uint32_t>(remaining) : inChunk;
        remaining -= take;
        // The chunk is reopened with what is left of it; if emptied, it becomes the next chunk to
        // start.
        m_currentChunk = chunk;
        m_samplesInChunk = inChunk - take;
        if (chunk == m_lastFirstChunk && !DropLastEntry())
        {
            // The entry that opened at this chunk goes: the chunk is open
            // again (or empty), as it was before it was closed.
            ok = false;
            break;
        }
    }
    m_componentWriter->SetForwardReading(true);
    if (!ok)
    {
        return false;
    }
    m_sampleCount -= k;
    // The open chunk counts only if samples are left in it, and stco drops the offsets of every
    // later chunk; in the example 3 chunks remain.
    uint32_t chunksWithSamples = m_currentChunk - (m_samplesInChunk == 0 ? 1 : 0);
    if (!m_events.HandleEvent(EVENT_CUT_CHUNKS, &chunksWithSamples, false))
    {
        return false;
    }
    // Entries dropped in the walk are cut off, and the writer is left at the end for the next
    // entry.
    return CutComponent(EntryPosition(m_entryCount));
}

// Fills the bytes of the last samplesCount samples in the media-data stream with fillByte, chunk
// by chunk from the last one back. For each chunk, stco answers its offset and stsz its kept and
// affected bytes through EVENT_CHUNK_INFO_WALK.
bool CBaseMediaWriterStscTable::HandleOverwriteLastSamplesContentWithCharEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    const SOverwriteLastSamplesEventData& request = *static_cast<SOverwriteLastSamplesEventData*>(data);
    if (!WriterGood() || request.mediaData == nullptr || request.samplesCount > m_sampleCount)
    {
        return false;
    }
    IO::CFileIO& media = *request.mediaData;
    uint64_t mediaPosition = 0;
    if (!media.GetPosition(mediaPosition))
    {
        return false;
    }

    // Walks the chunks from the last one back, the first chunk included.
    uint64_t remaining = request.samplesCount;
    uint32_t chunk = m_currentChunk;
    uint32_t inChunk = m_samplesInChunk;
    uint32_t entryIndex = m_entryCount > 0 ? m_entryCount - 1 : 0;
    bool first = true;
    bool ok = true;
    while (ok && remaining > 0)
    {
        // The open chunk is used on the first round only if it holds samples; every other round
        // steps back one closed chunk and looks up its sample count.
        if (!first || inChunk == 0)
        {
            if (chunk <= 1)
            {
                ok = false;
                break;
            }
            --chunk;
            ok = SamplesInClosedChunk(chunk, entryIndex, inChunk);
            if (!ok)
            {
                break;
            }
        }
        const uint64_t affected = remaining < inChunk ? remaining : inChunk;
        SChunkInfoEventData info = {};
        info.firstCall = first;
        // lastCall marks the chunk that finishes the request, so the other walkers can restore
        // forward reading.
        info.lastCall = affected == remaining;
        info.keptCount = inChunk - affected;
        info.affectedCount = affected;
        first = false;
        ok = m_events.HandleEvent(EVENT_CHUNK_INFO_WALK, &info, false) &&
             media.SetPosition(info.chunkOffset + info.keptBytes);
        for (uint64_t left = info.affectedBytes; ok && left > 0;)
        {
            // The fill is issued in steps of at most 0x40000000 bytes; e.g. 0x50000000 bytes go as
            // 0x40000000, then 0x10000000.
            const uint32_t step = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
            ok = media.WriteFill(request.fillByte, step);
            left -= step;
        }
        remaining -= affected;
    }
    // A closing call follows only when a walk started; a failure before the first round sent
    // nothing to close.
    if (!ok && !first)
    {
        // Let the walkers of the other tables put their streams back.
        SChunkInfoEventData last = {};
        last.lastCall = true;
        m_events.HandleEvent(EVENT_CHUNK_INFO_WALK, &last, false);
    }
    // Both streams go back where they were: the media data to the caller's position and the
    // component to the end of the entries.
    const bool restored = media.SetPosition(mediaPosition) &&
                          m_componentWriter->SetPosition(EntryPosition(m_entryCount));
    return ok && restored;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

/*
 * Keeps the sample-size table in one of two modes chosen by the constructor's sample size. A
 * nonzero size means every sample has that size: no entries are written and the count is the total
 * bytes divided by that size. Zero means one 4-byte big-endian entry per added packet after a
 * 20-byte header. The handlers answer sample counts, sizes and byte sums for other tables;
 * m_chunkInfoPosition is a cursor in entries that SumBackwards moves toward the start, and reading
 * handlers put the component back at the end of the entries so later AddSample calls append.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
constexpr uint32_t kStszHeaderSize = 20;
constexpr uint32_t kStszEntrySize = 4;

uint64_t EntryPosition(uint64_t index)
{
    return kStszHeaderSize + kStszEntrySize * index;
}
} // namespace

CBaseMediaWriterStszTable::CBaseMediaWriterStszTable(uint32_t trackId, uint32_t sampleSize, CBaseMediaEvents& events,
                                                     CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, "stsz", STSZ_TABLE, kStszHeaderSize, errors, nullptr),
      m_events(events),
      m_sampleSize(sampleSize),
      m_totalSize(0),
      m_chunkInfoPosition(0)
{
}

bool CBaseMediaWriterStszTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterStszTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_DELETE_LAST_SAMPLES, &T::HandleDeleteLastSamplesEvent},
        {EVENT_LAST_SAMPLES_SIZE, &T::HandleLastSamplesSizeEvent},
        {EVENT_SAMPLE_COUNT, &T::HandleSampleCountEvent},
        {EVENT_CHUNK_INFO_WALK, &T::HandleGetChunkInfoEvent},
        {EVENT_SAMPLE_SIZE, &T::HandleSampleSizeEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

// Equals the 20-byte header plus 4 bytes per entry: 4 * (n + 5) = 20 + 4n.
uint64_t CBaseMediaWriterStszTable::GetTableSize()
{
    return static_cast<uint64_t>(kStszEntrySize) * (static_cast<uint64_t>(m_entryCount) + 5);
}

uint64_t CBaseMediaWriterStszTable::GetSampleCount() const
{
    // In variable mode each entry is one sample; in fixed mode e.g. size 100 with 1200 bytes gives
    // 12.
    if (m_sampleSize == 0)
    {
        return m_entryCount;
    }
    return m_totalSize / m_sampleSize;
}

bool CBaseMediaWriterStszTable::WriteTableHeader(IO::CFileIO& writer)
{
    WriteBoxHeader(writer, m_boxType, kStszHeaderSize, nullptr, m_version, m_flags);
    writer.WriteUInt32BE(m_sampleSize);
    // The count is written as zero here; WriteEntryCount writes the size field and the real count
    // through the component writer.
    writer.WriteUInt32BE(0);
    return !writer.HasError();
}

bool CBaseMediaWriterStszTable::WriteEntryCount()
{
    m_componentWriter->WriteUInt32BE(m_sampleSize);
    m_componentWriter->WriteUInt32BE(static_cast<uint32_t>(GetSampleCount()));
    return !m_componentWriter->HasError();
}

bool CBaseMediaWriterStszTable::AddSample(SBaseMediaPacketInfo& sample)
{
    if (!WriterGood())
    {
        return false;
    }
    if (m_sampleSize == 0)
    {
        if (!m_componentWriter->WriteUInt32BE(sample.GetSize()) || m_componentWriter->HasError())
        {
            return false;
        }
        ++m_entryCount;
    }
    m_totalSize += sample.GetSize();
    return true;
}

bool CBaseMediaWriterStszTable::SumBackwards(uint64_t count, uint64_t& bytes)
{
    // Reads the `count` entries in front of m_chunkInfoPosition.
    bytes = 0;
    // The cursor can only move back, so asking for more than lies in front of it fails with bytes
    // left at zero.
    if (count > m_chunkInfoPosition)
    {
        return false;
    }
    if (m_sampleSize != 0)
    {
        // Fixed mode needs no read: the sum is count times the size.
        bytes = count * m_sampleSize;
        m_chunkInfoPosition -= count;
        return true;
    }
    if (count == 0)
    {
        return true;
    }
    // Reads forward from the first of the wanted entries; e.g. cursor 10 and count 3 read entries
    // 7 to 9 starting at byte 48, and the cursor ends at 7.
    if (!m_componentWriter->SetPosition(EntryPosition(m_chunkInfoPosition - count)))
    {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i)
    {
        uint32_t size = 0;
        if (!m_componentWriter->ReadUInt32BE(size))
        {
            return false;
        }
        bytes += size;
    }
    m_chunkInfoPosition -= count;
    return true;
}

bool CBaseMediaWriterStszTable::HandleDeleteLastSamplesEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    const uint64_t k = static_cast<SDeleteLastSamplesEventData*>(data)->samplesCount;
    // Deleting nothing or more samples than are held is refused.
    if (!WriterGood() || k == 0 || k > GetSampleCount())
    {
        return false;
    }
    if (m_sampleSize != 0)
    {
        // Fixed mode holds no entries, so only the byte total shrinks and nothing is cut.
        m_totalSize -= k * m_sampleSize;
        return true;
    }
    // The sum starts at the last entry so that it covers exactly the k samples being removed.
    m_chunkInfoPosition = m_entryCount;
    uint64_t bytes = 0;
    if (!SumBackwards(k, bytes))
    {
        return false;
    }
    m_totalSize -= bytes;
    m_entryCount -= static_cast<uint32_t>(k);
    return CutComponent(EntryPosition(m_entryCount));
}

bool CBaseMediaWriterStszTable::HandleLastSamplesSizeEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SLastSamplesSizeEventData& request = *static_cast<SLastSamplesSizeEventData*>(data);
    if (!WriterGood() || request.samplesCount > GetSampleCount())
    {
        return false;
    }
    // Only the cursor changes here; no entries or totals are altered.
    m_chunkInfoPosition = GetSampleCount();
    const bool read = SumBackwards(request.samplesCount, request.size);
    // The write position is restored even when the sum failed, and the failure is still returned.
    return m_componentWriter->SetPosition(EntryPosition(m_entryCount)) && read;
}

bool CBaseMediaWriterStszTable::HandleSampleCountEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    *static_cast<uint64_t*>(data) = GetSampleCount();
    return true;
}

bool CBaseMediaWriterStszTable::HandleGetChunkInfoEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SChunkInfoEventData& chunk = *static_cast<SChunkInfoEventData*>(data);
    if (!WriterGood())
    {
        return false;
    }
    // The first call of a walk starts the cursor at the last sample; later calls keep going back
    // from where the previous call stopped.
    if (chunk.firstCall)
    {
        m_componentWriter->SetForwardReading(false);
        m_chunkInfoPosition = GetSampleCount();
    }
    bool result = SumBackwards(chunk.affectedCount, chunk.affectedBytes);
    if (result)
    {
        // The kept samples lie in front of the affected ones.
        result = SumBackwards(chunk.keptCount, chunk.keptBytes);
    }
    // Forward reading is switched back on when the walk ends or fails, so a failed walk leaves the
    // writer as it was before.
    if (chunk.lastCall || !result)
    {
        m_componentWriter->SetForwardReading(true);
    }
    return m_componentWriter->SetPosition(EntryPosition(m_entryCount)) && result;
}

bool CBaseMediaWriterStszTable::HandleSampleSizeEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SSampleSizeEventData& request = *static_cast<SSampleSizeEventData*>(data);
    if (!WriterGood())
    {
        return false;
    }
    if (m_sampleSize != 0)
    {
        // Any index gets the fixed size; the index is not checked in this mode.
        request.size = m_sampleSize;
        return true;
    }
    if (request.index >= m_entryCount)
    {
        return false;
    }
    const bool read = m_componentWriter->SetPosition(EntryPosition(request.index)) &&
                      m_componentWriter->ReadUInt32BE(request.size);
    // The write position is restored after the read, whether or not the read worked.
    return m_componentWriter->SetPosition(EntryPosition(m_entryCount)) && read;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

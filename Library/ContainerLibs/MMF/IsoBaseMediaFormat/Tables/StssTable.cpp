/*
 * Keeps the sync-sample table: for each packet that is a key frame and carries samples, AddSample
 * appends the 1-based number of that packet's first sample as a 4-byte big-endian entry after a
 * 16-byte header, and m_samplesCounted tracks every sample seen, key or not. Deleting the last
 * samples lowers that count and drops the entries that now point past it, then cuts the component
 * there. RegisterEventHandlers must run for deletions to reach this table.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
constexpr uint32_t kStssHeaderSize = 16;
constexpr uint32_t kStssEntrySize = 4;
} // namespace

CBaseMediaWriterStssTable::CBaseMediaWriterStssTable(uint32_t trackId, CBaseMediaEvents& events,
                                                     CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, "stss", STSS_TABLE, kStssHeaderSize, errors, nullptr),
      m_events(events),
      m_samplesCounted(0)
{
}

bool CBaseMediaWriterStssTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterStssTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_DELETE_LAST_SAMPLES, &T::HandleDeleteLastSamplesEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

// Equals the 16-byte header plus 4 bytes per entry, since 4 * (n + 4) = 16 + 4n.
uint64_t CBaseMediaWriterStssTable::GetTableSize()
{
    return static_cast<uint64_t>(kStssEntrySize) * (static_cast<uint64_t>(m_entryCount) + 4);
}

bool CBaseMediaWriterStssTable::AddSample(SBaseMediaPacketInfo& sample)
{
    if (!WriterGood())
    {
        return false;
    }
    // Packets with no samples neither add an entry nor move the count; e.g. with 10 samples
    // counted, a key frame packet of 3 writes 11 and leaves the count at 13.
    if (sample.samplesCount != 0 && sample.IsKeyFrame())
    {
        if (!m_componentWriter->WriteUInt32BE(static_cast<uint32_t>(m_samplesCounted + 1)) ||
            m_componentWriter->HasError())
        {
            return false;
        }
        ++m_entryCount;
    }
    m_samplesCounted += sample.samplesCount;
    return true;
}

bool CBaseMediaWriterStssTable::HandleDeleteLastSamplesEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    const uint64_t k = static_cast<SDeleteLastSamplesEventData*>(data)->samplesCount;
    // Asking for more samples than were counted fails and leaves the table unchanged.
    if (!WriterGood() || k > m_samplesCounted)
    {
        return false;
    }
    m_samplesCounted -= k;
    // Walks entries from the last one back and stops at the first that still names a remaining
    // sample; e.g. entries 1, 11, 21 with 25 counted, deleting 10 leaves 15, so 21 is dropped and
    // 11 is kept.
    while (m_entryCount > 0)
    {
        uint32_t number = 0;
        const uint64_t position = kStssHeaderSize + static_cast<uint64_t>(kStssEntrySize) * (m_entryCount - 1);
        if (!m_componentWriter->SetPosition(position) || !m_componentWriter->ReadUInt32BE(number))
        {
            return false;
        }
        if (number <= m_samplesCounted)
        {
            break;
        }
        --m_entryCount;
    }
    return CutComponent(kStssHeaderSize + static_cast<uint64_t>(kStssEntrySize) * m_entryCount);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

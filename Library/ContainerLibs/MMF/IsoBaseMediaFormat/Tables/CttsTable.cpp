/*
 * Builds the composition-offset table of a track as runs. Each sample's offset is its pts minus
 * dts, and consecutive samples with the same offset are counted in one run held in memory. A run
 * is written as a (count, offset) entry only when a different offset arrives or FinalizeEntries is
 * called. Deleting the last samples reverses this by reading written entries back out of the
 * component into the held run, so AddSample can keep extending that run afterwards. m_entryCount
 * counts written entries only, while m_sampleCount counts written and held samples.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Box header, version/flags word and entry count (8 + 4 + 4 bytes); entries start at this offset.
constexpr uint32_t kCttsHeaderSize = 16;
constexpr uint32_t kCttsEntrySize = 8;
} // namespace

CBaseMediaWriterCttsTable::CBaseMediaWriterCttsTable(uint32_t trackId, CBaseMediaEvents& events,
                                                     CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, "ctts", CTTS_TABLE, kCttsHeaderSize, errors, nullptr),
      m_events(events),
      m_runOffset(0),
      m_runCount(0),
      m_sampleCount(0)
{
}

bool CBaseMediaWriterCttsTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterCttsTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_DELETE_LAST_SAMPLES, &T::HandleDeleteLastSamplesEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

uint64_t CBaseMediaWriterCttsTable::GetTableSize()
{
    // Two entries' worth covers the 16-byte header and the third is room for the held run, which
    // FinalizeEntries still writes. Example: 5 written entries and a held run give 8 * 8 = 64 = 16
    // + 6 * 8.
    const uint64_t held = m_runCount != 0 ? 3 : 2;
    return static_cast<uint64_t>(kCttsEntrySize) * (static_cast<uint64_t>(m_entryCount) + held);
}

bool CBaseMediaWriterCttsTable::WriteEntry(uint32_t count, uint32_t offset)
{
    m_componentWriter->WriteUInt32BE(count);
    m_componentWriter->WriteUInt32BE(offset);
    if (m_componentWriter->HasError())
    {
        return false;
    }
    ++m_entryCount;
    return true;
}

bool CBaseMediaWriterCttsTable::AddSample(SBaseMediaPacketInfo& sample)
{
    if (!WriterGood())
    {
        return false;
    }
    const uint32_t count = sample.samplesCount;
    if (count == 0)
    {
        return true;
    }
    // Offsets are compared and stored as the low 32 bits of pts - dts.
    const uint32_t offset = static_cast<uint32_t>(sample.pts - sample.dts);
    if (m_runCount != 0 && offset == m_runOffset)
    {
        m_runCount += count;
    }
    else
    {
        // A change of offset writes the previous run at the writer's position, which is the end of
        // the written entries.
        if (m_runCount != 0 && !WriteEntry(m_runCount, m_runOffset))
        {
            return false;
        }
        m_runOffset = offset;
        m_runCount = count;
    }
    m_sampleCount += count;
    return true;
}

bool CBaseMediaWriterCttsTable::FinalizeEntries()
{
    if (!WriterGood())
    {
        return false;
    }
    if (m_runCount != 0)
    {
        if (!WriteEntry(m_runCount, m_runOffset))
        {
            return false;
        }
        m_runCount = 0;
    }
    return true;
}

bool CBaseMediaWriterCttsTable::ReadBackLastEntry()
{
    // Entry n-1 starts at 16 + 8 * (n-1), e.g. 32 for three entries; the zero check in the
    // condition runs before this position is used.
    const uint64_t position = kCttsHeaderSize + static_cast<uint64_t>(kCttsEntrySize) * (m_entryCount - 1);
    uint32_t count = 0;
    uint32_t offset = 0;
    if (m_entryCount == 0 || !m_componentWriter->SetPosition(position) || !m_componentWriter->ReadUInt32BE(count) ||
        !m_componentWriter->ReadUInt32BE(offset))
    {
        return false;
    }
    --m_entryCount;
    m_runCount = count;
    m_runOffset = offset;
    return true;
}

// Example: entries (4,a),(2,b), held run (3,c), k = 5. The run gives 3, (2,b) is read back and
// gives 2, and then (4,a) is read back as the new run, leaving no written entries and the
// component cut to its 16-byte header.
bool CBaseMediaWriterCttsTable::HandleDeleteLastSamplesEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    const uint64_t k = static_cast<SDeleteLastSamplesEventData*>(data)->samplesCount;
    if (!WriterGood() || k > m_sampleCount)
    {
        return false;
    }
    uint64_t remaining = k;
    while (remaining > 0)
    {
        if (m_runCount == 0 && !ReadBackLastEntry())
        {
            return false;
        }
        const uint32_t take = remaining < m_runCount ? static_cast<uint32_t>(remaining) : m_runCount;
        m_runCount -= take;
        remaining -= take;
    }
    // The last entry left is held as the run again, as it would be had the
    // deleted samples never come.
    if (m_runCount == 0 && m_entryCount > 0 && !ReadBackLastEntry())
    {
        return false;
    }
    m_sampleCount -= k;
    // Entries read back into the run are cut off the component, and the writer is left at its end
    // so later entries append there.
    return CutComponent(kCttsHeaderSize + static_cast<uint64_t>(kCttsEntrySize) * m_entryCount);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

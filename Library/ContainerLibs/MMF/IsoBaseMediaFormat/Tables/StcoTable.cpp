/*
 * Records the chunk offsets of a track as they are announced through events, writing them straight
 * into the component. Offsets are written as 4-byte values and switch to 8-byte values from the
 * first offset that no longer fits in 32 bits, or from the start when 32-bit is not allowed.
 * m_first64BitIndex marks where the widths change (-1: never), and EntryPosition derives each
 * entry's place from it. Offsets are stored relative to the base known at the first entry, and the
 * other tables read them back through events with the base shift added. When the widths are
 * uniform and the base never moved, WriteTable finishes the component in place; otherwise
 * WriteFreshBox rewrites every entry into a second component.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/TableEventHandler.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Box header, version/flags word and entry count.
constexpr uint32_t kStcoHeaderSize = 16;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Values handed to SetTableFlags for TABLE_FLAG_COMPONENT_AS_IS: kFlagsSet when the component can
// be finished as it stands, kFlagsClear otherwise.
constexpr uint32_t kFlagsSet = 0;
constexpr uint32_t kFlagsClear = 1;
} // namespace

// With allow32Bit false the box is co64 and every entry is 8 bytes from index 0. A value of -1 in
// m_largestIndex means no largest entry is known, and in m_getChunkInfoIndex it means no chunk is
// left to walk.
CBaseMediaWriterStcoTable::CBaseMediaWriterStcoTable(uint32_t trackId, bool allow32Bit, CBaseMediaEvents& events,
                                                     CErrorReporting& errors)
    : CBaseMediaWriterTrackTable(trackId, allow32Bit ? "stco" : "co64", STCO_TABLE, kStcoHeaderSize, errors, nullptr),
      m_events(events),
      m_allow32Bit(allow32Bit),
      m_first64BitIndex(allow32Bit ? -1 : 0),
      m_firstBase(0),
      m_currentBase(0),
      m_firstOffset(0),
      m_lastOffset(0),
      m_largestOffset(0),
      m_largestIndex(-1),
      m_getChunkInfoIndex(-1)
{
}

bool CBaseMediaWriterStcoTable::RegisterEventHandlers()
{
    typedef CBaseMediaWriterStcoTable T;
    static const STableEvent<T> bindings[] = {
        {EVENT_NEW_CHUNK, &T::HandleNewChunkEvent},
        {EVENT_SET_MEDIA_DATA_OFFSET, &T::HandleSetBaseOffsetEvent},
        {EVENT_CUT_CHUNKS, &T::HandleCutChunksEvent},
        {EVENT_FIRST_CHUNK_OFFSET, &T::HandleFirstOffsetEvent},
        {EVENT_LARGEST_CHUNK_OFFSET, &T::HandleLargestOffsetEvent},
        {EVENT_LAST_CHUNK_OFFSET, &T::HandleLastOffsetEvent},
        {EVENT_CHUNK_COUNT, &T::HandleChunkCountEvent},
        {EVENT_CHUNK_INFO_WALK, &T::HandleGetChunkInfoEvent},
        {EVENT_FIRST_CHUNK_OFFSET_ANY, &T::HandleFirstOffsetAnyEvent},
    };
    return RegisterTableHandlers(m_events, *this, bindings);
}

uint64_t CBaseMediaWriterStcoTable::GetTableSize()
{
    return 8 * static_cast<uint64_t>(m_entryCount) + kStcoHeaderSize;
}

// Entries up to and including the first wide one sit at 4-byte steps, and later ones add 8 bytes
// each. Example: with first wide entry 3, index 5 is at 16 + 4 * 3 + 8 * 2 = 44.
uint64_t CBaseMediaWriterStcoTable::EntryPosition(uint32_t index) const
{
    if (m_first64BitIndex < 0 || index <= static_cast<uint64_t>(m_first64BitIndex))
    {
        return kStcoHeaderSize + 4 * static_cast<uint64_t>(index);
    }
    const uint64_t narrow = static_cast<uint64_t>(m_first64BitIndex);
    return kStcoHeaderSize + 4 * narrow + 8 * (index - narrow);
}

// True when the component holds one width only: all narrow (-1), all wide (0), or a first wide
// index the entries have not reached.
bool CBaseMediaWriterStcoTable::AllOneWidth() const
{
    return m_first64BitIndex <= 0 || static_cast<uint64_t>(m_first64BitIndex) >= m_entryCount;
}

bool CBaseMediaWriterStcoTable::AllEightBytes() const
{
    return m_first64BitIndex == 0;
}

bool CBaseMediaWriterStcoTable::UpdateComponentFlag()
{
    // Before PrepareWriters binds a composer there is no flag to keep.
    if (m_composer == nullptr)
    {
        return true;
    }
    // This is the same test WriteTable uses for its in-place path, so the composer's flag matches
    // what WriteTable will do.
    const bool asIs = m_firstBase == m_currentBase && AllOneWidth();
    return m_composer->SetTableFlags(ComponentRef(), TABLE_FLAG_COMPONENT_AS_IS, asIs ? kFlagsSet : kFlagsClear);
}

bool CBaseMediaWriterStcoTable::ReadStoredOffset(uint32_t index, uint64_t& offset)
{
    if (index >= m_entryCount || !m_componentWriter->SetPosition(EntryPosition(index)))
    {
        return false;
    }
    // Entries from the first wide index on are 8 bytes; earlier ones are read as 4 bytes and
    // widened.
    if (m_first64BitIndex >= 0 && index >= static_cast<uint64_t>(m_first64BitIndex))
    {
        return m_componentWriter->ReadUInt64BE(offset);
    }
    uint32_t narrow = 0;
    if (!m_componentWriter->ReadUInt32BE(narrow))
    {
        return false;
    }
    offset = narrow;
    return true;
}

bool CBaseMediaWriterStcoTable::AddChunkOffset(uint64_t offset)
{
    if (!WriterGood())
    {
        return false;
    }
    // Stored so that a later move of the media data (the base) shifts every
    // offset by the same amount when the box is written.
    const uint64_t stored = offset + (m_firstBase - m_currentBase);
    // Example: with firstBase 1000 and currentBase 1200, offset 1500 is stored as 1300. The first
    // stored value above 32 bits makes this entry the first wide one, and earlier entries keep
    // their 4 bytes, so the widths now mix and the flag is updated.
    if (m_first64BitIndex < 0 && stored > kMax32)
    {
        m_first64BitIndex = m_entryCount;
        if (!UpdateComponentFlag())
        {
            return false;
        }
    }
    if (m_first64BitIndex >= 0 && m_entryCount >= static_cast<uint64_t>(m_first64BitIndex))
    {
        m_componentWriter->WriteUInt64BE(stored);
    }
    else
    {
        m_componentWriter->WriteUInt32BE(static_cast<uint32_t>(stored));
    }
    if (m_componentWriter->HasError())
    {
        return false;
    }
    // The first, last and largest values are kept in stored form; the event handlers add the base
    // shift on the way out.
    if (m_entryCount == 0)
    {
        m_firstOffset = stored;
    }
    m_lastOffset = stored;
    // On ties the earlier index is kept.
    if (m_largestIndex < 0 || stored > m_largestOffset)
    {
        m_largestOffset = stored;
        m_largestIndex = m_entryCount;
    }
    ++m_entryCount;
    return true;
}

// While the table is empty the first base follows the current one, so no shift builds up before
// the first offset.
void CBaseMediaWriterStcoTable::SetBaseOffset(uint64_t offset)
{
    m_currentBase = offset;
    if (m_entryCount == 0)
    {
        m_firstBase = offset;
    }
}

bool CBaseMediaWriterStcoTable::FindLargest()
{
    m_largestIndex = -1;
    m_largestOffset = 0;
    for (uint32_t i = 0; i < m_entryCount; ++i)
    {
        uint64_t value = 0;
        if (!ReadStoredOffset(i, value))
        {
            return false;
        }
        if (m_largestIndex < 0 || value > m_largestOffset)
        {
            m_largestOffset = value;
            m_largestIndex = i;
        }
    }
    return true;
}

bool CBaseMediaWriterStcoTable::CutToChunks(uint32_t count)
{
    if (!WriterGood() || count > m_entryCount)
    {
        return false;
    }
    if (count == m_entryCount)
    {
        return true;
    }
    // The end is taken before m_first64BitIndex may change below, because EntryPosition depends on
    // it.
    const uint64_t end = EntryPosition(count);
    m_entryCount = count;
    // A 32-bit table whose wide entries are all cut goes back to narrow; a co64 table keeps index
    // 0.
    if (m_allow32Bit && m_first64BitIndex >= static_cast<int64_t>(count))
    {
        m_first64BitIndex = -1;
    }
    if (count == 0)
    {
        // No offset left to shift: the next one starts from the current base.
        m_firstBase = m_currentBase;
        m_firstOffset = m_lastOffset = m_largestOffset = 0;
        m_largestIndex = -1;
    }
    else
    {
        // m_entryCount is already lowered, so count - 1 is the last entry left and passes
        // ReadStoredOffset's range check.
        if (!ReadStoredOffset(count - 1, m_lastOffset))
        {
            return false;
        }
        // The entries are rescanned only when the largest one was among those cut.
        if (m_largestIndex >= static_cast<int64_t>(count) && !FindLargest())
        {
            return false;
        }
    }
    return CutComponent(end) && UpdateComponentFlag();
}

bool CBaseMediaWriterStcoTable::WriteFreshBox()
{
    // The entries mix widths or the base moved: the box is written anew,
    // with the base shift added to every stored offset.
    const uint64_t shift = BaseShift();
    // The box is narrow only when 32-bit is allowed and the largest shifted offset fits; an empty
    // table is written as stco. Example: largest stored 0xFFFFFF00 with a shift of 0x200 exceeds
    // 32 bits and gives co64.
    const bool narrow = m_allow32Bit && (m_entryCount == 0 || m_largestOffset + shift <= kMax32);
    const uint32_t width = narrow ? 4 : 8;
    // The rewritten box goes to a separate component under CO64_TABLE, which is emptied first; the
    // entries are read from this table's own component.
    const SBaseMediaFileComponentRef ref(BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE, CO64_TABLE, m_trackId);
    IO::CFileIO* fresh = m_composer->GetComponentWriter(ref);
    if (fresh == nullptr || !m_composer->SetComponentAccessType(ref, COMPONENT_ACCESS_READ_WRITE) ||
        !fresh->SetPosition(0) || !fresh->SetSize(0))
    {
        return false;
    }
    const uint64_t size = kStcoHeaderSize + static_cast<uint64_t>(width) * m_entryCount;
    WriteBoxHeader(*fresh, narrow ? "stco" : "co64", static_cast<uint32_t>(size), nullptr, 0, 0);
    fresh->WriteUInt32BE(m_entryCount);
    for (uint32_t i = 0; i < m_entryCount && !fresh->HasError(); ++i)
    {
        uint64_t value = 0;
        if (!ReadStoredOffset(i, value))
        {
            return false;
        }
        value += shift;
        if (narrow)
        {
            fresh->WriteUInt32BE(static_cast<uint32_t>(value));
        }
        else
        {
            fresh->WriteUInt64BE(value);
        }
    }
    // ReadStoredOffset moved the table's own writer, so it is put back at the end of the entries.
    if (fresh->HasError() || !m_componentWriter->SetPosition(EntryPosition(m_entryCount)))
    {
        return false;
    }
    return m_composer->AddTableToTrailer(ref, m_positionInTrailer);
}

bool CBaseMediaWriterStcoTable::WriteTable()
{
    if (m_componentWriter == nullptr || m_composer == nullptr || m_componentWriter->HasError())
    {
        return false;
    }
    // With one width and an unmoved base, the stored values are final. Only the box type needs
    // setting before the base class finishes the box in place.
    if (m_firstBase == m_currentBase && AllOneWidth())
    {
        std::memcpy(m_boxType, AllEightBytes() ? "co64" : "stco", 4);
        return CBaseMediaWriterTrackTable::WriteTable();
    }
    return WriteFreshBox();
}

bool CBaseMediaWriterStcoTable::HandleNewChunkEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    return AddChunkOffset(*static_cast<uint64_t*>(data));
}

bool CBaseMediaWriterStcoTable::HandleSetBaseOffsetEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    SetBaseOffset(*static_cast<uint64_t*>(data));
    return UpdateComponentFlag();
}

bool CBaseMediaWriterStcoTable::HandleCutChunksEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    return CutToChunks(*static_cast<uint32_t*>(data));
}

bool CBaseMediaWriterStcoTable::HandleFirstOffsetEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood() || m_entryCount == 0)
    {
        return false;
    }
    *static_cast<uint64_t*>(data) = m_firstOffset + BaseShift();
    return true;
}

// Unlike HandleFirstOffsetEvent, this answers on an empty table too, with the reset first offset
// plus the shift.
bool CBaseMediaWriterStcoTable::HandleFirstOffsetAnyEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    *static_cast<uint64_t*>(data) = m_firstOffset + BaseShift();
    return true;
}

bool CBaseMediaWriterStcoTable::HandleLargestOffsetEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood() || m_entryCount == 0)
    {
        return false;
    }
    SLargestChunkOffsetEventData& out = *static_cast<SLargestChunkOffsetEventData*>(data);
    out.offset = m_largestOffset + BaseShift();
    out.index = static_cast<uint32_t>(m_largestIndex);
    return true;
}

bool CBaseMediaWriterStcoTable::HandleLastOffsetEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood() || m_entryCount == 0)
    {
        return false;
    }
    *static_cast<uint64_t*>(data) = m_lastOffset + BaseShift();
    return true;
}

bool CBaseMediaWriterStcoTable::HandleChunkCountEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    if (!WriterGood())
    {
        return false;
    }
    *static_cast<uint32_t*>(data) = m_entryCount;
    return true;
}

// Answers one chunk per call of the backward walk that stsc drives. firstCall switches the
// component to reverse reading and starts at the last chunk, and lastCall or a failure switches it
// back.
bool CBaseMediaWriterStcoTable::HandleGetChunkInfoEvent(void* data)
{
    MMF_ASSERT(data != nullptr);
    SChunkInfoEventData& chunk = *static_cast<SChunkInfoEventData*>(data);
    if (!WriterGood())
    {
        return false;
    }
    if (chunk.firstCall)
    {
        m_componentWriter->SetForwardReading(false);
        m_getChunkInfoIndex = static_cast<int64_t>(m_entryCount) - 1;
    }
    // The walk goes down to the first chunk and no further.
    bool result = m_getChunkInfoIndex >= 0;
    if (result)
    {
        uint64_t stored = 0;
        result = ReadStoredOffset(static_cast<uint32_t>(m_getChunkInfoIndex), stored);
        chunk.chunkOffset = stored + BaseShift();
        --m_getChunkInfoIndex;
    }
    if (chunk.lastCall || !result)
    {
        m_componentWriter->SetForwardReading(true);
    }
    // Whatever happened, the writer goes back to the end of the entries so a later AddChunkOffset
    // appends there; a call past the first chunk answers false.
    return m_componentWriter->SetPosition(EntryPosition(m_entryCount)) && result;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

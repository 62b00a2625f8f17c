/*
 * Shared machinery for the sample tables. CFileContext parses a table box's header: version,
 * flags, the stsz sample size, the entry count, where the entries start and the first entry's
 * values. LoadHeader copies that context into a table and checks that the box holds enough entry
 * bytes. OpenTableIo uses the copied count and position, so it must come after LoadHeader. It asks
 * the provider for a reader over the entries, which SeekEntry and the big-endian reads then use,
 * with failures reported through Fail and FailIo. A fixed array owns the tables, and two factories
 * build tables and header contexts by table id.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// This is the allocation tag passed to MMF_NEW for table objects.
const uint32_t kTagTableObject = 10;
} // namespace

// ------------------------------------------------------------ table header

bool CBaseMediaReaderTable::CFileContext::ReadTableHeader(IO::CFileIO& io, const SBoxPathElement& box,
                                                          uint32_t sampleSizeOverride, CErrorReporting* errors)
{
    const bool stsz = m_tableId == STSZ_TABLE;
    // Every payload starts with a 4-byte version and flags field and a 4-byte entry count; stsz
    // adds a 4-byte sample_size.
    const uint64_t fixed = stsz ? 12 : 8;
    if (box.payloadSize < fixed)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    uint8_t version = 0;
    if (!io.SetPosition(box.payloadPosition) || !io.ReadUInt8(version)) return false;
    if (version != 0)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_BOX_VERSION, version);
        return false;
    }
    // The three flag bytes are skipped unread.
    if (!io.Skip(3)) return false;
    if (stsz)
    {
        // The override replaces the stored sample size, but the field is still skipped so the
        // entry count is read from the right place.
        if (sampleSizeOverride != 0)
        {
            if (!io.Skip(4)) return false;
            m_firstValues[0] = sampleSizeOverride;
        }
        else if (!io.ReadUInt32BE(m_firstValues[0]))
        {
            return false;
        }
    }
    if (!io.ReadUInt32BE(m_entryCount) || !io.GetPosition(m_firstEntryPosition)) return false;
    // This is the byte count left for entries. An stsz payload of 412 bytes leaves 400.
    m_entriesByteCount = box.payloadSize - fixed;
    // The first entry's values come with the header, when the box holds it;
    // a box too short for its entries fails when the table takes the header.
    if (m_entryCount != 0 && m_entriesByteCount >= CBaseMediaReaderTable::GetEntrySize(m_tableId))
    {
        return ReadFirstEntryValues(io);
    }
    return true;
}

bool CBaseMediaReaderTable::CFileContext::ReadFirstEntryValues(IO::CFileIO&)
{
    // Tables with nothing to keep from their first entry read nothing here.
    return true;
}

bool CBaseMediaReaderSttsTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    // stts skips sample_count and keeps the first sample_delta.
    return io.Skip(4) && io.ReadUInt32BE(m_firstValues[0]);
}

bool CBaseMediaReaderCttsTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    // ctts keeps both fields of its first entry.
    return io.ReadUInt32BE(m_firstValues[0]) && io.ReadUInt32BE(m_firstValues[1]);
}

bool CBaseMediaReaderStscTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    // stsc skips first_chunk and keeps samples_per_chunk, which HandleGetSamplesPerChunkEvent
    // returns.
    return io.Skip(4) && io.ReadUInt32BE(m_firstValues[0]);
}

bool CBaseMediaReaderStssTable::CFileContext::ReadFirstEntryValues(IO::CFileIO& io)
{
    // stss keeps its first sample number, which stands in for entry 0 without I/O.
    return io.ReadUInt32BE(m_firstValues[0]);
}

// ------------------------------------------------------------ table base

CBaseMediaReaderTable::CBaseMediaReaderTable(CErrorReporting* errors, uint32_t trackIndex, uint32_t tableId,
                                             CProviderOfTableAccessObject* provider, CBaseMediaEvents* events)
    : m_errors(errors), m_trackIndex(trackIndex), m_tableId(tableId), m_entriesStart(0), m_entryCount(0),
      m_firstEntryPosition(0), m_firstValues{0, 0}, m_provider(provider), m_events(events), m_io(nullptr)
{
}

CBaseMediaReaderTable::~CBaseMediaReaderTable()
{
    // The table owns its reader and deletes it here.
    MMF_DELETE(m_io);
}

uint32_t CBaseMediaReaderTable::GetEntrySize(uint32_t tableId)
{
    // stsc entries have three 4-byte fields. stts, ctts and co64 entries are 8 bytes. stco, stsz
    // and stss entries are 4.
    switch (tableId)
    {
    case STTS_TABLE:
    case CTTS_TABLE:
    case CO64_TABLE: return 8;
    case STSC_TABLE: return 12;
    default: return 4;
    }
}

bool CBaseMediaReaderTable::Initialize()
{
    return RegisterEventHandlers();
}

bool CBaseMediaReaderTable::LoadHeader(const CFileContext& header)
{
    m_entryCount = header.m_entryCount;
    m_firstEntryPosition = header.m_firstEntryPosition;
    m_firstValues[0] = header.m_firstValues[0];
    m_firstValues[1] = header.m_firstValues[1];
    const uint64_t required = GetRequiredBytes();
    // The provider takes 32-bit sizes; a larger table cannot be a real one.
    if (header.m_entriesByteCount < required || required > 0xFFFFFFFFu - 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    return true;
}

uint64_t CBaseMediaReaderTable::GetRequiredBytes() const
{
    return static_cast<uint64_t>(m_entryCount) * GetEntrySize(m_tableId);
}

bool CBaseMediaReaderTable::OpenTableIo()
{
    // Any earlier reader is released, so each call starts over from a fresh reader.
    MMF_DELETE(m_io);
    m_io = nullptr;
    const uint64_t required = GetRequiredBytes();
    // With nothing to read (no entries, or stsz with a fixed size), m_io stays null. Any later
    // SeekEntry then fails.
    if (required == 0) return true;
    if (m_provider == nullptr) return Fail(MMF_ERROR_NOT_AVAILABLE);
    IO::CFileIO* io = nullptr;
    if (!m_provider->GetTableReader(m_trackIndex, static_cast<EBaseMediaTableId>(m_tableId), m_firstEntryPosition,
                                    static_cast<uint32_t>(required), &io))
    {
        return false;
    }
    m_io = io;
    // The provider may succeed without handing out a reader; the table then has no reader.
    if (m_io == nullptr) return true;
    // m_entriesStart is the base that SeekEntry adds entry offsets to.
    if (!m_io->GetPosition(m_entriesStart)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::Fail(uint32_t code)
{
    // The table id goes with the code as detail. It always returns false, so callers can write
    // return Fail(...).
    if (m_errors != nullptr) m_errors->SetError(code, m_tableId);
    return false;
}

bool CBaseMediaReaderTable::FailIo()
{
    uint32_t code = 0;
    int32_t detail = 0;
    if (m_io != nullptr) m_io->GetLastError(&code, &detail);
    // When the reader has no error code of its own, the failure is reported as a malformed box.
    if (m_errors != nullptr) m_errors->SetError(code != 0 ? code : MMF_ERROR_BOX_MALFORMED, static_cast<uint32_t>(detail));
    return false;
}

bool CBaseMediaReaderTable::SeekEntry(uint64_t entry, uint32_t byteOffset)
{
    if (m_io == nullptr || entry >= m_entryCount) return Fail(MMF_ERROR_BOX_MALFORMED);
    // byteOffset lets a read start inside an entry. For stsc, entry 2 at offset 8 is 2 × 12 + 8 =
    // 32 bytes past the start.
    if (!m_io->SetPosition(m_entriesStart + entry * GetEntrySize(m_tableId) + byteOffset)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::ReadU32(uint32_t& value)
{
    if (!m_io->ReadUInt32BE(value)) return FailIo();
    return true;
}

bool CBaseMediaReaderTable::ReadU64(uint64_t& value)
{
    if (!m_io->ReadUInt64BE(value)) return FailIo();
    return true;
}

void CBaseMediaReaderTable::SetForward(bool forward)
{
    // This is only a hint to the reader. Without a reader it does nothing.
    if (m_io != nullptr) m_io->SetForwardReading(forward);
}


// ------------------------------------------------------------ table array

CBaseMediaReaderTables::~CBaseMediaReaderTables()
{
    // The array owns its tables and deletes each one here.
    for (uint32_t i = 0; i < m_tablesNumber; ++i) MMF_DELETE(m_tables[i]);
}

void CBaseMediaReaderTables::AddTable(CBaseMediaReaderTable* table)
{
    // The assertion accepts a new table only while fewer than kMaxTables - 1 are held.
    if (!(m_tablesNumber < kMaxTables - 1)) MMFAssertFailed("m_tablesNumber < 20 - 1", __FILE__, __LINE__, __func__);
    m_tables[m_tablesNumber++] = table;
}

CBaseMediaReaderTable* CBaseMediaReaderTables::operator[](uint32_t index) const
{
    if (!(index < m_tablesNumber)) MMFAssertFailed("index < m_tablesNumber", __FILE__, __LINE__, __func__);
    return m_tables[index];
}

CBaseMediaReaderTable* CBaseMediaReaderTables::FindById(uint32_t tableId) const
{
    for (uint32_t i = 0; i < m_tablesNumber; ++i)
    {
        // The first table with a matching id is returned, or null when none matches.
        if (m_tables[i]->GetTableId() == tableId) return m_tables[i];
    }
    return nullptr;
}

CBaseMediaReaderTable* CreateReaderTable(uint32_t tableId, CErrorReporting* errors, uint32_t trackIndex,
                                         CProviderOfTableAccessObject* provider, CBaseMediaEvents* events)
{
    CBaseMediaReaderTable* table = nullptr;
    switch (tableId)
    {
    case STTS_TABLE:
        table = MMF_NEW(CBaseMediaReaderSttsTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case CTTS_TABLE:
        table = MMF_NEW(CBaseMediaReaderCttsTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STSZ_TABLE:
        table = MMF_NEW(CBaseMediaReaderStszTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STSC_TABLE:
        table = MMF_NEW(CBaseMediaReaderStscTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    case STCO_TABLE:
    case CO64_TABLE:
        // stco and co64 share one class. The id passed in decides whether entries are read as
        // 32-bit or 64-bit.
        table = MMF_NEW(CBaseMediaReaderStcoTable, kTagTableObject, errors, trackIndex, tableId, provider, events);
        break;
    case STSS_TABLE:
        table = MMF_NEW(CBaseMediaReaderStssTable, kTagTableObject, errors, trackIndex, provider, events);
        break;
    default: MMFAssertFailed("((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE))", __FILE__, __LINE__, __func__);
    }
    // Any null result is reported as out of memory.
    if (table == nullptr && errors != nullptr) errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    return table;
}

CBaseMediaReaderTable::CFileContext* CreateReaderTableHeader(uint32_t tableId, CErrorReporting* errors)
{
    const uint32_t tag = 10;
    CBaseMediaReaderTable::CFileContext* header = nullptr;
    switch (tableId)
    {
    case STTS_TABLE: header = MMF_NEW(CBaseMediaReaderSttsTable::CFileContext, tag); break;
    case CTTS_TABLE: header = MMF_NEW(CBaseMediaReaderCttsTable::CFileContext, tag); break;
    case STSZ_TABLE: header = MMF_NEW(CBaseMediaReaderStszTable::CFileContext, tag); break;
    case STSC_TABLE: header = MMF_NEW(CBaseMediaReaderStscTable::CFileContext, tag); break;
    case STSS_TABLE: header = MMF_NEW(CBaseMediaReaderStssTable::CFileContext, tag); break;
    case STCO_TABLE:
    // stco and co64 keep nothing from their first entry, so the base context, given the id, is
    // enough.
    case CO64_TABLE: header = MMF_NEW(CBaseMediaReaderTable::CFileContext, tag, tableId); break;
    default: MMFAssertFailed("((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE))", __FILE__, __LINE__, __func__);
    }
    if (header == nullptr && errors != nullptr) errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    return header;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

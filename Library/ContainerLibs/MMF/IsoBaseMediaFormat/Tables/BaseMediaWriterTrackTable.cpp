/*
 * Gives every track table a component of its own that holds its box, and keeps a track's tables in
 * a singly linked list linked through their next pointers. PrepareWriters obtains the component
 * writer from the composer. It then either reserves a zeroed header of m_headerSize bytes or, for
 * a component whose content location was set, resumes at m_resumePosition. Entries are appended
 * after that point. WriteTable goes back to offset 0 to write the real header and entry count,
 * then registers the component in the trailer. The list owns its tables, and most of its batch
 * operations stop at the first table that fails.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterTrackTable.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

CBaseMediaWriterTrackTable::CBaseMediaWriterTrackTable(uint32_t trackId, const char* boxType, EBaseMediaTableId tableId,
                                                       uint32_t headerSize, CErrorReporting& errors,
                                                       CBaseMediaWriterTrackTable* next)
    : m_version(0),
      m_flags(0),
      m_trackId(trackId),
      m_tableId(tableId),
      m_headerSize(headerSize),
      m_componentWriter(nullptr),
      m_composer(nullptr),
      m_contentLocationSet(false),
      m_contentLocation(),
      m_resumePosition(0),
      m_next(next),
      m_entryCount(0),
      m_errorReporting(errors),
      m_positionInTrailer(0)
{
    // Exactly 4 bytes are copied, so boxType must point to at least four characters; the
    // terminator lets m_boxType be passed on as a C string.
    std::memcpy(m_boxType, boxType, 4);
    m_boxType[4] = '\0';
}

// This is a virtual call, so the derived table's handlers are registered.
bool CBaseMediaWriterTrackTable::InitializeTable()
{
    return RegisterEventHandlers();
}

bool CBaseMediaWriterTrackTable::RegisterEventHandlers()
{
    return true;
}

bool CBaseMediaWriterTrackTable::PrepareWriters(CBaseMediaFileComposer& composer)
{
    m_composer = &composer;
    // The location is set before the writer is requested, so the writer obtained works on the
    // stored content.
    if (m_contentLocationSet && !composer.SetContentLocationForComponent(ComponentRef(), m_contentLocation))
    {
        return false;
    }
    m_componentWriter = composer.GetComponentWriter(ComponentRef());
    if (m_componentWriter == nullptr)
    {
        return false;
    }
    // Read-write access lets the table seek back over what it wrote, as WriteTable does to rewrite
    // the header.
    if (!composer.SetComponentAccessType(ComponentRef(), COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    // A resumed component already has its header, so writing continues at m_resumePosition with no
    // placeholder.
    if (m_contentLocationSet)
    {
        return m_componentWriter->SetPosition(m_resumePosition);
    }
    if (m_headerSize == 0)
    {
        return true;
    }
    // Zeros hold the header's place until WriteTable overwrites it; for a 16-byte header the first
    // entry starts at offset 16.
    void* placeholder = MMF_ALLOC_REPORTING(m_headerSize, MMF_TAG_WRITER_OBJECT, &m_errorReporting);
    if (placeholder == nullptr)
    {
        return false;
    }
    std::memset(placeholder, 0, m_headerSize);
    const bool written = m_componentWriter->Write(placeholder, m_headerSize);
    // The buffer is freed whether or not the write succeeded.
    MMF_FREE(placeholder);
    return written;
}

bool CBaseMediaWriterTrackTable::WriteTable()
{
    if (m_componentWriter == nullptr || m_composer == nullptr)
    {
        return false;
    }
    if (m_componentWriter->HasError())
    {
        return false;
    }
    // A table that could not write what it held back is not handed on: its
    // header would still be the placeholder.
    if (!FinalizeEntries())
    {
        return false;
    }
    // The box starts at offset 0, so the component's size is the box size. For example, a 16-byte
    // header plus three 8-byte entries gives 40.
    uint64_t size = 0;
    if (!m_componentWriter->GetSize(size) || !m_componentWriter->SetPosition(0))
    {
        return false;
    }
    // A table component never grows past 4 GiB - 1: 2^32 / 4 entries are
    // more samples than a track's 32-bit counts can describe.
    WriteBoxHeader(*m_componentWriter, m_boxType, static_cast<uint32_t>(size), nullptr, m_version, m_flags);
    // WriteEntryCount is virtual, so stsz writes its own fields here.
    WriteEntryCount();
    // The writer returns to the end so that later writes append. The unchecked results of these
    // three steps are caught by the HasError test below.
    m_componentWriter->SetPosition(size);
    if (m_componentWriter->HasError())
    {
        return false;
    }
    return m_composer->AddTableToTrailer(ComponentRef(), m_positionInTrailer);
}

// Writes an empty box: a size of 16 and an entry count of 0.
bool CBaseMediaWriterTrackTable::WriteTableHeader(IO::CFileIO& writer)
{
    WriteBoxHeader(writer, m_boxType, 16, nullptr, m_version, m_flags);
    writer.WriteUInt32BE(0);
    return !writer.HasError();
}

bool CBaseMediaWriterTrackTable::FinalizeEntries()
{
    return true;
}

// This assumes m_componentWriter is set, which WriteTable checks before calling here.
bool CBaseMediaWriterTrackTable::WriteEntryCount()
{
    m_componentWriter->WriteUInt32BE(m_entryCount);
    return !m_componentWriter->HasError();
}

// Records nothing; the result only reports whether the writer is usable.
bool CBaseMediaWriterTrackTable::AddSample(SBaseMediaPacketInfo&)
{
    return WriterGood();
}

bool CBaseMediaWriterTrackTable::ReleaseWriters()
{
    // Without a composer, PrepareWriters never ran, so there is nothing to release.
    if (m_composer == nullptr)
    {
        return true;
    }
    const bool released = m_composer->ReleaseComponentWriter(ComponentRef());
    // The pointer is cleared even when the release fails, so WriteTable then refuses.
    m_componentWriter = nullptr;
    return released;
}

bool CBaseMediaWriterTrackTable::EndFragment(uint64_t)
{
    return true;
}

bool CBaseMediaWriterTrackTable::CutComponent(uint64_t size)
{
    if (!WriterGood())
    {
        return false;
    }
    // The writer is moved to the new end, so the next entry overwrites the cut-off data.
    m_componentWriter->SetSize(size);
    m_componentWriter->SetPosition(size);
    return !m_componentWriter->HasError();
}

// Takes a chain that is already linked and walks it to find the tail; a null first pointer gives
// an empty list.
CBaseMediaWriterTrackTables::CBaseMediaWriterTrackTables(CBaseMediaWriterTrackTable* first)
    : m_head(first), m_tail(first)
{
    while (m_tail != nullptr && m_tail->GetNext() != nullptr)
    {
        m_tail = m_tail->GetNext();
    }
}

CBaseMediaWriterTrackTables::~CBaseMediaWriterTrackTables()
{
    CBaseMediaWriterTrackTable* table = m_head;
    while (table != nullptr)
    {
        // The next pointer is read before the table is deleted.
        CBaseMediaWriterTrackTable* next = table->GetNext();
        MMF_DELETE(table);
        table = next;
    }
    m_head = m_tail = nullptr;
}

bool CBaseMediaWriterTrackTables::ForEachTable(TableOperation operation)
{
    bool result = true;
    // The walk stops at the first false, and later tables are not visited; an empty list gives
    // true.
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr && result; t = t->GetNext())
    {
        result = (t->*operation)();
    }
    return result;
}

CBaseMediaWriterTrackTable* CBaseMediaWriterTrackTables::GetTableById(EBaseMediaTableId id)
{
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr; t = t->GetNext())
    {
        // The first table with the id wins.
        if (t->GetTableId() == id)
        {
            return t;
        }
    }
    return nullptr;
}

void CBaseMediaWriterTrackTables::AddTable(CBaseMediaWriterTrackTable* table)
{
    if (m_head == nullptr)
    {
        m_head = table;
    }
    else
    {
        // Appending at the tail takes constant time, with no walk of the list.
        m_tail->SetNext(table);
    }
    m_tail = table;
}

bool CBaseMediaWriterTrackTables::PrepareTableWriters(CBaseMediaFileComposer& composer)
{
    bool result = true;
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr && result; t = t->GetNext())
    {
        result = t->PrepareWriters(composer);
    }
    return result;
}

bool CBaseMediaWriterTrackTables::WriteAllTables()
{
    return ForEachTable(&CBaseMediaWriterTrackTable::WriteTable);
}

bool CBaseMediaWriterTrackTables::WriteAllTableHeaders(IO::CFileIO& writer)
{
    bool result = true;
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr && result; t = t->GetNext())
    {
        result = t->WriteTableHeader(writer);
    }
    return result;
}

bool CBaseMediaWriterTrackTables::AddSampleToAllTables(SBaseMediaPacketInfo& sample)
{
    bool result = true;
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr && result; t = t->GetNext())
    {
        result = t->AddSample(sample);
    }
    return result;
}

uint64_t CBaseMediaWriterTrackTables::GetTotalTablesSize()
{
    uint64_t total = 0;
    // Every table is summed; a failing table does not shorten the walk.
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr; t = t->GetNext())
    {
        total += t->GetTableSize();
    }
    return total;
}

bool CBaseMediaWriterTrackTables::FlushAllTables()
{
    return ForEachTable(&CBaseMediaWriterTrackTable::Flush);
}

bool CBaseMediaWriterTrackTables::EndFragmentAllTables(uint64_t value)
{
    bool result = true;
    for (CBaseMediaWriterTrackTable* t = m_head; t != nullptr && result; t = t->GetNext())
    {
        // The base EndFragment accepts any value.
        result = t->EndFragment(value);
    }
    return result;
}

bool CBaseMediaWriterTrackTables::StartFragmentAllTables()
{
    return ForEachTable(&CBaseMediaWriterTrackTable::StartFragment);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

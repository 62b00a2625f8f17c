#pragma once

// The sample tables of a track being written. A table does not keep its
// entries in memory: it streams them into a component that the file
// composer hands out, and at the end rewrites its box header there and asks
// the composer to move the finished box into the movie box.
//
// Every bool operation answers true on success. The list operations stop at
// the first table that answers false.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// What a table of a reopened file needs of the tables loaded before it.
struct SBaseMediaTableLoadValues
{
    uint64_t sampleCount;  // stsz
    uint64_t chunkCount;   // stco
    uint64_t baseOffset;   // where the chunk offsets count from
};

class CBaseMediaWriterTrackTable : public CBaseMediaBoxBasicWriter
{
public:
    // boxType: four characters, copied as they stand.
    CBaseMediaWriterTrackTable(uint32_t trackId, const char* boxType, EBaseMediaTableId tableId, uint32_t headerSize,
                               CErrorReporting& errors, CBaseMediaWriterTrackTable* next);

    // Registers the event handlers; the track drops its tables when it fails.
    virtual bool InitializeTable();
    virtual bool RegisterEventHandlers();
    // Binds the table to its component and writes the header placeholder
    // (or continues the entries of an existing table).
    virtual bool PrepareWriters(CBaseMediaFileComposer& composer);
    // Finishes the box in the component and hands it to the composer.
    virtual bool WriteTable();
    // An empty table box (entry count 0) to `writer`: the tables of a
    // fragmented file.
    virtual bool WriteTableHeader(IO::CFileIO& writer);
    // Writes what the table still holds back.
    virtual bool FinalizeEntries();
    virtual bool WriteEntryCount();
    virtual bool AddSample(SBaseMediaPacketInfo& sample);
    virtual void SetNext(CBaseMediaWriterTrackTable* next) { m_next = next; }
    virtual CBaseMediaWriterTrackTable* GetNext() { return m_next; }
    virtual EBaseMediaTableId GetTableId() { return m_tableId; }
    virtual uint32_t GetEntryCount() { return m_entryCount; }
    virtual bool ReleaseWriters();
    virtual uint64_t GetPositionInTrailer() { return m_positionInTrailer; }
    // The largest size the finished box can reach; never below what
    // WriteTable writes.
    virtual uint64_t GetTableSize() { return 0; }
    virtual bool Flush() { return true; }
    virtual bool EndFragment(uint64_t value);
    virtual bool StartFragment() { return true; }
    // Continues the stored box of a file reopened for writing, read through
    // io: the kept entries stay where they are in the box and new ones
    // follow them. 411 for a version other than 0, 400 for a payload too
    // short for its counts.
    virtual bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values);

    uint32_t GetTrackId() const { return m_trackId; }
    IO::CFileIO* GetComponentWriter() const { return m_componentWriter; }

protected:
    SBaseMediaFileComponentRef ComponentRef() const
    {
        return SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE, m_tableId, m_trackId);
    }
    bool WriterGood() const { return m_componentWriter != nullptr && !m_componentWriter->HasError(); }
    // Cuts the component after `size` bytes and leaves the writer at its end.
    bool CutComponent(uint64_t size);
    // Reads the version/flags word of a stored box: 400 when the payload
    // holds less than `minimum` bytes, 411 for a version other than 0.
    bool LoadVersion(IO::CFileIO& io, const SBaseMediaBoxInfo& box, uint64_t minimum);
    // 400 unless the payload holds `needed` bytes.
    bool CheckPayload(const SBaseMediaBoxInfo& box, uint64_t needed);
    // The component starts as the stored box with its first `keptBytes`
    // bytes of payload (version word and counts included).
    void ContinueStoredBox(const SBaseMediaBoxInfo& box, uint64_t keptBytes);

    uint8_t m_version;
    uint32_t m_flags;
    uint32_t m_trackId;
    char m_boxType[5];
    EBaseMediaTableId m_tableId;
    uint32_t m_headerSize;
    IO::CFileIO* m_componentWriter;
    CBaseMediaFileComposer* m_composer;
    bool m_contentLocationSet;
    SBaseMediaFileContentLocation m_contentLocation;
    uint64_t m_resumePosition;
    CBaseMediaWriterTrackTable* m_next;
    uint32_t m_entryCount;
    CErrorReporting& m_errorReporting;
    uint64_t m_positionInTrailer;
};

// The tables of one track, in the order of their boxes in 'stbl'. Owns the
// tables: the destructor frees every one.
class CBaseMediaWriterTrackTables
{
public:
    typedef bool (CBaseMediaWriterTrackTable::*TableOperation)();

    explicit CBaseMediaWriterTrackTables(CBaseMediaWriterTrackTable* first);
    virtual bool ForEachTable(TableOperation operation);
    virtual ~CBaseMediaWriterTrackTables();
    virtual CBaseMediaWriterTrackTable* GetTableById(EBaseMediaTableId id);

    void AddTable(CBaseMediaWriterTrackTable* table);
    bool PrepareTableWriters(CBaseMediaFileComposer& composer);
    bool WriteAllTables();
    bool WriteAllTableHeaders(IO::CFileIO& writer);
    bool AddSampleToAllTables(SBaseMediaPacketInfo& sample);
    uint64_t GetTotalTablesSize();
    bool FlushAllTables();
    bool EndFragmentAllTables(uint64_t value);
    bool StartFragmentAllTables();
    CBaseMediaWriterTrackTable* GetFirst() const { return m_head; }

    CBaseMediaWriterTrackTables(const CBaseMediaWriterTrackTables&) = delete;
    CBaseMediaWriterTrackTables& operator=(const CBaseMediaWriterTrackTables&) = delete;

private:
    CBaseMediaWriterTrackTable* m_head;
    CBaseMediaWriterTrackTable* m_tail;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

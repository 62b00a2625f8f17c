#pragma once

// The sample tables of a track being read. A table is never loaded whole:
// the track keeps a small header per table box (which table, how many entry
// bytes, the entry count, where the entries start, one or two values of the
// first entry), and one table object per header reads its entries one at a
// time through an I/O object of its own, keeping a cursor on the sample or
// chunk that the track stands on.
//
// The track and the tables meet only on the track's event bus: the track
// raises an event number, every table that registered for it answers. The
// stsc table drives stco/co64 and stsz the same way.
//
// Every bool result means success; a failure has been reported once through
// the table's CErrorReporting. A failed entry read leaves the cursor where it
// stood.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaTableIds.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Hands out I/O objects over the entries of a sample table (the reader
// interface object implements it). An answer of true with size 0 gives no
// object. The caller owns what it gets and frees it with MMF_DELETE.
class CProviderOfTableAccessObject
{
public:
    virtual ~CProviderOfTableAccessObject() = default;
    // For the walking cursors of a track's tables.
    virtual bool GetTableReader(uint32_t track, EBaseMediaTableId id, uint64_t offset, uint32_t size,
                                IO::CFileIO** out) = 0;
    // For whole-table passes and sample enumerators.
    virtual bool GetEnumeratorTableReader(uint32_t track, EBaseMediaTableId id, uint64_t offset, uint32_t size,
                                          IO::CFileIO** out) = 0;
};

// Event numbers that the reader's track and tables exchange (the data each
// passes is in the records below).
enum EBaseMediaReaderEvent : uint32_t
{
    READER_EVENT_SET_CHUNKS_COUNT = 24,         // stsc: u32 total chunks
    READER_EVENT_SET_SAMPLES_COUNT = 25,        // stts, ctts, stss, stsc: u64 total samples
    READER_EVENT_SET_TOTAL_DURATION = 26,       // stts: u64 total duration, media units
    READER_EVENT_GO_TO_SAMPLE = 27,             // stts, ctts, stsz, stss: u64 sample index
    READER_EVENT_GO_TO_CHUNK = 28,              // stco/co64: u32 chunk index
    READER_EVENT_GET_SAMPLE_SIZE = 29,          // stsz: out u32
    READER_EVENT_GET_SAMPLES_SIZE = 30,         // stsz: SSamplesSizeData
    READER_EVENT_GET_CHUNK_OFFSET = 31,         // stco/co64: out u64
    READER_EVENT_GET_CURRENT_CHUNK_OFFSET = 32, // stsc: out u64
    READER_EVENT_GET_CURRENT_CHUNK_SIZE = 33,   // stsc: out u64
    READER_EVENT_GET_CHUNKS_COUNT = 34,         // stco/co64: out u32 entry count
    READER_EVENT_MOVE_BY_SAMPLES = 35,          // stsc: SMoveBySamplesData
    READER_EVENT_MOVE_BY_CHUNKS = 36,           // stsc: SMoveByChunksData
    READER_EVENT_GO_TO_SAMPLE_AT_OFFSET = 37,   // stsc: SGoToOffsetData
    READER_EVENT_GO_TO_CHUNK_AT_OFFSET = 38,    // stsc: SGoToOffsetData
    READER_EVENT_GO_TO_FIRST_CHUNK = 39,        // stsc: none
    READER_EVENT_GO_TO_LAST_CHUNK = 40,         // stsc: none
    READER_EVENT_GO_TO_LAST_SAMPLE = 41,        // stsc: none
    READER_EVENT_GET_DECODING_TIME = 42,        // stts: out u64
    READER_EVENT_ADD_COMPOSITION_OFFSET = 43,   // ctts: in/out u64
    READER_EVENT_GET_CURRENT_SAMPLE_OFFSET = 44,// stsc: out u64
    READER_EVENT_IS_KEY_FRAME = 45,             // stss: out u8
    READER_EVENT_GET_CURRENT_CHUNK_INDEX = 46,  // stsc: out u32
    READER_EVENT_GET_CURRENT_SAMPLE_INDEX = 47, // stsc: out u64
    READER_EVENT_SUSPEND_KEY_FRAME_TRACKING = 48,
    READER_EVENT_RESUME_KEY_FRAME_TRACKING = 49,
    READER_EVENT_OFFSET_BY_KEY_FRAME = 50,      // stss: SOffsetByKeyFrameData
    READER_EVENT_GET_SAMPLE_DURATION = 51,      // stts: out u32
    READER_EVENT_MOVE_DECODING_TIME = 52,       // stts: SMoveDecodingTimeData
    READER_EVENT_MOVE_KEY_FRAME_CURSOR = 53,    // stss: SMoveKeyFrameCursorData
    READER_EVENT_GET_SURROUNDING_KEY_FRAMES = 54, // stss: SSurroundingKeyFramesData
    READER_EVENT_GET_CHUNK_INFO = 55,           // stsc: SChunkInfoData
    READER_EVENT_GET_SAMPLES_PER_CHUNK = 56,    // stsc: out u32
};

struct SSamplesSizeData
{
    uint64_t firstSample;
    uint64_t sampleCount;
    uint64_t size;  // out
};

// The count is in/out: what is left unmoved when the walk stops at the
// first or last sample (or at a gap when crossGaps is 0).
struct SMoveBySamplesData
{
    uint8_t forward;
    uint8_t crossGaps;
    uint64_t* samples;
    uint8_t* gap;  // out, may be null
};

struct SMoveByChunksData
{
    uint8_t forward;
    uint8_t crossGaps;
    uint32_t* chunks;
    uint8_t* gap;  // out, may be null
};

struct SGoToOffsetData
{
    uint8_t forward;
    uint64_t offset;
};

struct SOffsetByKeyFrameData
{
    int64_t offset;
    uint64_t sampleIndex;  // out
    uint8_t noSuchKeyFrame;  // out
};

// The count becomes the number of samples actually moved.
struct SMoveDecodingTimeData
{
    uint8_t forward;
    uint64_t count;
    uint64_t* decodingTime;  // out, may be null
};

struct SMoveKeyFrameCursorData
{
    uint8_t forward;
    uint64_t count;
};

// All ones where there is no such key frame.
struct SSurroundingKeyFramesData
{
    uint64_t* previous;
    uint64_t* next;
};

struct SChunkInfoData
{
    uint32_t chunkIndex;
    uint64_t firstSample;
    uint32_t samplesInChunk;
};

class CBaseMediaReaderTable
{
public:
    // The header a track keeps per table box; it outlives the table objects
    // in the track's file context so that a parsed file can rebuild them.
    class CFileContext : public MMF::CFileContext
    {
    public:
        explicit CFileContext(uint32_t tableId) : m_tableId(tableId) {}
        ~CFileContext() override = default;

        // Reads the box payload from its start (the file stands anywhere).
        // sampleSizeOverride (stsz only): not 0 replaces the sample_size
        // field. 411 for a version other than 0; a read error of io fails.
        bool ReadTableHeader(IO::CFileIO& io, const SBoxPathElement& box, uint32_t sampleSizeOverride,
                             CErrorReporting* errors);

        uint32_t m_tableId;
        uint64_t m_entriesByteCount = 0;
        uint32_t m_entryCount = 0;
        uint64_t m_firstEntryPosition = 0;
        // stts: delta of entry 0; stsc: samples_per_chunk of entry 0; ctts:
        // count and offset of entry 0; stss: sample_number of entry 0; stsz:
        // the sample_size field. Valid when the entry count is not 0 (stsz:
        // always).
        uint32_t m_firstValues[2] = {0, 0};

    protected:
        // The values of entry 0 that come with the header; io stands on it.
        virtual bool ReadFirstEntryValues(IO::CFileIO& io);
    };

    CBaseMediaReaderTable(CErrorReporting* errors, uint32_t trackIndex, uint32_t tableId,
                          CProviderOfTableAccessObject* provider, CBaseMediaEvents* events);
    virtual ~CBaseMediaReaderTable();

    // Registers the table's event handlers.
    virtual bool Initialize();
    virtual bool RegisterEventHandlers() = 0;
    // Takes the counts and first values; 400 when the header's entry bytes
    // are fewer than the entries need.
    virtual bool LoadHeader(const CFileContext& header);
    // Bytes the entries need, as a 64-bit product.
    virtual uint64_t GetRequiredBytes() const;
    // Gets the table's own I/O object from the provider.
    virtual bool OpenTableIo();

    uint32_t GetTableId() const { return m_tableId; }
    uint32_t GetEntryCount() const { return m_entryCount; }
    uint64_t GetFirstEntryPosition() const { return m_firstEntryPosition; }
    IO::CFileIO* GetTableIo() const { return m_io; }

    CBaseMediaReaderTable(const CBaseMediaReaderTable&) = delete;
    CBaseMediaReaderTable& operator=(const CBaseMediaReaderTable&) = delete;

    // Bytes of one entry of each table id (stsz: 4).
    static uint32_t GetEntrySize(uint32_t tableId);

protected:
    // Calls a member of the table for one event.
    template <class T>
    class CEventHandler : public CBaseMediaEventHandler
    {
    public:
        typedef bool (T::*Method)(void* data);
        CEventHandler(T* table, Method method) : m_table(table), m_method(method) {}
        bool Handle(void* data) override { return (m_table->*m_method)(data); }

    private:
        T* m_table;
        Method m_method;
    };

    template <class T>
    bool Register(uint32_t event, T* table, typename CEventHandler<T>::Method method)
    {
        CEventHandler<T>* handler = MMF_NEW(CEventHandler<T>, 10, table, method);
        if (handler == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        if (!m_events->AddHandler(event, handler))
        {
            MMF_DELETE(handler);
            return Fail(MMF_ERROR_SYNC);
        }
        return true;
    }

    bool Fail(uint32_t code);
    // Reports the I/O object's error (or 400 when it holds none).
    bool FailIo();
    // Positions the table's I/O object at entry i, plus a byte offset.
    bool SeekEntry(uint64_t entry, uint32_t byteOffset = 0);
    bool ReadU32(uint32_t& value);
    bool ReadU64(uint64_t& value);
    void SetForward(bool forward);
    bool HasIo() const { return m_io != nullptr; }

    CErrorReporting* m_errors;
    uint32_t m_trackIndex;
    uint32_t m_tableId;
    uint64_t m_entriesStart;
    uint32_t m_entryCount;
    uint64_t m_firstEntryPosition;
    uint32_t m_firstValues[2];
    CProviderOfTableAccessObject* m_provider;
    CBaseMediaEvents* m_events;
    IO::CFileIO* m_io;
};

// A fixed array of a track's tables; destroying it destroys them.
class CBaseMediaReaderTables
{
public:
    static const uint32_t kMaxTables = 20;

    CBaseMediaReaderTables() = default;
    ~CBaseMediaReaderTables();
    void AddTable(CBaseMediaReaderTable* table);
    CBaseMediaReaderTable* operator[](uint32_t index) const;
    uint32_t GetCount() const { return m_tablesNumber; }
    // The table of an id, or null.
    CBaseMediaReaderTable* FindById(uint32_t tableId) const;

    CBaseMediaReaderTables(const CBaseMediaReaderTables&) = delete;
    CBaseMediaReaderTables& operator=(const CBaseMediaReaderTables&) = delete;

private:
    CBaseMediaReaderTable* m_tables[kMaxTables] = {};
    uint32_t m_tablesNumber = 0;
};

class CBaseMediaReaderSttsTable : public CBaseMediaReaderTable
{
public:
    class CFileContext : public CBaseMediaReaderTable::CFileContext
    {
    public:
        CFileContext() : CBaseMediaReaderTable::CFileContext(STTS_TABLE) {}

    protected:
        bool ReadFirstEntryValues(IO::CFileIO& io) override;
    };

    CBaseMediaReaderSttsTable(CErrorReporting* errors, uint32_t trackIndex, CProviderOfTableAccessObject* provider,
                              CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, STTS_TABLE, provider, events)
    {
    }
    bool RegisterEventHandlers() override;

    bool HandleGetSampleDurationEvent(void* data);

private:
    bool OnSetSamplesCount(void* data);
    bool OnSetTotalDuration(void* data);
    bool OnGoToSample(void* data);
    bool OnGetDecodingTime(void* data);
    bool OnMoveDecodingTime(void* data);

    bool GoToSample(uint64_t target);
    bool ReadEntry(uint32_t index);

    uint64_t m_currentSample = 0;
    uint64_t m_decodingTime = 0;
    uint32_t m_currentEntry = 0;
    uint32_t m_entrySampleCount = 0;
    uint32_t m_entryDelta = 0;
    uint64_t m_entryFirstSample = 0;
    bool m_entryRead = false;
    uint64_t m_totalSamples = 0;
    uint64_t m_totalDuration = 0;
};

class CBaseMediaReaderCttsTable : public CBaseMediaReaderTable
{
public:
    class CFileContext : public CBaseMediaReaderTable::CFileContext
    {
    public:
        CFileContext() : CBaseMediaReaderTable::CFileContext(CTTS_TABLE) {}

    protected:
        bool ReadFirstEntryValues(IO::CFileIO& io) override;
    };

    CBaseMediaReaderCttsTable(CErrorReporting* errors, uint32_t trackIndex, CProviderOfTableAccessObject* provider,
                              CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, CTTS_TABLE, provider, events)
    {
    }
    bool RegisterEventHandlers() override;
    bool LoadHeader(const CBaseMediaReaderTable::CFileContext& header) override;
    bool OpenTableIo() override;

    virtual bool OnSetSamplesCount(void* data);
    virtual bool OnGoToSample(void* data);
    virtual bool OnAddCompositionOffset(void* data);

private:
    bool GoToSample(uint64_t target);
    bool ReadEntry(uint32_t index);
    void ResetToFirstEntry();

    uint64_t m_currentSample = 0;
    uint32_t m_currentEntry = 0;
    uint32_t m_entrySampleCount = 0;
    uint32_t m_entryOffset = 0;
    uint64_t m_entryFirstSample = 0;
    uint64_t m_totalSamples = 0;
};

class CBaseMediaReaderStszTable : public CBaseMediaReaderTable
{
public:
    class CFileContext : public CBaseMediaReaderTable::CFileContext
    {
    public:
        CFileContext() : CBaseMediaReaderTable::CFileContext(STSZ_TABLE) {}
    };

    CBaseMediaReaderStszTable(CErrorReporting* errors, uint32_t trackIndex, CProviderOfTableAccessObject* provider,
                              CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, STSZ_TABLE, provider, events)
    {
    }
    bool RegisterEventHandlers() override;
    bool LoadHeader(const CBaseMediaReaderTable::CFileContext& header) override;
    uint64_t GetRequiredBytes() const override;

    uint32_t GetConstantSampleSize() const { return m_sampleSize; }

private:
    bool OnGoToSample(void* data);
    bool OnGetSampleSize(void* data);
    bool OnGetSamplesSize(void* data);

    uint32_t m_sampleSize = 0;
    uint64_t m_currentSample = 0;
    uint32_t m_currentSize = 0;
    bool m_sizeRead = false;
};

// stco and co64 (4- and 8-byte offsets).
class CBaseMediaReaderStcoTable : public CBaseMediaReaderTable
{
public:
    CBaseMediaReaderStcoTable(CErrorReporting* errors, uint32_t trackIndex, uint32_t tableId,
                              CProviderOfTableAccessObject* provider, CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, tableId, provider, events),
          m_entrySize(tableId == CO64_TABLE ? 8 : 4), m_is64(tableId == CO64_TABLE)
    {
    }
    bool RegisterEventHandlers() override;

private:
    bool OnGoToChunk(void* data);
    bool OnGetChunkOffset(void* data);
    bool OnGetChunksCount(void* data);

    uint32_t m_entrySize;
    bool m_is64;
    uint32_t m_currentChunk = 0;
    uint64_t m_chunkOffset = 0;
    bool m_offsetRead = false;
};

class CBaseMediaReaderStscTable : public CBaseMediaReaderTable
{
public:
    class CFileContext : public CBaseMediaReaderTable::CFileContext
    {
    public:
        CFileContext() : CBaseMediaReaderTable::CFileContext(STSC_TABLE) {}

    protected:
        bool ReadFirstEntryValues(IO::CFileIO& io) override;
    };

    CBaseMediaReaderStscTable(CErrorReporting* errors, uint32_t trackIndex, CProviderOfTableAccessObject* provider,
                              CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, STSC_TABLE, provider, events)
    {
    }
    bool RegisterEventHandlers() override;

    bool HandleGetChunkInfoEvent(void* data);
    bool HandleGetSamplesPerChunkEvent(void* data);

private:
    bool OnSetChunksCount(void* data);
    bool OnSetSamplesCount(void* data);
    bool OnGetCurrentChunkOffset(void* data);
    bool OnGetCurrentChunkSize(void* data);
    bool OnMoveBySamples(void* data);
    bool OnMoveByChunks(void* data);
    bool OnGoToSampleAtOffset(void* data);
    bool OnGoToChunkAtOffset(void* data);
    bool OnGoToFirstChunk(void* data);
    bool OnGoToLastChunk(void* data);
    bool OnGoToLastSample(void* data);
    bool OnGetCurrentSampleOffset(void* data);
    bool OnGetCurrentChunkIndex(void* data);
    bool OnGetCurrentSampleIndex(void* data);

    bool GoToFirstChunk();
    bool GoToLastChunk(bool lastSample);
    bool NextChunk(bool* gap);
    bool PreviousChunk(bool* gap);
    bool ReadNextEntry();
    bool ReadPreviousEntry();
    // Raises GO_TO_CHUNK and GET_CHUNK_OFFSET for the current chunk.
    bool FetchChunkOffset(uint64_t* offset);
    bool FetchChunkSize();
    // Sets the other tables on the current sample and finds its file
    // offset, from a sample of the current chunk whose offset is known
    // (all ones: none).
    bool SettleOnSample(uint64_t knownSample, uint64_t knownOffset);
    bool MoveSamples(bool forward, bool crossGaps, uint64_t* samples, bool* gap);
    bool MoveChunks(bool forward, bool crossGaps, uint32_t* chunks, bool* gap);

    uint32_t m_currentChunk = 0;
    uint64_t m_chunkFirstSample = 0;
    uint64_t m_currentSample = 0;
    uint64_t m_chunkOffset = 0;
    uint64_t m_chunkSize = 0;
    uint64_t m_sampleOffset = 0;
    uint32_t m_currentEntry = 0;
    uint32_t m_entryFirstChunk = 0;
    uint32_t m_entrySamplesPerChunk = 0;
    uint32_t m_entryDescriptionIndex = 0;
    uint32_t m_entryChunkCount = 0;
    bool m_lookAhead = false;
    bool m_started = false;
    uint32_t m_totalChunks = 0;
    uint64_t m_totalSamples = 0;
};

class CBaseMediaReaderStssTable : public CBaseMediaReaderTable
{
public:
    class CFileContext : public CBaseMediaReaderTable::CFileContext
    {
    public:
        CFileContext() : CBaseMediaReaderTable::CFileContext(STSS_TABLE) {}

    protected:
        bool ReadFirstEntryValues(IO::CFileIO& io) override;
    };

    CBaseMediaReaderStssTable(CErrorReporting* errors, uint32_t trackIndex, CProviderOfTableAccessObject* provider,
                              CBaseMediaEvents* events)
        : CBaseMediaReaderTable(errors, trackIndex, STSS_TABLE, provider, events)
    {
    }
    bool RegisterEventHandlers() override;
    bool OpenTableIo() override;

    bool HandleOffsetByKeyFrameEvent(void* data);

private:
    bool OnSetSamplesCount(void* data);
    bool OnGoToSample(void* data);
    bool OnIsKeyFrame(void* data);
    bool OnSuspend(void* data);
    bool OnResume(void* data);
    bool OnMoveKeyFrameCursor(void* data);
    bool OnGetSurroundingKeyFrames(void* data);

    bool GoToSample(uint64_t target);
    // Reads entry i (its key frame, 0-based) and makes it current.
    bool ReadEntry(uint64_t index);

    uint64_t m_currentEntry = 0;
    uint64_t m_keyFrame = 0;
    uint64_t m_currentSample = 0;
    bool m_isKeyFrame = false;
    bool m_suspended = false;
    bool m_entryRead = false;
    uint64_t m_totalSamples = 0;
};

// A new table object for a header's id, null without memory (reported).
CBaseMediaReaderTable* CreateReaderTable(uint32_t tableId, CErrorReporting* errors, uint32_t trackIndex,
                                         CProviderOfTableAccessObject* provider, CBaseMediaEvents* events);
// A new header object for a table id, null without memory (reported).
CBaseMediaReaderTable::CFileContext* CreateReaderTableHeader(uint32_t tableId, CErrorReporting* errors);

} // namespace IsoBaseMediaObjects
} // namespace MMF

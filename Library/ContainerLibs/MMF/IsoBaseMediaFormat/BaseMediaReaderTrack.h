#pragma once

// One 'trak' of a file being read: its boxes are walked once into the
// track's file context (box tree, table headers, description, times), then
// the track serves its media as units (a sample, or a whole chunk for PCM
// audio) with times in an output time scale, through its sample tables.
//
// Ownership: the track owns its tables, event bus and unit-data allocator.
// The track file context (and with it the stream description, the table
// headers and the custom box objects) belongs to the parsed file and
// outlives the track; several tracks of several readers may share it, so the
// blocks computed from the tables are filled once under their guards.
//
// Every bool result means success; a failure has been reported once through
// the track's CErrorReporting.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/EnumerateSamples.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Allocation tags of the track reader.
enum : uint32_t
{
    MMF_TAG_UNIT_DATA = 7,
    MMF_TAG_TABLE_HEADER = 10,
};

// Read modes: a unit is a whole chunk (1) or one sample (2).
enum : uint32_t
{
    READ_MODE_CHUNKS = 1,
    READ_MODE_SAMPLES = 2,
};

// The one output time scale that a track uses until told otherwise.
constexpr uint32_t kDefaultOutputTimeScale = 1000000;

typedef int (*MMFReaderAllocateFunction)(void* user, uint32_t size, void** data);
typedef int (*MMFReaderReleaseFunction)(void* user, const char* data);

// How a track hands its units out.
struct SBaseMediaReadingParams
{
    uint32_t outputTimeScale;  // 0: the media time scale
    uint32_t readMode;         // 0: the track's own
    void* user;
    MMFReaderAllocateFunction allocate;  // with release, or neither
    MMFReaderReleaseFunction release;
};

// What a track tells of its current unit.
struct SBaseMediaReaderUnit
{
    uint64_t decodingTime;
    uint64_t presentationTime;
    uint32_t flags;         // bit 0: key frame
    uint8_t* data;          // size bytes; the first prefixLength are left free
    uint32_t size;
    uint32_t duration;      // output units
    uint32_t prefixLength;  // given by the caller
};

enum : uint32_t
{
    UNIT_FLAG_KEY_FRAME = 1,
};

enum EUnitPosition : uint32_t
{
    FIRST_IN_CURRENT_CHUNK = 0,
    LAST_IN_CURRENT_CHUNK = 1,
};

// What one track of a parsed file keeps.
class CBaseMediaReaderTrackFileContext : public MMF::CFileContext
{
public:
    explicit CBaseMediaReaderTrackFileContext(CErrorReporting* errors);
    ~CBaseMediaReaderTrackFileContext() override;
    // Marks the table headers too.
    void MarkLoaded() override;

    CBoxTree m_boxTree;
    uint8_t m_entryClaimed = 0;
    char m_entryType[4] = {};  // the sample entry's box type, claimed or not; zeros before it is read
    SStreamInfo* m_streamInfo = nullptr;  // owned
    uint32_t m_mediaKind = 0;
    uint32_t m_mediaTimeScale = 1;

    CMMFOnceGuard m_chunksGuard;
    uint64_t m_unitCount = 0;
    uint32_t m_chunkCount = 0;
    uint64_t m_sampleCount = 0;

    CMMFOnceGuard m_timeGuard;
    uint64_t m_sttsSampleCount = 0;
    uint64_t m_totalDuration = 0;
    uint32_t m_lastDelta = 0;

    uint64_t m_editOffset = 0;     // movie units
    uint64_t m_emptyEditTotal = 0; // movie units
    uint64_t m_trackDuration = 0;  // movie units, from tkhd

    CMMFOnceGuard m_keyFrameGuard;
    CMMFList m_tableHeaders;  // CBaseMediaReaderTable::CFileContext*, owned, in box order
    uint32_t m_keyFrameInterval = 0;
    uint32_t m_sampleSizeOverride = 0;

    CMMFList m_customBoxes;  // MMF::CFileContext*, owned: codec reader contexts and custom box objects

    // The header of a table id, or null.
    const CBaseMediaReaderTable::CFileContext* FindTableHeader(uint32_t tableId) const;

    CBaseMediaReaderTrackFileContext(const CBaseMediaReaderTrackFileContext&) = delete;
    CBaseMediaReaderTrackFileContext& operator=(const CBaseMediaReaderTrackFileContext&) = delete;
};

class CBaseMediaReaderTrack : public CBaseMediaBoxBasicReader
{
public:
    CBaseMediaReaderTrack(uint32_t movieTimeScale, uint32_t trackIndex, CBaseMediaReaderTrackFileContext* context,
                          CErrorReporting* errors, IO::CFileIO* io, CProviderOfTableAccessObject* provider);
    ~CBaseMediaReaderTrack() override;

    // ---- reading the boxes
    bool HandleBox(void* context, const SBoxPathElement& box, uint32_t depth) override;
    virtual bool ComputeSamplesFromChunks(uint64_t* samples);
    virtual bool ComputeTimeToSampleTotals();
    virtual bool GetChunksAndSamplesInfo();
    virtual bool HandleTkhdBox(const SBoxPathElement& box);
    virtual bool HandleElstBox(const SBoxPathElement& box);
    virtual bool HandleVmhdBox(const SBoxPathElement& box);
    virtual bool HandleSmhdBox(const SBoxPathElement& box);
    virtual bool HandleStsdBox(SBoxTreeNode* node, const SBoxPathElement& box, uint32_t depth);
    // The entries of an stsd: the base only checks the depth.
    virtual bool HandleSampleEntries(SBoxTreeNode* stsdNode, const SBoxPathElement& box, uint32_t entryCount,
                                     uint64_t position, uint64_t size, uint32_t depth);
    virtual bool HandleMdhdBox(const SBoxPathElement& box);
    virtual bool HandleSttsBox(const SBoxPathElement& box);
    virtual bool HandleCttsBox(const SBoxPathElement& box);
    virtual bool HandleStscBox(const SBoxPathElement& box);
    virtual bool HandleStszBox(const SBoxPathElement& box);
    virtual bool HandleStcoBox(const SBoxPathElement& box);
    virtual bool HandleCo64Box(const SBoxPathElement& box);
    virtual bool HandleStssBox(const SBoxPathElement& box);
    virtual bool CreateTrackObjects();
    // Reads the whole track; description receives the stream description
    // (owned by the context).
    virtual bool HandleTrakBox(SBoxTreeNode* parent, const SBoxPathElement& trak, uint32_t depth,
                               SStreamInfo** description);
    // Boxes outside the track box table: the base skips them.
    virtual bool HandleCustomBox(SBoxTreeNode* node, const SBoxPathElement& box, uint32_t depth);
    virtual bool ValidateTrack();
    virtual bool HasRequiredTables();

    // ---- the walk
    virtual bool StartReading(IO::CFileIO* io);
    virtual bool AreReadingParamsSet();
    virtual bool IsEmpty();
    virtual bool GetCurrentUnitIndex(uint64_t* index);
    virtual bool GetUnitIndex(EUnitPosition position, uint64_t* index);
    virtual bool GetUnitsCount(uint64_t* count);
    virtual bool GetCurrentChunkOffset(uint64_t* offset);
    virtual bool GetCurrentUnitSize(uint32_t* size);
    virtual bool IsCurrentUnitKeyFrame(bool* keyFrame);
    virtual bool ReadCurrentUnit(SBaseMediaReaderUnit* unit);
    virtual bool ReleaseUnitData(uint8_t* data);
    // Null clears the parameters-set flag.
    virtual bool SetReadingParams(const SBaseMediaReadingParams* params);
    virtual bool UnsupportedOperation();
    virtual bool GetTrackParameter(uint32_t id, uint64_t* value);
    virtual uint64_t GetTrackDuration();
    virtual uint32_t GetMediaTimeScale();
    virtual uint32_t GetOutputTimeScale();
    virtual bool FindBox(const SBaseMediaBoxPath& path, uint32_t index, const SBoxPathElement** box);
    virtual bool GetSamplesCount(uint64_t* count);
    virtual bool GetChunksCount(uint32_t* count);
    virtual bool MapTimeStampsToSampleIndexes(uint32_t timeScale, uint32_t count, const uint64_t* times,
                                              uint32_t* indexes);
    virtual bool MapSampleIndexesToTimeStamps(uint32_t timeScale, uint32_t count, const uint32_t* indexes,
                                              uint64_t* times);
    virtual bool GetDurationBeforeLastSample(uint64_t* duration, uint32_t* lastDelta);
    virtual bool HasSyncSampleTable();
    virtual bool SuspendKeyFrameTracking();
    virtual bool OffsetByKeyFrame(int64_t offset, uint64_t* sampleIndex, bool* noSuchKeyFrame);
    virtual bool ResumeKeyFrameTracking();

    // ---- used by the file-level reader
    // Builds the tables from the context's stored headers and sets the read
    // mode (a file parsed by another reader).
    bool RebuildFromContext();
    bool MoveToFileOffset(bool forward, uint64_t offset);
    bool MoveToTime(uint64_t target, bool forward, bool stopAtEqual, uint64_t* time, uint32_t timeScale);
    bool MoveSamples(uint64_t* count, bool forward, uint64_t* time, uint32_t timeScale);
    bool MoveSamplesWithKeyFrames(uint64_t* count, bool forward, uint64_t* time, SMoveKeyFrameCursorData* stss,
                                  uint32_t timeScale);
    bool MoveUnits(uint64_t* count, bool forward, uint64_t* time, bool* keyFrame);
    bool MoveUnitsUntilGap(uint64_t* count, bool forward, bool* gap);
    bool Rewind();
    bool GoToEnd();
    bool GetCurrentTimes(uint64_t* presentation, uint64_t* decoding);
    bool GetCurrentTimesInScale(uint64_t* presentation, uint64_t* decoding, uint32_t timeScale);
    bool GetCurrentUnitInfo(SBaseMediaReaderUnit* unit);
    bool GetSurroundingKeyFrames(uint64_t* previousIndex, uint64_t* previousTime, uint64_t* nextIndex,
                                 uint64_t* nextTime, uint32_t timeScale);
    uint64_t GetEditOffset() const { return m_context->m_editOffset; }
    uint64_t GetEmptyEditTotal() const { return m_context->m_emptyEditTotal; }
    uint32_t GetReadMode() const { return m_readMode; }
    uint32_t GetSampleDuration();
    bool CreateSampleEnumerator(CBaseMediaEnumerateSamples** out);

    // ---- used by the codec readers
    CBoxTree& GetBoxTree() { return m_context->m_boxTree; }
    void SetSampleSizeOverride(uint32_t size) { m_context->m_sampleSizeOverride = size; }
    void SetMediaKind(uint32_t kind, uint32_t readMode);
    CBaseMediaReaderTrackFileContext* GetFileContext() const { return m_context; }
    IO::CFileIO* GetFileIo() const { return m_io; }
    uint32_t GetTrackIndex() const { return m_trackIndex; }
    uint32_t GetMovieTimeScale() const { return m_movieTimeScale; }
    uint64_t GetEditOffsetInOutputUnits() const { return m_editOffsetOutput; }
    CErrorReporting* GetErrorReporting() const { return m_errors; }

    CBaseMediaReaderTrack(const CBaseMediaReaderTrack&) = delete;
    CBaseMediaReaderTrack& operator=(const CBaseMediaReaderTrack&) = delete;

protected:
    bool Fail(uint32_t code);
    bool CreateTables();
    bool AddTableHeader(uint32_t tableId, const SBoxPathElement& box);
    bool Raise(uint32_t event, void* data, bool mustBeHandled = true);
    CBaseMediaReaderTable* FindTable(uint32_t tableId) const;
    void SetReadModeFromDescription();
    void ComputeEditOffset();
    // t * to / from rounded half up (from 0: t unchanged).
    static uint64_t Rescale(uint64_t t, uint64_t to, uint64_t from);
    uint64_t EditOffsetIn(uint32_t timeScale) const;
    uint64_t MediaToScale(uint64_t t, uint32_t timeScale) const;
    bool ComputeKeyFrameInterval();
    bool ComputeFrameRate(uint32_t* numerator, uint32_t* denominator);
    bool UnitFileOffset(uint64_t* offset);
    bool MoveOneUnit(bool forward, bool* moved);
    bool ReadDecodingTime(uint64_t* time);
    // A private I/O object over a whole table, or null (empty table or failure).
    bool OpenPrivateTableIo(uint32_t tableId, IO::CFileIO** io);
    // Reports the I/O object's error and frees it; false.
    bool FailPrivateIo(IO::CFileIO* io);

    uint32_t m_movieTimeScale;
    uint32_t m_trackIndex;
    uint64_t m_editOffsetOutput = 0;
    CBaseMediaReaderTrackFileContext* m_context;
    uint8_t m_mediaHeaderRead = 0;
    uint8_t m_trackHeaderRead = 0;
    SBaseMediaReadingParams m_params = {kDefaultOutputTimeScale, 0, nullptr, nullptr, nullptr};
    uint8_t m_paramsSet = 0;
    uint32_t m_outputTimeScale = kDefaultOutputTimeScale;
    CBasicAllocator* m_unitAllocator = nullptr;
    IO::CFileIO* m_io;
    IO::CFileIO* m_readIo = nullptr;
    CProviderOfTableAccessObject* m_provider;
    CBaseMediaReaderTables* m_tables = nullptr;
    uint32_t m_readMode = READ_MODE_CHUNKS;
    CBaseMediaEvents* m_events = nullptr;
    bool m_started = false;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

#pragma once

// The file-level writer of a plain MP4/MOV file: the media data box that
// receives every sample in arrival order, the movie box with its header and
// one 'trak' per track, and the sizes known only at the end. It never decides
// where things lie in the file: every part goes into a component that the
// file composer hands out.
//
// Operations answer true on success; a failure is reported through the
// CErrorReporting before they return.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
class CBaseMediaReaderInterfaceObject;
namespace IsoBaseMediaObjects {

// The tracks of a file, in creation order (the order of the 'trak' boxes).
// Owns the tracks.
class CBaseMediaWriterTracks
{
public:
    explicit CBaseMediaWriterTracks(CErrorReporting& errors);
    virtual ~CBaseMediaWriterTracks();

    // On failure the track is destroyed.
    virtual bool AddTrack(CBaseMediaWriterTrack* track);
    virtual bool SetComposerAllTracks(CBaseMediaFileComposer* composer);
    virtual bool BindComposerAllTracks(CBaseMediaFileComposer* composer);
    // The owning track adds the sample; every other track closes its chunk.
    virtual bool WriteSampleAllTracks(SBaseMediaPacketInfo& sample, uint32_t trackId);
    virtual uint64_t GetTotalTrakSize();
    virtual uint64_t GetTotalTablesSize();
    virtual bool WriteAllTraks();
    virtual bool NotifyMdatMovedAllTracks(uint64_t oldBase, uint64_t newBase);
    virtual bool FinishAllTracks(void* context);
    virtual bool AnyTrackHasSamples();
    virtual CBaseMediaWriterTrack* operator[](uint32_t index) const;
    virtual CBaseMediaWriterTrack* GetTrackByTrackId(uint32_t trackId) const;

    uint32_t GetCount() const { return m_tracks.GetCount(); }
    bool WriteAllTrex();
    // Each track fetches a chunking parameter again (kind 4 or 5).
    bool ForwardKindToAllTracks(uint32_t kind);

    CBaseMediaWriterTracks(const CBaseMediaWriterTracks&) = delete;
    CBaseMediaWriterTracks& operator=(const CBaseMediaWriterTracks&) = delete;

private:
    CMMFVector m_tracks;
};

// The summary of one stream that the custom boxes get after the movie box
// is placed: where its first sample and its tables ended up.
struct SBaseMediaPerStreamInfo
{
    uint64_t firstChunkOffset;
    uint64_t firstSampleSize;
    uint64_t sampleCount;
    uint32_t chunkCount;
    uint32_t reserved;
    uint64_t sttsPosition;
    uint64_t stscPosition;
    uint64_t stcoPosition;
    uint64_t stszPosition;
    uint64_t cttsPosition;
};
static_assert(sizeof(SBaseMediaPerStreamInfo) == 72, "per-stream record");

class CBaseMediaWriter : public CBaseMediaBoxBasicWriter, public CBaseMediaBoxPositionHandlers
{
public:
    CBaseMediaWriter(bool fragmented, CStreamsInfo& streams, SMMFApiStreamsInfo* plainStreams, CAllocator& allocator,
                     void* customBoxContext, CBaseMediaParams& params, CErrorReporting& errors);
    ~CBaseMediaWriter() override;

    // Set-up ------------------------------------------------------------------
    virtual bool SetTrackIdMapping(CBaseMediaTrackIdMapping* mapping);
    virtual bool Initialize(CParamsContainer* params);
    virtual bool BindComposer(CBaseMediaFileComposer* composer);
    virtual bool SetTrackComposer(uint32_t trackId, CBaseMediaFileComposer* composer);
    virtual bool BindTrackComposer(uint32_t trackId, CBaseMediaFileComposer* composer);
    virtual bool OpenComponents(CBaseMediaFileComposer* composer);
    virtual bool WriteFileStart();
    virtual bool FileStartPending() { return false; }
    virtual bool EndFileStart();
    virtual bool SetMediaAreaPosition(uint64_t position);
    virtual bool BeginMdat();

    // Reopening ---------------------------------------------------------------
    // A file written before, continued: the movie header, where its media
    // data lies and one track per stream with its stored boxes and tables.
    // 411 for a movie header above version 1, 23 when the file has another
    // number of 'trak' boxes than the reader has streams (a track the reader
    // could not describe would load the wrong 'trak'), the reader's code for
    // a box it cannot find.
    virtual bool LoadExistingFile(CBaseMediaReaderInterfaceObject& reader, CParamsContainer* params);
    virtual bool LoadFileHeaderBoxes(CBaseMediaReaderInterfaceObject& reader);
    virtual bool LoadMvhd(CBaseMediaReaderInterfaceObject& reader);
    // The media data box (at mdatPosition, ending at mdatEnd) is continued:
    // samples follow its data. Nothing is written.
    virtual bool ContinueMdat(uint64_t mdatPosition, uint64_t mdatEnd);
    // The smallest first chunk offset of the tracks; 0 when none has a chunk.
    bool GetFirstChunkOffset(uint64_t& offset);

    // Samples ------------------------------------------------------------------
    // Appends one sample. Everything that can refuse it runs before the
    // tables change; a write that fails afterwards takes the sample back out
    // of the tables, so they never describe absent data.
    virtual bool WriteSample(SBaseMediaPacketInfo& sample);
    // Takes the last `count` samples of a stream out of its tables; the
    // media data is cut back before the next sample or at close. 9 for a
    // bad stream, 26 for a count of 0, 27 for more than the track holds.
    virtual bool DeleteLastSamples(uint32_t stream, uint64_t count);
    // A track for the newest stream of the streams list, added while the
    // file is written: bound to the composer, dated like the others.
    virtual bool AddTrackToFile();
    // Fills the bytes of the last `count` samples of a stream with `fill`;
    // codes as DeleteLastSamples.
    virtual bool OverwriteLastSamples(uint32_t stream, uint64_t count, uint8_t fill);
    // The media data back to appending after an overwrite.
    bool EndSampleOverwrite();
    // The stream whose chunk lies last in the media data (-1 when no track
    // has a chunk), that chunk's offset and the end of its data.
    bool FindLastChunk(int32_t& stream, uint64_t& offset, uint64_t& end);

    // Close ------------------------------------------------------------------------
    virtual bool FinalizeMdat();
    virtual bool WriteMoov();
    virtual bool WriteFreeBox(IO::CFileIO& writer, uint32_t size, bool headerOnly);
    virtual bool PostFinalize();

    // Sizes --------------------------------------------------------------------------
    virtual uint64_t ComputeMovieDuration();
    // Every track ends at the limit (movie time scale) at the latest.
    virtual void SetTracksDurationLimit(uint64_t limit);
    virtual uint64_t ComputeMoovSize();
    virtual uint64_t GetTablesSize();
    virtual uint64_t GetMvhdSize() { return 120; }
    virtual void ResetMoovSize() { m_moovSize = 0; }
    // The bytes 'moov' will take; never below what WriteMoov writes.
    virtual uint64_t GetMoovSizeEstimate();

    // Per-stream queries (error 9 for a stream outside the list) --------------------
    virtual bool GetSampleCount(uint32_t stream, uint64_t& count);
    virtual bool GetChunkCount(uint32_t stream, uint32_t& count);
    virtual bool GetFirstSampleInfo(uint32_t stream, uint64_t& chunkOffset, uint64_t& sampleSize);
    virtual bool GetTablePosition(uint32_t stream, uint32_t tableId, uint32_t flag, uint64_t& position);
    virtual bool GetTrackTimeScale(uint32_t stream, uint32_t& scale);
    // The track's media time scale and its duration so far; error 57 when
    // the tables cannot give the duration.
    virtual bool GetStreamTimeScaleInfo(uint32_t stream, uint32_t& scale, uint64_t& duration);
    virtual bool GetTrackCaps(uint32_t stream, uint64_t& value, bool& handled);
    virtual bool WalkSampleTimes(uint32_t stream, uint32_t timeScale, uint32_t count, const uint64_t* times,
                                 uint32_t* results);
    virtual bool WalkSampleTimesBackward(uint32_t stream, uint32_t timeScale, uint32_t count, const uint32_t* numbers,
                                         uint64_t* results);
    virtual bool GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled);
    virtual uint32_t GetTrackCount() const { return m_tracks != nullptr ? m_tracks->GetCount() : 0; }
    virtual uint32_t TakeNextTrackId() { return m_nextTrackId++; }

    // Box field values and custom boxes -----------------------------------------------
    virtual bool ApplyBoxFieldValues(int32_t stream);
    virtual bool ApplyBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value, bool& handled);
    virtual bool SetParam(int32_t stream, uint32_t field, const SMMFValue& value, bool& handled);
    virtual bool IsFileLevelCustomBoxPosition(const SBoxPositionSpec& spec);
    virtual bool IsTrackLevelCustomBoxPosition(const SBoxPositionSpec& spec);
    // Parameter 1 (file level) or 2 (track level) given after Initialize:
    // the box replaces any registered at the same place, so that a file has
    // one file-type box.
    bool SetCustomBoxParameter(uint32_t id, uintptr_t value);
    // Samples per chunk (4) or chunk alignment (5) changed in the timing
    // parameters: every track's chunk table takes the new value.
    bool ReloadChunkingParameter(uint32_t kind);

    // CBaseMediaBoxPositionHandlers
    bool HandleBoxPosition(SBoxPosition& position) override;
    bool BoxPositionBelongsToTrailer(const SBoxPosition& position) override;
    bool FreeBoxContent(void* content) override;
    bool AcceptCustomBoxPosition(const SBoxPositionSpec& spec) override;
    bool AddCustomBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& handlerData,
                              uintptr_t value) override;

    // Accessors --------------------------------------------------------------------
    uint64_t GetModificationTime() const { return m_modificationTime; }
    CBaseMediaWriterTracks* GetTracks() const { return m_tracks; }
    CBaseMediaWriterTrack* GetTrackByStreamIndex(uint32_t stream) const;
    uint64_t GetMovieDuration() const { return m_mvhdDuration; }
    uint32_t GetNextTrackId() const { return m_nextTrackId; }

    CBaseMediaWriter(const CBaseMediaWriter&) = delete;
    CBaseMediaWriter& operator=(const CBaseMediaWriter&) = delete;

protected:
    virtual bool OnInitialize() { return true; }
    virtual CBaseMediaWriterTracks* CreateTracks();
    virtual CBaseMediaWriterTracks* CreateTracksFromFile(CBaseMediaReaderInterfaceObject& reader);
    virtual CBaseMediaWriterTrack* CreateTrack(uint32_t stream);
    virtual bool WriteMvhd();
    virtual bool WriteMvex();
    virtual bool BeforeTrexBoxes() { return true; }
    virtual bool AfterTrexBoxes() { return true; }
    virtual void SetTimes();

    // Error 9 for a stream outside the list; else the stream's track.
    CBaseMediaWriterTrack* TrackOfStream(uint32_t stream);
    uint32_t StreamCount() const { return m_streams.GetCount(); }
    // Parameters 1 and 2, and 9 for a file reopened for writing.
    bool RegisterParameterCustomBoxes(CParamsContainer* params, bool reopened = false);
    // Cuts the media data back to the end of the last chunk left after a
    // deletion; with resync the tracks' open chunks follow the new end.
    bool ApplyPendingTruncation(bool resync);
    // The stream's track for an edit of `count` samples: 9, 26, 27.
    CBaseMediaWriterTrack* TrackForEdit(uint32_t stream, uint64_t count, uint32_t* chunks);

    bool m_fragmented;
    CStreamsInfo& m_streams;
    SMMFApiStreamsInfo* m_plainStreams;
    CBaseMediaTrackIdMapping* m_trackIdMapping;
    CBaseMediaParams& m_params;
    CErrorReporting& m_errors;
    CBaseMediaFileComposer* m_composer;
    IO::CFileIO* m_headerWriter;
    IO::CFileIO* m_mdatWriter;
    IO::CFileIO* m_moovWriter;
    CBaseMediaWriterTracks* m_tracks;
    uint64_t m_mediaAreaStart;
    uint32_t m_mdatOffsetInArea;
    uint32_t m_mdatHeaderSize;
    uint64_t m_bytesInMdat;
    uint64_t m_mvhdDuration;
    uint32_t m_movieTimeScale;
    uint64_t m_mdatBoxStart;
    bool m_widePresent;
    bool m_mdatHeader64;
    uint64_t m_moovSize;
    uint8_t m_mvhdVersion;
    uint32_t m_mvhdFlags;
    uint64_t m_creationTime;
    uint64_t m_modificationTime;
    int32_t m_rate;
    int16_t m_volume;
    uint16_t m_reserved1;
    uint32_t m_reserved2[2];
    int32_t m_matrix[9];
    uint32_t m_preDefined[6];
    uint32_t m_nextTrackId;
    int32_t m_lastStreamIndex;
    uint64_t m_lastSampleEnd;
    bool m_finalised;
    bool m_truncationPending;
    uint64_t m_reopenTime;  // all bits set until ContinueMdat
    bool m_trackAdded;
    bool m_mdatReopenedForUpdate;
    bool m_perStreamInfoReady;
    SBaseMediaPerStreamInfo* m_perStreamInfo;
    CAllocator& m_allocator;
    void* m_customBoxContext;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

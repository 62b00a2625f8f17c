#pragma once

// The writer of one track of a plain (not fragmented) MP4/MOV file: it owns
// the track's box values, its sample entry and its sample tables, and writes
// the whole 'trak' box into the movie box when the file is finished. The
// fragment writer uses the same track with the fragmented flag set: no edit
// list, a 'tkhd' duration of 0 and empty tables.
//
// Operations answer true on success; the reason of a failure is in the
// CErrorReporting before they return.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/StoredTrackBoxes.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterTrackTable.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>
#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

// The visual sample entry of a video track; the codec plug-in sets the
// format and may change the compressor name.
struct SVisualSampleEntry
{
    char format[4];
    uint8_t reserved[6];
    uint16_t dataReferenceIndex;
    uint16_t preDefined1;
    uint16_t reserved2;
    uint32_t preDefined2[3];
    uint16_t width;
    uint16_t height;
    uint32_t horizontalResolution;
    uint32_t verticalResolution;
    uint32_t dataSize;
    uint16_t frameCount;
    uint8_t compressorName[32];  // length byte and up to 31 characters
    uint16_t depth;
    int16_t preDefined3;
};

struct SAudioSampleEntry
{
    char format[4];
    uint8_t reserved[6];
    uint16_t dataReferenceIndex;
    uint32_t reserved2[2];
    uint16_t channelCount;
    uint16_t sampleSize;
    uint16_t preDefined;
    uint16_t reserved3;
    uint32_t sampleRate;  // 16.16
};

// What the file writer knows of a track's timing when it creates it.
struct SBaseMediaTrackTiming
{
    uint32_t mediaTimeScale;
    uint32_t streamIndex;
    bool largeChunkOffsets;  // the chunk offsets are 64-bit from the start
};

// Answer record of DeleteLastSamples: where the track's timing stands after
// the deletion.
struct SBaseMediaDeleteAnswer
{
    uint64_t lastDts;
    uint32_t samplesInLastPacket;
    uint32_t lastDelta;
};

// Whether a box position (placement mode aside) lies in a track's boxes:
// the 'trak' box in 'moov', or the content and boxes of 'trak', 'edts',
// 'mdia', 'minf', 'dinf' and 'stbl'.
bool IsTrackBoxPosition(const SBoxPositionSpec& spec);

class CBaseMediaWriterTrack : public CBaseMediaBoxBasicWriter, public CBaseMediaBoxPositionHandlers
{
public:
    CBaseMediaWriterTrack(bool fragmented, SStreamInfo& stream, uint32_t trackId, uint32_t movieTimeScale,
                          const SBaseMediaTrackTiming& timing, CBaseMediaParams& params, CAllocator& allocator,
                          CErrorReporting& errors);
    ~CBaseMediaWriterTrack() override;

    // Set-up -----------------------------------------------------------------
    // Builds the sample entry of the stream type and the sample tables.
    virtual bool InitializeForNewFile();
    // A track of a file reopened for writing: the sample entry as for a new
    // file, then the stored boxes read over it and the stored tables
    // continued. Codes: 400 (a box too short), 411 (a version not
    // supported), the reader's for a box that is missing.
    virtual bool InitializeForExistingFile(CBaseMediaStoredTrack& stored);
    virtual bool CreateTables();
    virtual bool SetComposer(CBaseMediaFileComposer* composer);
    // Stores the composer and binds the sample tables to their components.
    virtual bool BindComposer(CBaseMediaFileComposer* composer);

    // Samples ------------------------------------------------------------------
    // Adds one sample to every table; the tables may raise the sample's file
    // offset to the chunk alignment and fill its chunk offset.
    virtual bool AddSample(SBaseMediaPacketInfo& sample);
    virtual bool CloseCurrentChunk();
    virtual bool SetChunkBaseOffset(uint64_t oldBase, uint64_t newBase);
    // Takes the last `count` samples out of every table. answer (may be null)
    // receives where the track's timing stands afterwards.
    virtual bool DeleteLastSamples(uint64_t count, SBaseMediaDeleteAnswer* answer);
    virtual bool GetSamplesAddedFlag() const { return m_samplesAdded; }
    // False for a decoding time below the track's last one: its stts delta
    // would wrap.
    bool AcceptsDts(uint64_t dts) const { return !m_haveFirstSample || dts >= m_lastDts; }

    // Queries ---------------------------------------------------------------------
    virtual uint32_t GetMediaTimeScale() const { return m_timing.mediaTimeScale; }
    // Sum of the stts deltas in the media time scale; computed once.
    virtual uint64_t GetMediaDuration();
    virtual void SetDurationLimit(uint64_t limit);
    virtual uint64_t GetTotalDuration();
    virtual bool GetChunkCount(uint32_t& count);
    virtual bool GetSampleCount(uint64_t& count);
    virtual bool GetFirstChunkOffset(uint64_t& offset);
    virtual bool GetFirstSampleLocation(uint64_t& chunkOffset, uint64_t& sampleSize);
    virtual bool GetCaps(uint32_t kind, uint64_t& value, bool& handled);
    virtual bool GetLargestChunkOffset(uint64_t& offset, uint32_t& index);
    virtual bool GetLastChunkOffset(uint64_t& offset);
    // Bytes of the samples of the chunk that holds the largest offset.
    virtual bool GetCurrentChunkDataSize(uint64_t& size);
    virtual bool CloseCurrentChunkAtEnd();
    // Kind 4 (samples per chunk) or 5 (chunk alignment) fetched again by the
    // tables; any other kind is error 200.
    virtual bool ReloadChunkingParameter(uint32_t kind);
    virtual bool OverwriteLastSamplesContent(uint64_t count, uint8_t fill, IO::CFileIO& mediaData);
    // For each time (in timeScale) the 0-based number of the sample whose
    // decoding time is nearest; error 28 for a track without entries.
    virtual bool GetSampleIndexesForTimes(uint32_t timeScale, uint32_t count, const uint64_t* times,
                                          uint32_t* results);
    // For each sample number its decoding time in timeScale (a number past
    // the last sample gives the last sample's time); error 28 likewise.
    virtual bool GetSampleTimes(uint32_t timeScale, uint32_t count, const uint32_t* numbers, uint64_t* results);
    // The total duration so far (event 3); false when the tables cannot say.
    bool QueryTotalDuration(uint64_t& duration);

    // Size estimates for the reservation of the movie box ------------------------
    // Bytes of the track's boxes besides the sample tables; never below what
    // WriteTrak writes for them.
    virtual uint64_t EstimateTrackBoxesSize();
    virtual uint64_t GetTablesSize();

    // Writing the boxes -----------------------------------------------------------
    virtual bool WriteTrak();
    bool WriteTrex();
    virtual bool SetCustomBoxContext(void* userData);

    // Box field values ---------------------------------------------------------------
    // Overrides one field of tkhd, vmhd, smhd or the visual sample entry.
    // handled is false for a field that this track does not know.
    virtual bool SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool& handled);
    virtual bool CheckTrackParamValue(uint32_t field, uint32_t valueType, uint32_t streamType,
                                      const SMMFValue& value);

    // CBaseMediaBoxPositionHandlers
    bool HandleBoxPosition(SBoxPosition& position) override;
    bool BoxPositionBelongsToTrailer(const SBoxPosition&) override { return true; }
    bool FreeBoxContent(void* content) override;
    // The track takes the custom boxes configured for it at its positions.
    bool AcceptCustomBoxPosition(const SBoxPositionSpec& spec) override;
    bool AddCustomBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& handlerData,
                              uintptr_t value) override;

    // Accessors ------------------------------------------------------------------
    void SetTkhdCreationTime(uint64_t t) { m_tkhd.creationTime = t; }
    void SetTkhdModificationTime(uint64_t t) { m_tkhd.modificationTime = t; }
    void SetMdhdCreationTime(uint64_t t) { m_mdhd.creationTime = t; }
    void SetMdhdModificationTime(uint64_t t) { m_mdhd.modificationTime = t; }
    uint32_t GetStreamType() const { return m_stream.streamType; }
    uint32_t GetStreamIndex() const { return m_timing.streamIndex; }
    uint32_t GetTrackId() const { return m_trackId; }
    const SStreamInfo& GetStreamInfo() const { return m_stream; }
    CBaseMediaWriterTrackTables* GetTables() const { return m_tables; }
    SVisualSampleEntry* GetVisualSampleEntry() const { return m_visualEntry; }
    SAudioSampleEntry* GetAudioSampleEntry() const { return m_audioEntry; }
    CBaseMediaEvents& GetEvents() { return m_events; }
    // Copies the name (null clears it); false without memory.
    bool SetHandlerName(const char* name);
    // What a file flavour's plug-in changes of the track's own boxes.
    void SetTkhdFlags(uint32_t flags) { m_tkhd.flags = flags; }
    void SetHdlrPreDefined(uint32_t value) { m_hdlr.preDefined = value; }
    void SetHandlerType(const char* type) { std::memcpy(m_hdlr.handlerType, type, 4); }
    // Sample entry words written as four raw bytes (visual bits 0-2, audio
    // bits 0-1), added to those already set.
    void MarkQuickTimeWords(uint8_t visual, uint8_t audio)
    {
        m_visualRawWords = static_cast<uint8_t>(m_visualRawWords | visual);
        m_audioRawWords = static_cast<uint8_t>(m_audioRawWords | audio);
    }

    CBaseMediaWriterTrack(const CBaseMediaWriterTrack&) = delete;
    CBaseMediaWriterTrack& operator=(const CBaseMediaWriterTrack&) = delete;

protected:
    bool CreateSampleEntries();
    // Loading a reopened track, in 'trak' order. The hooks are for the
    // codec plug-ins of a derived track.
    // The codec plug-ins of a derived track, made once the stored track id
    // is known.
    virtual bool InitializeSpecTracks() { return true; }
    // The boxes after 'tkhd'.
    virtual bool LoadTrackBoxes(CBaseMediaStoredTrack& stored);
    virtual bool LoadTkhd(CBaseMediaStoredTrack& stored);
    virtual bool LoadEdts(CBaseMediaStoredTrack& stored);
    virtual bool LoadMdhd(CBaseMediaStoredTrack& stored);
    virtual bool LoadHdlr(CBaseMediaStoredTrack& stored);
    virtual bool LoadMediaHeader(CBaseMediaStoredTrack& stored);
    virtual bool LoadMinfBeforeDinfBoxes(CBaseMediaStoredTrack&) { return true; }
    virtual bool LoadStsd(CBaseMediaStoredTrack& stored);
    virtual bool LoadVisualSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry);
    virtual bool LoadVisualSampleEntryExtensions(CBaseMediaStoredTrack&, const CStoredBoxPath&) { return true; }
    virtual bool LoadAudioSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry);
    virtual bool LoadAudioSampleEntryExtensions(CBaseMediaStoredTrack&, const CStoredBoxPath&) { return true; }
    // Sample entries of other stream types: none in this base.
    virtual bool LoadSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry);
    virtual bool LoadTables(CBaseMediaStoredTrack& stored);

    // Box writers in 'trak' order; each answers whether the writer is good.
    virtual bool WriteTrackHeaderBoxes();
    virtual bool WriteTrakExtraBoxes() { return true; }
    virtual bool WriteEdts();
    virtual bool WriteMdia();
    virtual bool WriteMdiaHeaders();
    virtual bool WriteMdiaExtraBoxes() { return true; }
    virtual bool WriteMinf();
    virtual bool WriteMediaHeader();
    // Boxes of 'minf' between the media header and 'dinf'.
    virtual bool WriteMinfBeforeDinfBoxes() { return true; }
    virtual bool WriteStbl();
    virtual bool WriteStblExtraBoxes() { return true; }
    virtual bool WriteDinf();
    virtual bool WriteTkhd();
    virtual bool WriteTkhdExtraBoxes() { return true; }
    virtual bool WriteElst();
    virtual bool WriteMdhd();
    virtual bool WriteHdlr();
    virtual bool WriteDref();
    virtual bool WriteVmhd();
    virtual bool WriteSmhd();
    virtual bool WriteStsd();
    virtual bool WriteVisualSampleEntry(SVisualSampleEntry& entry);
    virtual bool WriteVisualSampleEntryExtensions() { return true; }
    virtual bool WriteAudioSampleEntry(SAudioSampleEntry& entry);
    virtual bool WriteAudioSampleEntryExtensions() { return true; }
    virtual bool WriteSampleEntry();
    virtual bool WriteTrexBox();
    // The extra bytes a derived track's sample entry boxes take.
    virtual uint64_t EstimateSampleEntryExtensionsSize() { return 0; }

    // The track and edit offsets in the movie time scale (duration limit
    // applied).
    void ComputeEditTimes(uint64_t& duration, uint64_t& editOffset);
    // The composition offset of the first sample in the media time scale.
    uint64_t GetFirstCompositionOffset() const { return m_firstCompositionOffset; }
    bool AcquireWriter();
    bool IsGood() const { return m_io != nullptr && !m_io->HasError(); }
    // A box without boxes inside: NotifyBoxStart and the header with size 0;
    // CloseBox patches the size and, when the writer is good, announces the end.
    bool OpenBox(uint32_t boxId, const char* type, uint64_t& start, uint8_t version = kNoBoxVersion,
                 uint32_t flags = 0);
    bool CloseBox(uint32_t boxId, uint64_t start);
    // A box of boxes: announced, its content position opened for custom
    // boxes, the content written by body(), then closed and its size patched.
    template <class Body>
    bool WriteContainerBox(uint32_t boxId, const char* type, Body body);
    // The track's first decoding time in the movie scale, rounded into timeScale.
    uint64_t GetWalkStart(uint32_t timeScale);
    class CSttsWalk;

    bool m_fragmented;
    SStreamInfo& m_stream;
    uint32_t m_trackId;
    uint32_t m_movieTimeScale;
    SBaseMediaTrackTiming m_timing;
    uint8_t m_elstVersion;
    uint32_t m_elstFlags;
    bool m_mediaDurationCached;
    uint64_t m_mediaDuration;
    bool m_durationLimitSet;
    uint64_t m_durationLimit;
    IO::CFileIO* m_io;
    CBaseMediaParams& m_params;
    CErrorReporting& m_errors;
    CBaseMediaFileComposer* m_composer;
    CBaseMediaEvents m_events;
    CBaseMediaWriterTrackTables* m_tables;
    bool m_customBoxMode;
    void* m_customBoxUserData;
    CAllocator& m_allocator;

    struct
    {
        uint8_t version;
        uint32_t flags;
        uint64_t creationTime;
        uint64_t modificationTime;
        uint32_t reserved1;
        uint32_t reserved2[2];
        int16_t layer;
        int16_t alternateGroup;
        int16_t volume;
        uint16_t reserved3;
        int32_t matrix[9];
        uint32_t width;
        uint32_t height;
    } m_tkhd;
    struct
    {
        uint8_t version;
        uint32_t flags;
        uint64_t creationTime;
        uint64_t modificationTime;
        uint16_t language;
        uint16_t preDefined;
    } m_mdhd;
    struct
    {
        uint8_t version;
        uint32_t flags;
        uint32_t preDefined;
        char handlerType[4];
        uint32_t reserved[3];
        char* name;
    } m_hdlr;
    struct
    {
        uint8_t version;
        uint32_t flags;
        uint16_t graphicsMode;
        uint16_t opColor[3];
    } m_vmhd;
    struct
    {
        uint8_t version;
        uint32_t flags;
        int16_t balance;
        uint16_t reserved;
    } m_smhd;
    uint8_t m_stsdVersion;
    uint32_t m_stsdFlags;
    uint8_t m_visualRawWords;
    SVisualSampleEntry* m_visualEntry;
    uint8_t m_audioRawWords;
    SAudioSampleEntry* m_audioEntry;
    uint8_t m_trexVersion;
    uint32_t m_trexFlags;
    bool m_samplesAdded;
    bool m_haveFirstSample;
    uint64_t m_firstCompositionOffset;
    uint64_t m_lastDts;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

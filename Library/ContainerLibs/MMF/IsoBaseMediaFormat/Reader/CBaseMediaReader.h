#pragma once

// The file-level MP4/MOV reader. It walks the top-level boxes once, enters
// moov, reads mvhd, makes one track reader per trak and gathers the stream
// descriptions the tracks give; the result lives in a file context that
// other readers of the same file take over without parsing again. Its
// second half (CBaseMediaReaderPackets.cpp) lays the packets of the selected
// tracks into one order, by file offset or by decoding time, keeps a global
// position in it, moves it and seeks by time.
//
// Every operation answers true on success; a failure is reported once
// through the error reporting with its code and answers false.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Value types of GetValue.
enum EBaseMediaReaderValue : uint32_t
{
    READER_VALUE_CREATION_TIME = 1,
    READER_VALUE_MODIFICATION_TIME = 2,
    READER_VALUE_FIRST_POSITION = 11,
    READER_VALUE_LAST_POSITION = 12,
    READER_VALUE_USER_DATA = 15,
    READER_VALUE_USER_DATA_SIZE = 16,
    READER_VALUE_DURATION_SECONDS = 17,
};

// Parameter ids of the reader.
enum : uint32_t
{
    READER_PARAM_EXCLUDE_CUSTOM_BOX = 9,
    READER_PARAM_PACKET_BUFFER_SIZE = 15,
    READER_PARAM_NAL_FORMAT = 17,
};

// Mode bit of the open that asks for the registered custom boxes.
constexpr uint32_t kReadCustomBoxesMode = 0x8000;

// One packet: the track it comes from and what the track tells of it.
struct SMediaPacketInfo
{
    uint32_t track;
    SBaseMediaReaderUnit unit;
};

// Packet orderings.
enum : uint32_t
{
    ORDER_BY_FILE_OFFSET = 0,
    ORDER_BY_DECODING_TIME = 1,
};

// The parsed state of one file, shared by every reader of it.
class CBaseMediaReaderFileContext : public CFileContext
{
public:
    CBaseMediaReaderFileContext();
    ~CBaseMediaReaderFileContext() override;
    void MarkLoaded() override;
    // False when the stream set could not be laid out.
    bool IsReady() const { return m_streamsReady; }
    // A track that was read whole and gave its description; the others
    // answer no operation.
    bool IsTrackUsable(uint32_t i) const
    {
        return i < m_usable.GetCount() && *static_cast<const uint32_t*>(m_usable.At(i)) != 0;
    }

    uint32_t GetTrackCount() const { return m_trackContexts.GetCount(); }
    CBaseMediaReaderTrackFileContext* GetTrackContext(uint32_t i) const
    {
        return static_cast<CBaseMediaReaderTrackFileContext*>(m_trackContexts.PointerAt(i));
    }

    CMMFVector m_trackContexts;  // owned CBaseMediaReaderTrackFileContext*
    CMMFVector m_usable;         // uint32 per track context: 1 usable
    CBoxTree m_boxTree;
    uint8_t m_movieVersion;
    uint64_t m_creationTime;
    uint64_t m_modificationTime;
    uint32_t m_movieTimeScale;
    CBasicStreamsInfo m_streams;
    SMMFApiStreamsInfo m_plainStreams;
    bool m_parsed;
    bool m_streamsReady;
};

// One custom box read from the file.
class CBaseMediaReaderCustomBoxInfo : public CListElement
{
public:
    CBaseMediaReaderCustomBoxInfo() = default;
    ~CBaseMediaReaderCustomBoxInfo() override;
    virtual uint32_t GetElementSize() const { return 32; }
    const SBaseMediaBoxPath& GetPath() const { return m_pathAsGiven; }

    CCustomBoxPath m_path{};
    SBaseMediaBoxPath m_pathAsGiven{};
    uint32_t m_configurationId = 0;
    CustomBoxReleaseCallback m_release = nullptr;
    void* m_releaseUserData = nullptr;
    uintptr_t m_releaseArgument = 0;
    SBaseMediaBoxInfo m_info{};
    void* m_data = nullptr;
    uint32_t m_size = 0;
    int32_t m_track = -1;
    uintptr_t m_userWord = 0;
};

// The track readers of one reader, in trak order; owned.
class CBaseMediaReaderTracks
{
public:
    explicit CBaseMediaReaderTracks(CErrorReporting* errors);
    virtual ~CBaseMediaReaderTracks();
    bool Append(CBaseMediaReaderTrack* track) { return m_tracks.Insert(-1, track); }
    uint32_t GetCount() const { return m_tracks.GetCount(); }
    CBaseMediaReaderTrack* At(uint32_t i) const { return static_cast<CBaseMediaReaderTrack*>(m_tracks.PointerAt(i)); }

private:
    CMMFVector m_tracks;
};

class CBaseMediaReader : public CBaseMediaBoxBasicReader
{
public:
    CBaseMediaReader(uint32_t modeFlags, CBaseMediaReaderFileContext& context, CErrorReporting& errors);
    ~CBaseMediaReader() override;
    CBaseMediaReader(const CBaseMediaReader&) = delete;
    CBaseMediaReader& operator=(const CBaseMediaReader&) = delete;

    bool HandleBox(void* context, const SBoxPathElement& box, uint32_t depth) override;

    // Work objects, tracks, the custom-box allocator; then parameter 9 of
    // params (other ids are not looked at here).
    virtual bool Initialize(CParamsContainer* params);
    // Parses the file through parsingIo when the context is new, else builds
    // the tracks from it; then the custom boxes when the mode asks for them.
    bool LoadFromFileIO(IO::CFileIO* parsingIo, CProviderOfTableAccessObject* provider);
    virtual bool FillStreamsInfo(CStreamsInfo* target);
    virtual bool SetTrackReadingParams(uint32_t track, const SBaseMediaReadingParams* params);
    // Id 9: a custom-box configuration id not to read; others 200.
    virtual bool SetParameter(uint32_t id, uint32_t value);
    // Type 15 writes the udta box into the buffer given by *out (its
    // capacity in `track`); 30 when the box does not fit.
    virtual bool GetValue(uint32_t type, uint32_t track, uint64_t* out);
    // Track -1 of the path looks in the file's tree; 9 for a bad track, 16
    // when nothing matches.
    virtual const SBoxPathElement* FindBox(int32_t track, const SBaseMediaBoxPath& path, uint32_t index);
    virtual bool IsMdatAfterWide();
    virtual uint32_t GetMovieTimeScale() { return m_context.m_movieTimeScale; }
    virtual uint32_t GetTrackMediaTimeScale(uint32_t track);
    virtual bool GetTrackSamplesCount(uint32_t track, uint64_t* out);
    virtual bool GetTrackChunksCount(uint32_t track, uint32_t* out);
    virtual bool MapTimeStampsToSampleIndexes(uint32_t trackA, uint32_t trackB, uint32_t count, const uint64_t* times,
                                              uint32_t* indexes);
    virtual bool MapSampleIndexesToTimeStamps(uint32_t trackA, uint32_t trackB, uint32_t count,
                                              const uint32_t* indexes, uint64_t* times);
    virtual bool GetTrackDurationBeforeLastSample(uint32_t track, uint64_t* duration, uint32_t* lastDelta);
    // 0 for a bad index.
    uint64_t GetTrackEditOffset(uint32_t track);
    uint64_t GetTrackEmptyEditTotal(uint32_t track);
    virtual bool IsCustomBoxExcluded(uint32_t id);
    virtual bool ReadCustomBoxes();
    // Hands every kept box to its release callback, then frees it.
    virtual bool ReleaseCustomBoxes();
    // Frees every kept box without callbacks.
    virtual bool FreeCustomBoxes();
    uint32_t GetCustomBoxCount() const { return m_customBoxes.GetCount(); }

    // ---- packet order, positions and seeking (CBaseMediaReaderPackets.cpp)
    virtual bool StartReading(uint32_t ordering, IO::CFileIO* packetIo);
    virtual bool ReadPacket(SMediaPacketInfo* info);
    bool GetPacketInfo(SMediaPacketInfo* info);
    virtual bool ReleasePacket(SMediaPacketInfo* info);
    virtual bool SetPosition(uint64_t position);
    virtual bool MovePosition(int64_t delta);
    virtual bool SetTrackPosition(uint32_t track, uint64_t unit);
    virtual bool MoveTrackPosition(uint32_t track, int64_t delta);
    virtual bool MoveTrackPositionByKeyFrames(uint32_t track, int64_t count);
    virtual bool GetPacketCount(uint64_t* out);
    virtual bool GetTrackPacketCount(uint32_t track, uint64_t* out);
    virtual bool GetPosition(uint64_t* out);
    virtual bool GetFirstPositionOfTrack(uint32_t track, uint64_t* out);
    virtual bool GetLastPositionOfTrack(uint32_t track, uint64_t* out);
    // Mode: low two bits 0 nearer, 1 at or before, 2 after (3: 55); bit 2
    // set: reading goes on forward.
    bool SeekToTime(uint32_t track, uint64_t time, uint32_t mode);
    int32_t GetCurrentTrack() const { return m_currentTrack; }
    bool IsStarted() const { return m_started; }
    bool GetCurrentUnitSize(uint32_t* size);
    bool IsCurrentUnitKeyFrame(uint32_t* key);
    bool GetCurrentTimes(uint64_t* presentation, uint64_t* decoding);

    uint32_t GetTrackCount() const { return m_tracks != nullptr ? m_tracks->GetCount() : 0; }
    CBaseMediaReaderTrack* GetTrack(uint32_t i) const { return i < GetTrackCount() ? m_tracks->At(i) : nullptr; }
    CBaseMediaReaderFileContext& GetContext() { return m_context; }
    CErrorReporting& GetErrors() { return m_errorReporting; }

protected:
    virtual bool CreateWorkObjects();
    virtual bool CreateTracks();
    virtual bool HandleMvhdBox(const SBoxPathElement& box);
    virtual bool HandleTrakBox(SBoxTreeNode* parent, const SBoxPathElement& box, uint32_t depth);
    virtual CBaseMediaReaderTrack* CreateTrack(uint32_t index, CBaseMediaReaderTrackFileContext* context);
    virtual CBaseMediaReaderTrackFileContext* CreateTrackFileContext();
    virtual bool CheckMovieTimeScale();
    bool LoadFile();
    bool CreateTracksFromFileContext();
    bool Fail(uint32_t code, uint32_t detail = 0);
    bool CheckTrack(uint32_t track);
    const SBoxPathElement* FindUserData();

    CErrorReporting& m_errorReporting;
    uint32_t m_modeFlags;
    CBaseMediaReaderFileContext& m_context;
    IO::CFileIO* m_parsingIo;
    IO::CFileIO* m_packetIo;
    CProviderOfTableAccessObject* m_tableProvider;
    CBaseMediaReaderTracks* m_tracks;

    // Walk state.
    struct STrackWalk
    {
        uint64_t time;     // decoding time of the cursor's unit, microseconds
        uint64_t offset;   // file offset of the cursor's chunk
        bool selected;
        bool out;          // the cursor stands past the side it walks to
    };
    bool StepTrack(uint32_t track, bool forward, bool* moved);
    bool LoadKey(uint32_t track);
    // -1 when a is before b in the order, 1 when after.
    int CompareTracks(uint32_t a, uint32_t b);
    bool ChooseNext(bool forward, int32_t* chosen);
    bool Turn(bool forward);
    bool StepPosition(bool forward);
    bool WalkTo(uint64_t position);
    bool PlaceAllAtStart();
    bool PlaceAllAtEnd();
    bool CheckReadingTrack(uint32_t track);
    bool ChangePositionToUnit(uint32_t track, uint64_t unit);
    // Time order: the walk laid directly at a unit of a track.
    bool PlaceAt(uint32_t track, uint64_t unit);
    bool PlaceTrackAfter(uint32_t track, uint32_t current, bool* out);
    bool MoveTrackTo(uint32_t track, uint64_t unit);
    // The global position of a track's first or last packet; the walk is put
    // back where it stood.
    bool FindTrackEnd(uint32_t track, bool first, uint64_t* out);
    // The key frames around a sample of a track, with its cursor moved there.
    bool KeyFramesAt(uint32_t track, uint64_t sample, uint64_t* previous, uint64_t* previousTime, uint64_t* next,
                     uint64_t* nextTime);

    bool m_started;
    uint32_t m_ordering;
    uint64_t m_position;
    int32_t m_currentTrack;
    bool m_forward;
    bool m_packetCountKnown;
    uint64_t m_packetCount;
    STrackWalk* m_walk;

    CBasicAllocator* m_workAllocator;
    IO::CMemoryFileIO* m_workIo;
    CBasicAllocator* m_customBoxAllocator;
    CMMFList m_excludedCustomBoxes;
    CMMFList m_customBoxes;  // CBaseMediaReaderCustomBoxInfo*
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

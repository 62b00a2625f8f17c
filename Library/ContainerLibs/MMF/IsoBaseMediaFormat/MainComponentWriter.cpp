/*
 * Builds an ISO base media file, either plain or fragmented, and keeps the movie header fields, a
 * list of writer tracks and the component writers it gets from a composer. Streams reach their
 * tracks through the track-id mapping, so SetTrackIdMapping must come before Initialize, which
 * fails without it. A plain file then needs OpenComponents, WriteFileStart and BeginMdat before
 * WriteSample takes any sample, and is closed with FinalizeMdat and WriteMoov. The next byte's
 * file offset is always m_mediaAreaStart + m_mdatOffsetInArea + m_bytesInMdat. Deleting samples is
 * recorded at once but trims the file only at the next sample or at FinalizeMdat, and an overwrite
 * leaves the media data in read-write access until then.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Largest value a 32-bit box field holds; going past it switches the movie header to version 1 and
// the 'mdat' header to 64 bits.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Size of the zero buffer that WriteFreeBox reuses. A 10000-byte 'free' box has 9992 payload
// bytes, written as 3968 + 3968 + 2056.
constexpr uint32_t kFreeBlockSize = 3968;
// GetCaps with a capability that the writer does not know.
constexpr uint32_t kErrorUnknownCap = 14;

SBaseMediaFileComponentRef Component(uint32_t id)
{
    return SBaseMediaFileComponentRef(id);
}

} // namespace

// ------------------------------------------------------------------ writer

CBaseMediaWriter::CBaseMediaWriter(bool fragmented, CStreamsInfo& streams, SMMFApiStreamsInfo* plainStreams,
                                   CAllocator& allocator, void* customBoxContext, CBaseMediaParams& params,
                                   CErrorReporting& errors)
    : CBaseMediaBoxPositionHandlers(&errors), m_fragmented(fragmented), m_streams(streams),
      m_plainStreams(plainStreams), m_trackIdMapping(nullptr), m_params(params), m_errors(errors),
      m_composer(nullptr), m_headerWriter(nullptr), m_mdatWriter(nullptr), m_moovWriter(nullptr), m_tracks(nullptr),
      m_mediaAreaStart(0), m_mdatOffsetInArea(0), m_mdatHeaderSize(0), m_bytesInMdat(0), m_mvhdDuration(0),
      m_movieTimeScale(0), m_mdatBoxStart(0), m_widePresent(false), m_mdatHeader64(false), m_moovSize(0),
      m_mvhdVersion(0), m_mvhdFlags(0), m_creationTime(0), m_modificationTime(0), m_rate(0), m_volume(0),
      m_reserved1(0), m_reserved2(), m_matrix(), m_preDefined(), m_nextTrackId(0), m_lastStreamIndex(-1),
      m_lastSampleEnd(0), m_finalised(false), m_truncationPending(false), m_reopenTime(~0ull), m_trackAdded(false),
      m_mdatReopenedForUpdate(false),
      m_perStreamInfoReady(false), m_perStreamInfo(nullptr),
      m_allocator(allocator), m_customBoxContext(customBoxContext)
{
    // The defaults come from the library API when an instance exists, else from the local
    // function, with the same box id and size in both cases.
    SMvhdFieldDefaults defaults{};
    CMMFApi* api = MMFApiGetInstance();
    const uint32_t code =
        api != nullptr ? api->GetBoxFieldsValues()->GetDefaultBoxFieldValues(BOX_ID_MVHD, 0, &defaults, sizeof(defaults))
                       : GetDefaultBoxFieldValues(BOX_ID_MVHD, 0, &defaults, sizeof(defaults));
    // A writer cannot be built without movie header defaults, so a failure here halts instead of
    // returning.
    if (code != 0)
    {
        MMF_SYS_HALT("no movie header defaults (%u)", code);
    }
    // Only rate, volume and matrix come from the defaults; times, duration, reserved and
    // pre-defined fields keep the zeros from the initialiser list.
    m_rate = static_cast<int32_t>(defaults.rate);
    m_volume = static_cast<int16_t>(defaults.preferredVolume);
    for (uint32_t i = 0; i < 9; ++i) m_matrix[i] = static_cast<int32_t>(defaults.matrix[i]);
}

// The writer owns the track list, and deleting the list also deletes its tracks; it also owns the
// per-stream info buffer. Box positions registered through the base class are released last.
CBaseMediaWriter::~CBaseMediaWriter()
{
    MMF_DELETE(m_tracks);
    MMF_FREE(m_perStreamInfo);
    ReleaseBoxPositions();
}

// The mapping is stored, not owned, and nothing is checked here; Initialize is what refuses a null
// mapping.
bool CBaseMediaWriter::SetTrackIdMapping(CBaseMediaTrackIdMapping* mapping)
{
    m_trackIdMapping = mapping;
    return true;
}

// The lookup goes stream index, then track id, then track. It answers null before the tracks exist
// or without a mapping, and sets no error.
CBaseMediaWriterTrack* CBaseMediaWriter::GetTrackByStreamIndex(uint32_t stream) const
{
    if (m_tracks == nullptr || m_trackIdMapping == nullptr) return nullptr;
    return m_tracks->GetTrackByTrackId(m_trackIdMapping->StreamIndexToTrackId(stream));
}

// Unlike GetTrackByStreamIndex, this checks the index against StreamCount and reports
// MMF_ERROR_BAD_STREAM_INDEX on any miss. The per-stream getters therefore just return false.
CBaseMediaWriterTrack* CBaseMediaWriter::TrackOfStream(uint32_t stream)
{
    CBaseMediaWriterTrack* track = stream < StreamCount() ? GetTrackByStreamIndex(stream) : nullptr;
    if (track == nullptr)
    {
        m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
    }
    return track;
}

// The track copies m_movieTimeScale as it stands now, so the movie time scale must be set before
// tracks are created, as Initialize does.
CBaseMediaWriterTrack* CBaseMediaWriter::CreateTrack(uint32_t stream)
{
    const SBaseMediaTrackTiming timing{m_params.GetTrackTimeScale(stream), stream, false};
    CBaseMediaWriterTrack* track =
        MMF_NEW(CBaseMediaWriterTrack, MMF_TAG_WRITER_OBJECT, m_fragmented, m_streams[stream],
                m_trackIdMapping->StreamIndexToTrackId(stream), m_movieTimeScale, timing, m_params, m_allocator, m_errors);
    if (track == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    return track;
}

// All or nothing: any failed track deletes the whole list, and with it every track already added.
// A track that was added but failed InitializeForNewFile goes with the list.
CBaseMediaWriterTracks* CBaseMediaWriter::CreateTracks()
{
    CBaseMediaWriterTracks* tracks = MMF_NEW(CBaseMediaWriterTracks, MMF_TAG_WRITER_OBJECT, m_errors);
    if (tracks == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        return nullptr;
    }
    for (uint32_t i = 0; i < StreamCount(); ++i)
    {
        CBaseMediaWriterTrack* track = CreateTrack(i);
        if (track == nullptr || !tracks->AddTrack(track) || !track->InitializeForNewFile())
        {
            MMF_DELETE(tracks);
            return nullptr;
        }
    }
    return tracks;
}

// Order matters here. The movie time scale is set before CreateTracks, which copies it. Parameter
// custom boxes are registered before box field values are applied. The API-wide custom box
// configurations go to the file level first and then to each track.
bool CBaseMediaWriter::Initialize(CParamsContainer* params)
{
    if (!OnInitialize() || m_trackIdMapping == nullptr)
    {
        return false;
    }
    m_movieTimeScale = m_params.GetMovieTimeScale();
    uint32_t largest = 0;
    for (uint32_t i = 0; i < StreamCount(); ++i)
    {
        const uint32_t id = m_trackIdMapping->StreamIndexToTrackId(i);
        largest = id > largest ? id : largest;
    }
    // next_track_ID in 'mvhd' is one past the largest mapped id. With ids 1, 2 and 5 it becomes 6,
    // whatever the stream order.
    m_nextTrackId = largest + 1;
    m_tracks = CreateTracks();
    if (m_tracks == nullptr)
    {
        return false;
    }
    if (!RegisterParameterCustomBoxes(params) || !ApplyBoxFieldValues(-1))
    {
        return false;
    }
    CMMFApi* api = MMFApiGetInstance();
    // Without an API instance there are no shared custom box configurations, and initialisation
    // still succeeds.
    if (api == nullptr)
    {
        return true;
    }
    CCustomBoxConfigurations& configurations = *api->GetCustomBoxConfigurations();
    if (!AddCustomBoxPositions(configurations, true, m_customBoxContext, nullptr, 0))
    {
        return false;
    }
    for (uint32_t i = 0; i < m_tracks->GetCount(); ++i)
    {
        if (!(*m_tracks)[i]->AddCustomBoxPositions(configurations, true, m_customBoxContext, nullptr, 0))
        {
            return false;
        }
    }
    return true;
}

namespace {

// The position and handler of the custom box that parameter 1, 2 or 9
// carries: 1 at file level, 2 in the track its selection value names, 9 (a
// file reopened for writing) either, by the selection value (-1 file level).
void CustomBoxOfParameter(uint32_t id, uintptr_t value, SBoxPositionSpec& spec, SBoxPositionHandlerData& data)
{
    // The parameter word is the address of a configuration. Its track id starts as 0xFFFFFFFF and
    // takes the selection value only for ids 2 and 9.
    const CCustomBoxConfiguration& c = *reinterpret_cast<const CCustomBoxConfiguration*>(value);
    spec = SBoxPositionSpec{c.positionId, 0xFFFFFFFF, c.placementMode, c.operation, c.boxId, c.value, c.boxEnd};
    if (id == 2 || id == 9)
    {
        spec.trackId = c.selectionValue;
    }
    data = SBoxPositionHandlerData{};
    // A non-empty buffer makes a buffer handler; otherwise the content callback produces the box,
    // with user word 1 passed as its pointer argument.
    if (c.buffer != nullptr && c.bufferSize != 0)
    {
        data.type = BOX_HANDLER_BUFFER;
        data.data.boxBuffer = SBoxBufferData{c.bufferSize, const_cast<void*>(c.buffer), c.updateCallback,
                                             c.userWord1, c.userWord2, 0, 0};
    }
    else
    {
        data.type = BOX_HANDLER_CALLBACK;
        data.data.boxCallback = SBoxCallbackData{nullptr, c.contentCallback, c.updateCallback, nullptr, 0,
                                                 reinterpret_cast<void*>(c.userWord1), c.userWord2};
    }
}

} // namespace

bool CBaseMediaWriter::RegisterParameterCustomBoxes(CParamsContainer* params, bool reopened)
{
    if (params == nullptr)
    {
        return true;
    }
    for (uint32_t i = 0; i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        // Ids other than 1 and 2 are skipped, as are id 9 for a new file and zero values. Each box
        // that is placed is marked used in the container.
        if ((id != 1 && id != 2 && (id != 9 || !reopened)) || value == 0)
        {
            continue;
        }
        // The parameter carries one configured custom box, placed at file
        // level or in the track its selection value names.
        SBoxPositionSpec spec{};
        SBoxPositionHandlerData data{};
        CustomBoxOfParameter(id, value, spec, data);
        const CCustomBoxConfiguration& c = *reinterpret_cast<const CCustomBoxConfiguration*>(value);
        // The loop stops at the first placement failure, and custom boxes already registered from
        // earlier parameters stay registered.
        if (!AddCustomBoxPosition(spec, data, c.configurationId))
        {
            m_errors.SetError(MMF_ERROR_CUSTOM_BOX_PLACEMENT, c.positionId);
            return false;
        }
        params->SetUsed(i, 1);
    }
    return true;
}

// Setting a custom box after initialisation replaces it: the positions already at the same spot,
// at file level or in the named track, are removed first. A track id with no track removes
// nothing, but the add is still tried.
bool CBaseMediaWriter::SetCustomBoxParameter(uint32_t id, uintptr_t value)
{
    if ((id != 1 && id != 2) || value == 0 || m_tracks == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, id);
        return false;
    }
    SBoxPositionSpec spec{};
    SBoxPositionHandlerData data{};
    CustomBoxOfParameter(id, value, spec, data);
    const CCustomBoxConfiguration& c = *reinterpret_cast<const CCustomBoxConfiguration*>(value);
    if (IsFileLevelCustomBoxPosition(spec))
    {
        RemoveBoxPositionsAt(spec);
    }
    else if (IsTrackLevelCustomBoxPosition(spec))
    {
        CBaseMediaWriterTrack* track = m_tracks->GetTrackByTrackId(spec.trackId);
        if (track != nullptr)
        {
            track->RemoveBoxPositionsAt(spec);
        }
    }
    if (!AddCustomBoxPosition(spec, data, c.configurationId))
    {
        m_errors.SetError(MMF_ERROR_CUSTOM_BOX_PLACEMENT, c.positionId);
        return false;
    }
    return true;
}

// The kind is passed on to every track; the answer is false before the tracks exist.
bool CBaseMediaWriter::ReloadChunkingParameter(uint32_t kind)
{
    return m_tracks != nullptr && m_tracks->ForwardKindToAllTracks(kind);
}

// ------------------------------------------------------------------ opening

bool CBaseMediaWriter::BindComposer(CBaseMediaFileComposer* composer)
{
    m_composer = composer;
    return m_tracks != nullptr && m_tracks->BindComposerAllTracks(composer);
}

bool CBaseMediaWriter::SetTrackComposer(uint32_t trackId, CBaseMediaFileComposer* composer)
{
    CBaseMediaWriterTrack* track = m_tracks != nullptr ? m_tracks->GetTrackByTrackId(trackId) : nullptr;
    return track != nullptr && track->SetComposer(composer);
}

bool CBaseMediaWriter::BindTrackComposer(uint32_t trackId, CBaseMediaFileComposer* composer)
{
    CBaseMediaWriterTrack* track = m_tracks != nullptr ? m_tracks->GetTrackByTrackId(trackId) : nullptr;
    return track != nullptr && track->BindComposer(composer);
}

// A fragmented writer gets no media data writer, so WriteSample, OverwriteLastSamples and
// FinalizeMdat refuse to act for it. The tracks must already exist, because m_tracks is used
// without a check.
bool CBaseMediaWriter::OpenComponents(CBaseMediaFileComposer* composer)
{
    m_composer = composer;
    if (!m_fragmented)
    {
        m_mdatWriter = composer->GetComponentWriter(Component(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA));
        if (m_mdatWriter == nullptr)
        {
            return false;
        }
    }
    return m_tracks->SetComposerAllTracks(composer);
}

bool CBaseMediaWriter::WriteFileStart()
{
    // The file-start component is opened read-write, and a box position starts around it. When
    // FileStartPending() reports pending content, the box stays open and EndFileStart must close
    // it later.
    m_headerWriter = m_composer->GetComponentWriter(Component(BASE_MEDIA_FILE_COMPONENT_FILE_START));
    if (m_headerWriter == nullptr ||
        !m_composer->SetComponentAccessType(Component(BASE_MEDIA_FILE_COMPONENT_FILE_START), COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    if (!NotifyBoxStart(BOX_ID_FILE_START, 0) || !BeginBoxPosition(BOX_ID_FILE_START, nullptr))
    {
        return false;
    }
    return FileStartPending() || EndFileStart();
}

bool CBaseMediaWriter::EndFileStart()
{
    return EndBoxPosition(nullptr) && NotifyBoxEnd(BOX_ID_FILE_START, 0);
}

// Moving the media area moves the 'mdat' by the same amount. With an offset in the area of 8,
// moving the area from 100 to 200 tells the tracks that the 'mdat' moved from 108 to 208.
bool CBaseMediaWriter::SetMediaAreaPosition(uint64_t position)
{
    const uint64_t old = m_mediaAreaStart;
    m_mediaAreaStart = position;
    return m_tracks->NotifyMdatMovedAllTracks(old + m_mdatOffsetInArea, position + m_mdatOffsetInArea);
}

void CBaseMediaWriter::SetTimes()
{
    // Times count seconds from 1904, the epoch of ISO base media headers. A negative answer
    // becomes 0, and the file and every track's 'tkhd' and 'mdhd' get the same value.
    const int64_t now = MMFSecondsSinceYear(1904);
    m_creationTime = m_modificationTime = now > 0 ? static_cast<uint64_t>(now) : 0;
    for (uint32_t i = 0; m_tracks != nullptr && i < m_tracks->GetCount(); ++i)
    {
        CBaseMediaWriterTrack* track = (*m_tracks)[i];
        track->SetTkhdCreationTime(m_creationTime);
        track->SetTkhdModificationTime(m_modificationTime);
        track->SetMdhdCreationTime(m_creationTime);
        track->SetMdhdModificationTime(m_modificationTime);
    }
}

bool CBaseMediaWriter::BeginMdat()
{
    // The moov size and the times are fixed at the moment media data begins. If the writer starts
    // at 0, 'wide' fills 0 to 8 and the 'mdat' header 8 to 16. This gives an offset in the area of
    // 8, a header size of 8, and 8 bytes counted in the media data.
    const SBaseMediaFileComponentRef mdat = Component(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA);
    // The headers must be in place before any sample: a start that fails is
    // reported, and WriteSample refuses samples until one succeeds.
    bool begun = m_composer->SetComponentAccessType(mdat, COMPONENT_ACCESS_READ_WRITE);
    if (begun)
    {
        ComputeMoovSize();
        SetTimes();
        uint64_t areaStart = 0;
        uint64_t end = 0;
        begun = m_mdatWriter->GetPosition(areaStart) && NotifyBoxStart(BOX_ID_MDAT, 0) &&
                // 'wide' keeps room for a 64-bit 'mdat' header should the data pass 4 GiB.
                WriteBoxHeader(*m_mdatWriter, "wide", 8, nullptr) &&
                WriteBoxHeader(*m_mdatWriter, "mdat", 0, &m_mdatBoxStart) && m_mdatWriter->GetPosition(end);
        if (begun)
        {
            m_widePresent = true;
            m_mdatHeader64 = false;
            m_mdatOffsetInArea = static_cast<uint32_t>(m_mdatBoxStart - areaStart);
            m_mdatHeaderSize = static_cast<uint32_t>(end - m_mdatBoxStart);
            m_bytesInMdat = m_mdatHeaderSize;
        }
    }
    // The access type is set back to append even when the start failed. The result needs the
    // start, the switch and a writer without errors.
    const bool appending = m_composer->SetComponentAccessType(mdat, COMPONENT_ACCESS_APPEND);
    return begun && appending && !m_mdatWriter->HasError();
}

// ------------------------------------------------------------------ samples

bool CBaseMediaWriter::WriteSample(SBaseMediaPacketInfo& sample)
{
    const uint32_t stream = sample.streamIndex;
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    if (track == nullptr)
    {
        return false;
    }
    // No media data writer, a finished file or a start that never succeeded (header size 0) all
    // refuse samples.
    if (m_mdatWriter == nullptr || m_finalised || m_mdatHeaderSize == 0)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, 0);
        return false;
    }
    // What an edit left pending comes first: the data goes where the kept
    // samples end.
    if ((m_mdatReopenedForUpdate && !EndSampleOverwrite()) || (m_truncationPending && !ApplyPendingTruncation(true)))
    {
        return false;
    }
    // The offset is the absolute position right after the bytes counted so far in the media data.
    const uint32_t size = sample.GetSize();
    const uint64_t offset = m_mediaAreaStart + m_mdatOffsetInArea + m_bytesInMdat;
    sample.fileOffset = offset;
    // A change of stream right at the previous sample's end puts a 4-byte gap between them. If
    // stream 0 ended at 5000, stream 1's sample starts at 5004, and 4 zero bytes are written
    // before it.
    if (m_lastStreamIndex != -1 && static_cast<uint32_t>(m_lastStreamIndex) != stream && offset == m_lastSampleEnd)
    {
        // Four bytes between the data of different tracks.
        sample.fileOffset = offset + 4;
    }
    // Without the 'wide' reserve or a 64-bit header the box cannot pass 32 bits. A sample that
    // could end beyond 0xFFFFFFFF, counting the worst alignment padding (alignment - 1 bytes), is
    // refused before anything is written.
    if (!m_widePresent && !m_mdatHeader64)
    {
        const uint32_t alignment = m_params.GetChunkAlignment(stream);
        const uint64_t extra = alignment > 1 ? alignment - 1 : 0;
        if (sample.fileOffset + size + extra > kMax32)
        {
            m_errors.SetError(MMF_ERROR_EXTRA_BYTES, 0);
            return false;
        }
    }

    uint64_t writePosition = 0;
    // The tracks see the sample before its bytes are written. The gap is measured afterwards, from
    // whatever sample.fileOffset holds after their call.
    if (!m_mdatWriter->GetPosition(writePosition) || !m_tracks->WriteSampleAllTracks(sample, track->GetTrackId()))
    {
        return false;
    }
    const uint64_t gap = sample.fileOffset - offset;
    bool written = gap == 0 || m_mdatWriter->WriteFill(0, static_cast<uint32_t>(gap));
    if (written && size != 0)
    {
        written = m_mdatWriter->Write(sample.data, size);
    }
    // On a failed write the rollback deletes the samples just recorded, samplesCount or 1, updates
    // the stored last-DTS data, and puts the writer back at its earlier position. The writer's own
    // error code is reported, or MMF_ERROR_IO when it has none.
    if (!written || m_mdatWriter->HasError())
    {
        // The tables must not describe data that is not in the file.
        uint32_t code = 0;
        int32_t detail = 0;
        m_mdatWriter->GetLastError(&code, &detail);
        const uint64_t count = sample.samplesCount != 0 ? sample.samplesCount : 1;
        SBaseMediaDeleteAnswer answer{};
        if (track->DeleteLastSamples(count, &answer))
        {
            m_params.UpdateAfterDeletingLastSamples(
                stream, count, SBaseMediaLastDtsInfo{answer.lastDts, answer.samplesInLastPacket, answer.lastDelta});
        }
        m_mdatWriter->SetPosition(writePosition);
        m_errors.SetError(code != 0 ? code : MMF_ERROR_IO, static_cast<uint32_t>(detail));
        return false;
    }
    // The last stream, the data end and the byte count change only after a full success, so a
    // failed sample leaves the next offset as it was.
    m_lastStreamIndex = static_cast<int32_t>(stream);
    m_lastSampleEnd = sample.fileOffset + size;
    m_bytesInMdat += gap + size;
    return true;
}

// Counts are checked against the track: 0 gives MMF_ERROR_NOTHING_TO_DELETE, and more than the
// recorded samples gives MMF_ERROR_TOO_MANY_SAMPLES, with the count cut to 32 bits as its detail.
// The chunk count is the one before any edit.
CBaseMediaWriterTrack* CBaseMediaWriter::TrackForEdit(uint32_t stream, uint64_t count, uint32_t* chunks)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    if (track == nullptr)
    {
        return nullptr;
    }
    if (count == 0)
    {
        m_errors.SetError(MMF_ERROR_NOTHING_TO_DELETE, stream);
        return nullptr;
    }
    uint64_t samples = 0;
    uint32_t chunkCount = 0;
    if (!track->GetSampleCount(samples) || !track->GetChunkCount(chunkCount))
    {
        return nullptr;
    }
    if (count > samples)
    {
        m_errors.SetError(MMF_ERROR_TOO_MANY_SAMPLES, static_cast<uint32_t>(count));
        return nullptr;
    }
    if (chunks != nullptr)
    {
        *chunks = chunkCount;
    }
    return track;
}

bool CBaseMediaWriter::DeleteLastSamples(uint32_t stream, uint64_t count)
{
    uint32_t chunks = 0;
    CBaseMediaWriterTrack* track = TrackForEdit(stream, count, &chunks);
    if (track == nullptr)
    {
        return false;
    }
    SBaseMediaDeleteAnswer answer{};
    // Only the tables and the stored last-DTS data change here. The media data bytes stay until
    // ApplyPendingTruncation, which runs on the next sample or at FinalizeMdat.
    if (!track->DeleteLastSamples(count, &answer) ||
        !m_params.UpdateAfterDeletingLastSamples(
            stream, count, SBaseMediaLastDtsInfo{answer.lastDts, answer.samplesInLastPacket, answer.lastDelta}))
    {
        return false;
    }
    // A track with no chunks has no data in the file, so its deletion leaves nothing to trim.
    m_truncationPending = m_truncationPending || chunks != 0;
    return true;
}

bool CBaseMediaWriter::AddTrackToFile()
{
    // The new track is always the last stream of the streams object, which must already hold the
    // added stream.
    if (m_tracks == nullptr || StreamCount() == 0)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, 0);
        return false;
    }
    const uint32_t stream = StreamCount() - 1;
    // A reopened file maps its streams to the stored track ids: the new
    // stream takes the next free one.
    if (m_trackIdMapping->StreamIndexToTrackId(stream) == 0xFFFFFFFFu &&
        !m_trackIdMapping->AddPair(stream, TakeNextTrackId()))
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    CBaseMediaWriterTrack* track = CreateTrack(stream);
    // The list destroys a track that it cannot take.
    if (track == nullptr || !m_tracks->AddTrack(track) || !track->InitializeForNewFile())
    {
        return false;
    }
    if (m_composer != nullptr && (!track->BindComposer(m_composer) || !track->SetComposer(m_composer)))
    {
        return false;
    }
    // A track added to a reopened file is dated at the reopening.
    const bool reopened = m_reopenTime != ~0ull;
    track->SetTkhdCreationTime(reopened ? m_reopenTime : m_creationTime);
    track->SetTkhdModificationTime(reopened ? m_reopenTime : m_modificationTime);
    track->SetMdhdCreationTime(reopened ? m_reopenTime : m_creationTime);
    track->SetMdhdModificationTime(reopened ? m_reopenTime : m_modificationTime);
    m_trackAdded = true;
    const uint32_t id = m_trackIdMapping->StreamIndexToTrackId(stream);
    // next_track_ID stays above every id in use. If it is 3 and the new track takes 7, it becomes
    // 8.
    m_nextTrackId = id >= m_nextTrackId ? id + 1 : m_nextTrackId;
    // The cached moov size no longer covers the new 'trak', so it is reset and computed again.
    ResetMoovSize();
    if (!ApplyBoxFieldValues(static_cast<int32_t>(stream)))
    {
        return false;
    }
    CMMFApi* api = MMFApiGetInstance();
    return api == nullptr ||
           track->AddCustomBoxPositions(*api->GetCustomBoxConfigurations(), true, m_customBoxContext, nullptr, 0);
}

// The last chunk is the one at the largest offset among tracks that have chunks, and its end is
// that offset plus the current chunk's data size. With no chunks anywhere, the stream is -1 and
// the answer is still true.
bool CBaseMediaWriter::FindLastChunk(int32_t& stream, uint64_t& offset, uint64_t& end)
{
    stream = -1;
    offset = 0;
    end = 0;
    CBaseMediaWriterTrack* last = nullptr;
    for (uint32_t i = 0; m_tracks != nullptr && i < m_tracks->GetCount(); ++i)
    {
        CBaseMediaWriterTrack* track = (*m_tracks)[i];
        uint32_t chunks = 0;
        if (!track->GetChunkCount(chunks))
        {
            return false;
        }
        if (chunks == 0)
        {
            continue;
        }
        uint64_t largest = 0;
        uint32_t index = 0;
        if (!track->GetLargestChunkOffset(largest, index))
        {
            return false;
        }
        // On equal offsets the first track stays.
        if (last == nullptr || largest > offset)
        {
            last = track;
            offset = largest;
        }
    }
    if (last == nullptr)
    {
        return true;
    }
    uint64_t size = 0;
    if (!last->GetCurrentChunkDataSize(size))
    {
        return false;
    }
    stream = static_cast<int32_t>(last->GetStreamIndex());
    end = offset + size;
    return true;
}

bool CBaseMediaWriter::ApplyPendingTruncation(bool resync)
{
    int32_t lastStream = -1;
    uint64_t lastOffset = 0, lastEnd = 0;
    if (!FindLastChunk(lastStream, lastOffset, lastEnd))
    {
        return false;
    }
    // Chunk offsets are file positions; the media data writer counts from
    // its own start, where the 'mdat' box begins at m_mdatBoxStart.
    const uint64_t mdatStart = m_mediaAreaStart + m_mdatOffsetInArea;
    // With no chunk left, only the header remains. Otherwise the kept data ends at the last chunk
    // end. With the area at 0 and the 'mdat' at 8, a chunk ending at 5016 keeps 5008 bytes, so the
    // writer is cut to 8 + 5008 = 5016.
    const uint64_t newBytes = lastStream == -1 ? m_mdatHeaderSize : lastEnd - mdatStart;
    // The data is only ever shortened here, never lengthened.
    if (newBytes < m_bytesInMdat)
    {
        if (!m_mdatWriter->SetSize(m_mdatBoxStart + newBytes) || !m_mdatWriter->SetPosition(m_mdatBoxStart + newBytes))
        {
            return false;
        }
        m_bytesInMdat = newBytes;
    }
    // FinalizeMdat calls this without resync, because no data follows there and open chunks need
    // no closing.
    if (resync)
    {
        // Only the track whose chunk ends the data may go on filling its
        // chunk; every other open chunk is closed, since new data lands
        // after the end.
        for (uint32_t i = 0; i < m_tracks->GetCount(); ++i)
        {
            CBaseMediaWriterTrack* track = (*m_tracks)[i];
            if (static_cast<int32_t>(track->GetStreamIndex()) != lastStream && !track->CloseCurrentChunk())
            {
                return false;
            }
        }
        m_lastStreamIndex = lastStream;
        // With no chunks left there is no previous sample end, so the next sample gets no 4-byte
        // gap.
        m_lastSampleEnd = lastStream == -1 ? 0 : lastEnd;
    }
    m_truncationPending = false;
    return true;
}

bool CBaseMediaWriter::OverwriteLastSamples(uint32_t stream, uint64_t count, uint8_t fill)
{
    CBaseMediaWriterTrack* track = TrackForEdit(stream, count, nullptr);
    if (track == nullptr || m_mdatWriter == nullptr)
    {
        return false;
    }
    // The media data stays in read-write access after this. The flag makes the next WriteSample
    // switch it back to append through EndSampleOverwrite before writing.
    if (!m_composer->SetComponentAccessType(Component(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA),
                                            COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    m_mdatReopenedForUpdate = true;
    return track->OverwriteLastSamplesContent(count, fill, *m_mdatWriter);
}

bool CBaseMediaWriter::EndSampleOverwrite()
{
    if (!m_mdatReopenedForUpdate)
    {
        return true;
    }
    if (!m_composer->SetComponentAccessType(Component(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA), COMPONENT_ACCESS_APPEND))
    {
        return false;
    }
    m_mdatReopenedForUpdate = false;
    return true;
}

// ------------------------------------------------------------------ close

bool CBaseMediaWriter::FinalizeMdat()
{
    // A deletion still pending is trimmed without resync before the duration is computed, so the
    // duration counts only the kept samples.
    if (m_mdatWriter != nullptr && m_mdatHeaderSize != 0 && m_truncationPending && !ApplyPendingTruncation(false))
    {
        return false;
    }
    m_mvhdDuration = ComputeMovieDuration();
    // m_reopenTime holds ~0 for a new file. A reopened file gets the reopening time as its
    // modification time only if samples or a track were added, and its tracks' times change only
    // if samples were added.
    if (m_reopenTime != ~0ull)
    {
        // A reopened file is dated again only when it changed.
        const bool samplesAdded = m_tracks != nullptr && m_tracks->AnyTrackHasSamples();
        if (samplesAdded || m_trackAdded)
        {
            m_modificationTime = m_reopenTime;
        }
        for (uint32_t i = 0; samplesAdded && i < m_tracks->GetCount(); ++i)
        {
            (*m_tracks)[i]->SetTkhdModificationTime(m_reopenTime);
            (*m_tracks)[i]->SetMdhdModificationTime(m_reopenTime);
        }
    }
    const SBaseMediaFileComponentRef mdat = Component(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA);
    // The file counts as finished even when the checks below fail, so any later sample is refused.
    m_finalised = true;
    // Media data that never began has no header to patch.
    if (m_mdatWriter == nullptr || m_mdatHeaderSize == 0 ||
        !m_composer->SetComponentAccessType(mdat, COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    uint64_t end = 0;
    if (!m_mdatWriter->GetPosition(end))
    {
        return false;
    }
    // Three header cases follow. A 64-bit header gets its largesize at offset 8. A size that fits
    // patches the 32-bit field. A larger size turns the 'wide' box and the 'mdat' header into one
    // 16-byte header.
    const uint64_t size = end - m_mdatBoxStart;
    bool result = false;
    if (m_mdatHeader64)
    {
        result = m_mdatWriter->SetPosition(m_mdatBoxStart + 8) && m_mdatWriter->WriteUInt64BE(size) &&
                 m_mdatWriter->SetPosition(end);
    }
    else if (size <= kMax32)
    {
        result = PatchBoxSize(*m_mdatWriter, m_mdatBoxStart);
    }
    else
    {
        // The 'wide' box and the 8-byte header become one 16-byte header:
        // the media data itself never moves.
        m_mdatBoxStart -= 8;
        m_mdatOffsetInArea -= 8;
        m_bytesInMdat += 8;
        m_mdatHeader64 = true;
        m_widePresent = false;
        result = m_mdatWriter->SetPosition(m_mdatBoxStart) &&
                 WriteLargeBoxHeader(*m_mdatWriter, "mdat", end - m_mdatBoxStart, nullptr) &&
                 m_mdatWriter->SetPosition(end);
    }
    result = result && !m_mdatWriter->HasError();
    if (result)
    {
        result = NotifyBoxEnd(BOX_ID_MDAT, 0);
    }
    return result;
}

// The 'moov' header is written with size 0 and patched once its content is written: 'mvhd', then
// 'mvex' when fragmented, then every 'trak'. Box positions wrap the content.
bool CBaseMediaWriter::WriteMoov()
{
    const SBaseMediaFileComponentRef moov = Component(BASE_MEDIA_FILE_COMPONENT_MOVIE);
    m_moovWriter = m_composer->GetComponentWriter(moov);
    if (m_moovWriter == nullptr || !m_composer->SetComponentAccessType(moov, COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    uint64_t start = 0;
    uint32_t previous = 0;
    if (!NotifyBoxStart(BOX_ID_MOOV, 0) || !WriteBoxHeader(*m_moovWriter, "moov", 0, &start) ||
        !BeginBoxPosition(BOX_ID_MOOV, &previous))
    {
        return false;
    }
    if (!WriteMvhd() || (m_fragmented && !WriteMvex()) || !m_tracks->WriteAllTraks())
    {
        return false;
    }
    if (!EndBoxPosition(&previous) || !PatchBoxSize(*m_moovWriter, start) || m_moovWriter->HasError())
    {
        return false;
    }
    return NotifyBoxEnd(BOX_ID_MOOV, 0);
}

bool CBaseMediaWriter::WriteMvhd()
{
    // Version 1 whenever a time or the duration does not fit 32 bits.
    const bool v1 = m_mvhdVersion == 1 || m_mvhdDuration > kMax32 || m_creationTime > kMax32 ||
                    m_modificationTime > kMax32;
    if (!NotifyBoxStart(BOX_ID_MVHD, 0))
    {
        return false;
    }
    IO::CFileIO& io = *m_moovWriter;
    // Results of the single writes are not checked; one HasError test at the end catches a failure
    // in any of them.
    WriteBoxHeader(io, "mvhd", v1 ? 120 : 108, nullptr, v1 ? 1 : 0, m_mvhdFlags);
    if (v1)
    {
        io.WriteUInt64BE(m_creationTime);
        io.WriteUInt64BE(m_modificationTime);
        io.WriteUInt32BE(m_movieTimeScale);
        io.WriteUInt64BE(m_mvhdDuration);
    }
    else
    {
        io.WriteUInt32BE(static_cast<uint32_t>(m_creationTime));
        io.WriteUInt32BE(static_cast<uint32_t>(m_modificationTime));
        io.WriteUInt32BE(m_movieTimeScale);
        io.WriteUInt32BE(static_cast<uint32_t>(m_mvhdDuration));
    }
    io.WriteInt32BE(m_rate);
    io.WriteInt16BE(m_volume);
    io.WriteUInt16BE(m_reserved1);
    io.WriteUInt32BE(m_reserved2[0]);
    io.WriteUInt32BE(m_reserved2[1]);
    for (int32_t value : m_matrix) io.WriteInt32BE(value);
    for (uint32_t value : m_preDefined) io.WriteUInt32BE(value);
    io.WriteUInt32BE(m_nextTrackId);
    return !io.HasError() && NotifyBoxEnd(BOX_ID_MVHD, 0);
}

// Built like 'moov': a size-0 header patched at the end, with the writer's hooks before and after
// one 'trex' per track.
bool CBaseMediaWriter::WriteMvex()
{
    uint64_t start = 0;
    uint32_t previous = 0;
    if (!NotifyBoxStart(BOX_ID_MVEX, 0) || !WriteBoxHeader(*m_moovWriter, "mvex", 0, &start) ||
        !BeginBoxPosition(BOX_ID_MVEX, &previous))
    {
        return false;
    }
    if (!BeforeTrexBoxes() || !m_tracks->WriteAllTrex() || !AfterTrexBoxes())
    {
        return false;
    }
    if (!EndBoxPosition(&previous) || !PatchBoxSize(*m_moovWriter, start) || m_moovWriter->HasError())
    {
        return false;
    }
    return NotifyBoxEnd(BOX_ID_MVEX, 0);
}

bool CBaseMediaWriter::WriteFreeBox(IO::CFileIO& writer, uint32_t size, bool headerOnly)
{
    if (!WriteBoxHeader(writer, "free", size, nullptr))
    {
        return false;
    }
    // headerOnly writes just the 8-byte header and leaves the payload to the caller; a size of 8
    // or less has no payload.
    if (headerOnly || size <= 8)
    {
        return true;
    }
    void* zeros = MMF_ALLOC_REPORTING(kFreeBlockSize, MMF_TAG_WRITER_OBJECT, &m_errors);
    if (zeros == nullptr)
    {
        return false;
    }
    std::memset(zeros, 0, kFreeBlockSize);
    uint32_t left = size - 8;
    bool result = true;
    while (left != 0 && result)
    {
        const uint32_t n = left < kFreeBlockSize ? left : kFreeBlockSize;
        result = writer.Write(zeros, n);
        left -= n;
    }
    MMF_FREE(zeros);
    return result;
}

// ------------------------------------------------------------------ sizes

uint64_t CBaseMediaWriter::ComputeMovieDuration()
{
    // Each track ends at its first DTS in the movie scale plus its media duration converted with
    // rounding up. With a track scale of 48000, a duration of 96001 and a movie scale of 1000:
    // (96001000 + 47999) / 48000 = 2001. Tracks with scale 0 are skipped.
    uint64_t longest = 0;
    for (uint32_t i = 0; m_tracks != nullptr && i < m_tracks->GetCount(); ++i)
    {
        CBaseMediaWriterTrack* track = (*m_tracks)[i];
        const uint32_t scale = track->GetMediaTimeScale();
        if (scale == 0)
        {
            continue;
        }
        const uint64_t end = m_params.GetFirstDtsInMovieScale(track->GetStreamIndex()) +
                             (track->GetMediaDuration() * m_movieTimeScale + scale - 1) / scale;
        longest = end > longest ? end : longest;
    }
    return longest;
}

// Every track gets the same limit; without tracks nothing happens.
void CBaseMediaWriter::SetTracksDurationLimit(uint64_t limit)
{
    for (uint32_t i = 0; m_tracks != nullptr && i < m_tracks->GetCount(); ++i)
    {
        (*m_tracks)[i]->SetDurationLimit(limit);
    }
}

uint64_t CBaseMediaWriter::ComputeMoovSize()
{
    // The size is cached, and 0 means it is computed again. Fragmented files add an 8-byte 'mvex'
    // and 32 bytes per 'trex', which gives 72 bytes for two tracks.
    if (m_moovSize == 0)
    {
        m_moovSize = 8 + GetMvhdSize() + m_tracks->GetTotalTrakSize() + GetTrailerBuffersSize();
        if (m_fragmented)
        {
            m_moovSize += 8 + 32ull * m_tracks->GetCount();  // 'mvex' with one 'trex' per track
        }
    }
    return m_moovSize;
}

uint64_t CBaseMediaWriter::GetTablesSize()
{
    // Unlike the moov size, the tables size is not cached; it is worked out again on each call,
    // because the tables grow with samples.
    return m_tracks->GetTotalTablesSize() + EstimateTrailerCallbacksSize();
}

uint64_t CBaseMediaWriter::GetMoovSizeEstimate()
{
    return ComputeMoovSize() + GetTablesSize();
}

// ------------------------------------------------------------------ per stream

bool CBaseMediaWriter::GetSampleCount(uint32_t stream, uint64_t& count)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    return track != nullptr && track->GetSampleCount(count);
}

bool CBaseMediaWriter::GetChunkCount(uint32_t stream, uint32_t& count)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    return track != nullptr && track->GetChunkCount(count);
}

bool CBaseMediaWriter::GetFirstSampleInfo(uint32_t stream, uint64_t& chunkOffset, uint64_t& sampleSize)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    return track != nullptr && track->GetFirstSampleLocation(chunkOffset, sampleSize);
}

// An unknown table id still answers true, with position 0. The unnamed argument is ignored.
bool CBaseMediaWriter::GetTablePosition(uint32_t stream, uint32_t tableId, uint32_t, uint64_t& position)
{
    position = 0;
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    if (track == nullptr || track->GetTables() == nullptr)
    {
        return false;
    }
    CBaseMediaWriterTrackTable* table = track->GetTables()->GetTableById(static_cast<EBaseMediaTableId>(tableId));
    if (table != nullptr)
    {
        position = table->GetPositionInTrailer();
    }
    return true;
}

bool CBaseMediaWriter::GetTrackTimeScale(uint32_t stream, uint32_t& scale)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    // The scale is 0 whenever the stream has no track.
    scale = track != nullptr ? track->GetMediaTimeScale() : 0;
    return track != nullptr;
}

bool CBaseMediaWriter::GetStreamTimeScaleInfo(uint32_t stream, uint32_t& scale, uint64_t& duration)
{
    // Both outputs are zeroed first. A duration the track cannot give is reported as
    // MMF_ERROR_VALUE_RANGE, with the stream index as its detail.
    scale = 0;
    duration = 0;
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    if (track == nullptr)
    {
        return false;
    }
    scale = track->GetMediaTimeScale();
    if (!track->QueryTotalDuration(duration))
    {
        m_errors.SetError(MMF_ERROR_VALUE_RANGE, stream);
        return false;
    }
    return true;
}

bool CBaseMediaWriter::GetTrackCaps(uint32_t stream, uint64_t& value, bool& handled)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    // Whatever stream is asked for, the track is asked for capability 19.
    return track != nullptr && track->GetCaps(19, value, handled);
}

bool CBaseMediaWriter::WalkSampleTimes(uint32_t stream, uint32_t timeScale, uint32_t count, const uint64_t* times,
                                       uint32_t* results)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    // Both walks are handed to the stream's track with the caller's time scale; this writer adds
    // only the stream check.
    return track != nullptr && track->GetSampleIndexesForTimes(timeScale, count, times, results);
}

bool CBaseMediaWriter::WalkSampleTimesBackward(uint32_t stream, uint32_t timeScale, uint32_t count,
                                               const uint32_t* numbers, uint64_t* results)
{
    CBaseMediaWriterTrack* track = TrackOfStream(stream);
    return track != nullptr && track->GetSampleTimes(timeScale, count, numbers, results);
}

bool CBaseMediaWriter::GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled)
{
    // handled is set true for every capability, including ones it rejects. Capabilities 1 and 2
    // are the file's times, and 6 to 8 are passed to an audio track's own GetCaps.
    handled = true;
    switch (cap)
    {
    case 1:
        value = m_creationTime;
        return true;
    case 2:
        value = m_modificationTime;
        return true;
    case 6:
    case 7:
    case 8:
    {
        CBaseMediaWriterTrack* track = TrackOfStream(stream);
        if (track == nullptr)
        {
            return false;
        }
        if (track->GetStreamType() != MMF_LIB_STREAM_TYPE_AUDIO)
        {
            m_errors.SetError(MMF_ERROR_NOT_AUDIO, 0);
            return false;
        }
        return track->GetCaps(cap, value, handled);
    }
    default:
        // An unknown capability reports error 14 and answers false, while handled stays true.
        m_errors.SetError(kErrorUnknownCap, 0);
        return false;
    }
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

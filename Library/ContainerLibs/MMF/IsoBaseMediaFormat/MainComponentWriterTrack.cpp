/*
 * Keeps the per-track state of an ISO base media writer. The constructor fills tkhd, vmhd, smhd
 * and the handler type from the configured or built-in defaults. For a new file,
 * InitializeForNewFile builds the sample entry and a linked chain of sample tables (stts, optional
 * ctts, stsc, stsz, stco, optional stss), each given m_events. Adding samples, closing chunks,
 * deletions and most queries are then sent as events through m_events. AddSample fails until
 * tables exist, and BindComposer must follow table creation because it prepares the table writers.
 * Custom box positions are accepted only for boxes inside this track's 'trak' and are written
 * through m_io.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/SampleTableEvents.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// The first chunk offset, answered on an empty table too.
constexpr uint32_t kEventFirstChunkOffsetAny = 22;

// The built-in or configured defaults of a field group; a failure stops.
void QueryDefaults(uint32_t boxId, uint32_t kind, void* out, uint32_t size)
{
    CMMFApi* api = MMFApiGetInstance();
    const uint32_t code = api != nullptr ? api->GetBoxFieldsValues()->GetDefaultBoxFieldValues(boxId, kind, out, size)
                                         : GetDefaultBoxFieldValues(boxId, kind, out, size);
    // Every default lookup must succeed; a non-zero code stops on the assertion instead of leaving
    // a group half filled.
    MMF_STRONG_ASSERT(code == 0);
}

} // namespace

// m_mediaDurationCached starts equal to fragmented, so a fragmented track never queries its tables
// and GetMediaDuration returns 0.
CBaseMediaWriterTrack::CBaseMediaWriterTrack(bool fragmented, SStreamInfo& stream, uint32_t trackId,
                                             uint32_t movieTimeScale, const SBaseMediaTrackTiming& timing,
                                             CBaseMediaParams& params, CAllocator& allocator, CErrorReporting& errors)
    : CBaseMediaBoxPositionHandlers(&errors, trackId), m_fragmented(fragmented), m_stream(stream),
      m_trackId(trackId), m_movieTimeScale(movieTimeScale), m_timing(timing), m_elstVersion(0), m_elstFlags(0),
      m_mediaDurationCached(fragmented), m_mediaDuration(0), m_durationLimitSet(false), m_durationLimit(0),
      m_io(nullptr), m_params(params), m_errors(errors), m_composer(nullptr), m_tables(nullptr),
      m_customBoxMode(false), m_customBoxUserData(nullptr), m_allocator(allocator), m_tkhd(), m_mdhd(), m_hdlr(),
      m_vmhd(), m_smhd(), m_stsdVersion(0), m_stsdFlags(0), m_visualRawWords(0), m_visualEntry(nullptr),
      m_audioRawWords(0), m_audioEntry(nullptr), m_trexVersion(0), m_trexFlags(0), m_samplesAdded(false),
      m_haveFirstSample(false), m_firstCompositionOffset(0), m_lastDts(0)
{
    const uint32_t type = stream.streamType;
    STkhdFieldDefaults tkhd{};
    QueryDefaults(BOX_ID_TKHD, type, &tkhd, sizeof(tkhd));
    // Flags 7 set the enabled, in-movie and in-preview bits of tkhd.
    m_tkhd.flags = 7;
    m_tkhd.layer = tkhd.layer;
    m_tkhd.alternateGroup = tkhd.alternateGroup;
    m_tkhd.volume = static_cast<int16_t>(tkhd.volume);
    for (uint32_t i = 0; i < 9; ++i)
    {
        m_tkhd.matrix[i] = static_cast<int32_t>(tkhd.matrix[i]);
    }
    if (type == MMF_LIB_STREAM_TYPE_VIDEO)
    {
        const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(stream);
        // tkhd sizes are 16.16 fixed point; for example, a width of 1920 becomes 0x07800000.
        m_tkhd.width = video.width << 16;
        m_tkhd.height = video.height << 16;
        SVmhdFieldDefaults vmhd{};
        QueryDefaults(BOX_ID_VMHD, type, &vmhd, sizeof(vmhd));
        // vmhd is always written with flags 1, whatever the defaults say.
        m_vmhd.flags = 1;
        m_vmhd.graphicsMode = vmhd.graphicsMode;
        std::memcpy(m_vmhd.opColor, vmhd.opColor, sizeof(m_vmhd.opColor));
        std::memcpy(m_hdlr.handlerType, "vide", 4);
    }
    else if (type == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        SSmhdFieldDefaults smhd{};
        QueryDefaults(BOX_ID_SMHD, type, &smhd, sizeof(smhd));
        m_smhd.balance = smhd.balance;
        std::memcpy(m_hdlr.handlerType, "soun", 4);
    }
    else if (type == MMF_LIB_STREAM_TYPE_TEXT)
    {
        uint32_t width = 0, height = 0;
        // Text tracks take their size from the parameters and get no handler type or media header
        // here.
        params.GetTextBoxSize(width, height);
        m_tkhd.width = width << 16;
        m_tkhd.height = height << 16;
    }
    m_mdhd.language = 0x7FFF;
}

// Releases everything the track owns: tables, sample entries, the handler name and the registered
// box positions.
CBaseMediaWriterTrack::~CBaseMediaWriterTrack()
{
    if (m_tables != nullptr)
    {
        MMF_DELETE(m_tables);
    }
    MMF_FREE(m_visualEntry);
    MMF_FREE(m_audioEntry);
    MMF_FREE(m_hdlr.name);
    ReleaseBoxPositions();
}

// Replaces the handler name with a copy that includes its terminator. A null name just clears it.
// If the allocation fails, the name stays null and false is returned.
bool CBaseMediaWriterTrack::SetHandlerName(const char* name)
{
    MMF_FREE(m_hdlr.name);
    m_hdlr.name = nullptr;
    if (name == nullptr)
    {
        return true;
    }
    const uint32_t length = static_cast<uint32_t>(std::strlen(name));
    m_hdlr.name = static_cast<char*>(MMF_ALLOC_REPORTING(length + 1, MMF_TAG_WRITER_OBJECT, &m_errors));
    if (m_hdlr.name == nullptr)
    {
        return false;
    }
    std::memcpy(m_hdlr.name, name, length + 1);
    return true;
}

// ------------------------------------------------------------------ set-up

bool CBaseMediaWriterTrack::InitializeForNewFile()
{
    // Sample entries come first, and the tables are not built if they fail.
    return CreateSampleEntries() && CreateTables();
}

bool CBaseMediaWriterTrack::CreateSampleEntries()
{
    // Only video and audio get a sample entry; any other stream type returns true with none
    // allocated.
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO)
    {
        m_visualEntry = static_cast<SVisualSampleEntry*>(
            MMF_ALLOC_REPORTING(sizeof(SVisualSampleEntry), MMF_TAG_WRITER_OBJECT, &m_errors));
        if (m_visualEntry == nullptr)
        {
            return false;
        }
        // Zeroing first leaves every field not set below at 0.
        std::memset(m_visualEntry, 0, sizeof(*m_visualEntry));
        SVisualSampleEntryFieldDefaults defaults{};
        QueryDefaults(BOX_ID_STSD, m_stream.streamType, &defaults, sizeof(defaults));
        const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(m_stream);
        m_visualEntry->dataReferenceIndex = 1;
        m_visualEntry->width = static_cast<uint16_t>(video.width);
        m_visualEntry->height = static_cast<uint16_t>(video.height);
        m_visualEntry->horizontalResolution = defaults.horizontalResolution;
        m_visualEntry->verticalResolution = defaults.verticalResolution;
        m_visualEntry->dataSize = defaults.dataSize;
        m_visualEntry->frameCount = 1;
        m_visualEntry->depth = defaults.depth;
        m_visualEntry->preDefined3 = -1;
    }
    else if (m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        m_audioEntry = static_cast<SAudioSampleEntry*>(
            MMF_ALLOC_REPORTING(sizeof(SAudioSampleEntry), MMF_TAG_WRITER_OBJECT, &m_errors));
        if (m_audioEntry == nullptr)
        {
            return false;
        }
        std::memset(m_audioEntry, 0, sizeof(*m_audioEntry));
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(m_stream);
        m_audioEntry->dataReferenceIndex = 1;
        m_audioEntry->channelCount = static_cast<uint16_t>(audio.channels);
        m_audioEntry->sampleSize = static_cast<uint16_t>(audio.sampleSize);
        // The sample rate is 16.16 fixed point; for example, 48000 is stored as 48000 << 16.
        m_audioEntry->sampleRate = audio.sampleRate << 16;
    }
    return true;
}

// Builds up to six tables, each linked to the one before it through SetNext, and hands the head to
// one tables object. If anything fails, every table made so far is freed and false is returned.
bool CBaseMediaWriterTrack::CreateTables()
{
    const uint32_t s = m_timing.streamIndex;
    CBaseMediaWriterTrackTable* tables[6] = {};
    uint32_t count = 0;
    bool ok = true;
    // Each new table is linked to the previous one before it is initialized. A table whose
    // InitializeTable fails is already in tables[], so the cleanup below frees it too. Once ok is
    // false, any later table is freed as soon as it arrives.
    auto add = [&](CBaseMediaWriterTrackTable* table) {
        if (!ok)
        {
            // Made before the failure was known: it goes too.
            MMF_FREE(table);
            return;
        }
        if (table == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            ok = false;
            return;
        }
        tables[count++] = table;
        if (count > 1)
        {
            tables[count - 2]->SetNext(table);
        }
        ok = table->InitializeTable();
    };
    add(MMF_NEW(CBaseMediaWriterSttsTable, MMF_TAG_WRITER_OBJECT, m_trackId, s, m_params, m_events, m_errors));
    // ctts is built only when the parameters ask for composition offsets for this stream.
    if (ok && m_params.NeedsCompositionOffsets(s))
    {
        add(MMF_NEW(CBaseMediaWriterCttsTable, MMF_TAG_WRITER_OBJECT, m_trackId, m_events, m_errors));
    }
    add(MMF_NEW(CBaseMediaWriterStscTable, MMF_TAG_WRITER_OBJECT, m_trackId, s, 1u, m_events, m_params, m_errors));
    // PCM counts sample frames in stts and stsc: stsz must count the same
    // samples, each one frame of the constant frame size.
    const bool pcm = m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO &&
                     (m_stream.codec == MMF_CODEC_PCM_S16LE || m_stream.codec == MMF_CODEC_PCM_S16BE ||
                      m_stream.codec == MMF_CODEC_PCM_U8);
    // Every non-PCM stream passes 0 as the constant sample size.
    const uint32_t sampleSize = pcm ? m_params.GetPcmFrameSize(s) : 0u;
    add(MMF_NEW(CBaseMediaWriterStszTable, MMF_TAG_WRITER_OBJECT, m_trackId, sampleSize, m_events, m_errors));
    // The flag passed is the negation of largeChunkOffsets.
    add(MMF_NEW(CBaseMediaWriterStcoTable, MMF_TAG_WRITER_OBJECT, m_trackId, !m_timing.largeChunkOffsets, m_events,
                m_errors));
    // stss is left out when every sample is a sync sample.
    if (ok && !m_params.AllSamplesAreSync(s))
    {
        add(MMF_NEW(CBaseMediaWriterStssTable, MMF_TAG_WRITER_OBJECT, m_trackId, m_events, m_errors));
    }
    if (ok)
    {
        // Only the head is passed; the rest of the chain is reached through the SetNext links.
        m_tables = MMF_NEW(CBaseMediaWriterTrackTables, MMF_TAG_WRITER_OBJECT, tables[0]);
        ok = m_tables != nullptr;
        if (!ok)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    if (!ok)
    {
        // Tables own nothing that needs a destructor: their memory is all.
        for (uint32_t i = 0; i < count; ++i)
        {
            MMF_FREE(tables[i]);
        }
    }
    return ok;
}

// Only stores the composer. BindComposer also prepares the table writers and fails without tables
// or a composer.
bool CBaseMediaWriterTrack::SetComposer(CBaseMediaFileComposer* composer)
{
    m_composer = composer;
    return true;
}

bool CBaseMediaWriterTrack::BindComposer(CBaseMediaFileComposer* composer)
{
    m_composer = composer;
    return m_tables != nullptr && composer != nullptr && m_tables->PrepareTableWriters(*composer);
}

// ------------------------------------------------------------------ samples

bool CBaseMediaWriterTrack::AddSample(SBaseMediaPacketInfo& sample)
{
    if (m_tables == nullptr)
    {
        return false;
    }
    // Computed only until one sample has been added. A failed add leaves m_haveFirstSample false,
    // so the next attempt computes it again. For example, dts 0 and pts 2000 give 2000, and pts at
    // or below dts gives 0.
    if (!m_haveFirstSample)
    {
        // The composition offset of the first sample in decoding order: the
        // media edit starts there, so the first picture shows at its PTS.
        m_firstCompositionOffset =
            m_params.NeedsCompositionOffsets(m_timing.streamIndex) && sample.pts > sample.dts ? sample.pts - sample.dts
                                                                                                : 0;
    }
    const bool result = m_tables->AddSampleToAllTables(sample);
    if (result)
    {
        m_haveFirstSample = true;
        m_lastDts = sample.dts;
    }
    // Once set, m_samplesAdded stays true.
    m_samplesAdded = m_samplesAdded || result;
    return result;
}

bool CBaseMediaWriterTrack::CloseCurrentChunk()
{
    return m_events.HandleEvent(EVENT_CLOSE_CHUNK, nullptr, false);
}

// The first argument is ignored; only the new base is sent to the tables.
bool CBaseMediaWriterTrack::SetChunkBaseOffset(uint64_t, uint64_t newBase)
{
    return m_events.HandleEvent(EVENT_SET_MEDIA_DATA_OFFSET, &newBase, false);
}

bool CBaseMediaWriterTrack::DeleteLastSamples(uint64_t count, SBaseMediaDeleteAnswer* answer)
{
    SDeleteLastSamplesEventData data{};
    data.samplesCount = count;
    const bool result = m_events.HandleEvent(EVENT_DELETE_LAST_SAMPLES, &data, false);
    m_samplesAdded = m_samplesAdded || result;
    // After a delete, the pending samples the tables report decide whether a first sample still
    // exists and what the last DTS is. A successful delete also counts as a change in
    // m_samplesAdded.
    if (result)
    {
        m_haveFirstSample = data.pendingCount != 0;
        m_lastDts = data.pendingStart;
        if (answer != nullptr)
        {
            answer->lastDts = data.pendingStart;
            answer->samplesInLastPacket = data.pendingCount;
            answer->lastDelta = data.currentDelta;
        }
    }
    return result;
}

// ------------------------------------------------------------------ queries

uint64_t CBaseMediaWriterTrack::GetMediaDuration()
{
    // The duration is fetched once. If the event fails, 0 stays cached and later calls do not
    // retry.
    if (!m_mediaDurationCached)
    {
        uint64_t duration = 0;
        if (m_events.HandleEvent(EVENT_FINISH_PACKET, &duration, false))
        {
            m_mediaDuration = duration;
        }
        m_mediaDurationCached = true;
    }
    return m_mediaDuration;
}

void CBaseMediaWriterTrack::SetDurationLimit(uint64_t limit)
{
    // Only records the limit; nothing in this file reads it.
    m_durationLimit = limit;
    m_durationLimitSet = true;
}

uint64_t CBaseMediaWriterTrack::GetTotalDuration()
{
    uint64_t duration = 0;
    // Failure here stops on the assertion; QueryTotalDuration reports the same failure as false
    // instead.
    MMF_STRONG_ASSERT(m_events.HandleEvent(EVENT_GET_DURATION, &duration, false));
    return duration;
}

bool CBaseMediaWriterTrack::QueryTotalDuration(uint64_t& duration)
{
    duration = 0;
    return m_events.HandleEvent(EVENT_GET_DURATION, &duration, false);
}

bool CBaseMediaWriterTrack::GetChunkCount(uint32_t& count)
{
    count = 0;
    return m_events.HandleEvent(EVENT_CHUNK_COUNT, &count, false);
}

bool CBaseMediaWriterTrack::GetSampleCount(uint64_t& count)
{
    count = 0;
    return m_events.HandleEvent(EVENT_SAMPLE_COUNT, &count, false);
}

bool CBaseMediaWriterTrack::GetFirstChunkOffset(uint64_t& offset)
{
    offset = 0;
    return m_events.HandleEvent(EVENT_FIRST_CHUNK_OFFSET, &offset, false);
}

bool CBaseMediaWriterTrack::GetFirstSampleLocation(uint64_t& chunkOffset, uint64_t& sampleSize)
{
    chunkOffset = 0;
    sampleSize = 0;
    // Event 22 answers on an empty table too, unlike EVENT_FIRST_CHUNK_OFFSET; index 0 then asks
    // for the size of the first sample.
    if (!m_events.HandleEvent(kEventFirstChunkOffsetAny, &chunkOffset, false))
    {
        return false;
    }
    SSampleSizeEventData size{};
    size.index = 0;
    if (!m_events.HandleEvent(EVENT_SAMPLE_SIZE, &size, false))
    {
        return false;
    }
    sampleSize = size.size;
    return true;
}

// Answers kinds 6 to 8 (audio codec, channels, rate), 9 and 10 (video width, height) and 19
// (samples per chunk). Any other kind sets handled to false and returns true. The stream-type
// assertions make asking audio kinds of a video track, or the reverse, fail.
bool CBaseMediaWriterTrack::GetCaps(uint32_t kind, uint64_t& value, bool& handled)
{
    handled = true;
    switch (kind)
    {
    case 6:
    case 7:
    case 8:
    {
        MMF_STRONG_ASSERT(m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO);
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(m_stream);
        value = kind == 6 ? audio.codec : kind == 7 ? audio.channels : audio.sampleRate;
        return true;
    }
    case 9:
    case 10:
    {
        MMF_STRONG_ASSERT(m_stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO);
        const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(m_stream);
        value = kind == 9 ? video.width : video.height;
        return true;
    }
    case 19:
    {
        uint32_t samplesPerChunk = 0;
        const bool result = m_events.HandleEvent(EVENT_CAPS_SAMPLES_PER_CHUNK, &samplesPerChunk, false);
        value = samplesPerChunk;
        return result;
    }
    default:
        handled = false;
        return true;
    }
}

// ------------------------------------------------------------------ estimates

uint64_t CBaseMediaWriterTrack::EstimateTrackBoxesSize()
{
    const bool video = m_stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO;
    const bool audio = m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO;
    uint64_t size = 104 + 24;         // tkhd
    size += 8 + 56;                   // edts with an elst of two 64-bit edits
    size += 44;                       // mdhd
    size += 132;                      // trak, mdia, hdlr, minf, stbl, stsd headers
    size += video ? 20 : 0;           // vmhd
    size += audio ? 16 : 0;           // smhd
    size += 28 + 16;                  // dinf, dref
    size += 14;
    size += video ? 86 : 0;           // visual sample entry
    size += audio ? 36 : 0;           // audio sample entry
    if (m_hdlr.name != nullptr)
    {
        // The name length is added without its terminator.
        size += std::strlen(m_hdlr.name);
    }
    size += EstimateSampleEntryExtensionsSize();
    size += GetTrailerBuffersSize();
    return size;
}

uint64_t CBaseMediaWriterTrack::GetTablesSize()
{
    // A track without tables contributes only its trailer callback estimate.
    const uint64_t tables = m_tables != nullptr ? m_tables->GetTotalTablesSize() : 0;
    return tables + EstimateTrailerCallbacksSize();
}

// ------------------------------------------------------------------ custom boxes

bool CBaseMediaWriterTrack::HandleBoxPosition(SBoxPosition& position)
{
    // With no stream set, a position is accepted without anything being written.
    if (m_io == nullptr)
    {
        return true;
    }
    SBoxPositionWriteContext context{};
    InitBoxPositionWriteContext(context, m_customBoxMode, m_io, m_customBoxUserData);
    return ProcessBoxPosition(position, context);
}

bool CBaseMediaWriterTrack::FreeBoxContent(void* content)
{
    m_allocator.Free(content, __FILE__, __LINE__);
    return true;
}

// True when the position's anchor box lies inside a 'trak'. Under moov only 'trak' itself
// qualifies. Inside trak and its descendants, any operation other than BOX_POSITION_BOX is
// accepted, and BOX_POSITION_BOX only for the listed child boxes; the stbl case also allows ids
// 24, 26, 27 and 28.
bool IsTrackBoxPosition(const SBoxPositionSpec& spec)
{
    const uint32_t box = spec.boxId;
    const bool anyBox = spec.operation != BOX_POSITION_BOX;
    switch (spec.positionId)
    {
    case BOX_ID_MOOV:
        return box == BOX_ID_TRAK;
    case BOX_ID_TRAK:
        return anyBox || box == BOX_ID_EDTS || box == BOX_ID_MDIA || box == BOX_ID_TKHD;
    case BOX_ID_EDTS:
        return anyBox || box == BOX_ID_ELST;
    case BOX_ID_MDIA:
        return anyBox || box == BOX_ID_MINF || box == BOX_ID_MDHD || box == BOX_ID_HDLR;
    case BOX_ID_MINF:
        return anyBox || box == BOX_ID_DINF || box == BOX_ID_STBL || box == BOX_ID_VMHD || box == BOX_ID_SMHD;
    case BOX_ID_DINF:
        return anyBox || box == BOX_ID_DREF;
    case BOX_ID_STBL:
        return anyBox || box == BOX_ID_STSD || box == 24 || box == 26 || box == 27 || box == 28;
    default:
        return false;
    }
}

bool CBaseMediaWriterTrack::AcceptCustomBoxPosition(const SBoxPositionSpec& spec)
{
    // A position is kept only for placement mode 2, this track's id and an anchor inside the
    // track.
    return spec.placementMode == 2 && spec.trackId == m_trackId && IsTrackBoxPosition(spec);
}

bool CBaseMediaWriterTrack::AddCustomBoxPosition(const SBoxPositionSpec& spec,
                                                 const SBoxPositionHandlerData& handlerData, uintptr_t value)
{
    return AcceptCustomBoxPosition(spec) && AddBoxPosition(spec, handlerData, value, nullptr);
}

// Switches to custom box mode and then processes every position registered so far.
bool CBaseMediaWriterTrack::SetCustomBoxContext(void* userData)
{
    m_customBoxUserData = userData;
    m_customBoxMode = true;
    return HandleAllBoxPositions();
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

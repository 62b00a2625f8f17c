// The track reader's first half: the boxes of one 'trak', the checks that
// make it playable, its table objects and its parameters.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Allocation tag passed to both context lists and to every object this track allocates with
// MMF_NEW.
const uint32_t kTagTrackObject = 10;

// Box types are four raw bytes with no terminator, so exactly four bytes are compared and type
// must point to at least four.
bool IsType(const SBoxPathElement& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

// The three info types counted as video here are the only ones HandleTrakBox and GetTrackParameter
// cast to SVideoStreamInfo; a new video info type must be added here before those casts reach it.
bool IsVideoDescription(const SStreamInfo* info)
{
    if (info == nullptr) return false;
    const uint32_t type = info->GetStreamInfoType();
    return type == MMF_VIDEO_STREAM_INFO || type == MMF_H264_STREAM_INFO || type == MMF_H265_STREAM_INFO;
}
} // namespace

// ------------------------------------------------------------ file context

CBaseMediaReaderTrackFileContext::CBaseMediaReaderTrackFileContext(CErrorReporting* errors)
    : m_chunksGuard(errors), m_timeGuard(errors), m_keyFrameGuard(errors),
      m_tableHeaders(sizeof(void*), kTagTrackObject, errors), m_customBoxes(sizeof(void*), kTagTrackObject, errors)
{
}

// The context owns the stream description, every custom box object and every table header, so all
// three are freed here and not by the tracks that share the context.
CBaseMediaReaderTrackFileContext::~CBaseMediaReaderTrackFileContext()
{
    MMF_DELETE(m_streamInfo);
    for (bool on = m_customBoxes.First(); on; on = m_customBoxes.Next())
    {
        MMF_DELETE(static_cast<MMF::CFileContext*>(m_customBoxes.GetCurrentPointer()));
    }
    for (bool on = m_tableHeaders.First(); on; on = m_tableHeaders.Next())
    {
        MMF_DELETE(static_cast<CBaseMediaReaderTable::CFileContext*>(m_tableHeaders.GetCurrentPointer()));
    }
}

// Propagates the loaded mark to each stored table header after marking the context itself.
void CBaseMediaReaderTrackFileContext::MarkLoaded()
{
    MMF::CFileContext::MarkLoaded();
    MMFPosition position = nullptr;
    for (bool on = m_tableHeaders.GetFirstPosition(position); on; on = m_tableHeaders.GetNextPosition(position))
    {
        static_cast<CBaseMediaReaderTable::CFileContext*>(m_tableHeaders.GetPointerAt(position))->MarkLoaded();
    }
}

// Linear search in box order; with duplicate ids the first header wins, though CreateTables
// rejects duplicates before a track is usable.
const CBaseMediaReaderTable::CFileContext* CBaseMediaReaderTrackFileContext::FindTableHeader(uint32_t tableId) const
{
    MMFPosition position = nullptr;
    for (bool on = m_tableHeaders.GetFirstPosition(position); on; on = m_tableHeaders.GetNextPosition(position))
    {
        const CBaseMediaReaderTable::CFileContext* header =
            static_cast<const CBaseMediaReaderTable::CFileContext*>(m_tableHeaders.GetPointerAt(position));
        if (header->m_tableId == tableId) return header;
    }
    return nullptr;
}

// ------------------------------------------------------------ construction

CBaseMediaReaderTrack::CBaseMediaReaderTrack(uint32_t movieTimeScale, uint32_t trackIndex,
                                             CBaseMediaReaderTrackFileContext* context, CErrorReporting* errors,
                                             IO::CFileIO* io, CProviderOfTableAccessObject* provider)
    : CBaseMediaBoxBasicReader(errors), m_movieTimeScale(movieTimeScale), m_trackIndex(trackIndex),
      m_context(context), m_io(io), m_provider(provider)
{
}

// Only the objects made by CreateTrackObjects are freed; the context, I/O object and provider
// passed to the constructor are left to their owners.
CBaseMediaReaderTrack::~CBaseMediaReaderTrack()
{
    MMF_DELETE(m_unitAllocator);
    MMF_DELETE(m_tables);
    MMF_DELETE(m_events);
}

// Reports the code with the track index as detail and returns false, so handlers can write return
// Fail(code).
bool CBaseMediaReaderTrack::Fail(uint32_t code)
{
    if (m_errors != nullptr) m_errors->SetError(code, m_trackIndex);
    return false;
}

// Creates only the objects still missing, so HandleTrakBox and RebuildFromContext may both call
// it. If any one of the three is still null afterwards, the call fails with no memory.
bool CBaseMediaReaderTrack::CreateTrackObjects()
{
    if (m_unitAllocator == nullptr)
        m_unitAllocator = MMF_NEW(CBasicAllocator, kTagTrackObject, MMF_TAG_UNIT_DATA, m_errors);
    if (m_tables == nullptr) m_tables = MMF_NEW(CBaseMediaReaderTables, kTagTrackObject);
    if (m_events == nullptr) m_events = MMF_NEW(CBaseMediaEvents, kTagTrackObject);
    if (m_unitAllocator == nullptr || m_tables == nullptr || m_events == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    return true;
}

// Used by codec readers: setting the media-header flag lets a later stsd pass the order check that
// vmhd or smhd would otherwise satisfy.
void CBaseMediaReaderTrack::SetMediaKind(uint32_t kind, uint32_t readMode)
{
    m_context->m_mediaKind = kind;
    m_readMode = readMode;
    m_mediaHeaderRead = 1;
}

// ------------------------------------------------------------ box walk

bool CBaseMediaReaderTrack::HandleBox(void* context, const SBoxPathElement& box, uint32_t depth)
{
    // Every box, handled or not, is recorded under its parent node so FindBox and codec readers
    // can locate it later.
    SBoxTreeNode* node = m_context->m_boxTree.AddBox(static_cast<SBoxTreeNode*>(context), box);
    if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    bool ok = true;
    // Container boxes recurse one level deeper, passing their own node as parent context for their
    // children.
    if (IsType(box, "mdia") || IsType(box, "minf") || IsType(box, "dinf") || IsType(box, "stbl") ||
        IsType(box, "edts"))
    {
        ok = m_io->SetPosition(box.payloadPosition) &&
             ReadBoxes(*m_io, node, box.payloadPosition, box.payloadSize, depth + 1);
    }
    else if (IsType(box, "tkhd")) ok = HandleTkhdBox(box);
    else if (IsType(box, "mdhd")) ok = HandleMdhdBox(box);
    else if (IsType(box, "vmhd")) ok = HandleVmhdBox(box);
    else if (IsType(box, "smhd")) ok = HandleSmhdBox(box);
    else if (IsType(box, "stsd")) ok = HandleStsdBox(node, box, depth);
    else if (IsType(box, "elst")) ok = HandleElstBox(box);
    else if (IsType(box, "stts")) ok = HandleSttsBox(box);
    else if (IsType(box, "ctts")) ok = HandleCttsBox(box);
    else if (IsType(box, "stsc")) ok = HandleStscBox(box);
    else if (IsType(box, "stsz")) ok = HandleStszBox(box);
    else if (IsType(box, "stco")) ok = HandleStcoBox(box);
    else if (IsType(box, "co64")) ok = HandleCo64Box(box);
    else if (IsType(box, "stss")) ok = HandleStssBox(box);
    else ok = HandleCustomBox(node, box, depth);
    // Whatever a handler consumed, the position is moved to the end of this box's payload so the
    // enclosing ReadBoxes continues at the next sibling.
    if (!ok) return false;
    return m_io->SetPosition(box.payloadPosition + box.payloadSize);
}

// Default for unrecognised boxes: accept and skip; HandleBox then seeks past the payload.
bool CBaseMediaReaderTrack::HandleCustomBox(SBoxTreeNode*, const SBoxPathElement&, uint32_t)
{
    return true;
}

// Reads version and flags; false with 400 when the payload has fewer than 4 bytes.
static bool ReadFullBoxHeader(IO::CFileIO& io, const SBoxPathElement& box, uint8_t* version)
{
    // Leaves the position just after the four-byte version and flags field, where each full-box
    // handler continues reading.
    return box.payloadSize >= 4 && io.SetPosition(box.payloadPosition) && io.ReadUInt8(*version) && io.Skip(3);
}

// Stores the track duration in movie units and marks the track header as seen, which ValidateTrack
// requires.
bool CBaseMediaReaderTrack::HandleTkhdBox(const SBoxPathElement& box)
{
    uint8_t version = 0;
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version > 1) return Fail(MMF_ERROR_BOX_VERSION);
    uint64_t duration = 0;
    // Version 1 skips creation and modification times (8 bytes each), track id and reserved (4
    // each), then reads a 64-bit duration: 4 + 24 + 8 = 36 payload bytes needed.
    if (version == 1)
    {
        if (box.payloadSize < 36) return Fail(MMF_ERROR_BOX_MALFORMED);
        if (!m_io->Skip(24) || !m_io->ReadUInt64BE(duration)) return false;
    }
    else
    {
        // Version 0 skips four 32-bit fields before the 32-bit duration: 4 + 16 + 4 = 24 payload
        // bytes needed.
        uint32_t duration32 = 0;
        if (box.payloadSize < 24) return Fail(MMF_ERROR_BOX_MALFORMED);
        if (!m_io->Skip(16) || !m_io->ReadUInt32BE(duration32)) return false;
        duration = duration32;
    }
    m_context->m_trackDuration = duration;
    m_trackHeaderRead = 1;
    return true;
}

// Only the media time scale is taken from mdhd; it must be nonzero because later rescaling divides
// by it.
bool CBaseMediaReaderTrack::HandleMdhdBox(const SBoxPathElement& box)
{
    uint8_t version = 0;
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_ORDER);
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version >= 2) return Fail(MMF_ERROR_BOX_VERSION);
    // Version 1 has 8-byte creation and modification times before the time scale (4 + 16 + 4 = 24
    // bytes), version 0 has 4-byte ones (4 + 8 + 4 = 16).
    if (box.payloadSize < (version == 1 ? 24u : 16u)) return Fail(MMF_ERROR_BOX_ORDER);
    uint32_t timeScale = 0;
    if (!m_io->Skip(version == 1 ? 16 : 8) || !m_io->ReadUInt32BE(timeScale)) return false;
    if (timeScale == 0) return Fail(MMF_ERROR_MEDIA_TIME_SCALE);
    m_context->m_mediaTimeScale = timeScale;
    return true;
}

// A valid vmhd marks the track as video and satisfies the media-header precondition that stsd
// checks.
bool CBaseMediaReaderTrack::HandleVmhdBox(const SBoxPathElement& box)
{
    uint8_t version = 0;
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version != 0) return Fail(MMF_ERROR_BOX_VERSION);
    m_context->m_mediaKind = MMF_LIB_STREAM_TYPE_VIDEO;
    m_mediaHeaderRead = 1;
    return true;
}

// Same as vmhd but marks the track as audio.
bool CBaseMediaReaderTrack::HandleSmhdBox(const SBoxPathElement& box)
{
    uint8_t version = 0;
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version != 0) return Fail(MMF_ERROR_BOX_VERSION);
    m_context->m_mediaKind = MMF_LIB_STREAM_TYPE_AUDIO;
    m_mediaHeaderRead = 1;
    return true;
}

// Parses the stsd header and hands its entries to HandleSampleEntries.
bool CBaseMediaReaderTrack::HandleStsdBox(SBoxTreeNode* node, const SBoxPathElement& box, uint32_t depth)
{
    // The description needs the media kind, so a vmhd, smhd or SetMediaKind must come before stsd
    // in the walk.
    if (!m_mediaHeaderRead) return Fail(MMF_ERROR_BOX_ORDER);
    if (box.payloadSize < 8) return Fail(MMF_ERROR_BOX_MALFORMED);
    uint8_t version = 0;
    uint32_t entryCount = 0;
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version != 0) return Fail(MMF_ERROR_BOX_VERSION);
    if (!m_io->ReadUInt32BE(entryCount)) return false;
    // At most one sample entry is accepted; zero entries pass here and are caught by ValidateTrack
    // when no entry is claimed.
    if (entryCount > 1) return Fail(MMF_ERROR_ENTRY_COUNT);
    // The entries start after the 8-byte version, flags and entry count, and are parsed one level
    // deeper than stsd.
    return HandleSampleEntries(node, box, entryCount, box.payloadPosition + 8, box.payloadSize - 8, depth + 1);
}

// Base version reads no entries; it only enforces the depth limit, leaving codec-aware subclasses
// to fill the description.
bool CBaseMediaReaderTrack::HandleSampleEntries(SBoxTreeNode*, const SBoxPathElement&, uint32_t, uint64_t, uint64_t,
                                                uint32_t depth)
{
    return CheckDepth(depth);
}

// Sums the durations of leading empty edits (media time -1) into m_emptyEditTotal, in movie units.
bool CBaseMediaReaderTrack::HandleElstBox(const SBoxPathElement& box)
{
    uint8_t version = 0;
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!ReadFullBoxHeader(*m_io, box, &version)) return false;
    if (version > 1) return Fail(MMF_ERROR_BOX_VERSION);
    uint32_t count = 0;
    if (box.payloadSize < 8) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!m_io->ReadUInt32BE(count)) return false;
    // Version 1 entries hold a 64-bit duration and media time plus a 4-byte rate (20 bytes),
    // version 0 uses 32-bit fields (12 bytes).
    const uint64_t entrySize = version == 1 ? 20 : 12;
    // The 64-bit product keeps a count near 2^32 from overflowing. Example: 3 version 0 entries
    // need 3 * 12 + 8 = 44 payload bytes.
    if (box.payloadSize < static_cast<uint64_t>(count) * entrySize + 8) return Fail(MMF_ERROR_BOX_MALFORMED);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t duration = 0;
        int64_t mediaTime = 0;
        if (version == 1)
        {
            if (!m_io->ReadUInt64BE(duration) || !m_io->ReadInt64BE(mediaTime)) return false;
        }
        else
        {
            uint32_t duration32 = 0;
            int32_t mediaTime32 = 0;
            if (!m_io->ReadUInt32BE(duration32) || !m_io->ReadInt32BE(mediaTime32)) return false;
            duration = duration32;
            mediaTime = mediaTime32;
        }
        // The first non-empty edit ends the sum. Example: entries (1000, -1), (5000, 0) leave a
        // total of 1000.
        if (mediaTime != -1) break;
        // Version 1 durations of zero or with the top bit set are skipped; version 0 durations are
        // always added.
        if (version == 0 || (duration != 0 && (duration >> 63) == 0)) total += duration;
        int16_t rateInteger = 0, rateFraction = 0;
        if (!m_io->ReadInt16BE(rateInteger) || !m_io->ReadInt16BE(rateFraction)) return false;
        // An empty edit whose rate is not exactly 1.0 ends the walk without storing the total,
        // leaving m_emptyEditTotal unchanged.
        if (rateInteger != 1 || rateFraction != 0) return true;
    }
    m_context->m_emptyEditTotal = total;
    return true;
}

// Creates a header object for one sample table and reads its header from the box.
bool CBaseMediaReaderTrack::AddTableHeader(uint32_t tableId, const SBoxPathElement& box)
{
    CBaseMediaReaderTable::CFileContext* header = CreateReaderTableHeader(tableId, m_errors);
    if (header == nullptr) return false;
    // The header is stored before its header is read, so the context owns and frees it even when
    // ReadTableHeader fails; only when the list refuses it is it deleted here.
    if (!m_context->m_tableHeaders.AddPointer(header))
    {
        MMF_DELETE(header);
        return Fail(m_context->m_tableHeaders.GetLastError());
    }
    // The size override set earlier by a codec reader is applied while the header is read.
    return header->ReadTableHeader(*m_io, box, m_context->m_sampleSizeOverride, m_errors);
}

bool CBaseMediaReaderTrack::HandleSttsBox(const SBoxPathElement& box) { return AddTableHeader(STTS_TABLE, box); }
bool CBaseMediaReaderTrack::HandleCttsBox(const SBoxPathElement& box) { return AddTableHeader(CTTS_TABLE, box); }
bool CBaseMediaReaderTrack::HandleStscBox(const SBoxPathElement& box) { return AddTableHeader(STSC_TABLE, box); }
bool CBaseMediaReaderTrack::HandleStszBox(const SBoxPathElement& box) { return AddTableHeader(STSZ_TABLE, box); }
bool CBaseMediaReaderTrack::HandleStcoBox(const SBoxPathElement& box) { return AddTableHeader(STCO_TABLE, box); }
bool CBaseMediaReaderTrack::HandleCo64Box(const SBoxPathElement& box) { return AddTableHeader(CO64_TABLE, box); }
bool CBaseMediaReaderTrack::HandleStssBox(const SBoxPathElement& box) { return AddTableHeader(STSS_TABLE, box); }

// ------------------------------------------------------------ the track

bool CBaseMediaReaderTrack::HandleTrakBox(SBoxTreeNode*, const SBoxPathElement& trak, uint32_t depth,
                                          SStreamInfo** description)
{
    // Cleared first so callers never see a stale description when the track fails.
    if (description != nullptr) *description = nullptr;
    if (!CreateTrackObjects()) return false;
    // The trak itself becomes a root node of the track's box tree; its children hang below it.
    SBoxTreeNode* node = m_context->m_boxTree.AddBox(nullptr, trak);
    if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    if (!m_io->SetPosition(trak.payloadPosition) ||
        !ReadBoxes(*m_io, node, trak.payloadPosition, trak.payloadSize, depth + 1))
    {
        return false;
    }
    // Tables are built from the headers collected during the walk, then the track is checked;
    // everything below relies on both having succeeded, including a non-null description.
    if (!CreateTables() || !ValidateTrack()) return false;
    SStreamInfo* info = m_context->m_streamInfo;
    // Frame rate is derived from the time-to-sample totals, so it is computed only after the
    // tables exist.
    if (IsVideoDescription(info))
    {
        uint32_t numerator = 0, denominator = 0;
        if (!ComputeFrameRate(&numerator, &denominator)) return false;
        SVideoStreamInfo* video = static_cast<SVideoStreamInfo*>(info);
        video->rateNumerator = numerator;
        video->rateDenominator = denominator;
    }
    // For AAC, the sample duration from the tables replaces samplesPerFrame, but only when the
    // audio sample rate equals the media time scale, so the duration is in samples.
    if (info->codec == MMF_CODEC_AAC && info->GetStreamInfoType() == MMF_AUDIO_STREAM_INFO)
    {
        SAudioStreamInfo* audio = static_cast<SAudioStreamInfo*>(info);
        uint32_t duration = 0;
        if (!Raise(READER_EVENT_GET_SAMPLE_DURATION, &duration)) return false;
        if (duration != 0 && audio->sampleRate == m_context->m_mediaTimeScale) audio->samplesPerFrame = duration;
    }
    SetReadModeFromDescription();
    ComputeEditOffset();
    // The edit offset is stored in movie units; it is rescaled to output units here, after
    // ComputeEditOffset has set it.
    m_editOffsetOutput = Rescale(m_context->m_editOffset, GetOutputTimeScale(), m_movieTimeScale);
    if (description != nullptr) *description = info;
    return true;
}

// Rebuilds a track from an already parsed context without walking boxes. ComputeEditOffset is not
// called, so the stored edit offset is used as is, and both header flags are set as if the boxes
// had been read.
bool CBaseMediaReaderTrack::RebuildFromContext()
{
    if (!CreateTrackObjects() || !CreateTables()) return false;
    SetReadModeFromDescription();
    m_mediaHeaderRead = 1;
    m_trackHeaderRead = 1;
    m_editOffsetOutput = Rescale(m_context->m_editOffset, GetOutputTimeScale(), m_movieTimeScale);
    return true;
}

// Builds one table per stored header, in box order, and fails on duplicates.
bool CBaseMediaReaderTrack::CreateTables()
{
    if (m_tables == nullptr || m_events == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    MMFPosition position = nullptr;
    CMMFList& headers = m_context->m_tableHeaders;
    for (bool on = headers.GetFirstPosition(position); on; on = headers.GetNextPosition(position))
    {
        const CBaseMediaReaderTable::CFileContext* header =
            static_cast<const CBaseMediaReaderTable::CFileContext*>(headers.GetPointerAt(position));
        const uint32_t id = header->m_tableId;
        // stco and co64 are two forms of one table: a track has one of them.
        const bool offsets = id == STCO_TABLE || id == CO64_TABLE;
        // A repeated id, or any offsets table when stco or co64 already exists, is rejected as
        // duplicate.
        if (FindTable(id) != nullptr || (offsets && (FindTable(STCO_TABLE) || FindTable(CO64_TABLE))))
        {
            return Fail(MMF_ERROR_DUPLICATE_TABLE);
        }
        CBaseMediaReaderTable* table = CreateReaderTable(id, m_errors, m_trackIndex, m_provider, m_events);
        if (table == nullptr) return false;
        // The table joins the list before Initialize and LoadHeader, so it is in m_tables even if
        // either fails.
        m_tables->AddTable(table);
        if (!table->Initialize() || !table->LoadHeader(*header)) return false;
    }
    return true;
}

// A usable track needs time-to-sample, sample-to-chunk, sample-size and one chunk-offset table;
// ctts and stss are optional.
bool CBaseMediaReaderTrack::HasRequiredTables()
{
    return FindTable(STTS_TABLE) != nullptr && FindTable(STSC_TABLE) != nullptr && FindTable(STSZ_TABLE) != nullptr &&
           (FindTable(STCO_TABLE) != nullptr || FindTable(CO64_TABLE) != nullptr);
}

// The checks run in this order, so the first missing piece decides which error code is reported.
bool CBaseMediaReaderTrack::ValidateTrack()
{
    if (!m_mediaHeaderRead) return Fail(MMF_ERROR_BOX_ORDER);
    if (!m_context->m_entryClaimed || m_context->m_streamInfo == nullptr) return Fail(MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED);
    if (m_context->m_mediaTimeScale == 0) return Fail(MMF_ERROR_MEDIA_TIME_SCALE);
    if (!HasRequiredTables()) return Fail(MMF_ERROR_REQUIRED_TABLE);
    if (!m_trackHeaderRead) return Fail(MMF_ERROR_NO_TRACK_HEADER);
    return true;
}

// Video and AAC audio are read one sample per unit, other audio one chunk per unit; other stream
// types keep the current mode.
void CBaseMediaReaderTrack::SetReadModeFromDescription()
{
    const SStreamInfo* info = m_context->m_streamInfo;
    if (info == nullptr) return;
    if (info->streamType == MMF_LIB_STREAM_TYPE_VIDEO)
        m_readMode = READ_MODE_SAMPLES;
    else if (info->streamType == MMF_LIB_STREAM_TYPE_AUDIO)
        m_readMode = info->codec == MMF_CODEC_AAC ? READ_MODE_SAMPLES : READ_MODE_CHUNKS;
}

// Computes the edit offset in movie units from the empty-edit total and the first composition
// offset.
void CBaseMediaReaderTrack::ComputeEditOffset()
{
    CBaseMediaReaderTrackFileContext& c = *m_context;
    const CBaseMediaReaderTable::CFileContext* ctts = c.FindTableHeader(CTTS_TABLE);
    // Without composition offsets the whole empty-edit total is the offset.
    if (ctts == nullptr || ctts->m_entryCount == 0)
    {
        c.m_editOffset = c.m_emptyEditTotal;
        return;
    }
    // A negative first offset shifts nothing.
    const int32_t first = static_cast<int32_t>(ctts->m_firstValues[1]);
    // The first offset is converted from media to movie units. Example: first 1000 at media scale
    // 30000 and movie scale 600 gives 20.
    const uint64_t offset = first <= 0 ? 0 : Rescale(static_cast<uint64_t>(first), m_movieTimeScale, c.m_mediaTimeScale);
    // Example: an empty-edit total of 50 with an offset of 20 gives an edit offset of 30; a total
    // of 10 takes the else branch, raising the total to 20 and setting the offset to 0.
    if (c.m_emptyEditTotal >= offset)
    {
        c.m_editOffset = c.m_emptyEditTotal - offset;
    }
    else
    {
        c.m_emptyEditTotal = offset;
        c.m_editOffset = 0;
    }
}

CBaseMediaReaderTable* CBaseMediaReaderTrack::FindTable(uint32_t tableId) const
{
    return m_tables == nullptr ? nullptr : m_tables->FindById(tableId);
}

// Events need CreateTrackObjects to have run; before that the call fails as not started.
bool CBaseMediaReaderTrack::Raise(uint32_t event, void* data, bool mustBeHandled)
{
    if (m_events == nullptr) return Fail(MMF_ERROR_NOT_STARTED);
    return m_events->HandleEvent(event, data, mustBeHandled);
}

// Converts t from scale from to scale to.
uint64_t CBaseMediaReaderTrack::Rescale(uint64_t t, uint64_t to, uint64_t from)
{
    if (from == 0 || to == from) return t;
    // t * to / from, rounded half up, without a 128-bit product.
    const uint64_t quotient = t / from, remainder = t % from;
    // Splitting into quotient and remainder keeps t * to from overflowing. Example: t 7, to 3,
    // from 2 gives 3 * 3 + (1 * 3 + 1) / 2 = 11, i.e. 10.5 rounded up.
    return quotient * to + (remainder * to + from / 2) / from;
}

// ------------------------------------------------------------ parameters

uint64_t CBaseMediaReaderTrack::GetTrackDuration()
{
    return m_context->m_trackDuration;
}

uint32_t CBaseMediaReaderTrack::GetMediaTimeScale()
{
    return m_context->m_mediaTimeScale;
}

// An output time scale of 0 means the media time scale is used.
uint32_t CBaseMediaReaderTrack::GetOutputTimeScale()
{
    return m_outputTimeScale != 0 ? m_outputTimeScale : m_context->m_mediaTimeScale;
}

bool CBaseMediaReaderTrack::UnsupportedOperation()
{
    return Fail(MMF_ERROR_UNKNOWN_PARAMETER);
}

// Returns the index-th box, counting from 0, whose path matches from the root, with box pointing
// into the tree; it fails with box not found when fewer match.
bool CBaseMediaReaderTrack::FindBox(const SBaseMediaBoxPath& path, uint32_t index, const SBoxPathElement** box)
{
    *box = nullptr;
    SBoxTreeNode* root = m_context->m_boxTree.GetRoot();
    uint32_t seen = 0;
    // Occurrences in document order.
    SBoxTreeNode* node = root;
    // Depth-first walk: descend to the first child when there is one, otherwise climb until a node
    // has a next sibling and move to it; the walk ends when the climb passes the top.
    while (node != nullptr)
    {
        if (m_context->m_boxTree.MatchPath(path, node, CBoxTree::MATCH_FROM_ROOT))
        {
            if (seen++ == index)
            {
                *box = &node->element;
                return true;
            }
        }
        if (node->firstChild != nullptr)
        {
            node = node->firstChild;
            continue;
        }
        while (node != nullptr && node->next == nullptr) node = node->parent;
        if (node != nullptr) node = node->next;
    }
    return Fail(MMF_ERROR_BOX_NOT_FOUND);
}

// Returns 0/0 when the total duration is 0, otherwise a rate matched by the stream settings or a
// whole-number fallback.
bool CBaseMediaReaderTrack::ComputeFrameRate(uint32_t* numerator, uint32_t* denominator)
{
    *numerator = 0;
    *denominator = 0;
    if (!ComputeTimeToSampleTotals()) return false;
    const uint64_t duration = m_context->m_totalDuration;
    const uint64_t samples = m_context->m_sttsSampleCount;
    const uint64_t scale = m_context->m_mediaTimeScale;
    if (duration == 0) return true;
    // Samples per second: scale * samples / duration. Example: scale 30000, 300 samples, duration
    // 300300 gives about 29.97.
    const double rate = static_cast<double>(scale) * static_cast<double>(samples) / static_cast<double>(duration);
    CMMFApi* api = MMFApiGetInstance();
    if (api != nullptr && api->GetStreamSettings()->FindFrameRate(numerator, denominator, rate, 0.001)) return true;
    // The fallback rounds samples * scale / duration to a whole rate over 1, clamped to 32 bits;
    // the example above gives 30/1.
    const uint64_t exact = Rescale(samples, scale, duration);
    *numerator = exact > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(exact);
    *denominator = 1;
    return true;
}

// Success with io left null means there is nothing to read: no such table or no entry bytes.
bool CBaseMediaReaderTrack::OpenPrivateTableIo(uint32_t tableId, IO::CFileIO** io)
{
    *io = nullptr;
    const CBaseMediaReaderTable::CFileContext* header = m_context->FindTableHeader(tableId);
    if (header == nullptr) return true;
    // An stsz whose first value is nonzero has a constant sample size and no per-sample entries,
    // so it needs no bytes.
    const uint64_t required = static_cast<uint64_t>(header->m_entryCount) *
                              (tableId == STSZ_TABLE && header->m_firstValues[0] != 0
                                   ? 0
                                   : CBaseMediaReaderTable::GetEntrySize(tableId));
    if (required == 0) return true;
    // The entries must fit within the bytes the header found in the box, and within a 32-bit
    // length with four bytes to spare.
    if (required > header->m_entriesByteCount || required > 0xFFFFFFFFu - 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (m_provider == nullptr) return Fail(MMF_ERROR_NOT_AVAILABLE);
    return m_provider->GetEnumeratorTableReader(m_trackIndex, static_cast<EBaseMediaTableId>(tableId),
                                                header->m_firstEntryPosition, static_cast<uint32_t>(required), io);
}

// Falls back to box malformed when the I/O object reports code 0, and uses its detail value as the
// error detail.
bool CBaseMediaReaderTrack::FailPrivateIo(IO::CFileIO* io)
{
    uint32_t code = 0;
    int32_t detail = 0;
    io->GetLastError(&code, &detail);
    if (m_errors != nullptr) m_errors->SetError(code != 0 ? code : MMF_ERROR_BOX_MALFORMED, static_cast<uint32_t>(detail));
    MMF_DELETE(io);
    return false;
}

// Computes the spacing of sync samples once per shared context, under the key-frame guard.
bool CBaseMediaReaderTrack::ComputeKeyFrameInterval()
{
    CBaseMediaReaderTrackFileContext& c = *m_context;
    bool ok = true;
    // When Begin returns true the guard has already settled the outcome in ok, so nothing is
    // recomputed.
    if (c.m_keyFrameGuard.Begin(&ok, m_errors)) return ok;
    uint32_t interval = 1;
    const CBaseMediaReaderTable::CFileContext* stss = c.FindTableHeader(STSS_TABLE);
    if (stss != nullptr)
    {
        // With an stss the interval is 0 unless every sync sample is the same distance from the
        // one before; a single entry also gives 0.
        interval = 0;
        IO::CFileIO* io = nullptr;
        if (stss->m_entryCount >= 2)
        {
            ok = OpenPrivateTableIo(STSS_TABLE, &io);
            if (ok && io != nullptr)
            {
                uint32_t previous = 0, number = 0;
                // Example: sync samples 1, 31, 61, 91 give a step of 30 and an interval of 30; 1,
                // 31, 50 break the pattern and leave 0.
                ok = io->ReadUInt32BE(previous) && io->ReadUInt32BE(number);
                const uint32_t step = number - previous;
                bool regular = ok && number > previous;
                for (uint32_t i = 2; ok && regular && i < stss->m_entryCount; ++i)
                {
                    previous = number;
                    ok = io->ReadUInt32BE(number);
                    regular = number > previous && number - previous == step;
                }
                // FailPrivateIo frees io, so it is cleared to keep the MMF_DELETE below from
                // freeing it again.
                if (!ok)
                {
                    FailPrivateIo(io);
                    io = nullptr;
                }
                else if (regular)
                {
                    interval = step;
                }
            }
            MMF_DELETE(io);
        }
    }
    // The interval is stored only on success, and End records the outcome for later callers.
    if (ok) c.m_keyFrameInterval = interval;
    c.m_keyFrameGuard.End(ok);
    return ok;
}

// Ids 6, 7 and 8 give the audio codec, channels and sample rate; 9 and 10 give video width and
// height, 13 and 14 the frame rate, 18 the key-frame interval.
bool CBaseMediaReaderTrack::GetTrackParameter(uint32_t id, uint64_t* value)
{
    *value = 0;
    const SStreamInfo* info = m_context->m_streamInfo;
    // A description counts as audio or video only when the media kind from the media header agrees
    // with it.
    const bool audio = info != nullptr && info->GetStreamInfoType() == MMF_AUDIO_STREAM_INFO &&
                       m_context->m_mediaKind == MMF_LIB_STREAM_TYPE_AUDIO;
    const bool video = IsVideoDescription(info) && m_context->m_mediaKind == MMF_LIB_STREAM_TYPE_VIDEO;
    switch (id)
    {
    case 6:
    case 7:
    case 8:
    {
        if (!audio) return Fail(MMF_ERROR_NOT_AUDIO);
        const SAudioStreamInfo* a = static_cast<const SAudioStreamInfo*>(info);
        *value = id == 6 ? a->codec : id == 7 ? a->channels : a->sampleRate;
        return true;
    }
    case 9:
    case 10:
    case 13:
    case 14:
    case 18:
    {
        if (!video) return Fail(MMF_ERROR_NOT_VIDEO);
        const SVideoStreamInfo* v = static_cast<const SVideoStreamInfo*>(info);
        if (id == 9) *value = v->width;
        if (id == 10) *value = v->height;
        if (id == 13 || id == 14)
        {
            uint32_t numerator = 0, denominator = 0;
            if (!ComputeFrameRate(&numerator, &denominator)) return false;
            *value = id == 13 ? numerator : denominator;
        }
        if (id == 18)
        {
            if (!ComputeKeyFrameInterval()) return false;
            *value = m_context->m_keyFrameInterval;
        }
        return true;
    }
    case 19:
    {
        uint32_t samplesPerChunk = 0;
        // Without an stsc table no event is raised and 0 is returned.
        if (FindTable(STSC_TABLE) != nullptr && !Raise(READER_EVENT_GET_SAMPLES_PER_CHUNK, &samplesPerChunk))
            return false;
        *value = samplesPerChunk;
        return true;
    }
    // Average sample duration, rounded half up, converted to the output time scale; 0 when there
    // are no samples.
    case 20:
    {
        if (!ComputeTimeToSampleTotals()) return false;
        const uint64_t samples = m_context->m_sttsSampleCount;
        if (samples == 0) return true;
        // Example: a total of 1001 over 2 samples gives 500 + (1 + 1) / 2 = 501 media units.
        const uint64_t average = m_context->m_totalDuration / samples +
                                 (m_context->m_totalDuration % samples + samples / 2) / samples;
        *value = MediaToScale(average, m_outputTimeScale);
        return true;
    }
    default: return Fail(MMF_ERROR_UNKNOWN_VALUE_ID);
    }
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

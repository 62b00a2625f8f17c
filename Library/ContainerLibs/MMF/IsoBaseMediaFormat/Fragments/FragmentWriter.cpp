/*
 * Builds the fragments of a fragmented file, one segment after another. Initialize makes one
 * record per stream, and Open checks every codec, creates one fragment track per stream, registers
 * custom box positions and sets the phase. Per fragment, BeginFragment or PrepareWriters hands
 * over the segment composer. BeginMdat, FinalizeMdat and WriteMoof then get their output writers
 * from that composer and write the file-level boxes, while the tracks write the per-track boxes.
 * The records hold per-fragment and per-segment stream state (first DTS, earliest PTS, SAP,
 * segment index writer and box list), and BeginSegment clears it.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CCustomBoxConfigurations.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Track id that marks a box position as file level rather than inside a track's boxes.
constexpr uint32_t kFileLevel = 0xFFFFFFFF;
// The phase in which positions of placement modes 0 and 1 take part.
constexpr int32_t kFragmentPhase = 1;

// Builds a composer component reference; file-level components use kNoTrackId.
SBaseMediaFileComponentRef Component(uint32_t id, uint32_t trackId = kNoTrackId)
{
    return SBaseMediaFileComponentRef(id, trackId);
}
} // namespace

// Only stores references and zeroes counters; the records and tracks are created later by
// Initialize and Open.
CBaseMediaFragmentWriter::CBaseMediaFragmentWriter(uint32_t referenceStream, CStreamsInfo& streams,
                                                   CAllocator&, void* customBoxContext,
                                                   CBaseMediaParams& params, CErrorReporting& errors)
    : CBaseMediaBoxPositionHandlers(&errors), m_streams(streams),
      m_customBoxContext(customBoxContext), m_params(params), m_errors(errors), m_mapping(nullptr),
      m_tracks(nullptr), m_trackCount(0), m_composer(nullptr), m_stypWriter(nullptr), m_mdatHeaderWriter(nullptr),
      m_moofWriter(nullptr), m_mdatStart(0), m_segmentCounter(0), m_sequenceNumber(0),
      m_referenceStream(referenceStream), m_fragmentIndex(0), m_records(nullptr), m_recordCount(0),
      m_lastFragmentSize(0), m_runningOffset(0), m_lastFragmentOffset(0), m_times{}, m_segmentStartSet(false)
{
}

// Each release helper walks only the count it reached, so a partly finished Initialize or Open is
// torn down as well.
CBaseMediaFragmentWriter::~CBaseMediaFragmentWriter()
{
    ReleaseRecords();
    DestroyTracks();
    ReleaseBoxPositions();
}

// Records the error and returns false, so callers can end with "return Fail(...)".
bool CBaseMediaFragmentWriter::Fail(uint32_t code, uint32_t detail)
{
    m_errors.SetError(code, detail);
    return false;
}

// Deletes each record's box list and then the array, and zeroes the count, so a second call does
// nothing.
void CBaseMediaFragmentWriter::ReleaseRecords()
{
    for (uint32_t i = 0; i < m_recordCount; ++i)
    {
        MMF_DELETE(m_records[i].boxes);
    }
    MMF_FREE(m_records);
    m_records = nullptr;
    m_recordCount = 0;
}

void CBaseMediaFragmentWriter::DestroyTracks()
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        MMF_DELETE(m_tracks[i]);
    }
    MMF_FREE(m_tracks);
    m_tracks = nullptr;
    m_trackCount = 0;
}

// Must run before Open, which refuses to work without the mapping and records. For example, with 3
// streams and reference stream 3, it fails with detail 3 before allocating anything.
bool CBaseMediaFragmentWriter::Initialize(CBaseMediaTrackIdMapping* mapping)
{
    m_mapping = mapping;
    const uint32_t count = m_streams.GetCount();
    if (count == 0 || m_referenceStream >= count)
    {
        return Fail(MMF_ERROR_BAD_STREAM_INDEX, m_referenceStream);
    }
    m_records = static_cast<SStreamRecord*>(
        MMF_ALLOC_REPORTING(count * static_cast<uint32_t>(sizeof(SStreamRecord)), MMF_TAG_WRITER_OBJECT, &m_errors));
    if (m_records == nullptr)
    {
        return false;
    }
    // Zeroing leaves every record's box pointer null until the loop fills it.
    std::memset(m_records, 0, count * sizeof(SStreamRecord));
    // The count goes up only after a record's vector exists, so on failure it covers just the
    // filled records and ReleaseRecords frees exactly those.
    for (; m_recordCount < count; ++m_recordCount)
    {
        SStreamRecord& r = m_records[m_recordCount];
        r.firstPacketPending = true;
        r.boxes = MMF_NEW(CMMFVector, MMF_TAG_WRITER_OBJECT, MMF_TAG_WRITER_OBJECT, &m_errors,
                          static_cast<uint32_t>(sizeof(SSidxBoxRecord)), nullptr, 2, 20);
        if (r.boxes == nullptr)
        {
            return Fail(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    return true;
}

// The codec check runs over all streams before any track is allocated, so an unsupported stream
// fails with no tracks built. The error code depends on the stream type, and the detail is the
// stream index.
bool CBaseMediaFragmentWriter::Open(CParamsContainer* params)
{
    const uint32_t count = m_streams.GetCount();
    if (m_mapping == nullptr || m_records == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE, 0);
    }
    // A codec that fragments cannot carry is refused here, before anything
    // is written.
    for (uint32_t s = 0; s < count; ++s)
    {
        uint32_t tfhd = 0, defaults = 0, trun = 0;
        const SStreamInfo& stream = m_streams[s];
        if (!GetFragmentTrackFlags(stream.codec, tfhd, defaults, trun))
        {
            const uint32_t code = stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO   ? MMF_ERROR_UNSUPPORTED_VIDEO
                                  : stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO ? MMF_ERROR_UNSUPPORTED_AUDIO
                                                                                    : MMF_ERROR_UNSUPPORTED_STREAM;
            return Fail(code, s);
        }
    }
    m_tracks = static_cast<CBaseMediaFragmentWriterTrack**>(
        MMF_ALLOC_REPORTING(count * static_cast<uint32_t>(sizeof(void*)), MMF_TAG_WRITER_OBJECT, &m_errors));
    if (m_tracks == nullptr)
    {
        return false;
    }
    // Each track is built for its stream, with the flags found again (the earlier loop already
    // proved they exist) and the track id from the mapping. Each stream's index is also set to its
    // position.
    for (; m_trackCount < count; ++m_trackCount)
    {
        const uint32_t s = m_trackCount;
        uint32_t tfhd = 0, defaults = 0, trun = 0;
        GetFragmentTrackFlags(m_streams[s].codec, tfhd, defaults, trun);
        m_streams[s].index = static_cast<int32_t>(s);
        m_tracks[s] = MMF_NEW(CBaseMediaFragmentWriterTrack, MMF_TAG_WRITER_OBJECT, m_streams[s],
                              m_mapping->StreamIndexToTrackId(s), tfhd, defaults, trun, m_params, m_errors);
        if (m_tracks[s] == nullptr)
        {
            // Only an allocation failure here destroys the tracks at once; a later failure in Open
            // leaves them for the destructor.
            DestroyTracks();
            return Fail(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    // Without an API instance the configured positions are skipped, but the parameter boxes below
    // are still registered.
    CMMFApi* api = MMFApiGetInstance();
    if (api != nullptr)
    {
        CCustomBoxConfigurations& configurations = *api->GetCustomBoxConfigurations();
        if (!AddCustomBoxPositions(configurations, true, m_customBoxContext, nullptr, 0))
        {
            return false;
        }
        for (uint32_t i = 0; i < m_trackCount; ++i)
        {
            if (!m_tracks[i]->AddCustomBoxPositions(configurations, true, m_customBoxContext, nullptr, 0))
            {
                return false;
            }
        }
    }
    if (!RegisterParameterCustomBoxes(params))
    {
        return false;
    }
    // Every fragment is written once, as it stays.
    SetPhase(kFragmentPhase);
    // Tracks use the same phase as the file level, so their positions of placement modes 0 and 1
    // take part as well.
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        m_tracks[i]->SetPhase(kFragmentPhase);
    }
    return true;
}

// Returns null for a stream index past the created tracks.
CBaseMediaFragmentWriterTrack* CBaseMediaFragmentWriter::GetTrack(uint32_t stream) const
{
    return stream < m_trackCount ? m_tracks[stream] : nullptr;
}

// A linear search; an unknown id halts. AddCustomBoxPosition reaches it only after the id passed
// the 1..stream-count range check.
CBaseMediaFragmentWriterTrack* CBaseMediaFragmentWriter::GetTrackByTrackId(uint32_t trackId) const
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (m_tracks[i]->GetTrackId() == trackId)
        {
            return m_tracks[i];
        }
    }
    MMF_SYS_HALT("0");
    return nullptr;
}

// ------------------------------------------------------------------ box positions

bool IsFragmentBoxPosition(const SBoxPositionSpec& spec, uint32_t streamCount)
{
    // Accepts a position only where the fragment writer writes boxes. Placement mode 2 is allowed
    // only at segment start, or as a segment start box at file level. Track-level specs need an id
    // from 1 to streamCount. For example, track id 2 with one stream is rejected.
    const bool box = spec.operation == BOX_POSITION_BOX;
    const bool openOrClose = spec.operation == BOX_POSITION_OPEN || spec.operation == BOX_POSITION_CLOSE;
    if (spec.placementMode == 2 &&
        !(spec.positionId == BOX_ID_SEGMENT_START ||
          (spec.positionId == BOX_ID_FILE_LEVEL && box && spec.boxId == BOX_ID_SEGMENT_START)))
    {
        return false;
    }
    // File level allows opening or closing a moof position or an mfhd box in it, anything at
    // segment start, and the listed boxes at file level.
    if (spec.trackId == kFileLevel)
    {
        switch (spec.positionId)
        {
        case BOX_ID_MOOF:
            return openOrClose || (box && spec.boxId == BOX_ID_MFHD);
        case BOX_ID_SEGMENT_START:
            return true;
        case BOX_ID_FILE_LEVEL:
            return box && (spec.boxId == BOX_ID_SEGMENT_START || spec.boxId == BOX_ID_MOOF || spec.boxId == 31 ||
                           spec.boxId == BOX_ID_MDAT);
        default:
            return false;
        }
    }
    // Track ids count from 1.
    if (spec.trackId == 0 || spec.trackId > streamCount || spec.placementMode == 2)
    {
        return false;
    }
    // Inside a track, a moof position accepts only that track's traf box; the other specs must be
    // traf positions.
    if (spec.positionId == BOX_ID_MOOF)
    {
        return box && spec.boxId == BOX_ID_TRAF;
    }
    return spec.positionId == BOX_ID_TRAF &&
           (openOrClose || (box && (spec.boxId == BOX_ID_TFHD || spec.boxId == BOX_ID_TFDT || spec.boxId == 35)));
}

// Uses the stream count as the upper bound for track ids.
bool CBaseMediaFragmentWriter::AcceptCustomBoxPosition(const SBoxPositionSpec& spec)
{
    return IsFragmentBoxPosition(spec, m_streams.GetCount());
}

// A rejected spec fails with its position id as detail. File-level specs go to the writer's own
// list, and the others go to the track whose id they carry.
bool CBaseMediaFragmentWriter::AddCustomBoxPosition(const SBoxPositionSpec& spec,
                                                    const SBoxPositionHandlerData& handlerData, uintptr_t value)
{
    if (!AcceptCustomBoxPosition(spec))
    {
        return Fail(MMF_ERROR_CUSTOM_BOX_PLACEMENT, spec.positionId);
    }
    if (spec.trackId == kFileLevel)
    {
        return AddBoxPosition(spec, handlerData, value, nullptr);
    }
    CBaseMediaFragmentWriterTrack* track = GetTrackByTrackId(spec.trackId);
    return track->AddBoxPosition(spec, handlerData, value, nullptr);
}

// Reads parameters 1 and 2 whose value is nonzero as pointers to a custom box configuration. It
// registers each one and marks it used. The other parameters, and a null container, are passed
// over.
bool CBaseMediaFragmentWriter::RegisterParameterCustomBoxes(CParamsContainer* params)
{
    for (uint32_t i = 0; params != nullptr && i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        if ((id != 1 && id != 2) || value == 0)
        {
            continue;
        }
        // One configured custom box, at file level (1) or in the track its
        // selection value names (2).
        const CCustomBoxConfiguration& c = *reinterpret_cast<const CCustomBoxConfiguration*>(value);
        // For id 1 the box goes to file level; for id 2 the selection value is the track id.
        const SBoxPositionSpec spec{c.positionId, id == 2 ? c.selectionValue : kFileLevel, c.placementMode,
                                    c.operation,  c.boxId, c.value, c.boxEnd};
        SBoxPositionHandlerData data{};
        // A buffer is used only when both its pointer and size are nonzero; otherwise the box is
        // filled through the content callback.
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
        if (!AddCustomBoxPosition(spec, data, c.configurationId))
        {
            return Fail(MMF_ERROR_CUSTOM_BOX_PLACEMENT, c.positionId);
        }
        params->SetUsed(i, 1);
    }
    return true;
}

// File-level positions are keyed by box id, and the others by position id. A writer is null until
// the step that fetches it has run, for example the segment type writer before
// WriteSegmentTypeBox. In that case, and for any other id, nothing is written and the result is
// false.
bool CBaseMediaFragmentWriter::HandleBoxPosition(SBoxPosition& position)
{
    const uint32_t id = position.spec.positionId != BOX_ID_FILE_LEVEL ? position.spec.positionId : position.spec.boxId;
    IO::CFileIO* writer = nullptr;
    switch (id)
    {
    case BOX_ID_MOOF:
        writer = m_moofWriter;
        break;
    case BOX_ID_SEGMENT_START:
        writer = m_stypWriter;
        break;
    case BOX_ID_MDAT:
        // boxEnd 0 targets the mdat header writer; boxEnd 1 targets the component after the
        // payload.
        MMF_STRONG_ASSERT(position.spec.boxEnd <= 1);
        writer = position.spec.boxEnd == 0
                     ? m_mdatHeaderWriter
                     : m_composer->GetComponentWriter(Component(FRAGMENT_COMPONENT_MDAT_END));
        break;
    default:
        return false;
    }
    if (writer == nullptr)
    {
        return false;
    }
    SBoxPositionWriteContext context{};
    InitBoxPositionWriteContext(context, false, writer, nullptr);
    return ProcessBoxPosition(position, context);
}

// Halts if reached; no trailer positions are answered here.
bool CBaseMediaFragmentWriter::BoxPositionBelongsToTrailer(const SBoxPosition&)
{
    MMF_SYS_HALT("0");
    return false;
}

// ------------------------------------------------------------------ segments and fragments

bool CBaseMediaFragmentWriter::BeginSegment()
{
    // The sequence number restarts, so the first fragment of every segment writes mfhd sequence
    // number 1.
    ++m_segmentCounter;
    m_sequenceNumber = 0;
    m_fragmentIndex = 0;
    m_lastFragmentSize = 0;
    m_runningOffset = 0;
    m_lastFragmentOffset = 0;
    m_times = SFragmentSegmentTimes{};
    m_segmentStartSet = false;
    for (uint32_t s = 0; s < m_recordCount; ++s)
    {
        SStreamRecord& r = m_records[s];
        // The box list is kept across the memset and only emptied; the SAP, times and segment
        // index writer are zeroed.
        CMMFVector* boxes = r.boxes;
        boxes->Clear();
        std::memset(&r, 0, sizeof(r));
        r.boxes = boxes;
        r.firstPacketPending = true;
    }
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        m_tracks[i]->BeginSegment();
    }
    return true;
}

// Uses the composer from the last BeginFragment or PrepareWriters. The box's content comes only
// from custom boxes registered at segment start, which HandleBoxPosition writes through
// m_stypWriter, so that writer must be set first.
bool CBaseMediaFragmentWriter::WriteSegmentTypeBox()
{
    const SBaseMediaFileComponentRef ref = Component(FRAGMENT_COMPONENT_SEGMENT_TYPE);
    m_stypWriter = m_composer->GetComponentWriter(ref);
    if (m_stypWriter == nullptr || !m_composer->SetComponentAccessType(ref, COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    uint32_t previous = 0;
    return NotifyBoxStart(BOX_ID_SEGMENT_START, 0) && BeginBoxPosition(BOX_ID_SEGMENT_START, &previous) &&
           EndBoxPosition(&previous) && NotifyBoxEnd(BOX_ID_SEGMENT_START, 0) && !m_stypWriter->HasError();
}

// Relies on Open having created one track per record.
bool CBaseMediaFragmentWriter::BeginFragment(CBaseMediaSegmentComposer& composer)
{
    m_composer = &composer;
    ++m_sequenceNumber;
    ++m_fragmentIndex;
    for (uint32_t s = 0; s < m_recordCount; ++s)
    {
        SStreamRecord& r = m_records[s];
        r.firstPacketPending = true;
        r.sap = SFragmentSapInfo{};
        // Segment index writers are fetched only on the first fragment after BeginSegment, which
        // nulls them; later fragments of the segment keep them.
        if (m_fragmentIndex == 1)
        {
            const uint32_t trackId = m_tracks[s]->GetTrackId();
            r.sidxWriter = composer.GetComponentWriter(Component(FRAGMENT_COMPONENT_SIDX, trackId));
            if (r.sidxWriter == nullptr)
            {
                return false;
            }
        }
    }
    // The file-level and track box position state is reset, so the new fragment starts its
    // positions afresh.
    Reset();
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        m_tracks[i]->Reset();
        if (!m_tracks[i]->BeginFragment(composer))
        {
            return false;
        }
    }
    return true;
}

// Gives the composer to the writer and its tracks without the counter changes and resets of
// BeginFragment.
bool CBaseMediaFragmentWriter::PrepareWriters(CBaseMediaSegmentComposer& composer)
{
    m_composer = &composer;
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (!m_tracks[i]->PrepareWriters(composer))
        {
            return false;
        }
    }
    return true;
}

// Writes an mdat header with a zero size and remembers where it starts. headerSize is the byte
// distance to the current position; for example, a start at 100 and an end at 108 gives 8.
bool CBaseMediaFragmentWriter::BeginMdat(uint64_t& headerSize)
{
    const SBaseMediaFileComponentRef ref = Component(FRAGMENT_COMPONENT_MDAT_HEADER);
    m_mdatHeaderWriter = m_composer->GetComponentWriter(ref);
    if (m_mdatHeaderWriter == nullptr || !m_composer->SetComponentAccessType(ref, COMPONENT_ACCESS_READ_WRITE) ||
        !NotifyBoxStart(BOX_ID_MDAT, 0) || !WriteBoxHeader(*m_mdatHeaderWriter, "mdat", 0, &m_mdatStart))
    {
        return false;
    }
    uint64_t end = 0;
    if (!m_mdatHeaderWriter->GetPosition(end))
    {
        return false;
    }
    headerSize = end - m_mdatStart;
    return true;
}

// Needs BeginMdat first for m_mdatStart and the header writer. The end component is made
// read-write so that mdat end positions can write there.
bool CBaseMediaFragmentWriter::FinalizeMdat(uint64_t mdatSize)
{
    // A fragment's 'mdat' is never a large box.
    if (mdatSize > 0xFFFFFFFFull - 8)
    {
        return Fail(MMF_ERROR_REFERENCED_SIZE, 0);
    }
    const SBaseMediaFileComponentRef end = Component(FRAGMENT_COMPONENT_MDAT_END);
    if (m_composer->GetComponentWriter(end) == nullptr ||
        !m_composer->SetComponentAccessType(end, COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    IO::CFileIO& io = *m_mdatHeaderWriter;
    uint64_t back = 0;
    // Seeks back to the header, writes the payload size plus 8 (for example, 1000 becomes 1008),
    // and returns to where it was.
    return io.GetPosition(back) && io.SetPosition(m_mdatStart) &&
           io.WriteUInt32BE(static_cast<uint32_t>(mdatSize + 8)) && io.SetPosition(back) &&
           NotifyBoxEnd(BOX_ID_MDAT, 0);
}

// Writes moof with mfhd carrying the fragment's sequence number, then each track's traf in stream
// order.
bool CBaseMediaFragmentWriter::WriteMoof()
{
    const SBaseMediaFileComponentRef ref = Component(FRAGMENT_COMPONENT_MOOF);
    m_moofWriter = m_composer->GetComponentWriter(ref);
    if (m_moofWriter == nullptr || !m_composer->SetComponentAccessType(ref, COMPONENT_ACCESS_READ_WRITE))
    {
        return false;
    }
    IO::CFileIO& io = *m_moofWriter;
    uint64_t moof = 0;
    uint32_t previous = 0;
    bool ok = NotifyBoxStart(BOX_ID_MOOF, 0) && WriteBoxHeader(io, "moof", 0, &moof) &&
              BeginBoxPosition(BOX_ID_MOOF, &previous) && NotifyBoxStart(BOX_ID_MFHD, 0) &&
              WriteBoxHeader(io, "mfhd", 16, nullptr, 0, 0) && io.WriteUInt32BE(m_sequenceNumber) &&
              NotifyBoxEnd(BOX_ID_MFHD, 0);
    for (uint32_t i = 0; ok && i < m_trackCount; ++i)
    {
        ok = m_tracks[i]->WriteTraf(io);
    }
    // Positions are closed before the size patch, so custom boxes at moof close count in moof's
    // size.
    return ok && EndBoxPosition(&previous) && PatchBoxSize(io, moof) && NotifyBoxEnd(BOX_ID_MOOF, 0) &&
           !io.HasError();
}

// Gives the same base to every track and stops at the first failure.
bool CBaseMediaFragmentWriter::AddDataOffsetBase(uint64_t base)
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (!m_tracks[i]->AddDataOffsetBase(base))
        {
            return false;
        }
    }
    return true;
}

bool CBaseMediaFragmentWriter::FlushRuns()
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (!m_tracks[i]->FlushRun())
        {
            return false;
        }
    }
    return true;
}

// Every track gets the same decode time.
void CBaseMediaFragmentWriter::SetBaseDecodeTime(uint64_t time)
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        m_tracks[i]->SetBaseDecodeTime(time);
    }
}

// ------------------------------------------------------------------ packets

bool CBaseMediaFragmentWriter::AddPacket(const SBaseMediaFragmentPacket& packet)
{
    // One SAP is kept per stream and fragment: the first key frame for video, or the first packet
    // for other streams. startsWithSap holds only when that packet opens the fragment. For
    // example, video pts 0 (not a key frame) then 40 (key) gives SAP time 40 and startsWithSap
    // false.
    const uint32_t s = packet.streamIndex;
    if (s >= m_trackCount)
    {
        return Fail(MMF_ERROR_BAD_STREAM_INDEX, s);
    }
    SStreamRecord& r = m_records[s];
    const bool key = (packet.flags & MMF_PACKET_FLAG_KEY_FRAME) != 0;
    if (!r.sap.present && (key || m_streams[s].streamType != MMF_LIB_STREAM_TYPE_VIDEO))
    {
        r.sap.present = true;
        r.sap.startsWithSap = r.firstPacketPending;
        r.sap.time = packet.pts;
    }
    // firstDts is the fragment's first DTS, while startTime tracks the smallest PTS seen so far.
    if (r.firstPacketPending)
    {
        r.firstDts = packet.dts;
        r.startTime = packet.pts;
        r.firstPacketPending = false;
    }
    else if (packet.pts < r.startTime)
    {
        r.startTime = packet.pts;
    }
    return m_tracks[s]->AddPacket(packet);
}

bool CBaseMediaFragmentWriter::GetSampleCount(uint32_t stream, uint64_t& count)
{
    if (stream >= m_trackCount)
    {
        return Fail(MMF_ERROR_BAD_STREAM_INDEX, stream);
    }
    // The count comes from the track's run totals.
    count = m_tracks[stream]->Trun().GetTotalSamples();
    return true;
}

// Accepted only with exactly one stream, whose maximum PTS is set to this DTS.
bool CBaseMediaFragmentWriter::SetMaximumDts(uint64_t dts)
{
    if (m_streams.GetCount() != 1)
    {
        return Fail(MMF_ERROR_SEGMENT_RECORD, 0);
    }
    m_params.SetMaxPts(0, dts);
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

/*
 * Extends the base media writer and its tracks with specification plug-ins chosen by a mask:
 * QuickTime, MP4, AVC and HEVC, always created in that order. The file-level writers are built in
 * SetTrackIdMapping, and the per-track writers in InitializeForNewFile. Calls with a handled flag
 * go to the plug-ins in turn, and the first that fails or handles the call decides the result;
 * otherwise the base writer runs. Hooks without a flag run every plug-in and stop at the first
 * failure. For an AVC track that has a NAL converter, WriteSample turns each packet into
 * length-prefixed form and collects parameter sets from the first sample.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// A packet whose NAL units cannot be turned into length-prefixed form.
constexpr uint32_t kErrorPacketFormat = MMF_ERROR_BOX_MALFORMED;
// The file parameter that every plug-in is offered.
constexpr uint32_t kParamForSpecWriters = 6;

} // namespace

// ------------------------------------------------------------------ track

CBaseMediaWriterFormatObjectTrack::CBaseMediaWriterFormatObjectTrack(
    uint32_t specMask, bool fragmented, SStreamInfo& stream, uint32_t trackId, uint32_t movieTimeScale,
    const SBaseMediaTrackTiming& timing, CBaseMediaParams& params, CAllocator& allocator, CErrorReporting& errors)
    : CBaseMediaWriterTrack(fragmented, stream, trackId, movieTimeScale, timing, params, allocator, errors),
      m_specMask(specMask), m_specTracks(), m_specTrackCount(0), m_movTrack(nullptr), m_avcTrack(nullptr), m_hevcTrack(nullptr), m_mp4Track(nullptr),
      m_converter(nullptr),
      m_movieWriter(nullptr)
{
}

// m_movTrack, m_avcTrack and the others point at entries of m_specTracks, so only the array is
// freed, plus the converter, which has no entry in it.
CBaseMediaWriterFormatObjectTrack::~CBaseMediaWriterFormatObjectTrack()
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        MMF_DELETE(m_specTracks[i]);
    }
    MMF_DELETE(m_converter);
}

// The plug-ins are built only after the base track is ready; if the base fails, none are created.
bool CBaseMediaWriterFormatObjectTrack::InitializeForNewFile()
{
    return CBaseMediaWriterTrack::InitializeForNewFile() && InitializeSpecTracks();
}

bool CBaseMediaWriterFormatObjectTrack::InitializeSpecTracks()
{
    // The plug-ins of the mask, in mask order; each acts only on its own
    // codec's tracks.
    if ((m_specMask & SPEC_MASK_QUICKTIME) != 0)
    {
        m_movTrack = MMF_NEW(CMovBoxesWriterTrack, MMF_TAG_WRITER_OBJECT, this, this, &m_stream, &m_errors, false);
        if (m_movTrack == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
        // The plug-in is stored before Initialize runs, so the destructor frees it even when
        // initialisation fails.
        m_specTracks[m_specTrackCount++] = m_movTrack;
        if (!m_movTrack->Initialize(GetVisualSampleEntry(), GetAudioSampleEntry()))
        {
            return false;
        }
    }
    if ((m_specMask & SPEC_MASK_MP4) != 0)
    {
        m_mp4Track = MMF_NEW(CMp4BoxesWriterTrack, MMF_TAG_WRITER_OBJECT, this, this, &m_stream, &m_errors,
                             GetAudioSampleEntry());
        if (m_mp4Track == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
        m_specTracks[m_specTrackCount++] = m_mp4Track;
        if (!m_mp4Track->Initialize())
        {
            return false;
        }
    }
    if ((m_specMask & SPEC_MASK_AVC) != 0)
    {
        m_avcTrack = MMF_NEW(CAvcBoxesWriterTrack, MMF_TAG_WRITER_OBJECT, this, this, &m_stream, &m_errors,
                             GetVisualSampleEntry());
        // The converter exists only under the AVC mask. Its presence, together with the AVC
        // plug-in taking the track, is what later switches on packet conversion in WriteSample.
        m_converter = MMF_NEW(CNalStreamFormatConverter, MMF_TAG_WRITER_OBJECT, m_errors);
        if (m_avcTrack == nullptr || m_converter == nullptr)
        {
            // If only the converter was allocated, it stays in m_converter and the destructor
            // frees it.
            MMF_DELETE(m_avcTrack);
            m_avcTrack = nullptr;
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
        m_specTracks[m_specTrackCount++] = m_avcTrack;
        if (!m_avcTrack->Initialize())
        {
            return false;
        }
    }
    if ((m_specMask & SPEC_MASK_HEVC) != 0)
    {
        m_hevcTrack = MMF_NEW(CHevcBoxesWriterTrack, MMF_TAG_WRITER_OBJECT, this, this, &m_stream, &m_errors,
                              GetVisualSampleEntry());
        if (m_hevcTrack == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
        m_specTracks[m_specTrackCount++] = m_hevcTrack;
        if (!m_hevcTrack->Initialize())
        {
            return false;
        }
    }
    return true;
}

// Every plug-in gets a turn at the entry, and the first failure stops the rest.
bool CBaseMediaWriterFormatObjectTrack::LoadSpecSampleEntryBoxes(CBaseMediaStoredTrack& stored,
                                                                 const CStoredBoxPath& entry)
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        if (!m_specTracks[i]->LoadSampleEntryBoxes(stored, entry))
        {
            return false;
        }
    }
    return true;
}

// Visual and audio entries share the same loop; each plug-in decides which kind concerns it.
bool CBaseMediaWriterFormatObjectTrack::LoadVisualSampleEntryExtensions(CBaseMediaStoredTrack& stored,
                                                                        const CStoredBoxPath& entry)
{
    return LoadSpecSampleEntryBoxes(stored, entry);
}

bool CBaseMediaWriterFormatObjectTrack::LoadAudioSampleEntryExtensions(CBaseMediaStoredTrack& stored,
                                                                       const CStoredBoxPath& entry)
{
    return LoadSpecSampleEntryBoxes(stored, entry);
}

// A text stream whose track QuickTime handles gets the QuickTime media header; every other stream
// gets the base one.
bool CBaseMediaWriterFormatObjectTrack::LoadMediaHeader(CBaseMediaStoredTrack& stored)
{
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_TEXT && MovHandles())
    {
        return m_movTrack->LoadMediaHeader(stored);
    }
    return CBaseMediaWriterTrack::LoadMediaHeader(stored);
}

bool CBaseMediaWriterFormatObjectTrack::LoadMinfBeforeDinfBoxes(CBaseMediaStoredTrack& stored)
{
    // When QuickTime does not handle the track there are no extra boxes to load, and the call
    // succeeds.
    return !MovHandles() || m_movTrack->LoadMinfBoxes(stored);
}

bool CBaseMediaWriterFormatObjectTrack::LoadSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_TEXT && MovHandles())
    {
        return m_movTrack->LoadSampleEntry(stored, entry);
    }
    return CBaseMediaWriterTrack::LoadSampleEntry(stored, entry);
}

// The movie component writer is looked up once, on the first WriteTrak that finds a composer, and
// is kept for later calls.
bool CBaseMediaWriterFormatObjectTrack::WriteTrak()
{
    if (m_movieWriter == nullptr && m_composer != nullptr)
    {
        m_movieWriter = m_composer->GetComponentWriter(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_MOVIE));
    }
    return CBaseMediaWriterTrack::WriteTrak();
}

// The flag is reset before each plug-in so that an earlier one's value cannot carry over. If no
// plug-in handles the field, the base writer applies it.
bool CBaseMediaWriterFormatObjectTrack::SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool& handled)
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        handled = false;
        const bool result = m_specTracks[i]->SetBoxFieldValue(field, value, &handled);
        if (!result || handled)
        {
            return result;
        }
    }
    return CBaseMediaWriterTrack::SetBoxFieldValue(field, value, handled);
}

// Without a converter (no AVC in the mask) the parameter is accepted and handled is left as it
// was.
bool CBaseMediaWriterFormatObjectTrack::SetParameter(uint32_t id, uint32_t value, bool* handled)
{
    return m_converter == nullptr || m_converter->SetParam(id, value, handled);
}

// Each plug-in sees the parameter, and its handled flag is ignored; only a failure stops the loop.
bool CBaseMediaWriterFormatObjectTrack::SetSpecTrackParameter(uint32_t type, const SMMFValue& value)
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        bool handled = false;
        if (!m_specTracks[i]->SetTrackParameter(type, value, &handled)) return false;
    }
    return true;
}

bool CBaseMediaWriterFormatObjectTrack::WriteVisualSampleEntryExtensions()
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        if (!m_specTracks[i]->WriteVisualSampleEntryBoxes(*m_io)) return false;
    }
    return true;
}

bool CBaseMediaWriterFormatObjectTrack::WriteAudioSampleEntryExtensions()
{
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        if (!m_specTracks[i]->WriteAudioSampleEntryBoxes(*m_io)) return false;
    }
    return true;
}

bool CBaseMediaWriterFormatObjectTrack::WriteMediaHeader()
{
    if (MovHandles() && m_movTrack->IsTextTrack())
    {
        return m_movTrack->WriteGmhd(*m_io);
    }
    return CBaseMediaWriterTrack::WriteMediaHeader();
}

// The QuickTime data handler is written whenever the QuickTime plug-in exists, not only when
// MovHandles() holds.
bool CBaseMediaWriterFormatObjectTrack::WriteMinfBeforeDinfBoxes()
{
    return m_movTrack == nullptr || m_movTrack->WriteDataHandler(*m_io);
}

bool CBaseMediaWriterFormatObjectTrack::WriteDref()
{
    return MovHandles() ? m_movTrack->WriteDref(*m_io) : CBaseMediaWriterTrack::WriteDref();
}

bool CBaseMediaWriterFormatObjectTrack::WriteSampleEntry()
{
    if (MovHandles() && m_movTrack->IsTextTrack())
    {
        return m_movTrack->WriteTextSampleEntry(*m_io);
    }
    return CBaseMediaWriterTrack::WriteSampleEntry();
}

// The QuickTime plug-in is asked first, and when it handles the capability its value stands.
// Otherwise the base answers.
bool CBaseMediaWriterFormatObjectTrack::GetCaps(uint32_t kind, uint64_t& value, bool& handled)
{
    if (m_movTrack != nullptr)
    {
        handled = false;
        if (!m_movTrack->GetCaps(kind, value, handled) || handled)
        {
            return true;
        }
    }
    return CBaseMediaWriterTrack::GetCaps(kind, value, handled);
}

// Sums what each plug-in adds to the sample entry; with no plug-ins the sum is 0.
uint64_t CBaseMediaWriterFormatObjectTrack::EstimateSampleEntryExtensionsSize()
{
    uint64_t size = 0;
    for (uint32_t i = 0; i < m_specTrackCount; ++i)
    {
        size += m_specTracks[i]->GetSampleEntryBoxesSize();
    }
    return size;
}

// ------------------------------------------------------------------ writer

CBaseMediaWriterFormatObject::CBaseMediaWriterFormatObject(uint32_t specMask, bool fragmented, CStreamsInfo& streams,
                                                           SMMFApiStreamsInfo* plainStreams, CAllocator& allocator,
                                                           void* customBoxContext, CBaseMediaParams& params,
                                                           CErrorReporting& errors)
    : CBaseMediaWriter(fragmented, streams, plainStreams, allocator, customBoxContext, params, errors),
      m_specMask(specMask), m_specWriters(), m_specCount(0), m_movWriter(nullptr)
{
}

CBaseMediaWriterFormatObject::~CBaseMediaWriterFormatObject()
{
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        MMF_DELETE(m_specWriters[i]);
    }
}

// The plug-in writers are created only on the first call; later calls keep the existing set. The
// kinds array fixes their order whatever the bit values of the mask.
bool CBaseMediaWriterFormatObject::SetTrackIdMapping(CBaseMediaTrackIdMapping* mapping)
{
    if (!CBaseMediaWriter::SetTrackIdMapping(mapping))
    {
        return false;
    }
    if (m_specCount != 0)
    {
        return true;
    }
    const uint32_t kinds[] = {SPEC_MASK_QUICKTIME, SPEC_MASK_MP4, SPEC_MASK_AVC, SPEC_MASK_HEVC};
    for (uint32_t kind : kinds)
    {
        if ((m_specMask & kind) == 0)
        {
            continue;
        }
        CSingleSpecBoxesWriter* spec = nullptr;
        switch (kind)
        {
        case SPEC_MASK_QUICKTIME:
            m_movWriter = MMF_NEW(CMovBoxesWriter, MMF_TAG_WRITER_OBJECT, this, nullptr, this, &m_errors);
            spec = m_movWriter;
            break;
        case SPEC_MASK_MP4:
            spec = MMF_NEW(CMp4BoxesWriter, MMF_TAG_WRITER_OBJECT, this, nullptr, this, &m_errors);
            break;
        case SPEC_MASK_AVC:
            spec = MMF_NEW(CAvcBoxesWriter, MMF_TAG_WRITER_OBJECT, this, nullptr, this, &m_errors);
            break;
        // Only the four kinds in the array reach the switch, so the default branch is HEVC.
        default:
            spec = MMF_NEW(CHevcBoxesWriter, MMF_TAG_WRITER_OBJECT, this, nullptr, this, &m_errors);
            break;
        }
        if (spec == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
        m_specWriters[m_specCount++] = spec;
    }
    return true;
}

// Each stream must be claimed by some plug-in, and the search stops at the first claim. Example:
// an audio stream that none claims fails with MMF_ERROR_UNSUPPORTED_AUDIO, detail its index s.
bool CBaseMediaWriterFormatObject::OnInitialize()
{
    for (uint32_t s = 0; s < StreamCount(); ++s)
    {
        const SStreamInfo& stream = m_streams[s];
        bool claimed = false;
        for (uint32_t i = 0; i < m_specCount && !claimed; ++i)
        {
            if (!m_specWriters[i]->SupportsStream(stream, &claimed))
            {
                return false;
            }
        }
        if (!claimed)
        {
            const uint32_t code = stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO   ? MMF_ERROR_UNSUPPORTED_VIDEO
                                  : stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO ? MMF_ERROR_UNSUPPORTED_AUDIO
                                                                                   : MMF_ERROR_UNSUPPORTED_STREAM;
            m_errors.SetError(code, s);
            return false;
        }
    }
    return true;
}

// The track id comes from the mapping, so SetTrackIdMapping must have run first. The time scale is
// the stream's own from the parameters.
CBaseMediaWriterTrack* CBaseMediaWriterFormatObject::CreateTrack(uint32_t stream)
{
    const SBaseMediaTrackTiming timing{m_params.GetTrackTimeScale(stream), stream, false};
    CBaseMediaWriterTrack* track = MMF_NEW(CBaseMediaWriterFormatObjectTrack, MMF_TAG_WRITER_OBJECT, m_specMask,
                                           m_fragmented, m_streams[stream],
                                           m_trackIdMapping->StreamIndexToTrackId(stream), m_movieTimeScale, timing,
                                           m_params, m_allocator, m_errors);
    // The failure is reported, and null is returned to the caller.
    if (track == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    return track;
}

bool CBaseMediaWriterFormatObject::FileStartPending()
{
    // True when every plug-in wants the file start held (none: true); the
    // plug-ins that exist never do.
    return m_specCount == 0;
}

bool CBaseMediaWriterFormatObject::EndFileStart()
{
    // The QuickTime preview follows the file-start boxes.
    if (m_movWriter != nullptr && m_headerWriter != nullptr && !m_movWriter->WritePreview(*m_headerWriter))
    {
        return false;
    }
    return CBaseMediaWriter::EndFileStart();
}

bool CBaseMediaWriterFormatObject::WriteSample(SBaseMediaPacketInfo& sample)
{
    CBaseMediaWriterTrack* base = TrackOfStream(sample.streamIndex);
    if (base == nullptr)
    {
        return false;
    }
    auto* track = static_cast<CBaseMediaWriterFormatObjectTrack*>(base);
    CNalStreamFormatConverter* converter = track->GetNalConverter();
    CAvcBoxesWriterTrack* avc = track->GetAvcTrack();
    // Conversion happens only when the track has a converter and the AVC plug-in took the track.
    const bool convert = converter != nullptr && avc != nullptr && avc->HandlesTrack();
    if (convert)
    {
        // The count of written samples decides whether parameter sets are collected: only the very
        // first sample (count 0) gets a `found` record.
        uint64_t written = 0;
        if (!track->GetSampleCount(written))
        {
            return false;
        }
        SParameterSets found{};
        // A packet that cannot be converted is reported as malformed, with the stream index as
        // detail.
        if (!converter->ConvertToLengthPrefixed(sample, written == 0 ? &found : nullptr))
        {
            m_errors.SetError(kErrorPacketFormat, sample.streamIndex);
            return false;
        }
        // In-band sets replace the kept ones only when the description did
        // not fix them.
        if (found.sps != nullptr && found.spsLength != 0 && !avc->AddSPSFromNalUnit(found.sps, found.spsLength))
        {
            return false;
        }
        if (found.pps != nullptr && found.ppsLength != 0 && !avc->AddPPSFromNalUnit(found.pps, found.ppsLength))
        {
            return false;
        }
        if (found.sps != nullptr || found.pps != nullptr)
        {
            // 'avcC' may have grown: the movie box estimate is computed anew.
            ResetMoovSize();
        }
    }
    // The converter is told of the packet only after the base writer has stored it.
    if (!CBaseMediaWriter::WriteSample(sample))
    {
        return false;
    }
    return !convert || converter->OnPacketWritten();
}

// Every plug-in runs its pre-movie hook, then the QuickTime preview date is patched with the
// modification time, and then the base finalises.
bool CBaseMediaWriterFormatObject::PostFinalize()
{
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        if (!m_specWriters[i]->BeforeMovieWritten()) return false;
    }
    if (m_movWriter != nullptr && m_headerWriter != nullptr &&
        !m_movWriter->PatchPreviewDate(*m_headerWriter, m_modificationTime))
    {
        return false;
    }
    return CBaseMediaWriter::PostFinalize();
}

// Follows the first-to-handle pattern. A negative stream converts to a large unsigned value, for
// example -1 to 0xFFFFFFFF.
bool CBaseMediaWriterFormatObject::ApplyBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value,
                                                      bool& handled)
{
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        handled = false;
        const bool result = m_specWriters[i]->SetBoxFieldValue(static_cast<uint32_t>(stream), field, value, &handled);
        if (!result || handled)
        {
            return result;
        }
    }
    return CBaseMediaWriter::ApplyBoxFieldValue(stream, field, value, handled);
}

bool CBaseMediaWriterFormatObject::IsTrackLevelCustomBoxPosition(const SBoxPositionSpec& spec)
{
    // 0xFFFFFFFF passes this check; any other id above StreamCount is refused. Example: with 2
    // streams, trackId 3 is not a track-level position.
    if (spec.trackId != 0xFFFFFFFF && spec.trackId > StreamCount())
    {
        return false;
    }
    if (CBaseMediaWriter::IsTrackLevelCustomBoxPosition(spec))
    {
        return true;
    }
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        if (m_specWriters[i]->AcceptsBoxPosition(spec)) return true;
    }
    return false;
}

bool CBaseMediaWriterFormatObject::SetParameter(uint32_t id, uintptr_t value, bool* handled)
{
    if (id == kParamForSpecWriters)
    {
        SMMFValue v{};
        v.type = MMF_VALUE_RECORD;
        v.value.record = reinterpret_cast<const void*>(value);
        // Every plug-in sees it; the plug-ins that do not take it must not
        // hide the one that did.
        bool taken = false;
        for (uint32_t i = 0; i < m_specCount; ++i)
        {
            bool mine = false;
            if (!m_specWriters[i]->SetFileParameter(id, v, &mine)) return false;
            taken = taken || mine;
        }
        if (handled != nullptr) *handled = taken;
        return true;
    }
    // The length-prefixed setting goes to every track's converter, and it is reported as handled
    // even when no track has a converter.
    if (id == MMF_PARAM_LENGTH_PREFIXED)
    {
        for (uint32_t i = 0; i < GetTrackCount(); ++i)
        {
            auto* track = static_cast<CBaseMediaWriterFormatObjectTrack*>((*m_tracks)[i]);
            if (!track->SetParameter(id, static_cast<uint32_t>(value), handled)) return false;
        }
        if (handled != nullptr) *handled = true;
        return true;
    }
    // Any other id is not handled here.
    if (handled != nullptr) *handled = false;
    return true;
}

// The plug-ins answer first, and the first that fails or handles decides. Otherwise the base
// writer answers.
bool CBaseMediaWriterFormatObject::GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled)
{
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        handled = false;
        const bool result = m_specWriters[i]->GetCaps(cap, stream, value, handled);
        if (!result || handled)
        {
            return result;
        }
    }
    return CBaseMediaWriter::GetCaps(cap, stream, value, handled);
}

// Every track passes the value to all of its plug-ins, and the first failure stops the loop.
bool CBaseMediaWriterFormatObject::SetSpecTrackParameter(uint32_t type, const SMMFValue& value)
{
    for (uint32_t i = 0; i < GetTrackCount(); ++i)
    {
        auto* track = static_cast<CBaseMediaWriterFormatObjectTrack*>((*m_tracks)[i]);
        if (!track->SetSpecTrackParameter(type, value)) return false;
    }
    return true;
}

// The value is wrapped as a word, and the first plug-in that fails or handles it decides. If none
// takes it, handled ends false.
bool CBaseMediaWriterFormatObject::SetFileParameter(uint32_t id, uintptr_t value, bool* handled)
{
    SMMFValue v{};
    v.type = MMF_VALUE_WORD;
    v.value.word = value;
    for (uint32_t i = 0; i < m_specCount; ++i)
    {
        *handled = false;
        const bool result = m_specWriters[i]->SetFileParameter(id, v, handled);
        if (!result || *handled)
        {
            return result;
        }
    }
    *handled = false;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

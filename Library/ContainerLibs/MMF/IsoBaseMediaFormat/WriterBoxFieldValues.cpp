// Box field values and custom boxes of the file-level writer: which of them
// concern the file level and which a track, where a file-level custom box is
// written, and the per-stream summary handed to the custom boxes at the end.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldValues.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// The one placement mode every position check here accepts; positions in any other mode are
// refused.
constexpr uint32_t kPlacedByWriter = 2;
// Track id meaning the file itself, both in position specs and from the selection callback.
constexpr uint32_t kFileLevel = 0xFFFFFFFF;

uint32_t BoxOfField(uint32_t field)
{
    // Bits 8 to 15 name the box: 516 (0x204) gives 2, 1282 (0x502) gives 5, and the three mvhd
    // fields give 1.
    return (field >> 8) & 0xFF;
}

} // namespace

// ------------------------------------------------------------------ box field values

bool CBaseMediaWriter::SetParam(int32_t, uint32_t field, const SMMFValue& value, bool& handled)
{
    // The stream is ignored here. A field not listed below comes back with handled false and true.
    handled = true;
    switch (field)
    {
    case BOX_FIELD_MVHD_RATE:
        // Each case checks the value's type first, with m_errors handed to the check, and refuses
        // the value on a mismatch.
        if (!CBasicMMFValue::CheckMMFValueHasTheType(field, value, MMF_VALUE_INT32, m_errors)) return false;
        m_rate = value.value.i32;
        return true;
    case BOX_FIELD_MVHD_MATRIX:
        if (!CBasicMMFValue::CheckMMFValueHasTheType(field, value, MMF_VALUE_RECORD, m_errors))
        {
            return false;
        }
        if (value.value.record == nullptr)
        {
            // A matrix record that is not there is refused like one of the wrong type.
            m_errors.SetError(MMF_ERROR_VALUE_TYPE + MMF_VALUE_RECORD, field);
            return false;
        }
        // Copies exactly sizeof(m_matrix) bytes from the record, so the caller's record must be at
        // least that long.
        std::memcpy(m_matrix, value.value.record, sizeof(m_matrix));
        return true;
    case BOX_FIELD_MVHD_VOLUME:
        if (!CBasicMMFValue::CheckMMFValueHasTheType(field, value, MMF_VALUE_INT16, m_errors)) return false;
        m_volume = value.value.i16;
        return true;
    default:
        handled = false;
        return true;
    }
}

bool CBaseMediaWriter::ApplyBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value, bool& handled)
{
    handled = true;
    const uint32_t box = BoxOfField(field);
    // Box 1 is file-level and takes only stream -1; boxes 2 to 5 go to the stream's track; any
    // other box is left unhandled, with true.
    if (box == 1)
    {
        if (stream != -1)
        {
            m_errors.SetError(MMF_ERROR_FIELD_STREAM, field);
            return false;
        }
        return SetParam(stream, field, value, handled);
    }
    if (box >= 2 && box <= 5)
    {
        CBaseMediaWriterTrack* track = stream >= 0 ? TrackOfStream(static_cast<uint32_t>(stream)) : nullptr;
        // A non-negative stream without a track fails with no error recorded here; only a negative
        // stream records the bad-index error.
        if (track == nullptr)
        {
            if (stream < 0)
            {
                m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
            }
            return false;
        }
        return track->SetBoxFieldValue(field, value, handled);
    }
    handled = false;
    return true;
}

bool CBaseMediaWriter::ApplyBoxFieldValues(int32_t stream)
{
    CMMFApi* api = MMFApiGetInstance();
    // With no API instance or no values there is nothing to apply, and that counts as success; the
    // callback is required only once a value exists.
    if (api == nullptr)
    {
        return true;
    }
    CBoxFieldsValuesConfigurations& configuration = *api->GetBoxFieldsValues();
    MMFPosition position = nullptr;
    if (!configuration.GetFirstFieldValue(position))
    {
        return true;
    }
    BoxFieldsTrackSelectCallback select = configuration.GetTrackSelectCallback();
    if (select == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NO_SELECTION_CALLBACK, 0);
        return false;
    }
    const CBoxFieldValue* value = nullptr;
    while (configuration.GetNextFieldValue(position, value))
    {
        // The callback names the track a value is for (all bits set: the file).
        uint32_t trackId = kFileLevel;
        // A value the callback does not select (any answer other than 1) is passed over, as is a
        // track id that maps outside the streams.
        if (select(m_plainStreams, value->trackKey, &trackId) != 1)
        {
            continue;
        }
        int32_t target = -1;
        if (trackId != kFileLevel)
        {
            target = static_cast<int32_t>(m_trackIdMapping->TrackIdToStreamIndex(trackId));
            if (target < 0 || static_cast<uint32_t>(target) >= StreamCount())
            {
                continue;
            }
        }
        // Stream -1 applies every selected value, file-level and track alike; a stream index
        // applies only that stream's values and skips file-level ones.
        if (stream != -1 && target != stream)
        {
            continue;
        }
        bool handled = false;
        // The first refused value stops the pass; an unhandled field is simply passed over.
        if (!ApplyBoxFieldValue(target, value->field, value->value, handled))
        {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ custom box positions

bool CBaseMediaWriter::IsFileLevelCustomBoxPosition(const SBoxPositionSpec& spec)
{
    if (spec.placementMode != kPlacedByWriter || spec.trackId != kFileLevel)
    {
        return false;
    }
    // Positions at mdat and file start take any operation. At moov, a BOX operation is accepted
    // only for mvhd. At the file level, only a BOX operation naming file start, mdat or moov is
    // accepted.
    switch (spec.positionId)
    {
    case BOX_ID_MDAT:
    case BOX_ID_FILE_START:
        return true;
    case BOX_ID_MOOV:
        return spec.operation != BOX_POSITION_BOX || spec.boxId == BOX_ID_MVHD;
    case BOX_ID_FILE_LEVEL:
        return spec.operation == BOX_POSITION_BOX &&
               (spec.boxId == BOX_ID_FILE_START || spec.boxId == BOX_ID_MDAT || spec.boxId == BOX_ID_MOOV);
    default:
        return false;
    }
}

bool CBaseMediaWriter::IsTrackLevelCustomBoxPosition(const SBoxPositionSpec& spec)
{
    // The track id is compared with the stream count, so the file-level id, with all bits set,
    // never passes; the rest of the test is IsTrackBoxPosition.
    if (spec.placementMode != kPlacedByWriter || spec.trackId >= StreamCount())
    {
        return false;
    }
    return IsTrackBoxPosition(spec);
}

bool CBaseMediaWriter::AcceptCustomBoxPosition(const SBoxPositionSpec& spec)
{
    return IsFileLevelCustomBoxPosition(spec) || IsTrackLevelCustomBoxPosition(spec);
}

bool CBaseMediaWriter::AddCustomBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& handlerData,
                                            uintptr_t value)
{
    // Runs on every call, even when the spec is refused and nothing is added.
    ResetMoovSize();
    if (IsFileLevelCustomBoxPosition(spec))
    {
        return AddBoxPosition(spec, handlerData, value, nullptr);
    }
    if (IsTrackLevelCustomBoxPosition(spec))
    {
        CBaseMediaWriterTrack* track = m_tracks != nullptr ? m_tracks->GetTrackByTrackId(spec.trackId) : nullptr;
        // A missing track list, or a track id that no track has, refuses the position.
        return track != nullptr && track->AddBoxPosition(spec, handlerData, value, nullptr);
    }
    return false;
}

bool CBaseMediaWriter::BoxPositionBelongsToTrailer(const SBoxPosition& position)
{
    const SBoxPositionSpec& spec = position.spec;
    if (spec.placementMode != kPlacedByWriter)
    {
        return false;
    }
    // In the trailer: any moov position, the close of mdat, and at the file level the moov box or
    // mdat with boxEnd 1.
    switch (spec.positionId)
    {
    case BOX_ID_MOOV:
        return true;
    case BOX_ID_MDAT:
        return spec.operation == BOX_POSITION_CLOSE;
    case BOX_ID_FILE_LEVEL:
        return spec.boxId == BOX_ID_MOOV || (spec.boxId == BOX_ID_MDAT && spec.boxEnd == 1);
    default:
        return false;
    }
}

bool CBaseMediaWriter::HandleBoxPosition(SBoxPosition& position)
{
    // A file-level position is routed by the box it names, any other by its own id; for example, a
    // file-level position naming mdat writes through the mdat writer.
    const uint32_t id = position.spec.positionId != BOX_ID_FILE_LEVEL ? position.spec.positionId : position.spec.boxId;
    IO::CFileIO* writer = nullptr;
    switch (id)
    {
    case BOX_ID_MOOV:
        writer = m_moovWriter;
        break;
    case BOX_ID_MDAT:
        writer = m_mdatWriter;
        break;
    case BOX_ID_FILE_START:
        // The file-start writer is fetched from the composer once and made read-write. If either
        // step fails it is cleared, so a later call tries again.
        if (m_headerWriter == nullptr && m_composer != nullptr)
        {
            const SBaseMediaFileComponentRef start(BASE_MEDIA_FILE_COMPONENT_FILE_START);
            m_headerWriter = m_composer->GetComponentWriter(start);
            if (m_headerWriter == nullptr ||
                !m_composer->SetComponentAccessType(start, COMPONENT_ACCESS_READ_WRITE))
            {
                m_headerWriter = nullptr;
                return false;
            }
        }
        writer = m_headerWriter;
        break;
    default:
        return false;
    }
    if (writer == nullptr)
    {
        return false;
    }
    SBoxPositionWriteContext context{};
    // The context takes the per-stream summary and its ready flag as they stand at this call.
    InitBoxPositionWriteContext(context, m_perStreamInfoReady, writer, m_perStreamInfo);
    return ProcessBoxPosition(position, context);
}

bool CBaseMediaWriter::FreeBoxContent(void* content)
{
    // Always succeeds; the block goes back to the writer's allocator, tagged with this file and
    // line.
    m_allocator.Free(content, __FILE__, __LINE__);
    return true;
}

// ------------------------------------------------------------------ after the movie box

bool CBaseMediaWriter::PostFinalize()
{
    const uint32_t count = StreamCount();
    const uint32_t bytes = count * static_cast<uint32_t>(sizeof(SBaseMediaPerStreamInfo));
    m_perStreamInfo = static_cast<SBaseMediaPerStreamInfo*>(
        MMF_ALLOC_REPORTING(bytes != 0 ? bytes : 1, MMF_TAG_WRITER_OBJECT, &m_errors));
    if (m_perStreamInfo == nullptr)
    {
        return false;
    }
    std::memset(m_perStreamInfo, 0, bytes);
    bool result = true;
    // The loop stops at the first stream whose counts or table positions cannot be had.
    for (uint32_t i = 0; i < count && result; ++i)
    {
        SBaseMediaPerStreamInfo& info = m_perStreamInfo[i];
        result = GetSampleCount(i, info.sampleCount) && GetChunkCount(i, info.chunkCount);
        // The first chunk offset and sample size are asked for only when the stream has samples;
        // otherwise they stay zero.
        if (result && info.sampleCount != 0)
        {
            result = GetFirstSampleInfo(i, info.firstChunkOffset, info.firstSampleSize);
        }
        result = result && GetTablePosition(i, STCO_TABLE, 1, info.stcoPosition) &&
                 GetTablePosition(i, STTS_TABLE, 1, info.sttsPosition) &&
                 GetTablePosition(i, STSZ_TABLE, 1, info.stszPosition) &&
                 GetTablePosition(i, STSC_TABLE, 1, info.stscPosition) &&
                 GetTablePosition(i, CTTS_TABLE, 0, info.cttsPosition);
    }
    if (result)
    {
        // The flag is set before the positions are handled, since HandleBoxPosition hands it and
        // the summary to each write context; tracks finish only when every position was handled.
        m_perStreamInfoReady = true;
        result = HandleAllBoxPositions() && m_tracks->FinishAllTracks(m_perStreamInfo);
    }
    // Freed on success and failure alike once allocated, and the pointer is cleared so that no
    // later write context gets the freed block.
    MMF_FREE(m_perStreamInfo);
    m_perStreamInfo = nullptr;
    return result;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

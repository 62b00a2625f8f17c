/*
 * Default behaviour for the single-specification plug-in base classes. The position delegator
 * forwards each bracket to the format object's handlers, or succeeds when it has none. Every
 * reader and writer default that takes a handled or claimed flag clears it and returns true, so
 * the caller carries on with its standard processing. CheckTrackParamValue filters a box field
 * value by target track and value type before a plug-in applies it.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Clears the flag when one is given and reports success, so "not mine" is never mistaken for a
// failure.
bool NotHandled(bool* handled)
{
    if (handled != nullptr)
    {
        *handled = false;
    }
    return true;
}

} // namespace

bool CBoxPositionHandlersDelegator::BeginBoxPosition(uint32_t positionId, uint32_t* previousOut)
{
    // Without handlers there is nothing to bracket, and the call counts as done.
    return m_positionHandlers == nullptr || m_positionHandlers->BeginBoxPosition(positionId, previousOut);
}

bool CBoxPositionHandlersDelegator::EndBoxPosition(const uint32_t* restore)
{
    return m_positionHandlers == nullptr || m_positionHandlers->EndBoxPosition(restore);
}

bool CBoxPositionHandlersDelegator::NotifyBoxStart(uint32_t boxId, uint32_t value)
{
    return m_positionHandlers == nullptr || m_positionHandlers->NotifyBoxStart(boxId, value);
}

bool CBoxPositionHandlersDelegator::NotifyBoxEnd(uint32_t boxId, uint32_t value)
{
    return m_positionHandlers == nullptr || m_positionHandlers->NotifyBoxEnd(boxId, value);
}

// Claims no stream, so OnInitialize goes on to offer the stream to the next writer.
bool CSingleSpecBoxesWriter::SupportsStream(const SStreamInfo&, bool* supported)
{
    *supported = false;
    return true;
}

bool CSingleSpecBoxesWriter::SetFileParameter(uint32_t, const SMMFValue&, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesWriter::SetTrackParameter(uint32_t, uint32_t, const SMMFValue&, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesWriter::SetBoxFieldValue(uint32_t, uint32_t, const SMMFValue&, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesWriterTrack::SetTrackParameter(uint32_t, const SMMFValue&, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesWriterTrack::GetTrackParameter(uint32_t, SMMFValue*, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesWriterTrack::SetBoxFieldValue(uint32_t, const SMMFValue&, bool* handled)
{
    return NotHandled(handled);
}

// Example: with trackId 3 and ownTrackId 2 the value is refused with MMF_ERROR_OTHER_TRACK
// (detail: the field). With trackId 0 or 2 only the type check is left.
bool CSingleSpecBoxesWriterTrack::CheckTrackParamValue(uint32_t field, uint32_t trackId, uint32_t ownTrackId,
                                                       uint32_t expectedType, const SMMFValue& value)
{
    if (trackId != 0 && trackId != ownTrackId)
    {
        if (m_errors != nullptr)
        {
            m_errors->SetError(MMF_ERROR_OTHER_TRACK, field);
        }
        return false;
    }
    // With no reporter the type is compared silently, and a mismatch just returns false.
    if (m_errors == nullptr)
    {
        return value.type == expectedType;
    }
    return CBasicMMFValue::CheckMMFValueHasTheType(field, value, expectedType, *m_errors);
}

bool CSingleSpecBoxesReader::GetTrackParameter(uint32_t, uint32_t, SMMFValue*, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesReaderTrack::GetTrackParameter(uint32_t, SMMFValue*, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesReader::GetFileParameter(uint32_t, uint32_t, uint64_t*, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesReaderTrack::HandleSampleEntry(SBoxTreeNode*, const SBoxPathElement&, uint32_t, uint32_t,
                                                    SStreamInfo**, uint32_t*, bool* claimed)
{
    // The entry is not claimed, so the format object offers it to the next reader in order.
    return NotHandled(claimed);
}

// Ignores entries that other readers claimed.
bool CSingleSpecBoxesReaderTrack::HandleEntryHeader(uint32_t)
{
    return true;
}

bool CSingleSpecBoxesReaderTrack::HandleTrackBox(SBoxTreeNode*, const SBoxPathElement&, bool* handled)
{
    return NotHandled(handled);
}

bool CSingleSpecBoxesReaderTrack::HandleCodecConfigBox(SBoxTreeNode*, const SBoxPathElement&)
{
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

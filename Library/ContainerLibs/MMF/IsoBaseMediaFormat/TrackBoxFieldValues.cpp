// Box field values of one track: single fields of tkhd, vmhd, smhd and the
// visual sample entry set by code before the movie box is written.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

// A streamType of 0 accepts any track. A non-zero stream type must equal the track's own, or
// MMF_ERROR_OTHER_TRACK is recorded for the field and the value's type is not checked. The type
// check records its own errors in m_errors.
bool CBaseMediaWriterTrack::CheckTrackParamValue(uint32_t field, uint32_t valueType, uint32_t streamType,
                                                 const SMMFValue& value)
{
    if (streamType != 0 && streamType != m_stream.streamType)
    {
        m_errors.SetError(MMF_ERROR_OTHER_TRACK, field);
        return false;
    }
    return CBasicMMFValue::CheckMMFValueHasTheType(field, value, valueType, m_errors);
}

// handled is set to true up front and cleared only for unknown fields, so false with handled true
// means the field belongs here but the value was refused. Unknown fields answer true with handled
// false, which leaves them to the caller's other setters.
bool CBaseMediaWriterTrack::SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool& handled)
{
    constexpr uint32_t kAny = 0;
    constexpr uint32_t kVideo = MMF_LIB_STREAM_TYPE_VIDEO;
    constexpr uint32_t kAudio = MMF_LIB_STREAM_TYPE_AUDIO;
    handled = true;
    switch (field)
    {
    case BOX_FIELD_TKHD_LAYER:
    case BOX_FIELD_TKHD_ALTERNATE_GROUP:
    case BOX_FIELD_TKHD_VOLUME:
    {
        if (!CheckTrackParamValue(field, MMF_VALUE_INT16, kAny, value))
        {
            return false;
        }
        // The reference picks one of three int16 members, so a single assignment serves the layer,
        // the alternate group and the volume.
        int16_t& target = field == BOX_FIELD_TKHD_LAYER             ? m_tkhd.layer
                          : field == BOX_FIELD_TKHD_ALTERNATE_GROUP ? m_tkhd.alternateGroup
                                                                    : m_tkhd.volume;
        target = value.value.i16;
        return true;
    }
    case BOX_FIELD_TKHD_MATRIX:
        if (!CheckTrackParamValue(field, MMF_VALUE_RECORD, kAny, value))
        {
            return false;
        }
        if (value.value.record == nullptr)
        {
            // A matrix record that is not there is refused like one of the wrong type.
            m_errors.SetError(MMF_ERROR_VALUE_TYPE + MMF_VALUE_RECORD, field);
            return false;
        }
        // Copies a fixed sizeof(m_tkhd.matrix) bytes, so the record must hold at least that many
        // bytes.
        std::memcpy(m_tkhd.matrix, value.value.record, sizeof(m_tkhd.matrix));
        return true;
    case BOX_FIELD_TKHD_WIDTH:
    case BOX_FIELD_TKHD_HEIGHT:
    case BOX_FIELD_TKHD_FLAGS:
        if (!CheckTrackParamValue(field, MMF_VALUE_UINT32, kAny, value))
        {
            return false;
        }
        if (field == BOX_FIELD_TKHD_WIDTH)
        {
            m_tkhd.width = value.value.u32;
        }
        else if (field == BOX_FIELD_TKHD_HEIGHT)
        {
            m_tkhd.height = value.value.u32;
        }
        else
        {
            // Full-box flags are 24 bits, so the top byte is dropped. Example: 0x01000007 is
            // stored as 0x000007.
            m_tkhd.flags = value.value.u32 & 0xFFFFFF;
        }
        return true;
    case BOX_FIELD_VMHD_GRAPHICS_MODE:
        if (!CheckTrackParamValue(field, MMF_VALUE_UINT16, kVideo, value))
        {
            return false;
        }
        m_vmhd.graphicsMode = value.value.u16;
        return true;
    case BOX_FIELD_VMHD_OPCOLOR:
        if (!CheckTrackParamValue(field, MMF_VALUE_UINT16_TRIPLE, kVideo, value))
        {
            return false;
        }
        // Copies the three colour values in the order the triple holds them.
        std::memcpy(m_vmhd.opColor, value.value.triple, sizeof(m_vmhd.opColor));
        return true;
    case BOX_FIELD_SMHD_BALANCE:
        if (!CheckTrackParamValue(field, MMF_VALUE_INT16, kAudio, value))
        {
            return false;
        }
        m_smhd.balance = value.value.i16;
        return true;
    case BOX_FIELD_VSE_HORIZONTAL_RESOLUTION:
    case BOX_FIELD_VSE_VERTICAL_RESOLUTION:
        // The type and stream checks come first and record their errors. A track without a visual
        // sample entry then answers false.
        if (!CheckTrackParamValue(field, MMF_VALUE_UINT32, kVideo, value) || m_visualEntry == nullptr)
        {
            return false;
        }
        (field == BOX_FIELD_VSE_HORIZONTAL_RESOLUTION ? m_visualEntry->horizontalResolution
                                                      : m_visualEntry->verticalResolution) = value.value.u32;
        return true;
    case BOX_FIELD_VSE_COMPRESSOR_NAME:
    {
        if (!CheckTrackParamValue(field, MMF_VALUE_STRING, kVideo, value) || m_visualEntry == nullptr)
        {
            return false;
        }
        // A null string counts as empty, so its length is 0 and the field ends up all zeros.
        const char* name = value.value.string != nullptr ? value.value.string : "";
        const size_t length = std::strlen(name);
        // The first byte of the field holds the length, so the text can take at most size - 1
        // bytes. A name of exactly that length fills the field with no zero after it.
        if (length > sizeof(m_visualEntry->compressorName) - 1)
        {
            m_errors.SetError(MMF_ERROR_COMPRESSOR_NAME, field);
            return false;
        }
        // Clearing first removes the tail of a longer earlier name that the new text would not
        // overwrite.
        std::memset(m_visualEntry->compressorName, 0, sizeof(m_visualEntry->compressorName));
        m_visualEntry->compressorName[0] = static_cast<uint8_t>(length);
        std::memcpy(m_visualEntry->compressorName + 1, name, length);
        return true;
    }
    case BOX_FIELD_VSE_DEPTH:
        if (!CheckTrackParamValue(field, MMF_VALUE_UINT16, kVideo, value) || m_visualEntry == nullptr)
        {
            return false;
        }
        m_visualEntry->depth = value.value.u16;
        return true;
    default:
        handled = false;
        return true;
    }
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

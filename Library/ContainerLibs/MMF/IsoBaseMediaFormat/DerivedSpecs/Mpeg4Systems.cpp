/*
 * Decodes the header of an MPEG-4 Systems descriptor from the file, and maps the one-byte codes of
 * a DecoderConfigDescriptor to the library's codec and media-kind values. The functions are static
 * and keep no state.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Mpeg4Systems.h"

#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

namespace MMF {
namespace IsoBaseMediaObjects {

bool CMpeg4Systems::ReadDescriptorHeader(IO::CFileIO& io, uint64_t available, uint8_t* tag, uint32_t* length,
                                         uint32_t* headerLength)
{
    *tag = 0;
    *length = 0;
    *headerLength = 0;
    if (available < 2 || !io.ReadUInt8(*tag)) return false;
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
    {
        // Byte 1+i must lie inside `available`. With 0x80 0x80 0x80 0x22 after the tag, the length
        // is 0x22 and the header is 5 bytes.
        if (1 + i >= available) return false;
        uint8_t byte = 0;
        if (!io.ReadUInt8(byte)) return false;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0)
        {
            *length = value;
            *headerLength = 2 + i;
            return true;
        }
    }
    // Reached when all four length bytes have bit 7 set.
    return false;
}

uint32_t CMpeg4Systems::CodecFromObjectType(uint8_t objectTypeIndication)
{
    return (objectTypeIndication >= 0x40 && objectTypeIndication <= 0x4B) || objectTypeIndication == 0x67
               ? static_cast<uint32_t>(MMF_CODEC_AAC)
               : 0;
}

uint32_t CMpeg4Systems::MediaKindFromStreamType(uint8_t streamType)
{
    if (streamType == 4) return MMF_LIB_STREAM_TYPE_VIDEO;
    return streamType == 5 ? static_cast<uint32_t>(MMF_LIB_STREAM_TYPE_AUDIO) : 0;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

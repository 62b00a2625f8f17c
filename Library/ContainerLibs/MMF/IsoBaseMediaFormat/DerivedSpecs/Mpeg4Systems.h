#pragma once

// MPEG-4 Systems descriptors as the MP4 audio entries carry them in 'esds':
// a tag byte, then a length of up to four bytes of 7 bits each (the top bit
// says another length byte follows).

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CMpeg4Systems
{
public:
    virtual ~CMpeg4Systems() = default;

    // Reads a descriptor header that must lie within `available` bytes from
    // the current position: at most 4 length bytes, never a byte past
    // `available`. False when the header does not end within them or a read
    // fails (nothing reported; the caller decides the code).
    static bool ReadDescriptorHeader(IO::CFileIO& io, uint64_t available, uint8_t* tag, uint32_t* length,
                                     uint32_t* headerLength);
    // objectTypeIndication to the library codec id: AAC (10) or 0.
    static uint32_t CodecFromObjectType(uint8_t objectTypeIndication);
    // Descriptor streamType to the library media kind: 1 video, 2 audio, else 0.
    static uint32_t MediaKindFromStreamType(uint8_t streamType);
};

} // namespace IsoBaseMediaObjects
} // namespace MMF

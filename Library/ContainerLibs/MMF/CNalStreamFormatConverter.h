#pragma once

// H.264 samples in MP4/MOV carry each NAL unit behind a 4-byte big-endian
// length; an Annex B stream puts the start code 00 00 00 01 in front of each
// unit and carries the parameter sets (SPS, PPS) in the stream. The converter
// turns one form into the other in place, for one track: the writer turns
// start codes into lengths and takes the parameter sets out of the stream for
// the track's 'avcC'; the reader turns lengths back into start codes and puts
// the parameter sets in front of the first sample.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

#include <cstdint>

namespace MMF {

// Track parameter: 1 (the default) the data is length-prefixed, any other
// value Annex B.
constexpr uint32_t MMF_PARAM_LENGTH_PREFIXED = 17;

// The first SPS and PPS of a packet; the pointers point into the packet,
// past the unit's 4-byte length.
struct SParameterSets
{
    const uint8_t* sps;
    uint32_t spsLength;
    const uint8_t* pps;
    uint32_t ppsLength;
};

// A sample as the reader hands it out: prefixSize bytes are kept free in
// front of the sample for the parameter sets; size counts them.
struct SNalReaderPacket
{
    uint8_t* data;
    uint32_t size;
    uint64_t position;  // 0 for the first sample of a read
    uint32_t prefixSize;
};

uint32_t ReadUInt32BE(const uint8_t* buffer, uint32_t offset);
void WriteUInt32BE(uint8_t* buffer, uint32_t offset, uint32_t value);
// The first 00 00 00 01 that begins at or after start and lies wholly
// before end; end when there is none.
const uint8_t* FindNalStartCode(const uint8_t* start, const uint8_t* end);

class CNalStreamFormatConverter
{
public:
    explicit CNalStreamFormatConverter(CErrorReporting& errors);

    // Id 17 only: sets the form and the handled flag; answers true.
    bool SetParam(uint32_t id, uint32_t value, bool* handled);
    // Writer side: every start code becomes the length of its unit. The
    // first SPS and PPS are reported in `found` (may be null); when the
    // packet leads with them (SPS, then PPS) they, and any bytes before
    // them, are cut off the sample; other parameter sets stay in it.
    // Answers true: every packet can be converted.
    bool ConvertToLengthPrefixed(IsoBaseMediaObjects::SBaseMediaPacketInfo& packet, SParameterSets* found);
    // Reader side: the room that the first sample needs for the parameter sets.
    bool GetParameterSetsSize(const SH264StreamInfo& stream, SNalReaderPacket& packet);
    // Reader side: writes the parameter sets into the prefix and replaces
    // every length by a start code; stops at a length that runs past the
    // packet and answers false.
    bool ConvertToStartCodes(const SH264StreamInfo& stream, SNalReaderPacket& packet);
    bool OnPacketWritten() { return true; }

    bool IsLengthPrefixed() const { return m_lengthPrefixed; }

private:
    CErrorReporting& m_errors;
    bool m_firstPacket;
    bool m_lengthPrefixed;
};

} // namespace MMF

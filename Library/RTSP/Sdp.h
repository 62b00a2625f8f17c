#pragma once
// Session descriptions: SdpWrite describes a stream for DESCRIBE answers and
// ANNOUNCE requests; SdpParse turns a received description into a stream
// table; the two builders make decoder configuration records (avcC, hvcC)
// from parameter sets.

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstdint>

class CMediaContentInfoSource;

// What the reader learned of the video transport of one connection.
struct SSdpReaderState
{
    bool udp;                 // the video transport name does not contain "TCP"
    int32_t videoPort;
    int32_t videoPayloadType;
    bool videoConfigPresent;  // the last parameter-set record built was not empty
};

void SdpReaderStateInit(SSdpReaderState& state);

// The words of SContentH265Stream::values filled by SdpMakeHevcConfig.
enum : uint32_t
{
    H265_VALUE_PROFILE = 0,
    H265_VALUE_LEVEL = 1,
    H265_VALUE_COMPATIBILITY = 2,
    H265_VALUE_CONSTRAINTS_LOW = 3,   // low 32 of the 48 constraint bits
    H265_VALUE_CONSTRAINTS_HIGH = 4,  // high 16
};

// The description of info as a heap text in out (size without the NUL).
// tcp selects "RTP/AVP/TCP"; a non-empty url is the base of the controls.
// False (out empty) without memory.
bool SdpWrite(CBuffer& out, IMediaContentInfo* info, const char* localAddress, int32_t sessionId, bool tcp,
              const char* url);

// The stream table of the description behind the first empty line of a
// message of size bytes (one reference for the caller), or null.
CMediaContentInfoSource* SdpParse(SSdpReaderState* state, const char* message, uint32_t size);

// Decodes the "sprop-parameter-sets" value found in text (kind 1: SPS, PPS;
// kind 2: VPS, SPS, PPS) into heap buffers. 0, or -1 without a value, with a
// part of 3 characters or less, or for another kind.
int32_t SdpParseSpropParameterSets(SSdpReaderState* state, const char* text, uint32_t kind, CBuffer* vps,
                                   CBuffer* sps, CBuffer* pps);

// Builds an avcC record (heap array in out.extradata, owned by the caller or
// handed to the table) and the description around it. out is cleared first;
// nothing is built for records over 10000 bytes or an SPS under 4 bytes.
void SdpMakeAvcConfig(SContentH264Stream& out, const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                      uint32_t ppsSize);
// The same for an hvcC record with one VPS, SPS and PPS.
void SdpMakeHevcConfig(SContentH265Stream& out, const uint8_t* vps, uint32_t vpsSize, const uint8_t* sps,
                       uint32_t spsSize, const uint8_t* pps, uint32_t ppsSize);

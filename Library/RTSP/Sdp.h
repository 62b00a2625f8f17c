#pragma once
// Session descriptions: SdpWrite describes a stream for DESCRIBE answers and
// ANNOUNCE requests; SdpParse turns a received description into a stream
// table. The decoder configuration records (avcC, hvcC) of parameter sets
// are made by the builders of VideoConfigChange.h.

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/VideoConfigChange.h"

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

#pragma once
// What the RTP and RTSP code needs to know of a stream table: the codecs of
// its first video and audio streams. A null table counts as empty.

#include <cstdint>

class IMediaContentInfo;

// Codec of the first video stream; 1 (H.264) when there is none.
uint32_t FindFirstVideoStream(IMediaContentInfo* info);
// Codec of the first audio stream; 0 when there is none.
uint32_t FindFirstAudioStream(IMediaContentInfo* info);
// Sample rate of the first audio stream; 0 when there is none.
uint32_t FindFirstAudioRate(IMediaContentInfo* info);
// 1 when the first video stream carries a decoder configuration record
// (extra data whose first byte is not 0) rather than Annex B bytes.
uint32_t HasVideoDecoderConfig(IMediaContentInfo* info);
// Picture size of the first video stream; nothing is written without one.
void GetFirstVideoSize(IMediaContentInfo* info, uint32_t* width, uint32_t* height);

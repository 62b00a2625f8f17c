#pragma once
// Whether one stream of a stream table can be carried in our MPEG-2
// transport stream. The checks read the record only; a null record is not
// supported, nor is a record of another kind for the audio check (only an
// audio record holds a channel count).

#include "Library/MediaContentInfo/CStreamInfo.h"

// The codec is H.264 or H.265 (the caller gives a video record).
bool IsTsVideoStreamSupported(const SContentStream* stream);
// AAC audio of at most 2 channels with an AudioSpecificConfig of 2 to 32 bytes.
bool IsTsAudioStreamSupported(const SContentStream* stream);
// The video check for video, the audio check for audio, false otherwise.
bool IsTsStreamSupported(const SContentStream* stream);

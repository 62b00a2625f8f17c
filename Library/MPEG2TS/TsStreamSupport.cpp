/*
 * Decides which content streams the transport muxer may carry. It accepts H.264 or H.265 video,
 * and AAC audio with at most two channels and a configuration of 2 to 32 bytes. A null stream or
 * any other media type is refused.
 */
#include "Library/MPEG2TS/TsStreamSupport.h"

namespace
{
const uint32_t kMaxChannels = 2;
const uint32_t kMinAudioConfigSize = 2;
// This matches the size of the muxer's m_audioConfig, into which SetAudio copies the whole
// configuration.
const uint32_t kMaxAudioConfigSize = 32;
} // namespace

bool IsTsVideoStreamSupported(const SContentStream* stream)
{
    if (stream == nullptr) return false;
    // H.265 passes this check, but the muxer's SetVideo refuses it afterwards.
    return stream->codec == VIDEO_CODEC_H264 || stream->codec == VIDEO_CODEC_H265;
}

bool IsTsAudioStreamSupported(const SContentStream* stream)
{
    // The channel count lives in the audio record: only an audio record has it.
    if (stream == nullptr || stream->mediaType != MEDIA_TYPE_AUDIO) return false;
    const SContentAudioStream& audio = *static_cast<const SContentAudioStream*>(stream);
    return audio.codec == AUDIO_CODEC_AAC && audio.channels <= kMaxChannels && audio.extradata != nullptr &&
           audio.extradataSize >= kMinAudioConfigSize && audio.extradataSize <= kMaxAudioConfigSize;
}

bool IsTsStreamSupported(const SContentStream* stream)
{
    if (stream == nullptr) return false;
    switch (stream->mediaType)
    {
    case MEDIA_TYPE_VIDEO:
        return IsTsVideoStreamSupported(stream);
    case MEDIA_TYPE_AUDIO:
        return IsTsAudioStreamSupported(stream);
    default:
        return false;
    }
}

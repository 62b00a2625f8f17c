/*
 * Answers questions about a stream table by finding the first stream of a given media type and
 * reading its fields, casting to the audio or video description by that type. Each query falls
 * back to a fixed default when there is no table or no such stream.
 */
#include "Library/RTP/RtpStreamPickers.h"

#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

SContentStream* FirstStream(IMediaContentInfo* info, uint32_t mediaType)
{
    if (info == nullptr)
        return nullptr;
    const uint32_t count = info->GetStreamsNumber();
    for (uint32_t i = 0; i < count; ++i)
    {
        // Only the first stream of the type counts, even if a later one describes the media
        // better.
        if (info->GetStreamType(i) == mediaType)
            return info->GetStream(i);
    }
    return nullptr;
}

}

uint32_t FindFirstVideoStream(IMediaContentInfo* info)
{
    const SContentStream* video = FirstStream(info, MEDIA_TYPE_VIDEO);
    // With no video stream, the answer is H.264.
    return video != nullptr ? video->codec : VIDEO_CODEC_H264;
}

uint32_t FindFirstAudioStream(IMediaContentInfo* info)
{
    const SContentStream* audio = FirstStream(info, MEDIA_TYPE_AUDIO);
    return audio != nullptr ? audio->codec : 0;
}

uint32_t FindFirstAudioRate(IMediaContentInfo* info)
{
    const SContentStream* audio = FirstStream(info, MEDIA_TYPE_AUDIO);
    // The cast is correct only because FirstStream matched the audio type.
    return audio != nullptr ? static_cast<const SContentAudioStream*>(audio)->sampleRate : 0;
}

uint32_t HasVideoDecoderConfig(IMediaContentInfo* info)
{
    const SContentStream* video = FirstStream(info, MEDIA_TYPE_VIDEO);
    // All four checks are needed: a missing pointer, a zero size or a leading zero byte all count
    // as no configuration record.
    return video != nullptr && video->extradata != nullptr && video->extradataSize != 0 && video->extradata[0] != 0
               ? 1
               : 0;
}

void GetFirstVideoSize(IMediaContentInfo* info, uint32_t* width, uint32_t* height)
{
    const SContentStream* video = FirstStream(info, MEDIA_TYPE_VIDEO);
    // Without a video stream, width and height keep whatever values the caller put in them.
    if (video == nullptr)
        return;
    if (width != nullptr)
        *width = static_cast<const SContentVideoStream*>(video)->width;
    if (height != nullptr)
        *height = static_cast<const SContentVideoStream*>(video)->height;
}

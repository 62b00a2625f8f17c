/*
 * Holds helpers shared by the stream tables. It gives the record size that AddStream copies for
 * each kind, and the video and audio summaries IMediaContentInfo takes from the first matching
 * stream. It also provides a logger that dumps a table through its IMediaContentInfo interface.
 */
#include "Library/MediaContentInfo/CStreamInfo.h"

#include "Library/Util/MediaLog.h"

uint32_t ContentStreamRecordSize(const SContentStream& stream)
{
    // For example, video with VIDEO_CODEC_H265 gives sizeof(SContentH265Stream), while video with
    // any other codec gives the plain video size. A 0 tells AddStream to refuse the record.
    switch (stream.mediaType)
    {
    case MEDIA_TYPE_VIDEO:
        if (stream.codec == VIDEO_CODEC_H264)
            return sizeof(SContentH264Stream);
        if (stream.codec == VIDEO_CODEC_H265)
            return sizeof(SContentH265Stream);
        return sizeof(SContentVideoStream);
    case MEDIA_TYPE_AUDIO:
        return sizeof(SContentAudioStream);
    case MEDIA_TYPE_TEXT:
    case MEDIA_TYPE_CUSTOM:
        return sizeof(SContentStream);
    default:
        return 0;
    }
}

SContentVideoStream* IMediaContentInfo::FirstVideoStream()
{
    const uint32_t count = GetStreamsNumber();
    // The scan runs in index order and stops at the first video stream. With [audio, video, video]
    // the summaries come from index 1. With no video, the getters below answer 0.
    for (uint32_t i = 0; i < count; ++i)
    {
        if (GetStreamType(i) == MEDIA_TYPE_VIDEO)
            return GetVideoStream(i);
    }
    return nullptr;
}

uint32_t IMediaContentInfo::GetVideoWidth()
{
    const SContentVideoStream* video = FirstVideoStream();
    return video ? video->width : 0;
}

uint32_t IMediaContentInfo::GetVideoHeight()
{
    const SContentVideoStream* video = FirstVideoStream();
    return video ? video->height : 0;
}

float IMediaContentInfo::GetVideoFrameRate()
{
    const SContentVideoStream* video = FirstVideoStream();
    return video ? video->frameRate : 0.0f;
}

uint32_t IMediaContentInfo::GetVideoBitRate()
{
    const SContentVideoStream* video = FirstVideoStream();
    return video ? video->bitRate : 0;
}

uint32_t IMediaContentInfo::GetAudioBitRate()
{
    const uint32_t count = GetStreamsNumber();
    // Only the first audio stream is looked at. If GetAudioStream gives null for it, the answer is
    // 0 and later audio streams are not tried.
    for (uint32_t i = 0; i < count; ++i)
    {
        if (GetStreamType(i) == MEDIA_TYPE_AUDIO)
        {
            const SContentAudioStream* audio = GetAudioStream(i);
            return audio ? audio->bitRate : 0;
        }
    }
    return 0;
}

void PrintStreamsInfo(IMediaContentInfo& table, bool withExtraData)
{
    // The table is read through QueryInterface(1), which CMediaContentInfoSource answers with
    // itself.
    IMediaContentInfo* info = table.QueryInterface(1);
    if (info == nullptr)
    {
        MediaLogPrint("PrintStreamsInfo - was not able to get IMediaContentInfo interface");
        return;
    }
    const uint32_t count = info->GetStreamsNumber();
    MediaLogPrint("streams number : %u", count);
    for (uint32_t i = 0; i < count; ++i)
    {
        const SContentStream* stream = info->GetStream(i);
        // Indices whose record comes back null are skipped, but the remaining indices are still
        // printed.
        if (stream == nullptr)
            continue;
        switch (stream->mediaType)
        {
        case MEDIA_TYPE_VIDEO:
        {
            const SContentVideoStream* video = static_cast<const SContentVideoStream*>(stream);
            MediaLogPrint("%u: video  %u %u %u %f %u %u", i, video->codec, video->width, video->height,
                          static_cast<double>(video->frameRate), video->bitRate, video->extradataSize);
            break;
        }
        case MEDIA_TYPE_AUDIO:
        {
            const SContentAudioStream* audio = static_cast<const SContentAudioStream*>(stream);
            MediaLogPrint("%u: audio  %u %u %u %u %u %u", i, audio->codec, audio->sampleRate, audio->sampleSize,
                          audio->channels, audio->bitRate, audio->extradataSize);
            break;
        }
        case MEDIA_TYPE_TEXT:
            MediaLogPrint("%u: text  %u %u", i, stream->bitRate, stream->extradataSize);
            break;
        // This branch covers MEDIA_TYPE_CUSTOM and any other unknown type.
        default:
            MediaLogPrint("%u: custom  %u %u", i, stream->bitRate, stream->extradataSize);
            break;
        }
        // Each codec byte is logged on its own line as its index and hex value. The empty line
        // after them separates streams.
        if (withExtraData && stream->extradata != nullptr && stream->extradataSize != 0)
        {
            MediaLogPrint("extradata: ");
            for (uint32_t b = 0; b < stream->extradataSize; ++b)
                MediaLogPrint("%u: 0x%x", b, stream->extradata[b]);
            MediaLogPrint("%s", "");
        }
    }
}

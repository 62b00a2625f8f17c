/*
 * Helpers shared by the RTSP fuzz targets: a heap-backed chunk allocator, a description builder
 * and fixed player settings. Stream constructs a new description each call, which the caller must
 * Release, and PlayerSettings returns its settings by value.
 */
#pragma once
// What the RTSP fuzz targets share: a chunk storage on the heap, the stream
// a DESCRIBE gets (H.264, and AAC when asked) and the settings of a player's
// connection.
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <cstdint>
#include <cstring>

namespace rtspfuzz {

class Storage : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

inline CMediaContentInfoSource* Stream(bool audio)
{
    // The record is static, so the pointer given to AddStream stays valid for the whole process.
    static const uint8_t avcC[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEB};
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.extradata = const_cast<uint8_t*>(avcC);
    video.extradataSize = sizeof(avcC);
    info->AddStream(video, true);
    if (audio) {
        // The AAC stream gets no record, only its rate and channel count.
        SContentAudioStream aac;
        memset(&aac, 0, sizeof(aac));
        aac.mediaType = MEDIA_TYPE_AUDIO;
        aac.codec = AUDIO_CODEC_AAC;
        aac.sampleRate = 48000;
        aac.channels = 2;
        info->AddStream(aac, true);
    }
    return info;
}

inline SMediaContainerSettings PlayerSettings()
{
    // Value-initialised so unset fields are zero. Each strcpy writes 10 bytes, the address and its
    // terminator.
    SMediaContainerSettings settings = SMediaContainerSettings();
    settings.udpMaxPacketSize = 1400;
    strcpy(settings.hostName, "127.0.0.1");
    strcpy(settings.peerAddress, "127.0.0.1");
    settings.rtspUdpPortBase = 9000;
    return settings;
}

}  // namespace rtspfuzz

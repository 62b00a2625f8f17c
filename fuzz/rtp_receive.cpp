// Interleaved RTP and RTCP from a publisher through the receiver. Input:
// byte 0 picks the video codec (bits 0-1: H.264, H.265, JPEG) and the audio
// (bits 2-3: none, AAC, L16) and whether the video table already has its
// configuration (bit 4); byte 1 gives the read size (times 16, plus 1); the
// rest is the byte stream.
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/CRTPSource.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Heap-backed chunks, installed as the global chunk allocator for the whole run.
class Storage : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

Storage g_storage;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 300000)
        return 0;
    SetMediaChunkAllocator(&g_storage);
    // Index 3 repeats the first entry of each table. An audio value of 0 adds no audio stream.
    const uint32_t videoCodecs[4] = {1, 2, 3, 1};
    const uint32_t audioCodecs[4] = {0, 1, 5, 0};
    const uint32_t videoCodec = videoCodecs[data[0] & 3];
    const uint32_t audioCodec = audioCodecs[(data[0] >> 2) & 3];
    // Byte 1 of 2 gives reads of 33 bytes, and 0 gives single-byte reads.
    const uint32_t step = data[1] * 16u + 1;

    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH265Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = videoCodec;
    // Codecs other than 3 get a zeroed 1024-byte record whose first byte is 1 only when bit 4 of
    // byte 0 is set. Codec 3 gets no record.
    uint8_t placeholder[1024] = {};
    placeholder[0] = (data[0] & 0x10) ? 1 : 0;
    if (videoCodec != 3)
    {
        video.extradata = placeholder;
        video.extradataSize = sizeof(placeholder);
    }
    info->AddStream(video, true);
    if (audioCodec != 0)
    {
        SContentAudioStream audio;
        memset(&audio, 0, sizeof(audio));
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = audioCodec;
        // Codec 1 is described at 48000 Hz, any other at 8000 Hz, always mono.
        audio.sampleRate = audioCodec == 1 ? 48000 : 8000;
        audio.channels = 1;
        info->AddStream(audio, true);
    }
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    // The source gets both codec values plus the first audio rate and the video-configuration
    // flag, which the pickers read from the description just built.
    CRTPSource* source = TrackedConstruct<CRTPSource>(TAVO_HERE, info, videoCodec, audioCodec, FindFirstAudioRate(info),
                                                     HasVideoDecoderConfig(info));
    source->SetAllocator(allocator);
    size_t at = 2;
    while (at < size)
    {
        // The final read is shorter when the rest is less than a step.
        const size_t n = size - at < step ? size - at : step;
        CBuffer in;
        in.InitArray(const_cast<uint8_t*>(data + at), static_cast<uint32_t>(n));
        at += n;
        for (int call = 0; call < 100000; ++call)
        {
            // Only the first call sees the read's bytes, and later calls get an empty buffer. Code
            // 3 asks for another call, up to 100000.
            CResult r = source->Input(in);
            in = CBuffer();
            r.m_buffer.Release();
            if (r.m_code != 3)
                break;
        }
    }
    // The source is destroyed before the description and allocator it was built with.
    TrackedDestroy(source, TAVO_HERE);
    info->Release();
    allocator->Release();
    return 0;
}

// Hostile decoder configuration records and access units through the RTP
// muxers, the RTP container and the description writer. Input: byte 0 picks
// the video codec (bits 0-1), audio (bit 2: AAC, bit 3: PCM), the header
// room (bit 4) and byte 1 the maximum packet size; bytes 2-3 give the length
// of the record that follows; the rest is a series of chunks, each a 2-byte
// length, a flags byte (bit 0 key, bit 1 audio) and the bytes.
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/CRTP.h"
#include "Library/RTSP/Sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Chunks come from the heap with new and delete. This storage is installed as the global chunk
// allocator on entry and removed before returning.
class Storage : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

Storage g_storage;

// Writes the muxer's chunk into the RTP container, then keeps writing empty flush chunks while the
// container answers with code 3. Any other code ends it, and there are at most 100000 writes. Each
// result's buffer is released before the code is checked.
void Drain(CRTP& rtp, SMediaChunk& first)
{
    SMediaChunk* chunk = &first;
    SMediaChunk empty = SMediaChunk();
    for (int i = 0; i < 100000; ++i)
    {
        CResult r = rtp.write(*chunk);
        r.m_buffer.Release();
        if (r.m_code != 3)
            return;
        empty = SMediaChunk();
        empty.m_kind = MEDIA_CHUNK_FLUSH;
        chunk = &empty;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs shorter than the 4-byte header or longer than 200000 bytes are skipped.
    if (size < 4 || size > 200000)
        return 0;
    SetMediaChunkAllocator(&g_storage);
    const uint8_t mode = data[0];
    // Index 3 repeats value 1, so the two low mode bits choose among three codec values.
    const uint32_t videoCodecs[4] = {1, 2, 3, 1};
    const uint32_t recordSize = static_cast<uint32_t>(data[2]) << 8 | data[3];
    // The record must fit after the header. For example, bytes 2-3 of 0x01 0x00 give 256, so the
    // input needs at least 260 bytes.
    if (4 + static_cast<size_t>(recordSize) > size)
        return 0;

    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH265Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = videoCodecs[mode & 3];
    video.width = 640;
    video.height = 480;
    // The record is the input's own bytes, given by pointer.
    video.extradata = const_cast<uint8_t*>(data + 4);
    video.extradataSize = recordSize;
    info->AddStream(video, true);
    // Bit 2 or bit 3 adds an audio stream. Bit 2 gives codec 1, and bit 3 alone gives codec 4. It
    // points at the same record bytes as the video.
    if (mode & 0x0C)
    {
        SContentAudioStream audio;
        memset(&audio, 0, sizeof(audio));
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = (mode & 4) ? 1 : 4;
        audio.sampleRate = 48000;
        audio.channels = 2;
        audio.extradata = const_cast<uint8_t*>(data + 4);
        audio.extradataSize = recordSize;
        info->AddStream(audio, true);
    }

    CBuffer description;
    // The description is written once from the same info before muxing, then discarded.
    SdpWrite(description, info, "127.0.0.1", 7, false, "rtsp://h/a");
    description.Release();

    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    SMuxerParams params = SMuxerParams();
    IMuxer* muxer = CRTP::CreateMuxer(info, allocator, params);
    CRTP rtp((mode & 0x10) ? 4 : 0);
    SMediaContainerSettings settings = SMediaContainerSettings();
    // Byte 1 times 8, so 175 gives 1400 and 0 gives a size of zero.
    settings.udpMaxPacketSize = static_cast<uint32_t>(data[1]) * 8;
    rtp.SetSettings(settings);
    rtp.SetAllocators(allocator, allocator);
    rtp.SetContentInfo(info);

    size_t pos = 4 + recordSize;
    int64_t time = 0;
    // Each chunk needs its 3-byte header. A length past the end is cut to the bytes left, so the
    // last chunk may be short.
    while (muxer != nullptr && size - pos >= 3)
    {
        uint32_t length = static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1];
        const uint8_t flags = data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = static_cast<uint32_t>(size - pos);
        SMediaChunk in = SMediaChunk();
        in.m_kind = (flags & 2) ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO;
        in.m_mediaType = (flags & 2) ? 1 : 0;
        in.m_flags = flags & 1;
        // Presentation and decode times are equal and advance 40 ms per chunk, starting at 0.
        in.m_timestampMs = in.m_decodeTimeMs = time;
        time += 40;
        // Bytes are copied only when the allocation reports success and the length is nonzero.
        if (allocator->AllocBuffer(length, in.m_buffer) != 0 && length != 0)
            memcpy(in.m_buffer.m_cursor, data + pos, length);
        pos += length;
        // When the result buffer is set it holds a chunk to drain into the container. Code 3 asks
        // for another call, which is made with a flush chunk, up to 100000 calls.
        for (int i = 0; i < 100000; ++i)
        {
            CResult r;
            muxer->Mux(in, r);
            if (r.m_buffer.m_data != nullptr)
                Drain(rtp, *reinterpret_cast<SMediaChunk*>(r.m_buffer.m_data));
            r.m_buffer.Release();
            if (r.m_code != 3)
                break;
            in = SMediaChunk();
            in.m_kind = MEDIA_CHUNK_FLUSH;
        }
    }
    // After the last chunk, both bye notifications are reported and their results released.
    for (int code : {RTP_NOTIFY_VIDEO_BYE, RTP_NOTIFY_AUDIO_BYE})
    {
        CResult bye = rtp.ReportError(code);
        bye.m_buffer.Release();
    }
    // The muxer goes first, then the allocator and the info, and last the global chunk allocator
    // is cleared.
    MuxerRelease(muxer);
    allocator->Release();
    info->Release();
    SetMediaChunkAllocator(nullptr);
    return 0;
}

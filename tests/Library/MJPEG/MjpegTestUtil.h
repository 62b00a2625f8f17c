/*
 * Builds the inputs that MJPEG tests feed to the code under test. Allocator holds one
 * CBasicAllocator for as long as a test keeps it. MakeChunk copies bytes into a buffer taken from
 * that allocator and stamps the kind, track and times on the chunk; BufferBytes copies a buffer
 * back out so it can be compared. MakeInfo turns StreamSpec rows into a content table with one
 * stream per row, in row order.
 */
#pragma once
// Fixtures of the MJPEG tests: an allocator, chunks over its memory and
// stream tables.

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <cstring>
#include <vector>

namespace mjpegtest {

typedef std::vector<uint8_t> Bytes;

// Creates the allocator when built and releases it when destroyed; tests hand its member a to
// MakeChunk.
struct Allocator
{
    Allocator() : a(CBasicAllocator::Create(nullptr)) {}
    ~Allocator() { a->Release(); }
    CBasicAllocator* a;
};

// The media type follows the kind: only MEDIA_CHUNK_AUDIO gives an audio type, and any other kind
// gives a video one. Presentation and decoding times are both set to time. Empty data allocates
// nothing and leaves the buffer as SMediaChunk() made it.
inline SMediaChunk MakeChunk(CBasicAllocator* allocator, const Bytes& data, uint32_t kind, uint32_t track, int64_t time)
{
    SMediaChunk chunk = SMediaChunk();
    chunk.m_kind = kind;
    chunk.m_mediaType = kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
    chunk.m_trackIndex = track;
    chunk.m_timestampMs = time;
    chunk.m_decodeTimeMs = time;
    if (!data.empty())
    {
        allocator->AllocBuffer(static_cast<uint32_t>(data.size()), chunk.m_buffer);
        memcpy(chunk.m_buffer.m_cursor, data.data(), data.size());
    }
    return chunk;
}

// A buffer without a cursor gives an empty vector; otherwise the m_size bytes from the cursor are
// copied.
inline Bytes BufferBytes(const CBuffer& buffer)
{
    return buffer.m_cursor ? Bytes(buffer.m_cursor, buffer.m_cursor + buffer.m_size) : Bytes();
}

// Width and height matter only for video rows; mediaType decides which kind of stream the row
// becomes.
struct StreamSpec
{
    uint32_t mediaType;
    uint32_t codec;
    uint32_t width;
    uint32_t height;
};

// A table with the given streams (one reference for the caller); H.264
// streams get a small configuration record.
inline CMediaContentInfoSource* MakeInfo(const std::vector<StreamSpec>& streams)
{
    // Both arrays are static, so the extradata pointers handed to the table stay valid after the
    // function returns.
    static uint8_t avcC[] = {1, 0x42, 0, 0x1e, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1e, 1, 0, 1, 0x68};
    static uint8_t asc[] = {0x12, 0x10};
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    for (const StreamSpec& s : streams)
    {
        SContentH265Stream video;
        SContentAudioStream audio;
        // Both structs are zeroed and one is picked by media type; the other's fields are also
        // written below but never reach the table.
        memset(&video, 0, sizeof(video));
        memset(&audio, 0, sizeof(audio));
        const bool isVideo = s.mediaType == MEDIA_TYPE_VIDEO;
        SContentStream* stream = isVideo ? static_cast<SContentStream*>(&video) : static_cast<SContentStream*>(&audio);
        stream->mediaType = s.mediaType;
        stream->codec = s.codec;
        // Only video codec 1 gets the record, and other video codecs go in without extradata;
        // every non-video row gets the two-byte audio record.
        if (isVideo && s.codec == 1)
        {
            stream->extradata = avcC;
            stream->extradataSize = sizeof(avcC);
        }
        else if (!isVideo)
        {
            stream->extradata = asc;
            stream->extradataSize = sizeof(asc);
        }
        video.width = s.width;
        video.height = s.height;
        // Audio rows always get these fixed values; StreamSpec has no audio fields.
        audio.sampleRate = 44100;
        audio.channels = 1;
        audio.sampleSize = 16;
        info->AddStream(*stream, true);
    }
    return info;
}

}  // namespace mjpegtest

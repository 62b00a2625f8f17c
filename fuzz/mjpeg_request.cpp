// Hostile viewer requests into the MJPEG sink: the bytes go to open in two
// reads (byte 0 says where the first ends), then the names and the target
// are read back and one picture is written.
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MJPEG/CMJPEGSink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The input bytes are wrapped without copying. Whatever open does to the buffer, its size may
// never grow past what was passed.
CResult Open(CMJPEGSink& sink, const uint8_t* data, size_t size)
{
    CBuffer bytes;
    bytes.m_data = bytes.m_cursor = const_cast<uint8_t*>(data);
    bytes.m_size = static_cast<uint32_t>(size);
    CResult r = sink.open(bytes);
    if (bytes.m_size > size)
        abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 100000)
        return 0;
    // Byte 0 modulo the size gives the first read's length. With size 10 and byte 25, five bytes
    // go first and the remaining four second; a one-byte input gives an empty first read.
    const size_t first = size > 1 ? data[0] % size : 0;
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentVideoStream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = 3;
    video.width = 320;
    video.height = 240;
    // The sink sees a single 320×240 video stream.
    info->AddStream(video, true);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMJPEGSink* sink = TrackedConstruct<CMJPEGSink>(TAVO_HERE);
    sink->SetContentInfo(info);
    sink->SetAllocators(allocator, allocator);

    CResult r = Open(*sink, data + 1, first);
    // Only result code 2 leads to the second read with the rest of the bytes.
    if (r.m_code == 2)
    {
        r.m_buffer.Release();
        r = Open(*sink, data + 1 + first, size - 1 - first);
    }
    // The code is kept before the buffer is released, because it gates the write below.
    const int code = r.m_code;
    r.m_buffer.Release();

    SStreamNames names;
    sink->GetStreamNames(names);
    // Both name arrays must hold a terminating NUL within their size.
    if (memchr(names.appName, 0, sizeof(names.appName)) == nullptr ||
        memchr(names.streamName, 0, sizeof(names.streamName)) == nullptr)
        abort();
    char target[64];
    // When the target is reported with code 0, it must be NUL-terminated within 64 bytes.
    if (sink->GetUrl(target, sizeof(target)).m_code == 0 && memchr(target, 0, sizeof(target)) == nullptr)
        abort();
    // Only an accepted open gets one 16-byte picture filled with 0xAB, stamped size × 1000 ms.
    if (code == 0)
    {
        SMediaChunk chunk = SMediaChunk();
        chunk.m_kind = MEDIA_CHUNK_VIDEO;
        chunk.m_timestampMs = static_cast<int64_t>(size) * 1000;
        allocator->AllocBuffer(16, chunk.m_buffer);
        if (chunk.m_buffer.m_cursor != nullptr)
            memset(chunk.m_buffer.m_cursor, 0xAB, 16);
        CResult w = sink->write(chunk);
        w.m_buffer.Release();
        chunk.m_buffer.Release();
    }
    DeleteMediaContainer(sink);
    allocator->Release();
    info->Release();
    return 0;
}

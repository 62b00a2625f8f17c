/*
 * Chooses one JPEG video stream from the source's table and turns each of its picture chunks into
 * a new chunk record. The record's buffer is a copy of the picture followed by an 8-byte stamp.
 * Initialize must run before Mux, since Mux drops every chunk until a stream is chosen and an
 * allocator is held. The stream info and the allocator stay referenced until destruction.
 */
#include "Library/MJPEG/CMJPEGMuxer.h"

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstring>

CMJPEGMuxer::CMJPEGMuxer() : m_info(nullptr), m_allocator(nullptr), m_streamIndex(-1), m_timeOffsetMs(0) {}

CMJPEGMuxer::~CMJPEGMuxer()
{
    if (m_info != nullptr)
        m_info->Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
}

bool CMJPEGMuxer::Initialize(CStreamInfo* info, CBasicAllocator* allocator)
{
    // Each new reference is taken before the old one is dropped, so passing the pointer already
    // held cannot free it midway.
    if (info != nullptr)
        info->AddRef();
    if (m_info != nullptr)
        m_info->Release();
    m_info = info;
    if (allocator != nullptr)
        allocator->AddRef();
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = allocator;

    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    if (content == nullptr)
        return false;
    // The first JPEG stream, replaced only by a strictly larger one.
    uint64_t chosenArea = 0;
    const uint32_t count = content->GetStreamsNumber();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (content->GetStreamType(i) != MEDIA_TYPE_VIDEO)
            continue;
        const SContentVideoStream* video = content->GetVideoStream(i);
        if (video == nullptr || video->codec != MJPEG_VIDEO_CODEC_JPEG)
            continue;
        const uint64_t area = static_cast<uint64_t>(video->width) * video->height;
        // Ties keep the earlier stream: two 640x480 streams both have area 307200, the second is
        // not larger, so the first stays chosen.
        if (m_streamIndex < 0 || area > chosenArea)
        {
            m_streamIndex = static_cast<int32_t>(i);
            chosenArea = area;
        }
    }
    return m_streamIndex >= 0;
}

bool CMJPEGMuxer::Mux(SMediaChunk& chunk, CResult& result)
{
    result.InitCode(EResult::kOk);
    // Only pictures of the chosen stream go on.
    if (m_streamIndex < 0 || chunk.m_trackIndex != static_cast<uint32_t>(m_streamIndex) ||
        chunk.m_kind != MEDIA_CHUNK_VIDEO || chunk.m_buffer.m_cursor == nullptr ||
        chunk.m_buffer.m_size > UINT32_MAX - MJPEG_STAMP_SIZE || m_allocator == nullptr)
    {
        // Dropped chunks give code 0 with no record; the size test keeps size plus the stamp from
        // wrapping uint32.
        chunk.m_buffer.Release();
        return true;
    }
    SMediaChunk* record = AllocMediaChunkRecord();
    if (record == nullptr)
    {
        chunk.m_buffer.Release();
        result.InitCode(EResult::kFailed);
        return false;
    }
    const uint32_t size = chunk.m_buffer.m_size;
    CBuffer out;
    if (m_allocator->AllocBuffer(size + MJPEG_STAMP_SIZE, out) == 0 || out.m_data == nullptr)
    {
        chunk.m_buffer.Release();
        ReleaseMediaChunk(record, GetMediaChunkAllocator());
        result.InitCode(EResult::kFailed);
        return false;
    }
    *record = chunk;
    // The record starts as a copy of chunk, with a fresh link and the stamped buffer in place of
    // the input's.
    record->m_link = SListLink();
    record->m_buffer = out;
    memcpy(out.m_cursor, chunk.m_buffer.m_cursor, size);
    // The offset maps chunk time onto GetTimeMs: a first picture at 2000 ms seen at GetTimeMs
    // 50000 gives offset 48000, so its stamp is 50000. It is set only while still zero, and only
    // by a buffer that has a chunk.
    if (m_timeOffsetMs == 0 && chunk.m_buffer.m_chunk != nullptr)
        m_timeOffsetMs = static_cast<int64_t>(GetTimeMs()) - chunk.m_timestampMs;
    const uint64_t stamp = static_cast<uint64_t>(chunk.m_timestampMs + m_timeOffsetMs);
    for (uint32_t i = 0; i < MJPEG_STAMP_SIZE; ++i)
        out.m_cursor[size + i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
    chunk.m_buffer.Release();
    MediaChunkResultInit(result, 0, record);
    return true;
}

CMJPEGMuxer* CreateMJPEGMuxer(CStreamInfo* info, CBasicAllocator* allocator)
{
    CMJPEGMuxer* muxer = TrackedConstruct<CMJPEGMuxer>(TAVO_HERE);
    if (muxer == nullptr)
        return nullptr;
    if (!muxer->Initialize(info, allocator))
    {
        muxer->Release();
        return nullptr;
    }
    return muxer;
}

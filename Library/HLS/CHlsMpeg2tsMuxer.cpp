#include "Library/HLS/CHlsMpeg2tsMuxer.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"

CHlsMpeg2tsMuxer::CHlsMpeg2tsMuxer()
    : m_vod(true), m_targetMs(0), m_keyFramesPerSegment(0), m_segmentStart(0), m_keyFrames(0), m_waitKeyFrame(true)
{
}

bool CHlsMpeg2tsMuxer::Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, bool vod, uint32_t targetMs,
                                  uint32_t flags, uint32_t keyFramesPerSegment)
{
    if (allocator == nullptr || (!vod && targetMs == 0) || !CMpeg2tsBasicMuxer::Initialize(info, flags))
        return false;
    m_vod = vod;
    BindAllocator(allocator);
    m_targetMs = targetMs;
    m_keyFramesPerSegment = keyFramesPerSegment;
    m_waitKeyFrame = HasVideo();
    return true;
}

bool CHlsMpeg2tsMuxer::PacketWritten()
{
    if (m_outCapacity - m_outPosition >= Mpeg2ts::kPacketSize)
        return true;
    if (!ExtendSegment(m_outPosition))
        return false;
    m_out = ElementData();
    m_outPosition = 0;
    m_outCapacity = ElementCapacity();
    return true;
}

bool CHlsMpeg2tsMuxer::Begin(int64_t timeMs)
{
    if (!StartSegment(Mpeg2ts::kPacketSize, timeMs))
        return false;
    m_out = ElementData();
    m_outPosition = 0;
    m_outCapacity = ElementCapacity();
    m_segmentStart = timeMs;
    m_keyFrames = 0;
    return Start(timeMs, true);
}

SHlsSegment* CHlsMpeg2tsMuxer::End(uint32_t durationMs)
{
    if (!IsSegmentOpen())
        return nullptr;
    if (!Flush())
    {
        Fail();
        return nullptr;
    }
    SHlsSegment* segment = FinishSegment(m_outPosition, durationMs);
    m_out = nullptr;
    m_outPosition = 0;
    m_outCapacity = 0;
    return segment;
}

bool CHlsMpeg2tsMuxer::Fail()
{
    DropOpenSegment();
    m_out = nullptr;
    m_outPosition = 0;
    m_outCapacity = 0;
    return false;
}

bool CHlsMpeg2tsMuxer::Mux(const SMediaChunk& chunk)
{
    if (chunk.m_buffer.m_cursor == nullptr || chunk.m_buffer.m_size == 0)
        return true;
    return PushChunk(chunk) || Fail();
}

bool CHlsMpeg2tsMuxer::Push(const SMediaChunk& chunk, SHlsSegment*& finished)
{
    finished = nullptr;
    if (chunk.m_kind == MEDIA_CHUNK_END_OF_RANGE)
    {
        if (!m_vod || chunk.m_trackIndex != 0xFFFFFFFFu)
            return true;
        // A range without frames still answers with a (table-only) segment.
        if (!IsSegmentOpen() && !Begin(chunk.m_timestampMs))
            return Fail();
        const int64_t duration = chunk.m_durationMs < 0 ? 0 : chunk.m_durationMs;
        finished = End(static_cast<uint32_t>(duration > 0xFFFFFFFF ? 0xFFFFFFFF : duration));
        return finished != nullptr;
    }
    const bool video = HasVideo() && chunk.m_trackIndex == static_cast<uint32_t>(GetVideoStreamIndex());
    const bool audio = HasAudio() && chunk.m_trackIndex == static_cast<uint32_t>(GetAudioStreamIndex());
    if ((chunk.m_kind != MEDIA_CHUNK_VIDEO && chunk.m_kind != MEDIA_CHUNK_AUDIO) || (!video && !audio))
        return true;
    const bool key = video && (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    if (m_vod)
    {
        if (!IsSegmentOpen() && !Begin(chunk.m_decodeTimeMs))
            return Fail();
        return Mux(chunk);
    }
    return PushLive(chunk, key, finished);
}

bool CHlsMpeg2tsMuxer::PushLive(const SMediaChunk& chunk, bool key, SHlsSegment*& finished)
{
    const int64_t t = chunk.m_decodeTimeMs;
    const int64_t target = m_targetMs;
    if (!HasVideo())
    {
        if (IsSegmentOpen() && t - m_segmentStart >= target)
        {
            finished = End(static_cast<uint32_t>(t - m_segmentStart));
            if (finished == nullptr)
                return false;
        }
        if (!IsSegmentOpen() && !Begin(t))
            return Fail();
        return Mux(chunk);
    }
    if (m_waitKeyFrame || !IsSegmentOpen())
    {
        if (!key)
            return true;
        m_waitKeyFrame = false;
        if (!Begin(t))
            return Fail();
        return Mux(chunk);
    }
    const int64_t elapsed = t - m_segmentStart;
    bool close = false;
    uint32_t duration = 0;
    if (m_keyFramesPerSegment > 0)
    {
        if (elapsed > target || (elapsed == target && !key))
        {
            close = true;
            duration = static_cast<uint32_t>(target);
        }
        else if (key && t != m_segmentStart && ++m_keyFrames >= m_keyFramesPerSegment)
        {
            close = true;
            duration = static_cast<uint32_t>(elapsed);
        }
    }
    else if ((key && elapsed > target) || (!key && elapsed >= target))
    {
        close = true;
        duration = static_cast<uint32_t>(elapsed);
    }
    if (!close)
        return Mux(chunk);
    finished = End(duration);
    if (finished == nullptr)
        return false;
    if (!key)
    {
        m_waitKeyFrame = true;
        return true;
    }
    if (!Begin(t))
    {
        HlsSegmentRelease(finished);
        finished = nullptr;
        return Fail();
    }
    return Mux(chunk);
}

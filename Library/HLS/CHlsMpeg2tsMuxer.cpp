/*
 * Cuts one program into MPEG-2 TS segments. Push is the entry: VOD opens a segment at the first
 * frame and closes it at the end-of-range chunk. Live goes through PushLive, and when there is
 * video with N = 0 each frame is first stored in m_framesBuffer and then drained by MuxStored
 * under per-call budgets. Begin, End and Fail open, finish or drop the segment and reset the
 * output window (m_out, m_outPosition, m_outCapacity); PacketWritten extends the segment whenever
 * less than one packet of room is left.
 */
#include "Library/HLS/CHlsMpeg2tsMuxer.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace
{
// The running number sits above the key-frame bit of a stored frame.
const uint32_t kNumberShift = 8;
} // namespace

CHlsMpeg2tsMuxer::CHlsMpeg2tsMuxer()
    : m_vod(true), m_targetMs(0), m_keyFramesPerSegment(0), m_segmentStart(0), m_keyFrames(0), m_waitKeyFrame(true),
      m_framesBuffer(nullptr), m_oldestStored(nullptr), m_stored(0), m_frameNumber(0)
{
}

CHlsMpeg2tsMuxer::~CHlsMpeg2tsMuxer()
{
    // Stored frames still unmuxed are given back oldest first by following their next links;
    // frames are stored only when there is video, so m_framesBuffer exists then.
    while (m_oldestStored != nullptr)
    {
        SFrameHeader* next = m_oldestStored->next;
        m_framesBuffer->ReleaseFrame(m_oldestStored);
        m_oldestStored = next;
    }
    if (m_framesBuffer != nullptr)
        m_framesBuffer->Release();
}

bool CHlsMpeg2tsMuxer::Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, bool vod, uint32_t targetMs,
                                  uint32_t flags, uint32_t keyFramesPerSegment)
{
    // Live cutting needs a nonzero target; the base class decides whether the program can be
    // carried.
    if (allocator == nullptr || (!vod && targetMs == 0) || !CMpeg2tsBasicMuxer::Initialize(info, flags))
        return false;
    m_vod = vod;
    BindAllocator(allocator);
    m_targetMs = targetMs;
    m_keyFramesPerSegment = keyFramesPerSegment;
    // With video the first segment waits for a key frame; audio alone begins at the first frame.
    m_waitKeyFrame = HasVideo();
    if (HasVideo())
    {
        m_framesBuffer = TrackedConstruct<CFramesBuffer>(TAVO_HERE);
        if (m_framesBuffer == nullptr || !CreateStreamPayloads(m_framesBuffer))
            return false;
    }
    return true;
}

bool CHlsMpeg2tsMuxer::PacketWritten()
{
    // With room for another packet the window stays; otherwise the segment gets a new element and
    // writing restarts at its position 0.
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
    // The segment opens with room for one packet, and the key-frame count restarts for the new
    // segment.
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
    // If flushing fails, the open segment is dropped and no segment is returned.
    if (!Flush())
    {
        Fail();
        return nullptr;
    }
    // The last element holds m_outPosition bytes; clearing the window stops writes until the next
    // Begin.
    SHlsSegment* segment = FinishSegment(m_outPosition, durationMs);
    m_out = nullptr;
    m_outPosition = 0;
    m_outCapacity = 0;
    return segment;
}

bool CHlsMpeg2tsMuxer::Fail()
{
    // Fail always returns false, so callers can write "step || Fail()".
    DropOpenSegment();
    m_out = nullptr;
    m_outPosition = 0;
    m_outCapacity = 0;
    return false;
}

bool CHlsMpeg2tsMuxer::Mux(const SFrame& frame)
{
    if (frame.stored != nullptr)
    {
        // A stored frame without bytes goes back to the frames buffer instead of being muxed.
        if (frame.stored->size == 0)
        {
            Drop(frame);
            return true;
        }
        return PushFrame(frame.stored, nullptr, nullptr) || Fail();
    }
    const SMediaChunk& chunk = *frame.chunk;
    // A chunk without bytes is skipped as a success.
    if (chunk.m_buffer.m_cursor == nullptr || chunk.m_buffer.m_size == 0)
        return true;
    return PushChunk(chunk) || Fail();
}

void CHlsMpeg2tsMuxer::Drop(const SFrame& frame)
{
    if (frame.stored != nullptr)
        m_framesBuffer->ReleaseFrame(frame.stored);
}

bool CHlsMpeg2tsMuxer::Store(const SMediaChunk& chunk, bool key)
{
    SFrameDescription description{};
    description.streamValue = chunk.m_trackIndex;
    description.firstTime = static_cast<uint64_t>(chunk.m_decodeTimeMs);
    description.secondTime = static_cast<uint64_t>(chunk.m_timestampMs);
    // The running number sits above the key bit, e.g. the fourth frame (number 3) stores 3 << 8 =
    // 768, plus kFrameKey when it is a key frame.
    description.furtherValue = (key ? kFrameKey : 0) | m_frameNumber++ << kNumberShift;
    description.data = chunk.m_buffer.m_cursor;
    // A null cursor is stored with size 0, so Mux later drops the frame.
    description.size = chunk.m_buffer.m_cursor != nullptr ? chunk.m_buffer.m_size : 0;
    SFrameHeader* stored = nullptr;
    if (!m_framesBuffer->AddFrame(description, &stored))
        return false;
    // Only a frame stored into an empty queue becomes the oldest; later ones are reached through
    // next links.
    if (m_oldestStored == nullptr)
        m_oldestStored = stored;
    ++m_stored;
    return true;
}

bool CHlsMpeg2tsMuxer::MuxStored(SHlsSegment*& finished)
{
    uint32_t video = 0;
    uint32_t audio = 0;
    while (m_oldestStored != nullptr && finished == nullptr)
    {
        SFrameHeader* stored = m_oldestStored;
        const bool isVideo = stored->streamValue == static_cast<uint32_t>(GetVideoStreamIndex());
        uint32_t& count = isVideo ? video : audio;
        // The loop stops once the frame at the head exceeds its kind's budget, even if the other
        // kind has budget left, so arrival order is kept.
        if (count >= (isVideo ? kVideoFramesPerCall : kAudioFramesPerCall))
            break;
        SFrameHeader* next = stored->next;
        const SFrame frame = {nullptr, stored, static_cast<int64_t>(stored->firstTime),
                              isVideo && (stored->furtherValue & kFrameKey) != 0};
        // A frame whose writing failed stays for the next call.
        if (!PushLive(frame, finished))
            return false;
        ++count;
        m_oldestStored = next;
        --m_stored;
    }
    return true;
}

bool CHlsMpeg2tsMuxer::Push(const SMediaChunk& chunk, SHlsSegment*& finished)
{
    finished = nullptr;
    if (chunk.m_kind == MEDIA_CHUNK_END_OF_RANGE)
    {
        // End of range matters only in VOD and only for the chunk of stream -1.
        if (!m_vod || chunk.m_trackIndex != 0xFFFFFFFFu)
            return true;
        // A range without frames still answers with a (table-only) segment.
        if (!IsSegmentOpen() && !Begin(chunk.m_timestampMs))
            return Fail();
        // A negative duration becomes 0 and one above 32 bits becomes 0xFFFFFFFF.
        const int64_t duration = chunk.m_durationMs < 0 ? 0 : chunk.m_durationMs;
        finished = End(static_cast<uint32_t>(duration > 0xFFFFFFFF ? 0xFFFFFFFF : duration));
        return finished != nullptr;
    }
    const bool video = HasVideo() && chunk.m_trackIndex == static_cast<uint32_t>(GetVideoStreamIndex());
    const bool audio = HasAudio() && chunk.m_trackIndex == static_cast<uint32_t>(GetAudioStreamIndex());
    // Chunks of other kinds or for other streams are ignored as a success.
    if ((chunk.m_kind != MEDIA_CHUNK_VIDEO && chunk.m_kind != MEDIA_CHUNK_AUDIO) || (!video && !audio))
        return true;
    const bool key = video && (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    const SFrame frame = {&chunk, nullptr, chunk.m_decodeTimeMs, key};
    if (m_vod)
    {
        if (!IsSegmentOpen() && !Begin(chunk.m_decodeTimeMs))
            return Fail();
        return Mux(frame);
    }
    // Only live video cut by time alone (N = 0) passes through the frames buffer.
    if (HasVideo() && m_keyFramesPerSegment == 0)
    {
        if (!Store(chunk, key))
            return Fail();
        return MuxStored(finished);
    }
    return PushLive(frame, finished);
}

bool CHlsMpeg2tsMuxer::PushLive(const SFrame& frame, SHlsSegment*& finished)
{
    const int64_t t = frame.dts;
    const bool key = frame.key;
    const int64_t target = m_targetMs;
    if (!HasVideo())
    {
        // Example with target 2000 and a start at 0: a frame at 2000 closes the segment with
        // duration 2000, and the next segment begins at 2000.
        if (IsSegmentOpen() && t - m_segmentStart >= target)
        {
            finished = End(static_cast<uint32_t>(t - m_segmentStart));
            if (finished == nullptr)
                return false;
        }
        if (!IsSegmentOpen() && !Begin(t))
            return Fail();
        return Mux(frame);
    }
    if (m_waitKeyFrame || !IsSegmentOpen())
    {
        // While waiting, or with no segment open, non-key frames are dropped and a key frame
        // begins the segment.
        if (!key)
        {
            Drop(frame);
            return true;
        }
        m_waitKeyFrame = false;
        if (!Begin(t))
            return Fail();
        return Mux(frame);
    }
    const int64_t elapsed = t - m_segmentStart;
    bool close = false;
    uint32_t duration = 0;
    if (m_keyFramesPerSegment > 0)
    {
        // Example with target 2000 and a start at 10000: a frame at 12001 closes the segment with
        // duration 2000, as does a non-key frame at 12000; a key frame at 12000 is judged by the
        // key-frame count instead.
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
        return Mux(frame);
    finished = End(duration);
    if (finished == nullptr)
        return false;
    // A closing frame that is not a key frame is dropped, and frames are dropped until the next
    // key frame.
    if (!key)
    {
        m_waitKeyFrame = true;
        Drop(frame);
        return true;
    }
    if (!Begin(t))
    {
        // If the next segment cannot begin, the finished segment is released so the caller
        // receives none.
        HlsSegmentRelease(finished);
        finished = nullptr;
        return Fail();
    }
    return Mux(frame);
}

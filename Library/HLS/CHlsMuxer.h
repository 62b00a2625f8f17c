#pragma once
// CHlsMuxer: the muxer of the two HLS sinks (container ids 7 live and 8
// VOD). Media chunks go in; each finished segment comes out as a media chunk
// of kind 6: both times the segment start, the data buffer the segment
// itself (size -1; the buffer holds one segment reference, and copies of the
// chunk take their own), the duration in m_durationMs. The sink keeps the
// segment by reference, never a copy.

#include "Library/HLS/CHlsMpeg2tsMuxer.h"
#include "Library/MediaContainer/CMediaContainer.h"

class CBasicAllocator;
class CStreamInfo;

// Makes out a buffer that carries the caller's reference on the segment.
void HlsSegmentToBuffer(SHlsSegment* segment, CBuffer& out);
// The segment a chunk carries, or null when it carries none.
SHlsSegment* HlsSegmentOfChunk(const SMediaChunk& chunk);

class CHlsMuxer : public IMuxer
{
public:
    // hlsLiveMaxSegmentLengthSec and hlsLiveGopsPerSegment by default, for
    // sources whose parameters carry no settings.
    static const uint32_t kDefaultLiveTargetSec = 1;
    static const uint32_t kDefaultLiveKeyFrames = 1;

    CHlsMuxer();
    ~CHlsMuxer() override;

    // Live (7): target hlsLiveMaxSegmentLengthSec, hlsLiveGopsPerSegment;
    // VOD (8): segments follow the requested ranges; other ids: the VOD
    // length and key frames. A live target of 0 takes the defaults above.
    // False when the program cannot be carried.
    bool Initialize(uint32_t containerId, IMediaContentInfo* info, CBasicAllocator* allocator,
                    const SMuxerParams& params);

    // Code 0 with a segment chunk, or 0 with no data; 1 when segmenting
    // failed or no chunk record could be had. The input's buffer is released.
    bool Mux(SMediaChunk& chunk, CResult& result) override;

    // Tests: the segmenter.
    const CHlsMpeg2tsMuxer& Segmenter() const { return m_segmenter; }

private:
    uint32_t m_containerId;
    CBasicAllocator* m_allocator;
    SMuxerParams m_params;
    CHlsMpeg2tsMuxer m_segmenter;
};

// The muxer factory's creator for ids 7 and 8: null when the program cannot
// be carried.
IMuxer* CreateHlsMuxer(uint32_t containerId, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params);

#pragma once
// CHlsMpeg2tsMuxer: cuts one program into HLS segments of MPEG-2 TS. Each
// segment opens with PAT (with a PCR), PMT and a PCR packet and holds the
// frames muxed between its cuts; frames go from the chunk's bytes straight
// into the segment's packets in arrival order (no copy in between, no
// reference kept on a chunk).
//
// Cutting (times in ms):
// - VOD: a segment begins at the first frame and ends at the
//   end-of-range chunk (kind 7, stream -1), whose duration it takes.
// - Live with video, N key frames per segment (N > 0): nothing before the
//   first key frame; a frame more than the target after the segment start,
//   or at the target and not a key frame, closes the segment (duration: the
//   target) and, unless it is a video key frame, frames are dropped until
//   the next one; the key frame that makes N closes it (duration: up to
//   that key frame) and begins the next.
// - Live with video, N = 0: a key frame more than the target after the
//   start closes and begins the next; any other frame at or after the target
//   closes the segment and frames are dropped until the next key frame.
// - Live audio only: a frame at or beyond the target after the segment
//   start begins the next segment.

#include "Library/HLS/CHlsMuxerBase.h"
#include "Library/MPEG2TS/CMpeg2tsBasicMuxer.h"

struct SMediaChunk;

class CHlsMpeg2tsMuxer : public CMpeg2tsBasicMuxer, public CHlsMuxerBase
{
public:
    CHlsMpeg2tsMuxer();

    // False when the program cannot be carried (see CMpeg2tsBasicMuxer).
    // With vod, segments follow the requested ranges; else they are cut by
    // targetMs (not 0) and keyFramesPerSegment.
    bool Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, bool vod, uint32_t targetMs, uint32_t flags,
                    uint32_t keyFramesPerSegment);

    // Takes one chunk; a finished segment (the caller's reference) comes out
    // in finished, else null. False when writing failed: the open segment
    // is then dropped.
    bool Push(const SMediaChunk& chunk, SHlsSegment*& finished);

protected:
    bool PacketWritten() override;

private:
    bool Begin(int64_t timeMs);
    SHlsSegment* End(uint32_t durationMs);
    bool Mux(const SMediaChunk& chunk);
    bool PushLive(const SMediaChunk& chunk, bool key, SHlsSegment*& finished);
    bool Fail();

    bool m_vod;
    uint32_t m_targetMs;
    uint32_t m_keyFramesPerSegment;
    int64_t m_segmentStart;
    uint32_t m_keyFrames;
    bool m_waitKeyFrame;  // dropping frames until a video key frame
};

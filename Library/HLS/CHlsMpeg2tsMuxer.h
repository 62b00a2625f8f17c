#pragma once
// CHlsMpeg2tsMuxer: cuts one program into HLS segments of MPEG-2 TS. Each
// segment opens with PAT (with a PCR), PMT and a PCR packet and holds the
// frames muxed between its cuts, in arrival order. Frames go from the
// chunk's bytes straight into the segment's packets (no reference kept on a
// chunk), but for live streams with video cut by time (N = 0): those are
// stored in a frames buffer with a running number and muxed from there, at
// most kVideoFramesPerCall video and kAudioFramesPerCall audio frames per
// call, and no further in a call that put out a segment; a frame whose
// writing failed stays stored for the next call.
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
    ~CHlsMpeg2tsMuxer();

    static constexpr uint32_t kVideoFramesPerCall = 3;
    static constexpr uint32_t kAudioFramesPerCall = 5;

    // False when the program cannot be carried (see CMpeg2tsBasicMuxer).
    // With vod, segments follow the requested ranges; else they are cut by
    // targetMs (not 0) and keyFramesPerSegment.
    bool Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, bool vod, uint32_t targetMs, uint32_t flags,
                    uint32_t keyFramesPerSegment);

    // Takes one chunk; a finished segment (the caller's reference) comes out
    // in finished, else null. False when writing failed: the open segment
    // is then dropped.
    bool Push(const SMediaChunk& chunk, SHlsSegment*& finished);

    // Tests: frames stored and not yet muxed.
    uint32_t GetStoredFrames() const { return m_stored; }

protected:
    bool PacketWritten() override;

private:
    // A frame in hand: a chunk, or a frame of the frames buffer.
    struct SFrame
    {
        const SMediaChunk* chunk;
        SFrameHeader* stored;
        int64_t dts;
        bool key;
    };
    bool Begin(int64_t timeMs);
    SHlsSegment* End(uint32_t durationMs);
    bool Mux(const SFrame& frame);
    // Leaves a frame out (a stored one goes back to the frames buffer).
    void Drop(const SFrame& frame);
    bool PushLive(const SFrame& frame, SHlsSegment*& finished);
    bool Store(const SMediaChunk& chunk, bool key);
    bool MuxStored(SHlsSegment*& finished);
    bool Fail();

    bool m_vod;
    uint32_t m_targetMs;
    uint32_t m_keyFramesPerSegment;
    int64_t m_segmentStart;
    uint32_t m_keyFrames;
    bool m_waitKeyFrame;  // dropping frames until a video key frame
    CFramesBuffer* m_framesBuffer;  // with video
    SFrameHeader* m_oldestStored;   // the next stored frame to mux
    uint32_t m_stored;
    uint32_t m_frameNumber;         // running number of stored frames
};

#pragma once
// CMJPEGMuxer: the muxer of an MJPEG viewer's stage (container id 5). Picks
// the largest JPEG video stream of the source and gives each of its pictures
// a buffer of its own, the picture followed by an 8-byte stamp: the
// picture's time plus an offset fixed by the first picture (so wall-clock
// milliseconds), unsigned 64-bit big-endian. Every other chunk is dropped.

#include "Library/MediaContainer/CMediaContainer.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;

enum : uint32_t
{
    MJPEG_VIDEO_CODEC_JPEG = 3,
    MJPEG_STAMP_SIZE = 8,
};

class CMJPEGMuxer : public IMuxer
{
public:
    CMJPEGMuxer();
    ~CMJPEGMuxer() override;

    // Holds both (a reference each) and chooses the stream; false when the
    // table has no JPEG video stream.
    bool Initialize(CStreamInfo* info, CBasicAllocator* allocator);
    // Code 0: a stamped picture as a chunk record in the result, or nothing
    // (the chunk was not a picture of the chosen stream); 1: no record or
    // no buffer (the picture is lost). The input's buffer is released.
    bool Mux(SMediaChunk& chunk, CResult& result) override;
    static bool IsSupported() { return true; }

    int32_t GetStreamIndex() const { return m_streamIndex; }
    int64_t GetTimeOffsetMs() const { return m_timeOffsetMs; }

private:
    CStreamInfo* m_info;
    CBasicAllocator* m_allocator;
    int32_t m_streamIndex;
    int64_t m_timeOffsetMs;
};

// The muxer for info, or null when it has no JPEG video stream.
CMJPEGMuxer* CreateMJPEGMuxer(CStreamInfo* info, CBasicAllocator* allocator);

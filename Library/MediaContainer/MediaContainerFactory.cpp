#include "Engine/API/StreamConfigs.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include "Engine/Linux/Pal/Pal.h"

CMediaContainer* CreateMediaContainer(uint32_t id)
{
    switch (id)
    {
    // The protocol, file and camera containers join here as they are built:
    // 1 CMP4Source, 2 CMP4Sink, 3 and 4 CRTMP, 5 CMJPEGSink, 6 CV4L2,
    // 9 CDASHSinkLive, 10 CDASHSinkVod, 11 CRTP, 12 and 13 CRTSP.
    case CONTAINER_UNKNOWN:
    case CONTAINER_HLS_SINK_LIVE:
    case CONTAINER_HLS_SINK_VOD:
    default:
        return nullptr;
    }
}

void DeleteMediaContainer(CMediaContainer* container)
{
    TrackedDestroy(container, TAVO_HERE);
}

uint32_t DetectContainerType(CBuffer firstBytes, bool httpPort)
{
    return DetectContainerTypeInBytes(firstBytes.m_cursor, firstBytes.m_size, httpPort, SettingsLookup);
}

uint32_t IsMuxerTypeSupported(uint32_t id)
{
    switch (id)
    {
    case CONTAINER_MJPEG_SINK:
    case CONTAINER_HLS_SINK_LIVE:
    case CONTAINER_HLS_SINK_VOD:
    case CONTAINER_DASH_SINK_LIVE:
    case CONTAINER_DASH_SINK_VOD:
        return 1;
    case CONTAINER_RTP_SINK:
    case CONTAINER_RTSP_SERVER:
    case CONTAINER_RTSP_CLIENT:
        return 2;
    default:
        return 0;
    }
}

IMuxer* CreateMuxer(uint32_t id, CStreamInfo& /*info*/, CBasicAllocator& /*allocator*/, SMuxerParams& /*params*/)
{
    switch (id)
    {
    // The muxers join here with their sinks: 5 MJPEG, 7 and 8 HLS, 9 DASH,
    // 10 DASH VOD, 11 to 13 RTP.
    default:
        return nullptr;
    }
}

int32_t IMuxer::Release()
{
    const int32_t count = PalAtomicDecrement(&m_refCount);
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

int32_t MuxerRelease(IMuxer* muxer)
{
    return muxer ? muxer->Release() : 0;
}

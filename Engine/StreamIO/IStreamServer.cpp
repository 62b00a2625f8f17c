#include "Engine/StreamIO/IStreamServer.h"

#include <cstring>

#include "Library/MediaContainer/MediaContainerTypes.h"

void SServerTimerContext::Init(int32_t contextKind, CRunnable* runnable, uint32_t wheel)
{
    TimerEntryInit(entry);
    kind = contextKind;
    owner = runnable;
    wheelIndex = wheel;
    refCount = 0;
    server = nullptr;
    firedType = TIMER_CONTEXT_NONE;
    memset(&firedData, 0, sizeof(firedData));
    deliveredType = TIMER_CONTEXT_NONE;
    memset(&deliveredData, 0, sizeof(deliveredData));
    deadline = UINT64_MAX;
    ListHeadInit3(&link);
}

int32_t IStreamServer::GetProtocolFlag(uint32_t containerId, int32_t transport)
{
    switch (containerId) {
    case CONTAINER_RTMP_SERVER:
    case CONTAINER_RTMP_CLIENT:
        return PROTOCOL_RTMP;
    case CONTAINER_MJPEG_SINK:
        return PROTOCOL_MJPEG;
    case CONTAINER_HLS_SINK_LIVE:
    case CONTAINER_HLS_SINK_VOD:
        return PROTOCOL_HLS;
    case CONTAINER_DASH_SINK_LIVE:
    case CONTAINER_DASH_SINK_VOD:
        return PROTOCOL_DASH;
    case CONTAINER_RTP_SINK:
    case CONTAINER_RTSP_SERVER:
    case CONTAINER_RTSP_CLIENT:
        if (transport == PROTOCOL_RTSP_INTERLEAVED || transport == PROTOCOL_RTSP_OVER_UDP)
            return transport;
        return PROTOCOL_RTSP;
    default:
        return -1;
    }
}

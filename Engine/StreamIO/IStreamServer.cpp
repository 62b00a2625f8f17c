/*
 * Out-of-line parts of the server interface: the reset of a server timer context to its unarmed
 * state, and the mapping of a container id to the protocol bit used in protocol masks.
 */
#include "Engine/StreamIO/IStreamServer.h"

#include <cstring>

#include "Library/MediaContainer/ContainerKinds.h"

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
    // An unarmed context has deadline UINT64_MAX and NONE in both type fields, with zeroed event
    // data, so a fresh context carries nothing from an earlier arming.
    deadline = UINT64_MAX;
    ListHeadInit3(&link);
}

int32_t IStreamServer::GetProtocolFlag(uint32_t containerId, int32_t transport)
{
    switch (ContainerProtocolOf(containerId)) {
    case EContainerProtocol::kRtmp:
        return PROTOCOL_RTMP;
    case EContainerProtocol::kMjpeg:
        return PROTOCOL_MJPEG;
    case EContainerProtocol::kHls:
        return PROTOCOL_HLS;
    case EContainerProtocol::kDash:
        return PROTOCOL_DASH;
    case EContainerProtocol::kRtsp:
        // An RTSP container keeps the caller's transport only when it is one of the two RTSP
        // transports; any other value gives the plain PROTOCOL_RTSP bit.
        if (transport == PROTOCOL_RTSP_INTERLEAVED || transport == PROTOCOL_RTSP_OVER_UDP)
            return transport;
        return PROTOCOL_RTSP;
    default:
        return -1;
    }
}

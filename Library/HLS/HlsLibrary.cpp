#include "Library/HLS/HlsLibrary.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HLS/CHLSSinkLive.h"
#include "Library/HLS/CHLSSinkVod.h"
#include "Library/HLS/CHlsMuxer.h"

void HlsLibraryInit()
{
    SetMuxerCreator(CONTAINER_HLS_SINK_LIVE, CreateHlsMuxer);
    SetMuxerCreator(CONTAINER_HLS_SINK_VOD, CreateHlsMuxer);
}

CMediaContainer* HlsSinkContainerCreator(uint32_t id)
{
    if (id == CONTAINER_HLS_SINK_LIVE)
        return TrackedConstruct<CHLSSinkLive>(TAVO_HERE);
    if (id == CONTAINER_HLS_SINK_VOD)
        return TrackedConstruct<CHLSSinkVod>(TAVO_HERE);
    return nullptr;
}

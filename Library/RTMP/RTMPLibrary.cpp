// The rtmp library's start-up: the creators of its containers.
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/RTMP/RTMP.h"

namespace
{
CMediaContainer* CreateRtmpContainer(uint32_t id)
{
    return TrackedConstruct<CRTMP>(TAVO_HERE, id);
}
} // namespace

void RtmpLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_RTMP_SERVER, CreateRtmpContainer);
    SetMediaContainerCreator(CONTAINER_RTMP_CLIENT, CreateRtmpContainer);
}

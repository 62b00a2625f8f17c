// The rtmp library's start-up: the creators and the rows of its containers.
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/RTMP/RTMP.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace
{
CMediaContainer* CreateRtmpContainer(uint32_t id)
{
    return TrackedConstruct<CRTMP>(TAVO_HERE, id);
}

using S = EStreamObject;

// A server connection publishes or plays; a client connection pushes a
// stream out.
// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKinds[] = {
    {CONTAINER_RTMP_SERVER,    "RTMP server",    S::kSourceOrSink, false, false, false,  false, true,     true,       false},
    {CONTAINER_RTMP_CLIENT,    "RTMP client",    S::kSink,        false, false, false,  true,  false,    true,       false},
};
// clang-format on

}  // namespace

void RtmpLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_RTMP_SERVER, CreateRtmpContainer);
    SetMediaContainerCreator(CONTAINER_RTMP_CLIENT, CreateRtmpContainer);
    for (const SContainerKind& kind : kKinds)
        RegisterContainerKind(kind);
}

#include "Library/V4L2/CV4L2.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

CMediaContainer* CreateCameraContainer(uint32_t id)
{
    if (id != CONTAINER_V4L2_SOURCE)
        return nullptr;
    return TrackedConstruct<CV4L2>(TAVO_HERE);
}

using S = EStreamObject;

// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKind =
    {CONTAINER_V4L2_SOURCE,    "V4L2 source",    S::kSource,      false, false, false,  false, true,     true,       false};
// clang-format on

}  // namespace

void V4L2LibraryInit()
{
    SetMediaContainerCreator(CONTAINER_V4L2_SOURCE, CreateCameraContainer);
    RegisterContainerKind(kKind);
}

#include "Library/V4L2/CV4L2.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

CMediaContainer* CreateCameraContainer(uint32_t id)
{
    if (id != CONTAINER_V4L2_SOURCE)
        return nullptr;
    return TrackedConstruct<CV4L2>(TAVO_HERE);
}

}  // namespace

void V4L2LibraryInit()
{
    SetMediaContainerCreator(CONTAINER_V4L2_SOURCE, CreateCameraContainer);
}

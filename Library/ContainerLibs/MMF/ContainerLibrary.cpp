#include "Library/ContainerLibs/MMF/ContainerLibrary.h"

#include "Library/ContainerLibs/MMF/MMFApi.h"

namespace
{
void* g_context = nullptr;
} // namespace

int InitContainerLibrary(void* context)
{
    g_context = context;
    if (MMFApiInitialize() != 0)
    {
        MMFApiDeinitialize();
        g_context = nullptr;
        return 0;
    }
    // The server's two custom boxes (file start and segment start) and the
    // track-select callback are registered here once the library's custom box
    // configurations take records.
    return 1;
}

void ShutdownContainerLibrary()
{
    g_context = nullptr;
    MMFApiDeinitialize();
}

void* ContainerLibraryContext()
{
    return g_context;
}

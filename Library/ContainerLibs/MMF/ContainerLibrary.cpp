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
    // Handing the library the small-blocks allocator, its two file-format
    // handlers and its value callback follows once its interface object exists.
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

#include "Library/ContainerLibs/MMF/MMFApi.h"

namespace
{
bool g_started = false;
} // namespace

// The library's interface object, stream settings and reader-file cache are
// not built yet: start and stop only track the started state.
uint32_t MMFApiInitialize()
{
    g_started = true;
    return 0;
}

void MMFApiDeinitialize()
{
    g_started = false;
}

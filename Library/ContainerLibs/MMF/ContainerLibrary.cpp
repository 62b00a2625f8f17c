/*
 * Starts and stops the media library for the server, keeps an opaque context for later lookup, and
 * registers two custom boxes for new files, one at the file start and one at each segment start,
 * with a track-select callback that puts them at file level.
 */
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

using MMF::IsoBaseMediaObjects::CCustomBoxConfiguration;
using MMF::IsoBaseMediaObjects::CCustomBoxConfigurations;

namespace
{
void* g_context = nullptr;

// The first four bytes of each box give its size, 20 and 28, which match the array lengths.
const uint8_t kFileTypeBox[20] = {0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', '6',
                                  0x00, 0x00, 0x00, 0x00, 'i', 's', 'o', '6'};
const uint8_t kSegmentTypeBox[28] = {0x00, 0x00, 0x00, 0x1C, 's', 't', 'y', 'p', 'm', 's', 'i', 'x', 0x00, 0x00,
                                     0x00, 0x00, 'm', 's', 'i', 'x', 'i', 's', 'o', '6', 'm', 's', 'd', 'h'};

CCustomBoxConfiguration ServerBox(uint32_t positionId, const uint8_t* box, uint32_t size)
{
    // Both boxes share every setting except the position and the bytes.
    CCustomBoxConfiguration c{};
    c.configurationId = 1;
    c.usageFlags = MMF::IsoBaseMediaObjects::CUSTOM_BOX_FOR_WRITING;
    c.placementMode = 2;
    c.positionId = positionId;
    c.operation = MMF::IsoBaseMediaObjects::BOX_POSITION_OPEN;
    c.contentFlags = MMF::IsoBaseMediaObjects::CUSTOM_BOX_CONTENT_NEW_FILES;
    c.buffer = box;
    c.bufferSize = size;
    return c;
}
} // namespace

uint32_t SelectServerCustomBoxTrack(void*, uint32_t, uint32_t* trackIdOut)
{
    *trackIdOut = 0xFFFFFFFF;
    return 1;
}

bool AddServerCustomBoxes(CCustomBoxConfigurations& configurations)
{
    if (configurations.Add(ServerBox(MMF::IsoBaseMediaObjects::BOX_ID_FILE_START, kFileTypeBox,
                                     sizeof(kFileTypeBox))) != 0 ||
        configurations.Add(ServerBox(MMF::IsoBaseMediaObjects::BOX_ID_SEGMENT_START, kSegmentTypeBox,
                                     sizeof(kSegmentTypeBox))) != 0)
    {
        return false;
    }
    configurations.SetTrackSelectCallback(SelectServerCustomBoxTrack);
    return true;
}

int InitContainerLibrary(void* context)
{
    g_context = context;
    // GetCustomBoxConfigurations is reached only after a successful initialisation; either failure
    // deinitialises the library and forgets the context.
    if (MMFApiInitialize() != 0 || !AddServerCustomBoxes(*MMFApiGetInstance()->GetCustomBoxConfigurations()))
    {
        MMFApiDeinitialize();
        g_context = nullptr;
        return 0;
    }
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

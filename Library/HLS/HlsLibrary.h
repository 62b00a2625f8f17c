#pragma once
// The HLS library's entry points for the server and the tests.

#include <cstdint>

class CMediaContainer;

// Installs the muxer creators for 7 (live) and 8 (VOD). The container
// factory creates no HLS sink: only tests install HlsSinkContainerCreator.
void HlsLibraryInit();
// Creates CHLSSinkLive (7) or CHLSSinkVod (8); null for other ids.
CMediaContainer* HlsSinkContainerCreator(uint32_t id);

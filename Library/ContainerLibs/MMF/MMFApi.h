#pragma once

#include <cstdint>

// Start and stop of the ISO media library. MMFApiInitialize answers 0 on
// success; MMFApiDeinitialize is safe to call twice.
uint32_t MMFApiInitialize();
void MMFApiDeinitialize();

#pragma once

// The library-wide custom box configurations, a member of the interface object;
// the class, its records and its operations are the box utilities'.
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"

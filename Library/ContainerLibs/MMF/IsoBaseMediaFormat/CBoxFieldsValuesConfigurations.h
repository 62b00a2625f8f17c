#pragma once

// The library-wide box field values, a member of the interface object;
// the class, its records and its operations are the box utilities'.
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldValues.h"

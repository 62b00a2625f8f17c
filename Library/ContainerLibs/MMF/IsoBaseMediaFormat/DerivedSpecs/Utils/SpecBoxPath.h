#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Makes childPath the parent's path plus `code`. The child shares the
// parent's array of code pointers, which must have room for the deepest path;
// a second child of the same parent takes the first one's last place.
void SetBoxPath(const char* code, const SBaseMediaBoxPath& parentBoxPath, SBaseMediaBoxPath& childBoxPath);

} // namespace IsoBaseMediaObjects
} // namespace MMF

/*
 * Builds a child box path from its parent's by putting `code` at index pathSize. A parent of depth
 * 2 gives a child of depth 3 with `code` in slot 2. The assertion keeps that index below 20.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SpecBoxPath.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"


namespace MMF {
namespace IsoBaseMediaObjects {

void SetBoxPath(const char* code, const SBaseMediaBoxPath& parentBoxPath, SBaseMediaBoxPath& childBoxPath)
{
    MMF_ASSERT(parentBoxPath.pathSize < 20);
    childBoxPath.path = parentBoxPath.path;
    childBoxPath.path[parentBoxPath.pathSize] = code;
    childBoxPath.pathSize = parentBoxPath.pathSize + 1;
    childBoxPath.flags = parentBoxPath.flags;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF

// The resolution of VOD names under the VOD root, apart from the opener so
// that what only checks names does not bring the opener in.
#include <cstring>

#include "Engine/Linux/FileIO/PathInside.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodOpener.h"

namespace {
const char kDefaultVodRoot[] = "VOD/";
}  // namespace

char* CVodOpener::CheckPath(const char* root, const char* name)
{
    if (name == nullptr)
        return nullptr;
    if (root == nullptr)
        root = kDefaultVodRoot;
    const char* colon = strchr(name, ':');
    const char* rest = colon != nullptr ? colon + 1 : name;
    if (*rest == 0)
        return nullptr;
    const size_t rootLength = strlen(root);
    const size_t restLength = strlen(rest);
    char* path = static_cast<char*>(TrackedNewArrayNothrow(rootLength + restLength + 1, TAVO_HERE));
    if (path == nullptr)
        return nullptr;
    memcpy(path, root, rootLength);
    memcpy(path + rootLength, rest, restLength + 1);
    // No ".." step, and no link that leads out of the root (a name that
    // does not exist yet is left to the open).
    if ((rootLength + restLength > 1 && strstr(path, "..") != nullptr) || PathResolvesInside(root, path) == 0) {
        LogPrint(g_errorLog, "VOD File path rejected: %s", path);
        TrackedDeleteArray(path, TAVO_HERE);
        return nullptr;
    }
    return path;
}

/*
 * Resolves both names with realpath and tests whether the resolved path lies strictly below the
 * resolved root. An unresolvable root gives 0, and the root itself counts as outside.
 */
#include "Engine/Linux/FileIO/PathInside.h"

#include <stdlib.h>
#include <string.h>

int PathResolvesInside(const char* root, const char* path)
{
    if (root == nullptr || path == nullptr)
        return -1;
    char* resolvedPath = realpath(path, nullptr);
    if (resolvedPath == nullptr)
        return -1;
    char* resolvedRoot = realpath(root, nullptr);
    int inside = 0;
    if (resolvedRoot != nullptr) {
        size_t length = strlen(resolvedRoot);
        // Drops a trailing slash, so a root of "/" gives length 0 and any resolved absolute path
        // counts as inside.
        if (length > 0 && resolvedRoot[length - 1] == '/')
            length--;
        inside = strncmp(resolvedPath, resolvedRoot, length) == 0 && resolvedPath[length] == '/' ? 1 : 0;
    }
    free(resolvedRoot);
    free(resolvedPath);
    return inside;
}

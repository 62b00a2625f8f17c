/*
 * Turns a client's application path and stream text into the registered names, maps a player's
 * file name to a path under a root, and cuts an outgoing URL to its base. Every function writes
 * into a caller's buffer and cuts or refuses over-long input rather than writing past it.
 */
#include "Engine/MediaOpener/StreamNames.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CUrlApi.h"
#include "Engine/MediaOpener/OpenerCloseReasons.h"

namespace {

// Bound on instance plus '/' plus stream text: a 200-character instance with a 60-character stream
// gives 261 and is refused with -1.
const size_t kNameLimit = 255;

// Copies at most size-1 bytes, so an over-long part is cut rather than overflowing, then passes
// the copy to StripQuery.
void CopyCut(char* out, size_t size, const char* begin, size_t length)
{
    if (length >= size)
        length = size - 1;
    memcpy(out, begin, length);
    out[length] = 0;
    StripQuery(out);
}

}  // namespace

int OpenerMakeNames(const char* applicationPath, const char* streamText, char* application, size_t applicationSize,
                    char* stream, size_t streamSize)
{
    // Both outputs are emptied first, so the early returns leave them empty.
    application[0] = 0;
    stream[0] = 0;
    if (applicationPath == nullptr || applicationPath[0] == 0)
        return OPENER_REASON_EMPTY_APPLICATION;
    const char* slash = strchr(applicationPath, '/');
    // Without a '/', the whole path is the application: "live/room1" gives application "live" and
    // instance "room1", while "live" gives no instance.
    size_t appLength = slash != nullptr ? static_cast<size_t>(slash - applicationPath) : strlen(applicationPath);
    CopyCut(application, applicationSize, applicationPath, appLength);
    char instance[256];
    instance[0] = 0;
    if (slash != nullptr)
        CopyCut(instance, sizeof(instance), slash + 1, strlen(slash + 1));
    if (application[0] == 0)
        return OPENER_REASON_EMPTY_APPLICATION;
    if (streamText == nullptr || streamText[0] == 0)
        return OPENER_REASON_EMPTY_STREAM;
    if (strlen(instance) + strlen(streamText) + 1 > kNameLimit)
        return -1;
    if (MakeMp4Path(stream, streamSize, streamText, instance[0] != 0 ? instance : nullptr) != 0)
        return -1;
    StripQuery(stream);
    if (stream[0] == 0)
        return OPENER_REASON_EMPTY_STREAM;
    return 0;
}

bool OpenerNameIsFile(const char* stream)
{
    // "mp4:movie.mp4" counts as a file; "movie.mp4" without a ':' does not.
    return stream != nullptr && strchr(stream, '.') != nullptr && strchr(stream, ':') != nullptr;
}

bool OpenerVodFilePath(const char* root, const char* name, char* out, size_t size)
{
    if (size == 0)
        return false;
    out[0] = 0;
    if (root == nullptr || name == nullptr)
        return false;
    if (strncmp(name, "mp4:", 4) == 0)
        name += 4;
    size_t length = strcspn(name, "?");
    // Only the part before '?' is checked and copied.
    if (length == 0 || name[0] == '/' || name[0] == '\\')
        return false;
    // Every segment between '/' (or '\') must not be "..".
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && name[end] != '/' && name[end] != '\\')
            end++;
        // Only a segment that is exactly ".." is refused; "..." or "..a" pass.
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.')
            return false;
        start = end + 1;
    }
    size_t rootLength = strlen(root);
    bool slash = rootLength > 0 && root[rootLength - 1] == '/';
    // A '/' is put in only when root is non-empty and lacks a trailing one: root "/vod" and name
    // "mp4:a/b.mp4?x=1" give "/vod/a/b.mp4".
    int n = snprintf(out, size, "%s%s%.*s", root, (slash || rootLength == 0) ? "" : "/", static_cast<int>(length),
                     name);
    if (n < 0 || static_cast<size_t>(n) >= size || memchr(name, 0, length) != nullptr) {
        out[0] = 0;
        return false;
    }
    return true;
}

void OpenerCutBaseUrl(char* url)
{
    if (url == nullptr || url[0] == 0)
        return;
    // Only the path is cut: a URL without one stays whole.
    const char* scheme = strstr(url, "://");
    // The '/' search starts after "://", so the scheme's slashes are not taken as the path.
    char* path = strchr(scheme != nullptr ? url + (scheme - url) + 3 : url, '/');
    if (path == nullptr)
        return;
    const size_t length = strlen(url);
    if (url + length - 1 > path && url[length - 1] == '/')
        url[length - 1] = 0;
    char* slash = strrchr(path, '/');
    slash[1] = 0;
}

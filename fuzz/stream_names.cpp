// Application paths and stream texts from a client's opening dialogue through
// the naming of the opener and the VOD path check: no crash, and a path that
// passes never leaves the VOD root, and names that pass are printable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Vod/CVodOpener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input: application path, a zero byte, stream text.
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t zero = input.find('\0');
    std::string application = input.substr(0, zero);
    std::string stream = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    stream = stream.substr(0, stream.find('\0'));
    char app[256];
    char name[256];
    int verdict = OpenerMakeNames(application.c_str(), stream.c_str(), app, sizeof(app), name, sizeof(name));
    if (verdict == 0 && (app[0] == 0 || name[0] == 0 || strlen(app) > 255 || strlen(name) > 255))
        abort();
    // A name that passes holds no control byte.
    if (verdict == 0 && (!StreamNameIsPrintable(app) || !StreamNameIsPrintable(name)))
        abort();
    const char* root = "/srv/vod/";
    char path[1024];
    for (const char* candidate : {stream.c_str(), verdict == 0 ? name : stream.c_str()}) {
        if (!OpenerVodFilePath(root, candidate, path, sizeof(path)))
            continue;
        std::string p(path);
        if (p.compare(0, strlen(root), root) != 0 || p.size() == strlen(root))
            abort();
        // No segment of what follows the root climbs out of it.
        std::string rest = "/" + p.substr(strlen(root)) + "/";
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        if (rest.find("/../") != std::string::npos)
            abort();
    }
    // The VOD opener's resolution of the same names and of the play queue's:
    // what it accepts lies behind the root and has no ".." component.
    for (const char* candidate : {stream.c_str(), application.c_str()}) {
        char* resolved = CVodOpener::CheckPath(root, candidate);
        if (resolved == nullptr)
            continue;
        std::string p(resolved);
        TrackedDeleteArray(resolved, TAVO_HERE);
        if (p.compare(0, strlen(root), root) != 0 || p.size() == strlen(root))
            abort();
        std::string rest = "/" + p.substr(strlen(root)) + "/";
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        if (rest.find("/../") != std::string::npos)
            abort();
    }
    return 0;
}

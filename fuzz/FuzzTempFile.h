// The file through which a target hands its input to code that reads a
// path: one per process, with a unique name under $TMPDIR (else under the
// fallback directory), removed when the process ends.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

inline const std::string& FuzzInputPath(const char* prefix, const char* suffix, const char* fallback = "/tmp")
{
    struct SFile {
        std::string path;
        SFile(const char* prefix, const char* suffix, const char* fallback)
        {
            const char* root = getenv("TMPDIR");
            std::string pattern = std::string(root != nullptr && root[0] != 0 ? root : fallback) + "/" + prefix +
                                  "_XXXXXX" + suffix;
            const int fd = mkstemps(&pattern[0], static_cast<int>(std::string(suffix).size()));
            if (fd < 0)
                abort();
            close(fd);
            path = pattern;
        }
        ~SFile() { unlink(path.c_str()); }
    };
    static SFile file(prefix, suffix, fallback);
    return file.path;
}

#pragma once
// Temporary directories for tests whose paths go into a configuration file.
// The configuration reader turns "0x" followed by digits into a character
// code, so a random name such as "tavo_0x5p97" would name another directory
// once read back; such names are drawn again.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Makes /tmp/<prefix>_XXXXXX; empty when it cannot be made.
inline std::string MakeConfigSafeTempDir(const std::string& prefix)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            return std::string();
        if (pattern.find("0x") == std::string::npos)
            return pattern;
        rmdir(pattern.c_str());
    }
    return std::string();
}

// A file in a temporary directory of this test process, made on first use
// and removed with its files when the process ends: for the logs that tests
// read through a hook, which must not meet the logs of another test run.
inline std::string ProcessTempFile(const std::string& name)
{
    struct SDir {
        std::string path = MakeConfigSafeTempDir("tavo_test_logs");
        ~SDir()
        {
            if (path.empty())
                return;
            if (DIR* dir = opendir(path.c_str())) {
                while (dirent* entry = readdir(dir)) {
                    const std::string file = entry->d_name;
                    if (file != "." && file != "..")
                        unlink((path + "/" + file).c_str());
                }
                closedir(dir);
            }
            rmdir(path.c_str());
        }
    };
    static SDir dir;
    return (dir.path.empty() ? std::string("/tmp") : dir.path) + "/" + name;
}

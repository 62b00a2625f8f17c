#pragma once
// Temporary directories for tests whose paths go into a configuration file.
// The configuration reader turns "0x" followed by digits into a character
// code, so a random name such as "tavo_0x5p97" would name another directory
// once read back; such names are drawn again.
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

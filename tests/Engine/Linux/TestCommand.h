#pragma once
// What a shell command line prints on its standard output, for tests that
// drive external tools (openssl, ffmpeg, ffprobe).
#include <stdio.h>

#include <string>

inline std::string TestCommandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), pipe)) > 0)
        out.append(block, n);
    pclose(pipe);
    return out;
}

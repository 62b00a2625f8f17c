/*
 * Creates a temporary file holding the given text for a configuration test and removes it on
 * destruction; when the file cannot be made or the write fails, Path() returns an empty string.
 */
#pragma once
// Temporary files for the configuration tests.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "Engine/Linux/Pal/TestTempDir.h"

class CTempConfigFile {
public:
    explicit CTempConfigFile(const std::string& content)
    {
        m_path = MakeTestTempFile("tavo_conf");
        int fd = m_path.empty() ? -1 : open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Empty content skips the write and leaves an empty file.
            const bool failed = !content.empty() && write(fd, content.data(), content.size()) < 0;
            close(fd);
            if (failed) {
                RemoveTestTempPath(m_path);
                m_path.clear();
            }
        }
    }
    ~CTempConfigFile() { RemoveTestTempPath(m_path); }
    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

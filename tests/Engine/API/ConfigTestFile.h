#pragma once
// Temporary files for the configuration tests.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

class CTempConfigFile {
public:
    explicit CTempConfigFile(const std::string& content)
    {
        char path[] = "/tmp/tavo_conf_XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            if (!content.empty() && write(fd, content.data(), content.size()) < 0)
                path[0] = 0;
            close(fd);
        }
        m_path = path;
    }
    ~CTempConfigFile() { remove(m_path.c_str()); }
    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

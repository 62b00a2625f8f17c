#pragma once
// Temporary files and directories of the tests. Every one is made with a
// unique name under the test's temporary directory (TestTempRoot) and is
// removed by its owner: no test depends on, or leaves behind, a fixed path.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The directory under which tests make their temporary files: the one the
// runner names ($TEST_TMPDIR, else $TMPDIR, as gtest's TempDir() reads
// them), else /tmp. Without a trailing slash.
inline std::string TestTempRoot()
{
    for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
        const char* value = getenv(name);
        if (value == nullptr || value[0] == 0)
            continue;
        std::string root = value;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root;
    }
    return "/tmp";
}

// Removes a file, or a directory with everything in it; quiet when the path
// does not exist.
inline void RemoveTestTempPath(const std::string& path)
{
    if (path.empty())
        return;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(dir);
            for (const std::string& name : names)
                RemoveTestTempPath(path + "/" + name);
        }
        rmdir(path.c_str());
        return;
    }
    unlink(path.c_str());
}

// Makes the directory <root>/<prefix>_XXXXXX; empty when it cannot be made.
inline std::string MakeTestTempDir(const std::string& prefix, const std::string& root = TestTempRoot())
{
    std::string pattern = root + "/" + prefix + "_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return std::string();
    return pattern;
}

// Makes the empty file <root>/<prefix>_XXXXXX<suffix>; empty when it cannot
// be made.
inline std::string MakeTestTempFile(const std::string& prefix, const std::string& suffix = "",
                                    const std::string& root = TestTempRoot())
{
    std::string pattern = root + "/" + prefix + "_XXXXXX" + suffix;
    const int fd = mkstemps(&pattern[0], static_cast<int>(suffix.size()));
    if (fd < 0)
        return std::string();
    close(fd);
    return pattern;
}

// A temporary directory that lives as long as the object: made at
// construction (Path() is empty when that failed), removed with its files
// at destruction.
class CTestTempDir {
public:
    explicit CTestTempDir(const std::string& prefix = "tavo_test") : m_path(MakeTestTempDir(prefix)) {}
    ~CTestTempDir() { RemoveTestTempPath(m_path); }
    CTestTempDir(const CTestTempDir&) = delete;
    CTestTempDir& operator=(const CTestTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A temporary file that lives as long as the object (made empty).
class CTestTempFile {
public:
    explicit CTestTempFile(const std::string& prefix = "tavo_test", const std::string& suffix = "")
        : m_path(MakeTestTempFile(prefix, suffix))
    {
    }
    ~CTestTempFile() { RemoveTestTempPath(m_path); }
    CTestTempFile(const CTestTempFile&) = delete;
    CTestTempFile& operator=(const CTestTempFile&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Tests whose paths go into a configuration file: the configuration reader
// turns "0x" followed by digits into a character code, so a random name
// such as "tavo_0x5p97" would name another directory once read back; such
// names are drawn again. Makes <root>/<prefix>_XXXXXX; empty when it cannot
// be made.
inline std::string MakeConfigSafeTempDir(const std::string& prefix, const std::string& root = TestTempRoot())
{
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string path = MakeTestTempDir(prefix, root);
        if (path.empty())
            return path;
        if (path.find("0x") == std::string::npos)
            return path;
        rmdir(path.c_str());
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
        ~SDir() { RemoveTestTempPath(path); }
    };
    static SDir dir;
    return (dir.path.empty() ? TestTempRoot() : dir.path) + "/" + name;
}

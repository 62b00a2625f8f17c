// Replays a libFuzzer corpus once: every regular file below the given
// folders (or the files named) is passed to LLVMFuzzerTestOneInput.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// RunFile reads the whole file as binary and hands it to the fuzz entry point. The entry point's
// return value is ignored, so RunFile returns 1 only when the file cannot be opened, and main's
// failure count is the number of unreadable files.
static int RunFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file is passed as a null pointer with size 0, not as the vector's data pointer.
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    int files = 0, failures = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            // Folders are walked recursively, and only regular files are replayed and counted.
            for (const auto& e : fs::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) {
                    failures += RunFile(e.path());
                    ++files;
                }
            }
        } else {
            failures += RunFile(p);
            ++files;
        }
    }
    std::printf("replayed %d inputs\n", files);
    // Exits with 1 when nothing was replayed, such as with no arguments or only empty folders, or
    // when any file could not be read.
    return (files == 0 || failures != 0) ? 1 : 0;
}

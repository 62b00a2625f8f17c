// The shared library must export every function that the public headers declare.
#include <dlfcn.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The regex captures each identifier that starts with Pal or Get, is followed directly by "(" and
// comes after the start of the text, whitespace or a '*' from a pointer return type. A header that
// cannot be opened gives an empty set.
std::set<std::string> DeclaredFunctions(const std::string& header) {
    std::ifstream in(header);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::set<std::string> names;
    std::regex decl(R"((?:^|[\s*])((?:Pal|Get)[A-Za-z]+)\()");
    for (std::sregex_iterator it(s.begin(), s.end(), decl), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

}  // namespace

TEST(PalSharedLibrary, ExportsEveryDeclaredFunction) {
    const std::string source = TAVO_SOURCE_DIR;
    std::set<std::string> names = DeclaredFunctions(source + "/Engine/Linux/Pal/Pal.h");
    for (const char* header : {"/Engine/Linux/Pal/common/Memory/PalMemory.h",
                               "/Engine/Linux/Pal/common/allocator/first_fit/PalAllocator.h"}) {
        for (const std::string& n : DeclaredFunctions(source + header)) {
            names.insert(n);
        }
    }
    // The size floor and the list of known names check that the headers were actually found and
    // that the regex matched their declarations.
    ASSERT_GT(names.size(), 80u);
    for (const char* name : {"PalFatal", "PalQueueSend", "GetMemoryMutex", "PalMemAllocImpl",
                             "PalMemSetPrintLocationCallback", "PalThreadPoolQueueTask",
                             "PalPoolCheckerAddPool", "PalTimerChange"}) {
        EXPECT_TRUE(names.count(name)) << name << " is not read from the headers";
    }

    const std::string path = std::string(TAVO_BINARY_DIR) + "/libpal.so";
    // RTLD_NOW makes all symbols resolve at load time, so a missing dependency fails here, with
    // the text from dlerror.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << "cannot load " << path << ": " << dlerror();
    for (const std::string& name : names) {
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name << " is not exported";
    }
    using ErrnoNameFn = const char* (*)(int);
    // Calling through the looked-up pointer shows that the export is the working function, not
    // just a name.
    auto errnoName = reinterpret_cast<ErrnoNameFn>(dlsym(lib, "PalErrnoName"));
    ASSERT_NE(errnoName, nullptr);
    EXPECT_STREQ(errnoName(11), "EAGAIN");
    dlclose(lib);
}

// The stand-in host library, loaded as the daemon loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// Both libraries are looked up under the build tree named by TAVO_BINARY_DIR, which must be
// defined at compile time for this file to build.
const std::string kLibrary = std::string(TAVO_BINARY_DIR) + "/programs/libctavo/libctavo.so";
const std::string kFakeExports = std::string(TAVO_BINARY_DIR) + "/programs/libctavo/libctavo_fake_exports.so";

template <class F>
F Symbol(void* library, const char* name)
{
    // dlsym returns null for a name the library does not export, and the tests call the result
    // straight away, so each looked-up name must exist.
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(LibctavoTest, AcceptsPublishersAndPlayersAndAnswersUserRequestsWithNotFound)
{
    // RTLD_GLOBAL makes this library's symbols available to libraries loaded after it, so it must
    // be opened before the host library that calls into it.
    void* exports = dlopen(kFakeExports.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(exports, nullptr) << dlerror();
    CTestTempFile logFile("libctavo_log");
    ASSERT_FALSE(logFile.Path().empty());
    const char* logPath = logFile.Path().c_str();
    // The variable is set before the host library is loaded and is unset only after the log has
    // been read back.
    setenv("TAVO_HOST_LOG", logPath, 1);
    void* host = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(host, nullptr) << dlerror();
    auto calls = Symbol<const char* (*)()>(exports, "FakeExportsCalls");

    Symbol<decltype(&onSourceStreamCreate)>(host, "onSourceStreamCreate")(5, "live", "cam");
    Symbol<decltype(&onPlay)>(host, "onPlay")(6, "live", "cam");
    Symbol<decltype(&onPublish)>(host, "onPublish")(5, "live", "cam", nullptr, nullptr);
    // The length 29 is the request line's length: "GET " (4) plus "/userRequest" (12) plus
    // "?requestId=12" (13).
    Symbol<decltype(&onHttpRequest)>(host, "onHttpRequest")(12, "GET /userRequest?requestId=12", 29, "a=b");
    EXPECT_STREQ(calls(),
                 "completeOpen 5;authorizeClient 5 [];completeOpen 6;authorizeClient 6 [];"
                 "answerHttpRequest 12 [HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n];");

    // Neutral answers.
    EXPECT_EQ(Symbol<decltype(&onConnectPending)>(host, "onConnectPending")(7, "rtmp://x/live/cam"), 0);
    EXPECT_EQ(Symbol<decltype(&onSlowSink)>(host, "onSlowSink")(7, 95), 0);
    // The test expects the hook to return 0 and to leave useHostValues at 0.
    SAudioDeviceParameters params = {0, 0, 0, 0};
    int32_t useHostValues = 0;
    EXPECT_EQ(Symbol<decltype(&onOpeningAudioDevice)>(host, "onOpeningAudioDevice")("hw:0", 8, &params, &useHostValues), 0);
    EXPECT_EQ(useHostValues, 0);
    // The first field, 6, shows up as reason:6 in the last log line, and the null method is logged
    // as "(null)".
    SCallbackStreamInfo info = {6, nullptr, 0, 0, nullptr};
    SConnectionCloseRecord stats = {10, 20, 0, 0, 0, 0};
    Symbol<decltype(&onConnectionClose)>(host, "onConnectionClose")(7, info, stats);

    // One log line per callback and per export called.
    std::ifstream log(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    unsetenv("TAVO_HOST_LOG");
    // There are 13 lines: ten callbacks plus completeOpen and authorizeClient for fd 5 and
    // answerHttpRequest. The lines for fd 6 are not checked one by one.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "onSourceStreamCreate fd:5 app:live stream:cam");
    EXPECT_EQ(lines[1], "completeOpen fd:5 -> 0");
    EXPECT_EQ(lines[2], "authorizeClient fd:5 -> 0");
    // rfind with position 0 only matches at the start of the line, so this checks a prefix and
    // lets the statistics that follow vary.
    EXPECT_EQ(lines[12].rfind("onConnectionClose fd:7 reason:6 method:(null)", 0), 0u) << lines[12];
}

TEST(LibctavoTest, LoadsIntoAProgramWithoutTheExports)
{
    // RTLD_NOLOAD only returns a handle if the library is already in the process, for example when
    // the first test ran here. In that case the absent-exports case cannot be tested.
    if (dlopen(kFakeExports.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr)
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    unsetenv("TAVO_HOST_LOG");
    void* host = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(host, nullptr) << dlerror();
    // Nothing to call back: the hooks do nothing.
    EXPECT_EQ(Symbol<decltype(&onPlay)>(host, "onPlay")(6, "live", "cam"), 0);
    EXPECT_EQ(Symbol<decltype(&onHttpRequest)>(host, "onHttpRequest")(1, "GET /", 5, nullptr), 0);
    // Every hook, onInit included, returns 0 when there is nothing to call.
    EXPECT_EQ(Symbol<decltype(&onInit)>(host, "onInit")("beta"), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "AmfTestUtil.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// With no writer installed the coders' lines go to the debug log, and a
// failed check flushes it: the lines buffered before it are out at once.
TEST(AMFDebugLog, DumpAndFailedCheckReachTheDebugLog)
{
    struct Capture {
        static void Hook(int logIndex, const char* data, uint32_t length, void* argument)
        {
            if (logIndex == 2)
                static_cast<std::string*>(argument)->append(data, length);
        }
    };
    std::string text;
    SLogFileSettings access, error, debug;
    access.Init(LOG_DISABLED_PATH);
    error.Init(LOG_DISABLED_PATH);
    debug.Init(ProcessTempFile("amf-debug.log").c_str());
    LogsCreate(nullptr, access, error, debug, &Capture::Hook, &text);
    ASSERT_NE(g_debugLog, nullptr);

    Bytes body = Hex("03 00 01 6E 05 00 00 09");
    CAMF0 amf;
    amf.Attach(body.data(), static_cast<uint32_t>(body.size()));
    amf.DumpObject();
    EXPECT_TRUE(amf.IsAtEnd());
    char name[8];
    EXPECT_FALSE(amf.ReadPropertyName(name, sizeof(name) - 1, nullptr, nullptr)); // no open object
    std::string seen = text;
    LogsDestroy();

    EXPECT_NE(seen.find("n  : Null"), std::string::npos) << seen;
    EXPECT_NE(seen.find("STRONG_ASSERT \"0\" failed in file \"Library/RTMP/AMF0.cpp\"  line 502\r\n"),
              std::string::npos)
        << seen;
}

} // namespace

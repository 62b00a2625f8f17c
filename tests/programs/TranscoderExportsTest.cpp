// The daemon as delivered has no transcoder-service client: the host's
// transcoder-service exports answer -16, and "tstats" says it is disabled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

class TranscoderExportsDaemonTest : public CDaemonFixture {};

TEST_F(TranscoderExportsDaemonTest, ExportsAnswerNoClient)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    setenv("TAVO_HOST_TRANSCODER_PROBE", "1", 1);
    WriteConfig("transcoderServiceHost: 127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    unsetenv("TAVO_HOST_TRANSCODER_PROBE");
    unsetenv("TAVO_HOST_LOG");
    ASSERT_TRUE(FileHas("host.log", "transcoder exports", 60000)) << ReadText(m_dir + "/host.log");
    EXPECT_NE(std::string::npos, ReadText(m_dir + "/host.log").find("transcoder exports -16 -16 -16 -16"))
        << ReadText(m_dir + "/host.log");
}

}  // namespace

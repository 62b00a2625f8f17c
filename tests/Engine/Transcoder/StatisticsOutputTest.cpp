// The statistics output takes only a terminal: the path comes from a command
// message, so any other path (a file the daemon may write, a link, a FIFO
// nobody reads) is left exactly as it was, created, truncated or waited on
// by nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Engine/Transcoder/StatisticsOutput.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StatisticsOutputTest, OnlyATerminalIsTaken)
{
    CTestTempDir temp("tavo-tstats");
    const std::string& dir = temp.Path();
    ASSERT_FALSE(dir.empty());
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(0, grantpt(terminal));
    ASSERT_EQ(0, unlockpt(terminal));
    const std::string pts = ptsname(terminal);
    std::ofstream(dir + "/config") << "keep me\n";
    ASSERT_EQ(0, symlink(pts.c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));

    struct Case {
        std::string path;
        bool taken;
    };
    const Case cases[] = {
        {pts, true},
        {dir + "/config", false},   // a file: not truncated
        {dir + "/missing", false},  // not created
        {dir + "/link", false},     // a link, even to a terminal
        {dir + "/fifo", false},     // no reader: no wait
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CStatisticsOutput output;
        EXPECT_EQ(c.taken, output.Open(c.path.c_str()));
        EXPECT_EQ(c.taken, output.IsOn());
        output.Stop();
    }
    EXPECT_EQ("keep me\n", ReadText(dir + "/config"));
    struct stat st;
    EXPECT_NE(0, stat((dir + "/missing").c_str(), &st));
    close(terminal);
}

}  // namespace

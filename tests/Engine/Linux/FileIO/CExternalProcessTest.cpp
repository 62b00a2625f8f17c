#include "Engine/Linux/FileIO/CExternalProcess.h"

#include "Engine/Linux/Pal/TestTempDir.h"
#include "Engine/MemoryManagement/CAllocationsInfo.h"
#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

using namespace fiotest;

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ExternalProcessTest, ArgumentsReachTheProgramUnchanged)
{
    TempDir dir;
    // Text a shell would expand or split: here it is one file name.
    std::string tricky = dir.File("a;touch${IFS}injected;$(id)`id`&>x|y");
    char* argv[] = {(char*)"touch", (char*)tricky.c_str(), nullptr};
    int status = RunProcessAndWait(argv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(Exists(tricky));
    EXPECT_FALSE(Exists(dir.File("injected")));
    EXPECT_FALSE(Exists(dir.File("x")));

    char* missing[] = {(char*)"/nonexistent/program", nullptr};
    EXPECT_EQ(-1, RunProcessAndWait(missing));
}

TEST(ExternalProcessTest, TheProgramGetsNoneOfOurDescriptors)
{
    int inherited[2];
    ASSERT_EQ(0, pipe(inherited));  // no close-on-exec, like an accepted socket
    std::string check = "test ! -e /proc/$$/fd/" + std::to_string(inherited[0]) + " && test ! -e /proc/$$/fd/" +
                        std::to_string(inherited[1]);
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)check.c_str(), nullptr};
    int status = RunProcessAndWait(argv);
    close(inherited[0]);
    close(inherited[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Option strings split into words at blanks; an argument stays one word
// whatever it holds.
TEST(ExternalProcessTest, OptionWordsSplitArgumentsStayWhole)
{
    CExternalProcess process("ffmpeg", "/tmp");
    process.AddWords(" -analyzeduration 0  -i");
    process.AddArgument("rtmp://localhost:9700/live/cam -y /etc/x;reboot");
    process.AddArgument("a \"b\" 'c' $(id) & d");
    process.AddWords("");
    process.AddArgument("");
    ASSERT_EQ(6u, process.GetArgumentCount());
    EXPECT_STREQ("-analyzeduration", process.GetArgument(0));
    EXPECT_STREQ("0", process.GetArgument(1));
    EXPECT_STREQ("-i", process.GetArgument(2));
    EXPECT_STREQ("rtmp://localhost:9700/live/cam -y /etc/x;reboot", process.GetArgument(3));
    EXPECT_STREQ("a \"b\" 'c' $(id) & d", process.GetArgument(4));
    EXPECT_STREQ("", process.GetArgument(5));
}

TEST(ExternalProcessTest, StartRunsInTheBackground)
{
    TempDir dir;
    std::string first = dir.File("out;rm$IFS-rf$IFS.");
    std::string second = dir.File("second");
    const std::string blank = dir.File("with blank");
    CExternalProcess process("touch", dir.Path().c_str());
    process.AddWords((first + " " + second).c_str());
    process.AddArgument(blank.c_str());
    ASSERT_EQ(3u, process.GetArgumentCount());
    EXPECT_EQ(0, process.Start());
    // The program runs on its own: a busy machine may take its time.
    for (int i = 0; i < 3000 && !(Exists(first) && Exists(second) && Exists(blank)); i++)
        usleep(10000);
    EXPECT_TRUE(Exists(first)) << "the program's three files within 30 s";
    EXPECT_TRUE(Exists(second));
    EXPECT_TRUE(Exists(blank));
    EXPECT_FALSE(Exists(dir.File("with")));
}

// Once Start has returned, the thread that waits for the program holds no
// memory of ours: the process (the daemon) may end, and its allocation
// tracker with it, while the program still runs.
TEST(ExternalProcessTest, TheWaitingThreadHoldsNoTrackedMemory)
{
    TempDir dir;
    // The tracker's report, if any, goes to a directory whose name the
    // configuration reader reads back unchanged.
    const std::string reports = MakeConfigSafeTempDir("fileio_reports");
    ASSERT_FALSE(reports.empty());
    const std::string config = reports + "/tavo.conf";
    std::ofstream(config) << "detectionMode: standard\nmemoryIssuesReportPath: " << reports << "/\n";
    const int created = CAllocationsInfo::CreateFromFile(config.c_str());
    RemoveTestTempPath(config);
    if (created != 1)
        RemoveTestTempPath(reports);
    ASSERT_EQ(1, created);
    const uint32_t before = CAllocationsInfo::Global()->GetLiveCount();
    {
        CExternalProcess process("sh", dir.Path().c_str());
        process.AddArgument("-c");
        process.AddArgument(("echo $$ > '" + dir.File("pid.tmp") + "' && mv '" + dir.File("pid.tmp") + "' '" +
                             dir.File("pid") + "' && exec sleep 600")
                                .c_str());
        EXPECT_EQ(0, process.Start());
    }
    for (int i = 0; i < 3000 && !Exists(dir.File("pid")); i++)
        usleep(10000);
    const uint32_t running = CAllocationsInfo::Global()->GetLiveCount();
    CAllocationsInfo::Destroy();
    RemoveTestTempPath(reports);
    const pid_t program = (pid_t)atoi(ReadFile(dir.File("pid")).c_str());
    ASSERT_GT(program, 0) << "the program's pid file within 30 s";
    kill(program, SIGKILL);
    EXPECT_EQ(before, running);
}

}  // namespace

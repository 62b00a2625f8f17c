#include "Engine/Linux/FileIO/CExternalProcess.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::string tricky = dir.File("a b;touch injected $(id) `id` &> x");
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

TEST(ExternalProcessTest, StartRunsInTheBackground)
{
    TempDir dir;
    std::string target = dir.File("out; rm -rf x");
    CExternalProcess process("touch", dir.Path().c_str());
    process.AddArgument(target.c_str());
    ASSERT_EQ(1u, process.GetArgumentCount());
    EXPECT_STREQ(target.c_str(), process.GetArgument(0));
    EXPECT_EQ(0, process.Start());
    for (int i = 0; i < 200 && !Exists(target); i++)
        usleep(10000);
    EXPECT_TRUE(Exists(target));
}

}  // namespace

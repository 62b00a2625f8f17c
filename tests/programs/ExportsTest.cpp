// The daemon's export table: the dynamic symbols of the built executable are
// exactly the functions of the shared export header, each at VERS_1.0, and
// the stand-in host resolves every one of them at that version when the
// daemon starts it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "PrivateNamespace.h"

namespace {

const char* const kDaemon = TAVO_BINARY_DIR "/programs/tavo-streamer/tavo-streamer";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The function names declared by the export header.
std::set<std::string> DeclaredExports()
{
    std::string header = ReadText(TAVO_SOURCE_DIR "/Engine/API/Exports/TavoApi.h");
    std::set<std::string> names;
    std::regex declaration(R"(\n(?:int|int64_t|void|void\*) \*?([A-Za-z_][A-Za-z0-9_]*)\()");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

// Output of a command.
std::string Output(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), pipe)) > 0)
        text.append(block, n);
    pclose(pipe);
    return text;
}

TEST(ExportsTest, TheDaemonExportsExactlyTheHeaderFunctionsAtVers10)
{
    std::set<std::string> declared = DeclaredExports();
    ASSERT_EQ(55u, declared.size());
    std::istringstream symbols(Output(std::string("nm -D --defined-only '") + kDaemon + "'"));
    std::set<std::string> versioned;
    std::string line;
    while (std::getline(symbols, line)) {
        size_t at = line.find("@@VERS_1.0");
        if (at == std::string::npos) {
            // Nothing else of the program is a function of its interface.
            EXPECT_EQ(std::string::npos, line.find(" T ")) << line;
            continue;
        }
        size_t space = line.rfind(' ', at);
        ASSERT_NE(std::string::npos, space) << line;
        versioned.insert(line.substr(space + 1, at - space - 1));
        EXPECT_NE(std::string::npos, line.find(" T ")) << line;
    }
    EXPECT_EQ(declared, versioned);
}

// Processes of the daemon program whose working directory is dir.
std::vector<pid_t> DaemonsIn(const std::string& dir)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || ReadText("/proc/" + std::to_string(pid) + "/comm") != "tavo-streamer\n")
            continue;
        char cwd[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        ssize_t n = readlink(link.c_str(), cwd, sizeof(cwd) - 1);
        if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool OtherDaemonRuns()
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid > 0 && ReadText("/proc/" + std::to_string(pid) + "/comm") == "tavo-streamer\n")
            found = true;
    }
    closedir(proc);
    return found;
}

class ExportsDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (OtherDaemonRuns()) {
            if (InPrivateNamespace())
                FAIL() << "a daemon left by an earlier test runs";
            GTEST_SKIP() << kDaemonTestSkipReason;
        }
        char pattern[] = "/tmp/tavo_exports_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        std::ofstream out(m_dir + "/tavo-streamer.conf");
        out << "port: " << TestFreePort(SOCK_STREAM) << "\n"
            << "cliUdpCommandPort: " << TestFreePort(SOCK_DGRAM) << "\n"
            << "cliUdpReplyPort: " << TestFreePort(SOCK_DGRAM) << "\n"
            << "accessLog: " << m_dir << "/logs/access.log\n"
            << "errorLog: " << m_dir << "/logs/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n";
    }

    void TearDown() override
    {
        if (m_dir.empty())
            return;
        for (pid_t pid : DaemonsIn(m_dir))
            kill(pid, SIGKILL);
        for (int waited = 0; waited < 5000 && !DaemonsIn(m_dir).empty(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    // Runs the program with one command in the test directory; its output.
    std::string Command(const char* command, const std::string& hostLog)
    {
        std::string line = "cd '" + m_dir + "' && TAVO_HOST_LOG='" + hostLog + "' timeout 30 '" + kDaemon + "' " +
                           command + " </dev/null 2>/dev/null";
        return Output(line);
    }

    bool HostLogHas(const std::string& path, const std::string& text)
    {
        for (int waited = 0; waited < 10000; waited += 50) {
            if (ReadText(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string m_dir;
};

TEST_F(ExportsDaemonTest, TheHostResolvesEveryExportAtVers10WhenItStarts)
{
    std::string hostLog = m_dir + "/host.log";
    std::string start = Command("start", hostLog);
    ASSERT_NE(std::string::npos, start.find("started successfully")) << start;
    EXPECT_TRUE(HostLogHas(hostLog, "exports at VERS_1.0: 55 of 55")) << ReadText(hostLog);
    std::string log = ReadText(hostLog);
    EXPECT_LT(log.find("onInit"), log.find("exports at VERS_1.0")) << log;
    EXPECT_EQ("Server stopped\r\n", Command("stop", hostLog));
    for (int waited = 0; waited < 8000 && !DaemonsIn(m_dir).empty(); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(DaemonsIn(m_dir).empty());
}

}  // namespace

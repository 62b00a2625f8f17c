// End to end: the stand-in host feeds a custom source from the committed
// fixtures (length-prefixed H.264 with parameter sets in its key frames, AAC
// in ADTS) in real time; ffprobe over RTMP finds the H.264 at the fixtures'
// size and the AAC, and at stop the host has heard onStreamClose and got
// back every packet the daemon accepted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "PrivateNamespace.h"

namespace {

const char* const kExecutable = TAVO_BINARY_DIR "/programs/tavo-streamer/tavo-streamer";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CwdOf(pid_t pid)
{
    char buffer[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    buffer[n] = 0;
    return buffer;
}

// Running tavo-streamer processes; with leadersOnly, its daemons.
std::vector<pid_t> Programs(bool leadersOnly)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = (pid_t)atoi(entry->d_name);
        if (pid <= 0 || ReadFile("/proc/" + std::to_string(pid) + "/comm") != "tavo-streamer\n")
            continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        if (!leadersOnly || getsid(pid) == pid)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::string Shell(const std::string& dir, const std::string& command)
{
    FILE* pipe = popen(("cd '" + dir + "' && " + command).c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

template <class F>
bool WaitUntil(F condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class CustomSourceDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (pid_t pid : Programs(true)) {
            if (InPrivateNamespace())
                FAIL() << "a daemon left by an earlier test runs (pid " << pid << ")";
            GTEST_SKIP() << kDaemonTestSkipReason << " (pid " << pid << " in " << CwdOf(pid) << ")";
        }
        char pattern[] = "/tmp/tavo_e2e_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        m_streamPort = TestFreePort(SOCK_STREAM);
        m_commandPort = TestFreePort(SOCK_DGRAM);
        m_replyPort = TestFreePort(SOCK_DGRAM);
        ASSERT_GT(m_streamPort, 0);
        ASSERT_NE(m_commandPort, m_replyPort);
        std::ofstream out(m_dir + "/tavo-streamer.conf");
        out << "port: " << m_streamPort << "\n"
            << "cliUdpCommandPort: " << m_commandPort << "\ncliUdpReplyPort: " << m_replyPort << "\n"
            << "accessLog: " << m_dir << "/logs/access.log\n"
            << "errorLog: " << m_dir << "/logs/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << "inactiveTimeoutMs: 600000\n"
            << "detectionMode: standard\n"
            << "memoryIssuesReportPath: " << m_dir << "/logs/\n"
            << "alwaysCreateReportFile: 1\n";
    }

    void TearDown() override
    {
        if (m_dir.empty())
            return;
        for (pid_t pid : Programs(false))
            if (CwdOf(pid) == m_dir)
                kill(pid, SIGKILL);
        EXPECT_TRUE(WaitUntil([this] { return OurDaemon() == 0; }, 5000));
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    // Runs the client with its arguments in the test directory.
    int Client(const std::string& arguments)
    {
        return system(("cd '" + m_dir + "' && '" + kExecutable + "' " + arguments + " > client.out 2>&1").c_str());
    }

    pid_t OurDaemon()
    {
        for (pid_t pid : Programs(true))
            if (CwdOf(pid) == m_dir)
                return pid;
        return 0;
    }

    std::string HostLog() { return ReadFile(m_dir + "/host.log"); }

    // The allocation report the daemon writes when it ends.
    std::string AllocationReport()
    {
        std::string reports;
        DIR* dir = opendir((m_dir + "/logs").c_str());
        if (dir != nullptr) {
            while (dirent* entry = readdir(dir))
                if (strncmp(entry->d_name, "MemoryAllocationIssuesReport_", 29) == 0)
                    reports += ReadFile(m_dir + "/logs/" + entry->d_name);
            closedir(dir);
        }
        return reports;
    }

    std::string m_dir;
    int m_streamPort = 0;
    int m_commandPort = 0;
    int m_replyPort = 0;
};

TEST_F(CustomSourceDaemonTest, HostFeedsFixturesThatPlayersReceiveAndGetsEveryPacketBack)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE", "live/custom", 1);
    setenv("TAVO_HOST_CUSTOM_SOURCE_DIR", TAVO_TEST_DATA_DIR "/custom-source", 1);
    const int started = Client("start");
    unsetenv("TAVO_HOST_CUSTOM_SOURCE_DIR");
    unsetenv("TAVO_HOST_CUSTOM_SOURCE");
    unsetenv("TAVO_HOST_LOG");
    ASSERT_EQ(0, started) << ReadFile(m_dir + "/client.out");
    const pid_t daemon = OurDaemon();
    ASSERT_NE(0, daemon);

    ASSERT_TRUE(WaitUntil([this] { return HostLog().find("onPublish") != std::string::npos; }, 20000))
        << HostLog();
    EXPECT_NE(std::string::npos, HostLog().find("createCustomSource app:live stream:custom -> 0")) << HostLog();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/custom";
    std::string probe;
    for (int i = 0; i < 8 && (probe.find("h264") == std::string::npos || probe.find("aac") == std::string::npos);
         i++)
        probe = Shell(m_dir, "timeout 15 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                 url + " 2>&1");
    EXPECT_NE(std::string::npos, probe.find("h264,320,240")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;

    EXPECT_EQ(0, Client("stop"));
    EXPECT_TRUE(WaitUntil([this] { return OurDaemon() == 0; }, 10000));
    const std::string log = HostLog();
    EXPECT_NE(std::string::npos, log.find("onStreamClose")) << log;
    const size_t last = log.rfind("customSource at stop");
    ASSERT_NE(std::string::npos, last) << log;
    unsigned long long fd = 0, accepted = 0, freed = 0;
    ASSERT_EQ(3, sscanf(log.c_str() + last, "customSource at stop fd:%llu accepted:%llu freed:%llu", &fd, &accepted,
                        &freed))
        << log.substr(last);
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(accepted, freed);
    EXPECT_NE(std::string::npos, log.find("onStreamClose fd:" + std::to_string(fd))) << log;
    const std::string access = ReadFile(m_dir + "/logs/access.log");
    EXPECT_NE(std::string::npos, access.find("Custom source opened fd:" + std::to_string(fd) +
                                             ", appName: \"live\", streamName: \"custom\""))
        << access;
    EXPECT_NE(std::string::npos, access.find("Custom source disconnected fd:" + std::to_string(fd) +
                                             ", appName: \"live\", streamName: \"custom\""))
        << access;
    const std::string report = AllocationReport();
    EXPECT_NE(std::string::npos, report.find("no memory issues noticed and no memory leaks found")) << report;
}

}  // namespace

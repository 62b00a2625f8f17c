// End to end: ffmpeg publishes live/cam to the daemon, and the stand-in host
// reads the stream's packets through GetStreamPacket (host mode
// TAVO_HOST_READ_PACKETS). The first packet is a video key frame, and the
// daemon stops cleanly afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::string ReadText(const std::string& path)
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

// Running tavo-streamer processes (not zombies).
std::vector<pid_t> Streamers()
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = (pid_t)atoi(entry->d_name);
        if (pid <= 0 || ReadText("/proc/" + std::to_string(pid) + "/comm") != "tavo-streamer\n")
            continue;
        std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        found.push_back(pid);
    }
    closedir(proc);
    return found;
}

class PacketReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (pid_t pid : Streamers()) {
            if (getsid(pid) != pid)
                continue;
            if (InPrivateNamespace())
                FAIL() << "a daemon left by an earlier test runs (pid " << pid << ")";
            GTEST_SKIP() << kDaemonTestSkipReason << " (pid " << pid << " in " << CwdOf(pid) << ")";
        }
        char pattern[] = "/tmp/tavo_packets_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        m_streamPort = TestFreePort(SOCK_STREAM);
        const int command = TestFreePort(SOCK_DGRAM);
        const int reply = TestFreePort(SOCK_DGRAM);
        std::ofstream out(m_dir + "/tavo-streamer.conf");
        out << "port: " << m_streamPort << "\n"
            << "accessLog: " << m_dir << "/logs/access.log\n"
            << "errorLog: " << m_dir << "/logs/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << "inactiveTimeoutMs: 600000\n"
            << "cliUdpCommandPort: " << command << "\ncliUdpReplyPort: " << reply << "\n";
    }

    void TearDown() override
    {
        if (m_dir.empty())
            return;
        for (pid_t pid : Streamers())
            if (CwdOf(pid) == m_dir)
                kill(pid, SIGKILL);
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TAVO_HOST_LOG");
        unsetenv("TAVO_HOST_READ_PACKETS");
        unsetenv("TAVO_HOST_READ_PACKETS_COUNT");
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    // A shell line in the test directory; its output goes to outName.
    pid_t Spawn(const std::string& line, const std::string& outName)
    {
        pid_t child = fork();
        if (child == 0) {
            if (chdir(m_dir.c_str()) != 0)
                _exit(126);
            int fd = open((m_dir + "/" + outName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
            _exit(127);
        }
        m_children.push_back(child);
        return child;
    }

    // Waits for a spawned child (killed after timeoutMs); its exit status.
    int Wait(pid_t child, int timeoutMs)
    {
        int status = 0;
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (waitpid(child, &status, WNOHANG) == child) {
                m_children.erase(std::find(m_children.begin(), m_children.end(), child));
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    }

    bool Waits(const std::string& path, const std::string& text, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            if (ReadText(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string m_dir;
    int m_streamPort = 0;
    std::vector<pid_t> m_children;
};

TEST_F(PacketReaderTest, TheHostReadsALiveStreamsPacketsFromAVideoKeyFrame)
{
    const std::string hostLog = m_dir + "/host.log";
    setenv("TAVO_HOST_LOG", hostLog.c_str(), 1);
    setenv("TAVO_HOST_READ_PACKETS", "live/cam", 1);
    setenv("TAVO_HOST_READ_PACKETS_COUNT", "20", 1);
    ASSERT_EQ(0, Wait(Spawn(std::string(kExecutable) + " start", "start.out"), 15000)) << ReadText(m_dir + "/start.out");

    pid_t publisher = Spawn("ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                            "-i sine -t 8 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 "
                            "-c:a aac -f flv rtmp://127.0.0.1:" +
                                std::to_string(m_streamPort) + "/live/cam",
                            "publisher.out");
    EXPECT_TRUE(Waits(hostLog, "packets fd:", 30000)) << ReadText(hostLog);
    const std::string log = ReadText(hostLog);
    EXPECT_NE(std::string::npos, log.find(" read:20 last:0")) << log;
    const size_t first = log.find("packet fd:");
    ASSERT_NE(std::string::npos, first) << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(std::string::npos, line.find(" key:1 ")) << line;

    EXPECT_EQ(0, Wait(publisher, 60000)) << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, Wait(Spawn(std::string(kExecutable) + " stop", "stop.out"), 15000));
    EXPECT_TRUE(Waits(hostLog, "onStop", 10000));
}

}  // namespace

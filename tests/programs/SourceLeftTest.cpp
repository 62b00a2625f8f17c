// End to end: when a publisher goes away (stopped with SIGINT, or killed),
// the daemon's players of its stream end by themselves: an RTMP player and an
// RTSP player over TCP, both Debian's ffmpeg, exit on their own with files
// that decode, although the viewers' inactivity limit is far away. The test
// runs in a temporary working directory with its own configuration and free
// ports, and kills whatever it started.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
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

const char* const kDaemon = TAVO_BINARY_DIR "/programs/tavo-streamer/tavo-streamer";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Running(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return !stat.empty() && (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z');
}

std::string CwdOf(pid_t pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Running daemons (session leaders named tavo-streamer).
std::vector<pid_t> Daemons()
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid > 0 && ReadText("/proc/" + std::to_string(pid) + "/comm") == "tavo-streamer\n" && Running(pid) &&
            getsid(pid) == pid)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

template <class F>
bool Within(int timeoutMs, F condition)
{
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class SourceLeftTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (pid_t pid : Daemons()) {
            if (InPrivateNamespace())
                FAIL() << "a daemon left by an earlier test runs (pid " << pid << ")";
            GTEST_SKIP() << kDaemonTestSkipReason << " (pid " << pid << " in " << CwdOf(pid) << ")";
        }
        char pattern[] = "/tmp/tavo_left_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        m_port = TestFreePort(SOCK_STREAM);
        m_httpPort = TestFreePort(SOCK_STREAM);
        m_commandPort = TestFreePort(SOCK_DGRAM);
        m_replyPort = TestFreePort(SOCK_DGRAM);
        ASSERT_GT(m_port, 0);
        ASSERT_GT(m_httpPort, 0);
        ASSERT_NE(m_commandPort, m_replyPort);
    }

    // Every process the test started, and the daemon, go; then the directory.
    void TearDown() override
    {
        if (m_dir.empty())
            return;
        for (pid_t pid : m_children) {
            if (Running(pid) && CwdOf(pid) == m_dir) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        for (pid_t pid : Daemons()) {
            if (CwdOf(pid) == m_dir) {
                kill(pid, SIGKILL);
                EXPECT_TRUE(Within(5000, [pid] { return !Running(pid); }));
            }
        }
        if (HasFailure())
            std::cerr << "access log:\n" << ReadText(m_dir + "/logs/access.log") << "\n";
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    void WriteConfig(const std::string& extra)
    {
        std::ofstream out(m_dir + "/tavo-streamer.conf");
        out << "port: " << m_port << " " << m_httpPort << "\n"
            << "httpPort: " << m_httpPort << "\n"
            << "accessLog: " << m_dir << "/logs/access.log\n"
            << "errorLog: " << m_dir << "/logs/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << "detectionMode: standard\n"
            << "memoryIssuesReportPath: " << m_dir << "/logs/\n"
            << "alwaysCreateReportFile: 1\n"
            << "cliUdpCommandPort: " << m_commandPort << "\ncliUdpReplyPort: " << m_replyPort << "\n"
            << extra;
    }

    // A shell command line in the test directory, its output in outName.
    pid_t Spawn(const std::string& line, const std::string& outName)
    {
        const std::string outPath = m_dir + "/" + outName;
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(m_dir.c_str()) != 0)
                _exit(126);
            const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child > 0)
            m_children.push_back(child);
        return child;
    }

    // The exit status of a child; -1 when it did not end within timeoutMs
    // (it is killed then).
    int Wait(pid_t child, int timeoutMs)
    {
        int status = 0;
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (waitpid(child, &status, WNOHANG) == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }

    std::string Shell(const std::string& command)
    {
        FILE* pipe = popen(("cd '" + m_dir + "' && " + command + " 2>&1").c_str(), "r");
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

    off_t SizeOf(const std::string& name)
    {
        struct stat info {};
        return stat((m_dir + "/" + name).c_str(), &info) == 0 ? info.st_size : 0;
    }

    size_t Count(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            count++;
        return count;
    }

    std::string m_dir;
    int m_port = 0;
    int m_httpPort = 0;
    int m_commandPort = 0;
    int m_replyPort = 0;
    std::vector<pid_t> m_children;
};

// A publisher stopped with SIGINT (it says goodbye) and one killed outright:
// each time the RTMP and the RTSP player end by themselves, their files
// decode, and the access log says why. The viewers' inactivity limit of ten
// minutes cannot be what ends them. The daemon's memory report stays clean.
TEST_F(SourceLeftTest, PlayersEndWhenThePublisherGoes)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_EQ(0, Wait(Spawn(std::string(kDaemon) + " start", "start.out"), 15000)) << ReadText(m_dir + "/start.out");
    const std::string host = "127.0.0.1:" + std::to_string(m_port) + "/live/";

    const struct {
        int signalNumber;
        const char* stream;
    } cases[] = {{SIGINT, "stopped"}, {SIGKILL, "killed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string stream = c.stream;
        const pid_t publisher =
            Spawn("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine "
                  "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac -f flv rtmp://" +
                      host + stream,
                  stream + "-publisher.out");
        // The stream exists once the publisher's first second is in.
        ASSERT_TRUE(Within(20000, [&] {
            return Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 rtmp://" + host + stream)
                       .find("h264") != std::string::npos;
        }));
        const std::string rtmpFile = stream + "-rtmp.flv";
        const std::string rtspFile = stream + "-rtsp.mkv";
        const pid_t rtmpPlayer = Spawn("exec ffmpeg -hide_banner -nostdin -v error -y -i rtmp://" + host + stream +
                                           " -c copy " + rtmpFile,
                                       stream + "-rtmp.out");
        const pid_t rtspPlayer = Spawn("exec ffmpeg -hide_banner -nostdin -v error -y -rtsp_transport tcp -i rtsp://" +
                                           host + stream + " -c copy " + rtspFile,
                                       stream + "-rtsp.out");
        // Both players receive media before the publisher goes.
        EXPECT_TRUE(Within(30000, [&] { return SizeOf(rtmpFile) > 40000 && SizeOf(rtspFile) > 40000; }));

        ASSERT_EQ(0, kill(publisher, c.signalNumber));
        Wait(publisher, 30000);
        EXPECT_EQ(0, Wait(rtmpPlayer, 30000)) << ReadText(m_dir + "/" + stream + "-rtmp.out");
        EXPECT_EQ(0, Wait(rtspPlayer, 30000)) << ReadText(m_dir + "/" + stream + "-rtsp.out");
        for (const std::string& file : {rtmpFile, rtspFile}) {
            EXPECT_EQ("h264\naac\n", Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file))
                << file;
            EXPECT_EQ("", Shell("ffmpeg -v error -i " + file + " -f null -")) << file;
        }
        // The access log is written in the background.
        const std::string line = " disconnected as the source of live/" + stream + " left";
        EXPECT_TRUE(Within(5000, [&] { return Count(ReadText(m_dir + "/logs/access.log"), line) == 2; }));
    }

    EXPECT_EQ(0, Wait(Spawn(std::string(kDaemon) + " stop", "stop.out"), 15000));
    EXPECT_TRUE(Within(5000, [&] {
        for (pid_t pid : Daemons())
            if (CwdOf(pid) == m_dir)
                return false;
        return true;
    }));
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/error.log").find("unreleased elements"));
    std::string reports;
    if (DIR* logs = opendir((m_dir + "/logs").c_str())) {
        while (dirent* entry = readdir(logs))
            if (strncmp(entry->d_name, "MemoryAllocationIssuesReport_", 29) == 0)
                reports += ReadText(m_dir + "/logs/" + entry->d_name);
        closedir(logs);
    }
    EXPECT_NE(std::string::npos, reports.find("no memory issues noticed and no memory leaks found")) << reports;
}

}  // namespace

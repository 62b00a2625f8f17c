/*
 * Runs the daemon tests' processes with fork and exec and finds them again through /proc. Every
 * program a test starts goes through SpawnWith, which records its pid in m_children. Reap, and
 * through it Wait and Ended, collects a child and drops it from that list, and TearDown kills
 * whatever is left. Daemons are found by scanning /proc for processes named tavo-streamer, and
 * this test's daemon is told apart by its working directory, which SpawnWith sets to m_dir. SetUp
 * must have made m_dir and chosen the ports before WriteConfig, the spawns or StartDaemon are
 * used.
 */
#include "DaemonFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/Linux/TestCommand.h"
#include "PrivateNamespace.h"
#include "Engine/Linux/Pal/TestTempDir.h"
#include "LiveWatch.h"

extern char** environ;

namespace daemon_test {

const char* const kExecutable = TAVO_BINARY_DIR "/programs/tavo-streamer/tavo-streamer";

// A file that cannot be opened yields an empty string, which IsAlive takes to mean that the
// process is gone.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stat line reads "pid (comm) state ...". For example, "42 (tavo-streamer) Z ..." has 'Z' two
// characters after the ')', so that process counts as dead. A line that cannot be parsed counts as
// alive.
bool IsAlive(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    // The last ')' is used because the command name itself may contain parentheses.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool WaitGone(pid_t pid, int timeoutMs)
{
    return WaitUntil(timeoutMs, [pid] { return !IsAlive(pid); });
}

std::string CwdOf(pid_t pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    // readlink does not terminate the buffer, so its returned length builds the string. A result
    // of -1 or 0 gives "".
    const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> Programs(bool leadersOnly)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        // Non-numeric entries such as "self" turn into 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || ReadText("/proc/" + std::to_string(pid) + "/comm") != "tavo-streamer\n" || !IsAlive(pid))
            continue;
        // A process that has called setsid leads its own session. If getsid fails it returns -1,
        // which never equals the pid.
        if (!leadersOnly || getsid(pid) == pid)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // The search resumes after each match, so CountOf("aaaa", "aa") is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        count++;
    return count;
}

void CDaemonFixture::SetUp()
{
    // Both FAIL and GTEST_SKIP return from SetUp, so only the first daemon found is reported.
    for (pid_t pid : Programs(true)) {
        if (InPrivateNamespace())
            FAIL() << "a daemon left by an earlier test runs (pid " << pid << ")";
        GTEST_SKIP() << kDaemonTestSkipReason << " (pid " << pid << " in " << CwdOf(pid) << ")";
    }
    m_dir = MakeConfigSafeTempDir(m_dirPrefix);
    ASSERT_FALSE(m_dir.empty());
    for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
        mkdir((m_dir + sub).c_str(), 0755);
    // The TCP ports are only checked for being nonzero and different. The UDP pair is only checked
    // for being different.
    m_streamPort = TestFreePort(SOCK_STREAM);
    m_httpPort = TestFreePort(SOCK_STREAM);
    m_commandPort = TestFreePort(SOCK_DGRAM);
    m_replyPort = TestFreePort(SOCK_DGRAM);
    ASSERT_GT(m_streamPort, 0);
    ASSERT_GT(m_httpPort, 0);
    ASSERT_NE(m_streamPort, m_httpPort);
    ASSERT_NE(m_commandPort, m_replyPort);
}

void CDaemonFixture::TearDown()
{
    // The stand-in host's settings a test gave its daemon.
    std::vector<std::string> hostSettings;
    // The names are collected first because unsetenv changes environ while it is being walked.
    // Each name is the part before '='.
    for (char** variable = environ; *variable != nullptr; variable++)
        if (strncmp(*variable, "TAVO_HOST_", 10) == 0)
            hostSettings.emplace_back(*variable, strcspn(*variable, "="));
    for (const std::string& name : hostSettings)
        unsetenv(name.c_str());
    // An empty m_dir means SetUp stopped before making the directory, so nothing could have been
    // spawned.
    if (m_dir.empty())
        return;
    // Children not reaped yet cannot have handed their pid on.
    for (pid_t child : m_children) {
        // waitpid blocks until each killed child is reaped, so none is left behind as a zombie.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    m_children.clear();
    // The daemon, also one caught between fork and setsid, or stopped.
    for (pid_t pid : Programs(false)) {
        // Matching the working directory limits the kill to daemons running in this test's
        // directory.
        if (CwdOf(pid) == m_dir) {
            kill(pid, SIGKILL);
            EXPECT_TRUE(WaitGone(pid, 60000)) << "process " << pid << " outlived SIGKILL";
        }
    }
    if (HasFailure()) {
        // Up to 20000 characters of each file are printed, before the directory is removed.
        for (const char* name : {"client.out", "logs/access.log", "logs/error.log"})
            std::cerr << name << ":\n" << ReadText(m_dir + "/" + name).substr(0, 20000) << "\n";
    }
    EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
}

void CDaemonFixture::WriteConfig(const std::string& extra, bool udp)
{
    // The stream is flushed and closed when out leaves scope, so the file is complete when
    // WriteConfig returns.
    std::ofstream out(m_dir + "/tavo-streamer.conf");
    // With stream port 40001, m_extraPorts {40002} and HTTP port 40003, this writes "port: 40001
    // 40002 40003". The HTTP port appears here as well as on its own line.
    out << "port: " << m_streamPort;
    for (int port : m_extraPorts)
        out << " " << port;
    out << " " << m_httpPort << "\n"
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
        << "alwaysCreateReportFile: 1\n";
    if (udp)
        out << "cliUdpCommandPort: " << m_commandPort << "\ncliUdpReplyPort: " << m_replyPort << "\n";
    out << extra;
}

pid_t CDaemonFixture::Spawn(const std::vector<std::string>& argv, const std::string& outName)
{
    return SpawnWith(argv, outName, false);
}

pid_t CDaemonFixture::SpawnWith(const std::vector<std::string>& argv, const std::string& outName, bool errorsToo)
{
    const std::string outPath = m_dir + "/" + outName;
    const pid_t child = fork();
    if (child == 0) {
        // The child exits with 126 when chdir fails and with 127 when exec fails, and the parent
        // sees these as exit statuses.
        if (chdir(m_dir.c_str()) != 0)
            _exit(126);
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        dup2(fd, 1);
        dup2(errorsToo ? fd : null, 2);
        dup2(null, 0);
        // $TAVO is set only in the child, so shell lines run by SpawnShell can call the executable
        // as $TAVO.
        setenv("TAVO", kExecutable, 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so args[0] must be a path. This is why SpawnShell runs
        // /bin/sh.
        execv(args[0], args.data());
        _exit(127);
    }
    // A failed fork returns -1 and is not recorded. Wait and Ended treat a pid of 0 or less as not
    // run.
    if (child > 0)
        m_children.push_back(child);
    return child;
}

pid_t CDaemonFixture::SpawnShell(const std::string& line, const std::string& outName)
{
    return SpawnWith({"/bin/sh", "-c", line}, outName, true);
}

pid_t CDaemonFixture::SpawnPublisher(const std::string& url, int seconds, const std::string& size,
                                     const std::string& outName)
{
    // With seconds 0 no -t option is added and ffmpeg runs until it is stopped. With seconds 10 it
    // gets "-t 10 ". At rate 25, -g 25 places a key frame every second.
    return SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=" + size +
                          ":rate=25 -f lavfi -i sine " + (seconds > 0 ? "-t " + std::to_string(seconds) + " " : "") +
                          "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac -f flv " +
                          url,
                      outName);
}

void CDaemonFixture::StopPublisher(pid_t publisher, const std::string& outName, int timeoutMs)
{
    if (publisher <= 0) {
        ADD_FAILURE() << outName << ": no publisher was started";
        return;
    }
    int status = 0;
    // A timeout of 0 polls once. If the publisher has already exited, this call also reaps it.
    if (Ended(publisher, 0, &status)) {
        ADD_FAILURE() << outName << " ended (status " << status << ") before it was stopped:\n"
                      << ReadText(m_dir + "/" + outName);
        return;
    }
    // On SIGINT, which is signal 2, ffmpeg finishes what it was sending and prints the exit line
    // checked below.
    kill(publisher, SIGINT);
    const SRun run = Wait(publisher, outName, timeoutMs);
    EXPECT_NE(std::string::npos, run.out.find("Exiting normally, received signal 2.")) << run.out;
}

bool CDaemonFixture::Reap(pid_t child, int timeoutMs, SRun* run)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        struct rusage usage {};
        // WNOHANG makes wait4 return 0 while the child runs, so it is polled every 10 ms. A child
        // ended by a signal gets status -1.
        if (wait4(child, &status, WNOHANG, &usage) == child) {
            m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
            run->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The microseconds are summed before dividing, so they carry correctly. For example, 1
            // s 500000 µs of user time and 0 s 700000 µs of system time give 1000 + 1200 = 2200
            // ms.
            run->cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            run->wallMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                    .count());
            return true;
        }
        // With timeoutMs 0 the loop makes exactly one poll before giving up.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool CDaemonFixture::Ended(pid_t child, int timeoutMs, int* status)
{
    SRun run;
    // A child that is not reaped stays running and stays in m_children.
    if (child <= 0 || !Reap(child, timeoutMs, &run))
        return false;
    if (status != nullptr)
        *status = run.status;
    return true;
}

SRun CDaemonFixture::Wait(pid_t child, const std::string& outName, int timeoutMs)
{
    SRun run;
    if (child <= 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (!Reap(child, timeoutMs, &run)) {
        // The blocking waitpid after SIGKILL ensures the child is gone before its output is read.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
        ADD_FAILURE() << outName << " did not end within " << timeoutMs << " ms";
    }
    // The output is read even after a timeout, so the failure message has whatever the child
    // managed to write.
    run.out = ReadText(m_dir + "/" + outName);
    return run;
}

SRun CDaemonFixture::Run(const std::vector<std::string>& words, int timeoutMs)
{
    // The executable's path goes first, as execv requires.
    std::vector<std::string> argv{kExecutable};
    argv.insert(argv.end(), words.begin(), words.end());
    return Wait(Spawn(argv, "client.out"), "client.out", timeoutMs);
}

SRun CDaemonFixture::Ask(const std::vector<std::string>& words)
{
    // Two minutes for the daemon's answer, however many of the client's 5 s
    // waits that takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    SRun run = Run(words);
    // Only this exact reply is retried. Each retry is a new client run that overwrites client.out.
    while (run.out == "Timed out waiting response from server\r\n" && std::chrono::steady_clock::now() < deadline)
        run = Run(words);
    return run;
}

bool CDaemonFixture::RecordingEnded(const std::string& fd)
{
    const std::vector<SReport> reports = RecordingReports(ReadText(m_dir + "/host.log"), fd);
    // Because of the short-circuit, list-files is asked only once the last report is onFileStored.
    return !reports.empty() && reports.back().what == "onFileStored" && Ask({"list-files"}).out == "No files found\r\n";
}

SRun CDaemonFixture::RunShell(const std::string& line, int timeoutMs)
{
    return Wait(SpawnShell(line, "client.out"), "client.out", timeoutMs);
}

std::string CDaemonFixture::Shell(const std::string& command)
{
    // The cd into the quoted m_dir makes relative file names resolve inside the test directory.
    return TestCommandOutput("cd '" + m_dir + "' && " + command);
}

pid_t CDaemonFixture::OurDaemon()
{
    // Returns the first session leader working in m_dir, or 0 when there is none.
    for (pid_t pid : Programs(true))
        if (CwdOf(pid) == m_dir)
            return pid;
    return 0;
}

bool CDaemonFixture::NoDaemonWithin(int timeoutMs)
{
    return WaitUntil(timeoutMs, [this] { return OurDaemon() == 0; });
}

void CDaemonFixture::StartDaemon()
{
    // An ASSERT here returns only from StartDaemon. A caller that must stop on that failure wraps
    // the call in ASSERT_NO_FATAL_FAILURE.
    SRun start = Run({"start"});
    ASSERT_EQ(0, start.status) << start.out;
    ASSERT_NE(std::string::npos, start.out.find("Server beta-0.3.30 rev: 979 started successfully\r\n")) << start.out;
    ASSERT_NE(0, OurDaemon());
}

void CDaemonFixture::StopDaemon(int timeoutMs)
{
    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Server stopped\r\n", stop.out);
    // The reply to stop can arrive before the process has exited, so its disappearance is waited
    // for separately.
    EXPECT_TRUE(NoDaemonWithin(timeoutMs)) << "the daemon's end after stop";
}

bool CDaemonFixture::FileHas(const std::string& name, const std::string& text, int timeoutMs)
{
    return WaitUntil(timeoutMs, [&] { return ReadText(m_dir + "/" + name).find(text) != std::string::npos; });
}

void CDaemonFixture::ExpectCleanReport()
{
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/error.log").find("unreleased elements"));
    std::string reports;
    // Every file with the report prefix is concatenated, and the clean phrase is searched for in
    // the whole text.
    if (DIR* dir = opendir((m_dir + "/logs").c_str())) {
        while (dirent* entry = readdir(dir))
            if (strncmp(entry->d_name, "MemoryAllocationIssuesReport_", 29) == 0)
                reports += ReadText(m_dir + "/logs/" + entry->d_name);
        closedir(dir);
    }
    EXPECT_NE(std::string::npos, reports.find("no memory issues noticed and no memory leaks found")) << reports;
}

bool CDaemonFixture::MakeCertificate(const std::string& certName, const std::string& keyName,
                                     const std::string& commonName)
{
    // On success the command prints nothing. It prints "failed" when openssl fails or leaves the
    // certificate empty, so an empty output means the pair was made.
    return Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + keyName + " -out " + certName +
                 " -days 2 -subj /CN=" + commonName + " >/dev/null 2>&1 && test -s " + certName + " || echo failed")
        .empty();
}

std::string CDaemonFixture::SecurePortLines(int port, const std::string& certName, const std::string& keyName)
{
    // Both paths are absolute under m_dir.
    return "sslPort: " + std::to_string(port) + "\nsslCertificatePath: " + m_dir + "/" + certName +
           "\nsslPrivateKeyPath: " + m_dir + "/" + keyName + "\n";
}

std::string CDaemonFixture::ProbeWhenPublished(const std::string& url, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each probe is bounded by timeout 120, and its errors are merged into the returned text.
        const std::string probe = Shell("timeout 120 ffprobe -v error -show_entries stream=codec_name,width,height "
                                        "-of csv=p=0 " + url + " 2>&1");
        if (probe.find("h264") != std::string::npos && probe.find("aac") != std::string::npos)
            return probe;
        if (std::chrono::steady_clock::now() >= deadline)
            return probe + "(ffprobe found no H.264 and AAC at " + url + " within " + std::to_string(timeoutMs / 1000) +
                   " s)\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::vector<std::string> FrameHashes(const std::string& listing)
{
    std::vector<std::string> hashes;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines beginning with '#' are the listing's headers. The hash is the field after the last
        // comma.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            hashes.push_back(line.substr(comma + 1));
    }
    return hashes;
}

}  // namespace daemon_test

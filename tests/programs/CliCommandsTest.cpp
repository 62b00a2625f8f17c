// The CLI commands against the real daemon: the listings with an ffmpeg
// publisher and player over RTMP, an HTTP connection held by a python3
// socket, kicking a player, the refusals and not-found answers, the V4L2
// commands, transcoder statistics and a certificate reload that a new TLS
// client sees. Each test runs in a temporary working directory with its own
// configuration, free ports and the UDP CLI channels, and kills what it
// started.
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
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "PrivateNamespace.h"

namespace {

const char* const kDaemonExecutable = TAVO_BINARY_DIR "/programs/tavo-streamer/tavo-streamer";

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Running(pid_t pid)
{
    std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return !stat.empty() && (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z');
}

std::string WorkingDirectory(pid_t pid)
{
    char buffer[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    buffer[n] = 0;
    return buffer;
}

// Processes of the program; with leadersOnly its daemons.
std::vector<pid_t> ProgramProcesses(bool leadersOnly)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = (pid_t)atoi(entry->d_name);
        if (pid <= 0 || FileText("/proc/" + std::to_string(pid) + "/comm") != "tavo-streamer\n" || !Running(pid))
            continue;
        if (!leadersOnly || getsid(pid) == pid)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// The descriptor of the first table row whose direction and stream match.
long long RowFd(const std::string& table, const std::string& direction, const std::string& stream)
{
    for (const std::string& line : SplitLines(table)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');) {
            size_t first = cell.find_first_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first));
        }
        // "", fd, direction, IP, port, application, stream, user, active
        if (cells.size() >= 7 && cells[2] == direction && cells[6] == stream)
            return atoll(cells[1].c_str());
    }
    return -1;
}

class CliCommandsDaemonTest : public ::testing::Test {
protected:
    struct SResult {
        int status = -1;
        std::string out;
    };

    void SetUp() override
    {
        for (pid_t pid : ProgramProcesses(true)) {
            if (InPrivateNamespace())
                FAIL() << "a daemon left by an earlier test runs (pid " << pid << ")";
            GTEST_SKIP() << kDaemonTestSkipReason << " (pid " << pid << ")";
        }
        char pattern[] = "/tmp/tavo_cli_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/logs", "/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        m_streamPort = TestFreePort(SOCK_STREAM);
        m_httpPort = TestFreePort(SOCK_STREAM);
        m_commandPort = TestFreePort(SOCK_DGRAM);
        m_replyPort = TestFreePort(SOCK_DGRAM);
        ASSERT_NE(m_commandPort, m_replyPort);
        ASSERT_NE(m_streamPort, m_httpPort);
    }

    void TearDown() override
    {
        if (m_dir.empty())
            return;
        for (pid_t pid : m_spawned)
            if (pid > 0 && Running(pid) && WorkingDirectory(pid) == m_dir)
                kill(pid, SIGKILL);
        for (pid_t pid : m_spawned)
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        for (pid_t pid : ProgramProcesses(false))
            if (WorkingDirectory(pid) == m_dir)
                kill(pid, SIGKILL);
        for (int i = 0; i < 250 && !OurDaemons().empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    std::vector<pid_t> OurDaemons()
    {
        std::vector<pid_t> ours;
        for (pid_t pid : ProgramProcesses(false))
            if (WorkingDirectory(pid) == m_dir)
                ours.push_back(pid);
        return ours;
    }

    void WriteConfig(const std::string& extra = "")
    {
        std::ofstream out(m_dir + "/tavo-streamer.conf");
        out << "port: " << m_streamPort << " " << m_httpPort << "\n"
            << "httpPort: " << m_httpPort << "\n"
            << "accessLog: " << m_dir << "/logs/access.log\n"
            << "errorLog: " << m_dir << "/logs/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << "memoryIssuesReportPath: " << m_dir << "/logs/\n"
            << "inactiveTimeoutMs: 600000\n"
            << "cliUdpCommandPort: " << m_commandPort << "\ncliUdpReplyPort: " << m_replyPort << "\n"
            << extra;
    }

    // Starts args in the test directory with its output in outName.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& outName)
    {
        const std::string outPath = m_dir + "/" + outName;
        pid_t child = fork();
        if (child == 0) {
            if (chdir(m_dir.c_str()) != 0)
                _exit(126);
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        m_spawned.push_back(child);
        return child;
    }

    pid_t SpawnShell(const std::string& line, const std::string& outName)
    {
        return Spawn({"/bin/sh", "-c", line}, outName);
    }

    // Whether a spawned process ended within timeoutMs; its status in status.
    bool Ended(pid_t child, int timeoutMs, int* status = nullptr)
    {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            int raw = 0;
            if (waitpid(child, &raw, WNOHANG) == child) {
                for (pid_t& pid : m_spawned)
                    if (pid == child)
                        pid = 0;
                if (status != nullptr)
                    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // One client command; its printed lines.
    SResult Cli(const std::vector<std::string>& words)
    {
        std::vector<std::string> argv{kDaemonExecutable};
        argv.insert(argv.end(), words.begin(), words.end());
        pid_t child = Spawn(argv, "client.out");
        SResult result;
        if (!Ended(child, 20000, &result.status)) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "client did not end: " << words[0];
        }
        result.out = FileText(m_dir + "/client.out");
        return result;
    }

    std::string Shell(const std::string& command)
    {
        FILE* pipe = popen(("cd '" + m_dir + "' && " + command).c_str(), "r");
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

    void StartDaemon()
    {
        SResult start = Cli({"start"});
        ASSERT_EQ(0, start.status) << start.out;
        ASSERT_NE(std::string::npos, start.out.find("started successfully")) << start.out;
        ASSERT_FALSE(OurDaemons().empty());
    }

    void StopDaemon()
    {
        SResult stop = Cli({"stop"});
        EXPECT_EQ("Server stopped\r\n", stop.out);
        for (int i = 0; i < 400 && !OurDaemons().empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(OurDaemons().empty());
    }

    // Asks until the answer holds text (what it waits for happens in the
    // background); the last answer.
    std::string CliUntil(const std::vector<std::string>& words, const std::string& text, int tries = 60)
    {
        std::string out;
        for (int i = 0; i < tries; i++) {
            out = Cli(words).out;
            if (out.find(text) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return out;
    }

    std::string m_dir;
    int m_streamPort = 0;
    int m_httpPort = 0;
    int m_commandPort = 0;
    int m_replyPort = 0;
    std::vector<pid_t> m_spawned;
};

// The answers that need no client, then the listings, refusals and kick-fd
// with a publisher and a player.
TEST_F(CliCommandsDaemonTest, CommandsAnswerWithTheDaemonsConnections)
{
    WriteConfig();
    StartDaemon();
    std::ofstream(m_dir + "/VOD/clip.mp4") << "not a movie";
    const std::string invalid = "Invalid input. Call help command for more information\r\n";
    const struct {
        std::vector<std::string> words;
        std::string out;
    } answers[] = {
        {{"list-fd", "99"}, "No client with fd 99\r\n"},
        {{"kick-fd", "99"}, "No client with fd 99\r\n"},
        {{"event-start", "99"}, "No client for fd 99\r\n"},
        {{"event-trigger", "99", "2"}, "No client for fd 99\r\n"},
        {{"event-stop", "99"}, "No event recording or no client for fd 99\r\n"},
        {{"file-close", "99"}, "No file or no client for fd 99\r\n"},
        {{"list-stream", "99"}, "media stream for fd: 99 not found\r\n"},
        {{"list-http"}, "No http proxies found\r\n"},
        {{"push", "99", "rtmp://127.0.0.1:1/live/x"}, "Can't find stream 99\r\n"},
        {{"push", "rtmp://127.0.0.1:1/live/x"}, invalid},
        {{"connect", "0", "rtmp://127.0.0.1:1/live/x"}, invalid},
        {{"push-file"}, invalid},
        {{"push-file", "rtmp://127.0.0.1:1/vod/../tavo-streamer.conf"}, invalid},
        {{"push-file", "rtmp://127.0.0.1:1/vod/none.mp4"}, "File " + m_dir + "/VOD/none.mp4 does not exist\r\n"},
        // A plain name inside vodRootPath: the push starts (and fails later, away from the CLI).
        {{"push-file", "rtmp://127.0.0.1:1/vod/clip.mp4"}, "Starting live stream from file " + m_dir + "/VOD/clip.mp4\r\n"},
        {{"v4l2-audio-str", "2", "AAC", "44100", "2", "128000"}, "v4l2 audio string set for devId 2\r\n"},
        {{"tstats"}, "Transcoding using transcoding service is disabled\r\n"},
        {{"tstats", "ON"}, "Transcoding using transcoding service is disabled\r\n"},
        {{"reload-certs", "certPath:", "/x.pem"}, "Failed to parse parameters\r\n"},
        {{"reload-certs", "certVerification:1234567890"}, "Failed to parse parameters\r\n"},
    };
    for (const auto& answer : answers) {
        SResult run = Cli(answer.words);
        EXPECT_EQ(0, run.status) << answer.words[0];
        EXPECT_EQ(answer.out, run.out) << answer.words[0];
    }
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine "
               "-t 60 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac -f flv " +
                   base + "cam 2>&1",
               "publisher.out");
    const std::string sources = CliUntil({"list-sources"}, "|   source|");
    const long long publisher = RowFd(sources, "source", "cam");
    ASSERT_GT(publisher, 0) << sources;
    pid_t player = SpawnShell("exec ffmpeg -hide_banner -nostdin -v error -i " + base + "cam -f null - 2>&1",
                              "player.out");
    const std::string all = CliUntil({"list-all"}, "|     sink|");
    const long long sink = RowFd(all, "sink", "cam");
    ASSERT_GT(sink, 0) << all;
    EXPECT_NE(std::string::npos, all.find("|        fd|Direction|")) << all;

    const std::string stream = Cli({"list-stream", std::to_string(sink)}).out;
    size_t sourcesAt = stream.find("Sources:\r\n");
    size_t sinksAt = stream.find("Sinks:\r\n");
    EXPECT_NE(std::string::npos, sourcesAt) << stream;
    EXPECT_NE(std::string::npos, sinksAt) << stream;
    EXPECT_LT(sourcesAt, sinksAt) << stream;

    std::vector<std::string> details = SplitLines(Cli({"list-fd", std::to_string(publisher)}).out);
    ASSERT_EQ(12u, details.size());
    const char* prefixes[] = {"fd: ",      "real fd: ",     "Remote IP: 127.0.0.1", "Port: ",
                              "Authority: ", "Direction: 1", "URL: ",                "Application: live",
                              "Stream name: cam", "HTTP: ",   "--",                   "Current time: "};
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(0u, details[i].find(prefixes[i])) << details[i];
    EXPECT_EQ("fd: " + std::to_string(publisher), details[0]);

    // A player is no source: it neither records nor buffers events.
    EXPECT_EQ("Can't start recording\r\n", Cli({"record-mp4", std::to_string(sink)}).out);
    EXPECT_EQ("Invalid event source " + std::to_string(sink) + "\r\n", Cli({"event-start", std::to_string(sink)}).out);
    EXPECT_EQ("Failed to push stream " + std::to_string(publisher) + "\r\n",
              Cli({"push", std::to_string(publisher), "notaurl"}).out);

    // An HTTP connection held open by a client that never finishes its request.
    SpawnShell("exec python3 -c \"import socket,time\n"
               "s=socket.create_connection(('127.0.0.1'," + std::to_string(m_httpPort) + "))\n"
               "s.sendall(b'GET /held HTTP/1.1\\r\\n')\n"
               "time.sleep(60)\"",
               "python.out");
    const std::string http = CliUntil({"list-http"}, "|        fd|             IP| Port|");
    EXPECT_NE(std::string::npos, http.find("|        fd|             IP| Port|")) << http;
    EXPECT_NE(std::string::npos, http.find("|      127.0.0.1|")) << http;

    EXPECT_EQ("Disconnecting client with fd " + std::to_string(sink) + "\r\n",
              Cli({"kick-fd", std::to_string(sink)}).out);
    EXPECT_TRUE(Ended(player, 20000)) << FileText(m_dir + "/player.out");
    StopDaemon();
}

// v4l2-start: the server writes its own failure line; only -1 (a device
// that cannot be opened) adds the CLI's.
// push sends a published stream to another server, here the daemon itself
// under another name, where a prober finds its H.264 and AAC.
TEST_F(CliCommandsDaemonTest, PushSendsAPublishedStreamUnderAnotherName)
{
    WriteConfig();
    StartDaemon();
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine "
               "-t 60 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac -f flv " +
                   base + "cam 2>&1",
               "publisher.out");
    const std::string sources = CliUntil({"list-sources"}, "|   source|");
    const long long publisher = RowFd(sources, "source", "cam");
    ASSERT_GT(publisher, 0) << sources;
    EXPECT_EQ("Connecting new sink to stream " + std::to_string(publisher) + "\r\n",
              Cli({"push", std::to_string(publisher), base + "cam2"}).out);
    std::string probe;
    for (int i = 0; i < 40 && probe.find("h264") == std::string::npos; ++i) {
        probe = Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + base + "cam2 2>&1");
        if (probe.find("h264") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
    StopDaemon();
}

TEST_F(CliCommandsDaemonTest, V4L2StartAnswersWithTheServersLine)
{
    WriteConfig();
    StartDaemon();
    EXPECT_EQ((std::vector<std::string>{"Connecting v4l2 device ID 3", "Can't open v4l2 device ID 3",
                                        "v4l2 connection failed"}),
              SplitLines(Cli({"v4l2-start", "3"}).out));
    EXPECT_EQ((std::vector<std::string>{"Connecting v4l2 device ID 12",
                                        "Multy-digit and negative  v4l2 device IDs are not supported"}),
              SplitLines(Cli({"v4l2-start", "12"}).out));
    StopDaemon();
}

// reload-certs builds the TLS contexts anew: a new TLS client sees the
// certificate made after the daemon started; the SSL layer's failure lines
// reach the client.
TEST_F(CliCommandsDaemonTest, ReloadCertsServesTheNewCertificate)
{
    const int tlsPort = TestFreePort(SOCK_STREAM);
    ASSERT_EQ("", Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout key1.pem -out cert1.pem -days 2 "
                        "-subj /CN=first >/dev/null 2>&1 && test -s cert1.pem || echo failed"));
    WriteConfig("sslPort: " + std::to_string(tlsPort) + "\nsslCertificatePath: " + m_dir +
                "/cert1.pem\nsslPrivateKeyPath: " + m_dir + "/key1.pem\n");
    StartDaemon();
    const std::string subject = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) +
                                " </dev/null 2>/dev/null | grep '^subject='";
    EXPECT_NE(std::string::npos, Shell(subject).find("CN = first"));
    ASSERT_EQ("", Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout key2.pem -out cert2.pem -days 2 "
                        "-subj /CN=second >/dev/null 2>&1 && test -s cert2.pem || echo failed"));
    SResult reload = Cli({"reload-certs", "certPath:" + m_dir + "/cert2.pem", "keyPath:'" + m_dir + "/key2.pem'"});
    EXPECT_EQ("SSL server mode is initialized\r\nSSL client mode is initialized\r\n"
              "Certificate files reloading completed\r\n",
              reload.out);
    EXPECT_NE(std::string::npos, Shell(subject).find("CN = second"));
    // A key that does not load leaves the server without TLS; the SSL
    // layer says why.
    EXPECT_EQ("Bad private key file " + m_dir + "/missing.pem\r\nSSL client mode is initialized\r\n"
              "Certificate files reloading completed\r\n",
              Cli({"reload-certs", "keyPath:" + m_dir + "/missing.pem"}).out);
    // A method that does not exist fails the reload.
    EXPECT_EQ("Unknown SSL client method NOPE\r\nFailed to reload certificates\r\n",
              Cli({"reload-certs", "clientMethod:NOPE"}).out);
    StopDaemon();
}

}  // namespace

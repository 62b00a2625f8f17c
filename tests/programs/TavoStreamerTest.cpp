// End-to-end tests of the tavo-streamer executable: the client paths, the
// daemon's start-up report, connections reaching the access log, the CLI
// commands and the two ways to stop, detaching from the caller, concurrent
// clients and a burst of connections. Each test runs in a temporary working
// directory with its own configuration and free ports, and kills the daemon
// it started.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "DaemonFixture.h"
#include "Engine/API/CCliAPI.h"
#include "Engine/Http/DownloadFileServer.h"

namespace {

using namespace daemon_test;

class TavoStreamerTest : public CDaemonFixture {
protected:
    // Signals a process of this test only: never 0 (the whole process
    // group, the test runner among it) nor a process of someone else.
    void SignalOurs(pid_t pid, int signalNumber)
    {
        ASSERT_GT(pid, 0) << "no process to signal";
        ASSERT_EQ(m_dir, CwdOf(pid)) << "process " << pid << " is not of this test";
        ASSERT_EQ(0, kill(pid, signalNumber));
    }
};

TEST_F(TavoStreamerTest, WithoutCommandPrintsOnlyTheUsage)
{
    WriteConfig();
    SRun run = Run({});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Usage: tavo-streamer command [id] [url]\r\n", run.out);
}

TEST_F(TavoStreamerTest, CommandsWithoutDaemonAnswerNotStarted)
{
    WriteConfig();
    for (const char* command : {"status", "stop", "version", "list-all"}) {
        SRun run = Run({command});
        EXPECT_NE(0, run.status) << command;
        EXPECT_EQ("tavo-streamer is not started. type \" tavo-streamer start\".\r\n", run.out) << command;
    }
    EXPECT_EQ(0, OurDaemon());
}

TEST_F(TavoStreamerTest, WrongCliUdpPortsRefuseStart)
{
    struct {
        std::string lines;
        std::string expected;
    } cases[] = {
        {"cliUdpCommandPort: 7000\n",
         "\"cliUdpCommandPort\" and \"cliUdpReplyPort\" both must be set or both must be not set in Tavo "
         "configuration file\r\n"},
        {"cliUdpCommandPort: 70000\ncliUdpReplyPort: 7001\n", "Invalid value for \"cliUdpCommandPort\": 70000\r\n"},
        {"cliUdpCommandPort: 7000\ncliUdpReplyPort: 65536\n", "Invalid value for \"cliUdpReplyPort\": 65536\r\n"},
        {"cliUdpCommandPort: 7000\ncliUdpReplyPort: 7000\n",
         "\"cliUdpCommandPort\" and \"cliUdpReplyPort\" must not be equal\r\n"},
    };
    for (const auto& c : cases) {
        WriteConfig(c.lines, false);
        SRun run = Run({"start"});
        EXPECT_NE(0, run.status) << c.lines;
        EXPECT_EQ(c.expected, run.out) << c.lines;
        EXPECT_TRUE(NoDaemonWithin(60000)) << c.lines;
    }
}

TEST_F(TavoStreamerTest, DaemonStartsAnswersCommandsLogsConnectionsAndStops)
{
    WriteConfig();
    SRun start = Run({"start"});
    ASSERT_EQ(0, start.status) << start.out;
    // The start-up report, in order, up to the last line.
    const std::string ordered[] = {
        "Digest authorization is disabled\r\n",
        "SSL client mode is initialized\r\n",
        "Using default UDP input port range for RTSP 9000-9999\r\n",
        "Bind port " + std::to_string(m_streamPort) + " Ok\r\n",
        "Bind port " + std::to_string(m_httpPort) + " Ok\r\n",
        "Local IP is ",
        "Host name is ",
        "Server beta-0.3.30 rev: 979 started successfully\r\n",
    };
    size_t position = 0;
    for (const std::string& line : ordered) {
        size_t found = start.out.find(line, position);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << start.out;
        position = found + line.size();
    }
    EXPECT_EQ(std::string::npos, start.out.find("<end>"));
    pid_t daemon = OurDaemon();
    ASSERT_NE(0, daemon);

    for (const char* command : {"status", "start"}) {
        SRun run = Run({command});
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("tavo-streamer is already running with pid " + std::to_string(daemon) + "\r\n", run.out);
    }
    SRun version = Run({"version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("beta-0.3.30 rev: 979\r\n", version.out);
    // The listings of a daemon without clients.
    const struct {
        std::vector<std::string> command;
        const char* out;
    } listings[] = {
        {{"list-all"}, "No connections\r\n"},
        {{"list-sources"}, "No sources found\r\n"},
        {{"list-stream", "7"}, "media stream for fd: 7 not found\r\n"},
        {{"list-files"}, "No files found\r\n"},
    };
    for (const auto& listing : listings) {
        SRun run = Run(listing.command);
        EXPECT_EQ(0, run.status) << listing.command[0];
        EXPECT_EQ(listing.out, run.out) << listing.command[0];
    }
    SRun unknown = Run({"no-such-command", "12"});
    EXPECT_NE(0, unknown.status);
    EXPECT_EQ("Unknown command: no-such-command\r\n", unknown.out);
    // Words that do not fit one message are not sent.
    SRun tooLong = Run({"version", std::string(600, 'x')});
    EXPECT_NE(0, tooLong.status);
    EXPECT_EQ("Could not send command. Unknown error.\r\n", tooLong.out);
    SRun help = Run({"help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("    Usage: tavo-streamer [command]\r\n"));
    EXPECT_NE(std::string::npos, help.out.find("    help - this message\r\n\n\r\n"));

    // A streaming port and an HTTP port: both connections are logged with
    // their virtual descriptors.
    for (int port : {m_streamPort, m_httpPort}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(fd);
        ASSERT_TRUE(connected) << "port " << port;
    }
    // Each connection is logged when the service thread takes it: wait for both.
    EXPECT_TRUE(LogHas("access.log", "127.0.0.1:" + std::to_string(m_streamPort)));
    EXPECT_TRUE(LogHas("access.log", "Incoming HTTP connection fd:"));
    std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_NE(std::string::npos, access.find("Incoming connection fd:")) << access;
    EXPECT_NE(std::string::npos, access.find("Incoming HTTP connection fd:")) << access;

    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    EXPECT_TRUE(LogHas("access.log", "Server stop completed"));
    ExpectCleanReport();
    SRun after = Run({"status"});
    EXPECT_EQ("tavo-streamer is not started. type \" tavo-streamer start\".\r\n", after.out);
}

TEST_F(TavoStreamerTest, TerminateSignalStopsTheDaemon)
{
    WriteConfig();
    StartDaemon();
    pid_t daemon = OurDaemon();
    SignalOurs(daemon, SIGTERM);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_NE(std::string::npos, access.find("Server stop started")) << access;
    EXPECT_NE(std::string::npos, access.find("Server stop completed")) << access;
    ExpectCleanReport();
}

// A daemon that does not answer: the client gives up after 5 s, waiting on
// the channel rather than spinning. The wait's CPU is what the client spent
// beyond the same command answered at once (its start-up, which a loaded
// machine makes slower, is in both): a client spinning for those 5 s would
// spend seconds.
TEST_F(TavoStreamerTest, ClientTimesOutWhenTheDaemonDoesNotAnswer)
{
    WriteConfig();
    StartDaemon();
    SRun answered = Run({"version"});
    ASSERT_EQ(0, answered.status) << answered.out;
    pid_t daemon = OurDaemon();
    SignalOurs(daemon, SIGSTOP);
    SRun run = Run({"version"});
    SignalOurs(daemon, SIGCONT);
    EXPECT_NE(0, run.status);
    EXPECT_EQ("Timed out waiting response from server\r\n", run.out);
    EXPECT_GE(run.wallMs, 4900);
    EXPECT_LT(run.cpuMs - answered.cpuMs, 1000)
        << "the client spent " << run.cpuMs << " ms of CPU when it waited 5 s, " << answered.cpuMs
        << " ms when it was answered at once";
}

// What waits on the reply FIFO when a client begins answers no command of
// its own: lines left there (the rest of an answer a client gave up on) are
// thrown away before the command goes, and the client prints its own answer.
TEST_F(TavoStreamerTest, AClientPrintsOnlyTheAnswerToItsOwnCommand)
{
    WriteConfig("", false);
    StartDaemon();
    pid_t daemon = OurDaemon();
    const auto message = [](const char* text) {
        std::string block(512, '\0');
        block.replace(0, strlen(text), text);
        return block;
    };
    // Bytes waiting on the reply FIFO (the daemon keeps its write end open,
    // so they stay when their reader goes).
    const auto waiting = [](int fd) {
        int bytes = 0;
        return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    const struct {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"a normal exchange", [] {}},
        {"a stale answer waiting",
         [&] {
             int fd = open(kCliReplyFifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string stale = message("Stale line") + message("<end>");
             ASSERT_EQ(static_cast<ssize_t>(stale.size()), write(fd, stale.data(), stale.size()));
             close(fd);
         }},
        {"an answer sent after its client gave up",
         [&] {
             SignalOurs(daemon, SIGSTOP);
             SRun late = Run({"list-sources"});
             EXPECT_EQ("Timed out waiting response from server\r\n", late.out);
             // A reader holds the FIFO open as the daemon answers, as the
             // next client may.
             int fd = open(kCliReplyFifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             SignalOurs(daemon, SIGCONT);
             bool answered = false;
             for (int waited = 0; waited < 60000 && !answered; waited += 10) {
                 answered = waiting(fd) >= 2 * 512;
                 if (!answered)
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             close(fd);
             ASSERT_TRUE(answered) << "waited for the late answer to list-sources on the reply FIFO";
         }},
    };
    for (const auto& c : cases) {
        c.before();
        SRun run = Run({"version"});
        EXPECT_EQ(0, run.status) << c.name;
        EXPECT_EQ("beta-0.3.30 rev: 979\r\n", run.out) << c.name;
    }
    SRun stop = Run({"stop"});
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
}

TEST_F(TavoStreamerTest, BusyPortRefusesStartUp)
{
    WriteConfig();
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)m_httpPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(busy, 1));
    SRun start = Run({"start"});
    close(busy);
    EXPECT_NE(0, start.status);
    std::string tail = "Can't open port " + std::to_string(m_httpPort) + "\r\nStopped. Try restarting server\r\n";
    ASSERT_GE(start.out.size(), tail.size()) << start.out;
    EXPECT_EQ(tail, start.out.substr(start.out.size() - tail.size())) << start.out;
    EXPECT_TRUE(LogHas("error.log", "Can't open port " + std::to_string(m_httpPort)));
    EXPECT_TRUE(NoDaemonWithin(60000));
}

TEST_F(TavoStreamerTest, ConfigurationErrorEndsStartUpWithoutListening)
{
    WriteConfig("allowedProtocols: nonsense\n");
    SRun start = Run({"start"});
    EXPECT_NE(0, start.status);
    EXPECT_NE(std::string::npos, start.out.find("\"allowedProtocols\"")) << start.out;
    EXPECT_NE(std::string::npos, start.out.find("Server initialization failed\r\n")) << start.out;
    EXPECT_EQ(std::string::npos, start.out.find("Bind port")) << start.out;
    EXPECT_TRUE(NoDaemonWithin(60000));
}

TEST_F(TavoStreamerTest, NamedFifoChannelsCarryCommands)
{
    WriteConfig("", false);
    StartDaemon();
    pid_t daemon = OurDaemon();
    SRun version = Run({"version"});
    EXPECT_EQ("beta-0.3.30 rev: 979\r\n", version.out);
    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
}

// The host starts the downloads of TAVO_HOST_DOWNLOADS at onStart: an http
// and an https file arrive and the host hears of each; a stop during a slow
// download, then a start, resumes it without asking for the size again.
TEST_F(TavoStreamerTest, HostDownloadsArriveAndAStoppedDownloadResumes)
{
    download_test::CFileServer web;
    download_test::CFileServer tls;
    mkdir((m_dir + "/web").c_str(), 0755);
    mkdir((m_dir + "/tls").c_str(), 0755);
    ASSERT_TRUE(web.Start(m_dir + "/web"));
    ASSERT_TRUE(download_test::MakeCertificate(m_dir, "server"));
    ASSERT_TRUE(tls.Start(m_dir + "/tls", m_dir + "/server.pem", m_dir + "/server.key"));
    const std::string a = download_test::Pattern(3 * 1024 + 5, 1);
    const std::string b = download_test::Pattern(2 * 1024, 2);
    const std::string slow = download_test::Pattern(8 * 1024, 3);
    web.AddFile("a.bin", a);
    tls.AddFile("b.bin", b);
    web.AddFile("slow.bin", slow);
    web.SetFaults("/slow.bin slow 400\n");
    std::string urlA = "http://127.0.0.1:" + std::to_string(web.Port()) + "/a.bin";
    std::string urlB = "https://localhost:" + std::to_string(tls.Port()) + "/b.bin";
    std::string urlSlow = "http://127.0.0.1:" + std::to_string(web.Port()) + "/slow.bin";
    auto finalPath = [&](const std::string& url) {
        std::string name = url;
        for (char& c : name)
            if (c == '/' || c == ':')
                c = '_';
        return m_dir + "/VOD/Downloads/" + name;
    };
    struct SEnvironment {
        ~SEnvironment()
        {
            unsetenv("TAVO_HOST_DOWNLOADS");
            unsetenv("TAVO_HOST_LOG");
        }
    } environment;
    setenv("TAVO_HOST_DOWNLOADS", (urlA + " " + urlB + "," + urlSlow).c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    WriteConfig("downloadSegmentKB: 1\n");
    StartDaemon();
    for (const std::string& url : {urlA, urlB, urlSlow})
        EXPECT_TRUE(LogHas("../host.log", "startDownload url:" + url + " -> 0")) << url;
    EXPECT_TRUE(LogHas("../host.log", "onFileCreated fd:0 path:" + finalPath(urlA), 20000));
    EXPECT_TRUE(LogHas("../host.log", "onFileCreated fd:0 path:" + finalPath(urlB), 20000));
    EXPECT_TRUE(a == download_test::ReadFile(finalPath(urlA)));
    EXPECT_TRUE(b == download_test::ReadFile(finalPath(urlB)));
    // Stop once a few segments of the slow file are stored.
    for (int waited = 0; waited < 20000 && web.Requests("/slow.bin").size() < 4; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SRun stop = Run({"stop"});
    EXPECT_EQ("Server stopped\r\n", stop.out);
    ASSERT_TRUE(NoDaemonWithin(60000));
    EXPECT_FALSE(download_test::Exists(finalPath(urlSlow)));
    std::string name = finalPath(urlSlow).substr(m_dir.size() + 15);
    EXPECT_TRUE(download_test::Exists(m_dir + "/Temp/" + name + ".ind"));

    web.ClearRequests();
    web.SetFaults("");
    StartDaemon();
    EXPECT_TRUE(LogHas("../host.log", "onFileCreated fd:0 path:" + finalPath(urlSlow), 20000));
    EXPECT_TRUE(slow == download_test::ReadFile(finalPath(urlSlow)));
    std::vector<std::string> requests = web.Requests("/slow.bin");
    EXPECT_FALSE(requests.empty());
    EXPECT_LT(requests.size(), 8u);
    for (const std::string& request : requests)
        EXPECT_NE("-", request);
    stop = Run({"stop"});
    EXPECT_TRUE(NoDaemonWithin(60000));
    EXPECT_TRUE(LogHas("access.log", "Server stop completed"));
    ExpectCleanReport();
}

}  // namespace

namespace {

// A start whose output the caller reads through a pipe ends with the
// client: the daemon holds none of the caller's descriptors.
TEST_F(TavoStreamerTest, StartDetachesFromTheCallersOutput)
{
    // Each prints the client's output and then its exit status.
    const char* const callers[] = {
        "out=$(\"$TAVO\" start 2>&1; echo \"exit $?\"); printf '%s' \"$out\"",
        "{ \"$TAVO\" start 2>&1; echo \"exit $?\"; } | cat",
    };
    for (const char* caller : callers) {
        WriteConfig();
        SRun start = RunShell(caller, 60000);
        EXPECT_EQ(0, start.status) << caller;
        EXPECT_NE(std::string::npos, start.out.find("Server beta-0.3.30 rev: 979 started successfully\r\nexit 0"))
            << caller << "\n" << start.out;
        pid_t daemon = OurDaemon();
        ASSERT_NE(0, daemon) << caller;
        // Without a terminal the daemon's standard streams are the null device.
        for (int fd = 0; fd <= 2; fd++) {
            char target[256] = {};
            std::string link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd);
            ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
            EXPECT_STREQ("/dev/null", target) << caller << " fd " << fd;
        }
        SRun stop = Run({"stop"});
        EXPECT_EQ("Server stopped\r\n", stop.out);
        EXPECT_TRUE(WaitGone(daemon, 60000)) << caller << "the daemon's end";
    }
}

// Clients started at the same moment are served one after another: each
// prints exactly one whole answer. A client waits for the channel as long
// as for an answer: on a loaded machine the last of them may give up with
// the time-out line, never with a part or a mix of answers.
TEST_F(TavoStreamerTest, ConcurrentClientsEachGetOneWholeAnswer)
{
    for (bool udp : {false, true}) {
        WriteConfig("", udp);
        StartDaemon();
        pid_t daemon = OurDaemon();
        SRun alone = Run({"help"});
        ASSERT_EQ(0, alone.status);
        ASSERT_NE(std::string::npos, alone.out.find("    help - this message"));
        const int kClients = 8;
        pid_t clients[kClients];
        for (int i = 0; i < kClients; i++)
            clients[i] = Spawn({kExecutable, "help"}, "help" + std::to_string(i) + ".out");
        int answered = 0;
        for (int i = 0; i < kClients; i++) {
            SRun run = Wait(clients[i], "help" + std::to_string(i) + ".out", 60000);
            if (run.out == "Timed out waiting response from server\r\n") {
                EXPECT_NE(0, run.status) << (udp ? "UDP" : "FIFO") << " client " << i;
                continue;
            }
            answered++;
            EXPECT_EQ(0, run.status) << (udp ? "UDP" : "FIFO") << " client " << i;
            EXPECT_EQ(alone.out, run.out) << (udp ? "UDP" : "FIFO") << " client " << i;
        }
        EXPECT_GE(answered, 2) << (udp ? "UDP" : "FIFO");
        SRun stop = Run({"stop"});
        EXPECT_EQ("Server stopped\r\n", stop.out);
        EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    }
}

// A client that cannot have the channel for its whole wait gives up with
// the time-out line, and sends nothing.
TEST_F(TavoStreamerTest, ClientGivesUpWhenAnotherHoldsTheChannel)
{
    WriteConfig("", false);
    StartDaemon();
    int lock = open(kCliFifoLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    SRun held = Run({"stop"});
    EXPECT_NE(0, held.status);
    EXPECT_EQ("Timed out waiting response from server\r\n", held.out);
    EXPECT_GE(held.wallMs, 4900);
    close(lock);
    EXPECT_NE(0, OurDaemon());
    SRun version = Run({"version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("beta-0.3.30 rev: 979\r\n", version.out);
}

// A command sent with filler after its terminator (as a client may): no
// reply datagram carries anything after its own text.
TEST_F(TavoStreamerTest, UdpRepliesCarryNothingAfterTheirText)
{
    WriteConfig();
    StartDaemon();
    int reply = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)m_replyPort);
    ASSERT_EQ(0, bind(reply, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << strerror(errno);
    timeval wait{60, 0};
    setsockopt(reply, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    for (const char* command : {"version ", "help ", "no-such-command "}) {
        std::string message(512, 'Z');
        memcpy(&message[0], command, strlen(command) + 1);
        int out = socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_port = htons((uint16_t)m_commandPort);
        ASSERT_EQ(512, sendto(out, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                              sizeof(address)));
        close(out);
        for (;;) {
            char datagram[512];
            ssize_t n = recv(reply, datagram, sizeof(datagram), 0);
            ASSERT_EQ(512, n) << command << ": no whole reply";
            size_t length = strnlen(datagram, sizeof(datagram));
            EXPECT_EQ(std::string(512 - length, '\0'), std::string(datagram + length, 512 - length))
                << command << ": " << datagram;
            if (strcmp(datagram, "<end>") == 0)
                break;
        }
    }
    close(reply);
}

// A burst of connections opened at once: every one is in the access log.
TEST_F(TavoStreamerTest, EveryConnectionOfABurstIsLogged)
{
    const int kConnections = 2000;
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    ASSERT_GE(limit.rlim_max, (rlim_t)(2 * kConnections + 200)) << "too few descriptors allowed here";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    WriteConfig();
    // The host hears of every connection the daemon accepted: with a full
    // listen queue the kernel may hand over a connection more than once.
    std::string hostLog = m_dir + "/host.log";
    setenv("TAVO_HOST_LOG", hostLog.c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    pid_t daemon = OurDaemon();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)m_streamPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> sockets;
    for (int i = 0; i < kConnections; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
        sockets.push_back(pollfd{fd, POLLOUT, 0});
    }
    // Each client sends a first byte as a player would: a connection whose
    // handshake ended while the listen queue was full completes with it.
    // The daemon closes each connection after logging it: wait for every
    // end (bounded, so that a lost connection fails rather than hangs).
    int closed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (closed < kConnections && std::chrono::steady_clock::now() < deadline) {
        if (poll(sockets.data(), sockets.size(), 1000) <= 0)
            continue;
        for (pollfd& p : sockets) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            if (p.events == POLLOUT && (p.revents & POLLOUT) != 0) {
                EXPECT_EQ(1, write(p.fd, "\x03", 1)) << strerror(errno);
                p.events = POLLIN;
                continue;
            }
            char c;
            ssize_t n = read(p.fd, &c, 1);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
                close(p.fd);
                p.fd = -1;
                closed++;
            }
        }
    }
    for (pollfd& p : sockets)
        if (p.fd >= 0)
            close(p.fd);
    EXPECT_EQ(kConnections, closed);

    SRun stop = Run({"stop"});
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    // Each accepted connection once in the access log, named by its virtual
    // descriptor as in the host's log.
    // (A connection whose peer was gone before the daemon took it has no
    // address and no log line.)
    auto descriptors = [](const std::string& text, const std::string& line, const std::string& with) {
        std::map<long, int> seen;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            std::string whole = text.substr(at, text.find('\n', at) - at);
            if (whole.find(with) != std::string::npos)
                seen[atol(whole.c_str() + line.size())]++;
        }
        return seen;
    };
    std::string access = ReadText(m_dir + "/logs/access.log");
    std::map<long, int> accepted = descriptors(ReadText(hostLog), "onConnectionOpen fd:", " 127.0.0.1 ");
    std::map<long, int> logged = descriptors(access, "Incoming connection fd:", " 127.0.0.1:");
    EXPECT_GE(accepted.size(), (size_t)kConnections);
    EXPECT_EQ(accepted, logged);
    EXPECT_EQ(accepted.size(), CountOf(access, "Incoming connection fd:"));
    EXPECT_EQ(std::string::npos, access.find("Log lines dropped")) << access.substr(0, 2000);
}

const char kCorsLines[] = "Access-Control-Allow-Origin:*\r\n"
                          "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                          "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                          "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range\r\n";

const char kPolicyAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 231\r\nContent-Type: text/xml\r\n\r\n"
                             "<cross-domain-policy>\n"
                             "    <site-control permitted-cross-domain-policies=\"all\"/>\n"
                             "    <allow-access-from domain=\"*\" secure=\"false\"/>\n"
                             "    <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\n"
                             "</cross-domain-policy>\n";

// Sends count pipelined requests for the policy from a thread, reads only
// after a pause, and prints "all <n> in order" when every answer came.
const char kPipelineScript[] = R"(
import socket, sys, threading, time
count, port = int(sys.argv[1]), int(sys.argv[2])
answer = open(sys.argv[3], 'rb').read()
s = socket.create_connection(('127.0.0.1', port))
sender = threading.Thread(target=lambda: s.sendall(b'GET /crossdomain.xml HTTP/1.1\r\nHost: h\r\n\r\n' * count))
sender.start()
time.sleep(1.0)
s.settimeout(30)
data = bytearray()
while len(data) < count * len(answer):
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    data += chunk
sender.join()
print('all %d in order' % count if bytes(data) == answer * count else 'got %d bytes' % len(data))
)";

TEST_F(TavoStreamerTest, HttpPortAnswersItsOwnRequestsUserRequestsAndRoutesToSinks)
{
    WriteConfig("inactiveTimeoutMs: 600000\ndetectionMode: standard\n");
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    pid_t daemon = OurDaemon();
    const std::string url = "http://127.0.0.1:" + std::to_string(m_httpPort);
    const std::string curl = "curl -s -i --max-time 120 ";

    EXPECT_EQ(kPolicyAnswer, Shell(curl + url + "/crossdomain.xml"));

    std::string clock = Shell(curl + url + "/mpegDashTimeSyncRequest");
    const std::string clockHead =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 24\r\nContent-Type: text/plain\r\n") + kCorsLines + "\r\n";
    ASSERT_EQ(clockHead.size() + 24, clock.size()) << clock;
    EXPECT_EQ(clockHead, clock.substr(0, clockHead.size()));
    const std::string body = clock.substr(clockHead.size());
    EXPECT_EQ('T', body[10]);
    EXPECT_EQ('Z', body[23]);

    EXPECT_EQ(std::string("HTTP/1.1 503 invalid or unsupported request\r\nContent-Length: 0\r\n") + kCorsLines + "\r\n",
              Shell(curl + "-X PUT " + url + "/a"));
    // HTTP/1.0 is fatal to the parser: the connection closes without an answer.
    EXPECT_EQ("", Shell(curl + "--http1.0 " + url + "/a"));
    // A request line past 8 KiB is answered, logged and the connection closed.
    EXPECT_EQ(std::string("HTTP/1.1 503 invalid or unsupported request\r\nContent-Length: 0\r\n") + kCorsLines + "\r\n",
              Shell(curl + url + "/" + std::string(9000, 'a')));
    EXPECT_TRUE(LogHas("error.log", "Error in \"Engine/Http/CHttpHandlerEngine.cpp\" line "));
    EXPECT_TRUE(LogHas("error.log", " : HTTP request too large (request line)"));

    // The stand-in host answers user requests with its 404.
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
              Shell(curl + "'" + url + "/userRequest?requestId=12&a=b'"));
    EXPECT_TRUE(LogHas("../host.log", "onHttpRequest id:12 length:"));
    EXPECT_TRUE(LogHas("../host.log", "parameters:a=b"));
    EXPECT_TRUE(LogHas("../host.log", "answerHttpRequest id:12 -> 0"));

    // No sink serves the key in this build: the virtual connection closes and
    // its file answers the request that waited on it.
    std::string first = Shell(curl + url + "/live/cam/manifest.mpd");
    EXPECT_EQ(0u, first.find("HTTP/1.1 503 HttpSink fd:")) << first;
    EXPECT_NE(std::string::npos, first.find(" rfd:2000000 has been closed\r\nContent-Length: 0\r\n")) << first;
    EXPECT_TRUE(LogHas("access.log", "HTTP proxy created new sink fd:"));
    EXPECT_TRUE(LogHas("access.log", " /live/cam/manifest.mpd"));
    std::string closed = Shell(curl + url + "/live/cam/manifest.mpd");
    EXPECT_NE(std::string::npos, closed.find(" rfd:2000001 has been closed\r\nContent-Length: 0\r\n")) << closed;

    // Pipelined requests read late: every answer, in order.
    {
        std::ofstream(m_dir + "/pipeline.py") << kPipelineScript;
        std::ofstream(m_dir + "/answer.bin", std::ios::binary) << kPolicyAnswer;
        EXPECT_EQ("all 40000 in order\n",
                  Shell("python3 pipeline.py 40000 " + std::to_string(m_httpPort) + " answer.bin"));
    }

    // Clients that close before, during and after a request leave no proxy
    // behind, though the inactivity check is far away.
    for (const char* sent : {"", "GET /crossdomain.xml HTT", "GET /crossdomain.xml HTTP/1.1\r\nHost: h\r\n\r\n"}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)m_httpPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ((ssize_t)strlen(sent), send(fd, sent, strlen(sent), 0));
        close(fd);
    }
    std::string listing;
    for (int waited = 0; waited < 5000; waited += 100) {
        listing = Run({"list-http"}).out;
        if (listing == "No http proxies found\r\n")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ("No http proxies found\r\n", listing);

    SRun stop = Run({"stop"});
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    ExpectCleanReport();
}

TEST_F(TavoStreamerTest, HttpPortOverTlsWhenItIsAlsoSecure)
{
    const int tlsPort = TestFreePort(SOCK_STREAM);
    ASSERT_TRUE(MakeCertificate("cert.pem", "key.pem", "localhost"));
    WriteConfig(SecurePortLines(tlsPort, "cert.pem", "key.pem") + "detectionMode: standard\n");
    // The secure port is an HTTP port too.
    std::string config = ReadText(m_dir + "/tavo-streamer.conf");
    const std::string httpLine = "httpPort: " + std::to_string(m_httpPort) + "\n";
    ASSERT_NE(std::string::npos, config.find(httpLine));
    config.replace(config.find(httpLine), httpLine.size(),
                   "httpPort: " + std::to_string(m_httpPort) + " " + std::to_string(tlsPort) + "\n");
    std::ofstream(m_dir + "/tavo-streamer.conf") << config;
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    pid_t daemon = OurDaemon();
    const std::string port = std::to_string(tlsPort);

    EXPECT_EQ(kPolicyAnswer, Shell("curl -s -i -k --max-time 120 https://127.0.0.1:" + port + "/crossdomain.xml"));
    std::string viaOpenssl = Shell("printf 'GET /crossdomain.xml HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' "
                                   "| timeout 120 openssl s_client -quiet -connect 127.0.0.1:" + port + " 2>/dev/null");
    EXPECT_EQ(kPolicyAnswer, viaOpenssl);
    // Plain bytes on the secure port fail the accept (close reason 14).
    Shell("printf 'GET / HTTP/1.1\\r\\n\\r\\n' | timeout 120 curl -s --max-time 120 http://127.0.0.1:" + port + "/ >/dev/null");
    EXPECT_TRUE(LogHas("../host.log", "reason:14"));

    SRun stop = Run({"stop"});
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    ExpectCleanReport();
}

}  // namespace

namespace {

// A loopback client of the daemon's streaming port.
int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Streaming connections are detected, checked and closed with their reasons:
// bytes of no known protocol (17), a protocol the configuration does not
// allow, whole or a byte at a time (11), a client that never speaks (7), and
// a client still waiting when the daemon stops (10). The inactivity time-out
// is long enough for the stop to come first on a loaded machine.
TEST_F(TavoStreamerTest, StreamingConnectionsCloseWithTheirReasons)
{
    std::string hostLog = m_dir + "/logs/host.log";
    setenv("TAVO_HOST_LOG", hostLog.c_str(), 1);
    WriteConfig("allowedProtocols: RTMP\ninactiveTimeoutMs: 10000\n");
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    pid_t daemon = OurDaemon();
    ASSERT_NE(0, daemon);

    auto reasonLine = [](int reason) { return "  reason:" + std::to_string(reason) + "  methodName:"; };
    int garbage = ConnectTo(m_streamPort);
    ASSERT_GE(garbage, 0);
    ASSERT_EQ(9, send(garbage, "GARBAGE\r\n", 9, MSG_NOSIGNAL));
    EXPECT_TRUE(LogHas("access.log", reasonLine(17)));
    close(garbage);

    const std::string options = "OPTIONS * RTSP/1.0\r\n\r\n";
    int whole = ConnectTo(m_streamPort);
    ASSERT_GE(whole, 0);
    ASSERT_EQ((ssize_t)options.size(), send(whole, options.data(), options.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(LogHas("access.log", "(container type 12) failed to pass protocol restriction check"));
    EXPECT_TRUE(LogHas("access.log", reasonLine(11)));
    close(whole);
    std::string access = ReadText(m_dir + "/logs/access.log");
    size_t restricted = access.rfind(reasonLine(11));

    int bytewise = ConnectTo(m_streamPort);
    ASSERT_GE(bytewise, 0);
    for (char c : options) {
        if (send(bytewise, &c, 1, MSG_NOSIGNAL) != 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WaitUntil(60000, [&] {
        return ReadText(m_dir + "/logs/access.log").find(reasonLine(11), restricted + 1) != std::string::npos;
    })) << "a second reason 11 line";
    close(bytewise);

    int idle = ConnectTo(m_streamPort);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(LogHas("access.log", "disconnected due to inactivity timeout"));
    EXPECT_TRUE(LogHas("access.log", reasonLine(7)));
    close(idle);

    // The daemon stops once it has taken the waiting client.
    const size_t taken = CountOf(ReadText(m_dir + "/logs/access.log"), "Incoming connection fd:");
    int waiting = ConnectTo(m_streamPort);
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(WaitUntil(60000, [&] {
        return CountOf(ReadText(m_dir + "/logs/access.log"), "Incoming connection fd:") > taken;
    })) << "the waiting client's incoming connection line";
    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Server stopped\r\n", stop.out);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    EXPECT_TRUE(LogHas("access.log", reasonLine(10)));
    close(waiting);
    ExpectCleanReport();
    std::string host = ReadText(hostLog);
    for (int reason : {17, 11, 7, 10})
        EXPECT_NE(std::string::npos, host.find(" reason:" + std::to_string(reason) + " ")) << host;

    // The host's consent calls are exported by the executable at VERS_1.0.
    FILE* nm = popen(("nm -D '" + std::string(kExecutable) + "'").c_str(), "r");
    ASSERT_NE(nullptr, nm);
    std::string symbols;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), nm)) > 0)
        symbols.append(block, n);
    pclose(nm);
    EXPECT_NE(std::string::npos, symbols.find(" T completeOpen@@VERS_1.0\n"));
    EXPECT_NE(std::string::npos, symbols.find(" T authorizeClient@@VERS_1.0\n"));
}

// RTMP first light with Debian's ffmpeg: a publisher's H.264 and AAC reach
// a prober and two players at once (files of about 5 s, key frame first,
// decoding cleanly); a stream that does not exist is refused with "stream
// not found".
TEST_F(TavoStreamerTest, RtmpPublisherReachesPlayers)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    pid_t daemon = OurDaemon();
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    pid_t publisher = SpawnPublisher(base + "cam", 0, "640x360");
    const std::string probe = ProbeWhenPublished(base + "cam");
    EXPECT_NE(std::string::npos, probe.find("h264,640,360\n")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;

    pid_t players[2];
    for (int i = 0; i < 2; ++i)
        players[i] = SpawnShell("ffmpeg -hide_banner -nostdin -v error -y -i " + base + "cam -t 5 -c copy play" +
                                    std::to_string(i) + ".flv 2>&1",
                                "player" + std::to_string(i) + ".out");
    for (int i = 0; i < 2; ++i) {
        SRun played = Wait(players[i], "player" + std::to_string(i) + ".out", 180000);
        EXPECT_EQ(0, played.status) << played.out;
        const std::string file = "play" + std::to_string(i) + ".flv";
        const std::string duration =
            Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file + " 2>&1");
        const double seconds = atof(duration.c_str());
        EXPECT_GE(seconds, 4.5) << duration;
        EXPECT_LE(seconds, 5.5) << duration;
        EXPECT_EQ("K_\n", Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 "
                                "-read_intervals %+#1 " +
                                file + " 2>&1"));
        EXPECT_EQ("", Shell("ffmpeg -v error -i " + file + " -f null - 2>&1"));
    }

    const std::string none = Shell("ffprobe -v error " + base + "none 2>&1");
    EXPECT_NE(std::string::npos, none.find("stream not found")) << none;

    StopPublisher(publisher);
    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    ExpectCleanReport();
}

// The same over TLS: a publisher and a player on the secure port.
TEST_F(TavoStreamerTest, RtmpsPublisherReachesAPlayer)
{
    const int tlsPort = TestFreePort(SOCK_STREAM);
    ASSERT_TRUE(MakeCertificate("cert.pem", "key.pem", "localhost"));
    WriteConfig(SecurePortLines(tlsPort, "cert.pem", "key.pem") + "inactiveTimeoutMs: 600000\n");
    StartDaemon();
    pid_t daemon = OurDaemon();
    const std::string url = "rtmps://127.0.0.1:" + std::to_string(tlsPort) + "/live/cam";
    pid_t publisher = SpawnPublisher(url, 0, "640x360");
    const std::string probe = ProbeWhenPublished(url);
    EXPECT_NE(std::string::npos, probe.find("h264,640,360\n")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
    SRun played = RunShell("ffmpeg -hide_banner -nostdin -v error -y -i " + url + " -t 3 -c copy play.flv 2>&1", 180000);
    EXPECT_EQ(0, played.status) << played.out;
    EXPECT_EQ("h264\naac\n",
              Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 play.flv 2>&1"));
    StopPublisher(publisher);
    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    ExpectCleanReport();
}

// What a hostile peer sends the real daemon: RTMP publishers whose names hold
// control bytes, and datagrams on the UDP command port that are no commands.
// Each test runs in a temporary working directory with its own configuration
// and free ports, and kills what it started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

class HostileInputDaemonTest : public CDaemonFixture {
protected:
    HostileInputDaemonTest() : CDaemonFixture("tavo_hostile") {}

    std::string HostLog() { return ReadText(m_dir + "/host.log"); }
};

// A name that would forge a listing row, a log line or a terminal escape is
// refused by the opener like an empty one: the publisher is closed with the
// reason of its name, the host never hears of the stream, and list-all shows
// nothing of it.
TEST_F(HostileInputDaemonTest, RtmpPublisherWithControlBytesInItsNameIsRefused)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    WriteConfig();
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/";
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"live/x\r\n|      9999|   source|        6.6.6.6|  FAKE", "reason:21"},
        {"live/\x1b]0;owned-title\x07\x1b[31mred", "reason:21"},
        {"li\x1bve/cam", "reason:20"},
    };
    for (const auto& c : cases) {
        const std::string before = ReadText(m_dir + "/logs/access.log");
        pid_t publisher = Spawn({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=160x120:rate=25", "-t", "20", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-f", "flv", base + c.path},
                                "publisher.out");
        EXPECT_TRUE(Ended(publisher, 60000)) << "the refused publisher's end: " << c.path;
        EXPECT_TRUE(WaitUntil(60000, [&] {
            return ReadText(m_dir + "/logs/access.log").find(c.reason, before.size()) != std::string::npos;
        })) << c.path << "\n" << ReadText(m_dir + "/logs/access.log");
    }
    const SRun all = Ask({"list-all"});
    EXPECT_EQ("No connections\r\n", all.out);
    const std::string host = HostLog();
    EXPECT_EQ(std::string::npos, host.find("onSourceStreamCreate")) << host;
    for (const std::string& log : {host, ReadText(m_dir + "/logs/access.log"), ReadText(m_dir + "/logs/error.log")}) {
        EXPECT_EQ(std::string::npos, log.find("FAKE")) << log;
        EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
    }
    StopDaemon();
}

// Every string a peer gives that could reach a log line, a listing or the
// host: an RTMP tcUrl names the server and is refused with control bytes
// (reason 34 once the names pass; the host never hears of the client); flashVer, swfUrl and
// pageUrl, HTTP User-Agent and Referer and RTSP header fields are only shown,
// so the client is served and whatever of them reaches a line is escaped.
// Nothing of them forges a line or reaches a terminal.
TEST_F(HostileInputDaemonTest, PeerStringsReachNoLineListingOrHostWithControlBytes)
{
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    const std::string hostile = "x\r\nFORGED line\x1b]0;owned-title\x07\x1b[31mred";
    const std::string oneLine = "agent\x1b]0;owned-title\x07\x1b[31mred";  // no line break: HTTP and RTSP fields
    const std::string host = "127.0.0.1:" + std::to_string(m_streamPort);
    const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
    auto publisher = [&](const std::string& stream, const std::vector<std::string>& options, int seconds) {
        std::vector<std::string> argv = ffmpeg;
        argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t",
                                 std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-f", "flv", "rtmp://" + host + "/live/" + stream});
        return Spawn(argv, "publisher-" + stream + ".out");
    };

    // tcUrl: refused before the host or a log line sees it.
    pid_t refused = publisher("tc", {"-rtmp_tcurl", "rtmp://" + host + "/live" + hostile}, 20);
    EXPECT_TRUE(Ended(refused, 60000)) << "the refused publisher's end";
    EXPECT_TRUE(LogHas("access.log", "reason:34")) << ReadText(m_dir + "/logs/access.log");

    // flashVer and swfUrl of a publisher, pageUrl and swfUrl of a player:
    // served. The publisher runs until it is stopped.
    pid_t shown = publisher("cam", {"-rtmp_flashver", hostile, "-rtmp_swfurl", hostile}, 3600);
    ASSERT_TRUE(LogHas("access.log", "Accepted source", 60000)) << ReadText(m_dir + "/logs/access.log");
    std::vector<std::string> player = ffmpeg;
    player.insert(player.end(), {"-rtmp_pageurl", hostile, "-rtmp_swfurl", hostile, "-i", "rtmp://" + host + "/live/cam",
                                 "-t", "1", "-f", "null", "-"});
    const SRun played = Wait(Spawn(player, "player.out"), "player.out", 120000);
    EXPECT_EQ(0, played.status) << played.out;

    // HTTP: User-Agent and Referer of a DASH player, a name with control
    // bytes in the path.
    const std::string http = "http://127.0.0.1:" + std::to_string(m_httpPort);
    setenv("AGENT", oneLine.c_str(), 1);
    RunShell("curl -s -m 120 -o /dev/null -A \"$AGENT\" -e \"$AGENT\" '" + http + "/live/cam/s.mpd'");
    unsetenv("AGENT");
    RunShell("curl -s -m 120 -o /dev/null '" + http + "/live/%1b%5b31m%0d%0aFORGED/s.mpd'");
    // RTSP: a request with hostile header fields, and one whose URL holds
    // control bytes.
    const std::string rtsp = "rtsp://" + host + "/live/cam";
    for (const std::string& request :
         {"DESCRIBE " + rtsp + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " + oneLine + "\r\nAccept: " + oneLine +
              "\r\n\r\n",
          "DESCRIBE " + rtsp + "\x1b[31m RTSP/1.0\r\nCSeq: 1\r\n\r\n"}) {
        setenv("REQUEST", request.c_str(), 1);
        RunShell("python3 -c 'import os,socket; s=socket.create_connection((\"127.0.0.1\"," +
                 std::to_string(m_streamPort) +
                 ")); s.settimeout(5); s.sendall(os.environ[\"REQUEST\"].encode(\"latin-1\")); s.recv(65536)' "
                 "2>&1");
        unsetenv("REQUEST");
    }

    const SRun all = Ask({"list-all"});
    EXPECT_NE(std::string::npos, all.out.find("cam")) << all.out;
    kill(shown, SIGINT);
    Wait(shown, "publisher-cam.out", 60000);
    StopDaemon();
    const struct {
        const char* name;
        std::string text;
    } outputs[] = {{"list-all", all.out},
                   {"host", HostLog()},
                   {"access log", ReadText(m_dir + "/logs/access.log")},
                   {"error log", ReadText(m_dir + "/logs/error.log")}};
    for (const auto& o : outputs) {
        EXPECT_EQ(std::string::npos, o.text.find("\nFORGED")) << o.name << ": " << o.text;
        EXPECT_EQ(std::string::npos, o.text.find('\x1b')) << o.name << ": " << o.text;
        EXPECT_EQ(std::string::npos, o.text.find('\x07')) << o.name << ": " << o.text;
    }
    EXPECT_EQ(std::string::npos, HostLog().find("owned-title")) << "the host heard of the tcUrl";
}

// Datagrams longer than a message are never cut and run (here a "stop" that
// would end the daemon), and a flood of junk costs the error log at most a
// line a second.
TEST_F(HostileInputDaemonTest, LongAndJunkDatagramsNeverRunAndBarelyLog)
{
    WriteConfig();
    StartDaemon();
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_commandPort));
    auto send = [&](const std::string& datagram) {
        return sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                      sizeof(address)) == static_cast<ssize_t>(datagram.size());
    };
    for (size_t size : {513u, 700u}) {
        std::string stop = "stop ";
        stop.resize(size, 'A');
        ASSERT_TRUE(send(stop)) << size;
    }
    const auto start = std::chrono::steady_clock::now();
    srand(37);
    for (int i = 0; i < 2000; i++) {
        std::string junk(1 + rand() % 700, 0);
        if (junk.size() == 512)
            junk.push_back('x');
        for (char& c : junk)
            c = static_cast<char>(rand());
        ASSERT_TRUE(send(junk));
        // Within what the daemon's socket buffer holds.
        if (i % 100 == 99) {
            ASSERT_EQ(0, Run({"status"}).status);
        }
    }
    close(sender);
    const SRun version = Run({"version"});
    EXPECT_EQ("beta-0.3.30 rev: 979\r\n", version.out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(OurDaemon() > 0);
    // The log is written in the background.
    EXPECT_TRUE(LogHas("error.log", "  CLI: "));
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    const size_t lines = CountOf(errors, "  CLI: ");
    EXPECT_LE(lines, 2 + static_cast<size_t>(seconds)) << errors;
    StopDaemon();
}

}  // namespace

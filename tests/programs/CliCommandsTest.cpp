// The CLI commands against the real daemon: the listings with an ffmpeg
// publisher and player over RTMP, an HTTP connection held by a python3
// socket, kicking a player, the refusals and not-found answers, the V4L2
// commands, transcoder statistics and a certificate reload that a new TLS
// client sees. Each test runs in a temporary working directory with its own
// configuration, free ports and the UDP CLI channels, and kills what it
// started.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"

namespace {

using namespace daemon_test;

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

class CliCommandsDaemonTest : public CDaemonFixture {
protected:
    CliCommandsDaemonTest() : CDaemonFixture("tavo_cli") {}

    // Viewers are not ended by inactivity while a test runs.
    void WriteConfig(const std::string& extra = "")
    {
        CDaemonFixture::WriteConfig("inactiveTimeoutMs: 600000\n" + extra);
    }

    // One client command; its printed lines.
    SRun Cli(const std::vector<std::string>& words) { return Run(words); }

    // Asks until the answer holds text (what it waits for happens in the
    // background), for a minute at most; the last answer.
    std::string CliUntil(const std::vector<std::string>& words, const std::string& text)
    {
        std::string out;
        WaitUntil(60000, [&] {
            out = Cli(words).out;
            return out.find(text) != std::string::npos;
        });
        return out;
    }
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
        SRun run = Cli(answer.words);
        EXPECT_EQ(0, run.status) << answer.words[0];
        EXPECT_EQ(answer.out, run.out) << answer.words[0];
    }
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    SpawnPublisher(base + "cam", 0);  // until the test ends, however long it takes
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
    EXPECT_TRUE(Ended(player, 120000)) << ReadText(m_dir + "/player.out");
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
    SpawnPublisher(base + "cam", 0);  // until the test ends, however long it takes
    const std::string sources = CliUntil({"list-sources"}, "|   source|");
    const long long publisher = RowFd(sources, "source", "cam");
    ASSERT_GT(publisher, 0) << sources;
    EXPECT_EQ("Connecting new sink to stream " + std::to_string(publisher) + "\r\n",
              Cli({"push", std::to_string(publisher), base + "cam2"}).out);
    const std::string probe = ProbeWhenPublished(base + "cam2");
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

// reload-certs builds the TLS contexts anew, all or nothing: a missing
// certificate, a key that does not match it, a missing key or an unknown
// method leave the running certificate serving new TLS clients, and the
// client gets the SSL layer's failure line and no "completed"; a good pair
// is served from then on.
TEST_F(CliCommandsDaemonTest, ReloadCertsServesTheNewCertificateOrKeepsTheRunningOne)
{
    const int tlsPort = TestFreePort(SOCK_STREAM);
    ASSERT_TRUE(MakeCertificate("cert1.pem", "key1.pem", "first"));
    WriteConfig(SecurePortLines(tlsPort, "cert1.pem", "key1.pem"));
    StartDaemon();
    const std::string subject = "timeout 120 openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) +
                                " </dev/null 2>/dev/null | grep '^subject='";
    EXPECT_NE(std::string::npos, Shell(subject).find("CN = first"));
    ASSERT_TRUE(MakeCertificate("cert2.pem", "key2.pem", "second"));
    const std::string cert2 = m_dir + "/cert2.pem";
    const std::string missing = m_dir + "/missing.pem";
    const std::string failed = "Failed to reload certificates\r\n";
    const struct {
        std::vector<std::string> words;
        std::string reply;
        const char* served;
    } steps[] = {
        {{"reload-certs", "certPath:/nonexistent.pem"}, "Bad certificate file /nonexistent.pem\r\n" + failed,
         "CN = first"},
        // The key of the configuration belongs to the first certificate.
        {{"reload-certs", "certPath:" + cert2}, "Bad private key file " + m_dir + "/key1.pem\r\n" + failed,
         "CN = first"},
        {{"reload-certs", "certPath:" + cert2, "keyPath:'" + m_dir + "/key2.pem'"},
         "SSL server mode is initialized\r\nSSL client mode is initialized\r\n"
         "Certificate files reloading completed\r\n",
         "CN = second"},
        {{"reload-certs", "keyPath:" + missing}, "Bad private key file " + missing + "\r\n" + failed, "CN = second"},
        {{"reload-certs", "clientMethod:NOPE"}, "Unknown SSL client method NOPE\r\n" + failed, "CN = second"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.words.back());
        EXPECT_EQ(step.reply, Cli(step.words).out);
        const std::string seen = Shell(subject);
        EXPECT_NE(std::string::npos, seen.find(step.served)) << seen;
    }
    StopDaemon();
    EXPECT_FALSE(LogHas("error.log", "SSL server not initialized", 0));
}

}  // namespace

// The command interpreter of the command-line interface: the command loop
// answering over a pair of loopback UDP channels, and the commands' calls of
// the server over a fake one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/Commands/CliCommands.h"
#include "Engine/API/Commands/CliReloadCerts.h"
#include "Engine/API/Commands/CliServerOps.h"
#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Transcoder/StatisticsOutput.h"
#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// Asks TestFreePort for a port of the datagram kind, so the loop's two channels can bind to
// loopback ports that nothing else holds.
int FreeUdpPort()
{
    return TestFreePort(SOCK_DGRAM);
}

// The command loop between a server-side object and a client-side object
// over two loopback UDP ports.
class CliCommandLoopTest : public ::testing::Test {
protected:
    // Wires the two objects crosswise: the server reads the command port and writes the reply
    // port, and the client writes the command port and reads the reply port. Every
    // CliSendFormatted from the client therefore reaches CliCommandLoop on the server, and every
    // answer comes back through Replies. Each open must return zero or more, so a test body never
    // runs on a half-open pair.
    void SetUp() override
    {
        int commandPort = FreeUdpPort();
        int replyPort = FreeUdpPort();
        // The two ports come from separate requests and could coincide. The crosswise wiring needs
        // two distinct ports, so the test stops here when they are equal.
        ASSERT_NE(commandPort, replyPort);
        // Kept so SendDatagram can send raw bytes straight to the server's read channel, around
        // the client's own framing.
        m_commandPort = commandPort;
        ASSERT_GE(CliOpenReadChannel(&m_server, nullptr, commandPort), 0);
        ASSERT_GE(CliOpenWriteChannel(&m_server, nullptr, replyPort), 0);
        ASSERT_GE(CliOpenWriteChannel(&m_client, nullptr, commandPort), 0);
        ASSERT_GE(CliOpenReadChannel(&m_client, nullptr, replyPort), 0);
    }

    // Takes the words by value so they can be passed as mutable char pointers. Each &word[0]
    // points into this copy, which lives until CliSendFormatted has returned.
    void Send(std::vector<std::string> words)
    {
        std::vector<char*> pointers;
        for (std::string& word : words)
            pointers.push_back(&word[0]);
        // The words go as an argv-like array with their count. Every send must return zero, or the
        // test stops before the loop runs on a message that never left.
        ASSERT_EQ(0, CliSendFormatted(&m_client, pointers.data(), (int32_t)pointers.size(), 0));
    }

    // The replies waiting for the client.
    std::vector<std::string> Replies()
    {
        // Drains everything waiting: reads one message at a time until CliReadCommand returns zero
        // or less. Each message becomes one line, so a test compares whole answers, including the
        // "<end>" marker.
        std::vector<std::string> lines;
        // One buffer of exactly one message's size, reused for each read; each message is copied
        // out as a C string before the next read.
        char buffer[kCliMessageSize];
        while (CliReadCommand(&m_client, buffer) > 0)
            lines.push_back(buffer);
        return lines;
    }

    // The side that runs CliCommandLoop: it reads commands on the command port and answers on the
    // reply port.
    CCliAPI m_server;
    // The side that plays the operator: it sends on the command port and reads the answers on the
    // reply port.
    CCliAPI m_client;
    // Zero until SetUp stores the port the server reads from.
    int m_commandPort = 0;
};

TEST_F(CliCommandLoopTest, AnswersVersionStatusAndUnknownWords)
{
    Send({"version"});
    // A pass that handled one command returns zero, and its answer ends with the "<end>" line that
    // closes every reply.
    EXPECT_EQ(0, CliCommandLoop(&m_server));
    EXPECT_EQ((std::vector<std::string>{"beta-0.3.30 rev: 979", "<end>"}), Replies());

    // A status command with an argument answers only the end marker on this fixture.
    Send({"status", "12"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"<end>"}), Replies());

    // Blanks only: the end marker alone.
    Send({"  "});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"<end>"}), Replies());

    // With nothing waiting the loop returns without answering.
    EXPECT_EQ(0, CliCommandLoop(&m_server));
    EXPECT_TRUE(Replies().empty());
}


// Help answers 39 text lines and then the end marker, 40 messages in all.
TEST_F(CliCommandLoopTest, HelpSendsThirtyNineLinesAndTheEnd)
{
    Send({"help"});
    CliCommandLoop(&m_server);
    std::vector<std::string> lines = Replies();
    // An assert, not an expect, so the indexes up to 39 below never read past the vector.
    ASSERT_EQ(40u, lines.size());
    EXPECT_EQ("    Usage: tavo-streamer [command]", lines[0]);
    EXPECT_EQ("      List of supported commands:\n", lines[1]);
    EXPECT_EQ("    help - this message", lines[37]);
    EXPECT_EQ("\n", lines[38]);
    EXPECT_EQ("<end>", lines[39]);
}

// Each user command checks its argument's format. On a mismatch it sends the expected format, then
// a failure line that quotes the text it got.
TEST_F(CliCommandLoopTest, UserCommandsCheckTheirFormat)
{
    // "alice" has no colons, so it fails the user:realm:password form, and the failure line quotes
    // it as given.
    Send({"add-user", "alice"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Must be in format \"user:realm:password\"", "Failed to add user\"alice\"",
                                        "<end>"}),
              Replies());
    // A leading number is taken as the descriptor: no user text is left.
    Send({"add-user", "12:realm:pw"});
    CliCommandLoop(&m_server);
    // The empty quotes show that no user text was left after the descriptor shift.
    EXPECT_EQ(
        (std::vector<std::string>{"Must be in format \"user:realm:password\"", "Failed to add user\"\"", "<end>"}),
        Replies());
    // delete-user expects user:realm; "bob" lacks the realm, so it fails the same way with its own
    // format line.
    Send({"delete-user", "bob"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Must be in format \"user:realm\"", "Failed to delete user \"bob\"", "<end>"}),
              Replies());
    Send({"tstats"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Transcoding using transcoding service is disabled", "<end>"}), Replies());
}

// A server that records what the commands ask of it. Connection 5 exists;
// its answers come from the fields below.
class CFakeCliServer : public ICliServer {
public:
    // Keeps the server-side object so PrintList answers on the same channel the command itself
    // replies on.
    explicit CFakeCliServer(CCliAPI* cli) : m_cli(cli) {}

    // Each override records a text of its call through Call; the tests compare that list with the
    // calls they expect. Answers come from m_result and m_fileStop, which the test sets before
    // each command.
    void RequestStop() override { Call("stop"); }
    void PrintList(int32_t kind, int64_t vfd) override
    {
        // The recorded kind numbers follow the cases: list-all 1, list-sources 2, list-stream 3
        // and list-files 4. The descriptor is -1 when the command carried none.
        Call("list " + std::to_string(kind) + " " + std::to_string(vfd));
        CliSendLine(m_cli, "listing %d", (int)kind);
    }
    void PrintHttpProxies(CCliAPI* cli) override
    {
        Call("proxies");
        CliSendLine(cli, "No http proxies found");
    }
    // Only descriptor 5 exists. Commands that check existence first ask nothing more for any other
    // number: "push 9 ..." answers "Can't find stream 9" with no call recorded.
    bool ClientExists(int64_t vfd) override { return vfd == 5; }
    // Fills the details only for 5 and reports false for every other descriptor. That false turns
    // "list-fd 9" into "No client with fd 9".
    bool GetClientDetails(int64_t vfd, SCliClientDetails& d) override
    {
        if (vfd != 5)
            return false;
        d.vfd = 5;
        d.rfd = 17;
        // The strings are made with SharedStringDup, the allocation the details struct's text
        // fields are given here.
        d.remoteIp = SharedStringDup("127.0.0.1", TAVO_HERE);
        d.port = 40000;
        d.authority = SharedStringDup("alice", TAVO_HERE);
        d.direction = 1;
        // Left null: list-fd then prints "URL: " with nothing after it.
        d.url = nullptr;
        d.application = SharedStringDup("live", TAVO_HERE);
        d.streamName = SharedStringDup("cam", TAVO_HERE);
        d.http = 0;
        return true;
    }
    // Records every kick, including ones for missing descriptors, because kick-fd asks the server
    // directly. Only 5 reports success.
    bool KickClient(int64_t vfd) override
    {
        Call("kick " + std::to_string(vfd));
        return vfd == 5;
    }
    int PushStream(int64_t vfd, const char* url, int32_t* outVfd) override
    {
        // Records *outVfd as the command passed it. The cases show -1, so the command sets the out
        // value to -1 before calling.
        Call("push " + std::to_string(vfd) + " " + url + " " + std::to_string(*outVfd));
        return m_result;
    }
    int PushFile(const char* url, int32_t* outVfd) override
    {
        Call(std::string("push-file ") + url + " " + std::to_string(*outVfd));
        return m_result;
    }
    // An empty root, as m_vodRoot.clear() makes it, gives push-file's reply that vodRootPath must
    // be set.
    const char* GetVodRootPath() override { return m_vodRoot.c_str(); }
    int StartRecording(int64_t vfd, int64_t durationMs) override
    {
        Call("record " + std::to_string(vfd) + " " + std::to_string(durationMs));
        return m_result;
    }
    int StartEventBuffering(int64_t vfd) override
    {
        Call("event-start " + std::to_string(vfd));
        return m_result;
    }
    int TriggerEvent(int64_t vfd, int32_t eventId) override
    {
        Call("trigger " + std::to_string(vfd) + " " + std::to_string(eventId));
        return m_result;
    }
    ECliFileStop StopFile(int64_t vfd, bool event) override
    {
        Call(std::string(event ? "event-stop " : "file-close ") + std::to_string(vfd));
        return m_fileStop;
    }
    int CreateV4L2Source(int32_t deviceId, int32_t* outVfd) override
    {
        Call("v4l2 " + std::to_string(deviceId) + " " + std::to_string(*outVfd));
        return m_result;
    }
    // Always reports success. The recorded text brackets the string so its blanks, doubled ones
    // included, stay visible.
    int SetV4L2AudioString(int32_t deviceId, const char* text) override
    {
        Call("audio " + std::to_string(deviceId) + " [" + text + "]");
        return 1;
    }
    // Records the flags and every field, with "-" for a null string, so a case shows which keys
    // the grammar filled. In the grammar test certPath sets 1, keyPath 2, serverMethod 4,
    // clientMethod 8 and certVerification 16. So certPath with certVerification gives 17, and
    // keyPath with ClientMethod gives 10.
    int ReloadCertificates(const STlsReloadSettings* s) override
    {
        auto text = [](const char* t) { return std::string(t != nullptr ? t : "-"); };
        Call("reload " + std::to_string(s->flags) + " " + text(s->certPath) + "|" + text(s->keyPath) + "|" +
             text(s->serverMethod) + "|" + text(s->clientMethod) + "|" + std::to_string(s->certVerification));
        return m_result;
    }
    // Off by default, so tstats answers "Transcoding using transcoding service is disabled" and
    // asks nothing. Tests set it to reach the statistics calls.
    bool TranscoderServiceEnabled() override { return m_transcoder; }
    // Each statistics call is recorded and then passed to a real CStatisticsOutput. IsOn and GetFd
    // then show what the command really opened.
    void OpenStatisticsOutput(const char* path) override
    {
        Call(std::string("stats-open ") + path);
        m_statistics.Open(path);
    }
    void StartStatisticsOutput(const char* path) override
    {
        Call(std::string("stats-start ") + (path != nullptr ? path : "-"));
        m_statistics.Start(path);
    }
    void StopStatisticsOutput() override
    {
        Call("stats-stop");
        m_statistics.Stop();
    }

    // Appends in call order, so a case also checks that no extra or reordered call happened.
    void Call(const std::string& text) { m_calls.push_back(text); }

    CCliAPI* m_cli;
    std::vector<std::string> m_calls;
    // What the pushing, recording, event, v4l2 and reload calls return; cases set 0, -1, -2 or
    // more.
    int m_result = 0;
    // Answer of StopFile; each of its three values selects a different reply line for event-stop
    // and file-close.
    ECliFileStop m_fileStop = CLI_FILE_NOT_REGISTERED;
    bool m_transcoder = false;
    std::string m_vodRoot;
    CStatisticsOutput m_statistics;
};

// Runs the loop with the fake server installed. TearDown clears it, so no later test reaches a
// fake that has been destroyed with its fixture.
class CliCommandsTest : public CliCommandLoopTest {
protected:
    void SetUp() override
    {
        CliCommandLoopTest::SetUp();
        CliSetServer(&m_fake);
    }
    void TearDown() override { CliSetServer(nullptr); }

    // One message of exactly this text, as a client that does not append
    // blanks would send it.
    void SendText(const std::string& text)
    {
        // A block of one full message. It is zero-filled first so nothing follows the text but
        // zero bytes, unlike the blank-padded messages Send produces.
        char* block = static_cast<char*>(TrackedNewArray(kCliMessageSize, TAVO_HERE));
        memset(block, 0, kCliMessageSize);
        snprintf(block, kCliMessageSize, "%s", text.c_str());
        ASSERT_EQ(0, CliSendMessage(&m_client, block));
    }

    // One datagram of these bytes to the command port, as any peer may send.
    bool SendDatagram(const std::string& bytes)
    {
        // A separate socket, not the client's channel, so the server sees exactly these bytes with
        // any length. It reports true only when every byte went out, and closes the socket each
        // time.
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        if (sender < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Loopback address to the server's command port; both values are converted to network byte
        // order as sockaddr_in requires.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((uint16_t)m_commandPort);
        const bool sent = sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                                 sizeof(address)) == (ssize_t)bytes.size();
        close(sender);
        return sent;
    }

    // Clears the recorded calls first, so m_calls afterwards holds only this command's calls. It
    // then sends, runs one loop pass and returns the drained replies.
    std::vector<std::string> Run(const std::string& text)
    {
        m_fake.m_calls.clear();
        SendText(text);
        CliCommandLoop(&m_server);
        return Replies();
    }

    // Built with the server-side object, which the base class has already constructed, so
    // PrintList writes to the reply channel.
    CFakeCliServer m_fake{&m_server};
};

using Lines = std::vector<std::string>;

TEST_F(CliCommandsTest, CommandsCallTheServerAndAnswerItsResult)
{
    struct Case {
        const char* text;
        int result;
        ECliFileStop fileStop;
        Lines calls;
        Lines replies;
    } cases[] = {
        {"list-all", 0, CLI_FILE_NOT_REGISTERED, {"list 1 -1"}, {"listing 1", "<end>"}},
        {"list-sources 3", 0, CLI_FILE_NOT_REGISTERED, {"list 2 3"}, {"listing 2", "<end>"}},
        {"list-stream 7", 0, CLI_FILE_NOT_REGISTERED, {"list 3 7"}, {"listing 3", "<end>"}},
        {"list-files", 0, CLI_FILE_NOT_REGISTERED, {"list 4 -1"}, {"listing 4", "<end>"}},
        {"list-http", 0, CLI_FILE_NOT_REGISTERED, {"proxies"}, {"No http proxies found", "<end>"}},
        {"list-fd 9", 0, CLI_FILE_NOT_REGISTERED, {}, {"No client with fd 9", "<end>"}},
        {"list-fd", 0, CLI_FILE_NOT_REGISTERED, {}, {"No client with fd -1", "<end>"}},
        {"kick-fd 5", 0, CLI_FILE_NOT_REGISTERED, {"kick 5"}, {"Disconnecting client with fd 5", "<end>"}},
        {"kick-fd 9", 0, CLI_FILE_NOT_REGISTERED, {"kick 9"}, {"No client with fd 9", "<end>"}},
        // push and connect: a descriptor above 0 and a URL, else nothing is asked.
        {"push 5 rtmp://h/a/s", 0, CLI_FILE_NOT_REGISTERED, {"push 5 rtmp://h/a/s -1"},
         {"Connecting new sink to stream 5", "<end>"}},
        {"connect 5 rtmp://h/a/s", -1, CLI_FILE_NOT_REGISTERED, {"push 5 rtmp://h/a/s -1"},
         {"Failed to push stream 5", "<end>"}},
        {"push 9 rtmp://h/a/s", 0, CLI_FILE_NOT_REGISTERED, {}, {"Can't find stream 9", "<end>"}},
        {"push rtmp://h/a/s", 0, CLI_FILE_NOT_REGISTERED, {},
         {"Invalid input. Call help command for more information", "<end>"}},
        {"push 0 rtmp://h/a/s", 0, CLI_FILE_NOT_REGISTERED, {},
         {"Invalid input. Call help command for more information", "<end>"}},
        {"push -3 rtmp://h/a/s", 0, CLI_FILE_NOT_REGISTERED, {},
         {"Invalid input. Call help command for more information", "<end>"}},
        {"push 5", 0, CLI_FILE_NOT_REGISTERED, {}, {"Invalid input. Call help command for more information", "<end>"}},
        {"record-mp4 5 3000", 0, CLI_FILE_NOT_REGISTERED, {"record 5 3000"}, {"Started recording from fd 5", "<end>"}},
        {"record-mp4 5 abc", -2, CLI_FILE_NOT_REGISTERED, {"record 5 0"}, {"Can't start. Already recording", "<end>"}},
        {"record-mp4 8", -1, CLI_FILE_NOT_REGISTERED, {"record 8 0"}, {"Can't start recording", "<end>"}},
        {"event-start 5", 0, CLI_FILE_NOT_REGISTERED, {"event-start 5"},
         {"Source 5 is ready to record events", "<end>"}},
        {"event-start 5", -1, CLI_FILE_NOT_REGISTERED, {"event-start 5"}, {"Invalid event source 5", "<end>"}},
        {"event-start 9", 0, CLI_FILE_NOT_REGISTERED, {}, {"No client for fd 9", "<end>"}},
        {"event-trigger 5 3", 0, CLI_FILE_NOT_REGISTERED, {"trigger 5 3"},
         {"Started event recording for source 5", "<end>"}},
        {"event-trigger 5", -1, CLI_FILE_NOT_REGISTERED, {"trigger 5 0"},
         {"Failed to start event recording for fd 5", "<end>"}},
        {"event-trigger 9 1", 0, CLI_FILE_NOT_REGISTERED, {}, {"No client for fd 9", "<end>"}},
        {"event-stop 5", 0, CLI_FILE_NOT_REGISTERED, {"event-stop 5"},
         {"No event recording or no client for fd 5", "<end>"}},
        {"event-stop 5", 0, CLI_FILE_NO_RUNNABLE, {"event-stop 5"}, {"No event recording for fd 5", "<end>"}},
        {"event-stop 5", 0, CLI_FILE_CLOSING, {"event-stop 5"},
         {"Stopping event recording for client with fd 5", "<end>"}},
        {"file-close 5", 0, CLI_FILE_NOT_REGISTERED, {"file-close 5"}, {"No file or no client for fd 5", "<end>"}},
        {"file-close 5", 0, CLI_FILE_NO_RUNNABLE, {"file-close 5"}, {"No file for fd 5", "<end>"}},
        {"file-close 5", 0, CLI_FILE_CLOSING, {"file-close 5"}, {"Closing file for client with fd 5", "<end>"}},
        // The server writes its own failure line; only -1 adds the CLI's.
        {"v4l2-start 3", -1, CLI_FILE_NOT_REGISTERED, {"v4l2 3 -1"},
         {"Connecting v4l2 device ID 3", "v4l2 connection failed", "<end>"}},
        {"v4l2-start 12", -2, CLI_FILE_NOT_REGISTERED, {"v4l2 12 -1"}, {"Connecting v4l2 device ID 12", "<end>"}},
        {"v4l2-audio-str 2 AAC 44100  2 128000", 0, CLI_FILE_NOT_REGISTERED, {"audio 2 [AAC 44100  2 128000]"},
         {"v4l2 audio string set for devId 2", "<end>"}},
        // reload-certs: quoted paths with doubled quotes, a negative verification.
        {"reload-certs certPath:'/c/a b''c.pem' certVerification:-1", 3, CLI_FILE_NOT_REGISTERED,
         {"reload 17 /c/a b'c.pem|-|-|-|-1"},
         {"SSL server mode is initialized", "SSL client mode is initialized", "Certificate files reloading completed",
          "<end>"}},
        {"reload-certs", 2, CLI_FILE_NOT_REGISTERED, {"reload 0 -|-|-|-|0"},
         {"SSL client mode is initialized", "Certificate files reloading completed", "<end>"}},
        {"reload-certs keyPath:\"/k \"\"q\"\".pem\" ClientMethod:TLS", -1, CLI_FILE_NOT_REGISTERED,
         {"reload 10 -|/k \"q\".pem|-|TLS|0"}, {"Failed to reload certificates", "<end>"}},
        {"reload-certs certPath: /x.pem", 0, CLI_FILE_NOT_REGISTERED, {}, {"Failed to parse parameters", "<end>"}},
        {"reload-certs certVerification:1234567890", 0, CLI_FILE_NOT_REGISTERED, {},
         {"Failed to parse parameters", "<end>"}},
        {"reload-certs certVerification:123456789", 0, CLI_FILE_NOT_REGISTERED, {"reload 16 -|-|-|-|123456789"},
         {"Certificate files reloading completed", "<end>"}},
        {"stop", 0, CLI_FILE_NOT_REGISTERED, {"stop"}, {}},
        {"tstats ON _tavoco_/dev/pts/0", 0, CLI_FILE_NOT_REGISTERED, {},
         {"Transcoding using transcoding service is disabled", "<end>"}},
    };
    // The fake's answers are set before Run, because the server calls made during the loop pass
    // read them. Worked cases: "record-mp4 5 abc" records duration 0, because "abc" is no number.
    // "event-trigger 5" records event 0. v4l2-start adds "v4l2 connection failed" only for result
    // -1, not for -2.
    for (const Case& c : cases) {
        m_fake.m_result = c.result;
        m_fake.m_fileStop = c.fileStop;
        EXPECT_EQ(c.replies, Run(c.text)) << c.text;
        EXPECT_EQ(c.calls, m_fake.m_calls) << c.text;
    }
}

TEST_F(CliCommandsTest, ListFdSendsTheTwelveLinesOfTheConnection)
{
    // Eleven fixed lines, a current-time line and the end marker make 13.
    Lines lines = Run("list-fd 5");
    ASSERT_EQ(13u, lines.size());
    EXPECT_EQ((Lines{"fd: 5", "real fd: 17", "Remote IP: 127.0.0.1", "Port: 40000", "Authority: alice",
                     "Direction: 1", "URL: ", "Application: live", "Stream name: cam", "HTTP: 0", "--"}),
              Lines(lines.begin(), lines.begin() + 11));
    // The time changes from run to run, so only the prefix is checked, at position 0.
    EXPECT_EQ(0u, lines[11].find("Current time: ")) << lines[11];
    EXPECT_EQ("<end>", lines[12]);
}

// The channel reports a read event once per arrival: every message waiting
// behind an unknown word is answered in the same pass, in order.
TEST_F(CliCommandsTest, QueuedMessagesAreAllAnsweredInOnePassInOrder)
{
    Send({"list-all"});
    Send({"bogus"});
    Send({"version"});
    // One pass answers all three in the order they were sent; the unknown word does not stop the
    // ones behind it.
    CliCommandLoop(&m_server);
    EXPECT_EQ((Lines{"listing 1", "<end>", "Unknown command: bogus", "<end>", "beta-0.3.30 rev: 979", "<end>"}),
              Replies());
    // The second pass finds nothing left, so no message was answered twice.
    CliCommandLoop(&m_server);
    EXPECT_TRUE(Replies().empty());
}

// A datagram shorter than a message is incomplete by itself: it is dropped,
// never joined to the datagram behind it and executed.
TEST_F(CliCommandsTest, ShortDatagramIsDroppedAndTheNextCommandRuns)
{
    // sizeof counts the terminating zero, so the datagram is the text and one zero byte, well
    // short of a message.
    ASSERT_TRUE(SendDatagram(std::string("kick-fd 5 ", sizeof("kick-fd 5 "))));
    Send({"version"});
    m_fake.m_calls.clear();
    CliCommandLoop(&m_server);
    EXPECT_EQ((Lines{"beta-0.3.30 rev: 979", "<end>"}), Replies());
    // No kick was asked, so the short datagram was neither run nor joined to the version message
    // after it.
    EXPECT_TRUE(m_fake.m_calls.empty());
}

// Descriptor arguments never wrap or lose a part: connection 5 is acted on
// only when the argument is 5 as a whole number; anything that is no whole
// 64-bit number is refused before the server is asked.
TEST_F(CliCommandsTest, DescriptorArgumentsAreWholeNumbersOrRefused)
{
    const std::string invalid = "Invalid input. Call help command for more information";
    struct Case {
        const char* text;
        Lines calls;
        Lines replies;
    } cases[] = {
        {"kick-fd 4294967301", {"kick 4294967301"}, {"No client with fd 4294967301", "<end>"}},
        {"kick-fd -4294967291", {"kick -4294967291"}, {"No client with fd -4294967291", "<end>"}},
        {"kick-fd -9223372036854775808", {"kick -9223372036854775808"},
         {"No client with fd -9223372036854775808", "<end>"}},
        {"kick-fd 5abc", {}, {invalid, "<end>"}},
        {"kick-fd 9223372036854775813", {}, {invalid, "<end>"}},
        {"kick-fd +5", {"kick 5"}, {"Disconnecting client with fd 5", "<end>"}},
        {"kick-fd 05", {"kick 5"}, {"Disconnecting client with fd 5", "<end>"}},
        {"kick-fd   5", {"kick 5"}, {"Disconnecting client with fd 5", "<end>"}},
        {"list-fd 4294967301", {}, {"No client with fd 4294967301", "<end>"}},
        {"list-fd -4294967291", {}, {"No client with fd -4294967291", "<end>"}},
        {"list-fd -9223372036854775808", {}, {"No client with fd -9223372036854775808", "<end>"}},
        {"list-fd 5abc", {}, {invalid, "<end>"}},
        {"list-fd abc", {}, {invalid, "<end>"}},
        {"list-stream 5x", {}, {invalid, "<end>"}},
        {"record-mp4 5abc 3000", {}, {invalid, "<end>"}},
        {"event-start 5abc", {}, {invalid, "<end>"}},
        {"event-trigger 5abc 1", {}, {invalid, "<end>"}},
        {"event-stop 5abc", {}, {invalid, "<end>"}},
        {"file-close 5abc", {}, {invalid, "<end>"}},
        {"push 5abc rtmp://h/a/s", {}, {invalid, "<end>"}},
        {"push 4294967301 rtmp://h/a/s", {}, {"Can't find stream 4294967301", "<end>"}},
        {"v4l2-start 1x", {}, {invalid, "<end>"}},
        // A device id beyond 32 bits is no device, not the one its low bits name.
        {"v4l2-start 4294967297", {"v4l2 -1 -1"}, {"Connecting v4l2 device ID 4294967297", "<end>"}},
        {"v4l2-audio-str 4294967298 AAC", {"audio -1 [AAC]"}, {"v4l2 audio string set for devId 4294967298", "<end>"}},
    };
    // -2 for every case: v4l2-start then adds no failure line, so each reply shows only how the
    // descriptor was read. "v4l2-start 4294967297" records device -1, followed by the -1 out
    // value.
    m_fake.m_result = -2;
    for (const Case& c : cases) {
        EXPECT_EQ(c.replies, Run(c.text)) << c.text;
        EXPECT_EQ(c.calls, m_fake.m_calls) << c.text;
    }
}

// A datagram longer than a message is no message: it is dropped whole, not
// cut to its first 512 bytes and run.
TEST_F(CliCommandsTest, LongDatagramsAreDroppedWhole)
{
    // Each size is more than one message, and 65000 still fits in one UDP datagram. Each round
    // sends the oversized datagram, then a version command, and expects only the version answer.
    for (size_t size : {513u, 700u, 65000u}) {
        std::string datagram = "kick-fd 5 ";
        datagram.resize(size, 'A');
        ASSERT_TRUE(SendDatagram(datagram)) << size;
        Send({"version"});
        CliCommandLoop(&m_server);
        EXPECT_EQ((Lines{"beta-0.3.30 rev: 979", "<end>"}), Replies()) << size;
        EXPECT_TRUE(m_fake.m_calls.empty()) << size;
    }
}

// A flood of junk datagrams costs the error log one line a second: the next
// line counts what was dropped in between.
TEST_F(CliCommandsTest, JunkDatagramsAreLoggedOnceASecondWithACount)
{
    // Captures the error log, so the drop lines can be counted.
    CLogCapture log;
    auto sendJunk = [&](unsigned seed) {
        // Any size but a message's, any bytes.
        size_t size = 1 + seed * 7919 % 700;
        // A datagram of exactly one message's size would be a message and could be run, so that
        // size is bumped by one.
        if (size == kCliMessageSize)
            size++;
        std::string junk(size, 0);
        for (size_t i = 0; i < size; i++)
            junk[i] = static_cast<char>((seed * 31 + i * 17) & 0xFF);
        return SendDatagram(junk);
    };
    auto droppedLines = [&] {
        const std::string text = log.Error();
        size_t count = 0;
        // Counts the "  CLI: " marker; each occurrence is one logged drop line.
        for (size_t at = text.find("  CLI: "); at != std::string::npos; at = text.find("  CLI: ", at + 1))
            count++;
        return count;
    };
    const auto start = std::chrono::steady_clock::now();
    const unsigned kJunk = 2000;
    // 40 batches of 50. A loop pass after each batch empties the socket before the next batch.
    for (unsigned i = 0; i < kJunk; i += 50) {
        // In batches the socket's buffer holds.
        for (unsigned j = i; j < i + 50; j++)
            ASSERT_TRUE(sendJunk(j));
        CliCommandLoop(&m_server);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At most one line for the first drop and one per elapsed second: after 2.4 seconds, no more
    // than 3.
    EXPECT_LE(droppedLines(), 1 + (size_t)seconds) << log.Error();
    EXPECT_TRUE(m_fake.m_calls.empty());
    // Once a second has passed, the next drop is logged with the count.
    const size_t before = droppedLines();
    unsigned sent = kJunk;
    // Keeps dropping junk until a new line appears or 10 seconds have passed since the start. The
    // 20 ms sleeps let the second go by.
    while (droppedLines() == before &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        ASSERT_TRUE(sendJunk(sent++));
        CliCommandLoop(&m_server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one new line, not one per datagram sent in the meantime.
    ASSERT_EQ(before + 1, droppedLines()) << log.Error();
    EXPECT_NE(std::string::npos, log.Error().find(" more dropped since the last line)")) << log.Error();
}

// The unknown word goes back as printable text: a peer's bytes never reach
// the operator's terminal as control sequences.
TEST_F(CliCommandsTest, UnknownWordsAreAnsweredInPrintableCharacters)
{
    // Control bytes come back as \x and two hex digits, so the escape sequences reach the client
    // as text; printable characters stay as they are.
    EXPECT_EQ((Lines{"Unknown command: \\x1B]0;x\\x07\\x1B[31mred", "<end>"}), Run("\x1b]0;x\x07\x1b[31mred"));
    // The two bytes of a multibyte character are each written in hex; the "|" stays as it is.
    EXPECT_EQ((Lines{"Unknown command: caf\\xC3\\xA9|x", "<end>"}), Run("caf\xc3\xa9|x"));
}

TEST_F(CliCommandsTest, TstatsSwitchesTheOutputToTheConsoleNamed)
{
    // With the service on, every tstats form answers only "<end>", and the recorded calls show
    // what it did.
    m_fake.m_transcoder = true;
    struct Case {
        const char* text;
        Lines calls;
    } cases[] = {
        {"tstats ON _tavoco_/dev/pts/77", {"stats-open /dev/pts/77"}},
        {"tstats on _tavoco_", {}},  // no path after the console prefix
        {"tstats off _tavoco_/dev/pts/77", {"stats-stop"}},
        {"tstats _tavoco_/dev/pts/77", {"stats-start /dev/pts/77"}},
        {"tstats", {"stats-start -"}},
        {"tstats sideways", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((Lines{"<end>"}), Run(c.text)) << c.text;
        EXPECT_EQ(c.calls, m_fake.m_calls) << c.text;
    }
}

// A temporary directory removed with everything in it.
class CTempDir {
public:
    // Makes a fresh directory for each object; the destructor removes it with everything inside.
    CTempDir() : m_path(MakeTestTempDir("cli-commands")) {}
    ~CTempDir() { RemoveTestTempPath(m_path); }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    void Write(const std::string& name, const std::string& text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the test goes on.
        std::ofstream(Path(name)) << text;
    }
    std::string Read(const std::string& name) const
    {
        // Reads the whole file; a missing file yields an empty string.
        std::ifstream in(Path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_path;
};

TEST_F(CliCommandsTest, PushFileTakesOnlyFilesInsideTheVodRoot)
{
    CTempDir dir;
    // The root holds x.mp4 and a/y.mp4, while a second x.mp4 lies outside it, one level up.
    ASSERT_EQ(0, mkdir(dir.Path("vod").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.Path("vod/a").c_str(), 0700));
    dir.Write("x.mp4", "outside");
    dir.Write("vod/x.mp4", "inside");
    dir.Write("vod/a/y.mp4", "inside");
    // An absolute link inside the root that points to the outside file; push-file refuses it.
    ASSERT_EQ(0, symlink(dir.Path("x.mp4").c_str(), dir.Path("vod/link.mp4").c_str()));
    // A relative link that stays inside the root; push-file accepts it and names it by the link's
    // path.
    ASSERT_EQ(0, symlink("a/y.mp4", dir.Path("vod/inner.mp4").c_str()));
    // The root ends in a slash; replies join it directly to the path taken from the URL.
    const std::string root = dir.Path("vod/");
    m_fake.m_vodRoot = root;
    const std::string invalid = "Invalid input. Call help command for more information";
    struct Case {
        std::string url;
        int result;
        Lines replies;
        bool pushed;
    } cases[] = {
        {"rtmp://h/app/../x.mp4", 0, {invalid, "<end>"}, false},
        {"rtmp://h/app/a/../../x.mp4", 0, {invalid, "<end>"}, false},
        {"rtmp://h/app/a/..", 0, {invalid, "<end>"}, false},
        {"rtmp://h/app/link.mp4", 0, {invalid, "<end>"}, false},
        {"rtmp://h/app", 0, {invalid, "<end>"}, false},
        {"rtmp://h/app/x.mp4?startTime=000", 0, {"Starting live stream from file " + root + "x.mp4", "<end>"}, true},
        {"rtmp://h/app/a/y.mp4", -1, {"Can't open file " + root + "a/y.mp4 for streaming", "<end>"}, true},
        {"rtmp://h/app/inner.mp4", 0, {"Starting live stream from file " + root + "inner.mp4", "<end>"}, true},
        {"rtmp://h/app/none.mp4", 0, {"File " + root + "none.mp4 does not exist", "<end>"}, false},
    };
    for (const Case& c : cases) {
        m_fake.m_result = c.result;
        EXPECT_EQ(c.replies, Run("push-file " + c.url)) << c.url;
        // A pushed case records the URL as given, query included, followed by the -1 out value.
        // Refused cases and missing files record nothing.
        EXPECT_EQ(c.pushed ? Lines{"push-file " + c.url + " -1"} : Lines{}, m_fake.m_calls) << c.url;
    }
    EXPECT_EQ((Lines{invalid, "<end>"}), Run("push-file"));
    // With the root cleared, push-file answers that the root must be configured before it looks at
    // the URL.
    m_fake.m_vodRoot.clear();
    EXPECT_EQ((Lines{"vodRootPath parameter must be specified in tavo-streamer.conf", "<end>"}),
              Run("push-file rtmp://h/app/x.mp4"));
}

// The statistics go only to a terminal: a path from a command message never
// creates, truncates or follows a link to anything else.
TEST_F(CliCommandsTest, StatisticsOutputTakesOnlyATerminal)
{
    // A pseudo-terminal pair: grantpt and unlockpt make the slave side openable, and ptsname gives
    // its path for the command.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string terminal = ptsname(master);
    CTempDir dir;
    dir.Write("file.txt", "keep me");
    // A link to the real terminal, refused as a file is: the path must itself be a terminal, not
    // lead to one.
    ASSERT_EQ(0, symlink(terminal.c_str(), dir.Path("tty-link").c_str()));
    m_fake.m_transcoder = true;
    struct Case {
        std::string path;
        bool on;
    } cases[] = {
        {dir.Path("file.txt"), false},
        {dir.Path("tty-link"), false},
        {dir.Path("missing"), false},
        {terminal, true},
    };
    for (const Case& c : cases) {
        Run("tstats ON _tavoco_" + c.path);
        EXPECT_EQ(c.on, m_fake.m_statistics.IsOn()) << c.path;
    }
    // The refused cases left the file's text intact and created no missing file.
    EXPECT_EQ("keep me", dir.Read("file.txt"));
    EXPECT_NE(0, access(dir.Path("missing").c_str(), F_OK));
    // The terminal takes the output: what is written there reaches the master.
    ASSERT_EQ(5, write(m_fake.m_statistics.GetFd(), "stats", 5));
    char got[8] = {};
    EXPECT_EQ(5, read(master, got, sizeof(got)));
    // On: tstats with the console word toggles it off, and on again.
    Run("tstats _tavoco_" + terminal);
    EXPECT_FALSE(m_fake.m_statistics.IsOn());
    Run("tstats _tavoco_" + terminal);
    EXPECT_TRUE(m_fake.m_statistics.IsOn());
    Run("tstats OFF _tavoco_" + terminal);
    EXPECT_FALSE(m_fake.m_statistics.IsOn());
    close(master);
}

TEST(CliReloadCertsGrammar, KeysValuesAndTheirLimits)
{
    // The longest values the grammar takes: 63 characters for a method and 255 for a path. One
    // more character makes the parse fail, as does a key of 64 characters.
    const std::string long63(63, 'm');
    const std::string long255(255, 'p');
    struct Case {
        std::string text;
        int ok;
        uint32_t flags;
        const char* certPath;
        const char* keyPath;
        std::string serverMethod;
        int32_t verification;
    } cases[] = {
        {"", 1, 0, nullptr, nullptr, "", 0},
        {"   ", 1, 0, nullptr, nullptr, "", 0},
        {"certPath:'/a b''c' ", 1, 1, "/a b'c", nullptr, "", 0},
        {"CERTPATH:\"x\"\"y\" keypath:/k", 1, 3, "x\"y", "/k", "", 0},
        {"certPath:/a certPath:/b", 1, 1, "/b", nullptr, "", 0},
        {"certPath: keyPath:/k", 1, 3, nullptr, "/k", "", 0},
        {"certVerification:-1", 1, 16, nullptr, nullptr, "", -1},
        {"certVerification:", 1, 16, nullptr, nullptr, "", 0},
        {"certVerification:123456789", 1, 16, nullptr, nullptr, "", 123456789},
        {"serverMethod:" + long63, 1, 4, nullptr, nullptr, long63, 0},
        {"certPath:" + long255, 1, 1, long255.c_str(), nullptr, "", 0},
        // Errors.
        {"certVerification:1234567890", 0, 0, nullptr, nullptr, "", 0},
        {"certVerification:12x", 0, 0, nullptr, nullptr, "", 0},
        {"certPath: /x", 0, 0, nullptr, nullptr, "", 0},
        {"certPath :/x", 0, 0, nullptr, nullptr, "", 0},
        {"certPath:'open", 0, 0, nullptr, nullptr, "", 0},
        {"certPath:'a'b", 0, 0, nullptr, nullptr, "", 0},
        {"bogus:1", 0, 0, nullptr, nullptr, "", 0},
        {"9:1", 0, 0, nullptr, nullptr, "", 0},
        {std::string(64, 'k') + ":1", 0, 0, nullptr, nullptr, "", 0},
        {"serverMethod:" + long63 + "m", 0, 0, nullptr, nullptr, "", 0},
        {"certPath:" + long255 + "p", 0, 0, nullptr, nullptr, "", 0},
    };
    // Fresh settings and values for each case. Only successful parses are checked further; a
    // failing case must return 0 and nothing more.
    for (const Case& c : cases) {
        STlsReloadSettings settings;
        SCliReloadCertsValues values;
        ASSERT_EQ(c.ok, CliParseReloadCertsParams(c.text.c_str(), &settings, &values)) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.flags, settings.flags) << c.text;
        // Keys match in any case, a doubled quote inside quotes stands for one quote, and a later
        // key replaces an earlier one. An empty value sets the flag but leaves the path null.
        EXPECT_STREQ(c.certPath, settings.certPath) << c.text;
        EXPECT_STREQ(c.keyPath, settings.keyPath) << c.text;
        EXPECT_EQ(c.serverMethod, settings.serverMethod != nullptr ? settings.serverMethod : "") << c.text;
        // Up to nine digits with a sign are taken; ten digits, as in 1234567890, fail the parse.
        EXPECT_EQ(c.verification, settings.certVerification) << c.text;
    }
}

}  // namespace

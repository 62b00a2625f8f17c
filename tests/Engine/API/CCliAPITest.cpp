/*
 * Checks a CLI channel in which a server-side and a client-side CCliAPI exchange messages of
 * kCliMessageSize bytes, over loopback UDP or over two FIFOs in a temporary directory. The server
 * side is opened with a non-null owner pointer, the client side with nullptr. Commands go from
 * client to server through CliSendFormatted, and replies go back through CliSendMessage, which
 * takes a tracked block. CliReadCommand polls for one message and returns 0 when none waits.
 * Parametrised tests run over all three transports; the others cover malformed input, failed
 * sends, the process-wide instance and the line sink.
 */
#include "Engine/API/CCliAPI.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CliLineSink.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// Stands for the owning server: the CLI only tells the two sides apart by it.
int g_serverMarker;
// Only its address is used; the non-null value marks the server side.
CServer* const kServer = reinterpret_cast<CServer*>(&g_serverMarker);

// A loopback UDP port that was free a moment ago.
int FreeUdpPort()
{
    // Binding to port 0 lets the kernel choose a free port, read back with getsockname; the socket
    // is closed before returning, so the port can be taken again.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

void SendDatagram(int port, const void* data, size_t size)
{
    // Sends raw bytes around CCliAPI, so that malformed messages can be delivered.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    sendto(sock, data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(sock);
}

char* Message(const std::string& text)
{
    // A full-size tracked block for CliSendMessage; the filler lets tests check that nothing after
    // the NUL travels, since it reads back as zeros.
    char* block = static_cast<char*>(TrackedNewArray(kCliMessageSize, TAVO_HERE));
    memset(block, 0x5a, kCliMessageSize);  // bytes after the NUL are not interpreted
    snprintf(block, kCliMessageSize, "%s", text.c_str());
    return block;
}

// Reads the next message, polling while none is waiting.
int ReadWaiting(CCliAPI& cli, char* buffer)
{
    // Up to 2000 polls of 1 ms, about two seconds; a timeout returns 0, the same as no message.
    for (int i = 0; i < 2000; i++) {
        int result = CliReadCommand(&cli, buffer);
        if (result != 0)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// One server side and one client side, connected over UDP or FIFOs.
struct SCliPair {
    CSettings settings;
    CCliAPI server;
    CCliAPI client;
    std::string dir;

    // With portsFromSettings the server reads both ports from the settings and is passed 0;
    // otherwise the settings hold 0 and the ports are passed in. The client always gets them
    // passed.
    void OpenUdp(bool portsFromSettings)
    {
        int commandPort = FreeUdpPort();
        int replyPort = FreeUdpPort();
        // Once the first socket is closed the same port can come back, so retry until the two
        // differ.
        while (replyPort == commandPort)
            replyPort = FreeUdpPort();
        settings.cliUdpCommandPort = portsFromSettings ? commandPort : 0;
        settings.cliUdpReplyPort = portsFromSettings ? replyPort : 0;
        server.SetServerSettings(&settings);
        // The server reads commands on commandPort and writes replies to replyPort; the client
        // opens the mirror pair.
        ASSERT_GT(CliOpenReadChannel(&server, kServer, portsFromSettings ? 0 : commandPort), 0);
        ASSERT_GT(CliOpenWriteChannel(&server, kServer, portsFromSettings ? 0 : replyPort), 0);
        ASSERT_GT(CliOpenWriteChannel(&client, nullptr, commandPort), 0);
        ASSERT_GT(CliOpenReadChannel(&client, nullptr, replyPort), 0);
    }

    void OpenFifos()
    {
        dir = MakeTestTempDir("cli_fifo");
        ASSERT_FALSE(dir.empty());
        std::string in = dir + "/in";
        std::string out = dir + "/out";
        server.SetFifoPaths(in.c_str(), out.c_str());
        client.SetFifoPaths(in.c_str(), out.c_str());
        server.SetServerSettings(&settings);
        settings.cliUdpCommandPort = 0;
        settings.cliUdpReplyPort = 0;
        // The server's write open waits for the client's reader, as at start-up.
        int64_t serverRead = -1;
        int64_t serverWrite = -1;
        // The server's opens run on their own thread: each FIFO open waits for the other side's
        // matching open, so doing both sides in sequence on one thread would hang.
        std::thread serverSide([&] {
            serverRead = CliOpenReadChannel(&server, kServer, 0);
            serverWrite = CliOpenWriteChannel(&server, kServer, 0);
        });
        int64_t clientWrite = CliOpenWriteChannel(&client, nullptr, 0);
        int64_t clientRead = CliOpenReadChannel(&client, nullptr, 0);
        serverSide.join();
        ASSERT_GT(serverRead, 0);
        ASSERT_GT(serverWrite, 0);
        ASSERT_GT(clientWrite, 0);
        ASSERT_GT(clientRead, 0);
        struct stat st;
        // After the opens, in exists as a FIFO.
        ASSERT_EQ(stat(in.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }

    ~SCliPair()
    {
        RemoveTestTempPath(dir);
    }
};

class CCliAPITest : public ::testing::TestWithParam<int> {
protected:
    // 0: UDP ports from the server's settings, 1: UDP ports passed in, 2: FIFOs.
    void Open(SCliPair& pair)
    {
        if (GetParam() == 2)
            pair.OpenFifos();
        else
            pair.OpenUdp(GetParam() == 0);
    }
};

TEST_P(CCliAPITest, CommandAndRepliesBothWays)
{
    SCliPair pair;
    ASSERT_NO_FATAL_FAILURE(Open(pair));
    char buffer[kCliMessageSize];
    // Nothing has been sent yet, so the read returns 0 without blocking.
    EXPECT_EQ(CliReadCommand(&pair.server, buffer), 0);

    char list[] = "list-all";
    char* words[] = {list};
    // The server receives the word and the trailing text, each followed by a blank.
    ASSERT_EQ(CliSendFormatted(&pair.client, words, 1, 1, "_tavoco_/dev/pts/3"), 0);
    ASSERT_EQ(ReadWaiting(pair.server, buffer), 1);
    EXPECT_STREQ(buffer, "list-all _tavoco_/dev/pts/3 ");
    size_t commandLength = strlen(buffer);
    // The rest of the buffer after the command is all zeros.
    EXPECT_EQ(std::string(buffer + commandLength, kCliMessageSize - commandLength),
              std::string(kCliMessageSize - commandLength, '\0'));
    EXPECT_EQ(CliReadCommand(&pair.server, buffer), 0);

    // Lines containing <end> pass through unchanged and in the order they were sent.
    const char* lines[] = {"No connections", "<end> and more", "<end>"};
    for (const char* line : lines)
        ASSERT_EQ(CliSendMessage(&pair.server, Message(line)), 0);
    for (const char* line : lines) {
        ASSERT_EQ(ReadWaiting(pair.client, buffer), 1);
        EXPECT_STREQ(buffer, line);
        // The filler that followed the terminator in the block stays home.
        size_t length = strlen(line);
        EXPECT_EQ(std::string(buffer + length, kCliMessageSize - length), std::string(kCliMessageSize - length, '\0'))
            << line;
    }
    // All three have been read, so none waits, even with a null buffer.
    EXPECT_EQ(CliReadCommand(&pair.client, nullptr), 0);

    // A message read with no buffer is consumed and dropped.
    ASSERT_EQ(CliSendMessage(&pair.server, Message("dropped")), 0);
    ASSERT_EQ(ReadWaiting(pair.client, nullptr), 1);
    ASSERT_EQ(CliSendMessage(&pair.server, Message("kept")), 0);
    ASSERT_EQ(ReadWaiting(pair.client, buffer), 1);
    EXPECT_STREQ(buffer, "kept");
}

TEST_P(CCliAPITest, WordsMustFitOneMessage)
{
    SCliPair pair;
    ASSERT_NO_FATAL_FAILURE(Open(pair));
    char buffer[kCliMessageSize];
    // A word plus its blank and the NUL must fit 512 bytes: 510 characters give 511 and fit, 511
    // give 512 and are refused.
    std::string fits(510, 'w');
    std::string tooLong(511, 'w');
    char* one[] = {&fits[0]};
    ASSERT_EQ(CliSendFormatted(&pair.client, one, 1, 0), 0);
    ASSERT_EQ(ReadWaiting(pair.server, buffer), 1);
    EXPECT_EQ(std::string(buffer), fits + " ");

    char* two[] = {&tooLong[0]};
    EXPECT_EQ(CliSendFormatted(&pair.client, two, 1, 0), -1);
    // Sending no words is refused too.
    EXPECT_EQ(CliSendFormatted(&pair.client, nullptr, 0, 0), -1);
    std::string half(255, 'h');
    char* halves[] = {&half[0], &half[0]};
    EXPECT_EQ(CliSendFormatted(&pair.client, halves, 2, 0), -1);  // 512 characters with the blanks
    // A pause so any message sent by mistake would have arrived; the read staying 0 shows none
    // was.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CliReadCommand(&pair.server, buffer), 0);
}

std::string TransportName(const ::testing::TestParamInfo<int>& info)
{
    // Indexed by the parameter values 0, 1 and 2 given to Values.
    static const char* const kNames[] = {"UdpFromSettings", "UdpPassedIn", "Fifo"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Transports, CCliAPITest, ::testing::Values(0, 1, 2), TransportName);

TEST(CCliAPIReadTest, MessageWithoutNulIsCutInsideTheBuffer)
{
    SCliPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.OpenUdp(true));
    // A full 512-byte datagram with no NUL; the reader ends it at the buffer's last byte, leaving
    // 511 characters.
    std::vector<char> raw(kCliMessageSize, 'A');
    SendDatagram(pair.settings.cliUdpCommandPort, raw.data(), raw.size());
    // Exactly 512 bytes on the heap: reading past them would be caught.
    char* buffer = new char[kCliMessageSize];
    ASSERT_EQ(ReadWaiting(pair.server, buffer), 1);
    EXPECT_EQ(strlen(buffer), kCliMessageSize - 1);
    delete[] buffer;
}

TEST(CCliAPIReadTest, IncompleteMessageIsDroppedAndTheNextOneReads)
{
    SCliPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.OpenUdp(true));
    // A 100-byte datagram is shorter than a message: the read returns -1 and drops it, and the
    // next message reads normally.
    std::vector<char> partial(100, 'p');
    SendDatagram(pair.settings.cliUdpCommandPort, partial.data(), partial.size());
    char buffer[kCliMessageSize];
    ASSERT_EQ(ReadWaiting(pair.server, buffer), -1);
    char stop[] = "stop";
    char* words[] = {stop};
    ASSERT_EQ(CliSendFormatted(&pair.client, words, 1, 0), 0);
    ASSERT_EQ(ReadWaiting(pair.server, buffer), 1);
    EXPECT_STREQ(buffer, "stop ");
}

TEST(CCliAPISendTest, FailedUdpSendIsNotCountedAsSent)
{
    // The reply port has no reader yet: the first line goes nowhere and leaves
    // an error on the socket, which fails the next send once.
    int replyPort = FreeUdpPort();
    CCliAPI server;
    ASSERT_GT(CliOpenWriteChannel(&server, kServer, replyPort), 0);
    ASSERT_EQ(CliSendMessage(&server, Message("lost")), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CCliAPI client;
    ASSERT_GT(CliOpenReadChannel(&client, nullptr, replyPort), 0);
    // The pending error fails one attempt, yet the call returns 0 and "second" arrives.
    ASSERT_EQ(CliSendMessage(&server, Message("second")), 0);
    char buffer[kCliMessageSize];
    ASSERT_EQ(ReadWaiting(client, buffer), 1);
    EXPECT_STREQ(buffer, "second");
}

TEST(CCliAPISendTest, FifoWithoutReaderGivesUpAndFreesTheBlock)
{
    // Ignoring SIGPIPE keeps a write to a FIFO with no reader from ending the process, so the
    // failure comes back as a return value.
    signal(SIGPIPE, SIG_IGN);
    SCliPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.OpenFifos());
    CFifo* read = nullptr;
    CFifo* write = nullptr;
    pair.client.GetChannels(&read, &write);
    read->Close();  // the client went away
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CliSendMessage(&pair.server, Message("nobody reads")), -1);
    // The send gives up only after at least 500 ms, then returns -1.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Endpoints never opened: nothing is sent and nothing is read.
    CCliAPI unopened;
    EXPECT_EQ(CliSendMessage(&unopened, Message("x")), -1);
    EXPECT_EQ(CliReadCommand(&unopened, nullptr), 0);
}

TEST(CCliAPIInstanceTest, ProcessWideInstance)
{
    CCliAPI cli;
    CliSetInstance(&cli);
    EXPECT_EQ(CliGetInstance(), &cli);
    CliSetInstance(nullptr);
}

bool SinkLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool sent = CliLineSinkPrintV(format, args);
    va_end(args);
    return sent;
}

// The engine's start-up lines reach the reply channel once the channel is the
// process-wide instance; before, they have no sink, after, no channel.
TEST(CCliAPIInstanceTest, EngineLinesGoThroughTheInstalledSink)
{
    // With no sink installed, the first line has nowhere to go and reports false.
    SetCliLineSink(nullptr);
    EXPECT_FALSE(SinkLine("before %d", 1));

    SCliPair pair;
    pair.OpenUdp(false);
    // Installing the server as the instance routes FileIoCliLine through its reply channel to the
    // client.
    CliSetInstance(&pair.server);
    char buffer[kCliMessageSize];
    FileIoCliLine("Bind port %d Ok", 1935);
    ASSERT_EQ(1, ReadWaiting(pair.client, buffer));
    EXPECT_STREQ("Bind port 1935 Ok", buffer);
    // A reply line longer than a message is cut to 511 characters.
    EXPECT_EQ(0, CliSendLine(&pair.server, "%s", std::string(600, 'x').c_str()));
    ASSERT_EQ(1, ReadWaiting(pair.client, buffer));
    EXPECT_EQ(std::string(kCliMessageSize - 1, 'x'), buffer);

    CliSetInstance(nullptr);
    // After the instance is cleared the sink still reports the line as taken, but nothing reaches
    // the client.
    EXPECT_TRUE(SinkLine("after %d", 2));
    EXPECT_EQ(0, CliReadCommand(&pair.client, buffer));
    // Leaves no sink behind for later tests.
    SetCliLineSink(nullptr);
}

}  // namespace

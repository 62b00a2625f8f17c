// The command interpreter of the command-line interface: the command loop
// answering over a pair of loopback UDP channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/Commands/CliCommands.h"

namespace {

int FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The command loop between a server-side object and a client-side object
// over two loopback UDP ports.
class CliCommandLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int commandPort = FreeUdpPort();
        int replyPort = FreeUdpPort();
        ASSERT_NE(commandPort, replyPort);
        ASSERT_GE(CliOpenReadChannel(&m_server, nullptr, commandPort), 0);
        ASSERT_GE(CliOpenWriteChannel(&m_server, nullptr, replyPort), 0);
        ASSERT_GE(CliOpenWriteChannel(&m_client, nullptr, commandPort), 0);
        ASSERT_GE(CliOpenReadChannel(&m_client, nullptr, replyPort), 0);
    }

    void Send(std::vector<std::string> words)
    {
        std::vector<char*> pointers;
        for (std::string& word : words)
            pointers.push_back(&word[0]);
        ASSERT_EQ(0, CliSendFormatted(&m_client, pointers.data(), (int32_t)pointers.size(), 0));
    }

    // The replies waiting for the client.
    std::vector<std::string> Replies()
    {
        std::vector<std::string> lines;
        char buffer[kCliMessageSize];
        while (CliReadCommand(&m_client, buffer) > 0)
            lines.push_back(buffer);
        return lines;
    }

    CCliAPI m_server;
    CCliAPI m_client;
};

TEST_F(CliCommandLoopTest, AnswersVersionStatusAndUnknownWords)
{
    Send({"version"});
    EXPECT_EQ(0, CliCommandLoop(&m_server));
    EXPECT_EQ((std::vector<std::string>{"beta-0.3.30 rev: 979", "<end>"}), Replies());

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

TEST_F(CliCommandLoopTest, UnknownCommandEndsThePassAndLeavesTheRestForTheNext)
{
    Send({"bogus", "1"});
    Send({"version"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Unknown command: bogus", "<end>"}), Replies());
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"beta-0.3.30 rev: 979", "<end>"}), Replies());
}

TEST_F(CliCommandLoopTest, HelpSendsThirtyNineLinesAndTheEnd)
{
    Send({"help"});
    CliCommandLoop(&m_server);
    std::vector<std::string> lines = Replies();
    ASSERT_EQ(40u, lines.size());
    EXPECT_EQ("    Usage: tavo-streamer [command]", lines[0]);
    EXPECT_EQ("      List of supported commands:\n", lines[1]);
    EXPECT_EQ("    help - this message", lines[37]);
    EXPECT_EQ("\n", lines[38]);
    EXPECT_EQ("<end>", lines[39]);
}

TEST_F(CliCommandLoopTest, UserCommandsCheckTheirFormat)
{
    Send({"add-user", "alice"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Must be in format \"user:realm:password\"", "Failed to add user\"alice\"",
                                        "<end>"}),
              Replies());
    // A leading number is taken as the descriptor: no user text is left.
    Send({"add-user", "12:realm:pw"});
    CliCommandLoop(&m_server);
    EXPECT_EQ(
        (std::vector<std::string>{"Must be in format \"user:realm:password\"", "Failed to add user\"\"", "<end>"}),
        Replies());
    Send({"delete-user", "bob"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Must be in format \"user:realm\"", "Failed to delete user \"bob\"", "<end>"}),
              Replies());
    Send({"tstats"});
    CliCommandLoop(&m_server);
    EXPECT_EQ((std::vector<std::string>{"Transcoding using transcoding service is disabled", "<end>"}), Replies());
}

}  // namespace

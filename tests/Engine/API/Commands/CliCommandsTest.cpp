// The server side of the command-line interface: splitting a message into
// the command word and its arguments, the descriptor shift, matching by
// name in order, and the command loop answering over a pair of loopback UDP
// channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CliCommands.h"

namespace {

TEST(CliParseCommand, SplitsWordsAndShiftsTheDescriptor)
{
    struct {
        const char* text;
        const char* word;
        int64_t fd;
        const char* first;
        const char* second;
        const char* third;
        uint32_t id;
    } cases[] = {
        {"list-all ", "list-all", -1, "", "", "", CLI_COMMAND_LIST_ALL},
        {"kick-fd 12 ", "kick-fd", 12, "12", "", "", CLI_COMMAND_KICK_FD},
        {"kick-fd -7", "kick-fd", -7, "-7", "", "", CLI_COMMAND_KICK_FD},
        {"push rtmp://h/a/s ", "push", -1, "rtmp://h/a/s", "rtmp://h/a/s", "", CLI_COMMAND_PUSH},
        {"push 5 rtmp://x ", "push", 5, "5", "rtmp://x", "", CLI_COMMAND_PUSH},
        {"record-mp4 a b c", "record-mp4", -1, "a", "a", "b", CLI_COMMAND_RECORD_MP4},
        // A leading number is the descriptor, also where a text was meant.
        {"add-user 12ab:r:p", "add-user", 12, "12ab:r:p", "", "", CLI_COMMAND_ADD_USER},
        {"   ", "", -1, "", "", "", CLI_COMMAND_NONE},
        {"", "", -1, "", "", "", CLI_COMMAND_NONE},
        // A word of more than 15 characters is cut; the rest is the first argument.
        {"abcdefghijklmnopqrst", "abcdefghijklmno", -1, "pqrst", "pqrst", "", CLI_COMMAND_NONE},
    };
    for (const auto& c : cases) {
        SCliCommand command;
        CliParseCommand(c.text, command);
        EXPECT_STREQ(c.word, command.word) << c.text;
        EXPECT_EQ(c.fd, command.fd) << c.text;
        EXPECT_EQ(c.fd != -1 ? 1 : 0, command.fdGiven) << c.text;
        EXPECT_STREQ(c.first, command.firstArg) << c.text;
        EXPECT_STREQ(c.second, command.secondArg) << c.text;
        EXPECT_STREQ(c.third, command.thirdArg) << c.text;
        EXPECT_EQ(c.id, command.id) << c.text;
    }
}

TEST(CliMatchCommand, FirstNameInOrderThatOccursInTheWordWins)
{
    struct {
        const char* word;
        uint32_t id;
    } cases[] = {
        {"event-stop", CLI_COMMAND_EVENT_STOP}, {"stop", CLI_COMMAND_STOP},       {"nonstop", CLI_COMMAND_STOP},
        {"exit", CLI_COMMAND_STOP},             {"astalavista", CLI_COMMAND_STOP}, {"status", CLI_COMMAND_STATUS},
        {"disconnect", CLI_COMMAND_CONNECT},    {"list-streams", CLI_COMMAND_LIST_STREAM},
        {"push-file", CLI_COMMAND_PUSH_FILE},   {"push", CLI_COMMAND_PUSH},       {"help", CLI_COMMAND_HELP},
        {"version", CLI_COMMAND_VERSION},       {"tstats", CLI_COMMAND_TSTATS},   {"list-fd", CLI_COMMAND_LIST_FD},
        {"v4l2-audio-str", CLI_COMMAND_V4L2_AUDIO_STR},
        // Case matters; unknown words match nothing.
        {"STOP", CLI_COMMAND_NONE},             {"list", CLI_COMMAND_NONE},       {"", CLI_COMMAND_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.id, CliMatchCommand(c.word)) << c.word;
}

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

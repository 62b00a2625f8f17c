// Command messages of the command-line interface: splitting a message into
// the command word and its arguments, the descriptor shift and matching by
// name in order.
#include <gtest/gtest.h>

#include "Engine/API/CliCommandParse.h"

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
        // An argument that begins with a number keeps its place, but is a
        // descriptor only when it is a whole number.
        {"add-user 12ab:r:p", "add-user", -1, "12ab:r:p", "", "", CLI_COMMAND_ADD_USER},
        {"list-fd 4294967299", "list-fd", 4294967299LL, "4294967299", "", "", CLI_COMMAND_LIST_FD},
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

TEST(CliParseCommand, ReloadCertsAndAudioStringReadTheRestOfTheLine)
{
    SCliCommand command;
    CliParseCommand("reload-certs   certPath:'/a b' keyPath:/k \r\nignored", command);
    EXPECT_EQ(CLI_COMMAND_RELOAD_CERTS, command.id);
    EXPECT_STREQ("certPath:'/a b' keyPath:/k ", command.restOfLine);
    CliParseCommand("reload-certs ", command);
    EXPECT_STREQ("", command.restOfLine);
    CliParseCommand("v4l2-audio-str 3 AAC 44100  2 128000 ", command);
    EXPECT_EQ(CLI_COMMAND_V4L2_AUDIO_STR, command.id);
    EXPECT_EQ(3, command.fd);
    EXPECT_STREQ("3", command.secondArg);
    EXPECT_STREQ("AAC 44100  2 128000 ", command.thirdArg);
    // Other commands keep their split words.
    CliParseCommand("push 5 rtmp://h/a/s more words", command);
    EXPECT_STREQ("", command.restOfLine);
    EXPECT_STREQ("more", command.thirdArg);
}

// A descriptor argument is a whole decimal number of 64 bits: nothing of it
// may be dropped or wrap, so no other connection is acted on.
TEST(CliParseDescriptor, TakesOnlyWholeNumbersOf64Bits)
{
    struct {
        const char* text;
        bool taken;
        int64_t fd;
    } cases[] = {
        {"3", true, 3},
        {"4294967299", true, 4294967299LL},    // 2^32 + 3, not 3
        {"-4294967293", true, -4294967293LL},  // -(2^32) + 3, not 3
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"99999999999999999999999", false, 0},
        {"+3", true, 3},  // a sign, as "%d" reads one
        {"03", true, 3},  // decimal, never octal
        {"3abc", false, 0},
        {" 3", false, 0},
        {"3 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+-3", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        int64_t fd = -77;
        EXPECT_EQ(c.taken, CliParseDescriptor(c.text, &fd)) << c.text;
        EXPECT_EQ(c.taken ? c.fd : -77, fd) << c.text;
    }
    SCliCommand command;
    CliParseCommand("kick-fd 3abc", command);
    EXPECT_EQ(1, command.fdInvalid);
    EXPECT_EQ(-1, command.fd);
    CliParseCommand("kick-fd   3 ", command);
    EXPECT_EQ(0, command.fdInvalid);
    EXPECT_EQ(3, command.fd);
    CliParseCommand("kick-fd", command);
    EXPECT_EQ(0, command.fdInvalid);
}

TEST(CliPrintable, WritesOtherBytesAsHex)
{
    char out[64];
    CliPrintable("ok|\x1b]0;t\x07\r\n\x7f\xff", out, sizeof(out));
    EXPECT_STREQ("ok|\\x1B]0;t\\x07\\x0D\\x0A\\x7F\\xFF", out);
    char small[6];
    CliPrintable("ab\x01" "cd", small, sizeof(small));
    EXPECT_STREQ("ab", small);  // a byte's text is never cut in half
}

}  // namespace

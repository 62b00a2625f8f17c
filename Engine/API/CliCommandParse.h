#pragma once
// Command messages of the command-line interface: the command ids, the parsed
// form of one message and the matching of a command word by name.
#include <cstddef>
#include <cstdint>

// Command ids, by the matching order of their names.
enum ECliCommand : uint32_t {
    CLI_COMMAND_NONE = 0,
    CLI_COMMAND_STOP = 2,
    CLI_COMMAND_STATUS = 3,
    CLI_COMMAND_LIST_ALL = 4,
    CLI_COMMAND_LIST_SOURCES = 5,
    CLI_COMMAND_LIST_FD = 6,
    CLI_COMMAND_LIST_STREAM = 7,
    CLI_COMMAND_LIST_HTTP = 8,
    CLI_COMMAND_V4L2_START = 11,
    CLI_COMMAND_CONNECT = 12,
    CLI_COMMAND_PUSH = 13,
    CLI_COMMAND_PUSH_FILE = 14,
    CLI_COMMAND_RECORD_MP4 = 15,
    CLI_COMMAND_EVENT_START = 16,
    CLI_COMMAND_EVENT_TRIGGER = 17,
    CLI_COMMAND_EVENT_STOP = 18,
    CLI_COMMAND_KICK_FD = 19,
    CLI_COMMAND_LIST_FILES = 20,
    CLI_COMMAND_FILE_CLOSE = 21,
    CLI_COMMAND_HELP = 22,
    CLI_COMMAND_VERSION = 23,
    CLI_COMMAND_ADD_USER = 24,
    CLI_COMMAND_DELETE_USER = 25,
    CLI_COMMAND_STORE_USERS = 26,
    CLI_COMMAND_RELOAD_CERTS = 27,
    CLI_COMMAND_V4L2_AUDIO_STR = 28,
    CLI_COMMAND_TSTATS = 29,
};

// The parsed form of one command message.
struct SCliCommand {
    char word[16];
    char firstArg[256];
    char secondArg[256];
    char thirdArg[256];
    // reload-certs: everything after the command word, up to the first CR
    // or LF (at most 511 characters).
    char restOfLine[512];
    int64_t fd;       // -1 when no descriptor was given
    uint8_t fdGiven;
    // An argument stands where a descriptor goes but is no whole decimal
    // number of 64 bits ("3abc", a number out of range): commands that take
    // a descriptor refuse it rather than act on part of it.
    uint8_t fdInvalid;
    uint32_t id;      // CLI_COMMAND_NONE when no name matched
};

// Splits text into the command word and its arguments, applies the
// descriptor shift and matches the command name. Two commands read the text
// again: reload-certs takes the rest of the line into restOfLine, and
// v4l2-audio-str takes the word after the hardware id into secondArg and the
// rest of the line (its audio parameters, blanks kept) into thirdArg.
void CliParseCommand(const char* text, SCliCommand& command);
// The command id whose name occurs in word, in matching order; 0 for none.
uint32_t CliMatchCommand(const char* word);
// Whether the command with this id takes a descriptor as its first argument.
bool CliCommandTakesDescriptor(uint32_t id);
// A descriptor argument: an optional sign and decimal digits, nothing before
// or after them, within 64 bits. False (fd untouched) for anything else.
bool CliParseDescriptor(const char* text, int64_t* fd);
// text as printable characters for a reply or a log line: each byte outside
// ' '..'~' is written as "\xNN"; cut to fit size (which must not be 0).
void CliPrintable(const char* text, char* out, size_t size);

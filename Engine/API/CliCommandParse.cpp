// Splitting a command message and finding its command by name.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Engine/API/CliCommandParse.h"

namespace {

// Pairs a name with its id. Several names share one id: stop, exit, quit, bye and astalavista all
// give CLI_COMMAND_STOP.
struct SCommandName {
    const char* name;
    uint32_t id;
};

// Matching order: the first name that occurs anywhere in the word wins, so
// "event-stop" comes before "stop" and "push-file" before "push".
const SCommandName kCommandNames[] = {
    {"event-stop", CLI_COMMAND_EVENT_STOP},
    {"stop", CLI_COMMAND_STOP},
    {"exit", CLI_COMMAND_STOP},
    {"quit", CLI_COMMAND_STOP},
    {"bye", CLI_COMMAND_STOP},
    {"astalavista", CLI_COMMAND_STOP},
    {"status", CLI_COMMAND_STATUS},
    {"list-all", CLI_COMMAND_LIST_ALL},
    {"list-stream", CLI_COMMAND_LIST_STREAM},
    {"v4l2-start", CLI_COMMAND_V4L2_START},
    {"event-start", CLI_COMMAND_EVENT_START},
    {"event-trigger", CLI_COMMAND_EVENT_TRIGGER},
    {"list-sources", CLI_COMMAND_LIST_SOURCES},
    {"list-fd", CLI_COMMAND_LIST_FD},
    {"kick-fd", CLI_COMMAND_KICK_FD},
    {"connect", CLI_COMMAND_CONNECT},
    {"help", CLI_COMMAND_HELP},
    {"version", CLI_COMMAND_VERSION},
    {"record-mp4", CLI_COMMAND_RECORD_MP4},
    {"list-files", CLI_COMMAND_LIST_FILES},
    {"list-http", CLI_COMMAND_LIST_HTTP},
    {"file-close", CLI_COMMAND_FILE_CLOSE},
    {"push-file", CLI_COMMAND_PUSH_FILE},
    {"push", CLI_COMMAND_PUSH},
    {"add-user", CLI_COMMAND_ADD_USER},
    {"delete-user", CLI_COMMAND_DELETE_USER},
    {"store-users", CLI_COMMAND_STORE_USERS},
    {"reload-certs", CLI_COMMAND_RELOAD_CERTS},
    {"v4l2-audio-str", CLI_COMMAND_V4L2_AUDIO_STR},
    {"tstats", CLI_COMMAND_TSTATS},
};

// An optional sign and a decimal digit, as "%d" takes the start of a number.
bool BeginsWithNumber(const char* text)
{
    // Only one leading sign is skipped. "-12" and "+3" count as numbers, while "-", "+" and "x3"
    // do not, because digits then points at a terminator or a non-digit.
    const char* digits = text[0] == '-' || text[0] == '+' ? text + 1 : text;
    return isdigit(static_cast<unsigned char>(digits[0])) != 0;
}

}  // namespace

// Matching uses strstr, not equality, so a word only has to contain a name. "xstopx" matches stop,
// and the first table entry found wins.
uint32_t CliMatchCommand(const char* word)
{
    // A null or empty word gives CLI_COMMAND_NONE without scanning the table.
    if (word == nullptr || word[0] == 0)
        return CLI_COMMAND_NONE;
    for (const SCommandName& entry : kCommandNames)
        if (strstr(word, entry.name) != nullptr)
            return entry.id;
    return CLI_COMMAND_NONE;
}

// For exactly these ids, a set fdInvalid flag makes CliExecuteCommand refuse the message before
// dispatch.
bool CliCommandTakesDescriptor(uint32_t id)
{
    switch (id) {
    case CLI_COMMAND_LIST_STREAM:
    case CLI_COMMAND_LIST_FD:
    case CLI_COMMAND_KICK_FD:
    case CLI_COMMAND_V4L2_START:
    case CLI_COMMAND_V4L2_AUDIO_STR:
    case CLI_COMMAND_CONNECT:
    case CLI_COMMAND_PUSH:
    case CLI_COMMAND_RECORD_MP4:
    case CLI_COMMAND_EVENT_START:
    case CLI_COMMAND_EVENT_TRIGGER:
    case CLI_COMMAND_EVENT_STOP:
    case CLI_COMMAND_FILE_CLOSE:
        return true;
    default:
        return false;
    }
}

bool CliParseDescriptor(const char* text, int64_t* fd)
{
    // The number check runs before strtoll because strtoll would also skip leading blanks. With
    // it, " 5" is refused.
    if (!BeginsWithNumber(text))
        return false;
    // errno is cleared first because strtoll only sets it on failure. A stale ERANGE would
    // otherwise refuse a valid number.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    // ERANGE refuses a value beyond 64 bits, such as "9223372036854775808". A non-zero *end
    // refuses trailing text, such as "3abc". In both cases fd keeps its value.
    if (errno == ERANGE || end == text || *end != 0)
        return false;
    *fd = static_cast<int64_t>(value);
    return true;
}

// Each byte becomes one character or a four-character escape. The loop stops at the first piece
// that would not fit with the terminator, so an escape is never cut in half. Example with size 6
// and text "a", 0x01, "b": "a" gives used 1; "\x01" needs 1+4+1=6, which fits, so used becomes 5;
// "b" needs 5+1+1=7, so the loop stops and the result is "a\x01".
void CliPrintable(const char* text, char* out, size_t size)
{
    size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        // Five bytes hold "\xNN" plus its terminator.
        char piece[5];
        if (*p >= 0x20 && *p < 0x7F)
            snprintf(piece, sizeof(piece), "%c", *p);
        else
            snprintf(piece, sizeof(piece), "\\x%02X", *p);
        size_t n = strlen(piece);
        if (used + n + 1 > size)
            break;
        memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = 0;
}

void CliParseCommand(const char* text, SCliCommand& command)
{
    // Everything is zeroed so that fields sscanf does not fill read as empty strings. fd then
    // defaults to -1.
    memset(&command, 0, sizeof(command));
    command.fd = -1;
    // The widths keep one byte for each array's terminator. A longer word is split: the command
    // word keeps 15 characters, and the rest is scanned as firstArg.
    int fields = sscanf(text, " %15s %255s %255s %255s", command.word, command.firstArg, command.secondArg,
                        command.thirdArg);
    // sscanf returns EOF for blank text; counting that as zero fields leaves every argument empty.
    if (fields < 0)
        fields = 0;
    // fdInvalid is also set for a first argument that is not a number at all, such as a URL. Only
    // the commands that take a descriptor are refused for it.
    if (fields >= 2 && !CliParseDescriptor(command.firstArg, &command.fd))
        command.fdInvalid = 1;
    if (fields >= 2 && BeginsWithNumber(command.firstArg)) {
        // An argument that begins with a number stays in its place; it is
        // the descriptor only when it is a whole one.
        command.fdGiven = command.fdInvalid ? 0 : 1;
    } else {
        // A first argument that is not a descriptor moves one place right, so handlers always find
        // their non-descriptor argument in secondArg. "add-user bob:r:pw" puts "bob:r:pw" there.
        // thirdArg is copied before secondArg is overwritten; the old thirdArg is dropped.
        memcpy(command.thirdArg, command.secondArg, sizeof(command.thirdArg));
        memcpy(command.secondArg, command.firstArg, sizeof(command.secondArg));
    }
    command.id = CliMatchCommand(command.word);
    char word[16];
    // word only receives the command word again so that it can be skipped.
    if (command.id == CLI_COMMAND_RELOAD_CERTS) {
        command.restOfLine[0] = 0;
        sscanf(text, " %15s %511[^\r\n]", word, command.restOfLine);
    } else if (command.id == CLI_COMMAND_V4L2_AUDIO_STR) {
        // secondArg is cleared in case the second scan does not fill it. The scan puts the token
        // after the command word into secondArg and the rest of the line into thirdArg, blanks
        // kept. For "v4l2-audio-str 0 AAC 44100 2 128", secondArg is "0" and thirdArg is "AAC
        // 44100 2 128".
        command.secondArg[0] = 0;
        sscanf(text, " %15s %255s %255[^\r\n]", word, command.secondArg, command.thirdArg);
    }
}

// Splitting a command message and finding its command by name.
#include <stdio.h>
#include <string.h>

#include "Engine/API/CliCommandParse.h"

namespace {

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

}  // namespace

uint32_t CliMatchCommand(const char* word)
{
    if (word == nullptr || word[0] == 0)
        return CLI_COMMAND_NONE;
    for (const SCommandName& entry : kCommandNames)
        if (strstr(word, entry.name) != nullptr)
            return entry.id;
    return CLI_COMMAND_NONE;
}

void CliParseCommand(const char* text, SCliCommand& command)
{
    memset(&command, 0, sizeof(command));
    command.fd = -1;
    int fields = sscanf(text, " %15s %255s %255s %255s", command.word, command.firstArg, command.secondArg,
                        command.thirdArg);
    if (fields < 0)
        fields = 0;
    int value = 0;
    if (fields >= 2 && sscanf(command.firstArg, "%d", &value) == 1) {
        // The descriptor travels as a 32-bit number, widened with its sign.
        command.fd = (int64_t)value;
        command.fdGiven = 1;
    } else {
        memcpy(command.thirdArg, command.secondArg, sizeof(command.thirdArg));
        memcpy(command.secondArg, command.firstArg, sizeof(command.secondArg));
    }
    command.id = CliMatchCommand(command.word);
    char word[16];
    if (command.id == CLI_COMMAND_RELOAD_CERTS) {
        command.restOfLine[0] = 0;
        sscanf(text, " %15s %511[^\r\n]", word, command.restOfLine);
    } else if (command.id == CLI_COMMAND_V4L2_AUDIO_STR) {
        command.secondArg[0] = 0;
        sscanf(text, " %15s %255s %255[^\r\n]", word, command.secondArg, command.thirdArg);
    }
}

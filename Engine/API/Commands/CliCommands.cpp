/*
 * Runs the server side of the command channel: CliCommandLoop reads each waiting message into one
 * heap buffer, CliParseCommand splits it, and CliExecuteCommand switches on the command id. Simple
 * commands are answered here; commands on a connection, file or device go to the handlers in
 * CliCommandsClients.cpp, all through the server interface from CliGetServer. Each answer ends
 * with one end marker, sent by End or by a handler. Stop is the one exception, because the
 * server's stop sequence sends its own. A command that takes a descriptor but got a malformed one
 * is refused before the switch. The user commands split their argument in a local copy and call
 * the digest authorization store.
 */
#include "Engine/API/Commands/CliCommands.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/Commands/CliCommandHandlers.h"
#include "Engine/API/Commands/CliReloadCerts.h"
#include "Engine/API/Commands/CliServerOps.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Library/RTSP/DigestAuth.h"

namespace {

// Each line goes out through "%s", so a '%' in it is never read as a format. Entries holding "\n"
// add blank lines.
const char* const kHelpLines[] = {
    "    Usage: tavo-streamer [command]",
    "      List of supported commands:\n",
    "    stop  - stop server, safely closing all connections and files",
    "    start - start server",
    "    status - whether server is running and its PID",
    "    v4l2-start [Hardware ID] - start stream from V4L2 hardware device",
    "    v4l2-audio-str [Hardware ID] [audio parameters string] - specify audio parameters for V4L2 \"audio\" device",
    "        [audio parameters string] = [audio codec] [sample rate] [channels number] [bit rate]",
    "        audio codec = AAC, MP3, PCM_U8, PCM_S16LE, PCM_S16BE",
    "    list-all - formatted list of connected clients",
    "    list-sources - formatted list of publishers",
    "    list-stream [fd] - print information on media stream, the stream with specified fd belongs to",
    "    list-fd - prints server connection details for specified fd (see list-all) from server",
    "    list-files - formatted list of all currently read and written files",
    "    list-http - formatted list of current HTTP connections",
    "    connect [fd] [rtmp://host_ip:port/app/streamName] - pushes stream to remote server",
    "    push [fd] [rtmp://host_ip:port/app/streamName] - pushes stream to remote server",
    "    push-file [rtmp://host_ip:port/app/filePath.mp4?startTime=000] - pushes live stream from file to remote "
    "server",
    "    record-mp4 [fd] [split duration ms] - records live stream source to file",
    "    event-start [fd] - enables event buffering for source of specified fd",
    "    event-trigger [fd] <optional eventId 1-N> - starts MP4 recording of buffered event",
    "    event-stop [fd] - disables event buffering on source, safely closes current event recording",
    "    kick-fd - disconnect user with specified fd (see list-all) from server",
    "    file-close [fd] - close file for specified socket. Safely stops recording and playback",
    "    add-user [user:realm:password] - adds user into digest authorization list",
    "    delete-user [user:realm] - removes user from digest authorization list",
    "    store-users - creates and overwrites user/password file for digest authorization list",
    "    reload-certs [certPath:<path>] [keyPath:<path>] [serverMethod:<method name>] [clientMethod:<method name>]",
    "        [certVerification:<integer number>] - updates Tavo SSL operation with the new settings and",
    "        reloads SSL certificate and key files. Existing secure streams are not affected by this command,",
    "        they will continue to work as before by using previous SSL settings and previous certificate and key "
    "files.",
    "        If some SSL parameter is not specified here, the \"same name\" parameter from Tavo configuration file is "
    "used.",
    "        If <path> contains space symbols, enclose it by single or by double quotation marks.",
    "        If enclosing it by single quotation marks - duplicate inner single quotation mark symbols to escape them.",
    "        If enclosing it by double quotation marks - duplicate inner double quotation mark symbols to escape them.",
    "    tstats [ON/OFF] - print transcoder statistics",
    "    version - display server version",
    "    help - this message",
    "\n",
};

void End(CCliAPI* cli)
{
    CliSendEnd(cli);
}

// secondArg is copied into a local buffer because the command is const and the text is split in
// place. The realm starts after the first colon and the password after the second, so the password
// may contain colons. "bob:home:pw" gives user "bob", realm "home" and password "pw".
void AddUser(CCliAPI* cli, const SCliCommand& command)
{
    char text[256];
    snprintf(text, sizeof(text), "%s", command.secondArg);
    char* realm = strchr(text, ':');
    char* password = realm != nullptr ? strchr(realm + 1, ':') : nullptr;
    if (realm != nullptr && password != nullptr) {
        *realm++ = 0;
        *password++ = 0;
        // Only 0 counts as success; any other result falls through to the failure line.
        if (DigestAuthSetUser(text, realm, password) == 0) {
            CliSendLine(cli, "Added user \"%s\"", text);
            End(cli);
            return;
        }
    } else {
        CliSendLine(cli, "Must be in format \"user:realm:password\"");
        // With one colon only, the text is cut there, so the failure line shows just the user
        // part.
        if (realm != nullptr)
            *realm = 0;
    }
    CliSendLine(cli, "Failed to add user\"%s\"", text);
    End(cli);
}

// The text is split at its first colon, so the realm may hold further colons: "bob:home" removes
// user "bob" in realm "home".
void DeleteUser(CCliAPI* cli, const SCliCommand& command)
{
    char text[256];
    snprintf(text, sizeof(text), "%s", command.secondArg);
    char* realm = strchr(text, ':');
    if (realm != nullptr) {
        *realm++ = 0;
        if (DigestAuthRemoveUser(text, realm) == 0) {
            CliSendLine(cli, "Deleted user \"%s\"", text);
            End(cli);
            return;
        }
    } else {
        CliSendLine(cli, "Must be in format \"user:realm\"");
    }
    CliSendLine(cli, "Failed to delete user \"%s\"", text);
    End(cli);
}

// The listing kind of a list command.
int32_t ListingKind(uint32_t id)
{
    // Maps to the kind codes PrintList takes. list-files, and any other id, gets 4.
    switch (id) {
    case CLI_COMMAND_LIST_ALL:
        return 1;
    case CLI_COMMAND_LIST_SOURCES:
        return 2;
    case CLI_COMMAND_LIST_STREAM:
        return 3;
    default:
        return 4;
    }
}

// restOfLine is filled only for reload-certs by CliParseCommand. A parser result of 0 means the
// parameters failed to parse.
void ReloadCertificates(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    STlsReloadSettings settings;
    SCliReloadCertsValues values;
    if (CliParseReloadCertsParams(command.restOfLine, &settings, &values) == 0) {
        CliSendLine(cli, "Failed to parse parameters");
        End(cli);
        return;
    }
    int result = server.ReloadCertificates(&settings);
    // -1 is failure. Otherwise bit 0 reports server mode and bit 1 client mode, so 3 sends both
    // lines before the completion line.
    if (result == -1) {
        CliSendLine(cli, "Failed to reload certificates");
    } else {
        if ((result & 1) != 0)
            CliSendLine(cli, "SSL server mode is initialized");
        if ((result & 2) != 0)
            CliSendLine(cli, "SSL client mode is initialized");
        CliSendLine(cli, "Certificate files reloading completed");
    }
    End(cli);
}

// The client sends its console name, "_tavoco_" and the terminal's path,
// after the words of every tstats command.
const char kConsolePrefix[] = "_tavoco_";
// sizeof counts the terminator, so the length is 8.
const size_t kConsolePrefixLength = sizeof(kConsolePrefix) - 1;

// "on" is no number, so the parse shift puts the first word in secondArg and the next one in
// thirdArg. For "on", output opens at thirdArg past the prefix: "_tavoco_/dev/pts/3" gives
// "/dev/pts/3". An empty word starts output with nullptr, and a word that itself starts with the
// prefix starts output at its path. Other words do nothing but still get the end marker.
void TranscoderStatistics(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    if (!server.TranscoderServiceEnabled()) {
        CliSendLine(cli, "Transcoding using transcoding service is disabled");
        End(cli);
        return;
    }
    const char* word = command.secondArg;
    if (strcasecmp(word, "on") == 0) {
        if (strlen(command.thirdArg) > kConsolePrefixLength)
            server.OpenStatisticsOutput(command.thirdArg + kConsolePrefixLength);
    } else if (strcasecmp(word, "off") == 0) {
        server.StopStatisticsOutput();
    } else if (word[0] == 0) {
        server.StartStatisticsOutput(nullptr);
    } else if (strncmp(word, kConsolePrefix, kConsolePrefixLength) == 0) {
        server.StartStatisticsOutput(word + kConsolePrefixLength);
    }
    End(cli);
}

// The unknown word of a message, never its raw bytes: a peer's bytes must
// not reach the operator's terminal as escape sequences.
void SendUnknownCommand(CCliAPI* cli, const SCliCommand& command)
{
    // Each byte may become four characters.
    char word[4 * sizeof(command.word)];
    CliPrintable(command.word, word, sizeof(word));
    CliSendLine(cli, "Unknown command: %s", word);
}

}  // namespace

void CliExecuteCommand(CCliAPI* cli, const SCliCommand& command)
{
    ICliServer& server = *CliGetServer();
    // The word and first argument go to the log in printable form, the argument cut to fit 128
    // bytes, so raw peer bytes never reach the error log.
    if (command.fdInvalid && CliCommandTakesDescriptor(command.id)) {
        char word[4 * sizeof(command.word)];
        char argument[128];
        CliPrintable(command.word, word, sizeof(word));
        CliPrintable(command.firstArg, argument, sizeof(argument));
        LogPrint(g_errorLog, "CLI %s: \"%s\" is no descriptor", word, argument);
        CliSendInvalidInput(cli);
        return;
    }
    switch (command.id) {
    // No End here.
    case CLI_COMMAND_STOP:
        // The stop sequence ends the answer with its own "<end>".
        server.RequestStop();
        return;
    // Status is answered with the end marker alone.
    case CLI_COMMAND_STATUS:
        End(cli);
        return;
    case CLI_COMMAND_HELP:
        for (const char* line : kHelpLines)
            CliSendLine(cli, "%s", line);
        End(cli);
        return;
    case CLI_COMMAND_VERSION:
        CliSendLine(cli, "%s", TAVO_VERSION_TEXT);
        End(cli);
        return;
    case CLI_COMMAND_ADD_USER:
        AddUser(cli, command);
        return;
    case CLI_COMMAND_DELETE_USER:
        DeleteUser(cli, command);
        return;
    case CLI_COMMAND_STORE_USERS:
        // DigestAuthSaveUsers returns 0 on success.
        CliSendLine(cli, DigestAuthSaveUsers() == 0 ? "Stored passwords file" : "Failed to store passwords file");
        End(cli);
        return;
    case CLI_COMMAND_LIST_HTTP:
        server.PrintHttpProxies(cli);
        End(cli);
        return;
    case CLI_COMMAND_LIST_ALL:
    case CLI_COMMAND_LIST_SOURCES:
    case CLI_COMMAND_LIST_STREAM:
    case CLI_COMMAND_LIST_FILES:
        // command.fd is -1 when the message gave no descriptor.
        server.PrintList(ListingKind(command.id), command.fd);
        End(cli);
        return;
    case CLI_COMMAND_LIST_FD:
        CliListFd(cli, server, command);
        return;
    case CLI_COMMAND_KICK_FD:
        CliKickFd(cli, server, command);
        return;
    case CLI_COMMAND_CONNECT:
    case CLI_COMMAND_PUSH:
        CliPush(cli, server, command);
        return;
    case CLI_COMMAND_PUSH_FILE:
        CliPushFile(cli, server, command);
        return;
    case CLI_COMMAND_RECORD_MP4:
        CliRecordMp4(cli, server, command);
        return;
    case CLI_COMMAND_EVENT_START:
        CliEventStart(cli, server, command);
        return;
    case CLI_COMMAND_EVENT_TRIGGER:
        CliEventTrigger(cli, server, command);
        return;
    case CLI_COMMAND_EVENT_STOP:
        CliStopFile(cli, server, command, true);
        return;
    case CLI_COMMAND_FILE_CLOSE:
        CliStopFile(cli, server, command, false);
        return;
    case CLI_COMMAND_V4L2_START:
        CliV4L2Start(cli, server, command);
        return;
    case CLI_COMMAND_V4L2_AUDIO_STR:
        CliV4L2AudioString(cli, server, command);
        return;
    case CLI_COMMAND_RELOAD_CERTS:
        ReloadCertificates(cli, server, command);
        return;
    case CLI_COMMAND_TSTATS:
        TranscoderStatistics(cli, server, command);
        return;
    // Every id in the name table has a case above, so this is reached only for ids outside it,
    // such as CLI_COMMAND_NONE from a caller other than the loop.
    default:
        SendUnknownCommand(cli, command);
        End(cli);
        return;
    }
}

int32_t CliCommandLoop(CCliAPI* cli)
{
    // The message and its parsed form live on the heap: the service thread
    // that runs the loop has a small stack.
    struct SLoopState {
        char text[kCliMessageSize];
        SCliCommand command;
    };
    // If the nothrow allocation fails, the loop returns 0 without reading, and the messages stay
    // waiting.
    SLoopState* state = static_cast<SLoopState*>(TrackedNewNothrow(sizeof(SLoopState), TAVO_HERE));
    if (state == nullptr)
        return 0;
    // The command channel reports a read event once per arrival, not once
    // per waiting message: every waiting message is answered in this pass,
    // in order, whatever the ones before it held.
    for (;;) {
        // The buffer is cleared on each pass so a shorter message never inherits the tail of the
        // one before it.
        memset(state->text, 0, kCliMessageSize);
        int32_t got = CliReadCommand(cli, state->text);
        // 0 means the channel is empty and ends the pass. A negative result marks an incomplete
        // message.
        if (got == 0)
            break;
        if (got < 0)
            continue;  // an incomplete message is never executed
        // The terminator is forced in case a message fills the whole buffer.
        state->text[kCliMessageSize - 1] = 0;
        SCliCommand& command = state->command;
        CliParseCommand(state->text, command);
        if (command.id != CLI_COMMAND_NONE) {
            CliExecuteCommand(cli, command);
            continue;
        }
        // A blank message gets only the end marker; a word that matched no name also gets "Unknown
        // command".
        if (command.word[0] != 0)
            SendUnknownCommand(cli, command);
        End(cli);
    }
    TrackedDelete(state, TAVO_HERE);
    return 0;
}

// CLI commands on one connection, a recording or a device.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/API/Commands/CliCommandHandlers.h"
#include "Engine/API/Commands/CliServerOps.h"
#include "Engine/Linux/FileIO/PathInside.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace {

// This is also sent on its own, before the end marker, when push-file refuses a path that leads
// out of the root.
const char kInvalidInput[] = "Invalid input. Call help command for more information";

// The "%d" value of text, 0 when it is empty or does not scan.
int32_t NumberOf(const char* text)
{
    int value = 0;
    // "%d" takes a leading number, so "500ms" gives 500 while "abc" gives 0. Empty text is not
    // scanned.
    if (text[0] != 0 && sscanf(text, "%d", &value) != 1)
        value = 0;
    return value;
}

const char* OrEmpty(const char* text)
{
    // The detail strings may be null, and "%s" must not receive a null pointer.
    return text != nullptr ? text : "";
}

// A relative file name with a ".." component can leave the directory it is
// joined to.
bool HasParentComponent(const char* name)
{
    // Walks the slash-separated components. "a/../b" and ".." are caught; "a..b" and "..x" are
    // not, since only a component that is exactly ".." counts.
    const char* p = name;
    while (*p != 0) {
        const char* end = strchr(p, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

// The hardware id of the V4L2 commands; a descriptor beyond 32 bits is no
// device, not the device its low bits name.
int32_t DeviceId(int64_t fd)
{
    // Example: 4294967296 gives -1, not device 0.
    return fd >= INT32_MIN && fd <= INT32_MAX ? static_cast<int32_t>(fd) : -1;
}

}  // namespace

void CliSendEnd(CCliAPI* cli)
{
    CliSendLine(cli, "%s", kCliEndMarker);
}

void CliSendInvalidInput(CCliAPI* cli)
{
    CliSendLine(cli, "%s", kInvalidInput);
    CliSendEnd(cli);
}

void CliListFd(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // d is zero-initialized before the lookup. CliReleaseClientDetails is called only after the
    // last line that reads its strings.
    SCliClientDetails d{};
    if (!server.GetClientDetails(command.fd, d)) {
        CliSendLine(cli, "No client with fd %lld", (long long)command.fd);
        CliSendEnd(cli);
        return;
    }
    CliSendLine(cli, "fd: %lld", (long long)d.vfd);
    CliSendLine(cli, "real fd: %lld", (long long)d.rfd);
    CliSendLine(cli, "Remote IP: %s", OrEmpty(d.remoteIp));
    CliSendLine(cli, "Port: %d", (int)d.port);
    CliSendLine(cli, "Authority: %s", OrEmpty(d.authority));
    CliSendLine(cli, "Direction: %d", (int)d.direction);
    CliSendLine(cli, "URL: %s", OrEmpty(d.url));
    CliSendLine(cli, "Application: %s", OrEmpty(d.application));
    CliSendLine(cli, "Stream name: %s", OrEmpty(d.streamName));
    CliSendLine(cli, "HTTP: %d", (int)d.http);
    CliSendLine(cli, "--");
    CliSendLine(cli, "Current time: %llu", (unsigned long long)GetMonotonicTimeMs());
    CliReleaseClientDetails(d);
    CliSendEnd(cli);
}

void CliKickFd(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    if (server.KickClient(command.fd))
        CliSendLine(cli, "Disconnecting client with fd %lld", (long long)command.fd);
    else
        CliSendLine(cli, "No client with fd %lld", (long long)command.fd);
    CliSendEnd(cli);
}

void CliPush(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // The URL must be present and fd must be above 0. "push" alone still has fd -1 and an empty
    // secondArg, and "push 0 url" has fd 0, so both are refused.
    if (command.secondArg[0] == 0 || command.fd <= 0) {
        CliSendInvalidInput(cli);
        return;
    }
    if (!server.ClientExists(command.fd)) {
        CliSendLine(cli, "Can't find stream %lld", (long long)command.fd);
    } else {
        // outVfd takes the new connection's descriptor; this handler does not use it.
        int32_t outVfd = -1;
        if (server.PushStream(command.fd, command.secondArg, &outVfd) == 0)
            CliSendLine(cli, "Connecting new sink to stream %lld", (long long)command.fd);
        else
            CliSendLine(cli, "Failed to push stream %lld", (long long)command.fd);
    }
    CliSendEnd(cli);
}

void CliPushFile(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    if (command.secondArg[0] == 0) {
        CliSendInvalidInput(cli);
        return;
    }
    // The root and the name are joined with no separator added, e.g. "/srv/vod/" plus "a.mp4".
    const char* root = server.GetVodRootPath();
    if (root == nullptr || root[0] == 0) {
        CliSendLine(cli, "vodRootPath parameter must be specified in tavo-streamer.conf");
        CliSendEnd(cli);
        return;
    }
    CUrlApi url(command.secondArg);
    // The file name comes from the URL's InstanceStr.
    const char* name = url.InstanceStr;
    // The file must stay inside vodRootPath: no ".." step, and no link that
    // leads out of it.
    if (name == nullptr || HasParentComponent(name)) {
        if (name != nullptr)
            LogPrint(g_errorLog, "CLI push-file: refused file name %s", name);
        CliSendInvalidInput(cli);
        return;
    }
    // The extra byte holds the terminator.
    size_t pathSize = strlen(root) + strlen(name) + 1;
    char* path = static_cast<char*>(TrackedNewArrayNothrow(pathSize, TAVO_HERE));
    if (path == nullptr) {
        CliSendLine(cli, "Can't open file %s%s for streaming", root, name);
        CliSendEnd(cli);
        return;
    }
    snprintf(path, pathSize, "%s%s", root, name);
    int inside = PathResolvesInside(root, path);
    // The file is opened only if PathResolvesInside returned more than 0. A result of 0 is refused
    // as leading out of the root; a negative result leaves file null and gives "does not exist".
    // The open only checks the file is readable: it is closed at once, and PushFile gets the whole
    // URL, not the joined path.
    FILE* file = inside > 0 ? fopen(path, "rb") : nullptr;
    if (inside == 0) {
        LogPrint(g_errorLog, "CLI push-file: %s leads out of %s", path, root);
        CliSendLine(cli, "%s", kInvalidInput);
    } else if (file == nullptr) {
        CliSendLine(cli, "File %s does not exist", path);
    } else {
        fclose(file);
        int32_t outVfd = -1;
        if (server.PushFile(command.secondArg, &outVfd) == 0)
            CliSendLine(cli, "Starting live stream from file %s", path);
        else
            CliSendLine(cli, "Can't open file %s for streaming", path);
    }
    // path is freed on every route once it has been allocated.
    TrackedDeleteArray(path, TAVO_HERE);
    CliSendEnd(cli);
}

void CliRecordMp4(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // The split duration is 0 when no number is given. A result of 0 or more is success, and -2
    // means a recording is already running.
    int result = server.StartRecording(command.fd, NumberOf(command.secondArg));
    if (result >= 0)
        CliSendLine(cli, "Started recording from fd %lld", (long long)command.fd);
    else if (result == -2)
        CliSendLine(cli, "Can't start. Already recording");
    else
        CliSendLine(cli, "Can't start recording");
    CliSendEnd(cli);
}

void CliEventStart(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // ClientExists is checked first, so a missing client gets its own message instead of a failed
    // start.
    if (!server.ClientExists(command.fd))
        CliSendLine(cli, "No client for fd %lld", (long long)command.fd);
    else if (server.StartEventBuffering(command.fd) == 0)
        CliSendLine(cli, "Source %lld is ready to record events", (long long)command.fd);
    else
        CliSendLine(cli, "Invalid event source %lld", (long long)command.fd);
    CliSendEnd(cli);
}

void CliEventTrigger(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    if (!server.ClientExists(command.fd))
        CliSendLine(cli, "No client for fd %lld", (long long)command.fd);
    else if (server.TriggerEvent(command.fd, NumberOf(command.secondArg)) == 0)
        CliSendLine(cli, "Started event recording for source %lld", (long long)command.fd);
    else
        CliSendLine(cli, "Failed to start event recording for fd %lld", (long long)command.fd);
    CliSendEnd(cli);
}

void CliStopFile(CCliAPI* cli, ICliServer& server, const SCliCommand& command, bool event)
{
    long long fd = (long long)command.fd;
    // event selects both the operation and the wording. A result outside these three cases sends
    // only the end marker.
    switch (server.StopFile(command.fd, event)) {
    case CLI_FILE_NOT_REGISTERED:
        if (event)
            CliSendLine(cli, "No event recording or no client for fd %lld", fd);
        else
            CliSendLine(cli, "No file or no client for fd %lld", fd);
        break;
    case CLI_FILE_NO_RUNNABLE:
        if (event)
            CliSendLine(cli, "No event recording for fd %lld", fd);
        else
            CliSendLine(cli, "No file for fd %lld", fd);
        break;
    case CLI_FILE_CLOSING:
        if (event)
            CliSendLine(cli, "Stopping event recording for client with fd %lld", fd);
        else
            CliSendLine(cli, "Closing file for client with fd %lld", fd);
        break;
    }
    CliSendEnd(cli);
}

void CliV4L2Start(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // This line goes out before the attempt. The device id is -1 when the descriptor does not fit
    // in 32 bits.
    CliSendLine(cli, "Connecting v4l2 device ID %lld", (long long)command.fd);
    int32_t outVfd = -1;
    // The server writes its own failure line to the reply channel.
    if (server.CreateV4L2Source(DeviceId(command.fd), &outVfd) == -1)
        CliSendLine(cli, "v4l2 connection failed");
    CliSendEnd(cli);
}

void CliV4L2AudioString(CCliAPI* cli, ICliServer& server, const SCliCommand& command)
{
    // thirdArg holds the rest of the line, blanks kept, from the second scan in CliParseCommand.
    server.SetV4L2AudioString(DeviceId(command.fd), command.thirdArg);
    CliSendLine(cli, "v4l2 audio string set for devId %lld", (long long)command.fd);
    CliSendEnd(cli);
}

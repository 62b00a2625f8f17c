// tavo-streamer: the streaming server daemon and its own command-line client.
//
// Without a running daemon, "start" forks the daemon and prints its start-up
// lines. With one running, "start" and "status" print its process id and
// every other command is sent to it over the CLI channel; its reply lines
// are printed until "<end>". One client at a time talks to the daemon:
// each holds a lock on the channel from its command to the end of the
// answer.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CConfig.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/Pal/common/Memory/PalMemory.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/CAllocationsInfo.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerCli.h"

namespace {

const int kExitFailure = 1;
const uint64_t kReplyTimeoutMs = 5000;
const char kStartedLine[] = "Server " TAVO_VERSION_TEXT " started successfully";
const char kUnknownCommandLine[] = "Unknown command: ";
// More than a full reply FIFO holds: a daemon that writes without pause
// cannot keep a client from sending.
const int kMaxDiscardedReplies = 1024;
const char kTimedOutLine[] = "Timed out waiting response from server\r\n";
// UDP channels have one lock per reply port (the FIFO channels' is kCliFifoLock).
const char kUdpLockPathFormat[] = "/tmp/tavo-cli-udp-%d.lock";

// The process id of a running daemon, 0 when none runs. pidof lists every
// process of the program: this client, other clients started at the same
// moment and the daemon. The daemon is the one that leads its own session
// (it called setsid); clients run in their caller's session.
pid_t FindRunningServer()
{
    FILE* pipe = popen("pidof tavo-streamer", "r");
    if (pipe == nullptr)
        return 0;
    char line[4096];
    pid_t found = 0;
    pid_t self = getpid();
    if (fgets(line, sizeof(line), pipe) != nullptr) {
        char* cursor = line;
        for (;;) {
            char* end = nullptr;
            long value = strtol(cursor, &end, 10);
            if (end == cursor)
                break;
            cursor = end;
            pid_t pid = (pid_t)value;
            if (pid <= 0 || pid == self)
                continue;
            if (getsid(pid) == pid) {
                found = pid;
                break;
            }
        }
    }
    pclose(pipe);
    return found;
}

void OnTerminate(int, siginfo_t*, void*)
{
    // Only the flag: the log line is written by the main loop.
    if (g_server != nullptr)
        g_server->RequestStopFromSignal();
}

void OnRealtimeSignal(int signalNumber, siginfo_t* info, void*)
{
    if (signalNumber == SIGRTMIN && info != nullptr && info->si_code == -60)
        CAsyncResolver::OnSignal(info);
}

void InstallSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);

    memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnTerminate;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);

    memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnRealtimeSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN, &action, nullptr);
}

// Reads the CLI UDP ports of the configuration file; false (with the
// reason printed) when they are wrong.
bool CheckCliUdpPorts(int32_t* commandPort, int32_t* replyPort)
{
    *commandPort = -1;
    *replyPort = -1;
    CConfig* config = TrackedConstruct<CConfig>(TAVO_HERE);
    if (config == nullptr) {
        printf("Could not allocate memory\r\n");
        return false;
    }
    config->Load();
    int32_t value = 0;
    if (ConfigGetIntArray(config, "cliUdpCommandPort", &value, 1) == 1)
        *commandPort = value;
    if (ConfigGetIntArray(config, "cliUdpReplyPort", &value, 1) == 1)
        *replyPort = value;
    TrackedDestroy(config, TAVO_HERE);
    int32_t command = *commandPort;
    int32_t reply = *replyPort;
    if ((command < 1) != (reply < 1)) {
        printf("\"cliUdpCommandPort\" and \"cliUdpReplyPort\" both must be set or both must be not set in Tavo "
               "configuration file\r\n");
        return false;
    }
    if (command < 1)
        return true;
    if (command > 65535) {
        printf("Invalid value for \"cliUdpCommandPort\": %d\r\n", command);
        return false;
    }
    if (reply > 65535) {
        printf("Invalid value for \"cliUdpReplyPort\": %d\r\n", reply);
        return false;
    }
    if (command == reply) {
        printf("\"cliUdpCommandPort\" and \"cliUdpReplyPort\" must not be equal\r\n");
        return false;
    }
    return true;
}

enum EReplyEnd { REPLY_END, REPLY_TIMEOUT, REPLY_ERROR, REPLY_REFUSED };

// Prints the reply messages until "<end>". Waits on the channel (no busy
// loop); gives up kReplyTimeoutMs after the wait began. startedSeen, when
// given, tells whether the start-up report said that the server started.
// An answer that refuses the command word ends as REPLY_REFUSED.
EReplyEnd WaitServerReply(CCliAPI* cli, int64_t readFd, bool* startedSeen)
{
    char* buffer = static_cast<char*>(TrackedNewArrayNothrow(kCliMessageSize, TAVO_HERE));
    if (buffer == nullptr) {
        printf("No memory\r\n");
        return REPLY_ERROR;
    }
    uint64_t begin = GetMonotonicTimeMs();
    EReplyEnd result = REPLY_END;
    for (;;) {
        memset(buffer, 0, kCliMessageSize);
        int32_t read = CliReadCommand(cli, buffer);
        if (read < 0) {
            result = REPLY_ERROR;
            break;
        }
        if (read == 0) {
            uint64_t waited = GetMonotonicTimeMs() - begin;
            if (waited >= kReplyTimeoutMs) {
                printf("%s", kTimedOutLine);
                result = REPLY_TIMEOUT;
                break;
            }
            struct pollfd pfd;
            pfd.fd = (int)readFd;
            pfd.events = POLLIN;
            pfd.revents = 0;
            int ready = poll(&pfd, 1, (int)(kReplyTimeoutMs - waited));
            // A FIFO whose writer went away reports hang-up without data:
            // wait a little rather than spin.
            if (ready > 0 && (pfd.revents & POLLIN) == 0)
                usleep(10000);
            continue;
        }
        buffer[kCliMessageSize - 1] = 0;
        if (strcmp(buffer, kCliEndMarker) == 0)
            break;
        if (buffer[0] != 0) {
            printf("%s\r\n", buffer);
            fflush(stdout);
            if (startedSeen != nullptr && strcmp(buffer, kStartedLine) == 0)
                *startedSeen = true;
            if (strncmp(buffer, kUnknownCommandLine, sizeof(kUnknownCommandLine) - 1) == 0)
                result = REPLY_REFUSED;
        }
    }
    TrackedDeleteArray(buffer, TAVO_HERE);
    return result;
}

// "_tavoco_" and the terminal name of the calling process.
bool GetConsoleName(char* out, size_t size)
{
    FILE* pipe = popen("tty", "r");
    if (pipe == nullptr)
        return false;
    char line[40];
    char* got = fgets(line, sizeof(line), pipe);
    pclose(pipe);
    if (got == nullptr || line[0] == 0)
        return false;
    line[strcspn(line, "\r\n")] = 0;
    int written = snprintf(out, size, "_tavoco_%s", line);
    return written > 0 && (size_t)written < size;
}

void OnLockAlarm(int) {}

// Takes the client's lock of the channel before the channels open and keeps
// it until the answer ended, so that concurrent clients are served one after
// another: the FIFOs have one lock, UDP channels one per reply port. Returns
// the lock's descriptor; -1 when no lock file can be opened (the client goes
// on unlocked); -2 when another client held the lock for timeoutMs.
int LockClientChannel(int32_t replyPort, uint64_t timeoutMs)
{
    char path[64];
    if (replyPort > 0)
        snprintf(path, sizeof(path), kUdpLockPathFormat, (int)replyPort);
    else
        snprintf(path, sizeof(path), "%s", kCliFifoLock);
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // Clients of other users lock the same file, whatever their umask.
    fchmod(fd, 0666);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno != EWOULDBLOCK) {
        close(fd);
        return -1;
    }
    // Wait in flock, interrupted by an interval timer: the first expiry
    // marks the end of the wait, the later ones catch an expiry that came
    // before flock was entered.
    struct sigaction action;
    struct sigaction previous;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnLockAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous);
    uint64_t begin = GetMonotonicTimeMs();
    int result = -2;
    for (;;) {
        uint64_t waited = GetMonotonicTimeMs() - begin;
        if (waited >= timeoutMs)
            break;
        uint64_t left = timeoutMs - waited;
        struct itimerval timer;
        memset(&timer, 0, sizeof(timer));
        timer.it_value.tv_sec = (time_t)(left / 1000);
        timer.it_value.tv_usec = (suseconds_t)(left % 1000) * 1000;
        timer.it_interval.tv_usec = 10000;
        setitimer(ITIMER_REAL, &timer, nullptr);
        int locked = flock(fd, LOCK_EX);
        int error = errno;
        memset(&timer, 0, sizeof(timer));
        setitimer(ITIMER_REAL, &timer, nullptr);
        if (locked == 0) {
            result = fd;
            break;
        }
        if (error != EINTR) {
            result = -1;
            break;
        }
    }
    sigaction(SIGALRM, &previous, nullptr);
    if (result < 0)
        close(fd);
    return result;
}

void UnlockClientChannel(int lockFd)
{
    if (lockFd >= 0)
        close(lockFd);
}

bool OpenClientChannels(CCliAPI* cli, int32_t commandPort, int32_t replyPort, int64_t* readFd)
{
    if (CliOpenWriteChannel(cli, nullptr, commandPort > 0 ? commandPort : 0) < 0)
        return false;
    *readFd = CliOpenReadChannel(cli, nullptr, replyPort > 0 ? replyPort : 0);
    return *readFd >= 0;
}

// Throws away the messages already waiting on the reply channel before the
// command goes: they answer nobody's command now (the rest of an answer a
// client gave up on, a line the daemon wrote meanwhile) and would be taken
// for this command's answer.
void DiscardWaitingReplies(CCliAPI* cli)
{
    for (int discarded = 0; discarded < kMaxDiscardedReplies && CliReadCommand(cli, nullptr) == 1; discarded++) {
    }
}

int SendCommand(int argc, char** argv, int32_t commandPort, int32_t replyPort)
{
    int lockFd = LockClientChannel(replyPort, kReplyTimeoutMs);
    if (lockFd == -2) {
        printf("%s", kTimedOutLine);
        return kExitFailure;
    }
    CCliAPI* cli = TrackedConstruct<CCliAPI>(TAVO_HERE);
    if (cli == nullptr) {
        printf("Could not allocate memory\r\n");
        UnlockClientChannel(lockFd);
        return kExitFailure;
    }
    int status = 0;
    int64_t readFd = -1;
    char console[60];
    bool withConsole = false;
    if (!OpenClientChannels(cli, commandPort, replyPort, &readFd)) {
        printf("Could not send command. tavo-streamer is probably dead\r\n");
        status = kExitFailure;
    } else if (strcmp(argv[1], "tstats") == 0) {
        if (!GetConsoleName(console, sizeof(console))) {
            printf("Could not get current console name\r\n");
            status = kExitFailure;
        }
        withConsole = true;
    }
    if (status == 0) {
        DiscardWaitingReplies(cli);
        int32_t sent = withConsole ? CliSendFormatted(cli, argv + 1, argc - 1, 1, (const char*)console)
                                   : CliSendFormatted(cli, argv + 1, argc - 1, 0);
        if (sent != 0) {
            printf("Could not send command. Unknown error.\r\n");
            status = kExitFailure;
        } else if (WaitServerReply(cli, readFd, nullptr) != REPLY_END) {
            status = kExitFailure;
        }
    }
    TrackedDestroy(cli, TAVO_HERE);
    UnlockClientChannel(lockFd);
    return status;
}

void CloseDescriptorsFrom(int first)
{
    if (close_range((unsigned)first, ~0u, 0) == 0)
        return;
    struct rlimit limit;
    int last = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = (int)limit.rlim_cur;
    for (int fd = first; fd < last; fd++)
        close(fd);
}

// The daemon keeps nothing of its caller: a caller that reads its output
// through a pipe (a command substitution, "| tee", ssh) sees the end of it
// when the client ends. Standard input comes from the null device; standard
// output and error go to the starting user's terminal when there is one,
// else to the null device; every other inherited descriptor is closed (the
// daemon opens its own CLI channel later).
void DetachFromCaller()
{
    int null = open("/dev/null", O_RDWR);
    int out = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (out < 0)
        out = null;
    if (null >= 0)
        dup2(null, STDIN_FILENO);
    else
        close(STDIN_FILENO);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    } else {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    CloseDescriptorsFrom(STDERR_FILENO + 1);
}

// The daemon: the server's life cycle inside the allocation tracker.
int RunDaemon()
{
    DetachFromCaller();
    setsid();
    PalSetMemoryManagementCallbacks(malloc, free);
    if (CAllocationsInfo::CreateGlobal() == 0)
        return -1;
    CServer* server = TrackedConstruct<CServer>(TAVO_HERE);
    if (server == nullptr) {
        CAllocationsInfo::Destroy();
        return -1;
    }
    g_server = server;
    if (server->Init() != 0) {
        // A half-initialised server never listens: the waiting client gets
        // the failure and the end of the report.
        ServerCliLine("Server initialization failed");
        ServerCliLine("%s", kCliEndMarker);
        g_server = nullptr;
        TrackedDestroy(server, TAVO_HERE);
        CAllocationsInfo::Destroy();
        return kExitFailure;
    }
    if (server->Start() != 0) {
        g_server = nullptr;
        TrackedDestroy(server, TAVO_HERE);
        CAllocationsInfo::Destroy();
        return -1;
    }
    int result = server->Run();
    g_server = nullptr;
    TrackedDestroy(server, TAVO_HERE);
    CAllocationsInfo::Destroy();
    return result;
}

int StartServer(int32_t commandPort, int32_t replyPort)
{
    // The start-up report is an answer like any other: no other client may
    // read it.
    int lockFd = LockClientChannel(replyPort, kReplyTimeoutMs);
    if (lockFd == -2) {
        printf("%s", kTimedOutLine);
        return kExitFailure;
    }
    CCliAPI* cli = TrackedConstruct<CCliAPI>(TAVO_HERE);
    if (cli == nullptr) {
        printf("Could not allocate memory\r\n");
        UnlockClientChannel(lockFd);
        return kExitFailure;
    }
    // UDP channels open before the daemon exists, so that its first reply
    // lines find the reply port bound. Named FIFOs meet after the fork: each
    // side's write end waits for the other side's read end.
    bool udp = commandPort > 0;
    int64_t writeFd = -1;
    int64_t readFd = -1;
    if (udp) {
        writeFd = CliOpenWriteChannel(cli, nullptr, commandPort);
        readFd = writeFd >= 0 ? CliOpenReadChannel(cli, nullptr, replyPort) : -1;
        if (writeFd < 0 || readFd < 0) {
            printf("Failed to initialize communication channel with Tavo\r\n");
            TrackedDestroy(cli, TAVO_HERE);
            UnlockClientChannel(lockFd);
            return kExitFailure;
        }
    }
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        printf("Could not fork server process\r\n");
        TrackedDestroy(cli, TAVO_HERE);
        UnlockClientChannel(lockFd);
        return kExitFailure;
    }
    if (child == 0) {
        // The daemon keeps none of the client's descriptors: its channel
        // ends and its lock are closed with the caller's (the lock stays the
        // client's).
        exit(RunDaemon() == 0 ? 0 : kExitFailure);
    }
    int status = kExitFailure;
    if (!udp) {
        writeFd = CliOpenWriteChannel(cli, nullptr, 0);
        readFd = writeFd >= 0 ? CliOpenReadChannel(cli, nullptr, 0) : -1;
        if (writeFd < 0 || readFd < 0)
            printf("Failed to initialize communication channel with Tavo\r\n");
    }
    if (writeFd >= 0 && readFd >= 0) {
        bool started = false;
        EReplyEnd end = WaitServerReply(cli, readFd, &started);
        status = end == REPLY_END && started ? 0 : kExitFailure;
    }
    TrackedDestroy(cli, TAVO_HERE);
    UnlockClientChannel(lockFd);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    pid_t running = FindRunningServer();
    if (argc < 2) {
        printf("Usage: tavo-streamer command [id] [url]\r\n");
        return 0;
    }
    InstallSignals();
    const char* command = argv[1];
    int32_t commandPort = -1;
    int32_t replyPort = -1;
    if (running != 0) {
        if (strcmp(command, "start") == 0 || strcmp(command, "status") == 0) {
            printf("tavo-streamer is already running with pid %d\r\n", (int)running);
            return 0;
        }
        if (!CheckCliUdpPorts(&commandPort, &replyPort))
            return kExitFailure;
        return SendCommand(argc, argv, commandPort, replyPort);
    }
    if (strcmp(command, "start") != 0) {
        printf("tavo-streamer is not started. type \" tavo-streamer start\".\r\n");
        return kExitFailure;
    }
    if (!CheckCliUdpPorts(&commandPort, &replyPort))
        return kExitFailure;
    return StartServer(commandPort, replyPort);
}

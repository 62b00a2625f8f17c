/*
 * Runs the modem service: options go into the driver, signals are routed through a pipe, and
 * IpcService connects to the peer. The receive thread's callback copies each request into the
 * queue; the main thread takes them one at a time, lets CSim7100::Handle fill a response record
 * and sends it back under the request's type. A Quit from the peer or a lost connection goes
 * through BeginStop, which empties the queue and puts Quit first, so the main loop ends, stops the
 * IPC and returns g_exitCode. A recorded signal ends the process with _exit(0) on the first thread
 * that notices it.
 */
#include "ModemService/ModemServiceMain.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Engine/Linux/Pal/Pal.h"
#include "ModemService/CSim7100.h"
#include "ModemService/CSim7100Impl.h"
#include "ModemService/IpcService.h"

namespace {

constexpr unsigned short kDefaultPeerPort = 50001;
// With this many requests waiting, the receive thread blocks in OnIpcMessage until the main loop
// takes one.
constexpr uint32_t kQueueLength = 16;
// While the queue is full the receive thread waits for room in slices of
// this length, so that a signal or a stop is seen.
constexpr uint32_t kQueueWaitSliceMs = 1000;

// Storage handed to PalQueueCreate, aligned for the item type and sized for kQueueLength items.
alignas(SQueueMessage) uint8_t g_queueStorage[kQueueLength * sizeof(SQueueMessage)];
SPalQueue* g_queue = nullptr;

// Set by SigHandler (async-signal-safe), acted on by the threads.
volatile sig_atomic_t g_signal = 0;
// Self-pipe: SigHandler writes the write end, IpcService watches the read end; both are
// non-blocking, so a full pipe drops the byte instead of blocking the handler.
int g_signalPipe[2] = {-1, -1};

// Set once stop begins: Quit or a lost connection. From then on the receive
// callback drops requests and the main loop drops what it still takes.
std::atomic<bool> g_stopping{false};
std::atomic<int> g_exitCode{0};

// Only a flag store and a write(), both allowed in a signal handler; the exit itself happens in
// OnSignal.
void SigHandler(int signal)
{
    g_signal = signal;
    unsigned char byte = (unsigned char)signal;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

// Runs on a normal thread once a signal was recorded.
void OnSignal()
{
    printf("%s(): Terminated Signal: %d\n", "SigHandler", (int)g_signal);
    fflush(stdout);
    fflush(stderr);
    // _exit skips atexit handlers and static destructors, so the streams are flushed by hand
    // first.
    _exit(0);
}

void InstallSignalHandlers()
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe");
        exit(1);
    }
    struct sigaction action {};
    action.sa_handler = SigHandler;
    sigemptyset(&action.sa_mask);
    // SIGPIPE is caught too, so a write to a closed peer goes through the pipe to OnSignal instead
    // of killing the process.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGPIPE, SIGTERM})
        sigaction(signal, &action, nullptr);
}

void PrintDropped(int32_t type)
{
    printf("Sim7100 request of type %d dropped: the service stops\n", (int)type);
}

// free accepts null, so items without payload pass through here too; clearing the pointer makes a
// second call harmless.
void FreeMessage(SQueueMessage* message)
{
    free(message->data);
    message->data = nullptr;
}

// Stop begins: waiting requests are dropped (their payloads freed) and a
// Quit goes to the front, where there is now room.
void BeginStop(int exitCode)
{
    g_exitCode = exitCode;
    g_stopping = true;
    SQueueMessage waiting{};
    // Timeout 0 takes only what is already there.
    while (PalQueueReceive(g_queue, &waiting, 0) == 0) {
        PrintDropped(waiting.type);
        FreeMessage(&waiting);
    }
    SQueueMessage quit{Ipc::Quit, nullptr, 0};
    // Waits forever, but only the receive thread sends and it just made room.
    PalQueueSend(g_queue, &quit, PAL_WAIT_FOREVER, 1);
}

void OnIpcMessage(Ipc::EIpcMsgType type, const void* data, unsigned size, void* /*user*/)
{
    // Quit is handled here instead of queued, so it overtakes waiting requests.
    if (type == Ipc::Quit) {
        BeginStop(0);
        return;
    }
    if (g_stopping) {
        PrintDropped(type);
        return;
    }
    SQueueMessage message{type, nullptr, 0};
    if (data != nullptr && size != 0) {
        // One extra byte for a terminating zero; e.g. a 5-byte payload gets 6 bytes with data[5] =
        // 0.
        message.data = malloc((size_t)size + 1);
        if (message.data == nullptr) {
            fprintf(stderr, "[ERROR] No memory for a request of %u bytes\n", size);
            // The request is dropped and the peer gets no response for it.
            return;
        }
        memcpy(message.data, data, size);
        static_cast<char*>(message.data)[size] = '\0';
        message.size = size;
    }
    // Until a send succeeds, the payload is still owned here and is freed if stop begins.
    while (PalQueueSend(g_queue, &message, kQueueWaitSliceMs, 0) != 0) {
        if (g_signal != 0)
            OnSignal();
        if (g_stopping) {
            PrintDropped(type);
            FreeMessage(&message);
            return;
        }
    }
}

void PrintUsage(const char* program)
{
    fprintf(stderr,
            "Usage: %s [--device PATH] [--port PORT] [--debug-log PATH]\n"
            "  --device PATH     serial port of the modem (default %s)\n"
            "  --port PORT       local TCP port of the peer (default %u)\n"
            "  --debug-log PATH  file of the AT traffic log (default %s)\n",
            program, CSim7100::CSim7100Impl::kDefaultDevicePath, (unsigned)kDefaultPeerPort,
            CSim7100::CSim7100Impl::kDefaultDebugLogPath);
}

// Reads the options into the driver; false on a bad option.
bool ParseOptions(int argc, char** argv, unsigned short* port)
{
    static const option kOptions[] = {
        {"device", required_argument, nullptr, 'd'},
        {"port", required_argument, nullptr, 'p'},
        {"debug-log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options are written straight into the driver singleton, before anything starts.
    CSim7100::CSim7100Impl& driver = CSim7100::Driver();
    int option;
    while ((option = getopt_long(argc, argv, "d:p:l:h", kOptions, nullptr)) != -1) {
        switch (option) {
        case 'd':
            driver.SetDevicePath(optarg);
            break;
        case 'l':
            driver.SetDebugLogPath(optarg);
            break;
        case 'p': {
            char* end = nullptr;
            unsigned long value = strtoul(optarg, &end, 10);
            // Only a whole decimal number from 1 to 65535 passes: "80x" stops at 'x', while "0"
            // and "70000" fail the range.
            if (end == optarg || *end != '\0' || value == 0 || value > 65535) {
                fprintf(stderr, "Invalid port: %s\n", optarg);
                return false;
            }
            *port = (unsigned short)value;
            break;
        }
        // 'h' and unknown options land here too; main then prints usage and returns 2.
        default:
            return false;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unexpected argument: %s\n", argv[optind]);
        return false;
    }
    return true;
}

}  // namespace

int ModemServiceMain(int argc, char** argv)
{
    // Line buffering, so each log line reaches a pipe or file at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned short port = kDefaultPeerPort;
    if (!ParseOptions(argc, argv, &port)) {
        PrintUsage(argv[0]);
        return 2;
    }
    InstallSignalHandlers();
    // Created before IpcService starts, since the receive callback sends to it.
    g_queue = PalQueueCreate(nullptr, "MainMsgQueue", sizeof(SQueueMessage), kQueueLength, g_queueStorage);

    IpcService* ipc = new IpcService(port);
    ipc->WatchSignalFd(g_signalPipe[0], OnSignal);
    // A lost connection becomes an orderly stop with exit code 1 instead of ending the process.
    ipc->SetLostHandler([] { BeginStop(1); });
    ipc->Start(OnIpcMessage, nullptr);

    bool running = true;
    while (running) {
        SQueueMessage message{};
        // Every item taken, dropped ones included, is freed at the end of the pass.
        PalQueueReceive(g_queue, &message, PAL_WAIT_FOREVER);
        printf("Sim7100 message of type %d data %p size %u received\n", (int)message.type, message.data,
               (unsigned)message.size);
        if (message.type == Ipc::Quit) {
            running = false;
        } else if (g_stopping) {
            PrintDropped(message.type);
        } else {
            SCmdResponse response{};
            response.cmdStatus = kCmdSuccess;
            if (CSim7100::Handle((Ipc::EIpcMsgType)message.type, message.data, message.size, &response)) {
                // A signal that arrived during a long modem operation ends the process before the
                // response goes out.
                if (g_signal != 0)
                    OnSignal();
                printf("Sim7100 Response cmdStatus: %d, errCode: %d, text %s\n", (int)response.cmdStatus,
                       (int)response.errCode, response.text);
                ipc->Send((Ipc::EIpcMsgType)message.type, &response, sizeof(response));
            } else {
                fprintf(stderr, "[WARNING] Unknown message type\n");
            }
        }
        FreeMessage(&message);
        if (g_signal != 0)
            OnSignal();
    }

    // The receive thread is joined before the queue it sends to is deleted.
    ipc->Stop();
    PalQueueDelete(g_queue);
    g_queue = nullptr;
    delete ipc;
    return g_exitCode;
}

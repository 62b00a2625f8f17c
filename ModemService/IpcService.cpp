/*
 * Implements IpcService over a non-blocking TCP socket held by IpcServiceImpl, to which the public
 * class forwards each call. Start connects, retrying without limit, then starts a joinable receive
 * thread and sends a header-only Hello. Send writes the header and then the payload on the
 * caller's thread through WriteBytes, which polls before each write. The receive thread polls the
 * socket and the optional signal descriptor, feeds what it reads to a CIpcFrameReader and hands
 * each complete frame to the callback. Connect and the thread read the signal and lost-handler
 * fields, so those are set before Start.
 */
#include "ModemService/IpcService.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Engine/Linux/Pal/Pal.h"
#include "ModemService/CIpcFrameReader.h"

namespace {

// The receive loop checks m_stop at least this often, so Stop waits about one slice for the thread
// to end; in WriteBytes each expiry only warns and polls again.
constexpr int kPollTimeoutMs = 1000;
// Pause between connect attempts, during which the signal descriptor is still watched.
constexpr uint32_t kConnectRetryMs = 1000;
// The thread copies each payload in its callback; the stack holds one read
// buffer and the callback's frames.
constexpr uint32_t kReceiveThreadStackSize = 64 * 1024;
constexpr uint8_t kReceiveThreadPriority = 190;
// A frame larger than one read is put together across reads by the reader, which keeps its partial
// state between Push calls.
constexpr size_t kReadChunk = 4096;

// Little-endian store, the same on any host; e.g. 0x01020304 gives the bytes 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

}  // namespace

// m_stop starts true so no loop runs before Start; m_threadRunning lets Stop skip the join when no
// thread was made.
class IpcServiceImpl {
public:
    explicit IpcServiceImpl(unsigned short port) : m_port(port) {}

    void Connect();
    void Start(IpcService::Callback callback, void* user);
    bool WriteBytes(const uint8_t* data, size_t length);
    void Stop();
    void ReceiveLoop();
    void Lost();

    SPalThread m_thread{};
    bool m_threadRunning = false;
    std::atomic<bool> m_stop{true};
    int m_socket = -1;
    unsigned short m_port;
    // Both entries hold -1 until Connect gives them the socket, and Stop puts -1 back.
    pollfd m_sendPoll{-1, POLLOUT, 0};
    pollfd m_receivePoll{-1, POLLIN, 0};
    IpcService::Callback m_callback;
    void* m_user = nullptr;
    int m_signalFd = -1;
    void (*m_onSignal)() = nullptr;
    std::function<void()> m_onLost;
};

// Waits up to `ms` for the signal descriptor, if any, and runs its handler
// when it is readable.
static void WaitOrSignal(IpcServiceImpl* impl, uint32_t ms)
{
    // Without a signal descriptor the wait is a plain sleep.
    if (impl->m_signalFd < 0) {
        PalThreadSleep(ms);
        return;
    }
    pollfd fd{impl->m_signalFd, POLLIN, 0};
    if (poll(&fd, 1, (int)ms) > 0 && (fd.revents & POLLIN) && impl->m_onSignal != nullptr)
        impl->m_onSignal();
}

void IpcServiceImpl::Connect()
{
    // A socket that cannot be made ends the process, since Start has no error path.
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        perror("[ERROR] IpcService - init client socket.");
        exit(1);
    }
    // Non-blocking, so connect returns at once and reads and writes never block; poll tells when
    // they can go on.
    int flags = fcntl(m_socket, F_GETFL, 0);
    fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // As a destination INADDR_ANY reaches the local host on Linux, so the peer listens on this
    // machine at m_port.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(m_port);
    // On a non-blocking socket a repeated connect reports success once the
    // pending attempt is established and starts a new one after a refusal.
    while (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EISCONN)
        WaitOrSignal(this, kConnectRetryMs);
    m_sendPoll.fd = m_socket;
    m_receivePoll.fd = m_socket;
}

// Thread entry: the argument is the IpcServiceImpl that Start passes.
static uint32_t ReceiveThreadMain(void* argument)
{
    static_cast<IpcServiceImpl*>(argument)->ReceiveLoop();
    return 0;
}

void IpcServiceImpl::Start(IpcService::Callback callback, void* user)
{
    // Connect returns only once connected, so the thread starts with a live socket.
    Connect();
    m_callback = std::move(callback);
    m_user = user;
    m_stop = false;
    PalThreadCreate(&m_thread, "ReceiveThread", ReceiveThreadMain, this, kReceiveThreadStackSize, nullptr,
                    kReceiveThreadPriority, PAL_THREAD_JOINABLE);
    m_threadRunning = true;
    // Hello is a bare header: size 0, type Hello.
    uint8_t hello[sizeof(SIpcFrameHeader)];
    PutLe32(hello, 0);
    PutLe32(hello + 4, Ipc::Hello);
    if (!WriteBytes(hello, sizeof(hello)))
        exit(1);
}

bool IpcServiceImpl::WriteBytes(const uint8_t* data, size_t length)
{
    if (m_socket < 0) {
        fprintf(stderr, "[WARNING] Request send data to RTOS while socket is not initialized.\n");
        return false;
    }
    // Loops until every byte is out: a timeout, EINTR or EAGAIN try again, while any other poll or
    // write failure, or a zero write, gives false with part of the data maybe sent.
    size_t written = 0;
    while (written < length) {
        m_sendPoll.revents = 0;
        int ready = poll(&m_sendPoll, 1, kPollTimeoutMs);
        if (ready == 0) {
            fprintf(stderr, "[WARNING] Send data to RTOS - timeout.\n");
            continue;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up without POLLOUT counts as failure.
        if (ready < 0 || !(m_sendPoll.revents & POLLOUT)) {
            perror("[ERROR] Send data to RTOS on poll.");
            return false;
        }
        ssize_t n = write(m_socket, data + written, length - written);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 1) {
            perror("[ERROR] Send data to RTOS on write.");
            return false;
        }
        written += (size_t)n;
    }
    return true;
}

// Flushes the log before a possible exit; with a handler set, the handler runs and ReceiveLoop
// returns after it.
void IpcServiceImpl::Lost()
{
    fflush(stdout);
    if (!m_onLost)
        exit(1);
    m_onLost();
}

void IpcServiceImpl::ReceiveLoop()
{
    // The reader lives for the whole loop so that a frame split over reads keeps its state.
    CIpcFrameReader reader;
    uint8_t chunk[kReadChunk];
    while (!m_stop) {
        // Built anew each pass because poll writes revents; the signal entry goes to poll only
        // when a descriptor is set.
        pollfd fds[2] = {m_receivePoll, {m_signalFd, POLLIN, 0}};
        nfds_t count = m_signalFd >= 0 ? 2 : 1;
        int ready = poll(fds, count, kPollTimeoutMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        // The signal is handled before the socket result, so it is seen even when the same poll
        // also reports a socket failure.
        if (count == 2 && (fds[1].revents & POLLIN) && m_onSignal != nullptr)
            m_onSignal();
        if (ready < 0 || !(fds[0].revents & POLLIN)) {
            perror(reader.InPayload() ? "[ERROR] Receive thread on poll #2." : "[ERROR] Receive thread on poll #1.");
            Lost();
            return;
        }
        // A zero read means the peer closed and goes to Lost like an error.
        ssize_t n = read(m_socket, chunk, sizeof(chunk));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            perror(reader.InPayload() ? "[ERROR] Receive thread on read data." : "[ERROR] Receive thread on read frame.");
            Lost();
            return;
        }
        size_t offset = 0;
        // A chunk may hold several frames or end inside one: Push reports how many bytes it used,
        // and the loop goes on from offset until the chunk is used up or the reader needs more.
        while (offset < (size_t)n) {
            size_t used = 0;
            CIpcFrameReader::EStatus status = reader.Push(chunk + offset, (size_t)n - offset, &used);
            offset += used;
            if (status == CIpcFrameReader::kTooLarge) {
                fprintf(stderr, "[ERROR] Receive thread on read frame: size %u above the limit of %u bytes.\n",
                        reader.RefusedSize(), kMaxIpcFramePayload);
                Lost();
                return;
            }
            if (status == CIpcFrameReader::kNeedMore)
                break;
            // The callback runs on this thread; the payload belongs to the reader.
            if (m_callback)
                m_callback((Ipc::EIpcMsgType)reader.Type(), reader.Payload(), reader.Size(), m_user);
        }
    }
}

// Joins the thread within about one poll slice, then shuts down and closes the socket; each part
// is guarded, so a repeated call or one before Start does nothing more.
void IpcServiceImpl::Stop()
{
    if (m_threadRunning) {
        m_stop = true;
        PalThreadJoin(&m_thread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(&m_thread);
        m_threadRunning = false;
    }
    if (m_socket >= 0) {
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_socket = -1;
        m_sendPoll.fd = -1;
        m_receivePoll.fd = -1;
    }
    m_callback = nullptr;
}

IpcService::IpcService(unsigned short port) : m_impl(new IpcServiceImpl(port)) {}

// Stops first, so the thread is joined before the impl it uses is freed.
IpcService::~IpcService()
{
    Stop();
    delete m_impl;
}

void IpcService::WatchSignalFd(int fd, void (*onReadable)())
{
    m_impl->m_signalFd = fd;
    m_impl->m_onSignal = onReadable;
}

void IpcService::SetLostHandler(std::function<void()> onLost)
{
    m_impl->m_onLost = std::move(onLost);
}

void IpcService::Start(Callback callback, void* user)
{
    m_impl->Start(std::move(callback), user);
}

// The header goes out even without a payload, so a size-0 frame is the header alone.
bool IpcService::Send(Ipc::EIpcMsgType type, const void* data, unsigned size)
{
    uint8_t header[sizeof(SIpcFrameHeader)];
    PutLe32(header, size);
    PutLe32(header + 4, (uint32_t)type);
    if (!m_impl->WriteBytes(header, sizeof(header)))
        return false;
    if (data == nullptr || size == 0)
        return true;
    return m_impl->WriteBytes(static_cast<const uint8_t*>(data), size);
}

void IpcService::Stop()
{
    m_impl->Stop();
}

/*
 * Resolves a host to one address and prepares a non-blocking TCP socket for it; CheckConnected
 * then issues the connect on that address. Connect must run first, because CheckConnected needs
 * both the socket and the address list, and it frees the list after one attempt, so a second call
 * returns 0 until Connect runs again. The free functions wrap send and recv on the raw descriptor,
 * retrying on EINTR and reporting EAGAIN as 0.
 */
#include "Engine/Linux/FileIO/CTcpClient.h"

#include "Engine/Linux/FileIO/VirtualFd.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

CTcpClient::CTcpClient() = default;

CTcpClient::~CTcpClient()
{
    if (m_fd != -1)
        close(m_fd);
    FreeAddresses();
}

void CTcpClient::FreeAddresses()
{
    if (m_addresses != nullptr) {
        freeaddrinfo(m_addresses);
        m_addresses = nullptr;
    }
}

// Fails with 0 for a null or empty host or a port above 65535. Any earlier socket is closed only
// once resolution succeeds. If any socket option fails, both the socket and the address list are
// released. On success a fresh virtual id goes to m_registeredId.
int CTcpClient::Connect(const char* host, uint32_t port, int receiveBufferSize, int sendBufferSize)
{
    if (host == nullptr || host[0] == 0 || port >= 65536)
        return 0;
    FreeAddresses();
    char service[16];
    snprintf(service, sizeof(service), "%u", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // IPv6 is tried only when IPv4 resolution fails.
    if (getaddrinfo(host, service, &hints, &m_addresses) != 0) {
        m_addresses = nullptr;
        hints.ai_family = AF_INET6;
        if (getaddrinfo(host, service, &hints, &m_addresses) != 0) {
            m_addresses = nullptr;
            return 0;
        }
    }
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
    // Only the first resolved address is used, here and in CheckConnected.
    m_fd = socket(m_addresses->ai_family, SOCK_STREAM, IPPROTO_TCP);
    bool ok = m_fd >= 0;
    if (ok && receiveBufferSize != 0)
        ok = setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(int)) == 0;
    if (ok && sendBufferSize != 0)
        ok = setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(int)) == 0;
    if (ok) {
        int flags = fcntl(m_fd, F_GETFL, 0);
        ok = flags >= 0 && fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (ok) {
        // Linger on with a zero timeout makes close reset the connection at once instead of
        // waiting for unsent data.
        struct linger lin = {1, 0};
        ok = setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)) == 0;
    }
    if (ok) {
        int one = 1;
        ok = setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
    }
    if (!ok) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        FreeAddresses();
        return 0;
    }
    m_registeredId = GenerateVirtualFd();
    return 1;
}

int CTcpClient::CheckConnected()
{
    if (m_addresses == nullptr || m_fd == -1)
        return 0;
    int r = connect(m_fd, m_addresses->ai_addr, m_addresses->ai_addrlen);
    // errno is saved before FreeAddresses, since freeaddrinfo may change it.
    int error = errno;
    FreeAddresses();
    if (r == 0)
        return 1;
    // On a non-blocking socket EINPROGRESS is the usual answer, so 1 means only that the connect
    // has started.
    return (error == EINPROGRESS || error == EINTR) ? 1 : 0;
}

void SocketInit(CTcpClient* holder)
{
    holder->m_fd = -1;
}

void SocketClose(CTcpClient* holder)
{
    if (holder->m_fd != -1) {
        close(holder->m_fd);
        holder->m_fd = -1;
    }
}

void SocketCloseFd(int fd)
{
    close(fd);
}

int SocketSendRaw(int fd, const void* data, size_t length)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the failure comes back as -1
        // instead.
        n = send(fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return (int)n;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

int SocketSend(CTcpClient* holder, const void* data, size_t length)
{
    if (data == nullptr || length == 0)
        return 0;
    return SocketSendRaw(holder->m_fd, data, length);
}

int SocketRecvRaw(int fd, void* buffer, size_t length)
{
    int waiting = 0;
    // FIONREAD gives the byte count already waiting, and recv is capped to it. With length 4096
    // and 100 bytes waiting, 100 are read. With nothing waiting the function returns 0 without
    // calling recv.
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        return -1;
    if (waiting <= 0)
        return 0;
    size_t want = length < (size_t)waiting ? length : (size_t)waiting;
    ssize_t n;
    do {
        n = recv(fd, buffer, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return (int)n;
    // recv returning 0 means the peer closed, reported as -1.
    if (n == 0)
        return -1;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

int SocketRecv(CTcpClient* holder, void* buffer, size_t length)
{
    if (buffer == nullptr || length == 0)
        return 0;
    return SocketRecvRaw(holder->m_fd, buffer, length);
}

// CTcpClient: a small non-blocking client socket (used by the transcoder
// service client) with plain send and receive helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct addrinfo;

class CTcpClient {
public:
    CTcpClient();
    ~CTcpClient();
    CTcpClient(const CTcpClient&) = delete;
    CTcpClient& operator=(const CTcpClient&) = delete;

    // Resolves host and creates the socket; no connect yet. 1 or 0.
    int Connect(const char* host, uint32_t port, int receiveBufferSize, int sendBufferSize);
    // Issues the connect: 1 when connected or in progress, 0 otherwise.
    int CheckConnected();
    int64_t GetFd() const { return m_fd; }
    int64_t GetRfd() const { return m_registeredId; }

    int m_fd = -1;
    struct addrinfo* m_addresses = nullptr;
    int64_t m_registeredId = -1;

private:
    void FreeAddresses();
};

void SocketInit(CTcpClient* holder);
void SocketClose(CTcpClient* holder);
void SocketCloseFd(int fd);
// Count sent, 0 on EAGAIN, -1 on error.
int SocketSend(CTcpClient* holder, const void* data, size_t length);
int SocketSendRaw(int fd, const void* data, size_t length);
// Count received, 0 when nothing waits, -1 on error or peer close.
int SocketRecv(CTcpClient* holder, void* buffer, size_t length);
int SocketRecvRaw(int fd, void* buffer, size_t length);

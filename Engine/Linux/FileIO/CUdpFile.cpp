/*
 * Opens IPv4 UDP sockets that are either connected to a remote address or bound to a local one,
 * and wraps them in CUdpFile. OpenUrl keeps a copy of the URL and hands it to the parser installed
 * through SetUrlHostPortParser. It then passes the host and port to Open, which calls
 * OpenUdpSocket, keeps the real descriptor in m_rfd and puts a fresh virtual id in m_fd. The
 * parser pointer is atomic, with a release store and an acquire load, so it may be installed from
 * another thread. Reads and writes each move one datagram through the CFile helpers.
 */
#include "Engine/Linux/FileIO/CUdpFile.h"

#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Reads the flags, then sets or clears O_NONBLOCK; false if either fcntl fails.
bool SetBlocking(int sock, bool blocking)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0;
}

// Used only for an rtp URL that names no port.
const int kRtpDefaultPort = 5004;

std::atomic<UrlHostPortParser> g_urlParser(nullptr);
}  // namespace

void SetUrlHostPortParser(UrlHostPortParser parser)
{
    g_urlParser.store(parser, std::memory_order_release);
}

int OpenUdpSocket(const char* host, int port, int mode)
{
    if (port < 0 || port > kPortMax) {
        FIO_LOG_ERROR("UDP ERROR, port %d of %s is out of range", port, host != nullptr ? host : "(null)");
        return -1;
    }
    // SOCK_CLOEXEC keeps the descriptor out of child processes started by exec.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        FIO_LOG_ERROR("UDP ERROR opening socket");
        return -1;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The socket stays blocking during connect or bind and is made non-blocking only afterwards.
    if (!SetBlocking(sock, true)) {
        close(sock);
        return -1;
    }
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // With AI_PASSIVE a null host resolves to the wildcard address, which suits bind mode.
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) {
        FIO_LOG_ERROR("UDP ERROR, no such host %s:%s", host != nullptr ? host : "(null)", service);
        close(sock);
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    bool found = false;
    // The first IPv4 entry is taken; if none is found r stays -1 and the socket is closed below.
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            memcpy(&address, ai->ai_addr, sizeof(address));
            found = true;
            break;
        }
    }
    // Family and port are set again after the copy, so the port passed in is the one used.
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    int r = -1;
    if (found) {
        if (mode == UDP_MODE_CONNECT) {
            r = connect(sock, (struct sockaddr*)&address, sizeof(address));
            if (r != 0)
                FIO_LOG_ERROR("UDP connect error %s\n", strerror(errno));
        } else {
            r = bind(sock, (struct sockaddr*)&address, sizeof(address));
            if (r != 0)
                FIO_LOG_ERROR("UDP bind error %s\n", strerror(errno));
        }
    }
    freeaddrinfo(list);
    if (r != 0 || !SetBlocking(sock, false)) {
        close(sock);
        return -1;
    }
    return sock;
}

CUdpFile::CUdpFile() : CFile(1) {}

CUdpFile::~CUdpFile()
{
    if (m_url != nullptr)
        FIO_DELETE_ARRAY(m_url);
}

CResult CUdpFile::Open(const char* host, int port, int mode)
{
    CResult result;
    m_port = port;
    int sock = OpenUdpSocket(host, port, mode);
    // A descriptor of 0 counts as failure here as well as -1. m_port has already been set, but the
    // earlier socket in m_rfd is kept.
    if (sock <= 0) {
        result.InitCode(EResult::kFailed);
        return result;
    }
    // The old socket is closed only once its replacement is open.
    if (m_rfd > 0)
        close((int)m_rfd);
    m_rfd = sock;
    FreeName();
    if (host != nullptr)
        m_name = FIO_STRDUP(host);
    m_fd = GenerateVirtualFd();
    result.InitCode(EResult::kOk);
    return result;
}

CResult CUdpFile::OpenUrl(const char* url, int mode)
{
    CResult result;
    if (url == nullptr) {
        result.InitCode(EResult::kFailed);
        return result;
    }
    if (m_url != nullptr)
        FIO_DELETE_ARRAY(m_url);
    // The copy is kept even when parsing fails below.
    m_url = FIO_STRDUP(url);
    const UrlHostPortParser parser = g_urlParser.load(std::memory_order_acquire);
    if (parser == nullptr) {
        FIO_LOG_ERROR("UDP ERROR no URL parser for \"%s\"", url);
        result.InitCode(EResult::kFailed);
        return result;
    }
    SUrlHostPort target;
    if (!parser(url, &target)) {
        FIO_LOG_ERROR("UDP ERROR, no host or no valid port in \"%s\"", url);
        result.InitCode(EResult::kFailed);
        return result;
    }
    int port = (int)target.port;
    if (port == 0 && target.rtp)
        port = kRtpDefaultPort;
    return Open(target.host, port, mode);
}

CResult CUdpFile::OpenUrlConnect(const char* url)
{
    return OpenUrl(url, UDP_MODE_CONNECT);
}

CBuffer CUdpFile::Read(uint32_t size)
{
    // One datagram; what does not fit in size is cut off by the system.
    ssize_t n;
    return ReadOnce(size, &n);
}

// Makes one send. After a partial send the sent bytes are consumed and the rest is returned: 1000
// bytes with 600 sent returns the remaining 400. A full send, a send of 0 or an error all release
// the buffer.
CBuffer CUdpFile::Write(CBuffer buffer)
{
    if (SkipWrite(buffer))
        return buffer;
    uint32_t left = buffer.m_size;
    ssize_t n = SendOnce(buffer);
    if (n > 0 && (uint32_t)n < left) {
        buffer.Consume((uint32_t)n);
        return buffer;
    }
    buffer.Release();
    return buffer;
}

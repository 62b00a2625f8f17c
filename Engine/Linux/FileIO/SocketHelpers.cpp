/*
 * Wraps socket and file-system calls for the descriptor layer: listing config files, finding the
 * local address and host name, creating a non-blocking TCP socket and starting a connect on it.
 * Failures are logged through FIO_LOG_ERROR and reported by return value.
 */
#include "Engine/Linux/FileIO/SocketHelpers.h"

#include "Engine/Linux/FileIO/FileIODeps.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

void ListConfFiles(const char* directory, char** names, int* count)
{
    if (count == nullptr)
        return;
    // *count is read as the capacity and zeroed first, so every early return reports no names.
    int capacity = *count;
    *count = 0;
    if (directory == nullptr || names == nullptr)
        return;
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return;
    int stored = 0;
    struct dirent* entry;
    while (stored < capacity && (entry = readdir(dir)) != nullptr) {
        // ".conf" may appear anywhere in the name, so "a.conf.bak" is listed too; reading stops
        // once capacity names are stored.
        if (strstr(entry->d_name, ".conf") == nullptr)
            continue;
        names[stored++] = FIO_STRDUP(entry->d_name);
    }
    closedir(dir);
    *count = stored;
}

int GetLocalIpAddress(const char* probeAddress, int probePort, char* out)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    struct sockaddr_in probe;
    memset(&probe, 0, sizeof(probe));
    probe.sin_family = AF_INET;
    probe.sin_port = htons((uint16_t)(probePort != 0 ? probePort : 53));
    inet_pton(AF_INET, probeAddress != nullptr ? probeAddress : "8.8.8.8", &probe.sin_addr);
    connect(sock, (struct sockaddr*)&probe, sizeof(probe));
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    memset(&local, 0, sizeof(local));
    getsockname(sock, (struct sockaddr*)&local, &len);
    char text[100];
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
        // out is left untouched when it is null, when it already holds the same text, or when the
        // conversion fails.
        if (out != nullptr && strcmp(out, text) != 0)
            strcpy(out, text);
    } else {
        FIO_LOG_ERROR("Error finding local IP : %s \n", strerror(errno));
    }
    close(sock);
    // Returns 0 whenever the socket was created, even if no address was found.
    return 0;
}

char* GetHostName()
{
    char* name = FIO_NEW_ARRAY(1024);
    if (name == nullptr)
        return nullptr;
    memset(name, 0, 1024);
    // The host takes at most 511 bytes and is cut at index 511, so hostLen is at most 511. The
    // domain then starts by index 512 and, with 510 bytes plus its terminator, ends by 1023,
    // inside the 1024-byte buffer.
    if (gethostname(name, 511) != 0) {
        FIO_DELETE_ARRAY(name);
        return nullptr;
    }
    name[511] = 0;
    size_t hostLen = strlen(name);
    name[hostLen] = '.';
    char* domain = name + hostLen + 1;
    // A failed call, an empty domain, or one starting with '(' removes the dot, leaving only the
    // host.
    if (getdomainname(domain, 510) != 0 || domain[0] == '(' || domain[0] == 0)
        name[hostLen] = 0;
    else
        domain[510] = 0;
    return name;
}

int64_t CreateTcpSocket(int family)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Every failing step closes the descriptor before returning -1, so the caller never owns a
    // half-configured socket.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        FIO_LOG_ERROR("setsockopt error 1, %d", errno);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        FIO_LOG_ERROR("fcntl error 1, %d", errno);
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        FIO_LOG_ERROR("fcntl error 2, %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectSocket(int64_t fd, const SSocketAddress& address)
{
    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t len;
    // Any family other than AF_INET6 is treated as IPv4 and takes the first 4 address bytes; IPv6
    // takes 16 bytes with scope 0.
    bool v6 = address.address.m_family == AF_INET6;
    if (v6) {
        auto* sin6 = (struct sockaddr_in6*)&storage;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(address.port);
        memcpy(&sin6->sin6_addr, address.address.m_bytes, 16);
        sin6->sin6_scope_id = 0;
        len = sizeof(*sin6);
    } else {
        auto* sin = (struct sockaddr_in*)&storage;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(address.port);
        memcpy(&sin->sin_addr, address.address.m_bytes, 4);
        len = sizeof(*sin);
    }
    // A connect interrupted by a signal goes on in the background, like
    // one in progress; calling it again would fail with EALREADY.
    if (connect((int)fd, (struct sockaddr*)&storage, len) == 0)
        return 1;
    if (errno == EINPROGRESS || errno == EINTR)
        return 3;
    // errno is saved before inet_ntop and the log call can change it.
    int error = errno;
    char text[50] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET, address.address.m_bytes, text, sizeof(text));
    FIO_LOG_ERROR("ERROR connecting %s %s:%d errorno %d", v6 ? "ipv6" : "ipv4", text, (int)address.port, error);
    return 2;
}

void CloseFd(int64_t fd)
{
    close((int)fd);
}

int InetPton(int family, const char* text, void* out)
{
    return inet_pton(family, text, out);
}

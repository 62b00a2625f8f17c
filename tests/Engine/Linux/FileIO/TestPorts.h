#pragma once
// One port picker for every test that starts a listener or a UDP channel.
// The port is free on every address when picked, and it lies below the
// kernel's ephemeral range (32768 and up), so the outgoing connections of
// tests running at the same time cannot take it before the test binds it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// A port another test process holds: each port handed out is claimed by a
// lock on a file of its own, held while the port is among the last 64 this
// process handed out. A UDP channel binds with SO_REUSEADDR, so two
// processes could both bind a port picked by each a moment before the
// other's bind; the lock keeps a second process from picking it at all.
// No lock to be had (no such folder can be made) leaves the bind test alone.
inline bool TestPortClaimedElsewhere(int port, int* lockFd)
{
    *lockFd = -1;
    mkdir("/tmp/tavo-test-ports", 0777);
    char path[64];
    snprintf(path, sizeof(path), "/tmp/tavo-test-ports/%d", port);
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return true;
    }
    *lockFd = fd;
    return false;
}

// A port this process handed out lately is not handed out again: a test
// that picks several ports before binding any must get distinct ones. The
// port's lock goes with it (lockFd, -1 for none); the oldest one given is
// let go when a 65th is remembered.
inline bool TestPortRecentlyGiven(int port, bool remember, int lockFd = -1)
{
    static std::atomic<int> given[64];
    static std::atomic<int> locks[64];
    static std::atomic<uint32_t> next{0};
    for (const std::atomic<int>& entry : given)
        if (entry.load() == port)
            return true;
    if (remember) {
        const uint32_t slot = next.fetch_add(1) % 64;
        given[slot].store(port);
        const int previous = locks[slot].exchange(lockFd + 1) - 1;  // stored plus one: 0 is none
        if (previous >= 0)
            close(previous);
    }
    return false;
}

inline int TestFreePort(int type)
{
    // No thread-local generator: static TLS comes out of every thread's
    // stack, and the server's threads have small ones.
    static std::atomic<uint32_t> calls{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t state = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(now.tv_nsec) ^
                     (calls.fetch_add(1) * 40503u);
    for (int attempt = 0; attempt < 500; attempt++) {
        state = state * 1664525u + 1013904223u;
        const int port = 20000 + static_cast<int>((state >> 8) % 12000);
        if (TestPortRecentlyGiven(port, false))
            continue;
        int fd = socket(AF_INET, type, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        int lockFd = -1;
        if (!free || TestPortClaimedElsewhere(port, &lockFd))
            continue;
        if (!TestPortRecentlyGiven(port, true, lockFd))
            return port;
        if (lockFd >= 0)
            close(lockFd);
    }
    // Everything tried was taken: let the kernel choose.
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    if (fd >= 0)
        close(fd);
    return port;
}

// Whether a UDP socket can be bound to the loopback port now: for tests that
// need a port of their own choosing, to see that no other program holds it.
inline bool TestUdpPortFree(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

// The first of count consecutive UDP ports, each free a moment ago (the
// RTP and RTCP pairs of a player or of a push), or -1.
inline int TestFreeUdpRange(int count)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        const int first = TestFreePort(SOCK_DGRAM);
        if (first <= 0 || first + count > 65534)
            continue;
        bool free = true;
        for (int port = first + 1; port < first + count && free; port++)
            free = TestUdpPortFree(port);
        if (free)
            return first;
    }
    return -1;
}

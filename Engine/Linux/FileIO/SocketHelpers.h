// Free socket and file-system helpers of the descriptor layer.
#pragma once

#include "Engine/EngineBaseClasses/SIpAddress.h"

#include <stdint.h>

// The highest TCP/UDP port number. A socket address holds 16 bits of port:
// a larger number would be cut to another port, so none is opened.
const int kPortMax = 65535;

// Socket address value: an address and a port (host order).
struct SSocketAddress {
    SIpAddress address;
    uint16_t port;
};

// Lists the entries of directory whose name contains ".conf". *count holds
// the capacity of names on entry and the number stored on return; each name
// is a tracked array owned by the caller.
void ListConfFiles(const char* directory, char** names, int* count);
// The local IPv4 address that routes to the probe address (no datagram is
// sent). The out text (at least 100 bytes) is changed only when it differs.
int GetLocalIpAddress(const char* probeAddress, int probePort, char* out);
// "host.domain", or only the host when there is no domain. Tracked array,
// freed by the caller; null on failure.
char* GetHostName();
// Non-blocking TCP socket with SO_REUSEADDR, or -1.
int64_t CreateTcpSocket(int family);
// 1 connected, 3 in progress, 2 failed.
int ConnectSocket(int64_t fd, const SSocketAddress& address);
void CloseFd(int64_t fd);
int InetPton(int family, const char* text, void* out);

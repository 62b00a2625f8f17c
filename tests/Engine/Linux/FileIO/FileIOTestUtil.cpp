/*
 * Helpers for the descriptor-layer tests: loopback listeners and connected pairs, port probes,
 * nonblocking mode, open checks and whole-file reads. CLI output is captured by a sink the engine
 * calls. The sink is installed the first time CliLines, ClearCliLines or CliHas runs. From then on
 * every line goes into one process-wide list guarded by g_cliMutex.
 */
#include "FileIOTestUtil.h"

#include "Engine/Linux/FileIO/CliLineSink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {
std::mutex g_cliMutex;
std::vector<std::string> g_cliLines;

// The code under test writes its CLI reply lines through the engine's CLI
// line sink; here the sink keeps them for the helpers below.
void CaptureCliLine(const char* format, va_list args)
{
    // vsnprintf truncates lines longer than kCliMessageSize - 1.
    char line[kCliMessageSize];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(g_cliMutex);
    g_cliLines.emplace_back(line);
}

// Caller holds g_cliMutex. Lines written before the first helper call
// are not captured.
void InstallCliCapture()
{
    // Set once per process. ClearCliLines empties the list but never removes the sink.
    static bool installed = false;
    if (!installed) {
        SetCliLineSink(CaptureCliLine);
        installed = true;
    }
}
}  // namespace

namespace fiotest {

TempDir::TempDir()
{
    m_path = MakeTestTempDir("fileio");
}

TempDir::~TempDir()
{
    RemoveTestTempPath(m_path);
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back; the backlog is
// 16. If bind or listen fails, the socket is closed and -1 is returned.
int ListenLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    if (port != nullptr)
        *port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The connect completes against the listen backlog before accept runs, so both steps work on one
// thread. The listener is closed once the server end exists.
TcpPair::TcpPair()
{
    int port = 0;
    int listener = ListenLoopback(&port);
    client = ConnectLoopback(port);
    server = accept(listener, nullptr, nullptr);
    close(listener);
}

TcpPair::~TcpPair()
{
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

// Hands the descriptor to the caller. Setting -1 keeps the destructor from closing it.
int TcpPair::TakeClient()
{
    int fd = client;
    client = -1;
    return fd;
}

int TcpPair::TakeServer()
{
    int fd = server;
    server = -1;
    return fd;
}

// Binds port 0, reads which port the kernel chose, then closes the socket. The port was free at
// that moment, but anyone may take it before the caller binds.
static int FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

int FreeTcpPort()
{
    return FreePort(SOCK_STREAM);
}

int FreeUdpPort()
{
    return FreePort(SOCK_DGRAM);
}

void SetNonBlock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// F_GETFD fails for a descriptor that is not open.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns a copy, so the caller can read it while more lines arrive.
std::vector<std::string> CliLines()
{
    std::lock_guard<std::mutex> lock(g_cliMutex);
    InstallCliCapture();
    return g_cliLines;
}

void ClearCliLines()
{
    std::lock_guard<std::mutex> lock(g_cliMutex);
    InstallCliCapture();
    g_cliLines.clear();
}

bool CliHas(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_cliMutex);
    InstallCliCapture();
    for (auto& l : g_cliLines)
        if (l == line)
            return true;
    return false;
}

}  // namespace fiotest

// Helpers of the descriptor-layer tests: temporary directories, loopback
// TCP pairs, free ephemeral ports and the captured CLI reply lines.
#pragma once

#include <string>
#include <vector>

namespace fiotest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A connected loopback TCP pair: client and server ends (blocking).
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair();
    ~TcpPair();
    int TakeClient();
    int TakeServer();
};

int ListenLoopback(int* port);  // listening socket on 127.0.0.1, port out
int ConnectLoopback(int port);  // blocking connect, descriptor or -1
int FreeTcpPort();
int FreeUdpPort();
void SetNonBlock(int fd);
bool IsOpen(int fd);
std::string ReadFile(const std::string& path);

// CLI reply lines sent by the code under test.
std::vector<std::string> CliLines();
void ClearCliLines();
bool CliHas(const std::string& line);

}  // namespace fiotest

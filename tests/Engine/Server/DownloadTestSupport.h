// Support of the download tests: the python3 file server of tests/tools, a
// certificate made at test time, a server in the test process with its own
// configuration, and small file helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/FakeHost.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerDownloadHost.h"

namespace download_test {

// As the daemon does: no SIGPIPE, and the resolver's completion signal
// reaches the resolver.
inline void InstallProcessSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = [](int signalNumber, siginfo_t* info, void*) {
        if (signalNumber == SIGRTMIN && info != nullptr && info->si_code == SI_ASYNCNL)
            CAsyncResolver::OnSignal(info);
    };
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN, &action, nullptr);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Bytes that differ at every offset of a segment and between segments.
inline std::string Pattern(size_t size, unsigned seed = 1)
{
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u + seed;
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline int FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A self-signed certificate for localhost and 127.0.0.1 (its own CA).
inline bool MakeCertificate(const std::string& dir, const std::string& name)
{
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// tests/tools/download_server.py serving <root>/files, with its request log
// <root>/requests.log and fault switches <root>/faults.txt.
class CFileServer {
public:
    ~CFileServer() { Stop(); }

    bool Start(const std::string& root, const std::string& certificate = "", const std::string& key = "")
    {
        m_root = root;
        mkdir((root + "/files").c_str(), 0755);
        mkdir((root + "/files/dir").c_str(), 0755);
        std::string portFile = root + "/port";
        unlink(portFile.c_str());
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string script = std::string(TAVO_SOURCE_DIR) + "/tests/tools/download_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            if (certificate.empty())
                execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--port-file", portFile.c_str(),
                       (char*)nullptr);
            else
                execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--port-file", portFile.c_str(),
                       "--cert", certificate.c_str(), "--key", key.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[0]);
        m_pipe = fds[1];
        for (int waited = 0; waited < 20000; waited += 20) {
            std::string port = ReadFile(portFile);
            if (!port.empty()) {
                m_port = atoi(port.c_str());
                return m_port > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Stop()
    {
        if (m_pid <= 0)
            return;
        close(m_pipe);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    void AddFile(const std::string& name, const std::string& bytes) { WriteFile(m_root + "/files/" + name, bytes); }
    void SetFaults(const std::string& lines) { WriteFile(m_root + "/faults.txt", lines); }
    void ClearRequests() { unlink((m_root + "/requests.log").c_str()); }
    // "<path> <Range or ->" per request of path.
    std::vector<std::string> Requests(const std::string& path) const
    {
        std::vector<std::string> result;
        for (const std::string& line : Lines(ReadFile(m_root + "/requests.log")))
            if (line.compare(0, path.size() + 1, path + " ") == 0)
                result.push_back(line.substr(path.size() + 1));
        return result;
    }
    int Port() const { return m_port; }

private:
    std::string m_root;
    pid_t m_pid = -1;
    int m_pipe = -1;
    int m_port = 0;
};

// A server running in the test process with the download settings given.
class CRunningServer {
public:
    ~CRunningServer() { Stop(); }

    bool Start(const std::string& dir, const std::string& extra)
    {
        m_dir = dir;
        for (const char* sub : {"/VOD", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((dir + sub).c_str(), 0755);
        std::string path = dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        out << "port: " << FreePort(SOCK_STREAM) << "\n"
            << "cliUdpCommandPort: " << FreePort(SOCK_DGRAM) << "\n"
            << "cliUdpReplyPort: " << FreePort(SOCK_DGRAM) << "\n"
            << "accessLog: " << dir << "/access.log\n"
            << "errorLog: " << dir << "/error.log\n"
            << "vodRootPath: " << dir << "/VOD/\n"
            << "recRootPath: " << dir << "/VOD/\n"
            << "downloadRootPath: " << dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << dir << "/Temp/\n"
            << "appConfigPath: " << dir << "/Apps/\n"
            << extra;
        out.close();
        m_server = new CServer();
        m_server->SetConfigPath(path.c_str());
        if (m_server->Init() != 0 || m_server->Start() != 0)
            return false;
        m_loop = std::thread([this] { m_server->Run(); });
        return true;
    }

    // Stops the server; the logs are complete afterwards.
    void Stop()
    {
        if (m_server == nullptr)
            return;
        m_server->RequestStop();
        if (m_loop.joinable())
            m_loop.join();
        delete m_server;
        m_server = nullptr;
        // A server without TLS ports leaves the client context at stop; the
        // next server of this process builds its own.
        SslCleanup();
    }

    IDownloadHost* Host() { return ServerDownloadHost(m_server); }
    CServer* Server() { return m_server; }
    std::string Final(const std::string& name) const { return m_dir + "/VOD/Downloads/" + name; }
    std::string Temp(const std::string& name) const { return m_dir + "/Temp/" + name; }
    std::string ErrorLog() const { return ReadFile(m_dir + "/error.log"); }
    std::string AccessLog() const { return ReadFile(m_dir + "/access.log"); }

private:
    std::string m_dir;
    CServer* m_server = nullptr;
    std::thread m_loop;
};

// True once no download of url runs (within a generous limit).
inline bool WaitDownloadEnds(const std::string& url)
{
    for (int waited = 0; waited < 30000; waited += 10) {
        SHttpFile* handle = HttpFileOpen(url.c_str());
        if (handle == nullptr)
            return true;
        HttpFileClose(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The file name of a URL as the downloader forms it.
inline std::string NameOf(const std::string& url)
{
    std::string name = url.substr(0, url.find('?'));
    for (char& c : name)
        if (c == '/' || c == '?' || c == ':')
            c = '_';
    return name;
}

inline bool HostCallMade(const std::string& text)
{
    for (const SHostCall& call : FakeHostCalls())
        if (call.m_text == text)
            return true;
    return false;
}

}  // namespace download_test

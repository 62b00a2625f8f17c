// Support of the download tests: the python3 file server of tests/tools, a
// certificate made at test time, a server in the test process with its own
// configuration, and small file helpers.
#pragma once

#include <cstdio>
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

#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/API/FakeHost.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerDownloadHost.h"
#include "Engine/Http/DownloadFileServer.h"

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

inline int FreePort(int type)
{
    return TestFreePort(type);
}

// A server running in the test process with the download settings given.
class CRunningServer {
public:
    ~CRunningServer() { Stop(); }

    // The ports are free when picked, but a test running beside this one
    // may bind one of them first: a server that cannot start is stopped and
    // started again on other ports, twice at the most.
    bool Start(const std::string& dir, const std::string& extra)
    {
        for (int attempt = 0; attempt < 3; attempt++) {
            if (StartOnce(dir, extra))
                return true;
            Stop();
        }
        return false;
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
    }

    IDownloadHost* Host() { return ServerDownloadHost(m_server); }
    CServer* Server() { return m_server; }
    std::string Final(const std::string& name) const { return m_dir + "/VOD/Downloads/" + name; }
    std::string Temp(const std::string& name) const { return m_dir + "/Temp/" + name; }
    std::string ErrorLog() const { return ReadFile(m_dir + "/error.log"); }
    std::string AccessLog() const { return ReadFile(m_dir + "/access.log"); }

private:
    bool StartOnce(const std::string& dir, const std::string& extra)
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
        if (m_server->Init() != 0 || m_server->Start() != 0) {
            // What the server said is the only trace of why it could not start.
            fprintf(stderr, "server did not start; its error log:\n%s\n", ErrorLog().c_str());
            return false;
        }
        m_loop = std::thread([this] { m_server->Run(); });
        return true;
    }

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

// True once path is gone (a download removes its files when it is
// destroyed, just after it left the registry).
inline bool WaitRemoved(const std::string& path)
{
    for (int waited = 0; waited < 10000 && Exists(path); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !Exists(path);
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

// Callbacks reach the host on their own thread: waits for the call.
inline bool WaitHostCall(const std::string& text)
{
    for (int waited = 0; waited < 10000 && !HostCallMade(text); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return HostCallMade(text);
}

}  // namespace download_test

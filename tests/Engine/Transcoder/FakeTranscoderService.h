#pragma once
// The python stand-in transcoder service (tests/scripts/
// fake_transcoder_service.py) run by a test: started with its options on a
// free loopback port, recording every request it gets, stopped with the
// test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "Engine/Linux/Pal/TestTempDir.h"

class FakeService {
public:
    ~FakeService() { Stop(); }
    bool Start(const std::vector<std::string>& options)
    {
        m_dir = MakeTestTempDir("tavo-fake-ts");
        if (m_dir.empty())
            return false;
        std::string portFile = m_dir + "/port";
        std::vector<std::string> args = {"python3", TAVO_SOURCE_DIR "/tests/scripts/fake_transcoder_service.py",
                                         "--port-file", portFile, "--record", m_dir};
        args.insert(args.end(), options.begin(), options.end());
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        // A python start takes seconds of CPU time on a loaded machine: the
        // bound is generous, and a service that dies early ends the wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(portFile);
            if (in >> m_port)
                return true;
            int status = 0;
            if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                fprintf(stderr, "the fake transcoder service exited (status %d) before writing %s\n", status,
                        portFile.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fprintf(stderr, "the fake transcoder service wrote no port to %s within 120 s\n", portFile.c_str());
        return false;
    }
    void Stop()
    {
        if (m_pid > 0) {
            // SIGTERM ends python at once; SIGKILL after a bounded wait keeps
            // a stuck service from holding the test.
            kill(m_pid, SIGTERM);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            RemoveTestTempPath(m_dir);
            m_dir.clear();
        }
    }
    int Port() const { return m_port; }
    int Connect() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        timeval t = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
        return fd;
    }
    // The requests of connection n as the service received them.
    std::vector<std::string> Recorded(int n) const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_dir + "/conn-" + std::to_string(n) + ".hex");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_dir;
};



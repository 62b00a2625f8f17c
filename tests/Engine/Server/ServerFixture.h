// A CServer in the test process with a configuration of its own in a
// temporary directory (loopback ports, UDP CLI channels).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/API/FakeHost.h"
#include "Engine/Server/CServer.h"
#include "Engine/Linux/Pal/TestTempDir.h"

inline int ServerFixtureFreePort(int type)
{
    return TestFreePort(type);
}

// Joins the thread that runs the server's loop after RequestStop. A stop
// that never ends (a close that waits for something that never comes) ends
// the test program with a message naming the test, instead of leaving the
// runner to kill a silent process at its time-out.
inline void JoinServerLoop(std::thread& loop, int limitSeconds = 120)
{
    if (!loop.joinable())
        return;
    std::mutex mutex;
    std::condition_variable joinedSignal;
    bool joined = false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!joinedSignal.wait_for(lock, std::chrono::seconds(limitSeconds), [&] { return joined; })) {
            fprintf(stderr, "%s: the server did not stop within %d s\n", name.c_str(), limitSeconds);
            fflush(stderr);
            abort();
        }
    });
    loop.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        joined = true;
    }
    joinedSignal.notify_one();
    watchdog.join();
}

class CServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeConfigSafeTempDir("tavo_media");
        ASSERT_FALSE(m_dir.empty());
        for (const char* sub : {"/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        FakeHostReset();
    }

    void TearDown() override
    {
        delete m_server;
        m_server = nullptr;
        g_server = nullptr;
        if (m_replyFd >= 0)
            close(m_replyFd);
        system(("rm -rf '" + m_dir + "'").c_str());
    }

    int InitServer(const std::string& extra)
    {
        std::string path = m_dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        m_cliReplyPort = ServerFixtureFreePort(SOCK_DGRAM);
        m_cliCommandPort = ServerFixtureFreePort(SOCK_DGRAM);
        m_streamPort = ServerFixtureFreePort(SOCK_STREAM);
        out << "port: " << m_streamPort << "\n"
            << "cliUdpCommandPort: " << m_cliCommandPort << "\n"
            << "cliUdpReplyPort: " << m_cliReplyPort << "\n"
            << "accessLog: " << m_dir << "/access.log\n"
            << "errorLog: " << m_dir << "/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n";
        if (m_streamPortIsHttp)
            out << "httpPort: " << m_streamPort << "\n";
        out << extra;
        out.close();
        if (m_bindReplies)
            BindReplies();
        delete m_server;
        m_server = new CServer();
        g_server = m_server;
        m_server->SetConfigPath(path.c_str());
        return m_server->Init();
    }

    std::string ReadLog(const char* name)
    {
        std::ifstream in(m_dir + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The test's end of the CLI reply channel, bound before the server starts.
    void BindReplies()
    {
        if (m_replyFd >= 0)
            close(m_replyFd);
        m_replyFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_cliReplyPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(m_replyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        timeval wait{60, 0};  // a loaded machine may answer late
        setsockopt(m_replyFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }

    // Sends a command and collects the reply lines up to "<end>" (without it);
    // a reply that never ends gives what arrived and "<no end>".
    std::vector<std::string> Command(const std::string& text)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_cliCommandPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // One whole message: a shorter datagram is an incomplete one and is
        // dropped.
        char message[512] = {};
        snprintf(message, sizeof(message), "%s", text.c_str());
        sendto(fd, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        close(fd);
        std::vector<std::string> lines;
        char block[600];
        for (;;) {
            ssize_t n = recv(m_replyFd, block, sizeof(block) - 1, 0);
            if (n <= 0) {
                lines.push_back("<no end>");
                break;
            }
            block[n] = 0;
            if (std::string(block) == "<end>")
                break;
            lines.push_back(block);
        }
        return lines;
    }

    // Unregisters every file record of the server.
    void DropFiles()
    {
        std::vector<SServerFileInfo*> files;
        m_server->LockFiles();
        for (SServerFileInfo* f = m_server->GetFilesList().First(); f != nullptr; f = m_server->GetFilesList().Next())
            files.push_back(f);
        m_server->UnlockFiles();
        for (SServerFileInfo* f : files)
            m_server->UnregisterFileInfo(f);
    }

    // Drops the reply lines waiting now (start-up lines).
    void DropReplies()
    {
        char block[600];
        while (recv(m_replyFd, block, sizeof(block), MSG_DONTWAIT) > 0) {
        }
    }

    bool m_bindReplies = false;
    // The stream port serves HTTP (DASH VOD, HLS) instead of detecting.
    bool m_streamPortIsHttp = false;
    int m_replyFd = -1;
    std::string m_dir;
    int m_streamPort = 0;
    int m_cliReplyPort = 0;
    int m_cliCommandPort = 0;
    CServer* m_server = nullptr;
};

// A CServer in the test process with a configuration of its own in a
// temporary directory (loopback ports, UDP CLI channels).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Engine/API/FakeHost.h"
#include "Engine/Server/CServer.h"

inline int ServerFixtureFreePort(int type)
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

class CServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavo_media_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        for (const char* sub : {"/VOD", "/VOD/Records", "/VOD/Downloads", "/Temp", "/Apps"})
            mkdir((m_dir + sub).c_str(), 0755);
        FakeHostReset();
    }

    void TearDown() override
    {
        delete m_server;
        m_server = nullptr;
        g_server = nullptr;
        system(("rm -rf '" + m_dir + "'").c_str());
    }

    int InitServer(const std::string& extra)
    {
        std::string path = m_dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        m_cliReplyPort = ServerFixtureFreePort(SOCK_DGRAM);
        m_cliCommandPort = ServerFixtureFreePort(SOCK_DGRAM);
        out << "port: " << ServerFixtureFreePort(SOCK_STREAM) << "\n"
            << "cliUdpCommandPort: " << m_cliCommandPort << "\n"
            << "cliUdpReplyPort: " << m_cliReplyPort << "\n"
            << "accessLog: " << m_dir << "/access.log\n"
            << "errorLog: " << m_dir << "/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\n"
            << "recRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\n"
            << "tempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\n"
            << extra;
        out.close();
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

    std::string m_dir;
    int m_cliReplyPort = 0;
    int m_cliCommandPort = 0;
    CServer* m_server = nullptr;
};

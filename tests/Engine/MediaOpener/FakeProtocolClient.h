// A loopback client of the test-only protocol of FakeProtocolContainer.h;
// every read gives up after 60 s (a loaded machine may take long to answer),
// so that a test never hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/MediaOpener/FakeProtocolContainer.h"

class CFakeProtocolClient {
public:
    explicit CFakeProtocolClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval wait{60, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~CFakeProtocolClient() { Close(); }
    CFakeProtocolClient(const CFakeProtocolClient&) = delete;
    CFakeProtocolClient& operator=(const CFakeProtocolClient&) = delete;
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& bytes)
    {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The opening of the dialogue: verb "publish" or "play".
    bool Open(const char* verb, const char* application, const char* stream)
    {
        return Send(std::string("\x03") + verb + " " + application + " " + stream + "\n");
    }
    // Frames until count arrived (or the peer closed / the limit passed).
    std::vector<SFakeFrame> Frames(size_t count)
    {
        std::vector<SFakeFrame> frames;
        while (frames.size() < count) {
            char block[4096];
            ssize_t n = recv(m_fd, block, sizeof(block), 0);
            if (n <= 0)
                break;
            m_bytes.append(block, static_cast<size_t>(n));
            if (!FakeFrameParse(m_bytes, frames))
                break;
        }
        return frames;
    }
    // Text up to and including the first newline.
    std::string Line()
    {
        while (m_bytes.find('\n') == std::string::npos) {
            char block[512];
            ssize_t n = recv(m_fd, block, sizeof(block), 0);
            if (n <= 0)
                return m_bytes;
            m_bytes.append(block, static_cast<size_t>(n));
        }
        size_t end = m_bytes.find('\n') + 1;
        std::string line = m_bytes.substr(0, end);
        m_bytes.erase(0, end);
        return line;
    }
    // True when the server closed the connection.
    bool Closed()
    {
        char block[4096];
        for (;;) {
            ssize_t n = recv(m_fd, block, sizeof(block), 0);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }
    bool m_connected = false;

private:
    int m_fd = -1;
    std::string m_bytes;
};

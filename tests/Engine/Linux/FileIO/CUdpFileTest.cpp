/*
 * Tests the UDP descriptor over loopback sockets. A bound receiver takes datagrams from a
 * connected sender, and a datagram longer than the read size loses its tail. URL opening goes
 * through the parser installed with SetUrlHostPortParser. Ports beyond 16 bits, or ports already
 * taken, make Open return code 1. LocalPort reads back the port the kernel picked when 0 was asked
 * for.
 */
#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "Engine/Modules/Log/LogCapture.h"
#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fiotest;

namespace {

// Returns the local port of a socket in host byte order, as getsockname reports it.
int LocalPort(int64_t fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname((int)fd, (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

TEST(UdpFileTest, DatagramsTravelWholeAndLongOnesAreCut)
{
    InitVirtualFdGenerator();
    CUdpFile* receiver = FileIoCreate<CUdpFile>();
    // Port 0 lets the kernel choose a free port, which is read back below so the sender can reach
    // it.
    ASSERT_EQ(0, receiver->Open("127.0.0.1", 0, UDP_MODE_BIND).m_code);
    EXPECT_GT(receiver->GetRfd(), 0);
    EXPECT_EQ(0, receiver->IsStreamSocket());
    int port = LocalPort(receiver->GetFd());

    CUdpFile* sender = FileIoCreate<CUdpFile>();
    ASSERT_EQ(0, sender->Open("127.0.0.1", port, UDP_MODE_CONNECT).m_code);
    EXPECT_NE(receiver->GetRfd(), sender->GetRfd());
    char name[64];
    sender->GetName(name, sizeof(name));
    EXPECT_STREQ("127.0.0.1", name);

    // Nothing waiting: empty.
    CBuffer none = receiver->Read(1500);
    EXPECT_EQ(0u, none.m_size);

    char* data = FIO_NEW_ARRAY(2000);
    memset(data, 'x', 2000);
    CBuffer datagram;
    datagram.InitArray((uint8_t*)data, 2000);
    // The whole 2000-byte datagram goes out in one send, so Write hands back an empty remainder.
    CBuffer rest = sender->Write(datagram);
    EXPECT_EQ(0u, rest.m_size);
    EXPECT_EQ(nullptr, rest.m_data);
    usleep(10000);
    // A 1500-byte read takes the first 1500 bytes; a datagram socket drops the other 500 rather
    // than keep them for the next read.
    CBuffer got = receiver->Read(1500);
    EXPECT_EQ(1500u, got.m_size);
    got.Release();
    got = receiver->Read(1500);  // the rest of that datagram is gone
    EXPECT_EQ(0u, got.m_size);

    sender->Release();
    receiver->Release();
}

// A stand-in for the URL parser of the control layer: "<scheme>://<host>[:<port>]".
bool FakeHostPort(const char* url, SUrlHostPort* out)
{
    const char* host = strstr(url, "://");
    if (host == nullptr)
        return false;
    host += 3;
    size_t length = strcspn(host, ":/");
    if (length == 0 || length >= sizeof(out->host))
        return false;
    memcpy(out->host, host, length);
    out->host[length] = 0;
    // Without a colon after the host the port is 0, which OpenUrl turns into the default port 5004
    // only for rtp URLs, as the cases below expect.
    out->port = host[length] == ':' ? (uint32_t)atoi(host + length + 1) : 0;
    out->rtp = strncmp(url, "rtp:", 4) == 0;
    return true;
}

// The URL is read by the parser the layer above installs; the default RTP
// port is the descriptor layer's own. Without a parser nothing opens.
TEST(UdpFileTest, OpenByUrlThroughTheInstalledParser)
{
    InitVirtualFdGenerator();
    struct {
        const char* url;
        bool withParser;
        int code;
        int port;
    } cases[] = {
        {"rtp://127.0.0.1", true, 0, 5004},
        {"udp://127.0.0.1", true, 0, 0},
        {"rtp://127.0.0.1:6002", true, 0, 6002},
        {"rtp://127.0.0.1:65535", true, 0, 65535},
        // 16 bits of 65536 are port 0.
        {"rtp://127.0.0.1:65536", true, 1, -1},
        {"no host", true, 1, -1},
        {"rtp://127.0.0.1:6003", false, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case installs or removes the parser before opening, so the last case checks that
        // OpenUrl fails when none is installed.
        SetUrlHostPortParser(c.withParser ? FakeHostPort : nullptr);
        CUdpFile* file = FileIoCreate<CUdpFile>();
        EXPECT_EQ(c.code, file->OpenUrl(c.url, UDP_MODE_CONNECT).m_code);
        if (c.code == 0) {
            EXPECT_EQ(c.port, file->GetPort());
        }
        file->Release();
    }
    // Removes the parser so that later tests start without one.
    SetUrlHostPortParser(nullptr);
}

// A port number needs 16 bits: a larger one, or a negative one, is refused
// with a log line rather than cut to another port (65537 would be port 1).
TEST(UdpFileTest, PortsOutsideTheRangeAreRefused)
{
    InitVirtualFdGenerator();
    CLogCapture logs;
    const struct {
        int port;
        int mode;
        int code;
    } cases[] = {
        {65535, UDP_MODE_CONNECT, 0}, {65536, UDP_MODE_CONNECT, 1}, {65537, UDP_MODE_CONNECT, 1},
        {70000, UDP_MODE_BIND, 1},    {-1, UDP_MODE_CONNECT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        CUdpFile* file = FileIoCreate<CUdpFile>();
        EXPECT_EQ(c.code, file->Open("127.0.0.1", c.port, c.mode).m_code);
        EXPECT_EQ(c.code == 0, file->GetRfd() > 0);
        file->Release();
        // A refusal must leave this exact log line naming the port, and an accepted port must not
        // log it.
        const std::string line = "UDP ERROR, port " + std::to_string(c.port) + " of 127.0.0.1 is out of range";
        EXPECT_EQ(c.code != 0, logs.Error().find(line) != std::string::npos) << logs.Error();
    }
}

TEST(UdpFileTest, BusyPortFails)
{
    CUdpFile* first = FileIoCreate<CUdpFile>();
    ASSERT_EQ(0, first->Open("127.0.0.1", 0, UDP_MODE_BIND).m_code);
    int port = LocalPort(first->GetFd());
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The plain socket binds a free port directly, so both CUdpFile::Open and OpenUdpSocket find
    // it taken.
    a.sin_port = htons((uint16_t)FreeUdpPort());
    ASSERT_EQ(0, bind(plain, (sockaddr*)&a, sizeof(a)));
    CUdpFile* second = FileIoCreate<CUdpFile>();
    EXPECT_EQ(1, second->Open("127.0.0.1", ntohs(a.sin_port), UDP_MODE_BIND).m_code);
    EXPECT_EQ(-1, OpenUdpSocket("127.0.0.1", ntohs(a.sin_port), UDP_MODE_BIND));
    (void)port;
    close(plain);
    second->Release();
    first->Release();
}

}  // namespace

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fiotest;

namespace {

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
    CBuffer rest = sender->Write(datagram);
    EXPECT_EQ(0u, rest.m_size);
    EXPECT_EQ(nullptr, rest.m_data);
    usleep(10000);
    CBuffer got = receiver->Read(1500);
    EXPECT_EQ(1500u, got.m_size);
    got.Release();
    got = receiver->Read(1500);  // the rest of that datagram is gone
    EXPECT_EQ(0u, got.m_size);

    sender->Release();
    receiver->Release();
}

struct UrlCase {
    const char* url;
    int mode;
    int code;
    int port;
};

TEST(UdpFileTest, OpenByUrl)
{
    InitVirtualFdGenerator();
    const UrlCase cases[] = {
        {"rtp://127.0.0.1", UDP_MODE_CONNECT, 0, 5004},
        {"rtp://127.0.0.1:6000", UDP_MODE_CONNECT, 0, 6000},
        {"http://127.0.0.1/app", UDP_MODE_BIND, 0, 0},
        {"not a url", UDP_MODE_CONNECT, 1, -1},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        CUdpFile* file = FileIoCreate<CUdpFile>();
        EXPECT_EQ(c.code, file->OpenUrl(c.url, c.mode).m_code);
        if (c.code == 0) {
            EXPECT_EQ(c.port, file->GetPort());
        }
        file->Release();
    }
    CUdpFile* file = FileIoCreate<CUdpFile>();
    EXPECT_EQ(1, file->OpenUrl(nullptr, UDP_MODE_CONNECT).m_code);
    EXPECT_EQ(0, file->OpenUrlConnect("rtp://127.0.0.1:6001").m_code);
    file->Release();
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

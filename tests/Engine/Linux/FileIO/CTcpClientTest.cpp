/*
 * Tests the TCP client against a loopback listener. Bad ports or hosts leave it unconnected with
 * fd -1. A real connection carries bytes both ways through SocketSend and SocketRecv, and
 * SocketClose gives the descriptor back. A second test checks that virtual descriptors count up by
 * one.
 */
#include "Engine/Linux/FileIO/CTcpClient.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fiotest;

namespace {

TEST(TcpClientTest, ConnectsSendsAndReceives)
{
    InitVirtualFdGenerator();
    CTcpClient refused;
    // Port 65536 does not fit in 16 bits, so Connect reports 0 and opens nothing.
    EXPECT_EQ(0, refused.Connect("127.0.0.1", 65536, 0, 0));
    EXPECT_EQ(0, refused.Connect("", 80, 0, 0));
    EXPECT_EQ(-1, refused.GetFd());

    int port = 0;
    int listener = ListenLoopback(&port);
    CTcpClient client;
    ASSERT_EQ(1, client.Connect("127.0.0.1", (uint32_t)port, 65536, 65536));
    EXPECT_GT(client.GetRfd(), 0);
    EXPECT_EQ(1, client.CheckConnected());
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    usleep(10000);
    EXPECT_EQ(4, SocketSend(&client, "ping", 4));
    char buffer[16] = {};
    ASSERT_EQ(4, read(peer, buffer, sizeof(buffer)));
    EXPECT_EQ(0, SocketRecv(&client, buffer, sizeof(buffer)));  // nothing waits
    ASSERT_EQ(4, write(peer, "pong", 4));
    usleep(10000);
    // Only 2 of the 4 waiting bytes are asked for, so exactly "po" comes back.
    EXPECT_EQ(2, SocketRecv(&client, buffer, 2));
    EXPECT_EQ(0, memcmp(buffer, "po", 2));
    EXPECT_EQ(0, SocketSend(&client, nullptr, 4));
    close(peer);
    close(listener);
    SocketClose(&client);
    EXPECT_EQ(-1, client.GetFd());
}

TEST(VirtualFdTest, CountsUpFromTheGenerator)
{
    InitVirtualFdGenerator();
    int64_t a = GenerateVirtualFd();
    int64_t b = GenerateVirtualFd();
    EXPECT_GT(a, 0);
    EXPECT_EQ(a + 1, b);
}

}  // namespace

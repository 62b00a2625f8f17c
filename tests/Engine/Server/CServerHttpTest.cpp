// The HTTP front end in a CServer of the test process: a loopback client
// pipelines a request for a stream that no sink serves, a user request that
// the test answers through the export, and the policy; the answers come in
// order, list-http shows the connection while it lasts, and the stop leaves
// no element in the server's storages.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Engine/Http/IHttpFrontEndHost.h"
#include "Engine/Server/CServerHttp.h"
#include "Engine/Server/ServerFixture.h"

extern "C" int answerHttpRequest(uint32_t requestId, const void* response, int32_t length);

namespace {

class CServerHttpTest : public CServerFixture {
protected:
    void StartServer()
    {
        m_httpPort = ServerFixtureFreePort(SOCK_STREAM);
        m_cliReplyPort = ServerFixtureFreePort(SOCK_DGRAM);
        m_cliCommandPort = ServerFixtureFreePort(SOCK_DGRAM);
        std::string path = m_dir + "/tavo-streamer.conf";
        std::ofstream out(path);
        out << "port: " << m_httpPort << "\nhttpPort: " << m_httpPort << "\n"
            << "cliUdpCommandPort: " << m_cliCommandPort << "\ncliUdpReplyPort: " << m_cliReplyPort << "\n"
            << "accessLog: " << m_dir << "/access.log\nerrorLog: " << m_dir << "/error.log\n"
            << "vodRootPath: " << m_dir << "/VOD/\nrecRootPath: " << m_dir << "/VOD/Records/\n"
            << "downloadRootPath: " << m_dir << "/VOD/Downloads/\ntempRootPath: " << m_dir << "/Temp/\n"
            << "appConfigPath: " << m_dir << "/Apps/\ninactiveTimeoutMs: 600000\n";
        out.close();
        BindReplies();
        m_server = new CServer();
        g_server = m_server;
        m_server->SetConfigPath(path.c_str());
        ASSERT_EQ(0, m_server->Init());
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
        DropReplies();
    }

    void StopServer()
    {
        m_server->RequestStop();
        m_loop.join();
    }

    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_httpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        timeval wait{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        return fd;
    }

    int m_httpPort = 0;
    std::thread m_loop;
};

TEST_F(CServerHttpTest, PipelinedAnswersInOrderListingAndACleanStop)
{
    StartServer();
    int fd = Connect();
    // The first asks for what no container serves: its sink closes at once.
    const std::string requests = "GET /live/cam/clip.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                                 "GET /userRequest?requestId=5&q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                                 "GET /crossdomain.xml HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(requests.size()), send(fd, requests.data(), requests.size(), 0));

    // The host hears of the user request with the text after '&'.
    bool heard = false;
    for (int waited = 0; waited < 10000 && !heard; waited += 20) {
        for (const SHostCall& call : FakeHostCalls())
            heard = heard || call.m_text.find("onHttpRequest 5 ") == 0;
        if (!heard)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(heard);
    for (const SHostCall& call : FakeHostCalls()) {
        if (call.m_text.find("onHttpRequest 5 ") == 0) {
            EXPECT_NE(std::string::npos, call.m_text.find(" \"q=1\"")) << call.m_text;
        }
    }
    const std::string hostAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(0, answerHttpRequest(5, hostAnswer.data(), static_cast<int32_t>(hostAnswer.size())));
    EXPECT_EQ(-70, answerHttpRequest(5, hostAnswer.data(), static_cast<int32_t>(hostAnswer.size())));

    const std::string policyHead = "HTTP/1.1 200 OK\r\nContent-Length: 231\r\nContent-Type: text/xml\r\n\r\n";
    std::string received;
    char buffer[4096];
    while (received.size() < 300 || received.find("</cross-domain-policy>\n") == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    const std::string closed = " rfd:2000000 has been closed";
    const size_t first = received.find("\r\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(0u, received.find("HTTP/1.1 503 HttpSink fd:")) << received;
    const size_t sinkAnswerEnd = received.find("\r\n\r\n") + 4;
    EXPECT_NE(std::string::npos, received.substr(0, first).find(closed)) << received;
    EXPECT_EQ(hostAnswer + policyHead, received.substr(sinkAnswerEnd, hostAnswer.size() + policyHead.size()));

    std::vector<std::string> listing = Command("list-http");
    ASSERT_EQ(5u, listing.size());
    EXPECT_EQ("|        fd|             IP| Port|", listing[1]);
    char row[64];
    snprintf(row, sizeof(row), "|%15s|%5d|", "127.0.0.1", m_httpPort);
    ASSERT_GT(listing[3].size(), strlen(row));
    EXPECT_EQ(row, listing[3].substr(listing[3].size() - strlen(row))) << listing[3];

    // The peer's close ends the proxy at once.
    close(fd);
    for (int waited = 0; waited < 10000; waited += 50) {
        listing = Command("list-http");
        if (listing == std::vector<std::string>{"No http proxies found"})
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(std::vector<std::string>{"No http proxies found"}, listing);

    StopServer();
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
    EXPECT_NE(std::string::npos, ReadLog("access.log").find("HTTP proxy created new sink fd:"));
}

// A viewer's sink opened once the stop's close requests are under way
// (here: after the last of them) would never be asked to close: it is
// refused, and nothing it took outlives the refusal.
TEST_F(CServerHttpTest, ASinkOpenedAfterTheStopsCloseRequestsIsRefused)
{
    StartServer();
    StopServer();
    IHttpFrontEndHost* host = ServerHttpHost(m_server);
    ASSERT_NE(nullptr, host);
    SServerStreamInfo* record = host->OpenSink(2000001, 2000001, "127.0.0.1", -10000, "live/cam/index.m3u8", 7);
    EXPECT_EQ(nullptr, record);
    if (record != nullptr)
        record->Release();
    for (int i = 0; i < CServer::kStorageCount; i++)
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
}

}  // namespace

// The server operations behind the consent exports that need no client: the
// UDP input port pairs and the protocol restriction check.
#include "Engine/API/CSettings.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/ServerFixture.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

class CServerClientsTest : public CServerFixture {};

// The range 9000 to 9007 holds four pairs based at 9000, 9002, 9004 and 9006; each allocation
// returns the lowest free base, and 0 once none is free.
TEST_F(CServerClientsTest, UdpPortPairsAreHandedOutFromTheLowestFreePair)
{
    ASSERT_EQ(0, InitServer("udpInputRange: 9000 9007\n"));
    EXPECT_EQ(9000, m_server->AllocUdpPortPair());
    EXPECT_EQ(9002, m_server->AllocUdpPortPair());
    // Freeing 9000 makes it the lowest free pair again, so it is handed out before 9004.
    m_server->ReleaseUdpPortPair(9000);
    EXPECT_EQ(9000, m_server->AllocUdpPortPair());
    EXPECT_EQ(9004, m_server->AllocUdpPortPair());
    EXPECT_EQ(9006, m_server->AllocUdpPortPair());
    // The range is used up; a port outside it is not taken back.
    EXPECT_EQ(0, m_server->AllocUdpPortPair());
    // 8998 lies below the range: the release changes nothing and the range stays full.
    m_server->ReleaseUdpPortPair(8998);
    EXPECT_EQ(0, m_server->AllocUdpPortPair());
    // A pair freed in the middle of the range is handed out again.
    m_server->ReleaseUdpPortPair(9004);
    EXPECT_EQ(9004, m_server->AllocUdpPortPair());
}

TEST_F(CServerClientsTest, ProtocolRestrictions)
{
    ASSERT_EQ(0, InitServer(""));
    CSettings* settings = m_server->GetConfig();
    // All bits set allows every protocol in the mask.
    const int32_t all = -1;
    const int32_t rtmp = PROTOCOL_RTMP;
    const int32_t rtspUdp = PROTOCOL_RTSP_OVER_UDP;
    // allowed and secureOnly are written into the config before each check; passes is the expected
    // result and logged whether the refusal line must appear in the access log. Not every refusal
    // is logged: a V4L2 source outside the allowed mask leaves no line, while a non-secure one
    // refused by secureOnly does.
    struct Case {
        int32_t allowed;
        int32_t secureOnly;
        uint32_t container;
        bool secure;
        int32_t transport;
        bool passes;
        bool logged;
    } cases[] = {
        {all, all, CONTAINER_RTSP_SERVER, false, 0, true, false},
        {all, all, CONTAINER_UNKNOWN, false, 0, true, false},
        {rtmp, all, CONTAINER_RTMP_SERVER, false, 0, true, false},
        {rtmp, all, CONTAINER_RTSP_SERVER, false, 0, false, true},
        {rtmp, all, CONTAINER_V4L2_SOURCE, false, 0, false, false},
        {0, rtmp, CONTAINER_RTMP_SERVER, true, 0, true, false},
        {0, rtmp, CONTAINER_RTMP_SERVER, false, 0, false, true},
        {all, rtmp, CONTAINER_RTMP_SERVER, false, 0, false, true},
        {all, rtmp, CONTAINER_V4L2_SOURCE, false, 0, false, true},
        {all, rtmp, CONTAINER_V4L2_SOURCE, true, 0, false, false},
        {rtspUdp, all, CONTAINER_RTP_SINK, false, PROTOCOL_RTSP_OVER_UDP, true, false},
        {rtspUdp, all, CONTAINER_RTSP_SERVER, false, PROTOCOL_RTSP_INTERLEAVED, false, true},
    };
    // Each case checks a descriptor of its own, so its log line is told apart.
    int64_t fd = 100;
    for (const Case& c : cases) {
        settings->allowedProtocols = c.allowed;
        settings->secureConnectionProtocols = c.secureOnly;
        EXPECT_EQ(c.passes, m_server->CheckProtocolRestrictions(c.container, c.secure, c.transport, fd++))
            << c.allowed << " " << c.secureOnly << " " << c.container;
    }
    // Flushed first, so every line written by the checks is in the file read next.
    g_accessLog->Flush();
    std::string access = ReadLog("access.log");
    // Restarted at 100 so each case's line names the descriptor its check was given.
    fd = 100;
    for (const Case& c : cases) {
        std::string line = "Stream fd:" + std::to_string(fd++) + " (container type " + std::to_string(c.container) +
                           ") failed to pass protocol restriction check";
        // Presence is compared both ways, so a passing case that logs a refusal also fails.
        EXPECT_EQ(c.logged, access.find(line) != std::string::npos) << line;
    }
}

}  // namespace

// The server's rule lookups: the viewer rule of a stream by score, and the
// maximum and minimum buffering lengths by container, scenario and place.
#include <string>
#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/Server/ServerFixture.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

class CServerRulesTest : public CServerFixture {};

TEST_F(CServerRulesTest, ViewerRuleByScore)
{
    ASSERT_EQ(0, InitServer("sourceViewersConfig: AnyApplication cam1 1\n"
                            "sourceViewersConfig: live AnyStream 2\n"
                            "sourceViewersConfig: AnyApplication AnyStream 3\n"
                            "sourceViewersConfig: live cam2 4\n"
                            "sourceViewersConfig: other cam2 5\n"));
    struct {
        const char* application;
        const char* stream;
        int32_t maxViewers;  // of the winner
    } cases[] = {
        {"live", "cam1", 1},   // stream named (2) over application named (1)
        {"live", "cam9", 2},   // application named (1) over both any (0)
        {"vod", "cam9", 3},    // only the wildcard applies
        {"live", "cam2", 4},   // both named (3)
        {"other", "cam2", 5},  // a named application that differs does not apply
        {"x", "cam2", 3},
    };
    for (const auto& c : cases) {
        const SSourceViewersRule* rule = m_server->FindSourceViewersConfig(c.application, c.stream);
        ASSERT_NE(nullptr, rule) << c.application << "/" << c.stream;
        EXPECT_EQ(c.maxViewers, rule->maxViewers) << c.application << "/" << c.stream;
    }
}

TEST_F(CServerRulesTest, NoViewerRuleAppliesGivesNull)
{
    ASSERT_EQ(0, InitServer("sourceViewersConfig: live cam1 1\n"));
    EXPECT_EQ(nullptr, m_server->FindSourceViewersConfig("live", "cam2"));
    EXPECT_EQ(nullptr, m_server->FindSourceViewersConfig("vod", "cam1"));
}

TEST_F(CServerRulesTest, MaxBufferingLength)
{
    struct {
        const char* config;
        uint32_t containerId;
        int32_t flowControlled;
        uint32_t place;
        int32_t expected;
    } cases[] = {
        {"", CONTAINER_RTMP_SERVER, 0, BUFFERING_PLACE_SINK_INPUT, 5000},
        // RTMP 2000 and RTMP LIVE 3000: a live sink gets 3000, a playback 2000.
        {"maxBufferingLengthMs: 2000 RTMP\nmaxBufferingLengthMs: 3000 RTMP LIVE\n", CONTAINER_RTMP_SERVER, 0,
         BUFFERING_PLACE_SINK_INPUT, 3000},
        {"maxBufferingLengthMs: 2000 RTMP\nmaxBufferingLengthMs: 3000 RTMP LIVE\n", CONTAINER_RTMP_SERVER, 1,
         BUFFERING_PLACE_SINK_INPUT, 2000},
        // The place counts most; a place that differs does not apply.
        {"maxBufferingLengthMs: 2000 RTMP LIVE\nmaxBufferingLengthMs: 700 SINK_INPUT\n", CONTAINER_RTMP_SERVER, 0,
         BUFFERING_PLACE_SINK_INPUT, 700},
        {"maxBufferingLengthMs: 700 MUXER_INPUT\n", CONTAINER_RTMP_SERVER, 0, BUFFERING_PLACE_SINK_INPUT, 5000},
        // A protocol mask that shares no bit does not apply; RTSP kinds ask for 34.
        {"maxBufferingLengthMs: 900 DASH\n", CONTAINER_RTMP_SERVER, 0, BUFFERING_PLACE_SINK_INPUT, 5000},
        {"maxBufferingLengthMs: 900 RTSP\n", CONTAINER_RTP_SINK, 0, BUFFERING_PLACE_MUXER_INPUT, 900},
        // Equal scores: the first entry.
        {"maxBufferingLengthMs: 800 RTMP\nmaxBufferingLengthMs: 600 RTMP\n", CONTAINER_RTMP_CLIENT, 0,
         BUFFERING_PLACE_SINK_INPUT, 800},
        // A packet-reader input ignores its container: an entry without a
        // protocol gets the protocol credit, one with a protocol never matches.
        {"maxBufferingLengthMs: 400 RTMP PACKET_READER_INPUT\nmaxBufferingLengthMs: 300 LIVE\n",
         CONTAINER_RTMP_SERVER, 0, BUFFERING_PLACE_PACKET_READER_INPUT, 300},
        {"maxBufferingLengthMs: 400 RTMP\n", CONTAINER_MP4_SOURCE, 0, BUFFERING_PLACE_PACKET_READER_INPUT, 5000},
        // A container without a protocol bit: the global maximum.
        {"maxBufferingLengthMs: 300\n", CONTAINER_MP4_SINK, 0, BUFFERING_PLACE_SINK_INPUT, 5000},
        // Transcoder input of a playback asks for no protocol.
        {"maxBufferingLengthMs: 1200 TRANSCODER_INPUT\nmaxBufferingLengthMs: 1300 RTMP TRANSCODER_INPUT\n",
         CONTAINER_RTMP_SERVER, 1, BUFFERING_PLACE_TRANSCODER_INPUT, 1200},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, InitServer(c.config)) << c.config;
        EXPECT_EQ(c.expected, m_server->GetMaxBufferingLengthMs(c.containerId, c.flowControlled, c.place))
            << c.config << " container " << c.containerId << " place " << c.place;
    }
}

TEST_F(CServerRulesTest, MinBufferingLength)
{
    struct {
        const char* config;
        uint32_t containerId;
        uint32_t place;
        int32_t expected;
    } cases[] = {
        {"", CONTAINER_RTMP_SERVER, PREBUFFERING_PLACE_SOURCE_OUTPUT, 0},
        // With a protocol: place named +2, protocol named +1.
        {"minBufferingLengthMs: 100\nminBufferingLengthMs: 200 RTMP\nminBufferingLengthMs: 300 SOURCE_OUTPUT\n",
         CONTAINER_RTMP_SERVER, PREBUFFERING_PLACE_SOURCE_OUTPUT, 300},
        {"minBufferingLengthMs: 100\nminBufferingLengthMs: 200 RTMP\n", CONTAINER_RTMP_SERVER,
         PREBUFFERING_PLACE_SOURCE_OUTPUT, 200},
        {"minBufferingLengthMs: 200 DASH\n", CONTAINER_RTMP_SERVER, PREBUFFERING_PLACE_SOURCE_OUTPUT, 0},
        // A container without a protocol bit: the global minimum, except id 0
        // at the source output, which asks for no protocol.
        {"minBufferingLengthMs: 100\n", CONTAINER_V4L2_SOURCE, PREBUFFERING_PLACE_SOURCE_OUTPUT, 0},
        // No protocol at the source output: an entry naming the place wins.
        {"minBufferingLengthMs: 900\nminBufferingLengthMs: 150 RTMP SOURCE_OUTPUT\nminBufferingLengthMs: 250 "
         "SOURCE_OUTPUT\n",
         CONTAINER_UNKNOWN, PREBUFFERING_PLACE_SOURCE_OUTPUT, 150},
        // ... else the longest for any place.
        {"minBufferingLengthMs: 400\nminBufferingLengthMs: 900 RTMP\nminBufferingLengthMs: 100 MUXER_OUTPUT\n",
         CONTAINER_UNKNOWN, PREBUFFERING_PLACE_SOURCE_OUTPUT, 900},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, InitServer(c.config)) << c.config;
        EXPECT_EQ(c.expected, m_server->GetMinBufferingMs(c.containerId, c.place))
            << c.config << " container " << c.containerId << " place " << c.place;
    }
}

TEST(CServerProtocolFlag, ByContainerAndTransport)
{
    struct {
        uint32_t containerId;
        int32_t transport;
        int32_t flag;
    } cases[] = {
        {CONTAINER_RTMP_SERVER, 0, 1}, {CONTAINER_RTMP_CLIENT, 0, 1},  {CONTAINER_MJPEG_SINK, 0, 16},
        {CONTAINER_HLS_SINK_VOD, 0, 8}, {CONTAINER_DASH_SINK_LIVE, 0, 4}, {CONTAINER_RTP_SINK, 0, 34},
        {CONTAINER_RTSP_SERVER, 2, 2},  {CONTAINER_RTSP_CLIENT, 32, 32}, {CONTAINER_MP4_SINK, 0, -1},
        {CONTAINER_V4L2_SOURCE, 0, -1}, {14, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.flag, CServer::GetProtocolFlag(c.containerId, c.transport)) << c.containerId;
}

}  // namespace

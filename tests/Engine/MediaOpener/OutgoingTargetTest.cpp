// What an outgoing connection makes of its target URL: the container that
// speaks to it, the port when the URL names none, and the base URL that the
// push reports.
#include <gtest/gtest.h>

#include <string>

#include "Engine/API/CUrlApi.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaOpener/StreamNames.h"

namespace {

// The cases show that the protocol match is case-sensitive ("RTMP" gives the unknown container and
// port 0), and that plain rtsp maps to neither while rtsps and rtspt do.
TEST(OutgoingTargetTest, ProtocolGivesContainerAndDefaultPort)
{
    const struct {
        const char* url;
        uint32_t container;
        int32_t port;
    } cases[] = {
        {"rtmp://h/live/x", CONTAINER_RTMP_CLIENT, 1935}, {"rtmps://h/live/x", CONTAINER_RTMP_CLIENT, 1936},
        {"http://h/live/x", CONTAINER_UNKNOWN, 80},       {"https://h/live/x", CONTAINER_UNKNOWN, 443},
        {"file://h/a/b", CONTAINER_UNKNOWN, 0},           {"rtp://h:5000", CONTAINER_RTP_SINK, 0},
        {"rtsps://h/live/x", CONTAINER_RTSP_CLIENT, 8443}, {"rtspt://h/live/x", CONTAINER_RTSP_CLIENT, 8554},
        {"rtsp://h/live/x", CONTAINER_UNKNOWN, 0},        {"RTMP://h/live/x", CONTAINER_UNKNOWN, 0},
    };
    for (const auto& c : cases) {
        CUrlApi url(c.url);
        // Streaming c.url into the check adds the failing URL to its message.
        EXPECT_EQ(c.container, CMediaOpener::GetContainerIdForProtocol(url.Protocol)) << c.url;
        EXPECT_EQ(c.port, CMediaOpener::GetDefaultPortForProtocol(url.Protocol)) << c.url;
    }
}

// The cases show that a trailing slash does not count as a last part, that a query goes with the
// last part, and that a URL without a path, or an empty one, comes back unchanged.
TEST(OutgoingTargetTest, BaseUrlDropsTheLastPathPart)
{
    const struct {
        const char* url;
        const char* base;
    } cases[] = {
        {"rtmp://h:1935/live/cam", "rtmp://h:1935/live/"},
        {"rtmp://h/live/cam/", "rtmp://h/live/"},
        {"rtmp://h/live/inst/cam?a=1", "rtmp://h/live/inst/"},
        {"rtmp://h/live", "rtmp://h/"},
        {"rtp://127.0.0.1:5000", "rtp://127.0.0.1:5000"},
        {"rtmp://h/", "rtmp://h/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.url;
        // &text[0] gives writable characters. The result is read up to its first NUL, so the cut
        // is expected as a terminator written into the buffer, with the string's size unchanged.
        OpenerCutBaseUrl(&text[0]);
        EXPECT_EQ(c.base, std::string(text.c_str())) << c.url;
    }
}

}  // namespace

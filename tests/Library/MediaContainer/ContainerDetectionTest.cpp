/*
 * Drives DetectContainerTypeInBytes directly with raw request bytes, a flag for whether they came
 * in on the HTTP port, and an MP4 extension test. Each case checks the container id it picks, and
 * the case names record which protocol each id belongs to. Only HTTP-port requests can reach the
 * DASH and HLS ids, while MJPEG needs another port. RTMP is chosen from the first byte on any
 * port.
 */
#include "Library/MediaContainer/ContainerDetection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// Stands in for the server's test with the extensions "mp4,mov".
const char* FakeMp4Extension(const char* name)
{
    // Uses the last dot in the name.
    const char* dot = strrchr(name, '.');
    if (dot == nullptr)
        return nullptr;
    for (const char* ext : {"mp4", "mov"})
    {
        const size_t n = strlen(ext);
        // The n-byte match is followed by a boundary check, so ".mp4x" is not taken for mp4. dot[1
        // + n] is within the string, at worst its terminator, because strncmp matched n characters
        // first.
        if (strncmp(dot + 1, ext, n) == 0 && (dot[1 + n] == '\0' || dot[1 + n] == '/' || dot[1 + n] == '?'))
            return dot;
    }
    return nullptr;
}

// Completes a request with an HTTP/1.1 version and a Host header. The "no protocol version" row
// shows the version is required.
const char kRequestEnd[] = " HTTP/1.1\r\nHost: x\r\n\r\n";
} // namespace

TEST(ContainerDetectionTest, DecidesTheContainerFromTheFirstBytes)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool httpPort;
        uint32_t expected;
    };
    // Length matters: "GET" alone gives 0, and "OPTIONS" needs its trailing space to give 12. An
    // MJPEG path must end at "mjpeg" or a '?', and a playlist gets no VOD id. On the HTTP port an
    // RTSP OPTIONS request gives 0 while DESCRIBE gives 12.
    const Case cases[] = {
        // RTMP handshake version byte, whatever the port and length.
        {"rtmp one byte", std::string(1, '\x03'), false, 3},
        {"rtmp one byte http port", std::string(1, '\x03'), true, 3},
        {"rtmp handshake", std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00", 9), true, 3},
        {"other first byte", std::string(1, '\x06'), false, 0},
        // HTTP ports: DASH live and VOD, HLS VOD.
        {"dash live manifest", std::string("GET /live/cam/manifest.mpd") + kRequestEnd, true, 9},
        {"dash vod manifest", std::string("GET /vod/clip.mp4/manifest.mpd") + kRequestEnd, true, 10},
        {"dash vod manifest upper case", std::string("GET /vod/clip.mp4/manifest.MPD") + kRequestEnd, true, 10},
        {"dash vod other extension", std::string("GET /vod/clip.mov/manifest.mpd") + kRequestEnd, true, 10},
        {"dash vod unknown extension", std::string("GET /vod/clip.avi/manifest.mpd") + kRequestEnd, true, 9},
        {"manifest at the root", std::string("GET /manifest.mpd") + kRequestEnd, true, 9},
        {"other mpd", std::string("GET /x/stream.mpd") + kRequestEnd, true, 9},
        {"dash vod segment", std::string("GET /a/b_dv.mp4") + kRequestEnd, true, 10},
        {"hls vod segment", std::string("GET /a/1_hv.ts") + kRequestEnd, true, 8},
        {"hls playlist", std::string("GET /a/playlist.m3u8") + kRequestEnd, true, 0},
        {"no protocol version", "GET /live/cam/manifest.mpd\r\n\r\n", true, 0},
        {"options on http port", "OPTIONS rtsp://h/a/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 0},
        {"options http request", std::string("OPTIONS /x/manifest.mpd") + kRequestEnd, true, 9},
        {"describe on http port", "DESCRIBE rtsp://h/a/s RTSP/1.0\r\n\r\n", true, 12},
        {"three bytes on http port", "GET", true, 0},
        // Other ports: MJPEG and RTSP.
        {"mjpeg", std::string("GET /mjpeg") + kRequestEnd, false, 5},
        {"mjpeg with query", std::string("GET /cam/mjpeg?x=1") + kRequestEnd, false, 5},
        {"mjpeg upper case", std::string("GET /cam/MJPEG") + kRequestEnd, false, 5},
        {"mjpeg as a prefix only", std::string("GET /mjpegs") + kRequestEnd, false, 0},
        {"html page", std::string("GET /index.html") + kRequestEnd, false, 0},
        {"G then not E", "GXYZ /mjpeg HTTP/1.1", false, 0},
        {"dash request on other port", std::string("GET /live/cam/manifest.mpd") + kRequestEnd, false, 0},
        {"options", "OPTIONS rtsp://h/a/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, 12},
        {"describe", "DESCRIBE rtsp://h/a/s RTSP/1.0\r\n\r\n", false, 12},
        {"announce", "ANNOUNCE rtsp://h/a/s RTSP/1.0\r\n\r\n", false, 12},
        {"teardown", "TEARDOWN rtsp://h/a/s RTSP/1.0\r\n\r\n", false, 12},
        {"options seven bytes", "OPTIONS", false, 0},
        {"options eight bytes", "OPTIONS ", false, 12},
        {"setup is not an opening method", "SETUP rtsp://h/a/s RTSP/1.0\r\n\r\n", false, 0},
        {"play is not an opening method", "PLAY rtsp://h/a/s RTSP/1.0\r\n\r\n", false, 0},
        {"empty", "", false, 0},
        {"empty http port", "", true, 0},
    };
    for (const Case& c : cases)
    {
        // Names the failing row, since the expected id alone would not tell the rows apart.
        SCOPED_TRACE(c.name);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(c.expected, DetectContainerTypeInBytes(data, static_cast<uint32_t>(c.bytes.size()),
                                                         c.httpPort, FakeMp4Extension));
    }
}

TEST(ContainerDetectionTest, NullDataAndNoExtensionTest)
{
    // Null data with a non-zero length gives 0 on either port.
    EXPECT_EQ(0u, DetectContainerTypeInBytes(nullptr, 10, false, FakeMp4Extension));
    EXPECT_EQ(0u, DetectContainerTypeInBytes(nullptr, 10, true, FakeMp4Extension));
    // Without the server's extension test a VOD manifest is taken as live.
    const std::string request = std::string("GET /vod/clip.mp4/manifest.mpd") + kRequestEnd;
    EXPECT_EQ(9u, DetectContainerTypeInBytes(reinterpret_cast<const uint8_t*>(request.data()),
                                             static_cast<uint32_t>(request.size()), true, nullptr));
}

// End-to-end pushes of the daemon with the stand-in host in push mode
// (TAVO_HOST_PUSH): ffmpeg publishes live/cam; the host pushes it to
// live/cam2 on the same daemon and to an ffmpeg listening for a publisher;
// a push to a closed port gives up after its tries and a secure push to a
// silent peer times out each try; an RTSP player over UDP plays live/cam; a
// push to an "rtp" URL is decoded by ffmpeg from the description SdpWrite
// makes of the published file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTSP/Sdp.h"

namespace push_e2e {
namespace {

using namespace daemon_test;


// The AVC (avcC) and AAC (AudioSpecificConfig) sequence headers of an FLV file.
bool FlvSequenceHeaders(const std::string& flv, std::string& avcC, std::string& aacConfig)
{
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0)
        return false;
    auto byte = [&flv](size_t at) { return static_cast<uint8_t>(flv[at]); };
    for (size_t at = 13; at + 11 <= flv.size() && (avcC.empty() || aacConfig.empty());) {
        const uint8_t type = byte(at);
        const size_t size = static_cast<size_t>(byte(at + 1)) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const size_t data = at + 11;
        if (data + size > flv.size())
            break;
        if (type == 9 && size > 5 && (byte(data) & 0x0F) == 7 && byte(data + 1) == 0 && avcC.empty())
            avcC = flv.substr(data + 5, size - 5);
        else if (type == 8 && size > 2 && (byte(data) >> 4) == 10 && byte(data + 1) == 0 && aacConfig.empty())
            aacConfig = flv.substr(data + 2, size - 2);
        at = data + size + 4;
    }
    return !avcC.empty() && aacConfig.size() >= 2;
}

// The description of the file's two tracks that players read: SdpWrite's text
// with the video on port, the audio on port + 2 and the loopback address.
std::string RtpDescription(const std::string& avcC, const std::string& aacConfig, int port)
{
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.extradata = reinterpret_cast<uint8_t*>(const_cast<char*>(avcC.data()));
    video.extradataSize = static_cast<uint32_t>(avcC.size());
    info->AddStream(video, true);
    SContentAudioStream audio;
    memset(&audio, 0, sizeof(audio));
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.extradata = reinterpret_cast<uint8_t*>(const_cast<char*>(aacConfig.data()));
    audio.extradataSize = static_cast<uint32_t>(aacConfig.size());
    const uint8_t first = static_cast<uint8_t>(aacConfig[0]), second = static_cast<uint8_t>(aacConfig[1]);
    const uint32_t rateIndex = (first & 0x07) << 1 | second >> 7;
    audio.sampleRate = rateIndex < 13 ? kRates[rateIndex] : 0;
    audio.channels = (second >> 3) & 0x0F;
    audio.sampleSize = 16;
    info->AddStream(audio, true);
    CBuffer out;
    const bool made = SdpWrite(out, info, "127.0.0.1", 4321, false, "");
    info->Release();
    std::string text = made ? std::string(reinterpret_cast<const char*>(out.m_cursor), out.m_size) : "";
    out.Release();
    auto replace = [&text](const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("m=video 0 ", "m=video " + std::to_string(port) + " ");
    replace("m=audio 0 ", "m=audio " + std::to_string(port + 2) + " ");
    replace("c=IN IP4 0.0.0.0", "c=IN IP4 127.0.0.1");
    return text;
}

// Frames of one stream in ffmpeg's framecrc output.
size_t FrameCount(const std::string& framecrc, int stream)
{
    size_t count = 0;
    std::istringstream lines(framecrc);
    const std::string prefix = std::to_string(stream) + ",";
    for (std::string line; std::getline(lines, line);)
        count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return count;
}

class PushTest : public CDaemonFixture {
protected:
    PushTest() : CDaemonFixture("tavo_push") {}

    void SetUp() override
    {
        CDaemonFixture::SetUp();
        m_base = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    }

    void TearDown() override
    {
        if (HasFailure() && !m_dir.empty())
            std::cerr << "host log:\n" << HostLog() << "\n";
        CDaemonFixture::TearDown();
    }

    // Starts the daemon with the host pushing live/cam to each target.
    void StartPushing(const std::vector<std::string>& targets, const std::string& extra = "")
    {
        WriteConfig("inactiveTimeoutMs: 600000\n" + extra);
        std::string push;
        for (const std::string& target : targets)
            push += (push.empty() ? "" : " ") + std::string("live/cam=") + target;
        setenv("TAVO_HOST_PUSH", push.c_str(), 1);
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        StartDaemon();
    }

    // A publisher of live/cam that runs until the test ends.
    pid_t Publish() { return SpawnPublisher(m_base + "cam"); }

    std::string HostLog() { return ReadText(m_dir + "/host.log"); }

    // Waits (up to a generous limit) until the host log holds text.
    bool HostLogHas(const std::string& text) { return FileHas("host.log", text, 60000); }

    // Waits until a line of the host log begins with prefix and holds text.
    bool HostLogHasLine(const std::string& prefix, const std::string& text)
    {
        return WaitUntil(60000, [&] {
            std::istringstream lines(HostLog());
            for (std::string line; std::getline(lines, line);)
                if (line.compare(0, prefix.size(), prefix) == 0 && line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

    std::string Probe(const std::string& options, const std::string& url)
    {
        return Shell("timeout 120 ffprobe -v error " + options + " -show_entries stream=codec_name -of csv=p=0 '" +
                     url + "' 2>&1");
    }

    std::string m_base;
};

TEST_F(PushTest, PublishedStreamIsPushedHereAndToAnotherServer)
{
    const int receiverPort = TestFreePort(SOCK_STREAM);
    const std::string receiver = "rtmp://127.0.0.1:" + std::to_string(receiverPort) + "/x/y";
    const pid_t listener =
        SpawnShell("exec ffmpeg -hide_banner -nostdin -y -listen 1 -i " + receiver + " -t 3 -c copy out.flv",
                   "receiver.out");
    ASSERT_NO_FATAL_FAILURE(StartPushing({m_base + "cam2", receiver}));
    Publish();
    ASSERT_TRUE(HostLogHas("pushStreamByName app:live stream:cam url:" + m_base + "cam2 -> 0"));
    EXPECT_TRUE(HostLogHas("onPushDone fd:"));
    // The push's stream is published here before it is probed.
    EXPECT_TRUE(HostLogHasLine("onPublish fd:", " app:live stream:cam2")) << HostLog();
    EXPECT_TRUE(HostLogHas("outgoing:1"));
    EXPECT_EQ("h264\naac\n", Probe("", m_base + "cam2"));
    // The receiver ends after 3 s of what it was sent.
    ASSERT_TRUE(Ended(listener, 60000)) << ReadText(m_dir + "/receiver.out");
    EXPECT_EQ("h264\naac\n", Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 out.flv 2>&1"))
        << ReadText(m_dir + "/receiver.out");
    StopDaemon();
    EXPECT_TRUE(HostLogHas("onStreamClose fd:"));
    ExpectCleanReport();
}

TEST_F(PushTest, RtspPlayerOverUdp)
{
    ASSERT_NO_FATAL_FAILURE(StartPushing({}));
    Publish();
    ASSERT_TRUE(HostLogHas("onPublish fd:"));
    EXPECT_EQ("h264\naac\n",
              Probe("-rtsp_transport udp", "rtsp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam"));
    StopDaemon();
    ExpectCleanReport();
}

TEST_F(PushTest, PushesThatCannotConnectGiveUp)
{
    const int closed = TestFreePort(SOCK_STREAM);
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(silent, 4));
    ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length));
    const int silentPort = ntohs(address.sin_port);
    ASSERT_NO_FATAL_FAILURE(StartPushing({"rtmp://127.0.0.1:" + std::to_string(closed) + "/live/x",
                 "rtmps://127.0.0.1:" + std::to_string(silentPort) + "/live/x"},
                                         "connectTriesMaxNumber: 3\nconnectTryMaxLengthMs: 200\n"));
    Publish();
    ASSERT_TRUE(HostLogHas("onError fd:0 Connect failed: failed to connect to specified address"));
    EXPECT_TRUE(WaitUntil(60000, [this] { return CountOf(HostLog(), "onError fd:0 ") >= 2; })) << HostLog();
    StopDaemon();
    close(silent);
    ExpectCleanReport();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    for (const char* line : {"Connect failed (try 1): ", "Connect failed (try 2): ", "Connect failed (try 3): ",
                             "connect try timedout, appName: live, streamName: cam"})
        EXPECT_NE(std::string::npos, errors.find(line)) << line;
    EXPECT_EQ(std::string::npos, errors.find("Connect failed (try 4)"));
    // From the closed port's error on: it and the silent peer's.
    const std::string host = HostLog();
    const size_t first = host.find("onError fd:0 Connect failed: failed to connect to specified address");
    ASSERT_NE(std::string::npos, first) << host;
    EXPECT_EQ(2u, CountOf(host.substr(first), "onError fd:0 Connect failed")) << host;
}

// ffmpeg publishes a file made here and the host pushes it to an "rtp" URL.
// The first push meets no player (its video port is closed) and goes on; a
// player that listens when the file is published again decodes both tracks
// of the second push for 5 s, from its first key frame on, with the
// description SdpWrite makes of the file's sequence headers. The audio runs
// at 48 kHz stereo, which an FLV audio tag header cannot name.
TEST_F(PushTest, RtpPushDecodesFromTheWrittenDescription)
{
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                        "-i sine=frequency=440:sample_rate=48000 -t 30 -c:v libx264 -pix_fmt yuv420p -preset ultrafast "
                        "-g 25 -c:a aac -ac 2 -f flv in.flv 2>&1"));
    std::string avcC, aacConfig;
    ASSERT_TRUE(FlvSequenceHeaders(ReadText(m_dir + "/in.flv"), avcC, aacConfig));
    const int port = TestFreeUdpRange(4);  // video RTP and RTCP, audio RTP and RTCP
    ASSERT_GT(port, 0);
    const std::string description = RtpDescription(avcC, aacConfig, port);
    ASSERT_NE(std::string::npos, description.find("MPEG4-GENERIC/48000/2")) << description;
    std::ofstream(m_dir + "/stream.sdp") << description;

    // Only the audio port listens: the video goes to a closed port.
    const int audio = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port + 2));
    ASSERT_EQ(0, bind(audio, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    timeval wait{60, 0};  // for each datagram
    setsockopt(audio, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const std::string target = "rtp://127.0.0.1:" + std::to_string(port);
    ASSERT_NO_FATAL_FAILURE(StartPushing({target}));
    const std::string publish = "exec ffmpeg -hide_banner -nostdin -re -i in.flv -c copy ";
    SpawnShell(publish + "-t 3 -f flv " + m_base + "cam", "publisher1.out");
    ASSERT_TRUE(HostLogHas("pushStreamByName app:live stream:cam url:" + target + " -> 0"));
    EXPECT_TRUE(HostLogHas("onPushDone fd:"));
    int received = 0;
    char datagram[2048];
    while (received < 25 && recv(audio, datagram, sizeof(datagram), 0) > 0)
        received++;
    close(audio);
    ASSERT_EQ(25, received);
    // The publisher and its push end.
    auto closes = [this] { return CountOf(HostLog(), "onStreamClose fd:"); };
    WaitUntil(60000, [&] { return closes() >= 2; });
    ASSERT_EQ(2u, closes()) << HostLog();

    const pid_t player =
        SpawnShell("exec timeout 120 ffmpeg -hide_banner -v error -nostdin -protocol_whitelist file,udp,rtp "
                   "-i stream.sdp -map 0:v -map 0:a -t 5 -f framecrc - 2>player.err",
                   "player.out");
    WaitUntil(60000, [port] { return !TestUdpPortFree(port) && !TestUdpPortFree(port + 2); });
    ASSERT_FALSE(TestUdpPortFree(port) || TestUdpPortFree(port + 2)) << ReadText(m_dir + "/player.err");
    SpawnShell(publish + "-f flv " + m_base + "cam", "publisher2.out");
    int status = -1;
    ASSERT_TRUE(Ended(player, 180000, &status)) << ReadText(m_dir + "/player.err");
    EXPECT_EQ(0, status);
    EXPECT_EQ("", ReadText(m_dir + "/player.err")) << description;
    const std::string frames = ReadText(m_dir + "/player.out");
    // 5 s: 125 pictures at 25/s, 234 AAC frames at 48 kHz.
    EXPECT_GE(FrameCount(frames, 0), 115u) << frames.substr(0, 2000);
    EXPECT_GE(FrameCount(frames, 1), 220u) << frames.substr(0, 2000);
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace
}  // namespace push_e2e

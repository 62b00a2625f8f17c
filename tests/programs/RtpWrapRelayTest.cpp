// A relay across the RTP time stamp wrap: ffmpeg publishes a file made here
// to live/cam over RTMP; the stand-in host pushes live/cam over rtspt:// into
// the daemon itself as live/cam2 (one daemon runs per test: it is both ends
// of the relay, as its RTSP receiver is the one under test) through a proxy
// of the test
// (tests/scripts/rtp_wrap_proxy.py) that moves each track's RTP time stamps
// so that video wraps 12 s and audio 16 s after the proxy's gate opens. The
// gate holds the push's packets back (live/cam2 is published, but gets no
// media) until an ffmpeg RTMP player of live/cam2 is linked to it, however
// long the player takes to start: the player gets the stream from its first
// picture, before the wraps, and plays on after them, as the media it gets
// shows (the proxy names the AAC frame at which the audio wrapped). It gets
// every packet with rising times, pictures in every second of media, and
// each track's packets at a constant offset from the same packets in the
// published file: the two tracks stay in step.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"

namespace {

using namespace daemon_test;

const char kProxy[] = TAVO_SOURCE_DIR "/tests/scripts/rtp_wrap_proxy.py";
// The media after the gate at which each track's RTP time stamps wrap.
constexpr int kVideoWrapMs = 12000;
constexpr int kAudioWrapMs = 16000;
// How far apart in media the first video and audio packets through the gate
// may be: the push sends its tracks in time order.
constexpr int64_t kTrackSkewMs = 2000;

// A packet of a framecrc listing: stream, decode time in ms, data checksum.
struct SPacket {
    int stream;
    int64_t dtsMs;
    std::string crc;
};

// Whether the host's log has a line of the callback for live/stream.
bool HostLogged(const std::string& log, const std::string& callback, const std::string& stream)
{
    const std::string head = callback + " fd:";
    const std::string tail = " app:live stream:" + stream;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, head.size(), head) == 0 && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// The packets of a framecrc listing, their times in ms by the listing's
// time bases ("#tb N: 1/1000").
std::vector<SPacket> FramecrcPackets(const std::string& listing)
{
    std::map<int, std::pair<int64_t, int64_t>> bases;
    std::vector<SPacket> packets;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        int stream = 0;
        long long num = 0, den = 0, dts = 0;
        if (sscanf(line.c_str(), "#tb %d: %lld/%lld", &stream, &num, &den) == 3 && den != 0) {
            bases[stream] = {num, den};
            continue;
        }
        const size_t crcAt = line.rfind(", 0x");
        if (line.empty() || line[0] == '#' || crcAt == std::string::npos ||
            sscanf(line.c_str(), "%d, %lld", &stream, &dts) != 2 || bases.count(stream) == 0)
            continue;
        const auto base = bases[stream];
        const int64_t scaled = static_cast<int64_t>(dts) * base.first * 1000;
        packets.push_back({stream, scaled / base.second, line.substr(crcAt + 2)});
    }
    return packets;
}

class RtpWrapRelayTest : public CDaemonFixture {
protected:
    RtpWrapRelayTest() : CDaemonFixture("tavo_rtpwrap") {}

    void SetUp() override
    {
        CDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_rtspPort = TestFreePort(SOCK_STREAM);
        ASSERT_GT(m_rtspPort, 0);
        ASSERT_NE(m_streamPort, m_rtspPort);
        ASSERT_NE(m_httpPort, m_rtspPort);
        m_extraPorts.push_back(m_rtspPort);
    }

    void TearDown() override
    {
        if (HasFailure() && !m_dir.empty())
            std::cerr << "proxy.log:\n" << ReadText(m_dir + "/proxy.log") << "host.log:\n"
                      << ReadText(m_dir + "/host.log") << "player.err:\n"
                      << ReadText(m_dir + "/player.err").substr(0, 4000) << "\n";
        CDaemonFixture::TearDown();
    }

    int m_rtspPort = 0;
};

TEST_F(RtpWrapRelayTest, RelayedStreamPlaysOnThroughItsRtpTimeStampWraps)
{
    // 70 s of pictures (25 a second) and a tone (AAC at 44.1 kHz).
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                        "-i sine -t 70 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 25 -c:a aac -f flv in.flv "
                        "2>&1"));
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -i in.flv -map 0:v -map 0:a -c copy -f framecrc "
                        "in.crc 2>&1"));
    const std::vector<SPacket> published = FramecrcPackets(ReadText(m_dir + "/in.crc"));

    SpawnShell(std::string("exec python3 ") + kProxy + " --port-file proxy.port --target " +
                   std::to_string(m_rtspPort) + " --wrap " + std::to_string(kVideoWrapMs / 1000) + " " +
                   std::to_string(kAudioWrapMs / 1000) + " --gate gate --log proxy.log",
               "proxy.out");
    ASSERT_TRUE(FileHas("proxy.port", "\n")) << ReadText(m_dir + "/proxy.out");
    std::string proxyPort = ReadText(m_dir + "/proxy.port");
    proxyPort.erase(proxyPort.find('\n'));
    setenv("TAVO_HOST_PUSH", ("live/cam=rtspt://127.0.0.1:" + proxyPort + "/live/cam2").c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    // The push's stream gets no media while the gate is closed: its source
    // is not ended for that.
    WriteConfig("inactiveTimeoutMs: 600000\nsourceInactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/";
    SpawnShell("exec ffmpeg -hide_banner -nostdin -re -i in.flv -c copy -f flv " + rtmp + "cam", "publisher.out");
    ASSERT_TRUE(WaitUntil(60000, [this] { return HostLogged(ReadText(m_dir + "/host.log"), "onPublish", "cam2"); }))
        << "live/cam2 published (onPublish in host.log)\n"
        << ReadText(m_dir + "/publisher.out");

    // 30 s of the relayed stream, copied to a listing (written as it comes)
    // and to the null muxer, which says when decode times do not rise.
    const std::string copy = "-map 0:v -map 0:a -c copy -t 30 ";
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const Clock::time_point playerStarted = Clock::now();
    const pid_t player = SpawnShell("exec ffmpeg -hide_banner -nostdin -nostats -i " + rtmp + "cam2 " + copy +
                                        "-flush_packets 1 -f framecrc play.crc " + copy + "-f null - 2>player.err",
                                    "player.out");
    ASSERT_TRUE(WaitUntil(120000, [this] { return HostLogged(ReadText(m_dir + "/host.log"), "onPlay", "cam2"); }))
        << "the player linked to live/cam2 (onPlay in host.log)";
    const long long linkMs = msSince(playerStarted);
    // The media goes through from now on, and the wraps follow the gate.
    const std::string gate = m_dir + "/gate";
    FILE* opened = fopen(gate.c_str(), "w");
    ASSERT_NE(nullptr, opened) << gate;
    fclose(opened);
    const Clock::time_point gateOpened = Clock::now();
    ASSERT_TRUE(FileHas("proxy.log", "track 0 clock 90000 shift")) << "video through the open gate";
    ASSERT_TRUE(FileHas("proxy.log", "track 1 clock 44100 shift")) << "audio through the open gate";

    ASSERT_TRUE(WaitUntil(120000, [&] {
        for (const SPacket& packet : FramecrcPackets(ReadText(m_dir + "/play.crc")))
            if (packet.stream == 0)
                return true;
        return false;
    })) << "a picture of the player";
    std::cout << "player linked " << linkMs << " ms after its start, its first picture " << msSince(gateOpened)
              << " ms after the gate opened" << std::endl;
    EXPECT_TRUE(FileHas("proxy.log", "track 0 wrapped")) << "the video wrap";
    EXPECT_TRUE(FileHas("proxy.log", "track 1 wrapped AU ")) << "the audio wrap";
    int status = -1;
    ASSERT_TRUE(Ended(player, 120000, &status)) << "the player's end";
    EXPECT_EQ(0, status);
    const std::string errors = ReadText(m_dir + "/player.err");
    for (const char* complaint : {"non monotonically", "Non-monotonic"}) {
        const size_t at = errors.find(complaint);
        EXPECT_EQ(std::string::npos, at) << errors.substr(at == std::string::npos ? 0 : at, 200);
    }

    const std::vector<SPacket> played = FramecrcPackets(ReadText(m_dir + "/play.crc"));
    // Each track: rising times, each packet found in the published file (in
    // order) at one offset, the same before the wraps as after them; the
    // pictures leave no second out.
    int64_t offsets[2][2] = {{0, 0}, {0, 0}};  // [track][first, last]
    for (int stream = 0; stream < 2; stream++) {
        SCOPED_TRACE(stream == 0 ? "video" : "audio");
        std::vector<const SPacket*> track;
        for (const SPacket& packet : played)
            if (packet.stream == stream)
                track.push_back(&packet);
        ASSERT_GE(track.size(), stream == 0 ? 700u : 1200u) << "30 s of packets";
        size_t at = 0;
        size_t found = 0;
        int64_t low = INT64_MAX, high = INT64_MIN;
        for (size_t i = 0; i < track.size(); i++) {
            if (i > 0) {
                EXPECT_GT(track[i]->dtsMs, track[i - 1]->dtsMs) << "packet " << i;
                if (stream == 0) {
                    EXPECT_LT(track[i]->dtsMs - track[i - 1]->dtsMs, 1000) << "no picture for a second at " << i;
                }
            }
            size_t match = at;
            while (match < published.size() &&
                   (published[match].stream != stream || published[match].crc != track[i]->crc))
                match++;
            if (match == published.size())
                continue;
            at = match + 1;
            found++;
            const int64_t offset = track[i]->dtsMs - published[match].dtsMs;
            if (found == 1)
                offsets[stream][0] = offset;
            offsets[stream][1] = offset;
            low = std::min(low, offset);
            high = std::max(high, offset);
        }
        std::cout << (stream == 0 ? "video: " : "audio: ") << track.size() << " packets from " << track.front()->dtsMs
                  << " to " << track.back()->dtsMs << " ms, " << found << " found in the published file at offsets "
                  << low << " to " << high << " ms" << std::endl;
        EXPECT_GE(found, track.size() - 5) << "packets found in the published file";
        // Milliseconds through RTP ticks and back round each time once.
        EXPECT_LE(high - low, 2) << "offsets from " << low << " to " << high << " ms";
    }
    // The wraps came while it played: it got the AAC frame at which the audio
    // wrapped, with frames before and after it, and its first picture is
    // from before the video wrapped, kAudioWrapMs - kVideoWrapMs of media
    // before that frame (the tracks' first packets through the gate being
    // kTrackSkewMs apart at most).
    const std::string log = ReadText(m_dir + "/proxy.log");
    const size_t named = log.find("track 1 wrapped AU ");
    const std::string wrapFrame = named == std::string::npos ? "" : log.substr(named + 19, 10);
    const auto audioAt = std::find_if(played.begin(), played.end(),
                                      [&](const SPacket& p) { return p.stream == 1 && p.crc == wrapFrame; });
    const auto publishedAt = std::find_if(published.begin(), published.end(),
                                          [&](const SPacket& p) { return p.stream == 1 && p.crc == wrapFrame; });
    ASSERT_TRUE(audioAt != played.end() && publishedAt != published.end())
        << "the AAC frame at the audio's wrap, " << wrapFrame << ", among the player's and the published packets\n"
        << log;
    const auto audioBefore = std::find_if(played.begin(), audioAt, [](const SPacket& p) { return p.stream == 1; });
    const auto audioAfter = std::find_if(audioAt + 1, played.end(), [](const SPacket& p) { return p.stream == 1; });
    EXPECT_TRUE(audioBefore != audioAt && audioAfter != played.end()) << "the player's audio around the wrap";
    const auto firstPicture =
        std::find_if(played.begin(), played.end(), [](const SPacket& p) { return p.stream == 0; });
    const int64_t firstPictureMs = firstPicture->dtsMs - offsets[0][0];  // in the published file
    EXPECT_LT(firstPictureMs, publishedAt->dtsMs - (kAudioWrapMs - kVideoWrapMs) - kTrackSkewMs)
        << "the player's first picture, against the published file's audio frame of the wrap at "
        << publishedAt->dtsMs << " ms";
    std::cout << "the audio wrapped at the published file's " << publishedAt->dtsMs
              << " ms, the player's first picture is its " << firstPictureMs << " ms" << std::endl;
    // Audio and video keep their offset (less than an AAC frame apart).
    const int64_t before = offsets[0][0] - offsets[1][0];
    const int64_t after = offsets[0][1] - offsets[1][1];
    EXPECT_LT(std::llabs(after - before), 23) << "video - audio offset " << before << " ms before, " << after
                                              << " ms after the wraps";
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace

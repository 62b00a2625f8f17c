// An RTSP publisher's last picture reaches its players, also one that lags.
// The publisher of tests/scripts (rtsp_announce_publisher.py) announces
// live/cam with the daemon's own exchange and sends a clip of 40 pictures of
// 1280x720 (noise over ffmpeg's test picture, every one a key frame of about
// 1.1 MB) at 5 a second as interleaved RTP, and hangs up right after the
// last packet of the last picture. ffmpeg plays it over RTSP and over RTMP;
// two more RTMP players (ffmpeg and GStreamer) write into pipes that nothing
// reads until the publisher has gone, so that they are seconds behind when
// their sinks have written the last picture and still read (and
// acknowledge) megabytes from the daemon's sockets after that. The daemon's sink queues hold the whole clip
// (maxBufferingLengthMs), so no picture is dropped for the lag. Each player's
// pictures, told apart by their decoded pixels, are the clip's, in turn, up
// to its very last.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace {

using namespace daemon_test;

constexpr int kPictures = 40;

struct SPlayerRow {
    const char* name;
    // The player's shell command line; $URL is the stream's address.
    const char* line;
    const char* file;
};

const SPlayerRow kPlayers[] = {
    {"rtmp", "exec ffmpeg -hide_banner -nostdin -v error -y -i rtmp://$URL -c copy rtmp.flv", "rtmp.flv"},
    {"rtsp", "exec ffmpeg -hide_banner -nostdin -v error -y -rtsp_transport tcp -i rtsp://$URL -c copy rtsp.mkv",
     "rtsp.mkv"},
    // Two players held by the FIFO "hold" until the test writes to it:
    // ffmpeg, and GStreamer's RTMP client, which acknowledges more often.
    {"rtmp behind",
     "ffmpeg -hide_banner -nostdin -v error -i rtmp://$URL -c copy -f flv - | { read go < hold; exec cat > held.flv; }",
     "held.flv"},
    {"rtmp behind, GStreamer",
     "gst-launch-1.0 -q rtmpsrc location=rtmp://$URL ! fdsink fd=1 | { read go < hold; exec cat > gst.flv; }",
     "gst.flv"},
};

class PlayerLastPictureTest : public CDaemonFixture {
protected:
    PlayerLastPictureTest() : CDaemonFixture("tavo_lastpic") {}

    std::vector<std::string> Pictures(const std::string& file)
    {
        return FrameHashes(Shell("ffmpeg -nostdin -v error -i " + file + " -map 0:v -f framemd5 - 2>/dev/null"));
    }
};

TEST_F(PlayerLastPictureTest, EveryPlayerGetsTheLastPicture)
{
    WriteConfig("maxBufferingLengthMs: 30000\ninactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=5 -f lavfi "
                        "-i nullsrc=size=1280x720:rate=5 -filter_complex "
                        "\"[1]geq=lum='random(1)*255':cb=128:cr=128[n];[0][n]blend=all_mode=addition[v]\" -map "
                        "\"[v]\" -frames:v " + std::to_string(kPictures) +
                        " -c:v libx264 -preset ultrafast -qp 8 -g 1 -x264-params aud=1 -pix_fmt yuv420p "
                        "-bsf:v h264_mp4toannexb clip.h264 2>&1 && mkfifo hold 2>&1"));
    const std::vector<std::string> clip = Pictures("clip.h264");
    ASSERT_EQ(static_cast<size_t>(kPictures), clip.size());

    const std::string url = "127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    const pid_t publisher = SpawnShell("exec python3 " + std::string(TAVO_SOURCE_DIR) +
                                           "/tests/scripts/rtsp_announce_publisher.py --gate gate rtsp://" + url +
                                           " clip.h264",
                                       "publisher.out");
    ASSERT_TRUE(FileHas("publisher.out", "published\n", 120000)) << ReadText(m_dir + "/publisher.out");

    std::vector<pid_t> players;
    for (const SPlayerRow& row : kPlayers) {
        std::string line = row.line;
        line.replace(line.find("$URL"), 4, url);
        players.push_back(SpawnShell(line, std::string(row.file) + ".out"));
    }
    // Every player is linked before the first picture: each gets the clip
    // from its start (a late one would begin at a later key frame).
    EXPECT_TRUE(WaitUntil(120000, [&] {
        return CountOf(ReadText(m_dir + "/logs/access.log"), "Accepted sink") >= std::size(kPlayers);
    })) << "the players' \"Accepted sink\" lines in access.log";
    ASSERT_EQ("", Shell("touch gate 2>&1"));

    const SRun published = Wait(publisher, "publisher.out", 120000);
    EXPECT_EQ(0, published.status) << published.out;
    EXPECT_NE(std::string::npos, published.out.find("sent " + std::to_string(kPictures) + "\n")) << published.out;
    // The held player reads on only now, the publisher long gone.
    ASSERT_EQ("", Shell("timeout 120 sh -c 'echo go > hold' 2>&1"));

    for (size_t i = 0; i < std::size(kPlayers); i++) {
        const SPlayerRow& row = kPlayers[i];
        SCOPED_TRACE(row.name);
        const SRun played = Wait(players[i], std::string(row.file) + ".out", 120000);
        EXPECT_EQ(0, played.status) << played.out;
        const std::vector<std::string> got = Pictures(row.file);
        // The clip's pictures in turn, from the first the player got (the
        // first unless it was linked late) to the last.
        ASSERT_GE(got.size(), static_cast<size_t>(kPictures / 2)) << row.file;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), clip.end() - static_cast<std::ptrdiff_t>(got.size())))
            << row.file << ": " << got.size() << " pictures, the last "
            << (got.back() == clip.back() ? "the clip's last" : "not the clip's last");
    }

    StopDaemon();
    ExpectCleanReport();
}

}  // namespace

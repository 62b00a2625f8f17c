// VOD playback end to end with Debian's ffmpeg: an H.264 (B-frames, a key
// frame every 2 s) + AAC file under the VOD root is played over RTMP and
// RTSP over TCP; every picture arrives unchanged (framemd5), the player
// stays connected after the file's end, small burst marks pace the file,
// queued files follow in order, and names that leave the VOD root or do not
// exist are refused at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Http/DownloadFileServer.h"
#include "Engine/Linux/FileIO/TestPorts.h"

using namespace daemon_test;

namespace {

// The packet hashes of one stream of a framemd5 listing, in order (a
// packet's side data has a hash of its own behind).
std::vector<std::string> PacketHashes(const std::string& listing, int stream)
{
    std::vector<std::string> hashes;
    std::istringstream lines(listing);
    const std::string prefix = std::to_string(stream) + ",";
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // stream, dts, pts, duration, size, hash
        size_t at = 0;
        for (int comma = 0; comma < 5 && at != std::string::npos; ++comma)
            at = line.find(',', at + 1);
        if (at == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ', at + 1);
        hashes.push_back(line.substr(start, line.find(',', start) - start));
    }
    return hashes;
}

class VodPlaybackNativeOnlyTest : public CDaemonFixture {
protected:
    VodPlaybackNativeOnlyTest() : CDaemonFixture("tavo_vod") {}

    void MakeClip(const std::string& name, int seconds)
    {
        const std::string made = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                       "-i sine=frequency=440:sample_rate=44100 -t " +
                                       std::to_string(seconds) +
                                       " -c:v libx264 -g 50 -bf 2 -c:a aac VOD/" + name + " 2>&1");
        ASSERT_EQ("", made);
    }
};

}  // namespace

TEST_F(VodPlaybackNativeOnlyTest, RtmpPlayerGetsEveryPictureOfTheFile)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    pid_t daemon = OurDaemon();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4";
    // The player stays connected after the file's end: it stops when its
    // read has waited 3 s.
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + url +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    const std::vector<std::string> player = FrameHashes(ReadText(m_dir + "/played.md5"));
    ASSERT_EQ(100u, file.size());
    EXPECT_EQ(file.size(), player.size()) << played.out;
    EXPECT_TRUE(file == player) << played.out;
    EXPECT_TRUE(LogHas("access.log", "Opened file for read fd:"));

    // Names outside the VOD root and missing files are refused: the daemon
    // closes the connection (its inactivity limit is far off), which is all
    // that can end a probe without a read time-out of its own.
    for (const char* name : {"mp4:../secret.mp4", "mp4:missing.mp4"}) {
        SRun refused = RunShell("ffprobe -v error rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/" + name +
                                " 2>&1");
        EXPECT_GT(refused.status, 0) << name << " (-1: still playing at the bound): " << refused.out;
    }
    EXPECT_TRUE(LogHas("error.log", "VOD File path rejected: " + m_dir + "/VOD/../secret.mp4"));

    SRun stop = Run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    ExpectCleanReport();
}

TEST_F(VodPlaybackNativeOnlyTest, SmallBurstMarksMakeTheClipTakeItsDuration)
{
    WriteConfig("inactiveTimeoutMs: 600000\nvodBurstLowMs: 200\nvodBurstHighMs: 400\n");
    MakeClip("clip.mp4", 6);
    StartDaemon();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 2000000 -i " + url +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    EXPECT_EQ(150u, FrameHashes(ReadText(m_dir + "/played.md5")).size()) << played.out;
    // At most 400 ms of media ahead of the clock: the 6 s clip cannot arrive
    // in less than 5.6 s (the read time-out of 2 s comes on top). Without
    // pacing it comes at once.
    EXPECT_GE(played.wallMs, 7600) << played.out;
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, PacingWaitsLoseNoPictureOrSound)
{
    // The playback runs ahead by the high mark, then sends nothing until it
    // is only the low mark ahead: 1 s of silence here each time, 4 s with
    // the default marks. A player's read time-out must outlast that silence
    // (ffmpeg's -rw_timeout otherwise cuts a tag short: "Packet mismatch"
    // and a lost picture).
    WriteConfig("inactiveTimeoutMs: 600000\nvodBurstLowMs: 1000\nvodBurstHighMs: 2000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    const std::string file = Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -c copy -f framemd5 - 2>&1");
    const std::vector<std::string> pictures = PacketHashes(file, 0);
    const std::vector<std::string> sound = PacketHashes(file, 1);
    ASSERT_EQ(100u, pictures.size());
    ASSERT_GT(sound.size(), 100u);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4";
    for (int run = 0; run < 5; ++run) {
        SRun played = RunShell("ffmpeg -y -nostdin -v warning -rw_timeout 3000000 -i " + url +
                                   " -c copy -f framemd5 played.md5 2>&1");
        const std::string listing = ReadText(m_dir + "/played.md5");
        EXPECT_TRUE(pictures == PacketHashes(listing, 0)) << "run " << run << ": " << played.out;
        EXPECT_TRUE(sound == PacketHashes(listing, 1)) << "run " << run << ": " << played.out;
        EXPECT_EQ(std::string::npos, played.out.find("Packet mismatch")) << "run " << run << ": " << played.out;
        // It waited: the clip took at least its length less the high mark.
        EXPECT_GE(played.wallMs, 2000) << "run " << run;
    }
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, QueuedFilesFollowInOrder)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
        MakeClip(name, 2);
    // The stand-in host queues b and c behind every file play.
    setenv("TAVO_HOST_PLAY_QUEUE", "mp4:b.mp4 mp4:c.mp4", 1);
    StartDaemon();
    unsetenv("TAVO_HOST_PLAY_QUEUE");
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:a.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + url +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    const std::vector<std::string> clip =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/a.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(50u, clip.size());
    // The three files are the same pictures: three times the clip.
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), clip.begin(), clip.end());
    const std::string listing = ReadText(m_dir + "/played.md5");
    EXPECT_TRUE(three == FrameHashes(listing)) << FrameHashes(listing).size() << " " << played.out;
    // Decoding times rise over the files.
    std::istringstream lines(listing);
    std::string line;
    long long last = -1;
    long long largestStep = 0;
    int falls = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t first = line.find(',');
        const long long dts = atoll(line.c_str() + first + 1);
        falls += dts < last ? 1 : 0;
        if (last >= 0 && dts - last > largestStep)
            largestStep = dts - last;
        last = dts;
    }
    EXPECT_EQ(0, falls);
    // Each file follows the previous one closely (40 ms a picture).
    EXPECT_LT(largestStep, 150);
    EXPECT_TRUE(LogHas("access.log", "Next file for fd:"));
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, RtspOverTcpPlayerGetsEveryPictureOfTheFile)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rtsp_transport tcp -timeout 3000000 -i " + url +
                               " -map 0:v -f framemd5 played.md5 2>&1");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -f framemd5 - 2>&1"));
    const std::vector<std::string> player = FrameHashes(ReadText(m_dir + "/played.md5"));
    ASSERT_EQ(100u, file.size());
    EXPECT_EQ(file.size(), player.size()) << played.out;
    // The decoded pictures are the file's.
    EXPECT_TRUE(file == player) << played.out;
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, ListFilesShowsThePlaybackAndFileCloseEndsIt)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 10);
    StartDaemon();
    // The form without "mp4:" plays the same file.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/clip.mp4";
    // The player's own read time-out is far beyond the wait below: only the
    // daemon's close can end it there.
    pid_t player = SpawnShell("ffmpeg -nostdin -v error -rw_timeout 600000000 -i " + url +
                                  " -map 0:v -c copy -f framemd5 played.md5",
                              "player.out");
    ASSERT_TRUE(LogHas("access.log", "Opened file for read fd:", 60000));
    std::string row;
    ASSERT_TRUE(WaitUntil(60000, [&] {
            SRun listed = Run({"list-files"});
            const size_t at = listed.out.find("VOD/clip.mp4");
            if (at == std::string::npos)
                return false;
            row = listed.out.substr(listed.out.rfind('\n', at) + 1);
            return true;
    }));
    // |   fd|    kind|   path|: the playback's descriptor is the first column.
    const long long fd = atoll(row.c_str() + row.find_first_not_of("| "));
    ASSERT_GT(fd, 0) << row;
    SRun closed = Run({"file-close", std::to_string(fd)});
    EXPECT_EQ(0, closed.status) << closed.out;
    // The player is disconnected, and the file leaves the list.
    int status = 0;
    EXPECT_TRUE(Ended(player, 120000, &status)) << "the player's end at the daemon's close";
    EXPECT_TRUE(LogHas("access.log", "Closed file for fd:" + std::to_string(fd)));
    EXPECT_TRUE(WaitUntil(60000, [&] { return Run({"list-files"}).out.find("VOD/clip.mp4") == std::string::npos; }));
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, SeekOverRtmpStartsAtTheAskedTime)
{
    // Marks above what is left after the seek: the rest comes in one burst,
    // while a playback that ignored the seek would wait 15 s to get there.
    WriteConfig("inactiveTimeoutMs: 600000\nvodBurstLowMs: 20000\nvodBurstHighMs: 30000\n");
    MakeClip("long.mp4", 60);
    StartDaemon();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:long.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -ss 45 -i " + url +
                               " -map 0:v -c copy -copyts -f framemd5 played.md5 2>&1",
                           120000);
    const std::string listing = ReadText(m_dir + "/played.md5");
    std::vector<std::string> player = FrameHashes(listing);
    // The file's pictures from the key frame at 44 s (at or before 45 s).
    std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/long.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(1500u, file.size());
    file.erase(file.begin(), file.begin() + 44 * 25);
    ASSERT_FALSE(player.empty()) << played.out;
    // Every picture from the seek point on arrives, the first of them the
    // key frame; the rest of the file is not played first.
    EXPECT_TRUE(std::equal(player.end() - std::min(player.size(), file.size()), player.end(),
                           file.end() - std::min(player.size(), file.size())))
        << played.out;
    EXPECT_GE(player.size(), 15u * 25u) << played.out;
    EXPECT_LT(played.wallMs, 15000) << played.out;
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, HostSetsTheStartTimeAndTheVideoTrack)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    // Two video tracks of different pictures (file tracks 0 and 1) and audio;
    // 26 s, so that what is left after the start stays below the pacing
    // high mark.
    const std::string made = Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 26 -map 0:v -map 1:v "
        "-map 2:a -c:v libx264 -g 50 -bf 2 -c:a aac VOD/two.mp4 2>&1");
    ASSERT_EQ("", made);
    setenv("TAVO_HOST_VOD_START_MS", "20000", 1);
    setenv("TAVO_HOST_VOD_STREAMS", "1,0", 1);
    StartDaemon();
    unsetenv("TAVO_HOST_VOD_START_MS");
    unsetenv("TAVO_HOST_VOD_STREAMS");
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:two.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + url +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    std::vector<std::string> second =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/two.mp4 -map 0:v:1 -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(650u, second.size());
    // The second track's pictures from its key frame at 20 s.
    second.erase(second.begin(), second.begin() + 20 * 25);
    EXPECT_TRUE(second == FrameHashes(ReadText(m_dir + "/played.md5"))) << played.out;
    EXPECT_TRUE(LogHas("access.log", "Start time fd:"));
    EXPECT_TRUE(LogHas("access.log", "Video: 1, Audio: 0"));
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, PushFileDeliversEveryPicture)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 4);
    StartDaemon();
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(100u, file.size());
    // To another server: every picture, in order.
    const int receiverPort = TestFreePort(SOCK_STREAM);
    const pid_t listener = SpawnShell("exec ffmpeg -nostdin -v error -y -listen 1 -rw_timeout 5000000 -i rtmp://127.0.0.1:" +
                                          std::to_string(receiverPort) +
                                          "/live/clip.mp4 -map 0:v -c copy -f framemd5 received.md5",
                                      "receiver.out");
    // A push that finds no listener yet tries again.
    SRun pushed = Run({"push-file", "rtmp://127.0.0.1:" + std::to_string(receiverPort) + "/live/clip.mp4"});
    EXPECT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
    ASSERT_TRUE(Ended(listener, 120000)) << ReadText(m_dir + "/receiver.out");
    EXPECT_TRUE(file == FrameHashes(ReadText(m_dir + "/received.md5"))) << ReadText(m_dir + "/receiver.out");

    // To this server's live application: once published, a player of the
    // pushed stream gets its pictures live.
    MakeClip("long.mp4", 20);
    pushed = Run({"push-file", "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/long.mp4"});
    EXPECT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
    ASSERT_TRUE(LogHas("access.log", "Accepted source", 60000));
    // The push goes at the file's own rate: the player gets its pictures as they come.
    const pid_t player = SpawnShell("exec ffmpeg -nostdin -v error -rw_timeout 8000000 -i rtmp://127.0.0.1:" +
                                        std::to_string(m_streamPort) +
                                        "/live/long.mp4 -map 0:v -c copy -f framemd5 played.md5",
                                    "player.out");
    ASSERT_TRUE(Ended(player, 120000)) << ReadText(m_dir + "/player.out");
    const std::vector<std::string> played = FrameHashes(ReadText(m_dir + "/played.md5"));
    const std::vector<std::string> pushedFile =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/long.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    // The player joined during the push: every picture from there to the end.
    ASSERT_FALSE(played.empty()) << ReadText(m_dir + "/player.out");
    ASSERT_LE(played.size(), pushedFile.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), pushedFile.end() - static_cast<std::ptrdiff_t>(played.size())))
        << played.size() << " " << ReadText(m_dir + "/player.out");
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, QueuedUrlWaitsForItsSlowDownload)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("a.mp4", 2);
    MakeClip("b.mp4", 2);
    download_test::CFileServer files;
    ASSERT_EQ(0, mkdir((m_dir + "/http").c_str(), 0755));
    ASSERT_TRUE(files.Start(m_dir + "/http"));
    files.AddFile("b.mp4", ReadText(m_dir + "/VOD/b.mp4"));
    // Every answer of the file server waits: the download outlasts a.mp4.
    files.SetFaults("/b.mp4 slow 400\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(files.Port()) + "/b.mp4";
    setenv("TAVO_HOST_PLAY_QUEUE", url.c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_PLAY_QUEUE");
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 8000000 -i rtmp://127.0.0.1:" +
                               std::to_string(m_streamPort) + "/vod/mp4:a.mp4 -map 0:v -c copy -f framemd5 played.md5 2>&1",
                           120000);
    const std::vector<std::string> clip =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/a.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(50u, clip.size());
    std::vector<std::string> both = clip;
    both.insert(both.end(), clip.begin(), clip.end());
    EXPECT_TRUE(both == FrameHashes(ReadText(m_dir + "/played.md5"))) << played.out;
    // The URL was downloaded and its local file played.
    EXPECT_TRUE(LogHas("access.log", "Next file for fd:"));
    EXPECT_TRUE(LogHas("access.log", "Opened next file for fd:"));
    EXPECT_TRUE(LogHas("access.log", "/VOD/Downloads/"));
    StopDaemon();
}

TEST_F(VodPlaybackNativeOnlyTest, RecordingPlaysBackWithItsPictures)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_LOG");
    const std::string live = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    const pid_t publisher = SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 "
                                       "-f lavfi -i sine -c:v libx264 -pix_fmt yuv420p -preset veryfast -bf 2 -g 25 "
                                       "-c:a aac -f flv " + live,
                                       "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        const std::string log = ReadText(m_dir + "/host.log");
        const size_t at = log.find("onPublish fd:");
        if (at == std::string::npos)
            return false;
        fd = std::to_string(atoll(log.c_str() + at + 13));
        return true;
    }));
    EXPECT_NE(std::string::npos, ProbeWhenPublished(live).find("h264"));
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "600000"}).out);
    // The recording's file, once it holds a few seconds, is closed.
    auto reported = [&](const std::string& what, std::string& path) {
        const std::string log = ReadText(m_dir + "/host.log");
        const size_t at = log.find(what + " fd:" + fd + " path:");
        if (at == std::string::npos)
            return false;
        const size_t start = log.find("path:", at) + 5;
        path = log.substr(start, log.find_first_of(" \n", start) - start);
        return true;
    };
    std::string path;
    ASSERT_TRUE(WaitUntil(60000, [&] { return reported("onFileCreated", path); }));
    ASSERT_TRUE(WaitUntil(60000, [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && st.st_size > 200000;
    }));
    Run({"file-close", fd});
    ASSERT_TRUE(WaitUntil(60000, [&] { return reported("onFileStored", path); }));
    kill(publisher, SIGTERM);
    Ended(publisher, 60000);
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i " + path + " -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_GT(file.size(), 50u) << path;
    // A recording longer than the pacing high mark makes the playback wait
    // (4 s): the player's read time-out outlasts that.
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 6000000 -i rtmp://127.0.0.1:" +
                               std::to_string(m_streamPort) + "/vod/mp4:Records/" + name +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    EXPECT_TRUE(file == FrameHashes(ReadText(m_dir + "/played.md5"))) << played.out;
    StopDaemon();
}

// As delivered there is no transcoder-service client: a file the host asks
// to have transcoded (setVodTranscoding at onPlay) plays as it is.
TEST_F(VodPlaybackNativeOnlyTest, TranscodingAskedWithoutClientPlaysTheFile)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("clip.mp4", 2);
    setenv("TAVO_HOST_VOD_TRANSCODING", "0,0,0,500000", 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_VOD_TRANSCODING");
    unsetenv("TAVO_HOST_LOG");
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:clip.mp4";
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + url +
                               " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(50u, file.size());
    EXPECT_TRUE(file == FrameHashes(ReadText(m_dir + "/played.md5"))) << played.out;
    const std::string host = ReadText(m_dir + "/host.log");
    EXPECT_NE(std::string::npos, host.find("setVodTranscoding fd:")) << host;
    EXPECT_NE(std::string::npos, host.find(" 0,0,0,500000 -> 0")) << host;
    EXPECT_TRUE(LogHas("access.log", "the file plays untranscoded"));
}

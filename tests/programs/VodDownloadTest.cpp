// Plays of an http:// file end to end: the host names the URL with
// setVodFileName (the stand-in host's TAVO_HOST_VOD_FILE), the daemon
// downloads it from the python3 file server of the download tests while the
// players wait, and an RTMP and an RTSP player get every picture of the
// file, sharing one download; a file pushed by its URL waits for its
// download the same way; a URL whose download fails or cannot start is
// refused promptly, with its line.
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

size_t Count(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        count++;
    return count;
}

class VodDownloadNativeOnlyTest : public CDaemonFixture {
protected:
    VodDownloadNativeOnlyTest() : CDaemonFixture("tavo_vod_dl") {}

    void TearDown() override
    {
        unsetenv("TAVO_HOST_VOD_FILE");
        unsetenv("TAVO_HOST_PUSH_FILE");
        m_files.Stop();
        CDaemonFixture::TearDown();
    }

    // The file server of <dir>/http, serving clip.mp4 (4 s, H.264 with
    // B-frames and a key frame every 2 s, AAC) made into VOD/ as well;
    // extra: more ffmpeg output options.
    void ServeClip(const std::string& extra = "")
    {
        const std::string made = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                       "-i sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -g 50 -bf 2 -c:a aac " +
                                       extra + " VOD/clip.mp4 2>&1");
        ASSERT_EQ("", made);
        ASSERT_EQ(0, mkdir((m_dir + "/http").c_str(), 0755));
        ASSERT_TRUE(m_files.Start(m_dir + "/http"));
        m_files.AddFile("clip.mp4", ReadText(m_dir + "/VOD/clip.mp4"));
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_files.Port()) + path;
    }

    // Any mp4: name is a file play; the host replaces it by the URL.
    std::string PlayUrl(const std::string& scheme = "rtmp") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:remote.mp4";
    }

    // The player stays connected after the file's end: it stops when its
    // read has waited 3 s. The RTMP player lists the pictures as sent, the
    // RTSP (over TCP) player as decoded.
    std::string RtmpPlayer(const std::string& out) const
    {
        return "ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + PlayUrl() + " -map 0:v -c copy -f framemd5 " + out +
               " 2>&1";
    }
    std::string RtspPlayer(const std::string& out) const
    {
        return "ffmpeg -nostdin -v error -rtsp_transport tcp -timeout 3000000 -i " + PlayUrl("rtsp") +
               " -map 0:v -f framemd5 " + out + " 2>&1";
    }

    download_test::CFileServer m_files;
};

}  // namespace

TEST_F(VodDownloadNativeOnlyTest, PlayersOfASlowDownloadShareItAndGetEveryPicture)
{
    // Small segments, each answer 300 ms late: the file arrives in pieces
    // over seconds, long after the players asked for it.
    WriteConfig("inactiveTimeoutMs: 600000\ndownloadSegmentKB: 8\n");
    ServeClip();
    m_files.SetFaults("/clip.mp4 slow 300\n");
    const std::string url = Url("/clip.mp4");
    setenv("TAVO_HOST_VOD_FILE", url.c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_VOD_FILE");
    SRun played = RunShell(RtmpPlayer("rtmp.md5") + " & " + RtspPlayer("rtsp.md5") + "; wait", 120000);

    const std::string sent = "ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -c copy -f framemd5 - 2>&1";
    const std::string decoded = "ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -f framemd5 - 2>&1";
    for (const auto& [out, listing] : {std::make_pair("rtmp.md5", sent), std::make_pair("rtsp.md5", decoded)}) {
        const std::vector<std::string> file = FrameHashes(Shell(listing));
        const std::vector<std::string> player = FrameHashes(ReadText(m_dir + "/" + out));
        ASSERT_EQ(100u, file.size());
        EXPECT_EQ(file.size(), player.size()) << out << "\n" << played.out;
        EXPECT_TRUE(file == player) << out << "\n" << played.out;
    }
    // One download: the size was asked for once (the one request without a
    // range), and the whole file was kept.
    const std::string requests = ReadText(m_dir + "/http/requests.log");
    EXPECT_EQ(1u, Count(requests, " -\n")) << requests;
    EXPECT_EQ(ReadText(m_dir + "/VOD/clip.mp4"),
              ReadText(m_dir + "/VOD/Downloads/http___127.0.0.1_" + std::to_string(m_files.Port()) + "_clip.mp4"));
    StopDaemon();
    // Each player opened the file after its download began: through the
    // running download, or from the local copy once the download was whole
    // (both are truthful outcomes of the timing).
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_EQ(2u, Count(access, "Opened file for read (HTTP) fd:")) << access;
    EXPECT_LE(Count(access, "Re-open file as local fd:"), 2u) << access;
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/error.log").find("Can't open file"));
    ExpectCleanReport();
}

// A file pushed by its URL (pushFile of the stand-in host's
// TAVO_HOST_PUSH_FILE) while the download trickles in: the push connects,
// waits for the file, starts as soon as the download has the file's index
// (at its front), and the receiving server gets every picture.
TEST_F(VodDownloadNativeOnlyTest, PushOfASlowDownloadStartsWithItsBytesAndArrivesWhole)
{
    WriteConfig("inactiveTimeoutMs: 600000\ndownloadSegmentKB: 8\n");
    ServeClip("-movflags +faststart");
    m_files.SetFaults("/clip.mp4 slow 300\n");
    const int receiverPort = TestFreePort(SOCK_STREAM);
    // The receiver waits for the push's first bytes while the download
    // brings the file's index, and ends when the push has been silent as
    // long after the file's end.
    const pid_t receiver = SpawnShell("exec ffmpeg -nostdin -v error -y -listen 1 -rw_timeout 15000000 "
                                      "-i rtmp://127.0.0.1:" +
                                          std::to_string(receiverPort) +
                                          "/live/clip -map 0:v -c copy -f framemd5 received.md5",
                                      "receiver.out");
    const std::string push = Url("/clip.mp4") + " rtmp://127.0.0.1:" + std::to_string(receiverPort) + "/live/clip";
    setenv("TAVO_HOST_PUSH_FILE", push.c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    StartDaemon();
    unsetenv("TAVO_HOST_PUSH_FILE");
    unsetenv("TAVO_HOST_LOG");
    ASSERT_TRUE(Ended(receiver, 120000)) << ReadText(m_dir + "/receiver.out");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/clip.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(100u, file.size());
    const std::vector<std::string> received = FrameHashes(ReadText(m_dir + "/received.md5"));
    EXPECT_EQ(file.size(), received.size()) << ReadText(m_dir + "/receiver.out");
    EXPECT_TRUE(file == received) << ReadText(m_dir + "/receiver.out");
    EXPECT_NE(std::string::npos, ReadText(m_dir + "/host.log").find("pushFile file:" + Url("/clip.mp4")));
    StopDaemon();
    // Opened through the running download, not once it was whole.
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_EQ(1u, Count(access, "Opened file for read (HTTP) fd:")) << access;
    EXPECT_EQ(0u, Count(access, "Re-open file as local fd:")) << access;
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/error.log").find("Can't open file"));
    ExpectCleanReport();
}

TEST_F(VodDownloadNativeOnlyTest, UrlWhoseDownloadFailsOrCannotStartIsRefusedPromptly)
{
    ServeClip();
    m_files.SetFaults("/gone.mp4 status404\n");
    struct Case {
        const char* what;
        std::string url;
        std::string errorLine;
        const char* reason;
    };
    const Case cases[] = {
        {"404", Url("/gone.mp4"), "Can't open file fd:", "reason:13 "},
        // Nothing listens there: every connect try is refused.
        {"no server", "http://127.0.0.1:" + std::to_string(TestFreePort(SOCK_STREAM)) + "/clip.mp4",
         "Can't open file fd:", "reason:13 "},
        // No path after the host: nothing to download.
        {"no path", "http://127.0.0.1:" + std::to_string(m_files.Port()), "Can't start downloading file fd:", "reason:16 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteConfig("inactiveTimeoutMs: 600000\nconnectTriesMaxNumber: 2\nconnectTryMaxLengthMs: 300\n");
        setenv("TAVO_HOST_VOD_FILE", c.url.c_str(), 1);
        StartDaemon();
        unsetenv("TAVO_HOST_VOD_FILE");
        // The player has no read time-out of its own: only the daemon's
        // refusal ends it.
        SRun refused = RunShell("ffprobe -v error " + PlayUrl() + " 2>&1", 120000);
        EXPECT_GT(refused.status, 0) << "(-1: still playing at the bound) " << refused.out;
        EXPECT_TRUE(LogHas("error.log", c.errorLine)) << ReadText(m_dir + "/logs/error.log");
        EXPECT_TRUE(LogHas("access.log", c.reason)) << ReadText(m_dir + "/logs/access.log");
        StopDaemon();
        // Each case reads its own lines.
        unlink((m_dir + "/logs/error.log").c_str());
        unlink((m_dir + "/logs/access.log").c_str());
    }
}

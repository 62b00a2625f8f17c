// A file the daemon cannot play: an MP4 whose video sample entry is 'avc3'
// (its parameter sets in band) is refused with a line naming the file and
// the entry, whether a player asks for it over RTMP or RTSP or push-file
// sends it; the player's request fails at once and the push publishes
// nothing. The 'avc1' file of the same pictures plays every one of them.
// Such a file still being downloaded over http:// is refused once, when its
// sample entry has come, not again at every wait for more of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Http/DownloadFileServer.h"

using namespace daemon_test;

namespace {

class UnplayableFileNativeOnlyTest : public CDaemonFixture {
protected:
    UnplayableFileNativeOnlyTest() : CDaemonFixture("tavo_unplayable") {}

    // 2 s of 320x240 pictures at 25 a second and sound; extra picks the
    // video sample entry.
    void MakeClip(const std::string& name, const std::string& extra)
    {
        const std::string made = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                       "-i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -g 25 -c:a aac " +
                                       extra + " VOD/" + name + " 2>&1");
        ASSERT_EQ("", made);
        // The entry as the file holds it.
        ASSERT_EQ(extra.empty() ? "avc1\n" : "avc3\n",
                  Shell("ffprobe -v error -select_streams v -show_entries stream=codec_tag_string -of csv=p=0 VOD/" +
                        name));
    }
    std::string Url(const std::string& scheme, const std::string& name)
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/mp4:" + name;
    }
};

}  // namespace

TEST_F(UnplayableFileNativeOnlyTest, Avc3FileIsRefusedWithALineAtEveryEntry)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    MakeClip("avc3.mp4", "-tag:v avc3 -bsf:v dump_extra=freq=keyframe");
    MakeClip("avc1.mp4", "");
    StartDaemon();
    const std::string refusal =
        "Can't play file " + m_dir + "/VOD/avc3.mp4: sample entry 'avc3' of its video track 0 is not supported";

    // A player's request: refused at once (the daemon's inactivity limit is
    // far off, so only the refusal ends the probe), one line each.
    struct Case {
        const char* entry;
        std::string probe;
    } cases[] = {
        {"RTMP player", "ffprobe -v error " + Url("rtmp", "avc3.mp4") + " 2>&1"},
        {"RTSP player", "ffprobe -v error -rtsp_transport tcp " + Url("rtsp", "avc3.mp4") + " 2>&1"},
    };
    size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        SRun refused = RunShell(c.probe);
        EXPECT_GT(refused.status, 0) << "(-1: still playing at the bound) " << refused.out;
        lines++;
        EXPECT_TRUE(WaitUntil(60000, [&] { return CountOf(ReadText(m_dir + "/logs/error.log"), refusal) >= lines; }))
            << "waited for the refusal line " << lines << ": " << ReadText(m_dir + "/logs/error.log");
    }

    // push-file: the CLI answers before the file is read; then the line,
    // and the push ends without publishing.
    SRun pushed = Run({"push-file", "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/avc3.mp4"});
    EXPECT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
    lines++;
    EXPECT_TRUE(WaitUntil(60000, [&] { return CountOf(ReadText(m_dir + "/logs/error.log"), refusal) >= lines; }))
        << "waited for the push's refusal line: " << ReadText(m_dir + "/logs/error.log");
    EXPECT_TRUE(LogHas("error.log", "Can't open file fd:")) << "the push's end";
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/access.log").find("Accepted source"))
        << ReadText(m_dir + "/logs/access.log");

    // The same pictures as 'avc1': all 50 of them.
    SRun played = RunShell("ffmpeg -nostdin -v error -rw_timeout 3000000 -i " + Url("rtmp", "avc1.mp4") +
                           " -map 0:v -c copy -f framemd5 played.md5 2>&1");
    const std::vector<std::string> file =
        FrameHashes(Shell("ffmpeg -nostdin -v error -i VOD/avc1.mp4 -map 0:v -c copy -f framemd5 - 2>&1"));
    ASSERT_EQ(50u, file.size());
    EXPECT_TRUE(file == FrameHashes(ReadText(m_dir + "/played.md5"))) << played.out;
    EXPECT_EQ(lines, CountOf(ReadText(m_dir + "/logs/error.log"), "Can't play file"));
    StopDaemon();
}

// A download brings more of a file, never another sample entry: an 'avc3'
// file (its moov first, so that its entry comes with the first bytes) that
// downloads slowly is refused with one line, not again at each wait for
// more of it. Pushed by the host by its URL, and queued behind a player's
// file.
TEST_F(UnplayableFileNativeOnlyTest, Avc3FileStillDownloadingIsRefusedOnce)
{
    MakeClip("avc3.mp4", "-tag:v avc3 -bsf:v dump_extra=freq=keyframe -movflags +faststart");
    MakeClip("avc1.mp4", "");
    download_test::CFileServer files;
    ASSERT_EQ(0, mkdir((m_dir + "/http").c_str(), 0755));
    ASSERT_TRUE(files.Start(m_dir + "/http"));
    const std::string port = std::to_string(m_streamPort);
    struct Case {
        const char* name;      // the file's name at the server (each row its own download)
        const char* variable;  // the host's instruction
        std::string value;     // with the URL for %s
        std::string end;       // the line of the play's or push's end
    } cases[] = {
        {"pushed.mp4", "TAVO_HOST_PUSH_FILE", "%s rtmp://127.0.0.1:" + port + "/live/pushed", "Can't open file fd:"},
        {"queued.mp4", "TAVO_HOST_PLAY_QUEUE", "%s", "Can't open next file for fd:"},
    };
    std::string faults;
    for (const Case& c : cases) {
        files.AddFile(c.name, ReadText(m_dir + "/VOD/avc3.mp4"));
        // Every piece of the download waits: it takes seconds.
        faults += std::string("/") + c.name + " slow 300\n";
    }
    files.SetFaults(faults);
    // Small pieces: the entry comes long before the download's end.
    WriteConfig("inactiveTimeoutMs: 600000\ndownloadSegmentKB: 8\n");
    size_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://127.0.0.1:" + std::to_string(files.Port()) + "/" + c.name;
        std::string value = c.value;
        value.replace(value.find("%s"), 2, url);
        setenv(c.variable, value.c_str(), 1);
        StartDaemon();
        unsetenv(c.variable);
        if (std::string(c.variable) == "TAVO_HOST_PLAY_QUEUE") {
            // The player's file, then the queued URL, whose refusal ends
            // the play.
            RunShell("ffmpeg -nostdin -v error -rw_timeout 60000000 -i rtmp://127.0.0.1:" + port +
                     "/vod/mp4:avc1.mp4 -map 0:v -c copy -f null - 2>&1");
        }
        EXPECT_TRUE(LogHas("error.log", c.end, 120000)) << "the end line " << c.end;
        refusals++;
        const std::string refusal =
            "Can't play file " + url + ": sample entry 'avc3' of its video track 0 is not supported";
        EXPECT_EQ(1u, CountOf(ReadText(m_dir + "/logs/error.log"), refusal)) << ReadText(m_dir + "/logs/error.log");
        EXPECT_EQ(refusals, CountOf(ReadText(m_dir + "/logs/error.log"), "Can't play file"));
        StopDaemon();
    }
}

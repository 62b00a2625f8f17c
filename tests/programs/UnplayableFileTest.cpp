// A file the daemon cannot play: an MP4 whose video sample entry is 'avc3'
// (its parameter sets in band) is refused with a line naming the file and
// the entry, whether a player asks for it over RTMP or RTSP or push-file
// sends it; the player's request fails at once and the push publishes
// nothing. The 'avc1' file of the same pictures plays every one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonFixture.h"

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

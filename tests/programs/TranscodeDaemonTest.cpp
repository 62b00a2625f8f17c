// End to end: the stand-in host calls startTranscoding when a stream is
// published, and the daemon runs ffmpeg on it. A real ffmpeg publishes
// <stream>_low back over RTMP at the profile's size and rate, whatever the
// stream's name holds; a script standing in for ffmpeg records the exact
// argument list; a frame rate of 0 is refused without a process; the daemon
// stops cleanly while its ffmpeg runs; a transcoding plays on while it is
// watched and is closed as unused once nobody watches it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"
#include "LiveWatch.h"

namespace {

using namespace daemon_test;

// text as one word of a shell command line.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class TranscodeDaemonNativeOnly : public CDaemonFixture {
protected:
    // ffmpeg reads and publishes on a streaming port of its own: what is
    // published there is the transcoder's output (onTranscoderPush), not a
    // stream to transcode again.
    void SetUp() override
    {
        CDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_transcodePort = TestFreePort(SOCK_STREAM);
        ASSERT_NE(m_streamPort, m_transcodePort);
        ASSERT_NE(m_httpPort, m_transcodePort);
        m_extraPorts.push_back(m_transcodePort);
    }

    void Start(const char* profile, const std::string& extra = "")
    {
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        setenv("TAVO_HOST_TRANSCODE", profile, 1);
        WriteConfig("inactiveTimeoutMs: 600000\ntranscodePort: " + std::to_string(m_transcodePort) + "\n" + extra);
        StartDaemon();
        unsetenv("TAVO_HOST_TRANSCODE");
        unsetenv("TAVO_HOST_LOG");
    }
    std::string Rtmp(const std::string& stream)
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + stream;
    }
    std::string HostLog() { return ReadText(m_dir + "/host.log"); }
    // The descriptor of the transcoder's publication of stream, "" before
    // the host has its onTranscoderPush line.
    std::string TranscoderFd(const std::string& stream)
    {
        const std::string log = HostLog();
        std::smatch m;
        if (!std::regex_search(log, m, std::regex("onTranscoderPush fd:(\\d+) app:live stream:" + stream + "\n")))
            return "";
        return m[1].str();
    }
    // Whether the access log says, within timeoutMs, that the transcoder's
    // publication fd was closed as unused.
    bool ClosedUnused(const std::string& fd, int timeoutMs)
    {
        const std::regex line("Transcoder fd:" + fd + " rfd:\\d+ unused and closed");
        return WaitUntil(timeoutMs, [&] { return std::regex_search(ReadText(m_dir + "/logs/access.log"), line); });
    }

    int m_transcodePort = 0;
};

TEST_F(TranscodeDaemonNativeOnly, TranscodedStreamPlaysAtTheProfile)
{
    ASSERT_NO_FATAL_FAILURE(Start("640x360 25 800 50"));
    const std::string before = Shell("ls -A | grep -v '^publisher.out$'");
    // A name a shell would run: here it is only a name. (The publishing
    // ffmpeg cuts an RTMP stream name at a blank, so blanks are left to the
    // argument tests.)
    const std::string names[] = {"cam", "a\"b'c;d$(touch${IFS}pwned)&e|f`id`"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        SpawnPublisher(Quoted(Rtmp(name)), 0);  // until the test ends, however long it takes
        const std::string probe = ProbeWhenPublished(Quoted(Rtmp(name + "_low")));
        EXPECT_NE(std::string::npos, probe.find("h264,640,360")) << probe << HostLog() << ReadText(m_dir + "/logs/access.log") << ReadText(m_dir + "/logs/error.log");
        EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
        // The rate is measured on the frames as the transcoder makes them,
        // which on a loaded machine is slower than they play.
        EXPECT_EQ("25/1\n", Shell("timeout 120 ffprobe -v error -select_streams v -show_entries stream=r_frame_rate "
                                  "-of csv=p=0 " + Quoted(Rtmp(name + "_low")) + " 2>&1"));
        EXPECT_NE(std::string::npos,
                  HostLog().find("startTranscoding app:live stream:" + name + " -> live/" + name + "_low -> 0"))
            << HostLog();
    }
    EXPECT_EQ(before, Shell("ls -A | grep -v '^publisher.out$'"));
    EXPECT_NE(std::string::npos, ReadText(m_dir + "/logs/access.log").find("Transcoder live/cam -> live/cam_low requested"));
    StopDaemon();
}

// The transcoder's publication is checked for use every transcodeTimeout,
// here a short one. A player watches one transcoded stream across many
// checks and gets all it asked for; the other, which nobody watches, is
// closed as unused at a check, and so is the watched one once its player
// has left.
TEST_F(TranscodeDaemonNativeOnly, AWatchedTranscodingPlaysOnAndAnUnwatchedOneIsClosed)
{
    constexpr int kCheckMs = 2000;     // transcodeTimeout
    constexpr int kWatchSeconds = 16;  // eight checks
    ASSERT_NO_FATAL_FAILURE(Start("640x360 25 800 50", "transcodeTimeout: " + std::to_string(kCheckMs) + "\n"));
    SpawnPublisher(Rtmp("cam"), 0, "320x240", "cam.out");    // until the test ends
    SpawnPublisher(Rtmp("idle"), 0, "320x240", "idle.out");  // likewise
    ASSERT_TRUE(WaitUntil(180000, [&] { return !TranscoderFd("cam_low").empty() && !TranscoderFd("idle_low").empty(); }))
        << "the host's onTranscoderPush lines of both transcodings\n"
        << HostLog();
    const std::string watched = TranscoderFd("cam_low");
    const std::string unwatched = TranscoderFd("idle_low");
    // The player reads kWatchSeconds of the transcoded pictures as they are
    // made; a transcoding closed under it ends its input early.
    const SRun played = RunShell("ffmpeg -hide_banner -nostdin -v error -i " + Rtmp("cam_low") + " -t " +
                                     std::to_string(kWatchSeconds) + " -map 0:v -c copy -f framemd5 pipe:1",
                                 kWatchSeconds * 1000 + 240000);
    const size_t pictures = FramePackets(PlainLines(played.out)).size();
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_GE(pictures, static_cast<size_t>((kWatchSeconds - 1) * 25)) << played.out.substr(0, 2000) << access;
    EXPECT_EQ(std::string::npos, access.find("Transcoder fd:" + watched + " rfd:"))
        << "the watched transcoding was closed\n"
        << access;
    EXPECT_TRUE(ClosedUnused(unwatched, 60000)) << "the unwatched transcoding closed as unused\n"
                                                << ReadText(m_dir + "/logs/access.log");
    // Nobody watches it any more: it goes at a check after the player's.
    EXPECT_TRUE(ClosedUnused(watched, 60000)) << "the transcoding closed as unused once its player left\n"
                                              << ReadText(m_dir + "/logs/access.log");
    StopDaemon();
    ExpectCleanReport();
    std::cout << "the player: " << pictures << " pictures over " << kWatchSeconds << " s with checks every "
              << kCheckMs << " ms" << std::endl;
}

// ffMpegBinaryPath names a script that writes its arguments, one a line.
TEST_F(TranscodeDaemonNativeOnly, FfmpegGetsTheArgumentsOrNothing)
{
    struct Case {
        const char* profile;
        int result;
    };
    for (const Case& c : {Case{"640x360 25 800 50", 0}, Case{"640x360 0 800 50", -1}}) {
        SCOPED_TRACE(c.profile);
        const std::string script = m_dir + "/fake-ffmpeg";
        Shell("rm -f argv.txt; printf '#!/bin/sh\\nprintf \"%%s\\\\n\" \"$@\" > " + m_dir +
              "/argv.tmp && mv " + m_dir + "/argv.tmp " + m_dir + "/argv.txt\\n' > fake-ffmpeg; chmod +x fake-ffmpeg");
        ASSERT_NO_FATAL_FAILURE(Start(c.profile, "ffMpegBinaryPath: " + script + "\n"));
        SpawnPublisher(Rtmp("cam"), 0);  // until the test ends, however long it takes
        const std::string done = "-> live/cam_low -> " + std::to_string(c.result);
        ASSERT_TRUE(FileHas("host.log", done, 60000)) << HostLog();
        if (c.result == 0) {
            ASSERT_TRUE(FileHas("argv.txt", "cam_low"));
            const std::string port = std::to_string(m_transcodePort);
            EXPECT_EQ("-analyzeduration\n0\n-probesize\n1000\n-nostats\n-loglevel\n0\n-hide_banner\n-i\n"
                      "rtmp://localhost:" + port + "/live/cam\n"
                      "-threads\n1\n-x264opts\nmin-keyint=50:keyint=50:bframes=0:scenecut=0\n-vcodec\nlibx264\n"
                      "-preset\nveryfast\n-coder\n0\n-b:v\n800k\n-maxrate\n800k\n-bufsize\n1600k\n-s\n640x360\n"
                      "-sws_flags\nlanczos\n-r\n25\n-acodec\ncopy\n-f\nflv\n"
                      "rtmp://localhost:" + port + "/live/cam_low\n",
                      ReadText(m_dir + "/argv.txt"));
        } else {
            EXPECT_TRUE(LogHas("error.log", "Transcoder live/cam -> live/cam_low refused: frame rate 0"));
            // The refusal comes before any process: none ever writes argv.txt.
            EXPECT_EQ("", Shell("ls argv.txt 2>/dev/null"));
        }
        StopDaemon();
        Shell("rm -rf logs/* host.log");
    }
}

// The sanitizers' reports of the programs started meanwhile go to files
// <prefix>.<pid>.
class CSanitizerLogs {
public:
    explicit CSanitizerLogs(const std::string& prefix)
    {
        for (Saved& saved : m_saved) {
            const char* value = getenv(saved.name);
            saved.set = value != nullptr;
            saved.value = saved.set ? value : "";
            setenv(saved.name, (saved.value + (saved.set ? ":" : "") + "log_path=" + prefix).c_str(), 1);
        }
    }
    ~CSanitizerLogs()
    {
        for (const Saved& saved : m_saved) {
            if (saved.set)
                setenv(saved.name, saved.value.c_str(), 1);
            else
                unsetenv(saved.name);
        }
    }

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    Saved m_saved[2] = {{"ASAN_OPTIONS", false, ""}, {"UBSAN_OPTIONS", false, ""}};
};

// The daemon is stopped while the program it runs for a transcoding is still
// at work: a real ffmpeg transcoding, and a stand-in that ends only once the
// daemon has written its allocation report, its last act before it exits:
// the program is still there when the report is made and ends while the
// daemon's process ends. Either way the daemon ends on its own with status 0, no
// sanitizer report, and clean storage and allocation reports.
TEST_F(TranscodeDaemonNativeOnly, StopsCleanlyWhileTheTranscoderRuns)
{
    struct Case {
        const char* name;
        std::string binary;  // ffMpegBinaryPath, empty for ffmpeg
        std::string file;    // holds text once the program is at work
        std::string text;
    };
    const std::string standIn = m_dir + "/late-ffmpeg";
    Shell("printf '#!/bin/sh\\necho running > " + m_dir + "/late-ffmpeg.out\\nuntil ls " + m_dir +
          "/logs/MemoryAllocationIssuesReport_* >/dev/null 2>&1; do sleep 0.01; done\\n' > late-ffmpeg; "
          "chmod +x late-ffmpeg");
    const Case cases[] = {
        {"ffmpeg transcoding", "", "host.log", "onTranscoderPush"},
        {"a program that ends while the daemon exits", standIn, "late-ffmpeg.out", "running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This process adopts the daemon that the start client leaves, to
        // learn how it ended.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        {
            CSanitizerLogs logs(m_dir + "/sanitizer");
            Start("640x360 25 800 50", c.binary.empty() ? "" : "ffMpegBinaryPath: " + c.binary + "\n");
        }
        const pid_t daemon = OurDaemon();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (HasFatalFailure())
            return;
        ASSERT_GT(daemon, 0);
        SpawnPublisher(Rtmp("cam"), 0);  // until the daemon goes
        ASSERT_TRUE(FileHas(c.file, c.text, 180000)) << "the transcoder at work (" << c.file << ")\n" << HostLog();
        StopDaemon();
        int status = -1;
        ASSERT_TRUE(Ended(daemon, 60000, &status)) << "the daemon's exit status";
        EXPECT_EQ(0, status);
        EXPECT_EQ("", Shell("cat sanitizer.* 2>/dev/null"));
        ExpectCleanReport();
        Shell("rm -rf logs/* host.log sanitizer.* late-ffmpeg.out");
    }
}

}  // namespace

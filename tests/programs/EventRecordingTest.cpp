// End to end: an event recorder on a live RTMP stream (Debian's ffmpeg
// publishing a 180 s H.264 + AAC file in real time, a key frame every 2 s)
// with eventBeforeMs 4000 and eventAfterMs 6000. Three event-triggers during
// one event give two files (the second queued, the third dropped), named
// after the source, that ffprobe reads without a word, each beginning with a
// key frame at 0, as long as the window within a GOP, the first picture
// being the published one at the reported start; the host hears it all in
// order. A publisher whose picture size changes while the pre-event buffer
// holds pictures of both sizes gives one file per size.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

class EventRecordingTest : public CDaemonFixture {
protected:
    EventRecordingTest() : CDaemonFixture("tavo_event") {}
    void SetUp() override
    {
        CDaemonFixture::SetUp();
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TAVO_HOST_LOG");
        CDaemonFixture::TearDown();
    }
    // The event, file and buffer lines of the host log for fd.
    std::vector<std::string> HostLines(const std::string& fd)
    {
        std::vector<std::string> lines;
        const std::string log = ReadText(m_dir + "/host.log");
        const std::regex line("(onEvent\\w+|onFile\\w+) fd:" + fd + "( [^\n]*)?\n");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            lines.push_back(it->str(0).substr(0, it->str(0).size() - 1));
        return lines;
    }
    size_t Count(const std::string& fd, const std::string& what)
    {
        size_t n = 0;
        for (const std::string& l : HostLines(fd))
            n += l.compare(0, what.size(), what) == 0;
        return n;
    }
    // The seconds of media a publisher reports sent (its last "time=").
    double PublishedSeconds(const std::string& outName)
    {
        const std::string out = ReadText(m_dir + "/" + outName);
        const size_t at = out.rfind("time=");
        int hours = 0, minutes = 0;
        double seconds = 0;
        if (at == std::string::npos || sscanf(out.c_str() + at, "time=%d:%d:%lf", &hours, &minutes, &seconds) != 3)
            return 0;
        return hours * 3600 + minutes * 60 + seconds;
    }
    std::string FirstPictureMd5(const std::string& input, const std::string& seek)
    {
        return Shell("ffmpeg -nostdin -v error " + seek + " -i " + input +
                     " -map 0:v -frames:v 1 -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'");
    }
};

TEST_F(EventRecordingTest, ThreeTriggersTwoFilesNativeOnly)
{
    // Long enough for both windows to follow the first trigger however late
    // a loaded machine lets the test send it.
    const std::string clip = m_dir + "/clip.flv";
    ASSERT_EQ("", Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine "
                        "-t 180 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 50 -keyint_min 50 "
                        "-sc_threshold 0 -c:a aac -f flv " + clip + " 2>&1"));
    // The publisher is held while the triggers are sent (below): the source
    // may stay silent for as long as that takes.
    WriteConfig("eventBeforeMs: 4000\neventAfterMs: 6000\nsourceInactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    const pid_t publisher =
        SpawnShell("exec ffmpeg -hide_banner -nostdin -re -i " + clip + " -c copy -f flv " + url, "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, std::regex("onPublish fd:(\\d+) app:live stream:cam\n")))
            return false;
        fd = m[1].str();
        return true;
    }));
    const std::string probe = ProbeWhenPublished(url);
    EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
    EXPECT_EQ("Source " + fd + " is ready to record events\r\n", Run({"event-start", fd}).out);
    // Some media before the first trigger, so that the window reaches back
    // the whole before length.
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBuffer ") == 1; })) << "the event buffer's start";
    const double buffered = PublishedSeconds("publisher.out");
    ASSERT_TRUE(WaitUntil(60000, [&] { return PublishedSeconds("publisher.out") >= buffered + 6; }))
        << "6 s more published: " << ReadText(m_dir + "/publisher.out");
    // The window is counted in the source's time: while the publisher is
    // stopped no event can end, so the three triggers fall into the first
    // event however long the client takes to send them. The file of the
    // first is opened before the others are sent, so that the host hears of
    // it in its place.
    ASSERT_EQ(0, kill(publisher, SIGSTOP));
    EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, "0"}).out);
    EXPECT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onFileCreated") == 1; })) << "the first event's file";
    for (const char* id : {"0", "0"})
        EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, id}).out);
    EXPECT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventTrigger") == 3; })) << "the three triggers";
    EXPECT_EQ(0u, Count(fd, "onFileStored")) << ReadText(m_dir + "/host.log");
    ASSERT_EQ(0, kill(publisher, SIGCONT));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onFileStored") == 2; })) << ReadText(m_dir + "/host.log");
    EXPECT_EQ("Stopping event recording for client with fd " + fd + "\r\n", Run({"event-stop", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBufferEnd") == 1; })) << "the event buffer's end";

    const std::vector<std::string> lines = HostLines(fd);
    const std::string name = m_dir + "/VOD/Records/event-cam\\d{13}-" + fd + "\\.mp4";
    const std::regex created("onFileCreated fd:" + fd + " path:(" + name + ")");
    const std::regex stored("onFileStored fd:" + fd + " path:(" + name + ") (\\d+) (\\d+)");
    ASSERT_EQ(9u, lines.size()) << ReadText(m_dir + "/host.log");
    EXPECT_EQ("onEventBuffer fd:" + fd, lines[0]);
    EXPECT_EQ("onEventTrigger fd:" + fd + " 0 1", lines[1]);
    EXPECT_TRUE(std::regex_match(lines[2], created)) << lines[2];
    EXPECT_EQ("onEventTrigger fd:" + fd + " 0 1", lines[3]);
    EXPECT_EQ("onEventTrigger fd:" + fd + " 0 0", lines[4]);
    EXPECT_TRUE(std::regex_match(lines[6], created)) << lines[6];
    EXPECT_EQ("onEventBufferEnd fd:" + fd, lines[8]);
    for (size_t at : {5u, 7u}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[at], m, stored)) << lines[at];
        const std::string path = m[1].str();
        const long long start = std::stoll(m[2].str());
        const long long duration = std::stoll(m[3].str());
        SCOPED_TRACE(path);
        EXPECT_EQ("", Shell("ffprobe -v error " + path + " 2>&1"));
        EXPECT_EQ("h264 aac ",
                  Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path + " | tr '\\n' ' '"));
        EXPECT_EQ("0.000000,K_", Shell("ffprobe -v error -select_streams v -show_entries packet=dts_time,flags "
                                       "-of csv=p=0 -read_intervals %+#1 " + path + " | head -1")
                                     .substr(0, 11));
        // The window is 10 s, cut at key frames 2 s apart.
        EXPECT_NEAR(10000, duration, 2100);
        // The first picture is the published one at the reported start.
        char seek[32];
        snprintf(seek, sizeof(seek), "-ss %.3f", start / 1000.0);
        const std::string first = FirstPictureMd5(path, "");
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(FirstPictureMd5(clip, seek), first);
    }
    // The second window begins where the first ended: within a GOP.
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(lines[5], a, stored));
    ASSERT_TRUE(std::regex_match(lines[7], b, stored));
    EXPECT_NEAR(std::stoll(a[2].str()) + 10000, std::stoll(b[2].str()), 2100);
    kill(publisher, SIGINT);
    Wait(publisher, "publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

// The pre-event buffer holds its whole before length at real bit rates:
// 1280x720 H.264 with B-frames and AAC, a key frame every 2 s, at 2.5 and
// 8 Mbit/s. Triggered with more than eventBeforeMs + 3 s of the source
// buffered, the file reaches back the whole 10 s: it starts at the first key
// frame of the window (at most a GOP after trigger - 10 s) and ends at the
// first key frame past trigger + 2 s, so that it lasts 12 s within a GOP
// either way.
TEST_F(EventRecordingTest, TheWindowReachesBackTheWholeBeforeLengthNativeOnly)
{
    WriteConfig("eventBeforeMs: 10000\neventAfterMs: 2000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (const char* rate : {"2500k", "8000k"}) {
        SCOPED_TRACE(rate);
        const std::string name = std::string("cam") + rate;
        const std::string clip = m_dir + "/" + name + ".flv";
        // Constant bit rate (filler data included), so that every second of
        // the source is as large as the rate says.
        ASSERT_EQ("", Shell(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi "
                                        "-i sine -t 36 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -bf 3 -g 50 "
                                        "-keyint_min 50 -sc_threshold 0 -b:v ") + rate + " -minrate " + rate +
                            " -maxrate " + rate + " -bufsize 1000k -x264-params nal-hrd=cbr -c:a aac -b:a 128k "
                            "-f flv " + clip + " 2>&1"));
        const long long size = std::stoll(Shell("stat -c %s " + clip));
        const long long wanted = (rate[0] == '2' ? 2500000LL : 8000000LL) * 36 / 8;
        EXPECT_GT(size, wanted * 8 / 10) << "the clip is not at its rate";
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + name;
        const std::string out = name + ".out";
        const pid_t publisher = SpawnShell("exec ffmpeg -hide_banner -nostdin -re -i " + clip + " -c copy -f flv " + url,
                                           out);
        std::string fd;
        ASSERT_TRUE(WaitUntil(60000, [&] {
            std::smatch m;
            const std::string log = ReadText(m_dir + "/host.log");
            if (!std::regex_search(log, m, std::regex("onPublish fd:(\\d+) app:live stream:" + name + "\n")))
                return false;
            fd = m[1].str();
            return true;
        })) << "no onPublish for " << name;
        EXPECT_EQ("Source " + fd + " is ready to record events\r\n", Run({"event-start", fd}).out);
        ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBuffer ") == 1; })) << "the event buffer's start";
        // More than the idle keep (13 s) of the source delivered.
        ASSERT_TRUE(WaitUntil(60000, [&] { return ReadText(m_dir + "/" + out).find("time=00:00:15") != std::string::npos; }))
            << "the publisher did not reach 15 s: " << ReadText(m_dir + "/" + out);
        EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, "0"}).out);
        // The file trails the live edge by the buffer: the event ends when
        // its window's end has passed through it, about 15 s after the
        // trigger.
        ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onFileStored") == 1; })) << ReadText(m_dir + "/host.log");
        std::smatch stored;
        std::string line;
        for (const std::string& l : HostLines(fd))
            if (std::regex_match(l, stored, std::regex("onFileStored fd:" + fd + " path:(\\S+) (\\d+) (\\d+)")))
                line = l;
        ASSERT_TRUE(std::regex_match(line, stored, std::regex("onFileStored fd:" + fd + " path:(\\S+) (\\d+) (\\d+)")))
            << ReadText(m_dir + "/host.log");
        const long long duration = std::stoll(stored[3].str());
        EXPECT_GT(duration, 12000 - 2000 - 100) << line;
        EXPECT_LT(duration, 12000 + 2000 + 100) << line;
        // The file itself says so: a key frame at 0 and 10 s or more of video.
        const std::string path = stored[1].str();
        EXPECT_EQ("0.000000,K_", Shell("ffprobe -v error -select_streams v -show_entries packet=dts_time,flags "
                                       "-of csv=p=0 -read_intervals %+#1 " + path + " | head -1")
                                     .substr(0, 11));
        EXPECT_GT(std::stod(Shell("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " +
                                  path)),
                  9.9);
        // The publisher leaving ends the recorder.
        kill(publisher, SIGINT);
        Wait(publisher, out, 60000);
        ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBufferEnd") == 1; })) << "the event buffer's end";
    }
    StopDaemon();
    ExpectCleanReport();
}

// A full disk (the daemon's files limited in size, SIGXFSZ ignored): the
// write that hits it ends the event, and the file, which cannot be finished,
// is reported with no start and no duration after the error line.
TEST_F(EventRecordingTest, FullDiskEndsTheEventNativeOnly)
{
    WriteConfig("eventBeforeMs: 2000\neventAfterMs: 30000\n");
    const SRun start = RunShell("trap '' XFSZ; ulimit -f 300; exec \"$TAVO\" start", 60000);
    ASSERT_NE(std::string::npos, start.out.find("started successfully")) << start.out;
    ASSERT_NE(0, OurDaemon());
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    const pid_t publisher = SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=640x480:rate=25 "
                                       "-f lavfi -i sine -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 25 "
                                       "-c:a aac -f flv " + url,
                                       "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, std::regex("onPublish fd:(\\d+) app:live stream:cam\n")))
            return false;
        fd = m[1].str();
        return true;
    }));
    ProbeWhenPublished(url);
    EXPECT_EQ("Source " + fd + " is ready to record events\r\n", Run({"event-start", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBuffer ") == 1; })) << "the event buffer's start";
    EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, "0"}).out);
    ASSERT_TRUE(LogHas("error.log", "Error writing event file fd:" + fd + "  eventId:0", 60000));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onFileStored") == 1; })) << "the file's report";
    // The refused write is taken back, so whether the movie box still fits
    // under the limit depends on where the limit fell. Either the file could
    // not be finished (no start, no duration, after the error line) or it was
    // finished and reads as stored; never a failed file reported stored.
    const std::vector<std::string> lines = HostLines(fd);
    std::smatch stored;
    ASSERT_TRUE(std::regex_match(lines.back(), stored, std::regex("onFileStored fd:" + fd + " path:(\\S+) (\\d+) (\\d+)")))
        << lines.back();
    if (stored[3].str() == "0") {
        EXPECT_EQ("0", stored[2].str()) << lines.back();
        EXPECT_TRUE(LogHas("error.log", "Error writing file for fd:" + fd));
    } else {
        EXPECT_FALSE(LogHas("error.log", "Error writing file for fd:" + fd, 0));
        EXPECT_EQ("", Shell("ffprobe -v error " + stored[1].str() + " 2>&1"));
    }
    kill(publisher, SIGINT);
    Wait(publisher, "publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

// The publisher's picture size changes (a new AVC sequence header, then
// pictures of the new size: 640x360 for 10 s, then 1280x720), and an event
// is triggered 3 s after the change with the before length reaching back
// past it; a second trigger is queued behind it. The pre-event buffer's
// pictures of the old size go into a file described at the old size, and
// from the change on the event goes on in a further file described at the
// new size; the queued event's file, which begins at a key frame after the
// change, is described at the new size too. Every file decodes without a
// decoder error, its pictures at the size of its own sample entry.
TEST_F(EventRecordingTest, AChangeOfSizeInThePreEventBufferNativeOnly)
{
    constexpr int64_t kChangeMs = 10000;
    // The publisher waits there until the event buffer has begun, so that
    // the buffer holds the key frame at 7 s however long the command takes.
    constexpr int64_t kStartHoldMs = 1000;
    constexpr int64_t kHoldMs = 13000;  // the publisher waits there for the trigger
    // Key frames every second.
    for (const char* clip : {"small.flv 640x360 10", "large.flv 1280x720 20"}) {
        char name[16], size[16];
        int seconds = 0;
        ASSERT_EQ(3, sscanf(clip, "%15s %15s %d", name, size, &seconds));
        ASSERT_EQ("", Shell(std::string("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=") + size +
                            ":rate=25 -f lavfi -i sine=sample_rate=48000 -t " + std::to_string(seconds) +
                            " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac "
                            "-f flv " + name + " 2>&1"));
    }
    // The windows are [trigger - 6 s, trigger + 4 s]: from 7 s, 3 s before
    // the change, to 17 s, and the queued one from 17 s to 27 s.
    WriteConfig("eventBeforeMs: 6000\neventAfterMs: 4000\nsourceInactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    const pid_t publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                           "/tests/scripts/rtmp_flv_publisher.py --then large.flv --hold-after " +
                                           std::to_string(kStartHoldMs) + " started --hold-after " +
                                           std::to_string(kHoldMs) + " gate " + url + " small.flv 0",
                                       "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"));
        return !fd.empty();
    })) << "the host's onPublish line\n"
        << ReadText(m_dir + "/publisher.out");
    // Buffering from the publisher's first seconds on.
    EXPECT_EQ("Source " + fd + " is ready to record events\r\n", Run({"event-start", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBuffer ") == 1; })) << "the event buffer's start";
    ASSERT_EQ("", Shell("touch started"));
    ASSERT_TRUE(WaitUntil(60000, [&] {
        return ReadText(m_dir + "/publisher.out").find("holding after " + std::to_string(kHoldMs)) !=
               std::string::npos;
    })) << "the publisher's hold after 13 s\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, "0"}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onFileCreated") == 1; })) << "the event's file";
    EXPECT_EQ("Started event recording for source " + fd + "\r\n", Run({"event-trigger", fd, "0"}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventTrigger") == 2; })) << "the queued trigger";
    ASSERT_EQ("", Shell("touch gate"));
    // The publisher's end ends the source and with it the recorder.
    const SRun published = Wait(publisher, "publisher.out", 120000);
    EXPECT_EQ(0, published.status) << published.out;
    ASSERT_TRUE(WaitUntil(60000, [&] { return Count(fd, "onEventBufferEnd") == 1; })) << "the event buffer's end\n"
                                                                                      << ReadText(m_dir + "/host.log");
    std::vector<SReport> stored;
    for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
        if (r.what == "onFileStored")
            stored.push_back(r);
    std::string figures, sizes;
    for (const SReport& f : stored) {
        SCOPED_TRACE(f.path + " " + std::to_string(f.start) + " " + std::to_string(f.duration));
        const std::string entry = SampleEntrySize(f.path);
        const std::string errors = Shell("ffmpeg -nostdin -v error -i " + f.path + " -f null - 2>&1");
        const std::vector<SSizeRun> runs = SizeRuns(
            Shell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " + f.path));
        EXPECT_EQ(0u, PlainLines(errors).size()) << "decoder error lines, the first:\n" << errors.substr(0, 1000);
        // One size, that of the sample entry.
        EXPECT_EQ(entry + " " + std::to_string(runs.empty() ? 0 : runs[0].pictures), SizeRunsText(runs));
        sizes += (sizes.empty() ? "" : ",") + entry;
        figures += "file at " + std::to_string(f.start) + " for " + std::to_string(f.duration) + " ms: entry " +
                   entry + ", pictures " + SizeRunsText(runs) + ", " + std::to_string(PlainLines(errors).size()) +
                   " decoder error lines; ";
    }
    std::cout << figures << std::endl;
    // The first window spans the change: a file of each size, the second
    // from the first picture of the new size on; then the queued event's.
    ASSERT_EQ("640x360,1280x720,1280x720", sizes) << figures;
    EXPECT_LT(stored[0].start, kChangeMs) << figures;
    EXPECT_NEAR(stored[0].start + stored[0].duration, stored[1].start, 100) << figures;
    EXPECT_NEAR(kChangeMs, stored[1].start, 100) << figures;
    EXPECT_GT(stored[2].start, kChangeMs) << figures;
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace

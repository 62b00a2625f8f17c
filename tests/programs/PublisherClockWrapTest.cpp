// A live stream goes on through its publisher's clock wrap. ffmpeg writes
// only 31 bits of an FLV time, so its times fall back to about 0 at 2^31 ms
// (24.8 days of publishing, brought forward here with -output_ts_offset); an
// RTMP publisher's 32-bit times wrap at 2^32 ms (49.7 days; here the FLV
// publisher of tests/scripts with every tag's time shifted). Both rows
// publish the same 40 s clip and cross 12 s into it, while an ffmpeg RTMP
// player (framemd5 of the packets, matched to the clip's own), GStreamer over
// RTSP (openh264dec), ffmpeg over RTSP/TCP, a DASH reader polling the live
// MPD and a recording split every 2 s follow the stream. The FLV publisher
// feeds both rows (ffmpeg reads it from a pipe): it holds after the clip's
// first seconds until the daemon has linked every client, so that however
// slowly they start, all of them are in before the crossing. The real
// clients' lines are stamped as they arrive with the monotonic clock (the
// test's steady clock), so that their pictures are counted per second of
// the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"
#include "MpdTimeline.h"

namespace {

using namespace daemon_test;

constexpr int kClipSeconds = 40;
constexpr int kRate = 25;                 // pictures a second
constexpr int64_t kCrossingMs = 12000;    // into the clip
constexpr int kCrossingPicture = kCrossingMs * kRate / 1000;
// The publisher holds after this much of the clip (its first key frames are
// in) until the test opens its gate.
constexpr int64_t kHoldMs = 2000;
// The longest wait for every client to be linked: the publisher holds as
// long, and so neither it nor a player may be closed for that silence.
constexpr int kLinkWaitMs = 120000;
// A watch ends this long before the publisher: a player shows the last
// pictures it had when the stream ended a little later, or not at all.
constexpr int64_t kTailMs = 3000;
// How far the DASH timeline may lag behind the wall clock over the watch (a
// segment ends at the next key frame, a second later).
constexpr int64_t kDashSlackMs = 5000;
constexpr int kSplitMs = 2000;

struct SRow {
    const char* name;
    int64_t crossingMs;  // the publisher's time at the crossing
    bool flvPublisher;   // the FLV publisher, else ffmpeg (stream copy)
    size_t rebaseLines;  // in the error log
};

void PrintTo(const SRow& row, std::ostream* out)
{
    *out << row.name;
}

const SRow kRows[] = {
    {"FfmpegFallsBackAt2To31", int64_t(1) << 31, false, 1},
    {"FlvPublisherWrapsAt2To32", int64_t(1) << 32, true, 0},
};

// A shell pipe stage that writes every line of its input led by its arrival
// time (ms of the monotonic clock, the clock of NowMs) as it comes.
const char kStamp[] =
    "python3 -c 'import sys,time\n"
    "for line in sys.stdin.buffer: sys.stdout.buffer.write(b\"%d \" % (time.monotonic() * 1000) + line); "
    "sys.stdout.buffer.flush()'";

// The clip's pictures: picture number by the hash of its packet.
std::map<std::string, int> Pictures(const std::string& listing)
{
    std::map<std::string, int> pictures;
    int number = 0;
    for (const SPacket& p : FramePackets(PlainLines(listing)))
        if (p.stream == 0)
            pictures.emplace(p.hash, number++);
    return pictures;
}

// The presentation times (ms) and arrivals of the buffers that passed the
// identity element named v of a gst-launch-1.0 -v run.
std::vector<std::pair<int64_t, int64_t>> GstPictures(const std::vector<SLine>& lines)
{
    std::vector<std::pair<int64_t, int64_t>> pictures;
    for (const SLine& line : lines) {
        const size_t mark = line.text.find("chain   ******* (v:sink)");
        const size_t pts = line.text.find("pts: ", mark == std::string::npos ? 0 : mark);
        unsigned h = 0, m = 0, s = 0, ns = 0;
        if (mark == std::string::npos || pts == std::string::npos ||
            sscanf(line.text.c_str() + pts + 5, "%u:%u:%u.%u", &h, &m, &s, &ns) != 4)
            continue;
        pictures.push_back({line.ms, (int64_t(h) * 3600 + m * 60 + s) * 1000 + ns / 1000000});
    }
    return pictures;
}

// A client showed pictures (arrival times) in every whole second of the wall
// clock from its second picture after the gate opened to end, and before the
// crossing; prints the figures. Pictures of the held stream's start came
// before the gate and are not counted. A player shows its first picture
// before it plays (GStreamer's sink then waits for its latency), and the
// first second holds what it gathered before it began (a burst of ffmpeg's).
void ExpectEverySecond(const std::string& client, const std::vector<int64_t>& allArrivals, int64_t gateAt,
                       int64_t crossingAt, int64_t end)
{
    std::vector<int64_t> arrivals;
    for (int64_t at : allArrivals)
        if (at >= gateAt)
            arrivals.push_back(at);
    ASSERT_GE(arrivals.size(), 2u) << client << " showed no pictures after the gate opened";
    const int64_t playing = arrivals[1];
    EXPECT_LT(playing, crossingAt) << client << " played from " << playing - crossingAt << " ms after the crossing";
    ASSERT_GT(end, playing + 2000) << client << "'s watch is shorter than two seconds";
    std::vector<int> perSecond(static_cast<size_t>((end - playing) / 1000), 0);
    for (size_t i = 1; i < arrivals.size(); i++)
        if (arrivals[i] < end && static_cast<size_t>((arrivals[i] - playing) / 1000) < perSecond.size())
            perSecond[static_cast<size_t>((arrivals[i] - playing) / 1000)]++;
    std::string counts;
    for (int n : perSecond)
        counts += " " + std::to_string(n);
    const int64_t crossingSecond = (crossingAt - playing) / 1000;
    EXPECT_EQ(0, std::count(perSecond.begin(), perSecond.end(), 0))
        << client << ": seconds without a picture; pictures in each second (the crossing in second "
        << crossingSecond << "):" << counts;
    const auto range = std::minmax_element(perSecond.begin() + 1, perSecond.end());
    std::cout << client << ": " << perSecond.size() << " s watched, the crossing in second " << crossingSecond
              << ", " << *range.first << " to " << *range.second << " pictures a second after the first second"
              << std::endl;
}

struct SPoll {
    int64_t ms;  // answered
    int status;
    std::string mpd;
};

class PublisherClockWrapTest : public CDaemonFixture, public ::testing::WithParamInterface<SRow> {
protected:
    PublisherClockWrapTest() : CDaemonFixture("tavo_wrap") {}

    std::string Url(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    }

    std::string MpdUrl() const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/live/cam/s.mpd"; }

    // The publisher of the row, crossing kCrossingMs into the clip and
    // holding after kHoldMs until the file "gate" exists. ffmpeg reads the
    // paced clip from the FLV publisher and shifts its times itself, so that
    // it writes its own 31-bit times; its probe reads less than the clip's
    // first kHoldMs, so that it publishes before the hold.
    std::string PublisherCommand(const SRow& row) const
    {
        const int64_t offset = row.crossingMs - kCrossingMs;
        const std::string flv = std::string("python3 ") + TAVO_SOURCE_DIR +
                                "/tests/scripts/rtmp_flv_publisher.py --hold-after " + std::to_string(kHoldMs) +
                                " gate ";
        if (row.flvPublisher)
            return "exec " + flv + Url("rtmp") + " clip.flv " + std::to_string(offset);
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%lld.%03lld", static_cast<long long>(offset / 1000),
                 static_cast<long long>(offset % 1000));
        return flv + "--stdout clip.flv 0 | ffmpeg -hide_banner -nostdin -probesize 32768 -analyzeduration 500000 "
                     "-f flv -i - -c copy -output_ts_offset " +
               seconds + " -f flv " + Url("rtmp");
    }

    // Once a step of every wait: the publisher's end is noted when it comes,
    // and while it publishes the DASH reader reads the MPD (once a second).
    // Its first request, made in the background, is answered once the sink
    // has gathered its first seconds (after the gate); a poll counts from its
    // answer, and the next ones follow it.
    void Step()
    {
        if (m_publisherEndMs < 0 && Ended(m_publisher, 0, &m_publisherStatus))
            m_publisherEndMs = NowMs();
        if (m_firstPoll > 0) {
            if (!Ended(m_firstPoll, 0))
                return;
            m_firstPoll = 0;
            m_polls.push_back({NowMs(), std::atoi(ReadText(m_dir + "/first-mpd.status").c_str()),
                               ReadText(m_dir + "/first-mpd.xml")});
        }
        if (m_publisherEndMs >= 0 || m_polls.empty() || NowMs() - m_polls.back().ms < 1000)
            return;
        const std::string status = Shell("curl -s -m 10 -o mpd.xml -w '%{http_code}' '" + MpdUrl() + "'");
        m_polls.push_back({NowMs(), std::atoi(status.c_str()), ReadText(m_dir + "/mpd.xml")});
    }

    // The clients the daemon has not linked yet ("" once all are), by the
    // host's lines: the onPlay of the RTMP player, of both RTSP players and
    // of the DASH reader (each told by the URL of its fd's onConnect), and
    // the onFileCreated of the recording of fd.
    std::string Unlinked(const std::string& fd) const
    {
        const std::string log = ReadText(m_dir + "/host.log");
        std::map<std::string, std::string> urlOf;
        const std::regex connect("onConnect fd:(\\d+) url:(\\S*) ");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), connect); it != std::sregex_iterator(); ++it)
            urlOf[(*it)[1].str()] = (*it)[2].str();
        int rtmp = 0, rtsp = 0, dash = 0;
        const std::regex play("onPlay fd:(\\d+) app:live stream:cam\n");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), play); it != std::sregex_iterator(); ++it) {
            const std::string& url = urlOf[(*it)[1].str()];
            rtmp += url.rfind("rtmp://", 0) == 0;
            rtsp += url.rfind("rtsp://", 0) == 0;
            dash += url == "/live/cam/s.mpd";
        }
        std::string missing;
        if (rtmp < 1)
            missing += " the RTMP player's onPlay;";
        if (rtsp < 2)
            missing += " the onPlay of both RTSP players (" + std::to_string(rtsp) + " came);";
        if (dash < 1)
            missing += " the DASH reader's onPlay;";
        if (log.find("onFileCreated fd:" + fd + " ") == std::string::npos)
            missing += " the recording's onFileCreated;";
        return missing;
    }

    // WaitUntil, with a Step at each look.
    template <class F>
    bool Watch(int timeoutMs, F condition)
    {
        return WaitUntil(timeoutMs, [&] {
            Step();
            return condition();
        });
    }

    // The RTMP player's video packets so far, as the clip's picture numbers
    // (-1: not a picture of the clip) with their arrivals.
    std::vector<std::pair<int64_t, int>> RtmpPictures(const std::map<std::string, int>& pictures)
    {
        std::vector<std::pair<int64_t, int>> shown;
        for (const SPacket& p : FramePackets(StampedLines(ReadText(m_dir + "/rtmp-player.out")))) {
            if (p.stream != 0)
                continue;
            const auto it = pictures.find(p.hash);
            shown.push_back({p.ms, it == pictures.end() ? -1 : it->second});
        }
        return shown;
    }

    std::vector<SReport> Reports(const std::string& fd) const
    {
        return RecordingReports(ReadText(m_dir + "/host.log"), fd);
    }

    void ExpectDashGoesOn(int64_t gateAt, int64_t crossingAt, int64_t end);
    void ExpectRecordingGoesOn(const SRow& row, const std::string& fd);

    pid_t m_publisher = 0;
    int m_publisherStatus = -1;
    int64_t m_publisherEndMs = -1;  // while it runs
    pid_t m_firstPoll = 0;          // the DASH reader's first request, until answered
    std::vector<SPoll> m_polls;
};

// The DASH reader's MPDs from the first one served to end: every one lists
// both tracks, each timeline rises without a gap, a segment keeps its time
// from MPD to MPD, and the video timeline grew with the wall clock through
// the crossing, from the first MPD read after the gate opened.
void PublisherClockWrapTest::ExpectDashGoesOn(int64_t gateAt, int64_t crossingAt, int64_t end)
{
    auto first = std::find_if(m_polls.begin(), m_polls.end(), [](const SPoll& p) { return p.status == 200; });
    ASSERT_NE(m_polls.end(), first) << "no MPD was served";
    EXPECT_LT(first->ms, crossingAt) << "the first MPD came after the crossing";
    std::map<std::pair<std::string, uint64_t>, int64_t> timeOf;
    int64_t newestAtFirst = -1, newest = -1, lowest = -1, firstAt = -1, lastAt = first->ms;
    size_t judged = 0;
    std::string fault;
    for (auto poll = first; poll != m_polls.end() && poll->ms < end && fault.empty(); ++poll) {
        judged++;
        const std::string when = "the MPD read " + std::to_string(poll->ms - crossingAt) + " ms after the crossing";
        if (poll->status != 200) {
            fault = when + " answered " + std::to_string(poll->status);
            break;
        }
        const std::vector<SMpdSegment> listed = MpdTimeline(poll->mpd);
        bool video = false, audio = false;
        for (size_t i = 0; i < listed.size() && fault.empty(); i++) {
            const SMpdSegment& s = listed[i];
            video = video || s.representation == "R0";
            audio = audio || s.representation == "R1";
            const std::string broken = MpdSegmentBreak(listed, i, timeOf);
            if (!broken.empty())
                fault = when + ": " + broken;
            if (s.representation == "R0") {
                newest = std::max(newest, s.t + s.d);
                lowest = lowest < 0 ? s.t : std::min(lowest, s.t);
            }
        }
        if (fault.empty() && !(video && audio))
            fault = when + " lists no segments of " + (video ? "audio" : "video");
        if (!fault.empty())
            fault += ":\n" + poll->mpd;
        if (firstAt < 0 && poll->ms >= gateAt) {
            firstAt = poll->ms;
            newestAtFirst = newest;
        }
        lastAt = poll->ms;
    }
    EXPECT_EQ("", fault);
    ASSERT_GE(firstAt, 0) << "no MPD was read after the gate opened";
    EXPECT_GE(newest - newestAtFirst, lastAt - firstAt - kDashSlackMs)
        << "the video timeline grew by " << newest - newestAtFirst << " ms while the reader read MPDs for "
        << lastAt - firstAt << " ms";
    std::cout << "DASH: " << judged << " MPDs over " << (lastAt - first->ms) / 1000 << " s, video S@t from "
              << lowest << " to " << newest << " ms, " << timeOf.size() << " segments of both tracks" << std::endl;
}

// The recording of fd split on through the crossing: files one after the
// other on the source's timeline from before it to well past it, each read
// by ffmpeg without a word.
void PublisherClockWrapTest::ExpectRecordingGoesOn(const SRow& row, const std::string& fd)
{
    const std::vector<SReport> reports = Reports(fd);
    std::vector<SReport> stored;
    for (const SReport& r : reports)
        if (r.what == "onFileStored")
            stored.push_back(r);
    ASSERT_FALSE(stored.empty()) << "no file stored";
    EXPECT_EQ(reports.size(), 2 * stored.size());
    for (size_t i = 0; i < stored.size(); i++) {
        const SReport& f = stored[i];
        SCOPED_TRACE(f.path + " " + std::to_string(f.start) + " " + std::to_string(f.duration));
        EXPECT_GT(f.duration, 0);
        if (i > 0) {
            EXPECT_NEAR(stored[i - 1].start + stored[i - 1].duration, f.start, 100) << "the file before ends elsewhere";
        }
        EXPECT_EQ("ok\n", Shell("ffmpeg -nostdin -v error -i " + f.path + " -f null - 2>&1 && echo ok"));
    }
    EXPECT_LT(stored.front().start, row.crossingMs);
    EXPECT_GE(stored.back().start + stored.back().duration, row.crossingMs + 20000)
        << "the recording ends " << stored.back().start + stored.back().duration - row.crossingMs
        << " ms after the crossing";
    size_t after = 0;
    for (const SReport& f : stored)
        after += f.start >= row.crossingMs;
    std::cout << "recording: " << stored.size() << " files, " << after << " of them begun after the crossing"
              << std::endl;
}

// While the publisher crosses: the RTMP player gets every picture in turn
// with rising times and says nothing of them; GStreamer over RTSP shows
// pictures in every second with rising times; ffmpeg over RTSP drops no
// packet as invalid; the DASH timeline goes on; the recording splits on.
// The error log holds the row's re-base lines and no recording error.
TEST_P(PublisherClockWrapTest, OutputsGoOnThroughTheCrossing)
{
    const SRow& row = GetParam();
    const int64_t begun = NowMs();
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=" +
                        std::to_string(kRate) + " -f lavfi -i sine -t " + std::to_string(kClipSeconds) +
                        " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                        std::to_string(kRate) +
                        " -c:a aac -f flv clip.flv 2>&1 && ffmpeg -nostdin -v error -i clip.flv -map 0:v -c copy "
                        "-f framemd5 clip.md5 2>&1"));
    const std::map<std::string, int> pictures = Pictures(ReadText(m_dir + "/clip.md5"));
    ASSERT_EQ(static_cast<size_t>(kClipSeconds * kRate), pictures.size()) << "distinct pictures in the clip";
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    // The held publisher sends nothing and its players get nothing until
    // the gate opens: neither is closed for that silence.
    WriteConfig("sourceInactiveTimeoutMs: " + std::to_string(3 * kLinkWaitMs) +
                "\ninactiveTimeoutMs: " + std::to_string(3 * kLinkWaitMs) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    const int64_t started = NowMs();
    m_publisher = SpawnShell(PublisherCommand(row), "publisher.out");
    std::string fd;
    const std::regex onPublish("onPublish fd:(\\d+) app:live stream:cam\n");
    ASSERT_TRUE(WaitUntil(60000, [&] {
        std::smatch m;
        const std::string log = ReadText(m_dir + "/host.log");
        if (!std::regex_search(log, m, onPublish))
            return false;
        fd = m[1].str();
        return true;
    })) << "the host's onPublish line\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, std::to_string(kSplitMs)}).out);

    const pid_t rtmpPlayer = SpawnShell("ffmpeg -hide_banner -nostdin -v warning -i " + Url("rtmp") +
                                            " -map 0 -c copy -f framemd5 -flush_packets 1 pipe:1 2>rtmp-player.err | " +
                                            kStamp,
                                        "rtmp-player.out");
    // The video sink plays on the clock: a picture far ahead of it would
    // hold the pictures behind it.
    const pid_t gst = SpawnShell(
        "timeout -s INT " + std::to_string(kLinkWaitMs / 1000 + 110) +
            " stdbuf -oL gst-launch-1.0 -v rtspsrc location=" + Url("rtsp") +
            " protocols=tcp name=s s. ! application/x-rtp,media=video ! queue ! rtph264depay ! h264parse ! "
            "openh264dec ! identity name=v silent=false ! fakesink sync=true s. ! application/x-rtp,media=audio ! "
            "queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink sync=true 2>&1 | " +
            kStamp,
        "gst.out");
    const pid_t rtspPlayer = SpawnShell("exec ffmpeg -hide_banner -nostdin -v warning -rtsp_transport tcp -i " +
                                            Url("rtsp") + " -map 0 -c copy -f null -",
                                        "rtsp-player.out");
    m_firstPoll = SpawnShell("exec curl -s -m 120 -o first-mpd.xml -w '%{http_code}' '" + MpdUrl() + "'",
                             "first-mpd.status");

    // The crossing comes after every client is in: the publisher goes on
    // once the daemon has linked them all.
    ASSERT_TRUE(Watch(kLinkWaitMs, [&] { return Unlinked(fd).empty(); }))
        << "every client linked; missing:" << Unlinked(fd) << "\n"
        << ReadText(m_dir + "/host.log");
    const int64_t gateAt = NowMs();
    ASSERT_TRUE(std::ofstream(m_dir + "/gate").good()) << "the gate file";
    std::cout << "the gate opened " << gateAt - started << " ms after the publisher's start" << std::endl;

    // The crossing: the daemon's re-base line, or the player's picture from
    // past the wrap.
    const auto crossedAt = [&]() -> int64_t {
        for (const auto& shown : RtmpPictures(pictures))
            if (shown.second >= kCrossingPicture)
                return shown.first;
        return -1;
    };
    if (row.rebaseLines > 0) {
        EXPECT_TRUE(Watch(60000, [&] {
            return ReadText(m_dir + "/logs/error.log").find(", timeline re-based to ") != std::string::npos;
        })) << "the re-base line of the crossing";
    } else {
        EXPECT_TRUE(Watch(120000, [&] { return crossedAt() >= 0; }))
            << "the RTMP player's picture " << kCrossingPicture << " (the first past the wrap)";
    }
    ASSERT_TRUE(Watch(120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    const int64_t end = m_publisherEndMs - kTailMs;
    const std::string publisherOut = ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << publisherOut;
    EXPECT_NE(std::string::npos, publisherOut.find(" sent ")) << "the FLV publisher's end\n" << publisherOut;
    // The players end with the stream.
    const SRun rtmp = Wait(rtmpPlayer, "rtmp-player.out", 120000);
    const SRun gstRun = Wait(gst, "gst.out", 120000);
    const SRun rtsp = Wait(rtspPlayer, "rtsp-player.out", 120000);
    // The recording ends with the publisher, its last file stored.
    EXPECT_TRUE(WaitUntil(60000, [&] {
        const std::vector<SReport> reports = Reports(fd);
        return !reports.empty() && reports.back().what == "onFileStored" &&
               Ask({"list-files"}).out == "No files found\r\n";
    })) << "the recording's end\n"
        << ReadText(m_dir + "/host.log");
    StopDaemon();
    // Without the player's picture from past the crossing, the publisher's
    // pacing from the gate tells when it came.
    const int64_t shownAt = crossedAt();
    EXPECT_GE(shownAt, 0) << "the RTMP player never showed the clip's picture " << kCrossingPicture;
    const int64_t crossingAt = shownAt >= 0 ? shownAt : gateAt + kCrossingMs - kHoldMs;

    {
        SCOPED_TRACE("ffmpeg playing RTMP");
        const std::string errors = ReadText(m_dir + "/rtmp-player.err");
        EXPECT_EQ(std::string::npos, errors.find("non monotonically")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("Non-monotonous")) << errors.substr(0, 4000);
        const std::vector<SPacket> packets = FramePackets(StampedLines(rtmp.out));
        std::vector<int64_t> arrivals, videoTimes, audioTimes;
        std::vector<int> numbers;
        for (const SPacket& p : packets) {
            if (p.stream == 0) {
                arrivals.push_back(p.ms);
                videoTimes.push_back(p.dts);
                const auto it = pictures.find(p.hash);
                numbers.push_back(it == pictures.end() ? -1 : it->second);
            } else {
                audioTimes.push_back(p.dts);
            }
        }
        std::string where;
        // A frame step at a time: 40 ms of video, 23 of AAC.
        EXPECT_TRUE(Rising(videoTimes, 100, &where)) << "video times " << where;
        EXPECT_TRUE(Rising(audioTimes, 100, &where)) << "audio times " << where;
        for (size_t i = 0; i < numbers.size(); i++) {
            if (numbers[i] < 0 || (i > 0 && numbers[i] != numbers[i - 1] + 1)) {
                ADD_FAILURE() << "picture " << i << " of " << numbers.size() << " is "
                              << (numbers[i] < 0 ? "none of the clip's" : "the clip's " + std::to_string(numbers[i]))
                              << (i > 0 ? ", after the clip's " + std::to_string(numbers[i - 1]) : "");
                break;
            }
        }
        ExpectEverySecond("ffmpeg playing RTMP", arrivals, gateAt, crossingAt, end);
        if (!numbers.empty())
            std::cout << "ffmpeg playing RTMP: the clip's pictures " << numbers.front() << " to " << numbers.back()
                      << ", video times " << videoTimes.front() << " to " << videoTimes.back() << " ms" << std::endl;
    }
    {
        SCOPED_TRACE("GStreamer playing RTSP");
        const std::vector<std::pair<int64_t, int64_t>> shown = GstPictures(StampedLines(gstRun.out));
        std::vector<int64_t> arrivals, times;
        for (const auto& picture : shown) {
            arrivals.push_back(picture.first);
            times.push_back(picture.second);
        }
        std::string where;
        // gst-launch may merge the notices of pictures close together.
        EXPECT_TRUE(Rising(times, 1000, &where)) << "video times " << where;
        ExpectEverySecond("GStreamer playing RTSP", arrivals, gateAt, crossingAt, end);
    }
    EXPECT_EQ(0u, CountOf(rtsp.out, "invalid dropping")) << "ffmpeg playing RTSP over TCP:\n" << rtsp.out.substr(0, 4000);
    ExpectDashGoesOn(gateAt, crossingAt, end);
    ExpectRecordingGoesOn(row, fd);

    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(row.rebaseLines, CountOf(errors, ", timeline re-based to ")) << errors.substr(0, 4000);
    const std::regex rebase("Live source fd:(\\d+), track (\\d+): time fell back from (\\d+) to (-?\\d+), timeline "
                            "re-based to (\\d+)");
    std::smatch m;
    if (row.rebaseLines > 0 && std::regex_search(errors, m, rebase)) {
        const long long from = std::stoll(m[3].str()), to = std::stoll(m[4].str()), now = std::stoll(m[5].str());
        EXPECT_EQ(fd, m[1].str());
        // ffmpeg's last time before 2^31 ms, its next of about 0, and one
        // frame step after the last.
        EXPECT_LT(from, row.crossingMs);
        EXPECT_GT(from, row.crossingMs - 1000);
        EXPECT_GE(to, 0);
        EXPECT_LT(to, 1000);
        EXPECT_GT(now, from);
        EXPECT_LE(now, from + 100);
        std::cout << m[0].str() << std::endl;
    }
    EXPECT_EQ(std::string::npos, errors.find("Error writing chunk")) << errors.substr(0, 4000);
    EXPECT_EQ(std::string::npos, errors.find("out of order")) << errors.substr(0, 4000);
    ExpectCleanReport();
    std::cout << row.name << ": " << (NowMs() - begun) / 1000 << " s, of them " << (NowMs() - started) / 1000
              << " s from the publisher's start" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Rows, PublisherClockWrapTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SRow>& info) { return std::string(info.param.name); });

}  // namespace

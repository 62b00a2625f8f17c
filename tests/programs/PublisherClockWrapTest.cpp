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
// slowly they start, all of them are in before the crossing. The clients
// are judged by the media they get, and by when it came only as far as a
// stall of the stream shows: a player on a busy machine may stall for a
// second or start late through no fault of the daemon, but from the gate's
// opening to the publisher's end the RTMP player and the DASH reader keep
// up with the publisher, whose clip goes on in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
// The DASH reader's MPDs are judged until this long before the publisher's
// end: the sink ends with the publisher.
constexpr int64_t kTailMs = 3000;
// Every client's media reaches at least this far past the crossing.
constexpr int64_t kAfterMs = 10000;
// Less than a frame of either track (40 ms of video, 23 of AAC): how far a
// track's times may move against the clip's own.
constexpr int64_t kSyncMs = 20;
constexpr int kSplitMs = 2000;
// The clip's key frame interval: a DASH segment's length.
constexpr int64_t kKeyFrameMs = 1000;
// From the gate's opening to the publisher's last seconds, a client that
// keeps up gets at least kKeepUpMs of the clip in any kKeepUpWindowMs of the
// wall clock: a stall of a few seconds at the crossing shows, the start-up
// and the hiccups of a busy machine do not.
constexpr int64_t kKeepUpWindowMs = 10000;
constexpr int64_t kKeepUpMs = 8000;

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

// The presentation times (ms) of the buffers that passed the identity
// element named v of a gst-launch-1.0 -v run.
std::vector<int64_t> GstPictures(const std::vector<std::string>& lines)
{
    std::vector<int64_t> pictures;
    for (const std::string& line : lines) {
        const size_t mark = line.find("chain   ******* (v:sink)");
        const size_t pts = line.find("pts: ", mark == std::string::npos ? 0 : mark);
        unsigned h = 0, m = 0, s = 0, ns = 0;
        if (mark == std::string::npos || pts == std::string::npos ||
            sscanf(line.c_str() + pts + 5, "%u:%u:%u.%u", &h, &m, &s, &ns) != 4)
            continue;
        pictures.push_back((int64_t(h) * 3600 + m * 60 + s) * 1000 + ns / 1000000);
    }
    return pictures;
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
        if (m_rtmpProgress)
            m_rtmpProgress->Look();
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
        int rtmp = 0, rtsp = 0, dash = 0;
        for (const std::string& url : PlayUrls(log)) {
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

    std::vector<SReport> Reports(const std::string& fd) const
    {
        return RecordingReports(ReadText(m_dir + "/host.log"), fd);
    }

    void ExpectDashGoesOn(int64_t gateAt, int64_t end);
    void ExpectRecordingGoesOn(const SRow& row, const std::string& fd);

    pid_t m_publisher = 0;
    int m_publisherStatus = -1;
    int64_t m_publisherEndMs = -1;  // while it runs
    pid_t m_firstPoll = 0;          // the DASH reader's first request, until answered
    std::vector<SPoll> m_polls;
    std::unique_ptr<CListingProgress> m_rtmpProgress;  // the RTMP player's, once it plays
};

// The DASH reader's MPDs from the first one served to end: every one lists
// both tracks, each timeline rises without a gap, a segment keeps its time
// from MPD to MPD, and the video timeline listed reaches from before the
// crossing to kAfterMs past it (the timeline counts from the stream's first
// picture, the clip's first). From the gate's opening the newest video
// segment listed kept up with the publisher (less a segment: it moves on a
// segment at a time).
void PublisherClockWrapTest::ExpectDashGoesOn(int64_t gateAt, int64_t end)
{
    std::vector<SProgress> progress;
    auto first = std::find_if(m_polls.begin(), m_polls.end(), [](const SPoll& p) { return p.status == 200; });
    ASSERT_NE(m_polls.end(), first) << "no MPD was served";
    std::map<std::pair<std::string, uint64_t>, int64_t> timeOf;
    int64_t newest = -1, lowest = -1, lastAt = first->ms;
    size_t judged = 0;
    std::string fault;
    for (auto poll = first; poll != m_polls.end() && poll->ms < end && fault.empty(); ++poll) {
        judged++;
        const std::string when = "the MPD read " + std::to_string(poll->ms - gateAt) + " ms after the gate opened";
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
        lastAt = poll->ms;
        progress.push_back({poll->ms, newest});
    }
    EXPECT_EQ("", fault);
    std::string window;
    const int64_t least = LeastMediaInAWindow(progress, kKeepUpWindowMs, gateAt, end, &window);
    EXPECT_GE(least, kKeepUpMs - kKeyFrameMs) << "the least the video timeline grew in " << kKeepUpWindowMs
                                              << " ms of the wall clock: " << window;
    EXPECT_LT(lowest, kCrossingMs) << "the video timeline listed begins after the crossing";
    EXPECT_GE(newest, kCrossingMs + kAfterMs) << "the video timeline listed ends " << newest - kCrossingMs
                                              << " ms after the crossing";
    std::cout << "DASH: " << judged << " MPDs over " << (lastAt - first->ms) / 1000 << " s, video S@t from "
              << lowest << " to " << newest << " ms, " << timeOf.size() << " segments of both tracks, at least "
              << least << " ms of video in " << kKeepUpWindowMs << " ms of the wall clock" << std::endl;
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

// While the publisher crosses: the RTMP player gets every picture in turn,
// from before the crossing to well past it, each packet at one offset from
// the clip's own time, and says nothing of them; GStreamer over RTSP shows
// pictures with rising times from before the crossing to well past it;
// ffmpeg over RTSP drops no packet as invalid; the DASH timeline goes on;
// the recording splits on. The error log holds the row's re-base lines, in
// the README's shape, and no recording error.
TEST_P(PublisherClockWrapTest, OutputsGoOnThroughTheCrossing)
{
    const SRow& row = GetParam();
    const int64_t begun = NowMs();
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=" +
                        std::to_string(kRate) + " -f lavfi -i sine -t " + std::to_string(kClipSeconds) +
                        " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                        std::to_string(kRate) +
                        " -c:a aac -f flv clip.flv 2>&1 && ffmpeg -nostdin -v error -i clip.flv -map 0 -c copy "
                        "-f framemd5 clip.md5 2>&1"));
    const std::vector<SPacket> clip = FramePackets(PlainLines(ReadText(m_dir + "/clip.md5")));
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
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"));
        return !fd.empty();
    })) << "the host's onPublish line\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, std::to_string(kSplitMs)}).out);

    const pid_t rtmpPlayer = SpawnShell("exec ffmpeg -hide_banner -nostdin -v warning -i " + Url("rtmp") +
                                            " -map 0 -c copy -f framemd5 -flush_packets 1 pipe:1 2>rtmp-player.err",
                                        "rtmp-player.out");
    m_rtmpProgress.reset(new CListingProgress(m_dir + "/rtmp-player.out", pictures, kRate));
    // The video sink plays on the clock: a picture far ahead of it would
    // hold the pictures behind it.
    const pid_t gst = SpawnShell(
        "exec timeout -s INT " + std::to_string(kLinkWaitMs / 1000 + 110) +
            " stdbuf -oL gst-launch-1.0 -v rtspsrc location=" + Url("rtsp") +
            " protocols=tcp name=s s. ! application/x-rtp,media=video ! queue ! rtph264depay ! h264parse ! "
            "openh264dec ! identity name=v silent=false ! fakesink sync=true s. ! application/x-rtp,media=audio ! "
            "queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink sync=true",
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
    if (row.rebaseLines > 0) {
        EXPECT_TRUE(Watch(60000, [&] {
            return ReadText(m_dir + "/logs/error.log").find(", timeline re-based to ") != std::string::npos;
        })) << "the re-base line of the crossing";
    } else {
        EXPECT_TRUE(Watch(120000, [&] {
            const std::vector<int> numbers =
                PictureNumbers(FramePackets(PlainLines(ReadText(m_dir + "/rtmp-player.out"))), pictures);
            return std::count_if(numbers.begin(), numbers.end(), [](int n) { return n >= kCrossingPicture; }) > 0;
        })) << "the RTMP player's picture " << kCrossingPicture << " (the first past the wrap)";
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

    {
        SCOPED_TRACE("ffmpeg playing RTMP");
        const std::string errors = ReadText(m_dir + "/rtmp-player.err");
        EXPECT_EQ(std::string::npos, errors.find("non monotonically")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("Non-monotonous")) << errors.substr(0, 4000);
        const std::vector<SPacket> packets = FramePackets(PlainLines(rtmp.out));
        // The clip's pictures in turn, from before the crossing to well past
        // it.
        const std::vector<int> numbers = PictureNumbers(packets, pictures);
        ASSERT_FALSE(numbers.empty()) << "the player got no picture";
        std::string where;
        EXPECT_TRUE(InTurn(numbers, &where)) << where;
        EXPECT_LT(numbers.front(), kCrossingPicture) << "the player's first picture";
        EXPECT_GE(numbers.back(), kCrossingPicture + kAfterMs * kRate / 1000) << "the player's last picture";
        // Each packet at one offset from the same packet of the clip: every
        // track steps a frame at a time across the crossing, and audio and
        // video stay together.
        size_t unknown = 0;
        std::map<int, std::vector<int64_t>> offsets = ClipOffsets(packets, clip, &unknown);
        EXPECT_EQ(0u, unknown) << "packets that are none of the clip's";
        ASSERT_EQ(2u, offsets.size()) << "streams of the clip the player got";
        for (const auto& stream : offsets) {
            const auto range = std::minmax_element(stream.second.begin(), stream.second.end());
            EXPECT_LT(*range.second - *range.first, kSyncMs)
                << "stream " << stream.first << ": the player's times less the clip's from " << *range.first << " to "
                << *range.second << " ms";
        }
        EXPECT_NEAR(offsets[0].front(), offsets[1].front(), kSyncMs) << "the offsets of video and audio";
        // It kept up across the crossing.
        std::string window;
        const int64_t least =
            LeastMediaInAWindow(m_rtmpProgress->Samples(), kKeepUpWindowMs, gateAt, end, &window);
        EXPECT_GE(least, kKeepUpMs) << "the least of the clip the player got in " << kKeepUpWindowMs
                                    << " ms of the wall clock: " << window;
        std::cout << "ffmpeg playing RTMP: the clip's pictures " << numbers.front() << " to " << numbers.back()
                  << ", video " << offsets[0].front() << " ms and audio " << offsets[1].front()
                  << " ms from the clip's times, at least " << least << " ms of the clip in " << kKeepUpWindowMs
                  << " ms of the wall clock" << std::endl;
    }
    {
        SCOPED_TRACE("GStreamer playing RTSP");
        const std::vector<int64_t> times = GstPictures(PlainLines(gstRun.out));
        ASSERT_FALSE(times.empty()) << "GStreamer showed no picture\n" << gstRun.out.substr(0, 4000);
        std::string where;
        // gst-launch may merge the notices of pictures close together.
        EXPECT_TRUE(Rising(times, 1000, &where)) << "video times " << where;
        // Its pictures span more of the clip than follows the crossing: the
        // first came before the crossing, and the last well after it.
        EXPECT_GT(times.back() - times.front(), kClipSeconds * 1000 - kCrossingMs + 1000)
            << "GStreamer's pictures span so many ms of the clip";
        std::cout << "GStreamer playing RTSP: " << times.size() << " pictures over " << times.back() - times.front()
                  << " ms" << std::endl;
    }
    EXPECT_EQ(0u, CountOf(rtsp.out, "invalid dropping")) << "ffmpeg playing RTSP over TCP:\n" << rtsp.out.substr(0, 4000);
    ExpectDashGoesOn(gateAt, end);
    ExpectRecordingGoesOn(row, fd);

    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(row.rebaseLines, CountOf(errors, ", timeline re-based to ")) << errors.substr(0, 4000);
    const std::vector<SRebaseLine> lines = RebaseLines(errors);
    ASSERT_EQ(row.rebaseLines, lines.size()) << "re-base lines of the README's shape:\n" << errors.substr(0, 4000);
    for (const SRebaseLine& line : lines) {
        EXPECT_EQ(fd, line.fd);
        // ffmpeg's last time before 2^31 ms, its next of about 0, and one
        // frame step after the last.
        EXPECT_LT(line.last, row.crossingMs);
        EXPECT_GT(line.last, row.crossingMs - 1000);
        EXPECT_GE(line.fell, 0);
        EXPECT_LT(line.fell, 1000);
        EXPECT_GT(line.now, line.last);
        EXPECT_LE(line.now, line.last + 100);
        std::cout << "re-based: track " << line.track << " from " << line.last << " to " << line.fell << ", now "
                  << line.now << std::endl;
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

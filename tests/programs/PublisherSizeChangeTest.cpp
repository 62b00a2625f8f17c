// A publisher that changes its picture size while it streams (a new AVC
// sequence header, then pictures of the new size), as an encoder whose
// settings change does. The FLV publisher of tests/scripts sends two
// ffmpeg-made clips of different sizes one after the other (--then). From
// the change on every output decodes the new pictures at their size without
// a decoder error: an ffprobe RTMP player, a GStreamer RTSP player, a DASH
// reader polling from the start, dash.js in the browser harness and the
// recording, which begins a new file described by the new configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

constexpr int kSmallSeconds = 20;  // 640x360
constexpr int kLargeSeconds = 20;  // then 1280x720
// Longer than the first clip: a file that ends at the change ends for it.
constexpr int64_t kSizeSplitMs = 30000;
// The publisher holds before its first picture until dash.js has asked for
// the MPD, so that the live window holds what dash.js starts at however
// long the browser takes to start; and after this much of the first clip
// until dash.js and the RTSP player play, so that they play across the
// change however long they take to start.
constexpr int64_t kHoldForPlayersMs = 15000;
// dash.js's bound: its start, its play through the change and the harness's
// own start on a busy machine.
constexpr int kDashJsSeconds = 400;

using PublisherSizeChangeTest = CDescriptionWatch;

// 640x360 for 20 s, then a new AVC sequence header and 1280x720. Every
// picture decodes without a decoder error, and from the change on at
// 1280x720: for an ffprobe RTMP player, a GStreamer RTSP player (its
// decoder's caps take the new size), the DASH reader (its initialization
// segment and media segments read in turn) and dash.js (it presents
// pictures 640 wide, then 1280 wide ones over 3 s of media, never an old
// one after a new one, and no error). The recording begins a new file at
// the change, its sample description 1280x720.
TEST_F(PublisherSizeChangeTest, TheNewSizeReachesEveryOutput)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kLargeSeconds, 0));
    const std::string harness = std::string(TAVO_SOURCE_DIR) + "/tests/browser";
    const bool browser = Shell("test -d '" + harness + "/node_modules/puppeteer-core' && test -x /usr/bin/chromium && "
                               "echo -n yes") == "yes";
    EXPECT_TRUE(browser) << "the browser harness is not installed: scripts/deps.sh ensure_browser_harness";
    if (!browser) {
        ASSERT_EQ("", Shell("touch dashjs-ready dashjs-playing"));
    }
    ASSERT_NO_FATAL_FAILURE(Publish("--then then.flv --hold-after 0 dashjs-ready --hold-after " +
                                        std::to_string(kHoldForPlayersMs) + " players-playing",
                                    kSizeSplitMs));
    // dash.js from the start: once its page has loaded the publisher goes
    // on, and it plays on until the pictures it presents 1280 wide span 3 s
    // of media (judged by the pictures, not by the time it took).
    pid_t dashJs = 0;
    if (browser)
        dashJs = SpawnShell("exec timeout -s KILL " + std::to_string(kDashJsSeconds) + " node '" + harness +
                                "/play.js' dash '" + Url("s.mpd") + "' 1280 same through '" + m_dir +
                                "/dashjs-playing' '" + m_dir + "/dashjs-ready'",
                            "dashjs.out");
    const pid_t player = SpawnShell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                        RtmpUrl() + " 2>player.err",
                                    "player.out");
    // The RTSP player once the stream has media (its first MPD answered,
    // once the browser's page has loaded).
    ASSERT_TRUE(Watch(kDashJsSeconds * 1000, [&] { return !m_mpds.empty(); })) << "the first MPD";
    const pid_t rtsp = SpawnShell("GST_DEBUG=openh264dec:2,h264parse:2,rtph264depay:2 exec gst-launch-1.0 -e -v "
                                  "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(m_streamPort) +
                                      "/live/cam protocols=tcp ! rtph264depay ! h264parse ! openh264dec ! "
                                      "fakesink silent=true",
                                  "rtsp.out");
    // The publisher goes on past its second hold once dash.js plays and the
    // host has the RTSP player's onPlay line.
    ASSERT_TRUE(Watch(kDashJsSeconds * 1000, [&] {
        bool rtspPlays = false;
        for (const std::string& url : PlayUrls(ReadText(m_dir + "/host.log")))
            rtspPlays = rtspPlays || url.rfind("rtsp://", 0) == 0;
        return rtspPlays && access((m_dir + "/dashjs-playing").c_str(), F_OK) == 0;
    })) << "dash.js playing and the RTSP player's onPlay\n"
        << ReadText(m_dir + "/dashjs.out");
    ASSERT_EQ("", Shell("touch players-playing"));
    const SRun played = Finish(player, "player.out", (kSmallSeconds + kLargeSeconds) * 1000);
    // The RTSP player has had the whole stream once the publisher has gone:
    // one that does not leave by itself is stopped (its pipeline ends).
    SRun rtspRun;
    if (Ended(rtsp, 30000)) {
        rtspRun.out = ReadText(m_dir + "/rtsp.out");
    } else {
        kill(rtsp, SIGINT);
        rtspRun = Wait(rtsp, "rtsp.out", 60000);
    }
    StopDaemon();
    // The pictures after the change, less what a player may miss at the end.
    const size_t large = static_cast<size_t>((kLargeSeconds * 1000 - kMissedMs) * kRate / 1000);
    const auto expectSizes = [&](const std::vector<SSizeRun>& runs, const std::string& what) {
        ASSERT_EQ(2u, runs.size()) << what << ": " << SizeRunsText(runs);
        EXPECT_EQ("640x360", runs[0].size) << what;
        EXPECT_EQ("1280x720", runs[1].size) << what;
        EXPECT_GE(runs[1].pictures, large) << what << ": " << SizeRunsText(runs);
        m_figures += what + " " + SizeRunsText(runs) + "; ";
    };
    {
        SCOPED_TRACE("ffprobe playing RTMP");
        EXPECT_EQ("", Complaints(ReadText(m_dir + "/player.err")));
        expectSizes(SizeRuns(played.out), "RTMP");
    }
    {
        SCOPED_TRACE("GStreamer playing RTSP");
        const std::string& out = rtspRun.out;
        std::string complaints;  // the decoder's, the parser's and the pipeline's
        for (const std::string& line : PlainLines(out))
            if (line.find("WARN ") != std::string::npos || line.find("ERROR") != std::string::npos)
                complaints += line + "\n";
        EXPECT_EQ("", complaints);
        const std::regex caps("openh264dec0\\.GstPad:src: caps = video/x-raw.*width=\\(int\\)(\\d+), "
                              "height=\\(int\\)(\\d+)");
        std::vector<std::string> sizes;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), caps); it != std::sregex_iterator(); ++it)
            sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
        EXPECT_EQ((std::vector<std::string>{"640x360", "1280x720"}), sizes) << out.substr(0, 4000);
    }
    {
        SCOPED_TRACE("the DASH reader");
        const int64_t minMs[2] = {(kSmallSeconds + kLargeSeconds) * 1000 - 2 * kMissedMs,
                                  (kSmallSeconds + kLargeSeconds) * 1000 - 2 * kMissedMs};
        std::vector<SSizeRun> sizes;
        std::string periods;
        ExpectDash(minMs, &sizes, &periods);
        expectSizes(sizes, "DASH");
        // The new size in a period of its own, with its own initialization
        // segment.
        EXPECT_EQ("1,2", periods);
    }
    if (browser) {
        SCOPED_TRACE("dash.js");
        const SRun run = Wait(dashJs, "dashjs.out", kDashJsSeconds * 1000 + 60000);
        EXPECT_EQ(0, run.status) << run.out;
        m_figures += "dash.js " + run.out;
    }
    {
        SCOPED_TRACE("the recording");
        const std::vector<SReport> stored = ExpectRecording();
        ASSERT_GE(stored.size(), 2u) << "files stored";
        // The first file ends at the change, before its split (it begins at
        // whichever key frame followed the start of the recording), and the
        // second begins there.
        EXPECT_NEAR(kClipStartMs + kSmallSeconds * 1000, stored[1].start, 100) << "the second file's start";
        EXPECT_NEAR(stored[1].start, stored[0].start + stored[0].duration, 100) << "the first file's end";
        for (size_t i = 0; i < stored.size(); i++) {
            const std::string size = i == 0 ? "640x360" : "1280x720";
            EXPECT_EQ(size, SampleEntrySize(stored[i].path)) << stored[i].path << "'s sample description";
            const std::vector<SSizeRun> runs = SizeRuns(
                Shell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " + stored[i].path));
            ASSERT_EQ(1u, runs.size()) << stored[i].path << ": " << SizeRunsText(runs);
            EXPECT_EQ(size, runs[0].size) << stored[i].path;
        }
    }
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

// ---------------------------------------------------------------- changes in flight

constexpr int kFlightSeconds = 20;
constexpr int kFlightGop = 5;  // a key frame every 0.2 s
constexpr int64_t kAudioBehindMs = 1500;

// 320x240 and 640x360 in turn, a new AVC sequence header at every key frame
// (0.2 s apart), the audio 1.5 s behind the video: while the video waits
// for its audio, several configurations are in flight at once, and each
// picture must still go out with the description of its own. Every file of
// the recording (one a configuration) decodes without a decoder error to
// pictures of the size its sample description gives; every DASH period's
// initialization segment gives the size the MPD gives it, and with the
// period's first segment decodes without a word to pictures of that size.
TEST_F(PublisherSizeChangeTest, ChangesInFlightKeepTheirOwnDescriptions)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kFlightSeconds, kClipStartMs, kFlightGop));
    // A second longer: it has every picture of the first.
    ASSERT_NO_FATAL_FAILURE(MakeClip("other.flv", "640x360", kFlightSeconds + 1, kClipStartMs, kFlightGop));
    ASSERT_NO_FATAL_FAILURE(
        Publish("--alternate other.flv --move audio -" + std::to_string(kAudioBehindMs), kSizeSplitMs));
    Finish(0, "", kFlightSeconds * 1000);
    StopDaemon();
    {
        SCOPED_TRACE("the recording");
        std::vector<SReport> stored;
        for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), m_fd))
            if (r.what == "onFileStored")
                stored.push_back(r);
        // A file a configuration from the start of the recording on (once
        // the CLI has answered), so at least half of them.
        EXPECT_GE(stored.size(), static_cast<size_t>(kFlightSeconds * kRate / kFlightGop / 2)) << "files stored";
        size_t wrong = 0;
        std::string failures;
        for (const SReport& f : stored) {
            std::string why;
            const std::string entry = SampleEntrySize(f.path);
            const std::string decoded = DecodedSize(f.path, &why);
            if (decoded.empty() || decoded != entry) {
                wrong++;
                if (wrong <= 5)
                    failures += f.path + ": sample description " + entry + ", pictures " + decoded + why + "\n";
            }
        }
        EXPECT_EQ(0u, wrong) << "files whose description is not that of their pictures, of " << stored.size()
                             << ":\n"
                             << failures;
        m_figures += "recording " + std::to_string(wrong) + " of " + std::to_string(stored.size()) +
                     " files described otherwise; ";
    }
    {
        SCOPED_TRACE("the DASH reader");
        // Each period of the MPDs served: its video set and the size the MPD
        // gives it.
        std::map<std::string, std::pair<int, std::string>> periods;
        for (const std::string& mpd : m_mpds)
            for (const auto& period : Periods(mpd))
                for (const SMpdSet& set : MpdSets(period.second)) {
                    const size_t rep = period.second.find("<Representation id=\"R" + std::to_string(set.index) + "\"");
                    if (set.video && rep != std::string::npos)
                        periods[period.first] = {set.index, MpdAttribute(period.second, " width=\"", rep) + "x" +
                                                                 MpdAttribute(period.second, " height=\"", rep)};
                }
        EXPECT_GE(periods.size(), 2u) << "periods";
        size_t wrong = 0, read = 0;
        std::string failures;
        for (const auto& period : periods) {
            const int index = period.second.first;
            const auto header = m_headers.find({index, period.first});
            const std::vector<SFetched>& fetched = m_segments[index];
            const auto first = std::find_if(fetched.begin(), fetched.end(),
                                            [&](const SFetched& s) { return s.period == period.first; });
            if (header == m_headers.end() || first == fetched.end())
                continue;
            read++;
            const std::string both = "period-" + period.first + ".mp4";
            ASSERT_EQ("", Shell("cat segments/" + header->second + " segments/" + first->file + " > " + both));
            std::string why;
            const std::string entry = SampleEntrySize(m_dir + "/segments/" + header->second);
            const std::string decoded = DecodedSize(both, &why);
            if (entry != period.second.second || decoded != period.second.second) {
                wrong++;
                if (wrong <= 5)
                    failures += "period " + period.first + ": MPD " + period.second.second + ", initialization " +
                                entry + ", pictures " + decoded + why + "\n";
            }
        }
        // The reader reads every period the MPDs list but those that leave
        // the window before it asks: at least half of them.
        EXPECT_GE(read, periods.size() / 2) << "periods read of " << periods.size();
        EXPECT_EQ(0u, wrong) << "periods whose initialization segment is not that of their pictures, of " << read
                             << ":\n"
                             << failures;
        m_figures += "DASH " + std::to_string(wrong) + " of " + std::to_string(read) + " periods (of " +
                     std::to_string(periods.size()) + " listed) described otherwise; ";
    }
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

}  // namespace

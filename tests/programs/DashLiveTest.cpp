// Live DASH end to end: ffmpeg publishes H.264 + AAC over RTMP; curl,
// xmllint, ffprobe and ffmpeg read the stream from its MPD URL on the HTTP
// port: the MPD after the gathered media, the clock URL, initialization and
// media segments that decode, ranges, HEAD, numbers outside the window,
// players at once, B-frames, and a clean end once the publisher leaves;
// GStreamer plays a stream in simple mode while its window slides.
//
// Debian's ffmpeg 5.1 DASH demuxer reads live timelines with its own
// numbering: it does not wait at the live edge (so it plays with -re), it
// loses its place when the window moves, and when it reaches the live edge
// it reads the MPD again and may go on with a segment it already had. So
// the playing test keeps a window longer than the test (segments expire on
// the wall clock, sooner when a loaded publisher falls behind it) and plays
// only once the window holds more than the play.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"

using namespace daemon_test;

namespace {

class DashLiveNativeOnlyTest : public CDaemonFixture {
protected:
    DashLiveNativeOnlyTest() : CDaemonFixture("tavo_dash") {}

    std::string Url(const std::string& name) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/live/cam/" + name;
    }
    // curl's headers (-D) and body (to file) of a request; extra curl words.
    std::string Curl(const std::string& name, const std::string& file, const std::string& extra = "")
    {
        return Shell("curl -s -m 120 -D - -o " + file + " " + extra + " '" + Url(name) + "'");
    }
    static int Status(const std::string& headers)
    {
        return headers.size() > 12 ? std::atoi(headers.c_str() + 9) : 0;
    }
    static std::string Value(const std::string& text, const std::string& name)
    {
        const size_t at = text.find(name);
        if (at == std::string::npos)
            return "";
        const size_t start = at + name.size();
        return text.substr(start, text.find_first_of("\"\r\n", start) - start);
    }
    // The milliseconds the first timeline of an MPD covers.
    static int64_t Covered(const std::string& mpd)
    {
        int64_t covered = 0;
        for (size_t at = mpd.find("<S t="); at != std::string::npos && at < mpd.find("</SegmentTimeline>");
             at = mpd.find("<S t=", at + 1))
            covered += std::atoll(Value(mpd.substr(at), "d=\"").c_str()) *
                       (1 + std::atoll(Value(mpd.substr(at), "r=\"").c_str()));
        return covered;
    }
    std::string Read(const std::string& file) { return Shell("cat " + file); }
};

// Box types at the top level of an MP4 file, in order.
std::string TopBoxes(const std::string& bytes)
{
    std::string types;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = (uint8_t)bytes[at] << 24 | (uint8_t)bytes[at + 1] << 16 | (uint8_t)bytes[at + 2] << 8 |
                              (uint8_t)bytes[at + 3];
        types += (types.empty() ? "" : " ") + bytes.substr(at + 4, 4);
        if (size < 8)
            break;
        at += size;
    }
    return types;
}

}  // namespace

TEST_F(DashLiveNativeOnlyTest, PlayersGetTheMpdAndTheSegmentsOfALiveStream)
{
    WriteConfig("dashShiftBufferLengthMs: 600000\ninactiveTimeoutMs: 600000\n");
    StartDaemon();
    pid_t publisher = SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");

    // The MPD leaves once 5 s of media are gathered.
    std::string headers;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        headers = Curl("s.mpd", "mpd.xml");
        return Status(headers) == 200;
    }));
    EXPECT_NE(std::string::npos, headers.find("Content-Type:application/dash+xml\r\n"));
    EXPECT_EQ("", Shell("xmllint --noout mpd.xml 2>&1"));
    const std::string mpd = Read("mpd.xml");
    EXPECT_NE(std::string::npos, mpd.find("codecs=\"avc1.")) << mpd;
    EXPECT_NE(std::string::npos, mpd.find("codecs=\"mp4a.40.2\"")) << mpd;
    // The timeline's runs cover at least the gathered 5 s.
    EXPECT_GE(Covered(mpd), 4900) << mpd;
    const int first = std::atoi(Value(mpd, "startNumber=\"").c_str());
    ASSERT_GE(first, 1);

    // The clock URL answers the time now.
    const std::string clock = Shell("curl -s -m 120 'http://127.0.0.1:" + std::to_string(m_httpPort) +
                                    "/mpegDashTimeSyncRequest'");
    struct tm t {};
    ASSERT_NE(nullptr, strptime(clock.c_str(), "%Y-%m-%dT%H:%M:%S", &t)) << clock;
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&t) - std::time(nullptr))), 2) << clock;

    // A header answer leaves at once, not with the next finished segment.
    double best = 10;
    for (int i = 0; i < 3; i++) {
        const std::string took = Shell("curl -s -m 10 -o h0.mp4 -w '%{time_total}' '" + Url("header_0.mp4") + "'");
        best = std::min(best, std::atof(took.c_str()));
    }
    EXPECT_LT(best, 1.0);
    const std::string segment = "0_" + std::to_string(first) + "_0.mp4";
    ASSERT_EQ(200, Status(Curl(segment, "s.mp4")));
    EXPECT_EQ("ftyp moov", TopBoxes(Read("h0.mp4")).substr(0, 9));
    const std::string boxes = TopBoxes(Read("s.mp4"));
    EXPECT_EQ(0u, boxes.find("styp")) << boxes;
    EXPECT_NE(std::string::npos, boxes.find("moof mdat")) << boxes;
    EXPECT_EQ("msix", Read("s.mp4").substr(8, 4));
    EXPECT_EQ("iso6", Read("h0.mp4").substr(8, 4));
    Shell("cat h0.mp4 s.mp4 > joined.mp4");
    EXPECT_EQ("", Shell("ffprobe -v error joined.mp4 2>&1"));
    EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -xerror -i joined.mp4 -f null - 2>&1"));

    // Ranges and HEAD.
    const std::string whole = Read("s.mp4");
    const std::string size = std::to_string(whole.size());
    headers = Curl(segment, "r1.bin", "-r 10-99");
    EXPECT_EQ(206, Status(headers));
    EXPECT_NE(std::string::npos, headers.find("Content-Range: bytes 10-99/" + size)) << headers;
    EXPECT_TRUE(Read("r1.bin") == whole.substr(10, 90));
    headers = Curl(segment, "r2.bin", "-r 0-9,20-29");
    EXPECT_EQ(206, Status(headers));
    EXPECT_NE(std::string::npos, headers.find("multipart/byteranges")) << headers;
    const std::string parts = Read("r2.bin");
    EXPECT_NE(std::string::npos, parts.find("Content-Range: bytes 0-9/" + size + "\r\n\r\n" + whole.substr(0, 10)));
    EXPECT_NE(std::string::npos, parts.find("Content-Range: bytes 20-29/" + size + "\r\n\r\n" + whole.substr(20, 10)));
    headers = Curl(segment, "r3.bin", "-r " + size + "-");
    EXPECT_EQ(416, Status(headers));
    EXPECT_NE(std::string::npos, headers.find("Content-Range: bytes */" + size)) << headers;
    // Hostile range sets: however many parts a request names, the answer
    // holds no more than the segment (and a few parts' framing).
    {
        std::string overlapping, sameByte, disjoint;
        for (int i = 0; i < 2000; i++) {
            overlapping += (i ? "," : "") + std::string("0-");
            sameByte += (i ? "," : "") + std::string("5-5");
        }
        for (int i = 0; i < 500; i++)
            disjoint += (i ? "," : "") + std::to_string(i * 3) + "-" + std::to_string(i * 3);
        struct Case {
            const char* name;
            std::string ranges;
            int status;
            std::string body;
        };
        const Case cases[] = {
            {"2000 overlapping whole ranges", overlapping, 200, whole},
            {"2000 times the same byte", sameByte, 206, whole.substr(5, 1)},
            {"500 disjoint bytes", disjoint, 200, whole},
        };
        for (const Case& c : cases) {
            headers = Curl(segment, "hostile.bin", "-r '" + c.ranges + "'");
            EXPECT_EQ(c.status, Status(headers)) << c.name << ": " << headers;
            EXPECT_TRUE(Read("hostile.bin") == c.body) << c.name << ": " << Read("hostile.bin").size() << " bytes";
        }
    }
    headers = Curl(segment, "head.bin", "-I");
    EXPECT_EQ(200, Status(headers));
    EXPECT_NE(std::string::npos, headers.find("Content-Length:" + size)) << headers;
    // curl -I writes the headers where the body would go: nothing follows.
    const std::string head = Read("head.bin");
    EXPECT_EQ(head.size() - 4, head.find("\r\n\r\n")) << head;
    EXPECT_EQ(404, Status(Curl("0_" + std::to_string(first + 1000) + "_0.mp4", "far.bin")));

    // ffprobe finds both streams; ffmpeg plays 8 s from the window's start
    // while curl reads the same MPD, once the window holds 12 s.
    std::string grown;
    ASSERT_TRUE(WaitUntil(120000, [&] {
        grown = Status(Curl("s.mpd", "grown.xml")) == 200 ? Read("grown.xml") : "";
        return Covered(grown) >= 12000;
    })) << "an MPD covering 12 s: " << grown;
    const std::string probed = Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                     Url("s.mpd") + "' 2>&1");
    EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
    EXPECT_NE(std::string::npos, probed.find("aac")) << probed;
    pid_t player = SpawnShell("exec ffmpeg -nostdin -v error -xerror -re -i '" + Url("s.mpd") +
                                  "' -t 8 -c copy -y out.mp4",
                              "player.out");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(200, Status(Curl("s.mpd", "again.xml")));
    SRun played = Wait(player, "player.out", 120000);
    EXPECT_EQ(0, played.status) << played.out;
    EXPECT_EQ("", played.out);
    EXPECT_EQ("", Shell("ffprobe -v error out.mp4 2>&1"));
    for (const char* stream : {"v:0", "a:0"}) {
        const double duration = std::atof(
            Shell(std::string("ffprobe -v error -select_streams ") + stream +
                  " -show_entries stream=duration -of csv=p=0 out.mp4")
                .c_str());
        EXPECT_NEAR(8.0, duration, 0.5) << stream;
    }

    // The publisher leaves: the sink ends with it and nothing is left over.
    kill(publisher, SIGINT);
    Wait(publisher, "publisher.out", 60000);
    EXPECT_TRUE(LogHas("access.log", "disconnected as the source of live/cam left"));
    StopDaemon();
    ExpectCleanReport();
}

// A short window: a number that left it is 404; a stream with B-frames
// gives segments that decode without an error.
TEST_F(DashLiveNativeOnlyTest, SegmentsLeaveTheWindowAndBFramesDecode)
{
    WriteConfig("dashShiftBufferLengthMs: 2000\ndashAccumulateStreamBeforeFirstMpdMs: 0\n");
    StartDaemon();
    pid_t publisher = SpawnShell("exec ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                                 "lavfi -i sine -c:v libx264 -pix_fmt yuv420p -preset ultrafast -bf 2 -g 25 -c:a aac "
                                 "-f flv rtmp://127.0.0.1:" +
                                     std::to_string(m_streamPort) + "/live/cam",
                                 "publisher.out");
    // The oldest listed segment can leave the window before a slow client
    // asks for it: a 404 then means reading the MPD again.
    std::string mpd;
    int first = 0;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        if (Status(Curl("s.mpd", "mpd.xml")) != 200)
            return false;
        mpd = Read("mpd.xml");
        first = std::atoi(Value(mpd, "startNumber=\"").c_str());
        return first > 2 && Status(Curl("0_" + std::to_string(first) + "_0.mp4", "s.mp4")) == 200;
    })) << mpd;
    EXPECT_EQ(404, Status(Curl("0_" + std::to_string(first - 1) + "_0.mp4", "old.bin")));
    ASSERT_EQ(200, Status(Curl("header_0.mp4", "h0.mp4")));
    Shell("cat h0.mp4 s.mp4 > joined.mp4");
    EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -xerror -i joined.mp4 -f null - 2>&1"));
    EXPECT_NE("0", Shell("ffprobe -v error -select_streams v:0 -show_entries stream=has_b_frames -of csv=p=0 "
                         "joined.mp4 | tr -d '\\n'"));
    kill(publisher, SIGINT);
    Wait(publisher, "publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

// GStreamer plays a live stream in simple mode for three times its
// time-shift window, through playbin (which finds the MPD's type itself) and
// through dashdemux with the caps named. From the moment it plays (the first
// picture is shown at preroll, before the pipeline plays) each shows
// pictures in every second of the wall clock, its played times never jump,
// and no segment request fails. The video's identity stops each run with an error
// once 30 s of pictures have passed: an end of stream in one branch would
// leave the pipeline waiting for the other's.
TEST_F(DashLiveNativeOnlyTest, GStreamerPlaysSimpleModeAsItsWindowSlides)
{
    // A player begins the MPD's suggested 5 s behind the newest media and
    // must ask for its first segment before that leaves the window: a 6 s
    // window left it 1 to 3 s, too short for a player on a loaded machine
    // (GStreamer's demuxer does not recover from the 404s that follow).
    WriteConfig("dashLiveSimpleMux: 1\ndashLiveSegmentMaxLengthMs: 2000\ndashShiftBufferLengthMs: 10000\n"
                "inactiveTimeoutMs: 600000\n");
    StartDaemon();
    SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
    ASSERT_TRUE(WaitUntil(60000, [&] { return Status(Curl("s.mpd", "mpd.xml")) == 200; }))
        << "no live MPD within 60 s\n"
        << Read("publisher.out");
    const int kPictures = 750;
    const std::string video =
        "identity name=v silent=false error-after=" + std::to_string(kPictures + 1) + " ! fakesink sync=true";
    struct Case {
        const char* name;
        std::string pipeline;
    };
    const Case cases[] = {
        {"playbin", "playbin uri=" + Url("s.mpd") + " video-sink='" + video + "' audio-sink='fakesink sync=true'"},
        {"dashdemux", "souphttpsrc location=" + Url("s.mpd") +
                          " ! application/dash+xml ! dashdemux name=d d.video_00 ! queue ! qtdemux ! h264parse ! "
                          "openh264dec ! " +
                          video + " d.audio_00 ! queue ! qtdemux ! aacparse ! fakesink sync=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Only openh264dec may decode H.264 here: the libav decoders rank
        // below.
        const pid_t player = SpawnShell("GST_DEBUG_NO_COLOR=1 GST_DEBUG=identity:7,souphttpsrc:2,adaptivedemux:2,"
                                        "dashdemux:2 GST_DEBUG_FILE=" +
                                            name + ".log GST_PLUGIN_FEATURE_RANK=openh264dec:MAX,avdec_h264:NONE "
                                                   "exec gst-launch-1.0 " +
                                            c.pipeline,
                                        name + ".out");
        const SRun played = Wait(player, name + ".out", 180000);
        const std::string log = Read(name + ".log");
        EXPECT_NE(std::string::npos, played.out.find("GstIdentity:v: Failed after iterations as requested"))
            << played.out;
        const std::vector<SGstPicture> pictures = GstPictures(log);
        EXPECT_GE(pictures.size(), static_cast<size_t>(kPictures)) << played.out;
        if (pictures.size() < 2)
            continue;
        // Pictures in every whole second of the wall clock from the second
        // picture on; the played times from picture to picture.
        const int64_t playing = pictures[1].wallMs;
        std::vector<int> perSecond(static_cast<size_t>((pictures.back().wallMs - playing) / 1000), 0);
        int64_t widest = 0;
        size_t widestAt = 0;
        for (size_t i = 1; i < pictures.size(); i++) {
            const size_t second = static_cast<size_t>((pictures[i].wallMs - playing) / 1000);
            if (second < perSecond.size())
                perSecond[second]++;
            if (std::llabs(pictures[i].ptsMs - pictures[i - 1].ptsMs) > widest) {
                widest = std::llabs(pictures[i].ptsMs - pictures[i - 1].ptsMs);
                widestAt = i;
            }
        }
        std::string counts;
        for (int n : perSecond)
            counts += " " + std::to_string(n);
        EXPECT_EQ(0, std::count(perSecond.begin(), perSecond.end(), 0))
            << "seconds without a picture; pictures in each second:" << counts;
        EXPECT_LE(widest, 1000) << "played times jump from " << pictures[widestAt - 1].ptsMs << " ms to "
                                << pictures[widestAt].ptsMs << " ms at picture " << widestAt;
        // A request that failed (a 404 or 503 answer, or no answer) is a
        // warning of the source that made it, with its URL.
        std::string failed;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" WARN ") != std::string::npos && line.find(" gstsouphttpsrc.c:") != std::string::npos &&
                line.find("URL: ") != std::string::npos)
                failed += line + "\n";
        EXPECT_EQ("", failed);
        std::cout << name << ": pictures in each second:" << counts << std::endl;
    }
    StopDaemon();
    ExpectCleanReport();
}

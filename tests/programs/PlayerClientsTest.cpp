// What players other than ffmpeg need of the daemon: a browser's CORS
// preflight, the Content-Type of segments and of the clock answer, HLS
// names answered as not served, an RTSP file playback that refuses UDP so
// that GStreamer's rtspsrc falls back to TCP, MJPEG of a file paced at the
// file's own rate for an <img> viewer, and a live DASH window in which every
// segment an MPD lists answers. GStreamer (openh264dec, so that no code is
// shared with ffmpeg) plays DASH live and VOD, MJPEG and RTSP VOD.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "MpdTimeline.h"

using namespace daemon_test;

namespace {

std::string Value(const std::string& text, const std::string& name, size_t from = 0)
{
    const size_t at = text.find(name, from);
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size();
    return text.substr(start, text.find_first_of("\"\r\n", start) - start);
}

int Status(const std::string& headers)
{
    return headers.size() > 12 ? std::atoi(headers.c_str() + 9) : 0;
}

// The value of a header line "Name:value" or "Name: value" (name compared
// as written), "" when absent.
std::string Header(const std::string& headers, const std::string& name)
{
    const size_t at = headers.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return "";
    size_t start = at + 3 + name.size();
    if (start < headers.size() && headers[start] == ' ')
        start++;
    return headers.substr(start, headers.find("\r\n", start) - start);
}

struct SListed {
    std::string name;  // "<stream>_<number>_<time>.mp4"
    std::string representation;
    int64_t start;     // ms on the timeline
    int64_t duration;
};

// Every media segment a live MPD lists, per representation in timeline
// order, named as the player asks for it.
std::vector<SListed> ListedSegments(const std::string& mpd)
{
    std::vector<SListed> listed;
    for (const SMpdSegment& s : MpdTimeline(mpd)) {
        if (s.representation.compare(0, 1, "R") != 0)
            continue;
        const std::string id = s.representation.substr(1);
        listed.push_back({id + "_" + std::to_string(s.number) + "_" + std::to_string(s.t) + ".mp4", id, s.t, s.d});
    }
    return listed;
}

// Reads an MJPEG answer from the streaming port for up to seconds of wall
// time after its first picture and answers, per picture, the wall time of
// its arrival and its X-Timestamp, both in milliseconds.
std::vector<std::pair<int64_t, int64_t>> WatchMjpeg(int port, const std::string& path, int seconds)
{
    std::vector<std::pair<int64_t, int64_t>> pictures;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return pictures;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return pictures;
    }
    const auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::string kept;
    const std::string mark = "X-Timestamp: ";
    char buffer[65536];
    while (ms() < 60000 && (pictures.empty() || ms() - pictures.front().first < seconds * 1000)) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got == 0)
            break;
        if (got < 0)
            continue;
        const int64_t now = ms();
        kept.append(buffer, static_cast<size_t>(got));
        size_t at;
        while ((at = kept.find(mark)) != std::string::npos && kept.find("\r\n", at) != std::string::npos) {
            unsigned long long secondsPart = 0, micros = 0;
            if (sscanf(kept.c_str() + at + mark.size(), "%llu.%llu", &secondsPart, &micros) == 2)
                pictures.push_back({now, static_cast<int64_t>(secondsPart * 1000 + micros / 1000)});
            kept.erase(0, at + mark.size());
        }
        // Only the tail can hold a mark cut in two.
        if (kept.size() > mark.size())
            kept.erase(0, kept.size() - mark.size());
    }
    close(fd);
    return pictures;
}

// The presentation times (ms) of the buffers that passed the identity
// element named v of a gst-launch-1.0 -v run, in order.
std::vector<int64_t> IdentityTimes(const std::string& out)
{
    std::vector<int64_t> times;
    const std::string mark = "(v:sink)";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const size_t pts = out.find("pts: ", at);
        unsigned hours = 0, minutes = 0, seconds = 0, nanos = 0;
        if (pts != std::string::npos && pts - at < 200 &&
            sscanf(out.c_str() + pts + 5, "%u:%u:%u.%u", &hours, &minutes, &seconds, &nanos) == 4)
            times.push_back((int64_t(hours) * 3600 + minutes * 60 + seconds) * 1000 + nanos / 1000000);
    }
    return times;
}

class PlayerClientsNativeOnly : public CDaemonFixture {
protected:
    PlayerClientsNativeOnly() : CDaemonFixture("tavo_players") {}

    std::string Http(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
    }
    // curl's headers of a request (the body to out); extra curl words.
    std::string Curl(const std::string& path, const std::string& out = "/dev/null", const std::string& extra = "")
    {
        return Shell("curl -s -m 120 -D - -o " + out + " " + extra + " '" + Http(path) + "'");
    }
    void MakeClip(const std::string& name, int seconds)
    {
        ASSERT_EQ("", Shell("mkdir -p VOD && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f "
                            "lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                            std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac VOD/" + name +
                            " 2>&1"));
    }
    // Starts a live publisher of /live/cam and waits for the first MPD.
    void PublishLive(std::string* mpd)
    {
        SpawnPublisher("rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam");
        ASSERT_TRUE(WaitUntil(60000, [&] { return Status(Curl("/live/cam/s.mpd", "mpd.xml")) == 200; }))
            << "no live MPD within 60 s\n"
            << ReadText(m_dir + "/publisher.out");
        *mpd = ReadText(m_dir + "/mpd.xml");
    }
};

// A CORS preflight is answered on every path of the HTTP port, whether a
// sink serves it or not: 204 with the methods, the request headers the
// browser asked for (or the usual list), a max age, and no body; the
// connection goes on.
TEST_F(PlayerClientsNativeOnly, PreflightIsAnsweredOnEveryPath)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    const char* const paths[] = {"/live/cam/s.mpd",        "/live/cam/header_0.mp4",   "/live/cam/0_1_0.mp4",
                                 "/vod/clip.mp4/manifest.mpd", "/vod/clip.mp4/0_1_0_dv.mp4", "/mpegDashTimeSyncRequest",
                                 "/crossdomain.xml",       "/a/b/c/d/e/f/g.mpd",       "/x"};
    struct SAsked {
        const char* header;  // the Access-Control-Request-Headers line, or none
        const char* allowed;
    } const asked[] = {
        {nullptr, "origin,range,accept-encoding,referer"},
        {"x-auth-token, cmcd-request", "x-auth-token, cmcd-request"},
        {"x-a(b)", "origin,range,accept-encoding,referer"},  // no field-name list: not echoed
    };
    for (const char* path : paths) {
        for (const SAsked& a : asked) {
            SCOPED_TRACE(std::string(path) + " asking " + (a.header != nullptr ? a.header : "nothing"));
            const std::string extra =
                std::string("-X OPTIONS -H 'Origin: http://elsewhere.example' -H "
                            "'Access-Control-Request-Method: GET'") +
                (a.header != nullptr ? std::string(" -H 'Access-Control-Request-Headers: ") + a.header + "'" : "");
            const std::string headers = Curl(path, "body.bin", extra);
            EXPECT_EQ(0u, headers.find("HTTP/1.1 204 No Content\r\n")) << headers;
            EXPECT_EQ("*", Header(headers, "Access-Control-Allow-Origin"));
            EXPECT_EQ("GET, HEAD, OPTIONS", Header(headers, "Access-Control-Allow-Methods"));
            EXPECT_EQ(a.allowed, Header(headers, "Access-Control-Allow-Headers"));
            EXPECT_EQ("86400", Header(headers, "Access-Control-Max-Age"));
            EXPECT_EQ("", ReadText(m_dir + "/body.bin"));
        }
    }
    // Pipelined behind a preflight, the next request is answered in turn.
    const std::string both = Shell("curl -s -m 120 -i -X OPTIONS '" + Http("/live/cam/s.mpd") + "' --next -s -i '" +
                                   Http("/crossdomain.xml") + "'");
    EXPECT_EQ(0u, both.find("HTTP/1.1 204 No Content\r\n")) << both;
    EXPECT_NE(std::string::npos, both.find("HTTP/1.1 200 OK\r\nContent-Length: 231\r\n")) << both;
    StopDaemon();
    ExpectCleanReport();
}

// Segments say what they hold: init and media segments of DASH live and VOD
// answer video/mp4 or audio/mp4 by their stream, the MPDs
// application/dash+xml, the clock text/plain; an HLS name is answered 404
// "HLS is not served" (this daemon serves none) rather than as an unknown
// stream.
TEST_F(PlayerClientsNativeOnly, SegmentsAndTheClockCarryTheirTypes)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(MakeClip("clip.mp4", 4));
    StartDaemon();

    EXPECT_EQ("text/plain", Header(Curl("/mpegDashTimeSyncRequest"), "Content-Type"));
    for (const char* path : {"/live/cam/playlist.m3u8", "/vod/clip.mp4/playlist.m3u8", "/vod/clip.mp4/0_hv.ts"}) {
        const std::string headers = Curl(path);
        EXPECT_EQ(0u, headers.find("HTTP/1.1 404 HLS is not served\r\n")) << path << ": " << headers;
    }

    std::string headers = Curl("/vod/clip.mp4/manifest.mpd", "vod.xml");
    ASSERT_EQ(200, Status(headers)) << headers;
    EXPECT_EQ("application/dash+xml", Header(headers, "Content-Type"));
    const std::string vod = ReadText(m_dir + "/vod.xml");
    struct SCase {
        std::string path;
        const char* type;
    } const vodCases[] = {
        {"/vod/clip.mp4/header_0_dv.mp4", "video/mp4"},
        {"/vod/clip.mp4/header_1_dv.mp4", "audio/mp4"},
        {"/vod/clip.mp4/0_1_" + Value(vod, "<S t=\"", vod.find("id=\"R0\"")) + "_dv.mp4", "video/mp4"},
        {"/vod/clip.mp4/1_1_" + Value(vod, "<S t=\"", vod.find("id=\"R1\"")) + "_dv.mp4", "audio/mp4"},
    };
    for (const SCase& c : vodCases) {
        headers = Curl(c.path);
        EXPECT_EQ(200, Status(headers)) << c.path << ": " << headers;
        EXPECT_EQ(c.type, Header(headers, "Content-Type")) << c.path;
    }

    std::string mpd;
    ASSERT_NO_FATAL_FAILURE(PublishLive(&mpd));
    const std::vector<SListed> listed = ListedSegments(mpd);
    ASSERT_FALSE(listed.empty()) << mpd;
    std::vector<SCase> liveCases = {{"/live/cam/header_0.mp4", "video/mp4"}, {"/live/cam/header_1.mp4", "audio/mp4"}};
    for (const SListed& segment : listed) {
        const std::string& name = segment.name;
        if (name.compare(0, 2, "0_") == 0 || name.compare(0, 2, "1_") == 0)
            liveCases.push_back({"/live/cam/" + name, name[0] == '0' ? "video/mp4" : "audio/mp4"});
    }
    for (const SCase& c : liveCases) {
        for (const char* extra : {"", "-r 0-99"}) {
            headers = Curl(c.path, "/dev/null", extra);
            EXPECT_TRUE(Status(headers) == 200 || Status(headers) == 206) << c.path << ": " << headers;
            EXPECT_EQ(c.type, Header(headers, "Content-Type")) << c.path << " " << extra;
        }
    }
    // The access log names the HTTP sinks' virtual connections by scheme,
    // not by their negative port marks.
    EXPECT_TRUE(LogHas("access.log", ":http /live/cam/s.mpd", 60000)) << ReadText(m_dir + "/logs/access.log");
    StopDaemon();
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/logs/access.log").find(":-1000"));
}

// A live stream's window moves while players fetch, and players count
// segments from the clock: every segment an MPD lists whose availability
// (availabilityStartTime + its end, for timeShiftBufferDepth) spans the
// request answers 200, and the timeline reaches the segment the clock makes
// the newest available, so no player asks for one that is not there yet.
// 40 s of a publisher (a CI-friendly part of a minute): each MPD lists the
// whole window, so every segment is asked several times, newest first.
TEST_F(PlayerClientsNativeOnly, EverySegmentAnMpdListsAnswers)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    StartDaemon();
    std::string mpd;
    ASSERT_NO_FATAL_FAILURE(PublishLive(&mpd));
    std::vector<std::string> failures;
    size_t judged = 0;
    int mpds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < end && failures.empty()) {
        ASSERT_EQ(200, Status(Curl("/live/cam/s.mpd", "mpd.xml")));
        mpd = ReadText(m_dir + "/mpd.xml");
        mpds++;
        const std::vector<SListed> listed = ListedSegments(mpd);
        const int64_t anchor = UtcMs(Value(mpd, "availabilityStartTime=\""));
        const int64_t depth = static_cast<int64_t>(std::atof(Value(mpd, "timeShiftBufferDepth=\"PT").c_str()) * 1000);
        ASSERT_FALSE(listed.empty()) << mpd;
        ASSERT_GT(anchor, 0) << mpd;
        std::string command = "curl -s -m 120";
        for (auto it = listed.rbegin(); it != listed.rend(); ++it)
            command += " -o /dev/null -w '%{http_code}\\n' '" + Http("/live/cam/" + it->name) + "'";
        const int64_t before = WallMs();
        std::istringstream lines(Shell(command));
        const int64_t after = WallMs();
        std::map<std::string, int64_t> newestEnd;
        std::string line;
        for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
            const int status = std::getline(lines, line) ? std::atoi(line.c_str()) : 0;
            const int64_t availableFrom = anchor + it->start + it->duration;
            newestEnd[it->representation] = std::max(newestEnd[it->representation], it->start + it->duration);
            if (availableFrom > before || availableFrom + depth < after)
                continue;
            judged++;
            if (status != 200)
                failures.push_back(it->name + " answered " + std::to_string(status) + ", available from " +
                                   std::to_string(before - availableFrom) + " ms before the request");
        }
        // Players that count from the clock ask next for the segment that
        // ends before now: the timeline must hold it (half a second of
        // slack for the clocks' rounding).
        for (const auto& r : newestEnd)
            if (anchor + r.second + 500 < before)
                failures.push_back("representation R" + r.first + ": the clock makes media up to " +
                                   std::to_string(before - anchor) + " ms available, the timeline ends at " +
                                   std::to_string(r.second));
    }
    EXPECT_GT(mpds, 5);
    EXPECT_GT(judged, 50u);
    for (const std::string& f : failures)
        ADD_FAILURE() << f << "\n" << mpd;
    StopDaemon();
}

// An RTSP file playback is TCP only: a SETUP asking for UDP is refused with
// 461 so that the player falls back to RTP interleaved; GStreamer's rtspsrc
// with its defaults (UDP first) then plays the file.
TEST_F(PlayerClientsNativeOnly, RtspFileRefusesUdpAndRtspsrcFallsBackToTcp)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(MakeClip("clip.mp4", 6));
    StartDaemon();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(m_streamPort) + "/vod/clip.mp4";
    // The exchange by hand: DESCRIBE, then a UDP SETUP.
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(m_streamPort) + "),20)\n"
        "def ask(text):\n"
        "    s.sendall(text.encode())\n"
        "    data=b''\n"
        "    while b'\\r\\n\\r\\n' not in data:\n"
        "        more=s.recv(4096)\n"
        "        if not more: break\n"
        "        data+=more\n"
        "    head,_,body=data.partition(b'\\r\\n\\r\\n')\n"
        "    n=[int(l.split(b':')[1]) for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length')]\n"
        "    while n and len(body)<n[0]: body+=s.recv(4096)\n"
        "    return head.decode(errors='replace')\n"
        "u='" + url + "'\n"
        "print(ask('DESCRIBE %s RTSP/1.0\\r\\nCSeq: 1\\r\\nAccept: application/sdp\\r\\n\\r\\n'%u).split('\\r\\n')[0])\n"
        "print(ask('SETUP %s/track1 RTSP/1.0\\r\\nCSeq: 2\\r\\nTransport: "
        "RTP/AVP;unicast;client_port=40000-40001\\r\\n\\r\\n'%u).split('\\r\\n')[0])\n"
        "print(ask('SETUP %s/track1 RTSP/1.0\\r\\nCSeq: 3\\r\\nTransport: "
        "RTP/AVP/TCP;unicast;interleaved=0-1\\r\\n\\r\\n'%u).split('\\r\\n')[0])\n";
    std::ofstream(m_dir + "/setup.py") << script;
    EXPECT_EQ("RTSP/1.0 200 OK\nRTSP/1.0 461 Unsupported transport\nRTSP/1.0 200 OK\n",
              Shell("python3 setup.py 2>&1"));

    // rtspsrc tries UDP, is refused, and plays over TCP: it decodes the
    // clip's pictures.
    const SRun gst = RunShell("timeout -s INT 120 gst-launch-1.0 -q rtspsrc location=" + url +
                                  " ! rtph264depay ! h264parse ! openh264dec ! identity eos-after=100 ! fakesink 2>&1",
                              180000);
    EXPECT_EQ(0, gst.status) << gst.out;
    StopDaemon();
}

// A file played as MJPEG goes at its own rate: an <img> viewer shows every
// picture as it arrives, so the pictures' clock keeps with the wall clock
// (within half a second over 10 s, measured from the first picture) rather
// than coming in bursts of seconds.
TEST_F(PlayerClientsNativeOnly, MjpegOfAFileKeepsWithTheWallClock)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_EQ("", Shell("mkdir -p VOD && ffmpeg -hide_banner -v error -nostdin -f lavfi -i "
                        "testsrc=size=160x120:rate=25 -t 20 -pix_fmt yuvj420p -c:v mjpeg -f mov VOD/clip.mov 2>&1"));
    StartDaemon();
    const std::vector<std::pair<int64_t, int64_t>> pictures = WatchMjpeg(m_streamPort, "/vod/clip.mov/mjpeg", 10);
    ASSERT_GT(pictures.size(), 150u) << "pictures in 10 s";
    int64_t worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < pictures.size(); i++) {
        const int64_t media = pictures[i].second - pictures[0].second;
        const int64_t wall = pictures[i].first - pictures[0].first;
        if (std::llabs(media - wall) > std::llabs(worst)) {
            worst = media - wall;
            worstAt = i;
        }
    }
    EXPECT_LE(std::llabs(worst), 500) << "picture " << worstAt << " at media " << pictures[worstAt].second
                                      << " ms arrived at " << pictures[worstAt].first - pictures[0].first
                                      << " ms after the first";
    // The last picture is near the end of the 10 s: the viewer kept pace.
    EXPECT_GE(pictures.back().second - pictures[0].second, 9000);
    StopDaemon();
}

// GStreamer's dashdemux follows a live stream for 30 s without skipping:
// the decoded pictures' times have no gap over a second, no segment request
// fails, and the play covers most of the run.
TEST_F(PlayerClientsNativeOnly, DashdemuxPlaysLiveWithoutSkipping)
{
    // dashdemux jumps to the live edge once its place leaves the time-shift
    // window; a loaded machine may start it more than the default 12 s late.
    WriteConfig("inactiveTimeoutMs: 600000\ndashShiftBufferLengthMs: 30000\n");
    StartDaemon();
    std::string mpd;
    ASSERT_NO_FATAL_FAILURE(PublishLive(&mpd));
    const SRun gst = RunShell(
        "GST_DEBUG=souphttpsrc:2,adaptivedemux:2,dashdemux:2 timeout -k 10 -s INT 30 gst-launch-1.0 -v souphttpsrc "
        "location=" +
            Http("/live/cam/s.mpd") +
            " ! dashdemux name=d d.video_00 ! queue ! qtdemux ! h264parse ! openh264dec ! identity name=v "
            "silent=false ! fakesink sync=true d.audio_00 ! queue ! qtdemux ! aacparse ! fakesink sync=true 2>&1",
        90000);
    const std::vector<int64_t> times = IdentityTimes(gst.out);
    ASSERT_GT(times.size(), 250u) << "decoded pictures in 30 s\n" << gst.out.substr(0, 4000);
    int64_t widest = 0;
    size_t widestAt = 0;
    // The interrupt that ends the run aborts the downloads in flight: the
    // last two seconds played are not judged.
    size_t judged = times.size();
    while (judged > 1 && times[judged - 1] > times.back() - 2000)
        judged--;
    for (size_t i = 1; i < judged; i++) {
        if (times[i] - times[i - 1] > widest) {
            widest = times[i] - times[i - 1];
            widestAt = i;
        }
    }
    std::string warnings;
    std::istringstream lines(gst.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARN") != std::string::npos)
            if (line.find("URL: ") != std::string::npos)
                warnings += line.substr(line.find("URL: ")) + "\n";
    EXPECT_LE(widest, 1000) << "a jump in the played times at " << widestAt << " of " << times.size() << " from "
                            << times[widestAt - 1] << " ms to "
                            << times[widestAt] << " ms\n"
                            << warnings;
    EXPECT_GE(times.back() - times.front(), 15000);
    EXPECT_EQ(std::string::npos, gst.out.find("Not Found")) << gst.out.substr(0, 4000);
    StopDaemon();
}

// GStreamer's playbin plays a file's DASH MPD (openh264dec decodes the
// video) to its end, and multipartdemux ! jpegdec decodes a file's MJPEG.
TEST_F(PlayerClientsNativeOnly, GStreamerPlaysDashVodAndMjpeg)
{
    WriteConfig("inactiveTimeoutMs: 600000\n");
    ASSERT_NO_FATAL_FAILURE(MakeClip("clip.mp4", 6));
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -t 4 "
                        "-pix_fmt yuvj420p -c:v mjpeg -f mov VOD/clip.mov 2>&1"));
    StartDaemon();
    // Only openh264dec may decode H.264 here: the libav decoders rank below.
    const SRun dash = RunShell("GST_PLUGIN_FEATURE_RANK=openh264dec:MAX,avdec_h264:NONE timeout -s INT 120 "
                               "gst-launch-1.0 -v playbin uri=" +
                                   Http("/vod/clip.mp4/manifest.mpd") +
                                   " video-sink='identity name=v silent=false ! fakesink' audio-sink=fakesink 2>&1",
                               180000);
    EXPECT_EQ(0, dash.status) << dash.out.substr(0, 4000);
    EXPECT_NE(std::string::npos, dash.out.find("openh264dec")) << dash.out.substr(0, 4000);
    const std::vector<int64_t> pictures = IdentityTimes(dash.out);
    EXPECT_EQ(150u, pictures.size());

    const SRun mjpeg =
        RunShell("timeout -s INT 120 gst-launch-1.0 -v souphttpsrc location=http://127.0.0.1:" +
                     std::to_string(m_streamPort) +
                     "/vod/clip.mov/mjpeg ! multipartdemux ! jpegdec ! identity name=v silent=false eos-after=75 ! "
                     "fakesink 2>&1",
                 180000);
    EXPECT_EQ(0, mjpeg.status) << mjpeg.out.substr(0, 4000);
    // multipartdemux gives the pictures no times: count them.
    size_t decoded = 0;
    for (size_t at = mjpeg.out.find("(v:sink)"); at != std::string::npos; at = mjpeg.out.find("(v:sink)", at + 1))
        decoded++;
    EXPECT_GE(decoded, 75u) << mjpeg.out.substr(0, 4000);
    StopDaemon();
}

}  // namespace

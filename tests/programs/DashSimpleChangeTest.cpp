// Live DASH across new decoder configurations. The FLV publisher of
// tests/scripts sends a 640x360 clip, then (--then) a clip of 1280x720
// followed by one of 640x360 again: two new AVC sequence headers, each
// beginning a new period. One stream is in simple mode (its own file in
// Apps/), one in the default timeline mode. Players join before the first
// change and between the two: dash.js in headless Chromium (the browser
// harness's watch mode, its page loaded before the publishers start and
// dash.js begun when its row is due) and GStreamer's playbin. Each must play
// across every change it meets, at the new size, with no stall longer than
// 5 s, until the stream ends: dash.js to within a few seconds of the
// media's end; GStreamer, which plays as far behind the newest media as its
// start left it (seconds on a loaded machine), at the wall clock's pace
// from its first picture on. A prober in the test process reads each MPD
// once a second and asks for every segment number its templates promise:
// in simple mode a period's numbers run from its startNumber for
// ceil((next period's start - its start) / duration) segments, every one of
// them there, for every stream, unless the newest MPD no longer lists it
// when it is asked for (a busy machine's prober may come late).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"
#include "MpdTimeline.h"

namespace {

using namespace daemon_test;

constexpr int kRate = 25;  // pictures a second, a key frame a second
// The publisher's clips in turn: the first, then the two of --then. The last
// outlasts how far behind the newest media a GStreamer that was slow to
// start plays (see the test).
constexpr int kClipSeconds[3] = {25, 20, 25};
const char* const kClipSizes[3] = {"640x360", "1280x720", "640x360"};
constexpr int64_t kLongestStallMs = 5000;
// How far before the end of the media the sink made a player may stop: the
// segment being made when the publisher leaves, and the one a player asks
// for a little late.
constexpr int64_t kReachMs = 6000;

// ---------------------------------------------------------------- FLV clips

struct SFlvTag {
    uint8_t kind;
    uint32_t time;
    std::string body;
};

bool ReadFlv(const std::string& path, std::string& header, std::vector<SFlvTag>& tags)
{
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 13 || data.compare(0, 3, "FLV") != 0)
        return false;
    const auto u8 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(data[at])); };
    const size_t headerSize = u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8);
    header = data.substr(0, headerSize);
    for (size_t at = headerSize + 4; at + 11 <= data.size();) {
        const uint32_t size = u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
        if (at + 11 + size > data.size())
            break;
        tags.push_back({static_cast<uint8_t>(u8(at) & 0x1F), u8(at + 4) << 16 | u8(at + 5) << 8 | u8(at + 6) | u8(at + 7) << 24,
                        data.substr(at + 11, size)});
        at += 11 + size + 4;
    }
    return !tags.empty();
}

// The first file's tags, then the second's audio and video tags (its
// sequence headers mid-stream), their times going on one picture after the
// first file's last tag.
bool JoinFlv(const std::string& first, const std::string& second, const std::string& out)
{
    std::string header, unused;
    std::vector<SFlvTag> tags, following;
    if (!ReadFlv(first, header, tags) || !ReadFlv(second, unused, following))
        return false;
    uint32_t last = 0;
    for (const SFlvTag& tag : tags)
        last = std::max(last, tag.time);
    const uint32_t shift = last + 1000 / kRate - following.front().time;
    for (const SFlvTag& tag : following)
        if (tag.kind == 8 || tag.kind == 9)
            tags.push_back({tag.kind, tag.time + shift, tag.body});
    std::string data = header + std::string(4, '\0');
    const auto put = [&](uint32_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            data += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (const SFlvTag& tag : tags) {
        put(tag.kind, 1);
        put(static_cast<uint32_t>(tag.body.size()), 3);
        put(tag.time & 0xFFFFFF, 3);
        put(tag.time >> 24, 1);
        put(0, 3);
        data += tag.body;
        put(static_cast<uint32_t>(tag.body.size() + 11), 4);
    }
    std::ofstream file(out, std::ios::binary);
    file << data;
    return static_cast<bool>(file);
}

// ---------------------------------------------------------------- the MPD

struct SPeriod {
    std::string id;
    int64_t startMs;
    std::string text;
};

std::vector<SPeriod> Periods(const std::string& mpd)
{
    std::vector<SPeriod> periods;
    for (size_t at = mpd.find("<Period id=\""); at != std::string::npos; at = mpd.find("<Period id=\"", at + 1)) {
        const size_t end = mpd.find("</Period>", at);
        const double start = std::atof(MpdAttribute(mpd, "start=\"PT", at).c_str());
        periods.push_back({MpdAttribute(mpd, "<Period id=\"", at), std::llround(start * 1000),
                           mpd.substr(at, end == std::string::npos ? std::string::npos : end - at)});
    }
    return periods;
}

// An attribute of representation R<index> in a period's text ("" without).
std::string RepresentationAttribute(const std::string& period, int index, const std::string& attribute)
{
    const size_t rep = period.find("<Representation id=\"R" + std::to_string(index) + "\"");
    if (rep == std::string::npos)
        return "";
    const size_t end = period.find("</Representation>", rep);
    const size_t at = period.find(" " + attribute + "=\"", rep);
    return at == std::string::npos || at > end ? "" : MpdAttribute(period, " " + attribute + "=\"", rep);
}

// ---------------------------------------------------------------- GStreamer

// The picture widths that passed the identity element named v in turn, from
// the sizes of the decoded (I420) pictures in its trace lines (see
// GstPictures): gst-launch -v may leave out a caps notification when its
// pictures' notifications crowd it.
std::string PictureWidths(const std::string& log)
{
    std::string widths;
    std::string last;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t mark = line.find("(v:sink) (");
        if (mark == std::string::npos)
            continue;
        const uint64_t bytes = std::strtoull(line.c_str() + mark + 10, nullptr, 10);
        std::string width = "?" + std::to_string(bytes);
        for (const char* size : kClipSizes) {
            const uint64_t w = std::strtoull(size, nullptr, 10);
            const uint64_t h = std::strtoull(std::strchr(size, 'x') + 1, nullptr, 10);
            if (bytes == w * h * 3 / 2)
                width = std::to_string(w);
        }
        if (width != last)
            widths += (widths.empty() ? "" : ",") + width;
        last = width;
    }
    return widths;
}

// A value of the harness's JSON line: the text after "name": up to the next
// comma or brace (quotes removed).
std::string JsonValue(const std::string& json, const std::string& name)
{
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos)
        return "";
    size_t start = at + name.size() + 3;
    if (start < json.size() && json[start] == '"')
        return json.substr(start + 1, json.find('"', start + 1) - start - 1);
    return json.substr(start, json.find_first_of(",}", start) - start);
}

// ---------------------------------------------------------------- the table

enum EPlayer { kDashJs, kGStreamer };
enum EJoin { kBefore, kBetween };

struct SRow {
    const char* name;
    EPlayer player;
    const char* stream;  // "simple" or "timeline"
    EJoin join;
    const char* widths;  // played in turn
};

const SRow kRows[] = {
    {"dash.js, simple mode, joining before the first change", kDashJs, "simple", kBefore, "640,1280,640"},
    {"dash.js, simple mode, joining between the changes", kDashJs, "simple", kBetween, "1280,640"},
    {"GStreamer playbin, simple mode, joining before the first change", kGStreamer, "simple", kBefore,
     "640,1280,640"},
    {"GStreamer playbin, simple mode, joining between the changes", kGStreamer, "simple", kBetween, "1280,640"},
    {"dash.js, timeline mode, joining before the first change", kDashJs, "timeline", kBefore, "640,1280,640"},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

class DashSimpleChangeNativeOnlyTest : public CDaemonFixture {
protected:
    DashSimpleChangeNativeOnlyTest() : CDaemonFixture("tavo_dashchange") {}

    std::string Url(const std::string& stream, const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/live/" + stream + "/" + path;
    }

    // What the prober learnt of one stream; the prober's thread writes
    // answered, periods and mpd under m_probeLock, the rest only while it
    // runs.
    struct SProbe {
        std::string stream;
        bool simple;
        bool answered = false;  // an MPD was served
        std::vector<std::string> periods;  // the period ids the MPDs listed, in turn
        std::string mpd;                   // the newest
        // By period id and stream index: the next number to ask for.
        std::map<std::pair<std::string, int>, uint64_t> next;
        std::vector<std::string> failed;  // promised, not answered 200
        uint64_t fetched = 0;
        uint64_t late = 0;                // asked for once the newest MPD no longer listed them
        int64_t mediaEndMs = 0;           // of the newest segment fetched, on the MPD's time line
    };

    // Asked in this process: a client started for each request would fall
    // behind the live window on a busy machine.
    int Fetch(const std::string& stream, const std::string& path, std::string* body = nullptr)
    {
        std::string unused;
        return HttpGet(m_httpPort, "/live/" + stream + "/" + path, body != nullptr ? body : &unused);
    }

    // Whether an MPD still lists number of representation R<index> of
    // period id: in its timeline, or in simple mode from its startNumber
    // while the segment's availability (availabilityStartTime plus its end,
    // for timeShiftBufferDepth) has not ended.
    static bool Lists(const std::string& mpd, bool simple, const std::string& id, int index, uint64_t number)
    {
        const std::vector<SPeriod> periods = Periods(mpd);
        for (size_t p = 0; p < periods.size(); p++) {
            const SPeriod& period = periods[p];
            if (period.id != id)
                continue;
            if (!simple) {
                for (const SMpdSegment& s : MpdTimeline(period.text))
                    if (s.representation == "R" + std::to_string(index) && s.number == number)
                        return true;
                return false;
            }
            const std::string startText = RepresentationAttribute(period.text, index, "startNumber");
            const uint64_t first = startText.empty() ? 1 : std::strtoull(startText.c_str(), nullptr, 10);
            const int64_t duration = std::atoll(RepresentationAttribute(period.text, index, "duration").c_str());
            if (number < first || duration <= 0)
                return false;
            int64_t end = period.startMs + static_cast<int64_t>(number - first + 1) * duration;
            if (p + 1 < periods.size())
                end = std::min(end, periods[p + 1].startMs);
            const int64_t depth =
                std::llround(std::atof(MpdAttribute(mpd, "timeShiftBufferDepth=\"PT", 0).c_str()) * 1000);
            return UtcMs(MpdAttribute(mpd, "availabilityStartTime=\"", 0)) + end + depth >= WallMs();
        }
        return false;
    }

    // A segment number an MPD promised, and what became of it.
    struct SAsked {
        std::string period;
        int index;
        uint64_t number;
        std::string name;
        std::string what;  // the promise, for the failure line
        int64_t endMs;     // its media's end on the MPD's time line
        int status = 0;
    };

    // Asks for them all, a few at a time: one after another they would
    // leave the prober behind the live window on a busy machine.
    void FetchAll(const std::string& stream, std::vector<SAsked>& asked)
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; i++)
            threads.emplace_back([&] {
                for (size_t at; (at = next++) < asked.size();)
                    asked[at].status = Fetch(stream, asked[at].name);
            });
        for (std::thread& thread : threads)
            thread.join();
    }

    // Judges what was asked for: a number that did not answer 200 fails
    // unless the stream has gone or the newest MPD no longer lists it.
    void Judge(SProbe& probe, const std::vector<SAsked>& asked)
    {
        std::string newest;
        bool read = false;
        for (const SAsked& a : asked) {
            if (a.status == 200) {
                probe.fetched++;
                probe.mediaEndMs = std::max(probe.mediaEndMs, a.endMs);
                continue;
            }
            if (Left(probe.stream))
                continue;
            if (!read) {
                read = true;
                if (Fetch(probe.stream, "s.mpd", &newest) != 200)
                    newest.clear();
            }
            if (Lists(newest, probe.simple, a.period, a.index, a.number))
                probe.failed.push_back(a.name + " answered " + std::to_string(a.status) + a.what);
            else
                probe.late++;
        }
    }

    // One look at the stream's MPD: every promised number not asked for yet
    // is asked for; in the open (last) period of simple mode those that the
    // MPD's clock makes available, up to the first that is not there yet.
    void Probe(SProbe& probe)
    {
        std::string mpd;
        if (Fetch(probe.stream, "s.mpd", &mpd) != 200)
            return;
        const std::vector<SPeriod> periods = Periods(mpd);
        {
            std::lock_guard<std::mutex> hold(m_probeLock);
            probe.answered = true;
            probe.mpd = mpd;
            for (const SPeriod& period : periods)
                if (std::find(probe.periods.begin(), probe.periods.end(), period.id) == probe.periods.end())
                    probe.periods.push_back(period.id);
        }
        std::vector<SAsked> asked;
        std::vector<SAsked> open;  // the open period's sets of simple mode
        for (size_t p = 0; p < periods.size(); p++) {
            const SPeriod& period = periods[p];
            const bool closed = p + 1 < periods.size();
            for (const SMpdSet& set : MpdSets(period.text)) {
                if (!set.templated)
                    continue;
                const std::string media = RepresentationAttribute(period.text, set.index, "media");
                const int64_t offset = std::atoll(
                    RepresentationAttribute(period.text, set.index, "presentationTimeOffset").c_str());
                uint64_t& next = probe.next[{period.id, set.index}];
                if (!probe.simple) {
                    for (const SMpdSegment& s : MpdTimeline(period.text)) {
                        if (s.representation != "R" + std::to_string(set.index) || s.number < next)
                            continue;
                        next = s.number + 1;
                        asked.push_back({period.id, set.index, s.number, TemplateName(media, s.number, s.t), "",
                                         period.startMs + s.t + s.d - offset});
                    }
                    continue;
                }
                const std::string startText = RepresentationAttribute(period.text, set.index, "startNumber");
                const uint64_t first = startText.empty() ? 1 : std::strtoull(startText.c_str(), nullptr, 10);
                const int64_t duration = std::atoll(RepresentationAttribute(period.text, set.index, "duration").c_str());
                if (duration <= 0) {
                    probe.failed.push_back("no duration in period " + period.id);
                    continue;
                }
                if (next < first)
                    next = first;
                if (!closed) {
                    // The numbers whose segments have ended by the MPD's
                    // clock, a few at a time.
                    const int64_t clock = WallMs() - UtcMs(MpdAttribute(mpd, "availabilityStartTime=\"", 0));
                    const int64_t made = clock > period.startMs ? (clock - period.startMs) / duration : 0;
                    for (uint64_t n = next; n < first + static_cast<uint64_t>(made) && n < next + 10; n++)
                        open.push_back({period.id, set.index, n, TemplateName(media, n, 0), "",
                                        period.startMs + static_cast<int64_t>(n - first + 1) * duration});
                    continue;
                }
                const uint64_t count =
                    static_cast<uint64_t>((periods[p + 1].startMs - period.startMs + duration - 1) / duration);
                const std::string what = " (period " + period.id + " promises " + std::to_string(first) + " to " +
                                         std::to_string(first + count - 1) + ")";
                for (; next < first + count; next++) {
                    const int64_t end = period.startMs + static_cast<int64_t>(next - first + 1) * duration;
                    asked.push_back({period.id, set.index, next, TemplateName(media, next, 0), what,
                                     std::min(end, periods[p + 1].startMs)});
                }
            }
        }
        FetchAll(probe.stream, asked);
        Judge(probe, asked);
        // The open period's numbers are there up to the newest segment made:
        // one not made yet (the daemon's media a little behind the clock)
        // is asked for again at the next look.
        FetchAll(probe.stream, open);
        std::set<int> behind;
        for (const SAsked& o : open) {
            if (behind.count(o.index) != 0 || o.status != 200) {
                behind.insert(o.index);
                continue;
            }
            probe.fetched++;
            probe.mediaEndMs = std::max(probe.mediaEndMs, o.endMs);
            probe.next[{o.period, o.index}] = o.number + 1;
        }
    }

    // Whether the stream's publisher has sent its last tag: its sink closes
    // and answers 503 from then on.
    bool Left(const std::string& stream)
    {
        return ReadText(m_dir + "/" + stream + "-publisher.out").find(" sent ") != std::string::npos;
    }

    // Starts the player of a row: GStreamer at once; dash.js loads its page
    // now and begins once the file player<row>.start exists, and makes
    // player<row>.ready once loaded.
    pid_t StartPlayer(size_t row)
    {
        const SRow& r = kRows[row];
        const std::string name = "player" + std::to_string(row);
        if (r.player == kDashJs)
            return SpawnShell("exec timeout -s KILL 600 node '" + std::string(TAVO_SOURCE_DIR) +
                                  "/tests/browser/play.js' dash '" + Url(r.stream, "s.mpd") + "' - same watch '" +
                                  m_dir + "/" + name + ".playing' '" + m_dir + "/" + r.stream + ".ended' '" + m_dir + "/" + name +
                                  ".ready' '" + m_dir + "/" + name + ".start'",
                              name + ".out");
        // Only openh264dec may decode H.264 here: the libav decoders rank
        // below.
        return SpawnShell("GST_DEBUG_NO_COLOR=1 GST_DEBUG=identity:7,souphttpsrc:2,adaptivedemux:4,dashdemux:4 "
                          "GST_DEBUG_FILE=" +
                              name + ".log GST_PLUGIN_FEATURE_RANK=openh264dec:MAX,avdec_h264:NONE "
                                     "exec timeout -s INT 300 gst-launch-1.0 playbin uri=" +
                              Url(r.stream, "s.mpd") +
                              " video-sink='identity name=v silent=false ! fakesink sync=true' "
                              "audio-sink='fakesink sync=true'",
                          name + ".out");
    }

    std::mutex m_probeLock;
};

// Simple mode and the timeline: every player of the table plays across each
// change it meets, at the new size, without a stall longer than 5 s, to
// within a few seconds of the media's end; every number the MPDs promise
// answers 200.
TEST_F(DashSimpleChangeNativeOnlyTest, PlayersCrossEveryChange)
{
    const std::string harness = std::string(TAVO_SOURCE_DIR) + "/tests/browser";
    ASSERT_EQ("yes", Shell("test -d '" + harness +
                           "/node_modules/puppeteer-core' && test -x /usr/bin/chromium && echo -n yes"))
        << "the browser harness is not installed: scripts/deps.sh ensure_browser_harness";
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=" +
                            std::string(kClipSizes[i]) + ":rate=" + std::to_string(kRate) +
                            " -f lavfi -i sine=sample_rate=48000 -t " + std::to_string(kClipSeconds[i]) +
                            " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                            std::to_string(kRate) + " -c:a aac -f flv clip" + std::to_string(i) + ".flv 2>&1"));
    }
    ASSERT_TRUE(JoinFlv(m_dir + "/clip1.flv", m_dir + "/clip2.flv", m_dir + "/then.flv"));
    WriteConfig("sourceInactiveTimeoutMs: 360000\ninactiveTimeoutMs: 360000\n");
    ASSERT_EQ("", Shell("printf 'dashLiveSimpleMux: 1\\ndashLiveSegmentMaxLengthMs: 2000\\n' > Apps/simple.conf"));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    // The browsers start before the publishers, however long that takes;
    // each row's dash.js begins when the row is due.
    pid_t players[kRowCount] = {};
    for (size_t row = 0; row < kRowCount; row++)
        if (kRows[row].player == kDashJs)
            players[row] = StartPlayer(row);
    for (size_t row = 0; row < kRowCount; row++) {
        if (players[row] == 0)
            continue;
        const std::string ready = m_dir + "/player" + std::to_string(row) + ".ready";
        WaitUntil(300000, [&] { return access(ready.c_str(), F_OK) == 0 || Ended(players[row], 0); });
        ASSERT_EQ(0, access(ready.c_str(), F_OK))
            << "dash.js's page of row " << row << ": " << ReadText(m_dir + "/player" + std::to_string(row) + ".out");
    }
    std::map<std::string, pid_t> publishers;
    for (const char* stream : {"simple", "timeline"})
        publishers[stream] = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                            "/tests/scripts/rtmp_flv_publisher.py --then then.flv rtmp://127.0.0.1:" +
                                            std::to_string(m_streamPort) + "/live/" + stream + " clip0.flv 0",
                                        std::string(stream) + "-publisher.out");
    std::map<std::string, SProbe> probes;
    for (const char* stream : {"simple", "timeline"}) {
        probes[stream].stream = stream;
        probes[stream].simple = std::string(stream) == "simple";
    }
    bool begun[kRowCount] = {};
    int64_t startedMs[kRowCount] = {};
    int64_t startedWallMs[kRowCount] = {};
    int64_t endedMs = -1;  // once both publishers have left
    // Each stream's prober reads its MPD once a second on a thread of its
    // own, so that the players start and the publishers' end is noticed on
    // time however long its requests take, and a stream whose segments are
    // slow to come does not keep the other's periods unread.
    std::atomic<bool> probing{true};
    std::vector<std::thread> probers;
    for (auto& probe : probes)
        probers.emplace_back([&, stream = &probe.second] {
            for (int64_t lastMs = 0; probing;) {
                if (NowMs() - lastMs < 1000) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                lastMs = NowMs();
                Probe(*stream);
            }
        });
    // Ended however the test ends.
    struct SJoin {
        std::atomic<bool>& probing;
        std::vector<std::thread>& probers;
        void operator()()
        {
            probing = false;
            for (std::thread& prober : probers)
                if (prober.joinable())
                    prober.join();
        }
        ~SJoin() { (*this)(); }
    } join{probing, probers};
    std::map<std::string, int> publisherStatus;  // of those that have left
    std::set<std::string> told;                  // the streams whose players know they ended
    const auto step = [&] {
        for (const auto& publisher : publishers) {
            int status = -1;
            if (publisherStatus.count(publisher.first) == 0 && Ended(publisher.second, 0, &status))
                publisherStatus[publisher.first] = status;
        }
        // A stream's dash.js counts failed requests until it is told the
        // publisher has gone (its sink answers 503 from then on).
        for (const auto& publisher : publishers)
            if (told.count(publisher.first) == 0 && Left(publisher.first)) {
                told.insert(publisher.first);
                std::ofstream(m_dir + "/" + publisher.first + ".ended");
            }
        if (endedMs < 0 && publisherStatus.size() == publishers.size())
            endedMs = NowMs();
        if (endedMs >= 0)
            return;
        // Those joining before the first change once both streams have
        // their first MPD, the others once the simple stream's MPD clock is
        // 8 s into the second period (a player that plays a few seconds
        // behind the newest media then begins in it).
        bool answered = false;
        bool second = false;
        std::string mpd;
        {
            std::lock_guard<std::mutex> hold(m_probeLock);
            answered = probes["simple"].answered && probes["timeline"].answered;
            second = probes["simple"].periods.size() >= 2;
            mpd = probes["simple"].mpd;
        }
        const std::vector<SPeriod> listed = Periods(mpd);
        const bool between = second && !listed.empty() &&
                             WallMs() - UtcMs(MpdAttribute(mpd, "availabilityStartTime=\"", 0)) >=
                                 listed.back().startMs + 8000;
        for (size_t row = 0; row < kRowCount; row++) {
            const bool due = kRows[row].join == kBefore ? answered : between;
            if (begun[row] || !due)
                continue;
            begun[row] = true;
            startedMs[row] = NowMs();
            startedWallMs[row] = WallMs();
            if (kRows[row].player == kDashJs)
                Shell("touch player" + std::to_string(row) + ".start");
            else
                players[row] = StartPlayer(row);
        }
    };
    const int publishMs = (kClipSeconds[0] + kClipSeconds[1] + kClipSeconds[2]) * 1000;
    ASSERT_TRUE(WaitUntil(publishMs + 120000, [&] {
        step();
        return endedMs >= 0;
    })) << "the publishers' end\n"
        << ReadText(m_dir + "/simple-publisher.out");
    join();
    for (const auto& publisher : publishers)
        std::ofstream(m_dir + "/" + publisher.first + ".ended");
    for (const auto& publisher : publisherStatus)
        EXPECT_EQ(0, publisher.second) << ReadText(m_dir + "/" + publisher.first + "-publisher.out");
    // The players play what they hold, and end once the stream has gone.
    SRun runs[kRowCount];
    for (size_t row = 0; row < kRowCount; row++) {
        const std::string out = "player" + std::to_string(row) + ".out";
        if (players[row] == 0)
            continue;
        if (!begun[row])
            Shell("touch player" + std::to_string(row) + ".start");
        // A GStreamer that goes on waiting for more is stopped (its
        // pipeline ends), and killed when even that hangs.
        if (kRows[row].player == kGStreamer && !Ended(players[row], 60000, &runs[row].status)) {
            kill(players[row], SIGINT);
            if (!Ended(players[row], 20000, &runs[row].status)) {
                kill(players[row], SIGKILL);
                Ended(players[row], 20000, &runs[row].status);
            }
        }
        if (kRows[row].player == kGStreamer)
            runs[row].out = ReadText(m_dir + "/" + out);
        else
            runs[row] = Wait(players[row], out, 300000);
    }
    StopDaemon();

    std::string figures;
    for (auto& entry : probes) {
        const SProbe& probe = entry.second;
        SCOPED_TRACE("the prober of " + probe.stream);
        EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), probe.periods) << "the periods listed";
        std::string failed;
        for (const std::string& name : probe.failed)
            failed += name + "\n";
        EXPECT_EQ("", failed) << "promised segments that did not answer 200";
        figures += probe.stream + ": " + std::to_string(probe.fetched) + " segments to " +
                   std::to_string(probe.mediaEndMs) + " ms, " + std::to_string(probe.failed.size()) + " missing, " +
                   std::to_string(probe.late) + " asked for once no longer listed; ";
    }
    for (size_t row = 0; row < kRowCount; row++) {
        const SRow& r = kRows[row];
        SCOPED_TRACE(r.name);
        if (!begun[row]) {
            ADD_FAILURE() << "not started";
            continue;
        }
        const int64_t mediaEndMs = probes[r.stream].mediaEndMs;
        std::string widths;
        int64_t longestStallMs = 0;
        int64_t reachedMs = 0;
        std::string behind;
        if (r.player == kDashJs) {
            const std::string& json = runs[row].out;
            EXPECT_EQ(0, runs[row].status) << json;
            widths = JsonValue(json, "widths");
            longestStallMs = std::atoll(JsonValue(json, "longestStallMs").c_str());
            reachedMs = std::llround(std::atof(JsonValue(json, "lastTime").c_str()) * 1000);
            // It catches up with the newest media.
            EXPECT_GE(reachedMs, mediaEndMs - kReachMs) << "how far it played, of " << mediaEndMs << " ms";
            EXPECT_EQ("0", JsonValue(json, "errorsBeforeEnd")) << json;
            // Once the publisher has left the sink answers 503.
            EXPECT_FALSE(std::regex_search(json, std::regex("\"4\\d\\d "))) << "failed requests: " << json;
        } else {
            const std::string name = "player" + std::to_string(row);
            const std::string log = ReadText(m_dir + "/" + name + ".log");
            const std::vector<SGstPicture> pictures = GstPictures(log);
            if (pictures.empty()) {
                ADD_FAILURE() << "no picture\n" << runs[row].out.substr(0, 4000);
                continue;
            }
            widths = PictureWidths(log);
            // GStreamer's clock starts with it, just after it was spawned;
            // a player that stops showing pictures before the publisher
            // leaves stalls until then.
            for (size_t i = 1; i < pictures.size(); i++)
                longestStallMs = std::max(longestStallMs, pictures[i].wallMs - pictures[i - 1].wallMs);
            longestStallMs = std::max(longestStallMs, endedMs - (startedMs[row] + pictures.back().wallMs));
            reachedMs = pictures.back().ptsMs;
            // It plays as far behind the newest media as it began: the
            // delay the MPD suggests and its own start, seconds on a loaded
            // machine; when the publisher leaves, what it has not played
            // yet is gone. From its first picture played (the second: the
            // first is shown at preroll) to the publishers' end it keeps the
            // wall clock's pace, so it must fall no further behind.
            if (pictures.size() < 2) {
                ADD_FAILURE() << "one picture\n" << runs[row].out.substr(0, 4000);
                continue;
            }
            const int64_t playingMs = startedMs[row] + pictures[1].wallMs;
            const int64_t fellBehindMs = (endedMs - playingMs) - (reachedMs - pictures[1].ptsMs);
            EXPECT_LE(fellBehindMs, kReachMs) << "how much further behind the media it fell while it played";
            const int64_t availabilityMs = UtcMs(MpdAttribute(probes[r.stream].mpd, "availabilityStartTime=\"", 0));
            behind = ", began " + std::to_string(startedWallMs[row] + pictures[1].wallMs - availabilityMs -
                                                  pictures[1].ptsMs) +
                     " ms behind the MPD's clock, fell " + std::to_string(fellBehindMs) + " ms further behind";
        }
        EXPECT_EQ(r.widths, widths) << "the widths played in turn";
        EXPECT_LE(longestStallMs, kLongestStallMs) << "the longest stall";
        figures += std::string("\n") + r.name + ": widths " + widths + ", longest stall " +
                   std::to_string(longestStallMs) + " ms, reached " + std::to_string(reachedMs) + " ms of " +
                   std::to_string(mediaEndMs) + behind;
    }
    ExpectCleanReport();
    std::cout << figures << std::endl;
}

}  // namespace

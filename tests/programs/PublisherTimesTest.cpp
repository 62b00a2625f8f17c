// A publisher's times as they come from real encoders. Many RTMP encoders
// send each track's frames as they leave its encoder, so that one track's
// times run behind the other's in arrival order; a publisher's clock steps
// while no time passes (falls back, leaps an hour, restarts at about 0 after
// more than 2^31 ms, which RTMP's serial-number order reads as a leap of
// days), and a track pauses. The FLV publisher of tests/scripts sends a clip
// paced by its own times with one track's times moved (--move), so that the
// moved track's frames come that much early or late, or with both tracks'
// times moved from a point of the clip on (a step of the clock), one track
// left out for a while (--leave-out), and its link stalling and then sending
// its backlog at once (--stall), as an encoder does that keeps its audio and
// drops its video while its link is congested. A DASH reader polling the
// live MPD from the start (the default segments cut at key frames, or simple
// mode's fixed grid), an ffmpeg RTMP player that joins a few seconds in and
// a recording split every 20 s follow the stream: each gets what it gets
// from a publisher whose tracks come in time order on a clock that never
// steps, with the pause as a gap of the track left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"
#include "MpdTimeline.h"

namespace {

using namespace daemon_test;

constexpr int kClipSeconds = 36;
constexpr int kRate = 25;                 // pictures a second
constexpr int kSampleRate = 48000;        // AAC frames of 1024 samples
constexpr int kSimpleSegmentMs = 2000;    // simple mode's grid
constexpr int kSplitMs = 20000;           // the recording's files
constexpr int kKeyFrameMs = 1000;         // the clip's key frame interval
// The clip's media begins at this time of the file.
constexpr int64_t kClipStartMs = 1000;
// The publisher holds after the clip's first 8 s (before any step of its
// clock) until the player is linked, so that however slowly the player
// starts, it gets the stream from before the step; a player that starts in
// time finds the gate open.
constexpr int64_t kHoldMs = 8000;
// How far a set's segments may span more of the timeline than the clip
// lasts: the segments at both ends reach to key frames.
constexpr int64_t kSpanSlackMs = 3000;
// How far the player's newest audio and video may be apart at the end, past
// the distance the published tracks have.
constexpr int64_t kTogetherMs = 500;
// Less than a frame of either track (40 ms of video, 21 of AAC): how far a
// track's times may move against the clip's own.
constexpr int64_t kSyncMs = 20;
// The segments of each set whose samples are counted: the newest complete
// ones at the end, well after any step of the publisher.
constexpr size_t kCountedSegments = 3;

struct SRow {
    const char* name;
    const char* track;  // whose times move ("" none)
    int moveMs;
    int fromMs;         // the file time from which they move
    bool simple;        // DASH in simple mode
    // The publisher's clock: it runs offsetMs ahead of the file's times and
    // steps by stepMs (both tracks, none when 0) at the file time stepAtMs.
    int64_t offsetMs;
    int64_t stepMs;
    int stepAtMs;
    // The tags of this track ("" none) between these file times are left
    // out.
    const char* gapTrack;
    int gapFromMs;
    int gapToMs;
    // The link stalls between these file times (none when equal): the tags
    // of the stall go out at once at its end.
    int stallFromMs;
    int stallToMs;
};

void PrintTo(const SRow& row, std::ostream* out)
{
    *out << row.name;
}

const SRow kRows[] = {
    {"Control", "", 0, 0, false, 0, 0, 0, "", 0, 0, 0, 0},
    {"ControlSimpleMode", "", 0, 0, true, 0, 0, 0, "", 0, 0, 0, 0},
    {"AudioBehindBy60Ms", "audio", -60, 0, true, 0, 0, 0, "", 0, 0, 0, 0},
    {"AudioBehindBy500Ms", "audio", -500, 0, false, 0, 0, 0, "", 0, 0, 0, 0},
    {"VideoBehindBy30Ms", "video", -30, 0, true, 0, 0, 0, "", 0, 0, 0, 0},
    {"VideoBehindBy250Ms", "video", -250, 0, false, 0, 0, 0, "", 0, 0, 0, 0},
    {"VideoStepsForwardAt15s", "video", 500, 15000, true, 0, 0, 0, "", 0, 0, 0, 0},
    // The clock falls back 3 s, then the audio pauses as long: the pause
    // stays a gap of the audio, which does not fall behind the video.
    {"ClockFallsThenAudioPauses", "", 0, 0, false, 0, -3000, 10000, "audio", 20000, 23000, 0, 0},
    {"ClockLeapsAnHour", "", 0, 0, false, 0, 3600000, 15000, "", 0, 0, 0, 0},
    // Its clock reads 3,000,000,000 ms at the step and restarts at 0.
    {"ClockRestartsAfter3e9Ms", "", 0, 0, false, 3000000000LL - 15000, -3000000000LL, 15000, "", 0, 0, 0, 0},
    // The link stalls for 10 s and the backlog then comes at once, its video
    // from 12 to 19 s left out: a gap of the video that catches up with the
    // audio, not a step of the clock.
    {"BurstWithAVideoGap", "", 0, 0, false, 0, 0, 0, "video", 12000, 19000, 10000, 20000},
};

// A step of the publisher's clock as RTMP's 32-bit serial-number order
// reads it: a step back of more than 2^31 ms is a step forward.
int64_t SerialStep(int64_t stepMs)
{
    const int64_t wrap = int64_t(1) << 32;
    const int64_t step = ((stepMs % wrap) + wrap) % wrap;
    return step > wrap / 2 ? step - wrap : step;
}

// The clip's picture shown at a time of the file.
int PictureAt(int64_t fileMs)
{
    return static_cast<int>((fileMs - kClipStartMs) * kRate / 1000);
}

struct SPoll {
    int64_t ms;  // answered
    int status;
    std::string mpd;
    std::map<int, int64_t> newest;  // the end of each set's newest segment fetched by then
};

// A media segment the reader fetched.
struct SFetched {
    uint64_t number;
    int64_t t;  // start on the timeline (ms)
    int64_t d;
    std::string file;
    int64_t ms;  // fetched
};

class PublisherTimesTest : public CDaemonFixture, public ::testing::WithParamInterface<SRow> {
protected:
    PublisherTimesTest() : CDaemonFixture("tavo_step") {}

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/live/cam/" + path;
    }

    std::string RtmpUrl() const { return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam"; }

    // The HTTP status of a GET of the stream's path, its body in file.
    int Fetch(const std::string& path, const std::string& file)
    {
        return std::atoi(Shell("curl -s -m 30 -o '" + file + "' -w '%{http_code}' '" + Url(path) + "'").c_str());
    }

    // The media segments of a served MPD that the reader has not fetched
    // yet: those its timelines list, or in simple mode the numbers on from
    // the last one fetched while they are served; and the initialization
    // segment of each set the first time it has segments.
    void FetchSegments(const SPoll& poll)
    {
        for (const SMpdSet& set : MpdSets(poll.mpd)) {
            const std::string name = "header_" + std::to_string(set.index) + ".mp4";
            if (set.templated && m_headers.insert(set.index).second) {
                EXPECT_EQ(200, Fetch(name, "segments/" + name)) << name;
            }
        }
        if (GetParam().simple) {
            for (const SMpdSet& set : MpdSets(poll.mpd)) {
                if (!set.templated)
                    continue;
                std::vector<SFetched>& fetched = m_segments[set.index];
                for (;;) {
                    const uint64_t number = fetched.empty() ? 1 : fetched.back().number + 1;
                    const std::string name = std::to_string(set.index) + "_" + std::to_string(number) + ".mp4";
                    if (Fetch(name, "segments/" + name) != 200)
                        break;
                    fetched.push_back({number, m_simpleOffset + int64_t(number - 1) * kSimpleSegmentMs,
                                       kSimpleSegmentMs, "segments/" + name, NowMs()});
                }
            }
            return;
        }
        for (const SMpdSegment& s : MpdTimeline(poll.mpd)) {
            const int index = std::atoi(s.representation.c_str() + 1);
            std::vector<SFetched>& fetched = m_segments[index];
            if (!fetched.empty() && fetched.back().number >= s.number)
                continue;
            const std::string name = std::to_string(index) + "_" + std::to_string(s.number) + "_" +
                                     std::to_string(s.t) + ".mp4";
            if (Fetch(name, "segments/" + name) == 200)
                fetched.push_back({s.number, s.t, s.d, "segments/" + name, NowMs()});
        }
    }

    // Once a step of every wait: the publisher's end is noted when it comes,
    // and while it publishes the DASH reader reads the MPD once a second and
    // fetches the new segments. Its first request, made in the background,
    // is answered once the sink has gathered its first seconds; the next
    // ones follow it.
    void Step()
    {
        if (m_publisherEndMs < 0 && Ended(m_publisher, 0, &m_publisherStatus))
            m_publisherEndMs = NowMs();
        if (m_firstPoll > 0) {
            if (!Ended(m_firstPoll, 0))
                return;
            m_firstPoll = 0;
            m_polls.push_back({NowMs(), std::atoi(ReadText(m_dir + "/first-mpd.status").c_str()),
                               ReadText(m_dir + "/first-mpd.xml"), {}});
        } else {
            if (m_publisherEndMs >= 0 || m_polls.empty() || NowMs() - m_polls.back().ms < 1000)
                return;
            const int status = Fetch("s.mpd", "mpd.xml");
            m_polls.push_back({NowMs(), status, ReadText(m_dir + "/mpd.xml"), {}});
        }
        SPoll& poll = m_polls.back();
        if (poll.status != 200)
            return;
        if (m_simpleOffset < 0)
            m_simpleOffset = std::atoll(MpdAttribute(poll.mpd, "presentationTimeOffset=\"", 0).c_str());
        FetchSegments(poll);
        for (const auto& set : m_segments)
            if (!set.second.empty())
                poll.newest[set.first] = set.second.back().t + set.second.back().d;
    }

    template <class F>
    bool Watch(int timeoutMs, F condition)
    {
        return WaitUntil(timeoutMs, [&] {
            Step();
            return condition();
        });
    }

    void ExpectDash(int64_t publishedAt, int64_t gateAt, int64_t end);
    void ExpectSegmentSizes(int64_t end);
    void ExpectPlayer(const std::string& listing, const std::map<std::string, int>& pictures,
                      const std::vector<SPacket>& clip);
    void ExpectRecording(const std::string& fd);
    void ExpectRebase(const std::string& fd);

    pid_t m_publisher = 0;
    int m_publisherStatus = -1;
    int64_t m_publisherEndMs = -1;  // while it runs
    pid_t m_firstPoll = 0;          // the DASH reader's first request, until answered
    std::vector<SPoll> m_polls;
    int64_t m_simpleOffset = -1;                     // the timeline's start in simple mode
    std::map<int, std::vector<SFetched>> m_segments;  // by stream index, in order
    std::set<int> m_headers;                          // fetched
    std::string m_figures;                            // of the row, printed at its end
};

// The MPDs from the first one served until end: every one lists a segment
// template for both the video and the audio set, the timelines of the
// default mode rise without a gap (but for the pause of the track left out,
// a gap of its length) and keep each segment's time from MPD to MPD, and
// the segments of both sets went on with the publisher's media to the last
// MPD read: from the first MPD read after the gate opened on, each set's
// newest segment moved on as much as the wall clock, but for a segment and
// the reader's second. The segments fetched span no more of the timeline than the clip
// lasts, whatever the publisher's clock did.
void PublisherTimesTest::ExpectDash(int64_t publishedAt, int64_t gateAt, int64_t end)
{
    const SRow& row = GetParam();
    auto first = std::find_if(m_polls.begin(), m_polls.end(), [](const SPoll& p) { return p.status == 200; });
    ASSERT_TRUE(first != m_polls.end()) << "no MPD was served; " << m_polls.size() << " requests answered"
                                    << (m_polls.empty() ? "" : ", the first " + std::to_string(m_polls[0].status));
    std::map<std::pair<std::string, uint64_t>, int64_t> timeOf;
    const int64_t pauseMs = row.gapToMs - row.gapFromMs;
    const bool videoGap = std::string(row.gapTrack) == "video";
    std::string fault;
    auto last = first;
    for (auto poll = first; poll != m_polls.end() && poll->ms < end && fault.empty(); ++poll) {
        last = poll;
        const std::string when = "the MPD read " + std::to_string(poll->ms - publishedAt) + " ms after the publish";
        if (poll->status != 200) {
            fault = when + " answered " + std::to_string(poll->status);
            break;
        }
        bool video = false, audio = false;
        std::set<std::string> gapIds;  // of the set of the track left out
        for (const SMpdSet& set : MpdSets(poll->mpd)) {
            (set.video ? video : audio) = set.templated;
            if (pauseMs > 0 && set.video == videoGap)
                gapIds.insert("R" + std::to_string(set.index));
        }
        if (!(video && audio))
            fault = when + " has no segment template for " + (video ? "audio" : audio ? "video" : "either set");
        const std::vector<SMpdSegment> listed = MpdTimeline(poll->mpd);
        for (size_t i = 0; i < listed.size() && fault.empty(); i++) {
            // The pause of the track left out is a gap of its timeline.
            const std::string broken =
                MpdSegmentBreak(listed, i, timeOf, gapIds.count(listed[i].representation) != 0 ? pauseMs : 0);
            if (!broken.empty())
                fault = when + ": " + broken;
        }
        if (!fault.empty())
            fault += ":\n" + poll->mpd;
    }
    EXPECT_EQ("", fault);
    const auto from = std::find_if(first, last + 1, [&](const SPoll& p) { return p.ms >= gateAt; });
    ASSERT_TRUE(from <= last) << "no MPD was read after the gate opened";
    const int64_t slack = 2 * (row.simple ? kSimpleSegmentMs : 1000) + 2000;
    m_figures += std::string("DASH (") + (row.simple ? "simple mode" : "cut at key frames") + ") " +
                 std::to_string(last - first + 1) + " MPDs,";
    for (const SMpdSet& set : MpdSets(last->mpd)) {
        const std::string name = set.video ? "video" : "audio";
        const auto begun = from->newest.find(set.index), to = last->newest.find(set.index);
        const int64_t grew = begun == from->newest.end() || to == last->newest.end() ? -1 : to->second - begun->second;
        EXPECT_GE(grew, last->ms - from->ms - slack)
            << "the " << name << " set's newest segment moved on by " << grew << " ms while the reader read MPDs for "
            << last->ms - from->ms << " ms";
        const std::vector<SFetched>& fetched = m_segments[set.index];
        if (!fetched.empty()) {
            const int64_t span = fetched.back().t + fetched.back().d - fetched.front().t;
            EXPECT_LE(span, kClipSeconds * 1000 + kSpanSlackMs)
                << "the " << name << " set's segments span " << span << " ms of the timeline, from "
                << fetched.front().t;
        }
        m_figures += " " + std::to_string(fetched.size()) + " " + name + " segments";
    }
    m_figures += "; ";
}

// The newest segments of each set fetched before end (the last one that
// the publisher's leaving cuts short is not) hold the samples their length
// holds: 25 pictures or 46.875 AAC frames a second (ffprobe counts them in
// the initialization segment and the media segment together).
void PublisherTimesTest::ExpectSegmentSizes(int64_t end)
{
    for (const auto& set : m_segments) {
        const std::string header = "segments/header_" + std::to_string(set.first) + ".mp4";
        std::vector<SFetched> fetched;
        for (const SFetched& s : set.second)
            if (s.ms < end)
                fetched.push_back(s);
        for (size_t i = fetched.size() > kCountedSegments ? fetched.size() - kCountedSegments : 0; i < fetched.size();
             i++) {
            const SFetched& s = fetched[i];
            const std::string probe = Shell("cat " + header + " " + s.file +
                                            " > probe.mp4 && ffprobe -v error -count_packets -show_entries "
                                            "stream=codec_type,nb_read_packets -of csv=p=0 probe.mp4 2>&1");
            const bool video = probe.rfind("video,", 0) == 0;
            const double expected = video ? s.d * kRate / 1000.0 : s.d * kSampleRate / 1024 / 1000.0;
            const double within = video ? 1 : 2;
            const long counted = std::atol(probe.c_str() + probe.find(',') + 1);
            EXPECT_NEAR(expected, counted, within)
                << s.file << " (" << s.d << " ms) holds " << counted << " samples: " << probe;
        }
    }
}

// The player's listing: the clip's pictures in turn (but for those left
// out), from before the publisher's steps, stalls and pauses to after them;
// each stream's times rise from its first packet by no more than a second
// at a time (a frame step, or the step of the publisher's video), but for
// the pause of the track left out, which stays a gap of its length; the
// newest audio and video it got at the end are as far apart as the
// published tracks. Where the publisher's clock never steps and no track
// moves from a time on, each packet is the clip's, each track at one offset
// from the clip's times, the two offsets as far apart as the moves.
void PublisherTimesTest::ExpectPlayer(const std::string& listing, const std::map<std::string, int>& pictures,
                                      const std::vector<SPacket>& clip)
{
    const SRow& row = GetParam();
    std::map<int, std::string> kinds;
    const std::regex kind("#media_type (\\d+): (\\w+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), kind); it != std::sregex_iterator(); ++it)
        kinds[std::stoi((*it)[1].str())] = (*it)[2].str();
    const std::vector<SPacket> packets = FramePackets(PlainLines(listing));
    std::map<std::string, std::vector<int64_t>> times;
    for (const SPacket& p : packets)
        times[kinds[p.stream]].push_back(p.dts);
    ASSERT_EQ(2u, kinds.size()) << listing.substr(0, 2000);
    ASSERT_EQ("video", kinds[0]) << "stream 0";
    m_figures += "player";
    for (const std::string name : {"video", "audio"}) {
        const std::vector<int64_t>& t = times[name];
        // It played from a few seconds in to the end.
        ASSERT_GE(t.size(), static_cast<size_t>(name == "video" ? 10 * kRate : 10 * kSampleRate / 1024))
            << name << " packets";
        std::string where;
        EXPECT_TRUE(Rising(t, INT64_MAX, &where)) << name << " times " << where;
        std::vector<int64_t> gaps;  // steps of more than a second
        for (size_t i = 1; i < t.size(); i++)
            if (t[i] - t[i - 1] > 1000)
                gaps.push_back(t[i] - t[i - 1]);
        const int64_t pause = name == row.gapTrack ? row.gapToMs - row.gapFromMs : 0;
        if (pause == 0) {
            EXPECT_EQ(0u, gaps.size()) << name << " times step by " << (gaps.empty() ? 0 : gaps[0]) << " ms";
        } else {
            EXPECT_EQ(1u, gaps.size()) << name << " times step by more than a second that often, not once";
            // The pause and a frame step.
            if (gaps.size() == 1) {
                EXPECT_NEAR(pause, gaps[0], 100) << "the " << name << " resumed after its pause of " << pause << " ms";
            }
        }
        m_figures += " " + std::to_string(t.size()) + " " + name;
    }
    const std::string moved = row.track;
    const int64_t lead = moved == "audio" ? row.moveMs : moved == "video" ? -row.moveMs : 0;
    const int64_t apart = times["audio"].back() - times["video"].back();
    EXPECT_NEAR(lead, apart, kTogetherMs) << "the newest audio the player got, " << times["audio"].back()
                                          << " ms, is that far from the newest video, " << times["video"].back()
                                          << " ms, which the published tracks are not";
    if (row.stepMs == 0 && row.fromMs == 0) {
        size_t unknown = 0;
        std::map<int, std::vector<int64_t>> offsets = ClipOffsets(packets, clip, &unknown);
        EXPECT_EQ(0u, unknown) << "packets that are none of the clip's";
        for (const auto& stream : offsets) {
            const auto range = std::minmax_element(stream.second.begin(), stream.second.end());
            EXPECT_LT(*range.second - *range.first, kSyncMs)
                << kinds[stream.first] << ": the player's times less the clip's from " << *range.first << " to "
                << *range.second << " ms";
        }
        if (offsets.size() == 2) {
            const int64_t moves = (moved == "video" ? row.moveMs : 0) - (moved == "audio" ? row.moveMs : 0);
            EXPECT_NEAR(moves, offsets[0].front() - offsets[1].front(), kSyncMs)
                << "the video's offset from the clip's times, " << offsets[0].front() << " ms, less the audio's, "
                << offsets[1].front() << " ms";
        }
    }
    const std::vector<int> numbers = PictureNumbers(packets, pictures);
    std::string where;
    const bool videoGap = std::string(row.gapTrack) == "video";
    EXPECT_TRUE(InTurn(numbers, &where, videoGap ? PictureAt(row.gapFromMs) : 0, videoGap ? PictureAt(row.gapToMs) : 0))
        << where;
    // The publisher's steps and pause came while it played.
    std::vector<int> events;  // file times
    if (row.fromMs > 0)
        events.push_back(row.fromMs);
    if (row.stepMs != 0)
        events.push_back(row.stepAtMs);
    if (row.gapToMs > row.gapFromMs)
        events.insert(events.end(), {row.gapFromMs, row.gapToMs});
    if (row.stallToMs > row.stallFromMs)
        events.insert(events.end(), {row.stallFromMs, row.stallToMs});
    if (!events.empty()) {
        const auto range = std::minmax_element(events.begin(), events.end());
        EXPECT_LT(numbers.front(), PictureAt(*range.first)) << "the player's first picture";
        EXPECT_GT(numbers.back(), PictureAt(*range.second) + kRate) << "the player's last picture";
    }
    m_figures += " packets, the clip's pictures " + std::to_string(numbers.front()) + " to " +
                 std::to_string(numbers.back()) + ", audio " + std::to_string(apart) + " ms from video at the end; ";
}

// The start time (s) of each track of a file, by kind.
std::map<std::string, double> TrackStarts(const std::string& starts)
{
    std::map<std::string, double> at;
    std::istringstream lines(starts);
    for (std::string line; std::getline(lines, line);)
        if (line.find(',') != std::string::npos)
            at[line.substr(0, line.find(','))] = std::atof(line.c_str() + line.find(',') + 1);
    return at;
}

// Every file of the recording is stored, lasts as long as its split (but
// for the key frame it is cut at; the last one less), decodes without a
// word, and its two tracks start together: at its first picture, or where
// the published audio begins later than that picture (the first file: the
// recording begins at whichever key frame comes first after the command),
// or at the pause's end when the file begins in the audio's pause.
void PublisherTimesTest::ExpectRecording(const std::string& fd)
{
    const SRow& row = GetParam();
    const std::string probe = "ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 ";
    // The published audio's first time on the publisher's clock, which the
    // source's timeline keeps until the clock steps (after the first file's
    // first picture).
    const double audioFile = TrackStarts(Shell(probe + "clip.flv"))["audio"];
    const int64_t audioFirst = row.offsetMs + std::llround(audioFile * 1000) +
                               (row.fromMs == 0 && std::string(row.track) == "audio" ? row.moveMs : 0);
    std::vector<SReport> stored;
    for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
        if (r.what == "onFileStored")
            stored.push_back(r);
    EXPECT_GE(stored.size(), static_cast<size_t>((kClipSeconds * 1000 + kSplitMs - 1) / kSplitMs)) << "files stored";
    // The audio's pause on the source's timeline, which goes on from the
    // publisher's first time without a step.
    const bool audioGap = std::string(row.gapTrack) == "audio";
    const int64_t pauseFrom = audioGap ? row.offsetMs + row.gapFromMs : 0;
    const int64_t pauseTo = audioGap ? row.offsetMs + row.gapToMs : 0;
    std::string durations;
    for (const SReport& f : stored) {
        SCOPED_TRACE(f.path + " " + std::to_string(f.start) + " " + std::to_string(f.duration));
        EXPECT_LE(f.duration, kSplitMs + kKeyFrameMs) << "the file lasts longer than its split";
        if (&f != &stored.back()) {
            EXPECT_GE(f.duration, kSplitMs) << "the file ends before its split";
        }
        EXPECT_EQ("ok\n", Shell("ffmpeg -nostdin -v error -i " + f.path + " -f null - 2>&1 && echo ok"));
        const std::string starts = Shell(probe + f.path + " 2>&1");
        std::map<std::string, double> at = TrackStarts(starts);
        ASSERT_EQ(2u, at.size()) << starts;
        const double paused = f.start >= pauseFrom && f.start < pauseTo ? (pauseTo - f.start) / 1000.0 : 0;
        const double audioLater =
            &f == &stored.front() ? std::max<int64_t>(0, audioFirst - f.start) / 1000.0 : paused;
        EXPECT_NEAR(audioLater, at["audio"] - at["video"], 0.1)
            << "the audio starts later than the video by (s); the tracks' start times:\n"
            << starts;
        durations += (durations.empty() ? "" : ", ") + std::to_string(f.duration);
    }
    m_figures += "recording " + std::to_string(stored.size()) + " files of " + durations + " ms; ";
}

// The error log has a re-base line for each step of the publisher's clock,
// for the publisher's fd, with the step as RTMP's serial-number order reads
// it (a frame step more: the last time is a frame before the step) and the
// new time a frame step after the last. A clock that never steps (a track's
// pause, a burst after a stall) re-bases nothing.
void PublisherTimesTest::ExpectRebase(const std::string& fd)
{
    const SRow& row = GetParam();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    if (row.stepMs == 0) {
        EXPECT_EQ(std::string::npos, errors.find("time fell back")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("time leapt forward")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("re-based")) << errors.substr(0, 4000);
    }
    const std::vector<SRebaseLine> lines = RebaseLines(errors);
    EXPECT_EQ(CountOf(errors, ", timeline re-based to "), lines.size()) << "re-base lines in another shape:\n"
                                                                         << errors.substr(0, 4000);
    ASSERT_EQ(row.stepMs != 0 ? 1u : 0u, lines.size()) << errors.substr(0, 4000);
    for (const SRebaseLine& line : lines) {
        EXPECT_EQ(fd, line.fd);
        // A step forward is a leap of the clock, one back a fall.
        EXPECT_EQ(SerialStep(row.stepMs) > 0, line.leapt) << "the kind of the re-base line";
        EXPECT_NEAR(SerialStep(row.stepMs), line.fell - line.last, 100) << "the step from " << line.last << " to "
                                                                       << line.fell;
        EXPECT_GT(line.now, line.last);
        EXPECT_LE(line.now, line.last + 100);
        m_figures += "re-based from " + std::to_string(line.last) + " by " + std::to_string(line.fell - line.last) +
                     " ms; ";
    }
}

TEST_P(PublisherTimesTest, OutputsHaveTheTracksInStep)
{
    const SRow& row = GetParam();
    const int64_t begun = NowMs();
    // The clip's media begins at kClipStartMs: no row moves a frame below 0,
    // so that every row publishes the same frames, the first key frame too.
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=" +
                        std::to_string(kRate) + " -f lavfi -i sine=sample_rate=" + std::to_string(kSampleRate) +
                        " -t " + std::to_string(kClipSeconds) +
                        " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                        std::to_string(kRate) + " -c:a aac -output_ts_offset " +
                        std::to_string(kClipStartMs / 1000) +
                        " -f flv clip.flv 2>&1 && mkdir segments && ffmpeg -nostdin -v error -i clip.flv -map 0 -c "
                        "copy -f framemd5 clip.md5 2>&1"));
    const std::vector<SPacket> clip = FramePackets(PlainLines(ReadText(m_dir + "/clip.md5")));
    const std::map<std::string, int> pictures = Pictures(ReadText(m_dir + "/clip.md5"));
    ASSERT_EQ(static_cast<size_t>(kClipSeconds * kRate), pictures.size()) << "distinct pictures in the clip";
    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    // The held publisher sends nothing, and its clients get nothing, until
    // the gate opens: none of them is closed for that silence. Nor do the
    // DASH segments from before a hold and a stall leave the live window
    // before the backlog comes, and the outputs' queues, bounded in media
    // time, take the whole backlog when it comes at once (a player that
    // falls further behind than its queue loses its oldest media, as it
    // should, but that is no part of what a row checks).
    WriteConfig("sourceInactiveTimeoutMs: 360000\ninactiveTimeoutMs: 360000\n" +
                std::string(row.stallToMs > row.stallFromMs
                                ? "dashShiftBufferLengthMs: 600000\nmaxBufferingLengthMs: 30000\n"
                                : "") +
                std::string(row.simple ? "dashLiveSimpleMux: 1\ndashLiveSegmentMaxLengthMs: " +
                                             std::to_string(kSimpleSegmentMs) + "\n"
                                       : ""));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    std::string options = " --hold-after " + std::to_string(kHoldMs) + " gate";
    if (row.track[0] != '\0')
        options += std::string(" --move ") + row.track + " " + std::to_string(row.moveMs) + " --from " +
                   std::to_string(row.fromMs);
    if (row.stepMs != 0)
        options += " --move all " + std::to_string(row.stepMs) + " --from " + std::to_string(row.stepAtMs);
    if (row.gapToMs > row.gapFromMs)
        options += std::string(" --leave-out ") + row.gapTrack + " " + std::to_string(row.gapFromMs) + " " +
                   std::to_string(row.gapToMs);
    if (row.stallToMs > row.stallFromMs)
        options += " --stall " + std::to_string(row.stallFromMs) + " " + std::to_string(row.stallToMs);
    m_publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR + "/tests/scripts/rtmp_flv_publisher.py" +
                                 options + " " + RtmpUrl() + " clip.flv " + std::to_string(row.offsetMs),
                             "publisher.out");
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"));
        return !fd.empty();
    })) << "the host's onPublish line\n"
        << ReadText(m_dir + "/publisher.out");
    std::smatch published;
    const std::string publisherOut = ReadText(m_dir + "/publisher.out");
    ASSERT_TRUE(std::regex_search(publisherOut, published, std::regex("(\\d+) published "))) << publisherOut;
    const int64_t publishedAt = std::stoll(published[1].str());
    m_firstPoll = SpawnShell("exec curl -s -m 120 -o first-mpd.xml -w '%{http_code}' '" + Url("s.mpd") + "'",
                             "first-mpd.status");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, std::to_string(kSplitMs)}).out);

    // The player joins once a probe has read the stream's first seconds (or
    // the publisher holds before the probe had them all), and the publisher
    // goes on past its hold once the host has seen both play.
    const pid_t probe = SpawnShell("exec ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + RtmpUrl(),
                                   "probe.out");
    bool probed = false;
    EXPECT_TRUE(Watch(120000, [&] {
        probed = probed || Ended(probe, 0);
        return probed || ReadText(m_dir + "/publisher.out").find(" holding after ") != std::string::npos;
    })) << "the probe's end or the publisher's hold";
    const int64_t joinedAt = NowMs();
    const pid_t player = SpawnShell("ffmpeg -hide_banner -nostdin -v warning -i " + RtmpUrl() +
                                        " -map 0 -c copy -f framemd5 pipe:1 2>player.err",
                                    "player.out");
    const auto rtmpPlays = [&] {
        const std::vector<std::string> urls = PlayUrls(ReadText(m_dir + "/host.log"));
        return std::count_if(urls.begin(), urls.end(),
                             [](const std::string& url) { return url.rfind("rtmp://", 0) == 0; });
    };
    ASSERT_TRUE(Watch(120000, [&] { return rtmpPlays() >= 2; }))
        << "the onPlay of the probe and the player; " << rtmpPlays() << " came\n"
        << ReadText(m_dir + "/host.log");
    const int64_t gateAt = NowMs();
    ASSERT_TRUE(std::ofstream(m_dir + "/gate").good()) << "the gate file";
    EXPECT_TRUE(Watch(120000, [&] { return probed || Ended(probe, 0); })) << "the probe's end";
    const std::string codecs = ReadText(m_dir + "/probe.out");
    EXPECT_TRUE(codecs.find("h264") != std::string::npos && codecs.find("aac") != std::string::npos) << codecs;

    ASSERT_TRUE(Watch(kClipSeconds * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    const SRun played = Wait(player, "player.out", 120000);
    EXPECT_TRUE(WaitUntil(60000, [&] { return RecordingEnded(fd); })) << "the recording's end\n"
        << ReadText(m_dir + "/host.log");
    StopDaemon();

    {
        SCOPED_TRACE("the DASH reader");
        // The MPDs read until the publisher's last two seconds: the sink ends
        // with the publisher.
        ExpectDash(publishedAt, gateAt, m_publisherEndMs - 2000);
        ExpectSegmentSizes(m_publisherEndMs - 2000);
    }
    {
        SCOPED_TRACE("ffmpeg playing RTMP");
        const std::string errors = ReadText(m_dir + "/player.err");
        EXPECT_EQ(std::string::npos, errors.find("onotonous")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("non monotonically")) << errors.substr(0, 4000);
        ExpectPlayer(played.out, pictures, clip);
    }
    {
        SCOPED_TRACE("the recording");
        ExpectRecording(fd);
        const std::string errors = ReadText(m_dir + "/logs/error.log");
        EXPECT_EQ(std::string::npos, errors.find("Detected out of order timestamps")) << errors.substr(0, 4000);
        EXPECT_EQ(std::string::npos, errors.find("Error writing chunk to MP4")) << errors.substr(0, 4000);
    }
    ExpectRebase(fd);
    ExpectCleanReport();
    std::cout << row.name << ": " << m_figures << "the player joined " << (joinedAt - publishedAt) / 1000.0
              << " s after the publish; " << (NowMs() - begun) / 1000 << " s" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Rows, PublisherTimesTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SRow>& info) { return std::string(info.param.name); });

}  // namespace

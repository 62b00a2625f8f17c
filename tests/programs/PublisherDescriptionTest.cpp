// What a publisher's stream description does to the outputs when it does
// not come all at once. Real encoders send one track's configuration and
// frames seconds after the other's (IP cameras send audio for about 2 s
// before their first picture), or change their picture size while they
// stream (a new AVC sequence header, then pictures of the new size). The FLV
// publisher of tests/scripts sends an ffmpeg-made clip paced in real time
// (its onMetaData declares both tracks) with one track started late
// (--start) or two clips of different sizes one after the other (--then).
// An RTMP player and a DASH reader polling from the start and a recording
// follow the stream: a track that starts late is in each of them as if it
// had started with the other, the frames of the other held meanwhile with
// none lost, and from the change of size on each output decodes the new
// pictures at their size without a decoder error (a GStreamer RTSP player
// and dash.js in the browser harness too), the recording in a new file
// described by the new configuration. A new size while a track is awaited
// reaches the player as a change; a declared track that never comes while
// the other's times stand still is given up by the clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"
#include "MpdTimeline.h"

namespace {

using namespace daemon_test;

constexpr int kRate = 25;             // pictures a second, a key frame a second
constexpr int kSampleRate = 48000;    // AAC frames of 1024 samples
constexpr int64_t kClipStartMs = 1000;  // the first clip's media begins at this time of its file
// How much of a track's published media an output may miss: what precedes
// the first key frame it starts at and the end the publisher's leaving cuts.
constexpr int64_t kMissedMs = 4000;

// The periods of a live MPD, oldest first: its id and its text.
std::vector<std::pair<std::string, std::string>> Periods(const std::string& mpd)
{
    std::vector<std::pair<std::string, std::string>> periods;
    for (size_t at = mpd.find("<Period id=\""); at != std::string::npos; at = mpd.find("<Period id=\"", at + 1)) {
        const size_t end = mpd.find("</Period>", at);
        periods.push_back({MpdAttribute(mpd, "<Period id=\"", at),
                           mpd.substr(at, end == std::string::npos ? std::string::npos : end - at)});
    }
    return periods;
}

// A segment template's name with its number and time, as a player makes it.
std::string TemplateName(std::string name, uint64_t number, int64_t t)
{
    for (size_t at; (at = name.find("$Number$")) != std::string::npos;)
        name.replace(at, 8, std::to_string(number));
    for (size_t at; (at = name.find("$Time$")) != std::string::npos;)
        name.replace(at, 6, std::to_string(t));
    return name;
}

// The template attribute of representation R<index> in a period's text.
std::string RepresentationTemplate(const std::string& period, int index, const std::string& attribute)
{
    const size_t rep = period.find("<Representation id=\"R" + std::to_string(index) + "\"");
    return rep == std::string::npos ? "" : MpdAttribute(period, attribute + "=\"", rep);
}

// A player's error lines but for the end of its input, which the
// publisher's leaving ends.
std::string Complaints(const std::string& errors)
{
    std::string kept;
    for (const std::string& line : PlainLines(errors))
        if (line.find("Input/output error") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// How many lines of the error log have text.
size_t CountLines(const std::string& log, const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : PlainLines(log))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The DASH reader, the recording and the host's lines of one publication.
class CDescriptionWatch : public CDaemonFixture {
protected:
    CDescriptionWatch() : CDaemonFixture("tavo_describe") {}

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/live/cam/" + path;
    }
    std::string RtmpUrl() const { return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam"; }

    // An FLV clip of ffmpeg's test pictures at size and a tone, a key frame
    // a second, its media from offsetMs of the file on.
    void MakeClip(const std::string& name, const std::string& size, int seconds, int64_t offsetMs)
    {
        ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                            ":rate=" + std::to_string(kRate) + " -f lavfi -i sine=sample_rate=" +
                            std::to_string(kSampleRate) + " -t " + std::to_string(seconds) +
                            " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                            std::to_string(kRate) + " -c:a aac -output_ts_offset " +
                            std::to_string(offsetMs / 1000) + " -f flv " + name + " 2>&1"));
    }

    // Starts the daemon (its configuration with config) and the publisher
    // with its options; waits for the host's onPublish line.
    void StartPublisher(const std::string& options, const std::string& config = "")
    {
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        WriteConfig("sourceInactiveTimeoutMs: 360000\ninactiveTimeoutMs: 360000\n" + config);
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        ASSERT_EQ("", Shell("mkdir segments"));
        m_publisher = SpawnShell(std::string("exec python3 ") + TAVO_SOURCE_DIR +
                                     "/tests/scripts/rtmp_flv_publisher.py " + options + " " + RtmpUrl() + " first.flv 0",
                                 "publisher.out");
        ASSERT_TRUE(WaitUntil(60000, [&] {
            m_fd = PublishedFd(ReadText(m_dir + "/host.log"));
            return !m_fd.empty();
        })) << "the host's onPublish line\n"
            << ReadText(m_dir + "/publisher.out") << ReadText(m_dir + "/logs/error.log").substr(0, 4000);
    }

    // StartPublisher; then the DASH reader's first request (answered once
    // the sink has its first seconds) and the recording, split every splitMs.
    void Publish(const std::string& options, int64_t splitMs, const std::string& config = "")
    {
        ASSERT_NO_FATAL_FAILURE(StartPublisher(options, config));
        m_firstPoll = SpawnShell("exec curl -s -m 120 -o first-mpd.xml -w '%{http_code}' '" + Url("s.mpd") + "'",
                                 "first-mpd.status");
        EXPECT_EQ("Started recording from fd " + m_fd + "\r\n",
                  Run({"record-mp4", m_fd, std::to_string(splitMs)}).out);
    }

    // The HTTP status of a GET of the stream's path, its body in file.
    int Fetch(const std::string& path, const std::string& file)
    {
        return std::atoi(Shell("curl -s -m 30 -o '" + file + "' -w '%{http_code}' '" + Url(path) + "'").c_str());
    }

    // Once a step of every wait: the publisher's end is noted when it comes,
    // and while it publishes the DASH reader reads the MPD once a second and
    // fetches each set's initialization segment (once) and the media
    // segments its timeline lists.
    void Step()
    {
        if (m_publisherEndMs < 0 && Ended(m_publisher, 0, &m_publisherStatus))
            m_publisherEndMs = NowMs();
        std::string mpd;
        if (m_firstPoll > 0) {
            if (!Ended(m_firstPoll, 0))
                return;
            m_firstPoll = 0;
            m_mpdStatus.push_back(std::atoi(ReadText(m_dir + "/first-mpd.status").c_str()));
            mpd = ReadText(m_dir + "/first-mpd.xml");
        } else {
            if (m_publisherEndMs >= 0 || m_mpdStatus.empty() || NowMs() - m_lastPollMs < 1000)
                return;
            m_mpdStatus.push_back(Fetch("s.mpd", "mpd.xml"));
            mpd = ReadText(m_dir + "/mpd.xml");
        }
        m_lastPollMs = NowMs();
        if (m_mpdStatus.back() != 200)
            return;
        m_mpds.push_back(mpd);
        // Each period with its own initialization segments and names.
        for (const auto& period : Periods(mpd)) {
            for (const SMpdSet& set : MpdSets(period.second)) {
                const std::string name = RepresentationTemplate(period.second, set.index, "initialization");
                if (set.templated && m_headers.insert({{set.index, period.first}, name}).second) {
                    EXPECT_EQ(200, Fetch(name, "segments/" + name)) << name;
                }
            }
            // The new segments of every set with one client, so that a
            // reader on a busy machine keeps up with the sink's window.
            std::vector<std::pair<int, SFetched>> wanted;
            std::string command = "curl -s -m 30 -w '%{http_code}\\n'";
            for (const SMpdSegment& s : MpdTimeline(period.second)) {
                const int index = std::atoi(s.representation.c_str() + 1);
                const std::vector<SFetched>& fetched = m_segments[index];
                if (!fetched.empty() && fetched.back().s.number >= s.number)
                    continue;
                const std::string name =
                    TemplateName(RepresentationTemplate(period.second, index, "media"), s.number, s.t);
                wanted.push_back({index, {s, period.first, name}});
                command += " -o 'segments/" + name + "' '" + Url(name) + "'";
            }
            if (wanted.empty())
                continue;
            const std::vector<std::string> codes = PlainLines(Shell(command));
            for (size_t i = 0; i < wanted.size() && i < codes.size(); i++)
                if (std::atoi(codes[i].c_str()) == 200)
                    m_segments[wanted[i].first].push_back(wanted[i].second);
        }
    }

    template <class F>
    bool Watch(int timeoutMs, F condition)
    {
        return WaitUntil(timeoutMs, [&] {
            Step();
            return condition();
        });
    }

    // The clip's time (from its first picture, m_clipPictures) of the DASH
    // reader's first picture; -1 until it has one of the clip's pictures.
    int64_t DashStartMs()
    {
        if (m_dashStartMs >= 0 || m_clipPictures.empty())
            return m_dashStartMs;
        for (const SMpdSet& set : MpdSets(m_mpds.empty() ? "" : m_mpds.back())) {
            const std::vector<SFetched>& fetched = m_segments[set.index];
            if (!set.video || fetched.empty())
                continue;
            Shell("cat segments/" + m_headers[{set.index, fetched[0].period}] + " segments/" + fetched[0].file +
                  " > first-video.mp4");
            const std::vector<int> numbers = PictureNumbers(
                FramePackets(PlainLines(
                    Shell("ffmpeg -nostdin -v error -i first-video.mp4 -map 0:v -c copy -f framemd5 - 2>/dev/null"))),
                m_clipPictures);
            if (!numbers.empty() && numbers[0] >= 0)
                m_dashStartMs = numbers[0] * 1000 / kRate;
        }
        return m_dashStartMs;
    }

    // The clip's time up to which the DASH reader has the media of every
    // set (their times run on the video's), -1 before it knows its start.
    int64_t DashReachedMs()
    {
        const int64_t start = DashStartMs();
        if (start < 0)
            return -1;
        const std::vector<SMpdSet> sets = MpdSets(m_mpds.back());
        int64_t origin = -1;
        for (const SMpdSet& set : sets)
            if (set.video && !m_segments[set.index].empty())
                origin = m_segments[set.index].front().s.t;
        int64_t reached = -1;
        for (const SMpdSet& set : sets) {
            const std::vector<SFetched>& fetched = m_segments[set.index];
            if (origin < 0 || fetched.empty())
                return -1;
            const int64_t end = start + fetched.back().s.t + fetched.back().s.d - origin;
            reached = reached < 0 ? end : std::min(reached, end);
        }
        return reached;
    }

    // Waits for the publisher's end, the player's and the recording's; the
    // player's run.
    SRun Finish(pid_t player, const std::string& playerOut, int64_t publishMs)
    {
        EXPECT_TRUE(Watch(static_cast<int>(publishMs) + 120000, [&] { return m_publisherEndMs >= 0; }))
            << "the publisher's end\n"
            << ReadText(m_dir + "/publisher.out");
        EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
        const SRun played = Wait(player, playerOut, 120000);
        EXPECT_TRUE(WaitUntil(60000, [&] {
            const std::vector<SReport> reports = RecordingReports(ReadText(m_dir + "/host.log"), m_fd);
            return !reports.empty() && reports.back().what == "onFileStored" &&
                   Ask({"list-files"}).out == "No files found\r\n";
        })) << "the recording's end\n"
            << ReadText(m_dir + "/host.log");
        return played;
    }

    // Every MPD served lists a segment template for both the video and the
    // audio set in its newest period; each set's segments, read period by
    // period from the period's initialization segment on as a player reads
    // them, decode without a word and hold at least minMs of each track's
    // media (video, audio). The video's pictures in *sizes, the periods'
    // names in *periods. With the clip's pictures (m_clipPictures), minMs
    // counts from the clip's time fromMs, and the reader's own first
    // picture, when later, is its start: a reader that joins late is
    // judged by what it had to get.
    void ExpectDash(const int64_t minMs[2], std::vector<SSizeRun>* sizes = nullptr, std::string* periods = nullptr,
                    int64_t fromMs = 0)
    {
        int64_t lateMs = 0;
        if (!m_clipPictures.empty()) {
            const int64_t startMs = DashStartMs();
            ASSERT_GE(startMs, 0) << "the DASH reader's first picture is none of the clip's";
            lateMs = std::max<int64_t>(0, startMs - fromMs);
            m_figures += "DASH from the clip's " + std::to_string(startMs) + " ms; ";
        }
        ASSERT_FALSE(m_mpds.empty()) << "no MPD was served; " << m_mpdStatus.size() << " requests answered"
                                     << (m_mpdStatus.empty() ? "" : ", the first " + std::to_string(m_mpdStatus[0]));
        for (const std::string& mpd : m_mpds) {
            bool video = false, audio = false;
            const auto listed = Periods(mpd);
            for (const SMpdSet& set : MpdSets(listed.empty() ? mpd : listed.back().second))
                (set.video ? video : audio) = set.templated;
            ASSERT_TRUE(video && audio) << "an MPD without a segment template for "
                                        << (video ? "audio" : audio ? "video" : "either set") << ":\n"
                                        << mpd;
        }
        for (const SMpdSet& set : MpdSets(m_mpds.back())) {
            const std::string name = set.video ? "video" : "audio";
            const std::vector<SFetched>& fetched = m_segments[set.index];
            ASSERT_FALSE(fetched.empty()) << "no " << name << " segment";
            const int64_t held = fetched.back().s.t + fetched.back().s.d - fetched.front().s.t;
            EXPECT_GE(held, minMs[set.video ? 0 : 1] - lateMs)
                << "ms of " << name << " in " << fetched.size() << " segments, " << lateMs << " ms joined late";
            std::string frames;
            for (size_t i = 0; i < fetched.size();) {
                // One period: its initialization segment, then its segments.
                const std::string period = fetched[i].period;
                std::string files = "segments/" + m_headers[{set.index, period}];
                size_t count = 0;
                for (; i < fetched.size() && fetched[i].period == period; i++, count++)
                    files += " segments/" + fetched[i].file;
                const std::string read = name + "-" + period + ".mp4";
                EXPECT_EQ("", Shell("cat " + files + " > " + read + " && ffmpeg -nostdin -v error -i " + read +
                                    " -f null - 2>&1"))
                    << "decoding the " << name << " set's " << count << " segments of period " << period;
                if (set.video)
                    frames += Shell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                    read);
                if (set.video && periods != nullptr)
                    *periods += (periods->empty() ? "" : ",") + period;
            }
            if (set.video && sizes != nullptr)
                *sizes = SizeRuns(frames);
            m_figures += "DASH " + std::to_string(fetched.size()) + " " + name + " segments of " +
                         std::to_string(held) + " ms from " + std::to_string(fetched.front().s.t) + "; ";
        }
    }

    // The recording's stored files, in order; each decodes without a word
    // and holds both tracks.
    std::vector<SReport> ExpectRecording()
    {
        std::vector<SReport> stored;
        for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), m_fd))
            if (r.what == "onFileStored")
                stored.push_back(r);
        std::string durations;
        for (const SReport& f : stored) {
            SCOPED_TRACE(f.path + " " + std::to_string(f.start) + " " + std::to_string(f.duration));
            EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -i " + f.path + " -f null - 2>&1"));
            const std::string kinds = Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + f.path);
            EXPECT_EQ("video\naudio\n", kinds);
            durations += (durations.empty() ? "" : ", ") + std::to_string(f.duration);
        }
        m_figures += "recording " + std::to_string(stored.size()) + " files of " + durations + " ms; ";
        return stored;
    }

    pid_t m_publisher = 0;
    int m_publisherStatus = -1;
    int64_t m_publisherEndMs = -1;  // while it runs
    std::string m_fd;
    pid_t m_firstPoll = 0;  // the DASH reader's first request, until answered
    std::vector<int> m_mpdStatus;
    std::vector<std::string> m_mpds;  // those served
    int64_t m_lastPollMs = 0;
    struct SFetched {
        SMpdSegment s;
        std::string period;  // its period's id
        std::string file;
    };
    std::map<int, std::vector<SFetched>> m_segments;       // fetched, by stream index, in order
    std::map<std::pair<int, std::string>, std::string> m_headers;  // fetched, by stream index and period id
    std::string m_figures;
    std::map<std::string, int> m_clipPictures;  // the first clip's pictures by their packets' hashes
    int64_t m_dashStartMs = -1;                 // DashStartMs, once known
};

// ---------------------------------------------------------------- late tracks

constexpr int kLateClipSeconds = 30;
// Files of 10 s: a recording whose command comes late still splits.
constexpr int64_t kLateSplitMs = 10000;
// The publisher holds at this time of the clip until the DASH reader has
// the media before it, so that what the reader gets does not depend on how
// fast it reads: both tracks to the end, but for the segment in progress.
constexpr int64_t kLateHoldMs = kLateClipSeconds * 1000 - 2500;
constexpr int64_t kLateDashEndMs = kLateHoldMs - 1500;
static_assert(kLateDashEndMs <= kLateClipSeconds * 1000 - kMissedMs, "the DASH reader is held to what it must get");

struct SLateRow {
    const char* name;
    const char* late;  // the track that starts late
    int64_t afterMs;   // that long after the other
};

void PrintTo(const SLateRow& row, std::ostream* out)
{
    *out << row.name;
}

const SLateRow kLateRows[] = {
    {"VideoStarts2sAfterAudio", "video", 2000},
    {"VideoStarts5sAfterAudio", "video", 5000},
    {"AudioStarts5sAfterVideo", "audio", 5000},
};

class PublisherDescriptionTest : public CDescriptionWatch, public ::testing::WithParamInterface<SLateRow> {};

// The RTMP player is served from the source's prebuffer, which holds the
// whole stream: however late it joins, it gets the stream from its first
// picture, as one that joined at once.
const char* const kWholeStreamPrebuffer = "minBufferingLengthMs: 60000 RTMP SOURCE_OUTPUT\n";

// The video packets of a framemd5 listing whose streams are named by its
// "#media_type" lines, as stream 0; the first audio packet's time in
// *firstAudio, the first video packet's in *firstVideo (-1: none).
std::vector<SPacket> VideoPackets(const std::string& listing, int64_t* firstVideo, int64_t* firstAudio)
{
    std::map<int, std::string> kinds;
    const std::regex kind("#media_type (\\d+): (\\w+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), kind); it != std::sregex_iterator(); ++it)
        kinds[std::stoi((*it)[1].str())] = (*it)[2].str();
    std::vector<SPacket> video;
    *firstVideo = *firstAudio = -1;
    for (SPacket p : FramePackets(PlainLines(listing))) {
        if (kinds[p.stream] == "audio" && *firstAudio < 0)
            *firstAudio = p.dts;
        if (kinds[p.stream] != "video")
            continue;
        if (*firstVideo < 0)
            *firstVideo = p.dts;
        p.stream = 0;
        video.push_back(p);
    }
    return video;
}

// The publisher's onMetaData declares both tracks; one track's sequence
// header and frames come seconds after the other's, the other's held
// meanwhile (none dropped: the error log has no line of a frame skipped).
// The RTMP player gets both tracks from the late one's start to the end,
// the video from the first picture published (for late audio the clip's
// first: the held pictures); the DASH reader from the late one's start, or
// from its own first picture, to the end; every file of the recording holds
// both tracks.
TEST_P(PublisherDescriptionTest, ALateTrackReachesEveryOutput)
{
    const SLateRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kLateClipSeconds, kClipStartMs));
    ASSERT_EQ("", Shell("ffmpeg -nostdin -v error -i first.flv -map 0:v -c copy -f framemd5 clip.md5 2>&1"));
    m_clipPictures = Pictures(ReadText(m_dir + "/clip.md5"));
    ASSERT_EQ(static_cast<size_t>(kLateClipSeconds * kRate), m_clipPictures.size()) << "distinct pictures in the clip";
    ASSERT_NO_FATAL_FAILURE(Publish("--start " + std::string(row.late) + " " +
                                        std::to_string(kClipStartMs + row.afterMs) + " --hold-after " +
                                        std::to_string(kClipStartMs + kLateHoldMs) + " dash-caught-up",
                                    kLateSplitMs, kWholeStreamPrebuffer));
    const pid_t player = SpawnShell("ffmpeg -hide_banner -nostdin -v error -i " + RtmpUrl() +
                                        " -map 0 -c copy -f framemd5 pipe:1 2>player.err",
                                    "player.out");
    EXPECT_TRUE(Watch(kLateClipSeconds * 1000 + 120000, [&] { return DashReachedMs() >= kLateDashEndMs; }))
        << "the DASH reader's media up to the clip's " << kLateDashEndMs << " ms; it has it to "
        << DashReachedMs() << "\n"
        << ReadText(m_dir + "/publisher.out");
    ASSERT_TRUE(std::ofstream(m_dir + "/dash-caught-up").good()) << "the publisher's gate";
    const SRun played = Finish(player, "player.out", kLateClipSeconds * 1000);
    StopDaemon();
    // Both tracks from the late one's start on (the stream is described
    // then), to the end.
    const int64_t bothMs = kLateClipSeconds * 1000 - row.afterMs - kMissedMs;
    const int64_t minMs[2] = {bothMs, bothMs};
    {
        SCOPED_TRACE("the error log");
        const std::string errors = ReadText(m_dir + "/logs/error.log");
        const size_t skipped = CountLines(errors, "line 5868 ");
        EXPECT_EQ(0u, skipped) << "frames skipped for want of memory\n" << errors.substr(0, 2000);
        EXPECT_EQ(0u, CountLines(errors, "never came")) << errors.substr(0, 2000);
        m_figures += std::to_string(skipped) + " frames skipped; ";
    }
    {
        SCOPED_TRACE("ffmpeg playing RTMP");
        EXPECT_EQ("", Complaints(ReadText(m_dir + "/player.err")));
        std::map<int, std::string> kinds;
        const std::regex kind("#media_type (\\d+): (\\w+)");
        for (auto it = std::sregex_iterator(played.out.begin(), played.out.end(), kind); it != std::sregex_iterator();
             ++it)
            kinds[std::stoi((*it)[1].str())] = (*it)[2].str();
        std::map<std::string, int64_t> packets;
        for (const SPacket& p : FramePackets(PlainLines(played.out)))
            packets[kinds[p.stream]]++;
        EXPECT_GE(packets["video"], minMs[0] * kRate / 1000) << "video packets";
        EXPECT_GE(packets["audio"], minMs[1] * kSampleRate / 1024 / 1000) << "audio packets";
        int64_t firstVideo = -1, firstAudio = -1;
        const std::vector<int> numbers =
            PictureNumbers(VideoPackets(played.out, &firstVideo, &firstAudio), m_clipPictures);
        ASSERT_FALSE(numbers.empty()) << "the player got no picture";
        const int firstPublished = std::string(row.late) == "video" ? static_cast<int>(row.afterMs * kRate / 1000) : 0;
        EXPECT_EQ(firstPublished, numbers.front()) << "the clip's picture the player starts with";
        m_figures += "player " + std::to_string(packets["video"]) + " video, " + std::to_string(packets["audio"]) +
                     " audio packets, from the clip's picture " + std::to_string(numbers.front()) + ", audio " +
                     std::to_string(firstAudio - firstVideo) + " ms after it; ";
    }
    {
        SCOPED_TRACE("the DASH reader");
        ExpectDash(minMs, nullptr, nullptr, row.afterMs);
    }
    {
        SCOPED_TRACE("the recording");
        const std::vector<SReport> stored = ExpectRecording();
        EXPECT_GE(stored.size(), 2u) << "files stored";
    }
    ExpectCleanReport();
    std::cout << row.name << ": " << m_figures << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Rows, PublisherDescriptionTest, ::testing::ValuesIn(kLateRows),
                         [](const ::testing::TestParamInfo<SLateRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- set-up faults

using PublisherSetUpTest = CDescriptionWatch;

constexpr int kWaitSmallSeconds = 4;   // 640x360, then a new header
constexpr int kWaitLargeSeconds = 16;  // and 1280x720
constexpr int64_t kWaitAudioMs = 8000;  // the declared audio from then on

// 4 s at 640x360, then a new AVC sequence header and 1280x720, the audio
// that onMetaData declares from 8 s: the video held while the audio is
// awaited changes its configuration. An ffprobe RTMP player decodes every
// picture it gets at the size of its own pictures (640x360 ones, if it
// still meets them, then 1280x720 ones to the end) without a decoder
// error; no frame is skipped.
TEST_F(PublisherSetUpTest, ANewHeaderWhileATrackIsAwaited)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kWaitSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kWaitLargeSeconds, 0));
    ASSERT_NO_FATAL_FAILURE(
        StartPublisher("--then then.flv --start audio " + std::to_string(kClipStartMs + kWaitAudioMs)));
    const pid_t player = SpawnShell("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                        RtmpUrl() + " 2>player.err",
                                    "player.out");
    EXPECT_TRUE(Watch((kWaitSmallSeconds + kWaitLargeSeconds) * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    const SRun played = Wait(player, "player.out", 120000);
    StopDaemon();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(0u, CountLines(errors, "line 5868 ")) << errors.substr(0, 2000);
    EXPECT_EQ("", Complaints(ReadText(m_dir + "/player.err")));
    const std::vector<SSizeRun> runs = SizeRuns(played.out);
    ASSERT_FALSE(runs.empty()) << "the player decoded no picture";
    ASSERT_LE(runs.size(), 2u) << SizeRunsText(runs);
    if (runs.size() == 2) {
        EXPECT_EQ("640x360", runs[0].size) << SizeRunsText(runs);
    }
    EXPECT_EQ("1280x720", runs.back().size) << SizeRunsText(runs);
    // The large pictures from the audio's start on, less the end.
    EXPECT_GE(runs.back().pictures,
              static_cast<size_t>(((kWaitSmallSeconds + kWaitLargeSeconds) * 1000 - kWaitAudioMs - kMissedMs) * kRate /
                                  1000))
        << SizeRunsText(runs);
    ExpectCleanReport();
    std::cout << "RTMP " << SizeRunsText(runs) << std::endl;
}

constexpr int kFrozenSeconds = 20;

// The audio that onMetaData declares never comes, and every picture is
// stamped with one time: the media's time never reaches the bound of the
// wait, the clock does. The stream is described while the publisher
// publishes (the host has its onPublish line before the publisher's last
// tag), the error log says the audio was given up, and a player gets the
// pictures.
TEST_F(PublisherSetUpTest, ADeclaredTrackThatNeverComesWhileTheTimesStandStill)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kFrozenSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(StartPublisher("--start audio " + std::to_string((kFrozenSeconds + 10) * 1000) +
                                           " --freeze video 0"));
    EXPECT_EQ(std::string::npos, ReadText(m_dir + "/publisher.out").find(" sent ")) << "the publisher ended first";
    const pid_t player =
        SpawnShell("exec ffmpeg -hide_banner -nostdin -v warning -probesize 32768 -analyzeduration 500000 -i " +
                       RtmpUrl() + " -map 0:v -c copy -f framemd5 -flush_packets 1 pipe:1 2>player.err",
                   "player.out");
    EXPECT_TRUE(Watch(kFrozenSeconds * 1000 + 120000, [&] { return m_publisherEndMs >= 0; }))
        << "the publisher's end\n"
        << ReadText(m_dir + "/publisher.out");
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    const SRun played = Wait(player, "player.out", 120000);
    StopDaemon();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    EXPECT_EQ(1u, CountLines(errors, "line 5795 : Declared audio from connection peer never came within 10000 ms of "
                                     "video, going on without it"))
        << errors.substr(0, 2000);
    EXPECT_EQ(0u, CountLines(errors, "line 5868 ")) << errors.substr(0, 2000);
    const size_t pictures = FramePackets(PlainLines(played.out)).size();
    EXPECT_GT(pictures, 0u) << ReadText(m_dir + "/player.err").substr(0, 2000);
    ExpectCleanReport();
    std::cout << "the player: " << pictures << " pictures" << std::endl;
}

}  // namespace

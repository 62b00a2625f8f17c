#pragma once
// A publication followed by a DASH reader and a recording, for the daemon
// tests of a publisher's stream description that does not come all at once
// (a track that starts late, a picture size that changes): the FLV
// publisher of tests/scripts sends ffmpeg-made clips paced in real time, a
// DASH reader polls the live MPD from the start and fetches every period's
// initialization segment and the segments its timelines list, and the
// recording's files are found in the host's lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DaemonFixture.h"
#include "LiveWatch.h"
#include "MpdTimeline.h"

namespace daemon_test {

constexpr int kRate = 25;             // pictures a second, a key frame a second
constexpr int kSampleRate = 48000;    // AAC frames of 1024 samples
constexpr int64_t kClipStartMs = 1000;  // the first clip's media begins at this time of its file
// How much of a track's published media an output may miss: what precedes
// the first key frame it starts at and the end the publisher's leaving cuts.
constexpr int64_t kMissedMs = 4000;

// The periods of a live MPD, oldest first: its id and its text.
inline std::vector<std::pair<std::string, std::string>> Periods(const std::string& mpd)
{
    std::vector<std::pair<std::string, std::string>> periods;
    for (size_t at = mpd.find("<Period id=\""); at != std::string::npos; at = mpd.find("<Period id=\"", at + 1)) {
        const size_t end = mpd.find("</Period>", at);
        periods.push_back({MpdAttribute(mpd, "<Period id=\"", at),
                           mpd.substr(at, end == std::string::npos ? std::string::npos : end - at)});
    }
    return periods;
}

// The template attribute of representation R<index> in a period's text.
inline std::string RepresentationTemplate(const std::string& period, int index, const std::string& attribute)
{
    const size_t rep = period.find("<Representation id=\"R" + std::to_string(index) + "\"");
    return rep == std::string::npos ? "" : MpdAttribute(period, attribute + "=\"", rep);
}

// The width and height of the first AVC sample entry of an MP4 file, "" when
// it has none.
inline std::string SampleEntrySize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t stsd = file.find("stsd");
    const size_t entry = stsd == std::string::npos ? std::string::npos : file.find("avc1", stsd);
    // The entry's width and height follow its type by 28 bytes.
    if (entry == std::string::npos || entry + 32 > file.size())
        return "";
    const auto u16 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<uint8_t>(file[at])) << 8 | static_cast<uint8_t>(file[at + 1]);
    };
    return std::to_string(u16(entry + 28)) + "x" + std::to_string(u16(entry + 30));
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
    // every gop pictures (a second by default), its media from offsetMs of
    // the file on.
    void MakeClip(const std::string& name, const std::string& size, int seconds, int64_t offsetMs, int gop = kRate)
    {
        ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                            ":rate=" + std::to_string(kRate) + " -f lavfi -i sine=sample_rate=" +
                            std::to_string(kSampleRate) + " -t " + std::to_string(seconds) +
                            " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g " +
                            std::to_string(gop) + " -c:a aac -output_ts_offset " +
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
        m_firstPoll = SpawnShell("exec curl -s -m 400 -o first-mpd.xml -w '%{http_code}' '" + Url("s.mpd") + "'",
                                 "first-mpd.status");
        EXPECT_EQ("Started recording from fd " + m_fd + "\r\n",
                  Run({"record-mp4", m_fd, std::to_string(splitMs)}).out);
    }

    // The HTTP status of a GET of the stream's path, its body in file (in
    // the test directory). The reader asks in this process, not through a
    // client it starts for each request: on a busy machine starting a
    // process a request would leave it behind the live window.
    int Fetch(const std::string& path, const std::string& file)
    {
        std::string body;
        const int status = HttpGet(m_httpPort, "/live/cam/" + path, &body);
        std::ofstream(m_dir + "/" + file, std::ios::binary) << body;
        return status;
    }

    // Once a step of every wait: the publisher's end is noted when it comes,
    // and while it publishes the DASH reader reads the MPD once a second and
    // fetches each set's initialization segment (once) and the media
    // segments its timeline lists.
    // Notes the publisher's end when it has come; whether it has.
    bool PublisherEnded()
    {
        if (m_publisherEndMs < 0 && Ended(m_publisher, 0, &m_publisherStatus))
            m_publisherEndMs = NowMs();
        return m_publisherEndMs >= 0;
    }

    void Step()
    {
        PublisherEnded();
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
                    // An MPD read just before the publisher's end lists
                    // headers that its end leaves unserved (503).
                    const int status = Fetch(name, "segments/" + name);
                    if (!(status == 503 && PublisherEnded())) {
                        EXPECT_EQ(200, status) << name;
                    }
                }
            }
            for (const SMpdSegment& s : MpdTimeline(period.second)) {
                const int index = std::atoi(s.representation.c_str() + 1);
                std::vector<SFetched>& fetched = m_segments[index];
                if (!fetched.empty() && fetched.back().s.number >= s.number)
                    continue;
                const std::string name =
                    TemplateName(RepresentationTemplate(period.second, index, "media"), s.number, s.t);
                if (Fetch(name, "segments/" + name) == 200)
                    fetched.push_back({s, period.first, name});
            }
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

    // The media the DASH reader has of the video set, in ms (-1 before it
    // has any).
    int64_t DashVideoMs()
    {
        for (const SMpdSet& set : MpdSets(m_mpds.empty() ? "" : m_mpds.back())) {
            const std::vector<SFetched>& fetched = m_segments[set.index];
            if (set.video && !fetched.empty())
                return fetched.back().s.t + fetched.back().s.d - fetched.front().s.t;
        }
        return -1;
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

    // Waits for the publisher's end, the player's (when there is one) and
    // the recording's; the player's run.
    SRun Finish(pid_t player, const std::string& playerOut, int64_t publishMs)
    {
        EXPECT_TRUE(Watch(static_cast<int>(publishMs) + 120000, [&] { return m_publisherEndMs >= 0; }))
            << "the publisher's end\n"
            << ReadText(m_dir + "/publisher.out");
        EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
        const SRun played = player > 0 ? Wait(player, playerOut, 120000) : SRun();
        EXPECT_TRUE(WaitUntil(60000, [&] { return RecordingEnded(m_fd); })) << "the recording's end\n"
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

    // The size of the pictures an MP4 file (or an initialization segment and
    // its media segments) decodes to, "" unless its video decodes without a
    // word to pictures of one size; what went wrong in *why.
    std::string DecodedSize(const std::string& path, std::string* why)
    {
        const std::vector<SSizeRun> runs = SizeRuns(Shell(
            "ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " + path + " 2>decode.err"));
        const std::string errors = ReadText(m_dir + "/decode.err");
        if (!errors.empty() || runs.size() != 1) {
            *why = " " + errors.substr(0, 300) + " pictures " + SizeRunsText(runs);
            return "";
        }
        return runs[0].size;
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

}  // namespace daemon_test

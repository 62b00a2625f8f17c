// A stream's pictures cross two hops of a relay over rtspt://, up to the
// last: a 300-picture clip is published to live/cam (H.264 by the FLV
// publisher of tests/scripts over RTMP; H.265, which RTMP does not carry
// here, by the daemon's own push-file of an MP4 over rtspt://); the stand-in
// host pushes live/cam into the daemon itself as live/b and live/b as
// live/c (one daemon runs per test: it is every end of the relay, as its
// RTSP receiver is the one under test). A receiver holds the newest picture
// until it knows the picture is whole (the next time stamp, audio or the
// marker bit); the end of each push releases it, and each push passes on
// what its source delivered as it closed. A pushed file stays connected at
// its end, so the test closes it once the daemon has read it all (its
// "EOF" line in the debug log).
// Every source keeps the whole stream in its prebuffer, so that each hop
// starts with its source. A recording takes nothing of its source's
// prebuffer: it begins at the first key frame that comes after it is linked
// (the host's onFileCreated line), or at the first that live/c gets when
// that is later (each hop may miss the clip's first seconds). The FLV
// publisher holds after the first 2.5 s until the recording of live/c is
// linked, so that recording begins by the key frame of 3 s. A pushed file
// cannot be held: it goes out paced by the file's times from its start, so
// its recording begins by the first key frame after the file's time at the
// link (counted on the test's clock from the push's request), and may hold
// nothing when it is linked after the clip's last key frame went out.
// The recording holds the clip's pictures in turn from a key frame up to
// the clip's last picture.
// Pictures are told apart by their decoded pixels (ffmpeg's test pictures
// all differ), whatever the hops did to the packets around them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

constexpr int kSeconds = 12;
constexpr int kPictures = kSeconds * kRate;
// The FLV publisher sends the clip's first kHoldMs (pictures 0 to 62), then
// waits for the recording of live/c to be linked.
constexpr int64_t kHoldMs = 2500;
// How far ahead of the file's times a pushed file may go out.
constexpr int64_t kPushLeadMs = 1000;
// The clip's first key frame (one every kRate pictures) at or after the
// clip's time ms, kPictures when there is none.
int KeyFrameFrom(int64_t ms)
{
    const int64_t picture = (ms * kRate + 999) / 1000;
    return static_cast<int>(std::min<int64_t>(kPictures, (picture + kRate - 1) / kRate * kRate));
}

struct SCodecRow {
    const char* name;
    // ffmpeg's video options for the clip.
    const char* video;
    // An MP4 file pushed by the daemon (push-file); else an FLV file
    // published over RTMP.
    bool pushed;
    // The audio's length: it may end before the video, whose pictures
    // after the audio's end wait for it at the sources' interleavers and
    // go out as the sources close.
    int audioSeconds;
    // The clip's start that live/c may miss: each hop begins at a key frame
    // (one a second) and may lose its first (its receiver takes no media
    // before the sender's reports have come through; an H.265 receiver
    // drops its first ten pictures).
    int64_t startMissedMs;
    // More options of the FLV publisher.
    const char* publisherOptions;
};

const char* const kH264 = "-c:v libx264 -preset ultrafast -tune zerolatency -g 25";
// H.265 in pictures of two slices: each receiver holds a picture's slices
// until the next time stamp shows the picture whole.
const SCodecRow kCodecRows[] = {
    {"H264", kH264, false, kSeconds, 3000, ""},
    {"H265", "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params keyint=25:min-keyint=25:slices=2:log-level=error",
     true, kSeconds, 4000, ""},
    {"H264AudioEndsFirst", kH264, false, kSeconds - 1, 3000, ""},
    // The last 4 s come at once at the end, as after a stalled link, and the
    // publisher leaves at once: its source has them to read after the
    // hang-up, as one that lags behind its publisher on a busy machine.
    {"H264LastSecondsAtOnce", kH264, false, kSeconds, 3000, "--stall 8000 12000"},
};

class RelayLastPictureTest : public CDescriptionWatch, public ::testing::WithParamInterface<SCodecRow> {
protected:
    // The clip's pictures (numbered from 0) of a file's video, by their
    // decoded pixels: the hash of each picture, in order.
    std::vector<int> DecodedNumbers(const std::string& path, std::string* errors)
    {
        const std::string listing =
            Shell("ffmpeg -nostdin -v error -i " + path + " -map 0:v -f framemd5 - 2>decode.err");
        *errors = ReadText(m_dir + "/decode.err");
        return PictureNumbers(FramePackets(PlainLines(listing)), m_clipPictures);
    }
};

TEST_P(RelayLastPictureTest, TheLastPictureCrossesTwoHops)
{
    const SCodecRow& row = GetParam();
    const std::string port = std::to_string(m_streamPort);
    setenv("TAVO_HOST_PUSH",
           ("live/cam=rtspt://127.0.0.1:" + port + "/live/b live/b=rtspt://127.0.0.1:" + port + "/live/c").c_str(), 1);
    const std::string config =
        "minBufferingLengthMs: 60000 SOURCE_OUTPUT\ndebugLog: " + m_dir + "/logs/debug.log\n";
    const std::string clip = row.pushed ? "VOD/cam.mp4" : "first.flv";
    ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -t " + std::to_string(kSeconds) +
                        " -i testsrc2=size=320x240:rate=" + std::to_string(kRate) + " -f lavfi -t " +
                        std::to_string(row.audioSeconds) + " -i sine=sample_rate=" + std::to_string(kSampleRate) +
                        " " + row.video + " -pix_fmt yuv420p -c:a aac -f " + (row.pushed ? "mp4 " : "flv ") + clip +
                        " 2>&1"));
    std::string fileFd;
    // The test's clock as the file's push is asked for.
    int64_t pushMs = 0;
    if (row.pushed) {
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
        WriteConfig("sourceInactiveTimeoutMs: 360000\ninactiveTimeoutMs: 360000\n" + config);
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        pushMs = NowMs();
        const SRun pushed = Run({"push-file", "rtspt://127.0.0.1:" + port + "/live/cam.mp4"});
        ASSERT_NE(std::string::npos, pushed.out.find("Starting live stream from file")) << pushed.out;
        std::smatch m;
        ASSERT_TRUE(WaitUntil(60000, [&] {
            const std::string hostLog = ReadText(m_dir + "/host.log");
            if (!std::regex_search(hostLog, m, std::regex("onFileOpened fd:(\\d+) path:\\S*/cam\\.mp4\n")))
                return false;
            fileFd = m[1].str();
            return true;
        })) << "the file's onFileOpened line in host.log\n"
            << ReadText(m_dir + "/host.log");
    } else {
        ASSERT_NO_FATAL_FAILURE(StartPublisher(
            std::string(row.publisherOptions) + " --hold-after " + std::to_string(kHoldMs) + " gate", config));
    }
    m_clipPictures =
        Pictures(Shell("ffmpeg -nostdin -v error -i " + clip + " -map 0:v -f framemd5 - 2>/dev/null"));
    ASSERT_EQ(static_cast<size_t>(kPictures), m_clipPictures.size()) << "the clip's pictures all differ";

    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"), "c");
        return !fd.empty();
    })) << "live/c published (its onPublish line in host.log)\n"
        << ReadText(m_dir + "/host.log");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "60000"}).out);
    ASSERT_TRUE(WaitUntil(120000, [&] {
        for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
            if (r.what == "onFileCreated")
                return true;
        return false;
    })) << "the recording linked to live/c (its onFileCreated line in host.log)\n"
        << ReadText(m_dir + "/host.log");
    // The latest key frame the recording may begin with: every picture that
    // live/c gets after the link reaches it.
    const int64_t linkedMs = row.pushed ? NowMs() - pushMs + kPushLeadMs : kHoldMs;
    const int latestStart = std::max(KeyFrameFrom(linkedMs + 1), KeyFrameFrom(row.startMissedMs));
    if (!row.pushed) {
        ASSERT_EQ("", Shell("touch gate"));
    }

    if (row.pushed) {
        // The file's end stays connected: the push ends when the file is
        // closed.
        ASSERT_TRUE(FileHas("logs/debug.log", "EOF for fd:" + fileFd, kSeconds * 1000 + 120000))
            << "the file's end in the debug log";
        EXPECT_EQ("Closing file for client with fd " + fileFd + "\r\n", Run({"file-close", fileFd}).out);
    } else {
        EXPECT_TRUE(Ended(m_publisher, kSeconds * 1000 + 120000, &m_publisherStatus)) << "the publisher's end";
        EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    }
    EXPECT_TRUE(WaitUntil(120000, [&] { return RecordingEnded(fd); })) << "the recording's end\n"
                                                                       << ReadText(m_dir + "/host.log");
    StopDaemon();

    std::vector<SReport> stored;
    for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
        if (r.what == "onFileStored")
            stored.push_back(r);
    ASSERT_EQ(1u, stored.size()) << ReadText(m_dir + "/host.log");
    std::string errors;
    const std::vector<int> numbers = DecodedNumbers(stored[0].path, &errors);
    m_figures += std::string(row.name) + ": linked to begin by the clip's picture " + std::to_string(latestStart) + "; ";
    // Linked after the clip's last key frame went out, a recording of a
    // pushed file may hold nothing.
    if (latestStart < kPictures || !numbers.empty()) {
        EXPECT_EQ("", errors) << "decoding the recording";
        ASSERT_FALSE(numbers.empty()) << "no picture recorded";
        std::string where;
        EXPECT_TRUE(InTurn(numbers, &where)) << where;
        m_figures += std::to_string(numbers.size()) + " pictures recorded at live/c, the clip's " +
                     std::to_string(numbers.front()) + " to " + std::to_string(numbers.back()) + "; ";
        EXPECT_EQ(0, numbers.front() % kRate) << "the recording begins at a key frame of the clip";
        EXPECT_LE(numbers.front(), latestStart) << "the recording begins by the first key frame sent after its link";
        EXPECT_EQ(kPictures - 1, numbers.back()) << "the clip's last picture is the recording's last";
    }
    EXPECT_EQ("", ReadText(m_dir + "/logs/error.log"));
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RelayLastPictureTest, ::testing::ValuesIn(kCodecRows),
                         [](const ::testing::TestParamInfo<SCodecRow>& info) { return std::string(info.param.name); });

}  // namespace

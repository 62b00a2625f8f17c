// A file whose picture size changes, pushed into the daemon itself with
// push-file over rtspt:// (one daemon runs per test: it is both ends of the
// push, as its RTSP receiver is the one under test) and recorded at the
// receiving end. The file is an 'avc1' MP4 whose samples carry their own SPS
// and PPS: 12 s at 640x360, then 4 s at 1280x720 (two x264 encodes joined
// by ffmpeg's concat demuxer). The pushing side leads the key frame of the
// change with the file's first sets, and the sample's own new sets follow an
// SEI: the receiver still takes the change at that key frame. The recording
// splits there: its first file is described and decodes at 640x360 to the
// file's pictures up to the change, its second at 1280x720 from the change
// on, both without a decoder error line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

constexpr int kSmallSeconds = 12;  // 640x360
constexpr int kLargeSeconds = 4;   // then 1280x720
constexpr int kGop = 2 * kRate;    // a key frame every 2 s
constexpr int kChangePicture = kSmallSeconds * kRate;
constexpr int kPictures = (kSmallSeconds + kLargeSeconds) * kRate;
// Longer than the file: a file of the recording ends at the change only.
constexpr int64_t kSplitMs = 60000;

// The decoded pictures of a file, each by the hash of its pixels at its own
// size (no scaling to the first picture's size).
std::string DecodedListing(const std::string& path)
{
    return "ffmpeg -nostdin -v error -i " + path + " -map 0:v -autoscale 0 -f framemd5 - 2>/dev/null";
}

class PushFileChangeTest : public CDaemonFixture {
protected:
    PushFileChangeTest() : CDaemonFixture("tavo_pushchange") {}

    void TearDown() override
    {
        if (HasFailure() && !m_dir.empty())
            std::cerr << "host.log:\n" << ReadText(m_dir + "/host.log").substr(0, 20000) << "\n";
        if (!m_figures.empty())
            std::cout << m_figures << std::endl;
        CDaemonFixture::TearDown();
    }

    // One part of the file's video: ffmpeg's test pictures at size, each
    // key frame led by its SPS and PPS.
    void MakePart(const std::string& name, const std::string& size, int seconds)
    {
        ASSERT_EQ("", Shell("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=" +
                            std::to_string(kRate) + " -t " + std::to_string(seconds) +
                            " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g " + std::to_string(kGop) +
                            " -x264-params repeat-headers=1 " + name + " 2>&1"));
    }

    std::string m_figures;
};

TEST_F(PushFileChangeTest, RecordingAtTheReceiverSplitsAtTheChange)
{
    ASSERT_EQ("", Shell("mkdir -p VOD"));
    ASSERT_NO_FATAL_FAILURE(MakePart("small.mp4", "640x360", kSmallSeconds));
    ASSERT_NO_FATAL_FAILURE(MakePart("large.mp4", "1280x720", kLargeSeconds));
    // The parts' video joined as it is, and a tone throughout.
    ASSERT_EQ("", Shell("printf 'file small.mp4\\nfile large.mp4\\n' > parts.txt && ffmpeg -hide_banner -nostdin -v "
                        "error -f concat -i parts.txt -f lavfi -i sine=sample_rate=48000 -t " +
                        std::to_string(kSmallSeconds + kLargeSeconds) +
                        " -map 0:v -map 1:a -c:v copy -c:a aac VOD/change.mp4 2>&1"));
    ASSERT_EQ("avc1,640,360\n", Shell("ffprobe -v error -select_streams v -show_entries "
                                      "stream=codec_tag_string,width,height -of csv=p=0 VOD/change.mp4"));
    const std::map<std::string, int> pictures = Pictures(Shell(DecodedListing("VOD/change.mp4")));
    ASSERT_EQ(static_cast<size_t>(kPictures), pictures.size());

    setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    // The push goes close to the file's own rate, so that the recording,
    // begun once the pushed stream is published, has seconds of the first
    // size; the push stays connected after the file's end until the test
    // ends it (its "EOF for fd:" line in the debug log).
    WriteConfig("inactiveTimeoutMs: 600000\nsourceInactiveTimeoutMs: 600000\nvodBurstLowMs: 200\n"
                "vodBurstHighMs: 400\ndebugLog: " + m_dir + "/logs/debug.log\n");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    const std::string port = std::to_string(m_streamPort);
    const SRun pushed = Run({"push-file", "rtspt://127.0.0.1:" + port + "/live/change.mp4"});
    ASSERT_EQ("Starting live stream from file " + m_dir + "/VOD/change.mp4\r\n", pushed.out);
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"), "change");
        return !fd.empty();
    })) << "live/change published (its onPublish line in host.log)";
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, std::to_string(kSplitMs)}).out);

    // The file's end: then the push is ended, and with it the pushed stream
    // and its recording.
    std::smatch eof;
    ASSERT_TRUE(WaitUntil(kSmallSeconds * 1000 + 180000, [&] {
        const std::string debug = ReadText(m_dir + "/logs/debug.log");
        return std::regex_search(debug, eof, std::regex("EOF for fd:(\\d+)"));
    })) << "the push's end of file (its EOF line in the debug log)";
    const std::string push = eof[1].str();
    EXPECT_EQ("Disconnecting client with fd " + push + "\r\n", Run({"kick-fd", push}).out);
    ASSERT_TRUE(WaitUntil(120000, [&] { return RecordingEnded(fd); })) << "the recording's end";
    StopDaemon();

    std::vector<SReport> stored;
    for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
        if (r.what == "onFileStored")
            stored.push_back(r);
    ASSERT_EQ(2u, stored.size()) << "one file per size";
    // Each file's pictures: its own size in its description and in every
    // decoded picture, the file's pictures in turn, the first file's up to
    // the change, the second's from it; each file's reported duration, its
    // pictures' (within a picture).
    int next = -1;
    for (size_t i = 0; i < stored.size(); i++) {
        SCOPED_TRACE(stored[i].path);
        const std::string size = i == 0 ? "640x360" : "1280x720";
        const std::string errors = Shell("ffmpeg -nostdin -v error -i " + stored[i].path + " -f null - 2>&1");
        const std::vector<SSizeRun> runs = SizeRuns(Shell(FrameSizes(stored[i].path)));
        const std::vector<int> numbers =
            PictureNumbers(FramePackets(PlainLines(Shell(DecodedListing(stored[i].path)))), pictures);
        const std::string first = numbers.empty() ? "none" : std::to_string(numbers.front());
        const std::string last = numbers.empty() ? "none" : std::to_string(numbers.back());
        m_figures += "file " + std::to_string(i + 1) + " described " + SampleEntrySize(stored[i].path) + ": " +
                     SizeRunsText(runs) + ", pictures " + first + " to " + last + ", " +
                     std::to_string(stored[i].duration) + " ms, " + std::to_string(PlainLines(errors).size()) +
                     " error lines; ";
        EXPECT_EQ(size, SampleEntrySize(stored[i].path));
        EXPECT_EQ(size + " " + std::to_string(numbers.size()), SizeRunsText(runs));
        EXPECT_EQ("", errors.substr(0, 2000));
        ASSERT_FALSE(numbers.empty());
        std::vector<int> inTurn;
        for (int n = i == 0 ? numbers.front() : next; inTurn.size() < numbers.size(); n++)
            inTurn.push_back(n);
        EXPECT_EQ(inTurn, numbers) << "the file's pictures in turn"
                                   << (i == 0 ? "" : ", from the first file's next");
        if (i == 0)
            EXPECT_EQ(kChangePicture - 1, numbers.back()) << "the first file's last picture: the one before the change";
        else
            EXPECT_EQ(kPictures - 1, numbers.back()) << "the second file's last picture: the file's last";
        const long long pictureMs = 1000 / kRate;
        EXPECT_NEAR(static_cast<long long>(numbers.size()) * pictureMs, stored[i].duration, pictureMs);
        next = numbers.back() + 1;
    }
    // Neither end of the push has a line on it.
    EXPECT_EQ("", ReadText(m_dir + "/logs/error.log"));
    ExpectCleanReport();
}

}  // namespace

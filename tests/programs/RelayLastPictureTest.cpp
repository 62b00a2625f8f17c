// A stream's last picture crosses two hops of a relay over rtspt://: the
// FLV publisher of tests/scripts publishes a 300-picture clip to live/cam;
// the stand-in host pushes live/cam into the daemon itself as live/b and
// live/b as live/c (one daemon runs per test: it is every end of the relay,
// as its RTSP receiver is the one under test). A receiver holds the newest
// picture until it knows the picture is whole (the next time stamp, audio or
// the marker bit); the end of each push releases it. When the publisher has
// left, the recording of live/c holds the clip's pictures in turn up to its
// last.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

constexpr int kSeconds = 12;
constexpr int kPictures = kSeconds * kRate;
// The recording of live/c begins at a key frame (one a second) once the
// hops are up: it may miss the first seconds.
constexpr int kMissedAtStart = 3 * kRate;

using RelayLastPictureTest = CDescriptionWatch;

TEST_F(RelayLastPictureTest, TheLastPictureCrossesTwoHops)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "320x240", kSeconds, 0));
    const std::map<std::string, int> pictures =
        Pictures(Shell("ffmpeg -nostdin -v error -i first.flv -map 0:v -c copy -f framemd5 - 2>/dev/null"));
    ASSERT_EQ(static_cast<size_t>(kPictures), pictures.size());
    const std::string port = std::to_string(m_streamPort);
    setenv("TAVO_HOST_PUSH",
           ("live/cam=rtspt://127.0.0.1:" + port + "/live/b live/b=rtspt://127.0.0.1:" + port + "/live/c").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartPublisher(""));
    std::string fd;
    ASSERT_TRUE(WaitUntil(60000, [&] {
        fd = PublishedFd(ReadText(m_dir + "/host.log"), "c");
        return !fd.empty();
    })) << "live/c published (its onPublish line in host.log)\n"
        << ReadText(m_dir + "/host.log");
    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "60000"}).out);
    EXPECT_TRUE(Ended(m_publisher, kSeconds * 1000 + 120000, &m_publisherStatus)) << "the publisher's end";
    EXPECT_EQ(0, m_publisherStatus) << ReadText(m_dir + "/publisher.out");
    EXPECT_TRUE(WaitUntil(120000, [&] { return RecordingEnded(fd); })) << "the recording's end\n"
        << ReadText(m_dir + "/host.log");
    StopDaemon();

    std::vector<SReport> stored;
    for (const SReport& r : RecordingReports(ReadText(m_dir + "/host.log"), fd))
        if (r.what == "onFileStored")
            stored.push_back(r);
    ASSERT_EQ(1u, stored.size()) << ReadText(m_dir + "/host.log");
    const std::vector<int> numbers = PictureNumbers(
        FramePackets(PlainLines(
            Shell("ffmpeg -nostdin -v error -i " + stored[0].path + " -map 0:v -c copy -f framemd5 - 2>/dev/null"))),
        pictures);
    ASSERT_FALSE(numbers.empty());
    std::string where;
    EXPECT_TRUE(InTurn(numbers, &where)) << where;
    m_figures += std::to_string(numbers.size()) + " pictures recorded at live/c, from the clip's " +
                 std::to_string(numbers.front()) + " to its " + std::to_string(numbers.back()) + " of 0 to " +
                 std::to_string(kPictures - 1) + "; ";
    EXPECT_EQ(kPictures - 1, numbers.back()) << "the clip's last picture is the recording's last";
    EXPECT_GE(numbers.size(), static_cast<size_t>(kPictures - kMissedAtStart));
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

}  // namespace

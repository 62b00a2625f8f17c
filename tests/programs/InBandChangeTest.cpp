// A publisher whose decoder configuration changes in band only: the FLV
// publisher of tests/scripts sends a clip of 640x360 with its AVC sequence
// header, then (--then, --in-band) one of 1280x720 whose key frames carry
// their SPS and PPS with no new header, as a relay that passes a camera's
// stream on as it comes does. The change is taken at the first key frame
// with the new sets: the recording begins a new file there, each file
// described by its own pictures, and the SDP and the live MPD (a period of
// its own) give the new size.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "DescriptionWatch.h"

namespace {

using namespace daemon_test;

constexpr int kSmallSeconds = 8;  // 640x360
constexpr int kLargeSeconds = 8;  // then 1280x720
// Longer than both clips: a file that ends at the change ends for it.
constexpr int64_t kSplitMs = 30000;
// The publisher holds this far into its media (2 s after the change) until
// the SDP of the new configuration has been read.
constexpr int64_t kHoldMs = (kSmallSeconds + 2) * 1000;

using InBandChangeTest = CDescriptionWatch;

TEST_F(InBandChangeTest, TheChangeInBandReachesEveryOutput)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kLargeSeconds, 0));
    ASSERT_NO_FATAL_FAILURE(
        Publish("--then then.flv --in-band --hold-after " + std::to_string(kHoldMs) + " sdp-read", kSplitMs));
    // The profile-level-id of the SDP a player is given (x264's level 3.0
    // for 640x360, 3.1 for 1280x720).
    const auto profile = [&] {
        const std::string sdp = Shell(
            "python3 -c \"import re,socket,sys\n"
            "c=socket.create_connection(('127.0.0.1'," + std::to_string(m_streamPort) + "),30)\n"
            "c.sendall(b'DESCRIBE rtsp://127.0.0.1/live/cam RTSP/1.0\\r\\nCSeq: 1\\r\\n"
            "Accept: application/sdp\\r\\n\\r\\n')\n"
            "data=b''\n"
            "while not re.search(rb'profile-level-id=[0-9A-F]{6}', data):\n"
            " more=c.recv(4096)\n"
            " if not more: break\n"
            " data+=more\n"
            "sys.stdout.write(data.decode('latin-1'))\"");
        std::smatch found;
        return std::regex_search(sdp, found, std::regex("profile-level-id=([0-9A-F]{6})")) ? found[1].str()
                                                                                                : "none in " + sdp;
    };
    const std::string before = profile();
    ASSERT_TRUE(Watch((kSmallSeconds + 2) * 1000 + 120000, [&] {
        return ReadText(m_dir + "/publisher.out").find("holding after") != std::string::npos;
    })) << "the publisher's hold 2 s after the change\n"
        << ReadText(m_dir + "/publisher.out");
    const std::string after = profile();
    ASSERT_EQ("", Shell("touch sdp-read"));
    Finish(0, "", (kSmallSeconds + kLargeSeconds) * 1000);
    StopDaemon();
    m_figures += "SDP profile-level-id " + before + " then " + after + "; ";
    EXPECT_EQ("1E", before.substr(4)) << before;
    EXPECT_EQ("1F", after.substr(4)) << after;

    const size_t large = static_cast<size_t>((kLargeSeconds * 1000 - kMissedMs) * kRate / 1000);
    {
        SCOPED_TRACE("the DASH reader");
        const int64_t minMs[2] = {(kSmallSeconds + kLargeSeconds) * 1000 - 2 * kMissedMs,
                                  (kSmallSeconds + kLargeSeconds) * 1000 - 2 * kMissedMs};
        std::vector<SSizeRun> sizes;
        std::string periods;
        ExpectDash(minMs, &sizes, &periods);
        m_figures += "DASH periods " + periods + " " + SizeRunsText(sizes) + "; ";
        // Each set of the newest MPD names the periods it was read in.
        EXPECT_EQ(0u, periods.find("1,2")) << periods << ": the new size in a period of its own";
        ASSERT_EQ(2u, sizes.size()) << SizeRunsText(sizes);
        EXPECT_EQ("640x360", sizes[0].size);
        EXPECT_EQ("1280x720", sizes[1].size);
        EXPECT_GE(sizes[1].pictures, large) << SizeRunsText(sizes);
    }
    {
        SCOPED_TRACE("the recording");
        const std::vector<SReport> stored = ExpectRecording();
        ASSERT_GE(stored.size(), 2u) << "files stored";
        EXPECT_NEAR(kClipStartMs + kSmallSeconds * 1000, stored[1].start, 100) << "the second file's start";
        EXPECT_NEAR(stored[1].start, stored[0].start + stored[0].duration, 100) << "the first file's end";
        for (size_t i = 0; i < stored.size(); i++) {
            std::string why;
            const std::string entry = SampleEntrySize(stored[i].path);
            const std::string decoded = DecodedSize(stored[i].path, &why);
            m_figures += "file " + std::to_string(i + 1) + " described " + entry + " holds " + decoded + why + "; ";
            EXPECT_EQ(i == 0 ? "640x360" : "1280x720", entry) << stored[i].path << "'s sample description";
            EXPECT_EQ(entry, decoded) << stored[i].path << why;
        }
    }
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

}  // namespace

// A publisher whose decoder configuration changes in band only: the FLV
// publisher of tests/scripts sends a clip of 640x360 with its AVC sequence
// header, then (--then, --in-band) one of 1280x720 whose key frames carry
// their SPS and PPS with no new header, as a relay that passes a camera's
// stream on as it comes does. The change is taken at the first key frame
// with the new sets: the recording begins a new file there, each file
// described by its own pictures, and the SDP and the live MPD (a period of
// its own) give the new size. A publisher that repeats its sets in band
// unchanged, two PPS among them, changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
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

class InBandChangeTest : public CDescriptionWatch {
protected:
    // The SDP a player is given by a DESCRIBE on the stream port, read up
    // to its video format line.
    std::string DescribeSdp() { return Shell(DescribeCommand(m_streamPort, "live/cam")); }
};

// The parameter sets of an avcC record: "SPS <size>" and "PPS <size>" in
// order, or what cut it short.
std::string AvcCSets(const std::string& record)
{
    const auto byte = [&](size_t at) { return at < record.size() ? static_cast<uint8_t>(record[at]) : 0u; };
    if (record.size() < 6)
        return "a record of " + std::to_string(record.size()) + " bytes";
    std::string sets;
    size_t at = 5;
    for (int array = 0; array < 2; array++) {
        const unsigned count = array == 0 ? byte(at) & 0x1F : byte(at);
        at++;
        for (unsigned i = 0; i < count; i++) {
            const size_t size = static_cast<size_t>(byte(at)) << 8 | byte(at + 1);
            if (at + 2 + size > record.size())
                return sets + "cut short";
            sets += std::string(sets.empty() ? "" : ", ") + (array == 0 ? "SPS " : "PPS ") + std::to_string(size);
            at += 2 + size;
        }
    }
    return sets;
}

// The bytes of ffprobe's hex dump of a stream's extra data (-show_data):
// the lines "00000000: 0142 c01e ...  text" after "extradata=".
std::string ExtradataBytes(const std::string& probe)
{
    std::string bytes;
    const size_t start = probe.find("extradata=\n");
    if (start == std::string::npos)
        return bytes;
    std::istringstream lines(probe.substr(start + 11));
    const std::regex dumpLine("[0-9a-f]{8}: ((?:[0-9a-f]{2,4} )+) .*");
    std::smatch line;
    for (std::string text; std::getline(lines, text) && std::regex_match(text, line, dumpLine);) {
        const std::string hex = std::regex_replace(line[1].str(), std::regex(" "), "");
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TEST_F(InBandChangeTest, TheChangeInBandReachesEveryOutput)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("first.flv", "640x360", kSmallSeconds, kClipStartMs));
    ASSERT_NO_FATAL_FAILURE(MakeClip("then.flv", "1280x720", kLargeSeconds, 0));
    ASSERT_NO_FATAL_FAILURE(
        Publish("--then then.flv --in-band --hold-after " + std::to_string(kHoldMs) + " sdp-read", kSplitMs));
    // The profile-level-id of the SDP a player is given (x264's level 3.0
    // for 640x360, 3.1 for 1280x720).
    const auto profile = [&] {
        const std::string sdp = DescribeSdp();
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

// A publisher whose encoder keeps two PPS (every slice uses id 0, the other
// has id 1): its AVC sequence header holds the SPS and both PPS, and every
// key frame repeats all three in band. Nothing changes: an RTMP player's
// sequence header, the SDP's sprop-parameter-sets and the recording's avcC
// hold both PPS, the recording is one file, and the error log has no line
// of parameter sets or configurations.
TEST_F(InBandChangeTest, TwoPpsRepeatedInBandChangeNothing)
{
    constexpr int kSeconds = 12;
    ASSERT_NO_FATAL_FAILURE(MakeClip("clip.flv", "640x360", kSeconds, kClipStartMs));
    ASSERT_EQ("", Shell(std::string("python3 ") + TAVO_SOURCE_DIR + "/tests/scripts/flv_second_pps.py clip.flv first.flv 2>&1"));
    // The players come 3 s in, after several key frames with their sets.
    ASSERT_NO_FATAL_FAILURE(Publish("--hold-after " + std::to_string(kClipStartMs + 3000) + " sdp-read", kSplitMs));
    ASSERT_TRUE(Watch(120000, [&] { return ReadText(m_dir + "/publisher.out").find("holding after") != std::string::npos; }))
        << "the publisher's hold\n"
        << ReadText(m_dir + "/publisher.out");
    const std::string sdp = DescribeSdp();
    ASSERT_EQ("", Shell("touch sdp-read"));
    const std::string probe = Shell("timeout 120 ffprobe -v error -select_streams v -show_streams -show_data " + RtmpUrl() +
                                    " 2>&1");
    Finish(0, "", kSeconds * 1000);
    StopDaemon();

    std::smatch found;
    ASSERT_TRUE(std::regex_search(sdp, found, std::regex("sprop-parameter-sets=([^;\r\n]*)"))) << sdp;
    const std::string sprop = found[1].str();
    // The publisher's sequence header.
    const std::string published = AvcCSets(ExtradataBytes(
        Shell("ffprobe -v error -select_streams v -show_streams -show_data first.flv 2>&1")));
    const std::string sets = AvcCSets(ExtradataBytes(probe));
    const std::vector<SReport> stored = ExpectRecording();
    ASSERT_FALSE(stored.empty()) << "files stored";
    const std::string file = ReadText(stored[0].path);
    const size_t avcC = file.find("avcC");
    const std::string recorded = avcC == std::string::npos ? "none" : AvcCSets(file.substr(avcC + 4));
    m_figures += "published " + published + "; SDP sprop-parameter-sets " + sprop + "; RTMP player's sequence header: " +
                 sets + "; recording of " + std::to_string(stored.size()) + " files, the first's avcC: " + recorded +
                 "; ";
    // SPS, PPS id 0 and PPS id 1, each once.
    EXPECT_EQ(2, std::count(sprop.begin(), sprop.end(), ',')) << sprop;
    ASSERT_EQ(2, std::count(published.begin(), published.end(), ',')) << published;
    EXPECT_EQ(published, sets) << probe;
    EXPECT_EQ(1u, stored.size()) << "the recording split where nothing changed";
    EXPECT_EQ(sets, recorded);
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    for (const char* word : {"parameter sets", "configuration", "sequence header"})
        EXPECT_EQ(std::string::npos, errors.find(word)) << errors;
    ExpectCleanReport();
    std::cout << m_figures << std::endl;
}

}  // namespace

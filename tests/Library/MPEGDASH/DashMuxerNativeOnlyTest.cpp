// What the DASH live muxer writes, read by ffprobe and ffmpeg: each
// stream's initialization segment followed by one of its 2 s media
// segments is a file that both read and decode without a word.

#include "Library/MPEGDASH/DashMuxerRig.h"

#include <cstdio>

using namespace DashTest;

namespace
{
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(DashMuxerNativeOnlyTest, InitAndSegmentPlay)
{
    CMuxerRig rig;
    rig.Add(H264());
    rig.Add(Aac(22050));
    SMuxerParams params = DefaultParams();
    params.settings.dashLiveSegmentMinLengthMs = 2000;
    ASSERT_TRUE(rig.Open(params));
    rig.FeedClip(6000);
    ASSERT_FALSE(rig.m_muxer->IsFailed());
    MMFTest::CTempDir dir;
    for (uint32_t stream : {0u, 1u}) {
        ASSERT_GE(rig.m_segments[stream].size(), 2u) << stream;
        const SOutSegment& second = rig.m_segments[stream][1];
        EXPECT_NEAR(2000, second.start, 50) << stream;  // audio: its first frame after the cut
        EXPECT_NEAR(2000, second.duration, 50) << stream;
        EXPECT_EQ("styp", second.bytes.substr(4, 4));
        const std::string path = dir.File((std::string("stream") + std::to_string(stream) + ".mp4").c_str());
        const std::string bytes = rig.Header(stream) + second.bytes;
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'")) << stream;
        EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -")) << stream;
        const std::string codec = Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
        EXPECT_EQ(stream == 0 ? "h264\n" : "aac\n", codec);
    }
}

} // namespace

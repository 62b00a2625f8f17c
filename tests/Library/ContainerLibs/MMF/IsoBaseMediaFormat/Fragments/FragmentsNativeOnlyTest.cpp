// Initialisation data and segments of the fragment writer, served the way
// the DASH output serves them (init.mp4, seg-N.m4s): their concatenation
// must read silently in ffprobe with the input's packets and decode with
// ffmpeg -xerror.

#include "Library/ContainerLibs/MMF/FragmentBoxes.h"
#include "Library/ContainerLibs/MMF/FragmentTestRig.h"
#include "Library/ContainerLibs/MMF/WriterClips.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace MMFTest;

namespace {

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string Packets(const std::string& path, int stream)
{
    return Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
                 " -show_entries packet=pts_time,dts_time,duration_time,size,flags -of csv=p=0 '" + path + "'");
}

void ExpectSilentlyDecoded(const std::string& path)
{
    EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
    EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
}

// Segments of one GOP (10 frames) with two fragments each, split before
// every key frame; the last one ended by Finish. Streams that carry the
// same clip are written packet by packet.
void WriteClip(CFragmentRig& rig, const SFlvClip& clip, uint32_t streams)
{
    for (size_t i = 0; i < clip.video.size(); ++i)
    {
        const SClipPacket& p = clip.video[i];
        if (i != 0 && p.key)
        {
            ASSERT_NE(0u, rig.SplitBefore(p.dts, p.pts)) << i;
        }
        else if (i % 10 == 5)
        {
            ASSERT_TRUE(rig.m_composer.NewFragment()) << i;
        }
        for (uint32_t s = 0; s < streams; ++s) ASSERT_TRUE(rig.Write(s, p.dts, p.pts, p.key, p.bytes)) << i;
    }
    ASSERT_NE(0u, rig.Finish());
}

class FragmentsNativeOnlyTest : public ::testing::Test
{
protected:
    CTempDir m_dir;
};

TEST_F(FragmentsNativeOnlyTest, BFrameClipInSegmentsKeepsTheInputTimes)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    ASSERT_EQ(30u, clip.video.size());
    CWriterStreams streams;
    streams.H264({}, {}, clip.avcC);
    CFragmentRig rig(streams);
    ASSERT_TRUE(rig.Open());
    WriteClip(rig, clip, 1);
    ASSERT_EQ(3u, rig.m_heads.size());
    const std::string path = rig.WriteFiles(m_dir.Path());
    ExpectSilentlyDecoded(path);
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), Packets(path, 0));

    // Each fragment's durations reach exactly the next fragment's 'tfdt',
    // across segments too.
    std::vector<STrafRead> trafs;
    for (size_t i = 0; i < rig.m_heads.size(); ++i)
    {
        const std::vector<uint8_t> segment = rig.Segment(i);
        for (const SBoxAt& box : BoxesIn(segment))
        {
            if (box.type == "moof") trafs.push_back(ReadTrafs(Slice(segment, box)).at(0));
        }
    }
    ASSERT_EQ(6u, trafs.size());
    for (size_t i = 0; i + 1 < trafs.size(); ++i)
    {
        uint64_t end = trafs[i].baseDecodeTime;
        for (uint32_t d : trafs[i].durations) end += d;
        EXPECT_EQ(trafs[i + 1].baseDecodeTime, end) << "fragment " << i;
    }
}

TEST_F(FragmentsNativeOnlyTest, TwoStreamWriterKeepsBothStreams)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    CWriterStreams streams;
    streams.H264({}, {}, clip.avcC).H264({}, {}, clip.avcC);
    CFragmentRig rig(streams);
    ASSERT_TRUE(rig.Open());
    WriteClip(rig, clip, 2);
    const std::string path = rig.WriteFiles(m_dir.Path());
    ExpectSilentlyDecoded(path);
    const std::string input = Packets(ClipPath("bframes.flv"), 0);
    EXPECT_EQ(input, Packets(path, 0));
    EXPECT_EQ(input, Packets(path, 1));
}

} // namespace

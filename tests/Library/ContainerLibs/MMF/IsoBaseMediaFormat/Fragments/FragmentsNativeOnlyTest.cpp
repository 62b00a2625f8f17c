// Initialisation data and segments of the fragment writer, served the way
// the DASH output serves them (init.mp4, seg-N.m4s): their concatenation
// must read silently in ffprobe with the input's packets and decode with
// ffmpeg -xerror.

#include "Library/ContainerLibs/MMF/FragmentBoxes.h"
#include "Library/ContainerLibs/MMF/FragmentTestRig.h"
#include "Library/ContainerLibs/MMF/WriterClips.h"
#include "Engine/Linux/TestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace MMFTest;

namespace {

std::string Shell(const std::string& command)
{
    return TestCommandOutput(command + " 2>&1");
}

std::string Packets(const std::string& path, int stream,
                    const std::string& entries = "pts_time,dts_time,duration_time,size,flags")
{
    return Shell("ffprobe -v error -select_streams " + std::to_string(stream) + " -show_entries packet=" + entries +
                 " -of csv=p=0 '" + path + "'");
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

// The DASH output's way: one writer per stream, each with its own
// initialisation data and segments; audio ends its segment before its first
// frame at or after the video split.
TEST_F(FragmentsNativeOnlyTest, OneWriterPerStream)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    const SFlvAacClip aac = ReadFlvAacClip(ClipPath("bframes.flv"));
    ASSERT_FALSE(aac.frames.empty());
    CWriterStreams videoStreams, audioStreams;
    videoStreams.H264({}, {}, clip.avcC);
    AddAacStream(audioStreams, aac.config, 22050, 1);
    CFragmentRig video(videoStreams), audio(audioStreams);
    ASSERT_TRUE(video.Open());
    ASSERT_TRUE(audio.Open());
    WriteClip(video, clip, 1);
    size_t segment = 0;
    for (const SClipPacket& f : aac.frames)
    {
        // The video's segments end at 400 and 800 ms.
        if (segment < 2 && f.dts >= 400 * (segment + 1))
        {
            ASSERT_NE(0u, audio.SplitBefore(f.dts, f.pts));
            ++segment;
        }
        ASSERT_TRUE(audio.Write(0, f.dts, f.pts, true, f.bytes));
    }
    ASSERT_NE(0u, audio.Finish());
    CTempDir videoDir, audioDir;
    const std::string videoPath = video.WriteFiles(videoDir.Path());
    const std::string audioPath = audio.WriteFiles(audioDir.Path());
    ExpectSilentlyDecoded(videoPath);
    ExpectSilentlyDecoded(audioPath);
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), Packets(videoPath, 0));
    // ffprobe gives the first packet of an audio-only fragmented file no
    // duration whatever its 'trun' says; the durations are checked there.
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 1, "pts_time,dts_time,size,flags"),
              Packets(audioPath, 0, "pts_time,dts_time,size,flags"));
    const std::vector<uint8_t> first = audio.Segment(0);
    for (const SBoxAt& box : BoxesIn(first))
    {
        if (box.type != "moof") continue;
        const std::vector<STrafRead> trafs = ReadTrafs(Slice(first, box));
        for (uint32_t d : trafs.at(0).durations) EXPECT_TRUE(d == 46 || d == 47) << d;
    }
}

TEST_F(FragmentsNativeOnlyTest, TwoStreamWriterKeepsBothStreams)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    const SFlvAacClip aac = ReadFlvAacClip(ClipPath("bframes.flv"));
    CWriterStreams streams;
    streams.H264({}, {}, clip.avcC);
    AddAacStream(streams, aac.config, 22050, 1);
    CFragmentRig rig(streams);
    ASSERT_TRUE(rig.Open());
    // Decoding order across the streams, video first on equal times; a
    // segment ends before each key frame, two fragments per segment.
    size_t v = 0, a = 0;
    while (v < clip.video.size() || a < aac.frames.size())
    {
        const bool takeVideo =
            v < clip.video.size() && (a == aac.frames.size() || clip.video[v].dts <= aac.frames[a].dts);
        const SClipPacket& p = takeVideo ? clip.video[v] : aac.frames[a];
        if (takeVideo && v != 0 && p.key)
        {
            ASSERT_NE(0u, rig.SplitBefore(p.dts, p.pts));
        }
        else if (takeVideo && v % 10 == 5)
        {
            ASSERT_TRUE(rig.m_composer.NewFragment());
        }
        ASSERT_TRUE(rig.Write(takeVideo ? 0 : 1, p.dts, p.pts, p.key, p.bytes));
        (takeVideo ? v : a)++;
    }
    ASSERT_NE(0u, rig.Finish());
    const std::string path = rig.WriteFiles(m_dir.Path());
    ExpectSilentlyDecoded(path);
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), Packets(path, 0));
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 1), Packets(path, 1));
}

} // namespace

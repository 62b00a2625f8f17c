// Files of the writer read back by Debian's ffprobe and decoded by ffmpeg:
// the clips of tests/data/mmf-writer written through the test composer must
// be read silently, with the input's packet times, sizes and key flags.

#include "Library/ContainerLibs/MMF/WriterClips.h"
#include "Library/ContainerLibs/MMF/WriterTestRig.h"
#include "Engine/Linux/TestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace MMFTest;

namespace {

// Writes real clips from the test data through CWriterRig and checks the files with ffprobe and
// ffmpeg run through the shell. Both tools must print nothing at error level, and ffprobe's packet
// lists must equal the input's. Shell folds stderr into the captured output, so any error text
// makes a comparison with an empty string fail. Packets, PacketPositions and TracedBoxes turn
// ffprobe's csv and trace output into values that can be compared. The tests check the exact box
// order and sizes, that Annex B input decodes to the same frames, and that two tracks carry the
// same packets while an empty third one has none.
std::string Shell(const std::string& command)
{
    return TestCommandOutput(command + " 2>&1");
}

// pts, dts, duration, size and flags of the packets of one stream, one line
// each (times in seconds as ffprobe prints them).
std::string Packets(const std::string& path, int stream)
{
    return Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
               " -show_entries packet=pts_time,dts_time,duration_time,size,flags -of csv=p=0 '" + path + "'");
}

// Byte offsets ffprobe gives the packets of a file.
std::vector<uint64_t> PacketPositions(const std::string& path)
{
    std::vector<uint64_t> positions;
    std::string text = Shell("ffprobe -v error -show_entries packet=pos -of csv=p=0 '" + path + "'");
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // end > at skips empty lines, such as the one a trailing newline leaves.
        if (end > at) positions.push_back(std::stoull(text.substr(at, end - at)));
        at = end + 1;
    }
    return positions;
}

// Type, parent and size of every box as ffprobe's trace walks the file, in
// file order.
std::vector<std::string> TracedBoxes(const std::string& path)
{
    std::vector<std::string> boxes;
    const std::string text = Shell("ffprobe -v trace '" + path + "'");
    // Captures the four-character type, the parent's type and the size from each trace line; the
    // result reads "parent/type size", with root as the parent at the top level.
    const std::regex line("type:'(.{4})' parent:'([^']*)' sz: (\\d+) ");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    {
        boxes.push_back((*it)[2].str() + "/" + (*it)[1].str() + " " + (*it)[3].str());
    }
    return boxes;
}

void ExpectSilentlyDecoded(const std::string& path)
{
    EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
    // -xerror makes ffmpeg stop at the first error, and decoding into the null format reads every
    // frame without writing any output.
    EXPECT_EQ("", Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -"));
}

class WriterFilesNativeOnlyTest : public ::testing::Test
{
protected:
    CTempDir m_dir;
};

TEST_F(WriterFilesNativeOnlyTest, BFrameClipKeepsTheInputTimes)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    ASSERT_EQ(30u, clip.video.size());
    CWriterStreams streams;
    streams.H264({}, {}, clip.avcC);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    for (const SClipPacket& p : clip.video) ASSERT_TRUE(rig.Write(0, p.dts, p.pts, p.key, p.bytes));
    const std::string path = m_dir.File("bframes.mp4");
    ASSERT_TRUE(rig.CloseTo(path));

    ExpectSilentlyDecoded(path);
    EXPECT_EQ(Packets(ClipPath("bframes.flv"), 0), Packets(path, 0));
    const std::vector<uint8_t> file = rig.File();
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    auto size = [&](const std::string& box) { return std::to_string(FindBox(file, box).size()); };
    // Boxes of fixed size are given their sizes, and those that depend on the clip take the size
    // of the same box in the written file, so the list checks the order and nesting that ffprobe
    // walks.
    const std::vector<std::string> expected = {
        "root/ftyp 20", "root/wide 8", "root/mdat " + size("mdat"), "root/moov " + size("moov"),
        "moov/mvhd 108", "moov/trak " + size("moov/trak"), "trak/tkhd 92", "trak/edts 48", "edts/elst 40",
        "trak/mdia " + size("moov/trak/mdia"), "mdia/mdhd 32", "mdia/hdlr 33", "mdia/minf " + size("moov/trak/mdia/minf"),
        "minf/vmhd 20", "minf/dinf 36", "dinf/dref 28", "minf/stbl " + size(stbl.substr(0, stbl.size() - 1)),
        "stbl/stsd " + size(stbl + "stsd"), "stsd/avcC " + size(stbl + "stsd/avc1/avcC"),
        "stbl/stts " + size(stbl + "stts"), "stbl/ctts " + size(stbl + "ctts"), "stbl/stsc " + size(stbl + "stsc"),
        "stbl/stsz " + size(stbl + "stsz"), "stbl/stco " + size(stbl + "stco"), "stbl/stss " + size(stbl + "stss")};
    EXPECT_EQ(expected, TracedBoxes(path));
    // Every sample lies inside 'mdat', after 'ftyp', 'wide' and its header.
    const uint64_t mdatEnd = rig.m_composer.StartSize() + rig.m_composer.MediaDataSize();
    for (uint64_t position : PacketPositions(path))
    {
        // Samples start after 'ftyp', the 8-byte 'wide' and the 8-byte 'mdat' header, and end
        // before StartSize plus the media data size.
        EXPECT_GE(position, FtypBox().size() + 16);
        EXPECT_LT(position, mdatEnd);
    }
}

TEST_F(WriterFilesNativeOnlyTest, AnnexBWithInBandParameterSets)
{
    const std::vector<std::vector<uint8_t>> units = ReadAnnexBAccessUnits(ClipPath("baseline.h264"));
    ASSERT_EQ(30u, units.size());
    CWriterStreams streams;
    streams.H264();
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    bool handled = false;
    // Value 0 here makes the writer take Annex B packets and convert them, as in the format object
    // cases; handled reports that the format took the parameter.
    ASSERT_TRUE(rig.Format().SetParameter(17, 0, &handled));
    EXPECT_TRUE(handled);
    for (size_t i = 0; i < units.size(); ++i)
    {
        // A key frame every tenth unit, with units 40 time units apart.
        ASSERT_TRUE(rig.Write(0, i * 40, i * 40, i % 10 == 0, units[i]));
    }
    const std::string path = m_dir.File("baseline.mp4");
    ASSERT_TRUE(rig.CloseTo(path));
    ExpectSilentlyDecoded(path);
    // framemd5 hashes each decoded frame, so equal output means the converted stream decodes to
    // the same pictures as the raw one.
    EXPECT_EQ(Shell("ffmpeg -v error -i '" + ClipPath("baseline.h264") + "' -f framemd5 -"),
              Shell("ffmpeg -v error -i '" + path + "' -f framemd5 -"));
}

TEST_F(WriterFilesNativeOnlyTest, TwoInterleavedTracksAndAnEmptyOne)
{
    const SFlvClip clip = ReadFlvClip(ClipPath("bframes.flv"));
    CWriterStreams streams;
    // Three tracks share the clip's configuration; only the first two get packets, interleaved one
    // for one.
    streams.H264({}, {}, clip.avcC).H264({}, {}, clip.avcC).H264({}, {}, clip.avcC);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    for (const SClipPacket& p : clip.video)
    {
        ASSERT_TRUE(rig.Write(0, p.dts, p.pts, p.key, p.bytes));
        ASSERT_TRUE(rig.Write(1, p.dts, p.pts, p.key, p.bytes));
    }
    const std::string path = m_dir.File("two.mp4");
    ASSERT_TRUE(rig.CloseTo(path));
    ExpectSilentlyDecoded(path);
    const std::string input = Packets(ClipPath("bframes.flv"), 0);
    EXPECT_EQ(input, Packets(path, 0));
    EXPECT_EQ(input, Packets(path, 1));
    // The third track lists no packets.
    EXPECT_EQ("", Packets(path, 2));
}

} // namespace

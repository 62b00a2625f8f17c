// The reader on files that Debian's ffmpeg writes into a temporary
// directory, against what ffprobe shows of the same files: per track the
// packet sizes, key flags, decoding-time steps and the bytes at each packet's
// position; times equal to ffprobe's plus one constant per track (ffmpeg
// applies the edit list's media time, the reader does not); the two packet
// orders; PCM bytes; seeks against ffprobe's key frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "MMFTestSupport.h"
#include "Engine/Linux/TestCommand.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// One row of ffprobe's packet list; pos is the packet's byte offset in the file and key tells
// whether its flags held 'K'.
struct SProbePacket
{
    uint32_t stream;
    int64_t pts;
    int64_t dts;
    uint64_t size;
    uint64_t pos;
    bool key;
};

// One packet as the reader gave it, its bytes copied into data so the struct owns them.
struct SPacket
{
    uint32_t track;
    int64_t pts;
    int64_t dts;
    uint32_t size;
    bool key;
    std::string data;
};

std::string Shell(const std::string& command)
{
    return TestCommandOutput(command);
}

// std::getline yields no trailing empty field and nothing for an empty line, so "a,b," gives two
// fields.
std::vector<std::string> Split(const std::string& line, char by)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, by)) fields.push_back(field);
    return fields;
}

// Empty text and ffprobe's "N/A" count as 0; any other text must be a number, as std::stoll throws
// otherwise.
int64_t Number(const std::string& text)
{
    return text.empty() || text == "N/A" ? 0 : std::stoll(text);
}

std::vector<SProbePacket> ProbePackets(const std::string& path)
{
    std::vector<SProbePacket> packets;
    // Fields come in the order asked for, stream_index, pts, dts, size, pos, flags, and csv=p=0
    // drops the section name, so a row reads like "0,1024,512,1310,48,K__"; rows with fewer than
    // six fields are skipped.
    std::string text = Shell("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,pos,flags -of csv=p=0 '" +
                           path + "'");
    for (const std::string& line : Split(text, '\n'))
    {
        std::vector<std::string> f = Split(line, ',');
        if (f.size() < 6) continue;
        packets.push_back({static_cast<uint32_t>(Number(f[0])), Number(f[1]), Number(f[2]),
                           static_cast<uint64_t>(Number(f[3])), static_cast<uint64_t>(Number(f[4])),
                           f[5].find('K') != std::string::npos});
    }
    return packets;
}

// Reads at most size bytes from pos; a short read shrinks the result, and a file that will not
// open gives "".
std::string FileBytes(const std::string& path, uint64_t pos, uint64_t size)
{
    std::string bytes(size, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    fseeko(f, static_cast<off_t>(pos), SEEK_SET);
    size_t n = fread(&bytes[0], 1, size, f);
    fclose(f);
    bytes.resize(n);
    return bytes;
}

// One open reader over a file with every track read in its media scale.
struct SOpened
{
    // Open fills streams, then every track gets reading parameters {0, t, ...} before
    // StartReading(0, ordering); code is 0 only when both Open and StartReading succeeded.
    SOpened(const std::string& path, uint32_t ordering)
    {
        streams.Reset();
        code = reader.Open(path.c_str(), 2, 1, &streams, nullptr);
        if (code != 0) return;
        for (uint32_t t = 0; t < reader.GetReader()->GetTrackCount(); ++t)
        {
            STrackReadingParams params{0, t, 0, nullptr, nullptr, nullptr};
            reader.SetTrackReadingParams(t, &params);
        }
        code = reader.StartReading(0, ordering);
    }

    // Reads GetPacketCount64 packets, stepping one forward after each; a failed step is allowed
    // only after the last packet and must give 6, and a failed read ends the walk with what was
    // gathered.
    std::vector<SPacket> ReadAll()
    {
        std::vector<SPacket> packets;
        uint64_t count = reader.GetPacketCount64();
        for (uint64_t i = 0; i < count; ++i)
        {
            SPacket packet;
            if (!Read(&packet)) break;
            packets.push_back(packet);
            uint32_t moved = reader.MovePosition(1);
            if (moved != 0)
            {
                EXPECT_EQ(i + 1, count);
                EXPECT_EQ(6u, moved);
                break;
            }
        }
        return packets;
    }

    bool Read(SPacket* out)
    {
        SMediaPacketInfo info{};
        uint32_t read = reader.ReadPacket(&info);
        EXPECT_EQ(0u, read);
        if (read != 0) return false;
        out->track = info.track;
        out->pts = static_cast<int64_t>(info.unit.presentationTime);
        out->dts = static_cast<int64_t>(info.unit.decodingTime);
        out->size = info.unit.size;
        // Bit 0 of the flags marks a key frame.
        out->key = (info.unit.flags & 1) != 0;
        out->data.assign(reinterpret_cast<const char*>(info.unit.data), info.unit.size);
        EXPECT_EQ(0u, reader.ReleasePacket(&info));
        return true;
    }

    CBasicStreamsInfo streams;
    CBaseMediaReaderInterfaceObject reader;
    uint32_t code = 1;
};

struct SCase
{
    const char* name;
    const char* file;
    const char* args;
    std::vector<bool> described;  // per track: a stream description is expected
    bool chunkAudio;              // track 1 is read chunk by chunk
};

class ReaderNativeOnlyTest : public ::testing::TestWithParam<SCase>
{
protected:
    void SetUp() override { ASSERT_EQ(0u, MMFApiInitialize()); }
    void TearDown() override { MMFApiDeinitialize(); }

    // Builds a two-second file from a 64x48 test picture at 25 fps and an 8 kHz sine, followed by
    // the case's codec arguments; stderr is merged into the output, which must be empty.
    std::string Make(const SCase& c)
    {
        std::string path = m_dir.File(c.file);
        // An args string that starts with "-itsoffset" belongs to the audio input.
        std::string args = c.args;
        std::string audioInput;
        // Options before an -i apply to that input, so a leading "-itsoffset 0.5 " goes in front
        // of the sine input: the space searched from index 11 is at 14, giving audioInput
        // "-itsoffset 0.5 " and leaving args from "-pix_fmt" on.
        if (args.rfind("-itsoffset ", 0) == 0)
        {
            size_t end = args.find(' ', 11);
            audioInput = args.substr(0, end) + " ";
            args = args.substr(end + 1);
        }
        std::string command = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 ") + audioInput +
                              "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 " + args + " '" + path + "' 2>&1";
        std::string output = Shell(command);
        EXPECT_EQ("", output) << command;
        return path;
    }

    MMFTest::CTempDir m_dir;
};

} // namespace

TEST_P(ReaderNativeOnlyTest, PacketsAsFfprobeShowsThem)
{
    const SCase& c = GetParam();
    std::string path = Make(c);
    std::vector<SProbePacket> probed = ProbePackets(path);
    ASSERT_FALSE(probed.empty());

    // Packets are read in decoding-time order and compared track by track with ffprobe's list of
    // the same file.
    SOpened opened(path, ORDER_BY_DECODING_TIME);
    ASSERT_EQ(0u, opened.code) << c.name;
    uint32_t tracks = opened.reader.GetReader()->GetTrackCount();
    // Every track is counted, but only described ones add a stream.
    ASSERT_EQ(c.described.size(), tracks);
    uint32_t described = 0;
    for (bool d : c.described) described += d ? 1 : 0;
    EXPECT_EQ(described, opened.streams.GetCount());
    std::vector<SPacket> ours = opened.ReadAll();

    // What the descriptions tell: 64x48 at 25 frames per second, 8 kHz audio.
    CBaseMediaReaderInterfaceObject& reader = opened.reader;
    EXPECT_EQ(64u, reader.GetValue32(9, 0));
    EXPECT_EQ(48u, reader.GetValue32(10, 0));
    EXPECT_EQ(25u, reader.GetValue32(13, 0) / reader.GetValue32(14, 0));
    uint64_t value = 0;
    EXPECT_EQ(13u, reader.GetValue(7, 0, &value));  // an audio value of the video track
    uint64_t seconds = reader.GetValue64(17, 0);     // 32.32 fixed point
    // Adding half of 2^32 before the shift rounds to whole seconds, so a length slightly under or
    // over 2 s gives 2.
    EXPECT_EQ(2u, (seconds + 0x80000000ull) >> 32) << c.name;
    if (tracks > 1 && c.described[1])
    {
        EXPECT_EQ(8000u, reader.GetValue32(8, 1));
        EXPECT_EQ(14u, reader.GetValue(9, 1, &value));  // a video value of the audio track
    }

    // Each track's packets are picked from both lists in their own order, so how tracks interleave
    // does not matter here.
    for (uint32_t t = 0; t < tracks; ++t)
    {
        std::vector<SProbePacket> theirs;
        for (const SProbePacket& p : probed)
            if (p.stream == t) theirs.push_back(p);
        std::vector<SPacket> mine;
        for (const SPacket& p : ours)
            if (p.track == t) mine.push_back(p);
        // A track without a description must yield no packets.
        if (!c.described[t])
        {
            EXPECT_TRUE(mine.empty()) << c.name << " track " << t;
            continue;
        }
        if (t == 1 && c.chunkAudio)
        {
            // PCM comes as whole chunks: the same bytes in fewer packets.
            std::string all, expected;
            for (const SPacket& p : mine) all += p.data;
            for (const SProbePacket& p : theirs) expected += FileBytes(path, p.pos, p.size);
            EXPECT_EQ(expected.size(), all.size()) << c.name;
            EXPECT_TRUE(expected == all) << c.name;
            continue;
        }
        ASSERT_EQ(theirs.size(), mine.size()) << c.name << " track " << t;
        // The shift comes from the first packets alone and then must hold for every packet of the
        // track, pts as well as dts.
        int64_t shift = mine.empty() ? 0 : mine[0].dts - theirs[0].dts;
        for (size_t i = 0; i < mine.size(); ++i)
        {
            SCOPED_TRACE(std::string(c.name) + " track " + std::to_string(t) + " packet " + std::to_string(i));
            EXPECT_EQ(theirs[i].size, mine[i].size);
            // Audio without a sync-sample table has no key frames here.
            EXPECT_EQ(t == 0 && theirs[i].key, mine[i].key);
            EXPECT_EQ(theirs[i].dts + shift, mine[i].dts);
            EXPECT_EQ(theirs[i].pts + shift, mine[i].pts);
            // The reader's bytes must equal the file's bytes at ffprobe's offset and size.
            EXPECT_TRUE(FileBytes(path, theirs[i].pos, theirs[i].size) == mine[i].data);
        }
    }
}

// Orders and seeks are compared packet for packet: files whose tracks are all
// read sample by sample.
class ReaderNativeOnlyOrderTest : public ReaderNativeOnlyTest
{
};

TEST_P(ReaderNativeOnlyOrderTest, OrderingsAndSeeks)
{
    // The decoding-time order is checked against ffprobe's packets sorted by time in seconds, the
    // file-offset order against them sorted by pos, a backward walk against the forward one, then
    // seeks and key-frame moves on track 0.
    const SCase& c = GetParam();
    std::string path = Make(c);
    std::vector<SProbePacket> probed = ProbePackets(path);
    // ffprobe's packets of the described tracks with the reader's shift.
    SOpened byTime(path, ORDER_BY_DECODING_TIME);
    ASSERT_EQ(0u, byTime.code);
    std::vector<SPacket> timeOrder = byTime.ReadAll();
    std::map<uint32_t, int64_t> shift;
    std::map<uint32_t, size_t> seen;
    for (const SPacket& p : timeOrder)
        if (shift.count(p.track) == 0) shift[p.track] = 0;
    struct SKeyed
    {
        int64_t dts;
        uint64_t pos;
        uint32_t stream;
        uint64_t index;
    };
    std::vector<SKeyed> keyed;
    std::map<uint32_t, uint64_t> counts;
    for (const SProbePacket& p : probed)
    {
        if (p.stream >= c.described.size() || !c.described[p.stream]) continue;
        // Each kept ffprobe packet carries its index within its stream, counted in ffprobe's
        // order.
        keyed.push_back({p.dts, p.pos, p.stream, counts[p.stream]++});
    }
    // For each track the shift is the reader's first dts of it minus ffprobe's first dts of that
    // stream, the same constant the first test checks.
    for (auto& entry : shift)
    {
        for (const SKeyed& k : keyed)
            if (k.stream == entry.first)
            {
                for (const SPacket& p : timeOrder)
                    if (p.track == entry.first)
                    {
                        entry.second = p.dts - k.dts;
                        break;
                    }
                break;
            }
    }
    // Time order: the same times in microseconds of each track's scale are
    // compared through the reader's own output (media scale), so sort by
    // seconds.
    std::vector<double> scale(c.described.size(), 1.0);
    // Each track's media scale turns times into seconds; dts 400 at scale 10000 and dts 320 at
    // scale 8000 are both 0.04 s, so the tie goes to the lower stream, and stable_sort keeps
    // ffprobe's order within a stream.
    for (uint32_t t = 0; t < c.described.size(); ++t)
        if (c.described[t]) scale[t] = 1.0 / byTime.reader.GetTrackMediaTimeScale(t);
    std::vector<SKeyed> sorted = keyed;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const SKeyed& a, const SKeyed& b) {
        double ta = static_cast<double>(a.dts + shift[a.stream]) * scale[a.stream];
        double tb = static_cast<double>(b.dts + shift[b.stream]) * scale[b.stream];
        if (ta != tb) return ta < tb;
        return a.stream < b.stream;
    });
    ASSERT_EQ(sorted.size(), timeOrder.size());
    for (size_t i = 0; i < sorted.size(); ++i)
        ASSERT_EQ(sorted[i].stream, timeOrder[i].track) << c.name << " time order at " << i;

    SOpened byOffset(path, ORDER_BY_FILE_OFFSET);
    ASSERT_EQ(0u, byOffset.code);
    std::vector<SPacket> offsetOrder = byOffset.ReadAll();
    // Sorted by pos alone; stable_sort keeps ffprobe's order among equal offsets.
    std::stable_sort(keyed.begin(), keyed.end(), [](const SKeyed& a, const SKeyed& b) { return a.pos < b.pos; });
    ASSERT_EQ(keyed.size(), offsetOrder.size());
    for (size_t i = 0; i < keyed.size(); ++i)
        ASSERT_EQ(keyed[i].stream, offsetOrder[i].track) << c.name << " offset order at " << i;
    // A seek on the reader ordered by file offset is refused with 53.
    EXPECT_EQ(53u, byOffset.reader.SeekToTime(0, 0, 0));

    // Walking back from the end gives the same packets in reverse.
    uint64_t count = byTime.reader.GetPacketCount64();
    // Starting at the last packet and stepping back one at a time must meet the forward packets in
    // reverse; no step is taken after index 0.
    ASSERT_EQ(0u, byTime.reader.SetPosition(count - 1));
    for (uint64_t i = count; i-- > 0;)
    {
        SPacket packet;
        ASSERT_TRUE(byTime.Read(&packet));
        ASSERT_EQ(timeOrder[i].track, packet.track) << i;
        ASSERT_EQ(timeOrder[i].dts, packet.dts) << i;
        if (i > 0)
        {
            ASSERT_EQ(0u, byTime.reader.MovePosition(-1)) << i;
        }
    }
    // Stepping before the first packet and setting the position to count both fail with 6, the
    // code of stepping past the last packet.
    EXPECT_EQ(6u, byTime.reader.MovePosition(-1));
    EXPECT_EQ(6u, byTime.reader.SetPosition(count));

    // Seeks on the video track against ffprobe's key frames, in the media
    // scale that the reading parameters chose.
    if (!c.described[0]) return;
    std::vector<int64_t> keys;  // decoding times of the key frames, reader's scale
    std::vector<uint64_t> keyIndexes;
    uint64_t index = 0;
    for (const SProbePacket& p : probed)
    {
        if (p.stream != 0) continue;
        if (p.key)
        {
            keys.push_back(p.dts + shift[0]);
            keyIndexes.push_back(index);
        }
        ++index;
    }
    // At least two key frames are needed for the half-way seeks.
    ASSERT_GE(keys.size(), 2u);
    struct SSeek
    {
        int64_t time;
        uint32_t mode;
        size_t key;  // expected key frame
    };
    // Midpoint of the first two key frames; integer division drops the half when their sum is odd.
    int64_t half = (keys[0] + keys[1]) / 2;
    // By this table, mode 1 lands on the last key frame at or before the time, mode 2 on the first
    // key frame after it even when the time is a key frame's own, the last one past the end, and
    // mode 0 on the nearer one.
    std::vector<SSeek> seeks = {
        {keys[1], 0, 1}, {keys[1], 1, 1}, {keys[1], 2, 2},
        {keys[1] + 1, 0, 1}, {keys[1] + 1, 1, 1}, {keys[1] + 1, 2, 2},
        {half, 1, 0}, {half, 2, 1},
        {keys.back() + 100000, 0, keys.size() - 1}, {keys.back() + 100000, 2, keys.size() - 1},
        {0, 1, 0},
    };
    // Only an even sum puts half exactly between the two, as keys 0 and 24 give 12; there mode 0
    // must take the later key frame.
    if (((keys[0] + keys[1]) % 2) == 0) seeks.push_back({half, 0, 1});  // half-way: the later one
    // A time before the first key frame still lands on it with mode 1.
    if (keys[0] > 0) seeks.push_back({keys[0] - 1, 1, 0});                // before the first
    // Both reading directions land on the same packet.
    std::vector<SSeek> both;
    // Each seek runs first with bit 4 added, then without, and both must land on the same key
    // frame.
    for (const SSeek& s : seeks)
    {
        both.push_back({s.time, s.mode | 4, s.key});
        both.push_back(s);
    }
    for (const SSeek& s : both)
    {
        EXPECT_EQ(0u, byTime.reader.SeekToTime(0, static_cast<uint64_t>(s.time), s.mode))
            << c.name << " time " << s.time << " mode " << s.mode;
        SPacket packet;
        ASSERT_TRUE(byTime.Read(&packet));
        EXPECT_EQ(0u, packet.track);
        EXPECT_EQ(keys[s.key], packet.dts) << c.name << " time " << s.time << " mode " << s.mode;
        // After the read, GetPosition64 must index this packet in the forward time order, same
        // track and dts.
        uint64_t position = byTime.reader.GetPosition64();
        // The position is the packet's place in the time order.
        ASSERT_LT(position, timeOrder.size());
        EXPECT_EQ(0u, timeOrder[position].track);
        EXPECT_EQ(packet.dts, timeOrder[position].dts);
    }
    // Mode 3 is refused with 55.
    EXPECT_EQ(55u, byTime.reader.SeekToTime(0, 0, 3));
    // Key-frame moves: to the next key frame and past the last one.
    ASSERT_EQ(0u, byTime.reader.SeekToTime(0, static_cast<uint64_t>(keys[0]), 1 | 4));
    EXPECT_EQ(0u, byTime.reader.MoveTrackPositionByKeyFrames(0, 1));
    SPacket packet;
    ASSERT_TRUE(byTime.Read(&packet));
    EXPECT_EQ(keys[1], packet.dts);
    uint64_t before = byTime.reader.GetPosition64();
    EXPECT_EQ(6u, byTime.reader.MoveTrackPositionByKeyFrames(0, static_cast<int64_t>(keys.size())));
    EXPECT_EQ(before, byTime.reader.GetPosition64());
}

namespace
{
// chunkAudio marks the PCM files in mov, whose audio comes chunk by chunk; the aac.mov case
// expects no description for its audio track and so no packets from it.
const SCase kCases[] = {
    SCase{"h264_baseline_aac", "baseline.mp4",
          "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 12 -c:a aac -b:a 16k", {true, true}, false},
    SCase{"h264_main_bframes_aac", "main.mp4", "-pix_fmt yuv420p -c:v libx264 -profile:v main -bf 2 -g 12 -c:a aac -b:a 16k",
          {true, true}, false},
    SCase{"h264_main_faststart", "faststart.mp4",
          "-pix_fmt yuv420p -c:v libx264 -profile:v main -bf 2 -g 12 -c:a aac -b:a 16k -movflags faststart",
          {true, true}, false},
    SCase{"itsoffset", "itsoffset.mp4",
          "-itsoffset 0.5 -pix_fmt yuv420p -c:v libx264 -g 12 -c:a aac -b:a 16k", {true, true}, false},
    SCase{"h264_pcm_mov", "pcm.mov", "-pix_fmt yuv420p -c:v libx264 -g 12 -c:a pcm_s16le", {true, true}, true},
    SCase{"h264_pcm_mov_faststart", "pcm_faststart.mov",
          "-pix_fmt yuv420p -c:v libx264 -g 12 -c:a pcm_s16le -movflags faststart", {true, true}, true},
    SCase{"hevc_hev1", "hev1.mp4", "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:keyint=12 -an",
          {true}, false},
    SCase{"hevc_hvc1", "hvc1.mp4",
          "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:keyint=12 -tag:v hvc1 -an", {true}, false},
    SCase{"mjpeg_mp4", "mjpeg.mp4", "-c:v mjpeg -an", {true}, false},
    SCase{"mjpeg_pcm_s16be_mov", "mjpeg_be.mov", "-c:v mjpeg -c:a pcm_s16be", {true, true}, true},
    SCase{"mjpeg_pcm_u8_mov", "mjpeg_u8.mov", "-c:v mjpeg -c:a pcm_u8", {true, true}, true},
    SCase{"aac_in_mov_has_no_description", "aac.mov", "-pix_fmt yuv420p -c:v libx264 -g 12 -c:a aac -b:a 16k",
          {true, false}, false}
};

// gtest appends this to the test name, so every case name must be unique and made of letters,
// digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<SCase>& info)
{
    return std::string(info.param.name);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Files, ReaderNativeOnlyTest, ::testing::ValuesIn(kCases), CaseName);

namespace
{
// Leaves out chunk-read audio, since the order test compares packet for packet.
std::vector<SCase> SampleCases()
{
    std::vector<SCase> cases;
    for (const SCase& c : kCases)
        if (!c.chunkAudio) cases.push_back(c);
    return cases;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Files, ReaderNativeOnlyOrderTest, ::testing::ValuesIn(SampleCases()), CaseName);

TEST(ReaderNativeOnlyFileTest, FragmentedFileOpensWithoutPackets)
{
    // Not a fixture test, so it initializes the API itself and deinitializes it after the reader's
    // scope has closed.
    ASSERT_EQ(0u, MMFApiInitialize());
    MMFTest::CTempDir dir;
    std::string path = dir.File("fragmented.mp4");
    // With empty_moov the samples go into fragments; the file still opens with one stream, but
    // with zero packets and ReadPacket returning 8.
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -g 5 "
        "-movflags frag_keyframe+empty_moov '" + path + "'");
    {
        SOpened opened(path, ORDER_BY_DECODING_TIME);
        EXPECT_EQ(0u, opened.code);
        EXPECT_EQ(1u, opened.streams.GetCount());
        EXPECT_EQ(0u, opened.reader.GetPacketCount64());
        SMediaPacketInfo info{};
        EXPECT_EQ(8u, opened.reader.ReadPacket(&info));
    }
    MMFApiDeinitialize();
}

// With negative composition offsets only the video track is lost: one stream remains, of type 2.
TEST(ReaderNativeOnlyFileTest, NegativeCompositionOffsetsLoseOnlyTheirTrack)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    MMFTest::CTempDir dir;
    std::string path = dir.File("negative.mp4");
    Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=8000 "
                    "-t 1 -pix_fmt yuv420p -c:v libx264 -bf 2 -c:a aac -b:a 16k -movflags negative_cts_offsets '") +
        path + "'");
    {
        SOpened opened(path, ORDER_BY_DECODING_TIME);
        EXPECT_EQ(0u, opened.code);
        ASSERT_EQ(1u, opened.streams.GetCount());
        EXPECT_EQ(2u, opened.streams[0].streamType);  // the audio track is left
        EXPECT_FALSE(opened.reader.IsMdatAfterWide());
    }
    std::string mov = dir.File("wide.mov");
    // A mov written by ffmpeg must report its mdat right after a wide box.
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 '" + mov + "'");
    {
        SOpened opened(mov, ORDER_BY_DECODING_TIME);
        EXPECT_EQ(0u, opened.code);
        EXPECT_TRUE(opened.reader.IsMdatAfterWide());
    }
    MMFApiDeinitialize();
}

namespace
{
// Reads four bytes at at as a big-endian number; each char goes through uint8_t so bytes above
// 0x7F do not sign-extend.
uint32_t Be32(const std::string& s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Inverse of Be32: highest byte first.
std::string PutBe32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The boxes of bytes with every stco turned into a co64 of the same offsets.
std::string WidenChunkOffsets(const std::string& bytes)
{
    // Walks the boxes of one level, descending into these container types, and rebuilds each box
    // with a size taken from its possibly grown payload, so containers grow along with the co64
    // inside them.
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl"};
    std::string out;
    size_t at = 0;
    while (at + 8 <= bytes.size())
    {
        uint32_t size = Be32(bytes, at);
        // A size below 8 or one running past the bytes ends the walk, and what follows is not
        // copied.
        if (size < 8 || at + size > bytes.size()) break;
        std::string type = bytes.substr(at + 4, 4);
        std::string payload = bytes.substr(at + 8, size - 8);
        if (std::find(containers.begin(), containers.end(), type) != containers.end())
        {
            payload = WidenChunkOffsets(payload);
        }
        else if (type == "stco")
        {
            // An stco payload holds four bytes of version and flags, a four-byte count, then
            // 32-bit offsets; each offset gets a zero high word, so a count of 3 turns 20 payload
            // bytes into 32 and the box from 28 bytes into 40.
            uint32_t count = Be32(payload, 4);
            std::string wide = payload.substr(0, 8);
            for (uint32_t i = 0; i < count; ++i) wide += PutBe32(0) + payload.substr(8 + 4 * i, 4);
            payload = wide;
            type = "co64";
        }
        out += PutBe32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
        at += size;
    }
    return out;
}
} // namespace

TEST(ReaderNativeOnlyFileTest, ChunkOffsetsOf64BitsReadAsThoseOf32)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    MMFTest::CTempDir dir;
    std::string narrow = dir.File("narrow.mp4");
    std::string wide = dir.File("wide.mp4");
    Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=8000 "
                      "-t 1 -pix_fmt yuv420p -c:v libx264 -bf 2 -c:a aac -b:a 16k '") + narrow + "'");
    // The movie box lies behind the media data: widening it moves no sample.
    std::string bytes = FileBytes(narrow, 0, 1u << 20);
    std::string widened = WidenChunkOffsets(bytes);
    ASSERT_NE(std::string::npos, widened.find("co64"));
    ASSERT_EQ(std::string::npos, widened.find("stco"));
    FILE* f = fopen(wide.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(widened.data(), 1, widened.size(), f);
    fclose(f);
    {
        // Both files are read in file-offset order and must give the same tracks, times and bytes,
        // packet by packet.
        SOpened a(narrow, ORDER_BY_FILE_OFFSET);
        SOpened b(wide, ORDER_BY_FILE_OFFSET);
        ASSERT_EQ(0u, a.code);
        ASSERT_EQ(0u, b.code);
        std::vector<SPacket> pa = a.ReadAll();
        std::vector<SPacket> pb = b.ReadAll();
        ASSERT_EQ(pa.size(), pb.size());
        ASSERT_GT(pa.size(), 20u);
        for (size_t i = 0; i < pa.size(); ++i)
        {
            EXPECT_EQ(pa[i].track, pb[i].track) << i;
            EXPECT_EQ(pa[i].dts, pb[i].dts) << i;
            EXPECT_TRUE(pa[i].data == pb[i].data) << i;
        }
    }
    MMFApiDeinitialize();
}

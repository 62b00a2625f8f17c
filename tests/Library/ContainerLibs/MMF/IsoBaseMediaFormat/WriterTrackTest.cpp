// The boxes of one track as the track writer lays them out: sizes and fields
// of tkhd, edts/elst, mdia, mdhd, hdlr, vmhd/smhd, dref, the sample entries
// and the empty tables, the four edit list forms, the 64-bit versions, the
// fragmented form, and the per-track box field values.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace {

// The SPS and PPS bytes reappear unchanged inside the expected avcC below.
const std::vector<uint8_t> kSps25 = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E, 0x02, 0x20, 0x00, 0x00, 0x03,
                                     0x00, 0x20, 0x00, 0x00, 0x06, 0x51, 0xE2, 0x44, 0xD4, 0x00, 0x00, 0x01};
const std::vector<uint8_t> kPps4 = {0x68, 0xEB, 0xEC, 0xB2};

// One 32-bit big-endian field of a box, read at an offset counted from the start of the box
// header.
struct SField
{
    const char* path;
    size_t offset;  // in the whole box
    uint32_t value;
};

// Opened and closed with no packets, so every table is empty and every duration is 0.
TEST(WriterTrackTest, EmptyVideoTrackBoxes)
{
    CWriterStreams streams;
    streams.H264(kSps25, kPps4);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();

    const struct
    {
        const char* path;
        size_t size;
    } sizes[] = {
        {"wide", 8},
        {"mdat", 8},
        {"moov/mvhd", 108},
        {"moov/trak/tkhd", 92},
        {"moov/trak/edts/elst", 28},
        {"moov/trak/mdia/mdhd", 32},
        {"moov/trak/mdia/hdlr", 33},
        {"moov/trak/mdia/minf/vmhd", 20},
        {"moov/trak/mdia/minf/dinf/dref", 28},
        {"moov/trak/mdia/minf/dinf/dref/url ", 12},
        {"moov/trak/mdia/minf/stbl/stsd/avc1", 86 + 48},
        {"moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 48},
        {"moov/trak/mdia/minf/stbl/stts", 16},
        {"moov/trak/mdia/minf/stbl/ctts", 16},
        {"moov/trak/mdia/minf/stbl/stsc", 16},
        {"moov/trak/mdia/minf/stbl/stsz", 20},
        {"moov/trak/mdia/minf/stbl/stco", 16},
        {"moov/trak/mdia/minf/stbl/stss", 16},
    };
    // FindBox gives an empty vector for a missing box, so a missing box shows up as a size of 0.
    // The avc1 size is its 86 own bytes plus the 48-byte avcC.
    for (const auto& c : sizes) EXPECT_EQ(c.size, FindBox(file, c.path).size()) << c.path;
    // A non-fragmented file has no mvex.
    EXPECT_TRUE(FindBox(file, "moov/mvex").empty());

    const SField fields[] = {
        {"moov/mvhd", 8, 0x00000000},                  // version 0, flags 0
        {"moov/mvhd", 24, 0},                          // duration
        {"moov/mvhd", 104, 2},                         // next_track_ID
        {"moov/trak/tkhd", 8, 0x00000007},             // version 0, flags 7
        {"moov/trak/tkhd", 20, 1},                     // track id
        {"moov/trak/tkhd", 28, 0},                     // duration
        {"moov/trak/tkhd", 48, 0x00010000},            // matrix a
        {"moov/trak/tkhd", 80, 0x40000000},            // matrix w
        {"moov/trak/tkhd", 84, 64u << 16},             // width
        {"moov/trak/tkhd", 88, 48u << 16},             // height
        {"moov/trak/edts/elst", 12, 1},                // one empty edit (0, -1, 1, 0)
        {"moov/trak/edts/elst", 16, 0},
        {"moov/trak/edts/elst", 20, 0xFFFFFFFF},
        {"moov/trak/edts/elst", 24, 0x00010000},
        {"moov/trak/mdia/mdhd", 20, 25},               // media time scale
        {"moov/trak/mdia/mdhd", 24, 0},                // duration
        {"moov/trak/mdia/mdhd", 28, 0x7FFF0000},       // language, pre-defined
        {"moov/trak/mdia/hdlr", 16, 0x76696465},       // "vide"
        {"moov/trak/mdia/minf/vmhd", 8, 0x00000001},   // flags 1
        {"moov/trak/mdia/minf/dinf/dref", 12, 1},      // one entry
        {"moov/trak/mdia/minf/dinf/dref", 24, 0x00000001},  // "url " flags 1
        {"moov/trak/mdia/minf/stbl/stsd/avc1", 32, (64u << 16) | 48},
        {"moov/trak/mdia/minf/stbl/stsd/avc1", 36, 0x00480000},
    };
    for (const auto& c : fields)
    {
        // The message names the path and the offset, because one path is checked at several
        // offsets.
        EXPECT_EQ(c.value, BoxU32(FindBox(file, c.path), c.offset)) << c.path << " @" << c.offset;
    }
    const std::vector<uint8_t> hdlr = FindBox(file, "moov/trak/mdia/hdlr");
    // A 33-byte hdlr is the 32 fixed bytes plus an empty name with its terminating zero.
    EXPECT_EQ(0, hdlr.back());

    // The visual entry: frame count 1, "AVC Coding" as a pascal string,
    // depth 24, pre-defined -1.
    const std::vector<uint8_t> avc1 = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/avc1");
    // The visual entry's fields: frame count at 48, a 32-byte compressor name field at 50 (a
    // length byte, then the text), depth at 82 and pre-defined at 84.
    EXPECT_EQ(1, avc1[48] << 8 | avc1[49]);
    EXPECT_EQ(10, avc1[50]);
    EXPECT_EQ("AVC Coding", std::string(avc1.begin() + 51, avc1.begin() + 61));
    EXPECT_EQ(0x0018, avc1[82] << 8 | avc1[83]);
    EXPECT_EQ(0xFFFF, avc1[84] << 8 | avc1[85]);

    // avcC of a 25-byte SPS and a 4-byte PPS.
    std::vector<uint8_t> avcC = {0, 0, 0, 48, 'a', 'v', 'c', 'C', 1, 77, 0x40, 10, 0xFF, 0xE1, 0, 25};
    avcC.insert(avcC.end(), kSps25.begin(), kSps25.end());
    avcC.insert(avcC.end(), {1, 0, 4});
    avcC.insert(avcC.end(), kPps4.begin(), kPps4.end());
    EXPECT_EQ(avcC, FindBox(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"));
}

// Empty edit (E, -1) when the track starts late or holds nothing, media
// edit (D, delta) from the first sample's composition offset.
TEST(WriterTrackTest, EditListForms)
{
    struct SPacket
    {
        uint64_t dts, pts;
    };
    struct SCase
    {
        const char* name;
        std::vector<SPacket> packets;
        // A movie-scale cap on the track; 0 leaves the track uncapped.
        uint64_t limit;  // movie scale, 0 none
        std::vector<uint32_t> elst;  // entries as written (v0: duration, time, rate)
        // In the movie scale of 90000.
        uint32_t tkhdDuration;
    };
    // Movie scale 90000, track scale 25 (40 ms a unit).
    const SCase cases[] = {
        {"empty", {}, 0, {0, 0xFFFFFFFF, 0x00010000}, 0},
        {"starts at 0", {{0, 0}, {40, 40}, {80, 80}}, 0, {10800, 0, 0x00010000}, 10800},
        {"starts late", {{1000, 1000}, {1040, 1040}}, 0, {90000, 0xFFFFFFFF, 0x00010000, 7200, 0, 0x00010000},
         97200},
        {"composition offsets", {{0, 80}, {40, 200}, {80, 120}},
         0, {7200, 0xFFFFFFFF, 0x00010000, 10800, 2, 0x00010000}, 18000},
        {"limit below the start", {{1000, 1000}, {1040, 1040}}, 3600, {3600, 0xFFFFFFFF, 0x00010000}, 3600},
        {"limit cuts the media", {{0, 0}, {40, 40}, {80, 80}}, 7200, {7200, 0, 0x00010000}, 7200},
    };
    // A 40 ms unit is 3600 at 90000. "Starts at 0": 3 × 3600 = 10800. "Starts late": 1000 ms empty
    // (90000) plus 7200 of media. "Composition offsets": the first PTS at 80 gives an empty 7200,
    // then 10800 of media from media time 2 (80 ms), 18000 in all. The limits cut the total to
    // 3600 or 7200.
    for (const SCase& c : cases)
    {
        CWriterStreams streams;
        streams.H264(kSps25, kPps4);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Open()) << c.name;
        // Every sample is a key frame with the same five-byte payload.
        for (const SPacket& p : c.packets) ASSERT_TRUE(rig.Write(0, p.dts, p.pts, true, {0, 0, 0, 1, 0x65})) << c.name;
        // The limit is set after the packets and before close, where the edit list is written.
        if (c.limit != 0) rig.Track(0).SetDurationLimit(c.limit);
        ASSERT_TRUE(rig.Close()) << c.name;
        const std::vector<uint8_t> file = rig.File();
        const std::vector<uint8_t> elst = FindBox(file, "moov/trak/edts/elst");
        // A version-0 elst is 16 bytes plus 12 per entry, and c.elst holds three words per entry.
        ASSERT_EQ(16 + 4 * c.elst.size(), elst.size()) << c.name;
        EXPECT_EQ(c.elst.size() / 3, BoxU32(elst, 12)) << c.name;
        for (size_t i = 0; i < c.elst.size(); ++i) EXPECT_EQ(c.elst[i], BoxU32(elst, 16 + 4 * i)) << c.name << " " << i;
        EXPECT_EQ(c.tkhdDuration, BoxU32(FindBox(file, "moov/trak/tkhd"), 28)) << c.name;
    }
}

TEST(WriterTrackTest, DurationsPast32BitsUseVersion1)
{
    // One unit a second: a sample of 50000 s gives 4.5e9 in the movie scale
    // of 90000, while the media duration stays small.
    CWriterStreams streams;
    streams.H264(kSps25, kPps4, {}, MMF_CODEC_H264, 1, 1);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Write(0, 0, 0, true, {0, 0, 0, 1, 0x65}));
    // The second sample sits 50000 s after the first. With a one-second last sample the span is
    // 50001 s, and 50001 × 90000 = 4.5e9 passes 2^32.
    ASSERT_TRUE(rig.Write(0, 50000000, 50000000, true, {0, 0, 0, 1, 0x65}));
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    const uint64_t d = 50001ull * 90000;
    const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
    // Version 1 widens creation, modification and duration to 64 bits: 92 + 12 = 104, with the
    // duration at 36.
    ASSERT_EQ(104u, tkhd.size());
    EXPECT_EQ(1, tkhd[8]);
    EXPECT_EQ(d, BoxU64(tkhd, 36));
    const std::vector<uint8_t> elst = FindBox(file, "moov/trak/edts/elst");
    // A version-1 entry is 20 bytes: 64-bit duration, 64-bit media time and the rate.
    ASSERT_EQ(16u + 20, elst.size());
    EXPECT_EQ(1, elst[8]);
    EXPECT_EQ(d, BoxU64(elst, 16));
    EXPECT_EQ(0u, BoxU64(elst, 24));
    const std::vector<uint8_t> mdhd = FindBox(file, "moov/trak/mdia/mdhd");
    // In the media scale 50001 fits in 32 bits, so mdhd keeps version 0.
    ASSERT_EQ(32u, mdhd.size());
    EXPECT_EQ(50001u, BoxU32(mdhd, 24));
    const std::vector<uint8_t> mvhd = FindBox(file, "moov/mvhd");
    // mvhd version 1 is 108 + 12 bytes, with the duration at 32.
    ASSERT_EQ(120u, mvhd.size());
    EXPECT_EQ(d, BoxU64(mvhd, 32));
}

TEST(WriterTrackTest, TimesPast2040UseVersion1)
{
    // 2^32 seconds after 1904 is February 2040.
    const uint64_t time = 0x100000000ull;
    CWriterStreams streams;
    streams.H264(kSps25, kPps4);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    rig.Track(0).SetTkhdModificationTime(time);
    rig.Track(0).SetMdhdCreationTime(time);
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
    // Only the modification time passes 32 bits, and that is enough to put tkhd in version 1; in
    // that version the modification time sits at 20.
    ASSERT_EQ(104u, tkhd.size());
    EXPECT_EQ(time, BoxU64(tkhd, 20));
    const std::vector<uint8_t> mdhd = FindBox(file, "moov/trak/mdia/mdhd");
    // mdhd version 1: creation at 12, time scale at 28, language at 40.
    ASSERT_EQ(44u, mdhd.size());
    EXPECT_EQ(1, mdhd[8]);
    EXPECT_EQ(time, BoxU64(mdhd, 12));
    EXPECT_EQ(25u, BoxU32(mdhd, 28));
    EXPECT_EQ(0x7FFF, mdhd[40] << 8 | mdhd[41]);
}

TEST(WriterTrackTest, AudioTrackAndHandlerName)
{
    CWriterStreams streams;
    streams.Audio(MMF_CODEC_AAC, 44100, 2, 16);
    CWriterRig rig(streams, nullptr, true);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Track(0).SetHandlerName("abc"));
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    const std::vector<uint8_t> smhd = FindBox(file, "moov/trak/mdia/minf/smhd");
    // 16 bytes: the header, version/flags, balance and 2 reserved bytes.
    EXPECT_EQ(16u, smhd.size());
    EXPECT_TRUE(FindBox(file, "moov/trak/mdia/minf/vmhd").empty());
    const std::vector<uint8_t> entry = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    // 8 header + 8 sample-entry bytes + 20 audio bytes: channels at 24, sample size at 26, 16.16
    // rate at 32.
    ASSERT_EQ(36u, entry.size());
    EXPECT_EQ(2, entry[24] << 8 | entry[25]);
    EXPECT_EQ(16, entry[26] << 8 | entry[27]);
    EXPECT_EQ(44100u << 16, BoxU32(entry, 32));
    const std::vector<uint8_t> hdlr = FindBox(file, "moov/trak/mdia/hdlr");
    // 32 fixed bytes plus "abc" and its terminating zero.
    ASSERT_EQ(36u, hdlr.size());
    EXPECT_EQ(0x736F756Eu, BoxU32(hdlr, 16));  // "soun"
    EXPECT_EQ("abc", std::string(hdlr.begin() + 32, hdlr.begin() + 35));
    EXPECT_EQ(0, hdlr[35]);
    // The tkhd volume at 44 reads 0x0100 for the audio track.
    EXPECT_EQ(0x0100, FindBox(file, "moov/trak/tkhd")[44] << 8 | FindBox(file, "moov/trak/tkhd")[45]);
}

TEST(WriterTrackTest, FragmentedTrackWritesOnlyTableHeaders)
{
    CWriterStreams streams;
    streams.H264(kSps25, kPps4);
    CWriterRig rig(streams, nullptr, false, true);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Close());
    // The moov comes from the composer rather than from the file.
    const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
    EXPECT_TRUE(FindBox(moov, "moov/trak/edts").empty());
    // A fragmented track has no edit list and a tkhd duration of 0.
    EXPECT_EQ(0u, BoxU32(FindBox(moov, "moov/trak/tkhd"), 28));
    const std::vector<uint8_t> trex = FindBox(moov, "moov/mvex/trex");
    // trex: track ID at 12 and default sample description index at 16.
    ASSERT_EQ(32u, trex.size());
    EXPECT_EQ(1u, BoxU32(trex, 12));
    EXPECT_EQ(1u, BoxU32(trex, 16));
    for (const char* table : {"stts", "ctts", "stsc", "stco", "stss"})
    {
        EXPECT_EQ(16u, FindBox(moov, std::string("moov/trak/mdia/minf/stbl/") + table).size()) << table;
    }
    EXPECT_EQ(20u, FindBox(moov, "moov/trak/mdia/minf/stbl/stsz").size());
    // The estimate must be at least the real moov size.
    EXPECT_LE(moov.size(), rig.m_writer.GetMoovSizeEstimate());
}

// Times to sample numbers and back over the stts entries, in ms, for a
// track that starts at 0 and one that starts a second late.
TEST(WriterTrackTest, SampleTimeWalks)
{
    // The same walks run with and without a one-second start, so results are relative to the first
    // sample.
    for (uint64_t first : {0, 1000})
    {
        CWriterStreams streams;
        streams.H264(kSps25, kPps4);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Open());
        // Units of 40 ms: 0, 1, 2, 5, 6, 7 -> entries (2, 1), (1, 3), (3, 1).
        for (uint64_t t : {0, 40, 80, 200, 240, 280}) ASSERT_TRUE(rig.Write(0, first + t, first + t, true, {1}));
        const struct
        {
            uint64_t ms;
            uint32_t sample;
        } times[] = {{0, 0}, {20, 1}, {80, 2}, {120, 2}, {160, 3}, {280, 5}, {1000, 5}, {40, 1}, {0, 0}};
        std::vector<uint64_t> in;
        std::vector<uint32_t> expected;
        for (const auto& t : times)
        {
            in.push_back(first + t.ms);
            expected.push_back(t.sample);
        }
        std::vector<uint32_t> samples(in.size());
        ASSERT_TRUE(rig.m_writer.WalkSampleTimes(0, 1000, static_cast<uint32_t>(in.size()), in.data(), samples.data()));
        EXPECT_EQ(expected, samples) << first;
        // Sample 6 is past the last one and answers with the last sample's time, 280.
        const std::vector<uint32_t> numbers = {0, 1, 2, 3, 4, 5, 6, 2, 0};
        std::vector<uint64_t> ms(numbers.size());
        ASSERT_TRUE(rig.m_writer.WalkSampleTimesBackward(0, 1000, static_cast<uint32_t>(numbers.size()), numbers.data(),
                                                         ms.data()));
        std::vector<uint64_t> expectedMs;
        for (uint64_t t : {0, 40, 80, 200, 240, 280, 280, 80, 0}) expectedMs.push_back(first + t);
        EXPECT_EQ(expectedMs, ms) << first;
    }
    CWriterStreams streams;
    streams.H264(kSps25, kPps4);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    uint64_t time = 0;
    uint32_t sample = 0;
    // With no samples written the walk fails and leaves code 28.
    EXPECT_FALSE(rig.m_writer.WalkSampleTimes(0, 1000, 1, &time, &sample));
    EXPECT_EQ(28u, rig.m_errors.LastCode());
}

// Per-track field values: the type each needs, the stream type it applies
// to, and what is written.
TEST(WriterTrackTest, BoxFieldValues)
{
    CWriterStreams streams;
    // Stream 0 is the default video stream, written with an mp4v entry, and stream 1 is AAC at
    // 48000; stream 2 does not exist.
    streams.H264().Audio(MMF_CODEC_AAC, 48000);
    CWriterRig rig(streams, nullptr, true);
    ASSERT_TRUE(rig.Open());
    const int32_t matrix[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::string name31(31, 'n'), name32(32, 'n');
    auto value = [](uint32_t type) {
        SMMFValue v{};
        v.type = type;
        return v;
    };
    SMMFValue i16 = value(MMF_VALUE_INT16), u16 = value(MMF_VALUE_UINT16), u32 = value(MMF_VALUE_UINT32);
    SMMFValue triple = value(MMF_VALUE_UINT16_TRIPLE), record = value(MMF_VALUE_RECORD);
    SMMFValue s31 = value(MMF_VALUE_STRING), s32 = value(MMF_VALUE_STRING);
    i16.value.i16 = -5;
    u16.value.u16 = 7;
    u32.value.u32 = 0x00200000;
    triple.value.triple[0] = 1, triple.value.triple[1] = 2, triple.value.triple[2] = 3;
    record.value.record = matrix;
    SMMFValue noRecord = value(MMF_VALUE_RECORD);
    s31.value.string = name31.c_str();
    s32.value.string = name32.c_str();
    struct SCase
    {
        int32_t stream;
        uint32_t field;
        SMMFValue value;
        bool result;
        bool handled;
        uint32_t code;
        uint32_t detail;
    };
    // A field given the wrong value type fails with 505, and a record with no data fails with 509,
    // each with the field as detail. vmhd/smhd fields on the other kind of stream give 38. A
    // 32-character compressor name gives 36, while 31 fits after the length byte. Unknown fields
    // 519 and 1281 succeed but are not handled, and the missing stream gives 9.
    const SCase cases[] = {
        {0, BOX_FIELD_TKHD_LAYER, i16, true, true, 0, 0},
        {0, BOX_FIELD_TKHD_LAYER, u32, false, true, 505, BOX_FIELD_TKHD_LAYER},
        {0, BOX_FIELD_TKHD_MATRIX, noRecord, false, true, 509, BOX_FIELD_TKHD_MATRIX},
        {0, BOX_FIELD_TKHD_MATRIX, record, true, true, 0, 0},
        {0, BOX_FIELD_TKHD_WIDTH, u32, true, true, 0, 0},
        {0, BOX_FIELD_TKHD_FLAGS, u32, true, true, 0, 0},
        {0, 519, u32, true, false, 0, 0},
        {0, BOX_FIELD_VMHD_GRAPHICS_MODE, u16, true, true, 0, 0},
        {0, BOX_FIELD_VMHD_OPCOLOR, triple, true, true, 0, 0},
        {1, BOX_FIELD_VMHD_GRAPHICS_MODE, u16, false, true, 38, BOX_FIELD_VMHD_GRAPHICS_MODE},
        {1, BOX_FIELD_SMHD_BALANCE, i16, true, true, 0, 0},
        {0, BOX_FIELD_SMHD_BALANCE, i16, false, true, 38, BOX_FIELD_SMHD_BALANCE},
        {0, 1281, u32, true, false, 0, 0},
        {0, BOX_FIELD_VSE_HORIZONTAL_RESOLUTION, u32, true, true, 0, 0},
        {0, BOX_FIELD_VSE_COMPRESSOR_NAME, s31, true, true, 0, 0},
        {0, BOX_FIELD_VSE_COMPRESSOR_NAME, s32, false, true, 36, BOX_FIELD_VSE_COMPRESSOR_NAME},
        {0, BOX_FIELD_VSE_DEPTH, u16, true, true, 0, 0},
        {2, BOX_FIELD_TKHD_LAYER, i16, false, true, 9, 0},
    };
    for (const SCase& c : cases)
    {
        // Clearing makes LastCode 0 unless this call reports an error.
        rig.m_errors.m_errors.clear();
        // Starting at the opposite of the expected value proves the call writes handled.
        bool handled = !c.handled;
        EXPECT_EQ(c.result, rig.m_writer.ApplyBoxFieldValue(c.stream, c.field, c.value, handled)) << c.field;
        EXPECT_EQ(c.handled, handled) << c.field;
        EXPECT_EQ(c.code, rig.m_errors.LastCode()) << c.field;
        EXPECT_EQ(c.detail, rig.m_errors.LastDetail()) << c.field;
    }
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
    // Only the low 24 bits hold the flags.
    EXPECT_EQ(0x00200000u, BoxU32(tkhd, 8) & 0xFFFFFF);  // flags
    // -5 as a 16-bit two's complement value.
    EXPECT_EQ(0xFFFB, tkhd[40] << 8 | tkhd[41]);         // layer -5
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(i + 1, BoxU32(tkhd, 48 + 4 * i));
    EXPECT_EQ(0x00200000u, BoxU32(tkhd, 84));
    const std::vector<uint8_t> vmhd = FindBox(file, "moov/trak/mdia/minf/vmhd");
    // From offset 12: graphics mode 7, then the opcolor 1, 2, 3.
    EXPECT_EQ((std::vector<uint8_t>{0, 7, 0, 1, 0, 2, 0, 3}), std::vector<uint8_t>(vmhd.begin() + 12, vmhd.end()));
    const std::vector<uint8_t> entry = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/mp4v");
    EXPECT_EQ(0x00200000u, BoxU32(entry, 36));
    // The length byte 31, then the 31-character name.
    EXPECT_EQ(31, entry[50]);
    EXPECT_EQ(name31, std::string(entry.begin() + 51, entry.begin() + 82));
    EXPECT_EQ(7, entry[82] << 8 | entry[83]);
    // The second trak (index 1) is the audio track, and its smhd is searched inside that box.
    const std::vector<uint8_t> smhd = FindBox(FindBox(file, "moov/trak", 1), "trak/mdia/minf/smhd");
    EXPECT_EQ(0xFFFB, smhd[12] << 8 | smhd[13]);
}

} // namespace

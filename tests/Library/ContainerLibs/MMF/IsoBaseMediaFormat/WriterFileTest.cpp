// The file-level writer: where samples land in 'mdat', the 'mdat' header
// past 4 GiB, the movie duration, refused samples and failed writes that
// leave the tables as if the sample never came, and the movie box estimate.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace {

// Writes hand-made H.264 samples through a CWriterRig and reads the finished file back with
// FindBox, BoxU32 and BoxU64, checking box sizes and offsets at fixed byte positions. Several
// tests run a second rig as an oracle. The oracle gets the same samples minus the refused, failed
// or deleted ones, and its 'mdat' or 'stbl' bytes must match, so any table entry left behind by an
// undone sample shows up as a difference. The 4 GiB test writes through a CCountingFile, and the
// estimate test draws its packets from a seeded generator.
const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xEC, 0xB2};

// Every byte of a sample is fill, so a sample's bytes in 'mdat' show which write they came from;
// the offset arithmetic below relies on the default size of 10.
std::vector<uint8_t> Sample(uint8_t fill, size_t size = 10)
{
    return std::vector<uint8_t>(size, fill);
}

// The entry count is the 32-bit word at 12, after the 8-byte box header and 4 bytes of version and
// flags; the offsets follow from 16, four bytes each. A track without 'stco' gives an empty list,
// because the empty check stops the loop before BoxU32 reads.
std::vector<uint32_t> ChunkOffsets(const std::vector<uint8_t>& trak)
{
    std::vector<uint32_t> offsets;
    const std::vector<uint8_t> stco = FindBox(trak, "trak/mdia/minf/stbl/stco");
    for (size_t i = 0; !stco.empty() && i < BoxU32(stco, 12); ++i) offsets.push_back(BoxU32(stco, 16 + 4 * i));
    return offsets;
}

// Two tracks written A, A, B, A: each change of track starts a new chunk, and four zero bytes
// separate the chunks in 'mdat'.
TEST(WriterFileTest, ChangeOfTrackLeavesFourZeroBytes)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps).H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Write(0, 0, 0, true, Sample(0xA1)));
    ASSERT_TRUE(rig.Write(0, 40, 40, false, Sample(0xA2)));
    ASSERT_TRUE(rig.Write(1, 0, 0, true, Sample(0xB1)));
    ASSERT_TRUE(rig.Write(0, 80, 80, false, Sample(0xA3)));
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    // ftyp 20, wide 8, mdat header 8: the data starts at 36. The other
    // track's sample closes the first chunk.
    EXPECT_EQ((std::vector<uint32_t>{36, 74}), ChunkOffsets(FindBox(file, "moov/trak", 0)));
    // The B chunk follows A1, A2 and four zero bytes: 36 + 10 + 10 + 4 = 60. A3 follows B1 and
    // four more zeros: 60 + 10 + 4 = 74.
    EXPECT_EQ((std::vector<uint32_t>{60}), ChunkOffsets(FindBox(file, "moov/trak", 1)));
    // The expected 'mdat' payload in file order; the zero runs match the gaps between the chunk
    // offsets above.
    std::vector<uint8_t> data = Sample(0xA1);
    for (const auto& part : {Sample(0xA2), Sample(0, 4), Sample(0xB1), Sample(0, 4), Sample(0xA3)})
        data.insert(data.end(), part.begin(), part.end());
    const std::vector<uint8_t> mdat = FindBox(file, "mdat");
    ASSERT_EQ(8 + data.size(), mdat.size());
    EXPECT_EQ(data, std::vector<uint8_t>(mdat.begin() + 8, mdat.end()));
    // next_track_ID is the last word of a version 0 'mvhd', which is 108 bytes long, hence offset
    // 104; with track IDs 1 and 2 it is 3.
    EXPECT_EQ(3u, BoxU32(FindBox(file, "moov/mvhd"), 104));  // next_track_ID
}

TEST(WriterFileTest, MovieDurationIsRoundedUp)
{
    // 1001 units at 30000 a second in a movie scale of 1000: 33.37 -> 34.
    CWriterStreams streams;
    streams.H264(kSps, kPps, {}, MMF_CODEC_H264, 30000, 1001);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open(1000, 1000));
    ASSERT_TRUE(rig.Write(0, 0, 0, true, Sample(1)));
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    // In 'mvhd' the time scale is at 20 and the duration at 24. 'tkhd' keeps its duration at 28 in
    // the movie scale, while 'mdhd' keeps the unrounded 1001 in the track's own scale of 30000.
    EXPECT_EQ(1000u, BoxU32(FindBox(file, "moov/mvhd"), 20));
    EXPECT_EQ(34u, BoxU32(FindBox(file, "moov/mvhd"), 24));
    EXPECT_EQ(34u, BoxU32(FindBox(file, "moov/trak/tkhd"), 28));
    EXPECT_EQ(1001u, BoxU32(FindBox(file, "moov/trak/mdia/mdhd"), 24));
}

TEST(WriterFileTest, MediaDataPast4GiBTakesTheWideBox)
{
    CCountingFile mediaData;
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams, &mediaData);
    ASSERT_TRUE(rig.Open());
    std::vector<uint8_t> head(64, 0x5A);
    // Three samples of 2 GiB each make 'mdat' over 6 GiB, past what a 32-bit box size can hold.
    const uint32_t size = 0x80000000u;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.WriteRaw(0, i * 40, i * 40, true, head.data(), size));
    ASSERT_TRUE(rig.Close());
    // The 16 bytes of 'wide' and the old header are one 64-bit 'mdat' header;
    // the first sample has not moved.
    const uint64_t total = 16 + 3ull * size;
    // A 32-bit size of 1 means the real size follows as a 64-bit word; the first 16 bytes of the
    // head are that header, and the next 16 are the start of the first sample.
    std::vector<uint8_t> expected = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(total >> shift));
    expected.insert(expected.end(), 16, 0x5A);
    std::vector<uint8_t> got = mediaData.Head();
    got.resize(32);
    EXPECT_EQ(expected, got);
    // Offsets past 4 GiB need 'co64'. Its size of 16 + 24 is the 8-byte header, version and flags,
    // the count, and three 8-byte offsets; the first offset is 20 + 16 = 36.
    const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
    EXPECT_TRUE(FindBox(moov, "moov/trak/mdia/minf/stbl/stco").empty());
    const std::vector<uint8_t> co64 = FindBox(moov, "moov/trak/mdia/minf/stbl/co64");
    ASSERT_EQ(16u + 24, co64.size());
    EXPECT_EQ(36u, BoxU64(co64, 16));
    EXPECT_EQ(36u + size, BoxU64(co64, 24));
    EXPECT_EQ(36u + 2ull * size, BoxU64(co64, 32));
}

// Without its headers the media data takes no sample: offsets would point
// at the wrong bytes.
TEST(WriterFileTest, MediaDataThatCannotBeginTakesNoSample)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams);
    // A media data component that fails to open read-write lets Parameters and Initialize pass but
    // stops Start.
    rig.m_composer.FailAccessType(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA, COMPONENT_ACCESS_READ_WRITE);
    ASSERT_TRUE(rig.Parameters());
    ASSERT_TRUE(rig.Initialize());
    EXPECT_FALSE(rig.Start());
    EXPECT_FALSE(rig.Write(0, 0, 0, true, Sample(1)));
    // The refused sample leaves the expected code and adds no bytes to the media data.
    EXPECT_EQ(50u, rig.m_errors.LastCode());
    EXPECT_EQ(0u, rig.m_composer.MediaDataSize());
}

TEST(WriterFileTest, FreeBoxes)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    // 8 is a header with no body, 9 adds one byte of body, and the two larger sizes need longer
    // runs of zero bytes.
    for (uint32_t size : {8u, 9u, 3968u + 8, 10000u})
    {
        for (bool headerOnly : {false, true})
        {
            CTestFile file(4096);
            ASSERT_TRUE(rig.m_writer.WriteFreeBox(file, size, headerOnly)) << size;
            // The box is a big-endian size and then the type; with headerOnly only these 8 bytes
            // are written, otherwise zeros fill the box up to size.
            std::vector<uint8_t> expected = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                                             'f', 'r', 'e', 'e'};
            if (!headerOnly) expected.resize(size, 0);
            EXPECT_EQ(expected, file.Bytes()) << size << " " << headerOnly;
        }
    }
}

// The 'stbl' of every track, which holds no times of day.
std::vector<std::vector<uint8_t>> SampleTables(const std::vector<uint8_t>& file, uint32_t tracks)
{
    std::vector<std::vector<uint8_t>> tables;
    for (uint32_t i = 0; i < tracks; ++i) tables.push_back(FindBox(FindBox(file, "moov/trak", i), "trak/mdia/minf/stbl"));
    return tables;
}

// A refused sample carries a code and costs no other: the file equals one
// written without it.
TEST(WriterFileTest, RefusedSamplesLeaveNoTrace)
{
    // Both rigs get the same five samples. With withRefused set, one extra packet names stream 7,
    // which the two-stream setup lacks, and it must be refused with code 9.
    auto writeAll = [](CWriterRig& rig, bool withRefused) {
        EXPECT_TRUE(rig.Write(0, 0, 80, true, Sample(1)));
        EXPECT_TRUE(rig.Write(1, 0, 0, true, Sample(2)));
        EXPECT_TRUE(rig.Write(0, 40, 200, false, Sample(3)));
        if (withRefused)
        {
            SBaseMediaPacketInfo packet{};
            std::vector<uint8_t> bytes = Sample(9);
            packet.data = bytes.data();
            packet.SetSize(10);
            packet.samplesCount = 1;
            packet.streamIndex = 7;
            EXPECT_FALSE(rig.m_writer.WriteSample(packet));
            EXPECT_EQ(9u, rig.m_errors.LastCode());
            // (A decoding time below the track's last one is taken: files
            // record such times as given.)
        }
        EXPECT_TRUE(rig.Write(0, 80, 120, false, Sample(4)));
        EXPECT_TRUE(rig.Write(1, 40, 40, false, Sample(5)));
    };
    CWriterStreams streams, oracleStreams;
    streams.H264(kSps, kPps).H264(kSps, kPps);
    oracleStreams.H264(kSps, kPps).H264(kSps, kPps);
    CWriterRig rig(streams), oracle(oracleStreams);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(oracle.Open());
    writeAll(rig, true);
    writeAll(oracle, false);
    ASSERT_TRUE(rig.Close());
    ASSERT_TRUE(oracle.Close());
    // Equal 'mdat' bytes show that no byte of the refused packet was written; equal tables show
    // that no entry, chunk or offset shifted.
    EXPECT_EQ(FindBox(oracle.File(), "mdat"), FindBox(rig.File(), "mdat"));
    EXPECT_EQ(SampleTables(oracle.File(), 2), SampleTables(rig.File(), 2));
}

// A write that fails after the tables took the sample takes it back out:
// the tables never describe data that is not in the file.
TEST(WriterFileTest, FailedWriteTakesTheSampleBack)
{
    // Fails the first sample (a key frame, since keys fall at 0 and 3), a middle one and the
    // fifth; the oracle never sees the failed sample.
    for (size_t failing : {0, 2, 4})
    {
        CCountingFile mediaData;
        CWriterStreams streams, oracleStreams;
        streams.H264(kSps, kPps);
        oracleStreams.H264(kSps, kPps);
        CWriterRig rig(streams, &mediaData), oracle(oracleStreams);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(oracle.Open());
        for (size_t i = 0; i < 6; ++i)
        {
            const uint64_t t = i * 40;
            if (i == failing)
            {
                // Only writes made while this flag is set fail. FailWrites(false) and ClearError
                // let the following samples be written again, and continue keeps the failed sample
                // from the oracle.
                mediaData.FailWrites(true);
                EXPECT_FALSE(rig.Write(0, t, t, i % 3 == 0, Sample(static_cast<uint8_t>(i), 20)));
                EXPECT_NE(0u, rig.m_errors.LastCode());
                mediaData.FailWrites(false);
                mediaData.ClearError();
                continue;
            }
            ASSERT_TRUE(rig.Write(0, t, t, i % 3 == 0, Sample(static_cast<uint8_t>(i), 20))) << failing << " " << i;
            ASSERT_TRUE(oracle.Write(0, t, t, i % 3 == 0, Sample(static_cast<uint8_t>(i), 20)));
        }
        ASSERT_TRUE(rig.Close());
        ASSERT_TRUE(oracle.Close());
        const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
        const std::vector<uint8_t> oracleMoov = oracle.m_composer.Movie().Bytes();
        // Equal tables and equal media data sizes show that the failed sample's 20 bytes left no
        // entry behind and did not grow the media data.
        EXPECT_EQ(FindBox(oracleMoov, "moov/trak/mdia/minf/stbl"), FindBox(moov, "moov/trak/mdia/minf/stbl"))
            << "failing " << failing;
        EXPECT_EQ(oracle.m_composer.MediaDataSize(), rig.m_composer.MediaDataSize()) << "failing " << failing;
    }
}

// Deleting the last samples of a track leaves its tables as a track that
// never had them.
TEST(WriterFileTest, DeletedSamplesLeaveTheTablesOfAShorterTrack)
{
    // Presentation times run out of decoding order, so the composition offsets change with every
    // deleted sample. Keys fall on samples 0 and 4 and sizes are 10 + i, so 'stss' and 'stsz' show
    // which samples remain.
    const uint64_t pts[] = {80, 200, 120, 160, 320, 240, 280, 440};
    // Deleting 1 drops sample 7. Deleting 3 drops samples 5 to 7 but keeps the key at 4. Deleting
    // 7 leaves only sample 0, and deleting 8 empties the track.
    for (uint64_t deleted : {1, 3, 7, 8})
    {
        CWriterStreams streams, oracleStreams;
        streams.H264(kSps, kPps);
        oracleStreams.H264(kSps, kPps);
        CWriterRig rig(streams), oracle(oracleStreams);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(oracle.Open());
        for (uint64_t i = 0; i < 8; ++i)
        {
            ASSERT_TRUE(rig.Write(0, i * 40, pts[i], i % 4 == 0, Sample(static_cast<uint8_t>(i), 10 + i)));
            // The oracle gets only the first 8 - deleted samples.
            if (i < 8 - deleted)
            {
                ASSERT_TRUE(oracle.Write(0, i * 40, pts[i], i % 4 == 0, Sample(static_cast<uint8_t>(i), 10 + i)));
            }
        }
        ASSERT_TRUE(rig.m_writer.DeleteLastSamples(0, deleted)) << deleted;
        ASSERT_TRUE(rig.Close());
        ASSERT_TRUE(oracle.Close());
        EXPECT_EQ(FindBox(oracle.m_composer.Movie().Bytes(), "moov/trak/mdia/minf/stbl"),
                  FindBox(rig.m_composer.Movie().Bytes(), "moov/trak/mdia/minf/stbl"))
            << deleted;
    }
}

// The movie box never outgrows its estimate, whatever the packets.
TEST(WriterFileTest, MovieBoxEstimateIsAnUpperBound)
{
    // The fixed seed makes every run draw the same 40 rounds.
    std::mt19937 random(41);
    for (int round = 0; round < 40; ++round)
    {
        CWriterStreams streams;
        streams.H264(kSps, kPps).H264({}, {}, {}, MMF_CODEC_H264, 30000, 1001);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Open());
        uint64_t dts[2] = {0, 0};
        const int packets = static_cast<int>(random() % 400);
        for (int i = 0; i < packets; ++i)
        {
            const uint32_t s = random() % 2;
            // One step in three is a random 0 to 199 units, which can repeat a decoding time; the
            // rest step 40. Presentation times lead by 0 to 120, sizes run from 1 to 3000 bytes
            // and about one packet in eight is a key, so every table grows irregularly.
            dts[s] += random() % 3 == 0 ? random() % 200 : 40;
            const uint64_t pts = dts[s] + (random() % 4) * 40;
            ASSERT_TRUE(rig.Write(s, dts[s], pts, random() % 8 == 0, Sample(1, 1 + random() % 3000)));
        }
        // The estimates are read after FinalizeMdat and before WriteMoov, then compared with what
        // WriteMoov actually writes, for the whole box and for each track.
        ASSERT_TRUE(rig.m_writer.FinalizeMdat());
        const uint64_t estimate = rig.m_writer.GetMoovSizeEstimate();
        uint64_t trakEstimates[2];
        for (uint32_t s = 0; s < 2; ++s)
            trakEstimates[s] = rig.Track(s).EstimateTrackBoxesSize() + rig.Track(s).GetTablesSize();
        ASSERT_TRUE(rig.m_writer.WriteMoov());
        const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
        EXPECT_GE(estimate, moov.size()) << "round " << round;
        for (uint32_t s = 0; s < 2; ++s)
            EXPECT_GE(trakEstimates[s], FindBox(moov, "moov/trak", s).size()) << "round " << round;
    }
}

} // namespace

/*
 * Tests the ISO base media sample-table writers (stts, ctts, stsc, stsz, stco/co64, stss) by
 * feeding packets through a CTableTrack and comparing the finished boxes byte for byte with boxes
 * built here. Small helpers make one-sample video and multi-sample audio packets, lay them out at
 * consecutive file offsets and derive every expected table sample by sample. Other tests drive the
 * stco table directly through media-data-offset and chunk events to cover 64-bit offsets and base
 * moves. Randomized prefixes check that each size estimate taken before Finish is never smaller
 * than the bytes written, and a final test shows that failed components make every table refuse
 * work.
 */
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace TableTest;

namespace {

// A video packet always carries exactly one sample (the fifth field), and its file offset defaults
// to 0 until Laid assigns one.
SPacket Video(uint32_t dts, uint32_t size, bool key = false, int32_t ctsOffset = 0, uint64_t fileOffset = 0)
{
    return SPacket{dts, ctsOffset, size, key, 1, fileOffset};
}

// An audio packet is always a sync sample with no composition offset; `samples` lets one packet
// stand for many packed samples.
SPacket Audio(uint32_t dts, uint32_t samples, uint32_t size = 4, uint64_t fileOffset = 0)
{
    return SPacket{dts, 0, size, true, samples, fileOffset};
}

typedef std::vector<std::pair<uint32_t, uint32_t>> Runs;

// Consecutive equal values as (count, value) runs.
Runs ToRuns(const std::vector<uint32_t>& values)
{
    // Example: {5, 5, 7, 5} gives runs {2,5}, {1,7}, {1,5}; an empty input gives no runs.
    Runs runs;
    for (uint32_t v : values)
    {
        if (!runs.empty() && runs.back().second == v)
            ++runs.back().first;
        else
            runs.push_back({1, v});
    }
    return runs;
}

// What a track of one-sample packets must hold, worked out sample by sample
// from the packets alone: the first sample starts at 0.
struct SExpected
{
    // Expected box bytes, keyed by table id so they can be compared id for id with what the track
    // writes.
    std::map<uint32_t, Bytes> boxes;
};

// Builds one box per table for one-sample packets; chunks are cut every samplesPerChunk packets,
// and each chunk's offset is its first packet's fileOffset.
SExpected Reference(const std::vector<SPacket>& packets, uint64_t end, uint32_t samplesPerChunk)
{
    std::vector<uint32_t> deltas, offsets, sizes, syncs;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        // The first sample always starts at 0 whatever its dts, and the last one runs to `end`.
        // Example: dts 0, 3600, 7200, 10800 with end 14400 give four deltas of 3600.
        const uint32_t start = i == 0 ? 0 : packets[i].dts;
        const uint32_t next = i + 1 < packets.size() ? packets[i + 1].dts : static_cast<uint32_t>(end);
        deltas.push_back(next - start);
        // A negative offset is stored as its 32-bit two's-complement pattern, so -3600 and 7200
        // stay in separate runs.
        offsets.push_back(static_cast<uint32_t>(packets[i].ctsOffset));
        sizes.push_back(packets[i].size);
        // Sync sample numbers are 1-based.
        if (packets[i].key) syncs.push_back(static_cast<uint32_t>(i + 1));
    }
    std::vector<uint32_t> chunkOffsets;
    std::vector<SStscEntry> stsc;
    // Example: 7 packets with 3 per chunk make chunks of 3, 3 and 1, so stsc holds {1,3,1} and
    // {3,1,1}.
    for (size_t first = 0, chunk = 1; first < packets.size(); first += samplesPerChunk, ++chunk)
    {
        chunkOffsets.push_back(static_cast<uint32_t>(packets[first].fileOffset));
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(samplesPerChunk, packets.size() - first));
        if (stsc.empty() || stsc.back().samplesPerChunk != n) stsc.push_back({static_cast<uint32_t>(chunk), n, 1});
    }
    SExpected e;
    e.boxes[STTS_TABLE] = RunsBox("stts", ToRuns(deltas));
    e.boxes[CTTS_TABLE] = RunsBox("ctts", ToRuns(offsets));
    e.boxes[STSC_TABLE] = StscBox(stsc);
    // Passes 0 as the first argument and lists every size individually.
    e.boxes[STSZ_TABLE] = StszBox(0, static_cast<uint32_t>(sizes.size()), sizes);
    e.boxes[STCO_TABLE] = ListBox("stco", chunkOffsets);
    e.boxes[STSS_TABLE] = ListBox("stss", syncs);
    return e;
}

// Offsets that follow each other as the media data would hold them.
std::vector<SPacket> Laid(std::vector<SPacket> packets, uint64_t start = 48)
{
    for (auto& p : packets)
    {
        // With the default start of 48, sizes 9, 7 and 5 get offsets 48, 57 and 64.
        p.fileOffset = start;
        start += p.size;
    }
    return packets;
}

// Every packet must be accepted; the result maps table id to finished box bytes.
std::map<uint32_t, Bytes> Write(const std::vector<SPacket>& packets, uint64_t end, const STrackOptions& options = {})
{
    CTableTrack track(options);
    for (auto& p : packets) EXPECT_TRUE(track.AddPacket(p));
    return track.Finish(end);
}

TEST(SampleTablesTest, TrackWithoutPacketsWritesEmptyBoxes)
{
    // With no packets every table still writes a box, only with no entries.
    auto boxes = Write({}, 0);
    EXPECT_EQ(RunsBox("stts", {}), boxes[STTS_TABLE]);
    EXPECT_EQ(RunsBox("ctts", {}), boxes[CTTS_TABLE]);
    EXPECT_EQ(StszBox(0, 0, {}), boxes[STSZ_TABLE]);
    EXPECT_EQ(StscBox({}), boxes[STSC_TABLE]);
    EXPECT_EQ(ListBox("stco", {}), boxes[STCO_TABLE]);
    EXPECT_EQ(ListBox("stss", {}), boxes[STSS_TABLE]);
}

// Byte-exact boxes of small tracks of one-sample packets, against boxes
// built from the layouts.
TEST(SampleTablesTest, VideoTracksAreWrittenExactly)
{
    // `end` is the time the last sample runs to; samplesPerChunk is passed both to the track and
    // to Reference.
    struct Case
    {
        const char* name;
        std::vector<SPacket> packets;
        uint64_t end;
        uint32_t samplesPerChunk;
    };
    const Case cases[] = {
        {"one packet: one entry of the track's length", {Video(0, 100, true)}, 3600, 1},
        {"steady step: one run", {Video(0, 9, true), Video(3600, 7), Video(7200, 5), Video(10800, 3)}, 14400, 1},
        {"a change of step and back: three runs",
         {Video(0, 9, true), Video(3000, 7), Video(6000, 5), Video(9600, 3), Video(13200, 3), Video(16200, 2)},
         19200,
         1},
        {"B-frames: composition offsets in runs, negative ones too",
         {Video(0, 50, true, 7200), Video(3600, 20, false, 14400), Video(7200, 10, false, 0),
          Video(10800, 10, false, -3600), Video(14400, 30, true, 7200)},
         18000,
         1},
        {"chunks of 3 with a shorter last one",
         {Video(0, 1, true), Video(1, 2), Video(2, 3), Video(3, 4, true), Video(4, 5), Video(5, 6), Video(6, 7)},
         7,
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        STrackOptions options;
        options.samplesPerChunk = c.samplesPerChunk;
        // The packets are laid out first so that chunk offsets in the written stco can match the
        // reference.
        const auto packets = Laid(c.packets);
        auto boxes = Write(packets, c.end, options);
        auto expected = Reference(packets, c.end, c.samplesPerChunk).boxes;
        for (uint32_t id : {STTS_TABLE, CTTS_TABLE, STSC_TABLE, STSZ_TABLE, STCO_TABLE, STSS_TABLE})
        {
            EXPECT_EQ(expected[id], boxes[id]) << "table " << id;
        }
    }
}

// Packed audio: a packet's duration is shared among its samples; an uneven
// division gives one unit more to the first r samples, or is carried into
// the next packet when that one holds a single sample.
TEST(SampleTablesTest, PackedAudioDurationsAreDividedAmongTheSamples)
{
    // `stts` is the exact run list expected once the track is finished at `end`.
    struct Case
    {
        const char* name;
        std::vector<SPacket> packets;
        uint64_t end;
        Runs stts;
    };
    const Case cases[] = {
        {"1025 units over 1024 samples, more samples next", {Audio(0, 1024), Audio(1025, 1024)}, 2049,
         {{1, 2}, {2047, 1}}},
        {"1025 units over 1024 samples, one sample next: the unit is carried",
         {Audio(0, 1024), Audio(1025, 1)}, 1026, {{1024, 1}, {1, 2}}},
        {"even division merges into one run", {Audio(0, 4), Audio(8, 4), Audio(16, 4)}, 24, {{12, 2}}},
        // A packet shorter than its sample count: runs of 1 and 0, so that
        // every sample is counted.
        {"3 units over 8 samples", {Audio(0, 8), Audio(3, 8)}, 11, {{3, 1}, {5, 0}, {8, 1}}},
        {"the last packet splits unevenly after another run", {Audio(0, 2), Audio(10, 2)}, 13,
         {{2, 5}, {1, 2}, {1, 1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        STrackOptions options;
        options.ctts = false;
        options.pcm = true;
        options.samplesPerChunk = 4096;
        CTableTrack track(options);
        uint64_t samples = 0;
        for (auto& p : c.packets)
        {
            EXPECT_TRUE(track.AddPacket(p));
            samples += p.samples;
        }
        // Read before Finish: the estimate must already cover the box that Finish writes.
        const uint64_t bound = track.Table<CBaseMediaWriterSttsTable>(STTS_TABLE)->GetTableSize();
        auto boxes = track.Finish(c.end);
        EXPECT_EQ(RunsBox("stts", c.stts), boxes[STTS_TABLE]);
        EXPECT_LE(boxes[STTS_TABLE].size(), bound);
        uint64_t counted = 0;
        for (auto& r : c.stts) counted += r.first;
        // Every packed sample must appear in exactly one stts run.
        EXPECT_EQ(samples, counted);
    }
}

// Chunking: the limit closes chunks, every new chunk's offset goes to stco
// and stsc lists only the chunks where the count changes.
TEST(SampleTablesTest, ChunksFollowTheSamplesPerChunkLimit)
{
    struct Case
    {
        const char* name;
        uint32_t limit;
        std::vector<uint32_t> packetSamples;
        std::vector<SStscEntry> stsc;
        size_t chunks;
    };
    // Example "a packet across two chunks": 768 + 768 samples at limit 1024 split the second
    // packet into 256 samples that close chunk 1 and 512 that open chunk 2.
    const Case cases[] = {
        {"limit 1: one chunk per packet, a single stsc entry", 1, {1, 1, 1, 1}, {{1, 1, 1}}, 4},
        {"packets of the limit start a chunk each", 1024, {1024, 1024, 1024}, {{1, 1024, 1}}, 3},
        {"packets of half the limit fill a chunk every two", 1024, {512, 512, 512, 512, 512}, {{1, 1024, 1}, {3, 512, 1}},
         3},
        {"a packet across two chunks", 1024, {768, 768}, {{1, 1024, 1}, {2, 512, 1}}, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        STrackOptions options;
        options.ctts = false;
        options.stss = false;
        options.samplesPerChunk = c.limit;
        options.sampleSize = 4;
        options.pcm = true;
        CTableTrack track(options);
        // Samples are 4 bytes each and the media data starts at byte 1000.
        uint64_t offset = 1000, dts = 0;
        std::vector<uint32_t> expectedOffsets;
        uint32_t inChunk = 0;
        for (uint32_t n : c.packetSamples)
        {
            for (uint32_t i = 0; i < n; ++i)
            {
                // A chunk can start in the middle of a packet, so its offset is that sample's byte
                // position inside the packet. For the packets of 768 this is 1000 + 3072 + 4 * 256
                // = 5096.
                if (inChunk == 0) expectedOffsets.push_back(static_cast<uint32_t>(offset + 4 * i));
                // With limit 1 the count is always 0 again, so every sample opens its own chunk.
                inChunk = (inChunk + 1) % c.limit;
            }
            EXPECT_TRUE(track.AddPacket(SPacket{static_cast<uint32_t>(dts), 0, 4 * n, true, n, offset}));
            offset += 4 * n;
            dts += n;
        }
        auto boxes = track.Finish(dts);
        EXPECT_EQ(StscBox(c.stsc), boxes[STSC_TABLE]);
        EXPECT_EQ(c.chunks, expectedOffsets.size());
        EXPECT_EQ(ListBox("stco", expectedOffsets), boxes[STCO_TABLE]);
    }
}

TEST(SampleTablesTest, ChunkAlignmentRaisesTheSampleOffset)
{
    STrackOptions options;
    options.samplesPerChunk = 2;
    // A new chunk's offset is raised to the next multiple of 16: 33 becomes 48.
    options.chunkAlignment = 16;
    CTableTrack track(options);
    EXPECT_TRUE(track.AddPacket(Video(0, 5, true, 0, 33)));
    EXPECT_EQ(48u, track.lastFileOffset);
    EXPECT_EQ(48u, track.lastChunkOffset);
    // The second sample joins the chunk: no alignment, the chunk's offset.
    EXPECT_TRUE(track.AddPacket(Video(1, 5, false, 0, 53)));
    EXPECT_EQ(53u, track.lastFileOffset);
    EXPECT_EQ(48u, track.lastChunkOffset);
    // The third sample opens a second chunk, so 58 is raised to 64.
    EXPECT_TRUE(track.AddPacket(Video(2, 5, false, 0, 58)));
    EXPECT_EQ(64u, track.lastFileOffset);
    auto boxes = track.Finish(3);
    EXPECT_EQ(ListBox("stco", {48, 64}), boxes[STCO_TABLE]);
}

// stco or co64: the widths of the stored offsets and the base shift decide.
TEST(SampleTablesTest, ChunkOffsetsPastFourGigabytesNeedCo64)
{
    const uint64_t k4G = 0x100000000ull;
    struct Case
    {
        const char* name;
        bool allow32Bit;
        std::vector<uint64_t> offsets;
        // The base moves from 2^32 to 0, taking every stored offset down by 2^32.
        bool moveBase;  // the media data moves back by 2^32 after the chunks
        Bytes expected;
    };
    const Case cases[] = {
        {"all below 4 GiB: stco", true, {40, 4000}, false, ListBox("stco", {40, 4000})},
        {"a first offset of 2^32: co64 as stored", true, {k4G, k4G + 10}, false, Co64Box({k4G, k4G + 10})},
        {"the offsets cross 4 GiB: co64 written afresh", true, {k4G - 8, k4G + 8}, false,
         Co64Box({k4G - 8, k4G + 8})},
        {"every offset fits after the shift: stco", true, {k4G + 40, k4G + 60}, true, ListBox("stco", {40, 60})},
        {"co64 from the start stays co64", false, {40, 60}, false, Co64Box({40, 60})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBaseMediaEvents events;
        MMFTest::CRecordingErrors errors;
        CTableTestComposer composer;
        // Only an stco table is registered here, so the test drives it purely through events
        // instead of a CTableTrack.
        CBaseMediaWriterTrackTables tables(nullptr);
        CBaseMediaWriterStcoTable* stco =
            MMF_NEW(CBaseMediaWriterStcoTable, MMF_TAG_WRITER_OBJECT, 1, c.allow32Bit, events, errors);
        ASSERT_NE(nullptr, stco);
        tables.AddTable(stco);
        ASSERT_TRUE(stco->InitializeTable());
        ASSERT_TRUE(tables.PrepareTableWriters(composer));
        // The media data starts at 2^32, and the chunk offsets below are given relative to the
        // same file.
        uint64_t base = k4G;
        ASSERT_TRUE(events.HandleEvent(EVENT_SET_MEDIA_DATA_OFFSET, &base, false));
        for (uint64_t o : c.offsets)
        {
            uint64_t offset = o;
            ASSERT_TRUE(events.HandleEvent(EVENT_NEW_CHUNK, &offset, false));
        }
        if (c.moveBase)
        {
            base = 0;
            ASSERT_TRUE(events.HandleEvent(EVENT_SET_MEDIA_DATA_OFFSET, &base, false));
        }
        // The estimate taken before writing must cover the box finally chosen, stco or co64.
        EXPECT_LE(c.expected.size(), stco->GetTableSize());
        ASSERT_TRUE(tables.WriteAllTables());
        // A fresh box goes to the co64 component, one written in place to
        // the table's own.
        const Bytes& written =
            composer.boxes.count(CO64_TABLE) ? composer.boxes[CO64_TABLE] : composer.boxes[STCO_TABLE];
        EXPECT_EQ(c.expected, written);
        // The trailer must match the chosen box as well.
        EXPECT_EQ(c.expected, composer.trailer);
    }
}

TEST(SampleTablesTest, BaseOffsetMoveShiftsEveryOffset)
{
    CTableTrack track;
    uint64_t base = 100;
    // The packet offsets 108 and 118 lie 8 and 18 bytes into media data that starts at 100.
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SET_MEDIA_DATA_OFFSET, &base, false));
    ASSERT_TRUE(track.AddPacket(Video(0, 10, true, 0, 108)));
    ASSERT_TRUE(track.AddPacket(Video(1, 10, false, 0, 118)));
    // Moving the base from 100 to 1100 shifts the offsets already stored by 1000, to 1108 and
    // 1118.
    base = 1100;  // the media data moves 1000 bytes on
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SET_MEDIA_DATA_OFFSET, &base, false));
    // After the move the stco component may no longer be kept as it is.
    EXPECT_EQ(0u, track.composer.flags[CTableTestComposer::Key({8, STCO_TABLE, 1})] & TABLE_FLAG_COMPONENT_AS_IS);
    // Offsets added after the move are taken as they are: 1128 stays 1128.
    ASSERT_TRUE(track.AddPacket(Video(2, 10, false, 0, 1128)));
    uint64_t first = 0, last = 0;
    ASSERT_TRUE(track.events.HandleEvent(EVENT_FIRST_CHUNK_OFFSET, &first, false));
    ASSERT_TRUE(track.events.HandleEvent(EVENT_LAST_CHUNK_OFFSET, &last, false));
    EXPECT_EQ(1108u, first);
    EXPECT_EQ(1128u, last);
    auto boxes = track.Finish(3);
    // The shifted table is written afresh, so it lands under the co64 id even though it keeps the
    // stco form.
    EXPECT_EQ(ListBox("stco", {1108, 1118, 1128}), boxes[CO64_TABLE]);
}

// The estimate plans the movie box before the tables are finished: it must
// never fall below what is written, whatever the packets.
TEST(SampleTablesTest, TableSizesNeverFallBelowWhatIsWritten)
{
    // A fixed seed makes every trial repeat exactly.
    std::mt19937 random(4711);
    for (int trial = 0; trial < 60; ++trial)
    {
        // Odd trials use packed packets of 1 to 6 samples; even trials use one-sample packets.
        const bool packed = trial % 2 == 1;
        std::vector<SPacket> packets;
        uint32_t dts = 0;
        const size_t count = 1 + random() % 24;
        for (size_t i = 0; i < count; ++i)
        {
            const uint32_t samples = packed ? static_cast<uint32_t>(1 + random() % 6) : 1;
            packets.push_back(SPacket{dts, static_cast<int32_t>(random() % 3) * 10, static_cast<uint32_t>(1 + random() % 50),
                                      random() % 4 == 0, samples, 0});
            // The dts step can be 0 or smaller than the sample count, which yields zero-length
            // samples.
            dts += static_cast<uint32_t>(random() % (3 * samples + 2));
        }
        packets = Laid(packets);
        const uint64_t end = dts + random() % 8;
        // Every prefix is checked, from no packets to all of them, each with a fresh random chunk
        // limit of 1 to 4.
        for (size_t prefix = 0; prefix <= packets.size(); ++prefix)
        {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " prefix " << prefix);
            STrackOptions options;
            options.samplesPerChunk = static_cast<uint32_t>(1 + random() % 4);
            options.pcm = packed;
            CTableTrack track(options);
            uint64_t samples = 0;
            for (size_t i = 0; i < prefix; ++i)
            {
                ASSERT_TRUE(track.AddPacket(packets[i]));
                samples += packets[i].samples;
            }
            // Each table's own estimate is taken before Finish, so both it and the total can be
            // compared with the written bytes.
            std::map<uint32_t, uint64_t> bounds;
            for (auto* t = track.tables.GetFirst(); t != nullptr; t = t->GetNext())
                bounds[t->GetTableId()] = t->GetTableSize();
            const uint64_t total = track.tables.GetTotalTablesSize();
            const uint64_t last = prefix == 0 ? 0 : packets[prefix - 1].dts;
            auto boxes = track.Finish(std::max<uint64_t>(end, last));
            uint64_t written = 0;
            for (auto& b : boxes)
            {
                EXPECT_LE(b.second.size(), bounds[b.first]) << "table " << b.first;
                written += b.second.size();
            }
            EXPECT_LE(written, total);
            // stts counts every sample that stsz counts.
            const Bytes& stts = boxes[STTS_TABLE];
            uint64_t counted = 0;
            // Skips the 16 bytes that come before the first stts entry and reads each entry's
            // sample count as a big-endian 32-bit word.
            for (size_t at = 16; at + 8 <= stts.size(); at += 8)
                counted += (uint32_t(stts[at]) << 24) | (uint32_t(stts[at + 1]) << 16) |
                           (uint32_t(stts[at + 2]) << 8) | stts[at + 3];
            EXPECT_EQ(samples, counted);
        }
    }
}

// A component in error: the tables fail and change nothing.
TEST(SampleTablesTest, ComponentErrorFailsEveryTable)
{
    CTableTrack track;
    ASSERT_TRUE(track.AddPacket(Video(0, 10, true, 0, 8)));
    // Puts each table's component into its failed state before any table is asked to do more work.
    for (auto* t = track.tables.GetFirst(); t != nullptr; t = t->GetNext())
    {
        SCOPED_TRACE(testing::Message() << "table " << t->GetTableId());
        // A read past the end puts the component in its failed state.
        IO::CFileIO* component = track.composer.Component(t->GetTableId(), CTableTrack::kTrackId);
        uint8_t byte = 0;
        uint64_t size = 0;
        ASSERT_TRUE(component->GetSize(size));
        ASSERT_TRUE(component->SetPosition(size));
        ASSERT_FALSE(component->Read(&byte, 1));
        ASSERT_TRUE(component->HasError());
    }
    // A one-sample packet that every table would normally accept.
    SBaseMediaPacketInfo sample{};
    sample.samplesCount = 1;
    for (auto* t = track.tables.GetFirst(); t != nullptr; t = t->GetNext())
    {
        // A failing table must leave its entry count unchanged.
        const uint32_t before = t->GetEntryCount();
        EXPECT_FALSE(t->AddSample(sample));
        EXPECT_FALSE(t->WriteTable());
        EXPECT_EQ(before, t->GetEntryCount());
    }
    // No box reaches the composer once its components have failed.
    EXPECT_TRUE(track.composer.boxes.empty());
}

} // namespace

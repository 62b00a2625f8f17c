#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace TableTest;

namespace {

struct SSequence
{
    std::vector<SPacket> packets;
    uint32_t samplesPerChunk;
};

// Random video packets from DTS 0 with a few steps, so that runs form and
// break; the offsets leave gaps, as other tracks' data would.
SSequence RandomVideo(std::mt19937& random, size_t count, uint64_t offset)
{
    SSequence s;
    s.samplesPerChunk = static_cast<uint32_t>(1 + random() % 4);
    uint32_t dts = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t size = static_cast<uint32_t>(1 + random() % 40);
        s.packets.push_back(SPacket{dts, static_cast<int32_t>(random() % 3) * 3000 - 3000, size, random() % 3 == 0,
                                    1, offset});
        static const uint32_t steps[] = {3000, 3000, 3003, 6000};
        dts += steps[random() % 4];
        offset += size + (random() % 4 == 0 ? 7 : 0);
    }
    return s;
}

// Packets of many PCM samples (4 bytes each); chunks of a few samples, so
// that packets cross chunk boundaries.
SSequence RandomPcm(std::mt19937& random, size_t count)
{
    SSequence s;
    s.samplesPerChunk = static_cast<uint32_t>(1 + random() % 5);
    uint32_t dts = 0;
    uint64_t offset = 40;
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t samples = static_cast<uint32_t>(1 + random() % 6);
        s.packets.push_back(SPacket{dts, 0, 4 * samples, true, samples, offset});
        dts += samples;
        offset += 4 * samples;
    }
    return s;
}

STrackOptions Options(const SSequence& s, bool pcm)
{
    STrackOptions o;
    o.samplesPerChunk = s.samplesPerChunk;
    o.pcm = pcm;
    o.ctts = !pcm;
    o.stss = !pcm;
    o.sampleSize = pcm ? 4 : 0;
    return o;
}

bool DeleteLast(CTableTrack& track, uint64_t k, SDeleteLastSamplesEventData* record = nullptr)
{
    SDeleteLastSamplesEventData data{};
    data.samplesCount = k;
    const bool ok = track.events.HandleEvent(EVENT_DELETE_LAST_SAMPLES, &data, false);
    if (record != nullptr) *record = data;
    return ok;
}

uint64_t SttsSamples(const Bytes& stts)
{
    uint64_t counted = 0;
    for (size_t at = 16; at + 8 <= stts.size(); at += 8)
        counted += (uint32_t(stts[at]) << 24) | (uint32_t(stts[at + 1]) << 16) | (uint32_t(stts[at + 2]) << 8) |
                   stts[at + 3];
    return counted;
}

// Deleting the last k samples leaves every table byte-equal to one that
// never saw them, and both go on alike with the packets that follow.
TEST(SampleTableEventsTest, DeletingTheLastSamplesEqualsNeverWritingThem)
{
    std::mt19937 random(2024);
    for (int trial = 0; trial < 200; ++trial)
    {
        const bool pcm = trial % 4 == 3;
        const size_t count = 1 + random() % 16;
        // Some tracks cross 4 GiB, where stco turns into co64.
        const uint64_t start = trial % 5 == 1 ? 0xFFFFFF00ull : 40;
        SSequence all = pcm ? RandomPcm(random, count + 6) : RandomVideo(random, count + 6, start);
        // count packets written, then `deleted` of them taken back; the
        // rest of the sequence follows after the kept ones.
        const size_t deleted = 1 + random() % count;
        const size_t kept = count - deleted;
        std::vector<SPacket> continuation(all.packets.begin() + count, all.packets.end());
        if (random() % 3 == 0) continuation.clear();
        // The continuation starts where the kept packets end.
        const uint32_t restartDts = kept == 0 ? 0 : all.packets[kept].dts;
        const uint64_t restartOffset = all.packets[kept].fileOffset;
        const int64_t dtsShift = static_cast<int64_t>(restartDts) - (continuation.empty() ? 0 : continuation[0].dts);
        const int64_t offsetShift =
            static_cast<int64_t>(restartOffset) - static_cast<int64_t>(continuation.empty() ? 0 : continuation[0].fileOffset);
        for (auto& p : continuation)
        {
            p.dts = static_cast<uint32_t>(p.dts + dtsShift);
            p.fileOffset = static_cast<uint64_t>(static_cast<int64_t>(p.fileOffset) + offsetShift);
        }
        uint64_t deletedSamples = 0;
        for (size_t i = kept; i < count; ++i) deletedSamples += all.packets[i].samples;
        SCOPED_TRACE(testing::Message() << "trial " << trial << (pcm ? " pcm" : " video") << " count " << count
                                        << " deleted " << deleted << " continuation " << continuation.size());

        CTableTrack edited(Options(all, pcm));
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(edited.AddPacket(all.packets[i]));
        SDeleteLastSamplesEventData record{};
        ASSERT_TRUE(DeleteLast(edited, deletedSamples, &record));

        CTableTrack fresh(Options(all, pcm));
        for (size_t i = 0; i < kept; ++i) ASSERT_TRUE(fresh.AddPacket(all.packets[i]));

        if (!pcm)
        {
            // Where the track now ends: its last sample, and that sample's
            // duration as it was known before the deletion.
            EXPECT_EQ(kept == 0 ? 0u : 1u, record.pendingCount);
            EXPECT_EQ(kept == 0 ? 0u : all.packets[kept - 1].dts, record.pendingStart);
            EXPECT_EQ(kept == 0 ? 0u : all.packets[kept].dts - all.packets[kept - 1].dts, record.currentDelta);
        }
        for (auto& p : continuation)
        {
            ASSERT_TRUE(edited.AddPacket(p));
            ASSERT_TRUE(fresh.AddPacket(p));
        }
        const uint64_t end = (continuation.empty() ? restartDts : continuation.back().dts) + 3000;
        auto editedBoxes = edited.Finish(end);
        auto freshBoxes = fresh.Finish(end);
        for (auto& box : freshBoxes)
        {
            // A multi-sample packet cut short is held back as one sample, so
            // its division may differ; its samples still count alike.
            if (pcm && box.first == STTS_TABLE)
            {
                EXPECT_EQ(SttsSamples(box.second), SttsSamples(editedBoxes[STTS_TABLE]));
                continue;
            }
            EXPECT_EQ(box.second, editedBoxes[box.first]) << "table " << box.first;
        }
        EXPECT_EQ(freshBoxes.size(), editedBoxes.size());
    }
}

uint32_t Field(const Bytes& box, size_t at)
{
    return (uint32_t(box[at]) << 24) | (uint32_t(box[at + 1]) << 16) | (uint32_t(box[at + 2]) << 8) | box[at + 3];
}

// Samples that stsc places in chunks: each entry's count up to the next
// entry's first chunk, the last one up to the chunk count of stco.
uint64_t StscSamples(const Bytes& stsc, uint32_t chunks)
{
    uint64_t samples = 0;
    const uint32_t n = Field(stsc, 12);
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t first = Field(stsc, 16 + 12 * i);
        const uint32_t next = i + 1 < n ? Field(stsc, 16 + 12 * (i + 1)) : chunks + 1;
        samples += static_cast<uint64_t>(next - first) * Field(stsc, 16 + 12 * i + 4);
    }
    return samples;
}

// Packed samples taken back in the middle of a packet: the tables still
// agree on how many samples the track holds.
TEST(SampleTableEventsTest, DeletingPartOfAPacketKeepsTheCountsInStep)
{
    std::mt19937 random(99);
    for (int trial = 0; trial < 100; ++trial)
    {
        SSequence all = RandomPcm(random, 1 + random() % 10);
        uint64_t total = 0;
        CTableTrack track(Options(all, true));
        for (auto& p : all.packets)
        {
            ASSERT_TRUE(track.AddPacket(p));
            total += p.samples;
        }
        const uint64_t k = random() % (total + 1);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " total " << total << " deleted " << k);
        if (k != 0)
        {
            ASSERT_TRUE(DeleteLast(track, k));
        }
        auto boxes = track.Finish(all.packets.back().dts + all.packets.back().samples);
        const uint64_t left = total - k;
        EXPECT_EQ(left, SttsSamples(boxes[STTS_TABLE]));
        EXPECT_EQ(left, Field(boxes[STSZ_TABLE], 16));
        EXPECT_EQ(left, StscSamples(boxes[STSC_TABLE], Field(boxes[STCO_TABLE], 12)));
    }
}

TEST(SampleTableEventsTest, DeletingTooManySamplesFailsAndKeepsTheTables)
{
    CTableTrack track;
    ASSERT_TRUE(track.AddPacket(SPacket{0, 0, 10, true, 1, 40}));
    ASSERT_TRUE(track.AddPacket(SPacket{100, 0, 10, false, 1, 50}));
    EXPECT_FALSE(DeleteLast(track, 3));
    auto boxes = track.Finish(200);
    EXPECT_EQ(RunsBox("stts", {{2, 100}}), boxes[STTS_TABLE]);
    EXPECT_EQ(StszBox(0, 2, {10, 10}), boxes[STSZ_TABLE]);
    EXPECT_EQ(ListBox("stco", {40, 50}), boxes[STCO_TABLE]);
}

TEST(SampleTableEventsTest, ConstantSizeDeletionCutsNothing)
{
    STrackOptions options;
    options.pcm = true;
    options.sampleSize = 4;
    options.samplesPerChunk = 1024;
    CTableTrack track(options);
    ASSERT_TRUE(track.AddPacket(SPacket{0, 0, 4096, true, 1024, 40}));
    uint64_t samples = 0;
    ASSERT_TRUE(DeleteLast(track, 24));
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SAMPLE_COUNT, &samples, false));
    EXPECT_EQ(1000u, samples);
    auto boxes = track.Finish(1000);
    EXPECT_EQ(StszBox(4, 1000, {}), boxes[STSZ_TABLE]);
    EXPECT_EQ(StscBox({{1, 1000, 1}}), boxes[STSC_TABLE]);
}

// Overwriting the last samples' media data walks the chunks back, the
// first chunk included, and touches only those samples' bytes.
TEST(SampleTableEventsTest, OverwriteFillsExactlyTheLastSamples)
{
    struct Case
    {
        const char* name;
        uint64_t samples;
        bool ok;
    };
    const Case cases[] = {
        {"within the last chunk", 1, true},
        {"across chunks", 4, true},
        {"every sample, down to the first chunk", 5, true},
        {"more samples than written", 6, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        STrackOptions options;
        options.samplesPerChunk = 2;
        CTableTrack track(options);
        // Five samples in chunks of two, with foreign bytes between chunks.
        const uint32_t sizes[] = {3, 5, 2, 4, 6};
        const uint64_t offsets[] = {10, 13, 30, 32, 50};
        Bytes media(64);
        for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < 5; ++i)
        {
            ASSERT_TRUE(track.AddPacket(SPacket{static_cast<uint32_t>(i), 0, sizes[i], i == 0, 1, offsets[i]}));
        }
        MMFTest::CTestFile file(256);
        ASSERT_TRUE(file.Write(media.data(), static_cast<uint32_t>(media.size())));
        SOverwriteLastSamplesEventData request{c.samples, 0xEE, &file};
        EXPECT_EQ(c.ok, track.events.HandleEvent(EVENT_OVERWRITE_LAST_SAMPLES, &request, false));
        Bytes expected = media;
        if (c.ok)
        {
            for (size_t i = 5 - c.samples; i < 5; ++i)
                for (uint32_t b = 0; b < sizes[i]; ++b) expected[offsets[i] + b] = 0xEE;
        }
        EXPECT_EQ(expected, ReadAll(file));
        uint64_t position = 0;
        EXPECT_TRUE(file.GetPosition(position));
        EXPECT_EQ(media.size(), position);
        // The tables go on as before.
        auto boxes = track.Finish(5);
        EXPECT_EQ(StszBox(0, 5, {3, 5, 2, 4, 6}), boxes[STSZ_TABLE]);
        EXPECT_EQ(ListBox("stco", {10, 30, 50}), boxes[STCO_TABLE]);
    }
}

// Constant-size samples in chunks that packets cross: the fill covers
// exactly the last k samples' bytes, whatever chunk they start in.
TEST(SampleTableEventsTest, OverwriteOfPackedSamplesCoversTheirBytes)
{
    std::mt19937 random(7);
    for (int trial = 0; trial < 40; ++trial)
    {
        SSequence all = RandomPcm(random, 1 + random() % 8);
        CTableTrack track(Options(all, true));
        uint64_t total = 0;
        for (auto& p : all.packets)
        {
            ASSERT_TRUE(track.AddPacket(p));
            total += p.samples;
        }
        const uint64_t end = all.packets.back().fileOffset + all.packets.back().size;
        Bytes media(static_cast<size_t>(end + 8), 0x11);
        MMFTest::CTestFile file(256);
        ASSERT_TRUE(file.Write(media.data(), static_cast<uint32_t>(media.size())));
        const uint64_t k = 1 + random() % total;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " total " << total << " overwritten " << k);
        SOverwriteLastSamplesEventData request{k, 0xEE, &file};
        ASSERT_TRUE(track.events.HandleEvent(EVENT_OVERWRITE_LAST_SAMPLES, &request, false));
        for (uint64_t at = end - 4 * k; at < end; ++at) media[at] = 0xEE;
        EXPECT_EQ(media, ReadAll(file));
    }
}

TEST(SampleTableEventsTest, QueriesAnswerFromTheTables)
{
    STrackOptions options;
    options.samplesPerChunk = 2;
    CTableTrack track(options);
    uint64_t u64 = 7;
    uint32_t u32 = 7;
    // Empty: first, largest and last offsets fail; event 22 answers.
    EXPECT_FALSE(track.events.HandleEvent(EVENT_FIRST_CHUNK_OFFSET, &u64, false));
    EXPECT_FALSE(track.events.HandleEvent(EVENT_LAST_CHUNK_OFFSET, &u64, false));
    SLargestChunkOffsetEventData largest{};
    EXPECT_FALSE(track.events.HandleEvent(EVENT_LARGEST_CHUNK_OFFSET, &largest, false));
    EXPECT_TRUE(track.events.HandleEvent(EVENT_FIRST_CHUNK_OFFSET_ANY, &u64, false));
    EXPECT_EQ(0u, u64);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_START, &u32, false));
    EXPECT_EQ(0u, u32);
    SSttsEntryEventData entry{0, 1, 0, 0};
    EXPECT_FALSE(track.events.HandleEvent(EVENT_STTS_WALK_ENTRY, &entry, false));

    ASSERT_TRUE(track.AddPacket(SPacket{0, 0, 10, true, 1, 100}));
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_START, &u32, false));
    EXPECT_EQ(1u, u32);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_ENTRY, &entry, false));
    EXPECT_EQ(1u, entry.count);
    EXPECT_EQ(1u, entry.delta);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_END, nullptr, false));

    ASSERT_TRUE(track.AddPacket(SPacket{40, 0, 20, false, 1, 110}));
    ASSERT_TRUE(track.AddPacket(SPacket{80, 0, 30, false, 1, 5000}));
    ASSERT_TRUE(track.AddPacket(SPacket{100, 0, 40, false, 1, 5030}));
    // Runs: (2, 40) written when the step changed, (1, 20) current, one pending.
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_START, &u32, false));
    EXPECT_EQ(2u, u32);
    entry = {0, 1, 0, 0};
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_ENTRY, &entry, false));
    EXPECT_EQ(2u, entry.count);
    EXPECT_EQ(40u, entry.delta);
    entry = {1, 0, 0, 0};
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_ENTRY, &entry, false));
    EXPECT_EQ(2u, entry.count);  // the current run and the pending sample
    EXPECT_EQ(20u, entry.delta);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_STTS_WALK_END, nullptr, false));

    ASSERT_TRUE(track.events.HandleEvent(EVENT_GET_DURATION, &u64, false));
    EXPECT_EQ(100u, u64);
    track.SetEnd(130);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_FINISH_PACKET, &u64, false));
    EXPECT_EQ(130u, u64);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_FIRST_CHUNK_OFFSET, &u64, false));
    EXPECT_EQ(100u, u64);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_LAST_CHUNK_OFFSET, &u64, false));
    EXPECT_EQ(5000u, u64);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_LARGEST_CHUNK_OFFSET, &largest, false));
    EXPECT_EQ(5000u, largest.offset);
    EXPECT_EQ(1u, largest.index);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_CHUNK_COUNT, &u32, false));
    EXPECT_EQ(2u, u32);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SAMPLES_IN_CHUNK, &u32, false));
    EXPECT_EQ(2u, u32);  // the current chunk is empty: the last entry's count
    ASSERT_TRUE(track.events.HandleEvent(EVENT_CAPS_SAMPLES_PER_CHUNK, &u32, false));
    EXPECT_EQ(2u, u32);
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SAMPLE_COUNT, &u64, false));
    EXPECT_EQ(4u, u64);
    SLastSamplesSizeEventData last{3, 0};
    ASSERT_TRUE(track.events.HandleEvent(EVENT_LAST_SAMPLES_SIZE, &last, false));
    EXPECT_EQ(90u, last.size);
    SSampleSizeEventData size{1, 0};
    ASSERT_TRUE(track.events.HandleEvent(EVENT_SAMPLE_SIZE, &size, false));
    EXPECT_EQ(20u, size.size);
    size.index = 4;
    EXPECT_FALSE(track.events.HandleEvent(EVENT_SAMPLE_SIZE, &size, false));

    // The queries leave the tables as they were.
    auto boxes = track.Finish(130);
    EXPECT_EQ(RunsBox("stts", {{2, 40}, {1, 20}, {1, 30}}), boxes[STTS_TABLE]);
    EXPECT_EQ(StszBox(0, 4, {10, 20, 30, 40}), boxes[STSZ_TABLE]);
    EXPECT_EQ(ListBox("stco", {100, 5000}), boxes[STCO_TABLE]);
}

} // namespace

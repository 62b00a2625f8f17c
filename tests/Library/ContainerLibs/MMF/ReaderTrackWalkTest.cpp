// The track's walk over units: times, sizes, key flags and data of each
// unit, moves, and the mapping between times and sample indexes.

#include <thread>

#include <gtest/gtest.h>

#include "ReaderTrackFixture.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace
{
// Values ReadAll keeps from each unit: times in the track's output scale, the key flag taken from
// the unit flags, size and duration. The data pointer is checked and released inside ReadAll, so
// these records can be compared by value after the walk.
struct SUnit
{
    uint64_t dts, pts;
    bool key;
    uint32_t size;
    uint32_t duration;
};

// Reads every unit from the start, checking that its data are its bytes.
std::vector<SUnit> ReadAll(CBaseMediaReaderTrack& track, const Bytes& media)
{
    std::vector<SUnit> units;
    // The walk is bounded by the count reported before it starts, so a track that reports too few
    // or too many units shows up as a count mismatch in the callers.
    uint64_t count = 0;
    EXPECT_TRUE(track.GetUnitsCount(&count));
    for (uint64_t i = 0; i < count; ++i)
    {
        SBaseMediaReaderUnit unit = {};
        EXPECT_TRUE(track.ReadCurrentUnit(&unit)) << i;
        // Only a unit that came with a buffer is searched for and released. Each buffer obtained
        // here is handed back with ReleaseUnitData before the next read.
        if (unit.data != nullptr)
        {
            // std::search looks for the unit's bytes anywhere in the media, so this checks the
            // content, not the file offset.
            EXPECT_TRUE(std::search(media.begin(), media.end(), unit.data, unit.data + unit.size) != media.end());
            track.ReleaseUnitData(unit.data);
        }
        units.push_back({unit.decodingTime, unit.presentationTime, (unit.flags & UNIT_FLAG_KEY_FRAME) != 0,
                         unit.size, unit.duration});
        // MoveUnits takes the number of moves asked for and writes back how many were left undone.
        // A step from any unit but the last leaves 0. A step from the last unit cannot be taken
        // and leaves 1.
        uint64_t one = 1;
        EXPECT_TRUE(track.MoveUnits(&one, true, nullptr, nullptr));
        EXPECT_EQ(i + 1 == count ? 1u : 0u, one) << i;
    }
    return units;
}
} // namespace

TEST(ReaderTrackWalkTest, VideoSamplesWithCompositionOffsetsAndKeyFrames)
{
    Bytes media;
    // The third argument groups two samples per chunk. Each sample spans 3600 ticks of a
    // 90000-tick scale.
    STrackSpec spec = VideoSpec({5, 6, 7, 8, 9}, &media, 2);
    spec.hasCtts = true;
    // A negative offset as our writer stores PTS - DTS: -3600 in two's complement.
    spec.ctts = {{1, 7200}, {2, 0}, {1, 0xFFFFF1F0}, {1, 3600}};
    spec.hasStss = true;
    // stss numbers samples from 1, so entries 1 and 4 mark indexes 0 and 3 as key frames.
    spec.stss = {1, 4};
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);  // media scale
    ASSERT_NE(nullptr, track);
    std::vector<SUnit> units = ReadAll(*track, media);
    ASSERT_EQ(5u, units.size());
    const uint64_t dts[] = {0, 3600, 7200, 10800, 14400};
    const uint64_t pts[] = {7200, 3600, 7200, 7200, 18000};
    const bool key[] = {true, false, false, true, false};
    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ(dts[i], units[i].dts) << i;
        EXPECT_EQ(pts[i], units[i].pts) << i;
        EXPECT_EQ(key[i], units[i].key) << i;
        EXPECT_EQ(5 + i, units[i].size) << i;
        EXPECT_EQ(3600u, units[i].duration) << i;
    }
}

TEST(ReaderTrackWalkTest, OutputScaleAndEditOffsetAreAdded)
{
    Bytes media;
    STrackSpec spec = VideoSpec({5, 6, 7}, &media);
    // An edit of -1 is empty: the track starts 250 movie ticks (250 ms) late.
    spec.edits = {{-1, 250}, {0, 4000}};  // 250 ms empty edit, movie scale 1000
    SReaderFile file(spec, media);
    // With an output scale of 1,000,000 the times come out in microseconds. Sample 0 lands at 250
    // ms = 250000. Sample 1 adds 3600/90000 s = 40000 µs, giving 290000. Each duration is also
    // 40000.
    std::unique_ptr<CChainedTrack> track = file.Start(1000000);
    ASSERT_NE(nullptr, track);
    std::vector<SUnit> units = ReadAll(*track, media);
    ASSERT_EQ(3u, units.size());
    EXPECT_EQ(250000u, units[0].dts);
    EXPECT_EQ(290000u, units[1].dts);
    EXPECT_EQ(40000u, units[2].duration);
}

TEST(ReaderTrackWalkTest, KeyFlagsWithoutSyncTable)
{
    Bytes media;
    // Without an stss table, every video sample comes out as a key frame.
    SReaderFile video(VideoSpec({5, 6}, &media), media);
    std::unique_ptr<CChainedTrack> v = video.Start();
    ASSERT_NE(nullptr, v);
    for (const SUnit& u : ReadAll(*v, media)) EXPECT_TRUE(u.key);

    STrackSpec aac;
    aac.handler = "soun";
    aac.mediaScale = 48000;
    aac.entry = AudioEntry("mp4a", 2, 16, 48000, CBoxBuilder().Box("esds", EsdsPayload(0x40, 5, 128000, {0x11, 0x90})).Get());
    aac.stts = {{3, 1024}};
    Bytes audioMedia = LayOutSamples(aac, {20, 21, 22}, 3);
    SReaderFile audio(aac, audioMedia);
    std::unique_ptr<CChainedTrack> a = audio.Start(1000000);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(READ_MODE_SAMPLES, a->GetReadMode());
    std::vector<SUnit> units = ReadAll(*a, audioMedia);
    ASSERT_EQ(3u, units.size());
    // This audio track has no stss table either, yet its units are not flagged as key frames,
    // unlike the video samples above.
    for (const SUnit& u : units) EXPECT_FALSE(u.key);
    EXPECT_EQ(21333u, units[1].dts);  // 1024 / 48000 s, rounded half up
    // 1024/48000 s is 21333.33 µs. The duration is rounded up to 21334 while the time is rounded
    // to 21333.
    EXPECT_EQ(21334u, units[1].duration);  // rounded up
    // After Start the parsed context holds the audio stream info; its samples-per-frame equals the
    // stts delta of 1024.
    EXPECT_EQ(1024u, static_cast<const SAudioStreamInfo*>(audio.context.m_streamInfo)->samplesPerFrame);
}

TEST(ReaderTrackWalkTest, ChunkUnitsOfPcmAudio)
{
    struct Case
    {
        const char* name;
        Bytes entry;
        uint32_t duration;  // of a 400-byte chunk, microseconds
    } cases[] = {
        // 2 x 16 x 8000 = 256000 bit/s: 3200 bits take 12500 us.
        {"sowt", AudioEntry("sowt", 2, 16, 8000, {}), 12500},
        // An mp4a of another codec without an average bit rate: no duration.
        {"mp3 in mp4a, no bit rate", AudioEntry("mp4a", 2, 16, 8000, CBoxBuilder().Box("esds", EsdsPayload(0x6B, 5, 0, {})).Get()), 0},
    };
    for (const Case& c : cases)
    {
        STrackSpec pcm;
        pcm.handler = "soun";
        pcm.mediaScale = 8000;
        pcm.entry = c.entry;
        // 300 samples one tick apart at 8000 ticks per second. They are laid out 100 per chunk,
        // giving three chunks.
        pcm.stts = {{300, 1}};
        Bytes media = LayOutSamples(pcm, std::vector<uint32_t>(300, 4), 100, 0, 16);
        // One fixed size of 4 bytes for every sample (2 channels of 16 bits). With it, the reader
        // chooses chunk units, checked below.
        pcm.sampleSize = 4;
        SReaderFile file(pcm, media);
        std::unique_ptr<CChainedTrack> track = file.Start(1000000);
        ASSERT_NE(nullptr, track) << c.name << " " << file.errors.LastCode();
        EXPECT_EQ(READ_MODE_CHUNKS, track->GetReadMode()) << c.name;
        std::vector<SUnit> units = ReadAll(*track, media);
        ASSERT_EQ(3u, units.size()) << c.name;
        for (size_t i = 0; i < 3; ++i)
        {
            // Each unit is a whole chunk: 100 samples × 4 bytes = 400.
            EXPECT_EQ(400u, units[i].size) << c.name;
            EXPECT_EQ(c.duration, units[i].duration) << c.name;
            // Chunk i starts at sample 100·i. That is 100/8000 s = 12500 µs per chunk, so the time
            // comes from the time table even when the duration is 0.
            EXPECT_EQ(i * 12500, units[i].dts) << c.name;
        }
    }
}

TEST(ReaderTrackWalkTest, HostileUnitSizesAllocateNothing)
{
    struct SAllocations
    {
        int calls = 0;
    };
    // The allocator counts its calls so the test can prove that a rejected unit never reached
    // allocation. It returns 0 after allocating.
    auto allocate = [](void* user, uint32_t size, void** data) -> int {
        ++static_cast<SAllocations*>(user)->calls;
        *data = MMF_ALLOC(size, 7);
        return 0;
    };
    auto release = [](void*, const char* data) -> int {
        MMF_FREE(const_cast<char*>(data));
        return 0;
    };
    struct Case
    {
        const char* name;
        uint32_t sampleSize;
        uint32_t prefix;
    } cases[] = {
        // size + prefix passes 32 bits: it used to wrap into a tiny buffer.
        {"size and prefix above 32 bits", 0xFFFFFFF0u, 0x20},
        {"unit ending past the file", 1000000, 0},
    };
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = VideoSpec({1}, &media);
        spec.sizes = {c.sampleSize};
        // The media is cut to 16 bytes, so any sample larger than that runs past the end of the
        // file.
        media.resize(16);
        SReaderFile file(spec, media);
        SAllocations allocations;
        // The fields are a flag word, a read mode of 0, the user pointer passed to both callbacks,
        // the allocator, and the releaser.
        SBaseMediaReadingParams params = {0, 0, &allocations, allocate, release};
        std::unique_ptr<CChainedTrack> track = file.Start(0, &params);
        ASSERT_NE(nullptr, track) << c.name;
        SBaseMediaReaderUnit unit = {};
        unit.prefixLength = c.prefix;
        // The read must fail on the size check with a malformed-box error. The allocator call
        // count stays 0 and unit.data stays null.
        EXPECT_FALSE(track->ReadCurrentUnit(&unit)) << c.name;
        EXPECT_EQ(MMF_ERROR_BOX_MALFORMED, file.errors.LastCode()) << c.name;
        EXPECT_EQ(0, allocations.calls) << c.name;
        EXPECT_EQ(nullptr, unit.data) << c.name;
    }
}

TEST(ReaderTrackWalkTest, PrefixIsKeptFreeInFrontOfTheData)
{
    Bytes media;
    SReaderFile file(VideoSpec({3, 4}, &media), media);
    std::unique_ptr<CChainedTrack> track = file.Start();
    ASSERT_NE(nullptr, track);
    uint64_t one = 1;
    // Move to the second sample, whose 4 bytes each hold 1.
    ASSERT_TRUE(track->MoveUnits(&one, true, nullptr, nullptr));
    SBaseMediaReaderUnit unit = {};
    unit.prefixLength = 4;
    ASSERT_TRUE(track->ReadCurrentUnit(&unit));
    // The reported size includes the 4 free prefix bytes, so a 4-byte sample gives 8. The sample's
    // bytes start at data + 4.
    ASSERT_EQ(8u, unit.size);
    EXPECT_EQ(Bytes(4, 1), Bytes(unit.data + 4, unit.data + 8));
    EXPECT_TRUE(track->ReleaseUnitData(unit.data));
}

TEST(ReaderTrackWalkTest, MappingTimesToSamplesAndBack)
{
    Bytes media;
    STrackSpec spec = VideoSpec(std::vector<uint32_t>(10, 1), &media);
    // Sample times are 0, 100, 200 and 300 for the first entry. The empty entry adds nothing.
    // Samples 4 to 6 all sit at 400. Samples 7 to 9 sit at 400, 501 and 602.
    spec.stts = {{4, 100}, {0, 50}, {3, 0}, {3, 101}};  // a delta of 0 spans no time
    // The empty edit shifts every time by 90 ticks, so sample times become 90, 190, 290, 390, 490
    // (samples 4 to 7), 591 and 692.
    spec.edits = {{-1, 1}, {0, 10}};                     // 1 ms of movie time = 90 media ticks
    spec.mediaScale = 90000;
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    struct Case
    {
        uint64_t time;  // media scale, edit offset included
        uint32_t index;
    } cases[] = {
        {0, 0},            // before the edit offset
        {90, 0},           // at it
        {90 + 149, 1},     // even delta: below half stays
        {90 + 150, 2},     // even delta: half goes to the later sample
        {90 + 399, 4},     // the last of entry 0 rounds into the next non-empty entry
        {90 + 400 + 50, 7},   // odd delta 101: 50 is the integer half, stays
        {90 + 400 + 51, 8},   // above half
        {90 + 400 + 300, 9},  // last sample: not rounded up
        {90 + 100000, 9},     // past the end
        {90 + 200, 2},        // a batch may go back
    };
    std::vector<uint64_t> times;
    for (const Case& c : cases) times.push_back(c.time);
    // The output is prefilled with 77 so that an index left unwritten fails its check.
    std::vector<uint32_t> indexes(times.size(), 77);
    // The first argument is the scale of the times given, here the media scale of 90000. Times
    // before the edit offset map to sample 0. A time is rounded to the nearer sample start, with a
    // tie going to the later sample except when the delta is odd.
    ASSERT_TRUE(track->MapTimeStampsToSampleIndexes(90000, static_cast<uint32_t>(times.size()), times.data(),
                                                    indexes.data()));
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(cases[i].index, indexes[i]) << cases[i].time;

    const uint32_t samples[] = {0, 3, 4, 7, 9};
    uint64_t back[5] = {};
    ASSERT_TRUE(track->MapSampleIndexesToTimeStamps(90000, 5, samples, back));
    // These are the shifted times traced above. Samples 4 and 7 both read 490 because the
    // zero-delta entry between them spans no time.
    const uint64_t expected[] = {90, 390, 490, 490, 692};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], back[i]) << samples[i];
}

TEST(ReaderTrackWalkTest, MappingOfAnEmptyTimeTableIs28)
{
    Bytes media;
    STrackSpec spec = VideoSpec({1}, &media);
    spec.stts = {};
    SReaderFile file(spec, media);
    // The track is only parsed, not started, so the mapping calls meet the empty stts directly.
    std::unique_ptr<CChainedTrack> track = file.NewTrack();
    ASSERT_EQ(0u, file.Parse(*track));
    uint64_t time = 0;
    uint32_t index = 0;
    // Both directions fail on an empty time table; the error code is checked after the first call.
    EXPECT_FALSE(track->MapTimeStampsToSampleIndexes(1000, 1, &time, &index));
    EXPECT_EQ(MMF_ERROR_EMPTY_TIME_TABLE, file.errors.LastCode());
    EXPECT_FALSE(track->MapSampleIndexesToTimeStamps(1000, 1, &index, &time));
}

TEST(ReaderTrackWalkTest, MovesToTheEndsAndByTime)
{
    Bytes media;
    // Three samples in a single chunk, so the first and last sample of the current chunk are 0 and
    // 2.
    SReaderFile one(VideoSpec({4, 5, 6}, &media, 3), media);
    std::unique_ptr<CChainedTrack> single = one.Start(0);
    ASSERT_NE(nullptr, single);
    ASSERT_TRUE(single->GoToEnd());
    uint64_t index = 9;
    ASSERT_TRUE(single->GetCurrentUnitIndex(&index));
    EXPECT_EQ(2u, index);
    ASSERT_TRUE(single->GetUnitIndex(FIRST_IN_CURRENT_CHUNK, &index));
    EXPECT_EQ(0u, index);
    ASSERT_TRUE(single->GetUnitIndex(LAST_IN_CURRENT_CHUNK, &index));
    EXPECT_EQ(2u, index);

    uint64_t time = 0;
    ASSERT_TRUE(single->Rewind());
    // Asking for a time past the end moves forward only as far as the last sample. The time
    // written back is that sample's DTS, 2 × 3600.
    ASSERT_TRUE(single->MoveToTime(1000000, true, false, &time, 0));
    ASSERT_TRUE(single->GetCurrentUnitIndex(&index));
    EXPECT_EQ(2u, index);  // forward past the last unit stops on it
    EXPECT_EQ(7200u, time);
    // Moving back to time 3600 lands on sample 1, the 5-byte one.
    ASSERT_TRUE(single->MoveToTime(3600, false, true, &time, 0));
    ASSERT_TRUE(single->GetCurrentUnitIndex(&index));
    EXPECT_EQ(1u, index);
    SBaseMediaReaderUnit unit = {};
    ASSERT_TRUE(single->GetCurrentUnitInfo(&unit));
    EXPECT_EQ(5u, unit.size);
}

TEST(ReaderTrackWalkTest, ChunkOfNoSamplesHasNoLastSample)
{
    Bytes media;
    STrackSpec spec = VideoSpec({4, 5}, &media);
    // Chunk 1 holds both samples, chunk 2 none.
    spec.stsc = {{1, 2, 1}, {2, 0, 1}};
    // Chunk 2 starts right after the 4 + 5 bytes of chunk 1.
    spec.offsets = {0, 9};
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    uint64_t index = 0;
    ASSERT_TRUE(track->GetUnitIndex(LAST_IN_CURRENT_CHUNK, &index));
    EXPECT_EQ(1u, index);
    // Walking on stops on the last sample, never on the empty chunk.
    uint64_t moves = 5;
    ASSERT_TRUE(track->MoveUnits(&moves, true, nullptr, nullptr));
    // Of the 5 moves asked, only one could be made (sample 0 to sample 1), so 4 remain.
    EXPECT_EQ(4u, moves);
    ASSERT_TRUE(track->GetCurrentUnitIndex(&index));
    EXPECT_EQ(1u, index);
    // Read chunk by chunk, the empty chunk is a unit of its own.
    SBaseMediaReadingParams chunks = {0, READ_MODE_CHUNKS, nullptr, nullptr, nullptr};
    ASSERT_TRUE(track->SetReadingParams(&chunks));
    uint64_t one = 1;
    // In chunk mode the cursor can step from chunk 1 onto the empty chunk 2, and the move is fully
    // made.
    ASSERT_TRUE(track->MoveUnits(&one, true, nullptr, nullptr));
    ASSERT_EQ(0u, one);
    uint32_t size = 9;
    ASSERT_TRUE(track->GetCurrentUnitSize(&size));
    EXPECT_EQ(0u, size);
    SBaseMediaReadingParams samples = {0, READ_MODE_SAMPLES, nullptr, nullptr, nullptr};
    ASSERT_TRUE(track->SetReadingParams(&samples));
    // Back in sample mode, the cursor stands on a chunk with no samples, so asking for its last
    // sample fails as malformed.
    EXPECT_FALSE(track->GetUnitIndex(LAST_IN_CURRENT_CHUNK, &index));
    EXPECT_EQ(MMF_ERROR_BOX_MALFORMED, file.errors.LastCode());
}

TEST(ReaderTrackWalkTest, MalformedSampleToChunkTables)
{
    struct Case
    {
        const char* name;
        std::vector<std::array<uint32_t, 3>> stsc;
    } cases[] = {
        {"first_chunk 0", {{0, 1, 1}}},
        {"not starting at chunk 1", {{2, 1, 1}}},
        {"not ascending", {{1, 1, 1}, {3, 1, 1}, {3, 1, 1}}},
        {"going back", {{1, 1, 1}, {3, 1, 1}, {2, 1, 1}}},
        {"past the chunk count", {{1, 1, 1}, {9, 1, 1}}},
    };
    // A bad table may be rejected at Start, during any of the four moves, or at GoToEnd. Each case
    // only requires that one of them fails with a malformed-box error.
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = VideoSpec({1, 2, 3, 4}, &media);
        spec.stsc = c.stsc;
        SReaderFile file(spec, media);
        std::unique_ptr<CChainedTrack> track = file.Start(0);
        bool ok = track != nullptr;
        for (int i = 0; ok && i < 4; ++i)
        {
            uint64_t one = 1;
            ok = track->MoveUnits(&one, true, nullptr, nullptr);
        }
        if (ok && track != nullptr) ok = track->GoToEnd();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(MMF_ERROR_BOX_MALFORMED, file.errors.LastCode()) << c.name;
    }
}

TEST(ReaderTrackWalkTest, MovesStopAtGapsWhenAsked)
{
    Bytes media;
    STrackSpec spec = VideoSpec({3, 3, 3, 3}, &media, 2);
    // The layout is rebuilt for the same spec with two samples per chunk and a gap after the first
    // chunk.
    media = LayOutSamples(spec, {3, 3, 3, 3}, 2, 0, 7);  // 7 foreign bytes between the chunks
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    uint64_t count = 3;
    bool gap = false;
    // Of 3 moves asked, two are made: 0 to 1, then 1 to 2 across the gap, where the walk stops and
    // reports it. One move is left.
    ASSERT_TRUE(track->MoveUnitsUntilGap(&count, true, &gap));
    EXPECT_TRUE(gap);
    EXPECT_EQ(1u, count);  // stopped on the first sample of the second chunk
    uint64_t index = 0;
    ASSERT_TRUE(track->GetCurrentUnitIndex(&index));
    EXPECT_EQ(2u, index);
    count = 1;
    // Sample 2 to sample 3 stays inside the second chunk, so no gap is reported.
    ASSERT_TRUE(track->MoveUnitsUntilGap(&count, true, &gap));
    EXPECT_FALSE(gap);
}

TEST(ReaderTrackWalkTest, JumpToTheEndReadsOneEntryPerTable)
{
    const uint32_t n = 5000;
    Bytes media;
    STrackSpec spec = VideoSpec(std::vector<uint32_t>(n, 1), &media);
    spec.stts.clear();
    spec.hasCtts = true;
    spec.hasStss = true;
    for (uint32_t i = 0; i < n; ++i)
    {
        // One stts entry per sample, with deltas alternating 3000 and 3001. There is also a ctts
        // entry per sample and a key frame every tenth sample.
        spec.stts.push_back({1, 3000 + i % 2});
        spec.ctts.push_back({1, 6000});
        if (i % 10 == 0) spec.stss.push_back(i + 1);
    }
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    // m_walk records how many bytes were read from each table. The snapshot lets the test measure
    // only what GoToEnd reads.
    const auto before = file.provider->m_walk;
    ASSERT_TRUE(track->GoToEnd());
    for (uint32_t id : {STTS_TABLE, CTTS_TABLE, STSS_TABLE, STSC_TABLE})
    {
        // At most 12 bytes per table, however many entries the tables hold: the end is reached
        // without reading through the 5000 entries.
        EXPECT_LE(file.provider->m_walk[id].bytes - before.at(id).bytes, 12u) << id;
    }
    uint64_t dts = 0, pts = 0;
    ASSERT_TRUE(track->GetCurrentTimes(&pts, &dts));
    // 2500 deltas of 3000 and 2500 of 3001 sum to 3000·n + n/2.
    const uint64_t total = 3000ull * n + n / 2;
    // The last sample has index 4999, which is odd, so its own delta is 3001. Its DTS is the total
    // minus 3001, and its PTS adds the 6000 offset.
    EXPECT_EQ(total - 3001, dts);
    EXPECT_EQ(total - 3001 + 6000, pts);
    bool key = true;
    ASSERT_TRUE(track->IsCurrentUnitKeyFrame(&key));
    // 4999 is not a multiple of 10, so the last sample is not a key frame.
    EXPECT_FALSE(key);
}

TEST(ReaderTrackWalkTest, KeyFramesAroundAndByOffset)
{
    Bytes media;
    STrackSpec spec = VideoSpec(std::vector<uint32_t>(10, 1), &media);
    spec.hasStss = true;
    // Key frames at indexes 0, 4 and 8.
    spec.stss = {1, 5, 9};
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    uint64_t moves = 5;
    ASSERT_TRUE(track->MoveUnits(&moves, true, nullptr, nullptr));  // sample 5, between 4 and 8
    uint64_t previous = 0, previousTime = 0, next = 0, nextTime = 0;
    // The key frames around sample 5 are 4 and 8, with times of index × 3600. The query does not
    // move the cursor.
    ASSERT_TRUE(track->GetSurroundingKeyFrames(&previous, &previousTime, &next, &nextTime, 0));
    EXPECT_EQ(4u, previous);
    EXPECT_EQ(4u * 3600, previousTime);
    EXPECT_EQ(8u, next);
    EXPECT_EQ(8u * 3600, nextTime);
    uint64_t dts = 0;
    ASSERT_TRUE(track->GetCurrentTimes(nullptr, &dts));
    EXPECT_EQ(5u * 3600, dts);  // the cursor stayed

    struct Case
    {
        int64_t offset;
        bool none;
        uint64_t sample;
    } cases[] = {{0, false, 8}, {-1, false, 4}, {-2, false, 0}, {-3, true, 0}, {1, true, 0}, {INT64_MIN, true, 0}};
    for (const Case& c : cases)
    {
        uint64_t sample = 77;
        bool none = false;
        // Key-frame tracking is suspended around each OffsetByKeyFrame call and resumed before
        // checking.
        ASSERT_TRUE(track->SuspendKeyFrameTracking());
        ASSERT_TRUE(track->OffsetByKeyFrame(c.offset, &sample, &none)) << c.offset;
        ASSERT_TRUE(track->ResumeKeyFrameTracking());
        EXPECT_EQ(c.none, none) << c.offset;
        if (!c.none)
        {
            EXPECT_EQ(c.sample, sample) << c.offset;
        }
        // Put the key-frame cursor back on sample 5.
        ASSERT_TRUE(track->Rewind());
        moves = 5;
        ASSERT_TRUE(track->MoveUnits(&moves, true, nullptr, nullptr));
    }
}

TEST(ReaderTrackWalkTest, WalkingBackwardMeetsTheSameUnits)
{
    // Chunks of 3, 3, 1, 2, 2 and 4 samples in four stsc entries, with
    // foreign bytes between chunks, varying deltas and offsets.
    const uint32_t perChunk[] = {3, 3, 1, 2, 2, 4};
    STrackSpec spec;
    // Sample s is 10 + s bytes, all equal to s. Each chunk is preceded by 5 bytes of 0xEE, so
    // every unit's bytes occur at exactly one place in the media.
    spec.entry = VisualEntry("avc1", 320, 240, CBoxBuilder().Box("avcC", AvcC({{0x67, 1}}, {{0x68, 1}})).Get());
    spec.hasCtts = true;
    spec.hasStss = true;
    Bytes media;
    uint32_t sample = 0;
    for (uint32_t chunk = 0; chunk < 6; ++chunk)
    {
        media.insert(media.end(), 5, 0xEE);
        spec.offsets.push_back(media.size());
        for (uint32_t i = 0; i < perChunk[chunk]; ++i, ++sample)
        {
            spec.sizes.push_back(10 + sample);
            media.insert(media.end(), 10 + sample, static_cast<uint8_t>(sample));
            spec.stts.push_back({1, 1000 + 10 * (sample % 3)});
            spec.ctts.push_back({1, 2000 * (sample % 2)});
            if (sample % 4 == 0) spec.stss.push_back(sample + 1);
        }
    }
    // Chunks 1 and 2 hold 3 samples, chunk 3 holds 1, chunks 4 and 5 hold 2, and chunk 6 holds 4:
    // the 3, 3, 1, 2, 2, 4 of the layout.
    spec.stsc = {{1, 3, 1}, {3, 1, 1}, {4, 2, 1}, {6, 4, 1}};
    for (uint32_t mode : {READ_MODE_SAMPLES, READ_MODE_CHUNKS})
    {
        SReaderFile file(spec, media);
        SBaseMediaReadingParams params = {0, mode, nullptr, nullptr, nullptr};
        std::unique_ptr<CChainedTrack> track = file.Start(0, &params);
        ASSERT_NE(nullptr, track);
        struct SSeen
        {
            uint64_t dts, pts, offset;
            uint32_t size;
            bool key;
            bool operator==(const SSeen& o) const
            {
                return dts == o.dts && pts == o.pts && offset == o.offset && size == o.size && key == o.key;
            }
        };
        // In chunk mode a unit is a whole chunk, and its offset is where the chunk's bytes are
        // found.
        auto see = [&]() {
            SBaseMediaReaderUnit unit = {};
            EXPECT_TRUE(track->ReadCurrentUnit(&unit));
            SSeen seen = {unit.decodingTime, unit.presentationTime, 0, unit.size, (unit.flags & 1) != 0};
            if (unit.data != nullptr)
            {
                auto at = std::search(media.begin(), media.end(), unit.data, unit.data + unit.size);
                seen.offset = static_cast<uint64_t>(at - media.begin());
                track->ReleaseUnitData(unit.data);
            }
            return seen;
        };
        std::vector<SSeen> forward, backward;
        uint64_t units = 0;
        ASSERT_TRUE(track->GetUnitsCount(&units));
        // 15 samples, or 6 units when reading chunk by chunk.
        ASSERT_EQ(mode == READ_MODE_SAMPLES ? 15u : 6u, units);
        for (uint64_t i = 0; i < units; ++i)
        {
            forward.push_back(see());
            uint64_t one = 1;
            ASSERT_TRUE(track->MoveUnits(&one, true, nullptr, nullptr));
        }
        ASSERT_TRUE(track->GoToEnd());
        for (uint64_t i = 0; i < units; ++i)
        {
            // Inserting at the front puts the backward walk in forward order, so the two lists can
            // be compared directly.
            backward.insert(backward.begin(), see());
            uint64_t one = 1;
            ASSERT_TRUE(track->MoveUnits(&one, false, nullptr, nullptr));
            // As going forward, only the final step (off unit 0) is left undone.
            EXPECT_EQ(i + 1 == units ? 1u : 0u, one);
        }
        EXPECT_TRUE(forward == backward) << mode;
        if (mode == READ_MODE_SAMPLES)
        {
            // Sample 0 sits right after the first 5 foreign bytes.
            EXPECT_EQ(5u + 10 * 0, forward[0].offset);
            // Sample 1 decodes at 1000, the delta of sample 0, and has a composition offset of
            // 2000.
            EXPECT_EQ(2000u + 1000, forward[1].pts);
            // Key frames are the samples whose index is a multiple of 4, so 8 is one and 9 is not.
            EXPECT_TRUE(forward[8].key);
            EXPECT_FALSE(forward[9].key);
        }
    }
}

TEST(ReaderTrackWalkTest, TracksOfTwoReadersShareTheComputedBlocks)
{
    Bytes media;
    // 200 samples at 7 per chunk make 29 chunks, the last holding 4 samples.
    STrackSpec spec = VideoSpec(std::vector<uint32_t>(200, 3), &media, 7);
    spec.hasStss = true;
    // Key frames at samples 1, 26, ..., 176, 25 apart.
    for (uint32_t i = 1; i <= 200; i += 25) spec.stss.push_back(i);
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> parsed = file.NewTrack();
    ASSERT_EQ(0u, file.Parse(*parsed));
    // The context is parsed once and marked loaded before any thread starts, so the threads only
    // rebuild tracks from it.
    file.context.MarkLoaded();
    // Each reader thread has its own track, errors and table access; the
    // parsed context is shared.
    struct SReader
    {
        CRecordingErrors errors;
        std::unique_ptr<CTestTableProvider> provider;
        std::unique_ptr<CCountingFileIO> io;
        uint64_t samples = 0, interval = 0, rate = 0;
        uint32_t chunks = 0;
        bool ok = false;
    } readers[4];
    std::vector<std::thread> threads;
    for (SReader& r : readers)
    {
        r.provider.reset(new CTestTableProvider(file.bytes));
        r.io.reset(new CCountingFileIO(file.bytes, nullptr, &r.errors));
        threads.emplace_back([&file, &r]() {
            // Each thread builds its own track over the shared context and movie context, with its
            // own error sink, I/O and table provider.
            CChainedTrack track(1000, &file.context, &r.errors, r.io.get(), r.provider.get(), &file.movContext);
            SBaseMediaReadingParams params = {0, 0, nullptr, nullptr, nullptr};
            r.ok = track.RebuildFromContext() && track.SetReadingParams(&params) &&
                   track.StartReading(r.io.get()) && track.GetSamplesCount(&r.samples) &&
                   track.GetChunksCount(&r.chunks) && track.GetTrackParameter(18, &r.interval) &&
                   track.GetTrackParameter(13, &r.rate) && track.GoToEnd();
        });
    }
    for (std::thread& t : threads) t.join();
    uint32_t stssPasses = 0;
    for (SReader& r : readers)
    {
        EXPECT_TRUE(r.ok) << r.errors.LastCode();
        EXPECT_EQ(200u, r.samples);
        EXPECT_EQ(29u, r.chunks);
        EXPECT_EQ(25u, r.interval);
        EXPECT_EQ(25u, r.rate);
        // m_private counts a provider's private passes per table. Across all four readers only one
        // stss pass may happen, so the other readers used the value already stored in the shared
        // context.
        stssPasses += r.provider->m_private.count(STSS_TABLE);
    }
    EXPECT_EQ(1u, stssPasses);  // the key-frame interval was worked out once
}

TEST(ReaderTrackWalkTest, ATrackWithoutSamplesStartsEmptyAndRefusesToWalk)
{
    Bytes media;
    STrackSpec spec = VideoSpec({}, &media);
    spec.stts = {};
    // The sample-to-chunk table has an entry, but there are no chunks or samples for it to
    // describe.
    spec.stsc = {{1, 1, 1}};  // entries, but no chunk and no sample
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(0);
    ASSERT_NE(nullptr, track);
    EXPECT_TRUE(track->IsEmpty());
    EXPECT_FALSE(track->GoToEnd());
    SBaseMediaReaderUnit unit = {};
    // A read may either fail or succeed with size 0; both are accepted here.
    EXPECT_FALSE(track->ReadCurrentUnit(&unit) && unit.size != 0);
    uint64_t one = 1;
    // The result of the move is ignored. The check is only that no data buffer appeared in the
    // unit.
    track->MoveUnits(&one, true, nullptr, nullptr);
    EXPECT_EQ(nullptr, unit.data);
}

TEST(ReaderTrackWalkTest, MovesToFileOffsetsAndTheSampleEnumerator)
{
    Bytes media;
    STrackSpec spec = VideoSpec({10, 10, 10, 10, 10, 10}, &media, 2);
    spec.hasStss = true;
    spec.stss = {1, 5};
    spec.edits = {{-1, 100}, {0, 1000}};
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> track = file.Start(1000);
    ASSERT_NE(nullptr, track);
    struct Case
    {
        bool forward;
        uint64_t offset, sample;
    } cases[] = {{true, 25, 3}, {true, 60, 5}, {false, 15, 1}, {false, 0, 0}, {true, 30, 3}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE(track->MoveToFileOffset(c.forward, c.offset));
        uint64_t index = 0;
        ASSERT_TRUE(track->GetCurrentUnitIndex(&index));
        EXPECT_EQ(c.sample, index) << c.offset;
    }

    CBaseMediaEnumerateSamples* enumerator = nullptr;
    ASSERT_TRUE(track->CreateSampleEnumerator(&enumerator));
    ASSERT_NE(nullptr, enumerator);
    uint64_t time = 0;
    EXPECT_EQ(0u, enumerator->GetFirstSampleTime(time));
    // With an output scale of 1000 the times are in milliseconds. The first sync sample, index 0,
    // starts at the 100 ms edit offset.
    EXPECT_EQ(100u, time);  // the sync samples, from the edit offset on
    EXPECT_EQ(0u, enumerator->GetNextSampleTimeAfter(time, time));
    // The next sync sample is index 4 at 4 × 3600/90000 s = 160 ms, plus the 100 ms edit offset,
    // giving 260.
    EXPECT_EQ(260u, time);
    // The enumerator is given back with its own Release call.
    enumerator->Release();
}

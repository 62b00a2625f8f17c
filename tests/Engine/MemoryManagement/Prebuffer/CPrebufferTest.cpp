// The prebuffer: duration by decode-time gaps (B-frames reordered in
// presentation time count once), dropping the oldest chunks
// past the maximum, copies that start each track at its first key frame
// of the newest decoder configuration,
// a disabled prebuffer, and starting over when the record storage runs out.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

// Records from the heap, with a limit on how many may be out at once.
class CCountingChunkAllocator : public IMediaChunkAllocator {
public:
    explicit CCountingChunkAllocator(size_t limit = 1000) : m_limit(limit) {}
    ~CCountingChunkAllocator() { EXPECT_TRUE(m_out.empty()); }
    SMediaChunk* AllocMediaChunk() override
    {
        if (m_out.size() >= m_limit)
            return nullptr;
        SMediaChunk* chunk = new SMediaChunk();
        m_out.insert(chunk);
        return chunk;
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        EXPECT_EQ(1u, m_out.erase(chunk));
        delete chunk;
    }
    size_t m_limit;
    std::set<SMediaChunk*> m_out;
};

class CPrebufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_allocator = CBasicAllocator::Create(nullptr);
        m_table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        m_empty = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentVideoStream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        SContentAudioStream audio{};
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = AUDIO_CODEC_AAC;
        ASSERT_TRUE(m_table->AddStream(video, true));
        ASSERT_TRUE(m_table->AddStream(audio, true));
    }
    void TearDown() override
    {
        m_table->Release();
        m_empty->Release();
        // Every data chunk went back: the allocator's count is ours alone.
        EXPECT_EQ(1, m_allocator->GetRefCount());
        m_allocator->Release();
    }

    // A chunk of the given kind and track with a data chunk of its own.
    SMediaChunk Chunk(uint32_t kind, uint32_t track, int64_t timeMs, bool key = false)
    {
        SMediaChunk chunk{};
        chunk.m_kind = kind;
        chunk.m_trackIndex = track;
        chunk.m_timestampMs = timeMs;
        chunk.m_decodeTimeMs = timeMs;
        chunk.m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
        EXPECT_EQ(1, m_allocator->AllocBuffer(8, chunk.m_buffer));
        return chunk;
    }
    // Adds a chunk and drops the caller's data reference.
    void Add(CPrebuffer& prebuffer, SMediaChunk chunk)
    {
        prebuffer.Add(chunk);
        chunk.m_buffer.Release();
    }
    std::vector<int64_t> Drain(CPrebuffer& prebuffer, CCountingChunkAllocator& records)
    {
        std::vector<int64_t> times;
        while (SMediaChunk* chunk = prebuffer.PopFront()) {
            times.push_back(chunk->m_timestampMs);
            ReleaseMediaChunk(chunk, &records);
        }
        return times;
    }

    CBasicAllocator* m_allocator = nullptr;
    CMediaContentInfoSource* m_table = nullptr;
    CMediaContentInfoSource* m_empty = nullptr;
};

TEST_F(CPrebufferTest, DurationCountsGapsUpTo1500AndDropsTheOldestPastTheMaximum)
{
    CCountingChunkAllocator records;
    struct {
        int64_t timeMs;
        uint64_t durationAfter;
        uint32_t countAfter;
    } steps[] = {
        {0, 0, 1},       {1000, 1000, 2}, {2501, 1000, 3},  // 1501 ms: nothing added
        {2000, 1000, 4},                                   // backwards: nothing added
        {3000, 2000, 5}, {4000, 3000, 6},
        // Past 3000: the oldest goes with its 1000 ms; the chunk after it
        // carried no gap, so it stays.
        {5000, 3000, 6},
    };
    CPrebuffer prebuffer(&records, m_table, 3000);
    ASSERT_TRUE(prebuffer.IsEnabled());
    for (const auto& step : steps) {
        Add(prebuffer, Chunk(MEDIA_CHUNK_VIDEO, 0, step.timeMs, true));
        EXPECT_EQ(step.durationAfter, prebuffer.GetDuration()) << step.timeMs;
        EXPECT_EQ(step.countAfter, prebuffer.GetCount()) << step.timeMs;
    }
    EXPECT_EQ((std::vector<int64_t>{1000, 2501, 2000, 3000, 4000, 5000}), Drain(prebuffer, records));

    CPrebuffer regular(&records, m_table, 3000);
    for (int64_t t = 0; t <= 6000; t += 1000)
        Add(regular, Chunk(MEDIA_CHUNK_VIDEO, 0, t, true));
    EXPECT_EQ((std::vector<int64_t>{3000, 4000, 5000, 6000}), Drain(regular, records));
}

TEST_F(CPrebufferTest, ReorderedPicturesKeepTheWholeLength)
{
    // 25 pictures a second, each reference shown 160 ms after its decoding
    // with the three B-frames that follow it shown before it, and audio
    // every 20 ms between them in decoding order, as an RTMP source
    // delivers them: the buffer holds the last 3000 ms of decode time, not
    // a fraction of it.
    CCountingChunkAllocator records(100000);
    CPrebuffer prebuffer(&records, m_table, 3000);
    int64_t audio = 0;
    for (int64_t n = 0; n < 500; n++) {
        const int64_t dts = n * 40;
        const int64_t k = n % 4;
        const int64_t pts = k == 0 ? dts + 160 : dts;  // a reference shown after its B-frames
        for (; audio < dts; audio += 20)
            Add(prebuffer, Chunk(MEDIA_CHUNK_AUDIO, 1, audio, true));
        SMediaChunk video = Chunk(MEDIA_CHUNK_VIDEO, 0, pts, n % 50 == 0);
        video.m_decodeTimeMs = dts;
        Add(prebuffer, video);
    }
    const SMediaChunk* oldest = prebuffer.PeekFront();
    ASSERT_NE(nullptr, oldest);
    EXPECT_NEAR(499 * 40 - 3000, oldest->m_decodeTimeMs, 40);
    EXPECT_LE(prebuffer.GetDuration(), 3000u);
    EXPECT_GE(prebuffer.GetDuration(), 2960u);
    Drain(prebuffer, records);
}

TEST_F(CPrebufferTest, CopyStartsEachTrackAtItsFirstKeyFrame)
{
    CCountingChunkAllocator records;
    CPrebuffer source(&records, m_table, 10000);
    // Audio (track 1) before any video key frame is left out while the table
    // has video; video deltas before the key frame too.
    Add(source, Chunk(MEDIA_CHUNK_VIDEO, 0, 0));
    Add(source, Chunk(MEDIA_CHUNK_AUDIO, 1, 10));
    Add(source, Chunk(MEDIA_CHUNK_VIDEO, 0, 40));
    Add(source, Chunk(MEDIA_CHUNK_VIDEO, 0, 80, true));
    Add(source, Chunk(MEDIA_CHUNK_AUDIO, 1, 90));
    Add(source, Chunk(MEDIA_CHUNK_VIDEO, 0, 120));
    CPrebuffer target(&records, m_table, 10000);
    EXPECT_EQ(0, source.CopyTo(target));
    EXPECT_EQ(6u, source.GetCount());
    EXPECT_EQ((std::vector<int64_t>{80, 90, 120}), Drain(target, records));
    // The copy shares the data: the source still holds its own references.
    EXPECT_EQ(6u, Drain(source, records).size());
}

// A consumer is described by the newest decoder configuration: its copy
// begins at the key frame that opened it (flagged kFlagNewConfig), leaving
// out the older configurations' pictures and the audio between them.
TEST_F(CPrebufferTest, CopyBeginsWithTheNewestConfiguration)
{
    const uint32_t kKey = SMediaChunk::kFlagKeyFrame;
    const uint32_t kNew = SMediaChunk::kFlagKeyFrame | SMediaChunk::kFlagNewConfig;
    struct Step {
        uint32_t kind;
        uint32_t flags;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // 40 ms apart from 0
        std::vector<int64_t> copied;
    };
    const Step key{MEDIA_CHUNK_VIDEO, kKey}, delta{MEDIA_CHUNK_VIDEO, 0}, changed{MEDIA_CHUNK_VIDEO, kNew},
        audio{MEDIA_CHUNK_AUDIO, 0};
    const Case cases[] = {
        {"no change", {key, audio, delta, key, audio}, {0, 40, 80, 120, 160}},
        {"one change", {key, audio, delta, changed, audio, delta}, {120, 160, 200}},
        {"two changes", {key, changed, audio, delta, changed, audio}, {160, 200}},
        {"a change whose key frame is the newest", {key, audio, delta, changed}, {120}},
        // A key frame of the new configuration after the one that opened it
        // leaves the start where the configuration began.
        {"a later key frame of the same change", {key, changed, delta, key, audio}, {40, 80, 120, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCountingChunkAllocator records;
        CPrebuffer source(&records, m_table, 10000);
        int64_t t = 0;
        for (const Step& step : c.steps) {
            SMediaChunk chunk = Chunk(step.kind, step.kind == MEDIA_CHUNK_AUDIO ? 1 : 0, t);
            chunk.m_flags = step.flags;
            Add(source, chunk);
            t += 40;
        }
        CPrebuffer target(&records, m_table, 10000);
        EXPECT_EQ(0, source.CopyTo(target));
        EXPECT_EQ(c.copied, Drain(target, records));
        EXPECT_EQ(c.steps.size(), Drain(source, records).size());
    }
}

TEST_F(CPrebufferTest, WithoutStreamsThePrebufferIsDisabled)
{
    CCountingChunkAllocator records;
    CPrebuffer disabled(&records, m_empty, 3000);
    EXPECT_FALSE(disabled.IsEnabled());
    Add(disabled, Chunk(MEDIA_CHUNK_VIDEO, 0, 0, true));
    EXPECT_EQ(0u, disabled.GetCount());
    EXPECT_EQ(nullptr, disabled.PopFront());
    CPrebuffer target(&records, m_table, 3000);
    EXPECT_EQ(-1, disabled.CopyTo(target));
    CPrebuffer none(&records, nullptr, 3000);
    EXPECT_FALSE(none.IsEnabled());
}

TEST_F(CPrebufferTest, AnExhaustedRecordStorageEmptiesThePrebuffer)
{
    CCountingChunkAllocator records(3);
    CPrebuffer prebuffer(&records, m_table, 10000);
    for (int64_t t = 0; t < 120; t += 40)
        Add(prebuffer, Chunk(MEDIA_CHUNK_VIDEO, 0, t, true));
    EXPECT_EQ(3u, prebuffer.GetCount());
    Add(prebuffer, Chunk(MEDIA_CHUNK_VIDEO, 0, 120, true));
    EXPECT_EQ(0u, prebuffer.GetCount());
    EXPECT_EQ(0u, prebuffer.GetDuration());
    // It starts over with the next chunk.
    Add(prebuffer, Chunk(MEDIA_CHUNK_VIDEO, 0, 160, true));
    EXPECT_EQ(1u, prebuffer.GetCount());
}

}  // namespace

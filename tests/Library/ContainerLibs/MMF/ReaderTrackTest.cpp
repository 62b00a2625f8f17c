// The track reader over tracks built in memory: what makes a track
// playable, its edit offset and its parameters.

#include <gtest/gtest.h>

#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "ReaderTrackFixture.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace
{
// Four samples of 10 to 13 bytes, one per chunk, in a spec that parses without error.
STrackSpec PlainVideo(Bytes* media)
{
    return VideoSpec({10, 11, 12, 13}, media);
}
} // namespace

TEST(ReaderTrackTest, CodesOfTracksThatCannotBePlayed)
{
    struct Case
    {
        const char* name;
        void (*change)(STrackSpec&);
        uint32_t code;
    } cases[] = {
        {"playable", [](STrackSpec&) {}, 0},
        {"stsd before a media header", [](STrackSpec& s) { s.handler = "hint"; }, MMF_ERROR_BOX_ORDER},
        {"tkhd version 2", [](STrackSpec& s) { s.tkhdVersion = 2; }, MMF_ERROR_BOX_VERSION},
        {"no tkhd", [](STrackSpec& s) { s.tkhd = false; }, MMF_ERROR_NO_TRACK_HEADER},
        {"no stsz", [](STrackSpec& s) { s.omitStsz = true; }, MMF_ERROR_REQUIRED_TABLE},
        {"no chunk offsets", [](STrackSpec& s) { s.omitStco = true; }, MMF_ERROR_REQUIRED_TABLE},
        {"media time scale 0", [](STrackSpec& s) { s.mediaScale = 0; }, MMF_ERROR_MEDIA_TIME_SCALE},
        {"unknown sample entry", [](STrackSpec& s) { std::memcpy(&s.entry[4], "xyz1", 4); }, MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED},
        {"no sample entry", [](STrackSpec& s) { s.entry.clear(); }, MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED},
        {"stts twice", [](STrackSpec& s) { s.extraStbl = CBoxBuilder().BeginFull("stts", 0).U32(0).End().Get(); }, MMF_ERROR_DUPLICATE_TABLE},
        {"stco and co64", [](STrackSpec& s) { s.extraStbl = CBoxBuilder().BeginFull("co64", 0).U32(0).End().Get(); }, MMF_ERROR_DUPLICATE_TABLE},
        {"ctts of version 1", [](STrackSpec& s) { s.extraStbl = CBoxBuilder().BeginFull("ctts", 1).U32(0).End().Get(); }, MMF_ERROR_BOX_VERSION},
        {"no stss is fine", [](STrackSpec& s) { s.hasStss = false; }, 0},
        {"an unknown box in stbl is skipped", [](STrackSpec& s) { s.extraStbl = CBoxBuilder().Box("sdtp", {1, 2, 3}).Get(); }, 0},
        {"boxes nested too deep",
         [](STrackSpec& s) {
             // Twenty stbl boxes, each opened inside the one before and closed in reverse order.
             CBoxBuilder nest;
             for (int i = 0; i < 20; ++i) nest.Begin("stbl");
             for (int i = 0; i < 20; ++i) nest.End();
             s.extraStbl = nest.Get();
         },
         MMF_ERROR_BOX_DEPTH},
    };
    // Each case starts from the playable video, applies its one change and parses a fresh file, so
    // any code comes from that change alone.
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = PlainVideo(&media);
        c.change(spec);
        SReaderFile file(spec, media);
        std::unique_ptr<CChainedTrack> track = file.NewTrack();
        EXPECT_EQ(c.code, file.Parse(*track)) << c.name;
    }
}

TEST(ReaderTrackTest, SampleDescriptionWithTwoEntriesIs412)
{
    Bytes media;
    STrackSpec spec = PlainVideo(&media);
    Bytes two = TrakBox(spec);
    // Patch the stsd entry count to 2.
    const Bytes stsd = {'s', 't', 's', 'd'};
    // at points at the 's' of the type. The version is at at[4], the flags at at[5] to at[7] and
    // the 32-bit entry count at at[8] to at[11], so at[11] is the count's low byte.
    auto at = std::search(two.begin(), two.end(), stsd.begin(), stsd.end());
    ASSERT_NE(two.end(), at);
    at[11] = 2;
    STrackSpec empty;
    // The file is built from an empty spec and then given the patched bytes. Its trak payload
    // position still fits because the media in front is the same.
    SReaderFile file(empty, media);
    Bytes all = media;
    all.insert(all.end(), two.begin(), two.end());
    file.bytes = std::make_shared<const Bytes>(all);
    file.io.reset(new CCountingFileIO(file.bytes, nullptr, &file.errors));
    file.trak.payloadSize = two.size() - 8;
    std::unique_ptr<CChainedTrack> track = file.NewTrack();
    EXPECT_EQ(MMF_ERROR_ENTRY_COUNT, file.Parse(*track));
}

TEST(ReaderTrackTest, EditListsAndTheEditOffset)
{
    struct Case
    {
        const char* name;
        // Each edit is a media time and a duration, with -1 marking an empty edit. Durations are
        // in the movie scale of 1000, so they are milliseconds.
        std::vector<std::pair<int64_t, uint64_t>> edits;
        uint32_t firstCtts;  // 0: no ctts
        uint64_t emptyTotal, editOffset;
    } cases[] = {
        {"empty edit then media", {{-1, 500}, {0, 4000}}, 0, 500, 500},
        {"media edit first", {{0, 4000}, {-1, 500}}, 0, 0, 0},
        {"two empty edits", {{-1, 200}, {-1, 300}, {0, 1}}, 0, 500, 500},
        // 7200 ticks at 90 kHz are 80 ms: taken off the empty edit.
        {"ctts inside the empty edit", {{-1, 500}, {0, 4000}}, 7200, 500, 420},
        {"ctts beyond the empty edit", {{-1, 50}, {0, 4000}}, 7200, 80, 0},
        {"ctts alone", {}, 7200, 80, 0},
        // 4500 ticks are exactly 50 ms; 4545 round half up to 51.
        {"ctts rounded half up", {}, 4545, 51, 0},
    };
    // In the expected numbers, a first composition offset larger than the empty edits raises the
    // empty total to itself (50 to 80) and leaves an edit offset of 0. A smaller offset is taken
    // off the empty edit (500 - 80 = 420), and a media edit placed first gives 0 for both.
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = PlainVideo(&media);
        spec.edits = c.edits;
        if (c.firstCtts != 0)
        {
            spec.hasCtts = true;
            // One ctts entry gives all four samples the same offset.
            spec.ctts = {{4, c.firstCtts}};
        }
        SReaderFile file(spec, media);
        std::unique_ptr<CChainedTrack> track = file.NewTrack();
        ASSERT_EQ(0u, file.Parse(*track)) << c.name;
        EXPECT_EQ(c.emptyTotal, track->GetEmptyEditTotal()) << c.name;
        EXPECT_EQ(c.editOffset, track->GetEditOffset()) << c.name;
    }
}

TEST(ReaderTrackTest, AnEmptyEditAtAnotherRateStoresNothing)
{
    Bytes media;
    STrackSpec spec = PlainVideo(&media);
    SReaderFile plain(spec, media);
    // elst with one empty edit at rate 0.5 (integer 0, fraction 0x8000).
    Bytes trak = TrakBox(spec);
    CBoxBuilder elst;
    elst.Begin("edts").BeginFull("elst", 0).U32(1).U32(500).U32(0xFFFFFFFF).U16(0).U16(0x8000).End().End();
    // Insert the edts right after the tkhd box.
    const size_t tkhdEnd = 8 + ((trak[8] << 24) | (trak[9] << 16) | (trak[10] << 8) | trak[11]);
    trak.insert(trak.begin() + tkhdEnd, elst.Get().begin(), elst.Get().end());
    const uint32_t size = static_cast<uint32_t>(trak.size());
    // The trak's 32-bit size in bytes 0 to 3 is rewritten, most significant byte first, so that it
    // covers the inserted edts.
    for (int i = 0; i < 4; ++i) trak[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    Bytes all = media;
    all.insert(all.end(), trak.begin(), trak.end());
    plain.bytes = std::make_shared<const Bytes>(all);
    plain.io.reset(new CCountingFileIO(plain.bytes, nullptr, &plain.errors));
    // Only the bytes, io and trak payload size change; the payload position still holds because
    // the media before it is unchanged.
    plain.trak.payloadSize = trak.size() - 8;
    std::unique_ptr<CChainedTrack> track = plain.NewTrack();
    ASSERT_EQ(0u, plain.Parse(*track));
    // An empty edit at a rate other than 1 adds nothing to the empty total.
    EXPECT_EQ(0u, track->GetEmptyEditTotal());
}

TEST(ReaderTrackTest, ParametersByKindOfTrack)
{
    Bytes media;
    STrackSpec video = VideoSpec({10, 11, 12, 13, 14, 15}, &media, 2);
    video.hasStss = true;
    video.stss = {1, 4};
    SReaderFile file(video, media);
    std::unique_ptr<CChainedTrack> track = file.NewTrack();
    ASSERT_EQ(0u, file.Parse(*track));

    // Ids 6 to 8 are refused on this video track. Id 18, the key frame interval read in a later
    // test, is 3 for key frames at samples 1 and 4.
    struct Case
    {
        uint32_t id;
        uint64_t value;
        uint32_t code;
    } cases[] = {
        {6, 0, MMF_ERROR_NOT_AUDIO}, {7, 0, MMF_ERROR_NOT_AUDIO}, {8, 0, MMF_ERROR_NOT_AUDIO},
        {9, 320, 0},  {10, 240, 0},  {13, 25, 0}, {14, 1, 0}, {18, 3, 0}, {19, 2, 0},
        {20, 40000, 0},  // 3600 ticks at 90 kHz in microseconds
        {11, 0, MMF_ERROR_UNKNOWN_VALUE_ID},
    };
    for (const Case& c : cases)
    {
        // The errors are cleared each time so that LastCode is 0 after a success. The preset 7
        // shows that each answer is actually written.
        file.errors.m_errors.clear();
        uint64_t value = 7;
        EXPECT_EQ(c.code == 0, track->GetTrackParameter(c.id, &value)) << c.id;
        EXPECT_EQ(c.code, file.errors.LastCode()) << c.id;
        if (c.code == 0)
        {
            EXPECT_EQ(c.value, value) << c.id;
        }
    }

    STrackSpec audio;
    audio.handler = "soun";
    audio.mediaScale = 48000;
    audio.entry = AudioEntry("sowt", 2, 16, 48000, {});
    audio.stts = {{8, 1}};
    // Eight 4-byte samples of one tick each at 48 kHz, laid out four per chunk.
    Bytes pcm = LayOutSamples(audio, std::vector<uint32_t>(8, 4), 4);
    audio.sampleSize = 4;
    SReaderFile audioFile(audio, pcm);
    std::unique_ptr<CChainedTrack> sound = audioFile.NewTrack();
    ASSERT_EQ(0u, audioFile.Parse(*sound));
    uint64_t value = 0;
    // Asking a sound track for a video id fails with NOT_VIDEO.
    EXPECT_FALSE(sound->GetTrackParameter(9, &value));
    EXPECT_EQ(MMF_ERROR_NOT_VIDEO, audioFile.errors.LastCode());
    ASSERT_TRUE(sound->GetTrackParameter(6, &value));
    EXPECT_EQ(MMF_CODEC_PCM_S16LE, value);
    ASSERT_TRUE(sound->GetTrackParameter(8, &value));
    EXPECT_EQ(48000u, value);
}

TEST(ReaderTrackTest, KeyFrameIntervalAndFrameRate)
{
    struct Case
    {
        bool hasStss;
        std::vector<uint32_t> stss;
        std::vector<std::pair<uint32_t, uint32_t>> stts;
        uint32_t interval, rateNumerator, rateDenominator;
    } cases[] = {
        {false, {}, {{6, 3600}}, 1, 25, 1},
        {true, {1, 3, 5}, {{6, 3600}}, 2, 25, 1},
        {true, {1, 3, 6}, {{6, 3600}}, 0, 25, 1},
        {true, {1}, {{6, 3000}}, 0, 30, 1},
        {true, {}, {{3, 3000}, {3, 6000}}, 0, 20, 1},
        {true, {1, 2}, {{6, 0}}, 1, 0, 0},  // no duration, no rate
    };
    // With no stss, every sample is a key frame, so the interval is 1. Keys 1, 3 and 5 are evenly
    // 2 apart, while keys 1, 3 and 6, a single key or no keys give 0. Three deltas of 3000 and
    // three of 6000 take 27000 ticks for 6 samples, an average of 4500, and 90000 / 4500 gives the
    // expected 20. Zero durations give a rate of 0/0.
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = VideoSpec({1, 2, 3, 4, 5, 6}, &media);
        spec.hasStss = c.hasStss;
        spec.stss = c.stss;
        spec.stts = c.stts;
        SReaderFile file(spec, media);
        std::unique_ptr<CChainedTrack> track = file.NewTrack();
        ASSERT_EQ(0u, file.Parse(*track));
        uint64_t interval = 9, numerator = 9, denominator = 9;
        ASSERT_TRUE(track->GetTrackParameter(18, &interval));
        ASSERT_TRUE(track->GetTrackParameter(13, &numerator));
        ASSERT_TRUE(track->GetTrackParameter(14, &denominator));
        EXPECT_EQ(c.interval, interval);
        EXPECT_EQ(c.rateNumerator, numerator);
        EXPECT_EQ(c.rateDenominator, denominator);
        // The same rate is stored in the stream info that the context holds.
        const SVideoStreamInfo* info = static_cast<const SVideoStreamInfo*>(file.context.m_streamInfo);
        EXPECT_EQ(c.rateNumerator, info->rateNumerator);
    }
}

TEST(ReaderTrackTest, FrameRatesMatchTheRegisteredOnes)
{
    // The API is set up before any parsing and torn down after the loop.
    ASSERT_EQ(0u, MMFApiInitialize());
    struct Case
    {
        uint32_t mediaScale, delta, numerator, denominator;
    } cases[] = {
        {90000, 3003, 30000, 1001},  // 29.97
        {60000, 1001, 60000, 1001},  // 59.94
        {90000, 1501, 60, 1},        // 59.96: no registered rate within 0.001
        {90000, 3600, 25, 1},
    };
    for (const Case& c : cases)
    {
        Bytes media;
        STrackSpec spec = VideoSpec({1, 2, 3, 4}, &media);
        spec.mediaScale = c.mediaScale;
        spec.stts = {{4, c.delta}};
        SReaderFile file(spec, media);
        std::unique_ptr<CChainedTrack> track = file.NewTrack();
        ASSERT_EQ(0u, file.Parse(*track));
        const SVideoStreamInfo* info = static_cast<const SVideoStreamInfo*>(file.context.m_streamInfo);
        EXPECT_EQ(c.numerator, info->rateNumerator) << c.delta;
        EXPECT_EQ(c.denominator, info->rateDenominator) << c.delta;
    }
    MMFApiDeinitialize();
}

TEST(ReaderTrackTest, AllocationFailuresWhileReadingATrack)
{
    // Every allocation of a parse and start fails in turn: each failure is
    // reported as 1 and leaves nothing behind.
    Bytes media;
    STrackSpec spec = VideoSpec({1, 2, 3, 4}, &media, 2);
    spec.hasCtts = true;
    spec.ctts = {{4, 3600}};
    spec.hasStss = true;
    spec.stss = {1, 3};
    bool done = false;
    // n counts up until a run finishes with no failed allocation, and every run with a failure
    // must report NO_MEMORY.
    for (uint32_t n = 1; n < 400 && !done; ++n)
    {
        SReaderFile file(spec, media);
        // Live blocks are counted before the track exists and again after both the track and the
        // context are gone.
        const uint32_t live = MMFGetLiveBlockCount();
        {
            std::unique_ptr<CChainedTrack> track = file.NewTrack();
            CFailingAllocations failing(n);
            const uint32_t code = file.Parse(*track);
            SBaseMediaReadingParams params = {0, 0, nullptr, nullptr, nullptr};
            done = code == 0 && track->SetReadingParams(&params) && track->StartReading(file.readIo.get()) &&
                   !failing.Failed();
            if (failing.Failed())
            {
                EXPECT_EQ(MMF_ERROR_NO_MEMORY, file.errors.LastCode()) << n;
            }
        }
        // The context is destroyed and rebuilt in place, so whatever the parse stored there is
        // freed before the counts are compared.
        file.context.~CBaseMediaReaderTrackFileContext();
        new (&file.context) CBaseMediaReaderTrackFileContext(&file.errors);
        EXPECT_EQ(live, MMFGetLiveBlockCount()) << n;
    }
    EXPECT_TRUE(done);
}

TEST(ReaderTrackTest, ComputedBlocksAreSharedAndAFailureIsKept)
{
    Bytes media;
    STrackSpec spec = VideoSpec({1, 2, 3}, &media);
    spec.hasStss = true;
    spec.stss = {1, 3};
    SReaderFile file(spec, media);
    std::unique_ptr<CChainedTrack> first = file.NewTrack();
    ASSERT_EQ(0u, file.Parse(*first));
    uint64_t value = 0;
    ASSERT_TRUE(first->GetTrackParameter(18, &value));
    ASSERT_TRUE(first->GetTrackParameter(20, &value));
    // The first track has computed the interval and id 20. The private read counts taken now show
    // that the second track reads neither stts nor stss again.
    const auto privateReads = file.provider->m_private;
    // A second reader of the same file builds its track from the context.
    std::unique_ptr<CChainedTrack> second = file.NewTrack();
    // Built from the shared context instead of by parsing; key frames 1 and 3 give an interval of
    // 2.
    ASSERT_TRUE(second->RebuildFromContext());
    ASSERT_TRUE(second->GetTrackParameter(18, &value));
    EXPECT_EQ(2u, value);
    ASSERT_TRUE(second->GetTrackParameter(20, &value));
    EXPECT_EQ(privateReads.at(STTS_TABLE).reads, file.provider->m_private.at(STTS_TABLE).reads);
    EXPECT_EQ(privateReads.at(STSS_TABLE).reads, file.provider->m_private.at(STSS_TABLE).reads);

    // A block whose computation failed answers 29 from then on.
    SReaderFile broken(spec, media);
    std::unique_ptr<CChainedTrack> track = broken.NewTrack();
    ASSERT_EQ(0u, broken.Parse(*track));
    // While the provider refuses, computing the interval fails once. After it is allowed again and
    // the errors are cleared, the same request still fails with MMF_ERROR_SYNC.
    broken.provider->m_refuse = true;
    EXPECT_FALSE(track->GetTrackParameter(18, &value));
    broken.provider->m_refuse = false;
    broken.errors.m_errors.clear();
    EXPECT_FALSE(track->GetTrackParameter(18, &value));
    EXPECT_EQ(MMF_ERROR_SYNC, broken.errors.LastCode());
}

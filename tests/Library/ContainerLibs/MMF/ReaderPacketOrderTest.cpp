// The packet order of two tracks built in memory: ties in time and in file
// offset, the ends of the walk, moves to a unit of the other track, the
// first and last positions, and one parse per file for a second reader.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/CBaseMediaReaderFormatObject.h"
#include "MMFTestSupport.h"
#include "ReaderBoxBuilder.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace
{
// Two 'mp4v' tracks of four samples each at the same times, 100 ticks
// apart, one sample per chunk. With sharedChunks both tracks' chunks start
// at the same offsets, else B's chunks follow A's.
std::shared_ptr<const Bytes> TwoTracks(bool sharedChunks)
{
    // Chunk offsets depend on where the mdat payload starts, and that is only known once the boxes
    // are built. So the file is built twice: first with base 0 to learn the start, then with the
    // real start. This works only if the header size does not change with the base.
    auto build = [&](uint64_t base) {
        STrackSpec a;
        a.mediaScale = 1000;
        a.entry = VisualEntry("mp4v", 32, 24, {});
        a.stts = {{4, 100}};
        // A's samples are 10, 11, 12 and 13 bytes long, one per chunk, which makes 46 bytes of
        // media.
        Bytes media = LayOutSamples(a, {10, 11, 12, 13}, 1, base);
        // B copies A, chunk offsets included, so with sharedChunks it points at A's bytes.
        // Otherwise B is laid out again after A's 46 bytes.
        STrackSpec b = a;
        if (!sharedChunks)
        {
            Bytes more = LayOutSamples(b, {20, 21, 22, 23}, 1, base + media.size());
            media.insert(media.end(), more.begin(), more.end());
        }
        CBoxBuilder file;
        file.Begin("ftyp").Type("isom").U32(0).End();
        // This mvhd has creation and modification times of 0, a timescale of 1000 and a duration
        // of 400 (four samples of 100), followed by the 80 remaining bytes of a version 0 header
        // as zeros.
        file.Begin("moov").BeginFull("mvhd", 0).U32(0).U32(0).U32(1000).U32(400).Zeros(80).End();
        file.Raw(TrakBox(a)).Raw(TrakBox(b)).End();
        file.Begin("mdat");
        // Taken after the mdat header is written, so this is the offset of the first media byte.
        uint64_t mediaStart = file.Get().size();
        file.Raw(media).End();
        return std::make_pair(file.Get(), mediaStart);
    };
    auto first = build(0);
    return std::make_shared<const Bytes>(build(first.second).first);
}

struct SReader
{
    // Members are initialized in declaration order, so errors and parsed exist before the file IOs
    // and the reader are handed pointers or references to them. Only the parsing IO counts its
    // reads into parsed.
    SReader(std::shared_ptr<const Bytes> bytes, CBaseMediaReaderFileContext& context, uint32_t ordering)
        : tables(bytes), parsing(bytes, &parsed, &errors), packets(bytes, nullptr, &errors),
          reader(context, READER_KIND_ALL, 1, errors)
    {
        // Every later step is chained on ok, so the first failure skips the rest and leaves its
        // code in errors.
        ok = reader.Initialize(nullptr) && reader.LoadFromFileIO(&parsing, &tables);
        for (uint32_t t = 0; ok && t < reader.GetTrackCount(); ++t)
        {
            SBaseMediaReadingParams params{0, 0, nullptr, nullptr, nullptr};
            ok = reader.SetTrackReadingParams(t, &params);
        }
        ok = ok && reader.StartReading(ordering, &packets);
    }
    // (track, unit) of every packet from here to the end.
    std::vector<std::pair<uint32_t, uint64_t>> Walk(bool forward)
    {
        std::vector<std::pair<uint32_t, uint64_t>> order;
        do
        {
            SMediaPacketInfo info{};
            if (!reader.GetPacketInfo(&info)) break;
            uint64_t unit = 0;
            // The unit index comes from the track object of the packet's track. Its result is not
            // checked.
            reader.GetTrack(info.track)->GetCurrentUnitIndex(&unit);
            order.push_back({info.track, unit});
        } while (reader.MovePosition(forward ? 1 : -1));
        return order;
    }
    CRecordingErrors errors;
    CCountingFileIO::SCounts parsed;
    CTestTableProvider tables;
    CCountingFileIO parsing;
    CCountingFileIO packets;
    CBaseMediaReaderFormatObject reader;
    bool ok = false;
};

typedef std::vector<std::pair<uint32_t, uint64_t>> Order;
} // namespace

TEST(ReaderPacketOrderTest, TiesGoToTheLowerTrackForwardAndTheHigherBackward)
{
    std::shared_ptr<const Bytes> file = TwoTracks(false);
    struct Case
    {
        uint32_t ordering;
        Order forward;
    } cases[] = {
        {ORDER_BY_DECODING_TIME, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}},
        {ORDER_BY_FILE_OFFSET, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
    };
    for (const Case& c : cases)
    {
        CBaseMediaReaderFormatObjectFileContext context;
        SReader r(file, context, c.ordering);
        ASSERT_TRUE(r.ok) << r.errors.LastCode();
        EXPECT_EQ(c.forward, r.Walk(true)) << c.ordering;
        // A move past the end fails with code 6 and leaves the position in place, so walking back
        // from there gives the exact reverse.
        EXPECT_FALSE(r.reader.MovePosition(1));
        EXPECT_EQ(6u, r.errors.LastCode());
        Order backward(c.forward.rbegin(), c.forward.rend());
        EXPECT_EQ(backward, r.Walk(false)) << c.ordering;
        // The position is preset to 9 so the test can see GetPosition write the 0 left by the
        // backward walk.
        uint64_t position = 9;
        EXPECT_TRUE(r.reader.GetPosition(&position));
        EXPECT_EQ(0u, position);
        // There are eight packets, so positions 0 to 7 are valid, and 8 fails with the same code.
        EXPECT_FALSE(r.reader.SetPosition(8));
        EXPECT_EQ(6u, r.errors.LastCode());
        ASSERT_TRUE(r.reader.SetPosition(7));
        EXPECT_EQ(c.forward.back().first, static_cast<uint32_t>(r.reader.GetCurrentTrack()));
        // Jumps in both directions and to a unit of either track.
        ASSERT_TRUE(r.reader.SetPosition(3));
        // forward[5] is (1, 2) in decoding order and (1, 1) in offset order. Either way, the track
        // and unit pair maps back to position 5.
        ASSERT_TRUE(r.reader.SetTrackPosition(c.forward[5].first, c.forward[5].second));
        EXPECT_TRUE(r.reader.GetPosition(&position));
        EXPECT_EQ(5u, position);
        ASSERT_TRUE(r.reader.SetTrackPosition(c.forward[1].first, c.forward[1].second));
        EXPECT_TRUE(r.reader.GetPosition(&position));
        EXPECT_EQ(1u, position);
        // First and last positions leave the walk where it stands.
        uint64_t first = 0, last = 0;
        ASSERT_TRUE(r.reader.GetFirstPositionOfTrack(1, &first));
        ASSERT_TRUE(r.reader.GetLastPositionOfTrack(0, &last));
        // In decoding order track 1 first appears at position 1 and track 0 last appears at 6. In
        // offset order these are 4 and 3.
        EXPECT_EQ(c.ordering == ORDER_BY_DECODING_TIME ? 1u : 4u, first);
        EXPECT_EQ(c.ordering == ORDER_BY_DECODING_TIME ? 6u : 3u, last);
        EXPECT_TRUE(r.reader.GetPosition(&position));
        EXPECT_EQ(1u, position);
        EXPECT_TRUE(r.reader.MovePosition(0));
    }
}

TEST(ReaderPacketOrderTest, ChunksOfTwoTracksAtOneOffset)
{
    std::shared_ptr<const Bytes> file = TwoTracks(true);
    CBaseMediaReaderFormatObjectFileContext context;
    SReader r(file, context, ORDER_BY_FILE_OFFSET);
    ASSERT_TRUE(r.ok) << r.errors.LastCode();
    // The lower track first at each offset.
    Order expected = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
    EXPECT_EQ(expected, r.Walk(true));
    // Position 2 is (0, 1). Unit 1 of track 1 sits at that same offset, while unit 3 is at another
    // offset and is accepted.
    ASSERT_TRUE(r.reader.SetPosition(2));
    // A move to the other track's chunk at the current chunk's offset has no
    // order to rely on.
    EXPECT_FALSE(r.reader.SetTrackPosition(1, 1));
    EXPECT_EQ(6u, r.errors.LastCode());
    EXPECT_TRUE(r.reader.SetTrackPosition(1, 3));
    EXPECT_FALSE(r.reader.SeekToTime(0, 0, 0));
    EXPECT_EQ(53u, r.errors.LastCode());
}

TEST(ReaderPacketOrderTest, ASecondReaderBuildsItsTracksWithoutParsing)
{
    std::shared_ptr<const Bytes> file = TwoTracks(false);
    CBaseMediaReaderFormatObjectFileContext context;
    SReader first(file, context, ORDER_BY_DECODING_TIME);
    ASSERT_TRUE(first.ok);
    // The context is shared and marked loaded, so the second reader takes its tracks from it.
    context.MarkLoaded();
    EXPECT_GT(first.parsed.reads, 0u);
    SReader second(file, context, ORDER_BY_DECODING_TIME);
    ASSERT_TRUE(second.ok) << second.errors.LastCode();
    // Equal walks show that the tracks built from the context give the same order as the tracks
    // built by parsing.
    EXPECT_EQ(0u, second.parsed.reads);  // the second reader's parsing file was never read
    EXPECT_EQ(first.Walk(true), second.Walk(true));
}

TEST(ReaderPacketOrderTest, SeeksOnATrackReadByChunks)
{
    // A video track of four samples and a PCM track of four chunks of 100
    // samples, both at 0, 100, 200 and 300 ms.
    auto build = [](uint64_t base) {
        STrackSpec video;
        video.mediaScale = 1000;
        video.entry = VisualEntry("mp4v", 32, 24, {});
        video.stts = {{4, 100}};
        Bytes media = LayOutSamples(video, {10, 11, 12, 13}, 1, base);
        STrackSpec audio;
        audio.handler = "soun";
        audio.mediaScale = 1000;
        audio.entry = AudioEntry("sowt", 1, 16, 1000, {});
        audio.stts = {{400, 1}};
        // 400 PCM samples of 2 bytes each, with 100 samples per chunk. Each sample lasts 1 tick at
        // a timescale of 1000, so chunks start at 0, 100, 200 and 300, the same times as the video
        // samples.
        Bytes pcm = LayOutSamples(audio, std::vector<uint32_t>(400, 2), 100, base + media.size());
        audio.sampleSize = 2;
        media.insert(media.end(), pcm.begin(), pcm.end());
        CBoxBuilder file;
        file.Begin("ftyp").Type("qt  ").U32(0).End();
        file.Begin("moov").BeginFull("mvhd", 0).U32(0).U32(0).U32(1000).U32(400).Zeros(80).End();
        file.Raw(TrakBox(video)).Raw(TrakBox(audio)).End();
        file.Begin("mdat");
        uint64_t mediaStart = file.Get().size();
        file.Raw(media).End();
        return std::make_pair(file.Get(), mediaStart);
    };
    auto bytes = std::make_shared<const Bytes>(build(build(0).second).first);
    CBaseMediaReaderFormatObjectFileContext context;
    SReader r(bytes, context, ORDER_BY_DECODING_TIME);
    ASSERT_TRUE(r.ok) << r.errors.LastCode();
    uint64_t chunks = 0;
    // The PCM track is counted by chunks, so it has 4 packets rather than 400.
    ASSERT_TRUE(r.reader.GetTrackPacketCount(1, &chunks));
    ASSERT_EQ(4u, chunks);
    struct Case
    {
        uint64_t time;
        uint32_t mode;
        uint64_t chunk;
    } cases[] = {
        {150, 4, 2}, {150, 0, 1}, {200, 4, 2}, {200, 1, 2}, {0, 0, 0}, {1000, 4, 3}, {1000, 0, 3},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(r.reader.SeekToTime(1, c.time, c.mode)) << c.time << " " << c.mode << ": " << r.errors.LastCode();
        SMediaPacketInfo info{};
        ASSERT_TRUE(r.reader.ReadPacket(&info));
        EXPECT_EQ(1u, info.track);
        EXPECT_EQ(c.chunk * 100, info.unit.decodingTime) << c.time << " " << c.mode;
        // Each read returns a whole chunk: 100 samples × 2 bytes = 200 bytes.
        EXPECT_EQ(200u, info.unit.size);
        r.reader.ReleasePacket(&info);
        uint64_t position = 0;
        r.reader.GetPosition(&position);
        // Ties go to track 0, so video and audio alternate and audio chunk k sits at position 2k +
        // 1, for example chunk 2 at position 5. This also shows the read did not advance the
        // position.
        EXPECT_EQ(2 * c.chunk + 1, position) << c.time << " " << c.mode;
    }
    // Mode 3 is refused with code 55.
    EXPECT_FALSE(r.reader.SeekToTime(1, 0, 3));
    EXPECT_EQ(55u, r.errors.LastCode());
}

TEST(ReaderPacketOrderTest, TrackDurationInSeconds)
{
    struct Case
    {
        uint64_t duration;  // movie units of 1/1000 s
        bool fits;
        uint64_t value;     // 32.32 fixed point
    } cases[] = {
        {2500, true, (2ull << 32) | 0x80000000u},
        {0xFFFFFFFFull * 1000 + 999, true, (0xFFFFFFFFull << 32) | 0xFFBE76C8u},
        {(1ull << 32) * 1000, false, 0},
    };
    for (const Case& c : cases)
    {
        STrackSpec track;
        track.mediaScale = 1000;
        track.entry = VisualEntry("mp4v", 32, 24, {});
        track.stts = {{1, 100}};
        // A version 1 tkhd holds a 64-bit duration, which the cases above need.
        track.tkhdVersion = 1;
        track.tkhdDuration = c.duration;
        Bytes media = LayOutSamples(track, {10}, 1, 0);
        CBoxBuilder file;
        file.Begin("moov").BeginFull("mvhd", 0).U32(0).U32(0).U32(1000).U32(400).Zeros(80).End();
        file.Raw(TrakBox(track)).End();
        CBaseMediaReaderFormatObjectFileContext context;
        SReader r(std::make_shared<const Bytes>(file.Get()), context, ORDER_BY_DECODING_TIME);
        ASSERT_TRUE(r.ok) << r.errors.LastCode();
        uint64_t value = 0;
        EXPECT_EQ(c.fits, r.reader.GetValue(READER_VALUE_DURATION_SECONDS, 0, &value)) << c.duration;
        if (c.fits)
        {
            EXPECT_EQ(c.value, value) << c.duration;
        }
        else
        {
            EXPECT_EQ(57u, r.errors.LastCode());
        }
    }
}

TEST(ReaderPacketOrderTest, ABrokenTrackLosesOnlyItsOwnDescription)
{
    STrackSpec broken;
    broken.mediaScale = 1000;
    broken.entry = VisualEntry("mp4v", 32, 24, {});
    broken.stts = {{1, 100}};
    LayOutSamples(broken, {10}, 1, 0);
    broken.omitStsz = true;  // a required table is missing
    STrackSpec good = broken;
    good.omitStsz = false;
    CBoxBuilder file;
    file.Begin("moov").BeginFull("mvhd", 0).U32(0).U32(0).U32(1000).U32(400).Zeros(80).End();
    file.Raw(TrakBox(broken)).Raw(TrakBox(good)).End();
    CBaseMediaReaderFormatObjectFileContext context;
    // The constructor stops at the broken track 0 with code 9, so it never calls StartReading. The
    // test configures track 1 and starts reading itself.
    SReader r(std::make_shared<const Bytes>(file.Get()), context, ORDER_BY_DECODING_TIME);
    // Reading parameters for the broken track are refused; the other one reads.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(9u, r.errors.LastCode());
    ASSERT_EQ(2u, r.reader.GetTrackCount());
    ASSERT_EQ(1u, context.m_streams.GetCount());
    EXPECT_EQ(0, context.m_streams[0].index);
    SBaseMediaReadingParams params{0, 0, nullptr, nullptr, nullptr};
    ASSERT_TRUE(r.reader.SetTrackReadingParams(1, &params));
    ASSERT_TRUE(r.reader.StartReading(ORDER_BY_DECODING_TIME, &r.packets));
    uint64_t count = 0;
    EXPECT_TRUE(r.reader.GetPacketCount(&count));
    // Only the good track was configured, so its single sample is the whole walk and it is also
    // the current track.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(1, r.reader.GetCurrentTrack());
    uint64_t value = 0;
    // Querying value 9 for the broken track fails with the same code 9, while the good track
    // answers 32.
    EXPECT_FALSE(r.reader.GetValue(9, 0, &value));
    EXPECT_EQ(9u, r.errors.LastCode());
    EXPECT_TRUE(r.reader.GetValue(9, 1, &value));
    EXPECT_EQ(32u, value);
}

// The DASH live muxer: where segments begin and end for a table of chunk
// sequences (stream, key flag, both times), the packages they carry, the
// choice of the reference stream, what it refuses to create, and the
// header table it hangs on the stream table.

#include "Library/MPEGDASH/DashMuxerRig.h"

#include <functional>

using namespace DashTest;

namespace
{
typedef std::map<uint32_t, std::vector<SOutSegment>> Segments;

struct Case {
    const char* name;
    std::vector<SStreamDesc> streams;
    std::function<void(SMuxerParams&)> params;
    std::function<std::vector<SIn>()> input;
    Segments expected;
};

void Defaults(SMuxerParams&) {}

TEST(DashMuxerTest, SegmentsOfChunkSequences)
{
    const Case cases[] = {
        {"audio only: cut by time every 900 ms",
         {Aac()}, Defaults,
         [] { auto in = Audio(0, 0, 3000); in.push_back(End()); return in; },
         // The last AAC frame lasts its 1024 samples at 48 kHz (22 ms).
         {{0, {{0, 900, 45}, {900, 900, 45}, {1800, 900, 45}, {2700, 302, 15}}}}},
        {"key frames every 2 s: the first key 900 ms or more in cuts",
         {H264()}, Defaults,
         [] { auto in = Video(0, 0, 6000, 0, 2000); in.push_back(End()); return in; },
         {{0, {{0, 2000, 50}, {2000, 2000, 50}, {4000, 2000, 50}}}}},
        {"key frames every 10 s, at most 4 s: forced cuts, then the key frame cuts",
         {H264()}, [](SMuxerParams& p) { p.settings.dashLiveSegmentMaxLengthMs = 4000; },
         [] { auto in = Video(0, 0, 12000, 0, 10000); in.push_back(End()); return in; },
         {{0, {{0, 4000, 100}, {4000, 4000, 100}, {8000, 2000, 50}, {10000, 2000, 50}}}}},
        {"audio follows the reference video's cuts",
         {H264(), Aac()}, Defaults,
         [] { auto in = Merge(Video(0, 0, 4000, 0, 2000), Audio(1, 0, 4000)); in.push_back(End()); return in; },
         {{0, {{0, 2000, 50}, {2000, 2000, 50}}}, {1, {{0, 2000, 100}, {2000, 2002, 100}}}}},
        {"chunks before the first reference key frame are dropped, times start there",
         {H264(), Aac()}, Defaults,
         [] { auto in = Merge(Video(0, 0, 3000, 80, 2000), Audio(1, 0, 3000)); in.push_back(End()); return in; },
         {{0, {{0, 2000, 50}, {2000, 920, 23}}}, {1, {{0, 2000, 100}, {2000, 922, 46}}}}},
        {"a chunk earlier than the one before is dropped",
         {H264(), Aac()}, Defaults,
         [] {
             return std::vector<SIn>{{0, true, 0, 0, 100},  {1, true, 20, 20, 10}, {0, false, 40, 40, 100},
                                     {1, true, 30, 30, 10}, {1, true, 45, 45, 10}, {0, false, 80, 80, 100},
                                     End()};
         },
         {{0, {{0, 120, 3}}}, {1, {{20, 47, 2}}}}},
        {"B-frames: cuts read decoding times, no frame is lost",
         {H264()}, Defaults,
         [] { auto in = Video(0, 0, 3000, 0, 1000, 40, true); in.push_back(End()); return in; },
         {{0, {{0, 1000, 25}, {1000, 1000, 25}, {2000, 1000, 25}}}}},
        {"segments counted in GOPs: two GOPs of 1 s each",
         {H264(), Aac()}, [](SMuxerParams& p) { p.settings.dashLiveGopsPerSegment = 2; },
         [] { auto in = Merge(Video(0, 0, 5000, 0, 1000), Audio(1, 0, 5000)); in.push_back(End()); return in; },
         {{0, {{0, 2000, 50}, {2000, 2000, 50}, {4000, 1000, 25}}},
          {1, {{0, 2000, 100}, {2000, 2000, 100}, {4000, 1002, 50}}}}},
        {"simple mode: a 2 s grid from the first chunk, a 5 s pause keeps every slot",
         {H264()}, [](SMuxerParams& p) { p.settings.dashLiveSimpleMux = 1; p.settings.dashLiveSegmentMaxLengthMs = 2000; },
         [] {
             auto in = Video(0, 500, 4000, 500, 1000);
             auto later = Video(0, 9000, 12000, 9000, 1000);
             in.insert(in.end(), later.begin(), later.end());
             in.push_back(End());
             return in;
         },
         // Times count from the first chunk (500): the input resumes at 8500.
         {{0, {{0, 2000, 50}, {2000, 2000, 38}, {4000, 2000, 0}, {6000, 2000, 0}, {8000, 2000, 38},
               {10000, 2000, 37}}}}},
    };
    for (const Case& c : cases) {
        CMuxerRig rig;
        for (const SStreamDesc& d : c.streams)
            rig.Add(d);
        SMuxerParams params = DefaultParams();
        c.params(params);
        ASSERT_TRUE(rig.Open(params)) << c.name;
        rig.Feed(c.input());
        EXPECT_FALSE(rig.m_muxer->IsFailed()) << c.name;
        EXPECT_EQ(c.expected, rig.m_segments) << c.name;
        EXPECT_EQ(0u, rig.m_muxer->GetOpenSegmentCount()) << c.name;
    }
}

// Fragments end on their own grid inside each segment: 500 ms fragments
// make four 'moof' boxes per 2 s segment, with every sample kept.
TEST(DashMuxerTest, FragmentIntervals)
{
    CMuxerRig rig;
    rig.Add(H264());
    SMuxerParams params = DefaultParams();
    params.settings.dashLiveFragmentIntervalLengthMs = 500;
    ASSERT_TRUE(rig.Open(params));
    auto in = Video(0, 0, 6000, 0, 2000);
    in.push_back(End());
    rig.Feed(in);
    ASSERT_EQ(3u, rig.m_segments[0].size());
    for (const SOutSegment& s : rig.m_segments[0]) {
        EXPECT_EQ(4u, CountBoxes(s.bytes, "moof")) << s;
        EXPECT_EQ(50u, s.samples) << s;
    }
}

// Two video streams: the larger picture is the reference, wherever it
// stands; the other one is cut at its own key frames.
TEST(DashMuxerTest, LargestPictureIsTheReference)
{
    for (int largeFirst = 0; largeFirst < 2; ++largeFirst) {
        CMuxerRig rig;
        const uint32_t large = largeFirst ? 0 : 1, small = 1 - large;
        rig.Add(largeFirst ? H264(1280, 720) : H264(640, 360));
        rig.Add(largeFirst ? H264(640, 360) : H264(1280, 720));
        ASSERT_TRUE(rig.Open(DefaultParams()));
        EXPECT_EQ(static_cast<int32_t>(large), rig.m_muxer->GetReferenceSlot());
        // Listed first, the small stream's key frame at 0 comes before the
        // reference's and is dropped: that stream starts at its next key.
        auto in = largeFirst ? Merge(Video(large, 0, 5000, 0, 2000), Video(small, 0, 5000, 0, 1200))
                             : Merge(Video(small, 0, 5000, 0, 1200), Video(large, 0, 5000, 0, 2000));
        in.push_back(End());
        rig.Feed(in);
        Segments expected = {
            {large, {{0, 2000, 50}, {2000, 2000, 50}, {4000, 1000, 25}}},
            {small, {{1200, 1200, 30}, {2400, 1200, 30}, {3600, 1200, 30}, {4800, 200, 5}}},
        };
        if (largeFirst)
            expected[small].insert(expected[small].begin(), SOutSegment{0, 1200, 30, ""});
        EXPECT_EQ(expected, rig.m_segments) << largeFirst;
    }
}

TEST(DashMuxerTest, BadParametersAndUnservedStreamsGiveNoMuxer)
{
    struct Bad {
        const char* name;
        std::vector<SStreamDesc> streams;
        std::function<void(SMuxerParams&)> params;
    };
    const Bad bad[] = {
        {"simple mode without a segment length", {H264()}, [](SMuxerParams& p) { p.settings.dashLiveSimpleMux = 1; }},
        {"no minimum length", {H264()}, [](SMuxerParams& p) { p.settings.dashLiveSegmentMinLengthMs = 0; }},
        {"maximum not above the minimum", {H264()}, [](SMuxerParams& p) { p.settings.dashLiveSegmentMaxLengthMs = 900; }},
        {"no stream with its configuration", {{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, 64, 48, 0, false}}, Defaults},
        {"no supported codec", {{MEDIA_TYPE_VIDEO, 3, 64, 48, 0, true}, {MEDIA_TYPE_AUDIO, 3, 0, 0, 8000, true}},
         Defaults},
    };
    for (const Bad& b : bad) {
        CMuxerRig rig;
        for (const SStreamDesc& d : b.streams)
            rig.Add(d);
        SMuxerParams params = DefaultParams();
        b.params(params);
        EXPECT_FALSE(rig.Open(params)) << b.name;
        EXPECT_EQ("", rig.Header(0)) << b.name;
    }
}

// Served streams get their initialization segment on the stream table;
// a stream that is not served gets none and its chunks change nothing.
TEST(DashMuxerTest, HeadersOnTheStreamTable)
{
    CMuxerRig rig;
    rig.Add({MEDIA_TYPE_VIDEO, 3, 64, 48, 0, true});  // not served
    rig.Add(H264());
    rig.Add(Aac());
    ASSERT_TRUE(rig.Open(DefaultParams()));
    EXPECT_EQ(-1, rig.m_muxer->GetSlot(0));
    EXPECT_EQ(2u, rig.m_muxer->GetServedCount());
    EXPECT_EQ("", rig.Header(0));
    for (uint32_t index : {1u, 2u}) {
        const std::string header = rig.Header(index);
        ASSERT_GE(header.size(), 28u);
        EXPECT_EQ(std::string("\0\0\0\x14" "ftypiso6\0\0\0\0iso6", 20), header.substr(0, 20));
        EXPECT_EQ("moov", header.substr(24, 4));
    }
    auto in = Merge(Video(1, 0, 2500, 0, 1000), Audio(2, 0, 2500));
    for (SIn& unserved : Video(0, 0, 2500, 0, 1000))
        in.push_back(unserved);
    in.push_back(End());
    rig.Feed(in);
    EXPECT_EQ(0u, rig.m_segments.count(0));
    ASSERT_EQ(3u, rig.m_segments[1].size());
    EXPECT_EQ(std::string("\0\0\0\x1c" "stypmsix\0\0\0\0msixiso6msdh", 28), rig.m_segments[1][0].bytes.substr(0, 28));
}

// Start-up installs the muxer of container 9 with the container factory.
TEST(DashMuxerTest, InstalledAsMuxerNine)
{
    CMuxerRig rig;
    rig.Add(H264());
    SMuxerParams params = DefaultParams();
    SetMuxerCreator(CONTAINER_DASH_SINK_LIVE, nullptr);
    EXPECT_EQ(nullptr, CreateMuxer(CONTAINER_DASH_SINK_LIVE, *rig.m_table, *rig.m_allocator, params));
    DashMuxerLibraryInit();
    IMuxer* muxer = CreateMuxer(CONTAINER_DASH_SINK_LIVE, *rig.m_table, *rig.m_allocator, params);
    EXPECT_NE(nullptr, dynamic_cast<CDashMuxer*>(muxer));
    MuxerRelease(muxer);
    SetMuxerCreator(CONTAINER_DASH_SINK_LIVE, nullptr);
}

// AAC announced at sampling rate 0: the longest sample, worked out before
// any writer sees the description, falls back to one second instead of
// dividing by zero (the process died here). The writer then refuses the
// description; the muxer is not made and nothing else happens.
TEST(DashMuxerTest, AacAtSamplingRateZero)
{
    CMuxerRig rig;
    rig.Add(H264());
    rig.Add(Aac(0));
    if (rig.Open(DefaultParams())) {
        auto in = Merge(Video(0, 0, 2000, 0, 1000), Audio(1, 0, 2000, 100));
        in.push_back(End());
        rig.Feed(in);
        EXPECT_FALSE(rig.m_muxer->IsFailed());
    }
}

// Once running, writing segments makes no block handles and keeps the same
// number of block ids and segment records: the pools serve it.
TEST(DashMuxerTest, SteadyWritingAllocatesNoHandles)
{
    CMuxerRig rig;
    rig.Add(H264());
    rig.Add(Aac(22050));
    ASSERT_TRUE(rig.Open(DefaultParams()));
    rig.FeedClip(4800);
    const uint32_t handles = rig.m_muxer->GetDataThreads()->GetHandlesMade();
    const uint32_t ids = rig.m_muxer->GetDataThreads()->GetBlockIdCount();
    const size_t segments = rig.m_segments[0].size();
    rig.FeedClip(24000);
    EXPECT_GT(rig.m_segments[0].size(), segments + 10);
    EXPECT_EQ(handles, rig.m_muxer->GetDataThreads()->GetHandlesMade());
    EXPECT_EQ(ids, rig.m_muxer->GetDataThreads()->GetBlockIdCount());
}

// Chunks over the stream's own allocator, released by the caller after each
// Mux as the muxer stage does: the chunk a muxer holds back (audio waits
// for the video of its time) keeps its bytes until written, nothing is
// freed twice and nothing stays allocated.
TEST(DashMuxerTest, HeldChunksKeepTheirBytes)
{
    CMuxerRig rig;
    rig.Add(H264());
    rig.Add(Aac());
    ASSERT_TRUE(rig.Open(DefaultParams()));
    const int32_t idle = rig.m_allocator->GetRefCount();
    auto in = Merge(Video(0, 0, 2500, 0, 1000), Audio(1, 0, 2500, 40));
    in.push_back(End());
    for (const SIn& i : in) {
        if (i.size == 0) {
            rig.Feed(i);
            continue;
        }
        CBuffer buffer;
        ASSERT_NE(0, rig.m_allocator->AllocBuffer(4, buffer));
        const char mark[4] = {'A', 'U', 'D', static_cast<char>('0' + (i.dts / 40) % 10)};
        std::memcpy(buffer.m_data, i.stream == 1 ? mark : "VIDE", 4);
        rig.FeedBuffer(i, buffer);
    }
    ASSERT_EQ(3u, rig.m_segments[1].size());
    const std::string& audio = rig.m_segments[1][0].bytes;
    EXPECT_NE(std::string::npos, audio.find("AUD0AUD1AUD2"));
    rig.Close();
    EXPECT_EQ(idle - 1, rig.m_allocator->GetRefCount());  // the muxer's own reference only
}

// A muxer dropped with segments still open frees them, and packages handed
// out outlive it.
TEST(DashMuxerTest, PackagesOutliveTheMuxer)
{
    CMuxerRig rig;
    rig.Add(H264());
    ASSERT_TRUE(rig.Open(DefaultParams()));
    rig.Feed(Video(0, 0, 3000, 0, 1000));
    EXPECT_EQ(2u, rig.m_segments[0].size());
    EXPECT_GE(rig.m_muxer->GetOpenSegmentCount(), 1u);
    const std::string header = rig.Header(0);
    rig.Close();
    EXPECT_EQ(header, rig.Header(0));
}

} // namespace

// ---------------------------------------------------------------- periods

struct SPeriodRow {
    const char* name;
    bool simple;
    int64_t changeMs;  // the flagged key frame
    int description;   // handed before it: 0 none, 1 a new table, 2 the muxer's own
    // Per stream: start, duration and period of each segment.
    std::vector<std::vector<int64_t>> video;
    std::vector<std::vector<int64_t>> audio;
};

// The first key frame of a new video configuration, with the stream's new
// description handed just before it, begins period 2 there for every
// stream: the segments before it end at it (in simple mode with a short
// last slot), those from it on carry period 2, no sample is lost. Without a
// new description the flag changes nothing.
TEST(DashMuxerTest, ANewConfigurationBeginsAPeriod)
{
    const std::vector<std::vector<int64_t>> oneSecond = {{0, 1000, 1},    {1000, 1000, 1}, {2000, 1000, 1},
                                                          {3000, 1000, 1}, {4000, 1000, 1}, {5000, 1000, 1}};
    // The last AAC frame lasts its 1024 samples.
    std::vector<std::vector<int64_t>> oneSecondAudio = oneSecond;
    oneSecondAudio.back()[1] = 1002;
    const SPeriodRow rows[] = {
        {"timeline", false, 4000, 1,
         {{0, 1000, 1}, {1000, 1000, 1}, {2000, 1000, 1}, {3000, 1000, 1}, {4000, 1000, 2}, {5000, 1000, 2}},
         {{0, 1000, 1}, {1000, 1000, 1}, {2000, 1000, 1}, {3000, 1000, 1}, {4000, 1000, 2}, {5000, 1002, 2}}},
        {"simple, the change inside a slot", true, 3000, 1,
         {{0, 2000, 1}, {2000, 1000, 1}, {3000, 2000, 2}, {5000, 2000, 2}},
         {{0, 2000, 1}, {2000, 1000, 1}, {3000, 2000, 2}, {5000, 2000, 2}}},
        {"no description: the flag alone", false, 4000, 0, oneSecond, oneSecondAudio},
        {"the muxer's own description", false, 4000, 2, oneSecond, oneSecondAudio},
    };
    for (const SPeriodRow& row : rows) {
        SCOPED_TRACE(row.name);
        CMuxerRig rig;
        rig.Add(H264(640, 360));
        rig.Add(Aac());
        SMuxerParams params = DefaultParams();
        if (row.simple) {
            params.settings.dashLiveSimpleMux = 1;
            params.settings.dashLiveSegmentMaxLengthMs = 2000;
        }
        ASSERT_TRUE(rig.Open(params));
        CMediaContentInfoSource* described = rig.NewTable({H264(1280, 720), Aac()});
        std::vector<SIn> input = Merge(Video(0, 0, 6000, 0, 1000), Audio(1, 0, 6000));
        input.push_back(End());
        for (const SIn& in : input) {
            SIn chunk = in;
            if (in.stream == 0 && in.dts == row.changeMs) {
                chunk.flags = SMediaChunk::kFlagNewConfig;
                if (row.description != 0)
                    rig.m_muxer->OnStreamDescription(row.description == 1 ? *described : *rig.m_table);
            }
            rig.Feed(chunk);
        }
        for (uint32_t stream = 0; stream < 2; ++stream) {
            std::vector<std::vector<int64_t>> got;
            uint32_t samples = 0;
            for (const SOutSegment& s : rig.m_segments[stream]) {
                got.push_back({s.start, s.duration, s.period});
                samples += s.samples;
            }
            EXPECT_EQ(stream == 0 ? row.video : row.audio, got) << "stream " << stream;
            EXPECT_EQ(stream == 0 ? 150u : 300u, samples) << "stream " << stream;
        }
        const CMpegDashStreamsHeaders* period = rig.m_segments[0].back().headers;
        if (row.description == 1) {
            // Its own start and table, the video's new initialization
            // segment and the audio's that goes on.
            ASSERT_NE(nullptr, period);
            EXPECT_EQ(row.changeMs, period->GetStart());
            ASSERT_NE(nullptr, period->GetContent());
            EXPECT_EQ(1280u, period->GetContent()->GetVideoStream(0)->width);
            const std::string video = Served(period->Get(0), true);
            EXPECT_NE(rig.Header(0), video);
            EXPECT_NE(std::string::npos, video.find(std::string("\x05\x00\x02\xd0", 4))) << "1280x720 in avc1";
            EXPECT_EQ(rig.Header(1), Served(period->Get(1), true));
            EXPECT_EQ(period, rig.m_segments[1].back().headers);
        } else {
            EXPECT_EQ(nullptr, period);
        }
        rig.Close();
        described->Release();
    }
}

// ---------------------------------------------------------------- simple mode across a change

struct SSimpleChangeRow {
    const char* name;
    bool audio;
    std::vector<SIn> input;  // the flagged key frames begin the periods
    // Every stream's segments: start, duration, period.
    std::vector<std::vector<int64_t>> slots;
};

namespace
{
// Video of 25 pictures a second with a key frame a second from fromMs,
// that first key frame flagged as a new configuration when change is set.
std::vector<SIn> Clip(int64_t fromMs, int64_t toMs, bool change)
{
    std::vector<SIn> in = Video(0, fromMs, toMs, fromMs, 1000);
    if (change)
        in.front().flags = SMediaChunk::kFlagNewConfig;
    return in;
}

std::vector<SIn> Joined(std::vector<std::vector<SIn>> parts)
{
    std::vector<SIn> out;
    for (const std::vector<SIn>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
} // namespace

// In simple mode a player counts a period's segments from its start and the
// next period's: ceil((next - start) / 2000) numbers, each on the period's
// grid. Every stream has each of them, the last one short at the change,
// also a stream that had no sample in that last cell (the new clip's first
// picture comes a picture after the old one's last, past the grid point);
// no sample is lost.
TEST(DashMuxerTest, SimpleModeKeepsEveryNumberAcrossAChange)
{
    const std::vector<std::vector<int64_t>> onTheGrid = {
        {0, 2000, 1}, {2000, 2000, 1}, {4000, 2000, 2}, {6000, 2000, 2}};
    const std::vector<std::vector<int64_t>> offTheGrid = {
        {0, 2000, 1},    {2000, 2000, 1},  {4000, 2000, 1},   {6000, 2000, 1},
        {8000, 2000, 1}, {10000, 40, 1},   {10040, 2000, 2},  {12040, 2000, 2}};
    const SSimpleChangeRow rows[] = {
        {"on the grid", true, Merge(Joined({Clip(0, 4000, false), Clip(4000, 8000, true)}), Audio(1, 0, 8000)),
         onTheGrid},
        {"off the grid, every stream in the last cell", true,
         Merge(Joined({Clip(0, 10040, false), Clip(10040, 14000, true)}), Audio(1, 0, 14000)), offTheGrid},
        {"off the grid, the video without a picture in the last cell", true,
         Merge(Joined({Clip(0, 10000, false), Clip(10040, 14000, true)}), Audio(1, 0, 14000)), offTheGrid},
        {"off the grid, the audio without a frame in the last cell", true,
         Merge(Joined({Clip(0, 10040, false), Clip(10040, 14000, true)}),
               Joined({Audio(1, 0, 10000), Audio(1, 10060, 14000)})),
         offTheGrid},
        {"off the grid, the video alone without a picture in the last cell", false,
         Joined({Clip(0, 10000, false), Clip(10040, 14000, true)}), offTheGrid},
        {"two changes, the second one off the grid too", true,
         Merge(Joined({Clip(0, 4000, false), Clip(4000, 7000, true), Clip(7040, 10000, true)}), Audio(1, 0, 10000)),
         {{0, 2000, 1}, {2000, 2000, 1}, {4000, 2000, 2}, {6000, 1040, 2}, {7040, 2000, 3}, {9040, 2000, 3}}},
    };
    for (const SSimpleChangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        CMuxerRig rig;
        rig.Add(H264(640, 360));
        if (row.audio)
            rig.Add(Aac());
        SMuxerParams params = DefaultParams();
        params.settings.dashLiveSimpleMux = 1;
        params.settings.dashLiveSegmentMaxLengthMs = 2000;
        ASSERT_TRUE(rig.Open(params));
        CMediaContentInfoSource* described =
            row.audio ? rig.NewTable({H264(1280, 720), Aac()}) : rig.NewTable({H264(1280, 720)});
        std::map<uint32_t, uint32_t> fed;
        for (const SIn& in : row.input) {
            if ((in.flags & SMediaChunk::kFlagNewConfig) != 0)
                rig.m_muxer->OnStreamDescription(*described);
            rig.Feed(in);
            ++fed[in.stream];
        }
        rig.Feed(End());
        EXPECT_FALSE(rig.m_muxer->IsFailed());
        for (uint32_t stream = 0; stream < (row.audio ? 2u : 1u); ++stream) {
            std::vector<std::vector<int64_t>> got;
            uint32_t samples = 0;
            for (const SOutSegment& s : rig.m_segments[stream]) {
                got.push_back({s.start, s.duration, s.period});
                samples += s.samples;
            }
            EXPECT_EQ(row.slots, got) << "stream " << stream;
            EXPECT_EQ(fed[stream], samples) << "stream " << stream;
        }
        rig.Close();
        described->Release();
    }
}

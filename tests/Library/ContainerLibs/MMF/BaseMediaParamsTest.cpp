/*
 * Drives CBaseMediaParams, which turns packet timestamps into track timestamps, through its time
 * scales, automatic and manual stamping, refusals and error codes. Each test builds streams with
 * CStreams and wraps them with a CErrors sink in SParamsFixture. It calls ApplyParameters first,
 * and only then sets per-stream parameters and feeds Packet values to GetBaseMediaPacketInfo. A
 * stream is automatic when both stamps are kNo, with times taken from rates or sizes, or manual,
 * with stamps in the packet scale counted from its first DTS. A refusal reports a code with the
 * stream index as detail and must leave the stream unchanged.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "MMFTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Keeps only the last reported error; code 0 means nothing was reported.
class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t detail) override
    {
        this->code = code;
        this->detail = detail;
    }
    uint32_t code = 0;
    uint32_t detail = 0;
};

// A stream set built the way the server builds one.
class CStreams : public CBasicStreamsInfo
{
public:
    CStreams() { Reset(); }
    // H.264 streams are described with SH264StreamInfo and all others with SVideoStreamInfo, both
    // through one reference; a numerator of 0 leaves the stream without a frame rate.
    CStreams& Video(uint32_t codec, uint32_t num, uint32_t den)
    {
        SH264StreamInfo h264;
        SVideoStreamInfo generic;
        SVideoStreamInfo& v = codec == MMF_CODEC_H264 ? h264 : generic;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = codec;
        v.rateNumerator = num;
        v.rateDenominator = den;
        v.width = 640;
        v.height = 480;
        EXPECT_EQ(0u, AddStream(v));
        return *this;
    }
    // A frame of 0 means no samples per frame are given.
    CStreams& Audio(uint32_t codec, uint32_t rate, uint32_t channels = 2, uint32_t bits = 16, uint32_t frame = 0)
    {
        SAudioStreamInfo a;
        a.CreateBuffers();
        a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
        a.codec = codec;
        a.sampleRate = rate;
        a.channels = channels;
        a.sampleSize = bits;
        a.samplesPerFrame = frame;
        EXPECT_EQ(0u, AddStream(a));
        return *this;
    }
    CStreams& Text()
    {
        SStreamInfo t;
        t.CreateBuffers();
        t.streamType = MMF_LIB_STREAM_TYPE_TEXT;
        EXPECT_EQ(0u, AddStream(t));
        return *this;
    }
};

using CParams = CBasicParamsContainer;

// A packet with both stamps kNo asks for automatic stamping; a single kNo next to a real value is
// refused.
constexpr uint64_t kNo = MMF_INVALID_TIME_STAMP;

// offset shifts an automatic video PTS by whole frames, and uncompressed gives an audio frame's
// length in samples.
SMediaPacketInfo Packet(uint32_t stream, uint64_t dts, uint64_t pts, uint32_t size = 100, int32_t offset = 0,
                        uint32_t uncompressed = 0)
{
    return SMediaPacketInfo{stream, dts, pts, {0, 0, size}, offset, uncompressed};
}

// errors is declared before params, so it is built first and is ready when params receives it in
// its constructor.
struct SParamsFixture
{
    explicit SParamsFixture(CStreams& streams, bool editListDisabled = false, uint32_t fileType = 2)
        : params(fileType, streams, editListDisabled, errors)
    {
    }
    CErrors errors;
    CBaseMediaParams params;
};

TEST(BaseMediaParamsTest, TimeScales)
{
    CStreams none;
    // With no streams the movie scale is 600 for file type 1 and 90000 for file type 2.
    EXPECT_EQ(600u, SParamsFixture(none, false, 1).params.GetMovieTimeScale());
    EXPECT_EQ(90000u, SParamsFixture(none, false, 2).params.GetMovieTimeScale());

    CStreams streams;
    streams.Audio(10, 48000).Video(2, 0, 1).Video(2, 25, 1).Text();
    SParamsFixture f(streams, false, 1);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    EXPECT_EQ(25u, f.params.GetMovieTimeScale());  // the first video stream with a time scale
    EXPECT_EQ(48000u, f.params.GetTrackTimeScale(0));
    // Video without a rate gets 90000, and with 25/1 the numerator 25 is used.
    EXPECT_EQ(90000u, f.params.GetTrackTimeScale(1));
    EXPECT_EQ(25u, f.params.GetTrackTimeScale(2));
    EXPECT_EQ(90000u, f.params.GetTrackTimeScale(3));  // text follows the first video stream
    // Packet stamps default to 1000000 per second.
    EXPECT_EQ(1000000u, f.params.GetPacketTimeScale(0));
    uint32_t scale = 0;
    // Stream 4 does not exist, so the call gives false with code 9.
    EXPECT_FALSE(f.params.GetPacketTimeScaleChecked(4, scale));
    EXPECT_EQ(9u, f.errors.code);
    uint32_t width = 0, height = 0;
    f.params.GetTextBoxSize(width, height);
    EXPECT_EQ(320u, width);
    EXPECT_EQ(48u, height);
}

TEST(BaseMediaParamsTest, HalfUnitRoundsUp)
{
    CStreams streams;
    streams.Video(1, 0, 1);
    SParamsFixture f(streams, true);
    CParams params;
    // The pair is stream index and time scale, so stream 0 counts 3 units per second.
    uint32_t trackScale[2] = {0, 3};
    params.Add(13, reinterpret_cast<uintptr_t>(trackScale));
    ASSERT_TRUE(f.params.ApplyParameters(&params));
    // With 8 set to 1000 on stream 0, its stamps count milliseconds.
    ASSERT_TRUE(f.params.SetParameter(8, {1000, 0}));
    // 167 x 3 / 1000 = 0.501 rounds to 1, and 166 x 3 / 1000 = 0.498 rounds to 0.
    EXPECT_EQ(1u, f.params.PacketTimeStampToTrackTimeStamp(0, 167));
    EXPECT_EQ(0u, f.params.PacketTimeStampToTrackTimeStamp(0, 166));
    SBaseMediaPacketInfo out{};
    // The packet DTS is rounded the same way.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 166, 166), out));
    EXPECT_EQ(0u, out.dts);
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 167, 167), out));
    EXPECT_EQ(1u, out.dts);
}

TEST(BaseMediaParamsTest, AutomaticStreams)
{
    CStreams streams;
    streams.Video(2, 30000, 1001).Audio(10, 48000, 2, 16, 1024).Audio(3, 8000).Video(1, 25, 1);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    SBaseMediaPacketInfo out{};
    // At scale 30000 each frame lasts 1001, and PTS is DTS plus (offset + 1) frames, so frame 1
    // with offset 1 gets 1001 + 2002 = 3003.
    const uint64_t expectedVideo[][2] = {{0, 1001}, {1001, 3003}, {2002, 4004}};
    const int32_t offsets[] = {0, 1, 1};
    for (int n = 0; n < 3; ++n)
    {
        ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, kNo, kNo, 100, offsets[n]), out));
        EXPECT_EQ(expectedVideo[n][0], out.dts) << n;
        EXPECT_EQ(expectedVideo[n][1], out.pts) << n;
    }
    // Three frames of 1001 end at 3003.
    EXPECT_EQ(3003u, f.params.GetLastDts(0));

    for (uint64_t dts : {0, 1024, 2048})
    {
        // 1024 samples per frame at 48000 give 0, 1024 and 2048, ending at 3072.
        ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(1, kNo, kNo), out));
        EXPECT_EQ(dts, out.dts);
        EXPECT_EQ(dts, out.pts);
    }
    EXPECT_EQ(3072u, f.params.GetLastDts(1));

    // 16-bit stereo: 400 bytes are 100 sample frames.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(2, kNo, kNo, 400), out));
    EXPECT_EQ(100u, out.samplesCount);
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(2, kNo, kNo, 400), out));
    EXPECT_EQ(100u, out.dts);
    EXPECT_EQ(200u, f.params.GetLastDts(2));
    // 20 bytes are 5 sample frames of 4 bytes.
    EXPECT_EQ(20u, f.params.GetSampleOffset(2, 5));

    // Generic video gets no composition offset.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(3, kNo, kNo, 100, 5), out));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(3, kNo, kNo, 100, 5), out));
    // At 25/1 each frame lasts 1, and the offset 5 moves no PTS.
    EXPECT_EQ(1u, out.dts);
    EXPECT_EQ(1u, out.pts);
}

TEST(BaseMediaParamsTest, ManualStreamsAndTheirEnds)
{
    CStreams streams;
    streams.Video(2, 0, 1).Audio(10, 48000, 2, 16, 1024).Text().Audio(4, 8000, 1, 16);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    for (uint32_t s = 0; s < 4; ++s)
    {
        // Every stream gets packet scale 1000, so stamps are milliseconds.
        ASSERT_TRUE(f.params.SetParameter(8, {1000, s}));
    }
    SBaseMediaPacketInfo out{};
    // Video in milliseconds from 5000 on, track scale 90000: relative to the first DTS.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 5000, 5080), out));
    EXPECT_EQ(0u, out.dts);
    // PTS 5080 is 80 ms after the first DTS: 80 x 90 = 7200.
    EXPECT_EQ(7200u, out.pts);
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 5040, 5040), out));
    // 40 ms after the first DTS: 3600.
    EXPECT_EQ(3600u, out.dts);
    EXPECT_EQ(3600u, out.pts);
    EXPECT_EQ(7200u, f.params.GetLastDts(0));  // average duration: no time scale in the description
    // The first stamps also come back in the movie scale, 90000 here, so 5000 ms is 450000.
    EXPECT_EQ(5000u * 90000 / 1000, f.params.GetFirstDtsInMovieScale(0));
    EXPECT_EQ(5080u * 90000 / 1000, f.params.GetFirstPtsInMovieScale(0));

    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(1, 1000, 1000), out));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(1, 1021, 1021, 100, 0, 960), out));
    EXPECT_EQ(1008u, out.dts);                     // 21 ms at 48 kHz
    EXPECT_EQ(1008u + 960, f.params.GetLastDts(1));  // the frame's own size

    // A single text sample starts at 0 and ends at 1.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(2, 300, 300), out));
    EXPECT_EQ(0u, out.dts);
    EXPECT_EQ(1u, f.params.GetLastDts(2));

    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(3, 0, 0, 160), out));
    // 160 bytes of 16-bit mono are 80 samples, which also sets the stream's end.
    EXPECT_EQ(80u, out.samplesCount);
    EXPECT_EQ(80u, f.params.GetLastDts(3));
}

TEST(BaseMediaParamsTest, FirstWithStampsThenAutomatic)
{
    CStreams streams;
    streams.Video(2, 25, 1);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    SBaseMediaPacketInfo out{};
    // The first packet is stamped; the next is automatic and continues one frame later at scale
    // 25.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 100, 100), out));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, kNo, kNo), out));
    EXPECT_EQ(1u, out.dts);
    // Once the stream is automatic, a stamped packet is refused with code 68.
    EXPECT_FALSE(f.params.GetBaseMediaPacketInfo(Packet(0, 200, 200), out));
    EXPECT_EQ(68u, f.errors.code);
}

// A refused packet leaves the stream as if it never came: the packets after
// it come out as in a run without it.
TEST(BaseMediaParamsTest, PacketsBreakingTheRulesAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<SMediaPacketInfo> before;
        SMediaPacketInfo bad;
        std::vector<SMediaPacketInfo> after;
        bool editListDisabled;
    } cases[] = {
        {"mixed stamps", {Packet(0, 0, 0)}, Packet(0, 40, kNo), {Packet(0, 40, 40)}, false},
        {"mixed stamps first", {}, Packet(0, kNo, 40), {Packet(0, 0, 0)}, false},
        {"stamps on automatic", {Packet(4, kNo, kNo)}, Packet(4, 40, 40), {Packet(4, kNo, kNo)}, false},
        {"none on manual", {Packet(0, 0, 0), Packet(0, 40, 40)}, Packet(0, kNo, kNo), {Packet(0, 80, 80)}, false},
        {"automatic text", {}, Packet(2, kNo, kNo), {Packet(2, 10, 10)}, false},
        {"AAC without frame size", {Packet(1, 0, 0, 100, 0, 1024)}, Packet(1, 21, 21), {Packet(1, 21, 21, 100, 0, 1024)}, false},
        {"DTS below the first", {Packet(0, 1000, 1000)}, Packet(0, 999, 1040), {Packet(0, 1040, 1040)}, false},
        {"PTS below the first", {Packet(0, 1000, 1000)}, Packet(0, 1040, 999), {Packet(0, 1040, 1040)}, false},
        {"first PTS below its DTS", {}, Packet(0, 1000, 960), {Packet(0, 1000, 1000)}, false},
        {"automatic video without time scale", {}, Packet(3, kNo, kNo), {Packet(3, 0, 0)}, false},
        {"display offset below -1", {Packet(4, kNo, kNo)}, Packet(4, kNo, kNo, 100, -2), {Packet(4, kNo, kNo, 100, 1)}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Builds a fresh fixture and hands it out through keep and errorsOut so it outlives the
        // lambda; streams must be a new CStreams each time, because Video and Audio append to it.
        auto run = [&](bool withBad, std::vector<SBaseMediaPacketInfo>& outs, CErrors*& errorsOut,
                       std::unique_ptr<SParamsFixture>& keep, CStreams& streams) {
            // Streams 0 and 3 are video without a rate, 1 is audio without samples per frame, 2 is
            // text and 4 is video at 30000/1001.
            streams.Video(2, 0, 1).Audio(10, 48000).Text().Video(2, 0, 1).Video(2, 30000, 1001);
            keep = std::make_unique<SParamsFixture>(streams, c.editListDisabled);
            errorsOut = &keep->errors;
            ASSERT_TRUE(keep->params.ApplyParameters(nullptr));
            for (uint32_t s = 0; s < 5; ++s)
            {
                // Every stream counts milliseconds.
                keep->params.SetParameter(8, {1000, s});
            }
            SBaseMediaPacketInfo out{};
            for (const auto& p : c.before)
            {
                ASSERT_TRUE(keep->params.GetBaseMediaPacketInfo(p, out));
            }
            if (withBad)
            {
                EXPECT_FALSE(keep->params.GetBaseMediaPacketInfo(c.bad, out));
                // Each refusal reports code 68 with the stream index as detail.
                EXPECT_EQ(68u, keep->errors.code);
                EXPECT_EQ(c.bad.streamIndex, keep->errors.detail);
            }
            for (const auto& p : c.after)
            {
                ASSERT_TRUE(keep->params.GetBaseMediaPacketInfo(p, out));
                outs.push_back(out);
            }
            // A final entry carries the stream's end from GetLastDts, so the end is compared as
            // well.
            outs.push_back(SBaseMediaPacketInfo{0, keep->params.GetLastDts(c.after.back().streamIndex), 0, {}, 0, 0, 0, 0});
        };
        std::vector<SBaseMediaPacketInfo> expected, got;
        CErrors* errors = nullptr;
        std::unique_ptr<SParamsFixture> a, b;
        CStreams sa, sb;
        // The run without the bad packet gives the outputs expected from the run with it.
        run(false, expected, errors, a, sa);
        run(true, got, errors, b, sb);
        ASSERT_EQ(expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(expected[i].dts, got[i].dts) << i;
            EXPECT_EQ(expected[i].pts, got[i].pts) << i;
        }
    }
}

// A file's stream takes decoding times that go back or repeat as they come:
// neither refused nor reordered (its time-to-sample table keeps itself
// sound); only a time below the stream's first stays refused.
TEST(BaseMediaParamsTest, DtsGoingBackOrRepeatedIsTakenAsGiven)
{
    const struct
    {
        const char* name;
        std::vector<uint64_t> dts;
    } cases[] = {
        {"one step back", {0, 80, 40, 120}},
        {"repeated", {0, 80, 80, 120}},
        {"back to the first", {0, 80, 0, 120}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStreams streams;
        streams.Video(2, 0, 1);
        SParamsFixture f(streams);
        ASSERT_TRUE(f.params.ApplyParameters(nullptr));
        ASSERT_TRUE(f.params.SetParameter(8, {1000, 0}));
        // With the edit list on, every DTS maps straight to ms x 90, whether it goes back, repeats
        // or returns to the first.
        for (uint64_t dts : c.dts)
        {
            SBaseMediaPacketInfo out{};
            ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, dts, dts + 40), out)) << dts;
            EXPECT_EQ(dts * 90, out.dts);
            EXPECT_EQ((dts + 40) * 90, out.pts);
        }
    }
}

// A fragmented stream (edit list off) takes decoding times that go back or
// repeat too, in their order. Its decoding times are the sums of the
// samples' durations, so a late sample is placed where the one before it
// starts (that one is left without a duration) and is presented no earlier
// than it is decoded; the stream's end follows the placed times.
TEST(BaseMediaParamsTest, FragmentedStreamPlacesLateDecodingTimesAtThePreviousOne)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> in;   // DTS, PTS in ms
        std::vector<std::pair<uint64_t, uint64_t>> out;  // ms (the track counts 90 kHz)
        uint64_t end;                                    // GetLastDts, ms
    } cases[] = {
        {"one step back", {{0, 0}, {100, 100}, {50, 50}, {200, 200}}, {{0, 0}, {100, 100}, {100, 100}, {200, 200}}, 240},
        {"repeated", {{0, 0}, {100, 100}, {100, 100}, {200, 200}}, {{0, 0}, {100, 100}, {100, 100}, {200, 200}}, 240},
        {"back with a later PTS", {{0, 80}, {40, 160}, {20, 120}, {80, 240}}, {{0, 80}, {40, 160}, {40, 120}, {80, 240}}, 120},
        {"back past several", {{0, 0}, {40, 40}, {80, 80}, {10, 10}, {120, 120}}, {{0, 0}, {40, 40}, {80, 80}, {80, 80}, {120, 120}}, 160},
        {"last one back", {{0, 0}, {100, 100}, {200, 200}, {150, 150}}, {{0, 0}, {100, 100}, {200, 200}, {200, 200}}, 240},
        {"back to before the first", {{1000, 1000}, {1040, 1040}, {900, 900}}, {{1000, 1000}, {1040, 1040}, {1040, 1040}}, 1080},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStreams streams;
        streams.Video(2, 0, 1);
        SParamsFixture f(streams, true);
        ASSERT_TRUE(f.params.ApplyParameters(nullptr));
        // The packet scale must be set before parameter 19; setting it afterwards is refused with
        // code 63. With 19 at 40 here, the last sample lasts 40 ms.
        ASSERT_TRUE(f.params.SetParameter(8, {1000, 0}));
        ASSERT_TRUE(f.params.SetParameter(19, {40, 0}));
        ASSERT_EQ(c.in.size(), c.out.size());
        // In "one step back" DTS 50 goes to 100, where the previous sample starts, and its PTS 50
        // is raised to 100. In "back with a later PTS" DTS 20 goes to 40 and keeps PTS 120.
        for (size_t i = 0; i < c.in.size(); ++i)
        {
            SBaseMediaPacketInfo out{};
            ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, c.in[i].first, c.in[i].second), out)) << i;
            EXPECT_EQ(c.out[i].first * 90, out.dts) << i;
            EXPECT_EQ(c.out[i].second * 90, out.pts) << i;
        }
        // The end is the last placed DTS plus 40, for example 200 + 40 = 240 in the first case.
        EXPECT_EQ(c.end * 90, f.params.GetLastDts(0));
    }
}

TEST(BaseMediaParamsTest, EqualDtsStayAllowed)
{
    CStreams streams;
    streams.Video(2, 0, 1);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    SBaseMediaPacketInfo out{};
    // The default scale is microseconds, so the second DTS stays 0, repeating the first.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 0, 0), out));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 0, 40), out));
    EXPECT_EQ(0u, out.dts);
}

TEST(BaseMediaParamsTest, AudioWithoutTimeScaleIsRefusedUpFront)
{
    struct Case
    {
        uint32_t codec, rate, channels, bits;
    } cases[] = {{10, 0, 2, 16}, {3, 0, 2, 16}, {3, 8000, 2, 0}, {8, 8000, 0, 8}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " rate " << c.rate);
        CStreams streams;
        streams.Video(2, 25, 1).Audio(c.codec, c.rate, c.channels, c.bits, 1024);
        SParamsFixture f(streams);
        EXPECT_FALSE(f.params.ApplyParameters(nullptr));
        EXPECT_EQ(34u, f.errors.code);
        EXPECT_EQ(1u, f.errors.detail);
    }
    CStreams streams;
    streams.Video(2, 25, 1);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    // The fixture keeps using this CStreams, so an audio stream added after ApplyParameters
    // reaches AddStreamState and is refused in the same way.
    streams.Audio(10, 0);
    EXPECT_FALSE(f.params.AddStreamState());
    EXPECT_EQ(34u, f.errors.code);
}

TEST(BaseMediaParamsTest, ParametersAreTakenWhereverTheyStand)
{
    CStreams streams;
    streams.Video(2, 25, 1).Audio(10, 48000);
    SParamsFixture f(streams, false, 1);
    CParams params;
    // Each pointer parameter is a pair of stream index and value.
    uint32_t noOffsets[2] = {0, 1};
    uint32_t audioScale[2] = {1, 90000};
    params.Add(14, reinterpret_cast<uintptr_t>(noOffsets));
    params.Add(20, 4096);
    params.Add(12, 1000);
    params.Add(13, reinterpret_cast<uintptr_t>(audioScale));
    // The parameters come in no set order, and all of them are applied.
    ASSERT_TRUE(f.params.ApplyParameters(&params));
    EXPECT_EQ(1000u, f.params.GetMovieTimeScale());
    EXPECT_EQ(90000u, f.params.GetTrackTimeScale(1));
    EXPECT_FALSE(f.params.NeedsCompositionOffsets(0));
    // IsUsed is indexed by position in the container: 20, at position 1, is left unused.
    EXPECT_EQ(1, params.IsUsed(0));
    EXPECT_EQ(0, params.IsUsed(1));
    EXPECT_EQ(1, params.IsUsed(2));
    EXPECT_EQ(1, params.IsUsed(3));

    uint32_t badIndex[2] = {2, 1000};
    uint32_t zeroScale[2] = {0, 0};
    struct Case
    {
        uint32_t id;
        uintptr_t value;
        uint32_t code;
    } cases[] = {{12, 0, 33}, {13, reinterpret_cast<uintptr_t>(zeroScale), 34},
                 {13, reinterpret_cast<uintptr_t>(badIndex), 9}, {14, reinterpret_cast<uintptr_t>(badIndex), 9}};
    // A zero movie scale gives 33, a zero track scale gives 34, and a stream index past the two
    // streams gives 9.
    for (const Case& c : cases)
    {
        CStreams two;
        two.Video(2, 25, 1).Audio(10, 48000);
        SParamsFixture g(two);
        CParams bad;
        bad.Add(c.id, c.value);
        EXPECT_FALSE(g.params.ApplyParameters(&bad));
        EXPECT_EQ(c.code, g.errors.code) << c.id;
    }
}

TEST(BaseMediaParamsTest, SettersAndQueriesReportTheirErrors)
{
    CStreams streams;
    streams.Video(2, 30000, 1001).Audio(10, 48000);
    SParamsFixture f(streams);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    struct Case
    {
        uint32_t id, value, stream, code;
    } cases[] = {{4, 1, 2, 9}, {7, 1, 0, 200}};
    // Setting 4 on stream 2 of two gives 9, and id 7 gives 200.
    for (const Case& c : cases)
    {
        EXPECT_FALSE(f.params.SetParameter(c.id, {c.value, c.stream}));
        EXPECT_EQ(c.code, f.errors.code);
    }
    ASSERT_TRUE(f.params.SetParameter(4, {7, 0}));
    EXPECT_EQ(7u, f.params.GetSamplesPerChunk(0));
    // Stream 1 keeps 1024, since only stream 0 was set.
    EXPECT_EQ(1024u, f.params.GetSamplesPerChunk(1));
    ASSERT_TRUE(f.params.SetParameter(19, {40000, 0}));  // 40 ms in microseconds
    // Once 19 is set, changing 8 is refused with code 63.
    EXPECT_FALSE(f.params.SetParameter(8, {1000, 0}));
    EXPECT_EQ(63u, f.errors.code);

    uint64_t value = 0;
    // Ids 13 and 14 read back the video rate's numerator and denominator.
    ASSERT_TRUE(f.params.GetVideoTimingParameter(13, 0, value));
    EXPECT_EQ(30000u, value);
    ASSERT_TRUE(f.params.GetVideoTimingParameter(14, 0, value));
    EXPECT_EQ(1001u, value);
    struct Query
    {
        uint32_t id, stream, code;
    } queries[] = {{15, 0, 12}, {13, 2, 9}, {13, 1, 14}};
    // Id 15 gives 12, a missing stream gives 9, and the audio stream gives 14.
    for (const Query& q : queries)
    {
        EXPECT_FALSE(f.params.GetVideoTimingParameter(q.id, q.stream, value));
        EXPECT_EQ(q.code, f.errors.code);
    }
}

TEST(BaseMediaParamsTest, LastPtsWithEditListOff)
{
    CStreams streams;
    streams.Video(2, 25, 1).Audio(10, 48000, 2, 16, 1024);
    SParamsFixture f(streams, true);
    ASSERT_TRUE(f.params.ApplyParameters(nullptr));
    f.params.SetParameter(8, {25, 0});
    SBaseMediaPacketInfo out{};
    // Stamps count 25 per second here, and the two packets carry PTS 12 and 11.
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 10, 12), out));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(0, 11, 11), out));
    // 13 is one unit above the largest PTS, 12.
    EXPECT_EQ(13u, f.params.GetLastPts(0, nullptr));
    ASSERT_TRUE(f.params.GetBaseMediaPacketInfo(Packet(1, kNo, kNo), out));
    // One automatic audio frame of 1024 samples ends at 1024.
    EXPECT_EQ(1024u, f.params.GetLastPts(1, nullptr));
}

} // namespace

namespace {

TEST(BaseMediaParamsTest, FailedStateAllocationsLeaveNothingBehind)
{
    CStreams streams;
    streams.Video(2, 25, 1).Audio(10, 48000).Text();
    const uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CErrors errors;
        CBaseMediaParams params(2, streams, false, errors);
        // Armed after the constructor, so only the allocations of ApplyParameters can fail. A run
        // that hit a failure must return false with code 1, and a run without one must succeed
        // with no code; the walk counts 6 runs.
        hook.Arm();
        const bool ok = params.ApplyParameters(nullptr);
        EXPECT_EQ(ok, !hook.Failed());
        EXPECT_EQ(ok ? 0u : 1u, errors.code);
    });
    EXPECT_EQ(6u, walked);
}

} // namespace

namespace {

// Counts overlapping hits too, since each search restarts one past the last hit.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

TEST(BaseMediaParamsTest, RefusalsAreLoggedOncePerStream)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    MMFTest::CTempDir dir;
    const std::string log = dir.File("error.log");
    // The refusals run in a child process: three rounds of a video DTS without a PTS and an
    // automatic text packet. The child ends through MMFStrongAssertFailed with exit code 1, and
    // the parent then reads the log left in the temporary directory.
    EXPECT_EXIT(
        {
            MMFTest::OpenErrorLog(log);
            CStreams streams;
            streams.Video(2, 0, 1).Text();
            SParamsFixture f(streams);
            f.params.ApplyParameters(nullptr);
            SBaseMediaPacketInfo out{};
            for (int i = 0; i < 3; ++i)
            {
                f.params.GetBaseMediaPacketInfo(Packet(0, 0, kNo), out);
                f.params.GetBaseMediaPacketInfo(Packet(1, kNo, kNo), out);
            }
            MMFStrongAssertFailed("end", 1);  // flushes the log
        },
        ::testing::ExitedWithCode(1), "");
    const std::string text = MMFTest::ReadFile(log);
    // Six refusals happen, yet each message appears only once.
    EXPECT_EQ(1u, Count(text, "PTS/DTS both must be set to valid values OR both must be set to "
                              "MMF_INVALID_TIME_STAMP!"))
        << text;
    EXPECT_EQ(1u, Count(text, "Automatic PTS/DTS generation is not supported for text stream")) << text;
}

} // namespace

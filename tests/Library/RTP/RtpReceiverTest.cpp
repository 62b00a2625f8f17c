#include "Library/RTP/CRTPSource.h"

#include "RtpTestUtil.h"
#include "../MediaContentInfo/ParameterSetUnits.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "Library/RTP/RtpPayloadWriters.h"
#include "Library/RTP/RtpStreamPickers.h"
#include "Library/Util/MediaLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

using namespace rtptest;

namespace {

std::vector<std::string> g_lines;
void CollectLine(const char* line) { g_lines.push_back(line); }

void Put32(Bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}

Bytes Rtp(uint8_t payloadType, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload)
{
    Bytes b = {0x80, uint8_t(payloadType | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq)};
    Put32(b, ts);
    Put32(b, ssrc);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes SenderReport(uint32_t ssrc, uint32_t rtpTime)
{
    Bytes b = {0x80, 200, 0, 6};
    Put32(b, ssrc);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, rtpTime);
    Put32(b, 0);
    Put32(b, 0);
    return b;
}

Bytes Framed(const Bytes& packet, uint8_t channel = 0)
{
    Bytes f = {'$', channel, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

Bytes Join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Out
{
    uint32_t kind;
    int64_t time;
    uint32_t flags;
    Bytes data;
    bool operator==(const Out& o) const
    {
        return kind == o.kind && time == o.time && flags == o.flags && data == o.data;
    }
};

std::ostream& operator<<(std::ostream& s, const Out& o)
{
    return s << "{kind " << o.kind << " time " << o.time << " flags " << o.flags << " " << o.data.size() << " bytes}";
}

// Feeds bytes and calls again while the receiver says so. With described,
// the description each chunk carries (referenced, or null) in order.
std::vector<Out> Feed(CRTPSource& source, const Bytes& bytes, int32_t* lastCode = nullptr,
                      std::vector<CStreamInfo*>* described = nullptr)
{
    std::vector<Out> out;
    CBuffer in;
    if (!bytes.empty())
        in.InitArray(const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    for (int i = 0; i < 100000; ++i)
    {
        CResult r = source.Input(in);
        in = CBuffer();
        if (SMediaChunk* c = MediaChunkResultPeek(r))
        {
            out.push_back({c->m_kind, c->m_timestampMs, c->m_flags, BufferBytes(c->m_buffer)});
            if (described)
                described->push_back(ChunkStreamInfo(*c));
            EXPECT_EQ(c->m_timestampMs, c->m_decodeTimeMs);
            EXPECT_EQ(c->m_kind, c->m_mediaType);
        }
        r.m_buffer.Release();
        if (lastCode)
            *lastCode = r.m_code;
        if (r.m_code != 3)
            break;
    }
    return out;
}

Bytes Prefixed(const Bytes& nal)
{
    Bytes b;
    Put32(b, uint32_t(nal.size()));
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};
const uint32_t kV = 0x1111, kA = 0x2222;

class RtpReceiverTest : public ::testing::Test
{
protected:
    void SetUp() override { previous = MediaLogSetWriter(CollectLine); g_lines.clear(); }
    void TearDown() override
    {
        MediaLogSetWriter(previous);
        EXPECT_EQ(0, storage.out);
    }
    // A receiver over a stream table whose video extra data is the 1024-byte
    // placeholder of an SDP without parameter sets.
    CRTPSource* Make(uint32_t videoCodec, uint32_t audioCodec = 0, uint32_t rate = 48000)
    {
        std::vector<StreamSpec> specs = {{MEDIA_TYPE_VIDEO, videoCodec, Bytes(1024, 0), 1280, 720}};
        if (audioCodec != 0)
            specs.push_back({MEDIA_TYPE_AUDIO, audioCodec, {0x11, 0x90}, 0, 0, rate, 2});
        info = MakeInfo(specs);
        CRTPSource* s = new CRTPSource(info, videoCodec, audioCodec, rate, HasVideoDecoderConfig(info));
        s->SetAllocator(alloc.a);
        return s;
    }
    void Done(CRTPSource* s)
    {
        delete s;
        info->Release();
    }

    MediaLogWriter previous;
    TestChunkStorage storage;
    Allocator alloc;
    CMediaContentInfoSource* info = nullptr;
};

// Two tracks lined up by their first sender reports, handed out in time
// order; without reports a stream with audio gives nothing.
TEST_F(RtpReceiverTest, SenderReportsLineTheTracksUp)
{
    CRTPSource* s = Make(VIDEO_CODEC_H264, AUDIO_CODEC_PCM_S16BE, 48000);
    const Bytes idr = {0x65, 1, 2, 3};
    const Bytes slice = {0x41, 4, 5};
    const Bytes pcm(8, 7);
    EXPECT_TRUE(Feed(*s, Framed(Rtp(96, true, 1, 900000, kV, idr))).empty());
    EXPECT_TRUE(Feed(*s, Framed(Rtp(97, false, 1, 480000, kA, pcm), 2)).empty());

    const Bytes stream = Join({Framed(SenderReport(kV, 900000), 1), Framed(SenderReport(kA, 480000), 3),
                               Framed(Rtp(96, true, 2, 900000, kV, idr)), Framed(Rtp(97, false, 2, 480000, kA, pcm), 2),
                               Framed(Rtp(96, true, 3, 990000, kV, slice)),
                               Framed(Rtp(97, false, 3, 528000, kA, pcm), 2)});
    const std::vector<Out> out = Feed(*s, stream);
    const std::vector<Out> expected = {
        {0, 0, 0, Prefixed(idr)}, {1, 0, 0, pcm}, {0, 1000, 0, Prefixed(slice)}, {1, 1000, 0, pcm}};
    EXPECT_EQ(expected, out);
    Done(s);

    // A sender that leads its key frame with both reports (as a push from
    // this daemon does): the picture's packets come before the audio's
    // first, and the picture is not lost waiting for it. A report of a
    // third source (stray or forged, kX 10 s earlier) never times a track:
    // the audio's own packets name its source, whose report is the one
    // taken, also when it comes only after the audio's first packet.
    const uint32_t kX = 0x5555;
    const Bytes videoReport = Framed(SenderReport(kV, 900000), 1);
    const Bytes audioReport = Framed(SenderReport(kA, 480000), 3);
    const Bytes strayReport = Framed(SenderReport(kX, 0), 3);
    // Reports of count sources of their own, none of the tracks'.
    uint32_t nextStray = 0x7000;
    const auto strays = [&](int count) {
        Bytes all;
        for (int i = 0; i < count; ++i)
            all = Join({all, Framed(SenderReport(nextStray++, 1000u * uint32_t(i)), 3)});
        return all;
    };
    const Bytes key = Framed(Rtp(96, true, 1, 900000, kV, idr));
    const Bytes firstPcm = Framed(Rtp(97, false, 1, 480000, kA, pcm), 2);
    const Bytes rest = Join({Framed(Rtp(96, true, 2, 990000, kV, slice)), Framed(Rtp(97, false, 2, 528000, kA, pcm), 2)});
    const struct
    {
        const char* name;
        Bytes stream;
        std::vector<Out> expected;
    } rows[] = {
        {"video report first", Join({videoReport, audioReport, key, firstPcm, rest}), expected},
        {"audio report first", Join({audioReport, videoReport, key, firstPcm, rest}), expected},
        {"stray between", Join({videoReport, strayReport, audioReport, key, firstPcm, rest}), expected},
        {"stray first", Join({strayReport, videoReport, audioReport, key, firstPcm, rest}), expected},
        {"stray last", Join({videoReport, audioReport, strayReport, key, firstPcm, rest}), expected},
        // Five strays fill the table before the audio's own report comes:
        // they push out each other, never a report a track follows.
        {"five strays between", Join({videoReport, strays(5), audioReport, key, firstPcm, rest}), expected},
        {"strays before and between", Join({strays(3), videoReport, strays(6), audioReport, key, firstPcm, rest}),
         expected},
        {"many strays before", Join({strays(100), videoReport, audioReport, key, firstPcm, rest}), expected},
        {"strays after both", Join({videoReport, audioReport, strays(29), key, firstPcm, rest}), expected},
        {"many strays all around",
         Join({strays(40), videoReport, strays(15), audioReport, strays(14), key, firstPcm, rest}), expected},
        // The audio waits for its own report: its first packet is dropped.
        {"audio report late", Join({videoReport, strayReport, key, firstPcm, audioReport, rest}),
         {{0, 0, 0, Prefixed(idr)}, {0, 1000, 0, Prefixed(slice)}, {1, 1000, 0, pcm}}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        s = Make(VIDEO_CODEC_H264, AUDIO_CODEC_PCM_S16BE, 48000);
        EXPECT_EQ(row.expected, Feed(*s, row.stream));
        Done(s);
    }
}

// H.264 frames: parameter sets make the decoder configuration (in a buffer
// of its own size) and the key flag; fragments join into one unit; the
// slices of one picture make one frame, handed out at the marker bit or at
// the next time stamp.
TEST_F(RtpReceiverTest, H264Frames)
{
    CRTPSource* s = Make(VIDEO_CODEC_H264);
    EXPECT_FALSE(s->HasDecoderConfig());
    // An SPS of almost the largest record: copied into the 1024-byte
    // placeholder it would run over it.
    Bytes sps(9980, 0x5A);
    sps[0] = 0x67;
    const Bytes idr = {0x65, 9, 8, 7, 6};
    std::vector<Out> out = Feed(*s, Join({Framed(Rtp(96, false, 1, 9000, kV, sps)), Framed(Rtp(96, false, 2, 9000, kV, kPps)),
                                          Framed(Rtp(96, true, 3, 9000, kV, idr))}));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((Out{0, 0, 1, Prefixed(idr)}), out[0]);
    EXPECT_TRUE(s->HasDecoderConfig());
    const SContentStream* video = info->GetStream(0);
    EXPECT_EQ(sps.size() + kPps.size() + 11, video->extradataSize);
    EXPECT_EQ(0x67, video->extradata[8]);

    // Fragments of one unit (FU-A): start, middle, end with marker.
    const Bytes a = {0x7C, 0x85, 1, 2}, b = {0x7C, 0x05, 3}, c = {0x7C, 0x45, 4, 5};
    out = Feed(*s, Join({Framed(Rtp(96, false, 4, 18000, kV, a)), Framed(Rtp(96, false, 5, 18000, kV, b)),
                         Framed(Rtp(96, true, 6, 18000, kV, c))}));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((Out{0, 100, 0, Prefixed({0x65, 1, 2, 3, 4, 5})}), out[0]);

    // Slices without marker (as this system's sender sends them): the
    // picture is whole when the next time stamp begins.
    out = Feed(*s, Join({Framed(Rtp(96, false, 7, 27000, kV, {0x41, 1})), Framed(Rtp(96, false, 8, 27000, kV, {0x41, 2}))}));
    EXPECT_TRUE(out.empty());
    out = Feed(*s, Framed(Rtp(96, false, 9, 36000, kV, {0x41, 3})));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((Out{0, 200, 0, Join({Prefixed({0x41, 1}), Prefixed({0x41, 2})})}), out[0]);
    // A key picture: its later slices join the key frame; the marker ends
    // the picture at once.
    const Bytes idr2 = {0x65, 4};
    out = Feed(*s, Join({Framed(Rtp(96, false, 10, 45000, kV, kPps)), Framed(Rtp(96, false, 11, 45000, kV, idr2)),
                         Framed(Rtp(96, true, 12, 45000, kV, idr2))}));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ((Out{0, 300, 0, Prefixed({0x41, 3})}), out[0]);
    EXPECT_EQ((Out{0, 400, 1, Join({Prefixed(idr2), Prefixed(idr2)})}), out[1]);
    Done(s);
}

// Packets too short for the headers they claim are ignored before any
// field is read; empty frames are skipped.
TEST_F(RtpReceiverTest, ShortPacketsAndEmptyFrames)
{
    struct Case
    {
        uint32_t codec;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {VIDEO_CODEC_JPEG, {0}},          // 13 bytes: no JPEG header
        {VIDEO_CODEC_JPEG, Bytes(7, 0)},  // 19 bytes
        {VIDEO_CODEC_H264, {0x7C}},       // FU without its header
        {VIDEO_CODEC_H265, {0x62, 0x01}}, // FU without its header
        {VIDEO_CODEC_H265, {0x26}},       // half a unit header
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.codec);
        CRTPSource* s = Make(c.codec);
        int32_t code = -1;
        Bytes packet = Rtp(96, true, 1, 9000, kV, c.payload);
        // Exactly as large as the packet: ASan sees any read behind it.
        EXPECT_TRUE(Feed(*s, Framed(packet), &code).empty());
        EXPECT_EQ(2, code);
        // A header alone, a wrong first byte, then an empty frame are
        // passed over on the way to a good packet.
        Bytes bad = Rtp(96, true, 2, 9000, kV, {0x41, 1});
        bad[0] = 0x90;
        const Bytes good = c.codec == VIDEO_CODEC_JPEG ? Rtp(26, true, 3, 9000, kV, Join({{0, 0, 0, 1, 1, 0, 8, 8}, {0xAB}}))
                                                       : Rtp(96, true, 3, 9000, kV, {0x41, 1});
        if (c.codec != VIDEO_CODEC_H265)
        {
            const std::vector<Out> out =
                Feed(*s, Join({Framed(Rtp(96, true, 1, 9000, kV, {})), Framed(bad), Bytes{'$', 0, 0, 0}, Framed(good)}));
            EXPECT_EQ(1u, out.size());
        }
        Done(s);
    }
}

// JPEG: fragments join behind their 8-byte headers; the picture size comes
// from the first packet.
TEST_F(RtpReceiverTest, JpegFrames)
{
    CRTPSource* s = Make(VIDEO_CODEC_JPEG);
    EXPECT_TRUE(s->HasDecoderConfig());
    auto header = [](uint32_t offset) { return Bytes{0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), 1, 255, 80, 60}; };
    const Bytes p1(100, 1), p2(100, 2), p3(50, 3);
    const std::vector<Out> out =
        Feed(*s, Join({Framed(Rtp(26, false, 1, 90000, kV, Join({header(0), p1}))),
                       Framed(Rtp(26, false, 2, 90000, kV, Join({header(100), p2}))),
                       Framed(Rtp(26, true, 3, 90000, kV, Join({header(200), p3})))}));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((Out{0, 0, 1, Join({p1, p2, p3})}), out[0]);
    EXPECT_EQ(640u, info->GetVideoStream(0)->width);
    EXPECT_EQ(480u, info->GetVideoStream(0)->height);
    Done(s);
}

// AAC: the AU header section is taken off; several units in one packet
// are one chunk each, 1024 samples apart; a malformed section drops the
// packet.
TEST_F(RtpReceiverTest, AacUnits)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        std::vector<Out> expected;  // times relative to 1000 ms
    };
    const Bytes u300(300, 9), u10(10, 1), u20(20, 2), u30(30, 3);
    const std::vector<Case> cases = {
        {"one unit", Join({{0x00, 0x10, 0x09, 0x60}, u300}), {{1, 0, 0, u300}}},
        {"three units", Join({{0x00, 0x30, 0x00, 10 << 3, 0x00, 20 << 3, 0x00, 30 << 3}, u10, u20, u30}),
         {{1, 0, 0, u10}, {1, 21, 0, u20}, {1, 42, 0, u30}}},
        {"units longer than the packet", Join({{0x00, 0x20, 0x00, 10 << 3, 0x01, 0x40}, u10, u20}), {}},
        {"section longer than the packet", {0x00, 0x80, 0, 0, 0}, {}},
        {"section of 12 bits", Join({{0x00, 0x0C, 0x01, 0x40}, u20}), {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRTPSource* s = Make(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 48000);
        // The first video packet finds its report, and the other report is
        // the audio's; only the audio is looked at here.
        Feed(*s, Join({Framed(SenderReport(kV, 90000), 1), Framed(SenderReport(kA, 48000), 3),
                       Framed(Rtp(96, false, 1, 90000, kV, {0x41, 1}))}));
        std::vector<Out> out;
        for (Out& o : Feed(*s, Framed(Rtp(97, true, 1, 96000, kA, c.payload), 2)))
            if (o.kind == 1)
                out.push_back({o.kind, o.time - 1000, o.flags, o.data});
        EXPECT_EQ(c.expected, out);
        Done(s);
    }
}

// H.265: the first ten frames warm up; slices of one time stamp are joined
// and go out one time stamp late.
TEST_F(RtpReceiverTest, H265Grouping)
{
    CRTPSource* s = Make(VIDEO_CODEC_H265);
    auto slice = [](uint8_t n) { return Bytes{0x02, 0x01, n}; };
    std::vector<Out> out;
    for (uint32_t frame = 0; frame < 10; ++frame)
    {
        auto got = Feed(*s, Framed(Rtp(96, true, uint16_t(frame), 9000 * (frame + 1), kV, slice(uint8_t(frame)))));
        out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(out.empty());
    // One slice per time stamp: out at once.
    out = Feed(*s, Framed(Rtp(96, true, 10, 99000, kV, slice(10))));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Prefixed(slice(10)), out[0].data);
    // Two slices per time stamp from now on.
    EXPECT_TRUE(Feed(*s, Framed(Rtp(96, true, 11, 99000, kV, slice(11)))).empty());
    out = Feed(*s, Join({Framed(Rtp(96, true, 12, 108000, kV, slice(12))), Framed(Rtp(96, true, 13, 108000, kV, slice(13)))}));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Prefixed(slice(11)), out[0].data);  // the slot of the first slice was empty
    out = Feed(*s, Framed(Rtp(96, true, 14, 117000, kV, slice(14))));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Join({Prefixed(slice(12)), Prefixed(slice(13))}), out[0].data);
    EXPECT_EQ(1100, out[0].time - 0);
    // Twelve slices of one time stamp: the slots keep ten, the rest is
    // dropped, and the join stays inside the slots.
    Bytes twelve;
    for (uint8_t n = 0; n < 12; ++n)
    {
        const Bytes f = Framed(Rtp(96, true, uint16_t(20 + n), 126000, kV, slice(uint8_t(20 + n))));
        twelve.insert(twelve.end(), f.begin(), f.end());
    }
    out = Feed(*s, twelve);
    ASSERT_EQ(1u, out.size());  // the previous time stamp
    EXPECT_EQ(Prefixed(slice(14)), out[0].data);
    out = Feed(*s, Framed(Rtp(96, true, 40, 135000, kV, slice(40))));
    ASSERT_EQ(1u, out.size());
    Bytes joined = Prefixed(slice(20));
    for (uint8_t n = 21; n < 30; ++n)
        joined = Join({joined, Prefixed(slice(n))});
    EXPECT_EQ(joined, out[0].data);
    Done(s);
}

// The end of the stream (the peer's BYE, alone or behind a sender report,
// its TEARDOWN, or its connection closing without either) hands out the
// picture held for later slices of its time stamp: H.264 slices sent
// without marker bits, H.265 pictures of two slices joined one time stamp
// late.
TEST_F(RtpReceiverTest, TheEndReleasesTheHeldPicture)
{
    Bytes bye = {0x81, 203, 0x00, 0x01};
    Put32(bye, kV);
    const Bytes reportAndBye = Join({SenderReport(kV, 9000), {0x80, 203, 0x00, 0x01, 0x00, 0x00, 0x11, 0x11}});
    const std::string teardown = "TEARDOWN rtsp://127.0.0.1/live/a RTSP/1.0\r\nCSeq: 6\r\nSession: 7\r\n\r\n";
    const struct
    {
        const char* name;
        uint32_t codec;
        Bytes end;  // none: the connection closes
    } cases[] = {
        {"H.264, BYE", VIDEO_CODEC_H264, Framed(bye, 1)},
        {"H.264, sender report and BYE", VIDEO_CODEC_H264, Framed(reportAndBye, 1)},
        {"H.264, TEARDOWN", VIDEO_CODEC_H264, Bytes(teardown.begin(), teardown.end())},
        {"H.265, sender report and BYE", VIDEO_CODEC_H265, Framed(reportAndBye, 1)},
        {"H.265, TEARDOWN", VIDEO_CODEC_H265, Bytes(teardown.begin(), teardown.end())},
        {"H.264, connection closed", VIDEO_CODEC_H264, {}},
        {"H.265, connection closed", VIDEO_CODEC_H265, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool h265 = c.codec == VIDEO_CODEC_H265;
        CRTPSource* s = Make(c.codec);
        auto slice = [h265](uint8_t n) { return h265 ? Bytes{0x02, 0x01, n} : Bytes{0x41, 0x9A, n}; };
        // Ten pictures (the H.265 warm-up takes the first ten frames), each
        // of two slices.
        Bytes stream;
        uint16_t seq = 0;
        for (uint8_t picture = 0; picture < 10; ++picture)
        {
            for (uint8_t part = 0; part < 2; ++part)
                stream = Join({stream, Framed(Rtp(96, h265, seq++, 9000 + 3600u * picture, kV,
                                                   slice(uint8_t(2 * picture + part))))});
        }
        std::vector<Out> out = Feed(*s, stream);
        ASSERT_FALSE(out.empty());
        EXPECT_NE(Join({Prefixed(slice(18)), Prefixed(slice(19))}), out.back().data);
        if (c.end.empty())
            s->EndOfInput();
        out = Feed(*s, c.end);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(Join({Prefixed(slice(18)), Prefixed(slice(19))}), out[0].data);
        EXPECT_EQ(9 * 40, out[0].time);
        Done(s);
    }
}

// Milliseconds of a 64-bit tick count, rounded down (below zero too).
int64_t TicksMs(int64_t ticks, int64_t rate)
{
    const int64_t scaled = ticks * 1000;
    return scaled / rate - (scaled % rate < 0 ? 1 : 0);
}

// Each track's 32-bit RTP time stamps pass their wrap (0xFFFFFFFF to 0)
// while 25 pictures a second (H.264, three fragments each, the audio of a
// picture's span sent between them) and AAC run for 3 s: every chunk's
// time is what a 64-bit tick counter gives, counted from the track's sender
// report (or from its first packet when that comes before the report), so
// each track rises by its exact frame step and the two keep their offset.
// Ticks are counted from the epoch of the reports' own 32-bit values: a
// report after the wrap makes the packets before it negative.
TEST_F(RtpReceiverTest, TimesCrossTheTimeStampWrap)
{
    const int64_t kWrap = int64_t(1) << 32;
    struct Case
    {
        const char* name;
        uint32_t audioRate;  // 0: video only (no reports; the first packet is time 0)
        int64_t videoReport, videoFirst;
        int64_t audioReport, audioFirst;
        uint32_t units;      // AAC units a packet
        bool reorder;        // the packets on either side of each wrap swapped
    };
    const std::vector<Case> cases = {
        {"both tracks wrap, 44.1 kHz", 44100, kWrap - 90000, kWrap - 90000, kWrap - 52920, kWrap - 52920, 1, false},
        {"both tracks wrap, 44.1 kHz, reordered around the wraps", 44100, kWrap - 90000, kWrap - 90000, kWrap - 52920,
         kWrap - 52920, 1, true},
        {"48 kHz audio wraps inside a packet of three units", 48000, 1000000, 1000000, kWrap - 48000 + 512,
         kWrap - 48000 + 512, 3, false},
        {"48 kHz, reordered around the wraps", 48000, kWrap - 45000, kWrap - 45000, kWrap - 24000, kWrap - 24000, 1,
         true},
        {"video only", 0, 0, kWrap - 36000, 0, 0, 1, false},
        {"reports before the wraps, first packets after them", 44100, kWrap - 1800, kWrap + 1800, kWrap - 2205,
         kWrap + 1000, 1, false},
        {"reports after the wraps, first packets before them", 48000, 1800, -1800, 2400, -1000, 1, false},
    };
    const int64_t kVideoStep = 3600, kAacStep = 1024, kSeconds = 3;
    // -1 below 0, 0 below 2^32, 1 above.
    auto side = [kWrap](int64_t ticks) { return ticks < 0 ? -1 : ticks < kWrap ? 0 : 1; };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool audio = c.audioRate != 0;
        // Time 0 of a track: its report, or its first packet when that comes
        // first (a time below 0 is lifted to 0).
        const int64_t videoZero = audio ? std::min(c.videoReport, c.videoFirst) : c.videoFirst;
        const int64_t audioZero = std::min(c.audioReport, c.audioFirst);
        auto videoMs = [&](int64_t ticks) { return TicksMs(ticks, 90000) - TicksMs(videoZero, 90000); };
        auto audioMs = [&](int64_t ticks) { return TicksMs(ticks, c.audioRate) - TicksMs(audioZero, c.audioRate); };

        // The packets' 64-bit ticks, in time order.
        std::vector<int64_t> pictures, sounds;
        for (int64_t t = c.videoFirst; t < c.videoFirst + kSeconds * 90000; t += kVideoStep)
            pictures.push_back(t);
        for (int64_t t = c.audioFirst; audio && t < c.audioFirst + kSeconds * c.audioRate; t += kAacStep * c.units)
            sounds.push_back(t);
        bool wraps = side(c.videoReport) != side(pictures.back()) || side(pictures.front()) != side(pictures.back());
        if (audio)
            wraps = wraps || side(c.audioReport) != side(sounds.back()) || side(sounds.front()) != side(sounds.back());
        ASSERT_TRUE(wraps) << "the row's packets do not pass a wrap";

        // The order they are sent in: reordered rows swap the last packet
        // before each wrap and the first after it.
        std::vector<int64_t> picturesSent = pictures, soundsSent = sounds;
        auto swapAtWrap = [&](std::vector<int64_t>& ticks) {
            for (size_t i = 0; c.reorder && i + 1 < ticks.size(); ++i)
            {
                if (side(ticks[i]) != side(ticks[i + 1]))
                {
                    std::swap(ticks[i], ticks[i + 1]);
                    return;
                }
            }
        };
        swapAtWrap(picturesSent);
        swapAtWrap(soundsSent);
        std::vector<int64_t> expectedVideo, expectedAudio;
        for (int64_t t : picturesSent)
            expectedVideo.push_back(videoMs(t));
        for (int64_t t : soundsSent)
            for (uint32_t u = 0; u < c.units; ++u)
                expectedAudio.push_back(audioMs(t + u * kAacStep));

        Bytes stream;
        auto send = [&stream](const Bytes& packet, uint8_t channel) {
            const Bytes framed = Framed(packet, channel);
            stream.insert(stream.end(), framed.begin(), framed.end());
        };
        if (audio)
        {
            // The reports, then a packet of each track that makes its SSRC
            // known and gives nothing (a parameter set dropped while the
            // audio's timing is unknown, an AAC packet with a malformed AU
            // header section).
            send(SenderReport(kV, uint32_t(c.videoReport)), 1);
            send(SenderReport(kA, uint32_t(c.audioReport)), 3);
            send(Rtp(96, false, 0, uint32_t(pictures[0]), kV, kSps), 0);
            send(Rtp(97, true, 0, uint32_t(sounds[0]), kA, {0x00, 0x08, 0, 0, 0}), 2);
        }
        Bytes aac = {0x00, uint8_t(16 * c.units)};  // AU headers: 2 bytes each
        for (uint32_t u = 0; u < c.units; ++u)
            aac.insert(aac.end(), {0x00, 2 << 3});
        for (uint32_t u = 0; u < c.units; ++u)
            aac.insert(aac.end(), {0x21, uint8_t(u)});
        uint16_t videoSeq = 1, audioSeq = 1;
        size_t a = 0;
        auto sendSoundsBefore = [&](int64_t ms, bool including) {
            for (; a < sounds.size() && (audioMs(sounds[a]) < ms || (including && audioMs(sounds[a]) == ms)); ++a)
                send(Rtp(97, true, audioSeq++, uint32_t(soundsSent[a]), kA, aac), 2);
        };
        for (size_t v = 0; v < pictures.size(); ++v)
        {
            // The sound of the picture's time goes first, then the picture's
            // first fragment, the sound of its span, its other fragments.
            const uint32_t ts = uint32_t(picturesSent[v]);
            const uint8_t type = v == 0 ? 5 : 1;
            sendSoundsBefore(videoMs(pictures[v]), true);
            send(Rtp(96, false, videoSeq++, ts, kV, {0x7C, uint8_t(0x80 | type), 1, 2}), 0);
            sendSoundsBefore(v + 1 < pictures.size() ? videoMs(pictures[v + 1]) : INT64_MAX, false);
            send(Rtp(96, false, videoSeq++, ts, kV, {0x7C, type, 3}), 0);
            send(Rtp(96, true, videoSeq++, ts, kV, {0x7C, uint8_t(0x40 | type), 4, 5}), 0);
        }

        CRTPSource* s = Make(VIDEO_CODEC_H264, audio ? uint32_t(AUDIO_CODEC_AAC) : 0u, c.audioRate);
        const std::vector<Out> out = Feed(*s, stream);
        Done(s);
        std::vector<int64_t> gotVideo, gotAudio;
        bool inTimeOrder = true;
        for (size_t i = 0; i < out.size(); ++i)
        {
            (out[i].kind == 0 ? gotVideo : gotAudio).push_back(out[i].time);
            inTimeOrder = inTimeOrder && (i == 0 || out[i].time >= out[i - 1].time);
        }
        EXPECT_EQ(expectedVideo, gotVideo);
        EXPECT_EQ(expectedAudio, gotAudio);
        if (!c.reorder)
        {
            EXPECT_TRUE(inTimeOrder) << "the two tracks' chunks are handed out in time order";
        }
    }
}

// Overflows: a full queue releases the refused item and says so; input of
// 20 MiB at once is refused.
TEST_F(RtpReceiverTest, FullQueuesAndHugeInput)
{
    CRTPSource* s = Make(VIDEO_CODEC_H264, AUDIO_CODEC_PCM_S16BE, 8000);
    const std::vector<Out> first = Feed(*s, Join({Framed(SenderReport(kV, 0), 1), Framed(SenderReport(kA, 0), 3),
                                                  Framed(Rtp(96, false, 1, 0, kV, {0x41, 1})),
                                                  Framed(Rtp(97, false, 1, 0, kA, {1, 2}), 2)}));
    EXPECT_EQ((std::vector<Out>{{0, 0, 0, Prefixed({0x41, 1})}, {1, 0, 0, {1, 2}}}), first);
    // A fragment start at 0 ms holds the audio behind it.
    Feed(*s, Framed(Rtp(96, false, 1, 0, kV, {0x7C, 0x85, 1})));
    Bytes audio;
    for (uint32_t i = 0; i < 1001; ++i)
    {
        const Bytes f = Framed(Rtp(97, false, uint16_t(i), 8 + i * 8, kA, {1, 2}), 2);
        audio.insert(audio.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(Feed(*s, audio).empty());
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(std::string::npos, g_lines.back().find("RTP audio queue full"));
    // The end of the frame lets everything out in time order.
    const std::vector<Out> out = Feed(*s, Framed(Rtp(96, true, 2, 0, kV, {0x7C, 0x45, 2})));
    ASSERT_EQ(1001u, out.size());
    EXPECT_EQ(0u, out[0].kind);
    EXPECT_EQ(1000, out.back().time);

    int32_t code = -1;
    Feed(*s, Bytes{'$', 0, 0}, &code);  // held: an incomplete prefix
    EXPECT_EQ(2, code);
    Bytes huge(CRTPSource::kInputLimit, '$');
    Feed(*s, huge, &code);
    EXPECT_EQ(1, code);
    Done(s);
}

// ---------------------------------------------------------------- new configurations

// Parameter sets of x264 (640x360 and 1280x720) and x265 (the same sizes).
const Bytes kSps360 = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44, 0x00, 0x00,
                       0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x58, 0xBA, 0x80};
const Bytes kSps720 = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xEC, 0x04, 0x40, 0x00,
                       0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0C, 0x83, 0xC6, 0x0C, 0xA8};
const Bytes kPps264 = {0x68, 0xCE, 0x0F, 0xC8};
const Bytes kPps264b = {0x68, 0xCE, 0x0F, 0xC9};
const Bytes kPps264Id1 = {0x68, 0x53, 0x83, 0xF2};  // a second PPS, id 1
const Bytes kVps360 = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3F, 0x95, 0x98, 0x09};
const Bytes kHSps360 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x03, 0x00, 0x3F, 0xA0, 0x05, 0x02, 0x01, 0x69, 0x65, 0x95, 0x9A, 0x49, 0x32,
                        0xBC, 0x05, 0xA0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x03, 0x21};
const Bytes kVps720 = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95, 0x98, 0x09};
const Bytes kHSps720 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                        0x03, 0x00, 0x5D, 0xA0, 0x02, 0x80, 0x80, 0x2D, 0x16, 0x59, 0x59, 0xA4, 0x93, 0x2B,
                        0xC0, 0x5A, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
const Bytes kPps265 = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const Bytes kPps265Id1 = {0x44, 0x01, 0x50, 0x5C, 0xAD, 0x18, 0x90};
// An SPS cut short (its size cannot be read) and one too short for a record.
const Bytes kCutSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Bytes kTinySps = {0x67, 0x42, 0xC0};

// One key picture: the parameter sets sent in front of it, then what comes
// out: the sets in front of its unit when it begins a new configuration
// (flagged), and the picture size of the description it then carries.
struct SConfigStep
{
    std::vector<Bytes> sets;
    std::vector<Bytes> front;  // empty: not flagged
    const char* size;          // "WxH" of its description
};

struct SConfigRow
{
    const char* name;
    uint32_t codec;
    std::vector<SConfigStep> steps;
    size_t unreadableLines;
    std::vector<Bytes> announced;  // the announced record's sets; empty: the 640x360 VPS, SPS and one PPS
};

std::string SizeOf(IMediaContentInfo* info)
{
    const SContentVideoStream* video = info != nullptr ? info->GetVideoStream(0) : nullptr;
    return video == nullptr ? "none" : std::to_string(video->width) + "x" + std::to_string(video->height);
}

const SConfigRow kConfigRows[] = {
    {"RepeatedSetsChangeNothing", VIDEO_CODEC_H264,
     {{{kSps360, kPps264}, {}, ""}, {{kPps264, kSps360}, {}, ""}, {{kPps264}, {}, ""}}, 0, {}},
    {"ChangedSetsBeginANewConfiguration", VIDEO_CODEC_H264,
     {{{kSps360, kPps264}, {}, ""}, {{kSps720, kPps264}, {kSps720, kPps264}, "1280x720"}, {{kSps720, kPps264}, {}, ""}},
     0, {}},
    // The sender's sets lead, then the key frame's own copy of them.
    {"TwoChangesInARow", VIDEO_CODEC_H264,
     {{{kPps264, kSps720, kSps720, kPps264}, {kSps720, kPps264}, "1280x720"},
      {{kSps360, kPps264}, {kSps360, kPps264}, "640x360"}},
     0, {}},
    {"AChangedPpsKeepsTheSpsInUse", VIDEO_CODEC_H264, {{{kPps264b}, {kSps360, kPps264b}, "640x360"}}, 0, {}},
    // A publisher with two PPS (every slice uses id 0) announces and repeats
    // all three sets: no change, whichever it repeats.
    {"TwoPpsRepeatedChangeNothing", VIDEO_CODEC_H264,
     {{{kSps360, kPps264, kPps264Id1}, {}, ""}, {{kPps264Id1}, {}, ""}, {{kPps264Id1, kPps264, kSps360}, {}, ""}},
     0,
     {kSps360, kPps264, kPps264Id1}},
    {"AChangedPpsKeepsTheOtherPps", VIDEO_CODEC_H264,
     {{{kSps360, kPps264b, kPps264Id1}, {kSps360, kPps264b, kPps264Id1}, "640x360"}},
     0,
     {kSps360, kPps264, kPps264Id1}},
    {"ASecondPpsIsAppended", VIDEO_CODEC_H264,
     {{{kSps360, kPps264, kPps264Id1}, {kSps360, kPps264, kPps264Id1}, "640x360"},
      {{kSps360, kPps264, kPps264Id1}, {}, ""}},
     0, {}},
    {"UnreadableSetsAreReportedOnce", VIDEO_CODEC_H264,
     {{{kCutSps, kPps264}, {}, ""}, {{kTinySps, kPps264}, {}, ""}, {{kCutSps}, {}, ""},
      {{kSps720, kPps264}, {kSps720, kPps264}, "1280x720"}},
     1, {}},
    // H.265 frames keep the sets in use where they came; a new configuration
    // has its own in front instead.
    {"H265ChangedSets", VIDEO_CODEC_H265,
     {{{kVps360, kHSps360, kPps265}, {}, ""},
      {{kVps720, kHSps720, kPps265}, {kVps720, kHSps720, kPps265}, "1280x720"},
      {{kVps720, kHSps720, kPps265}, {}, ""}},
     0, {}},
    {"H265TwoPpsRepeatedChangeNothing", VIDEO_CODEC_H265,
     {{{kVps360, kHSps360, kPps265, kPps265Id1}, {}, ""}, {{kPps265Id1}, {}, ""}},
     0,
     {kVps360, kHSps360, kPps265, kPps265Id1}},
};

void PrintTo(const SConfigRow& row, std::ostream* out) { *out << row.name; }

class RtpReceiverConfigTest : public RtpReceiverTest, public ::testing::WithParamInterface<SConfigRow>
{
};

// A receiver whose first configuration is the announced 640x360 one takes
// key pictures with parameter sets in front: sets equal to the ones in use
// are dropped (H.264) or kept in place (H.265) and the frame is a plain key
// frame; changed ones make the key frame the first of a new configuration
// with the sets in front of its unit and a new description of its own, the
// announced one left as it was.
TEST_P(RtpReceiverConfigTest, ParameterSetsBeforeAKeyFrame)
{
    const SConfigRow& row = GetParam();
    const bool h265 = row.codec == VIDEO_CODEC_H265;
    const Bytes record = !row.announced.empty() ? RecordOf(h265, row.announced)
                         : h265                  ? MakeHvcC(kVps360, kHSps360, kPps265)
                                                 : MakeAvcC(kSps360, kPps264);
    info = MakeInfo({{MEDIA_TYPE_VIDEO, row.codec, record, 640, 360}});
    CRTPSource* s = new CRTPSource(info, row.codec, 0, 0, HasVideoDecoderConfig(info));
    s->SetAllocator(alloc.a);
    const Bytes idr = h265 ? Bytes{0x26, 0x01, 0xAA} : Bytes{0x65, 0x88, 0xAA};
    const Bytes slice = h265 ? Bytes{0x02, 0x01, 0xBB} : Bytes{0x41, 0x9A, 0xBB};
    uint16_t seq = 0;
    uint32_t ts = 0;
    // H.265 frames go out from the eleventh on.
    for (int i = 0; h265 && i < 10; ++i)
        EXPECT_TRUE(Feed(*s, Framed(Rtp(96, true, seq++, ts += 3600, kV, slice))).empty());
    IMediaContentInfo* current = info;
    for (size_t k = 0; k < row.steps.size(); ++k)
    {
        const SConfigStep& step = row.steps[k];
        SCOPED_TRACE("key picture " + std::to_string(k));
        Bytes packets;
        ts += 3600;
        for (const Bytes& set : step.sets)
            packets = Join({packets, Framed(Rtp(96, false, seq++, ts, kV, set))});
        packets = Join({packets, Framed(Rtp(96, true, seq++, ts, kV, idr))});
        std::vector<CStreamInfo*> described;
        std::vector<Out> out = Feed(*s, packets, nullptr, &described);
        // A picture between key pictures stays as it is.
        out.push_back(Feed(*s, Framed(Rtp(96, true, seq++, ts += 3600, kV, slice)), nullptr, &described).at(0));
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(Prefixed(slice), out[1].data);
        EXPECT_EQ(0u, out[1].flags);
        EXPECT_EQ(nullptr, described[1]);

        Bytes expected;
        for (const Bytes& set : step.front.empty() && h265 ? step.sets : step.front)
            expected = Join({expected, Prefixed(set)});
        expected = Join({expected, Prefixed(idr)});
        EXPECT_EQ(expected, out[0].data);
        if (step.front.empty())
        {
            EXPECT_EQ(uint32_t(SMediaChunk::kFlagKeyFrame), out[0].flags);
            EXPECT_EQ(nullptr, described[0]);
            EXPECT_EQ(current, s->GetDescription());
            continue;
        }
        EXPECT_EQ(uint32_t(SMediaChunk::kFlagKeyFrame | SMediaChunk::kFlagNewConfig), out[0].flags);
        IMediaContentInfo* own = dynamic_cast<IMediaContentInfo*>(described[0]);
        ASSERT_NE(nullptr, own);
        EXPECT_NE(current, own);
        EXPECT_EQ(own, s->GetDescription());
        EXPECT_EQ(step.size, SizeOf(own));
        const SContentStream* video = own->GetStream(0);
        const Bytes made = RecordOf(h265, step.front);
        // The records differ in the bytes the builder fills in (H.265 header),
        // not in their sets.
        ASSERT_EQ(made.size(), video->extradataSize);
        EXPECT_TRUE(std::equal(made.end() - (h265 ? made.size() - 23 : made.size() - 5), made.end(),
                               video->extradata + (h265 ? 23 : 5)));
        current = own;
        described[0]->Release();
    }
    // The announced description is as it was.
    EXPECT_EQ("640x360", SizeOf(info));
    ASSERT_EQ(record.size(), info->GetStream(0)->extradataSize);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), info->GetStream(0)->extradata));
    const size_t unreadable = std::count_if(g_lines.begin(), g_lines.end(), [](const std::string& line) {
        return line.find("unreadable") != std::string::npos;
    });
    EXPECT_EQ(row.unreadableLines, unreadable);
    Done(s);
}

INSTANTIATE_TEST_SUITE_P(Rows, RtpReceiverConfigTest, ::testing::ValuesIn(kConfigRows),
                         [](const ::testing::TestParamInfo<SConfigRow>& info) { return std::string(info.param.name); });

// The first configuration made of the sets a publisher sends in band (an
// SDP without them, as from a relay): every set is kept, many PPS as well
// (up to what a kind's ids name). Sets that make no configuration leave
// the stream without one and say why once in the error log.
TEST_F(RtpReceiverTest, FirstConfigurationOfEverySetInBand)
{
    using parameter_sets::Joined;
    using parameter_sets::PpsOfIds;
    const struct
    {
        const char* name;
        uint32_t codec;
        std::vector<Bytes> sets;  // in front of each key picture
        std::vector<Bytes> kept;  // the record's sets; empty: no configuration
        const char* errorLine;    // once
    } cases[] = {
        {"H.264 1 SPS and 16 PPS", VIDEO_CODEC_H264, Joined({kSps360}, PpsOfIds(0, 16)),
         Joined({kSps360}, PpsOfIds(0, 16)), nullptr},
        {"H.264 257 PPS, 256 ids, a record of 255", VIDEO_CODEC_H264, Joined({kSps360}, PpsOfIds(0, 257)),
         Joined({kSps360}, PpsOfIds(0, 255)), "more H.264 parameter sets from the publisher than a configuration keeps"},
        {"H.265 1 VPS, 1 SPS and 20 PPS", VIDEO_CODEC_H265, Joined({kVps360, kHSps360}, PpsOfIds(0, 20, true)),
         Joined({kVps360, kHSps360}, PpsOfIds(0, 20, true)), nullptr},
        {"H.264 without a PPS", VIDEO_CODEC_H264, {kSps360}, {}, "make no configuration (no PPS)"},
        {"H.265 without a VPS", VIDEO_CODEC_H265, {kHSps360, kPps265}, {}, "make no configuration (no VPS)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ErrorLogLines errors;
        const bool h265 = c.codec == VIDEO_CODEC_H265;
        CRTPSource* s = Make(c.codec);
        const Bytes idr = h265 ? Bytes{0x26, 0x01, 0xAA} : Bytes{0x65, 0x88, 0xAA};
        uint16_t seq = 0;
        // H.265 frames go out from the eleventh on; two key pictures.
        for (uint32_t picture = 0; picture < (h265 ? 12u : 2u); ++picture)
        {
            Bytes packets;
            for (const Bytes& set : c.sets)
                packets = Join({packets, Framed(Rtp(96, false, seq++, 3600 * picture, kV, set))});
            Feed(*s, Join({packets, Framed(Rtp(96, true, seq++, 3600 * picture, kV, idr))}));
        }
        EXPECT_EQ(!c.kept.empty(), s->HasDecoderConfig());
        const SContentStream* video = info->GetStream(0);
        if (!c.kept.empty())
        {
            const Bytes record = RecordOf(h265, c.kept);
            const uint32_t header = h265 ? 23 : 5;
            ASSERT_EQ(record.size(), video->extradataSize);
            EXPECT_TRUE(std::equal(record.begin() + header, record.end(), video->extradata + header));
            EXPECT_EQ("640x360", SizeOf(info));
        }
        ASSERT_EQ(c.errorLine != nullptr ? 1u : 0u, errors.Lines().size()) << errors.Text();
        if (c.errorLine != nullptr)
        {
            EXPECT_NE(std::string::npos, errors.Lines()[0].find(c.errorLine)) << errors.Text();
        }
        Done(s);
    }
}

// The receiver's own allocations refused one at a time while a key picture
// begins a new configuration: whatever is lost, nothing is read after it
// was freed (the sets in front point into the new description's record),
// and a key frame that goes out with the new sets in front carries its
// description, or, when there was no memory to keep that, goes out as a
// plain key frame with a line.
int g_refuseAt = 0;
int g_receiverAllocations = 0;
bool RefuseReceiverAllocation(size_t, const SourceLocation& location)
{
    return strcmp(location.m_path, "Library/RTP/CRTPSource.cpp") == 0 && ++g_receiverAllocations == g_refuseAt;
}

TEST_F(RtpReceiverTest, NoMemoryWhileAConfigurationChanges)
{
    const Bytes idr = {0x65, 0x88, 0xAA};
    const Bytes withSets = Join({Prefixed(kSps720), Prefixed(kPps264), Prefixed(idr)});
    bool plainWithSets = false;
    for (g_refuseAt = 1;; ++g_refuseAt)
    {
        SCOPED_TRACE("allocation " + std::to_string(g_refuseAt) + " of the receiver refused");
        info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps360, kPps264), 640, 360}});
        CRTPSource* s = new CRTPSource(info, VIDEO_CODEC_H264, 0, 0, HasVideoDecoderConfig(info));
        s->SetAllocator(alloc.a);
        const Bytes packets = Join({Framed(Rtp(96, false, 0, 3600, kV, kSps720)),
                                    Framed(Rtp(96, false, 1, 3600, kV, kPps264)), Framed(Rtp(96, true, 2, 3600, kV, idr))});
        g_lines.clear();
        g_receiverAllocations = 0;
        TrackedSetFailHook(RefuseReceiverAllocation);
        std::vector<CStreamInfo*> described;
        const std::vector<Out> out = Feed(*s, packets, nullptr, &described);
        TrackedSetFailHook(nullptr);
        const bool none = g_receiverAllocations < g_refuseAt;
        for (size_t i = 0; i < out.size(); ++i)
        {
            const bool flagged = (out[i].flags & SMediaChunk::kFlagNewConfig) != 0;
            EXPECT_EQ(flagged, described[i] != nullptr) << i;
            if (!flagged && out[i].data == withSets)
            {
                plainWithSets = true;
                EXPECT_NE(g_lines.end(), std::find_if(g_lines.begin(), g_lines.end(), [](const std::string& line) {
                              return line.find("no memory for the description of a new H.264") != std::string::npos;
                          }));
            }
            if (described[i] != nullptr)
                described[i]->Release();
        }
        Done(s);
        if (none)
        {
            // Nothing refused: the change as it should be.
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(uint32_t(SMediaChunk::kFlagKeyFrame | SMediaChunk::kFlagNewConfig), out[0].flags);
            EXPECT_EQ(withSets, out[0].data);
            break;
        }
    }
    EXPECT_TRUE(plainWithSets) << "no refusal left the change without its description";
}

// A change and the way back while the first key picture still waits behind
// queued audio (a sender that packs several AAC units per packet lets the
// audio run ahead): each key picture is compared with the configuration made
// last, not the one in use, so both begin a configuration of their own.
TEST_F(RtpReceiverTest, ChangeThereAndBackWhileTheKeyFrameWaits)
{
    const Bytes idr = {0x65, 0x88, 0xAA};
    const Bytes slice = {0x41, 0x9A, 0xBB};
    for (uint32_t units : {1u, 8u})
    {
        SCOPED_TRACE(std::to_string(units) + " AAC units per packet");
        info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps360, kPps264), 640, 360},
                         {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}});
        CRTPSource* s = new CRTPSource(info, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 48000, HasVideoDecoderConfig(info));
        s->SetAllocator(alloc.a);
        // The reports give both tracks their origin; the first video packet
        // is dropped while the audio timing is unknown.
        Bytes stream = Join({Framed(SenderReport(kV, 90000), 1), Framed(SenderReport(kA, 48000), 3),
                             Framed(Rtp(96, true, 0, 90000, kV, slice))});
        Bytes aac = {0x00, uint8_t(16 * units)};
        for (uint32_t u = 0; u < units; ++u)
            aac.insert(aac.end(), {0x00, 4 << 3});
        for (uint32_t u = 0; u < units; ++u)
            aac.insert(aac.end(), {0x21, 0x10, 0x05, uint8_t(u)});
        // One second in send order: pictures every 40 ms, picture 10 with
        // the 1280x720 sets, picture 11 with the 640x360 ones again.
        uint16_t videoSeq = 1, audioSeq = 0;
        uint32_t audioTs = 48000;
        for (uint32_t picture = 0; picture < 25; ++picture)
        {
            const uint32_t ts = 90000 + picture * 3600;
            while (uint64_t(audioTs - 48000) * 90 <= uint64_t(ts - 90000) * 48)
            {
                stream = Join({stream, Framed(Rtp(97, true, audioSeq++, audioTs, kA, aac), 2)});
                audioTs += 1024 * units;
            }
            std::vector<Bytes> sets;
            if (picture == 0 || picture == 11)
                sets = {kSps360, kPps264};
            else if (picture == 10)
                sets = {kSps720, kPps264};
            for (const Bytes& set : sets)
                stream = Join({stream, Framed(Rtp(96, false, videoSeq++, ts, kV, set))});
            stream = Join({stream, Framed(Rtp(96, true, videoSeq++, ts, kV, sets.empty() ? slice : idr))});
        }
        std::vector<CStreamInfo*> described;
        const std::vector<Out> out = Feed(*s, stream, nullptr, &described);
        std::vector<std::string> keys;  // time, flags, front and size of each key frame
        for (size_t i = 0; i < out.size(); ++i)
        {
            if (out[i].kind == 0 && (out[i].flags & SMediaChunk::kFlagKeyFrame) != 0)
            {
                IMediaContentInfo* own = dynamic_cast<IMediaContentInfo*>(described[i]);
                std::string front = out[i].data == Prefixed(idr) ? "none" : out[i].data == Join({Prefixed(kSps720),
                                    Prefixed(kPps264), Prefixed(idr)}) ? "720" : out[i].data == Join({Prefixed(kSps360),
                                    Prefixed(kPps264), Prefixed(idr)}) ? "360" : "other";
                keys.push_back(std::to_string(out[i].time) + " " + std::to_string(out[i].flags) + " " + front + " " +
                               (own != nullptr ? SizeOf(own) : "-"));
            }
            if (described[i] != nullptr)
                described[i]->Release();
        }
        const std::vector<std::string> expected = {"0 1 none -", "400 5 720 1280x720", "440 5 360 640x360"};
        EXPECT_EQ(expected, keys);
        EXPECT_EQ("640x360", SizeOf(s->GetDescription()));
        Done(s);
    }
}

// A sender that leads a key picture with its session's first sets and an SEI
// before the picture's own new ones (a pushed file whose samples carry their
// sets): the picture begins the new configuration, the new sets in front of
// all its units.
TEST_F(RtpReceiverTest, NewSetsBehindTheSendersOwnAndAnSei)
{
    const Bytes idr = {0x65, 0x88, 0xAA};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(kSps360, kPps264), 640, 360}});
    CRTPSource* s = new CRTPSource(info, VIDEO_CODEC_H264, 0, 0, HasVideoDecoderConfig(info));
    s->SetAllocator(alloc.a);
    Bytes packets;
    uint16_t seq = 0;
    for (const Bytes& unit : {kPps264, kSps360, sei, kSps720, kPps264})
        packets = Join({packets, Framed(Rtp(96, false, seq++, 3600, kV, unit))});
    packets = Join({packets, Framed(Rtp(96, true, seq++, 3600, kV, idr))});
    std::vector<CStreamInfo*> described;
    const std::vector<Out> out = Feed(*s, packets, nullptr, &described);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(uint32_t(SMediaChunk::kFlagKeyFrame | SMediaChunk::kFlagNewConfig), out[0].flags);
    EXPECT_EQ(Join({Prefixed(kSps720), Prefixed(kPps264), Prefixed(sei), Prefixed(idr)}), out[0].data);
    IMediaContentInfo* own = dynamic_cast<IMediaContentInfo*>(described[0]);
    EXPECT_EQ("1280x720", SizeOf(own));
    EXPECT_EQ(own, s->GetDescription());
    if (described[0] != nullptr)
        described[0]->Release();
    Done(s);
}

}
namespace {

// A picture of two fragmented units, a large SEI and its slice, each sent
// as fragments one after the other: each comes out whole, with its own
// header, and so does a unit whose first fragment was lost (it goes on
// with the unit in front of it, as before). H.265 pictures (a key picture
// among one-slice ones, after the ten that show how many parts a time
// stamp has) and an H.264 one.
TEST_F(RtpReceiverTest, EveryFragmentedUnitOfAPictureStaysWhole)
{
    const struct
    {
        const char* name;
        uint32_t codec;
        std::vector<Bytes> fragments;  // of the key picture, in order
        std::vector<Bytes> units;      // the key frame's, behind any sets
    } cases[] = {
        {"H.265 SEI and IDR",
         VIDEO_CODEC_H265,
         {{0x62, 0x01, 0x80 | 39, 1, 2}, {0x62, 0x01, 0x40 | 39, 3}, {0x62, 0x01, 0x80 | 20, 4}, {0x62, 0x01, 20, 5},
          {0x62, 0x01, 0x40 | 20, 6}},
         {{39 << 1, 0x01, 1, 2, 3}, {20 << 1, 0x01, 4, 5, 6}}},
        {"H.265 IDR whose start was lost",
         VIDEO_CODEC_H265,
         {{0x62, 0x01, 0x80 | 39, 1, 2}, {0x62, 0x01, 0x40 | 39, 3}, {0x62, 0x01, 20, 5}, {0x62, 0x01, 0x40 | 20, 6}},
         {{39 << 1, 0x01, 1, 2, 3, 5, 6}}},
        {"H.264 SEI and IDR",
         VIDEO_CODEC_H264,
         {{0x7C, 0x80 | 6, 1, 2}, {0x7C, 0x40 | 6, 3}, {0x7C, 0x80 | 5, 4}, {0x7C, 5, 5}, {0x7C, 0x40 | 5, 6}},
         {{0x66, 1, 2, 3}, {0x65, 4, 5, 6}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool h265 = c.codec == VIDEO_CODEC_H265;
        info = MakeInfo({{MEDIA_TYPE_VIDEO, c.codec,
                          h265 ? RecordOf(true, {kVps360, kHSps360, kPps265}) : RecordOf(false, {kSps, kPps}), 640,
                          360}});
        CRTPSource* s = new CRTPSource(info, c.codec, 0, 48000, HasVideoDecoderConfig(info));
        s->SetAllocator(alloc.a);
        uint16_t seq = 0;
        uint32_t ts = 9000;
        const Bytes slice = h265 ? Bytes{0x02, 0x01, 0xBB} : Bytes{0x41, 0xBB};
        std::vector<Out> out;
        for (int picture = 0; picture < 13; ++picture, ts += 3600)
        {
            Bytes in;
            if (picture == 11)
            {
                for (size_t i = 0; i < c.fragments.size(); ++i)
                    in = Join({in, Framed(Rtp(96, i + 1 == c.fragments.size(), seq++, ts, kV, c.fragments[i]))});
            }
            else
            {
                in = Framed(Rtp(96, true, seq++, ts, kV, slice));
            }
            for (const Out& o : Feed(*s, in))
                out.push_back(o);
        }
        // The key picture's frame, at picture 11's time.
        Bytes expected;
        for (const Bytes& unit : c.units)
            expected = Join({expected, Prefixed(unit)});
        const auto keyPicture = std::find_if(out.begin(), out.end(), [](const Out& o) { return o.time == 11 * 40; });
        ASSERT_NE(out.end(), keyPicture) << out.size() << " frames out";
        EXPECT_EQ(expected, keyPicture->data);
        Done(s);
    }
}

}  // namespace

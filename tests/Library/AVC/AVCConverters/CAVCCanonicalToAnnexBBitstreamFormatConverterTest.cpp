/*
 * Tests the AVC converter that turns length-prefixed NAL units described by an avcC record into an
 * Annex B start-code stream. Init parses the record and builds a block of its parameter sets, each
 * behind a 4-byte start code. SetFrame or SetFramePayload takes one frame, and flag 1 puts that
 * block in front. Read then drains the result. In the expected output the first unit of the frame
 * gets a 4-byte start code and each later unit a 3-byte one.
 */
#include "Library/AVC/AVCConverters/CAVCCanonicalToAnnexBBitstreamFormatConverter.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include "Library/BitstreamUtils/BitstreamTestHelpers.h"

#include <gtest/gtest.h>

using namespace bstest;

namespace {

using Converter = CAVCCanonicalToAnnexBBitstreamFormatConverter;

Bytes Seq(uint32_t n, uint8_t first)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// avcC with the given SPS and PPS lists and lengthSizeMinusOne.
Bytes MakeAvcC(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, uint8_t lengthSizeMinusOne = 3)
{
    // The fixed avcC start is version 1 and the profile, compatibility and level bytes. Next comes
    // the prefix size minus one in the low two bits of a byte whose top six bits are set, then the
    // SPS count in the low five bits of a byte whose top three bits are set.
    Bytes r = {1, 0x64, 0, 0x1F, static_cast<uint8_t>(0xFC | lengthSizeMinusOne),
               static_cast<uint8_t>(0xE0 | sps.size())};
    for (const Bytes& s : sps) {
        r.push_back(static_cast<uint8_t>(s.size() >> 8));
        r.push_back(static_cast<uint8_t>(s.size()));
        r.insert(r.end(), s.begin(), s.end());
    }
    // The PPS count takes a whole byte, unlike the SPS count.
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes& p : pps) {
        r.push_back(static_cast<uint8_t>(p.size() >> 8));
        r.push_back(static_cast<uint8_t>(p.size()));
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

Bytes Prefixed(const std::vector<Bytes>& nals, uint32_t lengthSize)
{
    Bytes f;
    for (const Bytes& n : nals) {
        for (uint32_t i = 0; i < lengthSize; ++i)
            f.push_back(static_cast<uint8_t>(n.size() >> (8 * (lengthSize - 1 - i))));
        f.insert(f.end(), n.begin(), n.end());
    }
    return f;
}

Bytes ReadAll(Converter& c, uint32_t piece)
{
    Bytes out(c.GetOutputSize() + 8);
    uint32_t pos = 0;
    for (;;) {
        uint32_t n = c.Read(out.data() + pos, piece);
        if (n == 0)
            break;
        pos += n;
    }
    out.resize(pos);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

} // namespace

TEST(AvcConverterTest, InitReadsTheWholeRecord)
{
    const Bytes sps = Seq(20, 0x67);
    const Bytes pps = Seq(4, 0x68);
    struct Case {
        const char* name;
        Bytes avcC;
        bool ok;
        uint32_t blockSize;
    };
    // Dropping the last byte leaves the PPS length reaching one byte past the record.
    Bytes lengthPastRecord = MakeAvcC({sps}, {pps});
    lengthPastRecord.pop_back();
    Bytes noPpsCount = MakeAvcC({sps}, {pps});
    // The full record is 6 + 2+20 + 1 + 2+4 = 35 bytes; 28 ends right after the SPS, before the
    // PPS count.
    noPpsCount.resize(28);
    Bytes badVersion = MakeAvcC({sps}, {pps});
    badVersion[0] = 2;
    // The block is 4+20 + 4+4 = 32 bytes, and the extra pair adds 4+3 and 4+2. Every refused
    // record leaves the size at 0, and a 3-byte prefix size is refused.
    const Case cases[] = {
        {"one SPS, one PPS", MakeAvcC({sps}, {pps}), true, 32},
        {"two of each", MakeAvcC({sps, Seq(3, 0x27)}, {pps, Seq(2, 0x28)}), true, 32 + 7 + 6},
        {"2-byte lengths", MakeAvcC({sps}, {pps}, 1), true, 32},
        {"lengthSizeMinusOne 2", MakeAvcC({sps}, {pps}, 2), false, 0},
        {"no SPS", MakeAvcC({}, {pps}), false, 0},
        {"no PPS", MakeAvcC({sps}, {}), false, 0},
        {"PPS runs past the record", lengthPastRecord, false, 0},
        {"PPS count missing", noPpsCount, false, 0},
        {"version 2", badVersion, false, 0},
        {"8 bytes", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converter conv;
        EXPECT_EQ(conv.Init(c.avcC.data(), static_cast<uint32_t>(c.avcC.size())), c.ok);
        EXPECT_EQ(conv.GetParameterSetsSize(), c.blockSize);
    }
}

TEST(AvcConverterTest, Frames)
{
    const Bytes sps = Seq(20, 0x67);
    const Bytes pps = Seq(4, 0x68);
    const Bytes block = Cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps});
    const Bytes a = Seq(10, 0x65);
    const Bytes b = Seq(5, 0x41);
    struct Case {
        const char* name;
        uint8_t lengthSizeMinusOne;
        Bytes frame;
        uint32_t flags;
        bool ok;
        Bytes expected;
    };
    // a's prefix is bytes 0-3, a is bytes 4-13 and b's prefix is bytes 14-17, so byte 17 is b's
    // length 5.
    Bytes pastEnd = Prefixed({a, b}, 4);
    pastEnd[17] = 6; // the last prefix points one byte past the end
    const Case cases[] = {
        {"two units", 3, Prefixed({a, b}, 4), 0, true, Cat({{0, 0, 0, 1}, a, {0, 0, 1}, b})},
        {"key frame", 3, Prefixed({a, b}, 4), 1, true, Cat({block, {0, 0, 0, 1}, a, {0, 0, 1}, b})},
        {"1-byte prefixes", 0, Prefixed({a, b, a}, 1), 0, true, Cat({{0, 0, 0, 1}, a, {0, 0, 1}, b, {0, 0, 1}, a})},
        {"2-byte prefixes", 1, Prefixed({b}, 2), 0, true, Cat({{0, 0, 0, 1}, b})},
        {"empty unit in the middle", 3, Prefixed({a, {}, b}, 4), 0, true, Cat({{0, 0, 0, 1}, a, {0, 0, 1}, {0, 0, 1}, b})},
        {"empty frame", 3, {}, 0, true, {}},
        {"empty key frame", 3, {}, 1, true, block},
        {"last prefix past the end", 3, pastEnd, 0, false, {}},
        {"shorter than a prefix", 3, {0, 0, 1}, 0, false, {}},
        {"prefix cut", 3, Cat({Prefixed({a}, 4), {0, 0}}), 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converter conv;
        Bytes avcC = MakeAvcC({sps}, {pps}, c.lengthSizeMinusOne);
        ASSERT_TRUE(conv.Init(avcC.data(), static_cast<uint32_t>(avcC.size())));
        // An empty frame goes in as a null pointer with length 0, and it must still succeed.
        const uint8_t* data = c.frame.empty() ? nullptr : c.frame.data();
        ASSERT_EQ(conv.SetFrame(c.flags, data, static_cast<uint32_t>(c.frame.size())), c.ok);
        // Pieces of 2 bytes make the 4-byte prefixes straddle piece boundaries.
        VectorPayload payload(c.frame, 2);
        // Acceptance must match SetFrame, and the payload frame is the one read first.
        ASSERT_EQ(conv.SetFramePayload(c.flags, &payload), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(conv.GetOutputSize(), c.expected.size());
        EXPECT_EQ(ReadAll(conv, 1), c.expected) << "payload, 1 byte at a time";
        // SetFrame re-arms the same frame so it can be read again with other piece sizes.
        ASSERT_TRUE(conv.SetFrame(c.flags, data, static_cast<uint32_t>(c.frame.size())));
        EXPECT_EQ(ReadAll(conv, 100000), c.expected);
        ASSERT_TRUE(conv.SetFrame(c.flags, data, static_cast<uint32_t>(c.frame.size())));
        EXPECT_EQ(ReadAll(conv, 1), c.expected);
        ASSERT_TRUE(conv.SetFrame(c.flags, data, static_cast<uint32_t>(c.frame.size())));
        EXPECT_EQ(ReadAll(conv, 7), c.expected);
    }
}

TEST(AvcConverterTest, RealEncoderRoundTrip)
{
    // x264 output: SPS, PPS and an IDR slice behind a 3-byte start code.
    Bytes annexB = ReadFixture("h264_small_idr.h264");
    std::vector<Bytes> nals = SplitAnnexB(annexB);
    ASSERT_EQ(nals.size(), 3u);
    Bytes avcC(256);
    int32_t n = BuildAvcC(annexB.data(), static_cast<uint32_t>(annexB.size()), avcC.data(), 256);
    ASSERT_GT(n, 0);
    avcC.resize(n);
    Bytes frame(annexB.size() + 16);
    // Only the slice is left, behind a 4-byte length; the SPS and PPS are carried in the avcC.
    n = AnnexBToAvcc(annexB.data(), static_cast<uint32_t>(annexB.size()), frame.data(),
                     static_cast<uint32_t>(frame.size()));
    ASSERT_GT(n, 0);
    frame.resize(n);
    EXPECT_EQ(frame, Prefixed({nals[2]}, 4));

    Converter conv;
    ASSERT_TRUE(conv.Init(avcC.data(), static_cast<uint32_t>(avcC.size())));
    // The flag brings the SPS and PPS back ahead of the slice. The slice is the first unit of the
    // frame, so it gets a 4-byte start code where the fixture had a 3-byte one.
    ASSERT_TRUE(conv.SetFrame(Converter::kFlagParameterSets, frame.data(), static_cast<uint32_t>(frame.size())));
    Bytes out = ReadAll(conv, 16);
    EXPECT_EQ(out, Cat({{0, 0, 0, 1}, nals[0], {0, 0, 0, 1}, nals[1], {0, 0, 0, 1}, nals[2]}));
}

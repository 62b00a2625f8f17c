/*
 * Tests the AAC converters that wrap raw AAC frames: first the bit writer they build headers with,
 * then ADTS and LOAS/LATM framing. Each converter is set up by Init from an AudioSpecificConfig,
 * given one frame by SetFrame or SetFramePayload, and drained by Read until Read returns 0. The
 * same frame is read again with several piece sizes and through both frame paths, and every read
 * must give identical bytes. LATM output is checked by a separate bit parser instead of against
 * fixed bytes.
 */
#include "Library/AAC/AACConverters/CAacAdts.h"
#include "Library/AAC/AACConverters/CAacLoasLatm.h"
#include "Library/AAC/AACConverters/CBitWriter.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include "Library/BitstreamUtils/BitstreamTestHelpers.h"

#include <gtest/gtest.h>

using namespace bstest;

namespace {

// Calls Read for at most piece bytes at a time until it returns 0, then cuts the buffer to the
// bytes produced. The buffer is GetOutputSize plus 8 bytes, prefilled with 0xEE rather than zero.
Bytes ReadAll(CBitStreamFormatConverter& c, uint32_t piece)
{
    Bytes out(c.GetOutputSize() + 8, 0xEE);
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

// Byte i is i*7+3 modulo 256, so Frame(3) is 03 0A 11 and a shifted or dropped byte changes the
// comparison.
Bytes Frame(uint32_t size)
{
    Bytes f(size);
    for (uint32_t i = 0; i < size; ++i)
        f[i] = static_cast<uint8_t>(i * 7 + 3);
    return f;
}

// AudioSpecificConfig for AAC LC, 44100 Hz, two channels, in the two-byte form with no explicit
// frequency.
const Bytes kLcStereo44100 = {0x12, 0x10};

// Reads LATM bits: a minimal parser of what the converter writes, to check
// the structure of its output independently of its own code.
struct BitCursor
{
    const Bytes& b;
    uint32_t pos = 0;
    // Returns the next n bits MSB-first from bit pos and advances pos; the caller must stay within
    // b.
    uint32_t U(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
        return v;
    }
};

} // namespace

TEST(AacConvertersTest, BitWriter)
{
    uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    CBitWriter w;
    // The second Init argument is the starting bit: six zero bits from bit 3 clear the low five
    // bits of byte 0 and the top bit of byte 1, leaving E0 7F.
    w.Init(buf, 3);
    w.WriteBits(0, 6); // bits outside the field stay
    EXPECT_EQ(buf[0], 0xE0);
    EXPECT_EQ(buf[1], 0x7F);
    // 0x2B7 (01010110111) fills bits 9 to 19, so byte 1 becomes 0x2B and byte 2 gets 0111 in its
    // upper nibble (0x7F); the position is 3+6+11 = 20.
    w.WriteBits(0x2B7, 11);
    EXPECT_EQ(w.GetBitPosition(), 20u);
    EXPECT_EQ(buf[1], 0x2B);
    EXPECT_EQ(buf[2], 0x7F);

    uint8_t out[3] = {0xA0, 0, 0};
    const uint8_t src[2] = {0x12, 0x10};
    w.Init(out, 3);
    // Copies the 13 bits 0001 0010 0001 0 from bit 3; with true the 101 already in byte 0 is kept,
    // giving A2 42.
    w.WriteBitsFromBuffer(src, 13, true);
    EXPECT_EQ(w.GetBitPosition(), 16u);
    EXPECT_EQ(out[0], 0xA2);
    EXPECT_EQ(out[1], 0x42);
    out[0] = 0xFF;
    w.Init(out, 3);
    // With false the bits ahead of the start in the first byte are not kept, so 0xFF becomes 0x02.
    w.WriteBitsFromBuffer(src, 13, false);
    EXPECT_EQ(out[0], 0x02);

    uint8_t fill[2] = {0, 0};
    w.Init(fill, 4);
    w.FillBits(8, 0xA5); // the pattern keeps to the byte grid
    // From bit 4, byte 0 gets the low nibble of 0xA5 and byte 1 its high nibble, because each bit
    // takes the pattern bit for its own position in the byte.
    EXPECT_EQ(fill[0], 0x05);
    EXPECT_EQ(fill[1], 0xA0);
}

TEST(AacConvertersTest, AdtsInitRefusals)
{
    struct Case {
        const char* name;
        Bytes config;
        bool ok;
    };
    // The explicit rate 22050 is accepted but 22000 is refused, as are channel configuration 8,
    // object types 0 and 5, and configs that are cut short.
    const Case cases[] = {
        {"LC 44100 stereo", kLcStereo44100, true},
        {"explicit 22050", {0x17, 0x80, 0x2B, 0x11, 0x10}, true},
        {"explicit 22000", {0x17, 0x80, 0x2A, 0xF8, 0x10}, false},
        {"explicit, too short", {0x17, 0x80, 0x2B, 0x11}, false},
        {"channel configuration 8", {0x12, 0x40}, false},
        {"object type 5", {0x2A, 0x10}, false},
        {"object type 0", {0x02, 0x10}, false},
        {"one byte", {0x12}, false},
    };
    for (const Case& c : cases) {
        CAacAdts adts;
        EXPECT_EQ(adts.Init(c.config.data(), static_cast<uint32_t>(c.config.size())), c.ok) << c.name;
    }
}

TEST(AacConvertersTest, AdtsFraming)
{
    CAacAdts adts;
    ASSERT_TRUE(adts.Init(kLcStereo44100.data(), 2));
    Bytes frame = Frame(100);
    ASSERT_TRUE(adts.SetFrame(0, frame.data(), 100));
    // 107 is the 7-byte header plus the 100 payload bytes.
    EXPECT_EQ(adts.GetOutputSize(), 107u);
    Bytes whole = ReadAll(adts, 1000);
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 7), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
    EXPECT_EQ(Bytes(whole.begin() + 7, whole.end()), frame);
    // Each SetFrame re-arms the frame for reading, so the same bytes must come out one byte at a
    // time.
    ASSERT_TRUE(adts.SetFrame(0, frame.data(), 100));
    EXPECT_EQ(ReadAll(adts, 1), whole);
    VectorPayload payload(frame);
    // The payload hands out pieces of at most 3 bytes while Read asks for 5.
    ASSERT_TRUE(adts.SetFramePayload(0, &payload));
    EXPECT_EQ(ReadAll(adts, 5), whole);

    // Explicit 22050 Hz maps to index 7; the header parses back.
    const Bytes explicitRate = {0x17, 0x80, 0x2B, 0x11, 0x10};
    ASSERT_TRUE(adts.Init(explicitRate.data(), 5));
    Bytes big = Frame(CAacAdts::kMaxFrameSize + 1);
    ASSERT_TRUE(adts.SetFrame(0, big.data(), CAacAdts::kMaxFrameSize));
    Bytes out = ReadAll(adts, 4096);
    SAdtsHeader h;
    ASSERT_NE(ParseAdtsHeader(out.data(), static_cast<uint32_t>(out.size()), &h), nullptr);
    EXPECT_EQ(h.samplingFrequencyIndex, 7u);
    EXPECT_EQ(h.channelConfiguration, 2u);
    // The 13-bit frame length counts the 7-byte header, so kMaxFrameSize plus 7 reaches 8191, the
    // largest value, and one more payload byte is refused.
    EXPECT_EQ(h.frameLength, 8191u);
    EXPECT_FALSE(adts.SetFrame(0, big.data(), CAacAdts::kMaxFrameSize + 1));
}

TEST(AacConvertersTest, LatmInitRefusals)
{
    struct Case {
        const char* name;
        Bytes config;
        bool ok;
    };
    // LATM takes Main as well as LC, refuses channel configuration 0 and a set extension flag, and
    // needs five bytes when a core coder delay is present.
    const Case cases[] = {
        {"LC 44100 stereo", kLcStereo44100, true},
        {"Main", {0x0A, 0x10}, true},
        {"explicit frequency", {0x17, 0x80, 0x2B, 0x11, 0x10}, true},
        {"explicit frequency, too short", {0x17, 0x80, 0x2B, 0x11}, false},
        {"first byte 7", {0x07, 0x90}, false},
        {"first byte 24", {0x18, 0x10}, false},
        {"channel configuration 0", {0x12, 0x00}, false},
        {"extension flag", {0x12, 0x11}, false},
        {"core coder delay missing", {0x12, 0x12, 0, 0}, false},
        {"core coder delay", {0x12, 0x12, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        CAacLoasLatm latm;
        EXPECT_EQ(latm.Init(c.config.data(), static_cast<uint32_t>(c.config.size())), c.ok) << c.name;
    }
}

TEST(AacConvertersTest, LatmFraming)
{
    struct Case {
        const char* name;
        Bytes config;
        // The number of config bits copied into the StreamMuxConfig: 16 in the short form, 16+24 =
        // 40 with an explicit frequency, and 16+14 = 30 with a core coder delay.
        uint32_t configBits;
        uint32_t frameSize;
    };
    const Case cases[] = {
        {"300 bytes", kLcStereo44100, 16, 300},
        {"empty frame", kLcStereo44100, 16, 0},
        {"one byte", kLcStereo44100, 16, 1},
        {"254 bytes", kLcStereo44100, 16, 254},
        {"255 bytes", kLcStereo44100, 16, 255},
        {"explicit frequency", {0x17, 0x80, 0x2B, 0x11, 0x10}, 40, 700},
        {"core coder delay", {0x12, 0x12, 0xAB, 0xCD, 0xEF}, 30, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAacLoasLatm latm;
        ASSERT_TRUE(latm.Init(c.config.data(), static_cast<uint32_t>(c.config.size())));
        Bytes frame = Frame(c.frameSize);
        ASSERT_TRUE(latm.SetFrame(0, frame.data(), c.frameSize));
        Bytes out = ReadAll(latm, 100000);
        ASSERT_EQ(out.size(), latm.GetOutputSize());

        BitCursor r{out};
        EXPECT_EQ(r.U(11), 0x2B7u);
        // The length counts the bytes after the 3-byte sync and length fields.
        EXPECT_EQ(r.U(13), out.size() - 3);
        EXPECT_EQ(r.U(3), 1u);  // useSameStreamMux 0, audioMuxVersion 0, allStreamsSameTimeFraming 1
        EXPECT_EQ(r.U(13), 0u); // numSubFrames, numProgram, numLayer
        // The config is rebuilt bit by bit because it need not end on a byte boundary (30 bits in
        // the core coder case).
        Bytes asc(c.config.size(), 0);
        for (uint32_t i = 0; i < c.configBits; ++i)
            asc[i / 8] |= static_cast<uint8_t>(r.U(1) << (7 - i % 8));
        BitCursor original{c.config};
        BitCursor copied{asc};
        // U returns at most 32 bits, so only the first 32 config bits are compared.
        EXPECT_EQ(copied.U(c.configBits > 32 ? 32 : c.configBits), original.U(c.configBits > 32 ? 32 : c.configBits));
        EXPECT_EQ(r.U(3), 0u);    // frameLengthType
        EXPECT_EQ(r.U(8), 0xFFu); // latmBufferFullness
        EXPECT_EQ(r.U(2), 0u);    // no other data, no CRC
        // PayloadLengthInfo is read as bytes of 255 that continue until a smaller byte ends it:
        // 254 is FE, 255 is FF 00, and 0 is a single 00.
        uint32_t length = 0;
        uint32_t b;
        do {
            b = r.U(8);
            length += b;
        } while (b == 255);
        EXPECT_EQ(length, c.frameSize);
        Bytes payload;
        for (uint32_t i = 0; i < c.frameSize; ++i)
            payload.push_back(static_cast<uint8_t>(r.U(8)));
        EXPECT_EQ(payload, frame);
        // Output ends with the byte that holds the last payload bit.
        EXPECT_EQ((r.pos + 7) / 8, out.size());
        EXPECT_EQ(r.pos % 8 ? r.U(8 - r.pos % 8) : 0u, 0u); // zero padding

        ASSERT_TRUE(latm.SetFrame(0, frame.data(), c.frameSize));
        EXPECT_EQ(ReadAll(latm, 1), out);
        VectorPayload source(frame);
        ASSERT_TRUE(latm.SetFramePayload(0, &source));
        EXPECT_EQ(ReadAll(latm, 7), out);
    }
}

TEST(AacConvertersTest, LatmPayloadLengthOf300Bytes)
{
    CAacLoasLatm latm;
    ASSERT_TRUE(latm.Init(kLcStereo44100.data(), 2));
    Bytes frame = Frame(300);
    ASSERT_TRUE(latm.SetFrame(0, frame.data(), 300));
    Bytes out = ReadAll(latm, 1000);
    // 69 header bits, then PayloadLengthInfo FF 2D.
    BitCursor r{out};
    // 69 = 11 sync + 13 length + 3 + 13 mux bits + 16 config bits + 3 + 8 + 2.
    r.pos = 69;
    // 300 = 255 + 45, hence FF then 2D.
    EXPECT_EQ(r.U(8), 0xFFu);
    EXPECT_EQ(r.U(8), 0x2Du);
    // 69 + 16 + 2400 = 2485 bits, which rounds up to 311 bytes.
    EXPECT_EQ(out.size(), (69u + 16 + 2400 + 7) / 8);

    // A second, smaller frame leaves nothing of the first in the header.
    Bytes small = Frame(2);
    // 69 + 8 + 16 = 93 bits; the 3 padding bits held payload bits of the 300-byte frame and must
    // now read as zero.
    ASSERT_TRUE(latm.SetFrame(0, small.data(), 2));
    Bytes out2 = ReadAll(latm, 1000);
    BitCursor r2{out2};
    r2.pos = 69;
    EXPECT_EQ(r2.U(8), 2u);
    EXPECT_EQ(r2.U(8), small[0]);
    EXPECT_EQ(r2.U(8), small[1]);
    EXPECT_EQ(r2.U(3), 0u);

    Bytes big = Frame(CAacLoasLatm::kMaxFrameSize + 1);
    EXPECT_FALSE(latm.SetFrame(0, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_FALSE(latm.SetFrame(0, big.data(), CAacLoasLatm::kMaxFrameSize)); // length field overflows
    // 8000 = 31*255 + 95 needs 32 length bytes, and 69 + 256 + 64000 bits make 8041 bytes, so the
    // length field holds 8038, which fits in 13 bits.
    EXPECT_TRUE(latm.SetFrame(0, big.data(), 8000));
}

/*
 * Tests NalBitReader and the NAL helpers next to it. A reader is set to H.264 or H.265 with Init,
 * and Open parses the NAL header and leaves the position just after it. FindPayloadEnd fixes the
 * stop-bit position that bounds later reads. ReadBits, ReadUe, ReadSe and SkipBits read the
 * unescaped payload, and a failure sets a sticky error flag. The header, length-prefix and
 * start-code functions are checked on fixed bytes.
 */
#include "Library/HEVC/Util/NalBitReader.h"

#include "Library/BitstreamUtils/BitstreamTestHelpers.h"

#include <gtest/gtest.h>

using namespace bstest;

namespace {

// An H.264 NAL unit (header 0x65) whose payload is the given bytes.
Bytes AvcNal(const Bytes& payload)
{
    Bytes nal = {0x65};
    nal.insert(nal.end(), payload.begin(), payload.end());
    return nal;
}

} // namespace

TEST(NalBitReaderTest, ExpGolombCodes)
{
    struct Case {
        const char* bits;
        bool isSigned;
        int64_t value;
    };
    // codeNum is 2^zeros - 1 plus the bits after the 1, so 00111 gives 3 + 3 = 6. Thirty-one zeros
    // then 31 ones give 2 x (2^31 - 1) = 0xFFFFFFFE. Signed codes map 1, 2, 3, 4 to 1, -1, 2, -2.
    const Case cases[] = {
        {"1", false, 0},     {"010", false, 1},  {"00111", false, 6},
        {"010", true, 1},    {"011", true, -1},  {"00100", true, 2},
        {"00101", true, -2}, {"0000000000000000000000000000000 1 1111111111111111111111111111111", false, 0xFFFFFFFEll},
    };
    for (const Case& c : cases) {
        Bytes payload = FromBits(std::string(c.bits) + " 1"); // and a stop bit
        Bytes nal = AvcNal(payload);
        NalBitReader r;
        r.Init(NalBitReader::kAvc);
        ASSERT_TRUE(r.Open(nal.data(), static_cast<uint32_t>(nal.size())));
        int64_t v = c.isSigned ? r.ReadSe() : static_cast<int64_t>(r.ReadUe());
        EXPECT_EQ(v, c.value) << c.bits;
        EXPECT_FALSE(r.error) << c.bits;
    }
    // 32 leading zeros do not fit: error, and every read after it answers 0.
    Bytes nal = AvcNal({0, 0, 0, 0, 0xFF, 0xFF});
    NalBitReader r;
    r.Init(NalBitReader::kAvc);
    ASSERT_TRUE(r.Open(nal.data(), static_cast<uint32_t>(nal.size())));
    EXPECT_EQ(r.ReadUe(), 0u);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.ReadBits(8), 0u);
}

TEST(NalBitReaderTest, EmulationPreventionBytesAreSkipped)
{
    // 00 00 03 01 reads as 00 00 01, also across a second escape.
    Bytes nal = AvcNal({0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80});
    NalBitReader r;
    r.Init(NalBitReader::kAvc);
    ASSERT_TRUE(r.Open(nal.data(), static_cast<uint32_t>(nal.size())));
    // With the escapes dropped, the payload is 00 00 01 00 00 00, and the stop bit sits in the
    // final 0x80, so exactly 48 bits can be read.
    ASSERT_TRUE(r.FindPayloadEnd(false));
    EXPECT_EQ(r.ReadBits(24), 0x000001u);
    EXPECT_EQ(r.ReadBits(24), 0x000000u);
    EXPECT_TRUE(r.IsAtEnd());
    EXPECT_FALSE(r.error);
    r.ReadBit(); // the stop bit is not payload
    EXPECT_TRUE(r.error);

    // Going back over an escape and reading again gives the same bits.
    r.Init(NalBitReader::kAvc);
    ASSERT_TRUE(r.Open(nal.data(), static_cast<uint32_t>(nal.size())));
    // Without FindPayloadEnd, the first four unescaped bytes read as 0x00000100; going back 20
    // bits rereads their low 20 bits, 0x100.
    EXPECT_EQ(r.ReadBits(32), 0x00000100u);
    EXPECT_TRUE(r.SkipBits(-20));
    EXPECT_EQ(r.ReadBits(20), 0x100u);
    EXPECT_FALSE(r.SkipBits(-100));
}

TEST(NalBitReaderTest, PayloadEnd)
{
    struct Case {
        Bytes data;
        bool trailingEscapes;
        bool ok;
        uint32_t endBits;
    };
    // payloadEndBits counts from the start of the NAL, header included. When trailing escapes are
    // not passed over, the final 0x03 holds the stop bit at bit 47.
    const Case cases[] = {
        {{0x65, 0xAA, 0x80}, false, true, 16},             // stop bit is the first bit of the last byte
        {{0x65, 0xAA, 0x01}, false, true, 23},             // ... or its last bit
        {{0x65, 0xAA, 0x00}, false, false, 0},             // last byte 0
        {{0x65, 0xAA, 0x80, 0, 0, 3}, true, true, 16},     // cabac_zero_words passed over
        {{0x65, 0xAA, 0x80, 0, 0, 3, 0, 0, 3}, true, true, 16},
        {{0x65, 0xAA, 0x80, 0, 0, 3}, false, true, 47},
    };
    for (const Case& c : cases) {
        NalBitReader r;
        r.Init(NalBitReader::kAvc);
        ASSERT_TRUE(r.Open(c.data.data(), static_cast<uint32_t>(c.data.size())));
        EXPECT_EQ(r.FindPayloadEnd(c.trailingEscapes), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.payloadEndBits, c.endBits);
        }
    }
}

TEST(NalBitReaderTest, Headers)
{
    NalBitReader r;
    r.Init(NalBitReader::kHevc);
    const uint8_t idr[] = {0x26, 0x01, 0xAF};
    ASSERT_TRUE(r.Open(idr, 3));
    EXPECT_EQ(r.nal_unit_type, 19);
    EXPECT_EQ(r.nuh_layer_id, 0);
    EXPECT_EQ(r.nuh_temporal_id_plus1, 1);
    EXPECT_EQ(r.GetBitPosition(), 16u);
    EXPECT_FALSE(r.Open(idr, 2)); // nothing behind the header
    const uint8_t forbidden[] = {0xA6, 0x01, 0xAF};
    EXPECT_FALSE(r.Open(forbidden, 3));

    uint8_t type = 9, layer = 9, tid = 9;
    const uint8_t layered[] = {0x43, 0x2B};
    // The type is bits 1 to 6 of the first byte (33), the layer joins that byte's last bit to the
    // top five bits of the second (32 + 5 = 37), and the low three bits give 3.
    EXPECT_TRUE(ParseHevcNalHeader(layered, 2, &type, &layer, &tid));
    EXPECT_EQ(type, 33);
    EXPECT_EQ(layer, 37);
    EXPECT_EQ(tid, 3);
    EXPECT_FALSE(ParseHevcNalHeader(layered, 1, &type, &layer, &tid));
    // A failed parse sets the type output to 0.
    EXPECT_EQ(type, 0);

    uint8_t nri = 9;
    // 0x67 gives type 7 from the low five bits and nri 3 from the two bits above; 0xE7 has the
    // forbidden bit set.
    EXPECT_TRUE(ParseAvcNalHeader(0x67, &type, &nri));
    EXPECT_EQ(type, 7);
    EXPECT_EQ(nri, 3);
    EXPECT_FALSE(ParseAvcNalHeader(0xE7, &type, &nri));
}

TEST(NalBitReaderTest, NalLengthsAndStartCodes)
{
    const uint8_t lengths[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(ReadNalLength(lengths, 1), 0x01u);
    EXPECT_EQ(ReadNalLength(lengths, 2), 0x0102u);
    EXPECT_EQ(ReadNalLength(lengths, 4), 0x01020304u);
    VectorPayload payload(Bytes(lengths, lengths + 4));
    // The offset form reads in place without moving the payload's position, so the following reads
    // still start at byte 0 and advance.
    EXPECT_EQ(ReadNalLength(&payload, 1, 2), 0x0203u);
    EXPECT_EQ(ReadNalLength(&payload, 2), 0x0102u);
    EXPECT_EQ(ReadNalLength(&payload, 2), 0x0304u);

    const uint8_t au[] = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42};
    const uint8_t* code = nullptr;
    // Returns the byte after a three- or four-byte start code and reports where the code began;
    // with none left, both results are the end.
    const uint8_t* nal = FindStartCode(au, au + sizeof(au), &code);
    EXPECT_EQ(nal, au + 4);
    EXPECT_EQ(code, au);
    nal = FindStartCode(nal, au + sizeof(au), &code);
    EXPECT_EQ(nal, au + 9);
    EXPECT_EQ(code, au + 6);
    EXPECT_EQ(FindStartCode(nal, au + sizeof(au), &code), au + sizeof(au));
    EXPECT_EQ(code, au + sizeof(au));
}

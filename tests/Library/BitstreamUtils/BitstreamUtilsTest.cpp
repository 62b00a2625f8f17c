/*
 * Exercises the Annex B and ADTS bitstream helpers on hand-built bytes and on recorded encoder
 * fixtures, checking returned offsets, lengths and exact output bytes. The four start-code
 * scanners share one case table. The converters (Annex B to length-prefixed, avcC building,
 * timestamp SEI, ADTS payload and config) are checked for exact output, for -1 when the room is
 * one byte short, and for in-place use. The bit readers get worked Exp-Golomb and bit-copy values.
 * The SPS parsers get encoder output and also SPS units built field by field with RbspBuilder, so
 * crop units and frame rates can be varied one at a time.
 */
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include "Library/HEVC/Util/HevcParameterSets.h"
#include "Library/BitstreamUtils/BitstreamTestHelpers.h"

#include <gtest/gtest.h>

using namespace bstest;

namespace {

// Start codes sit at 0 (AUD), 6 (SPS), 15 (PPS, the only 3-byte one) and 21 (IDR), 29 bytes in
// all, so each scanner has to handle both start-code sizes in one buffer.
const Bytes kAudSpsPpsIdr = {0, 0, 0, 1, 0x09, 0xF0,                         // AUD
                             0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xAA,       // SPS
                             0, 0, 1, 0x68, 0xCE, 0x3C,                      // PPS
                             0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};            // IDR slice

} // namespace

TEST(BitstreamUtilsTest, StartCodeScans)
{
    // Each expected field is the result of one scanner on data, with -1 meaning nothing was found.
    struct Case {
        const char* name;
        Bytes data;
        int32_t slice;      // FindStartCode
        int32_t first;      // FirstStartCodeOffset
        int32_t picture;    // H264FirstPictureNalOffset
        int32_t paramSets;  // H264ParamSetsLength
    };
    // In "sei after pps" the units start at 0, 5, 10 and 15: the SEI at 10 begins the picture and
    // ends the parameter sets at 10. In "sei before pps" the SEI at 5 still begins the picture,
    // but the sets run on to the IDR at 15. With SPS and PPS alone and nothing after them, the set
    // length is -1.
    const Case cases[] = {
        {"aud then idr", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88}, 6, 0, 0, -1},
        {"sps and pps only", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, -1, 0, -1, -1},
        {"empty", {}, -1, -1, -1, -1},
        {"no start code", {1, 2, 3, 4, 5}, -1, -1, -1, -1},
        {"aud sps pps idr", kAudSpsPpsIdr, 21, 0, 0, 21},
        {"leading garbage, 3-byte code, non-idr slice", {7, 7, 0, 0, 1, 0x41, 0x9A}, 2, 2, 2, -1},
        {"sps, sei after pps ends the sets", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 1}, 15, 0, 10, 10},
        {"sei before pps belongs to the sets", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 1}, 15, 0, 5, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty case passes a null pointer with length zero, and every scanner must return -1
        // for it.
        const uint8_t* d = c.data.empty() ? nullptr : c.data.data();
        uint32_t n = static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(FindStartCode(d, n), c.slice);
        EXPECT_EQ(FirstStartCodeOffset(d, n), c.first);
        EXPECT_EQ(H264FirstPictureNalOffset(d, n), c.picture);
        EXPECT_EQ(H264ParamSetsLength(d, n), c.paramSets);
    }
}

TEST(BitstreamUtilsTest, NextStartCodeAndNalLength)
{
    // Walks the four units one at a time: NextStartCode returns the header byte after a start code
    // and stores where that code began in prev, and NalLength counts bytes up to the next start
    // code or the end.
    const Bytes& d = kAudSpsPpsIdr;
    const uint8_t* end = d.data() + d.size();
    const uint8_t* prev = nullptr;
    const uint8_t* nal = NextStartCode(d.data(), end, &prev);
    // The AUD header is at 4, behind the 4-byte code at 0; its length 2 covers 0x09 0xF0 up to the
    // SPS start code.
    EXPECT_EQ(nal - d.data(), 4);
    EXPECT_EQ(prev, d.data());
    EXPECT_EQ(NalLength(nal, end), 2u);
    // Handing the current header pointer back in continues the search past it, so the calls yield
    // the SPS (5 bytes from 10), the PPS (3 bytes from 18) and the IDR (4 bytes from 25 to the
    // end).
    nal = NextStartCode(nal, end, &prev);
    EXPECT_EQ(prev - d.data(), 6); // the leading 00 belongs to the start code
    EXPECT_EQ(NalLength(nal, end), 5u);
    nal = NextStartCode(nal, end, &prev);
    EXPECT_EQ(prev - d.data(), 15); // 3-byte start code
    EXPECT_EQ(NalLength(nal, end), 3u);
    nal = NextStartCode(nal, end, &prev);
    EXPECT_EQ(NalLength(nal, end), 4u);
    // Past the last unit both the result and prev are end, which is how a caller sees that the
    // walk is over.
    EXPECT_EQ(NextStartCode(nal, end, &prev), end);
    EXPECT_EQ(prev, end);
}

TEST(BitstreamUtilsTest, AnnexBToAvccCopyKeepsPictureUnitsOnly)
{
    Bytes data = kAudSpsPpsIdr;
    uint8_t out[64];
    // Only the AUD and the IDR are written, each behind a 4-byte big-endian length: 4 + 2 + 4 + 4
    // = 14 bytes; SPS and PPS produce nothing.
    ASSERT_EQ(AnnexBToAvcc(data.data(), static_cast<uint32_t>(data.size()), out, sizeof(out)), 14);
    EXPECT_EQ(Bytes(out, out + 14), (Bytes{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00}));
    // With 13 bytes of room the whole call reports -1.
    EXPECT_EQ(AnnexBToAvcc(data.data(), static_cast<uint32_t>(data.size()), out, 13), -1);
}

TEST(BitstreamUtilsTest, AnnexBToAvccInPlace)
{
    Bytes four = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    // With only 4-byte start codes, each code becomes the unit's length in the same four bytes, so
    // the 13-byte size is kept and input and output can share one buffer.
    ASSERT_EQ(AnnexBToAvcc(four.data(), 13, four.data(), 13), 13);
    EXPECT_EQ(four, (Bytes{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x65, 0x88, 0x84}));
    Bytes three = kAudSpsPpsIdr;
    // Input holding a 3-byte start code is refused in place with -1.
    EXPECT_EQ(AnnexBToAvcc(three.data(), static_cast<uint32_t>(three.size()), three.data(), 64), -1);
}

TEST(BitstreamUtilsTest, H265AnnexBToLengthPrefixedDropsParameterSets)
{
    // One stray byte, then three units (one behind a 4-byte code, two behind 3-byte codes) and a
    // final 3-byte unit behind a 4-byte code.
    Bytes data = {9, 0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x44, 0x01, 0xC0,
                  0, 0, 0, 1, 0x26, 0x01, 0xAF};
    uint8_t out[32];
    // Only the final unit survives, as length 3 plus its three bytes; the stray byte and the three
    // units before it yield no output.
    ASSERT_EQ(H265AnnexBToLengthPrefixed(data.data(), static_cast<uint32_t>(data.size()), out, sizeof(out)), 7);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF}));
    // Six bytes of room cannot hold the 7-byte result.
    EXPECT_EQ(H265AnnexBToLengthPrefixed(data.data(), static_cast<uint32_t>(data.size()), out, 6), -1);
    // Empty input is not an error: nothing is written and 0 is returned.
    EXPECT_EQ(H265AnnexBToLengthPrefixed(data.data(), 0, out, sizeof(out)), 0);
}

TEST(BitstreamUtilsTest, BuildAvcCAndCollect)
{
    // A 5-byte SPS at 4 and a 4-byte PPS at 13, both behind 4-byte codes, then a slice behind a
    // 3-byte code at 17.
    Bytes data = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
                  0, 0, 1, 0x65, 0x88};
    uint8_t out[64];
    int32_t n = BuildAvcC(data.data(), static_cast<uint32_t>(data.size()), out, sizeof(out));
    // Six fixed bytes, a 2-byte length and the 5-byte SPS, a PPS count byte, a 2-byte length and
    // the 4-byte PPS make 20. Header bytes two to four repeat the three SPS bytes after its NAL
    // header byte.
    ASSERT_EQ(n, 6 + 2 + 5 + 1 + 2 + 4);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                                          1, 0, 4, 0x68, 0xEE, 0x3C, 0x80}));
    // Five bytes cannot hold even the six fixed bytes.
    EXPECT_EQ(BuildAvcC(data.data(), static_cast<uint32_t>(data.size()), out, 5), -1);
    EXPECT_EQ(BuildAvcC(data.data(), static_cast<uint32_t>(data.size()), out, 19), -1); // PPS does not fit
    // Exactly 20 bytes of room is enough.
    EXPECT_EQ(BuildAvcC(data.data(), static_cast<uint32_t>(data.size()), out, 20), 20);
    EXPECT_EQ(BuildAvcC(data.data(), 13, out, sizeof(out)), -1); // no PPS
    EXPECT_EQ(BuildAvcC(data.data() + 9, 13, out, sizeof(out)), -1); // no SPS

    uint8_t* p = out;
    // Type 8 picks the one PPS and writes it behind a 2-byte length, so p moves 2 + 4 = 6 bytes
    // and one unit is counted.
    EXPECT_EQ(CollectNalUnits(8, data.data(), data.data() + data.size(), &p, out + sizeof(out)), 1);
    EXPECT_EQ(p - out, 6);
}

TEST(BitstreamUtilsTest, EmulationPrevention)
{
    struct Case {
        Bytes in;
        Bytes out;
    };
    // An 03 is dropped only after two zero bytes, and the zero count starts over after each
    // removal. In 00 00 03 00 00 03 00 both 03 go, in 00 00 03 03 only the first goes, and 00 03
    // 00 03 stays whole.
    const Case cases[] = {
        {{0x11, 0, 0, 3, 1, 0x22}, {0x11, 0, 0, 1, 0x22}},
        {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
        {{0, 0, 3, 3}, {0, 0, 3}},
        {{0, 3, 0, 3}, {0, 3, 0, 3}},
    };
    for (const Case& c : cases) {
        Bytes b = c.in;
        // The bytes are compacted in place and the new length is returned, which trims the vector.
        b.resize(RemoveEmulationPrevention(b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(b, c.out);
    }
}

TEST(BitstreamUtilsTest, TimestampSei)
{
    // A null output with zero room asks only for the size, 54; 53 bytes of room is refused.
    EXPECT_EQ(MakeTimestampSei(0, nullptr, 0), 54);
    uint8_t out[54];
    EXPECT_EQ(MakeTimestampSei(0, out, 53), -1);

    int32_t n = MakeTimestampSei(0, out, sizeof(out));
    // The zero timestamp brings escape bytes into the unit, so it is longer than the 32 bytes of
    // an unescaped one and no longer than the 54 reported.
    EXPECT_GT(n, 32);
    EXPECT_LE(n, 54);
    // A 4-byte start code, NAL header 0x06, payload type 5 and payload size 0x18 = 24; the unit
    // closes with the 0x80 stop byte.
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0, 0, 0, 1, 0x06, 0x05, 0x18}));
    EXPECT_EQ(out[n - 1], 0x80);
    Bytes body(out + 4, out + n);
    body.resize(RemoveEmulationPrevention(body.data(), static_cast<uint32_t>(body.size())));
    // Unescaped, the unit is 3 bytes of header, type and size, 24 payload bytes and the stop byte:
    // 28. The timestamp is the last 8 payload bytes, body indexes 19 to 26.
    ASSERT_EQ(body.size(), 28u);
    EXPECT_EQ(Bytes(body.begin() + 19, body.begin() + 27), Bytes(8, 0));
    for (int i = 4; i + 2 < n; ++i) // no 00 00 0x (x below 3) inside the unit
        EXPECT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] < 3) << i;

    n = MakeTimestampSei(0x0102030405060708ull, out, sizeof(out));
    // A timestamp with no zero bytes needs no escapes, so the unit is 4 + 28 = 32 bytes and the
    // value sits big-endian from 4 + 19 = 23.
    ASSERT_EQ(n, 32);
    EXPECT_EQ(Bytes(out + 23, out + 31), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BitstreamUtilsTest, ExpGolombAndBitCopy)
{
    struct Case {
        const char* bits;
        uint32_t value;
        uint32_t endPosition;
    };
    // A code of n zeros, a 1 and n more bits reads as 2^n - 1 plus those bits. 00111 is 3 + 3 = 6,
    // ending at bit 5. The longest accepted code, 31 zeros, gives 2^31 - 1 + 2^31 - 1 = 0xFFFFFFFE
    // and ends at bit 63.
    const Case cases[] = {
        {"1", 0, 1},
        {"010", 1, 3},
        {"011", 2, 3},
        {"00111", 6, 5},
        {"0000000000000000000000000000000 1 1111111111111111111111111111111", 0xFFFFFFFEu, 63},
    };
    for (const Case& c : cases) {
        Bytes b = FromBits(c.bits);
        uint32_t pos = 0;
        // The bit limit is the whole buffer, so only the code itself bounds the read.
        EXPECT_EQ(ReadExpGolomb(b.data(), &pos, static_cast<uint32_t>(b.size() * 8)), c.value) << c.bits;
        EXPECT_EQ(pos, c.endPosition) << c.bits;
    }
    Bytes zeros(8, 0); // 32 leading zeros: refused
    uint32_t pos = 0;
    // Failure returns 0xFFFFFFFF, which no accepted code can produce because the largest is
    // 0xFFFFFFFE.
    EXPECT_EQ(ReadExpGolomb(zeros.data(), &pos, 64), 0xFFFFFFFFu);
    Bytes cut = FromBits("0001"); // runs past the end
    pos = 0;
    // Three zeros need three more bits after the 1, but the limit stops at bit 4.
    EXPECT_EQ(ReadExpGolomb(cut.data(), &pos, 4), 0xFFFFFFFFu);

    // 0xB5 0xC3 is 10110101 11000011, so bits 3 to 9 read 1010111.
    Bytes src = {0xB5, 0xC3};
    uint8_t dst[2] = {0xFF, 0x00};
    uint32_t r = 3, w = 6;
    // The copied bits come back as a value, and both positions advance by the count.
    EXPECT_EQ(BitCopy(src.data(), &r, dst, &w, 7), 0x57u); // bits 1010111
    EXPECT_EQ(r, 10u);
    EXPECT_EQ(w, 13u);
    // Only destination bits 6 to 12 change. 11111111 becomes 11111110, because the copied 0 clears
    // bit 7. 00000000 becomes 10111000.
    EXPECT_EQ(dst[0], 0xFE);
    EXPECT_EQ(dst[1], 0xB8);
}

TEST(BitstreamUtilsTest, ParseAdtsHeader)
{
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        // The numeric fields are checked only when ok is true; payloadOffset is where the returned
        // pointer must point.
        uint32_t objectType, index, channels, sampleRate, frameLength, payloadOffset;
    };
    // FF F1 50 80 0D 7F FC: LC, 44100 Hz, 2 channels, 107 bytes.
    const Case cases[] = {
        {"lc stereo", {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC, 0}, true, 2, 4, 2, 44100, 107, 7},
        {"with crc", {0xFF, 0xF0, 0x50, 0x80, 0x0D, 0x7F, 0xFC, 0, 0, 0}, true, 2, 4, 2, 44100, 107, 9},
        {"crc header cut", {0xFF, 0xF0, 0x50, 0x80, 0x0D, 0x7F, 0xFC, 0}, false, 0, 0, 0, 0, 0, 0},
        {"index 12", {0xFF, 0xF1, 0x70, 0x80, 0x0D, 0x7F, 0xFC}, true, 2, 12, 2, 0, 107, 7},
        {"index 15", {0xFF, 0xF1, 0x7C, 0x80, 0x0D, 0x7F, 0xFC}, false, 0, 0, 0, 0, 0, 0},
        {"six bytes", {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F}, false, 0, 0, 0, 0, 0, 0},
        {"no sync", {0xFF, 0xE1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}, false, 0, 0, 0, 0, 0, 0},
        {"frame length 6", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC}, false, 0, 0, 0, 0, 0, 0},
    };
    // With 0xF0 two CRC bytes follow the header, moving the payload to 9, so an 8-byte buffer is
    // then too short. Index 12 parses with sample rate 0 while index 15 is refused, as are buffers
    // under 7 bytes, a broken sync and a frame length below the 7-byte header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SAdtsHeader h;
        const uint8_t* p = ParseAdtsHeader(c.data.data(), static_cast<uint32_t>(c.data.size()), &h);
        // A refused header returns null, and h is not looked at.
        ASSERT_EQ(p != nullptr, c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(p - c.data.data(), static_cast<int>(c.payloadOffset));
        EXPECT_EQ(h.objectType, c.objectType);
        EXPECT_EQ(h.samplingFrequencyIndex, c.index);
        EXPECT_EQ(h.channelConfiguration, c.channels);
        EXPECT_EQ(h.sampleRate, c.sampleRate);
        EXPECT_EQ(h.frameLength, c.frameLength);
        // Every case has one raw data block, which gives 1024 samples per frame.
        EXPECT_EQ(h.rawDataBlocks, 1u);
        EXPECT_EQ(h.samplesPerFrame, 1024u);
    }
    // The largest frame at 96 kHz does not overflow the bit rate.
    Bytes big = {0xFF, 0xF1, 0x40, 0x83, 0xFF, 0xFF, 0xFC};
    SAdtsHeader h;
    ASSERT_NE(ParseAdtsHeader(big.data(), 7, &h), nullptr);
    // 8191 is the largest 13-bit frame length. 8191 x 96000 x 8 = 6290688000 exceeds 32 bits, and
    // dividing by 1024 samples gives 6143250.
    EXPECT_EQ(h.bitRate, static_cast<uint32_t>(8191ull * 96000 * 8 / 1024));
}

TEST(BitstreamUtilsTest, AdtsOfRealEncoder)
{
    Bytes data = ReadFixture("aac_lc_44100_stereo.adts");
    ASSERT_GT(data.size(), 100u);
    uint32_t pos = 0;
    int frames = 0;
    // Frames are walked by each header's frameLength, which must land exactly on the file end.
    while (pos < data.size()) {
        SAdtsHeader h;
        const uint8_t* payload = ParseAdtsHeader(data.data() + pos, static_cast<uint32_t>(data.size() - pos), &h);
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(h.objectType, 2u);
        EXPECT_EQ(h.sampleRate, 44100u);
        EXPECT_EQ(h.channelConfiguration, 2u);
        uint8_t asc[2];
        EXPECT_EQ(AdtsToAudioSpecificConfig(data.data() + pos, h.frameLength, asc, 2), 2);
        // AAC LC with index 4 and 2 channels packs as 00010 0100 0010 000, that is 0x12 0x10.
        EXPECT_EQ(asc[0], 0x12);
        EXPECT_EQ(asc[1], 0x10);
        // A null output with zero room returns the payload size: the frame less its 7-byte header.
        EXPECT_EQ(AdtsPayload(data.data() + pos, h.frameLength, nullptr, 0), static_cast<int32_t>(h.frameLength - 7));
        pos += h.frameLength;
        ++frames;
    }
    EXPECT_EQ(pos, data.size());
    EXPECT_GE(frames, 2);
}

TEST(BitstreamUtilsTest, AdtsPayloadAndConfigRejections)
{
    // The header gives frame length 9, so the payload is the two bytes 0xAA 0xBB.
    Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0xAA, 0xBB};
    uint8_t out[16];
    EXPECT_EQ(AdtsPayload(frame.data(), 9, out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0xAA);
    // These are refused: one byte of room, an output overlapping the frame, and a config with room
    // for one byte.
    EXPECT_EQ(AdtsPayload(frame.data(), 9, out, 1), -1);
    EXPECT_EQ(AdtsPayload(frame.data(), 9, frame.data(), 9), -1);
    EXPECT_EQ(AdtsToAudioSpecificConfig(frame.data(), 9, out, 1), -1);
    // With CRC present and two raw data blocks, both the payload copy and the config are refused.
    Bytes crcTwoBlocks = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x3F, 0xFD, 0, 0, 0xAA};
    EXPECT_EQ(AdtsPayload(crcTwoBlocks.data(), 10, out, sizeof(out)), -1);
    EXPECT_EQ(AdtsToAudioSpecificConfig(crcTwoBlocks.data(), 10, out, sizeof(out)), -1);
}

TEST(BitstreamUtilsTest, AdtsProgramConfigElementIsCopied)
{
    // Channel configuration 0: the payload starts with a PCE (id 5).
    RbspBuilder pce;
    // U(v, n) appends v in n bits. After the 3-bit id the fields take 48 bits: 10 for tag, object
    // type and index, 21 for the counts, 3 flags, 10 for the front and back elements and 4 for the
    // LFE element.
    pce.U(5, 3)                                          // id_syn_ele
        .U(0, 4).U(1, 2).U(4, 4)                         // tag, object type, sampling index
        .U(1, 4).U(0, 4).U(1, 4).U(1, 2).U(0, 3).U(0, 4) // front 1, side 0, back 1, lfe 1
        .U(0, 1).U(0, 1).U(0, 1)                         // no mixdowns
        .U(0x11, 5).U(0x12, 5)                           // front, back elements
        .U(0x3, 4);                                      // lfe element
    // Here 51 - 3 = 48.
    uint32_t fieldsBits = pce.bits - 3;                 // copied behind the two config bytes
    // Pads 51 bits to 56 before the byte-aligned comment field.
    while (pce.bits % 8)
        pce.U(0, 1);
    pce.U(2, 8).U('h', 8).U('i', 8);                     // comment "hi"
    // Byte 3 is zero, which gives channel configuration 0; bytes 4 and 5 are filled in once the
    // length is known.
    Bytes frame = {0xFF, 0xF1, 0x50, 0x00, 0, 0, 0xFC};
    frame.insert(frame.end(), pce.bytes.begin(), pce.bytes.end());
    uint32_t len = static_cast<uint32_t>(frame.size());
    // With byte 3 clear, the 13-bit length is byte 4 plus the top 3 bits of byte 5, which only
    // works for lengths under 2048. Here 7 + 10 = 17 gives 2 and 0x3F.
    frame[4] = static_cast<uint8_t>(len >> 3);
    frame[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);

    // 16 config bits plus 48 field bits make 64 bits, that is 8 bytes, and the 3 comment bytes
    // follow: 2 + (71 / 8 - 2) + 3 = 11.
    int32_t expected = 2 + static_cast<int32_t>((16 + fieldsBits + 7) / 8 - 2) + 3;
    // A null output asks for the size only.
    ASSERT_EQ(AdtsToAudioSpecificConfig(frame.data(), len, nullptr, 0), expected);
    Bytes out(expected, 0xEE);
    // The 0xEE fill would show through wherever a byte was left unwritten.
    ASSERT_EQ(AdtsToAudioSpecificConfig(frame.data(), len, out.data(), expected), expected);
    EXPECT_EQ(out[0], 0x12);
    // 0x12 0x00 holds object type 2, index 4, channel configuration 0 and three clear flag bits.
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{2, 'h', 'i'}));
    EXPECT_EQ(out[2] >> 4, 0); // element tag 0 follows the config bits directly

    // Nine bytes hold only two PCE bytes, too few for its element list.
    Bytes cut(frame.begin(), frame.begin() + 9);
    EXPECT_EQ(AdtsToAudioSpecificConfig(cut.data(), 9, nullptr, 0), -1);
    frame[7] = 0x40; // id 2: no PCE
    EXPECT_EQ(AdtsToAudioSpecificConfig(frame.data(), len, nullptr, 0), -1);
}

namespace {

// Builds an avcC record from an Annex B stream; a failed build leaves an empty vector, which the
// caller's size check catches.
Bytes AvcCFromAnnexB(const Bytes& annexB)
{
    Bytes out(256);
    int32_t n = BuildAvcC(annexB.data(), static_cast<uint32_t>(annexB.size()), out.data(), 256);
    out.resize(n > 0 ? n : 0);
    return out;
}

} // namespace

TEST(BitstreamUtilsTest, ParseAvcConfigSpsOfRealEncoders)
{
    struct Case {
        const char* file;
        uint32_t width, height;
        float fps;
    };
    // The 4:4:4 stream crops its 1088 coded rows by 8 luma rows (crop unit 1).
    const Case cases[] = {
        {"h264_1080p444_ps.h264", 1920, 1080, 25.0f},
        {"h264_1080p_baseline_ps.h264", 1920, 1080, 30.0f},
        {"h264_small_idr.h264", 64, 48, 25.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes avcC = AvcCFromAnnexB(ReadFixture(c.file));
        ASSERT_GT(avcC.size(), 10u);
        uint32_t w = 0, h = 0;
        float fps = 0;
        // 0 means success, with width, height and frame rate taken from the record's SPS.
        ASSERT_EQ(ParseAvcConfigSps(&w, &h, &fps, avcC.data(), static_cast<uint32_t>(avcC.size())), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_FLOAT_EQ(fps, c.fps);
    }
}

namespace {

// Settings for a hand-made H.264 SPS. The defaults give baseline 80 x 45 macroblocks, that is 1280
// x 720, with no cropping and no timing.
struct AvcSps
{
    uint32_t profile = 66;
    uint32_t chroma = 1;       // written for the high profiles only
    uint32_t widthMbs = 80;
    // When frameMbsOnly is 0 the frame height is twice this many macroblock rows.
    uint32_t heightMapUnits = 45;
    uint32_t frameMbsOnly = 1;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    uint32_t unitsInTick = 0;  // 0: no VUI
    uint32_t timeScale = 0;
};

// Writes the SPS fields in syntax order with every unused choice at zero, wraps them in a 0x67
// unit, and places that in an avcC record with one SPS and one 2-byte PPS.
Bytes AvcCWithSps(const AvcSps& p)
{
    RbspBuilder b;
    b.U(p.profile, 8).U(0, 8).U(40, 8).Ue(0);
    // The builder writes chroma format, bit depths and the two flags only for these three
    // profiles.
    if (p.profile == 100 || p.profile == 122 || p.profile == 244) {
        b.Ue(p.chroma);
        // Chroma format 3 carries one extra flag bit.
        if (p.chroma == 3)
            b.U(0, 1);
        b.Ue(0).Ue(0).U(0, 1).U(0, 1);
    }
    b.Ue(0).Ue(0).Ue(0).Ue(1).U(0, 1).Ue(p.widthMbs - 1).Ue(p.heightMapUnits - 1).U(p.frameMbsOnly, 1);
    if (!p.frameMbsOnly)
        b.U(0, 1);
    b.U(1, 1);
    bool crop = p.cropLeft || p.cropRight || p.cropTop || p.cropBottom;
    b.U(crop ? 1 : 0, 1);
    if (crop)
        b.Ue(p.cropLeft).Ue(p.cropRight).Ue(p.cropTop).Ue(p.cropBottom);
    // Timing is written only when unitsInTick is non-zero, and every VUI flag before it is
    // cleared.
    b.U(p.unitsInTick ? 1 : 0, 1);
    if (p.unitsInTick)
        b.U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(1, 1).U(p.unitsInTick, 32).U(p.timeScale, 32).U(1, 1).U(0, 5);
    Bytes sps = MakeNal({0x67}, b.Finish());
    // The SPS length is written as a zero high byte and one low byte, so the SPS must stay under
    // 256 bytes.
    Bytes avcC = {1, static_cast<uint8_t>(p.profile), 0, 40, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
    avcC.insert(avcC.end(), sps.begin(), sps.end());
    avcC.insert(avcC.end(), {1, 0, 2, 0x68, 0xCE});
    return avcC;
}

} // namespace

TEST(BitstreamUtilsTest, ParseAvcConfigSpsHandMade)
{
    struct Case {
        const char* name;
        AvcSps sps;
        uint32_t width, height;
        float fps;
    };
    // Starts from the default SPS and applies one change, so each case differs from 720p baseline
    // only where it says.
    auto with = [](auto change) {
        AvcSps p;
        change(p);
        return p;
    };
    // Crop units follow the chroma format: 2 x 2 for 4:2:0, 2 x 1 for 4:2:2,
    // 1 x 1 for 4:4:4 and monochrome; field coding doubles the vertical unit.
    const Case cases[] = {
        {"baseline 720p, no VUI", {}, 1280, 720, 30.0f},
        {"4:2:0", with([](AvcSps& p) { p.profile = 100; p.widthMbs = 120; p.heightMapUnits = 68; p.cropBottom = 4; }), 1920, 1080, 30.0f},
        {"4:4:4", with([](AvcSps& p) { p.profile = 244; p.chroma = 3; p.widthMbs = 120; p.heightMapUnits = 68; p.cropBottom = 8; }), 1920, 1080, 30.0f},
        {"monochrome", with([](AvcSps& p) { p.profile = 100; p.chroma = 0; p.widthMbs = 120; p.heightMapUnits = 68; p.cropBottom = 8; }), 1920, 1080, 30.0f},
        {"4:2:2", with([](AvcSps& p) { p.profile = 122; p.chroma = 2; p.widthMbs = 121; p.heightMapUnits = 68; p.cropRight = 4; p.cropBottom = 8; }), 1928, 1080, 30.0f},
        {"fields", with([](AvcSps& p) { p.profile = 100; p.widthMbs = 120; p.heightMapUnits = 34; p.frameMbsOnly = 0; p.cropBottom = 2; }), 1920, 1080, 30.0f},
        {"29.97 fps", with([](AvcSps& p) { p.unitsInTick = 1001; p.timeScale = 60000; }), 1280, 720, 60000.0f / 2002.0f},
    };
    // Worked sizes: 68 x 16 = 1088 rows less 4 x 2 gives 1080 for 4:2:0, and less 8 x 1 for 4:4:4
    // and monochrome. 121 x 16 = 1936 less 4 x 2 gives 1928 wide for 4:2:2. Fields give 34 x 2 x
    // 16 = 1088 less 2 x 4. Without VUI the rate reads 30, and 60000 / (2 x 1001) gives 29.97.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes avcC = AvcCWithSps(c.sps);
        uint32_t w = 0, h = 0;
        float fps = 0;
        ASSERT_EQ(ParseAvcConfigSps(&w, &h, &fps, avcC.data(), static_cast<uint32_t>(avcC.size())), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_FLOAT_EQ(fps, c.fps);
    }

    // Refused: short record, no SPS, SPS length past the record, truncated SPS,
    // cropping of the whole picture.
    Bytes avcC = AvcCWithSps({});
    uint32_t w = 0, h = 0;
    float fps = 0;
    // Nine bytes end inside the SPS.
    EXPECT_EQ(ParseAvcConfigSps(&w, &h, &fps, avcC.data(), 9), -1);
    // A null output pointer is refused.
    EXPECT_EQ(ParseAvcConfigSps(nullptr, &h, &fps, avcC.data(), static_cast<uint32_t>(avcC.size())), -1);
    Bytes noSps = avcC;
    // 0xE0 leaves the SPS count at zero.
    noSps[5] = 0xE0;
    EXPECT_EQ(ParseAvcConfigSps(&w, &h, &fps, noSps.data(), static_cast<uint32_t>(noSps.size())), -1);
    Bytes longLength = avcC;
    // An SPS length of 200 runs past the record.
    longLength[7] = 200;
    EXPECT_EQ(ParseAvcConfigSps(&w, &h, &fps, longLength.data(), static_cast<uint32_t>(longLength.size())), -1);
    Bytes cut = avcC;
    // A length of 5 stays inside the record but cuts the SPS fields short.
    cut[7] = 5;
    EXPECT_EQ(ParseAvcConfigSps(&w, &h, &fps, cut.data(), static_cast<uint32_t>(cut.size())), -1);
    // 360 x 2 cropped rows remove all 720.
    Bytes allCropped = AvcCWithSps(with([](AvcSps& p) { p.cropBottom = 360; }));
    EXPECT_EQ(ParseAvcConfigSps(&w, &h, &fps, allCropped.data(), static_cast<uint32_t>(allCropped.size())), -1);
}

TEST(BitstreamUtilsTest, ParseH265SpsOfRealEncoders)
{
    // The 4:4:4 stream's conformance window counts in luma samples, the
    // 4:2:0 one in units of 2.
    for (const char* file : {"hevc_1080p420_ps.h265", "hevc_1080p444_ps.h265"}) {
        SCOPED_TRACE(file);
        // Each fixture holds exactly three units, used as VPS, SPS and PPS in that order.
        std::vector<Bytes> nals = SplitAnnexB(ReadFixture(file));
        ASSERT_EQ(nals.size(), 3u);
        HevcConfig config;
        config.vps = nals[0].data();
        config.vpsLength = static_cast<uint32_t>(nals[0].size());
        config.sps = nals[1].data();
        config.spsLength = static_cast<uint32_t>(nals[1].size());
        config.pps = nals[2].data();
        config.ppsLength = static_cast<uint32_t>(nals[2].size());
        // HevcConfigSize gives the record size, and HevcConfigWrite returns the same count when it
        // fills it.
        Bytes hvcC(HevcConfigSize(&config));
        ASSERT_EQ(HevcConfigWrite(&config, hvcC.data()), hvcC.size());
        uint32_t w = 0, h = 0;
        float fps = 0;
        // The arrays start after the record's 23 fixed bytes, and that is where ParseH265Sps
        // begins reading.
        ASSERT_EQ(ParseH265Sps(&w, &h, &fps, hvcC.data() + 23, static_cast<uint32_t>(hvcC.size() - 23)), 0);
        EXPECT_EQ(w, 1920u);
        EXPECT_EQ(h, 1080u);
        EXPECT_FLOAT_EQ(fps, 30.0f);

        // Several VPS units in the first array: the count is honoured.
        Bytes arrays = {0xA0, 0, 2};
        for (int i = 0; i < 2; ++i) {
            // Each unit gets a two-byte length whose high byte is 0, so the units must be under
            // 256 bytes.
            arrays.push_back(0);
            arrays.push_back(static_cast<uint8_t>(nals[0].size()));
            arrays.insert(arrays.end(), nals[0].begin(), nals[0].end());
        }
        arrays.insert(arrays.end(), {0xA1, 0, 1, 0, static_cast<uint8_t>(nals[1].size())});
        arrays.insert(arrays.end(), nals[1].begin(), nals[1].end());
        w = h = 0;
        ASSERT_EQ(ParseH265Sps(&w, &h, &fps, arrays.data(), static_cast<uint32_t>(arrays.size())), 0);
        EXPECT_EQ(w, 1920u);
        EXPECT_EQ(h, 1080u);
        // A record cut inside the SPS, or without an SPS, is refused.
        EXPECT_EQ(ParseH265Sps(&w, &h, &fps, arrays.data(), static_cast<uint32_t>(arrays.size() - 1)), -1);
        // 3 + 2 x (2 + VPS size) covers exactly the VPS array, so the record holds no SPS.
        EXPECT_EQ(ParseH265Sps(&w, &h, &fps, arrays.data(), static_cast<uint32_t>(3 + 2 * (2 + nals[0].size()))), -1);
    }
}

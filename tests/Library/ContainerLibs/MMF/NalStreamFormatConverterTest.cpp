/*
 * Tests the converter between start-code NAL packets and 4-byte length-prefixed ones, in both
 * directions. On the writer side, ToLengths converts one packet with a fresh converter and
 * collects the sample and the SPS and PPS it reports. On the reader side, ToStartCodes asks for
 * the room the parameter sets need, lays the sample after it and converts in place. AnnexB and
 * Prefixed build the inputs and expected outputs from the same units. The start-code search is
 * tested alone at the end.
 */
#include "Library/ContainerLibs/MMF/CNalStreamFormatConverter.h"

#include "MMFTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

typedef std::vector<uint8_t> Bytes;

const Bytes kSps = {0x67, 0x4D, 0x40, 0x0A, 0xE8};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kPps2 = {0x68, 0xCE, 0x01};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// Each unit gets a 00 00 00 01 start code after optional lead bytes; AnnexB ({kPps}) is 00 00 00
// 01 68 EE 3C 80.
Bytes AnnexB(const std::vector<Bytes>& units, const Bytes& lead = {})
{
    Bytes out = lead;
    for (const Bytes& u : units)
    {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Each unit gets its size as a 4-byte big-endian length; Prefixed ({kPps}) is 00 00 00 04 68 EE 3C
// 80. That is the same length as the AnnexB form, so conversion can happen in place.
Bytes Prefixed(const std::vector<Bytes>& units, const Bytes& lead = {})
{
    Bytes out = lead;
    for (const Bytes& u : units)
    {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

struct SConverted
{
    bool ok;
    Bytes sample;
    Bytes sps;
    Bytes pps;
};

// Parameter value 0 selects start-code input and 1 length-prefixed input. The sample is read back
// through info after conversion, so any cut sets show as a moved data pointer and a smaller size.
SConverted ToLengths(Bytes packet, bool annexB = true)
{
    MMFTest::CRecordingErrors errors;
    CNalStreamFormatConverter converter(errors);
    bool handled = false;
    EXPECT_TRUE(converter.SetParam(MMF_PARAM_LENGTH_PREFIXED, annexB ? 0 : 1, &handled));
    EXPECT_TRUE(handled);
    SBaseMediaPacketInfo info{};
    info.data = packet.data();
    // packet is a by-value copy, so rewriting in place leaves the caller's bytes alone.
    info.SetSize(static_cast<uint32_t>(packet.size()));
    SParameterSets sets{};
    SConverted r;
    r.ok = converter.ConvertToLengthPrefixed(info, &sets);
    r.sample.assign(info.data, info.data + info.GetSize());
    if (sets.sps) r.sps.assign(sets.sps, sets.sps + sets.spsLength);
    if (sets.pps) r.pps.assign(sets.pps, sets.pps + sets.ppsLength);
    // No case, even a malformed one, may report an error.
    EXPECT_TRUE(errors.m_errors.empty());
    return r;
}

// Every start code becomes its unit's length; the first SPS and PPS are
// reported, and cut from the sample only when the packet leads with them.
TEST(NalStreamFormatConverterTest, StartCodesBecomeLengths)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        Bytes sample;
        Bytes sps;
        Bytes pps;
    };
    const Case cases[] = {
        {"SPS, PPS, IDR: the sets go, the IDR stays", AnnexB({kSps, kPps, kIdr}), Prefixed({kIdr}), kSps, kPps},
        {"two slices", AnnexB({kIdr, kSlice}), Prefixed({kIdr, kSlice}), {}, {}},
        {"SPS alone stays in the sample", AnnexB({kSps, kIdr}), Prefixed({kSps, kIdr}), kSps, {}},
        {"PPS first: both reported, both kept", AnnexB({kPps, kSps, kIdr}), Prefixed({kPps, kSps, kIdr}), kSps, kPps},
        {"a second PPS stays in the sample", AnnexB({kSps, kPps, kPps2, kIdr}), Prefixed({kPps2, kIdr}), kSps, kPps},
        {"sets after a slice: reported, kept", AnnexB({kIdr, kSps, kPps}), Prefixed({kIdr, kSps, kPps}), kSps, kPps},
        {"bytes before the sets go with them", AnnexB({kSps, kPps, kIdr}, {0x09, 0xF0}), Prefixed({kIdr}), kSps, kPps},
        {"bytes before a slice stay", AnnexB({kIdr}, {0x09, 0xF0}), Prefixed({kIdr}, {0x09, 0xF0}), {}, {}},
        {"an empty unit gets length 0", AnnexB({{}, kIdr}), Prefixed({{}, kIdr}), {}, {}},
        {"3-byte start codes are not converted", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41}, {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41},
         {}, {}},
        {"empty packet", {}, {}, {}, {}},
        {"one byte", {0}, {0}, {}, {}},
        {"a start code with nothing after it", {0, 0, 0, 1}, {0, 0, 0, 0}, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case, including the empty and truncated packets, must convert with success.
        SConverted r = ToLengths(c.packet);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(c.sample, r.sample);
        EXPECT_EQ(c.sps, r.sps);
        EXPECT_EQ(c.pps, r.pps);
    }
}

// With length-prefixed input, a packet that looks start-coded passes unchanged and reports no
// sets.
TEST(NalStreamFormatConverterTest, LengthPrefixedDataPassesUnchanged)
{
    const Bytes packet = AnnexB({kSps, kPps, kIdr});
    SConverted r = ToLengths(packet, false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(packet, r.sample);
    EXPECT_TRUE(r.sps.empty());

    MMFTest::CRecordingErrors errors;
    CNalStreamFormatConverter converter(errors);
    bool handled = false;
    // An unknown parameter returns true with handled false, and the converter keeps its
    // length-prefixed default.
    EXPECT_TRUE(converter.SetParam(18, 0, &handled));
    EXPECT_FALSE(handled);
    EXPECT_TRUE(converter.IsLengthPrefixed());
}

// An H.264 description with one SPS and one PPS in its buffers, the sets the reader puts in front
// of the first sample.
class CH264Stream
{
public:
    CH264Stream()
    {
        EXPECT_EQ(0u, info.CreateBuffers());
        EXPECT_EQ(0u, info.spsBuffers->Add(kSps.data(), static_cast<uint32_t>(kSps.size())));
        EXPECT_EQ(0u, info.ppsBuffers->Add(kPps.data(), static_cast<uint32_t>(kPps.size())));
    }
    SH264StreamInfo info;
};

struct SRead
{
    bool ok;
    Bytes packet;
};

// The reader's side: room for the parameter sets in front of the sample,
// then every length replaced by a start code.
SRead ToStartCodes(CNalStreamFormatConverter& converter, const SH264StreamInfo& stream, const Bytes& sample,
                   uint64_t position)
{
    SNalReaderPacket packet{nullptr, 0, position, 0};
    // GetParameterSetsSize fills prefixSize, and the buffer reserves that much room before the
    // sample bytes.
    EXPECT_TRUE(converter.GetParameterSetsSize(stream, packet));
    Bytes buffer(packet.prefixSize + sample.size());
    std::copy(sample.begin(), sample.end(), buffer.begin() + packet.prefixSize);
    packet.data = buffer.data();
    packet.size = static_cast<uint32_t>(buffer.size());
    SRead r;
    // The converter writes the sets into the prefix and replaces each length with a start code in
    // the same buffer.
    r.ok = converter.ConvertToStartCodes(stream, packet);
    r.packet = buffer;
    return r;
}

TEST(NalStreamFormatConverterTest, ReaderPutsTheSetsInFrontOfTheFirstSample)
{
    CH264Stream stream;
    MMFTest::CRecordingErrors errors;
    CNalStreamFormatConverter converter(errors);
    ASSERT_TRUE(converter.SetParam(MMF_PARAM_LENGTH_PREFIXED, 0, nullptr));
    // The first sample gets SPS and PPS with start codes in front; the later one at 4000 gets no
    // prefix and only has its length replaced.
    SRead first = ToStartCodes(converter, stream.info, Prefixed({kIdr, kSlice}), 0);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(AnnexB({kSps, kPps, kIdr, kSlice}), first.packet);
    SRead later = ToStartCodes(converter, stream.info, Prefixed({kSlice}), 4000);
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(AnnexB({kSlice}), later.packet);
}

// Stored lengths are not trusted: one that runs past the packet stops the
// conversion there and nothing past the packet is touched.
TEST(NalStreamFormatConverterTest, ReaderStopsAtALengthPastThePacket)
{
    struct Case
    {
        const char* name;
        Bytes sample;
        Bytes expected;
    };
    const Case cases[] = {
        {"second length too long", {0, 0, 0, 1, 0x65, 0, 0, 0, 9, 0x41}, {0, 0, 0, 1, 0x65, 0, 0, 0, 9, 0x41}},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}},
        {"a tail shorter than a length", {0, 0, 0, 1, 0x65, 0, 0}, {0, 0, 0, 1, 0x65, 0, 0}},
    };
    CH264Stream stream;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MMFTest::CRecordingErrors errors;
        CNalStreamFormatConverter converter(errors);
        ASSERT_TRUE(converter.SetParam(MMF_PARAM_LENGTH_PREFIXED, 0, nullptr));
        // The converter's first sample gets the sets whatever its position.
        SRead r = ToStartCodes(converter, stream.info, c.sample, 100);
        // The conversion fails, yet the sets are already in the prefix and the bad sample bytes
        // are left as they were.
        EXPECT_FALSE(r.ok);
        Bytes expected = AnnexB({kSps, kPps});
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, r.packet);
    }
}

TEST(NalStreamFormatConverterTest, FindNalStartCodeLooksOnlyWithinTheRange)
{
    // Bytes 00 00 00 00 01 07 00 00 00 01: a 4-byte start code at 1 and another at 6; from 2 only
    // the 3-byte 00 00 01 is seen, which does not count.
    const Bytes b = {0, 0, 0, 0, 1, 7, 0, 0, 0, 1};
    const uint8_t* begin = b.data();
    const uint8_t* end = begin + b.size();
    EXPECT_EQ(begin + 1, FindNalStartCode(begin, end));
    EXPECT_EQ(begin + 6, FindNalStartCode(begin + 2, end));
    // Ending the range one byte early cuts the last start code, and the range end itself is
    // returned as "none found".
    EXPECT_EQ(end - 1, FindNalStartCode(begin + 2, end - 1));  // cut short: none
    EXPECT_EQ(end, FindNalStartCode(end, end));
}

} // namespace

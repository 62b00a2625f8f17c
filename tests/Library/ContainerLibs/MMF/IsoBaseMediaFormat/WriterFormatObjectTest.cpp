// The writer format object with the AVC plug-in: which streams it takes,
// where the 'avcC' content comes from (description, configuration record or
// the first packet's parameter sets), and the Annex B conversion.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace {

// Checks the writer format object with the AVC plug-in through CWriterRig. It covers which stream
// descriptions Initialize refuses and with what code, and which bytes end up in 'avcC' and 'mdat'
// for each way a stream can bring its parameter sets. AnnexB, LengthPrefixed and Record build the
// inputs and the expected bytes, and AvcCPayload reads the result back, so each case reduces to
// expected byte strings.
const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xEC, 0xB2};
const std::vector<uint8_t> kOtherSps = {0x67, 0x42, 0xC0, 0x0A, 0x11};
const std::vector<uint8_t> kOtherPps = {0x68, 0xCE, 0x3C, 0x80, 0x22};
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};

// Each unit gets the 4-byte start code 0, 0, 0, 1 in front of it.
std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> units)
{
    std::vector<uint8_t> bytes;
    for (const auto& unit : units)
    {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// Only the last of the four length bytes is set, so units must be shorter than 256 bytes.
std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& unit)
{
    std::vector<uint8_t> bytes = {0, 0, 0, static_cast<uint8_t>(unit.size())};
    bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
}

// The payload of 'avcC' as the record writes one set of each.
std::vector<uint8_t> Record(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps)
{
    // One set of each kind, each preceded by its two-byte big-endian length, after fixed leading
    // bytes.
    std::vector<uint8_t> bytes = {1, 77, 0x40, 10, 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
                                  static_cast<uint8_t>(sps.size())};
    bytes.insert(bytes.end(), sps.begin(), sps.end());
    bytes.insert(bytes.end(), {1, 0, static_cast<uint8_t>(pps.size())});
    bytes.insert(bytes.end(), pps.begin(), pps.end());
    return bytes;
}

std::vector<uint8_t> AvcCPayload(const std::vector<uint8_t>& file)
{
    const std::vector<uint8_t> box = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    // Drops the 8-byte box header; a missing box gives an empty vector.
    return box.size() < 8 ? box : std::vector<uint8_t>(box.begin() + 8, box.end());
}

TEST(WriterFormatObjectTest, StreamsThatNoPlugInTakes)
{
    struct SCase
    {
        const char* name;
        std::function<void(CWriterStreams&)> build;
        uint32_t code;
    };
    const SCase cases[] = {
        {"H.265", [](CWriterStreams& s) { s.Video(MMF_CODEC_H265); }, 21},
        {"AAC", [](CWriterStreams& s) { s.H264().Audio(MMF_CODEC_AAC, 48000); }, 22},
        {"an audio codec none knows", [](CWriterStreams& s) { s.H264().Audio(9, 48000); }, 22},
    };
    for (const SCase& c : cases)
    {
        CWriterStreams streams;
        c.build(streams);
        CWriterRig rig(streams);
        // Each description passes Parameters, and refusal comes only at Initialize: 21 for the
        // H.265 video, and 22 when an audio stream finds no plug-in.
        ASSERT_TRUE(rig.Parameters()) << c.name;
        EXPECT_FALSE(rig.Initialize()) << c.name;
        EXPECT_EQ(c.code, rig.m_errors.LastCode()) << c.name;
    }
}

// Where 'avcC' comes from, and what an Annex B packet becomes.
TEST(WriterFormatObjectTest, DecoderConfigurationSources)
{
    const std::vector<uint8_t> configuration = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 2, 0x68, 3};
    struct SCase
    {
        const char* name;
        std::vector<uint8_t> sps, pps, record;
        uint32_t lengthPrefixed;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<uint8_t> avcC;
        std::vector<uint8_t> mdat;
    };
    // The first packet carries both sets and a frame in Annex B; the later packet carries other
    // sets that must not replace them.
    const std::vector<uint8_t> first = AnnexB({kSps, kPps, kIdr});
    // Longer than all the slack of the movie box estimate.
    std::vector<uint8_t> longSps(250, 0x5A);
    longSps[0] = 0x67;
    const std::vector<uint8_t> later = AnnexB({kOtherSps, kOtherPps, kIdr});
    // Two length-prefixed IDR units: what 'mdat' holds once the sets are cut from both packets.
    std::vector<uint8_t> twoIdr = LengthPrefixed(kIdr);
    twoIdr.insert(twoIdr.end(), twoIdr.begin(), twoIdr.end());
    // With length-prefixed input the two Annex B packets are stored unchanged, back to back.
    std::vector<uint8_t> verbatim = first;
    verbatim.insert(verbatim.end(), later.begin(), later.end());
    const SCase cases[] = {
        {"sets of the description", kSps, kPps, {}, 1, {}, Record(kSps, kPps), {}},
        {"configuration record verbatim", kSps, kPps, configuration, 1, {}, configuration, {}},
        {"first packet's sets, later ones cut and ignored", {}, {}, {}, 0, {first, later},
         Record(kSps, kPps), twoIdr},
        {"sets of the description win over in-band ones", kOtherSps, kOtherPps, {}, 0, {first},
         Record(kOtherSps, kOtherPps), LengthPrefixed(kIdr)},
        {"long in-band sets", {}, {}, {}, 0, {AnnexB({longSps, kPps, kIdr})}, Record(longSps, kPps),
         LengthPrefixed(kIdr)},
        {"length-prefixed packets pass unchanged", kSps, kPps, {}, 1, {first, later}, Record(kSps, kPps), verbatim},
    };
    for (const SCase& c : cases)
    {
        CWriterStreams streams;
        streams.H264(c.sps, c.pps, c.record);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Open()) << c.name;
        bool handled = false;
        // With 0, packets are taken as Annex B, converted and stripped of their sets; with 1 they
        // pass through unchanged, as the last case shows.
        ASSERT_TRUE(rig.Format().SetParameter(17, c.lengthPrefixed, &handled)) << c.name;
        for (size_t i = 0; i < c.packets.size(); ++i) ASSERT_TRUE(rig.Write(0, i * 40, i * 40, true, c.packets[i]));
        // The estimate is read after the packets arrive, so in-band sets, including the 250-byte
        // one, must already be counted in it.
        const uint64_t estimate = rig.m_writer.GetMoovSizeEstimate();
        ASSERT_TRUE(rig.Close()) << c.name;
        const std::vector<uint8_t> file = rig.File();
        EXPECT_EQ(c.avcC, AvcCPayload(file)) << c.name;
        const std::vector<uint8_t> avc1 = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/avc1");
        ASSERT_GE(avc1.size(), 61u) << c.name;
        // In a visual sample entry the 32-byte compressor name starts at offset 50: a length byte,
        // here 10, then the text.
        EXPECT_EQ(std::string("\x0A" "AVC Coding"), std::string(avc1.begin() + 50, avc1.begin() + 61)) << c.name;
        const std::vector<uint8_t> mdat = FindBox(file, "mdat");
        EXPECT_EQ(c.mdat, std::vector<uint8_t>(mdat.begin() + 8, mdat.end())) << c.name;
        EXPECT_GE(estimate, rig.m_composer.Movie().Bytes().size()) << c.name;
    }
}

} // namespace

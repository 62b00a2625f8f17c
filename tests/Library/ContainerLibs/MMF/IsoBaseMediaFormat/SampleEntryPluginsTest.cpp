// The H.265 and MPEG-4 audio plug-ins of the writer format object: the
// 'hvcC' and 'esds' boxes byte for byte, and the streams they refuse.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Mp4BoxesWriter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Each configuration vector becomes one stream buffer, in order. An empty list gives a stream with
// no decoder configuration, the case refused at open.
void AddAac(CWriterStreams& streams, const std::vector<std::vector<uint8_t>>& configs, uint32_t channels,
            uint32_t bitRate)
{
    SAudioStreamInfo a;
    a.CreateBuffers();
    a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    a.codec = MMF_CODEC_AAC;
    a.sampleRate = 44100;
    a.channels = channels;
    a.sampleSize = 16;
    a.bitRate = bitRate;
    a.samplesPerFrame = 1024;
    for (const auto& c : configs) a.buffers->Add(c.data(), static_cast<uint32_t>(c.size()));
    EXPECT_EQ(0u, streams.AddStream(a));
}

void AddHevc(CWriterStreams& streams, const std::vector<std::vector<uint8_t>>& configs)
{
    SH265StreamInfo v;
    v.CreateBuffers();
    v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    v.codec = MMF_CODEC_H265;
    v.rateNumerator = 25;
    v.width = 64;
    v.height = 48;
    for (const auto& c : configs) v.buffers->Add(c.data(), static_cast<uint32_t>(c.size()));
    EXPECT_EQ(0u, streams.AddStream(v));
}

// Gives n bytes counting up from first and wrapping at 256. For example, Bytes(3, 9) is 9, 10, 11.
std::vector<uint8_t> Bytes(uint32_t n, uint8_t first)
{
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The movie box of a file with one sample per stream.
std::vector<uint8_t> WrittenFile(CWriterStreams& streams)
{
    CWriterRig rig(streams);
    EXPECT_TRUE(rig.Open());
    // Each stream gets one 5-byte key sample at time 0, and the whole file comes back.
    for (uint32_t s = 0; s < streams.GetCount(); ++s) EXPECT_TRUE(rig.Write(s, 0, 0, true, {0, 0, 0, 1, 0x26}));
    EXPECT_TRUE(rig.Close());
    return rig.File();
}

TEST(SampleEntryPluginsTest, EsdsOfAnAacLcConfiguration)
{
    CWriterStreams streams;
    AddAac(streams, {{0x12, 0x10}}, 2, 128000);
    const std::vector<uint8_t> file = WrittenFile(streams);
    const std::vector<uint8_t> esds = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    // Sizes nest as follows. The DecoderConfigDescriptor payload is 13 + (2 + 2) = 17. The
    // ES_Descriptor payload is 3 + (2 + 17) + (2 + 1) = 25. The box is 12 + 2 + 25 = 39. A bit
    // rate of 128000 is 0x0001F400.
    const std::vector<uint8_t> expected = {
        0, 0, 0, 39, 'e', 's', 'd', 's', 0, 0, 0, 0,
        3, 25, 0, 1, 0,                                    // ES_Descriptor: 27 bytes, ES_ID 1
        4, 17, 0x40, 0x15, 0x00, 0x06, 0x00,               // DecoderConfigDescriptor: 19 bytes, bufferSizeDB 1536
        0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00,    // max and average bit rate
        5, 2, 0x12, 0x10,                                  // DecoderSpecificInfo
        6, 1, 2};                                          // SLConfigDescriptor
    EXPECT_EQ(expected, esds);
    const std::vector<uint8_t> entry = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    // 36 is the 8-byte header plus the 28 bytes of audio sample entry fields, which come before
    // the nested 'esds'.
    ASSERT_GE(entry.size(), 36u + 39u);
    EXPECT_EQ("mp4a", std::string(entry.begin() + 4, entry.begin() + 8));
}

TEST(SampleEntryPluginsTest, DescriptorLengthsTakeMoreBytesFrom128)
{
    struct Case
    {
        uint32_t length;
        std::vector<uint8_t> field;
    } cases[] = {
        {127, {0x7F}}, {128, {0x81, 0x00}}, {16383, {0xFF, 0x7F}}, {16384, {0x81, 0x80, 0x00}},
        {(1u << 21), {0x81, 0x80, 0x80, 0x00}},
    };
    // Each length byte carries 7 bits, and a set high bit means another byte follows. So 127 fits
    // in one byte, while 128 becomes 0x81 0x00 and 16384 becomes 0x81 0x80 0x00. Size counts the
    // tag, the length field and the payload.
    for (const Case& c : cases)
    {
        CTestFile io(64);
        ASSERT_TRUE(SMpeg4Descriptor::WriteHeader(io, 4, c.length));
        std::vector<uint8_t> expected = {4};
        expected.insert(expected.end(), c.field.begin(), c.field.end());
        EXPECT_EQ(expected, io.Bytes()) << c.length;
        EXPECT_EQ(1 + c.field.size() + c.length, SMpeg4Descriptor::Size(c.length)) << c.length;
    }
    // A DecoderConfigDescriptor payload of 128 bytes: 13 + one 113-byte
    // DecoderSpecificInfo of 2 header bytes.
    CWriterStreams streams;
    AddAac(streams, {Bytes(113, 0x12)}, 2, 128000);
    const std::vector<uint8_t> esds = FindBox(WrittenFile(streams), "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_GE(esds.size(), 20u);
    // The ES payload is 3 + 131 + 3 = 137, which takes a 2-byte length. The
    // DecoderConfigDescriptor is 1 tag + 2 length bytes + 128, which is 131.
    EXPECT_EQ(12u + 1 + 2 + 3 + 131 + 3, esds.size());
    // Offset 18 is 12 box bytes, the ES tag, its 2 length bytes and the 3 ES fields. There the
    // descriptor tag 4 follows, then length 128 as 0x81 0x00, then object type 0x40.
    EXPECT_EQ((std::vector<uint8_t>{4, 0x81, 0x00, 0x40}), std::vector<uint8_t>(esds.begin() + 18, esds.begin() + 22));
}

TEST(SampleEntryPluginsTest, ObjectTypeFromTheFirstConfigurationByte)
{
    const struct
    {
        uint8_t first;
        uint8_t objectType;
    } cases[] = {{0x07, 0xFF}, {0x08, 0x40}, {0x12, 0x40}, {0x38, 0x45}, {0x60, 0x49}, {0x70, 0x4B}, {0x77, 0x4B},
                 {0x78, 0xFF}, {0x28, 0xFF}};
    // The cases map the top 5 bits of the byte (first >> 3) to an object type: 1 and 2 give 0x40,
    // 7 gives 0x45, 12 gives 0x49 and 14 gives 0x4B. The values 0, 5 and 15 give 0xFF.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.objectType, SMpeg4Descriptor::ObjectTypeOfAudioConfig(c.first)) << int(c.first);
    }
}

TEST(SampleEntryPluginsTest, HvcCCarriesTheConfigurationBuffersInOrder)
{
    CWriterStreams one;
    AddHevc(one, {Bytes(23, 1)});
    const std::vector<uint8_t> file = WrittenFile(one);
    const std::vector<uint8_t> entry = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/hvc1");
    ASSERT_GE(entry.size(), 86u + 31u);
    // The 'hvcC' box starts 86 bytes into the sample entry: an 8-byte header plus 78 bytes of
    // visual entry fields. It is 8 + 23 = 31 bytes long.
    EXPECT_EQ(86u + 31u, entry.size());
    std::vector<uint8_t> hvcC(entry.begin() + 86, entry.end());
    std::vector<uint8_t> expected = {0, 0, 0, 31, 'h', 'v', 'c', 'C'};
    const std::vector<uint8_t> config = Bytes(23, 1);
    expected.insert(expected.end(), config.begin(), config.end());
    EXPECT_EQ(expected, hvcC);
    // Compressor name: length byte and "HEVC Coding".
    EXPECT_EQ(11, entry[8 + 42]);
    EXPECT_EQ("HEVC Coding", std::string(entry.begin() + 51, entry.begin() + 62));

    CWriterStreams two;
    AddHevc(two, {Bytes(5, 1), Bytes(3, 9)});
    const std::vector<uint8_t> entry2 = FindBox(WrittenFile(two), "moov/trak/mdia/minf/stbl/stsd/hvc1");
    ASSERT_EQ(86u + 16u, entry2.size());
    // Two buffers are joined back to back in the order given: 5 + 3 payload bytes make a 16-byte
    // box.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 16, 'h', 'v', 'c', 'C', 1, 2, 3, 4, 5, 9, 10, 11}),
              std::vector<uint8_t>(entry2.begin() + 86, entry2.end()));
}

TEST(SampleEntryPluginsTest, StreamsWithoutDecoderConfigurationAreRefusedAtOpen)
{
    struct Case
    {
        const char* name;
        bool hevc;
        std::vector<std::vector<uint8_t>> configs;
        uint32_t code;
    } cases[] = {
        {"H.265 without configuration", true, {}, 21},
        {"AAC without AudioSpecificConfig", false, {}, 22},
    };
    for (const Case& c : cases)
    {
        CWriterStreams streams;
        if (c.hevc)
            AddHevc(streams, c.configs);
        else
            AddAac(streams, c.configs, 2, 64000);
        CWriterRig rig(streams);
        EXPECT_FALSE(rig.Open()) << c.name;
        // Each refusal leaves its own code, 21 or 22, as the last error the rig recorded.
        EXPECT_EQ(c.code, rig.m_errors.LastCode()) << c.name;
    }
}

} // namespace

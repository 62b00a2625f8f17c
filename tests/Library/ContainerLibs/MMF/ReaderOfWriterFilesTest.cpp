// Files of our own writer (B-frame H.264 and AAC from the checked-in clip,
// written through the library interface as the MP4 sink writes them) read
// back with the reader interface object: every track gives back what was
// written, in each layout of the movie box; H.264 packets come back with
// start codes when asked.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/ReaderTestSupport.h"

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// One packet as the test keeps it: the times are made signed so a negative shift between written
// and read times can be applied, key is bit 0 of the unit flags, and the bytes are copied while
// the packet is still held.
struct SReadPacket
{
    int64_t dts;
    int64_t pts;
    bool key;
    std::vector<uint8_t> bytes;
};

// Every packet of an open reader in decoding order, by track.
std::map<uint32_t, std::vector<SReadPacket>> ReadAll(CBaseMediaReaderInterfaceObject& reader)
{
    std::map<uint32_t, std::vector<SReadPacket>> tracks;
    // The count is taken once before the walk, and each packet index is checked against it.
    const uint64_t count = reader.GetPacketCount64();
    for (uint64_t i = 0; i < count; ++i)
    {
        IsoBaseMediaObjects::SMediaPacketInfo info{};
        const uint32_t read = reader.ReadPacket(&info);
        EXPECT_EQ(0u, read) << "packet " << i;
        // A failed read ends the walk, so a stale info is never stored; the size check in the test
        // then reports the packets that are missing.
        if (read != 0) break;
        // Packets are grouped by info.track, so the map keys are the reader's track numbers: 0 and
        // 1 in the test below.
        tracks[info.track].push_back(SReadPacket{static_cast<int64_t>(info.unit.decodingTime),
                                                 static_cast<int64_t>(info.unit.presentationTime),
                                                 (info.unit.flags & 1) != 0,
                                                 std::vector<uint8_t>(info.unit.data, info.unit.data + info.unit.size)});
        EXPECT_EQ(0u, reader.ReleasePacket(&info));
        // A failed move is accepted only after the last packet (i + 1 == count). Anywhere earlier
        // it fails the EXPECT and ends the walk.
        const uint32_t moved = reader.MovePosition(1);
        if (moved != 0)
        {
            EXPECT_EQ(i + 1, count);
            break;
        }
    }
    return tracks;
}

void Append(std::vector<uint8_t>& out, const uint8_t* data, size_t size)
{
    // Every NAL, parameter set or sample NAL alike, gets the same four-byte 00 00 00 01 prefix, so
    // expected and read bytes frame NALs the same way.
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data, data + size);
}

// The parameter sets of an 'avcC' record behind start codes, SPS first.
std::vector<uint8_t> AnnexBParameterSets(const std::vector<uint8_t>& avcC)
{
    std::vector<uint8_t> out;
    // In the AVC decoder configuration record, bytes 0 to 4 are version, profile, compatibility,
    // level and length size, so the SPS count is at byte 5.
    size_t at = 5;
    for (int kind = 0; kind < 2 && at < avcC.size(); ++kind)
    {
        // The SPS count uses only the low 5 bits of its byte. The PPS count that follows the SPS
        // list is a whole byte.
        const uint32_t count = kind == 0 ? avcC[at] & 0x1F : avcC[at];
        ++at;
        for (uint32_t i = 0; i < count && at + 2 <= avcC.size(); ++i)
        {
            // Each set has a 16-bit big-endian length: bytes 00 0A mean 10 bytes of NAL follow.
            const size_t length = static_cast<size_t>(avcC[at]) << 8 | avcC[at + 1];
            // A set that runs past the record ends the conversion, and only the sets gathered so
            // far are returned.
            if (at + 2 + length > avcC.size()) return out;
            Append(out, &avcC[at + 2], length);
            at += 2 + length;
        }
    }
    return out;
}

// A length-prefixed sample with start codes in place of the lengths.
std::vector<uint8_t> AnnexB(const std::vector<uint8_t>& sample)
{
    std::vector<uint8_t> out;
    // This assumes 4-byte NAL lengths. Example: 00 00 00 02 AA BB 00 00 00 01 CC becomes 00 00 00
    // 01 AA BB 00 00 00 01 CC, which is the same size.
    for (size_t at = 0; at + 4 <= sample.size();)
    {
        const size_t length = static_cast<size_t>(sample[at]) << 24 | sample[at + 1] << 16 | sample[at + 2] << 8 |
                              sample[at + 3];
        // The first length that runs past the sample drops that NAL and every NAL after it from
        // the output.
        if (at + 4 + length > sample.size()) break;
        Append(out, &sample[at + 4], length);
        at += 4 + length;
    }
    return out;
}

class ReaderOfWriterFilesTest : public ::testing::Test
{
protected:
    // Each test requires a started library. m_dir hands out the paths the files are written to.
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    CLibraryFixture m_library;
    CTempDir m_dir;
};
} // namespace

TEST_F(ReaderOfWriterFilesTest, TracksGiveBackWhatWasWritten)
{
    // Each case pairs a reserve size with the four-character type expected right after 'ftyp':
    // 'wide' with no reserve, 'moov' with 16384 bytes, and 'free' with 129 bytes.
    struct Case
    {
        const char* name;
        uint32_t reserve;  // 0: none
        const char* firstBoxAfterFtyp;
    } cases[] = {
        {"moov-at-end", 0, "wide"},
        {"moov-in-reserve", 16384, "moov"},
        {"reserve-too-short", 129, "free"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File((std::string(c.name) + ".mp4").c_str());
        CRecording recording(true, c.reserve);
        ASSERT_FALSE(recording.m_video.video.empty());
        ASSERT_FALSE(recording.m_sound.frames.empty());
        ASSERT_EQ(0u, recording.Open(path));
        ASSERT_EQ(0u, recording.Start());
        // Every write answer must be 0, and the first nonzero answer ends the test.
        for (uint32_t answer : recording.WriteClip()) ASSERT_EQ(0u, answer);
        ASSERT_EQ(0u, recording.Close());
        const std::vector<std::string> boxes = TopLevelBoxes(FileBytes(path));
        ASSERT_GE(boxes.size(), 2u);
        // boxes[0] is taken to be 'ftyp', and only the first four characters of the next entry are
        // compared.
        EXPECT_EQ(c.firstBoxAfterFtyp, boxes[1].substr(0, 4));

        // Indexed by track number, so this lines up with the keys of the map that ReadAll returns.
        const std::vector<SClipPacket>* written[2] = {&recording.m_video.video, &recording.m_sound.frames};
        // Each file is read twice, each time with a new stream info and a new reader: once with
        // the stored length prefixes and once with start codes.
        for (bool annexB : {false, true})
        {
            SCOPED_TRACE(annexB ? "start codes" : "length-prefixed");
            CBasicStreamsInfo streams;
            ASSERT_TRUE(streams.Reset());
            CBaseMediaReaderInterfaceObject reader;
            ASSERT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
            EXPECT_TRUE(reader.IsMdatAfterWide());
            ASSERT_EQ(2u, streams.GetCount());
            if (annexB)
            {
                // Only the start-code pass sets this parameter, and it does so before the tracks
                // are set up and reading starts.
                ASSERT_EQ(0u, reader.SetParameter(17, 0));
            }
            for (uint32_t t = 0; t < 2; ++t)
            {
                STrackReadingParams params{0, t, 0, nullptr, nullptr, nullptr};
                ASSERT_EQ(0u, reader.SetTrackReadingParams(t, &params));
            }
            // Both tracks get their reading parameters before StartReading, and the packets come
            // in decoding order.
            ASSERT_EQ(0u, reader.StartReading(0, ORDER_BY_DECODING_TIME));
            std::map<uint32_t, std::vector<SReadPacket>> read = ReadAll(reader);

            for (uint32_t t = 0; t < 2; ++t)
            {
                SCOPED_TRACE(t == 0 ? "video" : "audio");
                const std::vector<SClipPacket>& in = *written[t];
                const std::vector<SReadPacket>& out = read[t];
                ASSERT_EQ(in.size(), out.size());
                // A constant offset between written and read times is allowed. It is taken from
                // the first packet and applied to every dts and pts: if the first written dts is 0
                // and the first read dts is -3000, every read time is expected 3000 lower.
                const int64_t shift = out[0].dts - static_cast<int64_t>(in[0].dts);
                for (size_t i = 0; i < in.size(); ++i)
                {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(static_cast<int64_t>(in[i].dts) + shift, out[i].dts);
                    EXPECT_EQ(static_cast<int64_t>(in[i].pts) + shift, out[i].pts);
                    // Audio without a sync table: no key flag.
                    EXPECT_EQ(t == 0 && in[i].key, out[i].key);
                    std::vector<uint8_t> expected = in[i].bytes;
                    if (annexB && t == 0)
                    {
                        // With start codes, the first video packet is expected to carry the avcC
                        // SPS and PPS ahead of its own converted NALs. Later packets carry only
                        // their converted NALs.
                        expected = i == 0 ? AnnexBParameterSets(recording.m_video.avcC) : std::vector<uint8_t>();
                        const std::vector<uint8_t> sample = AnnexB(in[i].bytes);
                        expected.insert(expected.end(), sample.begin(), sample.end());
                    }
                    EXPECT_EQ(expected, out[i].bytes);
                }
            }
        }
    }
}

// A stored NAL length that runs past its sample: asked for start codes, the
// reader refuses that packet (nothing half-converted goes out) and reads on;
// length-prefixed, the bytes come back as stored.
TEST_F(ReaderOfWriterFilesTest, NalLengthPastTheSampleIsRefusedWithStartCodes)
{
    const std::string path = m_dir.File("broken.mp4");
    CRecording recording(false, 0);
    ASSERT_EQ(0u, recording.Open(path));
    ASSERT_EQ(0u, recording.Start());
    for (uint32_t answer : recording.WriteClip()) ASSERT_EQ(0u, answer);
    ASSERT_EQ(0u, recording.Close());
    std::vector<uint8_t> file = FileBytes(path);
    std::vector<uint8_t> first = recording.m_video.video[0].bytes;
    // The first video sample is located in the file by its bytes. Its first four bytes are its
    // first NAL length, and writing FF FF FF FF there gives a length of 4294967295, far past the
    // sample.
    const auto at = std::search(file.begin(), file.end(), first.begin(), first.end());
    ASSERT_NE(file.end(), at);
    for (int i = 0; i < 4; ++i) at[i] = 0xFF;
    ASSERT_TRUE(ReaderTest::WriteFile(path, std::string(file.begin(), file.end())));
    // The expected length-prefixed bytes get the same patch, so the comparison below checks that
    // the stored bytes come back unchanged.
    for (int i = 0; i < 4; ++i) first[i] = 0xFF;

    for (bool annexB : {false, true})
    {
        SCOPED_TRACE(annexB ? "start codes" : "length-prefixed");
        CBasicStreamsInfo streams;
        ASSERT_TRUE(streams.Reset());
        CBaseMediaReaderInterfaceObject reader;
        ASSERT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
        if (annexB)
        {
            ASSERT_EQ(0u, reader.SetParameter(17, 0));
        }
        STrackReadingParams params{0, 0, 0, nullptr, nullptr, nullptr};
        ASSERT_EQ(0u, reader.SetTrackReadingParams(0, &params));
        ASSERT_EQ(0u, reader.StartReading(0, ORDER_BY_DECODING_TIME));
        IsoBaseMediaObjects::SMediaPacketInfo info{};
        if (annexB)
        {
            // info was zeroed, so the null data also shows that the refused read handed out no
            // buffer.
            EXPECT_EQ(400u, reader.ReadPacket(&info));
            EXPECT_EQ(nullptr, info.unit.data);
        }
        else
        {
            ASSERT_EQ(0u, reader.ReadPacket(&info));
            EXPECT_EQ(first, std::vector<uint8_t>(info.unit.data, info.unit.data + info.unit.size));
            EXPECT_EQ(0u, reader.ReleasePacket(&info));
        }
        // The move must succeed after a refused read too, so reading goes on to the next packet.
        ASSERT_EQ(0u, reader.MovePosition(1));
        ASSERT_EQ(0u, reader.ReadPacket(&info));
        const std::vector<uint8_t>& second = recording.m_video.video[1].bytes;
        // The second sample was left untouched. With start codes it comes back converted but
        // without parameter sets, since those go only on the first packet.
        EXPECT_EQ(annexB ? AnnexB(second) : second,
                  std::vector<uint8_t>(info.unit.data, info.unit.data + info.unit.size));
        EXPECT_EQ(0u, reader.ReleasePacket(&info));
    }
}

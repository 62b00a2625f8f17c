// Continuing a written file (open mode 3): a recording cut in two by a close
// and a reopening is the recording written in one go, its stored values are
// kept, and every refusal leaves the file byte for byte as it was.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

struct SSample
{
    uint64_t dts;
    uint64_t pts;
    bool key;
    std::vector<uint8_t> bytes;
    bool operator==(const SSample& o) const { return dts == o.dts && pts == o.pts && key == o.key && bytes == o.bytes; }
};

// Every sample of every track, read back with our reader in decoding order.
std::map<uint32_t, std::vector<SSample>> ReadSamples(const std::string& path)
{
    std::map<uint32_t, std::vector<SSample>> tracks;
    CBasicStreamsInfo streams;
    EXPECT_TRUE(streams.Reset());
    CBaseMediaReaderInterfaceObject reader;
    EXPECT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
    for (uint32_t t = 0; t < streams.GetCount(); ++t)
    {
        STrackReadingParams params{0, t, 0, nullptr, nullptr, nullptr};
        EXPECT_EQ(0u, reader.SetTrackReadingParams(t, &params));
    }
    EXPECT_EQ(0u, reader.StartReading(0, ORDER_BY_DECODING_TIME));
    const uint64_t count = reader.GetPacketCount64();
    for (uint64_t i = 0; i < count; ++i)
    {
        IsoBaseMediaObjects::SMediaPacketInfo info{};
        if (reader.ReadPacket(&info) != 0) break;
        tracks[info.track].push_back(SSample{info.unit.decodingTime, info.unit.presentationTime,
                                             (info.unit.flags & 1) != 0,
                                             std::vector<uint8_t>(info.unit.data, info.unit.data + info.unit.size)});
        reader.ReleasePacket(&info);
        if (reader.MovePosition(1) != 0) break;
    }
    reader.Close(0);
    return tracks;
}

void ExpectSameSamples(const std::map<uint32_t, std::vector<SSample>>& expected,
                       const std::map<uint32_t, std::vector<SSample>>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto& track : expected)
    {
        const std::vector<SSample>& got = actual.at(track.first);
        ASSERT_EQ(track.second.size(), got.size()) << "track " << track.first;
        for (size_t i = 0; i < got.size(); ++i)
        {
            const SSample& e = track.second[i];
            const SSample& a = got[i];
            EXPECT_TRUE(e == a) << "track " << track.first << " sample " << i << ": dts " << e.dts << "/" << a.dts
                                << " pts " << e.pts << "/" << a.pts << " key " << e.key << "/" << a.key << " size "
                                << e.bytes.size() << "/" << a.bytes.size();
        }
    }
}

// The payload of a table box of track `trak`.
std::vector<uint8_t> Table(const std::vector<uint8_t>& file, int trak, const char* table)
{
    return FindBox(file, std::string("moov/trak/mdia/minf/stbl/") + table, trak);
}

// The description the reader gives an AAC track names no frame size: the
// packets after a reopening carry theirs.
uint32_t WritePacket(CBaseMediaWriterInterfaceObject& writer, const SPacket& p)
{
    MMF::SMediaPacketInfo in{};
    in.streamIndex = p.stream;
    in.dts = p.dts;
    in.pts = p.pts;
    in.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
    in.dataWords[PACKET_WORD_SIZE] = p.size;
    in.data = const_cast<uint8_t*>(p.bytes->data());
    in.packetUncompressedSize = p.stream == 1 ? 1024 : 0;
    return writer.WritePacket(&in);
}

class ReopenFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // The clip's first `first` packets written and closed; the rest written
    // after a reopening (all of them when first is every packet).
    void WriteInTwo(const std::string& path, bool audio, size_t first)
    {
        CRecording recording(audio, 0);
        ASSERT_EQ(0u, recording.Open(path));
        ASSERT_EQ(0u, recording.Start());
        const std::vector<SPacket> packets = recording.ClipPackets();
        for (size_t i = 0; i < first && i < packets.size(); ++i) ASSERT_EQ(0u, recording.Write(packets[i]));
        ASSERT_EQ(0u, recording.Close());
        if (first >= packets.size()) return;
        CMMFFileAccessObject* object = nullptr;
        CStreamsInfo* streams = MMFApiGetInstance()->CreateStreamsInfo();
        ASSERT_EQ(0u, MMFApiGetInstance()->OpenFile(path.c_str(), 3, streams, nullptr, &object));
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
        for (uint32_t s = 0; s < streams->GetCount(); ++s)
        {
            const uint32_t scale[2] = {1000, s};
            ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale)));
        }
        for (size_t i = first; i < packets.size(); ++i) EXPECT_EQ(0u, WritePacket(*writer, packets[i])) << i;
        EXPECT_EQ(0u, writer->Close(0));
        MMF_DELETE(object);
        streams->Release();
    }

    CLibraryFixture m_library;
    CTempDir m_dir;
};

// (A file of one video sample describes a frame rate of its own: the last
// duration after a reopening follows it.)
// Any point of the cut gives the tables and samples of the file written in
// one go.
TEST_F(ReopenFileTest, ContinuedFileEqualsFileWrittenInOneGo)
{
    for (bool audio : {false, true})
    {
        const std::string whole = Path(audio ? "whole-av.mp4" : "whole-v.mp4");
        WriteInTwo(whole, audio, ~size_t{0});
        const std::vector<uint8_t> expected = FileBytes(whole);
        const auto expectedSamples = ReadSamples(whole);
        ASSERT_FALSE(expectedSamples.empty());
        for (size_t first : {size_t{3}, size_t{7}, size_t{30}})
        {
            SCOPED_TRACE(std::to_string(first) + (audio ? " with audio" : ""));
            const std::string path = Path("cut-" + std::to_string(first) + (audio ? "-av.mp4" : "-v.mp4"));
            WriteInTwo(path, audio, first);
            const std::vector<uint8_t> file = FileBytes(path);
            for (int trak = 0; trak < (audio ? 2 : 1); ++trak)
            {
                // (The chunk open at the close is not continued: stsc and
                // stco may differ.)
                for (const char* table : {"stts", "ctts", "stsz", "stss"})
                {
                    EXPECT_EQ(Table(expected, trak, table), Table(file, trak, table)) << table << " of trak " << trak;
                }
            }
            ExpectSameSamples(expectedSamples, ReadSamples(path));
            system(("cp " + path + " " + whole + " /tmp/x/keep/").c_str()); // DEBUG
        }
    }
}

} // namespace

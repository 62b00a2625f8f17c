// Continuing a written file (open mode 3): a recording cut in two by a close
// and a reopening is the recording written in one go, its stored values are
// kept, and every refusal leaves the file byte for byte as it was.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/ReopenTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/ReaderTestSupport.h"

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

// Offsets of the boxes along `path` ("moov/trak/tkhd"), outermost first;
// `index` picks the 'trak' (or, without one, the box at the last step).
// Empty when absent.
std::vector<size_t> BoxChain(const std::vector<uint8_t>& bytes, const std::string& path, int index = 0)
{
    std::vector<size_t> chain;
    size_t begin = 0, end = bytes.size(), from = 0;
    while (from <= path.size())
    {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string type = path.substr(from, slash - from);
        const bool last = slash == path.size();
        int seen = 0;
        bool found = false;
        for (size_t at = begin; at + 8 <= end;)
        {
            uint64_t size = BoxU32(bytes, at);
            size_t header = 8;
            if (size == 1) size = BoxU64(bytes, at + 8), header = 16;
            if (size < header || at + size > end) return {};
            // Sample entries: their boxes follow the entry's fixed fields.
            size_t inner = header;
            if (type == "stsd") inner = header + 8;
            if (type == "avc1") inner = header + 78;
            if (type == "mp4a") inner = header + 28;
            const bool indexed = type == "trak" || (last && path.find("trak") == std::string::npos);
            if (std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == type && (!indexed || seen++ == index))
            {
                chain.push_back(at);
                begin = at + inner;
                end = at + size;
                found = true;
                break;
            }
            at += size;
        }
        if (!found) return {};
        from = slash + 1;
    }
    return chain;
}

// The whole box at `path` of trak `index` (as BoxChain picks it).
std::vector<uint8_t> Box(const std::vector<uint8_t>& bytes, const std::string& path, int index = 0)
{
    const std::vector<size_t> chain = BoxChain(bytes, path, index);
    if (chain.empty()) return {};
    const size_t at = chain.back();
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + BoxU32(bytes, at)));
}

// A table box of track `trak`.
std::vector<uint8_t> Table(const std::vector<uint8_t>& file, int trak, const char* table)
{
    return Box(file, std::string("moov/trak/mdia/minf/stbl/") + table, trak);
}

void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Removes the last `count` bytes of the box at `path` (32-bit sizes), the
// sizes of its parents following.
void ShrinkBox(std::vector<uint8_t>& bytes, const std::string& path, uint32_t count, int index = 0)
{
    const std::vector<size_t> chain = BoxChain(bytes, path, index);
    ASSERT_FALSE(chain.empty()) << path;
    const size_t end = chain.back() + BoxU32(bytes, chain.back());
    for (size_t at : chain) PutU32(bytes, at, BoxU32(bytes, at) - count);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(end - count), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// One zero byte more at the end of the box at `path`, the sizes of its
// parents following.
void GrowBox(std::vector<uint8_t>& bytes, const std::string& path, int index = 0)
{
    const std::vector<size_t> chain = BoxChain(bytes, path, index);
    ASSERT_FALSE(chain.empty()) << path;
    const size_t end = chain.back() + BoxU32(bytes, chain.back());
    for (size_t at : chain) PutU32(bytes, at, BoxU32(bytes, at) + 1);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
}

// The file under the composer of a reopened file, failing one step: the
// n-th access change (1: the opening, 2: the media data's switch to
// appending) or the cut of the old movie box.
class CFailingFsFile : public IO::CFsFileIO
{
public:
    struct SSettings
    {
        uint32_t failAccessChange = 0;
        bool failCut = false;
        uint32_t accessChanges = 0;
    };
    using CFsFileIO::CFsFileIO;
    bool SetAccessType(IO::EFileAccessType type) override
    {
        if (++m_settings->accessChanges == m_settings->failAccessChange) return Fail(MMF_ERROR_IO, 0);
        return CFsFileIO::SetAccessType(type);
    }
    bool SetSize(uint64_t size) override
    {
        if (m_settings->failCut) return Fail(MMF_ERROR_IO, 0);
        return CFsFileIO::SetSize(size);
    }
    static IO::CFsFileIO* Create(CErrorReporting* errors, void* settings)
    {
        CFailingFsFile* file = MMF_NEW(CFailingFsFile, MMF_TAG_WRITER_OBJECT, errors);
        if (file != nullptr) file->m_settings = static_cast<SSettings*>(settings);
        return file;
    }

private:
    SSettings* m_settings = nullptr;
};

class ReopenFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // The whole clip, closed.
    std::string Recorded(const std::string& name, bool audio = true, uint32_t reserve = 0)
    {
        const std::string path = Path(name);
        CRecording recording(audio, reserve);
        EXPECT_EQ(0u, recording.Open(path));
        EXPECT_EQ(0u, recording.Start());
        for (uint32_t answer : recording.WriteClip()) EXPECT_EQ(0u, answer);
        EXPECT_EQ(0u, recording.Close());
        return path;
    }

    // Open mode 3 and, when it succeeds, a close; the answer of the open.
    uint32_t Reopen(const std::string& path, const std::vector<std::pair<uint32_t, uintptr_t>>& parameters = {},
                    const std::function<uint32_t(CBaseMediaWriterInterfaceObject&, CStreamsInfo&)>& work = nullptr)
    {
        CMMFApi& api = *MMFApiGetInstance();
        CStreamsInfo* streams = api.CreateStreamsInfo();
        CParamsContainer* params = api.CreateParamsContainer();
        for (const auto& p : parameters) params->Add(p.first, p.second);
        CMMFFileAccessObject* object = nullptr;
        const uint32_t code = api.OpenFile(path.c_str(), 3, streams, params, &object);
        if (object != nullptr)
        {
            auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
            if (work)
            {
                EXPECT_EQ(0u, work(*writer, *streams));
            }
            EXPECT_EQ(0u, writer->Close(0));
            MMF_DELETE(object);
        }
        streams->Release();
        params->Release();
        return code;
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
        WriteClipInTwo(whole, audio, ~size_t{0});
        const std::vector<uint8_t> expected = FileBytes(whole);
        const auto expectedSamples = ReadSamples(whole);
        ASSERT_FALSE(expectedSamples.empty());
        for (size_t first : {size_t{3}, size_t{7}, size_t{30}})
        {
            SCOPED_TRACE(std::to_string(first) + (audio ? " with audio" : ""));
            const std::string path = Path("cut-" + std::to_string(first) + (audio ? "-av.mp4" : "-v.mp4"));
            WriteClipInTwo(path, audio, first);
            const std::vector<uint8_t> file = FileBytes(path);
            for (int trak = 0; trak < (audio ? 2 : 1); ++trak)
            {
                // (The chunk open at the close is not continued: stsc and
                // stco may differ.)
                ASSERT_FALSE(Table(file, trak, "stsz").empty());
                for (const char* table : {"stts", "ctts", "stsz", "stss"})
                {
                    EXPECT_EQ(Table(expected, trak, table), Table(file, trak, table)) << table << " of trak " << trak;
                }
            }
            ExpectSameSamples(expectedSamples, ReadSamples(path));
        }
    }
}

// Reopened and closed without new samples or tracks, a file is what it was:
// every stored value kept, the modification time as stored. New samples
// date the movie and the tracks at the reopening.
TEST_F(ReopenFileTest, StoredValuesAreKept)
{
    const std::string path = Recorded("kept.mp4");
    const std::vector<uint8_t> before = FileBytes(path);
    ASSERT_EQ(0u, Reopen(path));
    EXPECT_EQ(before, FileBytes(path));

    CRecording clip(true, 0);
    const std::vector<SPacket> packets = clip.ClipPackets(2000);
    const uint64_t start = static_cast<uint64_t>(time(nullptr)) + 2082844800ull;  // seconds since 1904
    ASSERT_EQ(0u, Reopen(path, {}, [&](CBaseMediaWriterInterfaceObject& writer, CStreamsInfo&) {
        const uint32_t scales[2][2] = {{1000, 0}, {1000, 1}};
        for (const auto& scale : scales) writer.SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale));
        return WritePacket(writer, packets[0]) | WritePacket(writer, packets[1]);
    }));
    const std::vector<uint8_t> after = FileBytes(path);
    ASSERT_GT(after.size(), before.size());
    const std::vector<uint8_t> mvhdBefore = Box(before, "moov/mvhd");
    const std::vector<uint8_t> mvhdAfter = Box(after, "moov/mvhd");
    ASSERT_EQ(mvhdBefore.size(), mvhdAfter.size());
    EXPECT_EQ(BoxU32(mvhdBefore, 12), BoxU32(mvhdAfter, 12)) << "creation time";
    EXPECT_GE(BoxU32(mvhdAfter, 16), start) << "modification time";
    for (int trak = 0; trak < 2; ++trak)
    {
        const std::vector<uint8_t> tkhd = Box(after, "moov/trak/tkhd", trak);
        EXPECT_EQ(BoxU32(Box(before, "moov/trak/tkhd", trak), 12), BoxU32(tkhd, 12));
        EXPECT_GE(BoxU32(tkhd, 16), start);
        // Matrix, handler, sample entry and its codec boxes as stored.
        const std::vector<uint8_t> stored = Box(before, "moov/trak/tkhd", trak);
        ASSERT_EQ(stored.size(), tkhd.size());
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 32, stored.end()),
                  std::vector<uint8_t>(tkhd.begin() + 32, tkhd.end()));
        EXPECT_EQ(Box(before, "moov/trak/mdia/hdlr", trak), Box(after, "moov/trak/mdia/hdlr", trak));
        EXPECT_EQ(Box(before, "moov/trak/mdia/minf/stbl/stsd", trak),
                  Box(after, "moov/trak/mdia/minf/stbl/stsd", trak));
    }
    // One movie box, after the media data.
    const std::vector<std::string> boxes = TopLevelBoxes(after);
    ASSERT_EQ(4u, boxes.size());
    EXPECT_EQ("mdat", boxes[2].substr(0, 4));
    EXPECT_EQ("moov", boxes[3].substr(0, 4));
}

// Every refusal of a reopening leaves the file byte for byte as it was.
TEST_F(ReopenFileTest, RefusalsLeaveTheFileAsItWas)
{
    struct SCase
    {
        const char* name;
        uint32_t code;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::vector<std::pair<uint32_t, uintptr_t>> parameters;
        uint32_t reserve;
    };
    auto at = [](std::vector<uint8_t>& bytes, const std::string& path, int index = 0) {
        const std::vector<size_t> chain = BoxChain(bytes, path, index);
        EXPECT_FALSE(chain.empty()) << path;
        return chain.empty() ? size_t{0} : chain.back();
    };
    // Offsets inside the audio track's 'esds' (after its 12-byte header and
    // the 2-byte ES_Descriptor header): ES_ID; the SL descriptor is last.
    const std::string esds = "moov/trak/mdia/minf/stbl/stsd/mp4a/esds";
    const std::vector<SCase> cases = {
        {"movie before media data", 67, nullptr, {}, 16384},
        {"reserve asked", 66, nullptr, {{PARAM_MOVIE_RESERVE, 4096}}, 0},
        {"no mdat", 16, [&](std::vector<uint8_t>& b) { std::memcpy(&b[at(b, "mdat") + 4], "skip", 4); }, {}, 0},
        {"no moov", 406, [&](std::vector<uint8_t>& b) { std::memcpy(&b[at(b, "moov") + 4], "skip", 4); }, {}, 0},
        {"mvhd version 2", 411, [&](std::vector<uint8_t>& b) { b[at(b, "moov/mvhd") + 8] = 2; }, {}, 0},
        {"tkhd of 83 bytes", 400, [&](std::vector<uint8_t>& b) { ShrinkBox(b, "moov/trak/tkhd", 1); }, {}, 0},
        {"ES_ID not the track id", 418, [&](std::vector<uint8_t>& b) { b[at(b, esds, 1) + 15] ^= 0x40; }, {}, 0},
        {"SL length not 1", 421,
         [&](std::vector<uint8_t>& b) {
             // SL descriptor of 2 bytes, the ES_Descriptor (1-byte length)
             // and every box around it one byte longer.
             const size_t box = at(b, esds, 1);
             b[box + 12 + 1] = static_cast<uint8_t>(b[box + 12 + 1] + 1);
             b[box + BoxU32(b, box) - 2] = 2;
             GrowBox(b, esds, 1);
         },
         {}, 0},
        {"SL predefined 0", 425,
         [&](std::vector<uint8_t>& b) {
             const size_t box = at(b, esds, 1);
             b[box + BoxU32(b, box) - 1] = 0;
         },
         {}, 0},
        {"trak the reader drops", 23, [&](std::vector<uint8_t>& b) { b[at(b, "moov/trak/mdia/mdhd", 1) + 8] = 2; }, {},
         0},
        {"stts last count 0", 400,
         [&](std::vector<uint8_t>& b) {
             const size_t box = at(b, "moov/trak/mdia/minf/stbl/stts", 0);
             PutU32(b, box + BoxU32(b, box) - 8, 0);
         },
         {}, 0},
        // Tables whose counts run past their box: the reader cannot read
        // the track, and the writer may not drop it.
        {"stts entries past the box", 23,
         [&](std::vector<uint8_t>& b) { PutU32(b, at(b, "moov/trak/mdia/minf/stbl/stts", 0) + 12, 0x20000001); }, {},
         0},
        {"ctts entries past the box", 23,
         [&](std::vector<uint8_t>& b) { PutU32(b, at(b, "moov/trak/mdia/minf/stbl/ctts", 0) + 12, 0xFFFFFFFF); }, {},
         0},
        {"stco entries past the box", 23,
         [&](std::vector<uint8_t>& b) { PutU32(b, at(b, "moov/trak/mdia/minf/stbl/stco", 1) + 12, 0x40000000); }, {},
         0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = Recorded(std::string(c.name) + ".mp4", true, c.reserve);
        if (c.patch)
        {
            std::vector<uint8_t> bytes = FileBytes(path);
            c.patch(bytes);
            ASSERT_TRUE(ReaderTest::WriteFile(path, std::string(bytes.begin(), bytes.end())));
        }
        const std::vector<uint8_t> before = FileBytes(path);
        EXPECT_EQ(c.code, Reopen(path, c.parameters));
        EXPECT_EQ(before, FileBytes(path));
    }
}

// The old movie box is cut off only when nothing else can fail: a failure
// in the last steps of the opening leaves the file whole.
TEST_F(ReopenFileTest, FailedOpeningLeavesTheFileWhole)
{
    struct SCase
    {
        const char* name;
        uint32_t failAccessChange;
        bool failCut;
    } cases[] = {
        {"media data switch to appending", 2, false},
        {"cut of the movie box", 0, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = Recorded(std::string(c.name) + ".mp4");
        const std::vector<uint8_t> before = FileBytes(path);
        CFailingFsFile::SSettings settings;
        settings.failAccessChange = c.failAccessChange;
        settings.failCut = c.failCut;
        CStandardBaseMediaFileComposer::SetFsFileFactory(&CFailingFsFile::Create, &settings);
        const uint32_t code = Reopen(path);
        CStandardBaseMediaFileComposer::SetFsFileFactory(nullptr, nullptr);
        EXPECT_NE(0u, code);
        EXPECT_EQ(before, FileBytes(path));
        // The file is still one that can be continued.
        EXPECT_EQ(0u, Reopen(path));
        EXPECT_EQ(before, FileBytes(path));
    }
}

// A 16-byte 'mdat' header stays 64-bit and gets its size at the close; the
// samples behind it stay where they are.
TEST_F(ReopenFileTest, LargeMediaDataHeaderStaysLarge)
{
    const std::string path = Recorded("large-header.mp4", false);
    std::vector<uint8_t> bytes = FileBytes(path);
    const size_t wide = BoxChain(bytes, "wide").front();
    const uint32_t mdatSize = BoxU32(bytes, wide + 8);
    const uint8_t header[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0,
                                static_cast<uint8_t>((mdatSize + 8) >> 24), static_cast<uint8_t>((mdatSize + 8) >> 16),
                                static_cast<uint8_t>((mdatSize + 8) >> 8), static_cast<uint8_t>(mdatSize + 8)};
    std::memcpy(&bytes[wide], header, sizeof(header));
    ASSERT_TRUE(ReaderTest::WriteFile(path, std::string(bytes.begin(), bytes.end())));
    const auto stored = ReadSamples(path);
    ASSERT_EQ(1u, stored.size());

    CRecording clip(false, 0);
    const std::vector<SPacket> packets = clip.ClipPackets(5000);
    ASSERT_EQ(0u, Reopen(path, {}, [&](CBaseMediaWriterInterfaceObject& writer, CStreamsInfo&) {
        const uint32_t scale[2] = {1000, 0};
        writer.SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale));
        return WritePacket(writer, packets[0]);
    }));
    const std::vector<uint8_t> after = FileBytes(path);
    const std::vector<std::string> boxes = TopLevelBoxes(after);
    ASSERT_EQ(3u, boxes.size());
    EXPECT_EQ(1u, BoxU32(after, wide));
    const uint64_t size = BoxU64(after, wide + 8);
    EXPECT_EQ("mdat " + std::to_string(size), boxes[1]);
    EXPECT_EQ(mdatSize + 8 + packets[0].size, size);
    const auto read = ReadSamples(path);
    ASSERT_EQ(stored.at(0).size() + 1, read.at(0).size());
    for (size_t i = 0; i < stored.at(0).size(); ++i) EXPECT_TRUE(stored.at(0)[i] == read.at(0)[i]) << i;
    EXPECT_EQ(*packets[0].bytes, read.at(0).back().bytes);
}

// A track added to a reopened file is dated at the reopening; the stored
// track keeps its creation time.
TEST_F(ReopenFileTest, TrackAddedAfterReopeningIsDatedThen)
{
    const std::string path = Path("added.mov");
    CMMFApi& api = *MMFApiGetInstance();
    {
        CStreamsInfo* streams = api.CreateStreamsInfo();
        SVideoStreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_VIDEO;
        v.width = 64;
        v.height = 48;
        ASSERT_EQ(0u, streams->AddStream(v));
        CMMFFileAccessObject* object = nullptr;
        ASSERT_EQ(0u, api.OpenFile(path.c_str(), 2, streams, nullptr, &object));
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
        ASSERT_EQ(0u, writer->WriteHeader());
        const std::vector<uint8_t> frame(200, 0x5A);
        for (uint64_t ms : {0, 100})
        {
            MMF::SMediaPacketInfo in{};
            in.dts = in.pts = ms;
            in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
            in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(frame.size());
            in.data = const_cast<uint8_t*>(frame.data());
            ASSERT_EQ(0u, writer->WritePacket(&in));
        }
        ASSERT_EQ(0u, writer->Close(0));
        MMF_DELETE(object);
        streams->Release();
    }
    const std::vector<uint8_t> before = FileBytes(path);
    // The stored file is dated well before the reopening.
    std::vector<uint8_t> dated = before;
    for (const char* box : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd"})
    {
        const size_t at = BoxChain(dated, box).back();
        PutU32(dated, at + 12, 1000);
        PutU32(dated, at + 16, 1000);
    }
    ASSERT_TRUE(ReaderTest::WriteFile(path, std::string(dated.begin(), dated.end())));
    const std::vector<uint8_t> hello = {0, 5, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(0u, Reopen(path, {}, [&](CBaseMediaWriterInterfaceObject& writer, CStreamsInfo&) {
        uint32_t code = writer.AddTextStream();
        const uint32_t scale[2] = {1000, 1};
        code |= writer.SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale));
        MMF::SMediaPacketInfo in{};
        in.streamIndex = 1;
        in.dts = in.pts = 150;
        in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(hello.size());
        in.data = const_cast<uint8_t*>(hello.data());
        return code | writer.WritePacket(&in);
    }));
    const std::vector<uint8_t> after = FileBytes(path);
    const std::vector<uint8_t> stored = Box(after, "moov/trak/tkhd", 0);
    const std::vector<uint8_t> added = Box(after, "moov/trak/tkhd", 1);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(1000u, BoxU32(stored, 12));
    EXPECT_GT(BoxU32(added, 12), 1000u);
    EXPECT_EQ(BoxU32(added, 12), BoxU32(added, 16));
    EXPECT_EQ(BoxU32(added, 12), BoxU32(Box(after, "moov/mvhd"), 16));
    EXPECT_EQ(2u, BoxU32(added, 20));  // the next track id
    const auto read = ReadSamples(path);
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ(2u, read.at(0).size());
    ASSERT_EQ(1u, read.at(1).size());
    EXPECT_EQ(hello, read.at(1)[0].bytes);
}

} // namespace

// CMP4Sink over real files: the tracks and brands a stream table gives, the
// moov reserve, times relative to each file's first packet, the refusals
// and a close that cannot finish its file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace
{
using MMFTest::BoxU32;
using MMFTest::FileBytes;
using MMFTest::FindBox;

// Chooses the streams Table builds. h264 or jpeg gives a video stream (codec 3 for jpeg), and
// h264Config decides whether the H.264 stream carries its configuration record. aac or a nonzero
// rawAudioCodec gives an audio stream, which carries the clip's configuration only for AAC.
struct STable
{
    bool h264 = false;
    bool h264Config = true;
    bool aac = false;
    uint32_t rawAudioCodec = 0;  // 3, 4 or 5
    bool jpeg = false;
};

class CMP4SinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The library fixture must have started before the sink library is initialised.
        ASSERT_TRUE(m_library.Started());
        Mp4SinkLibraryInit();
        m_dir = MakeTestTempDir("mp4sink");
        ASSERT_FALSE(m_dir.empty());
        // Both clips come from the same FLV file. The asserts below guard Table, which copies the
        // clip's avcC and audio configuration into the streams.
        m_video = MMFTest::ReadFlvClip(MMFTest::ClipPath("bframes.flv"));
        m_audio = MMFTest::ReadFlvAudio(MMFTest::ClipPath("bframes.flv"));
        ASSERT_FALSE(m_video.avcC.empty());
        ASSERT_FALSE(m_audio.config.empty());
    }
    void TearDown() override
    {
        // The sink is created only by MakeSink, so a test that never makes one leaves it null.
        if (m_sink != nullptr) DeleteMediaContainer(m_sink);
        RemoveTestTempPath(m_dir);
    }

    // A table of the given streams (video first), its video of that size
    // and configuration (the clip's when none is given).
    CMediaContentInfoSource* Table(const STable& t, uint32_t width = 64, uint32_t height = 48,
                                   const std::vector<uint8_t>* avcC = nullptr)
    {
        // Without an explicit record the clip's own avcC is used, so the video stream matches the
        // packets WriteClip sends.
        if (avcC == nullptr) avcC = &m_video.avcC;
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        if (t.h264 || t.jpeg)
        {
            SContentH264Stream v;
            memset(&v, 0, sizeof(v));
            v.mediaType = MEDIA_TYPE_VIDEO;
            v.codec = t.jpeg ? 3u : static_cast<uint32_t>(VIDEO_CODEC_H264);
            v.width = width;
            v.height = height;
            if (t.h264 && t.h264Config)
            {
                v.extradata = const_cast<uint8_t*>(avcC->data());
                v.extradataSize = static_cast<uint32_t>(avcC->size());
            }
            // Video is added before audio, so with both present video is stream 0 and audio stream
            // 1; Chunk relies on this order when it maps stream 0 to the video kind.
            EXPECT_TRUE(table->AddStream(v, true));
        }
        if (t.aac || t.rawAudioCodec != 0)
        {
            SContentAudioStream a;
            memset(&a, 0, sizeof(a));
            a.mediaType = MEDIA_TYPE_AUDIO;
            a.codec = t.aac ? AUDIO_CODEC_AAC : t.rawAudioCodec;
            a.sampleRate = 22050;
            a.channels = 1;
            a.sampleSize = 16;
            if (t.aac)
            {
                a.extradata = m_audio.config.data();
                a.extradataSize = static_cast<uint32_t>(m_audio.config.size());
            }
            EXPECT_TRUE(table->AddStream(a, true));
        }
        return table;
    }
    // A sink over a table of the given streams (video first).
    void MakeSink(const STable& t, int32_t moovReserve = 0)
    {
        CMediaContentInfoSource* table = Table(t);
        m_sink = CreateMediaContainer(CONTAINER_MP4_SINK);
        ASSERT_NE(nullptr, m_sink);
        SMediaContainerSettings settings;
        memset(&settings, 0, sizeof(settings));
        // The reserve is passed as unsigned, so -5 arrives as 4294967291; MoovReserve expects such
        // a value to open like 0.
        settings.fileOption = static_cast<uint32_t>(moovReserve);
        EXPECT_EQ(0, m_sink->SetSettings(settings).m_code);
        // The first table is taken with code 0; any later SetContentInfo is answered with 1.
        EXPECT_EQ(0, m_sink->SetContentInfo(table).m_code);
        EXPECT_EQ(1, m_sink->SetContentInfo(table).m_code);  // once only
        // Only the test's reference is dropped; the sink keeps using the table afterwards.
        table->Release();
    }
    // Stream 0 becomes a video chunk and every other stream an audio chunk. The bytes are copied
    // into a tracked array that the buffer then holds; empty bytes leave the chunk with no buffer.
    static SMediaChunk Chunk(uint32_t stream, int64_t dts, int64_t pts, bool key, const std::vector<uint8_t>& bytes)
    {
        SMediaChunk chunk{};
        chunk.m_trackIndex = stream;
        chunk.m_kind = stream == 0 ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
        chunk.m_decodeTimeMs = dts;
        chunk.m_timestampMs = pts;
        chunk.m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
        if (!bytes.empty())
        {
            uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(bytes.size(), TAVO_HERE));
            memcpy(copy, bytes.data(), bytes.size());
            chunk.m_buffer.InitArray(copy, static_cast<uint32_t>(bytes.size()));
        }
        return chunk;
    }
    // Returns the sink's code. Whatever that code is, the sink must leave the chunk's buffer
    // empty; the Release afterwards frees a buffer the sink did not take, so a failed expectation
    // does not also leak.
    int32_t Write(uint32_t stream, int64_t dts, int64_t pts, bool key, const std::vector<uint8_t>& bytes)
    {
        SMediaChunk chunk = Chunk(stream, dts, pts, key, bytes);
        const int32_t code = m_sink->write(chunk).m_code;
        EXPECT_TRUE(chunk.m_buffer.IsEmpty());  // released in every case
        chunk.m_buffer.Release();
        return code;
    }
    // The video clip (and its audio on stream 1), shifted by offset ms.
    void WriteClip(int64_t offset, bool audio)
    {
        size_t a = 0;
        for (const MMFTest::SClipPacket& v : m_video.video)
        {
            while (audio && a < m_audio.frames.size() && m_audio.frames[a].dts < v.dts)
            {
                EXPECT_EQ(0, Write(1, m_audio.frames[a].dts + offset, m_audio.frames[a].pts + offset, true,
                                   m_audio.frames[a].bytes));
                ++a;
            }
            EXPECT_EQ(0, Write(0, v.dts + offset, v.pts + offset, v.key, v.bytes));
        }
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    // Gives the box size, then the payload with its four-byte minor version erased. For a 28-byte
    // ftyp, the 20 payload bytes are the major brand, the minor version and three brands, which
    // gives "28 isomisomavc1mp41". Anything that does not start with an ftyp box gives an empty
    // string.
    static std::string Ftyp(const std::vector<uint8_t>& file)
    {
        if (file.size() < 8 || memcmp(&file[4], "ftyp", 4) != 0) return "";
        return std::to_string(BoxU32(file, 0)) + " " +
               std::string(reinterpret_cast<const char*>(&file[8]), BoxU32(file, 0) - 8).erase(4, 4);
    }

    MMFTest::CLibraryFixture m_library;
    std::string m_dir;
    MMFTest::SFlvClip m_video;
    MMFTest::SAudioClip m_audio;
    // Owned by the fixture: it is deleted in TearDown, and the table-driven tests also delete it
    // before making a new one for each case.
    CMediaContainer* m_sink = nullptr;
};

TEST_F(CMP4SinkTest, StreamTablesGiveTracksAndBrands)
{
    struct Case
    {
        const char* name;
        STable table;
        bool opens;
        const char* ftyp;  // size, major brand and compatible brands
        int32_t videoTrack, audioTrack;
        uint32_t audioScale;
    };
    // A videoTrack of -1 means no video track. H.264 without a configuration record is not
    // recorded: with AAC, the audio becomes track 0 and the brands lose avc1, and alone it leaves
    // nothing, so the open is refused. Audio codec 2 is left out, which also drops the mp41 brand.
    const Case cases[] = {
        {"h264+aac", {true, true, true, 0, false}, true, "28 isomisomavc1mp41", 0, 1, 1000},
        {"aac only", {false, true, true, 0, false}, true, "24 isomisommp41", -1, 0, 1000},
        {"h264 not configured yet + aac", {true, false, true, 0, false}, true, "24 isomisommp41", -1, 0, 1000},
        {"h264 not configured yet, alone", {true, false, false, 0, false}, false, "", -1, -1, 0},
        {"audio codec 2 is not recorded", {true, true, false, 2, false}, true, "24 isomisomavc1", 0, -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (m_sink != nullptr) DeleteMediaContainer(m_sink);
        MakeSink(c.table);
        const std::string path = Path("t.mp4");
        // The file is removed first, so a refused open cannot leave an earlier case's file to be
        // read.
        unlink(path.c_str());
        ASSERT_EQ(c.opens ? 0 : 1, m_sink->OpenFile(path.c_str()).m_code);
        if (!c.opens) continue;
        CMP4Sink* sink = static_cast<CMP4Sink*>(m_sink);
        const bool hasVideo = c.table.h264 || c.table.jpeg;
        // GetTrackOfStream(0) is asked only when the table has a video stream; the audio stream's
        // index is 1 after video and 0 without it.
        EXPECT_EQ(c.videoTrack, hasVideo ? sink->GetTrackOfStream(0) : -1);
        EXPECT_EQ(c.audioTrack, sink->GetTrackOfStream(hasVideo ? 1 : 0));
        // Notify(0) finishes the file, and only then are its bytes read back.
        EXPECT_EQ(0, m_sink->Notify(0).m_code);
        const std::vector<uint8_t> file = FileBytes(path);
        EXPECT_EQ(c.ftyp, Ftyp(file));
        if (c.audioTrack >= 0)
        {
            // The audio trak is found by its track number; for a version 0 mdhd the timescale sits
            // at offset 20 (8-byte box header, version and flags, creation and modification
            // times).
            const std::vector<uint8_t> mdhd = FindBox(FindBox(file, "moov/trak", c.audioTrack), "trak/mdia/mdhd");
            ASSERT_GE(mdhd.size(), 24u);
            EXPECT_EQ(c.audioScale, BoxU32(mdhd, 20));
        }
    }
}

TEST_F(CMP4SinkTest, MoovReserve)
{
    struct Case
    {
        int32_t reserve;
        bool opens;
        bool moovFirst;
    };
    // A reserve of 0 or -5 leaves moov after mdat, 128 is refused at open, and 4096 places moov
    // before mdat.
    const Case cases[] = {{0, true, false}, {-5, true, false}, {128, false, false}, {4096, true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reserve);
        if (m_sink != nullptr) DeleteMediaContainer(m_sink);
        MakeSink(STable{true, true, true, 0, false}, c.reserve);
        const std::string path = Path("r.mp4");
        ASSERT_EQ(c.opens ? 0 : 1, m_sink->OpenFile(path.c_str()).m_code);
        EXPECT_EQ(c.opens, static_cast<CMP4Sink*>(m_sink)->IsFileOpen());
        if (!c.opens) continue;
        WriteClip(0, true);
        EXPECT_EQ(0, m_sink->Notify(0).m_code);
        const std::vector<std::string> boxes = MMFTest::TopLevelBoxes(FileBytes(path));
        // Both indices start at boxes.size() as "not found", so the two asserts below require that
        // each box is present.
        size_t moov = boxes.size(), mdat = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i)
        {
            if (boxes[i].compare(0, 4, "moov") == 0) moov = i;
            if (boxes[i].compare(0, 4, "mdat") == 0) mdat = i;
        }
        ASSERT_LT(moov, boxes.size());
        ASSERT_LT(mdat, boxes.size());
        EXPECT_EQ(c.moovFirst, moov < mdat);
    }
}

// Each file starts at 0 at its first packet, however late it comes; a packet
// older than the file's first is refused, and the warning is logged once
// per sink, not once per file.
TEST_F(CMP4SinkTest, FilesStartAtTheirFirstPacketAndRefuseOlderOnes)
{
    CLogCapture logs;
    MakeSink(STable{true, true, true, 0, false});
    // The second file starts two hours in, far after the first file's packets, to show that times
    // are counted from each file's own first packet.
    const int64_t offsets[] = {100000, 7200000};
    for (int f = 0; f < 2; ++f)
    {
        const std::string path = Path(f == 0 ? "a.mp4" : "b.mp4");
        ASSERT_EQ(0, m_sink->OpenFile(path.c_str()).m_code);
        WriteClip(offsets[f], true);
        // Ten ms before the file's first packet is refused. The audio packet that follows has a
        // later decoding time but a presentation time 1 ms before the first packet, and it is
        // refused too, so both times are checked.
        EXPECT_EQ(1, Write(0, offsets[f] - 10, offsets[f] - 10, false, m_video.video[1].bytes));
        EXPECT_EQ(1, Write(1, offsets[f] + 5000, offsets[f] - 1, true, m_audio.frames[0].bytes));
        EXPECT_EQ(1, Write(0, offsets[f] + 5000, offsets[f] + 5000, false, {}));       // no data
        EXPECT_EQ(0, Write(7, offsets[f] + 5000, offsets[f] + 5000, false, {1, 2}));   // not recorded
        EXPECT_EQ(0, m_sink->Notify(0).m_code);
        const std::vector<uint8_t> mvhd = FindBox(FileBytes(path), "moov/mvhd");
        ASSERT_GE(mvhd.size(), 28u);
        // For a version 0 mvhd the duration is at offset 24. Since times start at the first
        // packet, it must fall within a second after the clip's last decoding time, whatever the
        // offset.
        const uint32_t duration = BoxU32(mvhd, 24);
        EXPECT_GE(duration, m_video.video.back().dts);
        EXPECT_LT(duration, m_video.video.back().dts + 1000);
    }
    const std::string errors = logs.Error();
    const size_t first = errors.find("Detected out of order timestamps in the stream");
    EXPECT_NE(std::string::npos, first);
    // A second occurrence after the first one would mean the warning was logged again for the
    // second file.
    EXPECT_EQ(std::string::npos, errors.find("Detected out of order", first + 1));
}

// A source whose configuration changes: the table handed over between two
// files describes the next file (its sample entry's size and configuration
// record), the file before keeps the first one; a table is not taken while
// a file is open, nor one without a content interface.
TEST_F(CMP4SinkTest, ANewTableDescribesTheNextFile)
{
    MakeSink(STable{true, true, true, 0, false});
    CMP4Sink* sink = static_cast<CMP4Sink*>(m_sink);
    std::vector<uint8_t> changed = m_video.avcC;
    changed[3] = 40;  // another level
    // The replacement differs from the first table in picture size (1280x720) and in one byte of
    // its configuration record, so each file shows which table described it.
    CMediaContentInfoSource* next = Table(STable{true, true, true, 0, false}, 1280, 720, &changed);
    const std::string first = Path("first.mp4"), second = Path("second.mp4");
    ASSERT_EQ(0, m_sink->OpenFile(first.c_str()).m_code);
    WriteClip(0, true);
    EXPECT_EQ(1, sink->ReplaceContentInfo(next).m_code);  // a file is open
    EXPECT_FALSE(sink->UsesContentInfo(next));
    EXPECT_EQ(0, m_sink->Notify(0).m_code);
    // A null table is refused even with no file open.
    EXPECT_EQ(1, sink->ReplaceContentInfo(nullptr).m_code);
    EXPECT_EQ(0, sink->ReplaceContentInfo(next).m_code);
    EXPECT_TRUE(sink->UsesContentInfo(next));
    next->Release();  // the sink holds its own reference
    ASSERT_EQ(0, m_sink->OpenFile(second.c_str()).m_code);
    // The new table keeps video as stream 0 and audio as stream 1, and these map to tracks 0 and 1
    // of the second file.
    EXPECT_EQ(0, sink->GetTrackOfStream(0));
    EXPECT_EQ(1, sink->GetTrackOfStream(1));
    WriteClip(50000, true);
    EXPECT_EQ(0, m_sink->Notify(0).m_code);
    const struct
    {
        const std::string& path;
        uint32_t width, height;
        const std::vector<uint8_t>& avcC;
    } files[] = {{first, 64, 48, m_video.avcC}, {second, 1280, 720, changed}};
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.path);
        const std::vector<uint8_t> file = FileBytes(f.path);
        EXPECT_EQ("28 isomisomavc1mp41", Ftyp(file));
        const std::vector<uint8_t> stsd = FindBox(FindBox(file, "moov/trak", 0), "trak/mdia/minf/stbl/stsd");
        // stsd offsets: the entry starts at 16 after the box header, version and flags, and entry
        // count; its type is at 20, and in a visual sample entry the big-endian width and height
        // are at 48 and 50.
        ASSERT_GE(stsd.size(), 52u);
        ASSERT_EQ(0, memcmp(&stsd[20], "avc1", 4));
        EXPECT_EQ(f.width, static_cast<uint32_t>(stsd[48] << 8 | stsd[49]));
        EXPECT_EQ(f.height, static_cast<uint32_t>(stsd[50] << 8 | stsd[51]));
        // The record must appear as the four bytes 'avcC' followed immediately by exactly the
        // record's bytes.
        std::vector<uint8_t> record = {'a', 'v', 'c', 'C'};
        record.insert(record.end(), f.avcC.begin(), f.avcC.end());
        EXPECT_NE(stsd.end(), std::search(stsd.begin(), stsd.end(), record.begin(), record.end()))
            << "the sample entry's configuration record";
        const std::vector<uint8_t> stsz = FindBox(FindBox(file, "moov/trak", 0), "trak/mdia/minf/stbl/stsz");
        ASSERT_GE(stsz.size(), 20u);
        // The stsz sample count sits at offset 16 (after the header, version and flags, and sample
        // size), so each file holds every video packet of the clip.
        EXPECT_EQ(m_video.video.size(), BoxU32(stsz, 16));
    }
}

// A file that cannot be finished (the disk fills) is a failed close, and
// the sink opens the next file normally.
TEST_F(CMP4SinkTest, CloseThatCannotFinishAnswersFailure)
{
    MakeSink(STable{true, true, true, 0, false});
    {
        // The hook's limit of 4096 applies only while the hook lives; leaving the block removes
        // it, so the next file is written without it.
        MMFTest::CTestFsFileHook hook;
        hook.m_settings.limit = 4096;
        ASSERT_EQ(0, m_sink->OpenFile(Path("full.mp4").c_str()).m_code);
        WriteClip(0, true);
        // Writing the clip is expected to succeed even under the limit; the failure shows up at
        // the close, as code 1.
        EXPECT_EQ(1, m_sink->Notify(0).m_code);
        EXPECT_TRUE(MMFTest::FileExists(Path("full.mp4")));  // never deleted
    }
    ASSERT_EQ(0, m_sink->OpenFile(Path("next.mp4").c_str()).m_code);
    WriteClip(0, true);
    EXPECT_EQ(0, m_sink->Notify(0).m_code);
    EXPECT_FALSE(FindBox(FileBytes(Path("next.mp4")), "moov/mvhd").empty());
}
// Decoding times that go back or repeat inside a file are recorded in the
// order given and the file closes as stored, with every packet.
TEST_F(CMP4SinkTest, DecreasingOrRepeatedDecodingTimesKeepTheFile)
{
    // The decoding times are relative; each is written at 100000 ms plus the value, so the file
    // starts at its first packet.
    const struct
    {
        const char* name;
        std::vector<int64_t> dts;
    } cases[] = {
        {"one step back", {0, 100, 50, 200}},
        {"repeated", {0, 100, 100, 200}},
    };
    // A table with H.264 only, so the file has a single track and the stsz box can be found
    // directly under moov/trak.
    MakeSink(STable{true, true, false, 0, false});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = Path((std::string(c.name) + ".mp4").c_str());
        ASSERT_EQ(0, m_sink->OpenFile(path.c_str()).m_code);
        for (size_t i = 0; i < c.dts.size(); ++i)
        {
            // Only the first packet is a key frame, and presentation time equals decoding time.
            EXPECT_EQ(0, Write(0, 100000 + c.dts[i], 100000 + c.dts[i], i == 0, m_video.video[i].bytes)) << i;
        }
        EXPECT_EQ(0, m_sink->Notify(0).m_code);
        const std::vector<uint8_t> stsz = FindBox(FileBytes(path), "moov/trak/mdia/minf/stbl/stsz");
        ASSERT_GE(stsz.size(), 20u);
        EXPECT_EQ(c.dts.size(), BoxU32(stsz, 16));
        const std::vector<uint8_t> mvhd = FindBox(FileBytes(path), "moov/mvhd");
        ASSERT_GE(mvhd.size(), 28u);
        // With times counted from the first packet, the last packet at 200 bounds the duration
        // from below; 1000 keeps the 100000 base out of it.
        EXPECT_GE(BoxU32(mvhd, 24), 200u);
        EXPECT_LT(BoxU32(mvhd, 24), 1000u);
    }
}
} // namespace

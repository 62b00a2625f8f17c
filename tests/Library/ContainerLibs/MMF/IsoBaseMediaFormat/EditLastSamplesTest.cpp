// Taking back the last samples of a file being written: deleting them (the
// media data is cut back before the next sample or at close) and filling
// their bytes; the refusals.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// One step of a recording: a packet of `stream` (size grows with the time)
// or a deletion / overwrite of the last `count` samples of `stream`.
struct SStep
{
    // The kind decides what Run does: kPacket writes one key-frame packet, while kDelete and
    // kOverwrite call the writer's edit methods and pass `time` as the sample count.
    enum EKind
    {
        kPacket,
        kDelete,
        kOverwrite
    } kind;
    uint32_t stream;
    uint64_t time;  // packets: ms; edits: the count
};

// P, D and O only fill an SStep; D and O put their count into `time`, so D(0, 2) takes back the
// last two samples of stream 0.
SStep P(uint32_t stream, uint64_t ms)
{
    return SStep{SStep::kPacket, stream, ms};
}
SStep D(uint32_t stream, uint64_t count)
{
    return SStep{SStep::kDelete, stream, count};
}
SStep O(uint32_t stream, uint64_t count)
{
    return SStep{SStep::kOverwrite, stream, count};
}

// Owns the streams description and the file object opened through the API. m_writer is the same
// object seen as the base-media writer, so Open must return 0 before Run or any call through
// m_writer.
class CEditedFile
{
public:
    explicit CEditedFile(uint32_t streams) : m_count(streams) {}
    // Both members may still be null when Open failed early, hence the checks before freeing.
    ~CEditedFile()
    {
        if (m_object != nullptr) MMF_DELETE(m_object);
        if (m_streams != nullptr) m_streams->Release();
    }
    // Returns 1 when a stream cannot be added; otherwise it returns OpenFile's code, or
    // WriteHeader's code once the file is open. Every stream is the same 64x48 video stream, so
    // tracks differ only by what is written to them.
    uint32_t Open(const std::string& path)
    {
        CMMFApi& api = *MMFApiGetInstance();
        m_streams = api.CreateStreamsInfo();
        for (uint32_t s = 0; s < m_count; ++s)
        {
            SVideoStreamInfo v;
            v.CreateBuffers();
            v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
            v.codec = MMF_CODEC_VIDEO;
            v.width = 64;
            v.height = 48;
            if (m_streams->AddStream(v) != 0) return 1;
        }
        uint32_t code = api.OpenFile(path.c_str(), 2, m_streams, nullptr, &m_object);
        if (code != 0) return code;
        // The cast relies on OpenFile returning a CBaseMediaWriterInterfaceObject for these
        // arguments. Run and the tests call writer methods through it.
        m_writer = static_cast<CBaseMediaWriterInterfaceObject*>(m_object);
        return m_writer->WriteHeader();
    }
    // The payload depends only on stream and time, so a packet written again after a deletion has
    // the same bytes as in the plain file. The size is 100 + ms/10 and the fill is stream*100 +
    // ms/40 cut to 8 bits: stream 1 at 80 ms gives 108 bytes of 102.
    static std::vector<uint8_t> Bytes(uint32_t stream, uint64_t ms)
    {
        return std::vector<uint8_t>(100 + ms / 10, static_cast<uint8_t>(stream * 100 + ms / 40));
    }
    uint32_t Run(const SStep& step)
    {
        switch (step.kind)
        {
        case SStep::kDelete:
            return m_writer->DeleteLastSamples(step.stream, step.time);
        case SStep::kOverwrite:
            return m_writer->OverwriteLastSamples(step.stream, step.time, 0xAB);
        default:
            break;
        }
        // `bytes` must outlive WritePacket because in.data points into it.
        std::vector<uint8_t> bytes = Bytes(step.stream, step.time);
        SMediaPacketInfo in{};
        in.streamIndex = step.stream;
        in.dts = step.time;
        in.pts = step.time;
        in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(bytes.size());
        in.data = bytes.data();
        return m_writer->WritePacket(&in);
    }

    // Public so that tests can call Close and GetSampleCount on the writer directly.
    CBaseMediaWriterInterfaceObject* m_writer = nullptr;

private:
    uint32_t m_count;
    CStreamsInfo* m_streams = nullptr;
    CMMFFileAccessObject* m_object = nullptr;
};

// The media data and every track's sample tables (without durations when
// the last sample's may differ).
std::vector<std::vector<uint8_t>> Content(const std::vector<uint8_t>& file, uint32_t tracks, bool durations = true)
{
    // The media data comes first, then four tables per track in a fixed order. Equal vectors
    // therefore mean equal media bytes and sample tables, whatever other boxes hold.
    std::vector<std::vector<uint8_t>> parts = {FindBox(file, "mdat")};
    for (uint32_t t = 0; t < tracks; ++t)
    {
        for (const char* table : {"stts", "stsc", "stsz", "stco"})
        {
            if (!durations && std::string(table) == "stts") continue;
            const std::vector<uint8_t> trak = FindBox(file, "moov/trak", static_cast<int>(t));
            parts.push_back(FindBox(trak, std::string("trak/mdia/minf/stbl/") + table));
            // Without this check a table missing from both files would compare equal and pass
            // unnoticed.
            EXPECT_FALSE(parts.back().empty()) << t << " " << table;
        }
    }
    return parts;
}

class EditLastSamplesTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    // The inner scope destroys CEditedFile after Close, so FileBytes reads the finished file.
    std::vector<uint8_t> Write(const std::string& name, uint32_t streams, const std::vector<SStep>& steps)
    {
        const std::string path = m_dir.Path() + "/" + name;
        {
            CEditedFile file(streams);
            EXPECT_EQ(0u, file.Open(path));
            for (const SStep& s : steps) EXPECT_EQ(0u, file.Run(s)) << name;
            EXPECT_EQ(0u, file.m_writer->Close(0));
        }
        return FileBytes(path);
    }

    CLibraryFixture m_library;
    CTempDir m_dir;
};

// A deletion then new samples gives the file written without the deleted
// ones, whatever they were.
TEST_F(EditLastSamplesTest, DeletingEqualsNotWriting)
{
    struct SCase
    {
        const char* name;
        uint32_t streams;
        std::vector<SStep> edited;
        std::vector<SStep> plain;
        bool durations = true;
    };
    const std::vector<SCase> cases = {
        {"the last two of one track, then more", 1,
         {P(0, 0), P(0, 40), P(0, 80), P(0, 120), P(0, 160), D(0, 2), P(0, 120), P(0, 160)},
         {P(0, 0), P(0, 40), P(0, 80), P(0, 120), P(0, 160)}},
        {"all of the only track, then more: back to the header", 1,
         {P(0, 0), P(0, 40), P(0, 80), D(0, 3), P(0, 0), P(0, 40)},
         {P(0, 0), P(0, 40)}},
        // A track that gets no sample after the deletion keeps the real
        // duration of its last sample (up to the deleted one); the rest is
        // as if never written.
        {"the last of one track of two, then the other", 2,
         {P(0, 0), P(1, 0), P(0, 40), P(1, 40), P(1, 80), D(1, 1), P(0, 80)},
         {P(0, 0), P(1, 0), P(0, 40), P(1, 40), P(0, 80)}, false},
        {"deleted at the end, closed at once", 2,
         {P(0, 0), P(1, 0), P(0, 40), P(1, 40), D(1, 1)},
         {P(0, 0), P(1, 0), P(0, 40)}, false},
    };
    // n gives each case its own pair of files; it is incremented only after the plain file's name
    // is built.
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> edited = Write("edited" + std::to_string(n) + ".mp4", c.streams, c.edited);
        const std::vector<uint8_t> plain = Write("plain" + std::to_string(n++) + ".mp4", c.streams, c.plain);
        EXPECT_EQ(Content(plain, c.streams, c.durations), Content(edited, c.streams, c.durations));
    }
}

TEST_F(EditLastSamplesTest, OverwriteFillsExactlyTheLastSamples)
{
    // The samples at 40 and 80 are overwritten with 0xAB, then a new one is written at 120.
    const std::vector<uint8_t> file =
        Write("overwritten.mp4", 1, {P(0, 0), P(0, 40), P(0, 80), O(0, 2), P(0, 120)});
    std::vector<uint8_t> payload = CEditedFile::Bytes(0, 0);
    // Expected media: the 100 bytes of the sample at 0, then 104 + 108 = 212 bytes of 0xAB, then
    // the 112 bytes of the sample at 120.
    payload.insert(payload.end(), CEditedFile::Bytes(0, 40).size() + CEditedFile::Bytes(0, 80).size(), 0xAB);
    const std::vector<uint8_t> last = CEditedFile::Bytes(0, 120);
    payload.insert(payload.end(), last.begin(), last.end());
    const std::vector<uint8_t> mdat = FindBox(file, "mdat");
    ASSERT_GE(mdat.size(), 8u);
    // The first 8 bytes are the mdat header; the payload must be exactly the samples with nothing
    // in between.
    EXPECT_EQ(payload, std::vector<uint8_t>(mdat.begin() + 8, mdat.end()));
}

TEST_F(EditLastSamplesTest, Refusals)
{
    CEditedFile file(1);
    ASSERT_EQ(0u, file.Open(m_dir.Path() + "/refused.mp4"));
    ASSERT_EQ(0u, file.Run(P(0, 0)));
    ASSERT_EQ(0u, file.Run(P(0, 40)));
    struct SCase
    {
        SStep step;
        uint32_t code;
    };
    // Each refusal is tried for both delete and overwrite. A count of 0 gives 26, more than the 2
    // samples written gives 27, and a stream the one-stream file lacks gives 9.
    for (const SCase& c : {SCase{D(0, 0), 26}, SCase{D(0, 3), 27}, SCase{D(1, 1), 9}, SCase{O(0, 0), 26},
                           SCase{O(0, 3), 27}, SCase{O(2, 1), 9}})
    {
        EXPECT_EQ(c.code, file.Run(c.step)) << c.step.kind << " " << c.step.stream << " " << c.step.time;
    }
    // After every refusal both samples are still counted, so a refused edit changes nothing.
    uint64_t count = 0;
    EXPECT_EQ(0u, file.m_writer->GetSampleCount(0, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0u, file.m_writer->Close(0));
}

} // namespace

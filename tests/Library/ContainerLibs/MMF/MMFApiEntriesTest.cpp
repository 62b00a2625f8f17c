// The flat function interface: each object function's default for a null
// object and for an object of the wrong kind, and what it forwards for the
// right one; the device-specific code; opening from a plain description.

#include "Library/ContainerLibs/MMF/MMFApiEntries.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/MovBoxesWriter.h"

#include "Library/ContainerLibs/MMF/MMFTestSupport.h"
#include "Library/ContainerLibs/MMF/WriterTestComposer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

using namespace MMF;

namespace {

// Used as the box type in the track box functions.
constexpr uint32_t kTkhd = 0x746B6864;  // 'tkhd'

// Writes a one-stream .mov holding one key-frame packet at time 0, and leaves the writer open for
// the tests.
class MMFApiEntriesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, MMFApiInitialize());
        m_path = m_dir.Path() + "/a.mov";
        CMMFApi& api = *MMFApiGetInstance();
        CStreamsInfo* streams = api.CreateStreamsInfo();
        ASSERT_NE(nullptr, streams);
        SVideoStreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_VIDEO;
        v.width = 64;
        v.height = 48;
        ASSERT_EQ(0u, streams->AddStream(v));
        CMMFFileAccessObject* writer = nullptr;
        ASSERT_EQ(0u, api.OpenFile(m_path.c_str(), 2, streams, nullptr, &writer));
        m_writer = writer;
        ASSERT_EQ(0u, MMFApiWriteHeader(m_writer));
        SMediaPacketInfo packet{};
        uint8_t bytes[4] = {0xFF, 0xD8, 0xFF, 0xD9};
        packet.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
        packet.dataWords[PACKET_WORD_SIZE] = sizeof(bytes);
        packet.data = bytes;
        ASSERT_EQ(0u, MMFApiWritePacket(m_writer, &packet));
        // The streams container is released once the writer is open and the packet is written.
        streams->Release();
    }
    void TearDown() override
    {
        MMFApiDelete(m_reader);
        // OpenReader leaves m_writer null after closing it, so the writer is closed here only when
        // a test never opened the reader.
        if (m_writer != nullptr) MMFApiCloseAndDelete(m_writer, 0);
        MMFApiDeinitialize();
    }
    // The written file, closed, opened again for reading.
    void OpenReader()
    {
        // The file is closed before it is reopened for reading.
        ASSERT_EQ(0u, MMFApiCloseAndDelete(m_writer, 0));
        m_writer = nullptr;
        SMMFApiStreamsInfo plain{};
        CMMFFileAccessObject* reader = nullptr;
        ASSERT_EQ(0u, MMFApiOpenFile(m_path.c_str(), 1, &plain, nullptr, &reader));
        m_reader = reader;
        EXPECT_EQ(1u, plain.count);
        // FindStream gives the stream's index, or -1 when no stream has the type.
        EXPECT_EQ(0, MMFApiFindStream(&plain, MMF_LIB_STREAM_TYPE_VIDEO));
        EXPECT_EQ(-1, MMFApiFindStream(&plain, MMF_LIB_STREAM_TYPE_AUDIO));
        // The plain description is freed through its own release callback when it has one.
        if (plain.release != nullptr) plain.release(&plain);
    }

    MMFTest::CTempDir m_dir;
    std::string m_path;
    CMMFObject* m_writer = nullptr;
    CMMFObject* m_reader = nullptr;
};

TEST_F(MMFApiEntriesTest, DefaultsForNullAndForTheWrongKind)
{
    CMMFObject* boxes = MMFApiGetCustomBoxConfigurations();
    CMMFObject* fields = MMFApiGetBoxFieldsValues();
    CMMFObject* settings = MMFApiGetStreamSettings();
    ASSERT_NE(nullptr, boxes);
    ASSERT_NE(nullptr, fields);
    ASSERT_NE(nullptr, settings);
    uint64_t value64 = 0;
    uint32_t value32 = 0;
    uint32_t word = 0;
    uint64_t caps = 0;
    uint8_t tkhd[56] = {};
    const char* moovMvhd[] = {"moov", "mvhd"};
    // The path moov/mvhd, two names deep.
    const IsoBaseMediaObjects::SBaseMediaBoxPath mvhd{moovMvhd, 2, 0};

    struct SCase
    {
        const char* name;
        std::function<uint64_t(CMMFObject*)> call;
        uint64_t fallback;
        CMMFObject* wrong;
        CMMFObject* right;
        uint64_t answer;  // of the right object
    };
    // The QuickTime version of the JPEG track, given through parameter 6.
    const IsoBaseMediaObjects::SMovQuickTimeWords words{7, 8, {'t', 'a', 'v', 'o'}};
    // GetCapsValue(3) on the writer then answers 7, the first word of this record.
    ASSERT_EQ(0u, static_cast<IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject*>(m_writer)->SetParameter(
                      6, reinterpret_cast<uintptr_t>(&words)));

    // Writer functions first: the reader exists once the writer is closed.
    const SCase writerCases[] = {
        {"GetMediaFileType", [](CMMFObject* o) { return MMFApiGetMediaFileType(o); }, 0, boxes, m_writer, 2},
        {"GetSizes", [&](CMMFObject* o) { return MMFApiGetSizes(o, &value64, &caps); }, 2, settings, m_writer, 0},
        {"GetSampleCount", [&](CMMFObject* o) { return MMFApiGetSampleCount(o, 0, &value64); }, 2, fields, m_writer, 0},
        {"GetCaps of the video time scale", [&](CMMFObject* o) { return MMFApiGetCaps(o, 13, 0, &caps); }, 2,
         boxes, m_writer, 0},
        {"GetCapsValue of the QuickTime version", [](CMMFObject* o) { return MMFApiGetCapsValue(o, 3, 0); }, 0,
         settings, m_writer, 7},
        {"GetMappedValue", [](CMMFObject* o) { return MMFApiGetMappedValue(o, 5); }, 0xFFFFFFFFu, boxes, m_writer,
         0xFFFFFFFFu},
        {"CustomBoxesContains", [](CMMFObject* o) { return MMFApiCustomBoxesContains(o, 77); }, 2, m_writer, boxes, 0},
        {"BoxFieldsGetDefaults",
         [&](CMMFObject* o) { return MMFApiBoxFieldsGetDefaults(o, 12, 1, tkhd, sizeof(tkhd)); }, 2, boxes, fields, 0},
        {"StreamSettingsAddFrameRate", [](CMMFObject* o) { return MMFApiStreamSettingsAddFrameRate(o, 30, 1); }, 2,
         fields, settings, 0},
        {"IsKindOf", [](CMMFObject* o) { return MMFApiIsKindOf(o, MMF_FILE_WRITER_OBJECT); }, 2, nullptr, m_writer, 1},
        // A writer is no base media reader.
        {"BaseMediaReaderGetBoxSize of a writer",
         [&](CMMFObject* o) { return MMFApiBaseMediaReaderGetBoxSize(o, &mvhd, -1, 0, &value64); }, 2, boxes,
         m_writer, 2},
    };
    // Each function answers fallback for null and for an object of another kind, and answer for
    // the right one.
    for (const SCase& c : writerCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fallback, c.call(nullptr));
        if (c.wrong != nullptr)
        {
            EXPECT_EQ(c.fallback, c.call(c.wrong));
        }
        EXPECT_EQ(c.answer, c.call(c.right));
    }
    // value64 holds 1 after the writer cases, the count of the one packet the fixture wrote.
    EXPECT_EQ(1u, value64);

    // Closes the writer, so the cases below run against the reader.
    OpenReader();
    const SCase readerCases[] = {
        {"ReaderGetPacketCount", [&](CMMFObject* o) { return MMFApiReaderGetPacketCount(o, &value64); }, 2, boxes,
         m_reader, 0},
        {"GetFileNameSize", [](CMMFObject* o) { return MMFApiGetFileNameSize(o); }, 0, fields, m_reader,
         m_path.size() + 1},
        {"GetChunkCount", [&](CMMFObject* o) { return MMFApiGetChunkCount(o, 0, &value32); }, 2, settings, m_reader,
         0},
        // A command that no file takes.
        {"ControlFsFile", [](CMMFObject* o) { return MMFApiControlFsFile(o, 3, nullptr); }, 2, boxes, m_reader, 49},
        {"GetMediaFileType of a reader", [](CMMFObject* o) { return MMFApiGetMediaFileType(o); }, 0, boxes, m_reader,
         2},
        {"WriteHeader", [](CMMFObject* o) { return MMFApiWriteHeader(o); }, 2, m_reader, m_reader, 2},
        {"BaseMediaReaderGetBoxSize",
         [&](CMMFObject* o) { return MMFApiBaseMediaReaderGetBoxSize(o, &mvhd, -1, 0, &value64); }, 2, boxes,
         m_reader, 0},
        {"BaseMediaReaderGetTrackBoxSize",
         [&](CMMFObject* o) { return MMFApiBaseMediaReaderGetTrackBoxSize(o, 0, kTkhd, 0, &value64); }, 2,
         settings, m_reader, 0},
        {"BaseMediaReaderReadBoxWord",
         [&](CMMFObject* o) { return MMFApiBaseMediaReaderReadBoxWord(o, &mvhd, -1, 0, 0, &word); }, 2, fields,
         m_reader, 0},
        {"BaseMediaReaderReadTrackBoxWord",
         [&](CMMFObject* o) { return MMFApiBaseMediaReaderReadTrackBoxWord(o, 0, kTkhd, 0, 0, &word); }, 2,
         boxes, m_reader, 0},
    };
    // Every reader case has a wrong object, so no null check is needed here.
    for (const SCase& c : readerCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fallback, c.call(nullptr));
        EXPECT_EQ(c.fallback, c.call(c.wrong));
        EXPECT_EQ(c.answer, c.call(c.right));
    }
    // The single sample sits in one chunk.
    EXPECT_EQ(1u, value32);
    EXPECT_EQ(0xFu, word);  // the flags of the JPEG track's header
}

// The base media reader functions over the file the fixture wrote, against
// the file's own bytes.
TEST_F(MMFApiEntriesTest, BaseMediaReaderFunctionsReadTheWrittenBoxes)
{
    OpenReader();
    const std::string text = MMFTest::ReadFile(m_path);
    const std::vector<uint8_t> file(text.begin(), text.end());
    const std::vector<uint8_t> mvhd = MMFTest::FindBox(file, "moov/mvhd");
    const std::vector<uint8_t> tkhd = MMFTest::FindBox(file, "moov/trak/tkhd");
    ASSERT_GE(mvhd.size(), 24u);
    ASSERT_GE(tkhd.size(), 24u);
    // A big-endian 32-bit word of a box at a byte offset.
    const auto word = [](const std::vector<uint8_t>& box, size_t at) {
        return static_cast<uint32_t>(box[at]) << 24 | box[at + 1] << 16 | box[at + 2] << 8 | box[at + 3];
    };
    const char* moovMvhd[] = {"moov", "mvhd"};
    const IsoBaseMediaObjects::SBaseMediaBoxPath path{moovMvhd, 2, 0};
    // The reader's offsets count from the end of the 8-byte header, so payload offset 12 is box
    // offset 20.
    const uint64_t mvhdPayload = mvhd.size() - 8;
    const uint64_t tkhdPayload = tkhd.size() - 8;

    uint64_t size = 0;
    EXPECT_EQ(0u, MMFApiBaseMediaReaderGetBoxSize(m_reader, &path, -1, 0, &size));
    EXPECT_EQ(mvhd.size(), size);
    EXPECT_EQ(0u, MMFApiBaseMediaReaderGetTrackBoxSize(m_reader, 0, kTkhd, 0, &size));
    EXPECT_EQ(tkhd.size(), size);
    // mvhd index 1 does not exist, and mvhd is not a track box; both answer 16.
    EXPECT_EQ(16u, MMFApiBaseMediaReaderGetBoxSize(m_reader, &path, -1, 1, &size));
    EXPECT_EQ(16u, MMFApiBaseMediaReaderGetTrackBoxSize(m_reader, 0, 0x6D766864, 0, &size));  // 'mvhd'

    struct SCase
    {
        const char* name;
        bool track;
        uint64_t offset;
        uint32_t code;
        uint32_t expected;
    };
    // Reading a word at mvhdPayload - 3 would run one byte past the end, so it fails with 400 like
    // any offset past the end.
    const SCase cases[] = {
        {"movie time scale", false, 12, 0, word(mvhd, 20)},
        {"last word of the movie header", false, mvhdPayload - 4, 0, word(mvhd, mvhd.size() - 4)},
        {"a word across the end of the movie header", false, mvhdPayload - 3, 400, 0},
        {"an offset past the movie header", false, ~0ull, 400, 0},
        {"track id", true, 12, 0, word(tkhd, 20)},
        {"last word of the track header", true, tkhdPayload - 4, 0, word(tkhd, tkhd.size() - 4)},
        {"a word across the end of the track header", true, tkhdPayload - 2, 400, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint32_t value = 0;
        const uint32_t code = c.track ? MMFApiBaseMediaReaderReadTrackBoxWord(m_reader, 0, kTkhd, 0, c.offset, &value)
                                      : MMFApiBaseMediaReaderReadBoxWord(m_reader, &path, -1, 0, c.offset, &value);
        EXPECT_EQ(c.code, code);
        if (c.code == 0)
        {
            EXPECT_EQ(c.expected, value);
        }
    }
    // Confirms that payload offset 12 of tkhd read the track ID 1.
    EXPECT_EQ(1u, word(tkhd, 20));
    uint32_t value = 0;
    EXPECT_EQ(9u, MMFApiBaseMediaReaderReadTrackBoxWord(m_reader, 1, kTkhd, 0, 0, &value));  // no second track
}

TEST_F(MMFApiEntriesTest, DeviceSpecificCode)
{
    // For null the function answers with the API's last device-specific code.
    EXPECT_EQ(MMFApiGetInstance()->GetLastDeviceSpecificCode(), MMFApiGetDeviceSpecificCode(nullptr));
    EXPECT_EQ(0u, MMFApiGetDeviceSpecificCode(m_writer));
    const std::string log = m_dir.Path() + "/error.log";
    // Given an object of the wrong kind, the function logs "invalid object!" and the process exits
    // with 1; the log is read after the child has exited.
    EXPECT_EXIT(
        {
            MMFTest::OpenErrorLog(log);
            MMFApiGetDeviceSpecificCode(MMFApiGetStreamSettings());
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(std::string::npos, MMFTest::ReadFile(log).find("MMFApiGetDeviceSpecificCode: invalid object!"));
}

TEST_F(MMFApiEntriesTest, OpenWithARecordOfTheWrongSizeTouchesNoFile)
{
    SMMFApiVideoRecord video{};
    // The header claims the audio record's size for a video record, so the open is refused.
    video.header.size = sizeof(SMMFApiAudioRecord);
    video.header.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    video.header.codec = MMF_CODEC_VIDEO;
    video.width = 64;
    video.height = 48;
    SMMFApiStreamRecord* records[] = {&video.header};
    SMMFApiStreamsInfo plain{1, records, nullptr};
    const std::string path = m_dir.Path() + "/refused.mov";
    CMMFFileAccessObject* out = nullptr;
    EXPECT_NE(0u, MMFApiOpenFile(path.c_str(), 2, &plain, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    // A nonzero answer from access means no file was created.
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

// The file-access functions given a reader answer what the reader's own
// operations answer, with the same values: the media file type, the two
// time walks of a track (in microseconds, the reader's default output scale)
// and the release and retaking of the file handle.
TEST_F(MMFApiEntriesTest, FileAccessFunctionsOfAReaderAnswerAsTheReader)
{
    // Three more samples after the fixture's one at 0: 40, 80 and 120 ms.
    SMediaPacketInfo packet{};
    uint8_t bytes[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    packet.dataWords[PACKET_WORD_SIZE] = sizeof(bytes);
    packet.data = bytes;
    // Times are in microseconds; these packets carry no key-frame flag.
    for (uint64_t dts : {40000u, 80000u, 120000u})
    {
        packet.dts = packet.pts = dts;
        ASSERT_EQ(0u, MMFApiWritePacket(m_writer, &packet));
    }
    OpenReader();
    auto& reader = *static_cast<CBaseMediaReaderInterfaceObject*>(m_reader);

    // 0, 50000 and 130000 µs go to sample indexes, the last one past the final sample at 120000.
    const uint64_t times[3] = {0, 50000, 130000};
    const uint32_t numbers[3] = {0, 1, 3};
    uint32_t flatIndexes[3] = {}, ownIndexes[3] = {};
    uint64_t flatTimes[3] = {}, ownTimes[3] = {};
    struct SCase
    {
        const char* name;
        std::function<uint32_t()> flat;
        std::function<uint32_t()> own;
        uint32_t answer;
    } cases[] = {
        {"media file type", [&] { return MMFApiGetMediaFileType(m_reader); }, [&] { return reader.GetMediaFileType(); },
         2},
        {"walk times to samples", [&] { return MMFApiWalkSampleTimes(m_reader, 0, 3, times, flatIndexes); },
         [&] { return reader.MapTimeStampsToSampleIndexes(0, 0, 3, times, ownIndexes); }, 0},
        {"walk samples to times", [&] { return MMFApiWalkSampleTimesBackward(m_reader, 3, 0, numbers, flatTimes); },
         [&] { return reader.MapSampleIndexesToTimeStamps(0, 0, 3, numbers, ownTimes); }, 0},
        {"walk of a track the file lacks", [&] { return MMFApiWalkSampleTimes(m_reader, 1, 3, times, flatIndexes); },
         [&] { return reader.MapTimeStampsToSampleIndexes(1, 1, 3, times, ownIndexes); }, 9},
        {"backward walk of a track the file lacks",
         [&] { return MMFApiWalkSampleTimesBackward(m_reader, 3, 1, numbers, flatTimes); },
         [&] { return reader.MapSampleIndexesToTimeStamps(1, 1, 3, numbers, ownTimes); }, 9},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer, c.flat());
        EXPECT_EQ(c.answer, c.own());
    }
    ASSERT_EQ(0u, MMFApiWalkSampleTimes(m_reader, 0, 3, times, flatIndexes));
    ASSERT_EQ(0u, MMFApiWalkSampleTimesBackward(m_reader, 3, 0, numbers, flatTimes));
    EXPECT_EQ(std::vector<uint32_t>(ownIndexes, ownIndexes + 3), std::vector<uint32_t>(flatIndexes, flatIndexes + 3));
    // Samples 0, 1 and 3 map back to 0, 40000 and 120000 µs.
    EXPECT_EQ((std::vector<uint64_t>{0, 40000, 120000}), std::vector<uint64_t>(flatTimes, flatTimes + 3));
    EXPECT_EQ(std::vector<uint64_t>(ownTimes, ownTimes + 3), std::vector<uint64_t>(flatTimes, flatTimes + 3));

    // The handle: released once, taken back once; out of turn or unknown 49.
    const struct
    {
        const char* name;
        uint32_t command;
        uint32_t answer;
    } handle[] = {
        {"release", 1, 0}, {"release twice", 1, 49}, {"retake", 2, 0}, {"retake twice", 2, 49}, {"unknown", 7, 49},
    };
    for (const auto& h : handle)
    {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.answer, MMFApiControlFsFile(m_reader, h.command, nullptr));
        // After a refusal the device-specific code holds the refused command.
        if (h.answer != 0)
        {
            EXPECT_EQ(h.command, MMFApiGetDeviceSpecificCode(m_reader));
        }
    }
    // Released and retaken, the file reads on.
    const char* moovMvhd[] = {"moov", "mvhd"};
    const IsoBaseMediaObjects::SBaseMediaBoxPath mvhd{moovMvhd, 2, 0};
    uint32_t word = 1;
    // After one release and one retake the reader reads mvhd again, so the handle is usable.
    ASSERT_EQ(0u, MMFApiControlFsFile(m_reader, 1, nullptr));
    ASSERT_EQ(0u, MMFApiControlFsFile(m_reader, 2, nullptr));
    EXPECT_EQ(0u, MMFApiBaseMediaReaderReadBoxWord(m_reader, &mvhd, -1, 0, 0, &word));
    EXPECT_EQ(0u, word);  // version 0, no flags
}

} // namespace

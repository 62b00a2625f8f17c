// The flat function interface: each object function's default for a null
// object and for an object of the wrong kind, and what it forwards for the
// right one; the device-specific code; opening from a plain description.

#include "Library/ContainerLibs/MMF/MMFApiEntries.h"

#include "Library/ContainerLibs/MMF/MMFTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

using namespace MMF;

namespace {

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
        streams->Release();
    }
    void TearDown() override
    {
        MMFApiDelete(m_reader);
        if (m_writer != nullptr) MMFApiCloseAndDelete(m_writer, 0);
        MMFApiDeinitialize();
    }
    // The written file, closed, opened again for reading.
    void OpenReader()
    {
        ASSERT_EQ(0u, MMFApiCloseAndDelete(m_writer, 0));
        m_writer = nullptr;
        SMMFApiStreamsInfo plain{};
        CMMFFileAccessObject* reader = nullptr;
        ASSERT_EQ(0u, MMFApiOpenFile(m_path.c_str(), 1, &plain, nullptr, &reader));
        m_reader = reader;
        EXPECT_EQ(1u, plain.count);
        EXPECT_EQ(0, MMFApiFindStream(&plain, MMF_LIB_STREAM_TYPE_VIDEO));
        EXPECT_EQ(-1, MMFApiFindStream(&plain, MMF_LIB_STREAM_TYPE_AUDIO));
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
    uint64_t caps = 0;
    uint8_t tkhd[56] = {};

    struct SCase
    {
        const char* name;
        std::function<uint64_t(CMMFObject*)> call;
        uint64_t fallback;
        CMMFObject* wrong;
        CMMFObject* right;
        uint64_t answer;  // of the right object
    };
    // Writer functions first: the reader exists once the writer is closed.
    const SCase writerCases[] = {
        {"GetMediaFileType", [](CMMFObject* o) { return MMFApiGetMediaFileType(o); }, 0, boxes, m_writer, 2},
        {"GetSizes", [&](CMMFObject* o) { return MMFApiGetSizes(o, &value64, &caps); }, 2, settings, m_writer, 0},
        {"GetSampleCount", [&](CMMFObject* o) { return MMFApiGetSampleCount(o, 0, &value64); }, 2, fields, m_writer, 0},
        {"GetCaps of the video time scale", [&](CMMFObject* o) { return MMFApiGetCaps(o, 13, 0, &caps); }, 2,
         boxes, m_writer, 0},
        {"GetMappedValue", [](CMMFObject* o) { return MMFApiGetMappedValue(o, 5); }, 0xFFFFFFFFu, boxes, m_writer,
         0xFFFFFFFFu},
        {"CustomBoxesContains", [](CMMFObject* o) { return MMFApiCustomBoxesContains(o, 77); }, 2, m_writer, boxes, 0},
        {"BoxFieldsGetDefaults",
         [&](CMMFObject* o) { return MMFApiBoxFieldsGetDefaults(o, 12, 1, tkhd, sizeof(tkhd)); }, 2, boxes, fields, 0},
        {"StreamSettingsAddFrameRate", [](CMMFObject* o) { return MMFApiStreamSettingsAddFrameRate(o, 30, 1); }, 2,
         fields, settings, 0},
        {"IsKindOf", [](CMMFObject* o) { return MMFApiIsKindOf(o, MMF_FILE_WRITER_OBJECT); }, 2, nullptr, m_writer, 1},
    };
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
    EXPECT_EQ(1u, value64);

    OpenReader();
    const SCase readerCases[] = {
        {"ReaderGetPacketCount", [&](CMMFObject* o) { return MMFApiReaderGetPacketCount(o, &value64); }, 2, boxes,
         m_reader, 0},
        {"GetFileNameSize", [](CMMFObject* o) { return MMFApiGetFileNameSize(o); }, 0, fields, m_reader,
         m_path.size() + 1},
        {"GetChunkCount", [&](CMMFObject* o) { return MMFApiGetChunkCount(o, 0, &value32); }, 2, settings, m_reader,
         0},
        // What a reader lacks answers the default.
        {"ControlFsFile", [](CMMFObject* o) { return MMFApiControlFsFile(o, 1, nullptr); }, 2, boxes, m_reader, 2},
        {"GetMediaFileType of a reader", [](CMMFObject* o) { return MMFApiGetMediaFileType(o); }, 0, boxes, m_reader,
         0},
        {"WriteHeader", [](CMMFObject* o) { return MMFApiWriteHeader(o); }, 2, m_reader, m_reader, 2},
    };
    for (const SCase& c : readerCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fallback, c.call(nullptr));
        EXPECT_EQ(c.fallback, c.call(c.wrong));
        EXPECT_EQ(c.answer, c.call(c.right));
    }
    EXPECT_EQ(1u, value32);
}

TEST_F(MMFApiEntriesTest, DeviceSpecificCode)
{
    EXPECT_EQ(MMFApiGetInstance()->GetLastDeviceSpecificCode(), MMFApiGetDeviceSpecificCode(nullptr));
    EXPECT_EQ(0u, MMFApiGetDeviceSpecificCode(m_writer));
    const std::string log = m_dir.Path() + "/error.log";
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
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

} // namespace

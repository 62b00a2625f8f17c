// The HTTP-served file over a fake of the downloader's file interface: a
// download is a byte string of which only some bytes may have arrived, with
// the interface's signed 32-bit positions. Also the reader following a
// download of a file of our writer.

#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFTestSupport.h"
#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

using namespace MMF;
using namespace MMF::IO;
using namespace MMFTest;

namespace {

// Downloads by URL; `arrived` bytes of each are there (the rest is missing).
struct SFakeDownload
{
    std::string bytes;
    size_t arrived;
    int32_t size;  // what the download reports as its total size
};

struct SFakeHandle
{
    SFakeDownload* download;
    int32_t position;
};

struct SFake
{
    std::map<std::string, SFakeDownload> downloads;
    int opens = 0;
    int closes = 0;
    int seeks = 0;
    int readAnswer = 0;  // non-zero: every read answers this
} g_fake;

const SHttpFileFunctions kFake = {
    [](const char* url) -> void* {
        auto it = g_fake.downloads.find(url);
        if (it == g_fake.downloads.end()) return nullptr;
        ++g_fake.opens;
        return new SFakeHandle{&it->second, 0};
    },
    [](void* h) {
        ++g_fake.closes;
        delete static_cast<SFakeHandle*>(h);
        return 0;
    },
    [](void* h, long offset, int whence) {
        ++g_fake.seeks;
        auto* handle = static_cast<SFakeHandle*>(h);
        const int32_t total = handle->download->size;
        // The interface's 32-bit arithmetic.
        const int32_t off = static_cast<int32_t>(offset);
        int32_t next = whence == 1 ? handle->position + off : whence == 2 ? total - off : off;
        if (whence == 2 && total == 0) return 666;
        if (total == 0 || next > total || next < 0) return -1;
        handle->position = next;
        return 0;
    },
    [](void* h) -> long { return static_cast<SFakeHandle*>(h)->position; },
    [](void* buffer, int size, int count, void* h) {
        if (g_fake.readAnswer != 0) return g_fake.readAnswer;
        auto* handle = static_cast<SFakeHandle*>(h);
        const size_t want = static_cast<size_t>(size) * static_cast<size_t>(count);
        const size_t at = static_cast<size_t>(handle->position);
        if (want == 0 || at + want > handle->download->arrived) return 0;
        memcpy(buffer, handle->download->bytes.data() + at, want);
        handle->position += static_cast<int32_t>(want);
        return count;
    },
};

class HttpFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_fake = SFake{};
        std::string bytes(10000, 0);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
        g_fake.downloads[kUrl] = SFakeDownload{bytes, bytes.size(), static_cast<int32_t>(bytes.size())};
        SetHttpFileFunctions(&kFake);
    }
    void TearDown() override { SetHttpFileFunctions(nullptr); }

    // An object attached to the download of kUrl.
    bool Open(CFileIOHttp& file)
    {
        return file.SetFileName(kUrl, 0) && file.SetAccessType(FILE_ACCESS_READ);
    }
    std::string Expected(size_t at, size_t n) const { return g_fake.downloads.at(kUrl).bytes.substr(at, n); }

    static constexpr const char* kUrl = "http://host/a.mp4";
    CRecordingErrors m_errors;
};

TEST_F(HttpFileTest, AttachesOnlyToARunningDownload)
{
    CFileIOHttp other(&m_errors);
    ASSERT_TRUE(other.SetFileName("http://host/other.mp4", 0));
    EXPECT_FALSE(other.SetAccessType(FILE_ACCESS_READ));
    EXPECT_EQ(666u, m_errors.LastCode());
    EXPECT_EQ(0, g_fake.opens);

    SetHttpFileFunctions(nullptr);
    CFileIOHttp unset(&m_errors);
    ASSERT_TRUE(unset.SetFileName(kUrl, 0));
    EXPECT_FALSE(unset.SetAccessType(FILE_ACCESS_READ));
}

TEST_F(HttpFileTest, ReadsPositionsAndSizes)
{
    CFileIOHttp file(&m_errors);
    ASSERT_TRUE(Open(file));
    std::string got(100, 0);
    ASSERT_TRUE(file.SetPosition(1234));
    ASSERT_TRUE(file.Read(&got[0], 100));
    EXPECT_EQ(Expected(1234, 100), got);
    ASSERT_TRUE(file.Skip(-34));
    uint64_t position = 0;
    ASSERT_TRUE(file.GetPosition(position));
    EXPECT_EQ(1300u, position);

    uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(size));
    EXPECT_EQ(10000u, size);
    ASSERT_TRUE(file.GetPosition(position));
    EXPECT_EQ(10000u, position);

    // Writing sends nothing and changes nothing.
    EXPECT_TRUE(file.Write("xyz", 3));
    ASSERT_TRUE(file.SetPosition(0));
    std::string first(3, 0);
    ASSERT_TRUE(file.Read(&first[0], 3));
    EXPECT_EQ(Expected(0, 3), first);
}

TEST_F(HttpFileTest, FailedReadsRecord666AndALaterReadClearsIt)
{
    CFileIOHttp file(&m_errors);
    ASSERT_TRUE(Open(file));
    char byte = 0;
    EXPECT_FALSE(file.Read(&byte, 0));
    EXPECT_TRUE(file.HasError());
    EXPECT_EQ(666u, m_errors.LastCode());

    // Bytes that have not arrived yet.
    g_fake.downloads[kUrl].arrived = 5000;
    std::string got(200, 0);
    ASSERT_TRUE(file.SetPosition(4900));
    EXPECT_FALSE(file.Read(&got[0], 200));
    EXPECT_TRUE(file.HasError());
    g_fake.downloads[kUrl].arrived = 10000;
    EXPECT_TRUE(file.Read(&got[0], 200));
    EXPECT_FALSE(file.HasError());
    EXPECT_EQ(Expected(4900, 200), got);

    // Any negative answer of the interface fails the read.
    g_fake.readAnswer = -1;
    EXPECT_FALSE(file.Read(&got[0], 10));
    EXPECT_TRUE(file.HasError());
}

// The interface names positions in 32 signed bits: what lies at 2 GiB or
// above must fail rather than read the bytes of the low 32 bits.
TEST_F(HttpFileTest, PositionsPastTwoGibibytesFail)
{
    CFileIOHttp file(&m_errors);
    ASSERT_TRUE(Open(file));
    ASSERT_TRUE(file.SetPosition(5000));
    for (uint64_t position : {0x80000000ull, 0x100000000ull + 5000})
    {
        SCOPED_TRACE(position);
        const int seeks = g_fake.seeks;
        EXPECT_FALSE(file.SetPosition(position));
        EXPECT_TRUE(file.HasError());
        EXPECT_EQ(seeks, g_fake.seeks);
        EXPECT_FALSE(file.Skip(static_cast<int64_t>(position)));
        ASSERT_TRUE(file.SetPosition(5000));
        uint64_t at = 0;
        ASSERT_TRUE(file.GetPosition(at));
        EXPECT_EQ(5000u, at);
    }
    // A download that reports a size beyond the interface's range.
    g_fake.downloads[kUrl].size = INT32_MIN;
    uint64_t size = 0;
    EXPECT_FALSE(file.GetSize(size));
}

TEST_F(HttpFileTest, ReleaseAndReattachKeepThePosition)
{
    CFileIOHttp file(&m_errors);
    ASSERT_TRUE(Open(file));
    ASSERT_TRUE(file.SetPosition(5000));
    ASSERT_TRUE(file.ControlHandle(FILE_HANDLE_RELEASE, nullptr));
    EXPECT_FALSE(file.IsAttached());
    EXPECT_EQ(1, g_fake.closes);
    EXPECT_FALSE(file.ControlHandle(FILE_HANDLE_RELEASE, nullptr));
    ASSERT_TRUE(file.ControlHandle(FILE_HANDLE_REOPEN, nullptr));
    EXPECT_EQ(2, g_fake.opens);
    uint64_t position = 0;
    ASSERT_TRUE(file.GetPosition(position));
    EXPECT_EQ(5000u, position);

    EXPECT_FALSE(file.ControlHandle(3, nullptr));
    EXPECT_EQ(49u, m_errors.LastCode());

    // SetAccessType on an open object attaches again at the same place.
    ASSERT_TRUE(file.SetPosition(777));
    ASSERT_TRUE(file.SetAccessType(FILE_ACCESS_READ));
    EXPECT_EQ(3, g_fake.opens);
    ASSERT_TRUE(file.GetPosition(position));
    EXPECT_EQ(777u, position);

    EXPECT_TRUE(file.Close());
    EXPECT_EQ(3, g_fake.closes);
}

// The reader over a download of a file of our writer reads what it reads
// from the same file on disk.
TEST_F(HttpFileTest, ReaderFollowsADownload)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    CWriterStreams streams;
    streams.Video(MMF_CODEC_VIDEO);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(rig.Write(0, i * 40, i * 40, true, std::vector<uint8_t>(300 + i, i)));
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> file = rig.File();
    const std::string url = "https://host/b.mov";
    g_fake.downloads[url] = SFakeDownload{std::string(file.begin(), file.end()), file.size(),
                                          static_cast<int32_t>(file.size())};

    CBasicStreamsInfo described;
    ASSERT_TRUE(described.Reset());
    CBaseMediaReaderInterfaceObject reader;
    ASSERT_EQ(0u, reader.Open(url.c_str(), 2, 1, &described, nullptr));
    ASSERT_EQ(1u, described.GetCount());
    STrackReadingParams params{0, 0, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0u, reader.SetTrackReadingParams(0, &params));
    ASSERT_EQ(0u, reader.StartReading(0, IsoBaseMediaObjects::ORDER_BY_DECODING_TIME));
    ASSERT_EQ(5u, reader.GetPacketCount64());
    for (uint32_t i = 0; i < 5; ++i)
    {
        IsoBaseMediaObjects::SMediaPacketInfo info{};
        ASSERT_EQ(0u, reader.ReadPacket(&info)) << i;
        EXPECT_EQ(std::vector<uint8_t>(300 + i, static_cast<uint8_t>(i)),
                  std::vector<uint8_t>(info.unit.data, info.unit.data + info.unit.size));
        reader.ReleasePacket(&info);
        if (i < 4)
        {
            ASSERT_EQ(0u, reader.MovePosition(1));
        }
    }
    EXPECT_EQ(1, g_fake.opens);
    EXPECT_EQ(0u, reader.Close(0));
    EXPECT_EQ(1, g_fake.closes);
    MMFApiDeinitialize();
}

} // namespace

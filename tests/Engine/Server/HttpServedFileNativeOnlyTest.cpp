// The ISO media reader following a file that the server's downloader is
// still fetching from the python3 file server: the reader opens the http://
// URL, reads of bytes not yet fetched fail with 666, and once they arrive
// every packet is the one of the local file.
#include <gtest/gtest.h>

#include "Engine/Http/DownloadFormat.h"
#include "Engine/Linux/Pal/TestTempDir.h"
#include "Engine/Server/DownloadTestSupport.h"
#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

using namespace download_test;

namespace {

// One kilobyte per segment, the same size as the "downloadSegmentKB: 1" given to the server, so
// the index written below splits the file the way the downloader does.
const int kSegment = 1024;
const uint32_t kPackets = 40;
const uint32_t kPacketSize = 2000;

std::string PacketBytes(uint32_t i)
{
    // Each index gets its own argument (100 + i), so a packet read back can be compared with
    // exactly the bytes written for that index.
    return Pattern(kPacketSize, 100 + i);
}

// A file of our writer: one generic video track of kPackets packets.
bool WriteMovie(const std::string& path)
{
    MMF::CMMFApi* api = MMFApiGetInstance();
    if (api == nullptr) return false;
    MMF::CStreamsInfo* streams = api->CreateStreamsInfo();
    MMF::SVideoStreamInfo v;
    v.CreateBuffers();
    v.streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
    v.codec = MMF::MMF_CODEC_VIDEO;
    v.width = 64;
    v.height = 48;
    MMF::CMMFFileAccessObject* object = nullptr;
    // The && chain runs OpenFile only after AddStream succeeds; if either fails, object may stay
    // null, and ok being false keeps the header, the packet loop and the close from using it.
    bool ok = streams->AddStream(v) == 0 && api->OpenFile(path.c_str(), 2, streams, nullptr, &object) == 0;
    auto* writer = static_cast<MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject*>(object);
    ok = ok && writer->WriteHeader() == 0;
    for (uint32_t i = 0; ok && i < kPackets; ++i)
    {
        std::string bytes = PacketBytes(i);
        MMF::SMediaPacketInfo in{};
        // Timestamps step by 40 per packet, e.g. packet 3 has dts and pts 120; every packet is
        // flagged as a key frame.
        in.dts = in.pts = i * 40;
        in.dataWords[MMF::PACKET_WORD_FLAGS] = MMF::MMF_PACKET_FLAG_KEY_FRAME;
        in.dataWords[MMF::PACKET_WORD_SIZE] = kPacketSize;
        // The data points into the loop's local string, which lives until WritePacket has
        // returned.
        in.data = reinterpret_cast<uint8_t*>(&bytes[0]);
        ok = writer->WritePacket(&in) == 0;
    }
    // Close is tried even after an earlier failure, as long as a writer exists; ok is folded in
    // last so the earlier result is not lost.
    ok = writer != nullptr && writer->Close(0) == 0 && ok;
    if (object != nullptr) MMF_DELETE(object);
    streams->Release();
    return ok;
}

class HttpServedFileNativeOnlyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeConfigSafeTempDir("tavo_http_file");
        ASSERT_FALSE(m_dir.empty());
        mkdir((m_dir + "/web").c_str(), 0755);
        FakeHostReset();
        InstallProcessSignals();
    }
    void TearDown() override
    {
        m_server.Stop();
        m_web.Stop();
        system(("rm -rf '" + m_dir + "'").c_str());
    }

    // The download of movie.mp4 (our writer's, segments of kSegment bytes)
    // resumed with every segment but one in the middle of the media data;
    // the file server holds the answer for that one until Release("go").
    void StartWithOneSegmentHeld()
    {
        ASSERT_TRUE(m_web.Start(m_dir + "/web"));
        ASSERT_TRUE(m_server.Start(m_dir, "downloadSegmentKB: 1\n"));
        const std::string local = m_dir + "/movie.mp4";
        ASSERT_TRUE(WriteMovie(local));
        m_bytes = ReadFile(local);
        const int64_t size = (int64_t)m_bytes.size();
        m_web.AddFile("movie.mp4", m_bytes);
        m_web.SetFaults("/movie.mp4 hold go\n");
        m_url = "http://127.0.0.1:" + std::to_string(m_web.Port()) + "/movie.mp4";
        const int32_t segments = DownloadSegmentCount(size, kSegment);
        // The held segment lies in the middle; StartWithOneSegmentHeld's comment places it in the
        // media data, which the tests rely on.
        m_missing = segments / 2;
        std::vector<SDownloadSegment> table;
        std::string stored;
        for (int32_t s = 0; s < segments; ++s) {
            // min caps the last segment at what remains of the file: for a 2500-byte file, segment
            // 2 gets min(1024, 2500 - 2048) = 452 bytes.
            const int32_t length = (int32_t)std::min<int64_t>(kSegment, size - (int64_t)s * kSegment);
            if (s == m_missing) {
                // An all-zero entry stands for the one segment not stored yet, and nothing is
                // appended to the stored bytes for it.
                table.push_back({0, 0, 0});
                continue;
            }
            // The entry holds the segment's offset in the stored .seg bytes, its offset in the
            // file and its length; stored segments are packed back to back, so these offsets fall
            // behind the file offsets after the gap.
            table.push_back({(int32_t)stored.size(), s * kSegment, length});
            stored += m_bytes.substr((size_t)s * kSegment, (size_t)length);
        }
        // Zero-filled room for the header and one entry per segment, filled in by
        // DownloadIndexWrite.
        std::string index(kDownloadIndexHeaderSize + kDownloadIndexEntrySize * table.size(), '\0');
        DownloadIndexWrite(reinterpret_cast<uint8_t*>(&index[0]), size, kSegment, table.data(), (int32_t)table.size());
        const std::string name = NameOf(m_url);
        // The .ind and .seg files are named after the URL in the server's temp area, so the
        // download started next resumes from them and only has to fetch the held segment.
        WriteFile(m_server.Temp(name + ".ind"), index);
        WriteFile(m_server.Temp(name + ".seg"), stored);
        ASSERT_EQ(0, StartDownload(m_server.Host(), m_url.c_str()));
    }

    std::string m_dir;
    CFileServer m_web;
    CRunningServer m_server;
    std::string m_url;
    std::string m_bytes;
    int32_t m_missing = 0;
};

TEST_F(HttpServedFileNativeOnlyTest, ReaderFollowsARunningDownload)
{
    // ASSERT_NO_FATAL_FAILURE ends this test when an ASSERT inside the helper fails, since that
    // ASSERT only returns from the helper.
    ASSERT_NO_FATAL_FAILURE(StartWithOneSegmentHeld());
    const std::string& url = m_url;
    const std::string& bytes = m_bytes;
    const int32_t missing = m_missing;

    // The bytes of the missing segment: 666 until they come, then the file's.
    MMF::IO::CFileIOHttp file(nullptr);
    ASSERT_TRUE(file.SetFileName(url.c_str(), 0));
    ASSERT_TRUE(file.SetAccessType(MMF::IO::FILE_ACCESS_READ));
    std::string got(100, '\0');
    // Ten bytes into the held segment: with m_missing 40 this is 40 * 1024 + 10 = 40970, and all
    // 100 bytes lie in that segment.
    const uint64_t at = (uint64_t)missing * kSegment + 10;
    ASSERT_TRUE(file.SetPosition(at));
    EXPECT_FALSE(file.Read(&got[0], 100));
    uint32_t code = 0;
    int32_t detail = 0;
    file.GetLastError(&code, &detail);
    EXPECT_EQ(666u, code);

    // The reader opens while the download runs; it reads what is there.
    MMF::CBasicStreamsInfo described;
    ASSERT_TRUE(described.Reset());
    MMF::CBaseMediaReaderInterfaceObject reader;
    // The reader opens while one segment is still missing, so the header and index it needs must
    // come from segments already stored.
    ASSERT_EQ(0u, reader.Open(url.c_str(), 2, 1, &described, nullptr));
    ASSERT_EQ(1u, described.GetCount());

    m_web.Release("go");
    bool read = false;
    // Polls every 10 ms for up to about 20 seconds and sets the position again before each try.
    for (int waited = 0; waited < 20000 && !read; waited += 10) {
        read = file.SetPosition(at) && file.Read(&got[0], 100);
        if (!read)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(read);
    EXPECT_FALSE(file.HasError());
    EXPECT_EQ(bytes.substr((size_t)at, 100), got);

    MMF::STrackReadingParams params{0, 0, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0u, reader.SetTrackReadingParams(0, &params));
    ASSERT_EQ(0u, reader.StartReading(0, MMF::IsoBaseMediaObjects::ORDER_BY_DECODING_TIME));
    // The reader finds all kPackets packets written by WriteMovie.
    ASSERT_EQ(kPackets, reader.GetPacketCount64());
    for (uint32_t i = 0; i < kPackets; ++i) {
        MMF::IsoBaseMediaObjects::SMediaPacketInfo info{};
        ASSERT_EQ(0u, reader.ReadPacket(&info)) << i;
        EXPECT_EQ(PacketBytes(i), std::string(reinterpret_cast<const char*>(info.unit.data), info.unit.size)) << i;
        reader.ReleasePacket(&info);
        // MovePosition is skipped after the last packet, so it is never asked to step past the
        // end.
        if (i + 1 < kPackets) {
            ASSERT_EQ(0u, reader.MovePosition(1));
        }
    }
    EXPECT_EQ(0u, reader.Close(0));
    EXPECT_TRUE(file.Close());
    // Waits for the download to finish before TearDown stops the file server and the server.
    ASSERT_TRUE(WaitDownloadEnds(url));
}

// A packet whose bytes are not fetched yet fails with 666; read again once
// they have arrived it is the file's, and so is every packet after it: the
// failure leaves the reader able to go on.
TEST_F(HttpServedFileNativeOnlyTest, PacketReadAgainOnceItsBytesArrive)
{
    ASSERT_NO_FATAL_FAILURE(StartWithOneSegmentHeld());
    MMF::CBasicStreamsInfo described;
    ASSERT_TRUE(described.Reset());
    MMF::CBaseMediaReaderInterfaceObject reader;
    ASSERT_EQ(0u, reader.Open(m_url.c_str(), 2, 1, &described, nullptr));
    MMF::STrackReadingParams params{0, 0, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0u, reader.SetTrackReadingParams(0, &params));
    ASSERT_EQ(0u, reader.StartReading(0, MMF::IsoBaseMediaObjects::ORDER_BY_DECODING_TIME));
    uint32_t i = 0;
    bool failed = false;
    // The break skips ++i, so after this loop i is the index of the packet that failed, and the
    // next loop reads that same packet again.
    for (; i < kPackets && !failed; ++i) {
        MMF::IsoBaseMediaObjects::SMediaPacketInfo info{};
        const uint32_t code = reader.ReadPacket(&info);
        if (code != 0) {
            EXPECT_EQ(666u, code) << i;
            failed = true;
            break;
        }
        EXPECT_EQ(PacketBytes(i), std::string(reinterpret_cast<const char*>(info.unit.data), info.unit.size)) << i;
        reader.ReleasePacket(&info);
        ASSERT_EQ(0u, reader.MovePosition(1));
    }
    // Without a failure the held segment never mattered, and the retry below would prove nothing.
    ASSERT_TRUE(failed) << "no packet lies in the held segment";
    m_web.Release("go");
    for (; i < kPackets; ++i) {
        MMF::IsoBaseMediaObjects::SMediaPacketInfo info{};
        uint32_t code = 1;
        // The assignment in the condition retries ReadPacket every 10 ms for up to about 20
        // seconds; the loop body always runs ReadPacket at least once, so the starting value 1 is
        // always overwritten.
        for (int waited = 0; waited < 20000 && (code = reader.ReadPacket(&info)) != 0; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0u, code) << i;
        EXPECT_EQ(PacketBytes(i), std::string(reinterpret_cast<const char*>(info.unit.data), info.unit.size)) << i;
        reader.ReleasePacket(&info);
        if (i + 1 < kPackets) {
            ASSERT_EQ(0u, reader.MovePosition(1));
        }
    }
    EXPECT_EQ(0u, reader.Close(0));
    ASSERT_TRUE(WaitDownloadEnds(m_url));
}

}  // namespace

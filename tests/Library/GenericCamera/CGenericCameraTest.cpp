// The camera container over hand-made records: open states and codec
// configurations, chunk conversion, interleaving with the audio offset,
// bad records and their summary, queue overflow, allocation failure, and
// H.265 pictures whose tiles arrive over several records.
#include "Library/GenericCamera/CGenericCamera.h"

#include <gtest/gtest.h>

#include <string>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/GenericCamera/CameraRecords.h"
#include "Library/HEVC/Util/HevcTestStreams.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/V4L2/CV4L2.h"
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace camtest;

namespace {

// Flags for a camera that has both audio and video; records of video-only cameras pass 2 in their
// place.
const uint32_t kBoth = kCameraFlagHasAudio | kCameraFlagHasVideo;

class CGenericCameraTest : public ::testing::Test {
protected:
    // Only log index 1, the second of the three logs given to LogsCreate, is kept, appended to
    // m_errors through the argument pointer.
    static void Hook(int logIndex, const char* data, uint32_t length, void* argument)
    {
        if (logIndex == 1)
            static_cast<std::string*>(argument)->append(data, length);
    }
    void SetUp() override
    {
        SLogFileSettings access, error, debug;
        access.Init(LOG_DISABLED_PATH);
        // The error log goes to a temporary file while the access and debug logs are disabled.
        error.Init(ProcessTempFile("camera-error.log").c_str());
        debug.Init(LOG_DISABLED_PATH);
        LogsCreate(nullptr, access, error, debug, &CGenericCameraTest::Hook, &m_errors);
        m_allocator = CBasicAllocator::Create(nullptr);
        V4L2LibraryInit();
        // The camera comes from the container factory and gets one reference here, which
        // TearDown's DecRef gives back.
        m_camera = static_cast<CGenericCamera*>(CreateMediaContainer(CONTAINER_V4L2_SOURCE));
        ASSERT_NE(nullptr, m_camera);
        m_camera->AddRef();
        m_camera->SetAllocators(m_allocator, m_allocator);
        m_camera->SetSourceOption(0);
    }
    void TearDown() override
    {
        // The camera is deleted only when DecRef brings its count to 0.
        if (m_camera != nullptr && m_camera->DecRef() == 0)
            DeleteMediaContainer(m_camera);
        // Every chunk taken during the test must be back, and the allocator must hold only the
        // test's own reference.
        EXPECT_EQ(0, m_chunks.out);
        EXPECT_EQ(1, m_allocator->GetRefCount());
        m_allocator->Release();
        SetMediaContainerCreator(CONTAINER_V4L2_SOURCE, nullptr);
        LogsDestroy();
    }
    std::string Errors()
    {
        // The error log is flushed first so the lines written so far reach m_errors before it is
        // read.
        g_errorLog->Flush();
        return m_errors;
    }
    int32_t Open(const Bytes& record)
    {
        CBuffer bytes;
        // Open copies the record into a heap buffer owned by the CBuffer, which is released after
        // the call.
        bytes.InitArray(new uint8_t[record.size()], static_cast<uint32_t>(record.size()));
        memcpy(bytes.m_cursor, record.data(), record.size());
        CResult result = m_camera->open(bytes);
        EXPECT_EQ(0u, bytes.m_size);  // every record is consumed
        bytes.Release();
        result.m_buffer.Release();
        return result.m_code;
    }
    // readDemux's code; the chunk handed out, if any, is appended to got.
    int32_t Demux(const Bytes& record)
    {
        CBuffer bytes;
        // Demux wraps the record without copying, so the record must outlive the call.
        bytes.m_data = bytes.m_cursor = const_cast<uint8_t*>(record.data());
        bytes.m_size = static_cast<uint32_t>(record.size());
        CResult result = m_camera->readDemux(bytes);
        // If the result carries a chunk, its kind, time, flags and bytes are copied into got
        // before the chunk goes back to the chunk allocator.
        if (SMediaChunk* chunk = MediaChunkResultTake(result)) {
            got.push_back({chunk->m_kind, chunk->m_timestampMs, chunk->m_flags,
                           Bytes(chunk->m_buffer.m_cursor, chunk->m_buffer.m_cursor + chunk->m_buffer.m_size)});
            ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        }
        result.m_buffer.Release();
        return result.m_code;
    }
    void OpenH264WithAac()
    {
        // Codes: 0 opened, 1 failed, 2 wait for more. The video record with parameter sets returns
        // 2 because audio is still expected, and the ADTS record then completes the opening.
        ASSERT_EQ(2, Open(Record(0, 0, kBoth | 4, Concat({Aud(), Sps(), Pps(), Idr()}))));
        ASSERT_EQ(0, Open(Record(1, 0, kBoth, Adts({1, 2, 3}))));
        CStreamInfo* table = m_camera->CreateStreamInfo();
        ASSERT_NE(nullptr, table);
        table->Release();
    }
    struct Chunk {
        uint32_t kind;
        int64_t timeMs;
        uint32_t flags;
        Bytes bytes;
    };
    std::vector<Chunk> got;
    std::string m_errors;
    TestChunkStorage m_chunks;
    CBasicAllocator* m_allocator = nullptr;
    CGenericCamera* m_camera = nullptr;
};

TEST_F(CGenericCameraTest, OpenLearnsStreamsAndTheirConfigurations)
{
    // No parameter sets yet: wait for the next record.
    EXPECT_EQ(2, Open(Record(0, 0, kBoth, Concat({Aud(), Slice()}))));
    // No stream table can be built until the configuration is known.
    EXPECT_EQ(nullptr, m_camera->CreateStreamInfo());
    EXPECT_EQ(2, Open(Record(0, 40, kBoth | 4, Concat({Aud(), Sps(), Pps(), Idr()}))));
    // Once the parameter sets are seen, the camera waits only for audio.
    EXPECT_EQ(CGenericCamera::kStateWaitAudio, m_camera->GetOpenState());
    EXPECT_EQ(2, Open(Record(0, 80, kBoth, Concat({Aud(), Slice()}))));  // video while audio is awaited
    EXPECT_EQ(0, Open(Record(1, 80, kBoth, Adts({1, 2, 3}))));
    IMediaContentInfo* table = static_cast<IMediaContentInfo*>(m_camera->CreateStreamInfo());
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(2u, table->GetStreamsNumber());
    SContentH264Stream* video = static_cast<SContentH264Stream*>(table->GetVideoStream(0));
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(1u, video->codec);
    EXPECT_EQ(640u, video->width);
    EXPECT_EQ(25.0f, video->frameRate);
    EXPECT_EQ(0x42, video->profile);
    EXPECT_EQ(0x1E, video->level);
    ASSERT_GT(video->extradataSize, 6u);
    // The H.264 extradata is a decoder configuration record, whose first byte is the version, 1.
    EXPECT_EQ(1, video->extradata[0]);
    SContentAudioStream* audio = table->GetAudioStream(1);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(1u, audio->codec);
    ASSERT_EQ(2u, audio->extradataSize);
    EXPECT_EQ((Bytes{0x12, 0x08}), Bytes(audio->extradata, audio->extradata + 2));  // AAC LC, 44100, mono
    table->Release();
    EXPECT_EQ(CONTAINER_V4L2_SOURCE, m_camera->GetContainerType());
    // The read size is 1048576 bytes, which is 1 MiB.
    EXPECT_EQ(1048576u, m_camera->GetReadSize());
}

TEST_F(CGenericCameraTest, OpenFailures)
{
    struct Case {
        Bytes record;
        const char* line;
    } cases[] = {
        {Record(1, 0, 1, Adts({1}), 1, 2), "GenericCamera:: Unknown audio codec 2"},
        {Record(0, 0, 2, Concat({Sps(), Pps(), Idr()}), 9), "GenericCamera:: Unknown video codec 9"},
        {Record(1, 0, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), "GenericCamera:: failed to parse AAC ADTS header"},
    };
    // Each case uses a fresh camera on the stack, and m_errors is cleared so the search looks only
    // at this case's lines.
    for (const Case& c : cases) {
        m_errors.clear();
        CGenericCamera camera;
        camera.SetSourceOption(0);
        CBuffer bytes;
        bytes.m_data = bytes.m_cursor = const_cast<uint8_t*>(c.record.data());
        bytes.m_size = static_cast<uint32_t>(c.record.size());
        EXPECT_EQ(1, camera.open(bytes).m_code) << c.line;
        EXPECT_NE(std::string::npos, Errors().find(c.line)) << c.line;
    }
}

TEST_F(CGenericCameraTest, VideoOnlyChunksGoOutAtOnceLengthPrefixed)
{
    // A video-only camera needs no audio, so it opens at once with 0.
    ASSERT_EQ(0, Open(Record(0, 0, 2 | 4, Concat({Aud(), Sps(), Pps(), Idr()}))));
    CStreamInfo* table = m_camera->CreateStreamInfo();
    ASSERT_NE(nullptr, table);
    table->Release();
    // The record with parameter sets and a key picture yields a chunk with flags 1; the plain
    // slice after it yields flags 0.
    EXPECT_EQ(0, Demux(Record(0, 1040, 2 | 4, Concat({Aud(), Sps(), Pps(), Idr()}))));
    EXPECT_EQ(0, Demux(Record(0, 1080, 2, Concat({Aud(), Slice()}))));
    // A record with no picture returns 2 and logs the "No frame data" line checked below.
    EXPECT_EQ(2, Demux(Record(0, 1120, 2, Concat({Sps(), Pps()}))));  // no picture in it
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1040, got[0].timeMs);
    EXPECT_EQ(1u, got[0].flags);
    const Bytes idr = Idr();
    // Each kept NAL unit gets a 4-byte big-endian length: first the two-byte Aud() unit, then the
    // IDR, whose size is taken to fit the low length byte. The SPS and PPS are left out of the
    // chunk.
    Bytes expected = {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, static_cast<uint8_t>(idr.size())};
    expected.insert(expected.end(), idr.begin(), idr.end());
    EXPECT_EQ(expected, got[0].bytes);
    EXPECT_EQ(0u, got[1].flags);
    EXPECT_NE(std::string::npos, Errors().find("GenericCamera::decodeVideoFrame No frame data is found in the buffer"));
}

// Audio head at 1000 ms, video head at 400 ms, offset 500: video goes first,
// and at equal rebased times audio goes first.
TEST_F(CGenericCameraTest, InterleavingRebasesAudioOntoVideo)
{
    OpenH264WithAac();
    struct Step {
        Bytes record;
        int32_t code;
    } steps[] = {
        {Record(0, 100, kBoth | 4, Concat({Idr()})), 2},  // waits for the first audio
        {Record(1, 600, kBoth, Adts({7})), 0},            // offset 500: audio at 100 ties with video
        {Record(0, 400, kBoth, Concat({Slice()})), 2},    // no audio to compare with
        {Record(1, 1000, kBoth, Adts({8})), 0},           // audio at 500 waits: video 100 goes
        {Record(0, 500, kBoth, Concat({Slice()})), 0},    // video 400 goes
        {Record(0, 600, kBoth, Concat({Slice()})), 0},    // video 500 ties: audio goes first
    };
    for (const Step& step : steps)
        EXPECT_EQ(step.code, Demux(step.record));
    // The offset is the first audio time, 600, minus the first video time, 100.
    EXPECT_EQ(500, m_camera->GetAudioOffsetMs());
    std::string order;
    for (const Chunk& chunk : got)
        order += (chunk.kind == 0 ? "v" : "a") + std::to_string(chunk.timeMs) + " ";
    // Audio chunk times are rebased by the offset (600 - 500 = 100, 1000 - 500 = 500), and at a
    // tie audio goes first.
    EXPECT_EQ("a100 v100 v400 a500 ", order);
    // The last chunk is the audio payload alone.
    EXPECT_EQ(Bytes{8}, got.back().bytes);  // the ADTS header is gone
}

TEST_F(CGenericCameraTest, BadRecordsAreCountedAndSummarisedAfterASecond)
{
    ASSERT_EQ(0, Open(Record(0, 0, 2 | 4, Concat({Sps(), Pps(), Idr()}))));
    CStreamInfo* table = m_camera->CreateStreamInfo();
    table->Release();
    // An empty-payload record, ten zero bytes and an empty buffer each return 0 with no chunk;
    // they make up the three counts of 1 in the summary line.
    const Bytes empty(Record(0, 0, 2, {}));
    EXPECT_EQ(0, Demux(empty));
    EXPECT_EQ(0, Demux(Bytes(10, 0)));
    EXPECT_EQ(0, Demux(Bytes()));
    EXPECT_TRUE(got.empty());
    const std::string line = "GenericCamera::readDemux there was erroneous packets!  VideoZeroSize: 1 AudioZeroSize: 0 "
                             "NullBuffer: 1 TooSmallPacket: 1";
    // Good records go on; the summary comes with the first one a second later.
    const uint64_t deadline = GetMonotonicTimeMs() + 10000;
    while (Errors().find(line) == std::string::npos && GetMonotonicTimeMs() < deadline)
        Demux(Record(0, 40, 2, Concat({Slice()})));
    EXPECT_NE(std::string::npos, Errors().find(line)) << Errors();
    // Stream kind 7 is unknown, so readDemux fails with 1.
    EXPECT_EQ(1, Demux(Record(7, 40, 2, Concat({Slice()}))));
    EXPECT_NE(std::string::npos, Errors().find("GenericCamera::readDemux Unknown frame received"));
}

TEST_F(CGenericCameraTest, FullQueuesDropTheNewestAndAllocationFailuresLoseOneRecord)
{
    OpenH264WithAac();
    // One video and one audio record start the pairing, and after them only audio comes.
    Demux(Record(0, 100, kBoth | 4, Concat({Idr()})));
    Demux(Record(1, 100, kBoth, Adts({1})));
    // No video comes: audio piles up to the bound, then the newest is lost.
    for (int i = 0; i < 66; i++)
        Demux(Record(1, 1000 + i * 23, kBoth, Adts({1, 2})));
    EXPECT_NE(std::string::npos, Errors().find("GenericCamera::readDemux Audio queue is overflown: ats=")) << Errors();
    for (int i = 0; i < 65; i++)
        Demux(Record(0, 100 + i, kBoth, Concat({Slice()})));
    // With the storage refusing allocations, the video record fails with 3 and logs both
    // allocation lines, losing only that record.
    m_chunks.refuse = true;
    EXPECT_EQ(3, Demux(Record(0, 5000, kBoth, Concat({Slice()}))));
    EXPECT_NE(std::string::npos, Errors().find("GenericCamera::allocChunk Failed to allocate chunk object"));
    EXPECT_NE(std::string::npos, Errors().find("GenericCamera::decodeVideoFrame Failed to allocate chunk object"));
    // Allocation is allowed again so nothing later in the test is refused.
    m_chunks.refuse = false;
}

// With audio known but none coming, video waits and piles up to the bound:
// the newest picture is lost, and the line names the last audio time handed
// out and the lost picture's time.
TEST_F(CGenericCameraTest, FullVideoQueueDropsTheNewest)
{
    OpenH264WithAac();
    Demux(Record(0, 100, kBoth | 4, Concat({Idr()})));
    Demux(Record(1, 100, kBoth, Adts({1})));
    const size_t before = got.size();
    for (int i = 0; i < 66; i++)
        Demux(Record(0, 200 + i * 40, kBoth, Concat({Slice()})));
    // With no audio to pair against, no video goes out.
    EXPECT_EQ(before, got.size());
    // Times run 200, 240, up to 2800 for i = 0 to 65; the last three, i = 63 to 65, are dropped,
    // so 2680 (i = 62) is the newest picture kept.
    for (int t : {2720, 2760, 2800})
        EXPECT_NE(std::string::npos,
                  Errors().find("GenericCamera::readDemux Video queue is overflown: ats=100, vts=" + std::to_string(t)))
            << Errors();
    EXPECT_EQ(std::string::npos, Errors().find("vts=2680"));
    // Later audio lets the kept pictures go, the last one 2680.
    for (int i = 0; i < 80; i++)
        Demux(Record(1, 5000 + i * 23, kBoth, Adts({1})));
    int64_t lastVideo = 0;
    for (size_t i = before; i < got.size(); i++)
        if (got[i].kind == 0)
            lastVideo = got[i].timeMs;
    EXPECT_EQ(2680, lastVideo);
}

// An H.265 stream with 2 x 2 tiles whose pictures arrive in two records each:
// one chunk per picture, closed by the first record of the next.
TEST_F(CGenericCameraTest, TiledPicturesSplitOverRecordsBecomeOneChunk)
{
    using namespace hevctest;
    const Bytes sps = BuildSps({});
    const Bytes pps = BuildPps({});
    const Bytes top0 = BuildSlice(19, 0, 9), top1 = BuildSlice(19, 15, 9);
    const Bytes bottom0 = BuildSlice(19, 240, 9), bottom1 = BuildSlice(19, 255, 9);
    // The opening record carries the SPS, the PPS and the first two slices; the camera opens at
    // once with 0, since it has video only, and detects tile mode.
    ASSERT_EQ(0, Open(Record(0, 0, 2 | 4, Concat({sps, pps, top0, top1}), 2)));
    EXPECT_TRUE(m_camera->IsTileMode());
    CStreamInfo* table = m_camera->CreateStreamInfo();
    ASSERT_NE(nullptr, table);
    table->Release();
    // Both records of the picture at 40 return 2, since the picture stays open until a record of
    // the next picture arrives.
    EXPECT_EQ(2, Demux(Record(0, 40, 2 | 4, Concat({sps, pps, top0, top1}), 2)));
    EXPECT_EQ(2, Demux(Record(0, 40, 2 | 4, Concat({bottom0, bottom1}), 2)));
    // The first record of the picture at 80 closes the one at 40 and returns 0 with a single
    // chunk.
    EXPECT_EQ(0, Demux(Record(0, 80, 2, Concat({top0, top1}), 2)));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(40, got[0].timeMs);
    // The chunk carries flags 1, as key chunks do in the H.264 test.
    EXPECT_EQ(1u, got[0].flags);
    Bytes expected;
    // The expected chunk is the four slices in arrival order, each with a 4-byte big-endian length
    // and without the SPS and PPS.
    for (const Bytes* nal : {&top0, &top1, &bottom0, &bottom1}) {
        const uint32_t n = static_cast<uint32_t>(nal->size());
        expected.insert(expected.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        expected.insert(expected.end(), nal->begin(), nal->end());
    }
    EXPECT_EQ(expected, got[0].bytes);
}

}  // namespace

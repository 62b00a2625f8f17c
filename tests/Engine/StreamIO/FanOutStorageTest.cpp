// The fan-out against the server's chunk record storage, through the stream
// layer's interface only: a consumer whose record cannot be had loses the
// chunk and then everything of its track up to the next key frame, the
// others go on, and every record goes back to the storage. A consumer that
// waits for a key frame gets the sender reports in front of it; a sink fed
// through a muxer stage gets what its source left the stage before it ends.
#include <gtest/gtest.h>

#include <vector>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/StreamIO/FakeStreamServer.h"
#include "Library/MJPEG/CMJPEGSink.h"
#include "Library/RTMP/RTMP.h"

std::atomic<int> CFakeMuxer::s_created{0};
std::atomic<int> CFakeMuxer::s_live{0};

namespace {

// The libraries of the kinds these tests play to, installed as the server
// does at start-up: their rows say how each consumer takes the fan-out.
class FanOutStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RtmpLibraryInit();
        MjpegLibraryInit();
    }
    // The stream of an RTMP publisher: its source (the producer) and its
    // description.
    void StartStream()
    {
        producer = TrackedConstruct<CTestStreamIO>(TAVO_HERE, &server);
        producer->Bind(nullptr, TrackedConstruct<CFakeContainer>(TAVO_HERE, CONTAINER_RTMP_SERVER), nullptr,
                       CONTAINER_RTMP_SERVER);
        stream = TrackedConstruct<CMediaStream>(TAVO_HERE, &server);
        stream->AddRef();
        ASSERT_TRUE(stream->SetSource(producer, nullptr, nullptr, "live", "cam", 0, 0));
        info = stream->GetStreamInfo();
        ASSERT_NE(nullptr, info);
    }
    // A stream object of the container kind (a consumer of the stream).
    template <class T = CTestStreamIO>
    T* Make(uint32_t containerId)
    {
        T* io = TrackedConstruct<T>(TAVO_HERE, &server);
        io->Bind(nullptr, nullptr, nullptr, containerId);
        return io;
    }
    // Once the consumers are gone: every record is back.
    void EndStream()
    {
        info->Release();
        stream->RemoveStreamIO(producer);
        producer->UnlinkAll();
        producer->ReleaseStream();
        producer->Release();
        stream->Release();
        EXPECT_EQ(0, server.ChunksOut());
    }
    // A video chunk of 100 bytes (none for a kind without data) at timeMs.
    SMediaChunk* Chunk(uint32_t kind, uint32_t flags, int64_t timeMs)
    {
        SMediaChunk* chunk = server.AllocMediaChunk();
        if (chunk == nullptr)
            return nullptr;
        if (kind == MEDIA_CHUNK_VIDEO && stream->GetAllocator()->AllocBuffer(100, chunk->m_buffer) == 0) {
            server.FreeMediaChunk(chunk);
            return nullptr;
        }
        chunk->m_kind = kind;
        chunk->m_mediaType = MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = 0;
        chunk->m_flags = flags;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = timeMs;
        return chunk;
    }

    CFakeStreamServer server;
    CTestStreamIO* producer = nullptr;
    CMediaStream* stream = nullptr;
    CStreamInfo* info = nullptr;
};

std::vector<int64_t> Times(CTestStreamIO* io)
{
    std::vector<int64_t> times;
    for (const SSeenChunk& seen : io->Seen())
        times.push_back(seen.timeMs);
    return times;
}

TEST_F(FanOutStorageTest, AConsumerWithoutARecordWaitsForTheNextKeyFrameAndEveryRecordGoesBack)
{
    ASSERT_NO_FATAL_FAILURE(StartStream());
    CTestStreamIO* players[2];
    for (CTestStreamIO*& player : players) {
        player = Make(CONTAINER_RTMP_SERVER);
        ASSERT_TRUE(player->AttachToStream(stream, STREAM_IO_OUTPUT));
        ASSERT_TRUE(producer->AddConsumer(player, info));
    }

    struct Step {
        int64_t timeMs;
        bool key;
        int recordsLeft;  // for the consumers' copies; -1 no limit
        int queued;       // what FanOut answers
    };
    const Step steps[] = {
        {40, true, -1, 2},
        {80, false, 1, 1},    // one player gets no record: it loses the chunk
        {120, false, -1, 1},  // and what follows on its track
        {160, true, -1, 2},   // until the next key frame
    };
    for (const Step& step : steps) {
        SMediaChunk* chunk = Chunk(MEDIA_CHUNK_VIDEO, step.key ? SMediaChunk::kFlagKeyFrame : 0, step.timeMs);
        ASSERT_NE(nullptr, chunk);
        server.LimitChunks(step.recordsLeft);
        EXPECT_EQ(step.queued, producer->FanOut(chunk)) << step.timeMs;
        server.LimitChunks(-1);
    }
    for (CTestStreamIO* player : players)
        player->Drain();

    const std::vector<int64_t> all = {40, 80, 120, 160};
    const std::vector<int64_t> skipped = {40, 160};
    const std::vector<int64_t> first = Times(players[0]);
    const std::vector<int64_t> second = Times(players[1]);
    EXPECT_TRUE((first == all && second == skipped) || (first == skipped && second == all));
    EXPECT_EQ(0, server.ChunksOut());

    for (CTestStreamIO* player : players) {
        player->UnlinkAll();
        player->ReleaseStream();
        player->Release();
    }
    EndStream();
}

// A viewer that shows only the newest pictures (MJPEG) takes a burst while
// it keeps up; once its socket takes nothing more it keeps the last few
// whole pictures, its oldest ones dropped and counted; a player beside it
// keeps its own queue, and every record goes back.
TEST_F(FanOutStorageTest, AnMjpegViewerThatFallsBehindKeepsTheNewestPictures)
{
    ASSERT_NO_FATAL_FAILURE(StartStream());
    CTestStreamIO* viewer = Make(CONTAINER_MJPEG_SINK);
    CTestStreamIO* player = Make(CONTAINER_RTMP_SERVER);
    for (CTestStreamIO* io : {viewer, player}) {
        io->m_hold = true;  // neither reads
        ASSERT_TRUE(io->AttachToStream(stream, STREAM_IO_OUTPUT));
        ASSERT_TRUE(producer->AddConsumer(io, info));
    }

    // 25 pictures 40 ms apart, none a key frame, while neither reads; the
    // viewer's socket is full from the 11th on (before, it takes bursts).
    for (int64_t t = 40; t <= 1000; t += 40) {
        if (t == 440) {
            EXPECT_EQ(10 + 10, server.ChunksOut());
            viewer->SetBehind(true);
        }
        SMediaChunk* chunk = Chunk(MEDIA_CHUNK_VIDEO, t == 40 ? SMediaChunk::kFlagKeyFrame : 0, t);
        ASSERT_NE(nullptr, chunk);
        EXPECT_EQ(2, producer->FanOut(chunk)) << t;
    }
    EXPECT_EQ(25 + 3, server.ChunksOut());  // the player's 25 and the viewer's 3
    viewer->Drain();
    player->Drain();
    EXPECT_EQ(std::vector<int64_t>({920, 960, 1000}), Times(viewer));
    EXPECT_EQ(25u, Times(player).size());
    EXPECT_EQ(22 * 100, viewer->DroppedBytes());
    EXPECT_EQ(0, player->DroppedBytes());
    EXPECT_EQ(0, server.ChunksOut());

    for (CTestStreamIO* io : {viewer, player}) {
        io->UnlinkAll();
        io->ReleaseStream();
        io->Release();
    }
    EndStream();
}

// A muxer stage between a source and a sink (the RTP stage of RTSP players
// and pushes) that relays what it takes, as the stage does.
class CRelayStage : public CTestStreamIO {
public:
    using CTestStreamIO::CTestStreamIO;
    void PassOn()
    {
        while (SMediaChunk* chunk = PopInputChunk())
            FanOut(chunk);
        NoteInputEmpty();
    }
};

// A sink told that its stream's source left, asked whether it ends.
class CLeftSink : public CTestStreamIO {
public:
    using CTestStreamIO::CTestStreamIO;
    void SourceLeft() { OnOtherSinkEvent(STREAM_IO_EVENT_SOURCE_LEFT, nullptr); }
    bool Ends() { return EndIfSourceLeft(); }
};

// The source delivers its last chunk to the stage and leaves; its sink,
// told so at once, ends only after the stage has passed the chunk on and
// the sink has taken it.
TEST_F(FanOutStorageTest, ASinkBehindAMuxerStageEndsAfterTheSourcesLastChunk)
{
    ASSERT_NO_FATAL_FAILURE(StartStream());
    CRelayStage* stage = Make<CRelayStage>(CONTAINER_RTSP_SERVER);
    stage->m_hold = true;  // it relays when the test says
    ASSERT_TRUE(stage->AttachToStream(stream, STREAM_IO_MUXER));
    CLeftSink* sink = Make<CLeftSink>(CONTAINER_RTSP_SERVER);
    sink->m_hold = true;
    ASSERT_TRUE(sink->AttachToStream(stream, STREAM_IO_OUTPUT));
    ASSERT_TRUE(stage->AddConsumer(sink, info));
    ASSERT_TRUE(producer->AddConsumer(stage, info));

    SMediaChunk* chunk = Chunk(MEDIA_CHUNK_VIDEO, SMediaChunk::kFlagKeyFrame, 40);
    ASSERT_NE(nullptr, chunk);
    EXPECT_EQ(1, producer->FanOut(chunk));
    producer->UnlinkAll();
    sink->SourceLeft();
    EXPECT_FALSE(sink->Ends()) << "the stage holds the source's last chunk";
    stage->PassOn();
    EXPECT_FALSE(sink->Ends()) << "the sink has the chunk queued";
    sink->Drain();
    EXPECT_TRUE(sink->Ends());
    EXPECT_EQ(std::vector<int64_t>({40}), Times(sink));
    EXPECT_EQ(0, server.ChunksOut());

    for (CTestStreamIO* io : {static_cast<CTestStreamIO*>(sink), static_cast<CTestStreamIO*>(stage)}) {
        io->UnlinkAll();
        io->ReleaseStream();
        io->Release();
    }
    EndStream();
}

// A consumer that joins mid-stream waits for the next key frame; the RTP
// muxer's sender reports that lead that key frame reach it (a receiver
// takes no media before its first report), the pictures before them do
// not.
TEST_F(FanOutStorageTest, AWaitingConsumerGetsTheSenderReportsThatLeadTheKeyFrame)
{
    ASSERT_NO_FATAL_FAILURE(StartStream());
    CTestStreamIO* pusher = Make(CONTAINER_RTSP_CLIENT);
    ASSERT_TRUE(pusher->AttachToStream(stream, STREAM_IO_OUTPUT));
    ASSERT_TRUE(producer->AddConsumer(pusher, info));

    const struct {
        uint32_t kind;
        uint32_t flags;
        int64_t timeMs;
        int queued;
    } steps[] = {
        {MEDIA_CHUNK_VIDEO, 0, 40, 0},  // before the key frame: not yet
        {MEDIA_CHUNK_SENDER_REPORT, SMediaChunk::kFlagKeyFrame, 80, 1},
        {MEDIA_CHUNK_VIDEO, SMediaChunk::kFlagKeyFrame, 80, 1},
        {MEDIA_CHUNK_VIDEO, 0, 120, 1},
    };
    for (const auto& step : steps) {
        SMediaChunk* chunk = Chunk(step.kind, step.flags, step.timeMs);
        ASSERT_NE(nullptr, chunk);
        EXPECT_EQ(step.queued, producer->FanOut(chunk)) << step.kind << " at " << step.timeMs;
    }
    pusher->Drain();
    std::vector<uint32_t> kinds;
    for (const SSeenChunk& seen : pusher->Seen())
        kinds.push_back(seen.kind);
    EXPECT_EQ(std::vector<uint32_t>({MEDIA_CHUNK_SENDER_REPORT, MEDIA_CHUNK_VIDEO, MEDIA_CHUNK_VIDEO}), kinds);
    EXPECT_EQ(std::vector<int64_t>({80, 80, 120}), Times(pusher));

    pusher->UnlinkAll();
    pusher->ReleaseStream();
    pusher->Release();
    EndStream();
}

}  // namespace

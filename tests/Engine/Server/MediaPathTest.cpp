// The media path on the real server: a published stream wired to direct
// sinks, shared and owned muxer stages, catch-up, key-frame gating after a
// drop, metadata and user messages, flow control, viewer rules, the timers
// and metrics of stream I/O objects, the last bytes of a real-time source's
// publisher, and the storages after stop.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/StreamIO/CSourceRt.h"

std::atomic<int> CFakeMuxer::s_created{0};
std::atomic<int> CFakeMuxer::s_live{0};

namespace {

const uint32_t kFakeIds[] = {CONTAINER_MP4_SINK,   CONTAINER_RTMP_SERVER,    CONTAINER_RTMP_CLIENT,
                             CONTAINER_MJPEG_SINK, CONTAINER_DASH_SINK_LIVE, CONTAINER_RTP_SINK};

CMediaContainer* CreateFakeContainer(uint32_t id)
{
    return TrackedConstruct<CFakeContainer>(TAVO_HERE, id);
}

IMuxer* CreateFakeMuxer(uint32_t id, CStreamInfo&, CBasicAllocator&, SMuxerParams&)
{
    // The fake muxer gets only the id; the stream info, allocator and parameters the real creators
    // take are not used.
    return TrackedConstruct<CFakeMuxer>(TAVO_HERE, id);
}

// Searches each recorded host call for the text as a substring, so a check can name just the
// callback, as "onMetricsUpdate", or the whole call with its arguments; it answers on the first
// match.
bool HostCalled(const std::string& text)
{
    for (const SHostCall& call : FakeHostCalls())
        if (call.m_text.find(text) != std::string::npos)
            return true;
    return false;
}

// Runs the server loop on a thread of its own and keeps every stream I/O object it makes in m_ios
// with one extra reference, so that CloseObjects can wait until each object is down to that
// reference alone and then release it.
class CMediaPathTest : public CServerFixture {
protected:
    void TearDown() override
    {
        // A test that ended early on a failed assertion leaves the loop running; Stop closes the
        // objects and joins the thread, since destroying a joinable std::thread terminates the
        // process.
        if (m_loop.joinable())
            Stop();
        // Clears the fake creators for the same ids StartServer set, so no fake outlives this
        // test.
        for (uint32_t id : kFakeIds) {
            SetMediaContainerCreator(id, nullptr);
            SetMuxerCreator(id, nullptr);
        }
        CServerFixture::TearDown();
    }

    void StartServer(const std::string& config)
    {
        // Reset before Init, so a test's count of made muxers covers only the stages it adds
        // itself.
        CFakeMuxer::s_created = 0;
        ASSERT_EQ(0, InitServer(config));
        // After Init: the server installs the real protocol creators there.
        for (uint32_t id : kFakeIds) {
            SetMediaContainerCreator(id, &CreateFakeContainer);
            SetMuxerCreator(id, &CreateFakeMuxer);
        }
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    // A stream I/O object of the container id (taking over the file); the
    // test keeps a reference.
    CTestStreamIO* NewIO(uint32_t containerId, CFile* file = nullptr)
    {
        // Bind takes the file and a container made by whichever creator is installed for the id,
        // which after StartServer is the fake one for the ids in kFakeIds.
        CTestStreamIO* io = TrackedConstruct<CTestStreamIO>(TAVO_HERE, m_server);
        io->Bind(file, CreateMediaContainer(containerId), nullptr, containerId);
        if (file != nullptr)
            file->Release();  // the object holds its own reference
        // This is the reference CloseObjects expects to be the last one left: after a close, each
        // object must be back to a count of exactly 1.
        io->AddRef();
        m_ios.push_back(io);
        return io;
    }

    void Publish(bool flowControlled = false)
    {
        // With flowControlled set, a full sink makes DeliverChunk answer -1 instead of dropping,
        // as FlowControlledProducerWaitsAndResumesWithoutDuplicates shows.
        m_source = NewIO(CONTAINER_RTMP_SERVER);
        m_source->SetFlowControlled(flowControlled);
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        m_stream->AddRef();
        // Mode 0 with no sink is a live publish under app "live" and stream "cam";
        // SetSourceRefusesABreachOfTheModeRules lists the combinations SetSource turns down.
        ASSERT_TRUE(m_stream->SetSource(m_source, nullptr, nullptr, "live", "cam", 0, 0));
    }

    // The tests pass hold where a sink must keep what it is given until Drain, so that its queue
    // fills against the buffering limit.
    CTestStreamIO* AddSink(uint32_t containerId, int32_t* code = nullptr, CFile* file = nullptr, bool hold = false)
    {
        CTestStreamIO* sink = NewIO(containerId, file);
        sink->m_hold = hold;
        // The object is attached before AddSinkLocked. With a code pointer the caller judges the
        // result itself, so a refusal such as the viewer limit's code 1 is not a failure here.
        EXPECT_TRUE(sink->AttachToStream(m_stream, STREAM_IO_OUTPUT));
        CResult result = m_stream->AddSinkLocked(sink);
        if (code != nullptr)
            *code = result.m_code;
        else
            EXPECT_EQ(0, result.m_code);
        return sink;
    }

    // A chunk of the source with size bytes of its own; the data address
    // is handed back to tell shared data from copies.
    SMediaChunk* MakeChunk(uint32_t kind, uint32_t track, int64_t timeMs, bool key, const char* bytes = nullptr,
                           uint32_t size = 16)
    {
        // The chunk record comes from the server and its buffer from the stream's allocator.
        // Without bytes it holds size bytes of 'x', 16 by default, which is why each dropped chunk
        // counts 16 dropped bytes in the tests below.
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        // With bytes, size becomes their length without the terminator, so "meta" gives a 4-byte
        // chunk and the memset below is wholly overwritten.
        if (bytes != nullptr)
            size = static_cast<uint32_t>(strlen(bytes));
        // AllocBuffer answers 0 when it could not allocate.
        EXPECT_NE(0, m_stream->GetAllocator()->AllocBuffer(size, chunk->m_buffer));
        memset(chunk->m_buffer.m_cursor, 'x', size);
        if (bytes != nullptr)
            memcpy(chunk->m_buffer.m_cursor, bytes, size);
        chunk->m_kind = kind;
        // Every kind but audio, meta and data-channel chunks included, is typed as video.
        chunk->m_mediaType = kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = track;
        // Presentation and decode times are equal: the tests never deliver reordered frames.
        chunk->m_timestampMs = chunk->m_decodeTimeMs = timeMs;
        chunk->m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
        return chunk;
    }

    // Delivers from the source (the test thread is the source's worker);
    // a chunk the fan-out keeps stays in m_pending for DeliverAgain.
    int Deliver(uint32_t kind, uint32_t track, int64_t timeMs, bool key = false, const uint8_t** data = nullptr,
                const char* bytes = nullptr)
    {
        // The answer is the number of consumers that took the chunk (3 when three muxer stages
        // take it), 0 when none did (dropped, held back or no consumer yet), or -1 when a
        // flow-controlled producer must wait and deliver the same chunk again.
        SMediaChunk* chunk = MakeChunk(kind, track, timeMs, key, bytes);
        if (data != nullptr)
            *data = chunk->m_buffer.m_cursor;
        // Wraps the chunk in the pending result with code 0; CTextChunksContainer below uses code
        // 3 to say that more is held.
        MediaChunkResultInit(m_pending, 0, chunk);
        return DeliverAgain();
    }
    int DeliverAgain()
    {
        int answer = m_source->DeliverChunk(m_pending);
        // On -1 the buffer stays in m_pending so that the retry hands over the same data; any
        // other answer ends the delivery and the test lets go of its hold on the buffer.
        if (answer != -1)
            m_pending.m_buffer.Release();
        return answer;
    }

    // Reduces what a sink saw to its timestamps, so that order, gaps and duplicates show in a
    // single comparison.
    static std::vector<int64_t> Times(const std::vector<SSeenChunk>& seen)
    {
        std::vector<int64_t> times;
        for (const SSeenChunk& c : seen)
            times.push_back(c.timeMs);
        return times;
    }

    bool Idle() { return m_server->GetThreadPool()->IsIdle() != 0; }

    // Closes every object, then stops the server and checks that every
    // storage got its elements back.
    void Stop()
    {
        // The order matters: the objects close and every fake muxer is gone before the loop stops,
        // and the storages are checked only after the join, when no worker can still be holding an
        // element.
        CloseObjects();
        EXPECT_TRUE(WaitFor([] { return CFakeMuxer::s_live.load() == 0; }));
        m_server->RequestStop();
        m_loop.join();
        for (int i = 0; i < CServer::kStorageCount; i++) {
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
        }
    }

    // Closes every object the test made and drops the test's references.
    void CloseObjects()
    {
        m_pending.m_buffer.Release();
        // Objects close in reverse order of making, so sinks made after the source go first.
        // Objects never attached to a group have no worker to run END, so their close steps run
        // here on the test thread.
        for (auto it = m_ios.rbegin(); it != m_ios.rend(); ++it) {
            if ((*it)->GetGroup() == NO_GROUP)
                (*it)->RunCloseSteps();  // never attached: no worker runs it
            else
                (*it)->Schedule(RUNNABLE_EVENT_END, nullptr);
        }
        // Waits for every count to be 1 and for the pool to be idle as well, so no scheduled close
        // step is still running when the counts are checked below.
        EXPECT_TRUE(WaitFor([this] {
            for (CTestStreamIO* io : m_ios) {
                if (io->GetRefCount() != 1)
                    return false;
            }
            return Idle();
        }));
        for (CTestStreamIO* io : m_ios) {
            // Repeated after the wait so that a timeout names the container of each object whose
            // count stayed off.
            EXPECT_EQ(1, io->GetRefCount()) << "container " << io->GetContainerId();
        }
        for (CTestStreamIO* io : m_ios) {
            io->Release();
        }
        m_ios.clear();
        if (m_stream != nullptr) {
            // With every I/O object closed, the test's reference must be the stream's last one.
            EXPECT_EQ(0, m_stream->Release());
        }
        m_stream = nullptr;
    }

    // A connected socket as the file of a sink.
    CFile* SocketFile(int64_t vfd, int port)
    {
        int pair[2];
        // pair[0] becomes the sink's file and the peer end stays in m_peers, where
        // AClosingSourceHandsOutTheChunksOfItsPublishersLastBytes writes to it and closes it.
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        m_peers.push_back(pair[1]);
        CFile* file = FileIoCreate<CFile>(0);
        EXPECT_EQ(0, file->Attach(pair[0], vfd, "127.0.0.1", port).m_code);
        return file;
    }

    std::thread m_loop;
    std::vector<CTestStreamIO*> m_ios;
    std::vector<int> m_peers;
    CTestStreamIO* m_source = nullptr;
    CMediaStream* m_stream = nullptr;
    // The result of the last Deliver; it keeps its chunk while DeliverAgain is still to retry it.
    CResult m_pending;
};

TEST_F(CMediaPathTest, DirectSinkSharesDataAndCatchesUpFromTheKeyFrame)
{
    // A minimum buffering length turns on catch-up: a sink added mid-stream is first given the
    // queue from the last key frame, here 40, 50 and 80, and then 120 live, which makes 4 chunks.
    StartServer("minBufferingLengthMs: 5000\n");
    Publish();
    // No consumer exists yet, so nobody takes the chunk; the source still queues it for catch-up.
    EXPECT_EQ(0, Deliver(MEDIA_CHUNK_VIDEO, 0, 0));
    Deliver(MEDIA_CHUNK_AUDIO, 1, 10);
    Deliver(MEDIA_CHUNK_VIDEO, 0, 40, true);
    Deliver(MEDIA_CHUNK_AUDIO, 1, 50);
    Deliver(MEDIA_CHUNK_VIDEO, 0, 80);
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER);
    const uint8_t* data = nullptr;
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 120, false, &data));
    ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() == 4; }));
    std::vector<SSeenChunk> seen = sink->Seen();
    EXPECT_EQ((std::vector<int64_t>{40, 50, 80, 120}), Times(seen));
    // The same address shows that a direct sink gets the source's data and not a copy.
    EXPECT_EQ(data, seen[3].data);
    EXPECT_EQ(1, m_stream->GetViewerCount());
    uint32_t summary[6];
    EXPECT_TRUE(m_stream->GetStreamSummary(summary));
    // 640 by 360 is the video track of the fake container, the same one TrackListForTheHost reads.
    EXPECT_EQ(640u, summary[0]);
    EXPECT_EQ(360u, summary[1]);
    Stop();
}

TEST_F(CMediaPathTest, RtpSinksShareOneStageWhileDashAndMjpegOwnOne)
{
    StartServer("");
    Publish();
    CTestStreamIO* rtpA = AddSink(CONTAINER_RTP_SINK);
    CTestStreamIO* rtpB = AddSink(CONTAINER_RTP_SINK);
    CTestStreamIO* dash = AddSink(CONTAINER_DASH_SINK_LIVE);
    CTestStreamIO* mjpeg = AddSink(CONTAINER_MJPEG_SINK);
    // Two RTP sinks share one stage, and the DASH and MJPEG sinks own one each: 3 muxers for 4
    // sinks.
    EXPECT_EQ(3, CFakeMuxer::s_created.load());
    const uint8_t* data = nullptr;
    // The source's consumers are the 3 stages, not the 4 sinks.
    EXPECT_EQ(3, Deliver(MEDIA_CHUNK_VIDEO, 0, 0, true, &data));
    for (CTestStreamIO* sink : {rtpA, rtpB, dash, mjpeg}) {
        ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() == 1; }));
        EXPECT_EQ(data, sink->Seen()[0].data) << "muxed output shares the data";
    }
    // The first RTP sink leaves: the stage stays for the second.
    rtpA->Schedule(RUNNABLE_EVENT_END, nullptr);
    ASSERT_TRUE(WaitFor([&] { return rtpA->GetRefCount() == 1 && Idle(); }));
    // All 3 muxers still exist, because the RTP stage still has a sink.
    EXPECT_EQ(3, CFakeMuxer::s_live.load());
    Deliver(MEDIA_CHUNK_VIDEO, 0, 40);
    ASSERT_TRUE(WaitFor([&] { return rtpB->Seen().size() == 2; }));
    // The last one leaves: its stage leaves the record and closes.
    rtpB->Schedule(RUNNABLE_EVENT_END, nullptr);
    EXPECT_TRUE(WaitFor([] { return CFakeMuxer::s_live.load() == 2; }));
    // The two sinks left are the DASH and MJPEG viewers.
    EXPECT_EQ(2, m_stream->GetViewerCount());
    Stop();
}

TEST_F(CMediaPathTest, AfterADropTheTrackWaitsForItsNextKeyFrame)
{
    // RTMP sinks may hold 100 ms of chunks; this sink holds what it gets, so 0, 40 and 80 span 80
    // ms and 120 would make the span 120 ms.
    StartServer("maxBufferingLengthMs: 100 RTMP\n");
    Publish();
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER, nullptr, nullptr, true);
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 0, true));
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 40));
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 80));
    EXPECT_EQ(0, Deliver(MEDIA_CHUNK_VIDEO, 0, 120));  // over 100 ms: dropped
    // Every video track waits: audio is held back too, and so are deltas.
    EXPECT_EQ(0, Deliver(MEDIA_CHUNK_AUDIO, 1, 125));
    sink->Drain();
    // The drain made room, but 160 is a delta frame and the track still waits for a key frame.
    EXPECT_EQ(0, Deliver(MEDIA_CHUNK_VIDEO, 0, 160));
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 200, true));
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_AUDIO, 1, 210));
    sink->Drain();
    EXPECT_EQ((std::vector<int64_t>{0, 40, 80, 200, 210}), Times(sink->Seen()));
    // Only the chunk at 120 counts, 16 bytes; the audio at 125 and the delta at 160 were held
    // back, not counted as dropped.
    EXPECT_EQ(16, sink->DroppedBytes());
    Stop();
}

// Without catch-up (no minimum buffering) a player joins mid-stream: direct
// or on a shared RTP stage that already runs, it begins at the next key
// frame, audio included, while metadata passes at once.
TEST_F(CMediaPathTest, APlayerJoiningWithoutCatchUpBeginsAtTheNextKeyFrame)
{
    StartServer("");
    Publish();
    CTestStreamIO* first = AddSink(CONTAINER_RTP_SINK);
    Deliver(MEDIA_CHUNK_VIDEO, 0, 0, true);
    Deliver(MEDIA_CHUNK_VIDEO, 0, 40);
    ASSERT_TRUE(WaitFor([&] { return first->Seen().size() == 2; }));
    CTestStreamIO* direct = AddSink(CONTAINER_RTMP_SERVER);
    CTestStreamIO* joining = AddSink(CONTAINER_RTP_SINK);
    // The joining RTP sink shares the running stage: no second muxer is made.
    EXPECT_EQ(1, CFakeMuxer::s_created.load());
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 80));  // the stage only
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_AUDIO, 1, 90));
    // Metadata needs no key frame: the stage and the direct sink both take it.
    EXPECT_EQ(2, Deliver(MEDIA_CHUNK_META, 0, 95, false, nullptr, "meta"));
    // From the key frame at 120 on, the stage and the direct sink both take the chunks again.
    EXPECT_EQ(2, Deliver(MEDIA_CHUNK_VIDEO, 0, 120, true));
    EXPECT_EQ(2, Deliver(MEDIA_CHUNK_AUDIO, 1, 130));
    ASSERT_TRUE(WaitFor([&] { return first->Seen().size() == 7; }));
    EXPECT_EQ((std::vector<int64_t>{0, 40, 80, 90, 95, 120, 130}), Times(first->Seen()));
    for (CTestStreamIO* sink : {direct, joining}) {
        // The joining sink gets from the shared stage only what came after it joined, from the
        // metadata at 95 on; the stage gives it neither 80 nor the audio at 90.
        ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() == 3; }));
        EXPECT_EQ((std::vector<int64_t>{95, 120, 130}), Times(sink->Seen())) << sink->GetContainerId();
    }
    Stop();
}

TEST_F(CMediaPathTest, AnAudioOnlyStreamReachesItsPlayers)
{
    StartServer("");
    // The flag is on only while the source's and sinks' fake containers are made, and is switched
    // off at once so that later tests get the usual video track.
    CFakeContainer::s_audioOnly = true;
    Publish();
    CTestStreamIO* direct = AddSink(CONTAINER_RTMP_SERVER);
    CTestStreamIO* staged = AddSink(CONTAINER_RTP_SINK);
    CFakeContainer::s_audioOnly = false;
    // There is no video track to wait for a key frame on, so both consumers, the direct sink and
    // the RTP stage, take the first audio chunk.
    EXPECT_EQ(2, Deliver(MEDIA_CHUNK_AUDIO, 0, 0));
    EXPECT_EQ(2, Deliver(MEDIA_CHUNK_AUDIO, 0, 21));
    for (CTestStreamIO* sink : {direct, staged}) {
        ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() == 2; })) << sink->GetContainerId();
        EXPECT_EQ((std::vector<int64_t>{0, 21}), Times(sink->Seen()));
    }
    Stop();
}

TEST_F(CMediaPathTest, MetadataIsReportedAndDeliveredUserMessagesOnlyReported)
{
    StartServer("");
    Publish();
    // The host calls name the source by this virtual fd, 41.
    m_source->SetVirtualFd(41);
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER);
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_META, 0, 0, false, nullptr, "meta"));
    // A data-channel chunk goes to no sink; it is only reported to the host, with its 5 bytes.
    EXPECT_EQ(0, Deliver(MEDIA_CHUNK_DATA_CHANNEL, 0, 0, false, nullptr, "hello"));
    // Host reports keep their order, so once the later user message has arrived, the metadata
    // report before it must have as well.
    ASSERT_TRUE(WaitFor([] { return HostCalled("onUserMessage 41 \"hello\" 5"); }));
    EXPECT_TRUE(HostCalled("onMetaChunk 41 \"meta\" 4"));
    ASSERT_TRUE(WaitFor([&] { return sink->Seen().size() == 1; }));
    EXPECT_EQ(MEDIA_CHUNK_META, sink->Seen()[0].kind);
    Stop();
}

TEST_F(CMediaPathTest, FlowControlledProducerWaitsAndResumesWithoutDuplicates)
{
    // The recording limit is far above the viewer's 100 ms, so the MP4 recorder never fills while
    // the viewer does.
    StartServer("maxBufferingLengthMs: 100 RTMP\nrecordBufferingMs: 10000\n");
    Publish(true);
    CTestStreamIO* recorder = AddSink(CONTAINER_MP4_SINK, nullptr, nullptr, true);
    CTestStreamIO* viewer = AddSink(CONTAINER_RTMP_SERVER, nullptr, nullptr, true);
    for (int64_t t = 0; t <= 80; t += 40)
        EXPECT_EQ(2, Deliver(MEDIA_CHUNK_VIDEO, 0, t, t == 0));
    // The viewer is full: the recorder has the chunk, the producer waits.
    EXPECT_EQ(-1, Deliver(MEDIA_CHUNK_VIDEO, 0, 120));
    // The viewer is still full, so the producer still waits.
    EXPECT_EQ(-1, DeliverAgain());
    viewer->Drain();
    ASSERT_TRUE(WaitFor([&] { return m_source->SawEvent(RUNNABLE_EVENT_RUN_AGAIN); }));
    // Only the viewer takes the retried chunk; the recorder already had 120, so it is not given it
    // twice.
    EXPECT_EQ(1, DeliverAgain());
    recorder->Drain();
    viewer->Drain();
    EXPECT_EQ((std::vector<int64_t>{0, 40, 80, 120}), Times(recorder->Seen()));
    EXPECT_EQ((std::vector<int64_t>{0, 40, 80, 120}), Times(viewer->Seen()));
    EXPECT_EQ(0, viewer->DroppedBytes());
    Stop();
}

// A stage whose events are recorded instead of run, so that the test runs it.
class CManualStage : public CMuxDemux {
public:
    explicit CManualStage(CServer* server) : CMuxDemux(server) {}
    CResult Schedule(int eventKind, const SEventData*) override
    {
        m_scheduled.push_back(eventKind);
        return CResult();
    }
    std::vector<int> m_scheduled;
};

TEST_F(CMediaPathTest, StageMuxesTenChunksPerRunAndFeedsEmptyChunksWhileTheMuxerHasMore)
{
    // liveReadCycles sets how many queued chunks one run of a stage muxes, 10 here.
    StartServer("liveReadCycles: 10\n");
    Publish();
    CManualStage* stage = TrackedConstruct<CManualStage>(TAVO_HERE, m_server);
    CFakeMuxer* muxer = TrackedConstruct<CFakeMuxer>(TAVO_HERE, CONTAINER_RTP_SINK);
    // Init gives the muxer to the stage; the test keeps its own reference and checks it at the
    // end.
    stage->Init(muxer, CONTAINER_RTP_SINK);
    ASSERT_TRUE(stage->AttachToStream(m_stream, STREAM_IO_MUXER));
    CStreamInfo* info = m_stream->GetStreamInfo();
    // GetStreamInfo hands back a reference that the test releases once AddConsumer has it.
    ASSERT_TRUE(m_source->AddConsumer(stage, info));
    info->Release();
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, i * 10, true));
    // 25 deliveries schedule a single run: the stage is not scheduled again while a run is still
    // pending.
    EXPECT_EQ(std::vector<int>{RUNNABLE_EVENT_RUN_AGAIN}, stage->m_scheduled);
    const size_t expected[] = {10, 20, 25};
    // Runs one and two leave chunks queued (15, then 5), so each schedules another run; the third
    // empties the queue and schedules none.
    const size_t scheduled[] = {2, 3, 3};
    for (int run = 0; run < 3; run++) {
        stage->Run(RUNNABLE_EVENT_RUN_AGAIN);
        EXPECT_EQ(expected[run], muxer->Kinds().size()) << run;
        EXPECT_EQ(scheduled[run], stage->m_scheduled.size()) << run;
    }
    // Code 3: the muxer gets empty kind-10 chunks until it answers otherwise.
    muxer->SetMoreOutput(3);
    Deliver(MEDIA_CHUNK_VIDEO, 0, 300, true);
    stage->Run(RUNNABLE_EVENT_RUN_AGAIN);
    std::vector<uint32_t> kinds = muxer->Kinds();
    // 29 is the 25 chunks before, the chunk at 300 and three empty chunks.
    ASSERT_EQ(29u, kinds.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 10, 10, 10}), std::vector<uint32_t>(kinds.begin() + 25, kinds.end()));
    // END runs twice: after the repeat the muxer still has exactly the test's reference.
    stage->Run(RUNNABLE_EVENT_END);
    stage->Run(RUNNABLE_EVENT_END);
    EXPECT_EQ(0, muxer->Release());  // the stage let go of its reference
    Stop();
}

TEST_F(CMediaPathTest, ARecordingStageLogsItsDropsOncePerTwoSecondsOfChunkTime)
{
    StartServer("maxBufferingLengthMs: 100 RTMP\n");
    Publish();
    CTestStreamIO* stage = NewIO(CONTAINER_MP4_SINK);
    // A test stream I/O object put in the mux group acts as a recording stage, and the held RTMP
    // sink below is its consumer; FanOut is called on it directly.
    stage->SetGroup(MUX_GROUP);
    ASSERT_TRUE(stage->AttachToStream(m_stream, STREAM_IO_MUXER));
    CTestStreamIO* sink = NewIO(CONTAINER_RTMP_SERVER);
    sink->m_hold = true;
    ASSERT_TRUE(sink->AttachToStream(m_stream, STREAM_IO_OUTPUT));
    CStreamInfo* info = m_stream->GetStreamInfo();
    ASSERT_TRUE(stage->AddConsumer(sink, info));
    info->Release();
    // Key frames 40 ms apart: 0, 40 and 80 fill the 100 ms; the rest are
    // dropped, but for 1600, more than 1500 ms after 80, which starts a new
    // accounting run.
    int queued = 0;
    for (int64_t t = 0; t <= 2200; t += 40)
        queued += stage->FanOut(MakeChunk(MEDIA_CHUNK_VIDEO, 0, t, true));
    // Of the 56 chunks from 0 to 2200, 0, 40, 80 and 1600 were queued.
    EXPECT_EQ(4, queued);
    // 16 bytes each for the other 52 chunks: 16 × (56 − 4) = 832.
    EXPECT_EQ(16 * (2200 / 40 + 1 - 4), sink->DroppedBytes());
    Stop();
    std::string errors = ReadLog("error.log");
    size_t lines = 0;
    // Counts the occurrences by searching again from one past each match; fd:0 because the stage
    // was given no virtual fd.
    for (size_t at = errors.find("Record frame drop fd:0"); at != std::string::npos;
         at = errors.find("Record frame drop fd:0", at + 1))
        lines++;
    EXPECT_EQ(2u, lines) << errors;  // at 120 ms and at 2120 ms
}

TEST_F(CMediaPathTest, InactivityClosesOnlyAQuietStreamIO)
{
    StartServer("");
    Publish();
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER, nullptr, SocketFile(61, 1935), true);
    SEventData data = {};
    data.m_words[0] = STREAM_IO_TIMER_INACTIVITY;
    bool closing = false;
    // Each period brings new read bytes, so the object counts as active: it stays open and the
    // inactivity timer, Timer(2), is armed again.
    for (int period = 0; period < 3; period++) {
        sink->AddReadBytes(10);
        sink->OnTimer(&data, closing);
        EXPECT_FALSE(closing) << period;
        EXPECT_NE(UINT64_MAX, sink->Timer(2).deadline) << period;
    }
    // The timer the last period armed is cancelled; the following call with no new bytes is then a
    // quiet period.
    m_server->CancelTimer(sink->Timer(2));
    sink->OnTimer(&data, closing);
    EXPECT_TRUE(closing);
    EXPECT_EQ(STREAM_IO_REASON_INACTIVITY, sink->GetCloseReason().reason);
    const int64_t rfd = sink->GetRfd();
    ASSERT_TRUE(WaitFor([&] { return sink->IsClosing(); }));
    Stop();
    EXPECT_NE(std::string::npos, ReadLog("access.log")
                                     .find("Sink fd:61 rfd:" + std::to_string(rfd) +
                                           " 127.0.0.1 disconnected due to inactivity timeout"));
}

// Recorders are closed; viewers are told that the source left (each writes
// what it holds and ends on its own), a recorder is not told twice.
TEST_F(CMediaPathTest, RecordersCloseAndViewersLearnWhenTheSourceLeaves)
{
    StartServer("");
    Publish();
    CTestStreamIO* recorder = AddSink(CONTAINER_MP4_SINK);
    CTestStreamIO* viewer = AddSink(CONTAINER_RTMP_SERVER);
    CTestStreamIO* stageViewer = AddSink(CONTAINER_RTP_SINK);
    // END of the source: recorders close, while viewers get SOURCE_LEFT, also the one behind the
    // RTP stage, and end on their own.
    m_source->Schedule(RUNNABLE_EVENT_END, nullptr);
    ASSERT_TRUE(WaitFor([&] { return recorder->IsClosing(); }));
    EXPECT_TRUE(recorder->SawEvent(RUNNABLE_EVENT_END));
    EXPECT_FALSE(m_stream->HasSource());
    EXPECT_FALSE(viewer->IsClosing());
    EXPECT_TRUE(WaitFor([&] { return viewer->SawEvent(STREAM_IO_EVENT_SOURCE_LEFT); }));
    EXPECT_TRUE(WaitFor([&] { return stageViewer->SawEvent(STREAM_IO_EVENT_SOURCE_LEFT); }));
    EXPECT_FALSE(recorder->SawEvent(STREAM_IO_EVENT_SOURCE_LEFT));
    Stop();
}

// A publisher's bytes of kChunkText each: "<time in ms>" padded with
// blanks, a video key chunk of that time. Every tenth chunk it has more
// held it answers first (as an RTMP receiver acknowledges what it took),
// with nothing to send.
class CTextChunksContainer : public CFakeContainer {
public:
    // Each chunk's text is 8 bytes: a left-aligned number of up to 7 digits and a blank.
    static const size_t kChunkText = 8;
    CTextChunksContainer() : CFakeContainer(CONTAINER_RTMP_SERVER) {}
    ~CTextChunksContainer() override
    {
        if (m_allocator != nullptr)
            m_allocator->Release();
    }
    // Only the first non-null input allocator is kept, with a reference that the destructor gives
    // back; the output allocator is not used.
    void SetAllocators(CBasicAllocator* input, CBasicAllocator*) override
    {
        if (m_allocator != nullptr || input == nullptr)
            return;
        input->AddRef();
        m_allocator = input;
    }
    CResult readDemux(CBuffer bytes) override
    {
        // An empty buffer adds nothing; the caller passes one to drain a chunk that is already
        // held.
        if (bytes.m_size != 0)
            m_held.append(reinterpret_cast<const char*>(bytes.m_cursor), bytes.m_size);
        CResult result;
        result.InitCode(EResult::kNothing);
        // Without 8 held bytes, or before an allocator came, the answer is kNothing and the bytes
        // wait for more.
        if (m_held.size() < kChunkText || m_allocator == nullptr)
            return result;
        // m_calls counts only calls that could make a chunk; every tenth one answers kAnswer and
        // takes nothing, so its chunk is made on the next call.
        if (++m_calls % 10 == 0) {
            result.InitCode(EResult::kAnswer);
            return result;
        }
        SMediaChunk* chunk = AllocMediaChunkRecord();
        if (chunk == nullptr || m_allocator->AllocBuffer(kChunkText, chunk->m_buffer) == 0) {
            ADD_FAILURE() << "no chunk";
            return result;
        }
        memcpy(chunk->m_buffer.m_cursor, m_held.data(), kChunkText);
        chunk->m_kind = MEDIA_CHUNK_VIDEO;
        chunk->m_mediaType = MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = 0;
        chunk->m_flags = SMediaChunk::kFlagKeyFrame;
        // stoll stops at the first blank, so "40      " gives 40.
        chunk->m_timestampMs = chunk->m_decodeTimeMs = std::stoll(m_held.substr(0, kChunkText));
        m_held.erase(0, kChunkText);
        // 3: more is held.
        MediaChunkResultInit(result, m_held.size() >= kChunkText ? 3 : 0, chunk);
        return result;
    }

private:
    CBasicAllocator* m_allocator = nullptr;
    std::string m_held;
    uint32_t m_calls = 0;
};

// A source that lags behind its publisher has the publisher's last bytes
// still to read when the hang-up closes it: it reads them and hands out
// their chunks before it leaves, also those its container holds behind an
// answer. Here it has read none of them.
TEST_F(CMediaPathTest, AClosingSourceHandsOutTheChunksOfItsPublishersLastBytes)
{
    StartServer("");
    CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
    source->AddRef();  // the test's
    CFile* file = SocketFile(70, 1935);
    ASSERT_TRUE(source->Open(nullptr, file, TrackedConstruct<CTextChunksContainer>(TAVO_HERE), CONTAINER_RTMP_SERVER));
    // Like NewIO, the test lets go of its reference to the file once the source holds one.
    file->Release();  // the source holds its own reference
    m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
    m_stream->AddRef();
    ASSERT_TRUE(m_stream->SetSource(source, nullptr, nullptr, "live", "cam", 0, 0));
    CTestStreamIO* viewer = AddSink(CONTAINER_RTMP_SERVER);

    // 4 s of a publisher (within a player's queue): far more chunks than a
    // run of the source reads.
    const int kChunks = 100;
    std::string sent;
    std::vector<int64_t> times;
    // 100 chunks at 0, 40, …, 3960 ms, 800 bytes in all; "%-7d " fills 8 characters, and the
    // 9-byte buffer has room for the terminator.
    for (int i = 0; i < kChunks; i++) {
        char text[CTextChunksContainer::kChunkText + 1];
        snprintf(text, sizeof(text), "%-7d ", i * 40);
        sent += text;
        times.push_back(i * 40);
    }
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), write(m_peers.back(), sent.data(), sent.size()));
    // Closing the peer end is the publisher's hang-up; the source has not read a single byte when
    // CLOSE is scheduled.
    close(m_peers.back());
    m_peers.pop_back();
    source->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    // Done once the viewer has every chunk and the source's only reference left is the test's.
    EXPECT_TRUE(WaitFor([&] { return viewer->Seen().size() >= times.size() && source->GetRefCount() == 1; }))
        << viewer->Seen().size() << " chunks seen";
    EXPECT_EQ(times, Times(viewer->Seen()));
    // The test's reference was the source's last one.
    EXPECT_EQ(0, source->Release());
    Stop();
}

TEST_F(CMediaPathTest, ViewerLimitRefusesTheSecondViewer)
{
    // The "live cam" stream may have at most 1 viewer.
    StartServer("sourceViewersConfig: live cam 1\n");
    Publish();
    CTestStreamIO* first = AddSink(CONTAINER_RTMP_SERVER);
    int32_t code = 0;
    CTestStreamIO* second = NewIO(CONTAINER_RTMP_SERVER);
    // The refusal in the access log names this virtual fd, 77.
    second->SetVirtualFd(77);
    ASSERT_TRUE(second->AttachToStream(m_stream, STREAM_IO_OUTPUT));
    code = m_stream->AddSinkLocked(second).m_code;
    // Code 1 is the refusal; the second object is left unlinked and closes on its own.
    EXPECT_EQ(1, code);
    EXPECT_FALSE(second->IsLinked());
    ASSERT_TRUE(WaitFor([&] { return second->IsClosing(); }));
    EXPECT_EQ(1, m_stream->GetViewerCount());
    // The refused object is no consumer: the source's only one is the first viewer.
    EXPECT_EQ(1, Deliver(MEDIA_CHUNK_VIDEO, 0, 0, true));
    ASSERT_TRUE(WaitFor([&] { return first->Seen().size() == 1; }));
    Stop();
    EXPECT_NE(std::string::npos,
              ReadLog("access.log")
                  .find("Sink fd:77 is denied cause \"stream source\" has restriction on maximum number of viewers "
                        "and this limit is reached currently, appName: \"live\", streamName: \"cam\""));
}

TEST_F(CMediaPathTest, SlowSinkFillAgainstTheQueueLimit)
{
    struct {
        uint32_t containerId;
        int64_t fd;
        int chunks;  // 45 ms apart
    } cases[] = {
        {CONTAINER_RTMP_SERVER, 31, 2},  // peak 45 of 100: below the threshold
        // A limit of 0 measures nothing: no division, no report, still re-armed.
        {CONTAINER_MP4_SINK, 32, 3},
        {CONTAINER_RTMP_SERVER, 33, 3},  // peak 90 of 100
    };
    StartServer("maxBufferingLengthMs: 100 RTMP\nrecordBufferingMs: 0\n");
    for (const auto& c : cases) {
        // Each case publishes a new stream, because the CloseObjects call at the end of the last
        // case released the previous one.
        Publish();
        CTestStreamIO* sink = AddSink(c.containerId, nullptr, SocketFile(c.fd, 1935), true);
        for (int i = 0; i < c.chunks; i++)
            Deliver(MEDIA_CHUNK_VIDEO, 0, i * 45, i == 0);
        SEventData data = {};
        data.m_words[0] = STREAM_IO_TIMER_SLOW_SINK;
        bool closing = false;
        sink->OnTimer(&data, closing);
        EXPECT_FALSE(closing);
        // The slow-sink timer, Timer(1), is armed again in every case, even the one with a limit
        // of 0.
        EXPECT_NE(UINT64_MAX, sink->Timer(1).deadline) << c.fd;
        // Cancelled so that no further period runs after the case ends.
        m_server->CancelTimer(sink->Timer(1));
        CloseObjects();
    }
    // Reports keep their order: once the last arrived, the others would have.
    ASSERT_TRUE(WaitFor([] { return HostCalled("onSlowSink 33 90"); }));
    int reports = 0;
    for (const SHostCall& call : FakeHostCalls())
        reports += call.m_text.find("onSlowSink") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, reports);
    Stop();
}

TEST_F(CMediaPathTest, AuthorizationTimeoutClosesWithReasonNine)
{
    StartServer("");
    Publish();
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER, nullptr, SocketFile(55, 1935), true);
    const int64_t rfd = sink->GetRfd();
    SEventData data = {};
    data.m_words[0] = STREAM_IO_TIMER_AUTH;
    // Authorised in time: nothing happens.
    char* user = SharedStringDup("viewer", TAVO_HERE);
    // While auth data is set the timer has nothing to do; it closes only once the data has been
    // cleared.
    sink->SetAuthData(user);
    bool closing = false;
    sink->OnTimer(&data, closing);
    EXPECT_FALSE(closing);
    sink->SetAuthData(nullptr);
    SharedBufferRelease(user);
    sink->OnTimer(&data, closing);
    EXPECT_TRUE(closing);
    // A later close reason does not replace the one already set.
    sink->SetCloseReason(STREAM_IO_REASON_INACTIVITY);  // the first reason stays
    EXPECT_EQ(STREAM_IO_REASON_AUTH_TIMEOUT, sink->GetCloseReason().reason);
    // This writes the second access line below, the one without an rfd.
    sink->LogCloseReason(55, 0);  // the form without an OS descriptor
    ASSERT_TRUE(WaitFor([&] { return sink->IsClosing(); }));
    Stop();
    const std::string fd = "fd:55 rfd:" + std::to_string(rfd);
    EXPECT_NE(std::string::npos,
              ReadLog("error.log").find("Client 127.0.0.1  " + fd + "  disconnected due to authorization timeout"));
    std::string access = ReadLog("access.log");
    // The close itself writes both the disconnect line and the first close-reason line, with the
    // rfd; reason 9 is the authorization timeout.
    EXPECT_NE(std::string::npos, access.find("Disconnected " + fd + " 127.0.0.1:1935"));
    EXPECT_NE(std::string::npos, access.find("Close reason (streamIO): " + fd +
                                             "  reason:9  methodName:\"\"  errorCode:0  additionalErrorCode:0  "
                                             "description:\"\""));
    EXPECT_NE(std::string::npos, access.find("Close reason (streamIO): fd:55  reason:9  methodName:\"\"  errorCode:0  "
                                             "additionalErrorCode:0  description:\"\""));
    // The host hears of it on a callback lane of its own, which may still be on its way.
    EXPECT_TRUE(WaitFor([] { return HostCalled("onConnectionClose 55 { 9"); })) << "onConnectionClose of fd 55";
}

TEST_F(CMediaPathTest, MetricsOfAnOutputWithoutAFile)
{
    StartServer("metricsEnabled: 1\n");
    Publish();
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER, nullptr, nullptr, true);
    char* user = SharedStringDup("viewer", TAVO_HERE);
    // The string is released right after SetAuthData, and the name still reaches the report below.
    sink->SetAuthData(user);
    SharedBufferRelease(user);
    sink->SetLastChunkTime(1500);
    sink->AddReadBytes(100);
    sink->AddDroppedBytes(7);
    sink->CollectMetrics();
    ASSERT_TRUE(WaitFor([] { return HostCalled("onMetricsUpdate"); }));
    // The values are the user name, 3 (CONTAINER_RTMP_SERVER's id in the names table below), then
    // the last chunk time, read bytes and dropped bytes set above.
    EXPECT_TRUE(HostCalled("onMetricsUpdate \"viewer\" 3 2 1500 100 7"));
    Stop();
}

TEST_F(CMediaPathTest, UserMessagesAreWrittenThroughTheContainerUpToAHundredQueued)
{
    StartServer("");
    Publish();
    CTestStreamIO* sink = AddSink(CONTAINER_RTMP_SERVER, nullptr, nullptr, true);
    // 100 "hi" messages fill the queue; the 101st, "lost", is refused and logged with its 4 bytes.
    for (int i = 0; i < 101; i++)
        sink->QueueUserMessage(i < 100 ? "hi" : "lost", i < 100 ? 2 : 4);
    sink->WriteUserMessages();
    CFakeContainer* container = static_cast<CFakeContainer*>(sink->GetContainer());
    std::vector<uint32_t> kinds = container->WrittenKinds();
    // Each message is written through the sink's container as a data-channel chunk.
    EXPECT_EQ(std::vector<uint32_t>(100, MEDIA_CHUNK_DATA_CHANNEL), kinds);
    EXPECT_EQ(std::vector<std::string>(100, "hi"), container->WrittenBytes());
    Stop();
    EXPECT_NE(std::string::npos, ReadLog("error.log").find("Could not send user message of 4 bytes"));
}

TEST_F(CMediaPathTest, SetSourceRefusesABreachOfTheModeRules)
{
    StartServer("");
    CTestStreamIO* source = NewIO(CONTAINER_RTMP_SERVER);
    CTestStreamIO* sink = NewIO(CONTAINER_RTMP_SERVER);
    CMediaStream* stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
    stream->AddRef();
    // The four calls are refused for a missing app name, a missing stream name, a sink without a
    // playback mode and a playback without its sink.
    EXPECT_FALSE(stream->SetSource(source, nullptr, nullptr, nullptr, "cam", 0, 0));
    EXPECT_FALSE(stream->SetSource(source, nullptr, nullptr, "live", nullptr, 0, 0));
    EXPECT_FALSE(stream->SetSource(source, nullptr, sink, "live", "cam", 0, 0));  // a sink needs a playback mode
    EXPECT_FALSE(stream->SetSource(source, nullptr, nullptr, "live", "cam", 1, 0));  // a playback needs its sink
    EXPECT_FALSE(stream->HasSource());
    // No refused call kept a reference: the test's is the stream's only one.
    EXPECT_EQ(0, stream->Release());
    Stop();
}

TEST_F(CMediaPathTest, APlaybackStartsWithAPlayAtTheRequestedPosition)
{
    StartServer("");
    struct Case {
        int32_t mode;
        bool filePlayback;
        bool queued;
    } cases[] = {
        {1, true, true},
        {1, false, false},  // a transcoder's source is no file playback
        {0, true, false},   // a live record
    };
    for (const Case& c : cases) {
        CTestStreamIO* source = NewIO(CONTAINER_RTMP_SERVER);
        source->m_filePlayback = c.filePlayback;
        CTestStreamIO* sink = NewIO(CONTAINER_RTMP_SERVER);
        CMediaStream* stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        stream->AddRef();
        // The sink is passed only with a playback mode, as the rules shown in the test above
        // require.
        ASSERT_TRUE(stream->SetSource(source, nullptr, c.mode != 0 ? sink : nullptr, "vod", "mp4:a.mp4", c.mode, 0));
        // Only a playback (mode 1) from a file-playback source queues a play: a container event of
        // kind 0 with values 45000 and 0.
        stream->RequestVodPosition(45000);
        SContainerEvent* play = source->GetFirstContainerEvent();
        EXPECT_EQ(c.queued, play != nullptr) << c.mode << c.filePlayback;
        if (play != nullptr) {
            EXPECT_EQ(0u, play->kind);
            EXPECT_EQ(45000u, play->values[0]);
            EXPECT_EQ(0u, play->values[1]);
            // The test took the event, so it frees it itself; the source is still told of it by
            // STREAM_IO_EVENT_CONTAINER.
            ContainerEventFree(play);
            ASSERT_TRUE(WaitFor([&] { return source->SawEvent(STREAM_IO_EVENT_CONTAINER); }));
        }
        // Both objects leave the stream before the test's reference to it goes.
        stream->RemoveStreamIO(sink);
        stream->RemoveStreamIO(source);
        stream->Release();
    }
    Stop();
}

TEST_F(CMediaPathTest, TrackListForTheHost)
{
    StartServer("");
    CTestStreamIO* source = NewIO(CONTAINER_RTMP_SERVER);
    STrackList* list = source->BuildTrackList();
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2, list->count);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(list);
    // The list is one block: the header, then the entries, then the config bytes after the two
    // entries, aligned to 8 bytes, which is why a single TrackedDeleteArray frees all of it.
    EXPECT_EQ(block + sizeof(STrackList), reinterpret_cast<const uint8_t*>(list->tracks));
    const STrackListEntry& video = list->tracks[0];
    EXPECT_EQ(0, video.kind);
    EXPECT_EQ(1, video.codec);
    EXPECT_EQ(640u, video.u.video.width);
    EXPECT_EQ(360u, video.u.video.height);
    EXPECT_EQ(25.0f, video.u.video.frameRate);
    ASSERT_EQ(5u, video.configLength);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(video.config) % 8);
    EXPECT_GE(video.config, reinterpret_cast<const uint8_t*>(list->tracks + 2));
    EXPECT_EQ(0, memcmp(video.config, "\x01\x02\x03\x04\x05", 5));
    const STrackListEntry& audio = list->tracks[1];
    EXPECT_EQ(1, audio.kind);
    EXPECT_EQ(100, audio.codec);
    EXPECT_EQ(48000u, audio.u.audio.sampleRate);
    EXPECT_EQ(2u, audio.u.audio.channels);
    // The audio track has no config bytes, so its pointer is null and nothing is placed for it
    // after the entries.
    EXPECT_EQ(nullptr, audio.config);
    TrackedDeleteArray(list, TAVO_HERE);
    Stop();
}

TEST(StreamIONames, QueuePlacesAndContainers)
{
    struct {
        uint32_t id;
        const char* place;
        const char* container;
    } cases[] = {
        {0, "<unknown queue place id>", "CONTAINER_UNKNOWN"},
        {1, "QUEUE_PLACE_ID_SINK_INPUT", "CONTAINER_MP4_SOURCE"},
        {3, "<unknown queue place id>", "CONTAINER_RTMP_SERVER"},
        {5, "<unknown queue place id>", "CONTAINER_MJPEG_SINK"},
        {8, "QUEUE_PLACE_TS_LINK_IN_OUT", "CONTAINER_HLS_SINK_VOD"},
        {13, "<unknown queue place id>", "CONTAINER_RTSP_CLIENT"},
        {14, "<unknown queue place id>", "<unknown container id>"},
        {16, "QUEUE_PLACE_PACKET_READER_INPUT", "<unknown container id>"},
    };
    // Each id goes through both name functions. An id with no queue place gives "<unknown queue
    // place id>", and an id past the container list gives "<unknown container id>": 14 has neither
    // name, 16 only a queue place.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.place, GetQueuePlaceName(c.id)) << c.id;
        EXPECT_STREQ(c.container, GetContainerName(c.id)) << c.id;
    }
}

}  // namespace

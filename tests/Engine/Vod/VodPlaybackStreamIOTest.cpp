// The playback stream I/O driven event by event over a scripted file source
// whose outputs the test can make refuse chunks: commands taken or dropped
// by state, a pause in a pacing wait that resumes with the rest of the wait,
// a seek while paused, read errors up to the close, chunks the outputs
// refuse kept and delivered later, the time offsets of queued files, files
// queued while the playback waits at the end of its queue, and the
// chunk-by-chunk pacing of a file pushed live.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/StreamIO/FakeStreamServer.h"
#include "Engine/Vod/CVodStreamIO.h"

namespace {

// Records the timers armed: their deadline and data.
class CTimerServer : public CFakeStreamServer {
public:
    int AddTimer(uint64_t deadlineMs, SServerTimerContext& context, const SEventData* data) override
    {
        deadline = deadlineMs;
        wheel = context.wheelIndex;
        if (data != nullptr)
            armed = *data;
        ++count;
        return 0;
    }
    void UseSettings(CSettings* settings) { m_settings = settings; }
    uint64_t deadline = 0;
    uint32_t wheel = 0;
    SEventData armed = {};
    int count = 0;
};

// A file of `chunks` video chunks 40 ms apart; errors while `failing`.
class CScriptedSource : public CFakeContainer {
public:
    // Chunk records come from the server's storage, as the stream layer
    // gives them back there.
    explicit CScriptedSource(IStreamServer* server) : CFakeContainer(CONTAINER_MP4_SOURCE), m_server(server) {}
    CResult ReadNextChunk() override
    {
        CResult result;
        if (failing) {
            result.InitCode(1);
            return result;
        }
        if (next >= chunks) {
            result.InitCode(6);
            return result;
        }
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        chunk->m_kind = MEDIA_CHUNK_VIDEO;
        chunk->m_flags = next % 25 == 0 ? SMediaChunk::kFlagKeyFrame : 0;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = 40 * next;
        ++next;
        MediaChunkResultInit(result, 0, chunk);
        return result;
    }
    CResult HandleContainerEvent(SContainerEvent& event) override
    {
        controls.push_back(event.kind);
        CResult result;
        if (event.kind == 1)
            next = static_cast<int32_t>(event.values[0]) / 40;
        return result;
    }
    CResult OpenFile(const char* path) override
    {
        opened.push_back(path);
        next = 0;
        return CResult();
    }
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return CResult(); }
    CResult Notify(int32_t) override { return CResult(); }

    int64_t chunks = 100;
    int64_t next = 0;
    bool failing = false;
    std::vector<uint32_t> controls;
    std::vector<std::string> opened;

private:
    IStreamServer* m_server;
};

// A playback whose download, when it has one, runs while the test says so,
// and whose clock stands still until the test moves it: what is paced
// depends only on the times the test sets, not on when its thread runs.
class CTestPlayback : public CVodStreamIO {
public:
    explicit CTestPlayback(IStreamServer* server) : CVodStreamIO(server) {}
    bool downloadRuns = false;
    uint64_t now = 1000000;
    // Events the playback posted to itself (from any thread).
    std::vector<int> posted;

    CResult Schedule(int eventKind, const SEventData* data = nullptr) override
    {
        posted.push_back(eventKind);
        return CVodStreamIO::Schedule(eventKind, data);
    }

protected:
    bool DownloadRuns() const override { return downloadRuns; }
    uint64_t NowMs() const override { return now; }
};

class VodPlaybackStreamIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records freed through a result go back to the same storage.
        m_previousStorage = SetMediaChunkAllocator(&m_server);
        m_source = TrackedConstruct<CScriptedSource>(TAVO_HERE, &m_server);
        m_playback = TrackedConstruct<CTestPlayback>(TAVO_HERE, &m_server);
        if (ReadCycles() > 0) {
            m_settings.vodReadCycles = ReadCycles();
            m_server.UseSettings(&m_settings);
        }
        ASSERT_TRUE(m_playback->OpenPlayback(7, 0, m_source, Streamed(), "a.mp4"));
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, &m_server);
        m_stream->AddRef();
        m_sink = TrackedConstruct<CTestStreamIO>(TAVO_HERE, &m_server);
        m_sink->Bind(nullptr, nullptr, nullptr, CONTAINER_RTMP_SERVER);
        ASSERT_TRUE(m_stream->SetSource(m_playback, nullptr, m_sink, "vod", "mp4:a.mp4", 1, 0));
    }
    // An HTTP VOD client's playback reads segment by segment.
    virtual bool Streamed() const { return true; }
    void TearDown() override
    {
        // The close's last step releases the playback.
        m_playback->OnEvent(RUNNABLE_EVENT_END, nullptr);
        m_sink->UnlinkAll();
        m_sink->ReleaseStream();
        m_sink->Release();
        m_stream->Release();
        SetMediaChunkAllocator(m_previousStorage);
    }

    void Command(EPlaybackCommand kind, uint32_t value = 0)
    {
        SContainerEvent command;
        ContainerEventInit(command);
        command.kind = KindWord(kind);
        command.values[0] = value;
        Post(command);
    }
    // A segment request as the HTTP VOD sinks make it: the window, then the
    // list stream (-1: all streams).
    void Segment(uint32_t stream, uint32_t start, uint32_t end)
    {
        SContainerEvent command;
        ContainerEventInit(command);
        command.kind = KindWord(EPlaybackCommand::kSegment);
        SetSegmentRequest(command, SSegmentRequest{start, end, static_cast<int32_t>(stream), 0});
        Post(command);
    }
    void Post(SContainerEvent& command)
    {
        m_playback->PostContainerEvent(command);
        ContainerEventDestroy(command);
        m_playback->OnEvent(STREAM_IO_EVENT_CONTAINER, nullptr);
        // One run takes the command, the next finds no more and reads.
        Run();
        Run();
    }
    // One run of the playback; the player takes what it was given unless
    // the test keeps it.
    void Run()
    {
        m_playback->OnEvent(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        if (m_drain)
            Take();
    }
    void Take()
    {
        m_sink->Drain();
        for (const SSeenChunk& seen : m_sink->Seen())
            if (m_kinds.size() < m_sink->Seen().size())
                m_kinds.push_back(seen.kind);
    }
    // The armed timer goes off.
    void Fire()
    {
        SEventData data = m_server.armed;
        m_playback->OnEvent(STREAM_IO_EVENT_TIMER, &data);
    }
    int32_t State() const { return m_playback->GetState(); }
    size_t Sent() { return m_sink->Seen().size(); }

    // Chunks read per run (0: the default).
    virtual int32_t ReadCycles() const { return 0; }

    CLogCapture m_logs;
    CSettings m_settings;
    CTimerServer m_server;
    CScriptedSource* m_source = nullptr;
    CTestPlayback* m_playback = nullptr;
    CMediaStream* m_stream = nullptr;
    CTestStreamIO* m_sink = nullptr;
    IMediaChunkAllocator* m_previousStorage = nullptr;
    bool m_drain = true;
    std::vector<uint32_t> m_kinds;
};

}  // namespace

TEST_F(VodPlaybackStreamIOTest, CommandsAreTakenOnlyInTheirStates)
{
    struct Step {
        const char* what;
        EPlaybackCommand command;
        uint32_t value;
        int32_t state;  // after the command
    } steps[] = {
        {"seek while idle and not paused: dropped", EPlaybackCommand::kSeek, 4000, CVodStreamIO::kStateIdle},
        {"resume before a play: reads", EPlaybackCommand::kResume, 0, CVodStreamIO::kStateReading},
        {"play while reading: dropped", EPlaybackCommand::kPlay, 0, CVodStreamIO::kStateReading},
        {"pause while reading", EPlaybackCommand::kPause, 0, CVodStreamIO::kStateIdle},
        {"pause while paused: dropped", EPlaybackCommand::kPause, 0, CVodStreamIO::kStateIdle},
        {"seek while paused: stays paused", EPlaybackCommand::kSeek, 2000, CVodStreamIO::kStateIdle},
        {"resume", EPlaybackCommand::kResume, 0, CVodStreamIO::kStateReading},
        {"a segment request of a streamed playback: dropped", EPlaybackCommand::kSegment, 0,
         CVodStreamIO::kStateReading},
    };
    for (const Step& step : steps) {
        const size_t controls = m_source->controls.size();
        Command(step.command, step.value);
        EXPECT_EQ(step.state, State()) << step.what;
        // Only the seek while paused reached the source.
        EXPECT_EQ(step.value == 2000 ? controls + 1 : controls, m_source->controls.size()) << step.what;
    }
    // The paused seek moved the file: reading went on from 2 s.
    EXPECT_GE(m_source->next, 2000 / 40);
}

// Runs that read 10 s of media each get ahead of the clock at once, however
// slow the machine.
class VodPacingTest : public VodPlaybackStreamIOTest {
protected:
    int32_t ReadCycles() const override { return 250; }
};

TEST_F(VodPacingTest, PauseInAPacingWaitResumesWithTheRestOfTheWait)
{
    m_source->chunks = 1000;
    const uint64_t start = m_playback->now;
    Command(EPlaybackCommand::kPlay);
    // 8 s of media ahead of the clock: the reading waits until only 4 s
    // are left ahead.
    for (int i = 0; i < 100 && State() == CVodStreamIO::kStateReading; ++i)
        Run();
    ASSERT_EQ(CVodStreamIO::kStatePacing, State());
    EXPECT_EQ(start + 4000, m_server.deadline);
    m_playback->now += 1000;
    Command(EPlaybackCommand::kPause);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    // A timer of the wait that goes off after the pause changes nothing.
    const SEventData stale = m_server.armed;
    const int armed = m_server.count;
    m_playback->OnEvent(STREAM_IO_EVENT_TIMER, &stale);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());

    m_playback->now += 60000;
    const uint64_t resumed = m_playback->now;
    Command(EPlaybackCommand::kResume);
    EXPECT_EQ(CVodStreamIO::kStatePacing, State());
    EXPECT_EQ(armed + 1, m_server.count);
    // The rest of the wait saved at the pause, from now on.
    EXPECT_EQ(resumed + 3000, m_server.deadline);
    // The minute paused is not played time: after the wait the reading
    // gets 8 s ahead of the 4 s played, and waits again.
    m_playback->now = m_server.deadline;
    Fire();
    ASSERT_EQ(CVodStreamIO::kStatePacing, State());
    EXPECT_EQ(301, m_source->next);
    EXPECT_EQ(resumed + 7000, m_server.deadline);
}

TEST_F(VodPacingTest, ASeekWhilePausedForgetsTheWait)
{
    m_source->chunks = 1000;
    Command(EPlaybackCommand::kPlay);
    for (int i = 0; i < 100 && State() == CVodStreamIO::kStateReading; ++i)
        Run();
    ASSERT_EQ(CVodStreamIO::kStatePacing, State());
    Command(EPlaybackCommand::kPause);
    Command(EPlaybackCommand::kSeek, 20000);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    Command(EPlaybackCommand::kResume);
    // No saved wait: reading goes on from the seek point at once.
    EXPECT_EQ(CVodStreamIO::kStateReading, State());
    EXPECT_GT(m_source->next, 20000 / 40);
}

// A file pushed live: a chunk goes out once it is at most the lead ahead of
// the clock, the wait armed for its time on the 10 ms wheel (a play's
// 300 ms wheel would send the pictures in threes); a pause keeps the held
// chunk, a late timer sends what is due at once, and nothing is skipped.
TEST_F(VodPacingTest, ALivePushSendsEachChunkAtItsTime)
{
    m_source->chunks = 1000;  // 40 ms apart
    m_playback->SetLivePacing();
    const uint64_t start = m_playback->now;
    Command(EPlaybackCommand::kPlay);
    ASSERT_EQ(CVodStreamIO::kStatePacing, State());
    // Those within the lead of the first chunk went at once (0, 40, 80);
    // the next one (120) is held until 20 ms from now.
    EXPECT_EQ(3u, Sent());
    EXPECT_EQ(4, m_source->next);
    EXPECT_EQ(1u, m_server.wheel);
    EXPECT_EQ(start + 20, m_server.deadline);

    // Paused 5 ms into the wait for a second: the resume waits the 15 ms
    // left, reading nothing meanwhile.
    m_playback->now += 5;
    Command(EPlaybackCommand::kPause);
    m_playback->now += 1000;
    Command(EPlaybackCommand::kResume);
    EXPECT_EQ(CVodStreamIO::kStatePacing, State());
    EXPECT_EQ(m_playback->now + 15, m_server.deadline);
    EXPECT_EQ(4, m_source->next);
    EXPECT_EQ(3u, Sent());

    // Each timer at its time sends the held chunk and holds the next one
    // 40 ms on.
    for (size_t i = 0; i < 3; ++i) {
        const uint64_t due = m_server.deadline;
        m_playback->now = due;
        Fire();
        Take();
        EXPECT_EQ(4 + i, Sent());
        EXPECT_EQ(due + 40, m_server.deadline);
    }

    // Paused after the wait ran out but before its timer came: no wait is
    // left, so the resume sends the held chunk at once and holds the next
    // one, which was 30 ms ahead at the pause.
    m_playback->now = m_server.deadline + 10;
    Command(EPlaybackCommand::kPause);
    m_playback->now += 1000;
    Command(EPlaybackCommand::kResume);
    EXPECT_EQ(CVodStreamIO::kStatePacing, State());
    EXPECT_EQ(7u, Sent());
    EXPECT_EQ(m_playback->now + 30, m_server.deadline);

    // A timer 130 ms late: the held chunk and the three due meanwhile go
    // at once; the one after them waits its time.
    const uint64_t late = m_server.deadline;
    m_playback->now = late + 130;
    Fire();
    Take();
    EXPECT_EQ(11u, Sent());
    EXPECT_EQ(late + 160, m_server.deadline);

    // Every chunk in order, none left out.
    const std::vector<SSeenChunk> seen = m_sink->Seen();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(static_cast<int64_t>(40 * i), seen[i].timeMs) << i;
}

TEST_F(VodPlaybackStreamIOTest, ReadErrorsAreRetriedThenClose)
{
    Command(EPlaybackCommand::kPlay);
    m_source->failing = true;
    Run();
    ASSERT_EQ(CVodStreamIO::kStateRetryRead, State());
    int retries = 1;
    while (State() == CVodStreamIO::kStateRetryRead && retries < 4000) {
        Fire();
        ++retries;
    }
    // 3000 retries, then the playback closes in error instead of waiting.
    EXPECT_EQ(3001, retries);
    EXPECT_EQ(CVodStreamIO::kStateClosed, State());
    EXPECT_NE(std::string::npos, m_logs.Error().find("fd: 7 Error reading chunk from MP4"));
    EXPECT_NE(std::string::npos, m_logs.Error().find("Error reading file for fd:7"));
}

TEST_F(VodPlaybackStreamIOTest, ReadErrorsOfARunningDownloadWaitUntilItEnds)
{
    m_playback->SetDownloading();
    m_playback->downloadRuns = true;
    Command(EPlaybackCommand::kPlay);
    m_source->failing = true;
    Run();
    // Far beyond the 3000 retries of a plain file, the playback still waits
    // for the bytes of the download.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(CVodStreamIO::kStateRetryRead, State()) << i;
        Fire();
    }
    // Once the download has gone the errors count as for any file.
    m_playback->downloadRuns = false;
    Fire();
    EXPECT_EQ(CVodStreamIO::kStateClosed, State());
    EXPECT_NE(std::string::npos, m_logs.Error().find("Error reading file for fd:7"));
}

TEST_F(VodPlaybackStreamIOTest, RefusedChunksWaitAndTheEndMarkerFollows)
{
    m_source->chunks = 3;
    m_playback->StopDelivery(true);
    Command(EPlaybackCommand::kPlay);
    EXPECT_EQ(1, m_source->next);  // the first chunk waits
    Run();
    EXPECT_EQ(1, m_source->next);
    m_playback->StopDelivery(false);
    Run();
    // The rest and the end marker; with no next file the player stays.
    EXPECT_EQ(3, m_source->next);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    Take();
    EXPECT_EQ((std::vector<uint32_t>{MEDIA_CHUNK_VIDEO, MEDIA_CHUNK_VIDEO, MEDIA_CHUNK_VIDEO,
                                     MEDIA_CHUNK_END_OF_RANGE}),
              m_kinds);
}

TEST_F(VodPlaybackStreamIOTest, QueuedFilesFollowTwentyMillisecondsApart)
{
    m_source->chunks = 10;  // 0 .. 360 ms
    ASSERT_TRUE(m_playback->Queue("b.mp4"));
    ASSERT_TRUE(m_playback->Queue("c.mp4"));
    Command(EPlaybackCommand::kPlay);
    std::vector<int64_t> offsets;
    for (int i = 0; i < 20; ++i) {
        Run();
        if (offsets.empty() || offsets.back() != m_playback->GetTimeOffset())
            offsets.push_back(m_playback->GetTimeOffset());
    }
    EXPECT_EQ((std::vector<std::string>{"b.mp4", "c.mp4"}), m_source->opened);
    // Each file's first chunk follows the last of the one before by 20 ms.
    EXPECT_EQ((std::vector<int64_t>{0, 380, 760}), offsets);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    EXPECT_NE(std::string::npos, m_logs.Access().find("Next file for fd:7 b.mp4"));
}

// A file queued once the playback has played its queue to the end (the
// player, or the push, stays connected in state 0): the queueing posts one
// run to the playback, and that run plays the file next, its times 20 ms
// after the last delivered chunk, paced from its own first chunk rather
// than sending at once the time spent waiting.
class VodQueueAtEndTest : public VodPlaybackStreamIOTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Push() const { return GetParam(); }
    // Runs, and fires the pacing waits at their time, until the playback
    // is idle.
    void PlayToTheEnd()
    {
        for (int i = 0; i < 50 && State() != CVodStreamIO::kStateIdle; ++i) {
            if (State() == CVodStreamIO::kStatePacing) {
                m_playback->now = m_server.deadline;
                Fire();
            } else {
                Run();
            }
        }
        Take();
    }
};

TEST_P(VodQueueAtEndTest, AFileQueuedAtTheEndOfTheQueuePlaysNext)
{
    m_source->chunks = 10;  // 0 .. 360 ms
    if (Push())
        m_playback->SetLivePacing();
    Command(EPlaybackCommand::kPlay);
    PlayToTheEnd();
    ASSERT_EQ(CVodStreamIO::kStateIdle, State());
    ASSERT_EQ(11u, Sent());  // the file and its end marker

    // Nothing goes on by itself at the end of the queue.
    m_playback->now += 5000;
    Run();
    EXPECT_EQ(11u, Sent());
    const size_t posted = m_playback->posted.size();
    ASSERT_TRUE(m_playback->Queue("b.mp4"));
    ASSERT_EQ(posted + 1, m_playback->posted.size());
    EXPECT_EQ(RUNNABLE_EVENT_RUN_AGAIN, m_playback->posted.back());
    Run();
    EXPECT_EQ((std::vector<std::string>{"b.mp4"}), m_source->opened);
    for (int i = 0; i < 10 && State() == CVodStreamIO::kStateReading; ++i)
        Run();
    Take();
    EXPECT_EQ(380, m_playback->GetTimeOffset());
    // A player gets the file (below the high mark) and its end at once; a
    // push only what is within its lead of the file's first chunk (0, 40
    // and 80 ms), not the 5 s it waited.
    EXPECT_EQ(Push() ? 14u : 22u, Sent());
    PlayToTheEnd();
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    const std::vector<SSeenChunk> seen = m_sink->Seen();
    ASSERT_EQ(22u, seen.size());
    for (size_t i = 11; i < 21; ++i)
        EXPECT_EQ(static_cast<int64_t>(40 * (i - 11)), seen[i].timeMs) << i;
    EXPECT_EQ(uint32_t(MEDIA_CHUNK_END_OF_RANGE), seen[21].kind);
    EXPECT_NE(std::string::npos, m_logs.Access().find("Next file for fd:7 b.mp4"));
}

INSTANTIATE_TEST_SUITE_P(PlayerAndPush, VodQueueAtEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Push" : "Player"; });

// A file queued while the playback reads, or while it is paused, asks for
// no run: the reading takes it at the end of the file, and a pause is left
// alone until the player resumes.
TEST_F(VodPlaybackStreamIOTest, AFileQueuedWhileReadingOrPausedWakesNothing)
{
    m_source->chunks = 1000;
    Command(EPlaybackCommand::kPlay);
    size_t posted = m_playback->posted.size();
    ASSERT_TRUE(m_playback->Queue("b.mp4"));
    EXPECT_EQ(posted, m_playback->posted.size());
    Command(EPlaybackCommand::kPause);
    ASSERT_EQ(CVodStreamIO::kStateIdle, State());
    posted = m_playback->posted.size();
    ASSERT_TRUE(m_playback->Queue("c.mp4"));
    EXPECT_EQ(posted, m_playback->posted.size());
    Run();
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    EXPECT_TRUE(m_source->opened.empty());
}

class VodSegmentPlaybackTest : public VodPlaybackStreamIOTest {
protected:
    bool Streamed() const override { return false; }
};

// A segment request reads the window's chunks through the source (tag 6),
// then one end marker; the window is the request's first two words, for a
// DASH request (a list stream) as for an HLS one (-1, all streams). Other
// commands are dropped.
TEST_F(VodSegmentPlaybackTest, ASegmentRequestDeliversItsWindowThenAMarker)
{
    Command(EPlaybackCommand::kPlay);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    m_drain = false;
    struct Case {
        uint32_t stream;
        uint32_t start, end;
        std::vector<int64_t> times;  // -1: the end marker
    } cases[] = {
        {0, 0, 400, {0, 40, 80, 120, 160, 200, 240, 280, 320, 360, -1}},
        {0xFFFFFFFFu, 400, 560, {400, 440, 480, 520, -1}},
    };
    for (const Case& c : cases) {
        m_source->controls.clear();
        // The scripted source reads from the window's start, as the file
        // source does for a range over all streams.
        m_source->next = c.start / 40;
        Segment(c.stream, c.start, c.end);
        EXPECT_EQ((std::vector<uint32_t>{6}), m_source->controls);
        for (int i = 0; i < 10 && State() == CVodStreamIO::kStateReading; ++i)
            Run();
        EXPECT_EQ(CVodStreamIO::kStateIdle, State());
        int64_t position = -1;
        int32_t length = -1;
        m_stream->GetVodReadState(&position, nullptr, &length);
        EXPECT_EQ(int64_t(c.start), position) << c.stream;
        EXPECT_EQ(int32_t(c.end - c.start), length) << c.stream;
        const size_t before = m_sink->Seen().size();
        m_sink->Drain();
        const std::vector<SSeenChunk> seen = m_sink->Seen();
        std::vector<int64_t> times;
        for (size_t i = before; i < seen.size(); ++i)
            times.push_back(seen[i].kind == MEDIA_CHUNK_END_OF_RANGE ? -1 : seen[i].timeMs);
        // The chunk at the window's end is past it; the marker follows.
        EXPECT_EQ(c.times, times) << c.stream;
    }
}

// A segment whose bytes cannot be read ends at once with an end marker
// that says so (no retries: a cut file does not heal), and the next
// segment is read as usual.
TEST_F(VodSegmentPlaybackTest, AReadErrorEndsTheSegmentAtOnceMarkedFailed)
{
    Command(EPlaybackCommand::kPlay);
    m_drain = false;
    const int timers = m_server.count;
    m_source->failing = true;
    Segment(0, 0, 400);
    EXPECT_EQ(CVodStreamIO::kStateIdle, State());
    EXPECT_EQ(timers, m_server.count);
    EXPECT_NE(std::string::npos, m_logs.Error().find("fd: 7 Error reading chunk from MP4"));
    m_source->failing = false;
    m_source->next = 10;
    Segment(0, 400, 480);
    for (int i = 0; i < 10 && State() == CVodStreamIO::kStateReading; ++i)
        Run();
    m_sink->Drain();
    std::vector<std::string> seen;
    for (const SSeenChunk& chunk : m_sink->Seen()) {
        if (chunk.kind != MEDIA_CHUNK_END_OF_RANGE)
            seen.push_back(std::to_string(chunk.timeMs));
        else
            seen.push_back(chunk.word == SMediaChunk::kWordRangeFailed ? "failed" : "end");
    }
    EXPECT_EQ((std::vector<std::string>{"failed", "400", "440", "end"}), seen);
}

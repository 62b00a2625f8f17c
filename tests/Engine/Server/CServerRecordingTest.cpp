// Recording, event and VOD operations of the server with a stand-in recording
// opener that accepts every recording (this build's own refuses): one
// recording per source, event triggers and their shared contexts, stops,
// play queues, VOD settings, and what a refused request leaves behind.
#include <string>
#include <vector>

#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Vod/CVodOpener.h"

namespace {

// A trigger context counting its references and triggers.
struct CStandInContext : SEventCommonContext {
    // Multi-event mode is on whenever a nonzero count has been stored. The count itself is kept so
    // a test can check it, for example 4 after TriggerEvents is handed four descriptors.
    bool IsMultiEventMode() override { return m_multi != 0; }
    bool SetMultiEventMode(int32_t count) override
    {
        // A test sets m_refuse to make the switch fail before any count is stored.
        if (m_refuse)
            return false;
        m_multi = count;
        return true;
    }
    int32_t Trigger(int32_t eventId) override
    {
        // Ids are appended in arrival order, so a test can compare the whole history. For example,
        // {11, 12, 14} means three triggers reached one context.
        m_triggers.push_back(eventId);
        return 7;  // a result of its own, so that it is told from the server's codes
    }
    void AddRef() override { m_refs++; }
    void Release() override
    {
        // The context starts with one reference, owned by the recorder that made it, and deletes
        // itself when the last reference goes.
        if (--m_refs == 0)
            delete this;
    }
    int32_t m_refs = 1;
    int32_t m_multi = 0;
    bool m_refuse = false;
    std::vector<int32_t> m_triggers;
};

// Every recorder handed out is appended here, and its destructor nulls its own slot. A null entry
// therefore proves that recorder was destroyed, and TearDown checks that no entry is left
// non-null.
std::vector<class CStandInRecorder*> g_recorders;

// Records what the server asks of it; events are noted, not run.
class CStandInRecorder : public CVodOpener {
public:
    // Each recorder starts with its own context, holding that context's initial reference.
    explicit CStandInRecorder(CServer* server) : CVodOpener(server), m_context(new CStandInContext) {}
    ~CStandInRecorder() override
    {
        // Only this recorder's reference is dropped, because after SetEventContext the context may
        // be shared with another recorder.
        m_context->Release();
        for (auto& r : g_recorders)
            if (r == this)
                r = nullptr;
    }
    bool MakeRecordPath(SServerFileInfo*, int64_t value1, int64_t, const char* application, const char* stream,
                        int32_t mode, bool) override
    {
        // Null parts become empty, so "live" and "cam5" give "live/cam5". The request is always
        // accepted, so the server's own checks decide what is refused.
        m_names = std::string(application != nullptr ? application : "") + "/" + (stream != nullptr ? stream : "");
        m_value1 = value1;
        m_mode = mode;
        return true;
    }
    // m_durationMs stays -1 until the server sets limits, which separates "never set" from any
    // value the server passes.
    void SetRecordLimits(int64_t durationMs, const int32_t*) override { m_durationMs = durationMs; }
    CResult Schedule(int eventKind, const SEventData*) override
    {
        // Events are noted in order and answered with a default CResult, so a test reads the
        // sequence, such as a single RUN_AGAIN after a start.
        m_events.push_back(eventKind);
        return CResult();
    }
    SEventCommonContext* GetEventContext() override
    {
        // The caller receives a reference of its own and must release it.
        m_context->AddRef();
        return m_context;
    }
    void SetEventContext(SEventCommonContext* context) override
    {
        // The new context gains its reference before the old one loses its own. Handing a recorder
        // its own context therefore cannot free it in between.
        context->AddRef();
        m_context->Release();
        m_context = static_cast<CStandInContext*>(context);
    }

    CStandInContext* m_context;
    std::string m_names;
    int64_t m_value1 = 0;
    int32_t m_mode = 0;
    int64_t m_durationMs = -1;
    std::vector<int> m_events;
};

CVodOpener* CreateStandIn(CServer* server)
{
    // Installed as the opener creator in SetUp. Each recorder is tracked in g_recorders, including
    // ones the server makes and then discards.
    CStandInRecorder* recorder = TrackedConstruct<CStandInRecorder>(TAVO_HERE, server);
    g_recorders.push_back(recorder);
    return recorder;
}

class CServerRecordingTest : public CServerFixture {
protected:
    void SetUp() override
    {
        CServerFixture::SetUp();
        // Cleared per test, so an index such as g_recorders[1] counts from this test's first
        // recorder.
        g_recorders.clear();
        ASSERT_EQ(0, InitServer(""));
        SetVodOpenerCreator(&CreateStandIn);
    }

    void TearDown() override
    {
        // The creator is removed first, so nothing done during cleanup can make a new recorder.
        SetVodOpenerCreator(nullptr);
        DropFiles();
        for (SServerStreamInfo* record : m_records) {
            // Each stream leaves the registry before the reference taken at allocation is
            // released.
            m_server->UnregisterStreamIO(record);
            record->Release();
        }
        for (CStandInRecorder* r : g_recorders)
            EXPECT_EQ(nullptr, r) << "a recorder outlived its file info";
        // A zero count means every file info, including ones a test held references to, has been
        // freed.
        EXPECT_EQ(0u, m_server->GetStorageUsedCount(CServer::STORAGE_FILE_INFO));
        CServerFixture::TearDown();
    }

    SServerStreamInfo* Register(int64_t vfd, int32_t kind)
    {
        SServerStreamInfo* record = m_server->AllocServerStreamInfo();
        record->CreateMutex();
        record->vfd = vfd;
        // For vfd 5 this gives rfd 105 and stream "cam5" under "live", which is what a recorder's
        // m_names then shows.
        record->rfd = vfd + 100;
        record->kind = kind;
        record->application = SharedStringDup("live", TAVO_HERE);
        record->streamName = SharedStringDup(("cam" + std::to_string(vfd)).c_str(), TAVO_HERE);
        m_server->RegisterStream(record);
        m_records.push_back(record);
        return record;
    }

    int32_t FileCount() { return m_server->GetFilesList().Count(); }

    // The record registered under fd, with a reference; null when none.
    SServerFileInfo* FindFileInfo(int64_t fd)
    {
        // The lock covers both the lookup and the AddRef, so the record cannot leave the registry
        // between them. The caller must Release the result.
        m_server->LockFiles();
        SServerFileInfo* info = m_server->GetFilesList().FindByFd(fd);
        if (info != nullptr)
            info->AddRef();
        m_server->UnlockFiles();
        return info;
    }

    CStandInRecorder* Recorder(int64_t id)
    {
        SServerFileInfo* info = FindFileInfo(id);
        if (info == nullptr)
            return nullptr;
        // No reference is kept, so the pointer is only good while the file info stays registered.
        // The cast holds because every owner here comes from CreateStandIn.
        CStandInRecorder* recorder = static_cast<CStandInRecorder*>(info->owner);
        info->Release();
        return recorder;
    }

    std::string Logs()
    {
        // Both logs are flushed so lines from the call just made are readable. They are joined so
        // a search need not know which log the server used.
        g_accessLog->Flush();
        g_errorLog->Flush();
        return ReadLog("access.log") + ReadLog("error.log");
    }

    std::vector<SServerStreamInfo*> m_records;
};

TEST_F(CServerRecordingTest, OneRecordingPerSourceAndItsStop)
{
    Register(5, 1);
    const int32_t moov = 4096;
    EXPECT_EQ(0, m_server->StartRecording(5, 2, 60000, &moov));
    // A second recording of the same source answers -2, but only after a recorder was built for
    // it. That recorder is the second entry in g_recorders.
    EXPECT_EQ(-2, m_server->StartRecording(5, 2, 1000, nullptr));
    ASSERT_EQ(1, FileCount());

    CStandInRecorder* recorder = Recorder(5);
    ASSERT_NE(nullptr, recorder);
    EXPECT_EQ("live/cam5", recorder->m_names);
    EXPECT_EQ(5, recorder->m_value1);
    EXPECT_EQ(2, recorder->m_mode);
    EXPECT_EQ(60000, recorder->m_durationMs);
    EXPECT_EQ(std::vector<int>{RUNNABLE_EVENT_RUN_AGAIN}, recorder->m_events);
    // The refused second recorder was never started and is gone.
    ASSERT_EQ(2u, g_recorders.size());
    EXPECT_EQ(nullptr, g_recorders[1]);

    EXPECT_EQ(-1, m_server->StopRecording(6));
    // A negative descriptor names an event recorder, so -5 finds nothing while only a plain
    // recording of 5 exists.
    EXPECT_EQ(-1, m_server->StopRecording(-5));  // no event recording of 5
    EXPECT_EQ(0, m_server->StopRecording(5));
    // Stopping is seen as a CLOSE scheduled after the RUN_AGAIN.
    EXPECT_EQ(RUNNABLE_EVENT_CLOSE, recorder->m_events.back());

    std::string logs = Logs();
    EXPECT_NE(std::string::npos, logs.find("Requested file recording fd:5, duration 60000"));
    EXPECT_NE(std::string::npos, logs.find("Input fd:5 already recording"));
}

TEST_F(CServerRecordingTest, OneEventRecorderPerSourceUnderItsNegatedDescriptor)
{
    Register(5, 1);
    EXPECT_EQ(0, m_server->StartEventBuffering(5, 2, nullptr));
    // A repeated event recorder is refused with -1, unlike the -2 of a repeated recording.
    EXPECT_EQ(-1, m_server->StartEventBuffering(5, 2, nullptr));
    // A recording and an event recorder of one source live side by side.
    EXPECT_EQ(0, m_server->StartRecording(5, 2, 1000, nullptr));
    // One file info is under 5 for the recording, and one is under -5 for the event recorder.
    EXPECT_EQ(2, FileCount());
    CStandInRecorder* recorder = Recorder(-5);
    ASSERT_NE(nullptr, recorder);
    EXPECT_EQ(10000 + 20000, recorder->m_durationMs);  // eventBeforeMs + eventAfterMs

    // stopEventBuffering names the recorder by the negated descriptor.
    EXPECT_EQ(-1, m_server->StopRecording(-6));
    EXPECT_EQ(0, m_server->StopRecording(-5));
    EXPECT_EQ(RUNNABLE_EVENT_CLOSE, recorder->m_events.back());

    std::string logs = Logs();
    EXPECT_NE(std::string::npos, logs.find("Requested event recorder for fd:5"));
    EXPECT_NE(std::string::npos, logs.find("Input fd:5 already recording events"));
}

TEST_F(CServerRecordingTest, RefusedRequestsLeaveNothingBehind)
{
    Register(5, 1);
    Register(6, 2);  // a sink
    struct Case {
        int64_t vfd;
        bool event;
        const char* line;  // null: refused silently
    } cases[] = {
        {0, false, nullptr},
        {9, false, "Failed to start recording, source stream fd:9 not found"},
        {6, false, "Failed to start recording, source stream fd:6 not found"},
        {0, true, nullptr},
        {9, true, "Failed to start event recording, source stream fd:9 not found"},
        {6, true, "Failed to start event recording, source stream fd:6 not found"},
    };
    for (const Case& c : cases) {
        // Every case answers -1. Descriptor 0 is refused without a log line, and the sink 6 is
        // reported "not found" like the unregistered 9.
        EXPECT_EQ(-1, c.event ? m_server->StartEventBuffering(c.vfd, 2, nullptr)
                              : m_server->StartRecording(c.vfd, 2, 1000, nullptr))
            << c.vfd;
        if (c.line != nullptr) {
            EXPECT_NE(std::string::npos, Logs().find(c.line)) << c.line;
        }
    }
    // No recorder was ever built, so each refusal happened before the opener creator was called.
    EXPECT_TRUE(g_recorders.empty());
    EXPECT_EQ(0, FileCount());
}

TEST_F(CServerRecordingTest, TriggersAndTheirSharedContext)
{
    Register(5, 1);
    Register(6, 1);
    Register(7, 1);
    EXPECT_EQ(-1, m_server->TriggerEvent(5, 1));
    EXPECT_NE(std::string::npos, Logs().find("Input fd:5 doesn't have event recorder"));
    ASSERT_EQ(0, m_server->StartEventBuffering(5, 2, nullptr));
    ASSERT_EQ(0, m_server->StartEventBuffering(6, 2, nullptr));
    // Source 7 has only a plain recording, which gives the -1 from TriggerEvent below.
    ASSERT_EQ(0, m_server->StartRecording(7, 2, 1000, nullptr));  // no event recorder

    // The context's own result, 7, is passed back unchanged.
    EXPECT_EQ(7, m_server->TriggerEvent(5, 11));
    EXPECT_EQ(-1, m_server->TriggerEvent(7, 11));
    EXPECT_EQ(-1, m_server->TriggerEvent(0, 11));
    // Triggering accepts only the positive descriptor of the source, not the negated descriptor of
    // its event recorder.
    EXPECT_EQ(-1, m_server->TriggerEvent(-5, 11));

    struct Case {
        std::vector<int64_t> vfds;
        int32_t count;
        int result;
    } refused[] = {
        {{}, 0, -1},
        {{5}, 0, -1},
        {{9, 7, -5}, 3, -3},  // none of them has an event recorder
    };
    for (const Case& c : refused)
        EXPECT_EQ(c.result, m_server->TriggerEvents(c.vfds.empty() ? nullptr : c.vfds.data(), c.count, 1));

    // One trigger for both: 6 moves into the context of 5.
    const int64_t both[] = {-1, 5, 9, 6};
    // -1 and 9 are skipped, and only 5 and 6 are found. Yet the count stored in the context is 4,
    // the length of the list. Trigger 12 is recorded once, not once per recorder.
    EXPECT_EQ(7, m_server->TriggerEvents(both, 4, 12));
    // Both recorders now hold one context, so 11 from the earlier single trigger and 12 appear in
    // one history.
    CStandInContext* shared = Recorder(-5)->m_context;
    EXPECT_EQ(4, shared->m_multi);
    EXPECT_EQ(shared, Recorder(-6)->m_context);
    EXPECT_EQ((std::vector<int32_t>{11, 12}), shared->m_triggers);

    // Once in multi-event mode a single trigger is refused, and a repeated
    // triggerEvents triggers the shared context at once.
    EXPECT_EQ(-3, m_server->TriggerEvent(5, 13));
    EXPECT_EQ(-3, m_server->TriggerEvent(6, 13));
    EXPECT_NE(std::string::npos,
              Logs().find("triggerEvents() was called before on input fd:5, mixing calls to triggerEvent() and to "
                          "triggerEvents() on the same fd is not allowed, rejecting call to triggerEvent()"));
    const int64_t again[] = {6};
    // Naming only 6 is enough, because its context is already shared and in multi-event mode.
    EXPECT_EQ(7, m_server->TriggerEvents(again, 1, 14));
    EXPECT_EQ((std::vector<int32_t>{11, 12, 14}), shared->m_triggers);
}

TEST_F(CServerRecordingTest, ARefusedMultiEventSwitchAnswersMinusThree)
{
    Register(5, 1);
    ASSERT_EQ(0, m_server->StartEventBuffering(5, 2, nullptr));
    // The refusal is set on the context of 5 before any trigger.
    Recorder(-5)->m_context->m_refuse = true;
    const int64_t one[] = {5};
    EXPECT_EQ(-3, m_server->TriggerEvents(one, 1, 1));
    // The empty history shows no trigger is sent when the switch to multi-event mode fails.
    EXPECT_TRUE(Recorder(-5)->m_context->m_triggers.empty());
}

TEST_F(CServerRecordingTest, PlayQueueAndVodSettingsWithoutAnOpener)
{
    Register(5, 1);  // a record without an opener
    // Descriptor 0 answers 0 yet does nothing; the log check at the end confirms it.
    EXPECT_EQ(0, m_server->AddFileToPlayQueue(0, "a.mp4"));
    EXPECT_EQ(-1, m_server->AddFileToPlayQueue(-3, "a.mp4"));
    // A registered stream alone has no queue, so 5 is refused with -1 and a log line.
    EXPECT_EQ(-1, m_server->AddFileToPlayQueue(5, "a.mp4"));

    // A playback registered under the descriptor takes the file.
    SServerFileInfo* playback = m_server->AllocFileInfo();
    playback->CreateMutex();
    playback->kind = 1;
    playback->fd = 8;
    playback->owner = CreateStandIn(m_server);
    m_server->RegisterFileInfo(playback);
    // The test's allocation reference is dropped, and the registry keeps the playback alive until
    // teardown.
    playback->Release();
    EXPECT_EQ(0, m_server->AddFileToPlayQueue(8, "b.mp4"));

    // Source 5 has no opener, so every VOD setting on it is refused.
    EXPECT_EQ(-1, m_server->SetVodFileName(5, "c.mp4"));
    EXPECT_EQ(-1, m_server->SetVodFileName(0, "c.mp4"));
    EXPECT_EQ(-1, m_server->SetVodFileName(5, nullptr));
    EXPECT_EQ(-1, m_server->SetVodStartTime(5, 1500));
    EXPECT_EQ(-1, m_server->SelectVodStreams(9, 0, 1));
    SVodTranscodingParams params = {};
    EXPECT_EQ(-1, m_server->SetVodTranscoding(5, &params, 0));
    EXPECT_EQ(-1, m_server->SetVodTranscoding(-5, &params, 0));

    std::string logs = Logs();
    for (const char* line : {"Can't add file to playback queue fd:5, queue not found",
                             "Added file to playback queue fd:8 b.mp4 (1)",
                             "Can't set file name fd:5, opener not found",
                             "Can't set start time fd:5 to 1500, opener not found",
                             "Can't set tracks fd:9, opener not found"})
        EXPECT_NE(std::string::npos, logs.find(line)) << line;
    EXPECT_EQ(std::string::npos, logs.find("queue fd:0")) << "descriptor 0 does nothing";
}

TEST_F(CServerRecordingTest, FileRegistry)
{
    SServerFileInfo* infos[2];
    for (int i = 0; i < 2; i++) {
        infos[i] = m_server->AllocFileInfo();
        infos[i]->CreateMutex();
        infos[i]->kind = 2;
        // A plain descriptor and its negation are registered side by side, and lookup tells them
        // apart by sign.
        infos[i]->fd = i == 0 ? 4 : -4;
        infos[i]->owner = CreateStandIn(m_server);
        // The test keeps its allocation reference of each record until the end.
        m_server->RegisterFileInfo(infos[i]);
    }
    EXPECT_EQ(nullptr, FindFileInfo(-5));
    SServerFileInfo* found = FindFileInfo(-4);
    EXPECT_EQ(infos[1], found);
    found->Release();

    // Renaming only sets the path. Lookup by descriptor still finds the same record.
    m_server->RenameFileInfo(4, "/rec/a.mp4");
    ASSERT_NE(nullptr, infos[0]->path);
    EXPECT_STREQ("/rec/a.mp4", infos[0]->path);
    found = FindFileInfo(4);
    EXPECT_EQ(infos[0], found);
    found->Release();

    // Leaving the registry drops the owner at once, even while another
    // holder keeps the record.
    m_server->UnregisterFileInfo(infos[0]);
    // The record is still alive through the test's reference, but its owner is already gone, and
    // so is the owner's g_recorders slot.
    EXPECT_EQ(nullptr, infos[0]->owner);
    EXPECT_EQ(nullptr, g_recorders[0]);
    EXPECT_EQ(nullptr, FindFileInfo(4));
    m_server->UnregisterFileInfo(infos[0]);  // a second time does nothing

    SServerFileInfo* next = m_server->AllocFileInfo();
    next->CreateMutex();
    next->fd = 5;
    // The replacement takes the place of infos[1], so the count stays 1 and descriptor 5 finds
    // next.
    m_server->ReplaceFileInfo(infos[1], next);
    EXPECT_EQ(1, FileCount());
    found = FindFileInfo(5);
    EXPECT_EQ(next, found);
    found->Release();
    // These release the references the test still holds, so the storage check in TearDown can
    // reach zero.
    next->Release();
    infos[0]->Release();
    infos[1]->Release();
}

}  // namespace

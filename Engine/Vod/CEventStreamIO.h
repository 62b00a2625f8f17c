#pragma once
// Event recorders: an output of one live source that keeps the last seconds
// of it in a prebuffer and, for each event, writes one MP4 file over the
// event's window (from a main-stream key frame at or after its start to the
// last chunk before the first main-stream key frame at or after its end).
// Recorders of several sources can share one context, so that one trigger
// gives all of them one window.
//
// A source whose decoder configuration changes (a new picture size) flags
// the first key frame of the new configuration, which carries its own
// description. An event file is described by the description in force for
// its first key frame, which the prebuffer may hold from before a change;
// a change within the window ends the file at the flagged key frame and the
// event goes on in a further file described by the new configuration.
//
// Locks: a recorder's own context mutex is taken before its context's.
// The context holds its writers by plain pointers: a writer leaves it at its
// stop, before it goes away.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "Engine/Vod/CVodStreamIO.h"

class CCallbackDispatcher;
class CEventStreamIO;
class CPrebuffer;

// Event kind of the start of an event (its id in the event data).
enum : int { EVENT_STREAM_IO_EVENT_START = 14 };

struct SEventCommonContext {
    SEventCommonContext(int32_t beforeMs, int32_t windowMs, CCallbackDispatcher* callbacks);
    virtual ~SEventCommonContext() {}
    virtual bool IsMultiEventMode();
    // Switches to one trigger for count recorders (the current writer
    // first); false when refused.
    virtual bool SetMultiEventMode(int32_t count);
    // 0, or -3 without a writer.
    virtual int32_t Trigger(int32_t eventId);
    virtual void AddRef();
    virtual void Release();

    // Writers' side, all under the context's mutex.
    void AddWriter(CEventStreamIO* writer);
    // False when the writer was not in this context.
    bool RemoveWriter(CEventStreamIO* writer);
    void WriterFinished();
    // A decode time seen by a writer (or merged from another context).
    void NoteTime(int64_t timeMs);
    void GetWindow(int64_t* start, int64_t* end);
    bool HasWriters();

protected:
    SEventCommonContext() {}

private:
    void NoteTimeLocked(int64_t timeMs);
    void StartEventLocked(int32_t eventId);
    void PostTriggerLocked(int32_t eventId, int accepted);
    bool FreeWhenUnused();

    std::mutex m_mutex;  // "CEventStreamIO_m_mutex"
    std::atomic<int32_t> m_refs{1};
    int64_t m_beforeMs = 0;
    int64_t m_windowMs = 0;
    CCallbackDispatcher* m_callbacks = nullptr;
    bool m_multi = false;
    size_t m_capacity = 1;
    std::vector<CEventStreamIO*> m_writers;
    int32_t m_running = 0;
    int32_t m_currentId = 0;
    bool m_queued = false;
    int32_t m_queuedId = 0;
    bool m_windowPending = false;  // an event runs, waiting for a first time
    int64_t m_windowStart = 0;
    int64_t m_windowEnd = 0;
    bool m_hasLatest = false;
    int64_t m_latest = 0;

    friend class CEventStreamIO;
};

class CEventStreamIO : public CVodStreamIO {
public:
    enum : int32_t { kStateBuffering = 1, kStateWriting = 2 };
    static const int64_t kIdleExtraMs = 2999;
    static const int64_t kWritingExtraMs = 5999;

    explicit CEventStreamIO(IStreamServer* server);
    ~CEventStreamIO() override;

    // Set-up by the opener: the recording set-up over the sink (vfd is the
    // source's own, positive, descriptor; the file record is keyed by its
    // negation), the name prefix, and the source's stream table, which also
    // gives the recorder its own context.
    bool SetupEvents(IOpenerServer* server, SServerFileInfo* record, int64_t vfd, int64_t rfd, CMediaContainer* sink,
                     const char* prefix, CStreamInfo* table);

    CResult OnEvent(int eventKind, const SEventData* data) override;

    // The recorder's context with a reference, or null.
    SEventCommonContext* GetCommonContext();
    // Moves the recorder into the context (triggerEvents).
    void SetCommonContext(SEventCommonContext* context);
    // The same for a runnable the server holds: an event recorder, or an
    // opener standing for one.
    static SEventCommonContext* GetCommonContext(CRunnable* recorder);
    static void SetCommonContext(CRunnable* recorder, SEventCommonContext* context);

    int32_t GetEventState() const { return m_eventState; }
    int64_t GetSourceFd() const { return m_sourceVfd; }
    CPrebuffer* GetEventBuffer() const { return m_eventBuffer; }
    // An event's file name under prefix.
    static std::string MakeEventFilePath(const char* prefix, uint64_t ms, int64_t fd, int32_t eventId);
    // The name of an event's file (its first, or a further one after a
    // change of configuration): the first free one from ms on; empty when
    // the 1000 names from ms on are all taken, and the event gives up rather
    // than overwrite one (a device without a real-time clock restarts with
    // the clock and descriptors of its last run).
    static std::string FreeEventFilePath(const char* prefix, uint64_t ms, int64_t fd, int32_t eventId);

private:
    friend struct SEventCommonContext;
    void PostEventStart(int32_t eventId);
    // The free name of the event's next file from the wall clock on, or
    // empty with the error line.
    std::string NextEventFilePath(const char* which);
    void StartEvent(int32_t eventId);
    void ReadEventChunks();
    // One chunk: false when none was taken.
    bool Step();
    void NoteTime(int64_t timeMs);
    // Writes one chunk of the window (the caller releases the record); false when
    // the event ended.
    bool WriteEventChunk(SMediaChunk& chunk);
    void EndEvent();
    // Closes the event's file and reports it stored.
    void StoreEventFile();
    // Back to buffering: this writer has finished the event.
    void FinishEvent();
    // The first key frame of a new decoder configuration on the main stream.
    bool IsNewConfigChunk(const SMediaChunk& chunk) const;
    // Notes a chunk that enters the prebuffer (or, with the prebuffer empty,
    // goes straight to the file): a new configuration's description waits
    // with its place in the order of chunks until that chunk leaves.
    void NoteEntering(const SMediaChunk& chunk);
    // The description in force for the chunks that have left the prebuffer
    // (the one just taken included); no reference for the caller.
    CStreamInfo* DescriptionInForce();
    // Builds the files from info on (the current file, which holds nothing
    // yet, is opened again under its name when reopen is set); false when
    // that file cannot be opened again.
    bool TakeEventDescription(CStreamInfo* info, bool reopen);
    // Ends the event's file at the first key frame of a new configuration
    // and opens the next one of the event, described by info; false when
    // that file cannot be opened (the event has ended then).
    bool ContinueInNewFile(const SMediaChunk& chunk, CStreamInfo* info);
    void FlushWindow();
    void StopEvents(int eventKind);
    void FinishedWithContext();

    std::mutex m_contextMutex;  // "CEventStreamIO::commonContextMutex"
    SEventCommonContext* m_context = nullptr;
    CStreamInfo* m_table = nullptr;
    CPrebuffer* m_eventBuffer = nullptr;
    int32_t m_eventState = kStateBuffering;
    bool m_waitingStart = false;
    int64_t m_idleKeepMs = 0;
    int64_t m_writingKeepMs = 0;
    int32_t m_handedId = 0;
    int32_t m_writingId = 0;
    int64_t m_windowStart = 0;
    int64_t m_windowEnd = 0;
    int32_t m_liveCycles = 10;
    bool m_eventsClosed = false;
    // Chunks that have entered the prebuffer or gone past it: the prebuffer
    // holds the newest of them, in order, so the others have left it.
    uint64_t m_entered = 0;
    struct SChange {
        uint64_t order;  // of its key frame among the chunks entered
        CStreamInfo* info;  // a reference
    };
    std::deque<SChange> m_changes;  // whose key frames may still be buffered
    CStreamInfo* m_inForce = nullptr;  // a reference
};

// Event recorders and their shared contexts.
#include "Engine/Vod/CEventStreamIO.h"

#include <algorithm>
#include <cstdio>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodOpener.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"

// ---------------------------------------------------------------- context

SEventCommonContext::SEventCommonContext(int32_t beforeMs, int32_t windowMs, CCallbackDispatcher* callbacks)
    : m_beforeMs(beforeMs), m_windowMs(windowMs), m_callbacks(callbacks)
{
}

// Read under the same mutex that SetMultiEventMode writes the mode under.
bool SEventCommonContext::IsMultiEventMode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_multi;
}

bool SEventCommonContext::SetMultiEventMode(int32_t count)
{
    // A count of zero or below is refused and the mode stays as it was.
    if (count <= 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_multi = true;
    // The capacity never drops below the number of writers already present, so none of them is cut
    // off: a count of 2 with 3 writers keeps a capacity of 3.
    m_capacity = std::max(static_cast<size_t>(count), m_writers.size());
    m_writers.reserve(m_capacity);
    return true;
}

void SEventCommonContext::AddRef()
{
    // AddRef does not take the mutex; only Release and RemoveWriter take it, because they decide
    // whether the context is freed.
    m_refs.fetch_add(1);
}

void SEventCommonContext::Release()
{
    // Counted under the mutex, so that the last reference and the last
    // writer leaving at once free it only once.
    bool unused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // fetch_sub returns the value before the decrement, so 1 means this was the last
        // reference. Even then the context is freed only if no writer remains; otherwise the last
        // RemoveWriter frees it.
        unused = m_refs.fetch_sub(1) == 1 && m_writers.empty();
    }
    if (unused)
        TrackedDestroy(this, TAVO_HERE);
}

bool SEventCommonContext::HasWriters()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_writers.empty();
}

void SEventCommonContext::AddWriter(CEventStreamIO* writer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A writer past the capacity is dropped without notice. The capacity is 1 unless
    // SetMultiEventMode raised it. A dropped writer never receives event starts.
    if (m_writers.size() < m_capacity)
        m_writers.push_back(writer);
}

bool SEventCommonContext::RemoveWriter(CEventStreamIO* writer)
{
    bool unused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_writers.begin(), m_writers.end(), writer);
        // A writer that is not in the list changes nothing and gets false.
        if (it == m_writers.end())
            return false;
        m_writers.erase(it);
        // This mirrors Release: the last writer to leave frees the context once every reference is
        // gone. SetupEvents clears the count, so a recorder's own context goes away with its last
        // writer.
        unused = m_writers.empty() && m_refs.load() == 0;
    }
    if (unused)
        TrackedDestroy(this, TAVO_HERE);
    return true;
}

void SEventCommonContext::PostTriggerLocked(int32_t eventId, int accepted)
{
    // With no dispatcher, triggers still take effect but nothing is reported.
    if (m_callbacks == nullptr)
        return;
    // Each writer reports the trigger under its own source descriptor. accepted is 1 for a trigger
    // that started or queued an event, and 0 for one that was dropped.
    for (CEventStreamIO* writer : m_writers)
        PostCallback(m_callbacks, CALLBACK_EVENT_TRIGGER, writer->GetSourceFd(), static_cast<int>(eventId), accepted);
}

void SEventCommonContext::StartEventLocked(int32_t eventId)
{
    // The event counts as running until each writer present now has called WriterFinished.
    m_running = static_cast<int32_t>(m_writers.size());
    m_currentId = eventId;
    // PostEventStart only schedules work. Each writer opens its file later, on its own run.
    for (CEventStreamIO* writer : m_writers)
        writer->PostEventStart(eventId);
}

int32_t SEventCommonContext::Trigger(int32_t eventId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // -3 means there is no recorder to record the event.
    if (m_writers.empty())
        return -3;
    // While an event runs, at most one more is queued. The first trigger during it is accepted and
    // kept; any later one is reported with 0 and lost.
    if (m_running > 0) {
        const int accepted = m_queued ? 0 : 1;
        if (!m_queued) {
            m_queued = true;
            m_queuedId = eventId;
        }
        PostTriggerLocked(eventId, accepted);
        return 0;
    }
    // Before any decode time is known, the window cannot be placed. The event is marked running,
    // and NoteTimeLocked places the window and starts the writers when the first time arrives.
    m_windowPending = !m_hasLatest;
    if (m_hasLatest) {
        // Never back over what an earlier event wrote, nor before the
        // first chunk seen.
        m_windowStart = m_latest > m_beforeMs ? std::max(m_windowEnd, m_latest - m_beforeMs) : m_windowEnd;
        m_windowEnd = m_windowStart + m_windowMs;
        StartEventLocked(eventId);
    } else {
        // Running is set here so that later triggers queue behind this event even before its
        // window exists.
        m_running = static_cast<int32_t>(m_writers.size());
        m_currentId = eventId;
    }
    PostTriggerLocked(eventId, 1);
    return 0;
}

void SEventCommonContext::WriterFinished()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A call made when no event runs is ignored, so the count never goes below zero.
    if (m_running <= 0)
        return;
    if (--m_running > 0)
        return;
    m_currentId = 0;
    if (!m_queued)
        return;
    m_queued = false;
    // The queued event's window follows on from the last one with no gap or overlap: an end of
    // 70000 gives 70000 to 100000 for a 30000 window.
    m_windowStart = m_windowEnd;
    m_windowEnd = m_windowStart + m_windowMs;
    StartEventLocked(m_queuedId);
}

void SEventCommonContext::NoteTimeLocked(int64_t timeMs)
{
    if (m_hasLatest) {
        // Later times only ever raise the latest time, so an older chunk from one writer never
        // pulls the window back.
        m_latest = std::max(m_latest, timeMs);
        return;
    }
    m_hasLatest = true;
    m_latest = timeMs;
    // The first time seen becomes the end of an earlier window. This keeps the start that Trigger
    // computes from falling before the first chunk.
    m_windowEnd = timeMs;
    // A trigger that came before any time is started now, with its window beginning at this first
    // time.
    if (m_running > 0 && m_windowPending) {
        m_windowPending = false;
        m_windowStart = timeMs;
        m_windowEnd = timeMs + m_windowMs;
        for (CEventStreamIO* writer : m_writers)
            writer->PostEventStart(m_currentId);
    }
}

void SEventCommonContext::NoteTime(int64_t timeMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NoteTimeLocked(timeMs);
}

void SEventCommonContext::GetWindow(int64_t* start, int64_t* end)
{
    // Both bounds are read under one lock, so a writer never gets the start of one window paired
    // with the end of another.
    std::lock_guard<std::mutex> lock(m_mutex);
    *start = m_windowStart;
    *end = m_windowEnd;
}

// ---------------------------------------------------------------- recorder

namespace {

// Names tried for a further file of an event before the event gives up.
const uint32_t kEventNameTries = 1000;

}  // namespace

CEventStreamIO::CEventStreamIO(IStreamServer* server) : CVodStreamIO(server) {}

CEventStreamIO::~CEventStreamIO()
{
    // Releases the prebuffer, the table and in-force references, and each pending change. The
    // context is left only if StopEvents has not already detached it.
    if (m_eventBuffer != nullptr)
        TrackedDestroy(m_eventBuffer, TAVO_HERE);
    if (m_table != nullptr)
        m_table->Release();
    for (const SChange& change : m_changes)
        change.info->Release();
    if (m_inForce != nullptr)
        m_inForce->Release();
    // RemoveWriter may free the context when this was its last writer and no reference is held.
    if (m_context != nullptr)
        m_context->RemoveWriter(this);
}

bool CEventStreamIO::SetupEvents(IOpenerServer* server, SServerFileInfo* record, int64_t vfd, int64_t rfd,
                                 CMediaContainer* sink, const char* prefix, CStreamInfo* table)
{
    // A table is required; without one the recorder is not set up.
    if (table == nullptr || !SetupRecording(server, record, vfd, rfd, sink))
        return false;
    SetRecordNames(prefix, "", 0);
    // With no video stream any chunk may begin and end an event's file.
    SetRecordStreamTable(table);
    // This reference backs m_table, from which the prebuffer is built. The second one below backs
    // m_inForce. The destructor drops both.
    table->AddRef();
    m_table = table;
    // The sink's files are built from this table until a change.
    table->AddRef();
    m_inForce = table;
    CSettings* settings = m_server->GetConfig();
    // With no settings the defaults are 10000 ms before an event and 20000 ms after it, a window
    // of 30000 ms.
    const int32_t before = settings != nullptr ? settings->eventBeforeMs : 10000;
    const int32_t after = settings != nullptr ? settings->eventAfterMs : 20000;
    if (settings != nullptr && settings->liveReadCycles > 0)
        m_liveCycles = settings->liveReadCycles;
    // The prebuffer keeps the before length plus a margin. With 10000 ms that is 12999 ms while
    // idle and 15999 ms while writing.
    m_idleKeepMs = before + kIdleExtraMs;
    m_writingKeepMs = before + kWritingExtraMs;
    // The new context starts with one reference, which the store below clears.
    m_context = TrackedConstruct<SEventCommonContext>(TAVO_HERE, before, before + after, m_server->GetDispatcher());
    if (m_context == nullptr)
        return false;
    // The recorder holds its context as a writer, not by a reference.
    m_context->AddWriter(this);
    // With no reference counted, the context goes away when this last writer removes itself. An
    // AddRef by a GetCommonContext caller keeps it alive past that.
    m_context->m_refs.store(0);
    return true;
}

std::string CEventStreamIO::MakeEventFilePath(const char* prefix, uint64_t ms, int64_t fd, int32_t eventId)
{
    char name[96];
    // With ms 1234 and fd 7, event 3 gives "1234-7-3.mp4" after the prefix, and event id 0 gives
    // "1234-7.mp4". The 96-byte buffer fits two 64-bit numbers and a 32-bit id.
    if (eventId != 0)
        snprintf(name, sizeof(name), "%llu-%lld-%d%s", (unsigned long long)ms, (long long)fd, eventId, ".mp4");
    else
        snprintf(name, sizeof(name), "%llu-%lld%s", (unsigned long long)ms, (long long)fd, ".mp4");
    // A null prefix counts as empty.
    return std::string(prefix != nullptr ? prefix : "") + name;
}

std::string CEventStreamIO::FreeEventFilePath(const char* prefix, uint64_t ms, int64_t fd, int32_t eventId)
{
    // FreeFilePath gets the try count and a builder that makes the candidate name for each
    // millisecond value it tries. The fd and event id stay fixed.
    return FreeFilePath(ms, kEventNameTries,
                        [&](uint64_t at) { return MakeEventFilePath(prefix, at, fd, eventId); });
}

std::string CEventStreamIO::NextEventFilePath(const char* which)
{
    // The name comes from the wall clock, not from the chunks' decode times.
    const uint64_t ms = GetTimeMs();
    const std::string path = FreeEventFilePath(m_recordPrefix.c_str(), ms, m_sourceVfd, m_writingId);
    if (path.empty())
        LogPrint(g_errorLog, "No free name for %s event file fd:%lld eventId:%d: %s and the %u names after it are in use",
                 which, (long long)m_sourceVfd, m_writingId,
                 MakeEventFilePath(m_recordPrefix.c_str(), ms, m_sourceVfd, m_writingId).c_str(),
                 (unsigned)(kEventNameTries - 1));
    return path;
}

SEventCommonContext* CEventStreamIO::GetCommonContext()
{
    // The reference is taken under the recorder's mutex, so the context cannot be swapped or
    // detached between the read and the AddRef. The caller must Release it.
    std::lock_guard<std::mutex> lock(m_contextMutex);
    if (m_context != nullptr)
        m_context->AddRef();
    return m_context;
}

void CEventStreamIO::SetCommonContext(SEventCommonContext* context)
{
    // A null context is ignored, so this call never leaves a recorder without a context.
    if (context == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_contextMutex);
    SEventCommonContext* old = m_context;
    // Without this check, moving into the same context would remove the writer and add it back.
    if (old == context)
        return;
    if (old != nullptr) {
        bool known;
        int64_t latest;
        {
            // This follows the lock order in the header: the recorder's mutex is held first, then
            // the old context's.
            std::lock_guard<std::mutex> oldLock(old->m_mutex);
            known = old->m_hasLatest;
            latest = old->m_latest;
        }
        // The latest time is carried over, so the new context can place a window at once and never
        // starts it before data this recorder already has.
        if (known)
            context->NoteTime(latest);
        // Leaving the old context may free it, so it is not touched after this.
        old->RemoveWriter(this);
    }
    // The writer joins the new context only after leaving the old one, so it is never counted in
    // both.
    context->AddWriter(this);
    m_context = context;
}

SEventCommonContext* CEventStreamIO::GetCommonContext(CRunnable* recorder)
{
    // A runnable of neither kind yields null.
    if (CEventStreamIO* io = dynamic_cast<CEventStreamIO*>(recorder))
        return io->GetCommonContext();
    CVodOpener* opener = dynamic_cast<CVodOpener*>(recorder);
    return opener != nullptr ? opener->GetEventContext() : nullptr;
}

void CEventStreamIO::SetCommonContext(CRunnable* recorder, SEventCommonContext* context)
{
    if (CEventStreamIO* io = dynamic_cast<CEventStreamIO*>(recorder)) {
        io->SetCommonContext(context);
        return;
    }
    CVodOpener* opener = dynamic_cast<CVodOpener*>(recorder);
    if (opener != nullptr)
        opener->SetEventContext(context);
}

void CEventStreamIO::PostEventStart(int32_t eventId)
{
    // Called under the context's mutex: the run takes the id.
    m_handedId = eventId;
    // The start is handed to this recorder's own run instead of being carried out on the
    // triggering thread.
    Schedule(EVENT_STREAM_IO_EVENT_START, nullptr);
}

void CEventStreamIO::FinishedWithContext()
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    // Tells the context this writer is done with the current event, which may start a queued one.
    if (m_context != nullptr)
        m_context->WriterFinished();
}

// ---------------------------------------------------------------- events

CResult CEventStreamIO::OnEvent(int eventKind, const SEventData*)
{
    CResult result;
    // Once StopEvents has closed the recorder, every event is ignored.
    if (m_eventsClosed)
        return result;
    if (m_stopping) {
        // During a stop only the pending close kind gets through; it drives the second step of
        // StopEvents.
        if (eventKind == m_pendingClose)
            StopEvents(eventKind);
        return result;
    }
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        StartRecording();
        // StartRecording may set m_stopping; only a recorder that is still running announces its
        // buffer.
        if (!m_stopping) {
            // StartRecording reported a file and asked for a run: an event
            // recorder has no file yet; it announces its buffer instead.
            if (m_callbacks != nullptr)
                PostCallback(m_callbacks, CALLBACK_EVENT_BUFFER, m_sourceVfd);
        }
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        ReadEventChunks();
        break;
    case EVENT_STREAM_IO_EVENT_START: {
        int32_t id;
        {
            std::lock_guard<std::mutex> lock(m_contextMutex);
            if (m_context == nullptr)
                break;
            std::lock_guard<std::mutex> contextLock(m_context->m_mutex);
            // Read under the context mutex that PostEventStart writes under. Without a context,
            // the start is dropped.
            id = m_handedId;
        }
        // StartEvent is called outside both locks because it takes the recorder's mutex again,
        // which would block if it were still held.
        StartEvent(id);
        break;
    }
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        StopEvents(eventKind);
        break;
    default:
        break;
    }
    return result;
}

void CEventStreamIO::StartEvent(int32_t eventId)
{
    // A start that arrives while already writing is ignored, and the running event continues.
    if (m_eventState == kStateWriting)
        return;
    if (m_eventBuffer == nullptr) {
        // Nothing buffered yet: this recorder skips the event, and says so,
        // or the context would wait for it for ever.
        FinishedWithContext();
        return;
    }
    // A file start of -1 marks an empty file. WriteEventChunk sets it at the first key frame
    // written.
    m_fileDuration = 0;
    m_fileStart = -1;
    m_writingId = eventId;
    {
        std::lock_guard<std::mutex> lock(m_contextMutex);
        // The window copied here stays fixed for this event, even if the context moves on.
        m_context->GetWindow(&m_windowStart, &m_windowEnd);
    }
    const std::string path = NextEventFilePath("an");
    // With no free name, the writer drops out of the event at once, just as after an open failure.
    if (path.empty()) {
        m_writingId = 0;
        FinishedWithContext();
        return;
    }
    CResult opened = m_container->OpenFile(path.c_str());
    opened.m_buffer.Release();
    if (opened.Code() != EResult::kOk) {
        LogPrint(g_errorLog, "Failed to open event file %s for recording fd:%lld", path.c_str(),
                 (long long)m_sourceVfd);
        m_writingId = 0;
        FinishedWithContext();
        return;
    }
    m_recordPath = path;
    // The file record, keyed by its descriptor or by the negated source descriptor, takes the new
    // name.
    m_recordServer->RenameFileInfo(m_fileRecord != nullptr ? m_fileRecord->fd : -m_sourceVfd, path.c_str());
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_CREATED, m_sourceVfd, path.c_str());
    LogPrint(g_accessLog, "Opened event file %s for recording", path.c_str());
    // While writing, the prebuffer keeps a longer span, because its front trails the live edge by
    // the before length.
    m_eventBuffer->SetMaxDuration(static_cast<uint64_t>(m_writingKeepMs));
    m_eventState = kStateWriting;
    // Nothing is written until a key frame at or after the window start.
    m_waitingStart = true;
    // Chunks already waiting are handled now rather than on the next readable event.
    ReadEventChunks();
}

void CEventStreamIO::NoteTime(int64_t timeMs)
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    if (m_context != nullptr)
        m_context->NoteTime(timeMs);
}

void CEventStreamIO::ReadEventChunks()
{
    bool more = true;
    int32_t cycle = 0;
    // A run handles at most m_liveCycles chunks, which is 10 unless configured.
    for (; cycle < m_liveCycles && !m_stopping; cycle++) {
        if (!Step()) {
            more = false;
            break;
        }
    }
    // A full batch means more input may be waiting, so another run is scheduled. An empty input
    // waits for the next readable event.
    if (more && !m_stopping)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    UpdateMetrics();
}

bool CEventStreamIO::Step()
{
    SMediaChunk* chunk = PopInputChunk();
    if (chunk == nullptr)
        return false;
    // Made at the first chunk: until then the recorder has nothing to
    // write, and an event started before it skips this recorder.
    if (m_eventBuffer == nullptr && m_table != nullptr)
        m_eventBuffer = TrackedConstruct<CPrebuffer>(TAVO_HERE, static_cast<IMediaChunkAllocator*>(m_server), m_table,
                                                     static_cast<uint64_t>(m_idleKeepMs));
    // Chunks of kinds past the second data track are released without being recorded. So is every
    // chunk that arrives while no prebuffer exists.
    if (chunk->m_kind > MEDIA_CHUNK_DATA_TRACK2 || m_eventBuffer == nullptr) {
        ReleaseChunk(chunk);
        return true;
    }
    // These counts are taken before choosing between buffering and writing, so every recorded
    // chunk feeds the metrics, the context's time and the change order.
    AddReadBytes(chunk->m_buffer.m_size);
    SetLastChunkTime(chunk->m_decodeTimeMs);
    NoteTime(chunk->m_decodeTimeMs);
    NoteEntering(*chunk);
    if (m_eventState != kStateWriting) {
        // While buffering, the chunk is stored in the prebuffer and its input record is released.
        m_eventBuffer->Add(*chunk);
        ReleaseChunk(chunk);
        // Changes whose key frames the buffer has let go are in force now.
        DescriptionInForce();
        return true;
    }
    // Writing: the chunks flow through the buffer, which keeps the file the
    // before length behind the live edge.
    SMediaChunk* taken = chunk;
    bool fromBuffer = false;
    // When chunks are waiting, the new chunk joins the back and the oldest is written, which keeps
    // the delay. An end key frame at the front ends the event and stays in the prebuffer.
    if (m_eventBuffer->GetCount() > 0) {
        m_eventBuffer->Add(*chunk);
        ReleaseChunk(chunk);
        const SMediaChunk* oldest = m_eventBuffer->PeekFront();
        if (oldest != nullptr && IsRecordKeyChunk(*oldest) && oldest->m_decodeTimeMs >= m_windowEnd) {
            EndEvent();
            return true;
        }
        // A null pop leaves the event running and writes nothing.
        taken = m_eventBuffer->PopFront();
        fromBuffer = true;
        if (taken == nullptr)
            return true;
    } else if (IsRecordKeyChunk(*chunk) && chunk->m_decodeTimeMs >= m_windowEnd) {
        m_eventBuffer->Add(*chunk);
        ReleaseChunk(chunk);
        EndEvent();
        return true;
    }
    // The result is not needed here: a failure has already ended the event inside WriteEventChunk.
    WriteEventChunk(*taken);
    // A chunk from the prebuffer goes back to the server's allocator; a live chunk goes back
    // through the input path.
    if (fromBuffer)
        ReleaseMediaChunk(taken, static_cast<IMediaChunkAllocator*>(m_server));
    else
        ReleaseChunk(taken);
    return true;
}

bool CEventStreamIO::IsNewConfigChunk(const SMediaChunk& chunk) const
{
    // This applies only when there is a main video stream, and a flagged chunk that is not a key
    // frame does not count.
    return m_mainVideo >= 0 && (chunk.m_flags & SMediaChunk::kFlagNewConfig) != 0 && IsRecordKeyChunk(chunk);
}

void CEventStreamIO::NoteEntering(const SMediaChunk& chunk)
{
    if (IsNewConfigChunk(chunk)) {
        // The description made for the new configuration; a source that
        // hangs none on its key frame has made it the stream's by now.
        CStreamInfo* info = ChunkStreamInfo(chunk);
        if (info == nullptr && m_stream != nullptr)
            info = m_stream->GetStreamInfo();
        // The change is stored with its key frame's order number. m_entered counts the chunk only
        // afterwards, so the first chunk has order 0.
        if (info != nullptr)
            m_changes.push_back({m_entered, info});
    }
    m_entered++;
}

CStreamInfo* CEventStreamIO::DescriptionInForce()
{
    // With no pending changes, the current description stands.
    if (m_changes.empty())
        return m_inForce;
    const uint32_t buffered = m_eventBuffer != nullptr ? m_eventBuffer->GetCount() : 0;
    // left is the number of chunks that have left the prebuffer. For example, 10 entered with 4
    // buffered gives 6: a change at order 5 takes force, and one at order 6 waits. The min keeps
    // the subtraction from wrapping below zero.
    const uint64_t left = m_entered - std::min<uint64_t>(buffered, m_entered);
    while (!m_changes.empty() && m_changes.front().order < left) {
        if (m_inForce != nullptr)
            m_inForce->Release();
        m_inForce = m_changes.front().info;
        m_changes.pop_front();
    }
    return m_inForce;
}

bool CEventStreamIO::TakeEventDescription(CStreamInfo* info, bool reopen)
{
    bool replaced = false;
    // replaced tells whether the sink took the new description; only then does the recording's
    // stream table follow it.
    const bool taken = ReplaceSinkDescription(info, reopen, &replaced);
    if (replaced)
        SetRecordStreamTable(info);
    return taken;
}

bool CEventStreamIO::ContinueInNewFile(const SMediaChunk& chunk, CStreamInfo* info)
{
    // The current file is closed and reported before its description changes.
    StoreEventFile();
    // There is no reopen here: the new file is opened under a new name below.
    TakeEventDescription(info, false);
    // Named as the event's first file; two files of one event begun in the
    // same millisecond must not truncate each other.
    const std::string path = NextEventFilePath("a further");
    if (path.empty()) {
        // The event ends with the files it has; none of them is overwritten.
        m_recordPath.clear();
        FinishEvent();
        return false;
    }
    CResult opened = m_container->OpenFile(path.c_str());
    opened.m_buffer.Release();
    if (opened.Code() != EResult::kOk) {
        LogPrint(g_errorLog, "Failed to open event file %s for recording fd:%lld", path.c_str(),
                 (long long)m_sourceVfd);
        m_recordPath.clear();
        FinishEvent();
        return false;
    }
    // m_recordPath now names the new file, so the next store reports that file.
    m_recordPath = path;
    m_recordServer->RenameFileInfo(m_fileRecord != nullptr ? m_fileRecord->fd : -m_sourceVfd, path.c_str());
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_CREATED, m_sourceVfd, path.c_str());
    LogPrint(g_accessLog, "Opened event file %s for recording", path.c_str());
    // The new file starts at the flagged key frame, with a duration of 0.
    m_fileStart = chunk.m_decodeTimeMs;
    m_fileDuration = 0;
    return true;
}

bool CEventStreamIO::WriteEventChunk(SMediaChunk& chunk)
{
    if (m_waitingStart) {
        // Chunks before the start key frame are skipped and true is returned, so the event goes
        // on.
        if (!IsRecordKeyChunk(chunk) || chunk.m_decodeTimeMs < m_windowStart)
            return true;
        m_waitingStart = false;
    }
    if (m_fileStart == -1) {
        // The file holds nothing yet: it is described by the configuration
        // of its first key frame, which may be older than the stream's.
        if (!TakeEventDescription(DescriptionInForce(), true)) {
            LogPrint(g_errorLog, "Failed to open event file %s for recording fd:%lld", m_recordPath.c_str(),
                     (long long)m_sourceVfd);
            // The host heard of the file: it hears that nothing was stored.
            if (m_callbacks != nullptr)
                PostCallback(m_callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(),
                             static_cast<int64_t>(0), static_cast<int64_t>(0));
            m_recordPath.clear();
            // The event ends for this writer. With the path cleared, no further store is reported
            // for this file.
            FinishEvent();
            return false;
        }
        m_fileStart = chunk.m_decodeTimeMs;
    } else if (IsNewConfigChunk(chunk)) {
        CMP4Sink* sink = dynamic_cast<CMP4Sink*>(m_container);
        CStreamInfo* info = DescriptionInForce();
        // A new file is begun only when the MP4 sink does not already use this description. Any
        // other sink type keeps writing to the same file.
        if (sink != nullptr && info != nullptr && !sink->UsesContentInfo(info) && !ContinueInNewFile(chunk, info))
            return false;
        // A file start of 40000 and a chunk time of 52000 give a duration of 12000. After a new
        // file is begun, the flagged chunk gives 0.
        m_fileDuration = chunk.m_decodeTimeMs - m_fileStart;
    } else {
        m_fileDuration = chunk.m_decodeTimeMs - m_fileStart;
    }
    // The sink takes the chunk's data reference.
    CResult written = m_container->write(chunk);
    written.m_buffer.Release();
    if (written.Code() != EResult::kOk) {
        LogPrint(g_errorLog, "Error writing event file fd:%lld  eventId:%d", (long long)m_sourceVfd, m_writingId);
        // On a write error, what the file already holds is stored and the event ends.
        EndEvent();
        return false;
    }
    return true;
}

void CEventStreamIO::EndEvent()
{
    StoreEventFile();
    FinishEvent();
}

void CEventStreamIO::StoreEventFile()
{
    // Notify(0) closes the current file, and its result decides whether the file counts as stored.
    CResult closed = m_container->Notify(0);
    closed.m_buffer.Release();
    // A file that never got a key frame (start -1) is reported with a start and duration of 0.
    int64_t start = m_fileStart >= 0 ? m_fileStart : 0;
    int64_t duration = m_fileStart >= 0 ? m_fileDuration : 0;
    if (closed.Code() != EResult::kOk) {
        // Not finished (a full disk): not a stored recording.
        LogPrint(g_errorLog, "Error writing file for fd:%lld", (long long)m_sourceVfd);
        start = 0;
        duration = 0;
    } else {
        LogPrint(g_debugLog, "Stored event file %s duration %lld (1)", m_recordPath.c_str(), (long long)duration);
    }
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(), start, duration);
    // The count is raised even when the close failed.
    m_filesStored++;
}

void CEventStreamIO::FinishEvent()
{
    // The prebuffer shrinks back to the idle span.
    m_eventBuffer->SetMaxDuration(static_cast<uint64_t>(m_idleKeepMs));
    m_handedId = 0;
    m_writingId = 0;
    m_eventState = kStateBuffering;
    m_waitingStart = false;
    // This comes last, so that a queued event the context starts now finds this writer already
    // buffering and does not ignore it.
    FinishedWithContext();
}

void CEventStreamIO::FlushWindow()
{
    // The window's last chunks wait in the buffer: they go into the file
    // before it is closed.
    while (m_eventState == kStateWriting) {
        const SMediaChunk* oldest = m_eventBuffer->PeekFront();
        if (oldest == nullptr)
            break;
        // This is the same end test as in Step: the end key frame and everything after it stay
        // unwritten.
        if (IsRecordKeyChunk(*oldest) && oldest->m_decodeTimeMs >= m_windowEnd) {
            EndEvent();
            break;
        }
        SMediaChunk* taken = m_eventBuffer->PopFront();
        // A failed write ends the event, and the state test then ends the loop.
        WriteEventChunk(*taken);
        ReleaseMediaChunk(taken, static_cast<IMediaChunkAllocator*>(m_server));
    }
}

void CEventStreamIO::StopEvents(int eventKind)
{
    // The first call marks the stop, drains the input and schedules END. The actual close runs in
    // a second call.
    if (!m_stopping) {
        m_stopping = true;
        // Only END completes the stop, whatever kind began it.
        m_pendingClose = RUNNABLE_EVENT_END;
        // What the source delivered before the stop still counts.
        if (m_failed == 0) {
            // Step runs until the input is empty, because ReadEventChunks stops its loop once
            // m_stopping is set.
            while (Step()) {
            }
        }
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    // Any other kind during the stop does nothing.
    if (eventKind != m_pendingClose)
        return;
    m_eventsClosed = true;
    // The recorder is first detached from the record server and the stream, so no more input
    // arrives.
    if (m_fileRecord != nullptr)
        m_recordServer->UnregisterFileInfo(m_fileRecord);
    if (m_stream != nullptr)
        m_stream->RemoveStreamIO(this);
    UnlinkAll();
    // Chunks still buffered inside the window are written before the file is closed.
    if (m_eventState == kStateWriting && m_eventBuffer != nullptr)
        FlushWindow();
    const bool writing = m_eventState == kStateWriting;
    // A writer that is still writing reports the event finished before it leaves, so the context's
    // running count can reach zero. A writer whose event ended during the flush has already
    // reported it.
    if (writing)
        FinishedWithContext();
    {
        std::lock_guard<std::mutex> lock(m_contextMutex);
        SEventCommonContext* context = m_context;
        // Cleared under the recorder's mutex before leaving, so later calls find no context and
        // the destructor skips RemoveWriter.
        m_context = nullptr;
        if (context != nullptr)
            context->RemoveWriter(this);
    }
    if (m_container != nullptr) {
        if (writing) {
            m_eventState = kStateBuffering;
            // Notify gets 1 when the recorder has failed and 0 otherwise.
            CResult closed = m_container->Notify(m_failed != 0 ? 1 : 0);
            closed.m_buffer.Release();
            // A file that was given up has an empty path and is not reported.
            if (!m_recordPath.empty()) {
                int64_t start = m_fileStart >= 0 ? m_fileStart : 0;
                int64_t duration = m_fileStart >= 0 ? m_fileDuration : 0;
                if (closed.Code() != EResult::kOk) {
                    LogPrint(g_errorLog, "Error writing file for fd:%lld", (long long)m_sourceVfd);
                    start = 0;
                    duration = 0;
                } else {
                    LogPrint(g_debugLog, "Stored event file %s duration %lld (2)", m_recordPath.c_str(),
                             (long long)duration);
                }
                if (m_callbacks != nullptr)
                    PostCallback(m_callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(), start,
                                 duration);
            }
        }
        // Every stop that has a container announces the end of the buffer, whether it was writing
        // or not.
        if (m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_EVENT_BUFFER_END, m_sourceVfd);
        // The container is deleted only when this was its last reference.
        if (m_container->DecRef() == 0)
            DeleteMediaContainer(m_container);
        m_container = nullptr;
    }
    // Buffered chunks are given back before the close steps run.
    if (m_eventBuffer != nullptr)
        m_eventBuffer->ReleaseAll();
    RunCloseSteps();
}

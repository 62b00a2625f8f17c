// Recordings, event recordings and the VOD control of clients, and the file
// registry that keeps the recordings and file playbacks.
#include "Engine/API/CSettings.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Vod/CVodOpener.h"

namespace {

// Default creator: builds the built-in CVodOpener for this server through the tracked allocator.
CVodOpener* CreateBuiltInVodOpener(CServer* server)
{
    return TrackedConstruct<CVodOpener>(TAVO_HERE, server);
}

// The creator that CreateVodOpener calls. It starts as the built-in one, and SetVodOpenerCreator
// replaces it.
VodOpenerCreator g_vodOpenerCreator = &CreateBuiltInVodOpener;

// The client's opener with a reference, and its OS descriptor; null when
// the descriptor has no record or the record no opener.
CMediaOpener* FindOpener(CServer& server, int64_t vfd, int64_t* rfd)
{
    // A found record comes with a reference, which is dropped below once opener and rfd have been
    // read.
    SServerStreamInfo* record = server.FindByVirtualFd(vfd);
    if (record == nullptr)
        return nullptr;
    // The opener pointer is read and its reference taken while the record's lock is held, so rfd
    // and the opener are read as one pair.
    record->Lock();
    CMediaOpener* opener = record->opener;
    if (opener != nullptr)
        opener->AddRef();
    *rfd = record->rfd;
    record->Unlock();
    // The record's reference goes here. The opener's reference passes to the caller, who must
    // release it.
    record->Release();
    return opener;
}

}  // namespace

void SetVodOpenerCreator(VodOpenerCreator creator)
{
    // A null creator restores the built-in one, so the variable, which only this file can reach,
    // is never null and CreateVodOpener calls it unchecked.
    g_vodOpenerCreator = creator != nullptr ? creator : &CreateBuiltInVodOpener;
}

CVodOpener* CreateVodOpener(CServer* server)
{
    // StartRecorder gets every recorder from here, so a replaced creator applies to all recordings
    // started after the change.
    return g_vodOpenerCreator(server);
}

namespace {

// The event recorder registered for the source vfd, with a reference.
CRunnable* FindEventRecorder(CServer& server, int64_t vfd)
{
    // Event recorders are registered under the negated descriptor, so the lookup passes
    // event=true. A descriptor of zero or below never has an event recorder.
    return vfd > 0 ? server.TakeFileOwner(vfd, true, kFileKindRecording) : nullptr;
}

// Per-kind parameters of StartRecorder: event recorder or file recording, the limit handed to
// SetRecordLimits, the log formats, and the code returned when the source already has a recorder
// of this kind.
struct SRecordingRequest {
    bool event;
    int64_t durationMs;
    const char* notFound;
    const char* requested;  // with the descriptor and, for recordings, the duration
    const char* exists;
    // The value returned when RegisterUniqueFileInfo refuses: -2 for recordings and -1 for event
    // recorders, so for events it cannot be told apart from the other failures.
    int existsCode;
};

}  // namespace

// ---- File registry -----------------------------------------------------------

CRunnable* CServer::TakeFileOwner(int64_t id, bool event, int32_t kind, bool* found)
{
    // Answers the owner with a reference added, or null. found reports whether a record exists at
    // all, even when its kind did not match or it had no owner.
    CRunnable* owner = nullptr;
    if (found != nullptr)
        *found = false;
    // Negative ids are refused. An event lookup passes the positive id and lets event negate it.
    if (id < 0)
        return nullptr;
    LockFiles();
    // For vfd 7, an event lookup searches key -7 and a recording lookup searches key 7, so both
    // kinds of record can coexist for one source.
    SServerFileInfo* info = m_files.FindByFd(event ? -id : id);
    if (info != nullptr) {
        if (found != nullptr)
            *found = true;
        info->Lock();
        // A negative kind matches any record; AddFileToPlayQueue passes -1.
        if (kind < 0 || info->kind == kind)
            owner = info->owner;
        if (owner != nullptr)
            owner->AddRef();
        info->Unlock();
    }
    UnlockFiles();
    return owner;
}

void CServer::RegisterFileInfo(SServerFileInfo* info)
{
    if (info == nullptr)
        return;
    // The registry's own reference, dropped by UnregisterFileInfo or ReplaceFileInfo. Nothing is
    // checked for duplicates here, unlike RegisterUniqueFileInfo.
    info->AddRef();
    LockFiles();
    m_files.Add(info);
    UnlockFiles();
}

bool CServer::RegisterUniqueFileInfo(SServerFileInfo* info)
{
    LockFiles();
    // The fd 0 test and the duplicate test share one lock with the Add, so two starts on the same
    // source cannot both pass.
    if (info->fd == 0 || m_files.FindByFd(info->fd) != nullptr) {
        UnlockFiles();
        return false;
    }
    // A reference is taken only on success; on false the caller still holds the only reference it
    // had.
    info->AddRef();
    m_files.Add(info);
    UnlockFiles();
    return true;
}

void CServer::UnregisterFileInfo(SServerFileInfo* info)
{
    if (info == nullptr)
        return;
    LockFiles();
    // A null list means the record is not in the registry, so a second unregister does nothing and
    // the registry's reference is never dropped twice.
    if (info->allNode.list == nullptr) {
        UnlockFiles();
        return;
    }
    m_files.Remove(info);
    UnlockFiles();
    info->Lock();
    CRunnable* owner = info->owner;
    info->owner = nullptr;
    // A cleared fd of 0 keeps RegisterUniqueFileInfo from ever accepting this record again.
    info->fd = 0;
    info->Unlock();
    if (owner != nullptr)
        owner->Release();
    // The owner is released outside the info's lock, and then the registry's reference is dropped.
    info->Release();
}

void CServer::ReplaceFileInfo(SServerFileInfo* old, SServerFileInfo* info)
{
    bool released = false;
    LockFiles();
    // Removing the old record and adding the new one happen under one registry lock, so no lookup
    // sees the gap between them. The old record is then torn down the same way as in
    // UnregisterFileInfo.
    if (old != nullptr && old->allNode.list != nullptr) {
        m_files.Remove(old);
        released = true;
    }
    if (info != nullptr) {
        info->AddRef();
        m_files.Add(info);
    }
    UnlockFiles();
    if (released) {
        old->Lock();
        CRunnable* owner = old->owner;
        old->owner = nullptr;
        old->fd = 0;
        old->Unlock();
        if (owner != nullptr)
            owner->Release();
        old->Release();
    }
}

void CServer::RenameFileInfo(int64_t id, const char* path)
{
    // The copy is made before taking the lock. After the swap, copy holds the old path; on a miss
    // it still holds the new one. Either way, the single release at the end frees the string that
    // is not used.
    char* copy = SharedStringDup(path, TAVO_HERE);
    LockFiles();
    // Id 0 is never looked up, because records that have been cleared carry fd 0.
    SServerFileInfo* info = id != 0 ? m_files.FindByFd(id) : nullptr;
    if (info != nullptr) {
        // The path is no key of the index: take the record out and back in
        // so that walks see it once with its new name.
        m_files.Remove(info);
        info->Lock();
        char* old = info->path;
        info->path = copy;
        copy = old;
        info->Unlock();
        m_files.Add(info);
    }
    UnlockFiles();
    SharedBufferRelease(copy);
}

// ---- Recordings --------------------------------------------------------------

static int StartRecorder(CServer& server, int64_t vfd, int32_t mode, const int32_t* moovMaxSize,
                         const SRecordingRequest& request)
{
    // A zero descriptor or a pending stop refuses with -1 before anything is allocated.
    if (vfd == 0 || server.IsStopRequested())
        return -1;
    SServerStreamInfo* record = server.FindByVirtualFd(vfd);
    // Only records of kind 1 are recorded. Any other record that was found is released and
    // answered with the notFound message.
    if (record == nullptr || record->kind != 1) {
        LogPrint(g_errorLog, request.notFound, (long long)vfd);
        if (record != nullptr)
            record->Release();
        return -1;
    }
    SServerFileInfo* info = server.AllocFileInfo();
    if (info == nullptr) {
        record->Release();
        return -1;
    }
    info->CreateMutex();
    record->Lock();
    // The names are taken with references and the descriptors copied under the lock, so the record
    // can be released before the opener is built.
    char* application = SharedBufferAddRef(record->application);
    char* stream = SharedBufferAddRef(record->streamName);
    const int64_t value1 = record->vfd;
    const int64_t value2 = record->rfd;
    record->Unlock();
    record->Release();

    int result = -1;
    CVodOpener* opener = CreateVodOpener(&server);
    // If the opener cannot be created or MakeRecordPath fails, result stays -1 and only the
    // cleanup below runs.
    if (opener != nullptr && opener->MakeRecordPath(info, value1, value2, application, stream, mode, request.event)) {
        opener->SetRecordLimits(request.durationMs, moovMaxSize);
        info->Lock();
        info->kind = kFileKindRecording;
        // This is the registry key: vfd for a file recording, -vfd for an event recorder.
        // StopRecording and TakeFileOwner rely on this split.
        info->fd = request.event ? -vfd : vfd;
        info->owner = opener;
        // info->owner holds its own reference; the creator's reference is released at the end.
        opener->AddRef();
        info->Unlock();
        if (request.event)
            LogPrint(g_accessLog, request.requested, (long long)vfd);
        else
            LogPrint(g_accessLog, request.requested, (long long)vfd, (long long)request.durationMs);
        // The recorder is scheduled only after a successful registration, so a duplicate is never
        // started.
        if (server.RegisterUniqueFileInfo(info)) {
            opener->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            result = 0;
        } else {
            LogPrint(g_errorLog, request.exists, (long long)vfd);
            result = request.existsCode;
            // The opener holds the file info it was given: the info lets go
            // of it first, or neither would ever be freed.
            info->Lock();
            CRunnable* owner = info->owner;
            info->owner = nullptr;
            info->Unlock();
            if (owner != nullptr)
                owner->Release();
        }
    }
    // A refused recorder was never started: the file info's reference and
    // the creator's go, which deletes it.
    info->Release();
    // The creator's reference. On success, info->owner and the registry keep the recorder alive.
    if (opener != nullptr)
        opener->Release();
    SharedBufferRelease(application);
    SharedBufferRelease(stream);
    return result;
}

int CServer::StartRecording(int64_t vfd, int32_t mode, int64_t durationMs, const int32_t* moovMaxSize)
{
    // The caller's duration becomes the recorder's limit. A second recording of the same source
    // answers -2.
    const SRecordingRequest request = {false,
                                       durationMs,
                                       "Failed to start recording, source stream fd:%lld not found",
                                       "Requested file recording fd:%lld, duration %lld",
                                       "Input fd:%lld already recording",
                                       -2};
    return StartRecorder(*this, vfd, mode, moovMaxSize, request);
}

int CServer::StartEventBuffering(int64_t vfd, int32_t mode, const int32_t* moovMaxSize)
{
    const SRecordingRequest request = {true,
                                       static_cast<int64_t>(m_settings->eventBeforeMs) + m_settings->eventAfterMs,
                                       "Failed to start event recording, source stream fd:%lld not found",
                                       "Requested event recorder for fd:%lld",
                                       "Input fd:%lld already recording events",
                                       -1};
    return StartRecorder(*this, vfd, mode, moovMaxSize, request);
}

int CServer::StopRecording(int64_t id)
{
    // An event recording is registered under its source's negated
    // descriptor, and that is how stopEventBuffering names it.
    if (id == 0)
        return -1;
    // For example, id -7 finds the event recorder (key -7) and id 7 finds the recording (key 7).
    // Only a close is scheduled here; the registry record stays until it is unregistered
    // elsewhere.
    CRunnable* recorder = TakeFileOwner(id < 0 ? -id : id, id < 0, kFileKindRecording);
    if (recorder == nullptr)
        return -1;
    recorder->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    recorder->Release();
    return 0;
}

int CServer::TriggerEvent(int64_t vfd, int32_t eventId)
{
    CRunnable* recorder = FindEventRecorder(*this, vfd);
    // The context, when there is one, comes with a reference, released at the end. It is fetched
    // before the recorder's reference is dropped.
    SEventCommonContext* context = recorder != nullptr ? CEventStreamIO::GetCommonContext(recorder) : nullptr;
    if (recorder == nullptr) {
        LogPrint(g_errorLog, "Input fd:%lld doesn't have event recorder", (long long)vfd);
        return -1;
    }
    recorder->Release();
    // A recorder still opening has no context yet.
    if (context == nullptr)
        return -3;
    // Results: -1 when there is no recorder, -3 when there is no context or multi-event mode is
    // already in use, otherwise whatever Trigger answers.
    int result;
    if (context->IsMultiEventMode()) {
        LogPrint(g_errorLog,
                 "triggerEvents() was called before on input fd:%lld, mixing calls to triggerEvent() and to "
                 "triggerEvents() on the same fd is not allowed, rejecting call to triggerEvent()",
                 (long long)vfd);
        result = -3;
    } else {
        result = context->Trigger(eventId);
    }
    context->Release();
    return result;
}

int CServer::TriggerEvents(const int64_t* vfds, int32_t count, int32_t eventId)
{
    // The first recorder that has a context supplies the shared one. That context is switched to
    // multi-event mode, every later recorder in the list joins it, and a single Trigger fires for
    // all of them.
    if (vfds == nullptr || count <= 0)
        return -1;
    SEventCommonContext* shared = nullptr;
    for (int32_t i = 0; i < count; i++) {
        // Negative descriptors and descriptors without an event recorder are skipped without
        // error.
        if (vfds[i] < 0)
            continue;
        CRunnable* recorder = FindEventRecorder(*this, vfds[i]);
        if (recorder == nullptr)
            continue;
        if (shared == nullptr) {
            shared = CEventStreamIO::GetCommonContext(recorder);
            recorder->Release();
            // A recorder that has no context yet is skipped, and the next recorder may supply the
            // shared context.
            if (shared == nullptr)
                continue;
            // The context is already in multi-event mode from an earlier TriggerEvents: it is
            // triggered at once, and the rest of the list is not attached.
            if (shared->IsMultiEventMode()) {
                const int result = shared->Trigger(eventId);
                shared->Release();
                return result;
            }
            // count is the length of the whole list, including entries that were skipped. For
            // example, with {3, -1, 5}, 3 supplies the context, -1 is skipped and 5 joins.
            if (!shared->SetMultiEventMode(count)) {
                shared->Release();
                return -3;
            }
            continue;
        }
        CEventStreamIO::SetCommonContext(recorder, shared);
        recorder->Release();
    }
    // None of the descriptors yielded a context.
    if (shared == nullptr)
        return -3;
    const int result = shared->Trigger(eventId);
    shared->Release();
    return result;
}

// ---- Play queues and VOD settings --------------------------------------------

int CServer::AddFileToPlayQueue(int64_t vfd, const char* path)
{
    // Descriptor 0 is accepted as a no-op that answers 0. Negative descriptors and a null path
    // answer -1.
    if (vfd == 0)
        return 0;
    if (vfd < 0 || path == nullptr)
        return -1;
    int64_t rfd = 0;
    CMediaOpener* opener = FindOpener(*this, vfd, &rfd);
    if (opener != nullptr) {
        // The opener's queue is tried first. A nonzero answer falls through to the playback
        // registered under the descriptor. The (2) and (1) in the log lines tell which of the two
        // took the file.
        const int taken = opener->QueueText(path);
        opener->Release();
        if (taken == 0) {
            LogPrint(g_accessLog, "Added file to playback queue fd:%lld %s (2)", (long long)vfd, path);
            return 0;
        }
    }
    // -1 matches a file record of any kind, looked up under the positive descriptor.
    CRunnable* playback = TakeFileOwner(vfd, false, -1);
    if (playback == nullptr) {
        LogPrint(g_errorLog, "Can't add file to playback queue fd:%lld, queue not found", (long long)vfd);
        return -1;
    }
    LogPrint(g_accessLog, "Added file to playback queue fd:%lld %s (1)", (long long)vfd, path);
    CVodStreamIO::QueueFile(playback, path);
    playback->Release();
    return 0;
}

int CServer::SetVodFileName(int64_t vfd, const char* name)
{
    if (vfd <= 0 || name == nullptr)
        return -1;
    int64_t rfd = 0;
    // rfd is used only in the success log. Each VOD setter below follows the same pattern: find
    // the opener, apply the value, release it, then log.
    CMediaOpener* opener = FindOpener(*this, vfd, &rfd);
    if (opener != nullptr) {
        opener->SetVodFileName(name);
        opener->Release();
    }
    if (opener == nullptr) {
        LogPrint(g_errorLog, "Can't set file name fd:%lld, opener not found", (long long)vfd);
        return -1;
    }
    LogPrint(g_accessLog, "File name fd:%lld rfd:%lld is set to %s", (long long)vfd, (long long)rfd, name);
    return 0;
}

int CServer::SetVodStartTime(int64_t vfd, int32_t ms)
{
    if (vfd <= 0)
        return -1;
    int64_t rfd = 0;
    CMediaOpener* opener = FindOpener(*this, vfd, &rfd);
    if (opener != nullptr) {
        // ms is reinterpreted as unsigned, so -1 arrives as 4294967295.
        opener->SetVodStartTime(static_cast<uint32_t>(ms));
        opener->Release();
    }
    if (opener == nullptr) {
        LogPrint(g_errorLog, "Can't set start time fd:%lld to %d, opener not found", (long long)vfd, (int)ms);
        return -1;
    }
    LogPrint(g_accessLog, "Start time fd:%lld rfd:%lld is set to %d", (long long)vfd, (long long)rfd, (int)ms);
    return 0;
}

int CServer::SelectVodStreams(int64_t vfd, int32_t video, int32_t audio)
{
    if (vfd <= 0)
        return -1;
    int64_t rfd = 0;
    CMediaOpener* opener = FindOpener(*this, vfd, &rfd);
    if (opener != nullptr) {
        opener->SetVodTracks(video, audio);
        opener->Release();
    }
    if (opener == nullptr) {
        LogPrint(g_errorLog, "Can't set tracks fd:%lld, opener not found", (long long)vfd);
        return -1;
    }
    LogPrint(g_accessLog, "Tracks set fd:%lld rfd:%lld Video: %d, Audio: %d", (long long)vfd, (long long)rfd,
             (int)video, (int)audio);
    return 0;
}

int CServer::SetVodTranscoding(int64_t vfd, const SVodTranscodingParams* params, int32_t value)
{
    if (vfd <= 0)
        return -1;
    int64_t rfd = 0;
    CMediaOpener* opener = FindOpener(*this, vfd, &rfd);
    if (opener == nullptr)
        return -1;
    // A null params passes null words. The answer is 0 only when the opener accepts, and nothing
    // is logged either way.
    const int result = opener->SetVodTranscoding(params != nullptr ? params->words : nullptr, value) ? 0 : -1;
    opener->Release();
    return result;
}

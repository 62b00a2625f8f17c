/*
 * Drives one connection from creation until it is handed over or closed: an accepted socket, a
 * virtual file of the HTTP front end, an outgoing connection, or a device. Events arrive through
 * OnEvent, where m_phase decides which handler a read, write or resolve event reaches, so events
 * after a phase change do nothing. The close reason and the authorization are shared with other
 * threads under m_lock. Close and End set m_destroyed and schedule a close event whose handling
 * drops the running reference once; the destructor releases what the opener still holds.
 */
#include "Engine/MediaOpener/CMediaOpener.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/API/HostCallbacks.h"
#include "Engine/Http/CHlsFile.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTSP/CRTSP.h"

using namespace opener;

// A null server leaves the thread pool and the dispatcher null. The opener starts in
// OPENER_PHASE_NEW owning its file, with every descriptor at -1.
CMediaOpener::CMediaOpener(IOpenerServer* server)
    : CRunnable(server != nullptr ? server->GetThreadPool() : nullptr, OPEN_GROUP, true),
      m_lock(nullptr),
      m_server(server),
      m_callbacks(server != nullptr ? server->GetDispatcher() : nullptr),
      m_kind(0),
      m_phase(OPENER_PHASE_NEW),
      m_polling(false),
      m_unregistering(false),
      m_vfd(-1),
      m_rfd(-1),
      m_connection(nullptr),
      m_listing(nullptr),
      m_openStatus(1),
      m_ownsFile(true),
      m_file(nullptr),
      m_hlsFile(nullptr),
      m_creationTime(GetMonotonicTimeMs()),
      m_reportedDirection(0),
      m_waiting(false),
      m_consentRequested(false),
      m_transcoderConnection(false),
      m_containerConfigured(false),
      m_container(nullptr),
      m_containerId(0),
      m_closing(false),
      m_url(nullptr),
      m_urlQueried(false),
      m_urlRefused(false),
      m_application(nullptr),
      m_streamName(nullptr),
      m_peerHost(nullptr),
      m_port(0),
      m_authorization(nullptr),
      m_requestText(nullptr),
      m_requestValue(0),
      m_restricted(false),
      m_secure(false),
      m_direction(0),
      m_clientSide(false),
      m_tlsState(SSL_ACCEPT_DONE),
      m_input(nullptr),
      m_output(nullptr),
      m_stream(nullptr),
      m_udpPortPair(0),
      m_inactivityBytes(0),
      m_headDeadline(0),
      m_lastReadSize(0),
      m_closeReasonSet(false),
      m_closeReason{0, nullptr, 0, 0, nullptr},
      m_destroyed(false),
      m_released(false),
      m_inactivityGeneration(0),
      m_inactivityLimitMs(0),
      m_retryGeneration(0),
      m_retries(0),
      m_reportClose(false),
      m_commandValueSet(false),
      m_commandValue(0),
      m_connectState(CONNECT_STATE_NONE),
      m_targetUrl(nullptr),
      m_baseUrl(nullptr),
      m_targetHost(nullptr),
      m_protocol(0),
      m_targetPort(0),
      m_numericHost(false),
      m_tries(0),
      m_resolverClient(0),
      m_resolverRegistered(false),
      m_resolveRequest(0),
      m_resolvePending(false),
      m_socket(-1),
      m_tryStart(0),
      m_connectGeneration(0),
      m_remoteApplication(nullptr),
      m_remoteStream(nullptr),
      m_filePush(false),
      m_plainFileMode(1),
      m_recordId(0),
      m_rtpTransport{0, 0, 0, 0},
      m_rtpAudioPort(0),
      m_rtpSinkOpener(nullptr),
      m_sessionEnded(false),
      m_handedSink(nullptr),
      m_vodFileName(nullptr),
      m_vodVideoTrack(-1),
      m_vodAudioTrack(-1),
      m_vodTranscoding{0, 0, 0, 0},
      m_vodTranscodingValue(-2),
      m_queuedFirst(nullptr),
      m_queuedLast(nullptr),
      m_queuedCount(0),
      m_queueHandedOver(false)
{
    // The mutex lives in the object's own storage and is deleted last in the destructor, after
    // every step there that may still lock it, such as GetCloseReason.
    m_lock = PalMutexCreate(&m_lockStorage, "CMediaOpener::lock");
    m_fdData.m_owner = nullptr;
    // The poll record reaches the opener only through these thunks, so the poll layer can hold a
    // reference to it and report the descriptor's leaving.
    SServerFilePollFdData::Init(&m_fdData, this, &AddRefThunk, &ReleaseThunk, &LeftPollThunk);
    memset(&m_names, 0, sizeof(m_names));
    // Each timer is bound to this opener; for the inactivity timer ArmInactivity fills the kind
    // and generation words that OnTimer checks.
    m_inactivityTimer.Init(1, this, 2);
    m_retryTimer.Init(1, this, 0);
    m_connectTimer.Init(1, this, 0);
}

CMediaOpener::~CMediaOpener()
{
    // Before the file goes: a file still in its TLS handshake lets go of
    // the outgoing socket, which is closed here once.
    DropOutgoingSocket();
    // The container is shared by reference count: only the last DecRef deletes it.
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    m_container = nullptr;
    // The HLS file's owner pointer is cleared so it no longer leads to this opener.
    if (m_hlsFile != nullptr && m_ownsFile)
        m_hlsFile->SetOwner(nullptr);
    if (m_file != nullptr) {
        // A close is reported only for an owned stream socket with a positive descriptor and a
        // dispatcher, carrying the recorded close reason and the file's read and write statistics.
        if (m_ownsFile && m_file->GetRfd() > 0 && m_file->IsStreamSocket() && m_callbacks != nullptr) {
            SCloseReason reason = GetCloseReason();
            SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode,
                                        reason.additionalErrorCode, reason.description};
            SFileStatistics statistics;
            m_file->GetStatistics(&statistics);
            SConnectionCloseRecord record = {statistics.bytesRead, statistics.bytesWritten, statistics.readErrors,
                                             statistics.writeErrors, statistics.firstReadErrno,
                                             statistics.firstWriteErrno};
            PostCallback(m_callbacks, CALLBACK_CONNECTION_CLOSE, m_file->GetRfd(), &info, &record);
        }
        // Only an owned file is closed; the opener's reference is released either way.
        if (m_ownsFile)
            m_file->Close();
        m_file->Release();
        m_file = nullptr;
    }
    ReleaseStreamObjects();
    if (m_rtpSinkOpener != nullptr)
        m_rtpSinkOpener->Release();
    if (m_handedSink != nullptr)
        m_handedSink->Release();
    // Each queued node owns its name array, which is freed before the node.
    while (m_queuedFirst != nullptr) {
        SQueuedName* queued = m_queuedFirst;
        m_queuedFirst = queued->next;
        TrackedDeleteArray(queued->name, TAVO_HERE);
        TrackedDestroy(queued, TAVO_HERE);
    }
    // Each owned string is freed on its own; null entries are skipped.
    for (char* text : {m_url, m_targetUrl, m_baseUrl, m_targetHost, m_remoteApplication, m_remoteStream, m_vodFileName})
        if (text != nullptr)
            TrackedDeleteArray(text, TAVO_HERE);
    ForgetDownload();
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    SharedBufferRelease(m_peerHost);
    SharedBufferRelease(m_authorization);
    SharedBufferRelease(m_requestText);
    m_readBuffer.Release();
    m_pendingOutput.Release();
    m_leftover.Release();
    m_savedResult.m_buffer.Release();
    if (m_connection != nullptr)
        m_connection->Release();
    if (m_listing != nullptr)
        m_listing->Release();
    SServerFilePollFdData::ReleaseFdContext(&m_fdData);
    PalMutexDelete(m_lock);
}

// All work happens in OnEvent; Run itself answers an empty result.
CResult CMediaOpener::Run(int)
{
    return CResult();
}

// Frees the opener through the tracked allocator.
void CMediaOpener::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

void CMediaOpener::BeforeConfigure(SMediaContainerSettings&) {}

// Writes the bytes of a final container result to an owned file; a result that carries a media
// chunk is not written. Whatever Write leaves unwritten is released, not retried, and the result
// buffer is released in every case.
void CMediaOpener::WriteFinalOutput(CResult& result)
{
    if (m_ownsFile && m_file != nullptr && MediaChunkResultPeek(result) == nullptr && result.m_buffer.m_size != 0) {
        CBuffer left = m_file->Write(result.m_buffer);
        result.m_buffer = CBuffer();
        left.Release();
    }
    result.m_buffer.Release();
}

// Plain function pointers for the poll record, which passes the opener as an untyped pointer.
int32_t CMediaOpener::AddRefThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->AddRef();
}

int32_t CMediaOpener::ReleaseThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->Release();
}

// Turns the descriptor's leaving into an OPENER_EVENT_LEFT_POLL event, so it is handled in OnEvent
// rather than inside the poll's callback.
void CMediaOpener::LeftPollThunk(void* runnable, SServerFilePollFdData*)
{
    static_cast<CRunnable*>(runnable)->Schedule(OPENER_EVENT_LEFT_POLL, nullptr);
}

// The descriptor has left the epoll set: the opener hears of it and drops
// the reference that kept it alive meanwhile.
void CMediaOpener::PollCompletion(void* userData, SFilePollEntry*)
{
    // Release comes last: the record lives inside the opener, and the reference taken in
    // UnregisterPoll keeps it alive until the event has been posted.
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    CMediaOpener* opener = static_cast<CMediaOpener*>(record->m_runnable);
    record->m_entry.completion = nullptr;
    opener->m_polling = false;
    record->m_event(record->m_callbackContext, record);
    opener->Release();
}

// The caller gets its own reference and must release it; null when there is no file.
CFile* CMediaOpener::GetFile()
{
    if (m_file != nullptr)
        m_file->AddRef();
    return m_file;
}

// The copy is made before the lock and the old text released after it, so the lock covers only the
// swap; null clears the authorization.
void CMediaOpener::SetAuthorization(const char* text)
{
    char* copy = text != nullptr ? SharedStringDup(text, TAVO_HERE) : nullptr;
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    char* old = m_authorization;
    m_authorization = copy;
    PalMutexUnlock(m_lock);
    SharedBufferRelease(old);
}

// ---------------------------------------------------------------- close reason

void CMediaOpener::SetCloseReasonRecord(const SCloseReason& record)
{
    // The first recorded reason wins: after SetCloseReason(OPENER_REASON_INACTIVITY), a later
    // OPENER_REASON_SERVER_STOP from Close is ignored.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    if (!m_closeReasonSet) {
        m_closeReason = record;
        m_closeReasonSet = true;
    }
    PalMutexUnlock(m_lock);
}

void CMediaOpener::SetCloseReason(int32_t reason)
{
    SetCloseReasonRecord(SCloseReason{reason, nullptr, 0, 0, nullptr});
}

void CMediaOpener::SetCloseReasonWithCode(int32_t reason, int32_t errorCode)
{
    SetCloseReasonRecord(SCloseReason{reason, nullptr, errorCode, 0, nullptr});
}

// The source line goes in the error code slot and the file in the description.
void CMediaOpener::SetInternalErrorCloseReason(const char* sourceFile, int32_t line)
{
    SetCloseReasonRecord(SCloseReason{OPENER_REASON_INTERNAL, nullptr, line, 0, sourceFile});
}

SCloseReason CMediaOpener::GetCloseReason()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    SCloseReason record = m_closeReason;
    PalMutexUnlock(m_lock);
    return record;
}

// The record is copied under the lock and logged outside it; nothing is logged when no reason was
// ever set.
void CMediaOpener::LogCloseReason()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    bool set = m_closeReasonSet;
    SCloseReason r = m_closeReason;
    PalMutexUnlock(m_lock);
    if (!set)
        return;
    LogPrint(g_accessLog,
             "Close reason (opener): fd:%lld rfd:%lld  reason:%d  methodName:\"%s\"  errorCode:%d  "
             "additionalErrorCode:%d  description:\"%s\"",
             (long long)m_vfd, (long long)m_rfd, r.reason, Text(r.methodName), r.errorCode, r.additionalErrorCode,
             Text(r.description));
}

// ---------------------------------------------------------------- opening

bool CMediaOpener::OpenIncoming(SServerStreamInfo* connection, int64_t vfd, int64_t rfd, const char* peerHost,
                                int32_t port, const char* requestText, int64_t requestValue)
{
    // m_kind is set before the checks; a zero descriptor or a null connection fails with nothing
    // taken, reported or closed.
    m_kind = 1;
    if (vfd == 0 || rfd == 0 || connection == nullptr)
        return false;
    CSettings* settings = m_server->GetConfig();
    // The connection reference taken here is released in the destructor.
    connection->AddRef();
    m_connection = connection;
    m_restricted = true;
    // Connections on the transcode port are not logged as disconnected.
    m_transcoderConnection = settings != nullptr && port == settings->transcodePort;
    m_secure = m_server->IsSslPort(port);
    m_vfd = vfd;
    m_rfd = rfd;
    m_port = port;
    m_requestValue = requestValue;
    bool ok = true;
    if (peerHost != nullptr) {
        m_peerHost = SharedStringDup(peerHost, TAVO_HERE);
        if (m_peerHost == nullptr) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        }
    }
    if (ok && (port == kHttpPortPlain || port == kHttpPortTls)) {
        // A sink of the HTTP front end: its requests arrive through the
        // virtual file (requestText is the stream key it was routed by).
        (void)requestText;
        CHlsFile* file = FileIoCreate<CHlsFile>();
        if (file == nullptr || !file->Init(rfd, vfd)) {
            if (file != nullptr)
                file->Release();
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else {
            file->SetOwner(this);
            m_file = file;
            m_hlsFile = file;
        }
    } else if (ok) {
        // A secure port gets a TLS file and starts in SSL_ACCEPT_WANT_READ, so Start schedules the
        // TLS accept; other ports get a plain file.
        CFile* file = m_secure ? static_cast<CFile*>(FileIoCreate<CSslFile>(0)) : FileIoCreate<CFile>(1);
        if (file == nullptr || file->Attach(rfd, vfd, peerHost, port).Code() != EResult::kOk) {
            if (file != nullptr)
                file->Release();
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNotAttached);
            ok = false;
        } else {
            m_file = file;
            if (m_secure)
                m_tlsState = SSL_ACCEPT_WANT_READ;
        }
    }
    if (ok) {
        m_listing = m_server->AllocServerStreamInfo();
        if (m_listing == nullptr || !m_listing->CreateMutex()) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        }
    }
    if (ok)
        return true;
    // A failed open logs its close reason, except for transcoder connections; a file already made
    // stays in m_file, so the destructor deals with it.
    if (!m_transcoderConnection) {
        LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld", (long long)m_vfd, (long long)m_rfd);
        LogCloseReason();
    }
    if (m_file == nullptr) {
        // Without a file the socket is still ours to report and close.
        SCloseReason reason = GetCloseReason();
        SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode, reason.additionalErrorCode,
                                    reason.description};
        SConnectionCloseRecord statistics;
        // Without a file there are no statistics: the record is zeroed and the callback goes out
        // on m_vfd.
        memset(&statistics, 0, sizeof(statistics));
        if (m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_CONNECTION_CLOSE, m_vfd, &info, &statistics);
        // The front end's virtual connections have no socket of their own.
        if (port != kHttpPortPlain && port != kHttpPortTls)
            CloseSocket(rfd);
    }
    return false;
}

// Registers the file's descriptor with the poll service; a refusal is recorded as a poll close
// reason with the failing call's name and codes. m_polling is set only on success, so
// UnregisterPoll does nothing for an opener never registered.
bool CMediaOpener::RegisterPoll()
{
    CFilePoll* poll = CFilePoll::Get();
    if (poll == nullptr || m_file == nullptr)
        return false;
    SConnectionError error;
    memset(&error, 0, sizeof(error));
    m_fdData.m_descriptor = m_file->GetFd();
    m_fdData.m_entry.completion = nullptr;
    if (poll->Register(m_file->GetFd(), &m_fdData.m_entry, &error) != 0) {
        SetCloseReasonRecord(SCloseReason{OPENER_REASON_POLL, error.callName, error.code, error.code2, nullptr});
        return false;
    }
    m_polling = true;
    return true;
}

// Runs at most once at a time: m_unregistering stays set until OPENER_EVENT_LEFT_POLL is handled.
// The extra reference is dropped in PollCompletion, and the completion is set before Unregister so
// the leaving is reported through it.
void CMediaOpener::UnregisterPoll()
{
    CFilePoll* poll = CFilePoll::Get();
    if (!m_polling || m_unregistering || poll == nullptr)
        return;
    m_unregistering = true;
    AddRef();
    m_fdData.m_entry.completion = &PollCompletion;
    poll->Unregister(m_fdData.m_descriptor, &m_fdData.m_entry, 0);
}

void CMediaOpener::Start()
{
    // Kinds outside INCOMING..DEVICE close at once.
    if (m_kind < OPENER_KIND_INCOMING || m_kind > OPENER_KIND_DEVICE) {
        Close();
        return;
    }
    const bool outgoing = m_kind >= OPENER_KIND_PUSH && m_kind <= OPENER_KIND_FILE_PUSH;
    // Only incoming kinds on ports other than the front end's register with the poll service here;
    // outgoing kinds and the front end's virtual files do not.
    if (!outgoing && m_port != kHttpPortPlain && m_port != kHttpPortTls && !RegisterPoll()) {
        Close();
        return;
    }
    // A device hands its descriptor to the container as the source option; a refusal closes the
    // opener.
    if (m_kind == OPENER_KIND_DEVICE) {
        CResult set = m_container->SetSourceOption(static_cast<uint32_t>(m_file->GetFd()));
        set.m_buffer.Release();
        if (set.Code() != EResult::kOk) {
            Close();
            return;
        }
    }
    if (m_connection != nullptr) {
        m_connection->Lock();
        // The connection record stops being pending under its own lock.
        m_connection->pending = false;
        m_connection->Unlock();
    }
    if (outgoing) {
        m_phase = OPENER_PHASE_CONNECTING;
        StartConnect();
        return;
    }
    // A device starts by dispatching a pending result instead of waiting for a read event.
    if (m_kind == OPENER_KIND_DEVICE) {
        m_phase = OPENER_PHASE_OPENING;
        ArmInactivity();
        CResult next;
        next.InitCode(EResult::kPending);
        DispatchResult(next);
        return;
    }
    m_phase = OPENER_PHASE_OPENING;
    ArmInactivity();
    // A secure port other than the front end's TLS port starts with the TLS accept; the others
    // start reading at once.
    Schedule(m_secure && m_port != kHttpPortTls ? static_cast<int>(OPENER_EVENT_TLS_ACCEPT)
                                                : static_cast<int>(RUNNABLE_EVENT_RUN_AGAIN),
             nullptr);
}

// The opener's own limit wins; otherwise the server setting, where a value below 1 or missing
// settings mean kDefaultInactivityMs.
int32_t CMediaOpener::InactivityTimeoutMs()
{
    if (m_inactivityLimitMs > 0)
        return m_inactivityLimitMs;
    CSettings* settings = m_server->GetConfig();
    int32_t timeout = settings != nullptr ? settings->inactiveTimeoutMs : kDefaultInactivityMs;
    return timeout < 1 ? kDefaultInactivityMs : timeout;
}

// Each arm cancels the last timer, clears the byte count and bumps the generation, so OnTimer
// drops events of earlier arms. With now at 10000 and a 30000 timeout the timer is due at 40000;
// an owed head due at 25000 moves it to 25000.
void CMediaOpener::ArmInactivity()
{
    m_server->CancelTimer(m_inactivityTimer);
    m_inactivityBytes = 0;
    m_inactivityGeneration++;
    uint64_t at = GetMonotonicTimeMs() + static_cast<uint64_t>(InactivityTimeoutMs());
    // A head that is owed is checked at its deadline, not later.
    if (m_headDeadline != 0 && m_headDeadline < at)
        at = m_headDeadline;
    SEventData data = {};
    data.m_words[0] = kTimerInactivity;
    data.m_words[1] = m_inactivityGeneration;
    m_server->AddTimer(at, m_inactivityTimer, &data);
}

// Called after each read of an accepted connection and the container's
// answer to it. An RTSP connection owes a deadline while the bytes it keeps
// begin with an unfinished header block (a new one from each request that
// was handled); other protocols from their first byte until the container
// knows the URL or the direction (the RTMP handshake and connect).
void CMediaOpener::UpdateHeadDeadline(bool bytesRead, int32_t resultCode)
{
    // Only accepted connections outside the front end keep a head deadline.
    if (m_kind != OPENER_KIND_INCOMING || m_port == kHttpPortPlain || m_port == kHttpPortTls)
        return;
    const uint64_t now = GetMonotonicTimeMs();
    const uint64_t deadline = now + static_cast<uint64_t>(InactivityTimeoutMs());
    bool owed = false;
    bool restart = false;
    const CRTSP* rtsp = m_containerId == CONTAINER_RTSP_SERVER ? dynamic_cast<const CRTSP*>(m_container) : nullptr;
    if (rtsp != nullptr) {
        owed = rtsp->HasPartialRequestHead();
        // A handled request: what is kept now began with this read.
        restart = resultCode != 2 && resultCode != 1;
    } else {
        owed = !m_urlQueried && m_reportedDirection == 0 && (bytesRead || m_headDeadline != 0);
    }
    if (!owed) {
        if (m_headDeadline != 0) {
            // The inactivity timer may stand at the old deadline.
            m_headDeadline = 0;
            if (!m_closing)
                ArmInactivity();
        }
        return;
    }
    // The deadline is fixed when the debt starts and moved only on restart, so later reads do not
    // extend it: a first byte at 5000 with a 30000 timeout gives 35000, and a read at 20000 keeps
    // 35000. It takes effect when the inactivity timer is next armed.
    if (m_headDeadline == 0 || restart)
        m_headDeadline = deadline;
}

void CMediaOpener::OnTimer(const SEventData* data)
{
    if (data == nullptr) {
        LogPrint(g_errorLog, "Media Opener, unknown event arrived %d, ignoring it", OPENER_EVENT_TIMER);
        return;
    }
    // Word 0 names the timer and word 1 the generation it was armed with; an event from an older
    // generation is ignored.
    if (data->m_words[0] == kTimerInactivity) {
        if (m_closing || data->m_words[1] != m_inactivityGeneration)
            return;
        const bool headLate = m_headDeadline != 0 && GetMonotonicTimeMs() >= m_headDeadline;
        // Bytes seen since the last arm keep the connection alive, unless an owed head is past its
        // deadline.
        if (m_inactivityBytes != 0 && !headLate) {
            ArmInactivity();
            return;
        }
        LogPrint(g_accessLog, "Opener fd:%lld rfd:%lld disconnected due to inactivity timeout", (long long)m_vfd,
                 (long long)m_rfd);
        SetCloseReason(OPENER_REASON_INACTIVITY);
        Close();
    } else if (data->m_words[0] == kTimerConnect) {
        if (data->m_words[1] == m_connectGeneration)
            OnConnectTimer();
    } else if (data->m_words[0] == kTimerRetry) {
        // The retry and download timers share m_retryGeneration; each also checks its own phase or
        // wait flag.
        if (data->m_words[1] == m_retryGeneration && m_phase == OPENER_PHASE_REGISTER_RETRY)
            RegisterStream();
    } else if (data->m_words[0] == kTimerDownload) {
        if (data->m_words[1] == m_retryGeneration && m_downloadWait && !m_closing)
            DispatchResult(RetryDownloadWait());
    }
}

// ---------------------------------------------------------------- close

void CMediaOpener::ReleaseStreamObjects()
{
    // Each field here is cleared as it is released, so a second call finds nothing left of it.
    if (m_udpPortPair > 0 && m_server != nullptr) {
        m_server->ReleaseUdpPortPair(m_udpPortPair);
        m_udpPortPair = 0;
    }
    ReleaseTranscoding();
    // Both streams are taken out of the fields before either is scheduled.
    CStreamIO* ios[2] = {m_input, m_output};
    m_input = m_output = nullptr;
    for (CStreamIO* io : ios) {
        if (io == nullptr)
            continue;
        // Not started: it leaves its stream record and ends with its close
        // sequence, which drops its running reference. It owns the
        // connection now and reports its close with the opener's reason.
        io->SetCloseReasonRecord(GetCloseReason());
        // A file's playback never attached to a stream has no worker group
        // yet: its end would not run and it would stay behind.
        if (io->GetGroup() == NO_GROUP)
            io->SetGroup(OUTPUT_GROUP);
        io->Schedule(RUNNABLE_EVENT_END, nullptr);
        // Drops the opener's reference once the end is scheduled.
        io->Release();
    }
    if (m_stream != nullptr) {
        m_stream->Release();
        m_stream = nullptr;
    }
}

void CMediaOpener::Close()
{
    // Runs once: m_destroyed is set at its end, and later calls return at once.
    if (m_destroyed)
        return;
    // A handed-over connection is only kicked through the server and marked closing; none of the
    // release steps below run.
    if (m_phase == OPENER_PHASE_HANDED_OVER) {
        m_server->KickFd(m_vfd, 1);
        m_closing = true;
        return;
    }
    m_closing = true;
    // An opener that closes for no reason of its own while the server stops
    // (its poll registration refused, say) is closed by the stop.
    if (m_server->IsStopRequested())
        SetCloseReason(OPENER_REASON_SERVER_STOP);
    // Timers are cancelled and the connect generation bumped, so a connect timer event already
    // queued finds a stale generation.
    m_server->CancelTimer(m_inactivityTimer);
    m_server->CancelTimer(m_retryTimer);
    m_server->CancelTimer(m_connectTimer);
    m_connectGeneration++;
    if (m_connectState != CONNECT_STATE_NONE)
        m_connectState = CONNECT_STATE_FINISHED;
    StopRtpSink();
    ReleaseStreamObjects();
    // If unregistering starts here, the reference it takes keeps the opener alive past the close
    // event until PollCompletion.
    UnregisterPoll();
    if (m_resolverRegistered && m_server->GetResolver() != nullptr) {
        m_server->GetResolver()->UnregisterClient(m_resolverClient);
        m_resolverRegistered = false;
        m_resolvePending = false;
    }
    m_server->UnregisterStreamIO(m_listing);
    m_server->UnregisterStreamIO(m_connection);
    // A configured container gets a last notification, and its final output is written to an owned
    // file before the close is logged.
    if (m_ownsFile && m_containerConfigured && m_container != nullptr) {
        CResult last = m_container->Notify(m_openStatus);
        WriteFinalOutput(last);
    }
    if (!m_transcoderConnection) {
        LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld", (long long)m_vfd, (long long)m_rfd);
        LogCloseReason();
    }
    PostStreamClose();
    m_destroyed = true;
    // The scheduled close event releases the running reference in OnEvent.
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

void CMediaOpener::PostStreamClose()
{
    // Reported once: the flag is cleared before the callback is posted.
    if (!m_reportClose || m_callbacks == nullptr)
        return;
    m_reportClose = false;
    SCloseReason reason = GetCloseReason();
    SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode, reason.additionalErrorCode,
                                reason.description};
    PostCallback(m_callbacks, CALLBACK_STREAM_CLOSE, m_vfd, &info);
}

// Unlike Close, End does not release stream objects, unregister from poll or stream records,
// notify the container or log; it stops the opener's own timers and resolver and leaves the rest
// to the destructor.
void CMediaOpener::End()
{
    // A connection handed over to its interleaved sink no longer hears of
    // an RTP sink over UDP that it started.
    StopRtpSink();
    m_server->CancelTimer(m_inactivityTimer);
    m_server->CancelTimer(m_retryTimer);
    m_server->CancelTimer(m_connectTimer);
    if (m_resolverRegistered && m_server->GetResolver() != nullptr) {
        m_server->GetResolver()->UnregisterClient(m_resolverClient);
        m_resolverRegistered = false;
    }
    m_closing = true;
    m_destroyed = true;
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

// ---------------------------------------------------------------- events

CResult CMediaOpener::OnEvent(int eventKind, const SEventData* data)
{
    // After the close only RUNNABLE_EVENT_CLOSE matters, and m_released makes its Release happen
    // once even if the event arrives twice.
    CResult done;
    if (m_destroyed) {
        // The last step of the close: the running reference goes, once.
        if (eventKind == RUNNABLE_EVENT_CLOSE && !m_released) {
            m_released = true;
            Release();
        }
        return done;
    }
    // While closing, only close, end, timer and left-poll events pass; OnTimer itself ignores
    // inactivity events while closing.
    if (m_closing && eventKind != RUNNABLE_EVENT_CLOSE && eventKind != RUNNABLE_EVENT_END &&
        eventKind != OPENER_EVENT_TIMER && eventKind != OPENER_EVENT_LEFT_POLL)
        return done;
    switch (eventKind) {
    case OPENER_EVENT_START:
        if (m_phase == OPENER_PHASE_NEW)
            Start();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
    case OPENER_EVENT_TLS_ACCEPT:
        if (m_phase == OPENER_PHASE_OPENING)
            DispatchResult(ReadStep());
        else if (m_phase == OPENER_PHASE_CONNECTING)
            OnConnectEvent(eventKind, data);
        break;
    case RUNNABLE_EVENT_WRITABLE:
        if (m_phase == OPENER_PHASE_OPENING)
            WritePending();
        else if (m_phase == OPENER_PHASE_CONNECTING)
            OnConnectEvent(eventKind, data);
        break;
    case OPENER_EVENT_RESOLVED:
        if (m_phase == OPENER_PHASE_CONNECTING)
            OnResolved(data);
        break;
    case OPENER_EVENT_CONNECTED:
        if (m_phase == OPENER_PHASE_CONNECTED)
            OnConnected();
        break;
    case OPENER_EVENT_AUTHORIZED: {
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        bool authorized = m_authorization != nullptr;
        PalMutexUnlock(m_lock);
        // Completion needs both the authorization and the open-completed event, in either order:
        // each of the two cases completes only when the other has already happened.
        if (m_waiting && authorized && m_consentRequested)
            DispatchResult(Complete());
        break;
    }
    case OPENER_EVENT_OPEN_COMPLETED: {
        if (!m_waiting)
            break;
        LogPrint(g_accessLog, "Complete open fd:%lld rfd:%lld", (long long)m_vfd, (long long)m_rfd);
        m_consentRequested = true;
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        bool authorized = m_authorization != nullptr;
        PalMutexUnlock(m_lock);
        if (authorized)
            DispatchResult(Complete());
        break;
    }
    case OPENER_EVENT_RENAME:
        TakePendingNames();
        break;
    case OPENER_EVENT_SOCKET_ERROR:
        if (m_phase == OPENER_PHASE_CONNECTING) {
            OnConnectEvent(eventKind, data);
            break;
        }
        // Word 3 of the event data carries the socket error code; without data it is 0.
        SetCloseReasonWithCode(OPENER_REASON_SOCKET_ERROR, data != nullptr ? static_cast<int32_t>(data->m_words[3]) : 0);
        Close();
        break;
    case OPENER_EVENT_TIMER:
        OnTimer(data);
        break;
    case OPENER_EVENT_LEFT_POLL:
        // The descriptor has left the poll: an opened connection is handed over, and a failed
        // connect try in CONNECT_STATE_LEAVING_POLL is finished.
        if (m_phase == OPENER_PHASE_OPEN_COMPLETE) {
            m_unregistering = false;
            HandOver();
        } else if (m_phase == OPENER_PHASE_CONNECTING && m_connectState == CONNECT_STATE_LEAVING_POLL) {
            m_unregistering = false;
            FinishFailedTry();
        }
        break;
    case RUNNABLE_EVENT_CLOSE:
        Close();
        break;
    case RUNNABLE_EVENT_END:
        End();
        break;
    default:
        LogPrint(g_errorLog, "Media Opener, unknown event arrived %d, ignoring it", eventKind);
        break;
    }
    return done;
}

#include "Engine/MediaOpener/CMediaOpener.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/StreamIO/CSinkHttp.h"
#include "Engine/StreamIO/CSinkRt.h"
#include "Engine/StreamIO/CSinkUdp.h"
#include "Engine/StreamIO/CSourceRt.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

const uint32_t kReadSize = 65536;
// Bytes kept for detection or for the container's dialogue before the
// connection is given up.
const uint32_t kDetectLimit = 65536;
const uint32_t kDialogueLimit = 1024 * 1024;
const uint32_t kUrlSize = 1024;
const int32_t kDefaultInactivityMs = 30000;
const int32_t kRegisterRetries = 1000;
const uint64_t kRegisterRetryMs = 10;
const int32_t kHttpPortPlain = -10000;
const int32_t kHttpPortTls = -10001;

// Result codes of the dispatch beyond the container's own.
const int32_t kResultClose = 6;
// Codes of internal failures (errorCode of reason 22).
enum : int32_t { kNoNames = 1, kNoSink = 2, kNotAttached = 3, kRegisterFailed = 4, kTooManyRetries = 5 };

// Timer kinds in word 0 of the timer event.
const uintptr_t kTimerInactivity = 2;
const uintptr_t kTimerRetry = 3;

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

bool IsClientSideContainer(uint32_t id)
{
    return id == CONTAINER_RTMP_CLIENT || id == CONTAINER_RTP_SINK || id == CONTAINER_RTSP_CLIENT;
}

// True when text (length bytes) is a prefix of word or word a prefix of it.
bool PrefixOf(const uint8_t* data, uint32_t length, const char* word)
{
    size_t n = strlen(word);
    return memcmp(data, word, length < n ? length : n) == 0;
}

bool LineEnded(const uint8_t* data, uint32_t length)
{
    return memchr(data, '\n', length) != nullptr;
}

}  // namespace

bool OpenerBytesMayBecomeSignature(const uint8_t* data, uint32_t length, bool httpPort)
{
    if (length == 0)
        return true;
    if (data == nullptr)
        return false;
    // RTSP methods are told apart from their first eight bytes.
    static const char* const kRtsp[] = {"ANNOUNCE", "DESCRIBE", "OPTIONS ", "TEARDOWN"};
    if (length < 8) {
        for (const char* method : kRtsp)
            if (PrefixOf(data, length, method))
                return true;
    }
    // HTTP (and MJPEG on the streaming ports) need their whole request line.
    static const char* const kHttp[] = {"GET ", "OPTIONS "};
    for (const char* method : kHttp) {
        if (!httpPort && method[0] != 'G')
            continue;
        if (PrefixOf(data, length, method) && !LineEnded(data, length))
            return true;
    }
    return false;
}

CMediaOpener::CMediaOpener(CServer* server)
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
      m_closeReasonSet(false),
      m_closeReason{0, nullptr, 0, 0, nullptr},
      m_destroyed(false),
      m_released(false),
      m_inactivityGeneration(0),
      m_retryGeneration(0),
      m_retries(0),
      m_reportClose(false),
      m_commandValueSet(false),
      m_commandValue(0)
{
    m_lock = PalMutexCreate(&m_lockStorage, "CMediaOpener::lock");
    m_fdData.m_owner = nullptr;
    SServerFilePollFdData::Init(&m_fdData, this, &AddRefThunk, &ReleaseThunk, &LeftPollThunk);
    memset(&m_names, 0, sizeof(m_names));
    m_inactivityTimer.Init(1, this, 2);
    m_retryTimer.Init(1, this, 0);
}

CMediaOpener::~CMediaOpener()
{
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    m_container = nullptr;
    if (m_file != nullptr) {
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
        if (m_ownsFile)
            m_file->Close();
        m_file->Release();
        m_file = nullptr;
    }
    ReleaseStreamObjects();
    if (m_url != nullptr)
        TrackedDeleteArray(m_url, TAVO_HERE);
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

CResult CMediaOpener::Run(int)
{
    return CResult();
}

void CMediaOpener::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

void CMediaOpener::BeforeConfigure(SMediaContainerSettings&) {}

void CMediaOpener::WriteFinalOutput(CResult& result)
{
    if (m_ownsFile && m_file != nullptr && MediaChunkResultPeek(result) == nullptr && result.m_buffer.m_size != 0) {
        CBuffer left = m_file->Write(result.m_buffer);
        result.m_buffer = CBuffer();
        left.Release();
    }
    result.m_buffer.Release();
}

int32_t CMediaOpener::AddRefThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->AddRef();
}

int32_t CMediaOpener::ReleaseThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->Release();
}

void CMediaOpener::LeftPollThunk(void* runnable, SServerFilePollFdData*)
{
    static_cast<CRunnable*>(runnable)->Schedule(OPENER_EVENT_LEFT_POLL, nullptr);
}

// The descriptor has left the epoll set: the opener hears of it and drops
// the reference that kept it alive meanwhile.
void CMediaOpener::PollCompletion(void* userData, SFilePollEntry*)
{
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    CMediaOpener* opener = static_cast<CMediaOpener*>(record->m_runnable);
    record->m_entry.completion = nullptr;
    opener->m_polling = false;
    record->m_event(record->m_callbackContext, record);
    opener->Release();
}

CFile* CMediaOpener::GetFile()
{
    if (m_file != nullptr)
        m_file->AddRef();
    return m_file;
}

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
    m_kind = 1;
    if (vfd == 0 || rfd == 0 || connection == nullptr)
        return false;
    CSettings* settings = m_server->GetConfig();
    connection->AddRef();
    m_connection = connection;
    m_restricted = true;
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
        // The virtual files of the HTTP front end come with the front end.
        (void)requestText;
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        ok = false;
    }
    if (ok) {
        CFile* file = m_secure ? static_cast<CFile*>(FileIoCreate<CSslFile>(0)) : FileIoCreate<CFile>(1);
        if (file == nullptr || file->Attach(rfd, vfd, peerHost, port).m_code != 0) {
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
        memset(&statistics, 0, sizeof(statistics));
        if (m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_CONNECTION_CLOSE, m_vfd, &info, &statistics);
        CloseSocket(rfd);
    }
    return false;
}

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
    if (m_kind != 1) {
        Close();
        return;
    }
    if (m_port != kHttpPortPlain && m_port != kHttpPortTls && !RegisterPoll()) {
        Close();
        return;
    }
    if (m_connection != nullptr) {
        m_connection->Lock();
        m_connection->pending = false;
        m_connection->Unlock();
    }
    m_phase = OPENER_PHASE_OPENING;
    ArmInactivity();
    Schedule(m_secure && m_port != kHttpPortTls ? static_cast<int>(OPENER_EVENT_TLS_ACCEPT)
                                                : static_cast<int>(RUNNABLE_EVENT_RUN_AGAIN),
             nullptr);
}

void CMediaOpener::ArmInactivity()
{
    m_server->CancelTimer(m_inactivityTimer);
    m_inactivityBytes = 0;
    m_inactivityGeneration++;
    CSettings* settings = m_server->GetConfig();
    int32_t timeout = settings != nullptr ? settings->inactiveTimeoutMs : kDefaultInactivityMs;
    if (timeout < 1)
        timeout = kDefaultInactivityMs;
    SEventData data = {};
    data.m_words[0] = kTimerInactivity;
    data.m_words[1] = m_inactivityGeneration;
    m_server->AddTimer(GetMonotonicTimeMs() + static_cast<uint64_t>(timeout), m_inactivityTimer, &data);
}

void CMediaOpener::OnTimer(const SEventData* data)
{
    if (data == nullptr) {
        LogPrint(g_errorLog, "Media Opener, unknown event arrived %d, ignoring it", OPENER_EVENT_TIMER);
        return;
    }
    if (data->m_words[0] == kTimerInactivity) {
        if (m_closing || data->m_words[1] != m_inactivityGeneration)
            return;
        if (m_inactivityBytes != 0) {
            ArmInactivity();
            return;
        }
        LogPrint(g_accessLog, "Opener fd:%lld rfd:%lld disconnected due to inactivity timeout", (long long)m_vfd,
                 (long long)m_rfd);
        SetCloseReason(OPENER_REASON_INACTIVITY);
        Close();
    } else if (data->m_words[0] == kTimerRetry) {
        if (data->m_words[1] == m_retryGeneration && m_phase == OPENER_PHASE_REGISTER_RETRY)
            RegisterStream();
    }
}

// Reads what the socket holds and hands it, with what is still kept, to the
// detection and then to the container's dialogue.
CResult CMediaOpener::ReadAndOpen()
{
    CResult result;
    CBuffer got = m_file->Read(kReadSize);
    if (got.m_size != 0) {
        m_inactivityBytes += got.m_size;
        if (m_readBuffer.m_size == 0) {
            m_readBuffer.Release();
            m_readBuffer = got;
        } else {
            uint32_t total = m_readBuffer.m_size + got.m_size;
            uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(total, TAVO_HERE));
            if (joined == nullptr) {
                got.Release();
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                result.InitCode(1);
                return result;
            }
            memcpy(joined, m_readBuffer.m_cursor, m_readBuffer.m_size);
            memcpy(joined + m_readBuffer.m_size, got.m_cursor, got.m_size);
            got.Release();
            m_readBuffer.Release();
            m_readBuffer.InitArray(joined, total);
        }
    } else {
        got.Release();
    }
    if (m_container == nullptr) {
        if (m_readBuffer.m_size == 0) {
            result.InitCode(2);
            return result;
        }
        const bool http = m_port == kHttpPortPlain || m_port == kHttpPortTls;
        uint32_t id = DetectContainerType(m_readBuffer, http);
        if (id == 0) {
            // A short first read is not judged while it may still become a
            // known signature.
            if (m_readBuffer.m_size < kDetectLimit &&
                OpenerBytesMayBecomeSignature(m_readBuffer.m_cursor, m_readBuffer.m_size, http)) {
                result.InitCode(m_file->IsDataAvailable() > 0 ? 3 : 2);
                return result;
            }
            SetCloseReason(OPENER_REASON_UNKNOWN_CONTAINER);
            result.InitCode(1);
            return result;
        }
        if (m_restricted && !m_transcoderConnection && !m_server->CheckProtocolRestrictions(id, m_secure, 0, m_vfd)) {
            SetCloseReason(OPENER_REASON_RESTRICTED);
            result.InitCode(kResultClose);
            return result;
        }
        m_containerId = id;
        if (!CreateContainer(id)) {
            SetCloseReason(OPENER_REASON_UNKNOWN_CONTAINER);
            result.InitCode(1);
            return result;
        }
    }
    result = m_container->open(m_readBuffer);
    m_containerConfigured = true;
    if (m_readBuffer.m_size == 0)
        m_readBuffer.Release();
    else if (m_readBuffer.m_size > kDialogueLimit)
        result.InitCode(1);
    if (result.m_code == 1) {
        SetCloseReason(OPENER_REASON_CONTAINER_FAILED);
        return result;
    }
    if (result.m_code == CONTAINER_RESULT_COMMAND) {
        SContainerEvent* command = ContainerCommandResultTake(result);
        result.m_buffer.Release();
        result = HandleCommand(command);
        ContainerEventFree(command);
        if (result.m_code == kResultClose)
            return result;
    }
    if (!m_urlQueried) {
        if (m_url == nullptr)
            m_url = static_cast<char*>(TrackedNewArrayNothrow(kUrlSize, TAVO_HERE));
        if (m_url != nullptr) {
            m_url[0] = 0;
            if (m_container->GetUrl(m_url, kUrlSize).m_code == 0) {
                m_url[kUrlSize - 1] = 0;
                m_urlQueried = true;
                int32_t dump = onConnectPending(m_vfd, m_url);
                if (dump != 0)
                    m_file->SetDumpMode(static_cast<uint32_t>(dump));
                if (m_url[0] != 0 && !m_transcoderConnection && m_callbacks != nullptr) {
                    PostCallback(m_callbacks, CALLBACK_CONNECT, m_vfd, (const char*)m_url, 0,
                                 (const char*)m_peerHost, (int)m_port);
                    m_reportClose = true;
                }
            }
        }
    }
    if (result.m_code == 2 && m_file->IsDataAvailable() > 0)
        result.InitCode(3);
    if (m_reportedDirection == 0) {
        memset(&m_names, 0, sizeof(m_names));
        m_container->GetStreamNames(m_names);
        m_names.appName[sizeof(m_names.appName) - 1] = 0;
        m_names.streamName[sizeof(m_names.streamName) - 1] = 0;
        if (m_names.direction == STREAM_DIRECTION_PUBLISH || m_names.direction == STREAM_DIRECTION_PLAY)
            return HandleNames(result);
    }
    return result;
}

// A command of the container's dialogue: the result it leads to.
CResult CMediaOpener::HandleCommand(SContainerEvent* command)
{
    CResult result;
    result.InitCode(2);
    if (command == nullptr)
        return result;
    switch (command->kind) {
    case CONTAINER_COMMAND_START_POSITION:
        if (!m_commandValueSet) {
            m_commandValue = m_names.direction != 0 ? 0 : command->values[0];
            m_commandValueSet = true;
            result.InitCode(3);
        }
        break;
    case CONTAINER_COMMAND_RTP_OVER_UDP:
        if (m_restricted && !m_transcoderConnection &&
            !m_server->CheckProtocolRestrictions(CONTAINER_RTP_SINK, m_secure, PROTOCOL_RTSP_OVER_UDP, m_vfd)) {
            SetCloseReason(OPENER_REASON_RESTRICTED);
            result.InitCode(kResultClose);
            break;
        }
        // RTP sinks are opened by the outgoing-connection path, which this
        // server does not have yet: the client gets the failure answer.
        result.InitBuffer(4, command->buffers[1]);
        command->buffers[1] = CBuffer();
        break;
    case CONTAINER_COMMAND_RTP_RELEASE:
        result.InitBuffer(4, command->buffers[0]);
        command->buffers[0] = CBuffer();
        break;
    default:
        break;
    }
    return result;
}

bool CMediaOpener::CreateContainer(uint32_t id)
{
    if (id < CONTAINER_MP4_SOURCE || id > CONTAINER_RTSP_CLIENT)
        return false;
    if (id == CONTAINER_MP4_SOURCE)
        m_direction = 1;
    else if (id == CONTAINER_MP4_SINK || id == CONTAINER_RTP_SINK)
        m_direction = 2;
    m_clientSide = IsClientSideContainer(id);
    CMediaContainer* container = CreateMediaContainer(id);
    if (container == nullptr)
        return false;
    container->AddRef();
    m_container = container;
    return true;
}

void CMediaOpener::ConfigureContainer()
{
    if (m_container == nullptr)
        return;
    SMediaContainerSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.secureConnection = m_file != nullptr && m_server->IsSslPort(m_port) ? 1 : 0;
    CSettings* s = m_server->GetStreamSettings(m_streamName);
    if (s != nullptr) {
        settings.hlsMuxAacAudioInToAdts = static_cast<uint32_t>(s->hlsMuxAacAudioInToAdts);
        settings.hlsLiveMaxSegmentLengthSec = static_cast<uint32_t>(s->hlsLiveMaxSegmentLengthSec);
        settings.hlsLiveGopsPerSegment = static_cast<uint32_t>(s->hlsLiveGopsPerSegment);
        settings.hlsVodGopsPerSegment = static_cast<uint32_t>(s->hlsVodGopsPerSegment);
        settings.hlsVodMaxSegmentLengthSec = static_cast<uint32_t>(s->hlsVodMaxSegmentLengthSec);
        settings.udpMaxPacketSize = static_cast<uint32_t>(s->udpMaxPacketSize);
        settings.rtspAuthEnabled = static_cast<uint32_t>(s->rtspAuthEnabled);
    }
    char* host = GetHostName();
    if (host != nullptr) {
        strncpy(settings.hostName, host, sizeof(settings.hostName) - 1);
        TrackedDeleteArray(host, TAVO_HERE);
    }
    if (m_file != nullptr) {
        char peer[64];
        m_file->GetName(peer, sizeof(peer));
        strncpy(settings.peerAddress, peer, sizeof(settings.peerAddress) - 1);
        settings.peerPort = static_cast<uint32_t>(m_file->GetPort());
    }
    if (m_udpPortPair <= 0)
        m_udpPortPair = m_server->AllocUdpPortPair();
    settings.rtspUdpPortBase = static_cast<uint32_t>(m_udpPortPair > 0 ? m_udpPortPair : 0);
    BeforeConfigure(settings);
    CResult done = m_container->SetSettings(settings);
    done.m_buffer.Release();
}

CResult CMediaOpener::HandleNames(CResult result)
{
    m_reportedDirection = m_names.direction;
    if (m_reportedDirection == STREAM_DIRECTION_PUBLISH &&
        (m_containerId == CONTAINER_RTMP_SERVER || m_containerId == CONTAINER_RTSP_SERVER) && m_restricted &&
        !m_transcoderConnection && !m_server->IsPushAllowed()) {
        LogPrint(g_accessLog,
                 "Stream fd:%lld rfd:%lld(container type %u) tries to push to Tavo but pushing to Tavo is disabled",
                 (long long)m_vfd, (long long)m_rfd, m_containerId);
        SetCloseReason(OPENER_REASON_RESTRICTED);
        result.m_buffer.Release();
        result.InitCode(kResultClose);
        return result;
    }
    char application[256];
    char stream[256];
    int verdict = OpenerMakeNames(m_names.appName, m_names.streamName, application, sizeof(application), stream,
                                  sizeof(stream));
    if (verdict == OPENER_REASON_EMPTY_APPLICATION || verdict == OPENER_REASON_EMPTY_STREAM || verdict != 0) {
        if (verdict > 0)
            SetCloseReason(verdict);
        result.m_buffer.Release();
        result.InitCode(1);
        return result;
    }
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    m_application = SharedStringDup(application, TAVO_HERE);
    m_streamName = SharedStringDup(stream, TAVO_HERE);
    if (m_application == nullptr || m_streamName == nullptr) {
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        result.m_buffer.Release();
        result.InitCode(1);
        return result;
    }
    ConfigureContainer();
    ArmInactivity();
    if (m_transcoderConnection && m_reportedDirection == STREAM_DIRECTION_PUBLISH) {
        SetAuthorization("transcoder");
        m_consentRequested = true;
        m_savedResult.m_buffer.Release();
        m_savedResult = result;
        m_waiting = true;
        return Complete();
    }
    m_savedResult.m_buffer.Release();
    m_savedResult = result;
    m_waiting = true;
    CResult wait;
    wait.InitCode(2);
    if (m_callbacks == nullptr)
        return wait;
    if (m_reportedDirection == STREAM_DIRECTION_PUBLISH) {
        PostCallback(m_callbacks, CALLBACK_SOURCE_STREAM_CREATE, m_vfd, (const char*)m_application,
                     (const char*)m_streamName);
    } else if (m_transcoderConnection) {
        SetAuthorization("transcoder");
        PostCallback(m_callbacks, CALLBACK_TRANSCODER_PULL, m_vfd, (const char*)m_application,
                     (const char*)m_streamName);
    } else if (!m_clientSide) {
        PostCallback(m_callbacks, CALLBACK_PLAY, m_vfd, (const char*)m_application, (const char*)m_streamName);
    }
    return wait;
}

// Both the host's completion and its authorisation are in: the dialogue goes
// on with the result the consent was waiting for.
CResult CMediaOpener::Complete()
{
    m_waiting = false;
    CResult result = m_savedResult;
    m_savedResult = CResult();
    if (m_reportedDirection == STREAM_DIRECTION_PLAY && OpenerNameIsFile(m_streamName)) {
        // Files are refused before anything is opened when their name leaves
        // the VOD root; the others fail until file playback exists.
        CSettings* settings = m_server->GetConfig();
        char path[1024];
        OpenerVodFilePath(settings != nullptr ? settings->vodRootPath : nullptr, m_streamName, path, sizeof(path));
        LogPrint(g_errorLog, "Can't open file fd:%lld rfd:%lld %s", (long long)m_vfd, (long long)m_rfd,
                 Text(m_streamName));
        SetCloseReason(OPENER_REASON_FILE);
        result.m_buffer.Release();
        result.InitCode(1);
        return result;
    }
    m_direction = static_cast<int32_t>(m_reportedDirection);
    if (m_direction == STREAM_DIRECTION_PLAY) {
        CMediaStream* stream = nullptr;
        SServerStreamInfo* record = m_server->FindByName(m_application, m_streamName);
        if (record != nullptr) {
            record->Lock();
            stream = record->stream;
            if (stream != nullptr)
                stream->AddRef();
            record->Unlock();
            record->Release();
        }
        CStreamInfo* info = stream != nullptr ? stream->GetStreamInfoLocked() : nullptr;
        if (info == nullptr) {
            if (stream != nullptr)
                stream->Release();
            SetCloseReason(OPENER_REASON_NO_STREAM);
            m_openStatus = 2;
            result.m_buffer.Release();
            result.InitCode(1);
            return result;
        }
        CResult set = m_container->SetContentInfo(info);
        set.m_buffer.Release();
        info->Release();
        stream->Release();
    }
    if (result.m_code == 2 || result.m_code == 3) {
        result.m_buffer.Release();
        return ReadAndOpen();
    }
    return result;
}

void CMediaOpener::WriteBytes(CBuffer bytes)
{
    if (bytes.m_size == 0 || m_file == nullptr) {
        bytes.Release();
        return;
    }
    if (m_pendingOutput.m_size != 0) {
        // Keep the order: what waits goes first; the rest is dropped only on
        // an allocation failure.
        uint32_t total = m_pendingOutput.m_size + bytes.m_size;
        uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(total, TAVO_HERE));
        if (joined != nullptr) {
            memcpy(joined, m_pendingOutput.m_cursor, m_pendingOutput.m_size);
            memcpy(joined + m_pendingOutput.m_size, bytes.m_cursor, bytes.m_size);
            m_pendingOutput.Release();
            m_pendingOutput.InitArray(joined, total);
        }
        bytes.Release();
        return;
    }
    m_pendingOutput = m_file->Write(bytes);
}

void CMediaOpener::WritePending()
{
    if (m_tlsState == SSL_ACCEPT_WANT_WRITE) {
        int state = static_cast<CSslFile*>(m_file)->Accept();
        if (state == SSL_ACCEPT_FAILED) {
            SetCloseReasonWithCode(OPENER_REASON_TLS, state);
            CResult failed;
            failed.InitCode(1);
            DispatchResult(failed);
            return;
        }
        m_tlsState = state;
        if (state != SSL_ACCEPT_DONE)
            return;
    }
    if (m_pendingOutput.m_size != 0) {
        CBuffer left = m_file->Write(m_pendingOutput);
        m_pendingOutput = left;
    }
    if (m_pendingOutput.m_size == 0)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

void CMediaOpener::DispatchResult(CResult result)
{
    const bool chunk = MediaChunkResultPeek(result) != nullptr;
    switch (result.m_code) {
    case 0:
        result.m_buffer.Release();
        m_leftover.Release();
        m_leftover = m_readBuffer;
        m_readBuffer = CBuffer();
        if (m_direction == 0) {
            SetCloseReason(OPENER_REASON_NO_DIRECTION);
            Close();
            return;
        }
        m_phase = OPENER_PHASE_OPEN_COMPLETE;
        m_closing = true;
        if (m_polling)
            UnregisterPoll();
        else
            Schedule(OPENER_EVENT_LEFT_POLL, nullptr);
        return;
    case 1:
        LogPrint(g_errorLog, "Failed opening stream on fd:%lld rfd:%lld", (long long)m_vfd, (long long)m_rfd);
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Close();
        return;
    case 2:
        result.m_buffer.Release();
        return;
    case 3:
        result.m_buffer.Release();
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        return;
    case 4:
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        return;
    case kResultClose:
        if (!chunk)
            WriteBytes(result.m_buffer);
        else
            result.m_buffer.Release();
        Close();
        return;
    default:
        result.m_buffer.Release();
        return;
    }
}

CResult CMediaOpener::ReadStep()
{
    CResult result;
    if (m_tlsState == SSL_ACCEPT_WANT_READ || m_tlsState == SSL_ACCEPT_WANT_WRITE) {
        int state = static_cast<CSslFile*>(m_file)->Accept();
        if (state == SSL_ACCEPT_FAILED) {
            SetCloseReasonWithCode(OPENER_REASON_TLS, state);
            result.InitCode(1);
            return result;
        }
        m_tlsState = state;
        if (state != SSL_ACCEPT_DONE) {
            result.InitCode(2);
            return result;
        }
    }
    if (m_waiting || m_pendingOutput.m_size != 0) {
        result.InitCode(2);
        return result;
    }
    return ReadAndOpen();
}

// ---------------------------------------------------------------- hand-over

bool CMediaOpener::CreateStreamIO(int32_t direction)
{
    CStreamIO* io = nullptr;
    bool opened = false;
    switch (m_containerId) {
    case CONTAINER_RTMP_SERVER:
    case CONTAINER_RTSP_SERVER:
        if (direction == STREAM_IO_INPUT) {
            CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
            io = source;
            opened = source != nullptr && source->Open(m_listing, m_file, m_container, m_containerId);
        } else {
            CSinkRt* sink = TrackedConstruct<CSinkRt>(TAVO_HERE, m_server);
            io = sink;
            opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        }
        break;
    case CONTAINER_V4L2_SOURCE: {
        CSourceRt* source = TrackedConstruct<CSourceRt>(TAVO_HERE, m_server);
        io = source;
        opened = source != nullptr && source->Open(m_listing, m_file, m_container, m_containerId);
        break;
    }
    case CONTAINER_RTMP_CLIENT:
    case CONTAINER_MJPEG_SINK:
    case CONTAINER_RTSP_CLIENT: {
        CSinkRt* sink = TrackedConstruct<CSinkRt>(TAVO_HERE, m_server);
        io = sink;
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        break;
    }
    case CONTAINER_RTP_SINK: {
        CSinkUdp* sink = TrackedConstruct<CSinkUdp>(TAVO_HERE, m_server);
        io = sink;
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId, 0);
        break;
    }
    case CONTAINER_HLS_SINK_LIVE:
    case CONTAINER_HLS_SINK_VOD:
    case CONTAINER_DASH_SINK_LIVE:
    case CONTAINER_DASH_SINK_VOD: {
        CSinkHttp* sink = TrackedConstruct<CSinkHttp>(TAVO_HERE, m_server);
        io = sink;
        opened = sink != nullptr && sink->Open(m_listing, m_file, m_container, m_containerId);
        break;
    }
    default:
        break;
    }
    if (io == nullptr)
        return false;
    if (!opened) {
        io->Release();
        return false;
    }
    // The new object's first reference is its running one; the opener
    // holds one more until the object is started or dropped.
    io->AddRef();
    io->SetSecureConnection(m_secure);
    if (m_containerId == CONTAINER_RTSP_SERVER)
        io->SetTransport(PROTOCOL_RTSP_INTERLEAVED);
    else if (m_containerId == CONTAINER_RTP_SINK)
        io->SetTransport(PROTOCOL_RTSP_OVER_UDP);
    m_ownsFile = false;
    if (direction == STREAM_IO_INPUT)
        m_input = io;
    else
        m_output = io;
    return true;
}

void CMediaOpener::HandOver()
{
    bool ok = true;
    if (m_direction == STREAM_DIRECTION_PUBLISH) {
        if (m_application == nullptr || m_streamName == nullptr) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoNames);
            ok = false;
        } else if (!CreateStreamIO(STREAM_IO_INPUT)) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else {
            m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
            if (m_stream != nullptr)
                m_stream->AddRef();
            if (m_stream == nullptr ||
                !m_stream->SetSource(m_input, nullptr, nullptr, m_application, m_streamName, 0, 0)) {
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                ok = false;
            } else {
                m_input->SetLeftover(m_leftover);
                m_leftover = CBuffer();
            }
        }
    } else if (m_direction == STREAM_DIRECTION_PLAY) {
        CMediaStream* stream = nullptr;
        SServerStreamInfo* record = m_server->FindByName(m_application, m_streamName);
        if (record != nullptr) {
            record->Lock();
            stream = record->stream;
            if (stream != nullptr)
                stream->AddRef();
            record->Unlock();
            record->Release();
        }
        if (stream == nullptr) {
            SetCloseReason(OPENER_REASON_NO_STREAM);
            m_openStatus = 2;
            ok = false;
        } else if (!CreateStreamIO(STREAM_IO_OUTPUT)) {
            SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
            ok = false;
        } else if (!m_output->AttachToStream(stream, STREAM_IO_OUTPUT)) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNotAttached);
            ok = false;
        } else {
            m_output->SetLeftover(m_leftover);
            m_leftover = CBuffer();
        }
        if (stream != nullptr)
            stream->Release();
    } else {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoSink);
        ok = false;
    }
    if (!ok) {
        Close();
        return;
    }
    RegisterStream();
}

void CMediaOpener::RegisterStream()
{
    CStreamIO* io = m_output != nullptr ? m_output : m_input;
    if (io == nullptr) {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kNoSink);
        Close();
        return;
    }
    if (m_phase == OPENER_PHASE_REGISTER_RETRY) {
        if (m_retries > kRegisterRetries) {
            SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kTooManyRetries);
            Close();
            return;
        }
    } else {
        SServerStreamInfo* r = m_listing;
        r->Lock();
        r->vfd = m_vfd;
        r->rfd = m_rfd;
        r->peerAddress = SharedBufferAddRef(m_peerHost);
        r->peerPort = m_port;
        r->application = SharedBufferAddRef(m_application);
        r->streamName = SharedBufferAddRef(m_streamName);
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        r->typeLabel = SharedBufferAddRef(m_authorization);
        PalMutexUnlock(m_lock);
        r->kind = m_direction;
        r->streamIO = io;
        r->Unlock();
        io->SetOpenTime(m_creationTime);
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        char* auth = SharedBufferAddRef(m_authorization);
        PalMutexUnlock(m_lock);
        io->SetAuthData(auth);
        SharedBufferRelease(auth);
    }
    const bool publisher = m_direction == STREAM_DIRECTION_PUBLISH;
    CSettings* settings = m_server->GetStreamSettings(m_streamName);
    const bool replace = settings == nullptr || settings->replacePublishers != 0;
    SServerStreamInfo* existing = nullptr;
    int registered = m_server->RegisterPublishedStream(m_connection, m_listing, publisher ? m_application : nullptr,
                                                       publisher ? m_streamName : nullptr, replace, &existing);
    if (registered == 1) {
        io->SetReportClose(true);
        m_input = m_output = nullptr;
        if (m_stream != nullptr) {
            m_stream->Release();
            m_stream = nullptr;
        }
        io->Schedule(STREAM_IO_EVENT_START, nullptr);
        io->Release();
        LogPrint(g_accessLog, "Accepted %s fd:%lld rfd:%lld %s:%d %s", publisher ? "source" : "sink",
                 (long long)m_vfd, (long long)m_rfd, m_peerHost != nullptr ? m_peerHost : "n/a", (int)m_port,
                 m_url != nullptr && m_url[0] != 0 ? m_url : "\\");
        m_server->CancelTimer(m_inactivityTimer);
        if (m_udpPortPair > 0) {
            m_server->ReleaseUdpPortPair(m_udpPortPair);
            m_udpPortPair = 0;
        }
        m_phase = OPENER_PHASE_HANDED_OVER;
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    if (!publisher) {
        SetCloseReasonWithCode(OPENER_REASON_NOT_CREATED, kRegisterFailed);
        Close();
        return;
    }
    if (!replace) {
        if (existing != nullptr)
            existing->Release();
        LogPrint(g_accessLog, "Stream fd:%lld rfd:%lld %s/%s is already published", (long long)m_vfd,
                 (long long)m_rfd, Text(m_application), Text(m_streamName));
        SetCloseReason(OPENER_REASON_ALREADY_PUBLISHED);
        Close();
        return;
    }
    LogPrint(g_accessLog,
             "Published stream fd:%lld rfd:%lld %s/%s replaces another stream with the same app and stream names",
             (long long)m_vfd, (long long)m_rfd, Text(m_application), Text(m_streamName));
    if (existing != nullptr) {
        existing->Lock();
        CStreamIO* oldIO = existing->streamIO;
        if (oldIO != nullptr)
            oldIO->AddRef();
        CMediaOpener* oldOpener = existing->opener;
        if (oldOpener != nullptr)
            oldOpener->AddRef();
        CMediaStream* oldStream = existing->stream;
        if (oldStream != nullptr)
            oldStream->AddRef();
        existing->Unlock();
        if (oldIO != nullptr) {
            oldIO->SetCloseReason(OPENER_REASON_REPLACED);
            oldIO->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            oldIO->Release();
        } else if (oldOpener != nullptr) {
            oldOpener->SetCloseReason(OPENER_REASON_REPLACED);
            oldOpener->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        }
        if (oldOpener != nullptr)
            oldOpener->Release();
        if (oldStream != nullptr) {
            oldStream->DisconnectSinks();
            oldStream->Release();
        }
        existing->Release();
    }
    m_phase = OPENER_PHASE_REGISTER_RETRY;
    m_retries++;
    m_retryGeneration++;
    SEventData data = {};
    data.m_words[0] = kTimerRetry;
    data.m_words[1] = m_retryGeneration;
    m_server->AddTimer(GetMonotonicTimeMs() + kRegisterRetryMs, m_retryTimer, &data);
}

// ---------------------------------------------------------------- close

void CMediaOpener::ReleaseStreamObjects()
{
    if (m_udpPortPair > 0 && m_server != nullptr) {
        m_server->ReleaseUdpPortPair(m_udpPortPair);
        m_udpPortPair = 0;
    }
    CStreamIO* ios[2] = {m_input, m_output};
    m_input = m_output = nullptr;
    for (CStreamIO* io : ios) {
        if (io == nullptr)
            continue;
        // Not started: it leaves its stream record and ends with its close
        // sequence, which drops its running reference. It owns the
        // connection now and reports its close with the opener's reason.
        io->SetCloseReasonRecord(GetCloseReason());
        io->Schedule(RUNNABLE_EVENT_END, nullptr);
        io->Release();
    }
    if (m_stream != nullptr) {
        m_stream->Release();
        m_stream = nullptr;
    }
}

void CMediaOpener::Close()
{
    if (m_destroyed)
        return;
    if (m_phase == OPENER_PHASE_HANDED_OVER) {
        m_server->KickFd(m_vfd, 1);
        m_closing = true;
        return;
    }
    m_closing = true;
    m_server->CancelTimer(m_inactivityTimer);
    m_server->CancelTimer(m_retryTimer);
    ReleaseStreamObjects();
    UnregisterPoll();
    m_server->UnregisterStreamIO(m_listing);
    m_server->UnregisterStreamIO(m_connection);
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
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

void CMediaOpener::PostStreamClose()
{
    if (!m_reportClose || m_callbacks == nullptr)
        return;
    m_reportClose = false;
    SCloseReason reason = GetCloseReason();
    SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode, reason.additionalErrorCode,
                                reason.description};
    PostCallback(m_callbacks, CALLBACK_STREAM_CLOSE, m_vfd, &info);
}

void CMediaOpener::End()
{
    m_server->CancelTimer(m_inactivityTimer);
    m_server->CancelTimer(m_retryTimer);
    m_closing = true;
    m_destroyed = true;
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

// ---------------------------------------------------------------- events

CResult CMediaOpener::OnEvent(int eventKind, const SEventData* data)
{
    CResult done;
    if (m_destroyed) {
        // The last step of the close: the running reference goes, once.
        if (eventKind == RUNNABLE_EVENT_CLOSE && !m_released) {
            m_released = true;
            Release();
        }
        return done;
    }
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
        break;
    case RUNNABLE_EVENT_WRITABLE:
        if (m_phase == OPENER_PHASE_OPENING)
            WritePending();
        break;
    case OPENER_EVENT_AUTHORIZED: {
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        bool authorized = m_authorization != nullptr;
        PalMutexUnlock(m_lock);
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
        break;
    case OPENER_EVENT_SOCKET_ERROR:
        SetCloseReasonWithCode(OPENER_REASON_SOCKET_ERROR, data != nullptr ? static_cast<int32_t>(data->m_words[3]) : 0);
        Close();
        break;
    case OPENER_EVENT_TIMER:
        OnTimer(data);
        break;
    case OPENER_EVENT_LEFT_POLL:
        if (m_phase == OPENER_PHASE_OPEN_COMPLETE) {
            m_unregistering = false;
            HandOver();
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

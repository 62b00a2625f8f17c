// CHlsProxy, one HTTP connection: set-up, events, reading requests, the
// response queue in request order, inactivity and the close sequence.
#include "Engine/Http/CHlsProxy.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/Http/CHlsFile.h"
#include "Engine/Http/HlsProxyShared.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"

using namespace hlsproxy;

namespace
{
const uint32_t kReadSize = 4096;
// Congestion thresholds: reading pauses when the sum of requestLength over queued slots reaches
// 500000, or when the sum of responseSize reaches 5000000.
const uint64_t kCongestedInFlight = 500000;
const uint64_t kCongestedQueued = 5000000;
} // namespace

// ---------------------------------------------------------------------------
// Life cycle.

CHlsProxy::CHlsProxy(CServer*)
    : CRunnable(GetHost() != nullptr ? GetHost()->GetThreadPool() : nullptr, INPUT_GROUP, true),
      m_registryNext(nullptr), m_registryPrev(nullptr), m_deferredNext(nullptr), m_removed(false),
      m_closeAsked(false), m_host(GetHost()), m_mutex(nullptr), m_secure(false), m_file(nullptr), m_timer(nullptr),
      m_pollHandle(nullptr), m_socket(-1), m_vfd(0), m_localPort(0), m_authData(nullptr), m_closeReason(0), m_closeErrorCode(0),
      m_queueHead(nullptr), m_queueTail(nullptr), m_requestsInFlight(0), m_responsesQueued(0),
      m_userRequestsQueued(0), m_userRequestSeen(false), m_congested(false), m_congestionEntered(false),
      m_lastReadHadData(false), m_readingStopped(false), m_tlsState(3), m_closing(false), m_closed(false),
      m_closeDone(false), m_sending(false), m_sendAgain(false), m_closeWaits(false), m_sendsEnded(false),
      m_alive(nullptr), m_aliveCount(0),
      m_aliveAdded(false)
{
    m_peer[0] = 0;
    // A readable, writable or continue event all read what has arrived and
    // send what is ready: one wake-up of the socket that reports both, or an
    // answer queued while a run is about to start, needs one run.
    SetOneDescriptorStep(true);
}

// Each member is checked before it is released, so a proxy whose Setup stopped part way can still
// be destroyed.
CHlsProxy::~CHlsProxy()
{
    m_output.Release();
    while (m_alive != nullptr)
    {
        SHlsProxyAliveStream* next = m_alive->next;
        if (m_host != nullptr)
            m_host->FreeElement(HTTP_ELEMENT_ALIVE_STREAM, m_alive);
        m_alive = next;
    }
    if (m_timer != nullptr && m_host != nullptr)
        m_host->DestroyTimer(m_timer);
    if (m_file != nullptr)
        m_file->Release();
    TrackedDeleteArray(m_authData, TAVO_HERE);
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
}

void CHlsProxy::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

// Replaces any earlier copy; null just clears it.
void CHlsProxy::SetAuthData(const char* text)
{
    TrackedDeleteArray(m_authData, TAVO_HERE);
    m_authData = text != nullptr ? CopyText(text, static_cast<uint32_t>(strlen(text))) : nullptr;
}

// The caller gets a reference of its own and must release it; the result is null once the close
// sequence has let the file go.
CFile* CHlsProxy::GetFile()
{
    if (m_file == nullptr)
        return nullptr;
    m_file->AddRef();
    return m_file;
}

// failedStep tells where setup stopped: 1 for the mutex, host, parser or timer, 2 for the file's
// memory, 3 for attaching the socket.
bool CHlsProxy::Setup(int64_t socket, int64_t vfd, const char* peerAddress, int32_t localPort, int32_t* failedStep)
{
    m_mutex = PalMutexCreate(&m_mutexStorage, "CHlsProxy::m_mutex");
    if (m_mutex == nullptr || m_host == nullptr || !m_engine.Init())
    {
        *failedStep = 1;
        return false;
    }
    m_socket = socket;
    m_vfd = vfd;
    m_localPort = localPort;
    snprintf(m_peer, sizeof(m_peer), "%s", peerAddress != nullptr ? peerAddress : "");
    m_timer = m_host->CreateTimer(this);
    if (m_timer == nullptr)
    {
        *failedStep = 1;
        return false;
    }
    // The file type follows the local port: TLS ports get a CSslFile, with memory sized for it,
    // and the rest get a plain CFile.
    m_secure = m_host->IsSslPort(localPort);
    void* memory = TrackedNewArrayNothrow(m_secure ? sizeof(CSslFile) : sizeof(CFile), TAVO_HERE);
    if (memory == nullptr)
    {
        *failedStep = 2;
        return false;
    }
    m_file = m_secure ? static_cast<CFile*>(new (memory) CSslFile(0)) : new (memory) CFile(0);
    // State 3 means the handshake is finished or not needed; TLS starts at 0, and OnEvent steps it
    // until it reaches 3.
    m_tlsState = m_secure ? 0 : 3;
    CResult attached = m_file->Attach(socket, vfd, peerAddress, localPort);
    if (attached.Code() != EResult::kOk)
    {
        *failedStep = 3;
        return false;
    }
    return true;
}

// Returns null when proxy is null or setup fails. A failure is reported with a connection-close
// callback carrying kReasonSetup, with the step number as its error code.
CHlsProxy* CHlsProxy::Create(CHlsProxy* proxy, int64_t socket, int64_t vfd, const char* peerAddress, int32_t localPort)
{
    if (proxy == nullptr)
        return nullptr;
    int32_t failedStep = 0;
    if (!proxy->Setup(socket, vfd, peerAddress, localPort, &failedStep))
    {
        proxy->m_closeReason = kReasonSetup;
        LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld", static_cast<long long>(vfd),
                 static_cast<long long>(socket));
        SCallbackStreamInfo info;
        memset(&info, 0, sizeof(info));
        info.reason = kReasonSetup;
        info.errorCode = failedStep;
        info.description = TavoRelativeSourcePath(__FILE__);
        SConnectionCloseRecord statistics;
        memset(&statistics, 0, sizeof(statistics));
        if (proxy->m_host != nullptr && proxy->m_host->GetDispatcher() != nullptr)
            PostCallback(proxy->m_host->GetDispatcher(), CALLBACK_CONNECTION_CLOSE, vfd, &info, &statistics);
        // The socket is closed once: by its file when it was attached, else here.
        const bool attached = proxy->m_file != nullptr && proxy->m_file->IsAttached();
        if (proxy->m_file != nullptr)
            proxy->m_file->Release();
        proxy->m_file = nullptr;
        if (!attached)
            CloseSocket(socket);
        return nullptr;
    }
    // Only a proxy that set up fully enters the registry.
    RegistryAdd(proxy);
    return proxy;
}

void CHlsProxy::Start()
{
    // If registering with the poller fails, the connection is closed with kReasonPoll and no timer
    // is armed.
    m_pollHandle = m_host->RegisterSocket(this, m_socket, m_vfd);
    if (m_pollHandle == nullptr)
    {
        LogPrint(g_errorLog, "HTTP Proxy virtualFd:%llu rfd:%lld, failed to add to epoll",
                 static_cast<unsigned long long>(m_vfd), static_cast<long long>(m_socket));
        RequestClose(kReasonPoll);
        return;
    }
    m_host->ArmTimer(m_timer, GetMonotonicTimeMs() + m_host->GetInactiveTimeoutMs());
    // The first run reads and sends without waiting for a socket event.
    Schedule(kEventContinue);
}

void CHlsProxy::RequestClose(int32_t reason)
{
    // The first reason recorded wins; later calls only make sure the close happens.
    if (m_closeReason == 0)
        m_closeReason = reason;
    m_closing = true;
    // Nothing more leaves, from this run or a sink's.
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    m_sendsEnded = true;
    PalMutexUnlock(m_mutex);
    // The close sequence runs from the connection's own run.
    Schedule(kEventEnd);
}

CResult CHlsProxy::OnEvent(int eventKind, const SEventData* data)
{
    // Once closing starts only kEventEnd gets through, and after the close sequence has finished
    // nothing does.
    if (m_closeDone || (m_closing && eventKind != kEventEnd))
        return CResult();
    switch (eventKind)
    {
    case kEventReadable:
    case kEventWritable:
    case kEventContinue:
        // Nothing is read until the TLS handshake completes; each event steps it again.
        if (m_tlsState != 3 && !StepTls())
            break;
        // ReadRequests returns false only when the connection is closing, so nothing more is sent
        // then.
        if (ReadRequests())
            SendResponses();
        break;
    case kEventClose:
    case kEventEnd:
        CloseSequence();
        break;
    case kEventSocketTrouble:
        if (m_closeReason == 0)
        {
            m_closeReason = kReasonSocket;
            // The error code is taken from the event's fourth word, and only when no earlier
            // reason was recorded.
            m_closeErrorCode = data != nullptr ? static_cast<int32_t>(data->m_words[3]) : 0;
        }
        Schedule(kEventClose);
        break;
    case kEventTimer:
        CheckInactivity();
        break;
    case kEventStart:
        Start();
        break;
    default:
        break;
    }
    return CResult();
}

bool CHlsProxy::StepTls()
{
    // Returns true only once the handshake is done. A handshake still in progress returns false
    // and waits for the next event; a failed one sets state 4 and closes.
    const int state = static_cast<CSslFile*>(m_file)->Accept();
    if (state == SSL_ACCEPT_DONE)
    {
        m_tlsState = 3;
        return true;
    }
    if (state == SSL_ACCEPT_FAILED)
    {
        m_tlsState = 4;
        RequestClose(kReasonTls);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Reading.

bool CHlsProxy::ReadRequests()
{
    // At least one block is read per run; the host setting allows more.
    const uint32_t cycles = m_host->GetLiveReadCycles() > 0 ? m_host->GetLiveReadCycles() : 1;
    for (uint32_t cycle = 0; cycle < cycles && !m_readingStopped; ++cycle)
    {
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        // While congested, reading pauses but the caller still sends, which is what drains the
        // queue; UpdateCongestion schedules a run when congestion clears.
        const bool congested = m_congested;
        PalMutexUnlock(m_mutex);
        if (congested)
            return true;
        CBuffer block = m_file->Read(kReadSize);
        // An empty read means the socket is drained for now.
        if (block.m_size == 0)
        {
            block.Release();
            m_lastReadHadData = false;
            return true;
        }
        m_lastReadHadData = true;
        bool close = false;
        SHttpRequestData* request = nullptr;
        // The first call feeds the block. Later calls with no data take further requests already
        // buffered in the parser, so one block can yield several pipelined requests.
        bool more = m_engine.ParseData(block.m_cursor, block.m_size, close, request);
        while (more)
        {
            if (close)
            {
                // A request that is too large is answered before the close; other parse errors
                // close at once with kReasonProcessing.
                if (m_engine.IsTooLarge())
                {
                    // Answered, then closed once the answer is out.
                    QueueErrorAnswer(503, "invalid or unsupported request", true);
                    m_readingStopped = true;
                    block.Release();
                    return true;
                }
                block.Release();
                RequestClose(kReasonProcessing);
                return false;
            }
            // A parse result with neither a request nor a close is answered with 503, and reading
            // goes on.
            if (request != nullptr)
                HandleRequest(request);
            else
                QueueErrorAnswer(503, "invalid or unsupported request", false);
            // Handling may have started the close, for example when a slot could not be allocated.
            if (m_closing)
            {
                block.Release();
                return false;
            }
            more = m_engine.ParseData(nullptr, 0, close, request);
        }
        block.Release();
    }
    // Every cycle returned data, so more may be waiting: another run is queued instead of reading
    // on, which keeps this run bounded.
    if (!m_readingStopped)
        Schedule(kEventContinue);
    return true;
}

// ---------------------------------------------------------------------------
// The response queue.

void CHlsProxy::UpdateCongestion()
{
    // Called under m_mutex. With m_requestsInFlight at 499999 nothing changes; a slot adding 1
    // brings it to 500000 and pauses reading.
    const bool congested = m_requestsInFlight >= kCongestedInFlight || m_responsesQueued >= kCongestedQueued;
    if (congested && !m_congested)
        m_congestionEntered = true;
    if (!congested && m_congested)
    {
        // Bytes that arrived while reading paused raise no new readable
        // event on the edge-triggered socket: read them now.
        m_congestionEntered = false;
        Schedule(kEventContinue);
    }
    m_congested = congested;
}

void CHlsProxy::AppendSlot(SHlsProxyRequest* slot)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    slot->next = nullptr;
    if (m_queueTail != nullptr)
        m_queueTail->next = slot;
    else
        m_queueHead = slot;
    m_queueTail = slot;
    // Both totals grow with the slot; QueueResponse, SetUserResponse and RemoveSlot take them
    // back.
    m_requestsInFlight += slot->requestLength;
    m_responsesQueued += slot->responseSize;
    // Only slots with a user request id count toward the inactivity check; local answers use -1.
    if (slot->userRequestId >= 0)
    {
        ++m_userRequestsQueued;
        m_userRequestSeen = true;
    }
    UpdateCongestion();
    PalMutexUnlock(m_mutex);
}

// Under m_mutex.
void CHlsProxy::RemoveSlot(SHlsProxyRequest* slot)
{
    // A slot that is not in the queue is left alone, and no counter changes.
    SHlsProxyRequest* previous = nullptr;
    for (SHlsProxyRequest* s = m_queueHead; s != nullptr; previous = s, s = s->next)
    {
        if (s != slot)
            continue;
        if (previous != nullptr)
            previous->next = s->next;
        else
            m_queueHead = s->next;
        if (m_queueTail == s)
            m_queueTail = previous;
        // Whatever the slot still carries is subtracted; answered slots already have requestLength
        // 0.
        m_requestsInFlight -= s->requestLength;
        m_responsesQueued -= s->responseSize;
        // The guard keeps the count from wrapping below zero.
        if (s->userRequestId >= 0 && m_userRequestsQueued > 0)
            --m_userRequestsQueued;
        s->next = nullptr;
        UpdateCongestion();
        return;
    }
}

void CHlsProxy::FreeSlot(SHlsProxyRequest* slot)
{
    slot->response.Release();
    if (slot->sinkFile != nullptr)
        slot->sinkFile->Release();
    // The owner is read before the slot goes back to the pool and released after, so the slot is
    // not touched once freed.
    CHlsProxy* owner = slot->owner;
    m_host->FreeElement(HTTP_ELEMENT_PROXY_REQUEST, slot);
    if (owner != nullptr)
        owner->Release();
}

// Takes ownership of text: if the slot allocation fails, the text is deleted and the connection
// closes.
void CHlsProxy::QueueLocalAnswer(char* text, uint32_t length, bool closeFlag)
{
    SHlsProxyRequest* slot = static_cast<SHlsProxyRequest*>(m_host->AllocElement(HTTP_ELEMENT_PROXY_REQUEST));
    if (slot == nullptr)
    {
        TrackedDeleteArray(text, TAVO_HERE);
        RequestClose(kReasonProcessing);
        return;
    }
    // -1 marks an answer made here rather than a user request, so it does not count toward
    // inactivity.
    slot->userRequestId = -1;
    // When set, FinishSent closes the connection after this answer is out.
    slot->closeAfterResponse = closeFlag;
    slot->response = BufferOverText(text, length);
    slot->responseSize = length;
    AppendSlot(slot);
}

void CHlsProxy::QueueErrorAnswer(uint32_t status, const char* reason, bool closeFlag)
{
    uint32_t length = 0;
    char* text = HlsProxyFormError(status, reason, &length);
    if (text == nullptr)
    {
        RequestClose(kReasonProcessing);
        return;
    }
    QueueLocalAnswer(text, length, closeFlag);
}

// Called from a sink's thread. An empty response means the sink closed: it is replaced with a 503
// naming the sink, and the sink and its entry are dropped so that no OnResponseSent follows.
bool CHlsProxy::QueueResponse(SHlsProxyRequest* slot, CFile* sinkFile, CBuffer response, SHlsFileListHead* head,
                              bool* sendHere)
{
    CBuffer stored = response;
    if (stored.m_size == 0)
    {
        stored.Release();
        char reason[128];
        const long long fd = sinkFile != nullptr ? static_cast<long long>(sinkFile->GetRfd()) : 0;
        const long long rfd = sinkFile != nullptr ? static_cast<long long>(sinkFile->GetFd()) : 0;
        snprintf(reason, sizeof(reason), "HttpSink fd:%lld rfd:%lld has been closed", fd, rfd);
        uint32_t length = 0;
        char* text = HlsProxyFormError(503, reason, &length);
        if (text != nullptr)
            stored = BufferOverText(text, length);
        sinkFile = nullptr;
        head = nullptr;
    }
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // A closed connection refuses the answer; a null slot on an open connection ends it.
    if (m_closed || slot == nullptr)
    {
        const bool closed = m_closed;
        PalMutexUnlock(m_mutex);
        stored.Release();
        if (!closed)
            Schedule(kEventEnd);
        return false;
    }
    // The queued total swaps the old response size for the new one, and the request no longer
    // counts as in flight.
    m_responsesQueued -= slot->responseSize;
    slot->response.Release();
    slot->response = stored;
    slot->responseSize = stored.m_size;
    m_responsesQueued += slot->responseSize;
    // The new sink file's reference is taken before the old one is released, which keeps the file
    // alive when the same one is passed again.
    if (sinkFile != nullptr)
        sinkFile->AddRef();
    if (slot->sinkFile != nullptr)
        slot->sinkFile->Release();
    slot->sinkFile = sinkFile;
    slot->sinkListHead = head;
    m_requestsInFlight -= slot->requestLength;
    slot->requestLength = 0;
    UpdateCongestion();
    const bool atHead = slot == m_queueHead;
    // A sink's answer at the head of a plain connection leaves from the
    // sink's run: no run of the connection is needed for it. TLS keeps to
    // the connection's run (one thread per session), and so does an answer
    // that ends the connection.
    const bool here = sendHere != nullptr && atHead && sinkFile != nullptr && !m_secure && !slot->closeAfterResponse;
    PalMutexUnlock(m_mutex);
    // A slot that is not at the head leaves once the slots before it are sent, because SendQueued
    // goes on down the queue.
    if (here)
        *sendHere = true;
    else if (atHead)
        Schedule(kEventContinue);
    return true;
}

// Does the same bookkeeping for an answer without a sink; on a closed connection the response is
// released and false is returned.
bool CHlsProxy::SetUserResponse(SHlsProxyRequest* slot, CBuffer response)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closed)
    {
        PalMutexUnlock(m_mutex);
        response.Release();
        return false;
    }
    m_responsesQueued -= slot->responseSize;
    slot->response.Release();
    slot->response = response;
    slot->responseSize = response.m_size;
    m_responsesQueued += slot->responseSize;
    m_requestsInFlight -= slot->requestLength;
    slot->requestLength = 0;
    UpdateCongestion();
    const bool atHead = slot == m_queueHead;
    PalMutexUnlock(m_mutex);
    if (atHead)
        Schedule(kEventContinue);
    return true;
}

// mayClose false skips a close the slot asks for; SendFromSink passes false, but it never sends a
// slot that asks for one.
bool CHlsProxy::FinishSent(SHlsProxyRequest* slot, bool mayClose)
{
    if (slot->inUserTable)
    {
        LockUserTable();
        RemoveUserRequest(slot);
        UnlockUserTable();
    }
    // Telling the sink lets it offer the next request of this connection; slots answered locally
    // or for a closed sink have no entry.
    if (slot->sinkFile != nullptr && slot->sinkListHead != nullptr)
        static_cast<CHlsFile*>(slot->sinkFile)->OnResponseSent(slot->sinkListHead);
    // Read before FreeSlot, since the slot is gone after it.
    const bool closeAfter = slot->closeAfterResponse && mayClose;
    FreeSlot(slot);
    if (!closeAfter)
        return true;
    RequestClose(kReasonProcessing);
    return false;
}

// m_sending makes this run and a sink's SendFromSink take turns as the socket's only writer.
void CHlsProxy::SendResponses()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_sending)
    {
        // A sink's run is writing: it runs the connection again when done.
        m_sendAgain = true;
        PalMutexUnlock(m_mutex);
        return;
    }
    m_sending = true;
    m_sendAgain = false;
    PalMutexUnlock(m_mutex);
    SendQueued();
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    m_sending = false;
    // A sink that tried to send in the meantime only set m_sendAgain, so another run picks up what
    // it left.
    const bool again = m_sendAgain;
    m_sendAgain = false;
    PalMutexUnlock(m_mutex);
    if (again)
        Schedule(kEventContinue);
}

// Runs on the sink's thread after QueueResponse has set sendHere.
void CHlsProxy::SendFromSink()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Nothing leaves once RequestClose or the close sequence has started.
    if (m_closed || m_sendsEnded)
    {
        PalMutexUnlock(m_mutex);
        return;
    }
    if (m_sending)
    {
        m_sendAgain = true;
        PalMutexUnlock(m_mutex);
        return;
    }
    // Only a complete head answer that does not close the connection, with no partial output
    // waiting, is written here. Partial output belongs to an earlier slot and must finish first to
    // keep responses in order.
    SHlsProxyRequest* head = m_queueHead;
    if (head == nullptr || head->response.m_size == 0 || head->closeAfterResponse || m_output.m_size != 0)
    {
        // Not what the caller left: the connection's run sorts it out.
        PalMutexUnlock(m_mutex);
        Schedule(kEventContinue);
        return;
    }
    // m_sending stays set during the write, so SendResponses and CloseSequence wait for it.
    m_sending = true;
    CBuffer output = head->response;
    head->response = CBuffer();
    PalMutexUnlock(m_mutex);

    // Written outside the mutex; the slot stays at the queue head until its whole response is out.
    output = m_file->Write(output);
    const bool whole = output.m_size == 0;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (whole)
    {
        output.Release();
        RemoveSlot(head);
    }
    else
    {
        // The rest leaves on the connection's next writable event.
        m_output = output;
    }
    m_sending = false;
    const bool closeWaits = m_closeWaits;
    // After a whole write, if the next head is already answered, the connection's run is asked to
    // carry on.
    const bool again = m_sendAgain || (whole && m_queueHead != nullptr && m_queueHead->response.m_size > 0);
    m_sendAgain = false;
    PalMutexUnlock(m_mutex);
    // FinishSent comes after the mutex is released, since it calls into the sink file.
    if (whole)
        FinishSent(head, false);
    // A close that waited for this write takes priority over sending more.
    if (closeWaits)
        Schedule(kEventEnd);
    else if (again)
        Schedule(kEventContinue);
}

void CHlsProxy::SendQueued()
{
    // At most this many responses are finished per run before yielding with kEventContinue.
    const uint32_t cycles = m_host->GetLiveReadCycles() > 0 ? m_host->GetLiveReadCycles() : 1;
    uint32_t sent = 0;
    for (;;)
    {
        // m_output always belongs to the slot at the queue head, so that slot is removed once it
        // is fully written.
        if (m_output.m_size > 0)
        {
            m_output = m_file->Write(m_output);
            if (m_output.m_size > 0)
                return;  // the next writable event goes on
            m_output.Release();
            PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
            SHlsProxyRequest* slot = m_queueHead;
            if (slot != nullptr)
                RemoveSlot(slot);
            PalMutexUnlock(m_mutex);
            // FinishSent returns false when the slot closes the connection, which ends sending.
            if (slot != nullptr && !FinishSent(slot, true))
                return;
            if (++sent >= cycles)
            {
                Schedule(kEventContinue);
                return;
            }
        }
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        SHlsProxyRequest* head = m_queueHead;
        // A head that is not yet answered stops the loop even when later slots are ready, so
        // responses leave in request order.
        const bool ready = head != nullptr && head->response.m_size > 0;
        if (ready)
        {
            m_output = head->response;
            head->response = CBuffer();
        }
        PalMutexUnlock(m_mutex);
        if (!ready)
            return;
    }
}

// ---------------------------------------------------------------------------
// Sinks in use and inactivity.

bool CHlsProxy::AddAliveStream(int64_t vfd)
{
    // A stream already listed counts as added; only a failed allocation returns false.
    for (SHlsProxyAliveStream* a = m_alive; a != nullptr; a = a->next)
        if (a->vfd == vfd)
            return true;
    SHlsProxyAliveStream* entry = static_cast<SHlsProxyAliveStream*>(m_host->AllocElement(HTTP_ELEMENT_ALIVE_STREAM));
    if (entry == nullptr)
        return false;
    entry->vfd = vfd;
    entry->next = m_alive;
    m_alive = entry;
    ++m_aliveCount;
    // Marks activity for the next inactivity check.
    m_aliveAdded = true;
    return true;
}

void CHlsProxy::CheckInactivity()
{
    // Streams whose connection no longer exists on the host are dropped first.
    for (SHlsProxyAliveStream** link = &m_alive; *link != nullptr;)
    {
        if (m_host->ConnectionExists((*link)->vfd))
        {
            link = &(*link)->next;
            continue;
        }
        SHlsProxyAliveStream* gone = *link;
        *link = gone->next;
        m_host->FreeElement(HTTP_ELEMENT_ALIVE_STREAM, gone);
        --m_aliveCount;
    }
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Idle needs four things: no live streams, none added and no user request seen since the last
    // check, and none waiting. A request seen just before one check keeps the connection open; it
    // can close at the following check if nothing else happened.
    const bool idle = m_alive == nullptr && !m_aliveAdded && m_userRequestsQueued == 0 && !m_userRequestSeen;
    m_userRequestSeen = false;
    PalMutexUnlock(m_mutex);
    if (idle)
    {
        RequestClose(kReasonNone);
        return;
    }
    // The activity mark is cleared for the next period, and the timer is rearmed for one more
    // timeout.
    m_aliveAdded = false;
    m_host->ArmTimer(m_timer, GetMonotonicTimeMs() + m_host->GetInactiveTimeoutMs());
}

// ---------------------------------------------------------------------------
// Closing.

void CHlsProxy::CloseSequence()
{
    // m_closeDone makes the sequence run to its end only once.
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closeDone)
    {
        PalMutexUnlock(m_mutex);
        return;
    }
    // Setting m_closed under the mutex makes QueueResponse, SetUserResponse and SendFromSink
    // refuse from here on.
    m_closed = true;
    m_closing = true;
    if (m_sending)
    {
        // A sink's run is writing to the socket: it runs the close again
        // once it lets go.
        m_closeWaits = true;
        PalMutexUnlock(m_mutex);
        return;
    }
    m_closeDone = true;
    PalMutexUnlock(m_mutex);

    // The timer is cancelled and the socket unregistered before the queue is emptied.
    m_host->CancelTimer(m_timer);
    if (m_pollHandle != nullptr)
    {
        m_host->UnregisterSocket(m_pollHandle, m_socket);
        m_pollHandle = nullptr;
    }
    LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld", static_cast<long long>(m_vfd),
             static_cast<long long>(m_socket));

    // True when the registry held a reference, which is dropped at the end.
    const bool release = RegistryRemove(this);

    // Each slot is unlinked under the mutex and freed outside it; queued answers are discarded
    // unsent, and no sink is told.
    for (;;)
    {
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        SHlsProxyRequest* slot = m_queueHead;
        if (slot != nullptr)
            RemoveSlot(slot);
        PalMutexUnlock(m_mutex);
        if (slot == nullptr)
            break;
        if (slot->inUserTable)
        {
            LockUserTable();
            RemoveUserRequest(slot);
            UnlockUserTable();
        }
        FreeSlot(slot);
    }
    m_output.Release();
    // The socket goes with its file, so no descriptor outlives the proxy's
    // connection.
    if (m_file != nullptr)
    {
        m_file->Close();
        CFile* file = m_file;
        m_file = nullptr;
        file->Release();
    }
    // The close callback carries the first recorded reason and error code.
    if (m_host->GetDispatcher() != nullptr)
    {
        SCallbackStreamInfo info;
        memset(&info, 0, sizeof(info));
        info.reason = m_closeReason;
        info.errorCode = m_closeErrorCode;
        info.description = TavoRelativeSourcePath(__FILE__);
        SConnectionCloseRecord statistics;
        memset(&statistics, 0, sizeof(statistics));
        PostCallback(m_host->GetDispatcher(), CALLBACK_CONNECTION_CLOSE, m_vfd, &info, &statistics);
    }
    if (release)
        Release();
    Release(1);  // the creator's reference
}

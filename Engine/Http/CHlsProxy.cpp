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
const uint64_t kCongestedInFlight = 500000;
const uint64_t kCongestedQueued = 5000000;
const int64_t kFirstVirtualSocket = 2000000;
const uint32_t kUserBuckets = 16;

struct SGlobals
{
    bool ready = false;
    IHttpFrontEndHost* host = nullptr;
    SPalMutex globalStorage;
    SPalMutex* global = nullptr;
    CHlsProxy* first = nullptr;
    CHlsProxy* deferred = nullptr;
    int32_t listings = 0;
    int64_t nextSocket = kFirstVirtualSocket;
};
SGlobals g_http;

// The user requests waiting for the host. Exists from program start.
SPalMutex g_userStorage;
SPalMutex* g_userMutex = nullptr;
SHlsProxyRequest* g_userTable[kUserBuckets];

void LockGlobal()
{
    if (g_http.global != nullptr)
        PalMutexLock(g_http.global, PAL_WAIT_FOREVER);
}

void UnlockGlobal()
{
    if (g_http.global != nullptr)
        PalMutexUnlock(g_http.global);
}

void LockUser()
{
    if (g_userMutex == nullptr)
        g_userMutex = PalMutexCreate(&g_userStorage, "CHlsProxy::userHttpRequestsMutex");
    PalMutexLock(g_userMutex, PAL_WAIT_FOREVER);
}

void UnlockUser()
{
    PalMutexUnlock(g_userMutex);
}

// Under the user-request mutex.
SHlsProxyRequest* TakeUserSlot(uint32_t id)
{
    SHlsProxyRequest** link = &g_userTable[id & (kUserBuckets - 1)];
    for (; *link != nullptr; link = &(*link)->userNext)
    {
        if (static_cast<uint32_t>((*link)->userRequestId) == id)
        {
            SHlsProxyRequest* slot = *link;
            *link = slot->userNext;
            slot->userNext = nullptr;
            slot->inUserTable = false;
            return slot;
        }
    }
    return nullptr;
}

void RemoveUserSlot(SHlsProxyRequest* slot)
{
    SHlsProxyRequest** link = &g_userTable[static_cast<uint32_t>(slot->userRequestId) & (kUserBuckets - 1)];
    for (; *link != nullptr; link = &(*link)->userNext)
    {
        if (*link == slot)
        {
            *link = slot->userNext;
            slot->userNext = nullptr;
            slot->inUserTable = false;
            return;
        }
    }
}

char* CopyBytes(const void* data, uint32_t length)
{
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
    if (copy == nullptr)
        return nullptr;
    if (length > 0)
        memcpy(copy, data, length);
    copy[length] = 0;
    return copy;
}

CBuffer BufferOver(char* text, uint32_t length)
{
    CBuffer buffer;
    buffer.InitArray(text, length);
    return buffer;
}

// After the last listing ends, the deferred proxies leave the registry.
// Called with the global mutex held; answers the list to release outside.
CHlsProxy* UnlinkDeferred()
{
    CHlsProxy* list = g_http.deferred;
    g_http.deferred = nullptr;
    for (CHlsProxy* p = list; p != nullptr; p = p->m_deferredNext)
    {
        if (p->m_registryPrev != nullptr)
            p->m_registryPrev->m_registryNext = p->m_registryNext;
        else
            g_http.first = p->m_registryNext;
        if (p->m_registryNext != nullptr)
            p->m_registryNext->m_registryPrev = p->m_registryPrev;
    }
    return list;
}

void ReleaseList(CHlsProxy* list)
{
    while (list != nullptr)
    {
        CHlsProxy* next = list->m_deferredNext;
        list->Release();
        list = next;
    }
}

// Walks the registry one proxy at a time, the global mutex held only while
// stepping; the visitor runs without it.
template <class Visit>
void WalkRegistry(Visit visit)
{
    LockGlobal();
    ++g_http.listings;
    CHlsProxy* p = g_http.first;
    while (p != nullptr)
    {
        if (p->m_removed)
        {
            p = p->m_registryNext;
            continue;
        }
        p->AddRef();
        UnlockGlobal();
        visit(p);
        LockGlobal();
        CHlsProxy* next = p->m_registryNext;
        UnlockGlobal();
        p->Release();
        LockGlobal();
        p = next;
    }
    CHlsProxy* released = nullptr;
    if (--g_http.listings == 0)
        released = UnlinkDeferred();
    UnlockGlobal();
    ReleaseList(released);
}
} // namespace

namespace hlsproxy
{
void LockUserTable()
{
    LockUser();
}

void UnlockUserTable()
{
    UnlockUser();
}

bool AddUserRequest(SHlsProxyRequest* slot)
{
    const uint32_t id = static_cast<uint32_t>(slot->userRequestId);
    for (SHlsProxyRequest* s = g_userTable[id & (kUserBuckets - 1)]; s != nullptr; s = s->userNext)
        if (static_cast<uint32_t>(s->userRequestId) == id)
            return false;
    slot->inUserTable = true;
    slot->userNext = g_userTable[id & (kUserBuckets - 1)];
    g_userTable[id & (kUserBuckets - 1)] = slot;
    return true;
}

SHlsProxyRequest* TakeUserRequest(uint32_t id)
{
    return TakeUserSlot(id);
}

char* CopyText(const void* data, uint32_t length)
{
    return CopyBytes(data, length);
}

CBuffer BufferOverText(char* text, uint32_t length)
{
    return BufferOver(text, length);
}

int64_t NextVirtualSocket()
{
    LockGlobal();
    const int64_t number = g_http.nextSocket++;
    UnlockGlobal();
    return number;
}
} // namespace hlsproxy

// ---------------------------------------------------------------------------
// Process-wide state.

void CHlsProxy::GlobalInit(IHttpFrontEndHost* host)
{
    if (g_http.ready)
        return;
    g_http.ready = true;
    g_http.host = host;
    g_http.global = PalMutexCreate(&g_http.globalStorage, "CHlsProxy::globalMutex");
    g_http.first = nullptr;
    g_http.deferred = nullptr;
    g_http.listings = 0;
    g_http.nextSocket = kFirstVirtualSocket;
    LockUser();
    UnlockUser();
}

void CHlsProxy::GlobalFree()
{
    if (!g_http.ready)
        return;
    if (g_http.global != nullptr)
        PalMutexDelete(g_http.global);
    g_http.global = nullptr;
    g_http.host = nullptr;
    g_http.ready = false;
}

IHttpFrontEndHost* CHlsProxy::GetHost()
{
    return g_http.host;
}

bool CHlsProxy::GetProxyList(uint32_t* count)
{
    uint32_t seen = 0;
    WalkRegistry([&](CHlsProxy* p) {
        ++seen;
        if (!p->m_closeAsked)
        {
            p->m_closeAsked = true;
            if (p->m_closeReason == 0)
                p->m_closeReason = kReasonStop;
            p->Schedule(kEventClose);
        }
    });
    if (count != nullptr)
        *count = seen;
    return seen == 0;
}

void CHlsProxy::PrintProxies(void (*sendLine)(void* context, const char* line), void* context)
{
    static const char kSeparator[] = "+----------+---------------+-----+";
    char line[512];
    bool any = false;
    WalkRegistry([&](CHlsProxy* p) {
        if (!any)
        {
            any = true;
            sendLine(context, kSeparator);
            sendLine(context, "|        fd|             IP| Port|");
            sendLine(context, kSeparator);
        }
        snprintf(line, sizeof(line), "|%10lld|%15s|%5d|", static_cast<long long>(p->m_vfd), p->m_peer,
                 static_cast<int>(p->m_localPort));
        sendLine(context, line);
    });
    if (any)
        sendLine(context, kSeparator);
    else
        sendLine(context, "No http proxies found");
}

// ---------------------------------------------------------------------------
// Life cycle.

CHlsProxy::CHlsProxy(CServer*)
    : CRunnable(g_http.host != nullptr ? g_http.host->GetThreadPool() : nullptr, INPUT_GROUP, true),
      m_registryNext(nullptr), m_registryPrev(nullptr), m_deferredNext(nullptr), m_removed(false),
      m_closeAsked(false), m_host(g_http.host), m_mutex(nullptr), m_secure(false), m_file(nullptr), m_timer(nullptr),
      m_pollHandle(nullptr), m_socket(-1), m_vfd(0), m_localPort(0), m_authData(nullptr), m_closeReason(0), m_closeErrorCode(0),
      m_queueHead(nullptr), m_queueTail(nullptr), m_requestsInFlight(0), m_responsesQueued(0),
      m_userRequestsQueued(0), m_userRequestSeen(false), m_congested(false), m_congestionEntered(false),
      m_lastReadHadData(false), m_readingStopped(false), m_tlsState(3), m_closing(false), m_closed(false), m_alive(nullptr), m_aliveCount(0),
      m_aliveAdded(false)
{
    m_peer[0] = 0;
}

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

void CHlsProxy::SetAuthData(const char* text)
{
    TrackedDeleteArray(m_authData, TAVO_HERE);
    m_authData = text != nullptr ? CopyBytes(text, static_cast<uint32_t>(strlen(text))) : nullptr;
}

CFile* CHlsProxy::GetFile()
{
    if (m_file == nullptr)
        return nullptr;
    m_file->AddRef();
    return m_file;
}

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
    m_secure = m_host->IsSslPort(localPort);
    void* memory = TrackedNewArrayNothrow(m_secure ? sizeof(CSslFile) : sizeof(CFile), TAVO_HERE);
    if (memory == nullptr)
    {
        *failedStep = 2;
        return false;
    }
    m_file = m_secure ? static_cast<CFile*>(new (memory) CSslFile(0)) : new (memory) CFile(0);
    m_tlsState = m_secure ? 0 : 3;
    CResult attached = m_file->Attach(socket, vfd, peerAddress, localPort);
    if (attached.m_code != 0)
    {
        *failedStep = 3;
        return false;
    }
    return true;
}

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
    LockGlobal();
    proxy->AddRef();
    proxy->m_registryNext = g_http.first;
    proxy->m_registryPrev = nullptr;
    if (g_http.first != nullptr)
        g_http.first->m_registryPrev = proxy;
    g_http.first = proxy;
    UnlockGlobal();
    return proxy;
}

void CHlsProxy::Start()
{
    m_pollHandle = m_host->RegisterSocket(this, m_socket, m_vfd);
    if (m_pollHandle == nullptr)
    {
        LogPrint(g_errorLog, "HTTP Proxy virtualFd:%llu rfd:%lld, failed to add to epoll",
                 static_cast<unsigned long long>(m_vfd), static_cast<long long>(m_socket));
        RequestClose(kReasonPoll);
        return;
    }
    m_host->ArmTimer(m_timer, GetMonotonicTimeMs() + m_host->GetInactiveTimeoutMs());
    Schedule(kEventContinue);
}

void CHlsProxy::RequestClose(int32_t reason)
{
    if (m_closeReason == 0)
        m_closeReason = reason;
    m_closing = true;
    Schedule(kEventEnd);
}

CResult CHlsProxy::OnEvent(int eventKind, const SEventData* data)
{
    if (m_closed || (m_closing && eventKind != kEventEnd))
        return CResult();
    switch (eventKind)
    {
    case kEventReadable:
    case kEventWritable:
    case kEventContinue:
        if (m_tlsState != 3 && !StepTls())
            break;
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
    const uint32_t cycles = m_host->GetLiveReadCycles() > 0 ? m_host->GetLiveReadCycles() : 1;
    for (uint32_t cycle = 0; cycle < cycles && !m_readingStopped; ++cycle)
    {
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        const bool congested = m_congested;
        PalMutexUnlock(m_mutex);
        if (congested)
            return true;
        CBuffer block = m_file->Read(kReadSize);
        if (block.m_size == 0)
        {
            block.Release();
            m_lastReadHadData = false;
            return true;
        }
        m_lastReadHadData = true;
        bool close = false;
        SHttpRequestData* request = nullptr;
        bool more = m_engine.ParseData(block.m_cursor, block.m_size, close, request);
        while (more)
        {
            if (close)
            {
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
            if (request != nullptr)
                HandleRequest(request);
            else
                QueueErrorAnswer(503, "invalid or unsupported request", false);
            if (m_closing)
            {
                block.Release();
                return false;
            }
            more = m_engine.ParseData(nullptr, 0, close, request);
        }
        block.Release();
    }
    if (!m_readingStopped)
        Schedule(kEventContinue);
    return true;
}

// ---------------------------------------------------------------------------
// The response queue.

void CHlsProxy::UpdateCongestion()
{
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
    m_requestsInFlight += slot->requestLength;
    m_responsesQueued += slot->responseSize;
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
        m_requestsInFlight -= s->requestLength;
        m_responsesQueued -= s->responseSize;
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
    CHlsProxy* owner = slot->owner;
    m_host->FreeElement(HTTP_ELEMENT_PROXY_REQUEST, slot);
    if (owner != nullptr)
        owner->Release();
}

void CHlsProxy::QueueLocalAnswer(char* text, uint32_t length, bool closeFlag)
{
    SHlsProxyRequest* slot = static_cast<SHlsProxyRequest*>(m_host->AllocElement(HTTP_ELEMENT_PROXY_REQUEST));
    if (slot == nullptr)
    {
        TrackedDeleteArray(text, TAVO_HERE);
        RequestClose(kReasonProcessing);
        return;
    }
    slot->userRequestId = -1;
    slot->closeAfterResponse = closeFlag;
    slot->response = BufferOver(text, length);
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

bool CHlsProxy::QueueResponse(SHlsProxyRequest* slot, CFile* sinkFile, CBuffer response, SHlsFileListHead* head)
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
            stored = BufferOver(text, length);
        sinkFile = nullptr;
        head = nullptr;
    }
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closed || slot == nullptr)
    {
        const bool closed = m_closed;
        PalMutexUnlock(m_mutex);
        stored.Release();
        if (!closed)
            Schedule(kEventEnd);
        return false;
    }
    m_responsesQueued -= slot->responseSize;
    slot->response.Release();
    slot->response = stored;
    slot->responseSize = stored.m_size;
    m_responsesQueued += slot->responseSize;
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
    PalMutexUnlock(m_mutex);
    if (atHead)
        Schedule(kEventContinue);
    return true;
}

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

void CHlsProxy::SendResponses()
{
    const uint32_t cycles = m_host->GetLiveReadCycles() > 0 ? m_host->GetLiveReadCycles() : 1;
    uint32_t sent = 0;
    for (;;)
    {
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
            if (slot != nullptr)
            {
                if (slot->inUserTable)
                {
                    LockUser();
                    RemoveUserSlot(slot);
                    UnlockUser();
                }
                if (slot->sinkFile != nullptr && slot->sinkListHead != nullptr)
                    static_cast<CHlsFile*>(slot->sinkFile)->OnResponseSent(slot->sinkListHead);
                const bool closeAfter = slot->closeAfterResponse;
                FreeSlot(slot);
                if (closeAfter)
                {
                    RequestClose(kReasonProcessing);
                    return;
                }
            }
            if (++sent >= cycles)
            {
                Schedule(kEventContinue);
                return;
            }
        }
        PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        SHlsProxyRequest* head = m_queueHead;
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
    m_aliveAdded = true;
    return true;
}

void CHlsProxy::CheckInactivity()
{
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
    const bool idle = m_alive == nullptr && !m_aliveAdded && m_userRequestsQueued == 0 && !m_userRequestSeen;
    m_userRequestSeen = false;
    PalMutexUnlock(m_mutex);
    if (idle)
    {
        RequestClose(0);
        return;
    }
    m_aliveAdded = false;
    m_host->ArmTimer(m_timer, GetMonotonicTimeMs() + m_host->GetInactiveTimeoutMs());
}

// ---------------------------------------------------------------------------
// Closing.

void CHlsProxy::CloseSequence()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closed)
    {
        PalMutexUnlock(m_mutex);
        return;
    }
    m_closed = true;
    m_closing = true;
    PalMutexUnlock(m_mutex);

    m_host->CancelTimer(m_timer);
    if (m_pollHandle != nullptr)
    {
        m_host->UnregisterSocket(m_pollHandle, m_socket);
        m_pollHandle = nullptr;
    }
    LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld", static_cast<long long>(m_vfd),
             static_cast<long long>(m_socket));

    bool release = false;
    LockGlobal();
    if (g_http.listings == 0)
    {
        if (m_registryPrev != nullptr)
            m_registryPrev->m_registryNext = m_registryNext;
        else if (g_http.first == this)
            g_http.first = m_registryNext;
        if (m_registryNext != nullptr)
            m_registryNext->m_registryPrev = m_registryPrev;
        m_registryNext = m_registryPrev = nullptr;
        release = true;
    }
    else
    {
        m_removed = true;
        m_deferredNext = g_http.deferred;
        g_http.deferred = this;
    }
    UnlockGlobal();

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
            LockUser();
            RemoveUserSlot(slot);
            UnlockUser();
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

// CServer: what the HTTP front end uses of the server (the front end stands
// below the server and reaches it through IHttpFrontEndHost), the element
// pairs of its records and the sink lookups by key and descriptor.
#include "Engine/Server/CServerHttp.h"

#include <cstring>
#include <new>

#include "Engine/API/CSettings.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/Http/IHttpFrontEndHost.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CStreamIO.h"

// The export behind which the host answers user HTTP requests; kept in the
// program by this reference.
extern "C" int answerHttpRequest(uint32_t requestId, const void* response, int32_t length);
// The used attribute keeps this array, and with it the reference to answerHttpRequest, from being
// dropped as unreferenced.
__attribute__((used)) static void* const g_httpExports[] = {reinterpret_cast<void*>(&answerHttpRequest)};

namespace
{
// The memory comes back zeroed up to size; a missing storage yields null.
void* TakeElement(CListElementsStorage* storage, uint32_t size)
{
    if (storage == nullptr)
        return nullptr;
    void* element = storage->Alloc();
    if (element != nullptr)
        memset(element, 0, size);
    return element;
}

// The poll record of a registered proxy socket is released, with the
// runnable's reference, once the poll has let go of it.
void OnPollEntryDone(void* userData, SFilePollEntry*)
{
    // The runnable pointer is cleared before the record is released, so nothing reaches the
    // runnable through the record. The runnable reference taken in RegisterSocket is dropped last.
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    CRunnable* runnable = record->m_runnable;
    record->m_runnable = nullptr;
    SServerFilePollFdData::Release(record);
    if (runnable != nullptr)
        runnable->Release();
}

// Adapter handed to the HTTP front end; each call forwards to the server it was built for.
class CServerHttpHost : public IHttpFrontEndHost
{
public:
    explicit CServerHttpHost(CServer* server) : m_server(server) {}

    CThreadPool* GetThreadPool() override { return m_server->GetThreadPool(); }
    CCallbackDispatcher* GetDispatcher() override { return m_server->GetDispatcher(); }
    bool IsSslPort(int32_t port) override { return m_server->IsSslPort(port); }
    bool IsStopping() override { return m_server->IsStopRequested(); }
    uint32_t GetInactiveTimeoutMs() override
    {
        // A missing config or a non-positive value gives 30000 ms; for example, -5 becomes 30000.
        const int32_t value = m_server->GetConfig() != nullptr ? m_server->GetConfig()->inactiveTimeoutMs : 30000;
        return value > 0 ? static_cast<uint32_t>(value) : 30000u;
    }
    uint32_t GetLiveReadCycles() override
    {
        // A missing config or a non-positive value gives 10 cycles.
        const int32_t value = m_server->GetConfig() != nullptr ? m_server->GetConfig()->liveReadCycles : 10;
        return value > 0 ? static_cast<uint32_t>(value) : 10u;
    }

    void* RegisterSocket(CRunnable* runnable, int64_t socket, int64_t vfd) override
    {
        CFilePoll* poll = CFilePoll::Get();
        // The record is created without reference or event callbacks. Its descriptor is set to the
        // virtual fd, which DeliverSocketEvent passes on in event data.
        SServerFilePollFdData* record = m_server->AllocFilePollFdData(runnable, nullptr, nullptr, nullptr);
        if (poll == nullptr || record == nullptr)
        {
            if (record != nullptr)
                SServerFilePollFdData::Release(record);
            return nullptr;
        }
        record->m_descriptor = vfd;
        record->m_entry.completion = OnPollEntryDone;
        // This reference is owned by the record and released by OnPollEntryDone, so it is taken
        // only once the record exists.
        runnable->AddRef();
        SConnectionError error;
        if (poll->Register(socket, &record->m_entry, &error) != 0)
            return nullptr;  // the completion released both
        // The record is the handle the front end passes back to UnregisterSocket.
        return record;
    }
    void UnregisterSocket(void* handle, int64_t socket) override
    {
        CFilePoll* poll = CFilePoll::Get();
        SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(handle);
        if (poll != nullptr && record != nullptr)
            poll->Unregister(socket, &record->m_entry, 0);
    }

    void* CreateTimer(CRunnable* runnable) override
    {
        SServerTimerContext* timer = TrackedConstruct<SServerTimerContext>(TAVO_HERE);
        // Kind 1 with the runnable as owner makes expiry schedule that runnable; the context lives
        // on the wheel at index 0.
        if (timer != nullptr)
            timer->Init(1, runnable, 0);
        return timer;
    }
    void ArmTimer(void* timer, uint64_t deadlineMs) override
    {
        SEventData data;
        memset(&data, 0, sizeof(data));
        // Zeroed event data means the runnable receives an empty payload. AddTimer replaces the
        // deadline if the timer is already armed.
        m_server->AddTimer(deadlineMs, *static_cast<SServerTimerContext*>(timer), &data);
    }
    void CancelTimer(void* timer) override { m_server->CancelTimer(*static_cast<SServerTimerContext*>(timer)); }
    void DestroyTimer(void* timer) override
    {
        // These contexts come from TrackedConstruct, not a storage, so they are destroyed the same
        // way.
        TrackedDestroy(static_cast<SServerTimerContext*>(timer), TAVO_HERE);
    }

    void* AllocElement(EHttpElement kind) override
    {
        switch (kind)
        {
        case HTTP_ELEMENT_PROXY_REQUEST:
            return m_server->AllocHlsProxyRequest();
        case HTTP_ELEMENT_ALIVE_STREAM:
            return m_server->AllocHlsProxyAliveStream();
        case HTTP_ELEMENT_FILE_LIST_HEAD:
            return m_server->AllocHlsFileListHead();
        case HTTP_ELEMENT_FILE_REQUEST:
            return m_server->AllocHlsFileRequest();
        }
        // Unknown kinds yield null; FreeElement ignores them.
        return nullptr;
    }
    void FreeElement(EHttpElement kind, void* element) override
    {
        switch (kind)
        {
        case HTTP_ELEMENT_PROXY_REQUEST:
            m_server->FreeHlsProxyRequest(element);
            break;
        case HTTP_ELEMENT_ALIVE_STREAM:
            m_server->FreeHlsProxyAliveStream(element);
            break;
        case HTTP_ELEMENT_FILE_LIST_HEAD:
            m_server->FreeHlsFileListHead(element);
            break;
        case HTTP_ELEMENT_FILE_REQUEST:
            m_server->FreeHlsFileRequest(element);
            break;
        }
    }

    SServerStreamInfo* FindStreamByPath(const char* key, uint32_t hash) override
    {
        return m_server->FindStreamByPath(key, hash);
    }
    bool ConnectionExists(int64_t vfd) override
    {
        // The lookup returns a referenced record, which is released straight away since only its
        // existence matters.
        SServerStreamInfo* record = m_server->FindByVirtualFd(vfd);
        if (record == nullptr)
            return false;
        record->Release();
        return true;
    }

    // Builds the record before the opener runs. A failed allocation, mutex, key copy or open
    // returns null after releasing what was made. The record is marked kind 2 and keyed by its
    // path, with the opener as key owner. On success the allocated record reference goes back to
    // the caller, unlike OnIncomingConnection, which drops its own.
    SServerStreamInfo* OpenSink(int64_t socketNumber, int64_t vfd, const char* peer, int32_t port, const char* key,
                                uint32_t hash) override
    {
        SServerStreamInfo* record = m_server->AllocServerStreamInfo();
        if (record == nullptr)
            return nullptr;
        CMediaOpener* opener = TrackedConstruct<CMediaOpener>(TAVO_HERE, m_server);
        if (!record->CreateMutex() || opener == nullptr)
        {
            if (opener != nullptr)
                opener->Release();
            record->Release();
            return nullptr;
        }
        record->vfd = vfd;
        record->rfd = socketNumber;
        record->peerAddress = SharedStringDup(peer, TAVO_HERE);
        record->peerPort = port;
        record->key = SharedStringDup(key, TAVO_HERE);
        record->keyHash = static_cast<int32_t>(hash);
        record->kind = 2;  // a sink, indexed by its key
        if (record->key == nullptr ||
            !opener->OpenIncoming(record, vfd, socketNumber, peer, port, key, hash))
        {
            opener->Release();
            record->Release();
            return nullptr;
        }
        // As for plain incoming connections, this extra reference keeps the opener alive from
        // registration until its start is scheduled.
        opener->AddRef();
        record->opener = opener;
        record->keyOwner = opener;
        if (!m_server->RegisterStreamUnlessStopping(record))
        {
            // The stop's close requests have begun and would miss this
            // sink: it goes with the server.
            record->Lock();
            // The key owner is cleared under the lock before the opener references are dropped.
            record->keyOwner = nullptr;
            record->Unlock();
            m_server->DropUnregisteredOpener(record, opener);
            return nullptr;
        }
        opener->Schedule(OPENER_EVENT_START, nullptr);
        opener->Release();
        return record;
    }

    CFile* GetConnectionFile(SServerStreamInfo* record) override
    {
        // The sink's stream object once it exists, else the opener.
        record->Lock();
        CStreamIO* stream = record->streamIO;
        // References are taken under the lock so both objects outlive the unlock, and GetFile runs
        // outside it. As in OnIncomingConnection, the caller releases the returned file.
        CMediaOpener* opener = stream == nullptr ? record->opener : nullptr;
        if (stream != nullptr)
            stream->AddRef();
        if (opener != nullptr)
            opener->AddRef();
        record->Unlock();
        CFile* file = nullptr;
        if (stream != nullptr)
        {
            file = stream->GetFile();
            stream->Release();
        }
        else if (opener != nullptr)
        {
            file = opener->GetFile();
            opener->Release();
        }
        return file;
    }

private:
    CServer* m_server;
};
} // namespace

IHttpFrontEndHost* ServerHttpHost(CServer* server)
{
    // One host exists at a time, in static storage. A call for a different server builds a new
    // host in place, so earlier host pointers then forward to the new server.
    static CServerHttpHost* host = nullptr;
    static CServer* owner = nullptr;
    if (host == nullptr || owner != server)
    {
        alignas(CServerHttpHost) static unsigned char storage[sizeof(CServerHttpHost)];
        host = new (storage) CServerHttpHost(server);
        owner = server;
    }
    return host;
}

// Each pair below draws zeroed elements of the CHlsProxy record sizes from its own storage; null
// frees are ignored.
void* CServer::AllocHlsProxyRequest()
{
    return TakeElement(m_storages[STORAGE_HLS_PROXY_REQUESTS], CHlsProxy::kRequestSize);
}

void CServer::FreeHlsProxyRequest(void* element)
{
    if (element != nullptr)
        m_storages[STORAGE_HLS_PROXY_REQUESTS]->Free(element, __FILE__, __LINE__);
}

void* CServer::AllocHlsProxyAliveStream()
{
    return TakeElement(m_storages[STORAGE_HLS_PROXY_ALIVE_STREAMS], CHlsProxy::kAliveStreamSize);
}

void CServer::FreeHlsProxyAliveStream(void* element)
{
    if (element != nullptr)
        m_storages[STORAGE_HLS_PROXY_ALIVE_STREAMS]->Free(element, __FILE__, __LINE__);
}

void* CServer::AllocHlsFileListHead()
{
    return TakeElement(m_storages[STORAGE_HLS_FILE_LIST_HEADS], CHlsProxy::kFileListHeadSize);
}

void CServer::FreeHlsFileListHead(void* element)
{
    if (element != nullptr)
        m_storages[STORAGE_HLS_FILE_LIST_HEADS]->Free(element, __FILE__, __LINE__);
}

void* CServer::AllocHlsFileRequest()
{
    return TakeElement(m_storages[STORAGE_HLS_FILE_REQUESTS], CHlsProxy::kFileRequestSize);
}

void CServer::FreeHlsFileRequest(void* element)
{
    if (element != nullptr)
        m_storages[STORAGE_HLS_FILE_REQUESTS]->Free(element, __FILE__, __LINE__);
}

bool CServer::IsSslPort(int32_t port) const
{
    // The value -10001 counts as SSL without a look at the port list.
    if (port == -10001)
        return true;
    // A null port array makes every listed check fail, so only -10001 can succeed.
    for (int32_t i = 0; i < m_sslPortCount; i++)
        if (m_sslPorts != nullptr && m_sslPorts[i] == port)
            return true;
    return false;
}

SServerStreamInfo* CServer::FindStreamByPath(const char* key, uint32_t hash)
{
    // Empty keys and keys without a slash find nothing.
    if (key == nullptr || key[0] == 0)
        return nullptr;
    const char* slash = strrchr(key, '/');
    if (slash == nullptr)
        return nullptr;
    LockStreams();
    SServerStreamInfo* record =
        m_streams.FindByKey(key, static_cast<int32_t>(hash), static_cast<uint32_t>(slash - key + 1));
    // Closing records are skipped. A hit is referenced before the lock drops, and the caller must
    // release it.
    if (record != nullptr && IsClosing(record))
        record = nullptr;
    if (record != nullptr)
        record->AddRef();
    UnlockStreams();
    return record;
}

/*
 * Runs the client side of the transcoder services for the host. ConnectServices builds a host
 * request whose services each start their connections one after another; the connection events
 * (accepted, reconnecting, closed, removed) then move each service into m_services or close it,
 * and post state and answer callbacks. Sessions pick a service, then the least loaded established
 * connection, and the load counters rise here and fall in SessionRemoved. Statistics rounds run in
 * two slots, 0 for the host and 1 for the CLI output, and end when every asked service answers or
 * the time limit passes in OnTimerAt. m_mutex guards the services, requests and slots; connections
 * are scheduled or given requests only after the lock is left, each under its own added reference.
 */
#include "Engine/Transcoder/CTranscoder2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/Pal/ScopedLock.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Transcoder/StatisticsOutput.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Engine/Transcoder/TranscoderChoice.h"
#include "Engine/Transcoder/TranscoderStatistics.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include <unistd.h>

namespace {

// The single instance; while it is set, CreateTranscoderServiceClient refuses to make another.
CTranscoder2* g_transcoder2 = nullptr;

// OnPeriodicCheck wakes every connection at most once per this interval.
const uint64_t kPeriodicCheckMs = 5000;
// TrimStorages runs at most once per this interval.
const uint64_t kTrimPeriodMs = 10000;
// Blocks of the storages that held no record for this long are given back.
const uint64_t kTrimIdleMs = 300000;
const uint32_t kStorageBlockSize = 16384;
// A few connections a block: they are large and few.
const uint32_t kConnectionBlockSize = 65536;
// Passed to the statistics table's constructor.
const uint32_t kOutputNames = 256;
// Time limit of each CLI output round (slot 1). Once it passes, OnTimerAt completes the round and
// every silent service gets a failed entry.
const uint32_t kOutputTimeLimitMs = 500;

// Negative result codes that the public entry points return to the host.
enum {
    kNotStarted = -12,
    kStopping = -11,
    kNoElement = -4,
    kNoService = -7,
    kReconnecting = -8,
    kDisconnecting = -9,
    kRoundInProgress = -17,
    kNobodyToAsk = -19,
};

}  // namespace

CTranscoder2* TranscoderServiceClient()
{
    return g_transcoder2;
}

// Answers null when an instance exists, the host is null, allocation fails or Init fails. A
// manager that fails Init is deleted before the return.
CTranscoder2* CreateTranscoderServiceClient(ITranscoderHost* host)
{
    if (g_transcoder2 != nullptr || host == nullptr)
        return nullptr;
    CTranscoder2* manager = new (std::nothrow) CTranscoder2(host);
    if (manager == nullptr)
        return nullptr;
    if (!manager->Init()) {
        delete manager;
        return nullptr;
    }
    g_transcoder2 = manager;
    return manager;
}

// A second call deletes null, which does nothing.
void DestroyTranscoderServiceClient()
{
    delete g_transcoder2;
    g_transcoder2 = nullptr;
}

// The wheel starts at the current monotonic time, so deadlines passed to Arm share the clock that
// OnTimerAt advances it with.
CTranscoder2::CTranscoder2(ITranscoderHost* host)
    : m_host(host), m_wheel(GetMonotonicTimeMs()), m_table(kOutputNames)
{
}

CTranscoder2::~CTranscoder2()
{
    // The table's names live in a storage that goes before the table.
    m_table.Clear();
    for (SSlot& slot : m_slots)
        ReleaseTranscoderStatistics(slot.results);
    // Only the mutexes that Init managed to create are deleted, because Init can fail part way.
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
    if (m_sofMutex != nullptr)
        PalMutexDelete(m_sofMutex);
    // The connections still alive keep their storage.
    if (m_connectionsStorage != nullptr)
        m_connectionsStorage->Release();
}

bool CTranscoder2::Init()
{
    // Both mutexes are created before the storages. A failure later in Init still leaves them for
    // the destructor to delete.
    m_mutex = PalMutexCreate(&m_mutexStorage, "CTranscoder2::m_mutex");
    m_sofMutex = PalMutexCreate(&m_sofMutexStorage, "CTranscoder2::m_sofMutex");
    if (!m_servicesStorage.Init(sizeof(SService), kStorageBlockSize) ||
        !m_requestsStorage.Init(sizeof(SHostRequest), kStorageBlockSize) ||
        !m_connectionRequestsStorage.Init(sizeof(STranscoderRequest), kStorageBlockSize) ||
        !m_statsOutputStorage.Init(CTranscoderStatisticsTable::NameRecordSize(), kStorageBlockSize))
        return false;
    m_connectionsStorage = CTranscoderSharedStorage::Create("m_transcoderConnectionsStorage",
                                                            sizeof(CTranscoderConnection), kConnectionBlockSize);
    if (m_connectionsStorage == nullptr)
        return false;
    // The statistics table keeps its names in this storage, which is why the destructor clears the
    // table first.
    m_table.SetStorage(&m_statsOutputStorage);
    if (m_mutex == nullptr || m_sofMutex == nullptr)
        return false;
    // The server name is the configured tavoName when it is set and non-empty, otherwise the
    // host's name. Init fails when neither exists.
    CSettings* settings = m_host->GetTranscoderSettings();
    const char* name = settings != nullptr ? settings->tavoName : nullptr;
    if (name == nullptr || name[0] == 0) {
        name = m_host->GetTranscoderHostName();
        if (name == nullptr)
            return false;
    }
    m_serverName = name;
    return true;
}

// ---------------------------------------------------------------- requests

STranscoderRequest* CTranscoder2::NewRequest(int kind)
{
    // Every request counts in m_requestCount until FreeRequest. IsStopped waits for the count to
    // reach zero, so each NewRequest needs a matching FreeRequest.
    STranscoderRequest* request = m_connectionRequestsStorage.New<STranscoderRequest>();
    if (request == nullptr)
        return nullptr;
    request->kind = kind;
    PalAtomicIncrement(&m_requestCount);
    return request;
}

void CTranscoder2::FreeRequest(STranscoderRequest* request)
{
    if (request == nullptr)
        return;
    // The request holds a reference on its session link, which goes with the request.
    if (request->link != nullptr)
        request->link->Release();
    m_connectionRequestsStorage.Delete(request);
    PalAtomicDecrement(&m_requestCount);
}

void CTranscoder2::ReleaseChunk(SMediaChunk* chunk)
{
    ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
}

// m_receivedChunks counts chunk records taken here and not yet released or handed on.
// ReportStorageLeaks reports it as m_mediaChunksStorage.
SMediaChunk* CTranscoder2::AllocReceivedChunk()
{
    SMediaChunk* chunk = AllocMediaChunkRecord();
    if (chunk != nullptr)
        PalAtomicIncrement(&m_receivedChunks);
    return chunk;
}

void CTranscoder2::ReleaseReceivedChunk(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return;
    PalAtomicDecrement(&m_receivedChunks);
    ReleaseChunk(chunk);
}

// Lowers the count without releasing the chunk, because the record now belongs to whoever took it.
void CTranscoder2::ReceivedChunkHandedOn(SMediaChunk* chunk)
{
    if (chunk != nullptr)
        PalAtomicDecrement(&m_receivedChunks);
}

CThreadPool* CTranscoder2::GetThreadPool()
{
    return m_host->GetTranscoderThreadPool();
}

const char* CTranscoder2::GetServerName()
{
    return m_serverName.c_str();
}

// ---------------------------------------------------------------- connect

int CTranscoder2::ConnectServices(bool fromConfiguration, uint32_t requestId, int32_t count,
                                  const STranscoderServiceRecord* services, int32_t allOrNothing)
{
    // Validation comes before any allocation or locking, and its code goes back to the host
    // unchanged.
    int check = CheckTranscoderServices(requestId, count, services);
    if (check != 0)
        return check;
    CSettings* settings = m_host->GetTranscoderSettings();
    // The settings are read once, outside the lock, and every connection of this call gets the
    // same values.
    STranscoderConnectionSettings connectionSettings = MakeTranscoderConnectionSettings(
        settings->inactiveTimeoutMs, settings->reconnectInitialDelayMs, settings->reconnectPeriodMs,
        settings->reconnectsNumber, settings->transcodingsTransferStartTimeMs);
    std::vector<CTranscoderConnection*> toStart;
    {
        ScopedLock lock(m_mutex);
        if (m_stopping)
            return kStopping;
        // A connect from the configuration is allowed before Enable; a connect from the host needs
        // m_started.
        if (!m_started && !fromConfiguration)
            return kNotStarted;
        SHostRequest* request = m_requestsStorage.New<SHostRequest>();
        if (request == nullptr)
            return kNoElement;
        request->connect = true;
        request->fromConfiguration = fromConfiguration;
        request->allOrNothing = allOrNothing != 0;
        request->requestId = requestId;
        // descs keeps copies of the caller's records and hosts keeps owned copies of their host
        // names. FinishConnectRequest reads the names from hosts, because the caller's pointers
        // may not outlive this call.
        request->descs.assign(services, services + count);
        for (int32_t i = 0; i < count; i++)
            request->hosts.push_back(services[i].host);
        bool failed = false;
        for (int32_t i = 0; i < count && !failed; i++) {
            SService* service = m_servicesStorage.New<SService>();
            if (service == nullptr) {
                failed = true;
                break;
            }
            // When the counter wraps to 0 it restarts at 1, so 0 is never handed out as a next id.
            service->id = m_nextServiceId++;
            if (m_nextServiceId == 0)
                m_nextServiceId = 1;
            service->desc = services[i];
            service->host = services[i].host;
            // The description's host pointer is moved to the service's own string, so the
            // description no longer points into the caller's memory.
            service->desc.host = service->host.c_str();
            service->fromConfiguration = fromConfiguration;
            service->request = request;
            service->starting = true;
            request->services.push_back(service);
            for (int32_t c = 0; c < services[i].connections; c++) {
                CTranscoderConnection* connection = m_connectionsStorage->New<CTranscoderConnection>(this, this);
                if (connection == nullptr) {
                    failed = true;
                    break;
                }
                connection->SetStorage(m_connectionsStorage);
                service->connections.push_back(connection);
                // Connections are numbered from 1 within their service; connection c gets c + 1.
                if (!connection->Init(service->host.c_str(), static_cast<uint32_t>(services[i].port),
                                      services[i].sendBufferSize, services[i].receiveBufferSize, service, service->id,
                                      static_cast<uint32_t>(c + 1), connectionSettings)) {
                    failed = true;
                    break;
                }
            }
        }
        // Nothing has been scheduled yet, so undoing means releasing every connection made so far
        // and deleting each service and the request; the host is not called back.
        if (failed) {
            // Undo: nothing was started yet.
            for (SService* service : request->services) {
                for (CTranscoderConnection* connection : service->connections)
                    connection->Release();
                m_servicesStorage.Delete(service);
            }
            m_requestsStorage.Delete(request);
            return -1;
        }
        m_requests.push_back(request);
        // Only the first connection of each service starts here, with started = 1.
        // OnConnectionAccepted starts the next one after each accept. With 3 connections, the
        // second and third start on the first and second accepts.
        for (SService* service : request->services) {
            service->started = 1;
            toStart.push_back(service->connections.front());
        }
    }
    // Scheduling happens after the lock is left, so the connections' handlers can take m_mutex.
    for (CTranscoderConnection* connection : toStart)
        connection->Schedule(TRANSCODER_EVENT_START);
    return 0;
}

void CTranscoder2::OnConnectionAccepted(CTranscoderConnection* connection, uint32_t status)
{
    std::vector<CTranscoderConnection*> toClose;
    CTranscoderConnection* next = nullptr;
    SHostRequest* finished = nullptr;
    {
        ScopedLock lock(m_mutex);
        SService* service = ServiceOf(connection);
        SHostRequest* request = service->request;
        // A status of 2 or more is a refusal. It closes every connection of the service and, for
        // an all-or-nothing request, fails the request and closes every service in it.
        if (status >= 2) {
            service->refused = true;
            service->starting = false;
            CloseConnections(service, toClose, false);
            if (request != nullptr && request->allOrNothing) {
                request->failed = true;
                for (SService* other : request->services) {
                    other->starting = false;
                    CloseConnections(other, toClose, false);
                }
            }
        } else if (service->starting) {
            // While the service is still starting, an accept starts the next unstarted connection.
            // Once all have started, the service stops starting.
            if (service->started < service->connections.size()) {
                next = service->connections[service->started++];
            } else {
                service->starting = false;
            }
        }
        // A connect request settles once none of its services is starting.
        if (request != nullptr && request->connect) {
            bool anyStarting = false;
            for (SService* s : request->services)
                anyStarting = anyStarting || s->starting;
            if (!anyStarting) {
                finished = request;
                CheckConnectRequest(request, toClose);
            }
        }
    }
    if (next != nullptr)
        next->Schedule(TRANSCODER_EVENT_START);
    for (CTranscoderConnection* c : toClose)
        c->Schedule(RUNNABLE_EVENT_CLOSE);
    (void)finished;
}

// Called under the mutex when no service of the request is still starting:
// the services that stand move to the services list and the request is
// answered; the others close.
void CTranscoder2::CheckConnectRequest(SHostRequest* request, std::vector<CTranscoderConnection*>& toClose)
{
    for (SService* s : request->services)
        if (s->starting)
            return;
    // A request already settled is no longer listed, so a second settlement does nothing.
    auto it = std::find(m_requests.begin(), m_requests.end(), request);
    if (it == m_requests.end())
        return;
    m_requests.erase(it);
    for (size_t i = 0; i < request->services.size(); i++) {
        SService* service = request->services[i];
        // A service stands only when the request did not fail, the service was not refused and at
        // least one connection is left.
        bool stands = !request->failed && !service->refused && !service->connections.empty();
        service->request = nullptr;
        if (stands) {
            // The service id is written into the request's descriptions, so the answer reports it.
            // A service that does not stand reports -1.
            request->descs[i].serviceId = static_cast<int32_t>(service->id);
            service->desc.serviceId = static_cast<int32_t>(service->id);
            m_services.push_back(service);
        } else {
            request->descs[i].serviceId = -1;
            CloseConnections(service, toClose, false);
            // A failed service with no connections left is freed now. One with connections left
            // waits in m_leaving until OnConnectionRemoved takes its last connection.
            if (service->connections.empty())
                FreeService(service);
            else
                m_leaving.push_back(service);
        }
    }
    // FinishConnectRequest deletes the request, so it must not be used after this.
    FinishConnectRequest(request);
}

void CTranscoder2::FinishConnectRequest(SHostRequest* request)
{
    // A configuration connect answers per service through the host. A serviceId above 0 counts as
    // connected.
    if (request->fromConfiguration) {
        // The services of the request may be gone already: only the
        // descriptions are read.
        for (size_t i = 0; i < request->descs.size(); i++)
            m_host->OnConfiguredServiceConnected(request->hosts[i].c_str(),
                                                 static_cast<uint32_t>(request->descs[i].port),
                                                 request->descs[i].serviceId > 0, request->descs[i].serviceId);
    } else if (!m_stopping) {
        // The descriptions, with the host names copied behind them, pass to
        // the host with the callback.
        size_t count = request->descs.size();
        // The block holds count records, then the host names, each ended by a zero byte. Each
        // record's host points at its own name. For names "a" and "bc", size is 2 * sizeof(record)
        // + 2 + 3.
        size_t size = count * sizeof(STranscoderServiceRecord);
        for (const std::string& h : request->hosts)
            size += h.size() + 1;
        uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
        if (block != nullptr) {
            STranscoderServiceRecord* records = reinterpret_cast<STranscoderServiceRecord*>(block);
            char* text = reinterpret_cast<char*>(block + count * sizeof(STranscoderServiceRecord));
            for (size_t i = 0; i < count; i++) {
                records[i] = request->descs[i];
                memcpy(text, request->hosts[i].c_str(), request->hosts[i].size() + 1);
                records[i].host = text;
                text += request->hosts[i].size() + 1;
            }
            // A non-zero result means the callback was not posted, so the block is freed here;
            // otherwise it travels with the callback. When allocation fails, the host gets no
            // answer.
            if (PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_CONNECT_TRANSCODER_SERVICES,
                             static_cast<int>(request->requestId), static_cast<int>(count), block) != 0)
                TrackedDeleteArray(block, TAVO_HERE);
        }
    }
    m_requestsStorage.Delete(request);
}

// Collects the connections to close, without duplicates and skipping those already closed. With
// onlyIdle, it also skips those that still carry sessions. The caller schedules the closes after
// leaving the lock.
void CTranscoder2::CloseConnections(SService* service, std::vector<CTranscoderConnection*>& toClose, bool onlyIdle)
{
    for (CTranscoderConnection* c : service->connections) {
        if (c->GetState() == kTranscoderClosed)
            continue;
        if (onlyIdle && c->m_sessions != 0)
            continue;
        if (std::find(toClose.begin(), toClose.end(), c) == toClose.end())
            toClose.push_back(c);
    }
}

void CTranscoder2::FreeService(SService* service)
{
    for (int slot = 0; slot < 2; slot++)
        service->lastAnswered[slot] = nullptr;
    m_servicesStorage.Delete(service);
}

// ---------------------------------------------------------------- disconnect

int CTranscoder2::DisconnectServices(uint32_t requestId, int32_t count, const int32_t* ids)
{
    // Request ids above 0x7FFFFFFF are refused because the answer passes the id as an int.
    if (ids == nullptr || count < 1 || requestId > 0x7FFFFFFFu)
        return kTranscoderInvalidArgument;
    std::vector<CTranscoderConnection*> toClose;
    bool none = false;
    {
        ScopedLock lock(m_mutex);
        if (m_stopping)
            return kStopping;
        if (!m_started)
            return kNotStarted;
        SHostRequest* request = m_requestsStorage.New<SHostRequest>();
        if (request == nullptr)
            return kNoElement;
        request->connect = false;
        request->requestId = requestId;
        request->ids.assign(ids, ids + count);
        // Ids that match no listed service are skipped. Each matched service leaves m_services, is
        // marked disconnecting and has its connections closed.
        for (int32_t i = 0; i < count; i++) {
            for (auto it = m_services.begin(); it != m_services.end(); ++it) {
                if ((*it)->id == static_cast<uint32_t>(ids[i])) {
                    SService* service = *it;
                    // The loop breaks right after the erase, so the erased iterator is never
                    // advanced.
                    m_services.erase(it);
                    service->disconnecting = true;
                    service->request = request;
                    request->services.push_back(service);
                    CloseConnections(service, toClose, false);
                    break;
                }
            }
        }
        // When no id matched, the request is deleted and the host is answered at once below.
        // Otherwise the answer comes from OnConnectionRemoved when the last service of the request
        // loses its last connection.
        none = request->services.empty();
        if (none) {
            m_requestsStorage.Delete(request);
        } else {
            m_requests.push_back(request);
            }
    }
    for (CTranscoderConnection* c : toClose)
        c->Schedule(RUNNABLE_EVENT_CLOSE);
    if (none) {
        // The host receives its own copy of the ids. The copy is freed here when the callback
        // cannot be posted.
        int32_t* copy = static_cast<int32_t*>(TrackedNewArrayNothrow(sizeof(int32_t) * count, TAVO_HERE));
        if (copy != nullptr) {
            memcpy(copy, ids, sizeof(int32_t) * count);
            if (PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_DISCONNECT_TRANSCODER_SERVICES,
                             static_cast<int>(requestId), static_cast<int>(count), copy) != 0)
                TrackedDeleteArray(copy, TAVO_HERE);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- connection events

bool CTranscoder2::OnConnectionReconnecting(CTranscoderConnection* connection)
{
    ScopedLock lock(m_mutex);
    SService* service = ServiceOf(connection);
    // Returning false tells the connection not to reconnect: the service is in a request, is
    // disconnecting, or the manager is stopping.
    if (service->request != nullptr || m_stopping || service->disconnecting)
        return false;
    // Only the first connection of a service to start reconnecting posts state 1.
    // m_reconnectingCounted makes sure each connection lowers the count at most once later.
    bool first = service->reconnecting == 0;
    service->reconnecting++;
    connection->m_reconnectingCounted = true;
    if (first && service->closedForGood == 0 && !m_stopping)
        PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_TRANSCODER_SERVICE_STATE,
                     static_cast<int>(service->id), 1);
    return true;
}

void CTranscoder2::OnConnectionReconnected(CTranscoderConnection* connection)
{
    ScopedLock lock(m_mutex);
    SService* service = ServiceOf(connection);
    if (connection->m_reconnectingCounted) {
        connection->m_reconnectingCounted = false;
        service->reconnecting--;
    }
    // The timer serves both reconnection and transfer, so a finished reconnection cancels it.
    m_wheel.Cancel(&connection->m_timer);
    // State 2 is posted only when no connection is still reconnecting and none has closed for
    // good.
    if (service->reconnecting == 0 && service->closedForGood == 0 && !service->disconnecting && !m_stopping)
        PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_TRANSCODER_SERVICE_STATE,
                     static_cast<int>(service->id), 2);
}

void CTranscoder2::OnConnectionReconnectFailed(CTranscoderConnection* connection)
{
    ScopedLock lock(m_mutex);
    m_wheel.Cancel(&connection->m_timer);
}

void CTranscoder2::OnConnectionClosed(CTranscoderConnection* connection)
{
    std::vector<CTranscoderConnection*> toClose;
    {
        ScopedLock lock(m_mutex);
        SService* service = ServiceOf(connection);
        m_wheel.Cancel(&connection->m_timer);
        if (connection->m_reconnectingCounted) {
            connection->m_reconnectingCounted = false;
            service->reconnecting--;
        }
        // Closes during a request or a disconnect, and repeated closes of the same connection,
        // leave the close count unchanged.
        if (service->request != nullptr || service->disconnecting || connection->m_closedCounted)
            return;
        connection->m_closedCounted = true;
        bool first = service->closedForGood == 0;
        service->closedForGood++;
        // The first close for good of a listed service posts state 3 and closes only the service's
        // idle connections; those still carrying sessions stay open.
        if (first && std::find(m_services.begin(), m_services.end(), service) != m_services.end()) {
            CloseConnections(service, toClose, true);
            if (!m_stopping)
                PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_TRANSCODER_SERVICE_STATE,
                             static_cast<int>(service->id), 3);
        }
    }
    // The closing connection itself is not scheduled again.
    for (CTranscoderConnection* c : toClose)
        if (c != connection)
            c->Schedule(RUNNABLE_EVENT_CLOSE);
}

void CTranscoder2::OnConnectionRemoved(CTranscoderConnection* connection)
{
    std::vector<CTranscoderConnection*> toClose;
    {
        ScopedLock lock(m_mutex);
        SService* service = ServiceOf(connection);
        // m_removed makes a later SessionRemoved of this connection do nothing, because its
        // counters leave with it.
        connection->m_removed = true;
        m_wheel.Cancel(&connection->m_timer);
        auto it = std::find(service->connections.begin(), service->connections.end(), connection);
        if (it != service->connections.end()) {
            // A connection not yet started in a connect request starts no more.
            size_t index = static_cast<size_t>(it - service->connections.begin());
            // Lowering started keeps it on the next unstarted connection. With started = 2,
            // removing index 0 makes it 1, which is the old index 2.
            if (index < service->started)
                service->started--;
            service->connections.erase(it);
        }
        for (int slot = 0; slot < 2; slot++)
            if (service->lastAnswered[slot] == connection)
                service->lastAnswered[slot] = nullptr;
        SHostRequest* request = service->request;
        // During a connect, a removed connection marks the service refused unless the request has
        // already failed. A starting service that is now empty, or refused, stops starting, and
        // the refused one closes the rest of its connections.
        if (request != nullptr && request->connect) {
            // Closed while connecting: refused, unless the request failed.
            if (!request->failed)
                service->refused = true;
            if (service->starting && service->connections.empty())
                service->starting = false;
            else if (service->starting && service->refused) {
                service->starting = false;
                CloseConnections(service, toClose, false);
            }
            CheckConnectRequest(request, toClose);
        } else if (request != nullptr) {
            // During a disconnect, a service without connections is freed. When the request has no
            // services left, the host gets the original ids back and the request is deleted.
            if (service->connections.empty()) {
                auto s = std::find(request->services.begin(), request->services.end(), service);
                if (s != request->services.end())
                    request->services.erase(s);
                FreeService(service);
                if (request->services.empty()) {
                    auto r = std::find(m_requests.begin(), m_requests.end(), request);
                    if (r != m_requests.end())
                        m_requests.erase(r);
                                    if (!m_stopping) {
                        size_t count = request->ids.size();
                        int32_t* copy =
                            static_cast<int32_t*>(TrackedNewArrayNothrow(sizeof(int32_t) * count, TAVO_HERE));
                        if (copy != nullptr) {
                            memcpy(copy, request->ids.data(), sizeof(int32_t) * count);
                            if (PostCallback(m_host->GetTranscoderDispatcher(),
                                             CALLBACK_DISCONNECT_TRANSCODER_SERVICES,
                                             static_cast<int>(request->requestId), static_cast<int>(count),
                                             copy) != 0)
                                TrackedDeleteArray(copy, TAVO_HERE);
                        }
                    }
                    m_requestsStorage.Delete(request);
                }
            }
        } else if (service->connections.empty()) {
            auto s = std::find(m_services.begin(), m_services.end(), service);
            bool listed = s != m_services.end();
            if (listed)
                m_services.erase(s);
            auto l = std::find(m_leaving.begin(), m_leaving.end(), service);
            if (l != m_leaving.end())
                m_leaving.erase(l);
            if (listed && !m_stopping)
                PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_TRANSCODER_SERVICE_STATE,
                             static_cast<int>(service->id), 4);
            FreeService(service);
        }
    }
    for (CTranscoderConnection* c : toClose)
        c->Schedule(RUNNABLE_EVENT_CLOSE);
    // Released after the lock is left, since this may be the last reference.
    connection->Release();  // the manager's reference
}

// ---------------------------------------------------------------- sessions

CTranscoder2::SService* CTranscoder2::ChooseService(int32_t serviceId, int* code)
{
    // With -1, the first usable service in list order is chosen, and services from the
    // configuration come before those the host connected. A service is usable when it is not
    // disconnecting and none of its connections has closed for good.
    if (serviceId == -1) {
        for (SService* s : m_services)
            if (s->fromConfiguration && !s->disconnecting && s->closedForGood == 0)
                return s;
        for (SService* s : m_services)
            if (!s->fromConfiguration && !s->disconnecting && s->closedForGood == 0)
                return s;
        *code = kNoService;
        return nullptr;
    }
    for (SService* s : m_services) {
        if (s->id == static_cast<uint32_t>(serviceId)) {
            if (s->disconnecting || s->closedForGood != 0) {
                *code = kDisconnecting;
                return nullptr;
            }
            return s;
        }
    }
    *code = kNoService;
    return nullptr;
}

int CTranscoder2::ChooseConnection(SService* service, const STranscoderRequest& request,
                                   CTranscoderConnection* leaveOut, CTranscoderConnection** chosen)
{
    // A transfer (leaveOut set) skips the service-state checks, because it moves a session away
    // from a failing connection.
    if (leaveOut == nullptr) {
        if (service->disconnecting || service->closedForGood != 0)
            return kDisconnecting;
        if (service->reconnecting != 0)
            return kReconnecting;
    }
    std::vector<STranscoderConnectionLoad> loads;
    for (CTranscoderConnection* c : service->connections) {
        STranscoderConnectionLoad l;
        l.load = c->m_load;
        l.sessionsWithoutBitrate = c->m_sessionsWithoutBitrate;
        l.sessions = c->m_sessions;
        // Only established connections other than leaveOut can be picked.
        l.available = c != leaveOut && c->GetState() == kTranscoderEstablished;
        loads.push_back(l);
    }
    STranscoderServiceLimits limits;
    limits.maxSessionsPerConnection = static_cast<uint32_t>(service->desc.maxSessionsPerConnection);
    limits.maxLoadPerConnection = static_cast<uint64_t>(service->desc.maxLoadPerConnection);
    int index = ChooseTranscoderConnection(loads.data(), static_cast<uint32_t>(loads.size()), limits, request.weight,
                                           request.withoutBitrate);
    if (index < 0)
        return index;
    CTranscoderConnection* c = service->connections[static_cast<size_t>(index)];
    // The chosen connection's load and session counts, and the service's session count, rise here
    // under the lock. SessionRemoved lowers them.
    c->m_load += request.weight;
    c->m_sessions++;
    if (request.withoutBitrate)
        c->m_sessionsWithoutBitrate++;
    service->sessions++;
    *chosen = c;
    return 0;
}

STranscoderRequest* CTranscoder2::NewCreateRequest(const STranscodingInput& input, const int32_t* words, uint32_t mode)
{
    STranscoderRequest* request = NewRequest(kTranscoderRequestCreate);
    if (request == nullptr)
        return nullptr;
    SFrameRate rate = TranscoderFrameRate(input.frameRate);
    request->params.width = input.width;
    request->params.height = input.height;
    request->params.frameRateNum = rate.num;
    request->params.frameRateDen = rate.den;
    request->params.sourceBitrate = input.bitrate;
    request->params.mode = mode;
    // words must hold at least four values: three targets, then the target bitrate.
    for (int i = 0; i < 3; i++)
        request->params.target[i] = static_cast<uint32_t>(words[i]);
    request->params.targetBitrate = static_cast<uint32_t>(words[3]);
    request->config = input.config;
    request->videoIndex = input.videoIndex;
    request->audioIndex = input.audioIndex;
    // A source bitrate of 0 marks the session as without bitrate, which ChooseTranscoderConnection
    // counts separately.
    request->weight = TranscoderSessionWeight(input.bitrate, request->params.targetBitrate);
    request->withoutBitrate = input.bitrate == 0;
    return request;
}

int CTranscoder2::QueueCreateRequest(STranscoderRequest* request, int32_t serviceId)
{
    CTranscoderConnection* chosen = nullptr;
    int result;
    {
        ScopedLock lock(m_mutex);
        if (m_stopping) {
            result = kStopping;
        } else {
            int code = 0;
            SService* service = ChooseService(serviceId, &code);
            result = service == nullptr ? code : ChooseConnection(service, *request, nullptr, &chosen);
            // The extra reference keeps the connection alive until QueueRequest has run outside
            // the lock.
            if (result == 0)
                chosen->AddRef();  // it may close and go once the lock is left
        }
    }
    // On any failure the request is freed here, so the caller must not touch it afterwards.
    if (result != 0) {
        FreeRequest(request);
        return result;
    }
    chosen->QueueRequest(request);
    chosen->Release();
    return 0;
}

int CTranscoder2::StartTranscoding(uint32_t requestId, const char* application, const char* stream,
                                   const char* outApplication, const char* outStream,
                                   const STranscoding2Params* params, int32_t serviceId)
{
    int check = CheckTranscodingRequest(requestId, application, stream, outApplication, outStream, params, serviceId);
    if (check != 0)
        return check;
    {
        ScopedLock lock(m_mutex);
        if (!m_started)
            return kNotStarted;
        if (m_stopping)
            return kStopping;
        int code = 0;
        // The service is checked before the host describes the input. QueueCreateRequest checks
        // again, because services can change once the lock is left.
        if (ChooseService(serviceId, &code) == nullptr)
            return code;
    }
    STranscodingInput input;
    int described = m_host->DescribeTranscodingInput(application, stream, outApplication, outStream, &input);
    if (described != 0)
        return described;
    STranscoderRequest* request = NewCreateRequest(input, params->words, 1);
    if (request == nullptr)
        return kNoElement;
    request->requestId = requestId;
    request->application = application;
    request->stream = stream;
    request->outApplication = outApplication;
    request->outStream = outStream;
    return QueueCreateRequest(request, serviceId);
}

bool CTranscoder2::CreateSession(const int32_t* words, int64_t clientVfd, const char* application,
                                 const char* stream, const STranscodingInput& input, uint32_t containerId)
{
    if (words == nullptr || application == nullptr || stream == nullptr || input.videoIndex < 0)
        return false;
    {
        ScopedLock lock(m_mutex);
        int code = 0;
        // A session starts only after Enable, while not stopping, and when some service is usable.
        if (!m_started || m_stopping || ChooseService(-1, &code) == nullptr)
            return false;
    }
    // A client of the HTTP VOD sinks reads by segments.
    const uint32_t mode = ContainerKindOf(containerId).vod ? 3 : 2;
    // A VOD container gets mode 3, any other container gets mode 2.
    STranscoderRequest* request = NewCreateRequest(input, words, mode);
    if (request == nullptr)
        return false;
    request->application = application;
    request->stream = stream;
    request->vod = true;
    request->containerId = containerId;
    request->clientVfd = clientVfd;
    return QueueCreateRequest(request, -1) == 0;
}

void CTranscoder2::CompleteSession(CTranscoderConnection* connection, STranscoderRequest* request,
                                   CTranscoderSessionLink* link)
{
    bool stopping;
    {
        ScopedLock lock(m_mutex);
        stopping = m_stopping;
    }
    // A VOD session always goes to the host, even with a null link. If the manager is stopping or
    // the host does not take the link, the session is unregistered at the service.
    if (request->vod) {
        // A refused session leaves the client waiting for nothing: its
        // opener learns of it through a null link.
        if (link != nullptr)
            link->SetOutputDescription(request->outConfig, request->params.width, request->params.height);
        if (stopping || !m_host->HandVodSessionLink(request->clientVfd, link)) {
            if (link != nullptr)
                connection->UnregisterSession(link);
        }
        return;
    }
    // When the output starts, the session is done. Otherwise any link is unregistered and the host
    // is answered with 0.
    if (link != nullptr && !stopping && m_host->StartTranscodingOutput(*request, link))
        return;
    if (link != nullptr) {
        // No output: the session ends at the service too.
        connection->UnregisterSession(link);
    }
    if (!stopping)
        PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_START_TRANSCODING,
                     static_cast<int>(request->requestId), static_cast<int64_t>(0));
}

void CTranscoder2::SessionRemoved(CTranscoderConnection* connection, const STranscoderRequest& create)
{
    std::vector<CTranscoderConnection*> toClose;
    {
        ScopedLock lock(m_mutex);
        if (connection->m_removed)
            return;  // its counters went with it
        SService* service = ServiceOf(connection);
        // The load cannot go below zero: with a weight of 5 and a load of 3, the load becomes 0.
        connection->m_load -= std::min(connection->m_load, create.weight);
        if (connection->m_sessions > 0)
            connection->m_sessions--;
        if (create.withoutBitrate && connection->m_sessionsWithoutBitrate > 0)
            connection->m_sessionsWithoutBitrate--;
        if (service->sessions > 0)
            service->sessions--;
        // A disconnecting service with no request waiting closes its connections once its last
        // session ends.
        if (service->sessions == 0 && service->disconnecting && service->request == nullptr) {
            LogPrint(g_accessLog,
                     "Transcoder service tsvcId: %u is in DISCONNECTING state and the last transcoder session has "
                     "been removed from the transcoder service, start closing transcoder connections of the "
                     "transcoder service",
                     service->id);
            CloseConnections(service, toClose, false);
        }
    }
    for (CTranscoderConnection* c : toClose)
        c->Schedule(RUNNABLE_EVENT_CLOSE);
}

bool CTranscoder2::TransferSession(CTranscoderConnection* from, STranscoderRequest* request)
{
    CTranscoderConnection* chosen = nullptr;
    {
        ScopedLock lock(m_mutex);
        SService* service = ServiceOf(from);
        // The session moves to another established connection of the same service, never back to
        // from.
        if (m_stopping || ChooseConnection(service, *request, from, &chosen) != 0)
            return false;
        chosen->AddRef();  // it may close and go once the lock is left
    }
    // The link is pointed at the new connection before the request is queued there.
    if (request->link != nullptr)
        request->link->Init(chosen);
    chosen->QueueRequest(request);
    chosen->Release();
    return true;
}

void CTranscoder2::ArmConnectionTimer(CTranscoderConnection* connection, uint64_t deadlineMs)
{
    // One entry serves the reconnection and the transfer: it keeps the
    // earlier deadline, and each step arms the next when it runs.
    ScopedLock lock(m_mutex);
    // Example: armed for 5000, a call for 3000 re-arms at 3000, while a call for 7000 changes
    // nothing.
    if (!m_wheel.IsArmed(&connection->m_timer) || deadlineMs < connection->m_timerDeadlineMs) {
        connection->m_timerDeadlineMs = deadlineMs;
        m_wheel.Arm(&connection->m_timer, deadlineMs);
    }
}

// ---------------------------------------------------------------- statistics

int CTranscoder2::RequestStatistics(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs)
{
    int check = CheckTranscoderStatisticsRequest(requestId, entryLimit, timeLimitMs);
    if (check != 0)
        return check;
    // Host requests always use slot 0.
    return StartStatisticsRound(0, requestId, entryLimit, static_cast<uint32_t>(timeLimitMs));
}

int CTranscoder2::StartStatisticsRound(int slotIndex, int32_t requestId, int32_t entryLimit, uint32_t timeLimitMs)
{
    std::vector<std::pair<CTranscoderConnection*, STranscoderRequest*>> queued;
    {
        ScopedLock lock(m_mutex);
        if (m_stopping)
            return kStopping;
        if (!m_started)
            return kNotStarted;
        SSlot& slot = m_slots[slotIndex];
        if (slot.busy)
            return kRoundInProgress;
        uint32_t round = slot.round + 1;
        // Round numbers stay positive. Past 0x7FFFFFFF, or on wrapping to 0, they restart at 1.
        if (round == 0 || static_cast<int32_t>(round) < 0)
            round = 1;
        for (SService* service : m_services) {
            // For each service, the connection that answered last is asked again if it is
            // established and has nothing pending. Otherwise the established, non-pending
            // connection with the latest answer time is asked. A service with neither is skipped.
            CTranscoderConnection* pick = service->lastAnswered[slotIndex];
            if (pick != nullptr && (pick->GetState() != kTranscoderEstablished || pick->m_statisticsPending[slotIndex]))
                pick = nullptr;
            if (pick == nullptr) {
                for (CTranscoderConnection* c : service->connections) {
                    if (c->GetState() != kTranscoderEstablished || c->m_statisticsPending[slotIndex])
                        continue;
                    if (pick == nullptr || c->m_lastStatisticsAnswerMs > pick->m_lastStatisticsAnswerMs)
                        pick = c;
                }
            }
            if (pick == nullptr)
                continue;
            STranscoderRequest* request = NewRequest(kTranscoderRequestStatistics);
            if (request == nullptr) {
                // When a request cannot be made, everything queued so far is undone: pending flags
                // are cleared, references released and requests freed.
                for (auto& q : queued) {
                    q.first->m_statisticsPending[slotIndex] = false;
                    q.first->Release();
                    FreeRequest(q.second);
                }
                return kNoElement;
            }
            request->slot = slotIndex;
            request->round = round;
            request->sessionId = service->id;
            // ~0ULL asks from the start. A known position continues from where the service's last
            // answer ended.
            request->startPosition = service->positionKnown[slotIndex] ? service->position[slotIndex] : ~0ULL;
            request->entryLimit = TranscoderStatisticsEntryLimit(entryLimit, service->positionKnown[slotIndex]);
            pick->m_statisticsPending[slotIndex] = true;
            pick->AddRef();  // it may close and go once the lock is left
            queued.emplace_back(pick, request);
        }
        // A round that would ask nobody is not started, and the slot stays free.
        if (queued.empty())
            return kNobodyToAsk;
        slot.round = round;
        slot.busy = true;
        slot.startMs = GetMonotonicTimeMs();
        slot.requestId = requestId;
        slot.timeLimitMs = timeLimitMs;
        slot.expected = static_cast<uint32_t>(queued.size());
        // asked records the service ids, so CompleteRound can fill in failed entries for any that
        // do not answer.
        slot.asked.clear();
        slot.answered.clear();
        for (auto& q : queued)
            slot.asked.push_back(q.second->sessionId);
        // Results left from an earlier round are dropped before the new round begins.
        ReleaseTranscoderStatistics(slot.results);
        slot.results = nullptr;
    }
    // Requests are queued outside the lock, and each is balanced by the reference taken above.
    for (auto& q : queued) {
        q.first->QueueRequest(q.second);
        q.first->Release();
    }
    return 0;
}

void CTranscoder2::OnStatistics(CTranscoderConnection* connection, STranscoderRequest* request,
                                STranscoderStatistics* result, bool failed)
{
    bool complete = false;
    int slotIndex = request->slot;
    {
        ScopedLock lock(m_mutex);
        connection->m_statisticsPending[slotIndex] = false;
        SSlot& slot = m_slots[slotIndex];
        uint32_t serviceId = request->sessionId;
        // An answer counts only for the slot's current round and only once per service. Any other
        // answer is released.
        bool current = slot.busy && slot.round == request->round &&
                       std::find(slot.answered.begin(), slot.answered.end(), serviceId) == slot.answered.end();
        if (!current) {
            ReleaseTranscoderStatistics(result);
            return;
        }
        slot.answered.push_back(serviceId);
        // A failed answer is replaced by a failed entry for the service.
        if (failed) {
            result = MakeFailedTranscoderStatistics(serviceId);
        } else {
            connection->m_lastStatisticsAnswerMs = GetMonotonicTimeMs();
            SService* service = ServiceOf(connection);
            service->lastAnswered[slotIndex] = connection;
            if (result != nullptr && result->count > 0) {
                // The last entry's position becomes the start of the service's next request.
                service->position[slotIndex] = result->entries[result->count - 1].position;
                service->positionKnown[slotIndex] = true;
            }
        }
        if (result != nullptr)
            InsertTranscoderStatistics(&slot.results, result);
        // Once every asked service has answered, the round completes outside the lock.
        if (slot.expected > 0)
            slot.expected--;
        complete = slot.expected == 0;
    }
    if (complete)
        CompleteRound(slotIndex);
}

// Ends a slot's round: services that did not answer get failed results; the
// host receives its list, the CLI output prints its table.
void CTranscoder2::CompleteRound(int slotIndex)
{
    STranscoderStatistics* list = nullptr;
    int32_t requestId = 0;
    bool stopping;
    uint64_t roundMs;
    {
        ScopedLock lock(m_mutex);
        SSlot& slot = m_slots[slotIndex];
        // A round already completed, by its last answer or by the timer, is not completed again.
        if (!slot.busy)
            return;
        for (uint32_t id : slot.asked)
            if (std::find(slot.answered.begin(), slot.answered.end(), id) == slot.answered.end())
                InsertTranscoderStatistics(&slot.results, MakeFailedTranscoderStatistics(id));
        list = slot.results;
        slot.results = nullptr;
        slot.busy = false;
        slot.expected = 0;
        requestId = slot.requestId;
        stopping = m_stopping;
        roundMs = m_outputRoundMs;
    }
    // Slot 0 goes to the host. While stopping, or when the callback cannot be posted, the list is
    // released here.
    if (slotIndex == 0) {
        if (stopping || PostCallback(m_host->GetTranscoderDispatcher(), CALLBACK_TRANSCODER_STATISTICS,
                                     static_cast<int>(requestId), list) != 0)
            ReleaseTranscoderStatistics(list);
        return;
    }
    std::string text;
    // The time column is in seconds since the output started. For example, 3000 ms gives 3.0.
    m_table.Write(text, static_cast<double>(roundMs - m_outputStartMs) * 0.001, list);
    ReleaseTranscoderStatistics(list);
    // m_sofMutex serializes writes to the output file with StopAll's table clear.
    ScopedLock lock(m_sofMutex);
    int fd = TranscoderStatisticsOutput().GetFd();
    if (fd >= 0 && !text.empty())
        (void)!write(fd, text.data(), text.size());
}

int CTranscoder2::ReleaseStatistics(STranscoderStatistics* statistics)
{
    ReleaseTranscoderStatistics(statistics);
    return 0;
}

// ---------------------------------------------------------------- ticks

void CTranscoder2::OnTimer()
{
    OnTimerAt(GetMonotonicTimeMs());
}

void CTranscoder2::OnTimerAt(uint64_t now)
{
    std::vector<CTranscoderConnection*> due;
    std::vector<int> roundsDue;
    bool startOutput = false;
    {
        ScopedLock lock(m_mutex);
        // Due connections are collected with a reference under the lock and scheduled after it is
        // left.
        m_wheel.Advance(now, [&](STranscoderTimerEntry* e) {
            CTranscoderConnection* c = static_cast<CTranscoderConnection*>(e->owner);
            c->AddRef();
            due.push_back(c);
        });
        // A round the host started after the clock was read (this tick
        // waited for the lock meanwhile) has not begun to run out.
        for (int slot = 0; slot < 2; slot++)
            if (m_slots[slot].busy && TranscoderTimeSince(m_slots[slot].startMs, now) >= m_slots[slot].timeLimitMs)
                roundsDue.push_back(slot);
    }
    for (CTranscoderConnection* c : due) {
        c->Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        c->Release();
    }
    for (int slot : roundsDue)
        CompleteRound(slot);
    // The CLI output: a round each second while it runs.
    CStatisticsOutput& output = TranscoderStatisticsOutput();
    // When the CLI output is off, its start time and table are reset, so the next start begins a
    // fresh timeline.
    if (!output.IsOn()) {
        if (m_outputStartMs != 0) {
            m_outputStartMs = 0;
            m_table.Clear();
        }
        return;
    }
    if (m_outputStartMs == 0) {
        m_outputStartMs = now;
        // Putting the last round one second in the past lets the first tick start a round at once.
        m_outputRoundMs = now - 1000;
        m_outputFirstRound = true;
    }
    {
        ScopedLock lock(m_mutex);
        // A new output round starts only when the previous one has ended and a full second has
        // passed since the last round time.
        startOutput = !m_slots[1].busy && now >= m_outputRoundMs + 1000;
    }
    if (!startOutput)
        return;
    // The round time moves forward by whole seconds. With a round time of 10000 and now 12500, it
    // becomes 12000.
    m_outputRoundMs += 1000 * ((now - m_outputRoundMs) / 1000);
    // The first round asks for up to 10000 entries and later rounds for 1000, each with the 500 ms
    // limit.
    int result = StartStatisticsRound(1, 0, m_outputFirstRound ? 10000 : 1000, kOutputTimeLimitMs);
    m_outputFirstRound = false;
    // A round that cannot start writes a failure line for that second instead of a table.
    if (result != 0) {
        std::string text;
        CTranscoderStatisticsTable::WriteRequestFailed(text, static_cast<double>(m_outputRoundMs - m_outputStartMs) * 0.001);
        ScopedLock lock(m_sofMutex);
        int fd = output.GetFd();
        if (fd >= 0)
            (void)!write(fd, text.data(), text.size());
    }
}

void CTranscoder2::ScheduleAll(int event)
{
    std::vector<CTranscoderConnection*> all;
    {
        ScopedLock lock(m_mutex);
        // Collects every connection in m_services, in m_leaving and in the services of pending
        // requests, each under a reference, so none is missed while its service changes lists.
        auto collect = [&](SService* s) {
            for (CTranscoderConnection* c : s->connections) {
                c->AddRef();
                all.push_back(c);
            }
        };
        for (SService* s : m_services)
            collect(s);
        for (SService* s : m_leaving)
            collect(s);
        for (SHostRequest* r : m_requests)
            for (SService* s : r->services)
                collect(s);
    }
    for (CTranscoderConnection* c : all) {
        c->Schedule(event);
        c->Release();
    }
}

void CTranscoder2::OnPeriodicCheck()
{
    uint64_t now = GetMonotonicTimeMs();
    // An unsigned difference, so the check compares elapsed time directly.
    if (now - m_lastPeriodicMs < kPeriodicCheckMs)
        return;
    m_lastPeriodicMs = now;
    ScheduleAll(RUNNABLE_EVENT_RUN_AGAIN);
}

void CTranscoder2::TrimStorages()
{
    uint64_t now = GetMonotonicTimeMs();
    if (now - m_lastTrimMs < kTrimPeriodMs)
        return;
    m_lastTrimMs = now;
    // Each storage gives back the blocks that have held no record for kTrimIdleMs.
    for (CTranscoderStorage* storage :
         {&m_servicesStorage, &m_requestsStorage, &m_connectionRequestsStorage, &m_statsOutputStorage})
        storage->Trim(kTrimIdleMs);
    if (m_connectionsStorage != nullptr)
        m_connectionsStorage->Trim(kTrimIdleMs);
    // The received chunks' blocks are the server's chunk storage's, trimmed
    // by the server on the same tick.
}

// ---------------------------------------------------------------- life cycle

void CTranscoder2::Enable()
{
    ScopedLock lock(m_mutex);
    m_started = true;
}

void CTranscoder2::StopAll()
{
    {
        ScopedLock lock(m_mutex);
        // m_stopping is set first, so every entry point refuses new work before the connections
        // are closed.
        m_stopping = true;
    }
    ScheduleAll(RUNNABLE_EVENT_CLOSE);
    // Open rounds end now. Because m_stopping is set, slot 0 releases its list instead of posting
    // it.
    for (int slot = 0; slot < 2; slot++)
        CompleteRound(slot);
    ScopedLock lock(m_sofMutex);
    m_table.Clear();
}

bool CTranscoder2::IsStopped()
{
    ScopedLock lock(m_mutex);
    // The stop is complete only when the service lists, the requests and the in-flight connection
    // requests are all empty. The request count is read atomically with a compare-exchange of 0
    // with 0.
    return m_stopping && m_services.empty() && m_requests.empty() && m_leaving.empty() &&
           PalAtomicCompareExchange(&m_requestCount, 0, 0) == 0;
}

void CTranscoder2::ReportStorageLeaks()
{
    ScopedLock lock(m_mutex);
    const struct {
        const char* name;
        uint32_t count;
    } storages[] = {
        {"m_transcoderServicesStorage", m_servicesStorage.GetUsedCount()},
        {"m_transcoderConnectionsStorage", GetStorageUsedCount("m_transcoderConnectionsStorage")},
        {"m_transcoderRequestsStorage", m_requestsStorage.GetUsedCount()},
        {"m_transcoderConnectionRequestsStorage", m_connectionRequestsStorage.GetUsedCount()},
        {"m_mediaChunksStorage", GetStorageUsedCount("m_mediaChunksStorage")},
        {"m_statsOutputTavoDataStorage", m_statsOutputStorage.GetUsedCount()},
    };
    // Only storages that still hold elements are logged.
    for (const auto& s : storages)
        if (s.count != 0)
            LogPrint(g_errorLog, "%s  %u unreleased elements", s.name, s.count);
}

uint32_t CTranscoder2::GetServiceCount()
{
    ScopedLock lock(m_mutex);
    return static_cast<uint32_t>(m_services.size());
}

uint32_t CTranscoder2::GetConnectionCount(int32_t serviceId)
{
    ScopedLock lock(m_mutex);
    for (SService* s : m_services)
        if (s->id == static_cast<uint32_t>(serviceId))
            return static_cast<uint32_t>(s->connections.size());
    return 0;
}

uint32_t CTranscoder2::GetStorageUsedCount(const char* name)
{
    // The two names without a storage object of their own are answered from the shared connection
    // storage and the received-chunk count. Other names are matched against the four storages, and
    // an unknown name gives 0.
    const std::string n = name;
    if (n == "m_transcoderConnectionsStorage")
        return m_connectionsStorage != nullptr ? m_connectionsStorage->GetUsedCount() : 0;
    if (n == "m_mediaChunksStorage")
        return static_cast<uint32_t>(PalAtomicCompareExchange(&m_receivedChunks, 0, 0));
    for (CTranscoderStorage* storage :
         {&m_servicesStorage, &m_requestsStorage, &m_connectionRequestsStorage, &m_statsOutputStorage})
        if (n == storage->GetName())
            return storage->GetUsedCount();
    return 0;
}

CTranscoderConnection* CTranscoder2::RefConnection(int32_t serviceId)
{
    ScopedLock lock(m_mutex);
    for (SService* s : m_services)
        if (s->id == static_cast<uint32_t>(serviceId) && !s->connections.empty()) {
            // The caller receives the first connection with an added reference and must release
            // it.
            s->connections.front()->AddRef();
            return s->connections.front();
        }
    return nullptr;
}

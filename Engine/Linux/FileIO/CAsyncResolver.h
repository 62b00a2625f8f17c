// CAsyncResolver: host name lookups that do not block a worker. Lookups run
// in getaddrinfo_a with completion by a real-time signal; the signal handler
// only drops the request id into a lock-free ring and posts a semaphore; the
// resolver's thread then schedules event 30 (ASYNC_RESOLVE_EVENT) on the
// requesting runnable, which collects the result with GetResult on its own
// worker.
//
// A client holds a reference on its runnable from RegisterClient until
// UnregisterClient. Result lists handed out by GetResult belong to the
// caller (FreeAddrInfo).
#pragma once

#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/Pal/Pal.h"

#include <netdb.h>
#include <signal.h>
#include <stdint.h>

class CRunnable;
class CAsyncResolver;

enum { ASYNC_RESOLVE_EVENT = 30 };

struct SResolveNameRequest;

struct SAsyncResolverClient {
    uint32_t id;
    uint8_t removing;
    SResolveNameRequest* requests;  // its live requests (through clientNext)
    CRunnable* runnable;
    SAsyncResolverClient* next;  // client list
    SAsyncResolverClient* prev;
    SAsyncResolverClient* bucketNext;
    SAsyncResolverClient* bucketPrev;
};

struct SResolveNameRequest {
    uint32_t id;
    char* host;
    uint8_t pending;
    uint8_t cancelled;
    uint8_t inFlight;
    uint8_t inUse;
    uint8_t freeLater;
    struct gaicb request;
    struct addrinfo hints;
    char inlineHost[128];
    void* user;
    SAsyncResolverClient* client;
    CAsyncResolver* resolver;
    SResolveNameRequest* next;  // request list
    SResolveNameRequest* prev;
    SResolveNameRequest* clientNext;
    SResolveNameRequest* clientPrev;
    SResolveNameRequest* bucketNext;
    SResolveNameRequest* bucketPrev;
};

// Where the resolver takes its client and request records (the server's
// element storages). Without one, records come from tracked memory.
class IAsyncResolverStorage {
public:
    virtual void* AllocResolverClient() = 0;
    virtual void FreeResolverClient(void* record) = 0;
    virtual void* AllocResolveRequest() = 0;
    virtual void FreeResolveRequest(void* record) = 0;

protected:
    virtual ~IAsyncResolverStorage() = default;
};

class CAsyncResolver : public CLockable {
public:
    explicit CAsyncResolver(uint8_t priority);
    ~CAsyncResolver();

    // signalNumber 0 means SIGRTMIN. 1 started, 0 failed.
    int Start(IAsyncResolverStorage* owner, int signalNumber);
    int RegisterClient(uint32_t* clientId, CRunnable* runnable);
    void UnregisterClient(uint32_t clientId);
    int Resolve(uint32_t clientId, const char* host, void* user, uint32_t* requestId);
    // 0 while the lookup runs; else 1 with the list (possibly null).
    int GetResult(uint32_t requestId, void** user, struct addrinfo** result);
    int GetResultAddress(uint32_t requestId, void** user, SSocketAddress* address);
    int Cancel(uint32_t requestId);
    void CancelAll();
    int ReleaseRequests();
    int Stop();

    // From the process's SIGRTMIN handler (si_code SI_ASYNCNL). Async-signal-safe.
    static void OnSignal(const siginfo_t* info);

    uint32_t GetClientCount() const { return m_clientCount; }

private:
    static uint32_t ThreadRoutine(void* argument);
    void ThreadLoop();
    void Deliver(uint32_t requestId);
    void RecoverDropped();
    SAsyncResolverClient* FindClient(uint32_t id);
    SResolveNameRequest* FindRequest(uint32_t id);
    void LinkRequest(SResolveNameRequest* request);
    void UnlinkRequest(SResolveNameRequest* request);
    void UnlinkFromClient(SResolveNameRequest* request);
    void GiveBack(SResolveNameRequest* request);
    void CancelLocked(SResolveNameRequest* request);
    void UnregisterLocked(SAsyncResolverClient* client);
    void StopThread();
    SResolveNameRequest* NewRequest();
    void FreeRequestRecord(SResolveNameRequest* request);

    bool m_started = false;
    bool m_stopping = false;
    IAsyncResolverStorage* m_owner = nullptr;
    uint32_t m_nextClientId = 1;
    uint32_t m_nextRequestId = 1;
    SAsyncResolverClient* m_clients = nullptr;
    SAsyncResolverClient* m_clientsLast = nullptr;
    SResolveNameRequest* m_requests = nullptr;
    SAsyncResolverClient* m_clientBuckets[16] = {};
    SResolveNameRequest* m_requestBuckets[16] = {};
    int m_signal = 0;
    bool m_threadCreated = false;
    uint8_t m_priority;
    SPalThread* m_thread = nullptr;
    uint32_t m_clientCount = 0;
};

// Picks the first address of the family (2 or 10): 1, else 0.
int PickAddress(const struct addrinfo* list, int family, SSocketAddress* address);
void FreeAddrInfo(struct addrinfo* list);

/*
 * Resolves host names in the background with glibc's getaddrinfo_a, whose completion arrives as a
 * signal carrying the request id. OnSignal pushes that id into a global 256-slot ring and posts a
 * semaphore; the resolver thread pops the ids, and Deliver schedules ASYNC_RESOLVE_EVENT on the
 * requesting client's runnable. That client then collects the address list with GetResult. Clients
 * and requests live in doubly linked lists and in 16 hash chains keyed by id & 15, all changed
 * under the resolver lock. At stop, CancelAll removes every client and refuses new work,
 * ReleaseRequests frees what has finished, and StopThread ends the thread.
 */
#include "Engine/Linux/FileIO/CAsyncResolver.h"

#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Multitasking/CRunnable.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <time.h>

namespace {
// The completion ring shared by the signal handler (producer) and the
// resolver thread (single consumer).
struct SCompletionRing {
    // StopThread clears it. While it is zero, OnSignal ignores ids and the thread returns at its
    // next wake-up.
    volatile uint8_t running;
    sem_t semaphore;
    uint8_t semaphoreCreated;
    // Counts OnSignal calls between their increment and decrement; Start waits for zero before it
    // resets the ring.
    volatile int32_t handlersInProgress;
    // The number of ids stored but not yet consumed. An increment past 256 is undone and sets
    // dropped instead.
    volatile int32_t fill;
    // Being uint8_t, it wraps from 255 to 0, matching the 256 slots; readIndex wraps the same way.
    volatile uint8_t writeIndex;
    uint8_t readIndex;
    // Set when a completion could not be stored; the thread then looks
    // for finished lookups itself.
    volatile int32_t dropped;
    // A zero slot is empty. NextId never returns 0, so the thread stops reading at the first zero.
    volatile uint32_t slots[256];
};

SCompletionRing g_ring;

// Names up to 127 characters are copied, with their NUL, into the request's inlineHost; longer
// names get their own heap array.
const size_t kInlineHostMax = 127;

// Returns the counter value and advances the counter, skipping 0 both times. A counter at
// 0xFFFFFFFF gives that id and wraps to 1; a counter at 0 recurses once and gives 1, leaving 2.
uint32_t NextId(uint32_t* counter)
{
    uint32_t id = *counter;
    uint32_t next = id + 1;
    *counter = next == 0 ? 1 : next;
    return id == 0 ? NextId(counter) : id;
}

void SleepMs(int ms)
{
    // When a signal, such as the resolver's own, interrupts the sleep, it resumes with the
    // remaining time that nanosleep wrote back into ts.
    struct timespec ts = {0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Pushes the record at the head of a hash chain; the record type must have bucketPrev and
// bucketNext.
template <class T>
void BucketAdd(T** bucket, T* record)
{
    record->bucketPrev = nullptr;
    record->bucketNext = *bucket;
    if (*bucket != nullptr)
        (*bucket)->bucketPrev = record;
    *bucket = record;
}

template <class T>
void BucketRemove(T** bucket, T* record)
{
    // A record without bucketPrev is unlinked from the head only when it is the head, so a record
    // in no chain leaves the bucket untouched.
    if (record->bucketPrev != nullptr)
        record->bucketPrev->bucketNext = record->bucketNext;
    else if (*bucket == record)
        *bucket = record->bucketNext;
    if (record->bucketNext != nullptr)
        record->bucketNext->bucketPrev = record->bucketPrev;
    record->bucketNext = record->bucketPrev = nullptr;
}
}  // namespace

void FreeAddrInfo(struct addrinfo* list)
{
    if (list != nullptr)
        freeaddrinfo(list);
}

// Writes the first entry of the given family into address, with its port in host order, and
// returns 1. For any other family, or when no entry matches, it returns 0 and leaves address
// unchanged.
int PickAddress(const struct addrinfo* list, int family, SSocketAddress* address)
{
    if (family != AF_INET && family != AF_INET6)
        return 0;
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != family || ai->ai_addr == nullptr)
            continue;
        *address = SSocketAddress{};
        address->address.m_family = family;
        if (family == AF_INET) {
            const struct sockaddr_in* sin = (const struct sockaddr_in*)ai->ai_addr;
            memcpy(address->address.m_bytes, &sin->sin_addr, 4);
            address->port = ntohs(sin->sin_port);
        } else {
            const struct sockaddr_in6* sin6 = (const struct sockaddr_in6*)ai->ai_addr;
            memcpy(address->address.m_bytes, &sin6->sin6_addr, 16);
            address->port = ntohs(sin6->sin6_port);
        }
        return 1;
    }
    return 0;
}

CAsyncResolver::CAsyncResolver(uint8_t priority) : m_priority(priority) {}

CAsyncResolver::~CAsyncResolver()
{
    StopThread();
}

int CAsyncResolver::Start(IAsyncResolverStorage* owner, int signalNumber)
{
    // A signalNumber of 0 selects SIGRTMIN.
    m_signal = signalNumber != 0 ? signalNumber : SIGRTMIN;
    // Waits up to about 100 ms for running OnSignal calls to finish before resetting the ring; if
    // they do not finish, Start returns 0.
    for (int i = 0; PalAtomicCompareExchange(&g_ring.handlersInProgress, 0, 0) != 0; i++) {
        if (i >= 100)
            return 0;
        SleepMs(1);
    }
    for (auto& slot : g_ring.slots)
        slot = 0;
    g_ring.writeIndex = 0;
    g_ring.readIndex = 0;
    g_ring.fill = 0;
    g_ring.dropped = 0;
    // A restarted resolver replaces the previous semaphore.
    if (g_ring.semaphoreCreated) {
        sem_destroy(&g_ring.semaphore);
        g_ring.semaphoreCreated = 0;
    }
    if (sem_init(&g_ring.semaphore, 0, 0) != 0)
        return 0;
    g_ring.semaphoreCreated = 1;
    m_owner = owner;
    __atomic_store_n(&g_ring.running, 1, __ATOMIC_SEQ_CST);
    m_thread = PalThreadCreate(nullptr, "CAsyncResover thread", ThreadRoutine, this, 0, nullptr, m_priority, 0);
    // Start returns 1 even when the thread was not created; m_threadCreated then stays false, and
    // StopThread does nothing.
    m_threadCreated = m_thread != nullptr;
    m_started = true;
    return 1;
}

void CAsyncResolver::OnSignal(const siginfo_t* info)
{
    if (info == nullptr)
        return;
    // Resolve put the request id into sival_int.
    uint32_t id = (uint32_t)info->si_value.sival_int;
    if (!__atomic_load_n(&g_ring.running, __ATOMIC_SEQ_CST))
        return;
    PalAtomicIncrement(&g_ring.handlersInProgress);
    // Reserves a place first. With 256 ids already stored, the increment gives 257 and is undone.
    int32_t fill = PalAtomicIncrement(&g_ring.fill);
    if (fill > 256) {
        // No room: the thread will find the finished lookup by itself.
        PalAtomicDecrement(&g_ring.fill);
        PalAtomicExchange(&g_ring.dropped, 1);
    } else {
        // The fetch-add gives each handler, even a nested one, its own slot index.
        uint8_t index = __atomic_fetch_add(&g_ring.writeIndex, (uint8_t)1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&g_ring.slots[index], id, __ATOMIC_SEQ_CST);
    }
    PalAtomicDecrement(&g_ring.handlersInProgress);
    // Posts even for a dropped id, so the thread wakes and runs RecoverDropped.
    sem_post(&g_ring.semaphore);
}

uint32_t CAsyncResolver::ThreadRoutine(void* argument)
{
    ((CAsyncResolver*)argument)->ThreadLoop();
    return 0;
}

void CAsyncResolver::ThreadLoop()
{
    for (;;) {
        // The resolver's own signal interrupts waits: no SA_RESTART here.
        while (sem_wait(&g_ring.semaphore) != 0 && errno == EINTR) {
        }
        // StopThread clears running and then posts, so this check is where the thread ends.
        if (!__atomic_load_n(&g_ring.running, __ATOMIC_SEQ_CST))
            return;
        for (;;) {
            // Reads slots in order up to the first empty one. A slot whose index is claimed but
            // whose id is not yet stored ends the pass, and that handler's own post wakes the
            // thread again.
            uint32_t id = __atomic_load_n(&g_ring.slots[g_ring.readIndex], __ATOMIC_SEQ_CST);
            if (id == 0)
                break;
            // The slot is cleared before the index moves on, so it reads as empty when the ring
            // comes round to it again.
            __atomic_store_n(&g_ring.slots[g_ring.readIndex], 0u, __ATOMIC_SEQ_CST);
            g_ring.readIndex++;
            PalAtomicDecrement(&g_ring.fill);
            Deliver(id);
        }
        // dropped is cleared before the scan, so a drop during the scan sets it again for the next
        // wake-up.
        if (PalAtomicExchange(&g_ring.dropped, 0) != 0)
            RecoverDropped();
    }
}

void CAsyncResolver::Deliver(uint32_t requestId)
{
    Lock();
    SResolveNameRequest* request = FindRequest(requestId);
    if (request == nullptr) {
        Unlock();
        return;
    }
    // When the resolver is stopping or the request is cancelled, no one will collect the result,
    // so the record is freed here instead of delivered.
    if (m_stopping || request->cancelled) {
        UnlinkRequest(request);
        GiveBack(request);
        Unlock();
        return;
    }
    if (!request->pending) {
        // Already delivered (a late duplicate): the requester still owns it.
        Unlock();
        return;
    }
    // Clearing pending is what lets GetResult hand out the result; the event carries only the id,
    // in its first word.
    request->pending = 0;
    CRunnable* runnable = request->client != nullptr ? request->client->runnable : nullptr;
    if (runnable != nullptr) {
        SEventData data;
        memset(&data, 0, sizeof(data));
        data.m_words[0] = requestId;
        runnable->Schedule(ASYNC_RESOLVE_EVENT, &data);
    }
    Unlock();
}

void CAsyncResolver::RecoverDropped()
{
    // Completions that did not fit in the ring: every lookup that has
    // finished but was not delivered is delivered (or freed) now.
    uint32_t ids[64];
    // Each pass collects at most 64 finished ids under the lock, then delivers them with the lock
    // released, because Deliver takes the lock itself. A full batch of 64 starts another pass.
    for (;;) {
        int count = 0;
        Lock();
        for (SResolveNameRequest* r = m_requests; r != nullptr && count < 64; r = r->next) {
            // gai_error returns EAI_INPROGRESS while glibc is still working on the lookup.
            if ((r->pending || r->cancelled) && gai_error(&r->request) != EAI_INPROGRESS)
                ids[count++] = r->id;
        }
        Unlock();
        for (int i = 0; i < count; i++)
            Deliver(ids[i]);
        if (count < 64)
            return;
    }
}

SAsyncResolverClient* CAsyncResolver::FindClient(uint32_t id)
{
    // The chain is chosen by the low four bits of the id, so ids 3 and 19 share a chain.
    for (SAsyncResolverClient* c = m_clientBuckets[id & 15]; c != nullptr; c = c->bucketNext)
        if (c->id == id)
            return c;
    return nullptr;
}

SResolveNameRequest* CAsyncResolver::FindRequest(uint32_t id)
{
    for (SResolveNameRequest* r = m_requestBuckets[id & 15]; r != nullptr; r = r->bucketNext)
        if (r->id == id)
            return r;
    return nullptr;
}

int CAsyncResolver::RegisterClient(uint32_t* clientId, CRunnable* runnable)
{
    if (runnable == nullptr || clientId == nullptr)
        return 0;
    Lock();
    if (m_stopping) {
        Unlock();
        return 0;
    }
    // Memory comes from the owner's allocator when Start was given one, else from the heap;
    // records are freed the same way.
    void* memory = m_owner != nullptr ? m_owner->AllocResolverClient() : FIO_NEW_ARRAY(sizeof(SAsyncResolverClient));
    if (memory == nullptr) {
        Unlock();
        return 0;
    }
    SAsyncResolverClient* client = (SAsyncResolverClient*)memory;
    memset(client, 0, sizeof(*client));
    client->id = NextId(&m_nextClientId);
    // An id that is already registered, which can happen only after the counter wraps, is refused
    // rather than duplicated.
    if (FindClient(client->id) != nullptr) {
        if (m_owner != nullptr)
            m_owner->FreeResolverClient(client);
        else
            FIO_DELETE_ARRAY(client);
        Unlock();
        return 0;
    }
    // The client keeps a reference on its runnable until UnregisterLocked releases it.
    runnable->AddRef();
    client->runnable = runnable;
    client->prev = m_clientsLast;
    if (m_clientsLast != nullptr)
        m_clientsLast->next = client;
    else
        m_clients = client;
    m_clientsLast = client;
    BucketAdd(&m_clientBuckets[client->id & 15], client);
    m_clientCount++;
    *clientId = client->id;
    Unlock();
    return 1;
}

SResolveNameRequest* CAsyncResolver::NewRequest()
{
    void* memory = m_owner != nullptr ? m_owner->AllocResolveRequest() : FIO_NEW_ARRAY(sizeof(SResolveNameRequest));
    if (memory == nullptr)
        return nullptr;
    SResolveNameRequest* request = (SResolveNameRequest*)memory;
    memset(request, 0, sizeof(*request));
    return request;
}

// Frees the host copy only when it is not the inline buffer, and frees any address list no one
// collected.
void CAsyncResolver::FreeRequestRecord(SResolveNameRequest* request)
{
    if (request->host != nullptr && request->host != request->inlineHost)
        FIO_DELETE_ARRAY(request->host);
    if (request->request.ar_result != nullptr)
        freeaddrinfo(request->request.ar_result);
    if (m_owner != nullptr)
        m_owner->FreeResolveRequest(request);
    else
        FIO_DELETE_ARRAY(request);
}

// Requires request->client. Each request sits in three chains: the resolver's list, its client's
// list and an id bucket. UnlinkRequest undoes all three.
void CAsyncResolver::LinkRequest(SResolveNameRequest* request)
{
    request->prev = nullptr;
    request->next = m_requests;
    if (m_requests != nullptr)
        m_requests->prev = request;
    m_requests = request;
    SAsyncResolverClient* client = request->client;
    request->clientPrev = nullptr;
    request->clientNext = client->requests;
    if (client->requests != nullptr)
        client->requests->clientPrev = request;
    client->requests = request;
    BucketAdd(&m_requestBuckets[request->id & 15], request);
}

void CAsyncResolver::UnlinkFromClient(SResolveNameRequest* request)
{
    SAsyncResolverClient* client = request->client;
    if (client != nullptr) {
        if (request->clientPrev != nullptr)
            request->clientPrev->clientNext = request->clientNext;
        else if (client->requests == request)
            client->requests = request->clientNext;
        if (request->clientNext != nullptr)
            request->clientNext->clientPrev = request->clientPrev;
        request->clientNext = request->clientPrev = nullptr;
        request->client = nullptr;
    }
}

void CAsyncResolver::UnlinkRequest(SResolveNameRequest* request)
{
    if (request->prev != nullptr)
        request->prev->next = request->next;
    else if (m_requests == request)
        m_requests = request->next;
    if (request->next != nullptr)
        request->next->prev = request->prev;
    request->next = request->prev = nullptr;
    UnlinkFromClient(request);
    BucketRemove(&m_requestBuckets[request->id & 15], request);
}

// A record marked inUse is only flagged freeLater; ReleaseRequests frees it once inUse is clear.
void CAsyncResolver::GiveBack(SResolveNameRequest* request)
{
    if (request->inUse) {
        request->freeLater = 1;
        return;
    }
    FreeRequestRecord(request);
}

int CAsyncResolver::Resolve(uint32_t clientId, const char* host, void* user, uint32_t* requestId)
{
    if (host == nullptr)
        return 0;
    Lock();
    // The record is allocated and the host copied before the client is checked, so a refused call
    // frees them again.
    SResolveNameRequest* request = NewRequest();
    if (request == nullptr) {
        Unlock();
        return 0;
    }
    size_t length = strlen(host);
    if (length <= kInlineHostMax) {
        memcpy(request->inlineHost, host, length + 1);
        request->host = request->inlineHost;
    } else {
        request->host = FIO_NEW_ARRAY(length + 1);
        if (request->host == nullptr) {
            FreeRequestRecord(request);
            Unlock();
            return 0;
        }
        memcpy(request->host, host, length + 1);
    }
    SAsyncResolverClient* client = FindClient(clientId);
    // No new lookups are started while stopping, for an unknown client, or for a client being
    // unregistered.
    if (m_stopping || client == nullptr || client->removing) {
        FreeRequestRecord(request);
        Unlock();
        return 0;
    }
    request->id = NextId(&m_nextRequestId);
    request->user = user;
    request->client = client;
    request->resolver = this;
    LinkRequest(request);
    // The request is linked and marked pending before getaddrinfo_a, all under the lock, so a
    // completion that arrives at once finds it: Deliver waits for the lock.
    request->pending = 1;
    if (requestId != nullptr)
        *requestId = request->id;
    request->request.ar_name = request->host;
    request->request.ar_service = nullptr;
    // NewRequest zeroed hints, so any address family is accepted.
    request->request.ar_request = &request->hints;
    request->request.ar_result = nullptr;
    struct gaicb* list[1] = {&request->request};
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = m_signal;
    event.sigev_value.sival_int = (int)request->id;
    // When getaddrinfo_a fails, no signal will come, so the request is unlinked and freed here.
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &event) != 0) {
        UnlinkRequest(request);
        GiveBack(request);
        Unlock();
        return 0;
    }
    Unlock();
    return 1;
}

// Returns 0 only while the lookup is pending. Otherwise it returns 1, with *result null when the
// request is unknown or cancelled or the resolver is stopping.
int CAsyncResolver::GetResult(uint32_t requestId, void** user, struct addrinfo** result)
{
    if (result != nullptr)
        *result = nullptr;
    Lock();
    if (m_stopping) {
        Unlock();
        return 1;
    }
    SResolveNameRequest* request = FindRequest(requestId);
    if (request == nullptr || request->cancelled) {
        Unlock();
        return 1;
    }
    if (request->pending) {
        Unlock();
        return 0;
    }
    if (user != nullptr)
        *user = request->user;
    if (result != nullptr) {
        *result = request->request.ar_result;
        // Ownership of the list passes to the caller; clearing the field keeps FreeRequestRecord
        // from freeing it.
        request->request.ar_result = nullptr;
    }
    // A collected request is gone, so a second call with the same id returns 1 and no result.
    UnlinkRequest(request);
    GiveBack(request);
    Unlock();
    return 1;
}

int CAsyncResolver::GetResultAddress(uint32_t requestId, void** user, SSocketAddress* address)
{
    struct addrinfo* list = nullptr;
    int r = GetResult(requestId, user, &list);
    // Picks an address of the first entry's family; the list is freed on every path.
    if (r == 1 && list != nullptr && address != nullptr) {
        if (list->ai_family == AF_INET || list->ai_family == AF_INET6)
            PickAddress(list, list->ai_family, address);
    }
    FreeAddrInfo(list);
    return r;
}

void CAsyncResolver::CancelLocked(SResolveNameRequest* request)
{
    if (!request->pending) {
        UnlinkRequest(request);
        GiveBack(request);
        return;
    }
    // glibc's gai_cancel answers EAI_CANCELED when the request was still queued, EAI_NOTCANCELED
    // while it runs, and EAI_ALLDONE when it has already finished.
    int answer = gai_cancel(&request->request);
    if (answer == EAI_CANCELED) {
        // Taken off glibc's queue: no signal will come for it.
        UnlinkRequest(request);
        GiveBack(request);
        return;
    }
    // inFlight marks a lookup that glibc is still running; ReleaseRequests tries to cancel it
    // again.
    request->inFlight = answer == EAI_NOTCANCELED;
    request->cancelled = 1;
    // Off its client; the signal that still comes frees it.
    UnlinkFromClient(request);
}

int CAsyncResolver::Cancel(uint32_t requestId)
{
    Lock();
    if (m_stopping) {
        Unlock();
        return 0;
    }
    SResolveNameRequest* request = FindRequest(requestId);
    if (request == nullptr || request->cancelled) {
        Unlock();
        return 0;
    }
    CancelLocked(request);
    Unlock();
    return 1;
}

// Each CancelLocked takes the client's first request off the client's list, so the loop ends. The
// lock is dropped and retaken after each request, so other callers can run in between; removing
// stays set meanwhile, so Resolve refuses this client.
void CAsyncResolver::UnregisterLocked(SAsyncResolverClient* client)
{
    client->removing = 1;
    while (client->requests != nullptr) {
        CancelLocked(client->requests);
        Unlock();
        Lock();
    }
    BucketRemove(&m_clientBuckets[client->id & 15], client);
    if (client->prev != nullptr)
        client->prev->next = client->next;
    else
        m_clients = client->next;
    if (client->next != nullptr)
        client->next->prev = client->prev;
    else
        m_clientsLast = client->prev;
    CRunnable* runnable = client->runnable;
    client->runnable = nullptr;
    if (m_owner != nullptr)
        m_owner->FreeResolverClient(client);
    else
        FIO_DELETE_ARRAY(client);
    m_clientCount--;
    // The runnable's reference is released last, after the client record is freed.
    if (runnable != nullptr)
        runnable->Release(0);
}

void CAsyncResolver::UnregisterClient(uint32_t clientId)
{
    Lock();
    SAsyncResolverClient* client = FindClient(clientId);
    // A client already being removed is left to the caller that is removing it, which may have the
    // lock dropped inside UnregisterLocked.
    if (client != nullptr && !client->removing)
        UnregisterLocked(client);
    Unlock();
}

void CAsyncResolver::CancelAll()
{
    Lock();
    // Set first, so RegisterClient, Resolve, Cancel and GetResult refuse work while clients are
    // removed.
    m_stopping = true;
    while (m_clients != nullptr)
        UnregisterLocked(m_clients);
    Unlock();
}

// Returns 1 when the resolver never started or when no request record remains, and 0 while clients
// or records remain.
int CAsyncResolver::ReleaseRequests()
{
    if (!m_started)
        return 1;
    Lock();
    if (m_clients != nullptr) {
        Unlock();
        return 0;
    }
    SResolveNameRequest* request = m_requests;
    while (request != nullptr) {
        SResolveNameRequest* next = request->next;
        // Three cases: a freeLater record that is no longer in use is freed; a lookup still
        // running is cancelled again, and its inFlight is cleared once glibc no longer reports it
        // running; a cancelled lookup that has finished is freed.
        if (request->freeLater && !request->inUse) {
            UnlinkRequest(request);
            FreeRequestRecord(request);
        } else if (request->inFlight) {
            if (gai_cancel(&request->request) != EAI_NOTCANCELED)
                request->inFlight = 0;
        } else if (request->cancelled && gai_error(&request->request) != EAI_INPROGRESS) {
            // Finished while cancelled and its signal was lost or dropped.
            UnlinkRequest(request);
            FreeRequestRecord(request);
        }
        request = next;
    }
    int empty = m_requests == nullptr;
    Unlock();
    return empty;
}

void CAsyncResolver::StopThread()
{
    if (!m_threadCreated)
        return;
    // Clearing running and posting wakes the thread, which returns at its running check; the join
    // waits for that.
    __atomic_store_n(&g_ring.running, 0, __ATOMIC_SEQ_CST);
    sem_post(&g_ring.semaphore);
    PalThreadJoin(m_thread, nullptr, PAL_WAIT_FOREVER);
    PalThreadDelete(m_thread);
    m_thread = nullptr;
    m_threadCreated = false;
}

int CAsyncResolver::Stop()
{
    StopThread();
    Lock();
    // Gives 1 only after CancelAll has run and the request list is empty.
    int done = m_stopping && m_clients == nullptr && m_requests == nullptr;
    Unlock();
    return done;
}

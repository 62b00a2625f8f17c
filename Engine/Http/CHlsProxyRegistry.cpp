// The HTTP front end's process-wide tables: the registry of connections
// (walked for the stop and the CLI listing), the user requests waiting for the
// host and the numbering of virtual sink connections.
#include "Engine/Http/CHlsProxy.h"

#include <cstdio>
#include <cstring>

#include "Engine/Http/HlsProxyShared.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

using namespace hlsproxy;

namespace
{
// Sink connections get numbers from this counter, one per NextVirtualSocket call, starting here.
const int64_t kFirstVirtualSocket = 2000000;
// A request id picks its bucket by masking with kUserBuckets - 1, so this must stay a power of
// two: id 37 lands in bucket 5.
const uint32_t kUserBuckets = 16;

// listings counts the registry walks in progress; while it is above zero, removed proxies stay
// linked and wait on the deferred list, chained through m_deferredNext.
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

// Before GlobalInit and after GlobalFree the global mutex is null and locking does nothing.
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

// The user-request mutex is created on first use; GlobalInit locks and unlocks once so that it
// exists before any connection runs.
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
    // Walking a pointer to the link lets a match at the bucket head be unlinked the same way as
    // one further down.
    SHlsProxyRequest** link = &g_userTable[id & (kUserBuckets - 1)];
    for (; *link != nullptr; link = &(*link)->userNext)
    {
        // Matches by id and unlinks the slot, so a second answer for the same id finds nothing.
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
    // Unlike TakeUserSlot, this matches the slot itself, not its id; a slot not in its bucket is
    // left as it is.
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
    // The extra byte holds a terminating zero, so the copy is also a C string; a zero length gives
    // an empty string.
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
    // Each proxy on this list still holds the registry's reference; the caller drops them through
    // ReleaseList once the global mutex is released.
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
        // The next link is read first because the proxy may be gone after its Release.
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
        // Proxies whose removal waits for the walks to end are skipped but still traversed, which
        // keeps their m_registryNext usable.
        if (p->m_removed)
        {
            p = p->m_registryNext;
            continue;
        }
        // The reference keeps the proxy alive while the visitor runs without the mutex.
        p->AddRef();
        UnlockGlobal();
        visit(p);
        LockGlobal();
        // The successor is read only after the visit, under the mutex, since the list may have
        // changed meanwhile.
        CHlsProxy* next = p->m_registryNext;
        // Release runs with the global mutex dropped.
        UnlockGlobal();
        p->Release();
        LockGlobal();
        p = next;
    }
    CHlsProxy* released = nullptr;
    // The last walk to finish unlinks every proxy removed during the walks.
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
    // A second request with an id already waiting is refused; the caller answers it with an error.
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

void RemoveUserRequest(SHlsProxyRequest* slot)
{
    RemoveUserSlot(slot);
}

void RegistryAdd(CHlsProxy* proxy)
{
    LockGlobal();
    // This is the registry's reference, dropped when the proxy leaves the registry.
    proxy->AddRef();
    proxy->m_registryNext = g_http.first;
    proxy->m_registryPrev = nullptr;
    if (g_http.first != nullptr)
        g_http.first->m_registryPrev = proxy;
    g_http.first = proxy;
    UnlockGlobal();
}

bool RegistryRemove(CHlsProxy* proxy)
{
    bool release = false;
    LockGlobal();
    // With no walk running the proxy is unlinked now and true tells the caller to drop the
    // registry's reference itself; otherwise it is marked and deferred, and the last walk unlinks
    // and releases it.
    if (g_http.listings == 0)
    {
        if (proxy->m_registryPrev != nullptr)
            proxy->m_registryPrev->m_registryNext = proxy->m_registryNext;
        else if (g_http.first == proxy)
            g_http.first = proxy->m_registryNext;
        if (proxy->m_registryNext != nullptr)
            proxy->m_registryNext->m_registryPrev = proxy->m_registryPrev;
        proxy->m_registryNext = proxy->m_registryPrev = nullptr;
        release = true;
    }
    else
    {
        proxy->m_removed = true;
        proxy->m_deferredNext = g_http.deferred;
        g_http.deferred = proxy;
    }
    UnlockGlobal();
    return release;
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
    // Taken under the global mutex so concurrent sink openings never share a number.
    const int64_t number = g_http.nextSocket++;
    UnlockGlobal();
    return number;
}
} // namespace hlsproxy

// ---------------------------------------------------------------------------
// Process-wide state.

void CHlsProxy::GlobalInit(IHttpFrontEndHost* host)
{
    // Only a first call takes effect; it resets the registry, the deferred list, the walk count
    // and the socket numbering.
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
    // After this the global lock helpers do nothing; the user-request mutex and its table stay.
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
        // Each proxy is asked once; a reason already set by an earlier close is kept. The count
        // includes proxies asked on an earlier call that are still registered, so callers can
        // repeat until it returns true.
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
        // The table head goes out only once the first proxy is found; with none, a single message
        // replaces the table.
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

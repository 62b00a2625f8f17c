/*
 * Multiplexes requests from many client connections onto one sink file, serving one request at a
 * time. QueueRequest appends a request to its connection's entry; a new entry also goes on the
 * ready queue, and the owner is woken if the file was idle. Read takes the first ready entry,
 * makes it current and yields the bytes of its oldest request. Write hands the response to that
 * connection through CHlsProxy::QueueResponse and clears the current entry. When the connection
 * reports the response sent, OnResponseSent drops that request and either requeues the entry or
 * frees it; Close answers every request still waiting.
 */
#include "Engine/Http/CHlsFile.h"

#include "Engine/Http/CHlsProxy.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Multitasking/CRunnable.h"

// Entries and requests come from the host's element pools, whose record sizes are set by
// CHlsProxy; these checks keep the structures within them.
static_assert(sizeof(SHlsFileListHead) <= CHlsProxy::kFileListHeadSize, "list head record size");
static_assert(sizeof(SHlsFileRequest) <= CHlsProxy::kFileRequestSize, "file request record size");

namespace
{
// Null when no front-end host is set, which callers treat as an allocation failure.
void* Alloc(EHttpElement kind)
{
    IHttpFrontEndHost* host = CHlsProxy::GetHost();
    return host != nullptr ? host->AllocElement(kind) : nullptr;
}

void Free(EHttpElement kind, void* element)
{
    IHttpFrontEndHost* host = CHlsProxy::GetHost();
    if (host != nullptr && element != nullptr)
        host->FreeElement(kind, element);
}

// bytes is null once Read has moved it into a buffer, so only unread bytes are freed here.
void FreeRequest(SHlsFileRequest* request)
{
    TrackedDeleteArray(request->bytes, TAVO_HERE);
    Free(HTTP_ELEMENT_FILE_REQUEST, request);
}
} // namespace

CHlsFile::CHlsFile()
    : CFile(1), m_owner(nullptr), m_closed(false), m_mutex(nullptr), m_all(nullptr), m_readyFirst(nullptr),
      m_readyLast(nullptr), m_current(nullptr)
{
}

CHlsFile::~CHlsFile()
{
    // Released without Close (an opener that fails closes only stream
    // sockets): the waiting requests are answered here.
    if (!m_closed)
        Close();
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
    m_rfd = 0;  // a virtual socket number, not a descriptor to close
}

bool CHlsFile::Init(int64_t socketNumber, int64_t vfd)
{
    m_rfd = socketNumber;
    m_fd = vfd;
    m_mutex = PalMutexCreate(&m_mutexStorage, "CHlsFile::m_mutex");
    return true;
}

void CHlsFile::SetOwner(CRunnable* owner)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    m_owner = owner;
    PalMutexUnlock(m_mutex);
}

void CHlsFile::Wake()
{
    if (m_owner != nullptr)
        m_owner->Schedule(0);
}

// The proxy pointer is read before the entry goes back to the pool, then the reference taken in
// QueueRequest is dropped.
void CHlsFile::FreeEntry(SHlsFileListHead* entry)
{
    for (SHlsFileRequest* r = entry->first; r != nullptr;)
    {
        SHlsFileRequest* next = r->next;
        FreeRequest(r);
        r = next;
    }
    CHlsProxy* proxy = entry->proxy;
    Free(HTTP_ELEMENT_FILE_LIST_HEAD, entry);
    if (proxy != nullptr)
        proxy->Release();
}

// Unlinks from m_all only; callers pass the current or answered entry, which Read has already
// taken off the ready list.
void CHlsFile::RemoveEntry(SHlsFileListHead* entry)
{
    for (SHlsFileListHead** link = &m_all; *link != nullptr; link = &(*link)->allNext)
    {
        if (*link == entry)
        {
            *link = entry->allNext;
            break;
        }
    }
}

bool CHlsFile::QueueRequest(SHlsProxyRequest* slot, char* bytes, uint32_t length, CHlsProxy* proxy, bool& failed)
{
    failed = false;
    // GetFile adds a reference that is released at once; the call only checks that the connection
    // still has a file. A request without bytes, length or proxy fails.
    CFile* proxyFile = bytes != nullptr && length > 0 && proxy != nullptr ? proxy->GetFile() : nullptr;
    SHlsFileRequest* request =
        proxyFile != nullptr ? static_cast<SHlsFileRequest*>(Alloc(HTTP_ELEMENT_FILE_REQUEST)) : nullptr;
    if (proxyFile != nullptr)
        proxyFile->Release();
    if (request == nullptr)
    {
        // The bytes belong to this call until they are queued, so they are freed on every failure
        // path.
        TrackedDeleteArray(bytes, TAVO_HERE);
        failed = true;
        return false;
    }
    request->slot = slot;
    request->bytes = bytes;
    request->length = length;
    request->next = nullptr;

    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // After Close no request is accepted. failed stays false, so the caller knows it is the file,
    // not the connection, that is gone.
    if (m_closed)
    {
        PalMutexUnlock(m_mutex);
        FreeRequest(request);
        return false;
    }
    const int64_t vfd = proxy->GetVirtualFd();
    // There is one entry per connection, found by its virtual fd with a linear search over the
    // connections that have pending requests.
    SHlsFileListHead* entry = m_all;
    while (entry != nullptr && entry->vfd != vfd)
        entry = entry->allNext;
    if (entry == nullptr)
    {
        entry = static_cast<SHlsFileListHead*>(Alloc(HTTP_ELEMENT_FILE_LIST_HEAD));
        if (entry == nullptr)
        {
            PalMutexUnlock(m_mutex);
            FreeRequest(request);
            failed = true;
            return false;
        }
        entry->state = 0;
        entry->vfd = vfd;
        // The entry holds a reference on the proxy until FreeEntry.
        proxy->AddRef();
        entry->proxy = proxy;
        entry->allNext = m_all;
        m_all = entry;
        // The owner is woken only when the file goes from nothing available to something
        // available; otherwise a later Write or OnResponseSent wakes it.
        const bool wasIdle = m_readyFirst == nullptr && m_current == nullptr;
        entry->readyNext = nullptr;
        if (m_readyLast != nullptr)
            m_readyLast->readyNext = entry;
        else
            m_readyFirst = entry;
        m_readyLast = entry;
        if (wasIdle)
            Wake();
    }
    // An existing entry keeps its place: a waiting one is already queued, and a served or answered
    // one is requeued by OnResponseSent.
    request->entry = entry;
    if (entry->last != nullptr)
        entry->last->next = request;
    else
        entry->first = request;
    entry->last = request;
    PalMutexUnlock(m_mutex);
    return true;
}

CBuffer CHlsFile::Read(uint32_t)
{
    CBuffer buffer;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Nothing is offered while a request is being served, so the whole file serves one request at
    // a time; the size argument is ignored.
    if (!m_closed && m_current == nullptr && m_readyFirst != nullptr)
    {
        SHlsFileListHead* entry = m_readyFirst;
        m_readyFirst = entry->readyNext;
        if (m_readyFirst == nullptr)
            m_readyLast = nullptr;
        entry->readyNext = nullptr;
        entry->state = 1;
        m_current = entry;
        SHlsFileRequest* request = entry->first;
        // The request's bytes move into the returned buffer; the request stays at the head of its
        // entry until its response is sent.
        buffer.InitArray(request->bytes, request->length);
        request->bytes = nullptr;
    }
    PalMutexUnlock(m_mutex);
    return buffer;
}

int64_t CHlsFile::IsDataAvailable()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Uses the same condition as Read, so it reports 1 exactly when Read would yield a request.
    const bool available = !m_closed && m_current == nullptr && m_readyFirst != nullptr;
    PalMutexUnlock(m_mutex);
    return available ? 1 : 0;
}

CBuffer CHlsFile::Write(CBuffer response)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // An empty response, or one written while no request is being served, is dropped and an empty
    // buffer is returned.
    if (response.m_size == 0 || m_closed || m_current == nullptr)
    {
        PalMutexUnlock(m_mutex);
        response.Release();
        return CBuffer();
    }
    SHlsFileListHead* entry = m_current;
    m_current = nullptr;
    bool sendHere = false;
    CHlsProxy* sender = nullptr;
    // Passing the entry lets the proxy call OnResponseSent for it; sendHere reports whether the
    // answer may be written from this thread.
    if (entry->proxy->QueueResponse(entry->first->slot, this, response, entry, &sendHere))
    {
        entry->state = 2;
        if (sendHere)
        {
            // The extra reference keeps the proxy alive after the mutex is let go.
            sender = entry->proxy;
            sender->AddRef();
        }
    }
    else
    {
        // The proxy refused the answer because it is closed, so its entry and waiting requests are
        // dropped.
        RemoveEntry(entry);
        FreeEntry(entry);
    }
    if (m_readyFirst != nullptr)
        Wake();
    PalMutexUnlock(m_mutex);
    // The answer leaves from this run when the connection is free to take it
    // (OnResponseSent may come back here, so not under the mutex).
    if (sender != nullptr)
    {
        sender->SendFromSink();
        sender->Release();
    }
    return CBuffer();
}

void CHlsFile::OnResponseSent(SHlsFileListHead* entry)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closed)
    {
        PalMutexUnlock(m_mutex);
        return;
    }
    // The first request is the one just answered.
    SHlsFileRequest* done = entry->first;
    if (done != nullptr)
    {
        entry->first = done->next;
        if (entry->first == nullptr)
            entry->last = nullptr;
        FreeRequest(done);
    }
    if (entry->first == nullptr)
    {
        RemoveEntry(entry);
        PalMutexUnlock(m_mutex);
        FreeEntry(entry);
        return;
    }
    // When the connection has more requests, the entry goes back to waiting at the tail of the
    // ready queue: with A and then B ready, a served A is offered again after B.
    entry->state = 0;
    const bool wasIdle = m_readyFirst == nullptr && m_current == nullptr;
    entry->readyNext = nullptr;
    if (m_readyLast != nullptr)
        m_readyLast->readyNext = entry;
    else
        m_readyFirst = entry;
    m_readyLast = entry;
    if (wasIdle)
        Wake();
    PalMutexUnlock(m_mutex);
}

void CHlsFile::Close()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (m_closed)
    {
        PalMutexUnlock(m_mutex);
        return;
    }
    m_closed = true;
    m_owner = nullptr;
    // The lists are detached under the mutex and answered outside it.
    SHlsFileListHead* all = m_all;
    m_all = nullptr;
    m_readyFirst = m_readyLast = nullptr;
    m_current = nullptr;
    PalMutexUnlock(m_mutex);

    for (SHlsFileListHead* entry = all; entry != nullptr;)
    {
        SHlsFileListHead* next = entry->allNext;
        SHlsFileRequest* request = entry->first;
        if (entry->state == 2 && request != nullptr)
            request = request->next;  // its response is with the client already
        for (; request != nullptr; request = request->next)
            if (!entry->proxy->QueueResponse(request->slot, this, CBuffer(), nullptr))
                break;
        FreeEntry(entry);
        entry = next;
    }
}

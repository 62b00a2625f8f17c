// CServer: accepted sockets, socket events, service-thread work items,
// server timers and the element pairs of the server's storages.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/CServer.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Engine/Server/ServerCli.h"

namespace {

// Trimming runs at most once per kTrimPeriodMs; kTrimIdleMs is the idle age handed to the poll
// queue and block storages, so only blocks idle for five minutes are given back.
const uint64_t kTrimPeriodMs = 10000;
const uint64_t kTrimIdleMs = 300000;

// Close reasons of a connection closed before it reached an opener.
const int32_t kCloseReasonSocketError = 2;
const int32_t kCloseReasonAllocation = 31;
const int32_t kCloseReasonNoHandler = 31;

}  // namespace

// ---------------------------------------------------------------------------
// Accepted sockets and incoming connections.

int CServer::OnAcceptedSocket(int64_t fd, int32_t portTag)
{
    // Runs on the accepting thread and only defers the connection to the service thread. On a
    // failed allocation it returns 0 and leaves the descriptor untouched. On success the item owns
    // the socket: RunWorkItem hands it on, or DrainItem closes it if the service thread is drained
    // first.
    SServerWorkItem* item = AllocWorkItem(WORK_ITEM_CONNECTION, nullptr, 0);
    if (item == nullptr)
        return 0;
    item->socket = fd;
    item->localPort = portTag;
    m_serviceThread.Post(&item->link);
    return 1;
}

// Linear scan over the first m_httpPortCount entries; a port listed more than once changes
// nothing.
bool CServer::IsHttpPort(int32_t port) const
{
    for (int i = 0; i < m_httpPortCount; i++)
        if (m_httpPorts[i] == port)
            return true;
    return false;
}

// A socket value of zero or below means nothing was accepted, so no close callback is posted. Only
// a socket-error close with an error record copies the failing call's name and codes. Every other
// reason reports the caller's source line as errorCode and this file's relative path as
// description. For example, a failed record allocation reports the line of the CloseIncoming call
// that handles it. The statistics are all zero. The socket is closed even when no dispatcher
// exists to hear about it.
void CServer::CloseIncoming(int64_t vfd, int64_t socket, int32_t reason, const SConnectionError* error, int line)
{
    if (socket <= 0)
        return;
    SCallbackStreamInfo info;
    memset(&info, 0, sizeof(info));
    info.reason = reason;
    if (reason == kCloseReasonSocketError && error != nullptr) {
        info.methodName = error->callName;
        info.errorCode = error->code;
        info.additionalErrorCode = error->code2;
        info.description = error->description;
    } else {
        info.errorCode = line;
        info.description = TavoRelativeSourcePath(__FILE__);
    }
    SConnectionCloseRecord statistics;
    memset(&statistics, 0, sizeof(statistics));
    if (m_dispatcher != nullptr)
        PostCallback(m_dispatcher, CALLBACK_CONNECTION_CLOSE, vfd, &info, &statistics);
    CloseSocket(socket);
}

void CServer::OnIncomingConnection(int64_t socket, int32_t localPort)
{
    // The virtual descriptor is made before anything can fail, so every exit posts an open and a
    // matching close under the same vfd. When the peer lookup fails, the open carries a null
    // address.
    int64_t vfd = GenerateVirtualFd();
    SConnectionError error;
    const char* host = nullptr;
    if (GetPeerAddress(socket, &host, &error) != 0) {
        PostCallback(m_dispatcher, CALLBACK_CONNECTION_OPEN, vfd, 1, (const char*)nullptr, (int)localPort);
        CloseIncoming(vfd, socket, kCloseReasonSocketError, &error, __LINE__);
        return;
    }
    // Each exit before the address is stored in the stream record releases this copy itself; after
    // that, exits release only the record.
    char* address = SharedStringDup(host, TAVO_HERE);
    PostCallback(m_dispatcher, CALLBACK_CONNECTION_OPEN, vfd, 1, (const char*)address, (int)localPort);
    // Failure here takes the socket-error path, so the close callback carries the failing call and
    // its error codes.
    if (SetNonBlocking(socket, &error) != 0) {
        CloseIncoming(vfd, socket, kCloseReasonSocketError, &error, __LINE__);
        SharedBufferRelease(address);
        return;
    }
    // Sockets on HTTP ports go to an HLS proxy instead of a media opener; the count test skips the
    // scan when no HTTP ports are configured.
    if (m_httpPortCount > 0 && IsHttpPort(localPort)) {
        LogPrint(g_accessLog, "Incoming HTTP connection fd:%lld  rfd:%lld %s", (long long)vfd, (long long)socket,
                 address != nullptr ? address : "");
        CHlsProxy* proxy = TrackedConstruct<CHlsProxy>(TAVO_HERE, this);
        if (proxy == nullptr) {
            CloseIncoming(vfd, socket, kCloseReasonNoHandler, nullptr, __LINE__);
        } else if (CHlsProxy::Create(proxy, socket, vfd, address, localPort) != nullptr) {
            proxy->SetAuthData("HLS Proxy");
            proxy->Schedule(23);
        } else {
            // Create reported the close and closed the socket itself.
            TrackedDestroy(proxy, TAVO_HERE);
        }
        SharedBufferRelease(address);
        return;
    }
    // The stream record is what the server's registry indexes. Its mutex is created before the
    // opener is stored, because the opener field is written under that lock.
    SServerStreamInfo* info = AllocServerStreamInfo();
    if (info == nullptr) {
        CloseIncoming(vfd, socket, kCloseReasonAllocation, nullptr, __LINE__);
        SharedBufferRelease(address);
        return;
    }
    info->CreateMutex();
    info->vfd = vfd;
    info->rfd = socket;
    info->peerAddress = address;
    info->peerPort = localPort;
    CMediaOpener* opener = TrackedConstruct<CMediaOpener>(TAVO_HERE, this);
    if (opener == nullptr) {
        CloseIncoming(vfd, socket, kCloseReasonAllocation, nullptr, __LINE__);
        info->Release();
        return;
    }
    // A null key and zero hash open a plain incoming connection; the HTTP host's sinks pass their
    // path key here instead.
    if (!opener->OpenIncoming(info, vfd, socket, address, localPort, nullptr, 0)) {
        // The opener has closed and reported the connection.
        opener->Release();
        info->Release();
        return;
    }
    // GetFile hands back a reference, which is released once the streaming TOS value from settings
    // has been applied.
    CFile* file = opener->GetFile();
    if (file != nullptr) {
        file->SetIpTos(m_settings->tosTcpStreaming);
        file->Release();
    }
    // Once the record can be registered, other threads read the opener field, so it is written
    // under the record's lock.
    info->Lock();
    info->opener = opener;
    info->Unlock();
    LogPrint(g_accessLog, "Incoming connection fd:%lld  rfd:%lld %s:%d", (long long)vfd, (long long)socket,
             address != nullptr ? address : "", (int)localPort);
    // The opener's first reference is its running one. Once registered, a
    // server stop may close it and drop that reference at any moment: the
    // reference held here keeps it alive until its start is posted.
    opener->AddRef();
    if (!RegisterStreamUnlessStopping(info)) {
        // The stop's close requests have begun and would miss this opener:
        // the connection goes with the server.
        DropUnregisteredOpener(info, opener);
        return;
    }
    // After a successful registration the local record reference is dropped. The start is then
    // scheduled, and the extra opener reference is released last, leaving only the running one.
    info->Release();
    opener->Schedule(OPENER_EVENT_START, nullptr);
    opener->Release();
}

// Precondition: the caller holds one record reference and two opener references, the running one
// and the extra one taken before registration. The opener field is cleared under the lock so no
// reader picks up an opener that is about to go. The close reason is set before the references are
// dropped, so it is in place when the opener winds down.
void CServer::DropUnregisteredOpener(SServerStreamInfo* record, CMediaOpener* opener)
{
    record->Lock();
    record->opener = nullptr;
    record->Unlock();
    opener->SetCloseReason(OPENER_REASON_SERVER_STOP);
    record->Release();
    // The reference held for the start and the running one.
    opener->Release();
    opener->Release();
}

// ---------------------------------------------------------------------------
// Socket events.

// The socket-event wheel's context is the descriptor record; the write
// entry marks it with bit 0 (records are at least 4-byte aligned).
static void* DelayContext(SServerFilePollFdData* data, bool write)
{
    // For example, a record at 0x1000 gives 0x1000 for its read entry and 0x1001 for its write
    // entry. This lets one record sit in the wheel twice with distinct contexts.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(data) | (write ? 1u : 0u));
}

static SServerFilePollFdData* DelayRecord(void* context, bool* write)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(context);
    *write = (value & 1u) != 0;
    // Clearing bit 0 recovers the record address for either entry.
    return reinterpret_cast<SServerFilePollFdData*>(value & ~static_cast<uintptr_t>(1));
}


// Readable events first set m_readable, so the owner sees the flag by the time the event runs.
// Without data the event is scheduled bare. With data, the event carries the record's descriptor,
// plus either the poll's last event mask and socket error (for errors) or the record's context
// word. When the record has no runnable, the event is dropped.
void CServer::DeliverSocketEvent(SServerFilePollFdData* data, int eventCode, bool withData)
{
    CRunnable* owner = data->m_runnable;
    if (owner == nullptr)
        return;
    if (eventCode == FILE_POLL_READABLE)
        PalAtomicExchange(&data->m_readable, 1);
    if (!withData) {
        owner->Schedule(eventCode, nullptr);
        return;
    }
    SEventData event;
    memset(&event, 0, sizeof(event));
    event.SetFd(data->m_descriptor);
    if (eventCode == FILE_POLL_ERROR) {
        CFilePoll* poll = CFilePoll::Get();
        event.m_words[2] = poll != nullptr ? poll->GetLastEvents() : 0;
        event.m_words[3] = poll != nullptr ? (uintptr_t)(uint32_t)poll->GetLastSocketError() : 0;
    } else {
        event.m_words[2] = data->m_fdContextWord;
    }
    owner->Schedule(eventCode, &event);
}

void CServer::OnSocketEvent(int64_t fd, int eventCode, SFilePollEntry* entry)
{
    // Only the CLI read descriptor is registered without a record. The fd >= 0 test keeps an unset
    // m_cliReadFd of -1 from ever matching.
    SServerFilePollFdData* data = entry != nullptr ? static_cast<SServerFilePollFdData*>(entry->userData) : nullptr;
    if (data == nullptr) {
        if (fd == m_cliReadFd && fd >= 0)
            TriggerWorkItem(m_cliRun, WORK_ITEM_CLI);
        return;
    }
    int32_t readDelay = m_settings->readDelayMs;
    int32_t writeDelay = m_settings->writeDelayMs;
    // The delay mask: bit 0 read events, bit 1 write events may wait.
    uint32_t mask = data->m_active;
    // Records with no delay bits, or settings with both delays off, get every event at once, with
    // data.
    if (mask == 0 || (readDelay <= 0 && writeDelay <= 0)) {
        DeliverSocketEvent(data, eventCode, true);
        return;
    }
    uint64_t now = GetMonotonicTimeMs();
    // The exchange coalesces readable events. For example, with readDelayMs 20, an event at t=1000
    // arms the wheel for 1020, and events at 1005 and 1010 find m_pendingRead already 1 and
    // return. At 1020 OnTimer clears the flag and schedules a single READABLE.
    if (eventCode == FILE_POLL_READABLE && readDelay > 0 && (mask & 1) != 0) {
        if (PalAtomicExchange(reinterpret_cast<volatile int32_t*>(&data->m_pendingRead), 1) != 0)
            return;
        m_socketWheel.Add(now + (uint64_t)readDelay, DelayContext(data, false), data->m_readDelay);
        return;
    }
    // Writable events follow the same scheme, using the write tag and m_pendingWrite.
    if (eventCode == FILE_POLL_WRITABLE && writeDelay > 0 && (mask & 2) != 0) {
        if (PalAtomicExchange(reinterpret_cast<volatile int32_t*>(&data->m_pendingWrite), 1) != 0)
            return;
        m_socketWheel.Add(now + (uint64_t)writeDelay, DelayContext(data, true), data->m_writeDelay);
        return;
    }
    // Reached when delays are configured but this event is not delayed for this record. Only
    // errors then carry data; a readable or writable event whose mask bit is clear is delivered
    // bare.
    DeliverSocketEvent(data, eventCode, eventCode == FILE_POLL_ERROR);
}

void CServer::CSocketInfoTimerClient::OnTimer(void* context)
{
    bool write = false;
    SServerFilePollFdData* data = DelayRecord(context, &write);
    volatile int32_t* pending = reinterpret_cast<volatile int32_t*>(write ? &data->m_pendingWrite : &data->m_pendingRead);
    // The pending flag is cleared before scheduling, so an event arriving after this point can arm
    // a new delay rather than being lost.
    PalAtomicExchange(pending, 0);
    if (!write)
        PalAtomicExchange(&data->m_readable, 1);
    // Delayed events reach the runnable without a payload; a record whose runnable has gone is
    // skipped.
    if (data->m_runnable != nullptr)
        data->m_runnable->Schedule(write ? FILE_POLL_WRITABLE : FILE_POLL_READABLE, nullptr);
}

void CServer::CSocketInfoTimerClient::AddRefContext(void* context)
{
    bool write = false;
    SServerFilePollFdData* data = DelayRecord(context, &write);
    // Both tagged entries map to the same record. References therefore go through the addRef and
    // release callbacks the record was created with, applied to its callback context.
    data->m_addRef(data->m_callbackContext);
}

void CServer::CSocketInfoTimerClient::ReleaseContext(void* context)
{
    bool write = false;
    SServerFilePollFdData* data = DelayRecord(context, &write);
    data->m_release(data->m_callbackContext);
}

// ---------------------------------------------------------------------------
// Work items.

// Queues the run's work item; without one the run is idle again.
void CServer::PostRunItem(CWorkItemRunContext& run, int32_t type)
{
    // If allocation fails, both flags are cleared so the next trigger posts again. Otherwise
    // inFlight would stay set and the run would never be posted again.
    SServerWorkItem* item = AllocWorkItem(type, nullptr, 0);
    if (item == nullptr) {
        PalMutexLock(run.mutex, PAL_WAIT_FOREVER);
        run.inFlight = 0;
        run.pending = 0;
        PalMutexUnlock(run.mutex);
        return;
    }
    m_serviceThread.Post(&item->link);
}

// Keeps at most one item per run queued or running. Triggers that arrive meanwhile collapse into
// the pending flag. For example, three 500 ms ticks during a slow run leave pending at 1 and cause
// exactly one rerun. Runs whose context was never created ignore triggers.
void CServer::TriggerWorkItem(CWorkItemRunContext& run, int32_t type)
{
    if (!run.created)
        return;
    PalMutexLock(run.mutex, PAL_WAIT_FOREVER);
    if (run.inFlight) {
        run.pending = 1;
        PalMutexUnlock(run.mutex);
        return;
    }
    run.inFlight = 1;
    PalMutexUnlock(run.mutex);
    PostRunItem(run, type);
}

// Must be called once the run's work is done. A pending trigger is turned into one new item;
// otherwise the run goes idle.
void CServer::FinishWorkItem(CWorkItemRunContext& run, int32_t type)
{
    PalMutexLock(run.mutex, PAL_WAIT_FOREVER);
    if (!run.pending) {
        run.inFlight = 0;
        PalMutexUnlock(run.mutex);
        return;
    }
    run.pending = 0;
    PalMutexUnlock(run.mutex);
    PostRunItem(run, type);
}

void CServer::ServiceItem(void* context, SListLink* item)
{
    // The link address is taken as the item's address, which matches how AllocWorkItem sets up the
    // link inside the item.
    static_cast<CServer*>(context)->RunWorkItem(reinterpret_cast<SServerWorkItem*>(item));
}

void CServer::DrainItem(void* context, SListLink* item)
{
    SServerWorkItem* work = reinterpret_cast<SServerWorkItem*>(item);
    // A connection accepted as the server stopped was never reported: its
    // socket is only closed.
    if (work->type == WORK_ITEM_CONNECTION)
        CloseSocket(work->socket);
    static_cast<CServer*>(context)->FreeWorkItem(work);
}

void CServer::TrimStorages()
{
    uint64_t now = GetMonotonicTimeMs();
    // The first call only records the time, so the first trim comes a full period after the ticks
    // start. For example: noted at t=5000; at 12000 it skips, since 7000 < 10000; at 15000 it
    // trims and sets m_lastTrimMs to 15000.
    if (!m_trimNoted) {
        m_trimNoted = true;
        m_lastTrimMs = now;
        return;
    }
    if (now - m_lastTrimMs < kTrimPeriodMs)
        return;
    CFilePoll* poll = CFilePoll::Get();
    if (poll != nullptr)
        poll->TrimStorage();
    if (m_threadPool != nullptr)
        m_threadPool->TrimQueueStorage(kTrimIdleMs, 0);
    for (int i = 0; i < kStorageCount; i++)
        if (m_storages[i] != nullptr)
            m_storages[i]->TrimIdleBlocks(kTrimIdleMs);
    m_lastTrimMs = now;
}

void CServer::RunTick500()
{
    // Runs on the service thread, once per 500 ms tick item. The transcoder client is checked and
    // trimmed only when one exists.
    LogsTick(GetMonotonicTimeMs());
    if (CTranscoder2* client = TranscoderServiceClient()) {
        client->OnPeriodicCheck();
        client->TrimStorages();
    }
    TrimStorages();
}

void CServer::RunWorkItem(SServerWorkItem* item)
{
    // Periodic items call FinishWorkItem before freeing, so a pending trigger reposts. Connection
    // items are not tracked by a run, and unknown types are only freed.
    switch (item->type) {
    case WORK_ITEM_CONNECTION:
        OnIncomingConnection(item->socket, item->localPort);
        FreeWorkItem(item);
        break;
    case WORK_ITEM_CLI:
        ServerCliRunCommands(m_cli);
        FinishWorkItem(m_cliRun, WORK_ITEM_CLI);
        FreeWorkItem(item);
        break;
    case WORK_ITEM_TICK_500:
        RunTick500();
        FinishWorkItem(m_tick500Run, WORK_ITEM_TICK_500);
        FreeWorkItem(item);
        break;
    case WORK_ITEM_TICK_100:
        if (CTranscoder2* client = TranscoderServiceClient())
            client->OnTimer();
        FinishWorkItem(m_tick100Run, WORK_ITEM_TICK_100);
        FreeWorkItem(item);
        break;
    default:
        FreeWorkItem(item);
        break;
    }
}

// ---------------------------------------------------------------------------
// Timers.

// The timer threads sleep until the earliest armed deadline of their
// wheels; an Add that arms an earlier one wakes them through their wake bit.
// The bit is cleared before the wheels are processed and planned, so a wake
// that comes meanwhile is kept for the next sleep.
uint32_t CServer::TimersThreadProc(void* argument)
{
    CServer* server = static_cast<CServer*>(argument);
    for (;;) {
        PalEventGroupClearBits(server->m_events, kTimersWakeBit);
        // All three wheels are processed before planning, and the earliest of their planned
        // deadlines sets the sleep.
        for (int i = 0; i < 3; i++)
            server->m_wheels[i].Process();
        uint64_t wake = CTimerEvents::kNoWake;
        for (int i = 0; i < 3; i++) {
            uint64_t planned = server->m_wheels[i].PlanWake();
            if (planned < wake)
                wake = planned;
        }
        // A true result means the stop bit is set, which ends the thread.
        if (server->SleepTimerThread(kTimersWakeBit, wake))
            break;
    }
    return 0;
}

uint32_t CServer::SocketInfoTimerThreadProc(void* argument)
{
    CServer* server = static_cast<CServer*>(argument);
    for (;;) {
        PalEventGroupClearBits(server->m_events, kSocketTimersWakeBit);
        // The socket-event wheel has its own thread and wake bit, so a burst of delayed socket
        // events does not hold up the server timers.
        server->m_socketWheel.Process();
        if (server->SleepTimerThread(kSocketTimersWakeBit, server->m_socketWheel.PlanWake()))
            break;
    }
    return 0;
}

bool CServer::SleepTimerThread(uint32_t wakeBit, uint64_t wakeMs)
{
    uint32_t timeoutMs = PAL_WAIT_FOREVER;
    if (wakeMs != CTimerEvents::kNoWake) {
        uint64_t now = GetMonotonicTimeMs();
        // A deadline already past gives a zero timeout, which skips the wait so the loop processes
        // straight away. Values at or above PAL_WAIT_FOREVER are clamped one below it, so a finite
        // deadline never turns into an endless wait.
        uint64_t left = wakeMs > now ? wakeMs - now : 0;
        timeoutMs = left < PAL_WAIT_FOREVER ? (uint32_t)left : PAL_WAIT_FOREVER - 1;
    }
    if (timeoutMs != 0) {
        uint32_t bits = 0;
        PalEventGroupWaitBits(m_events, kStopBit | wakeBit, PAL_EVENT_WAIT_ANY, &bits, timeoutMs);
    }
    // The stop bit is read after every wait, whether it ended by wake, stop or timeout.
    return (PalEventGroupGetBits(m_events) & kStopBit) != 0;
}

void CServer::WakeTimersThread(void* server)
{
    CServer* self = static_cast<CServer*>(server);
    // Wake requests made before the event group exists are dropped.
    if (self->m_events != nullptr)
        PalEventGroupSetBits(self->m_events, kTimersWakeBit);
}

void CServer::WakeSocketInfoTimerThread(void* server)
{
    CServer* self = static_cast<CServer*>(server);
    if (self->m_events != nullptr)
        PalEventGroupSetBits(self->m_events, kSocketTimersWakeBit);
}

int CServer::fireUpTimer(uint64_t deadlineMs, ETimerContextType type, SServerTimerContext& context,
                         const SEventData* data)
{
    // Out-of-range wheel indexes and calls made before the wheels are ready return 0 without
    // touching the context.
    if (context.wheelIndex >= 3 || !m_wheelsReady)
        return 0;
    CTimerEvents& wheel = m_wheels[context.wheelIndex];
    context.firedType = type;
    if (data != nullptr)
        context.firedData = *data;
    context.deadline = deadlineMs;
    // A zero result from Add is taken to mean the entry is already armed; a re-arm therefore
    // replaces the old deadline rather than adding a second one.
    if (wheel.Add(deadlineMs, &context, context.entry) != 0)
        return 1;
    // Armed already: take it off and arm it again with the new deadline.
    wheel.Remove(context.entry);
    context.firedType = type;
    if (data != nullptr)
        context.firedData = *data;
    context.deadline = deadlineMs;
    return wheel.Add(deadlineMs, &context, context.entry);
}

int CServer::AddTimer(uint64_t deadlineMs, SServerTimerContext& context, const SEventData* data)
{
    return fireUpTimer(deadlineMs, TIMER_CONTEXT_RUNNABLE, context, data);
}

void CServer::CancelTimer(SServerTimerContext& context)
{
    // A deadline of UINT64_MAX marks the context as not armed.
    if (context.wheelIndex >= 3 || !m_wheelsReady)
        return;
    m_wheels[context.wheelIndex].Remove(context.entry);
    context.deadline = UINT64_MAX;
}

void CServer::CRunnableTimerClient::OnDue(void* context)
{
    SServerTimerContext* timer = static_cast<SServerTimerContext*>(context);
    // OnTimer reads only the delivered pair. A fireUpTimer that rewrites the fired fields after
    // this point therefore does not change the event being delivered.
    timer->deliveredType = timer->firedType;
    timer->deliveredData = timer->firedData;
}

void CServer::CRunnableTimerClient::OnTimer(void* context)
{
    SServerTimerContext* timer = static_cast<SServerTimerContext*>(context);
    CServer* server = m_server;
    switch (timer->deliveredType) {
    case TIMER_CONTEXT_TICK_500:
        // The ticks re-arm relative to the current time before triggering their work. A tick still
        // running only sets the run's pending flag, so ticks never pile up.
        server->fireUpTimer(GetMonotonicTimeMs() + 500, TIMER_CONTEXT_TICK_500, server->m_tick500, nullptr);
        server->TriggerWorkItem(server->m_tick500Run, WORK_ITEM_TICK_500);
        break;
    case TIMER_CONTEXT_TICK_100:
        server->fireUpTimer(GetMonotonicTimeMs() + 100, TIMER_CONTEXT_TICK_100, server->m_tick100, nullptr);
        server->TriggerWorkItem(server->m_tick100Run, WORK_ITEM_TICK_100);
        break;
    case TIMER_CONTEXT_RUNNABLE:
        // Only kind 1 contexts with an owner, as created by the HTTP host, reach a runnable;
        // others are ignored.
        if (timer->kind == 1 && timer->owner != nullptr)
            timer->owner->Schedule(22, &timer->deliveredData);
        break;
    default:
        break;
    }
}

void CServer::CRunnableTimerClient::AddRefContext(void* context)
{
    SServerTimerContext* timer = static_cast<SServerTimerContext*>(context);
    // Contexts that carry a server come from AllocServerTimerContext and are counted in place.
    // Kind 1 contexts instead forward the reference to their owning runnable.
    if (timer->server != nullptr)
        PalAtomicIncrement(&timer->refCount);
    else if (timer->kind == 1 && timer->owner != nullptr)
        timer->owner->AddRef();
}

void CServer::CRunnableTimerClient::ReleaseContext(void* context)
{
    SServerTimerContext* timer = static_cast<SServerTimerContext*>(context);
    if (timer->server != nullptr) {
        // The count starts at 1 in AllocServerTimerContext. The context goes back to the storage
        // when the last reference drops.
        if (PalAtomicDecrement(&timer->refCount) == 0)
            static_cast<CServer*>(timer->server)->FreeServerTimerContext(timer);
    } else if (timer->kind == 1 && timer->owner != nullptr) {
        timer->owner->Release();
    }
}

// ---------------------------------------------------------------------------
// Element pairs.

static void* StorageAlloc(CListElementsStorage* storage, size_t size)
{
    // A missing storage yields null. The size must not exceed the storage's element size, since
    // that many bytes are zeroed.
    if (storage == nullptr)
        return nullptr;
    void* element = storage->Alloc();
    if (element != nullptr)
        memset(element, 0, size);
    return element;
}

// The per-connection records that carry their owning server.
template <typename T>
static T* AllocServerRecord(CListElementsStorage* storage, CServer* server)
{
    // Zeroed first, then Init, and only then is the owning server stored, so Init cannot overwrite
    // it.
    T* record = static_cast<T*>(StorageAlloc(storage, sizeof(T)));
    if (record != nullptr) {
        record->Init();
        record->server = server;
    }
    return record;
}

template <typename T>
static void FreeServerRecord(CListElementsStorage* storage, T* record)
{
    if (record == nullptr)
        return;
    // Destroy runs before the memory goes back, as the counterpart of Init.
    record->Destroy();
    storage->Free(record, __FILE__, __LINE__);
}

SMediaChunk* CServer::AllocMediaChunk()
{
    void* memory = StorageAlloc(m_storages[STORAGE_MEDIA_CHUNKS], sizeof(SMediaChunk));
    // The chunk is constructed in place in the pooled memory; FreeMediaChunk runs the matching
    // destructor explicitly.
    return memory != nullptr ? new (memory) SMediaChunk() : nullptr;
}

void CServer::FreeMediaChunk(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return;
    chunk->~SMediaChunk();
    m_storages[STORAGE_MEDIA_CHUNKS]->Free(chunk, __FILE__, __LINE__);
}

SServerStreamInfo* CServer::AllocServerStreamInfo()
{
    return AllocServerRecord<SServerStreamInfo>(m_storages[STORAGE_SERVER_STREAM_INFO], this);
}

void CServer::FreeServerStreamInfo(SServerStreamInfo* record)
{
    FreeServerRecord(m_storages[STORAGE_SERVER_STREAM_INFO], record);
}

SServerFileInfo* CServer::AllocFileInfo()
{
    return AllocServerRecord<SServerFileInfo>(m_storages[STORAGE_FILE_INFO], this);
}

void CServer::FreeFileInfo(SServerFileInfo* record)
{
    FreeServerRecord(m_storages[STORAGE_FILE_INFO], record);
}

SServerFilePollFdData* CServer::AllocFilePollFdData(CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                                    FilePollFdDataRefFunction release,
                                                    FilePollFdDataEventFunction event)
{
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(
        StorageAlloc(m_storages[STORAGE_FILE_POLL_FD_DATA], sizeof(SServerFilePollFdData)));
    if (record != nullptr) {
        SServerFilePollFdData::Init(record, runnable, addRef, release, event);
        record->m_owner = this;
    }
    return record;
}

void CServer::FreeFilePollFdData(SServerFilePollFdData* record)
{
    if (record == nullptr)
        return;
    // The record's fd context is released before its memory is reused.
    SServerFilePollFdData::ReleaseFdContext(record);
    m_storages[STORAGE_FILE_POLL_FD_DATA]->Free(record, __FILE__, __LINE__);
}

SServerWorkItem* CServer::AllocWorkItem(int32_t type, void* object, int64_t value)
{
    SServerWorkItem* item =
        static_cast<SServerWorkItem*>(StorageAlloc(m_storages[STORAGE_WORK_ITEMS], sizeof(SServerWorkItem)));
    if (item != nullptr) {
        item->type = type;
        item->object = object;
        item->value = value;
        // A socket of -1 marks an item that owns no connection. The link's data points back at the
        // item it sits in.
        item->socket = -1;
        ListHeadInit3(&item->link);
        item->link.m_data = item;
    }
    return item;
}

void CServer::FreeWorkItem(SServerWorkItem* item)
{
    // Frees are skipped when the work-item storage is absent.
    if (item != nullptr && m_storages[STORAGE_WORK_ITEMS] != nullptr)
        m_storages[STORAGE_WORK_ITEMS]->Free(item, __FILE__, __LINE__);
}

void* CServer::AllocListEntry()
{
    return StorageAlloc(m_storages[STORAGE_LIST_ENTRIES], kListEntrySize);
}

void CServer::FreeListEntry(void* entry)
{
    if (entry != nullptr)
        m_storages[STORAGE_LIST_ENTRIES]->Free(entry, __FILE__, __LINE__);
}

SServerTimerContext* CServer::AllocServerTimerContext(int32_t type, const SEventData* data, uint32_t wheel)
{
    SServerTimerContext* context = static_cast<SServerTimerContext*>(
        StorageAlloc(m_storages[STORAGE_TIMER_CONTEXTS], sizeof(SServerTimerContext)));
    if (context != nullptr) {
        // Kind 0 with no owner, and server set with a count of 1, route reference calls to the
        // counted path in CRunnableTimerClient.
        context->Init(0, nullptr, wheel);
        context->firedType = type;
        if (data != nullptr)
            context->firedData = *data;
        context->refCount = 1;
        context->server = this;
    }
    return context;
}

void CServer::FreeServerTimerContext(SServerTimerContext* context)
{
    if (context != nullptr)
        m_storages[STORAGE_TIMER_CONTEXTS]->Free(context, __FILE__, __LINE__);
}

SRunnableFdContext* CServer::AllocRunnableFdContext()
{
    SRunnableFdContext* context = static_cast<SRunnableFdContext*>(
        StorageAlloc(m_storages[STORAGE_RUNNABLE_FD_CONTEXTS], sizeof(SRunnableFdContext)));
    if (context != nullptr)
        context->Init(this);
    return context;
}

void CServer::FreeRunnableFdContext(SRunnableFdContext* context)
{
    if (context != nullptr)
        m_storages[STORAGE_RUNNABLE_FD_CONTEXTS]->Free(context, __FILE__, __LINE__);
}

void* CServer::AllocBasicAllocatorPrefix()
{
    return StorageAlloc(m_storages[STORAGE_BASIC_ALLOCATOR_PREFIXES], kAllocatorPrefixSize);
}

void CServer::FreeBasicAllocatorPrefix(void* prefix)
{
    if (prefix != nullptr)
        m_storages[STORAGE_BASIC_ALLOCATOR_PREFIXES]->Free(prefix, __FILE__, __LINE__);
}

// The resolver pair sizes its zeroed elements by the resolver client and request record types.
void* CServer::AllocResolverClient()
{
    return StorageAlloc(m_storages[STORAGE_RESOLVER_CLIENTS], sizeof(SAsyncResolverClient));
}

void CServer::FreeResolverClient(void* record)
{
    if (record != nullptr)
        m_storages[STORAGE_RESOLVER_CLIENTS]->Free(record, __FILE__, __LINE__);
}

void* CServer::AllocResolveRequest()
{
    return StorageAlloc(m_storages[STORAGE_RESOLVE_REQUESTS], sizeof(SResolveNameRequest));
}

void CServer::FreeResolveRequest(void* record)
{
    if (record != nullptr)
        m_storages[STORAGE_RESOLVE_REQUESTS]->Free(record, __FILE__, __LINE__);
}

// CServer stop sequence: close requests to every object, the wait for them,
// and the teardown of threads, modules and logs.
#include "Engine/Server/CServer.h"

#include "Engine/API/ApiGuard.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/CliLineSink.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/RTSP/DigestAuth.h"

namespace {

const int kCloseRounds = 50;
const uint64_t kClosePeriodMs = 100;

}  // namespace

// Close requests to every opener and stream I/O of the registry (each is
// asked once: reason 10 and a close event); answers the number of records
// still registered, openers and stream I/O objects apart.
int CServer::CountCloseRequests(uint32_t* openers, uint32_t* streamIOs)
{
    *openers = 0;
    *streamIOs = 0;
    EnterStreamWalker();
    LockStreams();
    // From here on nothing joins the registry: whatever is being opened
    // now (a connection on the service thread, a device or a push of an
    // export call) is closed by its opener instead.
    m_registryClosing = true;
    int count = m_streams.Count();
    for (SServerStreamInfo* record = m_streams.First(); record != nullptr; record = m_streams.Next()) {
        if (IsClosing(record))
            continue;
        record->Lock();
        CStreamIO* io = record->streamIO;
        CMediaOpener* opener = io == nullptr ? record->opener : nullptr;
        bool ask = false;
        if (io != nullptr) {
            io->AddRef();
            ask = (record->closeAsked & 1) == 0;
            record->closeAsked |= 1;
            (*streamIOs)++;
        } else if (opener != nullptr) {
            opener->AddRef();
            ask = (record->closeAsked & 2) == 0;
            record->closeAsked |= 2;
            (*openers)++;
        }
        record->Unlock();
        if (io != nullptr) {
            if (ask) {
                io->SetCloseReason(STREAM_IO_REASON_SERVER_STOP);
                io->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            }
            io->Release();
        } else if (opener != nullptr) {
            if (ask) {
                opener->SetCloseReason(OPENER_REASON_SERVER_STOP);
                opener->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            }
            opener->Release();
        }
    }
    UnlockStreams();
    LeaveStreamWalker();
    return count;
}

void CServer::CloseAllObjects()
{
    CTranscoder2* transcoder = TranscoderServiceClient();
    if (transcoder != nullptr)
        transcoder->StopAll();
    bool transcoderStopped = transcoder == nullptr;
    if (m_resolver != nullptr)
        m_resolver->CancelAll();
    uint32_t downloads = 0;
    uint32_t finalizers = 0;
    uint32_t proxies = 0;
    int objects = 0;
    uint32_t openers = 0;
    uint32_t streamIOs = 0;
    bool resolverReleased = false;
    for (int round = 0;; round++) {
        objects = CountCloseRequests(&openers, &streamIOs);
        bool downloadsDone = GetDownloadCounts(&downloads, &finalizers);
        bool proxiesDone = CHlsProxy::GetProxyList(&proxies);
        if (!resolverReleased)
            resolverReleased = m_resolver == nullptr || m_resolver->ReleaseRequests() != 0;
        bool idle = m_threadPool == nullptr || m_threadPool->IsIdle() != 0;
        if (!transcoderStopped)
            transcoderStopped = transcoder->IsStopped();
        if (objects == 0 && downloadsDone && proxiesDone && resolverReleased && transcoderStopped && idle)
            break;
        if (round >= kCloseRounds)
            break;
        uint64_t start = GetMonotonicTimeMs();
        CFilePoll* poll = CFilePoll::Get();
        while (GetMonotonicTimeMs() - start < kClosePeriodMs) {
            if (poll == nullptr || poll->Poll() < 0)
                PalThreadSleep(1);
        }
    }
    ApiGuardDisable();
    ApiGuardWaitIdle();
    if (objects != 0 || downloads != 0 || finalizers != 0 || proxies != 0)
        LogPrint(g_errorLog,
                 "During server stop, several server objects failed to fullfill the close requests, openers: %u, "
                 "streamIO: %u, downloaders: %u, hlsProxies: %u, finalizers: %u, WebRTC sessions: %u",
                 objects != 0 ? openers : 0u, objects != 0 ? streamIOs : 0u, downloads, proxies, finalizers, 0u);
    CancelTimer(m_tick500);
    CancelTimer(m_tick100);
    if (transcoder != nullptr)
        transcoder->ReportStorageLeaks();
    if (!resolverReleased)
        LogPrint(g_errorLog,
                 "Async resolver failed to stop completelly, some \"name lookup\" requests are still pending");
    if (g_errorLog != nullptr)
        g_errorLog->Flush();
    if (m_filePollCreated) {
        CFilePoll::Destroy();
        m_filePollCreated = false;
    }
    // The client itself goes once the service thread has stopped: a tick
    // taken before its timer was cancelled may still run into it.
}

void CServer::TeardownThreads()
{
    if (m_events != nullptr)
        PalEventGroupSetBits(m_events, kStopBit);
    if (m_timersThread != nullptr) {
        PalThreadJoin(m_timersThread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_timersThread);
        m_timersThread = nullptr;
    }
    if (m_socketTimerThread != nullptr) {
        PalThreadJoin(m_socketTimerThread, nullptr, PAL_WAIT_FOREVER);
        PalThreadDelete(m_socketTimerThread);
        m_socketTimerThread = nullptr;
    }
    // No Add may wake a thread through the event group that goes now.
    if (m_wheelsReady) {
        for (CTimerEvents& wheel : m_wheels)
            wheel.SetWake(nullptr, nullptr);
        m_socketWheel.SetWake(nullptr, nullptr);
    }
    if (m_events != nullptr) {
        PalEventGroupDelete(m_events);
        m_events = nullptr;
    }
}

void CServer::StopServiceThread()
{
    if (!m_serviceThreadStarted)
        return;
    m_serviceThread.Stop();
    m_serviceThread.Drain(&CServer::DrainItem);
    m_serviceThreadStarted = false;
}

void CServer::UnregisterCliChannel()
{
    if (m_cliRegistered && CFilePoll::Get() != nullptr) {
        CFilePoll::Get()->Unregister(m_cliReadFd, &m_cliEntry, 0);
        m_cliRegistered = false;
    }
    m_cliReadFd = -1;
}

// The transcoder module, the HTTP front end's globals and digest
// authentication, last of the teardown.
void CServer::FreeModuleGlobals()
{
    if (m_transcoderModuleReady) {
        TranscoderModuleFree();
        m_transcoderModuleReady = false;
    }
    if (m_httpGlobalsReady) {
        CHlsProxy::GlobalFree();
        m_httpGlobalsReady = false;
    }
    if (m_digestAuthReady) {
        DigestAuthDeinit();
        m_digestAuthReady = false;
    }
}

void CServer::ReportStorageLeaks()
{
    for (int i = 0; i < kStorageCount; i++) {
        uint32_t used = GetStorageUsedCount(i);
        if (used != 0)
            LogPrint(g_errorLog, "%s  %u unreleased elements", kStorageNames[i], used);
    }
}

void CServer::StopSequence()
{
    // 1. The CLI read channel.
    UnregisterCliChannel();
    // 2.
    CloseAllObjects();
    // 3. Resolver.
    if (m_resolver != nullptr) {
        if (m_resolver->Stop() != 0)
            TrackedDestroy(m_resolver, TAVO_HERE);
        m_resolver = nullptr;
    }
    // 4-5.
    TeardownThreads();
    StopServiceThread();
    if (TranscoderServiceClient() != nullptr && TranscoderServiceClient()->IsStopped())
        DestroyTranscoderServiceClient();
    // 6.
    if (m_downloaderStarted) {
        DownloaderShutdown();
        m_downloaderStarted = false;
    }
    // The client context exists without TLS ports too (pushes, downloads).
    if (m_sslStarted) {
        SslCleanup();
        m_sslStarted = false;
    }
    // 7-8.
    ReportStorageLeaks();
    LogPrint(g_accessLog, "Server stop completed");
    if (g_accessLog != nullptr)
        g_accessLog->Flush();
    if (g_errorLog != nullptr)
        g_errorLog->Flush();
    if (m_logsCreated) {
        LogsDestroy();
        m_logsCreated = false;
    }
    FreeModuleGlobals();
    // 9.
    PalAtomicExchange(&m_stopFlag, 0);
    ServerCliLine("Server stopped");
    ServerCliLine("%s", kCliEndMarker);
    onStop();
}

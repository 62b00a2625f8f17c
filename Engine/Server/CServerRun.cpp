// CServer start and main loop: listening, the start-up report, the epoll
// steps with the thread pool's rebalancing, and the stop request.
#include "Engine/Server/CServer.h"

#include <stdio.h>
#include <string.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/StreamConfigs.h"
#include "Engine/Linux/FileIO/CliLineSink.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/MediaContainer/ContainerDetection.h"

int CServer::Start()
{
    // The stop flag is cleared and the registry reopened, after CountCloseRequests closed it
    // during the last stop, so Start can follow a completed StopSequence.
    PalAtomicExchange(&m_stopFlag, 0);
    LockStreams();
    m_registryClosing = false;
    UnlockStreams();
    if (m_settings->ipv6Enabled > 0) {
        SetIPv6Enabled();
        ServerCliLine("IPv6 is enabled");
    }
    // The settings lookups are installed before the poll is created, and m_settingsLookupsSet
    // records that.
    SettingsSetGlobal(this);
    SetMp4ExtensionTest(SettingsLookup);
    m_settingsLookupsSet = true;
    // The plain ports are followed by the SSL ports in one array. Only a -2 from Create aborts,
    // with the end marker and -1; other answers carry on.
    if (CFilePoll::Create(m_ports, m_portCount + m_sslPortCount, m_settings->pollTimeoutMs,
                          m_settings->reuseAddress > 0 ? 1 : 0, m_settings->ipv6Enabled > 0 ? 1 : 0) == -2) {
        ServerCliLine("Stopped. Try restarting server");
        ServerCliLine("%s", kCliEndMarker);
        return -1;
    }
    m_filePollCreated = true;
    CFilePoll* poll = CFilePoll::Get();
    poll->SetCallbacks(this);
    if (m_cliReadFd >= 0) {
        FilePollEntryInit(&m_cliEntry);
        m_cliEntry.userData = nullptr;
        // If registration fails, m_cliRegistered stays false, so UnregisterCliChannel skips the
        // unregister.
        if (poll->Register(m_cliReadFd, &m_cliEntry, nullptr) == 0)
            m_cliRegistered = true;
    }
    uint64_t now = GetMonotonicTimeMs();
    // The 500 ms tick always runs; the 100 ms tick runs only when a transcoder client exists.
    fireUpTimer(now + 500, TIMER_CONTEXT_TICK_500, m_tick500, nullptr);
    if (TranscoderServiceClient() != nullptr)
        fireUpTimer(now + 100, TIMER_CONTEXT_TICK_100, m_tick100, nullptr);

    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    if (GetLocalIpAddress(nullptr, 0, m_localIp) != 0 && strcmp(m_localIp, "127.0.0.1") != 0)
        snprintf(m_localIp, sizeof(m_localIp), "127.0.0.1");
    PalMutexUnlock(m_generalMutex);
    ServerCliLine("Local IP is %s", m_localIp);
    if (m_hostName == nullptr)
        m_hostName = ::GetHostName();
    if (m_hostName != nullptr)
        ServerCliLine("Host name is %s", m_hostName);
    else
        ServerCliLine("Couldn't determine host name");
    ServerCliLine("Server " TAVO_VERSION_TEXT " started successfully");
    LogPrint(g_accessLog, "Server " TAVO_VERSION_TEXT " started");
    // With a transcoder service configured, start-up completes when the
    // connect attempt ends.
    if (ConnectConfiguredTranscoderService())
        return 0;
    // Without a connect attempt, start-up finishes here. Either way Start answers 0, and
    // completion is signalled by kStartedBit.
    FinishStartup();
    return 0;
}

// Starts the connect to transcoderServiceHost:transcoderServicePort; true
// when an attempt is under way (its end completes the start-up).
bool CServer::ConnectConfiguredTranscoderService()
{
    CTranscoder2* client = TranscoderServiceClient();
    const char* host = m_settings->transcoderServiceHost;
    // No client, or an empty or null host, means no attempt, and Start finishes at once.
    if (client == nullptr || host == nullptr || host[0] == 0)
        return false;
    const uint32_t port = static_cast<uint32_t>(m_settings->transcoderServicePort);
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    // Set before ConnectServices, so a completion reported through OnTranscoderServiceConnected
    // finds it set.
    m_transcoderConnectPending = true;
    PalMutexUnlock(m_generalMutex);
    STranscoderServiceRecord service;
    memset(&service, 0, sizeof(service));
    service.host = host;
    service.port = static_cast<int32_t>(port);
    service.connections = 1;
    service.serviceId = -1;
    // 0 means the attempt is under way. Otherwise the flag is cleared and false makes Start finish
    // the start-up itself.
    if (client->ConnectServices(true, 0, 1, &service, 0) == 0)
        return true;
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    m_transcoderConnectPending = false;
    PalMutexUnlock(m_generalMutex);
    ServerCliLine("Failed to connect to transcoder service %s:%u", host, port);
    return false;
}

void CServer::OnTranscoderServiceConnected(const char* host, uint32_t port, bool connected, int32_t serviceId)
{
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    // Test and clear under one lock: only the first report after a pending connect finishes
    // start-up, and any later reports return early.
    bool pending = m_transcoderConnectPending;
    m_transcoderConnectPending = false;
    PalMutexUnlock(m_generalMutex);
    if (!pending)
        return;
    // Success needs both connected and a positive service id. Start-up finishes in either case.
    if (connected && serviceId > 0)
        ServerCliLine("Successfully connected to transcoder service %s:%u, service id: %d", host, port, serviceId);
    else
        ServerCliLine("Failed to connect to transcoder service %s:%u", host, port);
    FinishStartup();
}

void CServer::FinishStartup()
{
    // Order: transcoder enabled, API guard enabled, onStart, CLI end marker, then the started bit
    // for anyone polling GetEventBits.
    if (TranscoderServiceClient() != nullptr)
        TranscoderServiceClient()->Enable();
    ApiGuardEnable();
    onStart();
    ServerCliLine("%s", kCliEndMarker);
    PalEventGroupSetBits(m_events, kStartedBit);
}

uint32_t CServer::GetEventBits()
{
    // Answers 0 when there is no event group, for example after TeardownThreads has deleted it.
    return m_events != nullptr ? PalEventGroupGetBits(m_events) : 0;
}

int CServer::RequestStop()
{
    LogPrint(g_accessLog, "Server stop started");
    // The API sets 1 and a signal sets 2. The wake breaks a sleeping Poll so the loop sees the
    // flag.
    PalAtomicExchange(&m_stopFlag, 1);
    CFilePoll::Wake();
    return 0;
}

void CServer::RequestStopFromSignal()
{
    // Nothing is logged here; Run logs the stop when it sees 2.
    PalAtomicExchange(&m_stopFlag, 2);
    CFilePoll::Wake();
}

int CServer::Run()
{
    CFilePoll* poll = CFilePoll::Get();
    // The compare-exchange of 0 with 0 is an atomic read. The loop runs while the flag is 0.
    while (PalAtomicCompareExchange(&m_stopFlag, 0, 0) == 0) {
        // Idle, the main thread sleeps until an event or a wake: a stop
        // request, a changed socket count, an unregistration to complete.
        if (poll == nullptr || poll->Poll(true) < 0)
            break;
        PalMutexLock(m_socketCountMutex, PAL_WAIT_FOREVER);
        int32_t input = m_inputSockets;
        int32_t output = m_outputSockets;
        PalMutexUnlock(m_socketCountMutex);
        int32_t threshold = m_settings->threadPoolBalanceThreshold;
        int32_t di = input - m_balancedInput;
        int32_t dout = output - m_balancedOutput;
        // The pool is rebalanced only when either count has moved by more than the threshold since
        // the last balance. For example, with a threshold of 10, a balanced input of 20 and now
        // 31, di is 11, so Balance runs.
        if (di > threshold || -di > threshold || dout > threshold || -dout > threshold) {
            if (m_threadPool->Balance(input, output) < 0) {
                if (input >= 0 && output >= 0) {
                    LogPrint(g_errorLog, "Balance thread error");
                } else {
                    // Negative counts are logged and clamped to 0 before being stored.
                    if (input < 0) {
                        LogPrint(g_errorLog, "Balance thread error, input sockets %d", input);
                        input = 0;
                    }
                    if (output < 0) {
                        LogPrint(g_errorLog, "Balance thread error, output sockets %d", output);
                        output = 0;
                    }
                }
            }
            // The balanced values move even when Balance fails, so a failed balance is not retried
            // until the counts drift past the threshold again.
            m_balancedInput = input;
            m_balancedOutput = output;
        }
        PalMutexLock(m_socketCountMutex, PAL_WAIT_FOREVER);
        m_inputSockets = input;
        m_outputSockets = output;
        PalMutexUnlock(m_socketCountMutex);
    }
    // Only a signal stop is logged here, because RequestStop has already logged its own.
    if (PalAtomicCompareExchange(&m_stopFlag, 2, 2) == 2)
        LogPrint(g_accessLog, "Server stop started");
    // The whole stop sequence runs on the thread that called Run.
    StopSequence();
    return 0;
}

void CServer::ChangeSocketCount(int direction, int delta)
{
    PalMutexLock(m_socketCountMutex, PAL_WAIT_FOREVER);
    // Direction 1 is input and anything else is output. A count is never allowed below 0.
    int32_t& count = direction == 1 ? m_inputSockets : m_outputSockets;
    count += delta;
    if (count < 0)
        count = 0;
    PalMutexUnlock(m_socketCountMutex);
    // The main loop balances the pool's threads to the new count.
    CFilePoll::Wake();
}

// CServer life cycle: construction, Init, Start, Run and the stop sequence.
#include "Engine/Server/CServer.h"
#include "Engine/Server/StreamInfoListingRecord.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CCliAPI.h"
#include "Engine/API/CConfig.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/API/LogSettings.h"
#include "Engine/API/StreamConfigs.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/Server/CServerHttp.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/RTMP/RTMP.h"
#include "Library/RTP/CRTP.h"
#include "Library/RTSP/CRTSP.h"
#include "Library/RTSP/DigestAuth.h"


CServer* g_server = nullptr;

const char* const CServer::kStorageNames[kStorageCount] = {
    "m_mediaChunksStorage",
    "m_serverStreamInfoStorage",
    "m_serverFilePollFdDataStorage",
    "m_fileInfoStorage",
    "m_fdToCustomSourceMappingsStorage",
    "m_workItemsStorage",
    "m_hlsProxyRequestsStorage",
    "m_hlsProxyAliveStreamsStorage",
    "m_hlsFileListHeadsStorage",
    "m_hlsFileRequestsStorage",
    "m_streamInfoListingRecordStorage",
    "m_listEntriesStorage",
    "m_serverTimerContextsStorage",
    "m_asyncResolverClientsStorage",
    "m_resolveNameRequestsStorage",
    "m_runnableFdContextsStorage",
    "m_basicAllocatorPrefixesStorage",
};

namespace {

const uint8_t kServerThreadPriority = 190;
const uint32_t kStorageBuckets = 1024;
const int kCloseRounds = 50;
const uint64_t kClosePeriodMs = 100;

void CreateMutex(SPalMutex& storage, SPalMutex*& mutex, const char* name)
{
    mutex = PalMutexCreate(&storage, name);
}

void DeleteMutex(SPalMutex*& mutex)
{
    if (mutex != nullptr) {
        PalMutexDelete(mutex);
        mutex = nullptr;
    }
}

void RunContextCreate(CWorkItemRunContext& run)
{
    run.mutex = PalMutexCreate(&run.mutexStorage, "CWorkItemRunContext::m_mutex");
    run.inFlight = 0;
    run.pending = 0;
    run.created = run.mutex != nullptr ? 1 : 0;
}

void RunContextDelete(CWorkItemRunContext& run)
{
    if (run.created) {
        PalMutexDelete(run.mutex);
        run.mutex = nullptr;
        run.created = 0;
    }
}

}  // namespace

CServer::CServer()
    : m_streamWalkers(0),
      m_streamsMutex(nullptr),
      m_filesMutex(nullptr),
      m_generalMutex(nullptr),
      m_socketCountMutex(nullptr),
      m_udpPortMapMutex(nullptr),
      m_packetsReaderMutex(nullptr),
      m_wheelsReady(false),
      m_serviceThread(kServerThreadPriority, &CServer::ServiceItem, this),
      m_serviceThreadStarted(false),
      m_runnableTimerClient(this),
      m_cliReadFd(-1),
      m_cliRegistered(false),
      m_ports(nullptr),
      m_portCount(0),
      m_sslPorts(nullptr),
      m_sslPortCount(0),
      m_httpPorts(nullptr),
      m_httpPortCount(0),
      m_config(nullptr),
      m_settingsInstalled(false),
      m_configPath(nullptr),
      m_cli(nullptr),
      m_dispatcher(nullptr),
      m_threadPool(nullptr),
      m_hostName(nullptr),
      m_extensions(nullptr),
      m_udpFirst(-1),
      m_udpCount(0),
      m_udpPortMap(nullptr),
      m_udpNextFree(0),
      m_trimNoted(false),
      m_lastTrimMs(0),
      m_transcoderConnectPending(false),
      m_largeBlocks(nullptr),
      m_chunkBlocks(nullptr),
      m_timersThread(nullptr),
      m_socketTimerThread(nullptr),
      m_events(nullptr),
      m_stopFlag(0),
      m_resolver(nullptr),
      m_smallBlocksCreated(false),
      m_settingsLookupsSet(false),
      m_containerLibraryStarted(false),
      m_downloaderStarted(false),
      m_httpGlobalsReady(false),
      m_digestAuthReady(false),
      m_transcoderModuleReady(false),
      m_logsCreated(false),
      m_filePollCreated(false),
      m_sslStarted(false),
      m_streamConfigsCreated(false),
      m_inputSockets(0),
      m_outputSockets(0),
      m_balancedInput(0),
      m_balancedOutput(0)
{
    m_closingStreams.Clear();
    CreateMutex(m_streamsMutexStorage, m_streamsMutex, "CServer::streamsMutex");
    CreateMutex(m_filesMutexStorage, m_filesMutex, "CServer::filesMutex");
    CreateMutex(m_generalMutexStorage, m_generalMutex, "CServer::generalMutex");
    CreateMutex(m_socketCountMutexStorage, m_socketCountMutex, "CServer::socketCountMutex");
    CreateMutex(m_udpPortMapMutexStorage, m_udpPortMapMutex, "CServer::udpPortMapMutex");
    m_tick500.Init(0, nullptr, 1);
    m_tick100.Init(0, nullptr, 1);
    memset(&m_cliRun, 0, sizeof(m_cliRun));
    memset(&m_tick500Run, 0, sizeof(m_tick500Run));
    memset(&m_tick100Run, 0, sizeof(m_tick100Run));
    FilePollEntryInit(&m_cliEntry);
    m_localIp[0] = 0;
    for (int i = 0; i < kStorageCount; i++)
        m_storages[i] = nullptr;
}

CServer::~CServer()
{
    // Whatever the stop sequence did not take down, in its order.
    UnregisterCliChannel();
    if (m_resolver != nullptr) {
        m_resolver->CancelAll();
        m_resolver->Stop();
        TrackedDestroy(m_resolver, TAVO_HERE);
        m_resolver = nullptr;
    }
    TeardownThreads();
    StopServiceThread();
    if (m_filePollCreated) {
        CFilePoll::Destroy();
        m_filePollCreated = false;
    }
    if (m_downloaderStarted) {
        DownloaderShutdown();
        m_downloaderStarted = false;
    }
    if (m_sslStarted) {
        SslCleanup();
        m_sslStarted = false;
    }
    FreeModuleGlobals();
    if (m_dispatcher != nullptr) {
        TrackedDestroy(m_dispatcher, TAVO_HERE);
        m_dispatcher = nullptr;
    }
    if (m_logsCreated) {
        LogsDestroy();
        m_logsCreated = false;
    }
    if (m_threadPool != nullptr) {
        ThreadPoolDestroy(m_threadPool);
        m_threadPool = nullptr;
    }
    if (m_cli != nullptr) {
        ServerCliClose(m_cli);
        m_cli = nullptr;
    }
    DestroyStorages();
    if (m_smallBlocksCreated) {
        DestroySmallBlocksAllocator();
        m_smallBlocksCreated = false;
    }
    if (m_containerLibraryStarted) {
        ShutdownContainerLibrary();
        m_containerLibraryStarted = false;
    }
    if (m_streamConfigsCreated) {
        StreamConfigsDestroy();
        m_streamConfigsCreated = false;
    }
    // The settings point into the configuration: settings first.
    if (m_settings != nullptr) {
        TrackedDestroy(m_settings, TAVO_HERE);
        m_settings = nullptr;
    }
    if (m_config != nullptr) {
        TrackedDestroy(m_config, TAVO_HERE);
        m_config = nullptr;
    }
    TrackedDeleteArray(m_ports, TAVO_HERE);
    TrackedDeleteArray(m_sslPorts, TAVO_HERE);
    TrackedDeleteArray(m_httpPorts, TAVO_HERE);
    m_ports = m_sslPorts = m_httpPorts = nullptr;
    if (m_extensions != nullptr) {
        for (char** p = m_extensions; *p != nullptr; p++)
            TrackedDeleteArray(*p, TAVO_HERE);
        TrackedDeleteArray(m_extensions, TAVO_HERE);
        m_extensions = nullptr;
    }
    TrackedDeleteArray(m_udpPortMap, TAVO_HERE);
    m_udpPortMap = nullptr;
    TrackedDeleteArray(m_hostName, TAVO_HERE);
    m_hostName = nullptr;
    TrackedDeleteArray(m_configPath, TAVO_HERE);
    m_configPath = nullptr;
    RunContextDelete(m_cliRun);
    RunContextDelete(m_tick500Run);
    RunContextDelete(m_tick100Run);
    DeleteMutex(m_packetsReaderMutex);
    DeleteMutex(m_udpPortMapMutex);
    DeleteMutex(m_socketCountMutex);
    DeleteMutex(m_generalMutex);
    DeleteMutex(m_filesMutex);
    DeleteMutex(m_streamsMutex);
    if (m_settingsLookupsSet) {
        SetMp4ExtensionTest(nullptr);
        SettingsSetGlobal(nullptr);
        m_settingsLookupsSet = false;
    }
    if (g_server == this)
        g_server = nullptr;
}

void CServer::SetConfigPath(const char* path)
{
    TrackedDeleteArray(m_configPath, TAVO_HERE);
    m_configPath = nullptr;
    if (path != nullptr) {
        size_t length = strlen(path) + 1;
        m_configPath = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
        if (m_configPath != nullptr)
            memcpy(m_configPath, path, length);
    }
}

bool CServer::CreateStorages()
{
    m_largeBlocks = TrackedConstruct<CListElementsStorageSimpleBlockAllocator>(TAVO_HERE, 524288u);
    m_chunkBlocks = TrackedConstruct<CListElementsStorageSimpleBlockAllocator>(TAVO_HERE, 65536u);
    if (m_largeBlocks == nullptr || m_chunkBlocks == nullptr)
        return false;
    CSmallBlocksAllocator* small = g_smallBlocksAllocator;
    const uint32_t sizes[kStorageCount] = {
        sizeof(SMediaChunk),
        sizeof(SServerStreamInfo),
        sizeof(SServerFilePollFdData),
        sizeof(SServerFileInfo),
        sizeof(SFdToCustomSourceMapping),
        sizeof(SServerWorkItem),
        CHlsProxy::kRequestSize,
        CHlsProxy::kAliveStreamSize,
        CHlsProxy::kFileListHeadSize,
        CHlsProxy::kFileRequestSize,
        sizeof(SStreamInfoListingRecord),
        kListEntrySize,
        sizeof(SServerTimerContext),
        sizeof(SAsyncResolverClient),
        sizeof(SResolveNameRequest),
        sizeof(SRunnableFdContext),
        kAllocatorPrefixSize,
    };
    for (int i = 0; i < kStorageCount; i++) {
        if (i == STORAGE_MEDIA_CHUNKS)
            m_storages[i] = TrackedConstruct<CListElementsStorage>(TAVO_HERE, m_chunkBlocks->GetBlockSize(),
                                                                   m_chunkBlocks, nullptr, kStorageBuckets);
        else
            m_storages[i] = TrackedConstruct<CListElementsStorage>(
                TAVO_HERE, DataBlockSize(small), small->GetAllocatorForListElementsStorage(), nullptr,
                kStorageBuckets);
        if (m_storages[i] == nullptr || m_storages[i]->Init(sizes[i]) == 0)
            return false;
    }
    SetMediaChunkAllocator(this);
    return true;
}

void CServer::DestroyStorages()
{
    if (GetMediaChunkAllocator() == this)
        SetMediaChunkAllocator(nullptr);
    for (int i = 0; i < kStorageCount; i++) {
        TrackedDestroy(m_storages[i], TAVO_HERE);
        m_storages[i] = nullptr;
    }
    TrackedDestroy(m_chunkBlocks, TAVO_HERE);
    TrackedDestroy(m_largeBlocks, TAVO_HERE);
    m_chunkBlocks = m_largeBlocks = nullptr;
}

uint32_t CServer::GetStorageUsedCount(int index)
{
    if (index < 0 || index >= kStorageCount || m_storages[index] == nullptr)
        return 0;
    return m_storages[index]->GetUsedCount();
}

bool CServer::ReadPortLists()
{
    int32_t plain = ConfigGetIntCount(m_config, "port");
    int32_t ssl = ConfigGetIntCount(m_config, "sslPort");
    int32_t http = ConfigGetIntCount(m_config, "httpPort");
    plain = plain > 0 ? plain : 0;
    ssl = ssl > 0 ? ssl : 0;
    http = http > 0 ? http : 0;
    // One table for both lists: the sslPort values join it after TLS start-up.
    m_ports = static_cast<int32_t*>(TrackedNewArrayNothrow(sizeof(int32_t) * (size_t)(plain + ssl + 1), TAVO_HERE));
    m_sslPorts = static_cast<int32_t*>(TrackedNewArrayNothrow(sizeof(int32_t) * (size_t)(ssl + 1), TAVO_HERE));
    m_httpPorts = static_cast<int32_t*>(TrackedNewArrayNothrow(sizeof(int32_t) * (size_t)(http + 1), TAVO_HERE));
    if (m_ports == nullptr || m_sslPorts == nullptr || m_httpPorts == nullptr)
        return false;
    m_portCount = plain > 0 ? ConfigGetIntArray(m_config, "port", m_ports, plain) : 0;
    m_sslPortCount = ssl > 0 ? ConfigGetIntArray(m_config, "sslPort", m_sslPorts, ssl) : 0;
    m_httpPortCount = http > 0 ? ConfigGetIntArray(m_config, "httpPort", m_httpPorts, http) : 0;
    return true;
}

void CServer::SplitExtensions()
{
    const char* list = m_settings->mp4FileExtension != nullptr ? m_settings->mp4FileExtension : "";
    size_t count = 1;
    for (const char* p = list; *p != 0; p++)
        if (*p == ',')
            count++;
    m_extensions = static_cast<char**>(TrackedNewArrayNothrow(sizeof(char*) * (count + 1), TAVO_HERE));
    if (m_extensions == nullptr)
        return;
    size_t n = 0;
    const char* start = list;
    for (;;) {
        const char* end = strchr(start, ',');
        size_t length = end != nullptr ? (size_t)(end - start) : strlen(start);
        if (length > 0) {
            char* item = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
            if (item != nullptr) {
                memcpy(item, start, length);
                item[length] = 0;
                m_extensions[n++] = item;
            }
        }
        if (end == nullptr)
            break;
        start = end + 1;
    }
    m_extensions[n] = nullptr;
}

// Tests that a directory takes a new file. The test file has a name of its
// own (the process id and a counter), created exclusively, so an existing
// file of the user is never opened, truncated or removed.
static bool DirectoryWritable(const char* directory)
{
    static unsigned s_counter = 0;
    char path[1024];
    for (int attempt = 0; attempt < 8; attempt++) {
        snprintf(path, sizeof(path), "%s.tavo-write-test-%d-%u", directory, (int)getpid(), s_counter++);
        FILE* file = fopen(path, "wx");
        if (file != nullptr) {
            fclose(file);
            remove(path);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

static bool LogWritable(const char* path)
{
    if (path == nullptr || strcmp(path, LOG_DISABLED_PATH) == 0)
        return true;
    FILE* file = fopen(path, "a");
    if (file == nullptr)
        return false;
    fclose(file);
    return true;
}

void CServer::CheckDirectories()
{
    struct SCheck {
        const char* path;
        const char* message;
    } checks[] = {
        {m_settings->vodRootPath, "VOD directory \"%s\" doesn't exist"},
        {m_settings->recRootPath, "Record directory \"%s\" doesn't exist"},
        {m_settings->tempRootPath, "Temporary directory \"%s\" doesn't exist. No HTTP downloading"},
        {m_settings->downloadRootPath, "Download directory \"%s\" doesn't exist"},
        {m_settings->appConfigPath, "Application configuration directory \"%s\" doesn't exist"},
    };
    for (const SCheck& check : checks) {
        const char* path = check.path != nullptr ? check.path : "";
        if (!DirectoryWritable(path)) {
            ServerCliLine(check.message, path);
            LogPrint(g_errorLog, check.message, path);
        }
    }
    if (m_settings->logHook != nullptr)
        return;
    if (!LogWritable(m_settings->accessLog)) {
        ServerCliLine("Can't write access log \"%s\"", m_settings->accessLog);
        LogPrint(g_errorLog, "Can't write access log \"%s\"", m_settings->accessLog);
    }
    if (!LogWritable(m_settings->errorLog)) {
        ServerCliLine("Can't write error log \"%s\"", m_settings->errorLog);
        LogPrint(g_errorLog, "Can't write error log \"%s\"", m_settings->errorLog);
    }
}

void CServer::SetupUdpInputRange()
{
    int32_t range[2] = {0, 0};
    int32_t count = m_config != nullptr ? ConfigGetIntArray(m_config, "udpInputRange", range, 2) : 0;
    if (count == 2 && range[0] >= 1 && range[0] <= 65534 && range[1] >= 1 && range[1] <= 65534 &&
        range[1] > range[0]) {
        m_udpFirst = range[0];
        m_udpCount = range[1] - range[0] + 1;
        ServerCliLine("Using UDP input port range for RTSP %d-%d", range[0], range[1]);
    } else {
        m_udpFirst = 9000;
        m_udpCount = 1000;
        ServerCliLine("Using default UDP input port range for RTSP 9000-9999");
    }
    m_udpPortMap = static_cast<uint8_t*>(TrackedNewArrayNothrow((size_t)m_udpCount, TAVO_HERE));
    if (m_udpPortMap != nullptr)
        memset(m_udpPortMap, 0, (size_t)m_udpCount);
    m_udpNextFree = m_udpFirst;
}

int CServer::Init()
{
    // 1. Character sets, platform hook, the hooks of the lower layers, tick
    // contexts.
    InitUriCharSets();
    PlatformInitHook();
    UrlApiInstallHooks();
    m_tick500.Init(0, nullptr, 1);
    m_tick100.Init(0, nullptr, 1);
    // 2-4.
    InitVirtualFdGenerator();
    if (!ApiGuardInit())
        return -1;
    if (g_smallBlocksAllocator == nullptr) {
        if (CreateSmallBlocksAllocator() == 0)
            return -1;
        m_smallBlocksCreated = true;
    }
    CreateMutex(m_packetsReaderMutexStorage, m_packetsReaderMutex, "CServer::streamPacketsReaderMutex");
    // 5. Wheels.
    if (m_socketWheel.Init(1, 100, &m_socketTimerClient) == 0 || m_wheels[0].Init(1, 100, &m_runnableTimerClient) == 0 ||
        m_wheels[1].Init(10, 10000, &m_runnableTimerClient) == 0 ||
        m_wheels[2].Init(300, 300000, &m_runnableTimerClient) == 0)
        return -1;
    for (CTimerEvents& wheel : m_wheels)
        wheel.SetWake(&CServer::WakeTimersThread, this);
    m_socketWheel.SetWake(&CServer::WakeSocketInfoTimerThread, this);
    m_wheelsReady = true;
    // 6. Storages.
    if (!CreateStorages())
        return -1;
    // 7. Service thread and run contexts.
    if (m_serviceThread.Start("CServer::serviceThread") == 0)
        return -1;
    m_serviceThreadStarted = true;
    RunContextCreate(m_cliRun);
    RunContextCreate(m_tick500Run);
    RunContextCreate(m_tick100Run);
    // 8. Configuration and settings.
    if (!m_settingsInstalled) {
        m_config = TrackedConstruct<CConfig>(TAVO_HERE);
        m_settings = TrackedConstruct<CSettings>(TAVO_HERE);
        if (m_config == nullptr || m_settings == nullptr)
            return -1;
        if (m_configPath != nullptr)
            m_config->ReadFile(m_configPath);
        else
            m_config->Load();
        m_settings->Read(m_config, nullptr);
        m_settings->ApplyDefaults(0);
    }
    // The CLI channels open as soon as the settings name them, before the
    // slow steps, so that the waiting client sees the start-up lines and
    // any failure below.
    m_cli = ServerCliOpen(this, &m_cliReadFd);
    if (m_cli == nullptr)
        return -1;
    // 9. Per-stream configurations.
    if (StreamConfigsCreate() == 0)
        return -1;
    m_streamConfigsCreated = true;
    if (StreamConfigsLoad(m_settings->appConfigPath != nullptr ? m_settings->appConfigPath : "Apps/", m_settings) ==
        0)
        return -1;
    // 10. ISO media library and downloader registry.
    m_containerLibraryStarted = InitContainerLibrary(g_smallBlocksAllocator) != 0;
    RtmpLibraryInit();
    RtpLibraryInit();
    RtspLibraryInit();
    DownloaderInit();
    m_downloaderStarted = true;
    // 11-13.
    if (!ReadPortLists())
        return -1;
    CHlsProxy::GlobalInit(ServerHttpHost(this));
    m_httpGlobalsReady = true;
    SplitExtensions();
    // 14. Thread pool.
    m_threadPool = ThreadPoolCreateFromSettings(*m_settings);
    if (m_threadPool == nullptr)
        return -1;
    m_threadPool->Balance(1, 1);
    // 16. Callback dispatcher.
    m_dispatcher = TrackedConstruct<CCallbackDispatcher>(TAVO_HERE);
    if (m_dispatcher == nullptr)
        return -1;
    m_dispatcher->SetServer(this);
    m_dispatcher->SetKickFd(&CServer::KickFdHook);
    // 17. Resolver.
    m_resolver = TrackedConstruct<CAsyncResolver>(TAVO_HERE, kServerThreadPriority);
    if (m_resolver == nullptr || m_resolver->Start(this, 0) == 0)
        return -1;
    // 18. Digest authentication.
    DigestAuthInit(m_settings->rtspPasswordFile, m_settings->rtspRealm);
    m_digestAuthReady = true;
    if (DigestAuthIsEnabled()) {
        ServerCliLine("Passwords file loaded successfully");
        ServerCliLine("Authorization realm is \"%s\"", m_settings->rtspRealm != nullptr ? m_settings->rtspRealm : "");
        if (m_settings->rtspAuthEnabled > 0)
            ServerCliLine("RTSP digest authorization is enabled for all streams");
    } else {
        ServerCliLine("Digest authorization is disabled");
    }
    // 19. TLS.
    int ssl = SslInit(m_settings->sslCertificatePath, m_settings->sslPrivateKeyPath,
                      m_sslPortCount > 0 ? m_settings->sslServerMethod : nullptr, m_settings->sslClientMethod,
                      m_settings->sslVerifyCertificate > 0 ? m_settings->sslVerifyCertificate : 0);
    if (ssl == -1) {
        ServerCliLine("Couldn't initialize SSL");
        return -1;
    }
    m_sslStarted = true;
    if (ssl & 1)
        ServerCliLine("SSL server mode is initialized");
    if (ssl & 2)
        ServerCliLine("SSL client mode is initialized");
    // 20.
    for (int i = 0; i < m_sslPortCount; i++)
        m_ports[m_portCount + i] = m_sslPorts[i];
    // 21. Logs.
    LogsCreateFromSettings(m_threadPool, *m_settings);
    m_logsCreated = true;
    // 22. Parse errors of the configuration.
    if (m_settings->failed) {
        if (m_settings->failureMessage != nullptr) {
            LogPrint(g_errorLog, "%s", m_settings->failureMessage);
            ServerCliLine("%s", m_settings->failureMessage);
        }
        StreamConfigsReportErrors();
        if (g_errorLog != nullptr)
            g_errorLog->Flush();
        return -1;
    }
    if (StreamConfigsReportErrors()) {
        ServerCliLine("Error in a stream configuration file, see the error log");
        if (g_errorLog != nullptr)
            g_errorLog->Flush();
        return -1;
    }
    // 23-24.
    CheckDirectories();
    SetDumpFilePrefix(m_settings->dumpRootPath);
    // 25. Transcoder parts.
    TranscoderModuleInit(this, m_settings->ffMpegBinaryPath, m_settings->ffMpegWorkDir, m_settings->transcodePort);
    m_transcoderModuleReady = true;
    if (TranscodingServiceInit() == 0)
        ServerCliLine("Failed to initialize transcoding part of the Tavo, transcoding by using the transcoding "
                      "service will not be available");
    // 26. Event group and timer threads.
    m_events = PalEventGroupCreate(&m_eventsStorage, "CServer::m_events");
    if (m_events == nullptr)
        return -1;
    m_timersThread = PalThreadCreate(&m_timersThreadStorage, "TimersThread", &CServer::TimersThreadProc, this, 0,
                                     nullptr, kServerThreadPriority, PAL_THREAD_JOINABLE);
    m_socketTimerThread = PalThreadCreate(&m_socketTimerThreadStorage, "SocketInfoTimerThread",
                                          &CServer::SocketInfoTimerThreadProc, this, 0, nullptr,
                                          kServerThreadPriority, PAL_THREAD_JOINABLE);
    if (m_timersThread == nullptr || m_socketTimerThread == nullptr)
        return -1;
    // 27. UDP input range.
    SetupUdpInputRange();
    // 28.
    onInit(TAVO_VERSION_TEXT);
    return 0;
}

int CServer::Start()
{
    PalAtomicExchange(&m_stopFlag, 0);
    if (m_settings->ipv6Enabled > 0) {
        SetIPv6Enabled();
        ServerCliLine("IPv6 is enabled");
    }
    SettingsSetGlobal(this);
    SetMp4ExtensionTest(SettingsLookup);
    m_settingsLookupsSet = true;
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
        if (poll->Register(m_cliReadFd, &m_cliEntry, nullptr) == 0)
            m_cliRegistered = true;
    }
    uint64_t now = GetMonotonicTimeMs();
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
    // No transcoder service in this build: start-up completes at once.
    FinishStartup();
    return 0;
}

void CServer::FinishStartup()
{
    ApiGuardEnable();
    onStart();
    ServerCliLine("%s", kCliEndMarker);
    PalEventGroupSetBits(m_events, kStartedBit);
}

uint32_t CServer::GetEventBits()
{
    return m_events != nullptr ? PalEventGroupGetBits(m_events) : 0;
}

int CServer::RequestStop()
{
    LogPrint(g_accessLog, "Server stop started");
    PalAtomicExchange(&m_stopFlag, 1);
    CFilePoll::Wake();
    return 0;
}

void CServer::RequestStopFromSignal()
{
    PalAtomicExchange(&m_stopFlag, 2);
    CFilePoll::Wake();
}

int CServer::Run()
{
    CFilePoll* poll = CFilePoll::Get();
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
        if (di > threshold || -di > threshold || dout > threshold || -dout > threshold) {
            if (m_threadPool->Balance(input, output) < 0) {
                if (input >= 0 && output >= 0) {
                    LogPrint(g_errorLog, "Balance thread error");
                } else {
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
            m_balancedInput = input;
            m_balancedOutput = output;
        }
        PalMutexLock(m_socketCountMutex, PAL_WAIT_FOREVER);
        m_inputSockets = input;
        m_outputSockets = output;
        PalMutexUnlock(m_socketCountMutex);
    }
    if (PalAtomicCompareExchange(&m_stopFlag, 2, 2) == 2)
        LogPrint(g_accessLog, "Server stop started");
    StopSequence();
    return 0;
}

void CServer::ChangeSocketCount(int direction, int delta)
{
    PalMutexLock(m_socketCountMutex, PAL_WAIT_FOREVER);
    int32_t& count = direction == 1 ? m_inputSockets : m_outputSockets;
    count += delta;
    if (count < 0)
        count = 0;
    PalMutexUnlock(m_socketCountMutex);
    // The main loop balances the pool's threads to the new count.
    CFilePoll::Wake();
}

// Close requests to every opener and stream I/O of the registry (each is
// asked once: reason 10 and a close event); answers the number of records
// still registered, openers and stream I/O objects apart.
int CServer::CountCloseRequests(uint32_t* openers, uint32_t* streamIOs)
{
    *openers = 0;
    *streamIOs = 0;
    EnterStreamWalker();
    LockStreams();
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
                io->SetCloseReason(CLOSE_REASON_SERVER_STOP);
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
        if (objects == 0 && downloadsDone && proxiesDone && resolverReleased && idle)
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
    if (!resolverReleased)
        LogPrint(g_errorLog,
                 "Async resolver failed to stop completelly, some \"name lookup\" requests are still pending");
    if (g_errorLog != nullptr)
        g_errorLog->Flush();
    if (m_filePollCreated) {
        CFilePoll::Destroy();
        m_filePollCreated = false;
    }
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

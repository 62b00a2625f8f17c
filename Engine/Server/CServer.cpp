// CServer construction, Init with its phases, and destruction.
#include "Engine/Server/CServer.h"
#include "Engine/Server/StreamInfoListingRecord.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/API/CCallbackDispatcher.h"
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
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"
#include "Library/ContentWriter/CharSets.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/MJPEG/CMJPEGSink.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/RTMP/RTMP.h"
#include "Library/RTP/CRTP.h"
#include "Library/RTSP/CRTSP.h"
#include "Library/RTSP/DigestAuth.h"
#include "Library/HLS/HlsLibrary.h"
#include "Library/V4L2/CV4L2.h"


// The destructor clears this only while it points at the server being destroyed.
CServer* g_server = nullptr;

// One name per storage, in the order of the storage indices; the sizes table in CreateStorages
// follows the same order.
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

// created records whether the mutex exists, so RunContextDelete deletes only a mutex that was
// made.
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
      m_registryClosing(false),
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
    // The packets reader's mutex is created later, in CreateGuards; the destructor deletes every
    // mutex that is not null.
    CreateMutex(m_streamsMutexStorage, m_streamsMutex, "CServer::streamsMutex");
    CreateMutex(m_filesMutexStorage, m_filesMutex, "CServer::filesMutex");
    CreateMutex(m_generalMutexStorage, m_generalMutex, "CServer::generalMutex");
    CreateMutex(m_socketCountMutexStorage, m_socketCountMutex, "CServer::socketCountMutex");
    CreateMutex(m_udpPortMapMutexStorage, m_udpPortMapMutex, "CServer::udpPortMapMutex");
    m_tick500.Init(0, nullptr, 1);
    m_tick100.Init(0, nullptr, 1);
    // The run contexts start zeroed, so their created flag is 0 and the destructor leaves them
    // alone when Init never reached StartServiceThread.
    memset(&m_cliRun, 0, sizeof(m_cliRun));
    memset(&m_tick500Run, 0, sizeof(m_tick500Run));
    memset(&m_tick100Run, 0, sizeof(m_tick100Run));
    FilePollEntryInit(&m_cliEntry);
    m_localIp[0] = 0;
    // Null storages let DestroyStorages run from the destructor whether or not CreateStorages ran.
    for (int i = 0; i < kStorageCount; i++)
        m_storages[i] = nullptr;
}

CServer::~CServer()
{
    // Whatever the stop sequence did not take down, in its order.
    UnregisterCliChannel();
    // The resolver and the threads go first, before the services and allocators they use are
    // destroyed below.
    DestroyResolver();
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
    FreePortLists();
    if (m_extensions != nullptr) {
        // The extension list ends with a null entry; each string and then the array are freed.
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
    // The global lookups are cleared only if this server set them.
    if (m_settingsLookupsSet) {
        SetMp4ExtensionTest(nullptr);
        SettingsSetGlobal(nullptr);
        m_settingsLookupsSet = false;
    }
    if (g_server == this)
        g_server = nullptr;
}

void CServer::DestroyResolver()
{
    if (m_resolver == nullptr)
        return;
    m_resolver->CancelAll();
    m_resolver->Stop();
    TrackedDestroy(m_resolver, TAVO_HERE);
    m_resolver = nullptr;
}

// The path is copied with its terminator; when the copy cannot be allocated, m_configPath stays
// null and LoadConfiguration falls back to Load.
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
    // Two block allocators, of 524288 and 65536 bytes; the media chunk storage takes its blocks
    // from the 65536-byte one.
    m_largeBlocks = TrackedConstruct<CListElementsStorageSimpleBlockAllocator>(TAVO_HERE, 524288u);
    m_chunkBlocks = TrackedConstruct<CListElementsStorageSimpleBlockAllocator>(TAVO_HERE, 65536u);
    if (m_largeBlocks == nullptr || m_chunkBlocks == nullptr) {
        DestroyStorages();
        return false;
    }
    CSmallBlocksAllocator* small = g_smallBlocksAllocator;
    // The sizes follow the storage indices, one per entry of kStorageNames.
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
        // Media chunks get whole blocks of the chunk allocator; every other storage uses the
        // small-block allocator.
        if (i == STORAGE_MEDIA_CHUNKS)
            m_storages[i] = TrackedConstruct<CListElementsStorage>(TAVO_HERE, m_chunkBlocks->GetBlockSize(),
                                                                   m_chunkBlocks, nullptr, kStorageBuckets);
        else
            m_storages[i] = TrackedConstruct<CListElementsStorage>(
                TAVO_HERE, DataBlockSize(small), small->GetAllocatorForListElementsStorage(), nullptr,
                kStorageBuckets);
        // A failure at any index destroys all the storages, including those built before it, and
        // the two block allocators.
        if (m_storages[i] == nullptr || m_storages[i]->Init(sizes[i]) == 0) {
            DestroyStorages();
            return false;
        }
    }
    // The server becomes the media chunk allocator only once every storage exists; DestroyStorages
    // undoes this only while it is still this server.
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

// An index out of range, or a storage not yet created, counts as 0 used.
uint32_t CServer::GetStorageUsedCount(int index)
{
    if (index < 0 || index >= kStorageCount || m_storages[index] == nullptr)
        return 0;
    return m_storages[index]->GetUsedCount();
}

bool CServer::ReadPortLists()
{
    // Negative counts are taken as 0, and each table gets one spare entry, so a size of zero is
    // never asked for.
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
    if (m_ports == nullptr || m_sslPorts == nullptr || m_httpPorts == nullptr) {
        FreePortLists();
        return false;
    }
    // The counts are what the config actually returned into each table.
    m_portCount = plain > 0 ? ConfigGetIntArray(m_config, "port", m_ports, plain) : 0;
    m_sslPortCount = ssl > 0 ? ConfigGetIntArray(m_config, "sslPort", m_sslPorts, ssl) : 0;
    m_httpPortCount = http > 0 ? ConfigGetIntArray(m_config, "httpPort", m_httpPorts, http) : 0;
    return true;
}

void CServer::FreePortLists()
{
    TrackedDeleteArray(m_ports, TAVO_HERE);
    TrackedDeleteArray(m_sslPorts, TAVO_HERE);
    TrackedDeleteArray(m_httpPorts, TAVO_HERE);
    m_ports = m_sslPorts = m_httpPorts = nullptr;
}

void CServer::SplitExtensions()
{
    const char* list = m_settings->mp4FileExtension != nullptr ? m_settings->mp4FileExtension : "";
    // Example: "mp4,,m4v" has 2 commas, so count is 3 and the array gets 4 entries; the empty item
    // is skipped, leaving "mp4", "m4v" and a null at index 2.
    size_t count = 1;
    for (const char* p = list; *p != 0; p++)
        if (*p == ',')
            count++;
    m_extensions = static_cast<char**>(TrackedNewArrayNothrow(sizeof(char*) * (count + 1), TAVO_HERE));
    // If the array cannot be allocated, m_extensions stays null, which the destructor checks for.
    if (m_extensions == nullptr)
        return;
    size_t n = 0;
    const char* start = list;
    for (;;) {
        const char* end = strchr(start, ',');
        size_t length = end != nullptr ? (size_t)(end - start) : strlen(start);
        if (length > 0) {
            char* item = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
            // An item whose copy cannot be allocated is left out, and the list closes up behind
            // it.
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
    // The counter is static, so each attempt and each later call tries a new name.
    static unsigned s_counter = 0;
    char path[1024];
    for (int attempt = 0; attempt < 8; attempt++) {
        // The directory is joined to the name as given, so only a directory that ends in a
        // separator gets the file inside it; an empty directory gives a file in the current
        // directory.
        snprintf(path, sizeof(path), "%s.tavo-write-test-%d-%u", directory, (int)getpid(), s_counter++);
        FILE* file = fopen(path, "wx");
        if (file != nullptr) {
            fclose(file);
            remove(path);
            return true;
        }
        // Only a name that already exists is retried, at most 8 times; any other error means the
        // directory is not writable.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

static bool LogWritable(const char* path)
{
    // No path, or the disabled path, counts as writable.
    if (path == nullptr || strcmp(path, LOG_DISABLED_PATH) == 0)
        return true;
    // Append mode creates a missing log file but never truncates an existing one.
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
        // A directory not set is tested as the empty string.
        const char* path = check.path != nullptr ? check.path : "";
        if (!DirectoryWritable(path)) {
            ServerCliLine(check.message, path);
            LogPrint(g_errorLog, check.message, path);
        }
    }
    // With a log hook installed, the log files are not checked.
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
    // Both ends must lie in 1 to 65534 with the end above the start; for example 5000 and 5100
    // give a first port of 5000 and 101 ports, and anything else falls back to 9000 and 1000
    // ports.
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
    // One zeroed byte per port of the range; if it cannot be allocated, the map stays null.
    m_udpPortMap = static_cast<uint8_t*>(TrackedNewArrayNothrow((size_t)m_udpCount, TAVO_HERE));
    if (m_udpPortMap != nullptr)
        memset(m_udpPortMap, 0, (size_t)m_udpCount);
    m_udpNextFree = m_udpFirst;
}

// Init runs its phases in order and stops at the first that fails. A phase
// that fails undoes its own work; what the phases before it set up stays for
// the destructor, and the CLI channel, once open, stays open so that the
// waiting client learns of the failure.
int CServer::Init()
{
    InstallHooks();
    // The order matters: the storages need the small-block allocator from CreateGuards, and the
    // CLI and stream configurations need the settings loaded before them.
    if (!CreateGuards() || !CreateTimerWheels() || !CreateStorages() || !StartServiceThread() ||
        !LoadConfiguration() || !OpenCli() || !LoadStreamConfigurations())
        return -1;
    // The libraries, the HTTP globals and the extensions cannot fail Init; each records what it
    // started so the destructor can undo it.
    StartLibraries();
    if (!ReadPortLists())
        return -1;
    CHlsProxy::GlobalInit(ServerHttpHost(this));
    m_httpGlobalsReady = true;
    SplitExtensions();
    if (!CreateThreadPool() || !CreateCallbackDispatcher() || !StartResolver())
        return -1;
    StartDigestAuth();
    if (!StartTls())
        return -1;
    // The logs are created only now, after the thread pool; configuration errors are reported in
    // the next phase, once the logs exist.
    LogsCreateFromSettings(m_threadPool, *m_settings);
    m_logsCreated = true;
    if (!CheckConfigurationErrors())
        return -1;
    CheckDirectories();
    SetDumpFilePrefix(m_settings->dumpRootPath);
    StartTranscoding();
    if (!StartTimerThreads())
        return -1;
    SetupUdpInputRange();
    onInit(TAVO_VERSION_TEXT);
    return 0;
}

// Character sets, the platform hook, the hooks of the lower layers and the
// tick contexts.
void CServer::InstallHooks()
{
    InitUriCharSets();
    PlatformInitHook();
    UrlApiInstallHooks();
    InstallV4L2Hooks();
    // The tick contexts are initialised again, as in the constructor, before any phase uses them.
    m_tick500.Init(0, nullptr, 1);
    m_tick100.Init(0, nullptr, 1);
}

// The virtual descriptor counter, the export guard, the small-block
// allocator and the packets reader's mutex.
bool CServer::CreateGuards()
{
    InitVirtualFdGenerator();
    if (!ApiGuardInit())
        return false;
    // A small-block allocator is created only when none exists, and m_smallBlocksCreated makes the
    // destructor destroy only one this server created.
    if (g_smallBlocksAllocator == nullptr) {
        if (CreateSmallBlocksAllocator() == 0)
            return false;
        m_smallBlocksCreated = true;
    }
    CreateMutex(m_packetsReaderMutexStorage, m_packetsReaderMutex, "CServer::streamPacketsReaderMutex");
    return true;
}

// The socket wheel and the three runnable wheels, each waking its thread.
bool CServer::CreateTimerWheels()
{
    // Each wheel is given its resolution and span in ms: the socket wheel and the first runnable
    // wheel 1 and 100, the second 10 and 10000, the third 300 and 300000.
    if (m_socketWheel.Init(1, 100, &m_socketTimerClient) == 0 || m_wheels[0].Init(1, 100, &m_runnableTimerClient) == 0 ||
        m_wheels[1].Init(10, 10000, &m_runnableTimerClient) == 0 ||
        m_wheels[2].Init(300, 300000, &m_runnableTimerClient) == 0)
        return false;
    // The wake functions are set only after all four wheels were initialised.
    for (CTimerEvents& wheel : m_wheels)
        wheel.SetWake(&CServer::WakeTimersThread, this);
    m_socketWheel.SetWake(&CServer::WakeSocketInfoTimerThread, this);
    m_wheelsReady = true;
    return true;
}

// The service thread and the run contexts of its coalesced work items.
bool CServer::StartServiceThread()
{
    if (m_serviceThread.Start("CServer::serviceThread") == 0)
        return false;
    m_serviceThreadStarted = true;
    // The run contexts are created only once the service thread has started.
    RunContextCreate(m_cliRun);
    RunContextCreate(m_tick500Run);
    RunContextCreate(m_tick100Run);
    return true;
}

// The configuration file and the settings read from it, unless settings
// were installed before Init.
bool CServer::LoadConfiguration()
{
    // Settings installed before Init are kept, and then no configuration is read here;
    // SetupUdpInputRange copes with m_config being null.
    if (m_settingsInstalled)
        return true;
    m_config = TrackedConstruct<CConfig>(TAVO_HERE);
    m_settings = TrackedConstruct<CSettings>(TAVO_HERE);
    if (m_config == nullptr || m_settings == nullptr) {
        // Both are destroyed if either failed, so neither is left half set up.
        TrackedDestroy(m_settings, TAVO_HERE);
        TrackedDestroy(m_config, TAVO_HERE);
        m_settings = nullptr;
        m_config = nullptr;
        return false;
    }
    if (m_configPath != nullptr)
        m_config->ReadFile(m_configPath);
    else
        m_config->Load();
    // The settings are read from the configuration, then the defaults are applied.
    m_settings->Read(m_config, nullptr);
    m_settings->ApplyDefaults(0);
    return true;
}

// The CLI channels open as soon as the settings name them, before the slow
// phases, so that the waiting client sees the start-up lines and any failure
// below.
bool CServer::OpenCli()
{
    m_cli = ServerCliOpen(this, &m_cliReadFd);
    return m_cli != nullptr;
}

bool CServer::LoadStreamConfigurations()
{
    if (StreamConfigsCreate() == 0)
        return false;
    m_streamConfigsCreated = true;
    // Stream configurations come from the application configuration directory, or from "Apps/"
    // when none is set; if loading fails, they are destroyed and their flag cleared.
    if (StreamConfigsLoad(m_settings->appConfigPath != nullptr ? m_settings->appConfigPath : "Apps/", m_settings) ==
        0) {
        StreamConfigsDestroy();
        m_streamConfigsCreated = false;
        return false;
    }
    return true;
}

// The downloader's file interface, through which the ISO media reader
// follows files that are still downloading.
static const MMF::IO::SHttpFileFunctions kHttpFileFunctions = {
    [](const char* url) -> void* { return HttpFileOpen(url); },
    [](void* handle) { return HttpFileClose(static_cast<SHttpFile*>(handle)); },
    [](void* handle, long offset, int whence) { return HttpFileSeek(static_cast<SHttpFile*>(handle), offset, whence); },
    [](void* handle) { return HttpFileTell(static_cast<SHttpFile*>(handle)); },
    [](void* buffer, int size, int count, void* handle) {
        return HttpFileRead(buffer, size, count, static_cast<SHttpFile*>(handle));
    },
};

// The ISO media library, the protocol libraries and the downloader registry.
void CServer::StartLibraries()
{
    // The container library is marked started only when its initialisation succeeded.
    m_containerLibraryStarted = InitContainerLibrary(g_smallBlocksAllocator) != 0;
    MMF::IO::SetHttpFileFunctions(&kHttpFileFunctions);
    Mp4SourceLibraryInit();
    Mp4SinkLibraryInit();
    RtmpLibraryInit();
    V4L2LibraryInit();
    RtpLibraryInit();
    RtspLibraryInit();
    HlsLibraryInit();
    DashLiveLibraryInit();
    DashMuxerLibraryInit();
    MjpegLibraryInit();
    DashVodLibraryInit();
    DashMuxerVodLibraryInit();
    DownloaderInit();
    m_downloaderStarted = true;
}

bool CServer::CreateThreadPool()
{
    m_threadPool = ThreadPoolCreateFromSettings(*m_settings);
    if (m_threadPool == nullptr)
        return false;
    m_threadPool->Balance(1, 1);
    return true;
}

bool CServer::CreateCallbackDispatcher()
{
    m_dispatcher = TrackedConstruct<CCallbackDispatcher>(TAVO_HERE);
    if (m_dispatcher == nullptr)
        return false;
    m_dispatcher->SetServer(this);
    m_dispatcher->SetKickFd(&CServer::KickFdHook);
    return true;
}

bool CServer::StartResolver()
{
    m_resolver = TrackedConstruct<CAsyncResolver>(TAVO_HERE, kServerThreadPriority);
    if (m_resolver == nullptr)
        return false;
    // A resolver that fails to start is destroyed at once, so the destructor finds none.
    if (m_resolver->Start(this, 0) == 0) {
        DestroyResolver();
        return false;
    }
    return true;
}

void CServer::StartDigestAuth()
{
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
}

// TLS in the modes the settings ask for; the sslPort values then join the
// table of listening ports.
bool CServer::StartTls()
{
    // Server mode is asked for only when SSL ports are listed; a negative verify setting is passed
    // as 0.
    int ssl = SslInit(m_settings->sslCertificatePath, m_settings->sslPrivateKeyPath,
                      m_sslPortCount > 0 ? m_settings->sslServerMethod : nullptr, m_settings->sslClientMethod,
                      m_settings->sslVerifyCertificate > 0 ? m_settings->sslVerifyCertificate : 0);
    // -1 is a failure; otherwise bit 1 means server mode and bit 2 client mode came up.
    if (ssl == -1) {
        ServerCliLine("Couldn't initialize SSL");
        return false;
    }
    m_sslStarted = true;
    if (ssl & 1)
        ServerCliLine("SSL server mode is initialized");
    if (ssl & 2)
        ServerCliLine("SSL client mode is initialized");
    // The SSL ports follow the plain ports in m_ports, in the entries ReadPortLists left spare.
    for (int i = 0; i < m_sslPortCount; i++)
        m_ports[m_portCount + i] = m_sslPorts[i];
    return true;
}

// Parse errors of the configuration and of the per-stream files, reported
// once the logs exist.
bool CServer::CheckConfigurationErrors()
{
    // A settings failure also reports the stream file errors and flushes the error log before Init
    // fails.
    if (m_settings->failed) {
        if (m_settings->failureMessage != nullptr) {
            LogPrint(g_errorLog, "%s", m_settings->failureMessage);
            ServerCliLine("%s", m_settings->failureMessage);
        }
        StreamConfigsReportErrors();
        if (g_errorLog != nullptr)
            g_errorLog->Flush();
        return false;
    }
    if (StreamConfigsReportErrors()) {
        ServerCliLine("Error in a stream configuration file, see the error log");
        if (g_errorLog != nullptr)
            g_errorLog->Flush();
        return false;
    }
    return true;
}

void CServer::StartTranscoding()
{
    TranscoderModuleInit(this, m_settings->ffMpegBinaryPath, m_settings->ffMpegWorkDir, m_settings->transcodePort);
    m_transcoderModuleReady = true;
    // A failed transcoding service is only reported; Init goes on without it.
    if (TranscodingServiceInit() == 0)
        ServerCliLine("Failed to initialize transcoding part of the Tavo, transcoding by using the transcoding "
                      "service will not be available");
}

// The event group "CServer::m_events" and the two timer threads that watch
// its stop bit.
bool CServer::StartTimerThreads()
{
    m_events = PalEventGroupCreate(&m_eventsStorage, "CServer::m_events");
    if (m_events == nullptr)
        return false;
    m_timersThread = PalThreadCreate(&m_timersThreadStorage, "TimersThread", &CServer::TimersThreadProc, this, 0,
                                     nullptr, kServerThreadPriority, PAL_THREAD_JOINABLE);
    m_socketTimerThread = PalThreadCreate(&m_socketTimerThreadStorage, "SocketInfoTimerThread",
                                          &CServer::SocketInfoTimerThreadProc, this, 0, nullptr,
                                          kServerThreadPriority, PAL_THREAD_JOINABLE);
    // If either thread could not be created, both are taken down through TeardownThreads and Init
    // fails.
    if (m_timersThread == nullptr || m_socketTimerThread == nullptr) {
        TeardownThreads();
        return false;
    }
    return true;
}

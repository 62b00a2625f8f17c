#pragma once
// CServer: the one server object of the daemon. Init builds the engine
// services, the configuration and the logs; Start listens on the streaming
// ports and arms the ticks; Run is the main loop on the main thread and ends
// with the stop sequence. Accepted sockets and CLI commands become work items
// of the service thread; ticks and per-object timers run on the timer threads.
#include <cstddef>
#include <cstdint>

#include "Engine/API/Exports/TavoApi.h"
#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Multitasking/CServiceThread.h"
#include "Engine/Multitasking/CTimerEvents.h"

class CConfig;
class CSettings;
struct SSourceViewersRule;
struct SMinBufferingRule;
class CCliAPI;
class CCallbackDispatcher;
class CThreadPool;
class CServer;
class CMediaOpener;
class CVodOpener;
class CMediaStream;
struct SRtpUdpSinkRequest;
class CStreamPacketsReader;

#define TAVO_VERSION_TEXT "beta-0.3.30 rev: 979"

// Work item of the service thread.
enum EWorkItemType : int32_t {
    WORK_ITEM_CONNECTION = 1,
    WORK_ITEM_CLI = 2,
    WORK_ITEM_TICK_500 = 3,
    WORK_ITEM_TICK_100 = 4,
};

struct SServerWorkItem {
    SListLink link;  // first: the service thread hands the link back
    int32_t type;
    int64_t socket;
    int32_t localPort;
    void* object;
    int64_t value;
};

// One item of a kind queued or running, and at most one more remembered.
struct CWorkItemRunContext {
    SPalMutex mutexStorage;
    SPalMutex* mutex;
    uint8_t inFlight;
    uint8_t pending;
    uint8_t created;
};

// The server implements the interfaces through which the stream layer
// (IStreamServer) and the openers (IOpenerServer) reach it, and hands itself
// over as them to every object it creates.
class CServer final : public CFilePollCallbacks,
                public IServerElementsOwner,
                public IFilePollFdDataOwner,
                public IRunnableFdContextOwner,
                public IAsyncResolverStorage,
                public IOpenerServer {
public:
    static const int kStorageCount = 17;
    // Storage indexes, in creation order.
    enum EStorage {
        STORAGE_MEDIA_CHUNKS = 0,
        STORAGE_SERVER_STREAM_INFO,
        STORAGE_FILE_POLL_FD_DATA,
        STORAGE_FILE_INFO,
        STORAGE_CUSTOM_SOURCE_MAPPINGS,
        STORAGE_WORK_ITEMS,
        STORAGE_HLS_PROXY_REQUESTS,
        STORAGE_HLS_PROXY_ALIVE_STREAMS,
        STORAGE_HLS_FILE_LIST_HEADS,
        STORAGE_HLS_FILE_REQUESTS,
        STORAGE_LISTING_RECORDS,
        STORAGE_LIST_ENTRIES,
        STORAGE_TIMER_CONTEXTS,
        STORAGE_RESOLVER_CLIENTS,
        STORAGE_RESOLVE_REQUESTS,
        STORAGE_RUNNABLE_FD_CONTEXTS,
        STORAGE_BASIC_ALLOCATOR_PREFIXES,
    };
    static const char* const kStorageNames[kStorageCount];
    // Element sizes of the storages of raw records: a list entry and a
    // basic-allocator chunk prefix.
    static constexpr uint32_t kListEntrySize = 12;
    static constexpr uint32_t kAllocatorPrefixSize =
        kBasicAllocatorPrefixSize > 32 ? kBasicAllocatorPrefixSize : 32;

    // Bits of "CServer::m_events".
    static const uint32_t kStopBit = 1;
    static const uint32_t kStartedBit = 2;
    // An entry was armed earlier than its timer thread sleeps.
    static const uint32_t kTimersWakeBit = 4;
    static const uint32_t kSocketTimersWakeBit = 8;

    CServer();
    ~CServer() override;
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    int Init();
    int Start();
    int Run();
    int RequestStop();
    // From a signal handler: only sets the stop flag; the main loop writes
    // the log line.
    void RequestStopFromSignal();

    // Settings installed by the embedding program instead of the file, and
    // a configuration file read instead of the default locations.
    int SetSettings(const CSettings* settings);
    void SetConfigPath(const char* path);

    CConfig* GetConfigStore() const { return m_config; }
    CCallbackDispatcher* GetDispatcher() const override { return m_dispatcher; }
    CThreadPool* GetThreadPool() const override { return m_threadPool; }
    CAsyncResolver* GetResolver() const override { return m_resolver; }
    IDownloadHost* GetDownloadHost() override;
    // VOD transcoding of a played file (CServerVodTranscoding.cpp).
    bool RequestVodTranscoding(const int32_t* words, int64_t vfd, const char* application, const char* stream,
                               IMediaContentInfo* file, int32_t video, int32_t audio, uint32_t containerId) override;
    CStreamIO* CreateVodTranscodingStream(CTranscoderSessionLink* link, IMediaContentInfo* file, int32_t video,
                                          int32_t audio, uint32_t containerId) override;
    // A created VOD session for the client of vfd: false when its opener no
    // longer waits for one.
    bool HandVodSessionLink(int64_t vfd, CTranscoderSessionLink* link);
    bool IsStopRequested() const override
    {
        // Set by the stop request on another thread: read it as an atomic.
        return PalAtomicCompareExchange(const_cast<volatile int32_t*>(&m_stopFlag), 0, 0) != 0;
    }
    uint32_t GetEventBits();
    // The extension list of mp4FileExtension (null-terminated).
    char** GetExtensions() const { return m_extensions; }
    int32_t GetUdpRangeFirst() const { return m_udpFirst; }
    int32_t GetUdpRangeCount() const { return m_udpCount; }

    // CFilePollCallbacks.
    int OnAcceptedSocket(int64_t fd, int32_t portTag) override;
    void OnSocketEvent(int64_t fd, int eventCode, SFilePollEntry* entry) override;

    // Timers of runnables and the ticks.
    int fireUpTimer(uint64_t deadlineMs, ETimerContextType type, SServerTimerContext& context,
                    const SEventData* data);
    int AddTimer(uint64_t deadlineMs, SServerTimerContext& context, const SEventData* data) override;
    void CancelTimer(SServerTimerContext& context) override;

    // Socket counts of the thread balancing.
    void ChangeSocketCount(int direction, int delta) override;

    // Element pairs.
    SMediaChunk* AllocMediaChunk() override;
    void FreeMediaChunk(SMediaChunk* chunk) override;
    SServerStreamInfo* AllocServerStreamInfo() override;
    void FreeServerStreamInfo(SServerStreamInfo* record) override;
    SServerFileInfo* AllocFileInfo() override;
    void FreeFileInfo(SServerFileInfo* record) override;
    SServerFilePollFdData* AllocFilePollFdData(CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                              FilePollFdDataRefFunction release, FilePollFdDataEventFunction event);
    void FreeFilePollFdData(SServerFilePollFdData* record) override;
    SServerWorkItem* AllocWorkItem(int32_t type, void* object, int64_t value);
    void FreeWorkItem(SServerWorkItem* item);
    void* AllocListEntry();
    void FreeListEntry(void* entry);
    SServerTimerContext* AllocServerTimerContext(int32_t type, const SEventData* data, uint32_t wheel);
    void FreeServerTimerContext(SServerTimerContext* context);
    SRunnableFdContext* AllocRunnableFdContext();
    void FreeRunnableFdContext(SRunnableFdContext* context) override;
    void* AllocBasicAllocatorPrefix() override;
    void FreeBasicAllocatorPrefix(void* prefix) override;
    // IAsyncResolverStorage.
    void* AllocResolverClient() override;
    void FreeResolverClient(void* record) override;
    void* AllocResolveRequest() override;
    void FreeResolveRequest(void* record) override;

    // The HTTP front end's records (zeroed; null when exhausted; freeing
    // null does nothing).
    void* AllocHlsProxyRequest();
    void FreeHlsProxyRequest(void* element);
    void* AllocHlsProxyAliveStream();
    void FreeHlsProxyAliveStream(void* element);
    void* AllocHlsFileListHead();
    void FreeHlsFileListHead(void* element);
    void* AllocHlsFileRequest();
    void FreeHlsFileRequest(void* element);
    bool IsSslPort(int32_t port) const override;
    // The registered sink whose key has the same text through its last
    // slash and the same hash, with a reference; null for an empty key or
    // one without a slash.
    SServerStreamInfo* FindStreamByPath(const char* key, uint32_t hash);

    // Elements in use of one storage (tests and the stop report).
    uint32_t GetStorageUsedCount(int index);
    // The streams registry (under its mutex).
    void LockStreams() { PalMutexLock(m_streamsMutex, PAL_WAIT_FOREVER); }
    void UnlockStreams() { PalMutexUnlock(m_streamsMutex); }
    CServerStreamsList& GetStreamsList() { return m_streams; }

    // The work item handler of the service thread.
    void RunWorkItem(SServerWorkItem* item);

    // Rule tables (CServerRules.cpp). The best sourceViewersConfig entry of
    // a stream, or null; buffering lengths in ms for a container id, its
    // flow control (set: VOD playback, clear: live) and a queue or prebuffer
    // place; the protocol bit of a container id (-1: none).
    const SSourceViewersRule* FindSourceViewersConfig(const char* application, const char* stream) override;
    int32_t GetMaxBufferingLengthMs(uint32_t containerId, int32_t flowControlled, uint32_t place) override;
    int32_t GetMinBufferingMs(uint32_t containerId, uint32_t place) override;
    const SMinBufferingRule* GetMinBufferingLengthMs(uint32_t containerId, uint32_t place);

    // Streams registry (CServerStreams.cpp). Records found are given with a
    // reference; descriptors 0 and below are never found.
    SServerStreamInfo* FindByVirtualFd(int64_t vfd) override;
    void RegisterStream(SServerStreamInfo* record);
    // As RegisterStream, unless the stop has begun its close requests: a
    // record registered after the stop's last walk would never be asked to
    // close. False then, with nothing registered; the caller closes its
    // objects itself.
    bool RegisterStreamUnlessStopping(SServerStreamInfo* record);
    // Closes an opener that RegisterStreamUnlessStopping refused before its
    // start: it reports the server stop as its close reason. Takes the
    // caller's record reference, the caller's opener reference and the
    // opener's running one.
    void DropUnregisteredOpener(SServerStreamInfo* record, CMediaOpener* opener);
    // Leaves the registry (deferred to the last walker while walks run),
    // clears the record's object pointers and drops the registry's reference.
    void UnregisterStreamIO(SServerStreamInfo* record) override;
    void EnterStreamWalker();
    void LeaveStreamWalker();
    void LockFiles() { PalMutexLock(m_filesMutex, PAL_WAIT_FOREVER); }
    void UnlockFiles() { PalMutexUnlock(m_filesMutex); }
    CFileInfoList& GetFilesList() { return m_files; }

    // Client control and the registry operations of openers
    // (CServerClients.cpp). Results: 0 success, -1 not found or failed.
    int AuthorizeClient(int64_t vfd, const char* userName);
    int KickFd(int64_t vfd, int quiet) override;
    int CompleteOpen(int64_t vfd);
    // The dispatcher's kick hook (a slow viewer the host gave up on).
    static int KickFdHook(CServer* server, int64_t vfd, int quiet);
    // The record registered under the names, with a reference, or null.
    SServerStreamInfo* FindByName(const char* application, const char* stream);
    // The published stream of the record registered under the names, with a
    // reference, or null.
    CMediaStream* FindPublishedStream(const char* application, const char* stream) override;
    // With both names given and a record of these names registered: when
    // replace is set it is marked replaced and leaves the name index; it is
    // handed back with a reference through existing; 0. Otherwise old leaves
    // the registry (its object pointers cleared) and record is added: 1.
    int RegisterPublishedStream(SServerStreamInfo* old, SServerStreamInfo* record, const char* application,
                                const char* stream, bool replace, SServerStreamInfo** existing) override;
    // True when the connection's protocol may be used; else the access-log
    // line (where it applies) and false.
    bool CheckProtocolRestrictions(uint32_t containerId, bool secure, int32_t transport, int64_t vfd) override;
    bool IsPushAllowed() const override;
    // The first port of a free pair of udpInputRange (0: none) and its return.
    int32_t AllocUdpPortPair() override;
    void ReleaseUdpPortPair(int32_t port) override;
    // Readable event of the descriptor after delayMs (now when negative),
    // unless one is pending already. Answers 0.
    int ScheduleDelayedRead(SServerFilePollFdData* data, int32_t delayMs) override;
    // The settings of a stream (its own file, else the global ones).
    CSettings* GetStreamSettings(const char* stream) override;

    // Listings (CServerListings.cpp): the CLI tables of kinds 1 all
    // connections, 2 sources, 3 the members of vfd's stream, 4 files; and
    // the listAll block (1 with block and count, 0 when none).
    void PrintList(int32_t kind, int64_t vfd);
    int ListAll(ListAllAllocateFunction allocate, void** block, int32_t* count);

    // ---- Operations behind the exports and the CLI ----------------------
    // Results: 0 success, -1 not found or failed, -2 invalid argument, other
    // codes as each says. Out descriptors are -1 whenever a call fails.

    // Push, outgoing connections and local devices (CServerPush.cpp).
    int PushStream(int64_t vfd, const char* application, const char* stream, const char* url, int32_t* outVfd);
    int PushFile(const char* path, const char* url, int32_t* outVfd);
    int CreateV4L2Source(int32_t deviceId, int32_t* outVfd, bool fromCli);
    // 0 when the copy fails, else 1.
    int SetV4L2AudioString(int32_t deviceId, const char* text);
    // The '.' of a recognised mp4 extension ending at '/', '?' or the end.
    const char* MatchMp4Extension(const char* name) const override;
    // An RTP sink over UDP for the player of an RTSP connection (the
    // request names the stream, the destination and the session id, which
    // becomes the sink's key): 0 started, its opener in *opener with a
    // reference for the caller (who ends it with the session); -1 failed.
    int OpenOutgoingConnection(const SRtpUdpSinkRequest* request, bool secure, CMediaOpener** opener) override;

    // Audio device strings of the V4L2 device ids (under the general mutex).
    struct SV4L2AudioStrings {
        char* texts[10] = {};
        ~SV4L2AudioStrings();
    };
    SV4L2AudioStrings m_v4l2Audio;
    void StartOutgoing(SServerStreamInfo* record, CMediaOpener* opener);

    // Custom sources (CServerCustomSources.cpp).
    int CreateCustomSource(int32_t* outVfd, const SCustomSourceParams* params);
    int SendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet);
    // The custom sources by descriptor, under their own mutex. Add: false
    // for a descriptor <= 0, one mapped already or no free element. Remove:
    // false when none is mapped.
    bool AddCustomSourceMapping(int64_t id, CRunnable* source) override;
    bool RemoveCustomSourceMapping(int64_t id) override;
    // How long CreateCustomSource waits for the new source's start, in ms.
    void SetCustomSourceStartWaitMs(uint32_t ms) { m_customSources.startWaitMs = ms; }

    // Recording, events and VOD control (CServerRecording.cpp).
    int StartRecording(int64_t vfd, int32_t mode, int64_t durationMs, const int32_t* moovMaxSize);
    int StartEventBuffering(int64_t vfd, int32_t mode, const int32_t* moovMaxSize);
    int TriggerEvent(int64_t vfd, int32_t eventId);
    int TriggerEvents(const int64_t* vfds, int32_t count, int32_t eventId);
    int StopRecording(int64_t id);
    int AddFileToPlayQueue(int64_t vfd, const char* path);
    int SetVodFileName(int64_t vfd, const char* name);
    int SetVodStartTime(int64_t vfd, int32_t ms);
    int SelectVodStreams(int64_t vfd, int32_t video, int32_t audio);
    int SetVodTranscoding(int64_t vfd, const SVodTranscodingParams* params, int32_t value);

    // Stream packets of a live source (CServerPackets.cpp).
    int GetStreamPacket(int64_t vfd, SStreamPacket* packet, int32_t waitMs, int32_t keep,
                        StreamPacketCallback callback, int32_t user);

    // ---- File registry and packet readers (CServerRecording.cpp,
    // CServerPackets.cpp) ------------------------------------------------
    // The owner of the file info registered under id, with a reference; null
    // when none is registered (*found false), when the info is of another
    // kind than kind (-1: any) or has no owner. Taken under the registry's
    // lock: an info lets go of its owner only once it has left the registry
    // (replaced by the opener's own, or unregistered), so a stop never finds
    // an info whose owner is just going.
    CRunnable* TakeFileOwner(int64_t id, bool event, int32_t kind, bool* found = nullptr);
    // The registry holds a reference of its own.
    void RegisterFileInfo(SServerFileInfo* info);
    // Registers info unless a file info with its identifier exists: true
    // when registered.
    bool RegisterUniqueFileInfo(SServerFileInfo* info);
    // Leaves the registry, drops its identifier and owner and the
    // registry's reference.
    void UnregisterFileInfo(SServerFileInfo* info) override;
    void ReplaceFileInfo(SServerFileInfo* old, SServerFileInfo* info) override;
    void RenameFileInfo(int64_t id, const char* path) override;
    // Readers by their source's descriptor, under
    // "CServer::streamPacketsReaderMutex". Add: false when one is there.
    bool AddPacketReader(CStreamPacketsReader* reader) override;
    void RemovePacketReader(int64_t vfd) override;
    // How long a packet-reader start may keep the host's thread waiting.
    void SetPacketsReaderStartWaitMs(uint32_t ms) { m_packetsReaderStartWaitMs = ms; }
    uint32_t GetPacketsReaderStartWaitMs() const override { return m_packetsReaderStartWaitMs; }

    // Client control, transcoding and TLS (CServerOps.cpp).
    void CompleteSinksOpen(const char* application, const char* stream);
    int RenamePendingStream(int64_t vfd, const char* application, const char* stream);
    // The stream's virtual descriptor, 0 when none.
    int64_t StreamExists(const char* application, const char* stream);
    int DisconnectAllSinks(int64_t vfd);
    int SendUserMessage(int64_t vfd, const void* data, int32_t length);
    int SetSocketOption(int64_t vfd, int32_t option, int64_t value1, int64_t value2);
    int StartTranscoding(const char* application, const char* stream, const char* targetApplication,
                         const char* targetStream, const STranscodingProfile* profile);
    int ReloadCertificates(const STlsReloadSettings* settings, int32_t value);
    const char* GetLocalIp();
    const char* GetHostName();
    // The start-up connect to the configured transcoder service ended.
    void OnTranscoderServiceConnected(const char* host, uint32_t port, bool connected, int32_t serviceId);
    // A stream record that is closing (the streams lock held).
    bool IsClosingRecord(const SServerStreamInfo* record) const { return IsClosing(record); }

private:
    class CRunnableTimerClient : public ITimerEventsClient {
    public:
        explicit CRunnableTimerClient(CServer* server) : m_server(server) {}
        void OnDue(void* context) override;
        void OnTimer(void* context) override;
        void AddRefContext(void* context) override;
        void ReleaseContext(void* context) override;

    private:
        CServer* m_server;
    };

    class CSocketInfoTimerClient : public ITimerEventsClient {
    public:
        void OnDue(void*) override {}
        void OnTimer(void* context) override;
        void AddRefContext(void* context) override;
        void ReleaseContext(void* context) override;
    };

    friend class CRunnableTimerClient;

    static void ServiceItem(void* context, SListLink* item);
    static void DrainItem(void* context, SListLink* item);
    static uint32_t TimersThreadProc(void* argument);
    static uint32_t SocketInfoTimerThreadProc(void* argument);
    static void WakeTimersThread(void* server);
    static void WakeSocketInfoTimerThread(void* server);
    // Sleeps until wakeMs (CTimerEvents::kNoWake: no limit), the wake bit or
    // the stop bit; true when the stop bit is set.
    bool SleepTimerThread(uint32_t wakeBit, uint64_t wakeMs);

    // The phases of Init, in their order; each answers false when it failed
    // and undid its own work.
    void InstallHooks();
    // The configuration and host hooks of the camera devices.
    void InstallV4L2Hooks();
    bool CreateGuards();
    bool CreateTimerWheels();
    bool CreateStorages();
    bool StartServiceThread();
    bool LoadConfiguration();
    bool OpenCli();
    bool LoadStreamConfigurations();
    void StartLibraries();
    bool ReadPortLists();
    bool CreateThreadPool();
    bool CreateCallbackDispatcher();
    bool StartResolver();
    void StartDigestAuth();
    bool StartTls();
    bool CheckConfigurationErrors();
    void StartTranscoding();
    bool StartTimerThreads();
    void DestroyStorages();
    void FreePortLists();
    void DestroyResolver();
    void SplitExtensions();
    void CheckDirectories();
    void SetupUdpInputRange();
    void CloseAllObjects();
    int CountCloseRequests(uint32_t* openers, uint32_t* streamIOs);
    void ReportStorageLeaks();
    void UnregisterCliChannel();
    void FreeModuleGlobals();
    void StopSequence();
    void FinishStartup();
    bool ConnectConfiguredTranscoderService();
    void TeardownThreads();
    void StopServiceThread();
    void OnIncomingConnection(int64_t socket, int32_t localPort);
    void CloseIncoming(int64_t vfd, int64_t socket, int32_t reason, const SConnectionError* error, int line);
    bool IsHttpPort(int32_t port) const;
    void TriggerWorkItem(CWorkItemRunContext& run, int32_t type);
    void FinishWorkItem(CWorkItemRunContext& run, int32_t type);
    void PostRunItem(CWorkItemRunContext& run, int32_t type);
    void RunTick500();
    void TrimStorages();
    void DeliverSocketEvent(SServerFilePollFdData* data, int eventCode, bool withData);

    void PrintConnections(int32_t kind);
    void PrintStreams(int64_t vfd);
    void PrintFiles();
    bool IsClosing(const SServerStreamInfo* record) const;

    // Registries.
    int32_t m_streamWalkers;
    bool m_registryClosing;  // the stop's close requests have begun (under the streams mutex)
    SServerNodeList m_closingStreams;  // through serverNodes[0]
    CServerStreamsList m_streams;
    SPalMutex m_streamsMutexStorage;
    SPalMutex* m_streamsMutex;
    CFileInfoList m_files;
    SPalMutex m_filesMutexStorage;
    SPalMutex* m_filesMutex;

    SPalMutex m_generalMutexStorage;
    SPalMutex* m_generalMutex;
    SPalMutex m_socketCountMutexStorage;
    SPalMutex* m_socketCountMutex;
    SPalMutex m_udpPortMapMutexStorage;
    SPalMutex* m_udpPortMapMutex;
    SPalMutex m_packetsReaderMutexStorage;
    SPalMutex* m_packetsReaderMutex;
    // Packet readers (CServerPackets.cpp), under m_packetsReaderMutex.
    SListHead m_packetReaders = {nullptr, nullptr};
    uint32_t m_packetsReaderStartWaitMs = 5000;

    CTimerEvents m_wheels[3];
    CTimerEvents m_socketWheel;
    bool m_wheelsReady;
    CServiceThread m_serviceThread;
    bool m_serviceThreadStarted;

    SServerTimerContext m_tick500;
    SServerTimerContext m_tick100;
    CRunnableTimerClient m_runnableTimerClient;
    CSocketInfoTimerClient m_socketTimerClient;

    CWorkItemRunContext m_cliRun;
    CWorkItemRunContext m_tick500Run;
    CWorkItemRunContext m_tick100Run;

    int64_t m_cliReadFd;
    SFilePollEntry m_cliEntry;
    bool m_cliRegistered;

    int32_t* m_ports;
    int32_t m_portCount;
    int32_t* m_sslPorts;
    int32_t m_sslPortCount;
    int32_t* m_httpPorts;
    int32_t m_httpPortCount;

    CConfig* m_config;
    bool m_settingsInstalled;
    char* m_configPath;
    CCliAPI* m_cli;
    CCallbackDispatcher* m_dispatcher;
    CThreadPool* m_threadPool;

    char m_localIp[100];
    char* m_hostName;
    char** m_extensions;

    int32_t m_udpFirst;
    int32_t m_udpCount;
    uint8_t* m_udpPortMap;
    int32_t m_udpNextFree;

    bool m_trimNoted;
    uint64_t m_lastTrimMs;
    bool m_transcoderConnectPending;

    CListElementsStorageSimpleBlockAllocator* m_largeBlocks;
    CListElementsStorageSimpleBlockAllocator* m_chunkBlocks;
    CListElementsStorage* m_storages[kStorageCount];

    SPalThread m_timersThreadStorage;
    SPalThread* m_timersThread;
    SPalThread m_socketTimerThreadStorage;
    SPalThread* m_socketTimerThread;
    SPalEventGroup m_eventsStorage;
    SPalEventGroup* m_events;

    volatile int32_t m_stopFlag;
    CAsyncResolver* m_resolver;
    bool m_smallBlocksCreated;
    bool m_settingsLookupsSet;
    bool m_containerLibraryStarted;
    bool m_downloaderStarted;
    bool m_httpGlobalsReady;
    bool m_digestAuthReady;
    bool m_transcoderModuleReady;
    bool m_logsCreated;
    bool m_filePollCreated;
    bool m_sslStarted;
    bool m_streamConfigsCreated;

    int32_t m_inputSockets;
    int32_t m_outputSockets;
    int32_t m_balancedInput;
    int32_t m_balancedOutput;

    // Custom sources (CServerCustomSources.cpp): the mapping by descriptor,
    // made with the first source, and the creator's start wait.
    struct SCustomSourceRegistry {
        SCustomSourceRegistry();
        ~SCustomSourceRegistry();
        SPalMutex mutexStorage;
        SPalMutex* mutex;
        CFdToCustomSourceMappings* mappings;
        uint32_t startWaitMs;
    };
    SCustomSourceRegistry m_customSources;
};

// Recording openers (CServerRecording.cpp) come from the creator installed
// here (tests install stand-ins that record; null restores the built-in one).
typedef CVodOpener* (*VodOpenerCreator)(CServer* server);
void SetVodOpenerCreator(VodOpenerCreator creator);
// A new recording opener (one reference for the caller), or null.
CVodOpener* CreateVodOpener(CServer* server);

// The server of the process, set by the program.
extern CServer* g_server;

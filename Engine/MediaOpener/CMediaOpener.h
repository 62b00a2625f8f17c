#pragma once
// CMediaOpener: carries one accepted connection from its first bytes until a
// source or sink stream I/O object has taken it over, or until it closes. It
// reads the first bytes, detects the protocol, checks the protocol
// restrictions, creates the container and lets it run the opening dialogue,
// reports the client to the host, waits for the host's consent (completeOpen
// and an authorisation text, in either order), then builds the stream I/O
// object with its published-stream record and registers it with the server.
//
// Driven only by events of the worker pool (OnEvent). References: the
// creator holds the first; a registration with CFilePoll, an armed timer and
// a queued event each hold one; the close sequence drops the running one.
// m_file, m_container, m_connection, m_listing and the stream I/O objects
// under construction are one reference each.
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MediaOpener/OpenerCloseReasons.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

class CFile;
class CMediaContainer;
class CMediaStream;
class CStreamInfo;
class CHlsFile;
class CTranscoderSessionLink;
class CVodOpener;
class IMediaContentInfo;
struct SServerStreamInfo;
struct SRtpUdpSinkRequest;

// What an opener carries.
enum : int32_t {
    OPENER_KIND_INCOMING = 1,
    OPENER_KIND_PUSH = 2,       // a published stream pushed to a remote server
    OPENER_KIND_RTP_SINK = 3,   // RTP over UDP to an RTSP player
    OPENER_KIND_FILE_PUSH = 4,  // a file pushed as a live stream
    OPENER_KIND_DEVICE = 5,     // a local V4L2 device
};

// Where an outgoing connection stands.
enum : int32_t {
    CONNECT_STATE_NONE = 0,
    CONNECT_STATE_RESOLVING = 1,
    CONNECT_STATE_CONNECTING = 2,
    CONNECT_STATE_TLS = 3,
    CONNECT_STATE_LEAVING_POLL = 4,  // a failed try waits for its socket to leave the poll set
    CONNECT_STATE_WAITING = 5,       // waits for the next try
    CONNECT_STATE_CONNECTED = 6,
    CONNECT_STATE_FINISHED = 8,
};

// Event kinds of the opener beyond the pool's own.
enum : int {
    OPENER_EVENT_RENAME = 7,
    OPENER_EVENT_AUTHORIZED = 8,
    OPENER_EVENT_OPEN_COMPLETED = 9,
    OPENER_EVENT_TLS_ACCEPT = 10,
    OPENER_EVENT_SOCKET_ERROR = 20,
    OPENER_EVENT_TIMER = 22,
    OPENER_EVENT_START = 23,
    OPENER_EVENT_LEFT_POLL = 24,
    OPENER_EVENT_RESOLVED = 30,
    OPENER_EVENT_CONNECTED = 31,
};

// Phases.
enum : int32_t {
    OPENER_PHASE_NEW = 0,
    OPENER_PHASE_CONNECTING = 1,
    OPENER_PHASE_CONNECTED = 2,
    OPENER_PHASE_OPENING = 3,
    OPENER_PHASE_OPEN_COMPLETE = 4,
    OPENER_PHASE_REGISTER_RETRY = 5,
    OPENER_PHASE_HANDED_OVER = 6,
};

class CMediaOpener : public CRunnable {
public:
    explicit CMediaOpener(IOpenerServer* server);
    ~CMediaOpener() override;

    CResult Run(int eventKind) override;
    CResult OnEvent(int eventKind, const SEventData* data) override;
    void Destroy() override;
    // Called with the container settings just before they go to the container.
    virtual void BeforeConfigure(SMediaContainerSettings& settings);
    // Writes what the container's last word (Notify) answered while the
    // opener still owns its file.
    virtual void WriteFinalOutput(CResult& result);

    // An accepted connection: false when the opener could not be built (the
    // connection is then closed and reported).
    bool OpenIncoming(SServerStreamInfo* connection, int64_t vfd, int64_t rfd, const char* peerHost, int32_t port,
                      const char* requestText, int64_t requestValue);

    // Outgoing connections and local devices; false when the opener could
    // not be prepared (the caller then releases it and the record). The
    // server schedules the start (event 23) after registering the record.
    // A published stream (source's names) pushed to url.
    bool OpenPush(SServerStreamInfo* connection, SServerStreamInfo* source, const char* url, int64_t vfd);
    // RTP over UDP to the player of an RTSP connection; the request's
    // server port becomes this opener's (and then its sink's) port pair.
    bool OpenRtpSink(SServerStreamInfo* connection, const SRtpUdpSinkRequest* request, int64_t vfd, bool secure);
    // A file (fileName, else the file named by url's path) pushed to url.
    bool OpenFilePush(SServerStreamInfo* connection, const char* fileName, const char* url, int64_t vfd);
    // A V4L2 device of container id 6; on failure the device is closed.
    bool OpenDevice(SServerStreamInfo* connection, CFile* device, uint32_t containerId);

    // Container id of a URL protocol (0 none) and its default port (0 none).
    static uint32_t GetContainerIdForProtocol(int32_t protocol);
    static int32_t GetDefaultPortForProtocol(int32_t protocol);

    // File playback settings stored before the consent.
    void SetVodFileName(const char* name);
    void SetVodStartTime(uint32_t value);
    void SetVodTracks(int32_t video, int32_t audio);
    // False for a null record or a value below -1.
    bool SetVodTranscoding(const int32_t* record, int32_t value);
    // The session link of a transcoded file (a reference taken; null: the
    // session was refused); the opener goes on with it on its own worker.
    // false when the opener no longer waits for one.
    bool SetTranscoderSessionLink(CTranscoderSessionLink* link);
    // The play queue of a file playback, kept until the playback object
    // exists: -1 once it was handed over (or is full), else 0.
    int QueueText(const char* fileName);
    // Once: moves every queued name into the playback's own play queue.
    void FlushQueued(CStreamIO* playback);

    int32_t GetKind() const { return m_kind; }
    int32_t GetConnectState() const { return m_connectState; }
    // An RTP sink opener (kind 3) whose RTSP session has ended: the sink
    // closes, whether it is still opening (then when its open completes),
    // started, or handed over already. Any thread.
    void EndWithSession();

    // The file with a reference for the caller, or null.
    CFile* GetFile();
    int32_t GetDirection() const { return m_direction; }
    uint32_t GetContainerId() const { return m_containerId; }
    int64_t GetVfd() const { return m_vfd; }
    int64_t GetRfd() const { return m_rfd; }
    int32_t GetPhase() const { return m_phase; }
    // Replaces the authorisation text (a copy is kept).
    void SetAuthorization(const char* text);
    // The host's renaming of a waiting opener (CMediaOpenerApi.cpp): copies
    // of the names given (null: unchanged) are taken over on the opener's
    // thread; false when both are null or a name does not fit.
    bool RenamePending(const char* application, const char* stream);
    // While the opener waits for the host's consent: its names (shared
    // strings with a reference for the caller) and the direction the client
    // asked for; else false.
    bool GetPendingNames(char** application, char** stream, int32_t* direction);

    // Close reason: the first setter wins.
    void SetCloseReason(int32_t reason);
    void SetCloseReasonWithCode(int32_t reason, int32_t errorCode);
    void SetInternalErrorCloseReason(const char* sourceFile, int32_t line);
    void SetCloseReasonRecord(const SCloseReason& record);
    SCloseReason GetCloseReason();
    void LogCloseReason();

private:
    // A CResult code meaning: no result of the container, wait for an event.
    void Start();
    CResult ReadStep();
    CResult ReadAndOpen();
    CResult ReadAndOpenStep();
    CResult OpenContainerWith();
    CResult HandleNames(CResult result);
    CResult Complete();
    void DispatchResult(CResult result);
    void WritePending();
    void WriteBytes(CBuffer bytes);
    bool CreateContainer(uint32_t id);
    CResult HandleCommand(SContainerEvent* command);
    void ConfigureContainer();
    bool DetectOrWait(uint32_t* id);
    void HandOver();
    bool CreateStreamIO(int32_t direction);
    CMediaStream* FindPublishedStream();
    void TakeOutgoingConnection(SServerStreamInfo* connection, int64_t vfd);
    void RegisterStream();
    void ArmInactivity();
    // The deadline of a request head or handshake (see m_headDeadline).
    void UpdateHeadDeadline(bool bytesRead, int32_t resultCode);
    // The inactivity limit: the stream's own settings once the container has
    // been configured for it, the main configuration before.
    int32_t InactivityTimeoutMs();
    void TakePendingNames();
    void OnTimer(const SEventData* data);
    void Close();
    void End();
    void Fail();
    bool RegisterPoll();
    void UnregisterPoll();
    void ReleaseStreamObjects();
    void PostStreamClose();

    // Outgoing connections (CMediaOpenerConnect.cpp).
    bool PrepareTarget(const char* url);
    bool MakeOutgoingFile();
    void StartConnect();
    void StartTry();
    void OnResolved(const SEventData* data);
    void ConnectSocketNow();
    void OnConnectWritable();
    void TlsConnectStep();
    void OnSocketConnected();
    void FailTry(const char* message);
    void FinishFailedTry();
    void FailForGood(int32_t reason, const char* message);
    void ArmConnectTimer(uint64_t deadline);
    void OnConnectTimer();
    void OnConnectEvent(int eventKind, const SEventData* data);
    void OnConnected();
    // The URL text of the "Connected" line and of onConnect.
    void FormatConnectedReport(char* report, size_t size) const;
    // Registration and the container's push start, once connected (and,
    // for a file push, once its file is open).
    CResult StartConnectedPush();
    // A wake-up of a file push waiting for its download.
    CResult ResumeFilePush();
    // A play of a file: the file at path (name given by setVodFileName:
    // given) is opened and read by a file playback, which becomes the
    // opener's input; false when the file cannot be opened, *refused set
    // when its source read it and refused it. remote: the name played is an
    // http(s):// URL (the line says so).
    bool OpenFileForPlay(const char* path, bool given, bool remote, bool* refused);
    // The file opening of a play or a push (CMediaOpenerDownload.cpp): an
    // http(s):// name is downloaded first, its local file used once the
    // download is whole. kFileOpened, kFileFailed (close reason and line
    // given) or kFileWaiting (the download runs; the opener tries again
    // after downloadRetryTimeoutMs, or at its next readable event). Without
    // mayWait a running download is an open failure, and so is a file that
    // was read and refused, whatever the download brings.
    int32_t OpenFileOrWait(bool mayWait);
    // A wake-up of a play or a file push waiting for its download: the
    // consent completion, or the push's start, again (the dispatch's
    // result).
    CResult RetryDownloadWait();
    void ArmDownloadWait();
    void ForgetDownload();
    // The hand-over of a file play: the client's sink and a private stream
    // record around the file playback.
    void HandOverFile();
    void DropOutgoingSocket();
    bool RegisterPollFd(int64_t fd);
    bool StartRtpSink(SContainerEvent* command);
    void StopRtpSink();
    static int32_t AddRefThunk(void* runnable);
    static int32_t ReleaseThunk(void* runnable);
    static void LeftPollThunk(void* runnable, SServerFilePollFdData* record);
    static void PollCompletion(void* userData, SFilePollEntry* entry);

    SPalMutex m_lockStorage;
    SPalMutex* m_lock;
    IOpenerServer* m_server;
    CCallbackDispatcher* m_callbacks;
    int32_t m_kind;
    int32_t m_phase;
    bool m_polling;
    bool m_unregistering;
    int64_t m_vfd;
    int64_t m_rfd;
    SServerStreamInfo* m_connection;
    SServerStreamInfo* m_listing;
    SServerFilePollFdData m_fdData;
    int32_t m_openStatus;
    bool m_ownsFile;
    CFile* m_file;
    CHlsFile* m_hlsFile;  // m_file when it is the HTTP front end's virtual file
    CBuffer m_readBuffer;
    CBuffer m_pendingOutput;
    CBuffer m_leftover;
    int64_t m_creationTime;
    SStreamNames m_names;
    // Names given by RenamePending, not yet taken over (under m_lock).
    char m_renameApplication[256] = {};
    char m_renameStream[256] = {};
    uint8_t m_renameGiven = 0;  // bit 0 application, bit 1 stream
    uint32_t m_reportedDirection;
    bool m_waiting;
    bool m_consentRequested;
    CResult m_savedResult;
    bool m_transcoderConnection;
    bool m_containerConfigured;
    CMediaContainer* m_container;
    uint32_t m_containerId;
    bool m_closing;
    char* m_url;
    bool m_urlQueried;
    // The client's URL holds control bytes: the host never hears of it, and
    // the client is refused once its names pass (close reason 34).
    bool m_urlRefused;
    char* m_application;   // shared strings
    char* m_streamName;
    char* m_peerHost;
    int32_t m_port;
    char* m_authorization;
    char* m_requestText;
    int64_t m_requestValue;
    bool m_restricted;
    bool m_secure;
    int32_t m_direction;
    bool m_clientSide;
    int32_t m_tlsState;
    CStreamIO* m_input;
    CStreamIO* m_output;
    CMediaStream* m_stream;
    int32_t m_udpPortPair;
    int64_t m_inactivityBytes;
    // An accepted peer must complete each RTSP request head, or its opening
    // up to the URL (the RTMP handshake and connect), within the inactivity
    // time of its first byte, however it trickles: the monotonic time in ms
    // by which it must, 0 while nothing is owed.
    uint64_t m_headDeadline;
    uint32_t m_lastReadSize;  // bytes of the dialogue's last read
    bool m_closeReasonSet;
    SCloseReason m_closeReason;
    bool m_destroyed;
    bool m_released;
    SServerTimerContext m_inactivityTimer;
    uint32_t m_inactivityGeneration;
    int32_t m_inactivityLimitMs;  // from the settings the container got; 0 before
    SServerTimerContext m_retryTimer;
    uint32_t m_retryGeneration;
    int32_t m_retries;
    bool m_reportClose;
    // The container's command value (playback start position).
    bool m_commandValueSet;
    uint32_t m_commandValue;

    // Outgoing connections.
    int32_t m_connectState;
    char* m_targetUrl;        // the whole target URL (tracked array)
    char* m_baseUrl;          // the URL cut to its base (tracked array)
    char* m_targetHost;       // tracked array
    int32_t m_protocol;
    int32_t m_targetPort;
    bool m_numericHost;
    uint32_t m_tries;
    uint32_t m_resolverClient;
    bool m_resolverRegistered;
    uint32_t m_resolveRequest;
    bool m_resolvePending;
    SSocketAddress m_address;  // family 0: not known
    int64_t m_socket;          // -1 none; the file's once connected
    uint64_t m_tryStart;
    SServerTimerContext m_connectTimer;
    uint32_t m_connectGeneration;
    char* m_remoteApplication;  // tracked arrays
    char* m_remoteStream;
    bool m_filePush;
    int32_t m_plainFileMode;
    int32_t m_recordId;         // index key of the records this opener fills (RTP sinks)
    uint32_t m_rtpTransport[4];
    // RTP sinks: the player's first audio port (named by its track-2 SETUP),
    // 0 for the sink's own rule (the video port + 2).
    int32_t m_rtpAudioPort;
    // Kind 1: the opener of the RTP sink started for the player's session
    // (a reference), ended with the session.
    CMediaOpener* m_rtpSinkOpener;
    // Kind 3, under m_lock: the session has ended; the sink handed over (a
    // reference), which the session's end closes.
    bool m_sessionEnded;
    CStreamIO* m_handedSink;
    // File playback.
    char* m_vodFileName;        // tracked array
    int32_t m_vodVideoTrack;
    int32_t m_vodAudioTrack;
    int32_t m_vodTranscoding[4];
    int32_t m_vodTranscodingValue;
    // A transcoded file (CMediaOpenerVodTranscoding.cpp): the selected
    // tracks, the wait for the session link (the link under m_lock), and the
    // transcoding stream built over it (a reference).
    bool SelectVodTracks(IMediaContentInfo* file, int32_t* video, int32_t* audio) const;
    bool RequestTranscodedFile(CStreamIO* playback);
    CResult CompleteTranscodedFile();
    // The file's source prepared for the client: for its own table, or for
    // the transcoding stream's table (false: not prepared).
    bool PrepareUntranscodedFile(CMediaContainer* source);
    bool PrepareTranscodedFile(CMediaContainer* source, CStreamInfo* transcoded);
    void ReleaseTranscoding();
    bool m_transcoderWait = false;
    bool m_transcoderLinkArrived = false;
    CTranscoderSessionLink* m_transcoderLink = nullptr;
    CStreamIO* m_transcodingStream = nullptr;
    int32_t m_vodSelectedVideo = -1;
    int32_t m_vodSelectedAudio = -1;
    struct SQueuedName {
        SQueuedName* next;
        char* name;  // tracked array
    };
    // A played http(s):// name: the URL whose download this opener started
    // or joined (null: none), and the download's local file once whole
    // (tracked arrays); the opener waits for the download.
    char* m_downloadUrl = nullptr;
    char* m_downloadedPath = nullptr;
    bool m_downloadWait = false;
    SQueuedName* m_queuedFirst;  // under m_lock
    SQueuedName* m_queuedLast;
    uint32_t m_queuedCount;
    bool m_queueHandedOver;
};

// What the server's first look at a connection's bytes concludes: the bytes
// may still become a known signature (read on), or they never will.
bool OpenerBytesMayBecomeSignature(const uint8_t* data, uint32_t length, bool httpPort);

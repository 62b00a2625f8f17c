#pragma once
// CDownloader: fetches one HTTP(S) file into a data file in fixed-size
// segments, one ranged GET per connection ("Connection: Close"), with an
// index file beside it so that a later start resumes where it stopped. A
// plain GET first learns the size. When every segment is stored a CFinalizer
// writes the final file.
//
// Ownership: a runnable (creator holds the first reference). Separately it
// counts its users under its own lock: the registry, each random-access
// handle and a finaliser. When the last user goes, event 6 destroys it. An
// armed timer, a poll registration and a resolver registration each hold a
// reference.
#include <cstdint>
#include <cstdio>

#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/Http/DownloadFormat.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Multitasking/CRunnable.h"

class IDownloadHost;
class CQueue;
struct SServerFilePollFdData;
struct SDownloadRecord;

enum EDownloadState {
    DOWNLOAD_IDLE = 0,
    DOWNLOAD_CONNECTING = 1,
    DOWNLOAD_PROBE_SENT = 2,
    DOWNLOAD_PROBE_ANSWERED = 3,
    DOWNLOAD_SEGMENT_PENDING = 4,
    DOWNLOAD_SEGMENT_RECEIVING = 5,
    DOWNLOAD_ALL_STORED = 7,
    DOWNLOAD_CLOSED = 8,
};

enum EDownloadConnectionState {
    CONNECTION_NONE = 0,
    CONNECTION_RESOLVING = 1,
    CONNECTION_CONNECTING = 2,
    CONNECTION_TLS = 3,
    CONNECTION_WAIT_REMOVAL = 4,
    CONNECTION_WAIT_TRY = 5,
    CONNECTION_CLOSING = 6,
    CONNECTION_CONNECTED = 7,
    CONNECTION_IN_USE = 8,
    CONNECTION_FAILED = 9,
};

// Events of the downloader besides the descriptor events 0-2.
enum {
    DOWNLOAD_EVENT_START = 3,
    DOWNLOAD_EVENT_CLOSE = 5,
    DOWNLOAD_EVENT_DESTROY = 6,
    DOWNLOAD_EVENT_ERROR = 20,
    DOWNLOAD_EVENT_TIMER = 22,
    DOWNLOAD_EVENT_POLL_REMOVED = 24,
    DOWNLOAD_EVENT_RESOLVED = 30,
};

class CDownloader : public CRunnable {
public:
    explicit CDownloader(IDownloadHost* host);

    // 0, or -1 when the URL does not parse or the files cannot be opened.
    int Open(const char* url);
    // Gives up the connection and the registration; final: state closed.
    void Close(bool final);

    int32_t AddUser();
    // Users left.
    int32_t ReleaseUser();
    // The table index of the stored segment n, or -1 after queueing n to be
    // fetched next. Under the downloader's lock.
    int32_t RequestSegment(int32_t n);
    // 1 when length bytes at position of the data file were read into
    // buffer, else 0. Under the downloader's lock.
    int ReadSegment(uint8_t* buffer, int64_t position, int32_t length);

    CResult Run(int eventKind) override;
    CResult OnEvent(int eventKind, const SEventData* data) override;
    void Destroy() override;

    // Read by the registry, the finaliser and the random-access reads; the
    // table and the data file under Lock().
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }
    const char* GetUrl() const { return m_url; }
    int64_t GetRemoteSize() const { return __atomic_load_n(&m_remoteSize, __ATOMIC_ACQUIRE); }
    int64_t GetSegmentSize() const { return m_segmentSize; }
    const SDownloadSegment* GetTable() const { return m_table; }
    int32_t GetCount() const { return m_count; }
    int32_t GetState() const { return __atomic_load_n(&m_state, __ATOMIC_ACQUIRE); }
    IDownloadHost* GetHost() const { return m_host; }
    void SetRecord(SDownloadRecord* record) { m_record = record; }
    // Set by the finaliser when it published the file.
    void MarkCompleted()
    {
        __atomic_store_n(&m_removeFiles, true, __ATOMIC_RELEASE);
        __atomic_store_n(&m_completed, true, __ATOMIC_RELEASE);
    }
    // Set by the finaliser when the stored data cannot make a whole file.
    void MarkBroken() { __atomic_store_n(&m_removeFiles, true, __ATOMIC_RELEASE); }

private:
    ~CDownloader() override;

    // Requests and responses.
    void SendProbe();
    void SendSegmentRequest();
    void SendRequest(const char* text, int length);
    void WritePending();
    void HandleReadable(bool drain);
    bool ReadProbe(const uint8_t* data, uint32_t size);
    bool ReadSegmentBytes(const uint8_t* data, uint32_t size);
    void OnProbeHeader();
    bool StoreSegment();
    // Picks the next segment to fetch; with none left the download is whole
    // and is finished. Returns whether a segment was picked.
    bool PickNextSegment();
    void NextSegmentOrFinish();
    int32_t SelectNextSegment();
    void Finish();
    void Fail(const char* format);
    void OnHangUp();
    void SetState(int32_t state);

    // Connections.
    void StartConnection();
    void StartTry();
    void ConnectTo(const SSocketAddress& address);
    void OnTcpConnected();
    void ContinueTls();
    void OnConnected();
    void TryFailed(const char* reason);
    void AfterTryFailure();
    void FinalFailure(const char* reason);
    void OnConnectionOutcome();
    void GiveUpConnection();
    void ReleaseSocket();
    void OnResolved(const SEventData* data);
    void OnTimer(const SEventData* data);
    void ArmInactivity();
    void CheckInactivity();
    void OnPollRemoved();
    void ArmTimer(uint64_t deadlineMs);
    void CancelTimer();

    // Files.
    bool OpenFiles();
    bool RewriteIndex();
    void CloseFiles(bool remove);
    void SetFilesAside();
    void DestroyNow();

    static int32_t PollAddRef(void* context);
    static int32_t PollRelease(void* context);
    static void PollRemoved(void* context, SServerFilePollFdData* record);
    static void PollEntryDone(void* userData, struct SFilePollEntry* entry);

    IDownloadHost* m_host;
    CLockable m_lock;
    char* m_url;
    char* m_hostText;
    char* m_target;
    char* m_indexPath;
    char* m_dataPath;
    FILE* m_indexFile;
    FILE* m_dataFile;
    int64_t m_segmentSize;
    int64_t m_remoteSize;
    int64_t m_limit;
    SDownloadSegment* m_table;
    int32_t m_count;
    int64_t m_writePosition;
    uint8_t* m_segment;
    int32_t m_received;
    int32_t m_current;
    int32_t m_lastStored;
    bool m_resumed;
    CQueue* m_fetchQueue;
    CDownloadResponseReader m_response;
    bool m_awaitingHeader;
    bool m_tooBigLogged;

    int32_t m_state;
    int32_t m_connState;
    uint32_t m_connGeneration;
    uint32_t m_timerGeneration;
    uint32_t m_tries;
    uint64_t m_tryStartMs;
    // When the request in progress was sent, its answer's header completed,
    // or its body last brought bytes (monotonic ms).
    uint64_t m_progressMs;
    bool m_secure;
    char* m_connectHost;
    uint16_t m_port;
    int64_t m_socketFd;
    int64_t m_connectionId;
    CFile* m_socket;
    bool m_polled;
    bool m_reconnect;
    uint32_t m_resolverClient;
    bool m_resolverRegistered;
    uint32_t m_resolveRequest;
    bool m_resolving;
    CBuffer m_pending;

    bool m_removeFiles;
    bool m_completed;
    bool m_destroyed;
    int32_t m_users;
    uint64_t m_bytesStored;
    SDownloadRecord* m_record;
    SServerFilePollFdData* m_pollRecord;
    void* m_timer;
};

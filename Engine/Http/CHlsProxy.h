#pragma once
// CHlsProxy: one accepted connection on an HTTP port, plain or over TLS. It
// reads requests with its own parser, answers a few itself (the cross-domain
// policy, the DASH clock, error answers), hands user requests to the host
// (onHttpRequest / answerHttpRequest) and routes every other request by its
// stream key to the virtual file of the HTTP sink serving that key. Answers
// leave in request order, whoever produced them.
//
// References: the creator's (dropped at the end of the close sequence), the
// registry's, one per user request slot, one while the socket is registered
// and one per queued event or armed timer.
// Locks: m_mutex guards the response queue, its counters, the closed flag
// and the sending flags; a virtual file may call QueueResponse holding its
// own mutex, never the reverse. No two of m_mutex, the user-request mutex
// and the global mutex are held together.
//
// Sending: one thread at a time writes to the socket, the one that set
// m_sending: the connection's own run, or (plain connections only) the
// sink's run that just answered the request at the head of the queue, which
// then writes that answer itself rather than waking the connection for it.
// Whoever finds the flag set leaves a note (m_sendAgain) that the holder
// turns into a run of the connection when it lets go; a close that finds
// it set waits for the holder (m_closeWaits).
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/Http/CHttpHandlerEngine.h"
#include "Engine/Http/IHttpFrontEndHost.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CRunnable.h"

class CServer;
class CFile;
class CHlsProxy;
struct SHlsFileListHead;

// One response slot of a connection, in request order.
struct SHlsProxyRequest
{
    CFile* sinkFile;            // the virtual file whose sink answered, with a reference
    CHlsProxy* owner;           // user requests only, with a reference
    int32_t userRequestId;      // -1: none
    bool inUserTable;
    bool closeAfterResponse;
    uint32_t requestLength;     // counted in flight until answered
    CBuffer response;
    uint32_t responseSize;
    SHlsFileListHead* sinkListHead;
    SHlsProxyRequest* next;
    SHlsProxyRequest* userNext;
};

struct SHlsProxyAliveStream
{
    int64_t vfd;
    SHlsProxyAliveStream* next;
};

class CHlsProxy : public CRunnable
{
public:
    explicit CHlsProxy(CServer* server);
    ~CHlsProxy() override;

    // Installs the server's services; a second call does nothing.
    static void GlobalInit(IHttpFrontEndHost* host = nullptr);
    static void GlobalFree();
    static IHttpFrontEndHost* GetHost();

    // The proxy when the connection was set up. On failure the close is
    // reported (reason 33, onConnectionClose) and the socket closed here;
    // the caller only destroys the object.
    static CHlsProxy* Create(CHlsProxy* proxy, int64_t socket, int64_t vfd, const char* peerAddress, int32_t localPort);
    // Asks every proxy to close; true when none was left.
    static bool GetProxyList(uint32_t* count);
    static bool CloseAll(uint32_t* count) { return GetProxyList(count); }
    // The CLI listing: each line through sendLine.
    static void PrintProxies(void (*sendLine)(void* context, const char* line), void* context);

    void SetAuthData(const char* text);

    CResult Run(int eventKind) override { return OnEvent(eventKind, nullptr); }
    CResult OnEvent(int eventKind, const SEventData* data) override;
    void Destroy() override;

    // A sink's answer for a slot; an empty response means the sink's file
    // closed without answering. False when the proxy no longer takes it.
    // With sendHere, an answer that the caller may write itself (the head of
    // the queue on a plain connection) wakes nobody: *sendHere is set, and
    // the caller must call SendFromSink once it holds no lock.
    bool QueueResponse(SHlsProxyRequest* slot, CFile* sinkFile, CBuffer response, SHlsFileListHead* head,
                       bool* sendHere = nullptr);
    // Writes the answer at the head of the queue on the caller's thread when
    // no one else is sending, else leaves it to whoever does or to a run of
    // the connection. The caller holds a reference and no lock.
    void SendFromSink();
    // The host's answer of a user request.
    bool SetUserResponse(SHlsProxyRequest* slot, CBuffer response);

    int64_t GetVirtualFd() const { return m_vfd; }
    CFile* GetFile();

    // Sizes of the records the front end keeps in the server's storages.
    static const uint32_t kRequestSize = static_cast<uint32_t>(sizeof(SHlsProxyRequest));
    static const uint32_t kAliveStreamSize = static_cast<uint32_t>(sizeof(SHlsProxyAliveStream));
    static const uint32_t kFileListHeadSize = 64;
    static const uint32_t kFileRequestSize = 64;

    // Registry links (under the global mutex).
    CHlsProxy* m_registryNext;
    CHlsProxy* m_registryPrev;
    CHlsProxy* m_deferredNext;
    bool m_removed;
    bool m_closeAsked;

private:
    bool Setup(int64_t socket, int64_t vfd, const char* peerAddress, int32_t localPort, int32_t* failedStep);
    void Start();
    bool StepTls();
    bool ReadRequests();
    void SendResponses();
    void SendQueued();
    // The sent head slot's last steps; false when the connection closes.
    bool FinishSent(SHlsProxyRequest* slot, bool mayClose);
    void HandleRequest(SHttpRequestData* request);
    // A CORS preflight or an HLS name: answered here, never routed.
    void AnswerLocally(const SHttpRequestData* request, bool closeFlag);
    bool HandleRoutedRequest(char* bytes, uint32_t length, bool closeFlag, const char* key, uint32_t hash);
    bool OpenSink(char* bytes, uint32_t length, bool closeFlag, const char* key, uint32_t hash);
    bool DispatchToSink(SServerStreamInfo* record, char* bytes, uint32_t length, bool closeFlag);
    bool HandleUserRequest(uint32_t id, char* bytes, uint32_t length, const char* parameters, uint32_t parametersLength,
                           bool closeFlag);
    // A locally produced answer at the end of the queue.
    void QueueLocalAnswer(char* text, uint32_t length, bool closeFlag);
    void QueueErrorAnswer(uint32_t status, const char* reason, bool closeFlag);
    void AppendSlot(SHlsProxyRequest* slot);
    void RemoveSlot(SHlsProxyRequest* slot);
    void FreeSlot(SHlsProxyRequest* slot);
    void UpdateCongestion();
    bool AddAliveStream(int64_t vfd);
    void CheckInactivity();
    void RequestClose(int32_t reason);
    void CloseSequence();

    IHttpFrontEndHost* m_host;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    bool m_secure;
    CHttpHandlerEngine m_engine;
    CFile* m_file;
    CBuffer m_output;
    void* m_timer;
    void* m_pollHandle;
    int64_t m_socket;
    int64_t m_vfd;
    int32_t m_localPort;
    char m_peer[48];
    char* m_authData;
    int32_t m_closeReason;
    int32_t m_closeErrorCode;  // the socket error of a close on a poll report

    SHlsProxyRequest* m_queueHead;
    SHlsProxyRequest* m_queueTail;
    uint64_t m_requestsInFlight;
    uint64_t m_responsesQueued;
    uint32_t m_userRequestsQueued;
    bool m_userRequestSeen;
    bool m_congested;
    bool m_congestionEntered;
    bool m_lastReadHadData;
    bool m_readingStopped;  // a request broke a size bound: answer it, read no more
    int32_t m_tlsState;  // 0 handshake, 3 ready, 4 failed
    bool m_closing;
    bool m_closed;
    bool m_closeDone;    // the close sequence ran (the connection's run only)
    bool m_sending;      // under m_mutex: a thread writes to the socket
    bool m_sendAgain;    // under m_mutex: something to send came while it did
    bool m_closeWaits;   // under m_mutex: the close waits for the sender
    bool m_sendsEnded;   // under m_mutex: a close was asked; nothing more is sent

    SHlsProxyAliveStream* m_alive;
    uint32_t m_aliveCount;
    bool m_aliveAdded;
};

// Behind the export answerHttpRequest: 0 sent, -70 no such request waits
// (or it was answered), -2 bad arguments, -1 its connection is closed.
int32_t AnswerHttpRequest(uint32_t id, const void* data, int32_t length);

// Front-end helpers, exposed for the tests.
// The key of a request: "/" and each path component but the last, then "/"
// and the last component (the query is no part of it); the hash covers
// the key through the slash before the last component. Null when the path
// is not absolute or has no component (tracked new[], caller frees).
char* HlsProxyBuildStreamKey(const SHttpRequestData* request, uint32_t* hash);
// 1 to 7 digits, "+" or "-" after the first digit skipped (each "-" flips
// the sign); the id must be 0 to 2,147,483,647. -1 when invalid; *end is
// set behind the id.
int64_t HlsProxyParseRequestId(const char* text, uint32_t length, uint32_t* end);
// The error template of the front end's own answers (tracked new[]).
char* HlsProxyFormError(uint32_t status, const char* reason, uint32_t* length);

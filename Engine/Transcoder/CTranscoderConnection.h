#pragma once
// CTranscoderConnection: one TCP connection to one transcoder service,
// carrying many sessions by session id. A runnable of the worker pool: socket
// events and work requests arrive as events (0 readable, 1 writable, 2 work,
// 3 start, 5 close, 20 socket error, 24 left the epoll set) and OnEvent runs
// the connect, write, read, time-out and close steps one at a time.
//
// Threads: streams and the manager only queue work under the lists mutex and
// schedule event 2; session-table changes take the registered-sessions
// mutex. A session link's mutex may be held when either is taken, never the
// other way round.
//
// References: the manager holds the first; the epoll registration holds one
// until the set lets go of the socket. Each registered link, and each link in
// the media or control list, is one reference on the link.
#include <cstdint>
#include <deque>
#include <map>

#include "Engine/Linux/FileIO/CTcpClient.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Transcoder/CTranscoderSessionLink.h"
#include "Engine/Transcoder/CTranscoderTimerWheel.h"
#include "Engine/Transcoder/TranscoderConnectionTimers.h"
#include "Engine/Transcoder/TranscoderRequest.h"
#include "Engine/Transcoder/TranscoderResponseReader.h"
#include "Engine/Transcoder/TranscoderStorage.h"

class CBasicAllocator;
class CSettings;

enum : int {
    TRANSCODER_EVENT_START = 3,
    TRANSCODER_EVENT_SOCKET_ERROR = 20,
    TRANSCODER_EVENT_LEFT_POLL = 24,
};

class CTranscoderConnection : public CRunnable, public ITranscoderLinkConnection, public ITranscoderPayloadSource {
public:
    CTranscoderConnection(ITranscoderConnectionOwner* owner, ITranscoderChunkRelease* chunks);
    ~CTranscoderConnection() override;

    // Copies the host (refused: null, empty, port above 65535) and makes the
    // mutexes; false on failure.
    bool Init(const char* host, uint32_t port, int32_t sendBufferSize, int32_t receiveBufferSize, void* service,
              uint32_t serviceId, uint32_t index, const STranscoderConnectionSettings& settings);

    // The storage the connection was built in (it holds a reference of it),
    // set at once by its maker; without one it was made with TrackedConstruct.
    void SetStorage(CTranscoderSharedStorage* storage) { m_storage = storage; }

    CResult Run(int eventKind) override { return OnEvent(eventKind, nullptr); }
    CResult OnEvent(int eventKind, const SEventData* data) override;
    void Destroy() override;

    // Queuing from the manager (any thread): schedules event 2 when the
    // queue was empty.
    void QueueRequest(STranscoderRequest* request);

    // ITranscoderLinkConnection.
    void LinkHasMedia(CTranscoderSessionLink* link) override;
    void LinkHasControl(CTranscoderSessionLink* link) override;
    void UnregisterSession(CTranscoderSessionLink* link) override;

    // ITranscoderPayloadSource.
    uint8_t* AllocPayload(const uint8_t* fixedPart, uint32_t length) override;

    void* GetService() const { return m_service; }
    uint32_t GetServiceId() const { return m_serviceId; }
    uint32_t GetIndex() const { return m_index; }
    uint32_t GetState() const { return static_cast<uint32_t>(PalAtomicCompareExchange(const_cast<volatile int32_t*>(&m_state), 0, 0)); }
    bool IsReconnecting() const;
    // Load counters (guarded by the manager's mutex).
    uint64_t m_load = 0;
    uint32_t m_sessionsWithoutBitrate = 0;
    uint32_t m_sessions = 0;
    // The manager's bookkeeping (guarded by the manager's mutex).
    SListLink m_serviceNode;
    STranscoderTimerEntry m_timer;
    uint64_t m_timerDeadlineMs = 0;
    bool m_reconnectingCounted = false;
    bool m_closedCounted = false;
    uint64_t m_lastStatisticsAnswerMs = 0;
    bool m_statisticsPending[2] = {false, false};
    // Set when the connection has left its service (the service record may
    // be gone): a stream that ends its session late touches no counters.
    bool m_removed = false;

private:
    enum EReadResult { kReadIdle, kReadMore, kReadClosed };

    void Start();
    bool ConnectSocket();
    void DropSocket();
    void Write();
    bool PrepareNextMessage();
    void FinishSentMessage();
    EReadResult Read();
    void Dispatch(const STranscoderResponse& r);
    void OnAccepted(uint32_t status);
    void OnSessionCreated(const STranscoderResponse& r);
    void OnMediaOutput(const STranscoderResponse& r);
    void OnStatisticsAnswer(const STranscoderResponse& r);
    CTranscoderSessionLink* FindLink(uint32_t sessionId);  // with a reference
    void CheckTimeouts();
    void CloseWithReason(const char* reason, bool ioFailure);
    void StartReconnecting(const char* reason, bool ioFailure);
    void ReconnectStep();
    void TransferStep();
    void CloseNow();
    void DropRequest(STranscoderRequest* request);
    void FinalClose();
    void QueueDelete(uint32_t sessionId);
    void UnregisterSessionHeld(CTranscoderSessionLink* link);
    void RemoveFromLists(CTranscoderSessionLink* link);
    // The front link of a send list (its reference goes to the caller), or null.
    CTranscoderSessionLink* TakeLink(std::deque<CTranscoderSessionLink*>& list);
    // Queues a link once on a send list; the media list skips the link whose
    // chunk is being sent.
    void QueueLink(std::deque<CTranscoderSessionLink*>& list, CTranscoderSessionLink* link, bool media);
    uint32_t State() const { return static_cast<uint32_t>(m_state); }
    void SetState(uint32_t state) { PalAtomicExchange(&m_state, static_cast<int32_t>(state)); }
    bool Established() const { return State() == kTranscoderEstablished; }
    bool ReadsInState() const;
    static void PollEntryDone(void* userData, SFilePollEntry* entry);

    ITranscoderConnectionOwner* m_owner;
    ITranscoderChunkRelease* m_chunks;
    CTranscoderSharedStorage* m_storage = nullptr;
    void* m_service = nullptr;
    uint32_t m_serviceId = 0;
    uint32_t m_index = 0;
    char* m_host = nullptr;
    uint32_t m_port = 0;
    int32_t m_sendBufferSize = 0;
    int32_t m_receiveBufferSize = 0;
    STranscoderConnectionSettings m_settings;

    CTcpClient m_socket;
    // The epoll registration of the current socket (null without one); a
    // dropped one lives on, with its descriptor open, until the set lets go.
    struct SPolledSocket {
        SServerFilePollFdData data;
        int fd;
    };
    SPolledSocket* m_polled = nullptr;
    int64_t m_lastRfd = -1;  // the last socket's descriptor, for the log lines
    int32_t m_unpolling = 0;
    bool m_closeWhenUnpolled = false;
    bool m_finalCloseDone = false;
    volatile int32_t m_state = kTranscoderCreated;
    uint32_t m_requestCounter = 1;
    uint64_t m_lastIoMs = 0;
    uint64_t m_lastMessageMs = 0;
    bool m_pingOutstanding = false;
    uint32_t m_pingNumber = 0;
    uint64_t m_pingSentMs = 0;

    // Outgoing.
    uint8_t m_message[kTranscoderMessageBufferSize];
    uint32_t m_messageLength = 0;
    uint32_t m_messageSent = 0;
    const uint8_t* m_tail = nullptr;
    uint32_t m_tailLength = 0;
    uint32_t m_tailSent = 0;
    bool m_sending = false;
    bool m_sendingOpening = false;
    STranscoderRequest* m_sendRequest = nullptr;
    CTranscoderSessionLink* m_sendLink = nullptr;  // one reference
    SMediaChunk* m_sendChunk = nullptr;
    bool m_sendControl = false;

    SPalMutex m_listsMutexStorage;
    SPalMutex* m_listsMutex = nullptr;
    std::deque<STranscoderRequest*> m_requests;
    std::deque<CTranscoderSessionLink*> m_controlList;
    std::deque<CTranscoderSessionLink*> m_mediaList;
    std::deque<STranscoderRequest*> m_awaiting;
    bool m_listsClosed = false;  // set by the close once it has emptied the lists

    SPalMutex m_registeredMutexStorage;
    SPalMutex* m_registeredMutex = nullptr;
    struct SSession {
        CTranscoderSessionLink* link;
        STranscoderRequest* create;
    };
    std::map<uint32_t, SSession> m_sessionTable;

    // Incoming.
    CTranscoderResponseReader m_reader;
    CBasicAllocator* m_payloadAllocator = nullptr;
    CBuffer m_payload;  // the payload being read, until it is handed on

    // Reconnection.
    uint32_t m_attempts = 0;
    uint64_t m_lastAttemptMs = 0;
    uint64_t m_transferDeadlineMs = 0;
    bool m_transferStarted = false;
    bool m_transferFinished = false;
};

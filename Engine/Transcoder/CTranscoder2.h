#pragma once
// CTranscoder2: the one manager of the transcoder-service client. It keeps
// the services the host (or the configuration) asked for with their
// connections, the host's connect and disconnect requests in progress, the
// sessions' load counters, a timer wheel for its connections and the
// statistics rounds, and reports service events to the host.
//
// Threads: exports run on host threads, the ticks on the service thread,
// connections on workers; all state is guarded by "CTranscoder2::m_mutex".
// Lock order: a session link's mutex, this mutex, a connection's lists mutex.
// The manager only schedules connection events, never runs them under its
// mutex. It holds the first reference of each of its connections.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Transcoder/CTranscoderConnection.h"
#include "Engine/Transcoder/CTranscoderSessionLink.h"
#include "Engine/Transcoder/CTranscoderTimerWheel.h"
#include "Engine/Transcoder/ITranscoderHost.h"
#include "Engine/Transcoder/TranscoderRequest.h"
#include "Engine/Transcoder/TranscoderStatisticsTable.h"
#include "Engine/Transcoder/TranscoderStorage.h"

class CTranscoder2 : public ITranscoderConnectionOwner, public ITranscoderChunkRelease {
public:
    explicit CTranscoder2(ITranscoderHost* host);
    virtual ~CTranscoder2();
    CTranscoder2(const CTranscoder2&) = delete;
    CTranscoder2& operator=(const CTranscoder2&) = delete;

    // Base time, mutexes and the host name; false on failure.
    bool Init();

    // Exports. Codes as the host interface gives them (-2, -4, -7 ... -20).
    int ConnectServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services, int32_t allOrNothing)
    {
        return ConnectServices(false, requestId, count, services, allOrNothing);
    }
    int ConnectServices(bool fromConfiguration, uint32_t requestId, int32_t count,
                        const STranscoderServiceRecord* services, int32_t allOrNothing);
    int DisconnectServices(uint32_t requestId, int32_t count, const int32_t* ids);
    int StartTranscoding(uint32_t requestId, const char* application, const char* stream, const char* outApplication,
                         const char* outStream, const STranscoding2Params* params, int32_t serviceId);
    int RequestStatistics(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs);
    // A session for one VOD client (setVodTranscoding): the four words of the
    // host's record, the client's descriptor and container id, and the
    // selected tracks of its file. true when a connection took the request;
    // the link reaches the client later (ITranscoderHost::HandVodSessionLink).
    bool CreateSession(const int32_t* words, int64_t clientVfd, const char* application, const char* stream,
                       const STranscodingInput& input, uint32_t containerId);
    // Frees a statistics list the host received; 0.
    static int ReleaseStatistics(STranscoderStatistics* statistics);

    // Server life cycle.
    void Enable();
    void StopAll();
    bool IsStopped();
    void ReportStorageLeaks();
    // The 100 ms tick: timers, statistics time-outs, the CLI table.
    void OnTimer();
    // The same with the clock read at nowMs, which may be before a round
    // that another thread started meanwhile.
    void OnTimerAt(uint64_t nowMs);
    // The 500 ms tick: every 5000 ms every connection checks its clock.
    void OnPeriodicCheck();
    void TrimStorages();

    // ITranscoderChunkRelease.
    void ReleaseChunk(SMediaChunk* chunk) override;
    SMediaChunk* AllocReceivedChunk() override;
    void ReleaseReceivedChunk(SMediaChunk* chunk) override;
    void ReceivedChunkHandedOn(SMediaChunk* chunk) override;

    // ITranscoderConnectionOwner.
    CThreadPool* GetThreadPool() override;
    const char* GetServerName() override;
    STranscoderRequest* NewRequest(int kind) override;
    void FreeRequest(STranscoderRequest* request) override;
    void OnConnectionAccepted(CTranscoderConnection* connection, uint32_t status) override;
    bool OnConnectionReconnecting(CTranscoderConnection* connection) override;
    void OnConnectionReconnected(CTranscoderConnection* connection) override;
    void OnConnectionReconnectFailed(CTranscoderConnection* connection) override;
    void OnConnectionClosed(CTranscoderConnection* connection) override;
    void OnConnectionRemoved(CTranscoderConnection* connection) override;
    void CompleteSession(CTranscoderConnection* connection, STranscoderRequest* request,
                         CTranscoderSessionLink* link) override;
    void SessionRemoved(CTranscoderConnection* connection, const STranscoderRequest& create) override;
    void OnStatistics(CTranscoderConnection* connection, STranscoderRequest* request, STranscoderStatistics* result,
                      bool failed) override;
    bool TransferSession(CTranscoderConnection* from, STranscoderRequest* request) override;
    void ArmConnectionTimer(CTranscoderConnection* connection, uint64_t deadlineMs) override;

    // Tests: the number of services connected, and of connections of one.
    uint32_t GetServiceCount();
    uint32_t GetConnectionCount(int32_t serviceId);
    // Tests: the records of a storage in use, by the storage's name in the
    // leak report (0 for another name).
    uint32_t GetStorageUsedCount(const char* name);
    // Tests: a new reference of the first connection of the service, or null.
    CTranscoderConnection* RefConnection(int32_t serviceId);

private:
    struct SHostRequest;
    struct SService {
        uint32_t id = 0;
        STranscoderServiceRecord desc{};
        std::string host;
        bool fromConfiguration = false;
        bool refused = false;
        bool disconnecting = false;
        SHostRequest* request = nullptr;  // the connect or disconnect request it belongs to
        std::vector<CTranscoderConnection*> connections;
        uint32_t started = 0;  // connections started so far (connect request)
        bool starting = false;
        uint32_t reconnecting = 0;
        uint32_t closedForGood = 0;
        uint32_t sessions = 0;
        uint64_t position[2] = {~0ULL, ~0ULL};
        bool positionKnown[2] = {false, false};
        CTranscoderConnection* lastAnswered[2] = {nullptr, nullptr};
    };
    struct SHostRequest {
        bool connect = true;
        bool fromConfiguration = false;
        bool allOrNothing = false;
        bool failed = false;
        uint32_t requestId = 0;
        std::vector<STranscoderServiceRecord> descs;
        std::vector<std::string> hosts;
        std::vector<SService*> services;
        std::vector<int32_t> ids;
    };
    struct SSlot {
        bool busy = false;
        uint64_t startMs = 0;
        int32_t requestId = 0;
        uint32_t timeLimitMs = 0;
        uint32_t round = 1;
        uint32_t expected = 0;
        STranscoderStatistics* results = nullptr;
        std::vector<uint32_t> answered;  // service ids that answered this round
        std::vector<uint32_t> asked;
    };

    SService* ServiceOf(CTranscoderConnection* connection) { return static_cast<SService*>(connection->GetService()); }
    SService* ChooseService(int32_t serviceId, int* code);
    // A create request of a session with the input's description, the
    // host's four words and the mode; null when memory lacks.
    STranscoderRequest* NewCreateRequest(const STranscodingInput& input, const int32_t* words, uint32_t mode);
    // Queues the request on a connection of the service (-1: a configured
    // one); otherwise frees it and answers why.
    int QueueCreateRequest(STranscoderRequest* request, int32_t serviceId);
    int ChooseConnection(SService* service, const STranscoderRequest& request, CTranscoderConnection* leaveOut,
                         CTranscoderConnection** chosen);
    void CheckConnectRequest(SHostRequest* request, std::vector<CTranscoderConnection*>& toClose);
    void FinishConnectRequest(SHostRequest* request);
    void FreeService(SService* service);
    void CloseConnections(SService* service, std::vector<CTranscoderConnection*>& toClose, bool onlyIdle);
    int StartStatisticsRound(int slot, int32_t requestId, int32_t entryLimit, uint32_t timeLimitMs);
    void CompleteRound(int slot);
    void ScheduleAll(int event);

    ITranscoderHost* m_host;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex = nullptr;
    SPalMutex m_sofMutexStorage;
    SPalMutex* m_sofMutex = nullptr;
    bool m_started = false;
    bool m_stopping = false;
    std::string m_serverName;
    uint32_t m_nextServiceId = 1;
    std::deque<SService*> m_services;
    std::deque<SHostRequest*> m_requests;
    std::deque<SService*> m_leaving;  // services whose connections close without a request
    CTranscoderTimerWheel m_wheel;
    uint64_t m_lastPeriodicMs = 0;
    uint64_t m_lastTrimMs = 0;
    SSlot m_slots[2];
    // The CLI table's round state.
    uint64_t m_outputStartMs = 0;
    uint64_t m_outputRoundMs = 0;
    bool m_outputFirstRound = true;
    CTranscoderStatisticsTable m_table;
    // The element storages of the records. The connections are reference
    // counted and freed by their last holder, possibly after the manager has
    // gone: their storage lives on until its last connection is freed. The
    // records of received media chunks lie in the server's chunk storage
    // (every holder of a chunk gives it back there, and the server trims
    // it): the manager counts the ones the transcoder side holds.
    CTranscoderStorage m_servicesStorage{"m_transcoderServicesStorage"};
    CTranscoderSharedStorage* m_connectionsStorage = nullptr;
    CTranscoderStorage m_requestsStorage{"m_transcoderRequestsStorage"};
    CTranscoderStorage m_connectionRequestsStorage{"m_transcoderConnectionRequestsStorage"};
    CTranscoderStorage m_statsOutputStorage{"m_statsOutputTavoDataStorage"};
    volatile int32_t m_receivedChunks = 0;
    volatile int32_t m_requestCount = 0;
};

// The manager's creation: made, initialised and installed as the process's
// client (null on failure). Called between the server's Init and Start.
CTranscoder2* CreateTranscoderServiceClient(ITranscoderHost* host);
// Frees the process's client once it has stopped (the server's stop).
void DestroyTranscoderServiceClient();

#pragma once
// The requests the manager hands to its connections and the interface by
// which a connection reports back to the manager.
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/Transcoder/TranscoderProtocol.h"

class CTranscoderConnection;
class CTranscoderSessionLink;
class CThreadPool;
struct STranscoderStatistics;

// The host's transcoding parameters of startTranscoding2: four words, the
// last the target bitrate in bits per second; the service gives the other
// three their meaning.
struct STranscoding2Params {
    int32_t words[4];
};

enum ETranscoderRequestKind : int {
    kTranscoderRequestCreate = 3,
    kTranscoderRequestDelete = 4,
    kTranscoderRequestStatistics = 5,
    kTranscoderRequestPing = 8,
};

// One request queued on a connection. A create carries everything needed to
// make the session again after a reconnection and to build its output.
struct STranscoderRequest {
    int kind = 0;
    uint32_t number = 0;
    uint32_t sessionId = 0;
    // Create.
    STranscoderCreateParams params;
    std::vector<uint8_t> config;     // the source's decoder configuration
    std::vector<uint8_t> outConfig;  // the service's output configuration
    CTranscoderSessionLink* link = nullptr;  // one reference, once the session exists
    bool recreate = false;
    uint32_t requestId = 0;
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
    std::string application, stream, outApplication, outStream;
    bool vod = false;
    uint32_t containerId = 0;
    int64_t clientVfd = 0;
    uint64_t weight = 0;
    bool withoutBitrate = false;
    // Statistics.
    int slot = 0;
    uint32_t round = 0;
    uint64_t startPosition = ~0ULL;
    int32_t entryLimit = 0;
};

// The manager as its connections see it. Called from the connection's
// worker, never with a connection lock held.
class ITranscoderConnectionOwner {
public:
    virtual CThreadPool* GetThreadPool() = 0;
    virtual const char* GetServerName() = 0;
    virtual STranscoderRequest* NewRequest(int kind) = 0;
    virtual void FreeRequest(STranscoderRequest* request) = 0;
    // TranscoderConnectionAccepted on a new connection (status 0-1 accept).
    virtual void OnConnectionAccepted(CTranscoderConnection* connection, uint32_t status) = 0;
    // An established connection failed: may it reconnect?
    virtual bool OnConnectionReconnecting(CTranscoderConnection* connection) = 0;
    virtual void OnConnectionReconnected(CTranscoderConnection* connection) = 0;
    virtual void OnConnectionReconnectFailed(CTranscoderConnection* connection) = 0;
    // Event 5: the connection closes for good.
    virtual void OnConnectionClosed(CTranscoderConnection* connection) = 0;
    // The connection is gone (its last reference follows).
    virtual void OnConnectionRemoved(CTranscoderConnection* connection) = 0;
    // The service created a session (link set) or refused it (link null);
    // the request stays the caller's.
    virtual void CompleteSession(CTranscoderConnection* connection, STranscoderRequest* request,
                                 CTranscoderSessionLink* link) = 0;
    // A session of the connection ended: its weight leaves the counters.
    virtual void SessionRemoved(CTranscoderConnection* connection, const STranscoderRequest& create) = 0;
    // A statistics answer (null: none or failed); the result becomes the
    // manager's, the request stays the caller's.
    virtual void OnStatistics(CTranscoderConnection* connection, STranscoderRequest* request,
                              STranscoderStatistics* result, bool failed) = 0;
    // Hands a create request to another connection of the same service;
    // false when none takes it.
    virtual bool TransferSession(CTranscoderConnection* from, STranscoderRequest* request) = 0;
    // Arms the connection's timer for an absolute time.
    virtual void ArmConnectionTimer(CTranscoderConnection* connection, uint64_t deadlineMs) = 0;

protected:
    ~ITranscoderConnectionOwner() {}
};

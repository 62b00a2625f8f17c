#pragma once
// Queued host callbacks.
//
// PostCallback copies an event's values into a heap record, wraps it in a
// CCbJob and queues the job on one of two serial lanes; each lane has its own
// worker thread that calls the host's on* function (HostCallbacks.h) and
// frees the record. Events of one lane reach the host in posting order; lane
// B carries the frequent per-connection notices (types 13, 14, 15, 17) so
// that they never wait behind the others. A host function that blocks holds
// up its own lane only.
//
// Ownership: a job holds its record. A posted job carries two references:
// its run drops one and the lane drops the other when it asks for the next
// job. Jobs still queued when the dispatcher is destroyed are dropped unrun.

#include <cstdint>

#include "Engine/API/HostCallbacks.h"
#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Multitasking/CWorkerThread.h"

class CServer;
class CQueue;
class CCallbackDispatcher;

// Type ids of the queued callbacks and what PostCallback reads after the id
// (int64_t for every fd or 64-bit value, int for 32-bit ones, const char* for
// texts, which are copied):
enum ECallbackType {
    CALLBACK_CONNECT = 0,                    // fd, url, int outgoing, host, int port
    CALLBACK_SOURCE_STREAM_CREATE = 1,       // fd, app, stream
    CALLBACK_STREAM_CLOSE = 2,               // fd, const SCallbackStreamInfo*
    CALLBACK_PUBLISH = 3,                    // fd, app, stream, const SCallbackPublishRecord*, void* tracks (handed over)
    CALLBACK_PLAY = 4,                       // fd, app, stream
    CALLBACK_PUSH_DONE = 5,                  // fd, app, stream
    CALLBACK_FILE_STORED = 6,                // fd, path, int64, int64
    CALLBACK_FILE_CREATED = 7,               // fd, path
    CALLBACK_FILE_OPENED = 8,                // fd, path
    CALLBACK_FILE_CLOSED = 9,                // fd
    CALLBACK_NONE = 10,                      // ignored
    CALLBACK_TRANSCODER_PULL = 11,           // fd, app, stream
    CALLBACK_TRANSCODER_PUSH = 12,           // fd, app, stream
    CALLBACK_META_CHUNK = 13,                // fd, text, int            (lane B)
    CALLBACK_SLOW_SINK = 14,                 // fd, int percent          (lane B)
    CALLBACK_USER_MESSAGE = 15,              // fd, text, int            (lane B)
    CALLBACK_METRICS_UPDATE = 16,            // text, int, int, int64, int64, int
    CALLBACK_ERROR = 17,                     // fd, text                 (lane B)
    CALLBACK_EVENT_BUFFER = 18,              // fd
    CALLBACK_EVENT_BUFFER_END = 19,          // fd
    CALLBACK_EVENT_TRIGGER = 20,             // int64, int, int
    CALLBACK_CONNECTION_OPEN = 21,           // fd, int, text, int
    CALLBACK_CONNECTION_CLOSE = 22,          // fd, const SCallbackStreamInfo*, const SConnectionCloseRecord*
    CALLBACK_CONNECT_TRANSCODER_SERVICES = 23,     // int id, int count, STranscoderServiceRecord* (handed over)
    CALLBACK_DISCONNECT_TRANSCODER_SERVICES = 24,  // int id, int count, int32_t* ids (handed over)
    CALLBACK_TRANSCODER_SERVICE_STATE = 25,  // int, int
    CALLBACK_START_TRANSCODING = 26,         // int, int64
    CALLBACK_TRANSCODER_STATISTICS = 27,     // int id, STranscoderStatistics* (the host's from then on)
    CALLBACK_ICE_CANDIDATES_READY = 28,      // int64, int, int, int
    CALLBACK_WEBRTC_STREAMING_START = 29,    // int64, int, int
    CALLBACK_CLOSE_WEBRTC_SESSION = 30,      // int64
    CALLBACK_SET_WEBRTC_REMOTE_OFFER = 31,   // int64
    CALLBACK_HTTP_REQUEST = 32,              // int id, char* request (handed over), int length, char* parameters (handed over)
    CALLBACK_TYPE_COUNT = 33,
};
// Blocks handed over (the track list of type 3, the arrays of types 23 and 24,
// the texts of type 32) are tracked arrays (TrackedNewArray); the job frees them with TrackedDeleteArray.

// How a negative onSlowSink answer closes the viewer (the server's KickFd).
typedef int (*CallbackKickFdFunction)(CServer* server, int64_t fd, int flag);

class CCbJob : public CRunnable {
public:
    CCbJob(int type, CServer* server, CCallbackDispatcher* dispatcher, uint64_t* record);
    ~CCbJob() override;

    CResult Run(int eventKind) override;
    void Destroy() override;

    int GetType() const { return m_type; }

private:
    int m_type;
    CServer* m_server;
    CCallbackDispatcher* m_dispatcher;
    uint64_t* m_record;  // owned; freed after the run, or by the destructor
};

class CCallbackDispatcher : public CLockable {
public:
    static constexpr uint32_t kLaneCapacity = 1000000;

    // capacity: jobs a lane may hold waiting (tests use small lanes).
    explicit CCallbackDispatcher(uint32_t laneCapacity = kLaneCapacity);
    ~CCallbackDispatcher();
    CCallbackDispatcher(const CCallbackDispatcher&) = delete;
    CCallbackDispatcher& operator=(const CCallbackDispatcher&) = delete;

    void SetServer(CServer* server) { m_server = server; }
    CServer* GetServer() const { return m_server; }
    void SetKickFd(CallbackKickFdFunction kickFd) { m_kickFd = kickFd; }
    CallbackKickFdFunction GetKickFd() const { return m_kickFd; }

    // Queues a job on lane 0 (A) or 1 (B). 0, or -1 when the lane is full or
    // stopping: the job is then freed with its record.
    int QueueJob(int lane, CCbJob* job);

private:
    struct SLane {
        CCallbackDispatcher* m_owner;
        CWorkerThread* m_worker;
        CQueue* m_queue;
        bool m_busy;  // the worker holds or is about to ask for a job
        int m_index;
    };
    friend SNextJob CallbackLaneNext(void* lane, CRunnable* finished);

    CServer* m_server;
    CallbackKickFdFunction m_kickFd;
    bool m_stopping;
    SLane m_lanes[2];
};

// Copies the values of the type (see ECallbackType) and queues the job on its
// lane. 0 when queued; -1 for an ignored type (10, above 32, negative) or a
// job that could not be queued. Never waits for the host.
int PostCallback(CCallbackDispatcher* dispatcher, int type, ...);
int QueueCallbackJob(CCallbackDispatcher* dispatcher, int type, uint64_t* record);
int PostCallbackLaneB(CCallbackDispatcher* dispatcher, int type, uint64_t* record);
// Next-job function of a lane worker.
SNextJob CallbackLaneNext(void* lane, CRunnable* finished);
// One block: the five words followed by copies of both texts (an empty text
// becomes null). Free with TrackedDeleteArray.
SCallbackStreamInfo* CopyCallbackRecord(const SCallbackStreamInfo* info);

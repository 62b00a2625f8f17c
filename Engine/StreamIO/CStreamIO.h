#pragma once
// CStreamIO: the runnable that owns one connection or file of the server once
// its opener has finished: the CFile, the container, the published-stream
// record it is attached to, its input queue, its consumer list, its timers
// and its close reason. Sources, sinks and muxer stages derive from it.
//
// Producers and consumers: a producer (a source or a muxer stage) hands each
// chunk to DeliverChunk, which keeps it in the producer's prebuffer and, by
// FanOut, queues a record of its own that shares the data into the input
// queue of every linked consumer. A consumer takes its chunks with
// PopInputChunk on its own worker. A consumer that cannot take a chunk loses
// it and, for that track, everything up to the next key frame; a
// flow-controlled producer waits instead.
//
// Locks: m_lock guards the close reason and is taken alone. A producer's
// m_consumersLock may be held while a consumer's m_queueLock is taken, never
// the other way round.
//
// References: the creator holds the first; the running object drops its own
// when the close sequence ends. m_container, m_file, m_stream, the
// allocators, m_serverStreamInfo and m_authData are each one reference.
#include <atomic>
#include <cstdint>

#include "Engine/API/HostCallbacks.h"
#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/StreamIO/CStreamPacketsReader.h"
#include "Engine/StreamIO/StreamCloseReasons.h"
#include "Engine/StreamIO/IStreamServer.h"

class CBasicAllocator;
class CCallbackDispatcher;
class CFile;
class CMediaContainer;
class CMediaChunksQueue;
class CMediaStream;
class CPrebuffer;
class CQueue;
class CStreamInfo;
struct SContainerEvent;
struct SServerStreamInfo;

// Directions.
enum : int32_t {
    STREAM_IO_NONE = 0,
    STREAM_IO_INPUT = 1,
    STREAM_IO_OUTPUT = 2,
    STREAM_IO_MUXER = 3,
};

// Event kinds of stream I/O objects beyond the pool's own.
enum : int {
    STREAM_IO_EVENT_CONTAINER = 4,
    STREAM_IO_EVENT_START_PACKETS_READER = 15,
    STREAM_IO_EVENT_RESET = 16,
    STREAM_IO_EVENT_SOCKET_ERROR = 20,
    STREAM_IO_EVENT_CONTROL_DONE = 21,
    STREAM_IO_EVENT_TIMER = 22,
    STREAM_IO_EVENT_START = 23,
    STREAM_IO_EVENT_NO_CONSUMERS = 33,
    // To a viewer: the stream's source left and no chunk will follow what
    // its queue holds.
    STREAM_IO_EVENT_SOURCE_LEFT = 34,
};

// Timer event words.
enum : uint32_t {
    STREAM_IO_TIMER_AUTH = 0,
    STREAM_IO_TIMER_SLOW_SINK = 1,
    STREAM_IO_TIMER_INACTIVITY = 2,
};

struct SCloseReason {
    int32_t reason;
    const char* methodName;
    int32_t errorCode;
    int32_t additionalErrorCode;
    const char* description;
};

// A consumer's state of the link to its producer.
struct SStreamLinkState {
    int32_t trackCount;
    int32_t videoTrackCount;
    int32_t waitingCount;   // tracks that wait for a key chunk
    uint8_t* waiting;       // one byte per track
    uint8_t active;
};

// Printable names of queue places and container ids.
const char* GetQueuePlaceName(uint32_t id);
const char* GetContainerName(uint32_t id);

class CStreamIO : public CRunnable {
public:
    explicit CStreamIO(IStreamServer* server);
    ~CStreamIO() override;

    // Slot 4: nothing in the base (a success result).
    CResult Run(int eventKind) override;
    void Destroy() override;

    virtual void StartTimers();
    // Handles a fired timer's event word; sets closing when the object is
    // to close.
    virtual void OnTimer(const SEventData* data, bool& closing);
    virtual void CancelTimers();
    virtual void OnNoConsumers();
    virtual bool AttachToStream(CMediaStream* stream, int32_t direction);
    virtual void WriteToFile(CResult& result);
    virtual void CollectMetrics();
    virtual bool IsOpenCompleted();
    // A file playback source answers true; its sink registers it in the
    // server's file list once (AddToServerFileList) when it starts it.
    virtual bool IsFilePlayback() const { return false; }
    // A source that reads only what its sink asks for (a file's segments):
    // its consumers see every chunk it gives and wait for no key frame.
    virtual bool IsRequestDriven() const { return false; }
    virtual void AddToServerFileList() {}

    // Binding by the opener: takes a reference on the file and the container.
    void Bind(CFile* file, CMediaContainer* container, SServerStreamInfo* info, uint32_t containerId);
    void SetOpenTime(int64_t timeMs);
    void SetFlowControlled(bool on) { m_flowControlled = on ? 1 : 0; }
    // A file playback's sink: the play position (ms) its start asks for.
    void SetSinkOption(void* option) { m_sinkOption = option; }
    void SetNoPrebuffer(bool on) { m_noPrebuffer = on ? 1 : 0; }
    void SetReportClose(bool on) { m_reportClose = on; }
    void SetTranscoding(bool on) { m_transcoding = on ? 1 : 0; }
    void SetVirtualFd(int64_t fd) { m_virtualFd = fd; }
    // Bytes its opener read past the dialogue: handed to the container first.
    void SetLeftover(CBuffer bytes)
    {
        m_leftover.Release();
        m_leftover = bytes;
    }
    // What viewer admission reads: the connection is secure; the RTSP
    // transport (PROTOCOL_RTSP_INTERLEAVED, PROTOCOL_RTSP_OVER_UDP, 0 not known).
    void SetSecureConnection(bool on) { m_secure = on; }
    bool IsSecureConnection() const { return m_secure; }
    void SetTransport(int32_t transport) { m_transport = transport; }
    int32_t GetTransport() const { return m_transport; }
    // Swaps shared-buffer references: the old record is released.
    void SetAuthData(char* sharedText);
    // The authorisation record with a reference for the caller, or null.
    char* GetAuthData();

    CMediaContainer* GetContainer() const { return m_container; }
    uint32_t GetContainerId() const { return m_containerId; }
    // The file with a reference for the caller, or null.
    CFile* GetFile();
    bool HasFile() const { return m_file != nullptr; }
    int64_t GetFd() const;   // virtual descriptor of the file, else m_virtualFd
    int64_t GetRfd() const;  // operating-system descriptor, 0 without a file
    CMediaStream* GetStream() const { return m_stream; }
    IStreamServer* GetServer() const { return m_server; }
    int32_t GetDirection() const { return m_direction; }
    bool IsFlowControlled() const { return m_flowControlled != 0; }
    bool IsTranscoderLink() const { return m_transcoderLink != 0; }
    bool IsTranscoding() const { return m_transcoding != 0; }
    int64_t GetTranscoderSourceId() const { return m_transcoderSourceId; }
    int64_t GetVirtualFd() const { return m_virtualFd; }
    CMediaChunksQueue* GetInputQueue() const { return m_inputQueue; }
    CPrebuffer* GetPrebuffer() const { return m_prebuffer; }
    int64_t GetLastChunkTime() const { return m_lastChunkTime; }
    void SetLastChunkTime(int64_t timeMs) { m_lastChunkTime = timeMs; }

    // Links (producer side unless said otherwise).
    bool AddConsumer(CStreamIO* consumer, CStreamInfo* info);
    void RemoveConsumer(CStreamIO* consumer);
    void UnlinkAll();
    // Gives consumer a catch-up copy of this producer's prebuffer.
    void CreatePrebuffer(CStreamIO* consumer);
    void StopDelivery(bool on);
    void DisableDelivery(bool on);
    bool HasNoConsumers();
    // The first consumer with a reference for the caller, or null.
    CStreamIO* GetFirstConsumer();

    // Chunks. DeliverChunk takes the chunk out of a result (codes 0, 3 and 6
    // are delivered, every other chunk goes back) and answers what FanOut
    // answered, 0 when nothing was delivered, -1 when the chunk stays in the
    // result for a later call (flow control or delivery stopped).
    int DeliverChunk(CResult& result);
    // Queues a record of the chunk (data shared) for every consumer the
    // gates let through. Answers the number of consumers that queued it, or
    // -1 (the chunk stays with the caller): delivery stopped, or a
    // flow-controlled producer met a full consumer; a repeated call with the
    // same chunk resumes at that consumer. Otherwise the chunk is released.
    int FanOut(SMediaChunk* chunk);
    // Consumer side: the next chunk (owned by the caller) or null; *more
    // (when given) tells whether another one was queued behind it. A chunk
    // queued later into the emptied queue schedules the consumer again.
    SMediaChunk* PopInputChunk(bool* more = nullptr);
    void DrainInput();
    // A stage between a source and its sinks (a muxer stage) whose queue
    // ran empty: once its producer has left too, it has passed on all it
    // will get; its consumers are woken to end (EndIfSourceLeft).
    void NoteInputEmpty();
    // Releases the chunk's data and gives the record back to the server.
    void ReleaseChunk(SMediaChunk* chunk);

    // Close reason: the first setter wins.
    void SetCloseReason(int32_t reason);
    void SetCloseReasonWithCode(int32_t reason, int32_t errorCode);
    void SetInternalErrorCloseReason(const char* sourceFile, int32_t line);
    void SetProcessingErrorCloseReason(const char* sourceFile, int32_t line);
    void SetCloseReasonRecord(const SCloseReason& record);
    SCloseReason GetCloseReason();
    void LogCloseReason(int64_t fd, int64_t rfd);

    // Others.
    void QueueUserMessage(const void* bytes, uint32_t length);
    void WriteUserMessages();
    void PostContainerEvent(SContainerEvent& event);
    // The first queued container event (owned by the caller; free it with
    // ContainerEventFree), or null.
    SContainerEvent* GetFirstContainerEvent();
    // The viewer count the stream record hands to the source of a
    // transcoder's connection whenever it changes: a count above 0 marks the
    // transcoder's output used until its next inactivity check.
    void MarkTranscoderUsed(int32_t count);
    void CheckSlowSink();
    void UpdateMetrics();
    void TakeMetrics(int64_t& elapsedMs, int64_t& readBytes, int64_t& droppedBytes);
    void AddDroppedBytes(int64_t bytes);
    void AddReadBytes(int64_t bytes);
    void CountSocket();
    void UncountSocket();
    // The onPublish track list of the container's stream table (one tracked
    // array that the receiver frees), or null.
    STrackList* BuildTrackList();
    void ReleaseStream();

    // The stream packets reader of a source (CStreamPacketsReader.h): the
    // export starts it and waits for the start; the source's worker makes it
    // on event 15 and stops it at close.
    int StartPacketsReader() { return m_packetsReaderSlot.Start(this); }
    int WaitPacketsReaderStarted(uint32_t waitMs) { return m_packetsReaderSlot.WaitStarted(waitMs); }

    // The steps every event machine runs when it ends: timers, last metrics,
    // registry, stream record, links, socket count, stream, and the running
    // reference.
    void RunCloseSteps();

protected:
    friend class CMediaStream;

    // Handles a fired timer (event 22) the way every event machine does:
    // answers true when the object is to close (event 6 was scheduled).
    bool HandleTimerEvent(const SEventData* data);
    // The start of every real-time sink: joins the epoll set (poll set),
    // stores its stream in its server record, links itself into the stream
    // (or starts the stream's playback source), reports a push and arms its
    // timers. False when it closes itself (refusedLine: the log line of a
    // refused link, with the descriptor).
    bool StartSink(bool poll, const char* refusedLine);
    // Joins the epoll set with the file's descriptor; false when it cannot,
    // after logging failedLine (with the descriptor) and ending the object.
    bool JoinPoll(const char* failedLine);
    // Stores the stream in the server record and answers that record's
    // application and stream names, referenced (null without a record).
    void StoreStreamInRecord(char*& application, char*& stream);
    // Writes bytes of the container to the file, counting what it took;
    // false when some wait in m_pendingOutput.
    bool WriteOutput(CBuffer bytes);
    // The next bytes of a peer's requests: the leftover, else what the file
    // holds (64 KiB at the most); empty when there are none.
    CBuffer TakeRequestBytes();
    // The first close step of every real-time sink: leaves the epoll set,
    // stops its timers, takes its last metrics, leaves the server registry
    // and its stream, then schedules the second step (event 7).
    void CloseSinkFirst();
    // The container's final output for the code, its carried chunk released.
    CResult NotifyContainer(int32_t code);
    // The events every real-time sink handles alike: a socket error, a timer,
    // the stream's source leaving and, for any other, an unknown event that
    // ends the sink.
    void OnOtherSinkEvent(int eventKind, const SEventData* data);
    // A sink whose stream source left ends once everything queued for it
    // has gone out: with the source gone, nothing in output and nothing
    // left to take, it logs, records close reason 15 and closes (event 5).
    // Answers whether it did.
    bool EndIfSourceLeft();
    // The test and the record of EndIfSourceLeft without the close: true,
    // with the line logged and the reason recorded, when the sink is to end;
    // the caller ends it.
    bool SourceLeftAllWritten();
    void PostChunkText(int type, const SMediaChunk& chunk);
    void LogRecordDrop();
    int64_t SlowSinkFill();

    SPalMutex m_lockStorage;
    SPalMutex* m_lock;
    SServerFilePollFdData m_fdData;
    SServerStreamInfo* m_serverStreamInfo;
    bool m_inPoll;
    bool m_reportClose;
    int64_t m_transcoderSourceId;
    int64_t m_virtualFd;
    int32_t m_flowControlled;
    int32_t m_noPrebuffer;
    int32_t m_failed;
    CMediaContainer* m_container;
    uint32_t m_containerId;
    CFile* m_file;
    CMediaStream* m_stream;
    IStreamServer* m_server;
    CCallbackDispatcher* m_callbacks;

    SPalMutex m_queueLockStorage;
    SPalMutex* m_queueLock;
    bool m_inputClosed;
    bool m_linked;
    CStreamIO* m_producer;
    bool m_producerWaiting;
    // A stage whose producer left and whose input was all passed on.
    bool m_passedOnAll;
    CMediaChunksQueue* m_inputQueue;
    SListLink m_linkNode;
    SStreamLinkState m_linkState;
    SPalMutex m_consumersLockStorage;
    SPalMutex* m_consumersLock;
    SListHead m_consumers;
    bool m_closingLinks;
    bool m_unlinked;
    bool m_deliveryStopped;
    bool m_deliveryOff;
    CPrebuffer* m_startBuffer;
    CPrebuffer* m_prebuffer;
    // A flow-controlled FanOut that stopped at a full consumer: the chunk and
    // the consumers already served, so that a repeated call resumes there.
    SMediaChunk* m_fanOutChunk;
    SListLink* m_fanOutResume;

    CBuffer m_pendingOutput;
    CBuffer m_leftover;
    CQueue* m_userMessages;
    // Messages in m_userMessages, so that a run with none takes no lock.
    std::atomic<int32_t> m_userMessageCount;
    bool m_openTimeSet;
    int64_t m_openTime;
    int64_t m_lastChunkTime;
    int64_t m_activityBytes;
    int64_t m_readBytes;
    int64_t m_lastReportTime;
    int64_t m_droppedBytes;
    int64_t m_lastDropLogTime;
    int32_t m_closeSecondPhase;
    int32_t m_transcoderLink;
    int32_t m_transcoding;
    int32_t m_readSize;
    CBasicAllocator* m_outAllocator;
    CBasicAllocator* m_inAllocator;
    int32_t m_direction;
    char* m_authData;
    CQueue* m_containerEvents;
    bool m_closeReasonSet;
    SCloseReason m_closeReason;
    SServerTimerContext m_timers[3];
    int32_t m_transcoderUseCount;
    bool m_transcoderUsed;
    void* m_sinkOption;
    bool m_socketCounted;
    bool m_countedAsOutput;
    int32_t m_metricsEnabled;
    bool m_closeStepsDone;
    bool m_sourceLeft;  // set on the object's own worker (a sink's event 34)
    bool m_secure;
    int32_t m_transport;

    // A source that offers packet readers creates the slot's sync objects.
    CStreamPacketsReaderSlot m_packetsReaderSlot;

    // Memberships in the stream record (guarded by the record's lock).
    int32_t m_streamRole;  // 0 none, 1 viewer, 2 reader, 3 shared muxer stage
    SListLink m_roleNode;
    bool m_isRecorder;
    SListLink m_recorderNode;
    bool m_isAttached;
    SListLink m_attachNode;
};

#pragma once
// CMediaStream: the record of one stream that has a source. It holds the
// source stream I/O object, its container and stream table, the chunk
// allocator, and every output attached to it: viewers (sinks), readers,
// recorders and the muxer stages between the source and the sinks whose
// protocol needs one. It decides how a new sink is wired (to the source, or
// behind a muxer stage shared per container id or owned by the sink), admits
// viewers by the stream's viewer rule, counts them, and relays control events
// between sinks and the source.
//
// Reference counted (0 at construction; the creator takes the first); the
// last Release destroys it. Every list and role change runs under the
// record's lock; linking under it takes a producer's consumer lock, then a
// consumer's queue lock. Events are scheduled, never run, under the lock.
#include <cstdint>

#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

class CBasicAllocator;
class CMediaContainer;
class CMuxDemux;
class IStreamServer;
class CStreamIO;
class CStreamInfo;
class IMuxer;
struct SSourceViewersRule;

// Stream I/O roles in the record.
enum : int32_t {
    STREAM_ROLE_NONE = 0,
    STREAM_ROLE_VIEWER = 1,
    STREAM_ROLE_READER = 2,
    STREAM_ROLE_MUXER_STAGE = 3,
};

class CMediaStream {
public:
    explicit CMediaStream(IStreamServer* server);
    ~CMediaStream();
    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    int32_t AddRef();
    int32_t Release();

    // Binds the source (and, for a playback or transcoder record, the
    // reserved objects). False on a breach of the mode rules or a failure.
    bool SetSource(CStreamIO* source, CStreamIO* intermediate, CStreamIO* sink, const char* application,
                   const char* stream, int32_t mode, int32_t filePushMode);
    // The caller holds the lock.
    bool AddSink(CStreamIO* sink);
    CResult AddSinkLocked(CStreamIO* sink);
    CResult AddReader(CStreamIO* reader);
    void RemoveReader(CStreamIO* reader);
    CResult RemoveStreamIO(CStreamIO* io);
    bool OnMuxerNoConsumers(CStreamIO* stage);
    // Viewer admission for a sink of container id with its secure state and
    // transport; false (with the access log line) when the rule refuses it.
    bool AdmitSink(uint32_t containerId, uint8_t secure, int32_t transport, int64_t fd);

    // The stream table with a reference for the caller (taken under the
    // record's lock: the table can be replaced while the stream runs).
    CStreamInfo* GetStreamInfo();
    // The same: kept for the callers that name the lock.
    CStreamInfo* GetStreamInfoLocked();
    // The source's container described the stream anew (a publisher's new
    // decoder configuration): its new table becomes the record's, under the
    // lock. Tables already handed out stay as they are with their holders.
    void RefreshStreamInfo();
    // The same with the description a chunk of the new configuration
    // carries (one reference taken for the record and one for its container).
    void AdoptStreamInfo(CStreamInfo* info);
    CStreamIO* GetSource();
    bool HasSource();
    int64_t GetSourceRfd();
    char* GetSourceAuthData();
    IStreamServer* GetServer() const { return m_server; }
    CBasicAllocator* GetAllocator() const { return m_allocator; }
    void SetAllocator(CBasicAllocator* allocator);
    void MarkTranscoderFed() { m_transcoderFed = 1; }
    bool IsTranscoderFed() const { return m_transcoderFed != 0; }
    void CloseSource();
    void DisconnectSinks();
    int32_t GetViewerCount();
    // Video width, height, frame rate, video kbit/s, 0, audio kbit/s of the
    // source's stream table; false (all zero) without a container.
    bool GetStreamSummary(uint32_t (&words)[6]);
    void SetVodReadState(int64_t position, void* record, int32_t value);
    void GetVodReadState(int64_t* position, void** record, int32_t* value);
    const char* GetApplication() const { return m_application; }
    const char* GetStreamName() const { return m_streamName; }

    // Control events.
    bool PostControlEvent(SContainerEvent& event, CStreamIO* caller);
    void AckControlEvent();
    void FinishControlEvent();
    // The start of a file playback: with a playback or file-push record
    // whose source is a file playback and no control stored, a control is
    // marked pending and a play (kind 0) carrying value is queued on the
    // source (event 4). Otherwise nothing.
    void RequestVodPosition(int64_t value);
    // A DASH VOD segment request for the stream's DASH VOD muxer; nothing
    // while no such muxer exists.
    void SetDashVodMuxerInfo(const SSegmentRequest& request);
    void HoldRecorders(bool on);
    void ResyncRecorders(bool on);

    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

private:
    void ReportViewers();
    void Resynchronise(CStreamIO* caller);
    void QueueStoredEvent();
    void ScheduleOnRecorders(int eventKind);
    void SetRecordersDelivery(bool stop, bool on);

    CLockable m_lock;
    volatile int32_t m_refCount;
    int32_t m_mode;
    int32_t m_filePushMode;
    uint8_t m_controlInProgress;
    int32_t m_transcoderFed;
    IStreamServer* m_server;
    CStreamIO* m_source;
    CMediaContainer* m_container;
    SMuxerParams m_muxerParams;
    CMuxDemux* m_reservedStage;
    IMuxer* m_reservedMuxer;
    CStreamIO* m_reservedIntermediate;
    CStreamIO* m_reservedSink;
    SListHead m_stages;
    SListHead m_viewers;
    int32_t m_viewerCount;
    SListHead m_readers;
    SListHead m_recorders;
    SListHead m_attachments;
    char* m_application;
    char* m_streamName;
    bool m_viewerRuleLooked;
    const SSourceViewersRule* m_viewerRule;
    CStreamInfo* m_streamInfo;
    CBasicAllocator* m_allocator;
    int32_t m_pendingAcks;
    bool m_controlPending;
    EControlEvent m_storedKind;
    SContainerEvent m_storedEvent;
    int64_t m_vodPosition;
    void* m_vodRecord;
    int32_t m_vodValue;
};

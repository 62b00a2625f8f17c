#pragma once
// CTranscoderSessionLink: one transcoding session as both its ends see it,
// the transcoding stream on one side and a transcoder connection on the
// other. It holds the session id, two duration-limited chunk queues (towards
// the service and back), the flush and end handshakes and the pause of a
// reconnection.
//
// References: the link is created with one reference (its creator's); each
// holder (the stream, the connection's tables, a send in flight) holds one
// and drops it with Release; the link is destroyed at 0. Every operation
// takes the link's mutex; the connection's lists mutex is taken only inside
// it, never the other way round.
#include <cstdint>
#include <vector>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CTranscoderSessionLink;

// The connection side as the link reaches it.
class ITranscoderLinkConnection {
public:
    // The link has media to send (joins the media list once).
    virtual void LinkHasMedia(CTranscoderSessionLink* link) = 0;
    // The link has a flush or end request to send (joins the control list).
    virtual void LinkHasControl(CTranscoderSessionLink* link) = 0;
    // The stream is gone: forget the session (delete it at the service or
    // drop its unsent create).
    virtual void UnregisterSession(CTranscoderSessionLink* link) = 0;

protected:
    ~ITranscoderLinkConnection() {}
};

// The stream side: schedules the stream with an event (2 read on, 17 flush
// answered, 18 end answered).
class ITranscoderLinkStream {
public:
    virtual void WakeStream(int event) = 0;

protected:
    ~ITranscoderLinkStream() {}
};

// Where chunk records and their payloads go back. The records of media
// received from a service come from the server's chunk storage, like every
// other record, and go back there; the manager counts them while the
// transcoder side holds them, that is until they are dropped here or taken
// by the output stream, hence their own hooks.
class ITranscoderChunkRelease {
public:
    virtual void ReleaseChunk(SMediaChunk* chunk) = 0;
    // A record for media received from a service, or null.
    virtual SMediaChunk* AllocReceivedChunk() { return AllocMediaChunkRecord(); }
    // Gives a received chunk back (dropped on the transcoder side).
    virtual void ReleaseReceivedChunk(SMediaChunk* chunk) { ReleaseChunk(chunk); }
    // A received chunk left the transcoder side: the output stream took it,
    // and it goes back wherever the stream's chunks go.
    virtual void ReceivedChunkHandedOn(SMediaChunk*) {}

protected:
    ~ITranscoderChunkRelease() {}
};

const int kTranscoderStreamReadOn = 2;
const int kTranscoderStreamFlushed = 17;
const int kTranscoderStreamEnded = 18;

class CTranscoderSessionLink {
public:
    enum EControl { kControlNone, kControlFlush, kControlEnd };
    enum EPush { kPushTaken, kPushStop };

    CTranscoderSessionLink(ITranscoderChunkRelease* chunks, bool vod);
    ~CTranscoderSessionLink();
    CTranscoderSessionLink(const CTranscoderSessionLink&) = delete;
    CTranscoderSessionLink& operator=(const CTranscoderSessionLink&) = delete;

    // Sets the connection; false when the link's mutex could not be made
    // (nothing else may be called then but Release).
    bool Init(ITranscoderLinkConnection* connection);
    void AddRef();
    void Release();
    void Lock() { PalMutexLock(&m_mutex, PAL_WAIT_FOREVER); }
    void Unlock() { PalMutexUnlock(&m_mutex); }

    // Maximum chunk duration and maximum buffered duration, in ms.
    void SetBufferingLimits(int64_t maxChunkDurationMs, int64_t maxBufferedMs);
    // Binds the stream, only the first time.
    void AttachStream(ITranscoderLinkStream* stream);
    void SetTimes(uint64_t a, uint64_t b);
    void GetTimes(uint64_t* a, uint64_t* b);
    void SetSessionId(uint32_t id);
    uint32_t GetSessionId();
    // What the service makes of the session: its output decoder
    // configuration and the picture size asked for (kept for the stream
    // that a VOD client's opener builds once the link reaches it).
    void SetOutputDescription(const std::vector<uint8_t>& config, uint32_t width, uint32_t height);
    void GetOutputDescription(std::vector<uint8_t>* config, uint32_t* width, uint32_t* height);
    // The link reached no stream (its client went away): the session is
    // unregistered and the caller's reference dropped.
    void DropUnattached();

    // Stream side. PushInput takes the chunk (queued or released) unless it
    // answers kPushStop: then the stream keeps it and stops reading until
    // woken with event 2.
    EPush PushInput(SMediaChunk* chunk);
    // The next transcoded chunk or null; *detached when the connection is gone.
    SMediaChunk* TakeOutput(bool* detached);
    void RequestFlush();
    // false when the end cannot reach a service (paused or no connection):
    // the stream has been woken with event 18 already.
    bool RequestEnd();
    // The stream ends: queues freed, the session unregistered, the stream's
    // reference dropped.
    void DetachStream();

    // Connection side.
    SMediaChunk* TakeMediaToSend();
    EControl TakeControlToSend();
    void PushOutput(SMediaChunk* chunk);
    void OnFlushed();
    void OnEnded();
    void Suspend();
    void ResumeByService();
    void Pause();
    void Resume(uint32_t sessionId);
    void Close();
    bool IsClosed();
    bool IsPaused();
    bool HasMedia();

private:
    struct SQueue {
        SListHead head;
        int64_t bufferedMs;
        int64_t lastTimeMs;
        bool any;
    };
    // Duration of a chunk against the previous one of its queue.
    int64_t DurationOf(const SQueue& q, const SMediaChunk* chunk) const;
    void Queue(SQueue& q, SMediaChunk* chunk, int64_t duration);
    SMediaChunk* Dequeue(SQueue& q);
    // Gives back every chunk of the queue (the output queue holds received
    // chunks).
    void Drain(SQueue& q);
    void Wake(int event);
    bool MayJoinMediaList() const;
    void AnswerPendingHandshakes();

    volatile int32_t m_references = 1;
    SPalMutex m_mutex;
    bool m_mutexMade = false;
    ITranscoderChunkRelease* m_chunks;
    ITranscoderLinkConnection* m_connection = nullptr;
    ITranscoderLinkStream* m_stream = nullptr;
    bool m_streamAttached = false;
    bool m_vod;
    uint32_t m_sessionId = 0;
    std::vector<uint8_t> m_outputConfig;
    uint32_t m_outputWidth = 0;
    uint32_t m_outputHeight = 0;
    int64_t m_maxChunkMs = 1000;
    int64_t m_maxBufferedMs = 5000;
    uint64_t m_timeA = 0;
    uint64_t m_timeB = 0;
    SQueue m_in;
    SQueue m_out;

    bool m_dropInputUntilKey = false;
    bool m_dropQueuedUntilKey = false;
    bool m_inputWaiting = false;
    bool m_outputFull = false;
    bool m_dropOutputUntilKey = false;
    bool m_flushRequested = false;
    bool m_flushSent = false;
    bool m_flushAnswerPending = false;
    bool m_flushSignalled = false;  // the connection was told of the flush once the input drained
    bool m_endRequested = false;
    bool m_endSent = false;
    bool m_paused = false;
    bool m_suspended = false;
};

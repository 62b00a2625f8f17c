#pragma once
// IStreamServer: what the stream layer (stream I/O objects, published-stream
// records, muxer stages, prebuffers) needs of the server that runs it: its
// thread pool, callbacks, settings and rule tables, timers, element
// storages, the registry it leaves at close, socket counts, delayed reads,
// UDP port pairs, custom-source mappings and packet readers. The server
// implements it and hands itself over as this interface to every object it
// creates; nothing of the stream layer sees the server's own header.
//
// Hot path: the chunk records come through IMediaChunkAllocator and the
// chunk headers of wrapped packets through IBasicAllocatorPrefixSource, one
// call each as before; the settings and the read cycles of a run are plain
// reads of the pointer the server keeps here, not calls.
#include <cstdint>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Multitasking/CTimerEvents.h"

class CCallbackDispatcher;
class CStreamPacketsReader;
class CThreadPool;
class IStreamServer;
struct SServerStreamInfo;

// What a server timer context delivers when it fires.
enum ETimerContextType : int32_t {
    TIMER_CONTEXT_NONE = 0,
    TIMER_CONTEXT_RUNNABLE = 2,
    TIMER_CONTEXT_TICK_500 = 3,
    TIMER_CONTEXT_TICK_100 = 4,
};

// Timer of a runnable or of the server's ticks, armed on one of the three
// server wheels (index 0-2; 3 or more: not armable).
struct SServerTimerContext {
    STimerEntry entry;
    int32_t kind;          // 1: belongs to the runnable in owner
    CRunnable* owner;
    uint32_t wheelIndex;
    volatile int32_t refCount;  // pooled contexts only (server set)
    IStreamServer* server;
    int32_t firedType;     // written when armed, read when it fires
    SEventData firedData;
    int32_t deliveredType;
    SEventData deliveredData;
    uint64_t deadline;     // UINT64_MAX: unarmed
    SListLink link;

    void Init(int32_t contextKind, CRunnable* runnable, uint32_t wheel);
};

class IStreamServer : public IMediaChunkAllocator, public IBasicAllocatorPrefixSource {
public:
    // The global settings (null before the server has loaded them) and the
    // chunks a live source or sink handles per run (liveReadCycles, else 10).
    CSettings* GetConfig() const { return m_settings; }
    int32_t GetLiveReadCycles() const
    {
        return m_settings != nullptr && m_settings->liveReadCycles > 0 ? m_settings->liveReadCycles : 10;
    }
    // The settings of a stream (its own file, else the global ones).
    virtual CSettings* GetStreamSettings(const char* stream) = 0;
    virtual CThreadPool* GetThreadPool() const = 0;
    virtual CCallbackDispatcher* GetDispatcher() const = 0;
    virtual bool IsStopRequested() const = 0;

    // A runnable's timer on its wheel: event 22 with data when it fires.
    virtual int AddTimer(uint64_t deadlineMs, SServerTimerContext& context, const SEventData* data) = 0;
    virtual void CancelTimer(SServerTimerContext& context) = 0;

    // Rule tables: the best sourceViewersConfig entry of a stream, or null;
    // buffering lengths in ms for a container id, its flow control (set: VOD
    // playback, clear: live) and a queue or prebuffer place.
    virtual const SSourceViewersRule* FindSourceViewersConfig(const char* application, const char* stream) = 0;
    virtual int32_t GetMaxBufferingLengthMs(uint32_t containerId, int32_t flowControlled, uint32_t place) = 0;
    virtual int32_t GetMinBufferingMs(uint32_t containerId, uint32_t place) = 0;
    // The protocol bit of a container id (-1: none); transport of the RTSP
    // kinds: PROTOCOL_RTSP_INTERLEAVED, PROTOCOL_RTSP_OVER_UDP, else not known yet.
    static int32_t GetProtocolFlag(uint32_t containerId, int32_t transport);

    // Leaves the registry (deferred to the last walker while walks run),
    // clears the record's object pointers and drops the registry's reference.
    virtual void UnregisterStreamIO(SServerStreamInfo* record) = 0;
    // Socket counts of the thread balancing (direction 1 input, 2 output).
    virtual void ChangeSocketCount(int direction, int delta) = 0;
    // Readable event of the descriptor after delayMs (now when negative),
    // unless one is pending already. Answers 0.
    virtual int ScheduleDelayedRead(SServerFilePollFdData* data, int32_t delayMs) = 0;
    // Gives back a pair of udpInputRange taken by an opener.
    virtual void ReleaseUdpPortPair(int32_t port) = 0;

    // The custom sources by descriptor. Add: false for a descriptor <= 0,
    // one mapped already or no free element. Remove: false when none is mapped.
    virtual bool AddCustomSourceMapping(int64_t id, CRunnable* source) = 0;
    virtual bool RemoveCustomSourceMapping(int64_t id) = 0;
    // Packet readers by their source's descriptor. Add: false when one is
    // there. How long a reader's start may keep the host's thread waiting.
    virtual bool AddPacketReader(CStreamPacketsReader* reader) = 0;
    virtual void RemovePacketReader(int64_t vfd) = 0;
    virtual uint32_t GetPacketsReaderStartWaitMs() const = 0;

protected:
    ~IStreamServer() {}

    // Owned by the server; set while its settings exist.
    CSettings* m_settings = nullptr;
};

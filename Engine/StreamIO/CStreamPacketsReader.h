#pragma once
// CStreamPacketsReader: lets the host pull the media packets of a live
// source one at a time (GetStreamPacket). The source offers it every chunk
// that it delivers; the reader keeps records of them (sharing the data) for
// at most m_maxSpanMs of presentation time, gives nothing of a stream with
// video before its first video key frame, and after trimming video of a
// track skips that track up to its next key frame.
//
// Threads: Offer runs on the source's worker, Read on a host thread inside
// the export; both take m_mutex, and a reader that waits for a packet does
// so without it. One Read at a time; callers count themselves in with Enter
// and out with Leave, and the closer waits for them (WaitForUsers) before it
// deletes the reader.
//
// CStreamPacketsReaderSlot is the source's side: the start handshake
// between the export's thread and the source's worker, the offer of each
// delivered chunk, and the stop at close. Neither side waits without limit:
// the export gives up after its wait (and the start goes on without it), and
// the worker waits for the export's answer no longer than the same limit.
#include <cstdint>

#include "Engine/API/ExportRecords.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class IStreamServer;
class CStreamIO;
class CStreamInfo;
class IMediaChunkAllocator;

// Read results.
enum : int {
    PACKETS_READ_OK = 0,
    PACKETS_READ_NO_RECORD = -2,
    PACKETS_READ_REFUSED = -4,
    PACKETS_READ_CALLBACK_FAILED = -1,
    PACKETS_READ_CLOSED = -13,
    PACKETS_READ_NO_PACKET = -14,
    PACKETS_READ_BUSY = -15,
};

class CStreamPacketsReader {
public:
    static const int32_t kDefaultMaxSpanMs = 60000;

    // Chunk records come from and go back to the allocator (the server).
    explicit CStreamPacketsReader(IMediaChunkAllocator* allocator);
    ~CStreamPacketsReader();
    CStreamPacketsReader(const CStreamPacketsReader&) = delete;
    CStreamPacketsReader& operator=(const CStreamPacketsReader&) = delete;

    // False without a stream table or without streams. maxSpanMs 0: 60000.
    bool Init(int64_t sourceFd, int32_t maxSpanMs, CStreamInfo* info);
    // A delivered chunk that holds data; the reader keeps a record of its own.
    void Offer(const SMediaChunk& chunk);
    // One packet: 0 or one of the PACKETS_READ codes. waitMs: 0 does not
    // wait, negative waits until a packet arrives or the reader closes.
    // keep leaves the packet first in line. A callback gives the
    // destination; one smaller than the packet gets nothing, the read
    // answers -4 and the packet stays first in line.
    int Read(SStreamPacket* packet, int32_t waitMs, bool keep, StreamPacketCallback callback, int32_t user);
    void Enter();
    void Leave();
    // Releases every queued record and wakes waiting readers (-13).
    void Close();
    // Until every caller inside a read has left.
    void WaitForUsers();

    int64_t GetSourceFd() const { return m_sourceFd; }
    uint32_t GetQueuedCount();

    // Membership of the server's reader list.
    SListLink m_serverLink;

private:
    static const uint32_t kUsersLeftBit = 2;
    static const uint32_t kPacketBit = 4;

    // The next packet to give (pruning what may not be given), or null.
    SMediaChunk* Prune();
    void Drop(SMediaChunk* chunk);

    IMediaChunkAllocator* m_allocator;
    SListHead m_packets;
    bool m_closed;
    bool m_busy;
    bool m_waitFirstKey;
    bool m_closeWaiting;
    int32_t m_users;
    int32_t m_maxSpanMs;
    SPalEventGroup m_eventsStorage;
    SPalEventGroup* m_events;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    SPalMutex m_usersMutexStorage;
    SPalMutex* m_usersMutex;
    uint32_t m_trackCount;
    uint8_t* m_trackState;  // per track: needs key frames, waits for a key, lost
    int64_t m_sourceFd;
};

// The source's side of its packets reader.
class CStreamPacketsReaderSlot {
public:
    CStreamPacketsReaderSlot();
    ~CStreamPacketsReaderSlot();
    CStreamPacketsReaderSlot(const CStreamPacketsReaderSlot&) = delete;
    CStreamPacketsReaderSlot& operator=(const CStreamPacketsReaderSlot&) = delete;

    // The handshake's mutex and events (a source that offers readers).
    bool Create();
    // Schedules the start (event 15) on io: 0; -3 no sync objects, -4 the
    // source is closing, -1 a reader exists, -2 a start is in progress.
    int Start(CStreamIO* io);
    // The export's side: 0 the reader is ready, -2 it could not be made, -1
    // no start in progress or no answer within waitMs.
    int WaitStarted(uint32_t waitMs);
    // Event 15 on the source's worker: makes and registers the reader.
    void OnStart(CStreamIO* io);
    // At close: no more starts; the reader leaves the server, is closed,
    // waited for and deleted.
    void Stop(IStreamServer* server);
    void Offer(const SMediaChunk& chunk)
    {
        // The reader is made and deleted on the source's worker, which is
        // the thread that delivers.
        if (m_reader != nullptr && chunk.m_buffer.m_size != 0)
            m_reader->Offer(chunk);
    }

private:
    static const uint32_t kHandlerDoneBit = 2;
    static const uint32_t kExportSawBit = 4;

    // Waits (bounded) for the export to see the result.
    void AwaitExport();

    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    SPalEventGroup m_eventsStorage;
    SPalEventGroup* m_events;
    CStreamPacketsReader* m_reader;
    bool m_starting;
    bool m_ready;
    bool m_closing;
    bool m_workerWaiting;
    uint32_t m_waitMs;
};

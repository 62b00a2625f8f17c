/*
 * Buffers copies of one source's media chunks so a separate consumer can pull them one at a time,
 * and runs the start and stop handshake that attaches such a buffer to a stream. Offer gates each
 * track on key frames and trims the queue to a time span. Prune discards what a lost video track
 * cannot decode, and Read hands out the head packet, optionally through a callback that copies
 * into caller memory. The slot's Start schedules OnStart on the stream's worker, which builds and
 * registers the reader, then trades two event bits with WaitStarted. Stop unregisters, closes,
 * waits for Enter/Leave users and destroys the reader.
 */
#include "Engine/StreamIO/CStreamPacketsReader.h"

#include <cstring>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/StreamIO/IStreamServer.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Each track owns kStateBytes bytes of m_trackState at these offsets: key needed after a loss,
// waiting for a key before accepting anything, and frames lost to trimming.
enum : uint32_t { kNeedsKey = 0, kWaitsForKey = 1, kLost = 2, kStateBytes = 3 };

bool IsKey(const SMediaChunk& chunk)
{
    return (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
}

// The place of the packet reader's input among the buffering rules.
const uint32_t kQueuePlacePacketReaderInput = 16;

}  // namespace

CStreamPacketsReader::CStreamPacketsReader(IMediaChunkAllocator* allocator)
    : m_allocator(allocator),
      m_closed(false),
      m_busy(false),
      m_waitFirstKey(false),
      m_closeWaiting(false),
      m_users(0),
      m_maxSpanMs(kDefaultMaxSpanMs),
      m_events(nullptr),
      m_mutex(nullptr),
      m_usersMutex(nullptr),
      m_trackCount(0),
      m_trackState(nullptr),
      m_sourceFd(-1)
{
    ListHeadInit(&m_packets);
    ListHeadInit3(&m_serverLink);
}

CStreamPacketsReader::~CStreamPacketsReader()
{
    while (SListLink* link = m_packets.m_first) {
        ListUnlink(link, &m_packets);
        Drop(static_cast<SMediaChunk*>(link->m_data));
    }
    if (m_events != nullptr)
        PalEventGroupDelete(m_events);
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
    if (m_usersMutex != nullptr)
        PalMutexDelete(m_usersMutex);
    TrackedDeleteArray(m_trackState, TAVO_HERE);
}

bool CStreamPacketsReader::Init(int64_t sourceFd, int32_t maxSpanMs, CStreamInfo* info)
{
    IMediaContentInfo* table = info != nullptr ? ContentInfoOf(info) : nullptr;
    if (table == nullptr || table->GetStreamsNumber() == 0)
        return false;
    m_sourceFd = sourceFd;
    m_maxSpanMs = maxSpanMs != 0 ? maxSpanMs : kDefaultMaxSpanMs;
    m_events = PalEventGroupCreate(&m_eventsStorage, "CStreamPacketsReader::m_events");
    m_mutex = PalMutexCreate(&m_mutexStorage, "CStreamPacketsReader::m_mutex");
    m_usersMutex = PalMutexCreate(&m_usersMutexStorage, "CStreamPacketsReader::m_mutex");
    m_trackCount = table->GetStreamsNumber();
    // Track state is one flat array indexed track * kStateBytes; for example, track 2 uses bytes 6
    // to 8.
    m_trackState = static_cast<uint8_t*>(TrackedNewArrayNothrow(m_trackCount * kStateBytes, TAVO_HERE));
    if (m_events == nullptr || m_mutex == nullptr || m_usersMutex == nullptr || m_trackState == nullptr)
        return false;
    m_waitFirstKey = false;
    for (uint32_t track = 0; track < m_trackCount; track++) {
        uint8_t* state = m_trackState + track * kStateBytes;
        const bool video = table->GetStreamType(track) == MEDIA_TYPE_VIDEO;
        // Video tracks start needing and waiting for a key. Any video track also makes the reader
        // drop every chunk, audio included, until the first video key frame.
        state[kNeedsKey] = state[kWaitsForKey] = video ? 1 : 0;
        state[kLost] = 0;
        m_waitFirstKey = m_waitFirstKey || video;
    }
    return true;
}

void CStreamPacketsReader::Drop(SMediaChunk* chunk)
{
    chunk->m_buffer.Release();
    m_allocator->FreeMediaChunk(chunk);
}

void CStreamPacketsReader::Offer(const SMediaChunk& chunk)
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Chunks after Close, or with a track index beyond the table, are ignored.
    if (m_closed || chunk.m_trackIndex >= m_trackCount) {
        PalMutexUnlock(m_mutex);
        return;
    }
    const bool video = chunk.m_kind == MEDIA_CHUNK_VIDEO;
    uint8_t* state = m_trackState + chunk.m_trackIndex * kStateBytes;
    if (m_waitFirstKey) {
        if (!video || !IsKey(chunk)) {
            PalMutexUnlock(m_mutex);
            return;
        }
        m_waitFirstKey = false;
    }
    if (video && state[kWaitsForKey] != 0) {
        if (!IsKey(chunk)) {
            PalMutexUnlock(m_mutex);
            return;
        }
        state[kWaitsForKey] = 0;
    }
    // An empty buffer is treated like a failed allocation. Either way a video track goes back to
    // waiting for a key, since later frames would depend on the missed one.
    SMediaChunk* copy = chunk.m_buffer.m_size != 0 ? m_allocator->AllocMediaChunk() : nullptr;
    if (copy == nullptr) {
        state[kWaitsForKey] = video ? 1 : 0;
        PalMutexUnlock(m_mutex);
        return;
    }
    *copy = chunk;
    copy->m_buffer.AddRef();
    ListPushBack(&copy->m_link, &m_packets, copy);
    if (m_maxSpanMs > 0) {
        while (SListLink* oldest = m_packets.m_first) {
            SMediaChunk* record = static_cast<SMediaChunk*>(oldest->m_data);
            // Records older than the newest timestamp minus the span are dropped from the front.
            // With a span of 3000 and a new chunk at 10000, heads before 7000 go; a negative span
            // turns trimming off.
            if (record->m_timestampMs >= copy->m_timestampMs - m_maxSpanMs)
                break;
            ListUnlink(oldest, &m_packets);
            // A trimmed video record marks its track lost, so Prune skips that track up to its
            // next key frame.
            if (record->m_kind == MEDIA_CHUNK_VIDEO)
                m_trackState[record->m_trackIndex * kStateBytes + kLost] = 1;
            Drop(record);
        }
    }
    PalMutexUnlock(m_mutex);
    PalEventGroupSetBits(m_events, kPacketBit);
}

// Called with m_mutex held. Returns the first deliverable head record, discarding head records of
// a lost video track until a key frame, which clears the loss.
SMediaChunk* CStreamPacketsReader::Prune()
{
    while (SListLink* link = m_packets.m_first) {
        SMediaChunk* record = static_cast<SMediaChunk*>(link->m_data);
        if (record->m_trackIndex < m_trackCount) {
            uint8_t* state = m_trackState + record->m_trackIndex * kStateBytes;
            if (state[kNeedsKey] == 0 || state[kLost] == 0)
                return record;
            if (IsKey(*record)) {
                state[kLost] = 0;
                return record;
            }
        }
        ListUnlink(link, &m_packets);
        Drop(record);
    }
    return nullptr;
}

int CStreamPacketsReader::Read(SStreamPacket* packet, int32_t waitMs, bool keep, StreamPacketCallback callback,
                               int32_t user)
{
    if (packet == nullptr)
        return PACKETS_READ_NO_RECORD;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // m_busy makes a second reader fail at once instead of racing the first while it waits with
    // the mutex released.
    if (m_busy) {
        PalMutexUnlock(m_mutex);
        return PACKETS_READ_BUSY;
    }
    if (m_closed) {
        PalMutexUnlock(m_mutex);
        return PACKETS_READ_CLOSED;
    }
    m_busy = true;
    int result = PACKETS_READ_OK;
    for (;;) {
        SMediaChunk* next = Prune();
        // A negative waitMs waits without limit, zero never waits, and a positive value is a total
        // budget: after waiting 40 of 100 ms, the next wait gets 60.
        while (next == nullptr) {
            if (waitMs == 0) {
                result = PACKETS_READ_NO_PACKET;
                break;
            }
            PalMutexUnlock(m_mutex);
            const uint64_t started = GetMonotonicTimeMs();
            PalEventGroupWaitBits(m_events, kPacketBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr,
                                  waitMs < 0 ? PAL_WAIT_FOREVER : static_cast<uint32_t>(waitMs));
            PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
            if (m_closed) {
                result = PACKETS_READ_CLOSED;
                break;
            }
            next = Prune();
            if (waitMs > 0) {
                const uint64_t waited = GetMonotonicTimeMs() - started;
                waitMs = waited >= static_cast<uint64_t>(waitMs) ? 0 : waitMs - static_cast<int32_t>(waited);
            }
        }
        if (next == nullptr)
            break;
        const int32_t length = static_cast<int32_t>(next->m_buffer.m_size);
        const int32_t key = IsKey(*next) ? 1 : 0;
        packet->destination = nullptr;
        packet->length = length;
        packet->track = static_cast<int32_t>(next->m_trackIndex);
        packet->key = key;
        packet->presentationMs = next->m_timestampMs;
        packet->decodeMs = next->m_decodeTimeMs;
        // With keep set, the packet stays queued and is read again; a callback result other than
        // OK also leaves it queued.
        bool take = !keep;
        if (callback != nullptr) {
            const int32_t answer = callback(packet, user, length, key);
            // A callback answer of -2 discards the packet and moves on to the next one.
            if (answer == -2) {
                ListUnlink(&next->m_link, &m_packets);
                Drop(next);
                continue;
            }
            if (answer == -1 || (answer == 0 && packet->destination == nullptr)) {
                result = PACKETS_READ_REFUSED;
            } else if (answer != 0) {
                result = packet->destination == nullptr ? PACKETS_READ_REFUSED : PACKETS_READ_CALLBACK_FAILED;
            } else if (packet->length <= 0 || packet->length < length) {
                // Too small for the packet: nothing is copied, and the packet
                // waits for a read with room for it.
                result = PACKETS_READ_REFUSED;
            } else {
                // The bytes go to the end of the caller's area of packet->length bytes; a 100-byte
                // packet into a 120-byte area starts at offset 20.
                memcpy(packet->destination + (packet->length - length), next->m_buffer.m_cursor,
                       static_cast<size_t>(length));
            }
            take = take && result == PACKETS_READ_OK;
        }
        if (take) {
            ListUnlink(&next->m_link, &m_packets);
            Drop(next);
        }
        break;
    }
    m_busy = false;
    PalMutexUnlock(m_mutex);
    return result;
}

void CStreamPacketsReader::Enter()
{
    PalMutexLock(m_usersMutex, PAL_WAIT_FOREVER);
    m_users++;
    PalMutexUnlock(m_usersMutex);
}

void CStreamPacketsReader::Leave()
{
    PalMutexLock(m_usersMutex, PAL_WAIT_FOREVER);
    // Only the last user to leave while a close is waiting signals it.
    if (m_users > 0 && --m_users == 0 && m_closeWaiting) {
        m_closeWaiting = false;
        PalEventGroupSetBits(m_events, kUsersLeftBit);
    }
    PalMutexUnlock(m_usersMutex);
}

void CStreamPacketsReader::Close()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    m_closed = true;
    while (SListLink* link = m_packets.m_first) {
        ListUnlink(link, &m_packets);
        Drop(static_cast<SMediaChunk*>(link->m_data));
    }
    PalMutexUnlock(m_mutex);
    PalEventGroupSetBits(m_events, kPacketBit);
}

void CStreamPacketsReader::WaitForUsers()
{
    PalMutexLock(m_usersMutex, PAL_WAIT_FOREVER);
    // Only one caller waits. A second caller during that wait returns at once, and with no users
    // there is nothing to wait for.
    const bool wait = m_users > 0 && !m_closeWaiting;
    if (wait)
        m_closeWaiting = true;
    PalMutexUnlock(m_usersMutex);
    if (wait)
        PalEventGroupWaitBits(m_events, kUsersLeftBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr, PAL_WAIT_FOREVER);
}

uint32_t CStreamPacketsReader::GetQueuedCount()
{
    uint32_t count = 0;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    for (SListLink* link = m_packets.m_first; link != nullptr; link = link->m_next)
        count++;
    PalMutexUnlock(m_mutex);
    return count;
}

// ---- The source's side ---------------------------------------------------------

CStreamPacketsReaderSlot::CStreamPacketsReaderSlot()
    : m_mutex(nullptr),
      m_events(nullptr),
      m_reader(nullptr),
      m_starting(false),
      m_ready(false),
      m_closing(false),
      m_workerWaiting(false),
      m_waitMs(5000)
{
}

CStreamPacketsReaderSlot::~CStreamPacketsReaderSlot()
{
    // A reader still here was never registered past a stop.
    if (m_reader != nullptr)
        TrackedDestroy(m_reader, TAVO_HERE);
    if (m_events != nullptr)
        PalEventGroupDelete(m_events);
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
}

bool CStreamPacketsReaderSlot::Create()
{
    if (m_mutex == nullptr)
        m_mutex = PalMutexCreate(&m_mutexStorage, "PacketReaderMutex");
    if (m_events == nullptr)
        m_events = PalEventGroupCreate(&m_eventsStorage, "PacketReaderEvents");
    return m_mutex != nullptr && m_events != nullptr;
}

int CStreamPacketsReaderSlot::Start(CStreamIO* io)
{
    // Start returns -3 before Create succeeded, -4 once stopping, -1 with a reader present and -2
    // while another start is pending.
    if (m_mutex == nullptr || m_events == nullptr)
        return -3;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    int result = 0;
    if (m_closing) {
        result = -4;
    } else if (m_reader != nullptr) {
        result = -1;
    } else if (m_starting) {
        result = -2;
    } else {
        m_starting = true;
        m_ready = false;
        PalEventGroupClearBits(m_events, kHandlerDoneBit);
        // A leftover kExportSawBit is cleared only when no worker is still waiting on it, so a
        // pending release is not lost.
        if (!m_workerWaiting)
            PalEventGroupClearBits(m_events, kExportSawBit);
    }
    PalMutexUnlock(m_mutex);
    if (result == 0)
        io->Schedule(STREAM_IO_EVENT_START_PACKETS_READER, nullptr);
    return result;
}

int CStreamPacketsReaderSlot::WaitStarted(uint32_t waitMs)
{
    if (m_mutex == nullptr || m_events == nullptr)
        return -1;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    const bool starting = m_starting;
    PalMutexUnlock(m_mutex);
    if (!starting)
        return -1;
    // A nonzero wait result means the worker did not answer within waitMs, giving -1; -2 means the
    // worker ran but no reader exists.
    const int timedOut =
        PalEventGroupWaitBits(m_events, kHandlerDoneBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr, waitMs);
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Whether or not the worker answered in time, this start is over for
    // the export; a worker that answers later does not wait for it.
    m_starting = false;
    const bool ready = m_ready;
    if (m_workerWaiting)
        PalEventGroupSetBits(m_events, kExportSawBit);
    PalMutexUnlock(m_mutex);
    if (timedOut != 0)
        return -1;
    return ready ? 0 : -2;
}

void CStreamPacketsReaderSlot::AwaitExport()
{
    // The worker waits at most m_waitMs, 5000 unless the server supplies a value, so an export
    // that never calls WaitStarted cannot hold it forever.
    PalEventGroupWaitBits(m_events, kExportSawBit, PAL_EVENT_WAIT_ANY_CLEAR, nullptr, m_waitMs);
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    m_workerWaiting = false;
    PalMutexUnlock(m_mutex);
}

void CStreamPacketsReaderSlot::OnStart(CStreamIO* io)
{
    if (m_mutex == nullptr || m_events == nullptr)
        return;
    IStreamServer* server = io->GetServer();
    if (server != nullptr)
        m_waitMs = server->GetPacketsReaderStartWaitMs();
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // Construction and registration run outside the slot mutex; only the decision and the final
    // store are locked.
    const bool create = !m_closing && m_reader == nullptr;
    PalMutexUnlock(m_mutex);
    CStreamPacketsReader* reader = nullptr;
    CMediaContainer* container = io->GetContainer();
    if (create && server != nullptr && container != nullptr) {
        reader = TrackedConstruct<CStreamPacketsReader>(TAVO_HERE, server);
        // The span is the server's buffering limit for the packet reader's input place; 0 falls
        // back to the reader's default in Init.
        const int32_t span = server->GetMaxBufferingLengthMs(0, 0, kQueuePlacePacketReaderInput);
        CStreamInfo* info = container->GetStreamInfo();
        // A reader that fails Init or registration is destroyed, and the start is answered as not
        // ready.
        if (reader != nullptr && (!reader->Init(io->GetFd(), span, info) || !server->AddPacketReader(reader))) {
            TrackedDestroy(reader, TAVO_HERE);
            reader = nullptr;
        }
        if (info != nullptr)
            info->Release();
    }
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    if (reader != nullptr)
        m_reader = reader;
    m_ready = m_reader != nullptr;
    // Only a start still being waited for is answered. After WaitStarted gives up, m_starting is
    // false and the worker returns without waiting.
    const bool answer = m_starting;
    if (answer) {
        m_workerWaiting = true;
        PalEventGroupSetBits(m_events, kHandlerDoneBit);
    }
    PalMutexUnlock(m_mutex);
    if (answer)
        AwaitExport();
}

void CStreamPacketsReaderSlot::Stop(IStreamServer* server)
{
    if (m_mutex == nullptr || m_events == nullptr)
        return;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    // m_closing makes every later Start return -4 and keeps a pending OnStart from building a
    // reader.
    m_closing = true;
    CStreamPacketsReader* reader = m_reader;
    m_reader = nullptr;
    const bool answer = reader == nullptr && m_starting;
    if (answer) {
        // The start will not run: let a waiting export return.
        m_ready = false;
        m_workerWaiting = true;
        PalEventGroupSetBits(m_events, kHandlerDoneBit);
    }
    PalMutexUnlock(m_mutex);
    if (answer)
        AwaitExport();
    if (reader == nullptr)
        return;
    // Unregistering comes first, then Close wakes any blocked Read, and WaitForUsers blocks until
    // every Enter is matched by a Leave before destruction.
    if (server != nullptr)
        server->RemovePacketReader(reader->GetSourceFd());
    reader->Close();
    reader->WaitForUsers();
    TrackedDestroy(reader, TAVO_HERE);
}

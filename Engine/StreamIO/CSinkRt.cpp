#include "Engine/StreamIO/CSinkRt.h"

#include <cstdlib>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/EngineBaseClasses/ThreadScratch.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/RTMP/RTMP.h"

namespace {

const uint32_t kMinMuxBuffer = 4096;
// Below this room the gathered bytes go out before the next chunk is muxed.
const uint32_t kMinMuxRoom = 1024;
// How long an ended sink waits for its player to hang up, and how much of
// what the player sends meanwhile one run drops.
const uint64_t kLingerLimitMs = 10000;
const uint32_t kLingerReadLimit = 262144;

// The mux buffer of the calling thread, of at least size bytes; null when it
// cannot be had.
uint8_t* ThreadMuxBuffer(uint32_t size)
{
    thread_local SThreadScratch buffer;
    return buffer.Reserve(size);
}

// Free function of a buffer over the mux buffer: nothing to free.
void KeepMuxBytes(void*, uintptr_t) {}

}  // namespace

CSinkRt::CSinkRt(IStreamServer* server)
    : CStreamIO(server),
      m_hold(false),
      m_closing(false),
      m_requestPending(false),
      m_paused(false),
      m_closeAfterReply(false),
      m_readMore(false),
      m_lingering(false),
      m_lingerEndMs(0),
      m_muxBuffer(nullptr),
      m_muxBufferSize(0),
      m_muxUsed(0)
{
    SetEventDataFlag(true);
}

CSinkRt::~CSinkRt()
{
    m_currentReply.Release();
    m_nextReply.Release();
    // Output left unwritten is the sink's own (the base releases it); the
    // mux buffer was only lent.
    if (m_muxBufferSize != 0 && m_container != nullptr)
        m_container->SetOutputBuffer(nullptr, 0);
}

bool CSinkRt::Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId)
{
    if (container == nullptr)
        return false;
    CSettings* settings = m_server->GetConfig();
    if ((containerId == CONTAINER_RTMP_SERVER || containerId == CONTAINER_RTMP_CLIENT) && settings != nullptr &&
        settings->rtmpMuxBufferSize > 0)
        m_muxBufferSize = static_cast<uint32_t>(settings->rtmpMuxBufferSize);
    Bind(file, container, info, containerId);
    if (m_muxBufferSize == 0) {
        m_inAllocator = CBasicAllocator::Create(nullptr);
        return m_inAllocator != nullptr;
    }
    if (m_muxBufferSize < kMinMuxBuffer)
        m_muxBufferSize = kMinMuxBuffer;
    uint8_t* buffer = ThreadMuxBuffer(m_muxBufferSize);
    if (buffer == nullptr)
        return false;
    if (!container->SetOutputBuffer(buffer, m_muxBufferSize)) {
        // The container muxes into buffers of its own.
        m_muxBufferSize = 0;
        m_inAllocator = CBasicAllocator::Create(nullptr);
        return m_inAllocator != nullptr;
    }
    return true;
}

namespace {
// SRtmpRequest types.
const uint32_t kRtmpRequestSeek = 1;
const uint32_t kRtmpRequestPause = 2;
const uint32_t kRtmpRequestUnpause = 3;
const uint32_t kRtmpRequestCloseStream = 5;
}  // namespace

bool CSinkRt::ReadRequests(bool& stop)
{
    stop = false;
    // The peer is read once its socket was reported readable (the flag is
    // set before the event is posted, so the run that event brings finds
    // it, whatever the pool made of the event) or the sink's timer fired,
    // and then until it holds nothing more: a TLS record may hold more than
    // one request, and epoll does not announce what the TLS layer already
    // holds. A run that stops before reads on in the next.
    if (!m_readMore && !m_requestPending && m_leftover.m_size == 0 && PalAtomicExchange(&m_fdData.m_readable, 0) == 0)
        return true;
    m_readMore = true;
    for (;;) {
        CBuffer bytes;
        if (!m_requestPending) {
            bytes = TakeRequestBytes();
            if (bytes.m_size == 0) {
                m_readMore = false;
                return true;
            }
            m_activityBytes += bytes.m_size;
            m_requestPending = true;
        }
        CResult result = m_container->readDemux(bytes);
        bytes.Release();
        SMediaChunk* chunk = MediaChunkResultTake(result);
        if (chunk != nullptr) {
            if (chunk->m_kind == MEDIA_CHUNK_DATA_CHANNEL)
                PostChunkText(CALLBACK_USER_MESSAGE, *chunk);
            ReleaseChunk(chunk);
        }
        switch (result.Code()) {
        case EResult::kFailed:
            m_requestPending = false;
            result.m_buffer.Release();
            return false;
        case EResult::kPending:
            // More answers of this request: called again with no bytes.
            break;
        case EResult::kCommand: {
            m_requestPending = false;
            SContainerEvent* command = ContainerCommandResultTake(result);
            if (command == nullptr)
                OnPlayerRequest(result.m_buffer);
            OnCommand(command);
            ContainerEventFree(command);
            // The request record goes before a write that may end the run.
            result.m_buffer.Release();
            if (!WriteReplies()) {
                stop = true;
                return true;
            }
            break;
        }
        case EResult::kAnswer:
            m_requestPending = false;
            if (!WriteOutput(result.m_buffer)) {
                stop = true;
                return true;
            }
            result.m_buffer = CBuffer();
            break;
        default:
            m_requestPending = false;
            result.m_buffer.Release();
            break;
        }
        result.m_buffer.Release();
    }
}

// A command of a player of a live stream: one that ends the session (its
// kind is EControlCommand::kClose) is answered with its first buffer and
// closes the sink once that has gone out; any other is answered with its
// second buffer.
void CSinkRt::OnCommand(SContainerEvent* command)
{
    if (command == nullptr)
        return;
    if (command->kind == KindWord(EControlCommand::kClose)) {
        m_currentReply.Release();
        m_currentReply = command->buffers[0];
        command->buffers[0] = CBuffer();
        m_closeAfterReply = true;
    } else {
        m_nextReply.Release();
        m_nextReply = command->buffers[1];
        command->buffers[1] = CBuffer();
    }
}

// A seek, pause, unpause or stream close of an RTMP player: the first three
// go to the stream as control events (only a file playback takes them), the
// reply tells the player which way it went.
void CSinkRt::OnPlayerRequest(CBuffer& record)
{
    if (m_container == nullptr || m_container->GetContainerType() != CONTAINER_RTMP_SERVER ||
        record.m_data == nullptr || record.m_size != sizeof(SRtmpRequest))
        return;
    SRtmpRequest* request = reinterpret_cast<SRtmpRequest*>(record.m_data);
    if (request->type == kRtmpRequestCloseStream) {
        m_currentReply.Release();
        m_currentReply = request->successReply;
        request->successReply = CBuffer();
        m_closeAfterReply = true;
        return;
    }
    SContainerEvent event;
    ContainerEventInit(event);
    event.values[0] = request->value;
    switch (request->type) {
    case kRtmpRequestSeek:
        event.kind = KindWord(EControlEvent::kResync);
        break;
    case kRtmpRequestPause:
        event.kind = KindWord(EControlEvent::kPause);
        break;
    case kRtmpRequestUnpause:
        event.kind = KindWord(EControlEvent::kResume);
        break;
    default:
        ContainerEventDestroy(event);
        return;
    }
    const bool posted = m_stream != nullptr && m_stream->PostControlEvent(event, this);
    ContainerEventDestroy(event);
    CBuffer& reply = posted ? request->successReply : request->failureReply;
    m_nextReply.Release();
    m_nextReply = reply;
    reply = CBuffer();
}

bool CSinkRt::WriteReplies()
{
    for (CBuffer* reply : {&m_currentReply, &m_nextReply}) {
        if (reply->m_size == 0)
            continue;
        CBuffer left = m_file->Write(*reply);
        *reply = left;
        if (reply->m_size != 0)
            return false;
    }
    if (m_closeAfterReply) {
        m_closeAfterReply = false;
        Schedule(RUNNABLE_EVENT_END, nullptr);
    }
    return true;
}

bool CSinkRt::FlushMux()
{
    if (m_muxUsed == 0)
        return true;
    CBuffer bytes;
    bytes.InitExternal(m_muxBuffer, m_muxUsed, KeepMuxBytes, 0);
    m_muxUsed = 0;
    // What the socket does not take stays in m_pendingOutput, over the mux
    // buffer until the run ends (KeepPendingOutput).
    return WriteOutput(bytes);
}

void CSinkRt::OfferMuxRoom()
{
    m_container->SetOutputBuffer(m_muxBuffer + m_muxUsed, m_muxBufferSize - m_muxUsed);
}

bool CSinkRt::KeepPendingOutput()
{
    const uint8_t* at = m_pendingOutput.m_cursor;
    if (m_muxBuffer == nullptr || m_pendingOutput.m_size == 0 || at < m_muxBuffer ||
        at >= m_muxBuffer + m_muxBufferSize)
        return true;
    const uint32_t size = m_pendingOutput.m_size;
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    m_pendingOutput.Release();
    if (copy == nullptr)
        return false;
    memcpy(copy, at, size);
    m_pendingOutput.InitArray(copy, size);
    return true;
}

bool CSinkRt::AppendPendingOutput(CBuffer& bytes)
{
    const uint32_t size = m_pendingOutput.m_size + bytes.m_size;
    uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (joined != nullptr) {
        memcpy(joined, m_pendingOutput.m_cursor, m_pendingOutput.m_size);
        memcpy(joined + m_pendingOutput.m_size, bytes.m_cursor, bytes.m_size);
    }
    m_pendingOutput.Release();
    bytes.Release();
    if (joined == nullptr)
        return false;
    m_pendingOutput.InitArray(joined, size);
    return true;
}

CResult CSinkRt::WriteStep()
{
    CResult answer;
    if (m_muxBufferSize != 0) {
        m_muxBuffer = ThreadMuxBuffer(m_muxBufferSize);
        m_muxUsed = 0;
        if (m_muxBuffer != nullptr)
            OfferMuxRoom();
    }
    if (m_muxBufferSize != 0 && m_muxBuffer == nullptr)
        answer.InitCode(EResult::kFailed);
    else
        answer = WriteRun();
    if (!KeepPendingOutput())
        answer.InitCode(EResult::kFailed);
    m_muxBuffer = nullptr;
    m_muxUsed = 0;
    if (answer.Code() == EResult::kPending) {
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    } else if (answer.Code() == EResult::kFailed) {
        LogPrint(g_errorLog, "Real-time sink fd:%lld failed", (long long)GetFd());
        m_failed = 1;
        Schedule(RUNNABLE_EVENT_END, nullptr);
    } else if (!m_hold && !m_paused && SourceLeftAllWritten()) {
        EndAfterPeer();
    }
    UpdateMetrics();
    return answer;
}

// One run: output left from before, the replies, the player's requests,
// then the queued chunks. The bytes of the chunks gather in the mux buffer
// and go out together (in the order they were muxed) when it is full and
// when the run ends.
CResult CSinkRt::WriteRun()
{
    CResult answer;
    // A message that went out in part is finished before anything else is
    // written: a user message, a reply or a control message in the middle
    // of its chunks would break the player's chunk stream. What waits
    // behind it goes in the next run.
    const bool held = m_hold;
    if (!held)
        WriteUserMessages();
    if (m_pendingOutput.m_size != 0) {
        uint32_t size = m_pendingOutput.m_size;
        m_pendingOutput = m_file->Write(m_pendingOutput);
        m_activityBytes += size - m_pendingOutput.m_size;
        m_readBytes += size - m_pendingOutput.m_size;
        if (m_pendingOutput.m_size != 0)
            return answer;
        if (m_inputQueue != nullptr && m_inputQueue->KeepsNewest())
            m_inputQueue->SetConsumerBehind(false);
    }
    if (!held && !WriteReplies())
        return answer;
    bool stop = false;
    if (!held && !ReadRequests(stop)) {
        answer.InitCode(EResult::kFailed);
    } else if (stop) {
        return answer;
    } else if (!m_paused) {
        const int32_t cycles = m_server->GetLiveReadCycles();
        // Whether the queue may hold a chunk: the pop that empties it says
        // so, and spares the run a second pop (a chunk queued after it
        // schedules the sink again).
        bool queued = true;
        bool flushed = true;
        for (int32_t n = 0;; n++) {
            // The pop that emptied the queue ends the run before the cap
            // does: a run of exactly the cap's chunks needs no second run.
            if (!m_hold && !queued)
                break;
            if (n >= cycles) {
                answer.InitCode(EResult::kPending);
                break;
            }
            SMediaChunk empty{};
            empty.m_kind = MEDIA_CHUNK_FLUSH;
            if (m_muxBuffer != nullptr) {
                if (m_muxBufferSize - m_muxUsed < kMinMuxRoom && !FlushMux()) {
                    flushed = false;
                    break;
                }
                OfferMuxRoom();
            }
            SMediaChunk* chunk = m_hold ? nullptr : PopInputChunk(&queued);
            if (chunk == nullptr && !m_hold)
                break;
            CResult written;
            if (chunk != nullptr) {
                m_lastChunkTime = chunk->m_timestampMs;
                chunk->m_timestampMs += chunk->m_timeOffsetMs;
                chunk->m_decodeTimeMs += chunk->m_timeOffsetMs;
                written = m_container->write(*chunk);
                ReleaseChunk(chunk);
            } else {
                written = m_container->write(empty);
            }
            m_hold = written.Code() == EResult::kPending;
            if (written.Code() == EResult::kFailed) {
                written.m_buffer.Release();
                answer.InitCode(EResult::kFailed);
                break;
            }
            SMediaChunk* carried = MediaChunkResultTake(written);
            if (carried != nullptr)
                ReleaseChunk(carried);
            if (m_muxBuffer != nullptr && written.m_buffer.m_size != 0 &&
                written.m_buffer.m_cursor == m_muxBuffer + m_muxUsed) {
                // Gathered; a message that goes on filled the buffer.
                m_muxUsed += written.m_buffer.m_size;
                written.m_buffer = CBuffer();
                if (m_hold && !FlushMux()) {
                    flushed = false;
                    break;
                }
                continue;
            }
            // Bytes of the container's own: what is gathered goes first.
            if (written.m_buffer.m_size != 0 && !FlushMux()) {
                flushed = false;
                if (!KeepPendingOutput() || !AppendPendingOutput(written.m_buffer))
                    answer.InitCode(EResult::kFailed);
                break;
            }
            if (!WriteOutput(written.m_buffer))
                break;
        }
        if (flushed && !FlushMux() && answer.Code() == EResult::kPending)
            answer.InitCode(EResult::kOk);  // the socket is full: its writable event resumes the sink
        if (held && !m_hold && answer.Code() == EResult::kOk && m_pendingOutput.m_size == 0)
            answer.InitCode(EResult::kPending);
    }
    return answer;
}

// A socket closed while bytes the player sent wait unread, or that gets
// bytes from the player after it was closed (the acknowledgements of a
// player that is still reading), is reset by the kernel, which then drops
// what it has not sent yet: the end of the stream, the last picture with
// it. Shut for writing, the socket sends all it holds and then the end;
// the player's bytes are read and dropped until it hangs up (its hang-up
// comes as a socket error event, which closes the sink).
void CSinkRt::EndAfterPeer()
{
    if (m_file == nullptr || !m_inPoll || !m_file->ShutdownWrite()) {
        Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        return;
    }
    m_lingering = true;
    m_lingerEndMs = GetMonotonicTimeMs() + kLingerLimitMs;
    DropPeerBytes();
}

void CSinkRt::DropPeerBytes()
{
    for (uint32_t taken = 0;;) {
        CBuffer bytes = TakeRequestBytes();
        const uint32_t size = bytes.m_size;
        bytes.Release();
        if (size == 0)
            return;
        taken += size;
        if (taken >= kLingerReadLimit) {
            // A player that keeps sending is read on in the next run.
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            return;
        }
    }
}

void CSinkRt::CloseFirst()
{
    if (m_closeSecondPhase != 0)
        return;
    m_currentReply.Release();
    m_nextReply.Release();
    CloseSinkFirst();
}

void CSinkRt::CloseSecond()
{
    m_closing = true;
    if (m_container != nullptr) {
        CResult last = NotifyContainer(m_failed);
        WriteToFile(last);
    }
    RunCloseSteps();
}

CResult CSinkRt::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    if (m_closing || m_closeStepsDone)
        return result;
    if (m_closeSecondPhase != 0) {
        if (eventKind == RUNNABLE_EVENT_END)
            CloseSecond();
        return result;
    }
    if (m_lingering) {
        if (eventKind == RUNNABLE_EVENT_READABLE || eventKind == RUNNABLE_EVENT_WRITABLE ||
            eventKind == RUNNABLE_EVENT_RUN_AGAIN) {
            DropPeerBytes();
            return result;
        }
        // The sink's timers still tick (the slow-sink check every 500 ms).
        if (eventKind == STREAM_IO_EVENT_TIMER && GetMonotonicTimeMs() >= m_lingerEndMs) {
            Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            return result;
        }
    }
    switch (eventKind) {
    case STREAM_IO_EVENT_START: {
        if (!StartSink(true, "Real-time sink fd:%lld, failed to add to parent stream"))
            break;
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    }
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_WRITABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        if (m_inPoll)
            return WriteStep();
        break;
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        CloseFirst();
        break;
    case STREAM_IO_EVENT_CONTROL_DONE:
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    case STREAM_IO_EVENT_TIMER:
        // The next run reads the peer even without a readable event.
        PalAtomicExchange(&m_fdData.m_readable, 1);
        OnOtherSinkEvent(eventKind, data);
        break;
    default:
        OnOtherSinkEvent(eventKind, data);
        break;
    }
    return result;
}

#include "Engine/StreamIO/CSinkRt.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"

namespace {

const uint32_t kMinMuxBuffer = 4096;
const uint32_t kRequestReadLimit = 65536;

bool IsPushContainer(uint32_t id)
{
    return id == CONTAINER_RTMP_CLIENT || id == CONTAINER_RTP_SINK || id == CONTAINER_RTSP_CLIENT;
}

}  // namespace

bool CStreamIO::JoinPoll(const char* failedLine)
{
    SConnectionError error;
    memset(&error, 0, sizeof(error));
    if (m_file == nullptr || RealTimePollRegister(m_fdData, m_file->GetFd(), &error) != 0) {
        LogPrint(g_errorLog, failedLine, (long long)GetFd());
        SetCloseReasonRecord(SCloseReason{STREAM_IO_REASON_POLL, error.callName, error.code, error.code2, nullptr});
        m_failed = 1;
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return false;
    }
    m_inPoll = true;
    return true;
}

void CStreamIO::StoreStreamInRecord(char*& application, char*& stream)
{
    application = nullptr;
    stream = nullptr;
    if (m_serverStreamInfo == nullptr)
        return;
    m_serverStreamInfo->Lock();
    m_serverStreamInfo->stream = m_stream;
    m_serverStreamInfo->pending = false;
    application = SharedBufferAddRef(m_serverStreamInfo->application);
    stream = SharedBufferAddRef(m_serverStreamInfo->streamName);
    m_serverStreamInfo->Unlock();
}

bool CStreamIO::WriteOutput(CBuffer bytes)
{
    if (bytes.m_size == 0 || m_file == nullptr) {
        bytes.Release();
        return true;
    }
    uint32_t size = bytes.m_size;
    CBuffer left = m_file->Write(bytes);
    m_activityBytes += size - left.m_size;
    m_readBytes += size - left.m_size;
    if (left.m_size != 0) {
        m_pendingOutput = left;
        return false;
    }
    left.Release();
    return true;
}

CBuffer CStreamIO::TakeRequestBytes()
{
    if (m_leftover.m_size != 0) {
        CBuffer bytes = m_leftover;
        m_leftover = CBuffer();
        return bytes;
    }
    int64_t available = m_file != nullptr ? m_file->IsDataAvailable() : 0;
    if (available <= 0)
        return CBuffer();
    CBuffer bytes = m_file->Read(available > kRequestReadLimit ? kRequestReadLimit : static_cast<uint32_t>(available));
    if (bytes.m_size == 0)
        bytes.Release();
    return bytes;
}

bool CStreamIO::StartSink(bool poll, const char* refusedLine)
{
    if (poll && !JoinPoll("Real-time sink fd:%lld, failed to add to epoll"))
        return false;
    char* application = nullptr;
    char* stream = nullptr;
    StoreStreamInRecord(application, stream);
    CountSocket();
    bool ok = true;
    if (m_stream == nullptr) {
        ok = false;
    } else if (m_flowControlled != 0 || m_noPrebuffer != 0) {
        CStreamIO* source = m_stream->GetSource();
        if (source != nullptr) {
            source->Schedule(STREAM_IO_EVENT_START, nullptr);
            source->Release();
        }
    } else if (m_stream->AddSinkLocked(this).m_code != 0) {
        ok = false;
    }
    if (!ok) {
        LogPrint(g_errorLog, refusedLine, (long long)GetFd());
        Schedule(RUNNABLE_EVENT_END, nullptr);
    } else {
        if (IsPushContainer(m_containerId) && m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_PUSH_DONE, GetFd(), (const char*)application, (const char*)stream);
        StartTimers();
    }
    SharedBufferRelease(application);
    SharedBufferRelease(stream);
    return ok;
}

void CStreamIO::CloseSinkFirst()
{
    if (m_closeSecondPhase != 0)
        return;
    if (m_inPoll) {
        RealTimePollUnregister(this, m_fdData);
        m_inPoll = false;
    }
    CancelTimers();
    if (m_metricsEnabled != 0)
        CollectMetrics();
    if (m_serverStreamInfo != nullptr)
        m_server->UnregisterStreamIO(m_serverStreamInfo);
    if (m_stream != nullptr) {
        m_stream->RemoveStreamIO(this);
        UnlinkAll();
        if (m_flowControlled != 0 || m_noPrebuffer != 0)
            m_stream->CloseSource();
    }
    m_closeSecondPhase = 1;
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

CResult CStreamIO::NotifyContainer(int32_t code)
{
    CResult last = m_container->Notify(code);
    SMediaChunk* carried = MediaChunkResultTake(last);
    if (carried != nullptr)
        ReleaseChunk(carried);
    return last;
}

bool CStreamIO::EndIfSourceLeft()
{
    // While the server stops, the stop closes every sink with its own reason.
    if (!m_sourceLeft || m_pendingOutput.m_size != 0 || m_server->IsStopRequested())
        return false;
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    const bool queued = m_startBuffer != nullptr || (m_inputQueue != nullptr && m_inputQueue->GetQueuedCount() != 0);
    PalMutexUnlock(m_queueLock);
    if (queued)
        return false;
    m_sourceLeft = false;
    char address[41] = "";
    if (m_file != nullptr) {
        m_file->GetName(address, sizeof(address));
        if (strcmp(address, "n/a") == 0)
            address[0] = 0;
    }
    const char* application = m_stream != nullptr ? m_stream->GetApplication() : nullptr;
    const char* stream = m_stream != nullptr ? m_stream->GetStreamName() : nullptr;
    LogPrint(g_accessLog, "Sink fd:%lld rfd:%lld %s disconnected as the source of %s/%s left", (long long)GetFd(),
             (long long)GetRfd(), address, application != nullptr ? application : "",
             stream != nullptr ? stream : "");
    SetCloseReason(STREAM_IO_REASON_END_OF_STREAM);
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    return true;
}

void CStreamIO::OnOtherSinkEvent(int eventKind, const SEventData* data)
{
    switch (eventKind) {
    case STREAM_IO_EVENT_SOURCE_LEFT:
        // Write what is queued, then end (EndIfSourceLeft).
        m_sourceLeft = true;
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    case STREAM_IO_EVENT_SOCKET_ERROR:
        SetCloseReasonWithCode(STREAM_IO_REASON_REQUEST, data != nullptr ? static_cast<int32_t>(data->m_words[2]) : 0);
        Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        break;
    case STREAM_IO_EVENT_TIMER:
        HandleTimerEvent(data);
        break;
    default:
        SetCloseReason(STREAM_IO_REASON_UNKNOWN_EVENT);
        Schedule(RUNNABLE_EVENT_END, nullptr);
        break;
    }
}

CSinkRt::CSinkRt(CServer* server)
    : CStreamIO(server),
      m_hold(false),
      m_closing(false),
      m_requestPending(false),
      m_paused(false),
      m_closeAfterReply(false),
      m_muxBuffer(nullptr),
      m_muxBufferSize(0)
{
    SetEventDataFlag(true);
}

CSinkRt::~CSinkRt()
{
    m_currentReply.Release();
    m_nextReply.Release();
    if (m_muxBuffer != nullptr) {
        if (m_container != nullptr)
            m_container->SetOutputBuffer(nullptr, 0);
        m_pendingOutput = CBuffer();
        TrackedDeleteArray(m_muxBuffer, TAVO_HERE);
        m_muxBuffer = nullptr;
    }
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
    m_muxBuffer = static_cast<uint8_t*>(TrackedNewArrayNothrow(m_muxBufferSize, TAVO_HERE));
    if (m_muxBuffer == nullptr)
        return false;
    if (!container->SetOutputBuffer(m_muxBuffer, m_muxBufferSize)) {
        // The container muxes into buffers of its own.
        TrackedDeleteArray(m_muxBuffer, TAVO_HERE);
        m_muxBuffer = nullptr;
        m_muxBufferSize = 0;
        m_inAllocator = CBasicAllocator::Create(nullptr);
        return m_inAllocator != nullptr;
    }
    return true;
}

bool CSinkRt::ReadRequests(bool& stop)
{
    stop = false;
    // A TLS record may hold more than one request, and epoll does not
    // announce what the TLS layer already holds: read while bytes remain.
    for (;;) {
        CBuffer bytes;
        if (!m_requestPending) {
            bytes = TakeRequestBytes();
            if (bytes.m_size == 0)
                return true;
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
        switch (result.m_code) {
        case 1:
            m_requestPending = false;
            result.m_buffer.Release();
            return false;
        case 3:
            // More answers of this request: called again with no bytes.
            break;
        case CONTAINER_RESULT_COMMAND: {
            m_requestPending = false;
            SContainerEvent* command = ContainerCommandResultTake(result);
            OnCommand(command);
            ContainerEventFree(command);
            if (!WriteReplies()) {
                stop = true;
                return true;
            }
            break;
        }
        case 4:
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
// kind is CONTROL_COMMAND_CLOSE) is answered with its first buffer and
// closes the sink once that has gone out; any other is answered with its
// second buffer.
void CSinkRt::OnCommand(SContainerEvent* command)
{
    if (command == nullptr)
        return;
    if (command->kind == CONTROL_COMMAND_CLOSE) {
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

CResult CSinkRt::WriteStep()
{
    CResult answer;
    WriteUserMessages();
    if (m_pendingOutput.m_size != 0) {
        uint32_t size = m_pendingOutput.m_size;
        m_pendingOutput = m_file->Write(m_pendingOutput);
        m_activityBytes += size - m_pendingOutput.m_size;
        m_readBytes += size - m_pendingOutput.m_size;
        if (m_pendingOutput.m_size != 0)
            return answer;
    }
    if (!WriteReplies())
        return answer;
    bool stop = false;
    if (!ReadRequests(stop)) {
        answer.InitCode(1);
    } else if (stop) {
        return answer;
    } else if (!m_paused) {
        const int32_t cycles = m_server->GetLiveReadCycles();
        // Whether the queue may hold a chunk: the pop that empties it says
        // so, and spares the run a second pop (a chunk queued after it
        // schedules the sink again).
        bool queued = true;
        for (int32_t n = 0;; n++) {
            if (n >= cycles) {
                answer.InitCode(3);
                break;
            }
            SMediaChunk empty{};
            empty.m_kind = MEDIA_CHUNK_FLUSH;
            if (!m_hold && !queued)
                break;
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
            m_hold = written.m_code == 3;
            if (written.m_code == 1) {
                written.m_buffer.Release();
                answer.InitCode(1);
                break;
            }
            SMediaChunk* carried = MediaChunkResultTake(written);
            if (carried != nullptr)
                ReleaseChunk(carried);
            if (!WriteOutput(written.m_buffer))
                break;
        }
    }
    if (answer.m_code == 3) {
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    } else if (answer.m_code == 1) {
        LogPrint(g_errorLog, "Real-time sink fd:%lld failed", (long long)GetFd());
        m_failed = 1;
        Schedule(RUNNABLE_EVENT_END, nullptr);
    } else if (!m_hold && !m_paused) {
        EndIfSourceLeft();
    }
    UpdateMetrics();
    return answer;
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
    default:
        OnOtherSinkEvent(eventKind, data);
        break;
    }
    return result;
}

// The steps that every real-time sink shares (CSinkRt, CSinkHttp, CSinkUdp
// and the muxer stages' sinks): joining the poll set, the start, the output
// writes, the peer's request bytes, the first close step and the events
// that every sink handles alike.
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace {

const uint32_t kRequestReadLimit = 65536;

bool IsPushContainer(uint32_t id)
{
    return ContainerKindOf(id).pushes;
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
    // A viewer that keeps only the newest pictures is behind while the
    // socket does not take what is written.
    if (m_inputQueue != nullptr && m_inputQueue->KeepsNewest())
        m_inputQueue->SetConsumerBehind(left.m_size != 0);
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
            source->AddToServerFileList();
            source->Schedule(STREAM_IO_EVENT_START, nullptr);
            source->Release();
        }
        // The play position the opener handed over (0 when none).
        m_stream->RequestVodPosition(static_cast<int64_t>(reinterpret_cast<intptr_t>(m_sinkOption)));
    } else if (m_stream->AddSinkLocked(this).Code() != EResult::kOk) {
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
    if (!SourceLeftAllWritten())
        return false;
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    return true;
}

bool CStreamIO::SourceLeftAllWritten()
{
    // While the server stops, the stop closes every sink with its own reason.
    if (!m_sourceLeft || m_pendingOutput.m_size != 0 || m_server->IsStopRequested())
        return false;
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    CStreamIO* stage = m_producer != nullptr && m_producer->m_direction == STREAM_IO_MUXER ? m_producer : nullptr;
    if (stage != nullptr)
        stage->AddRef();
    PalMutexUnlock(m_queueLock);
    // A sink fed through a muxer stage waits for the stage to pass on what
    // the source left it (the stage wakes it then). The stage is asked
    // first: once it has passed on all, every chunk it queued here is in
    // the queue, which a look before could have found empty just before
    // the stage's last chunks came (the end of a picture among them).
    bool passing = false;
    if (stage != nullptr) {
        PalMutexLock(stage->m_queueLock, PAL_WAIT_FOREVER);
        passing = !stage->m_passedOnAll;
        PalMutexUnlock(stage->m_queueLock);
        stage->Release();
    }
    if (passing)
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

/*
 * Runs the sink of an HTTP streaming player. Each run first writes any output left over. It then
 * either writes queued chunks before reading requests, or, for containers whose kind names the
 * HTTP sink object, reads requests first and writes chunks after. A request the container turns
 * into a command is posted to the stream, and its answer waits for the chunk the command produces;
 * any other answer leaves through an empty flush chunk. The steps pass integer codes: 0 to go on,
 * 1 failed, 2 when WriteOutput refuses, 3 when the cycle cap is reached, 6 at the end of the
 * stream. WriteStep turns these codes into its result and the next event.
 */
#include "Engine/StreamIO/CSinkHttp.h"

#include <cstring>

#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace {

bool IsHttpStreamingContainer(uint32_t id)
{
    return ContainerKindOf(id).streamObject == EStreamObject::kHttpSink;
}

}  // namespace

CSinkHttp::CSinkHttp(IStreamServer* server)
    : CStreamIO(server), m_firstRequestPending(true), m_answerAwaited(false), m_closing(false), m_ended(false)
{
    SetEventDataFlag(true);
}

CSinkHttp::~CSinkHttp() {}

bool CSinkHttp::Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId)
{
    Bind(file, container, info, containerId);
    m_inAllocator = CBasicAllocator::Create(nullptr);
    // Open fails only when the input allocator cannot be created; Bind has already run by then.
    return m_inAllocator != nullptr;
}

int32_t CSinkHttp::ReadRequests()
{
    // The loop leaves when no request bytes are left (0), on failure (1), on refused output (2),
    // at the end (6), or on any nonzero code from HandOutAnswer.
    for (;;) {
        CBuffer bytes;
        if (m_firstRequestPending) {
            // The first run hands the container an empty buffer: it runs the
            // request that open stored.
            m_firstRequestPending = false;
        } else {
            bytes = TakeRequestBytes();
            if (bytes.m_size == 0)
                return 0;
            m_activityBytes += bytes.m_size;
        }
        CResult result = m_container->readDemux(bytes);
        bytes.Release();
        // A chunk the demux returns is released unused; only the result code and buffer matter
        // here.
        SMediaChunk* carried = MediaChunkResultTake(result);
        if (carried != nullptr)
            ReleaseChunk(carried);
        switch (result.Code()) {
        case EResult::kFailed:
            SetCloseReasonWithCode(STREAM_IO_REASON_REQUEST_FAILED, result.m_code);
            result.m_buffer.Release();
            return 1;
        case EResult::kCommand: {
            SContainerEvent* command = ContainerCommandResultTake(result);
            result.m_buffer.Release();
            const bool posted = PostCommand(command);
            ContainerEventFree(command);
            // A posted command skips the flush below, because an empty chunk would end the request
            // whose answer is still awaited. A command that is not posted falls through to the
            // flush.
            if (posted) {
                // The answer comes with the chunk that the command produces.
                m_answerAwaited = true;
                continue;
            }
            break;
        }
        case EResult::kAnswer:
            if (!WriteOutput(result.m_buffer))
                return 2;
            result.m_buffer = CBuffer();
            break;
        case EResult::kEnd:
            // At the end, whatever the container gave is written and 6 is returned, whether or not
            // the output took it.
            WriteOutput(result.m_buffer);
            result.m_buffer = CBuffer();
            return 6;
        default:
            result.m_buffer.Release();
            break;
        }
        // After every request that is not waiting on a command, an empty flush lets the container
        // hand out that request's answer.
        const int32_t handedOut = HandOutAnswer();
        if (handedOut != 0)
            return handedOut;
    }
}

bool CSinkHttp::PostCommand(SContainerEvent* command)
{
    if (command == nullptr || m_stream == nullptr)
        return false;
    return m_stream->PostControlEvent(*command, this);
}

// Answers live in the container until its write hands them out, and only
// queued chunks are written: an empty chunk of kind MEDIA_CHUNK_FLUSH lets
// the answer of the request just given leave at once. A sink waiting for the
// chunk that its command produces gets none (it would end that request).
int32_t CSinkHttp::HandOutAnswer()
{
    if (m_answerAwaited)
        return 0;
    SMediaChunk* chunk = m_server->AllocMediaChunk();
    if (chunk == nullptr) {
        SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
        return 1;
    }
    chunk->m_kind = MEDIA_CHUNK_FLUSH;
    CResult written = m_container->write(*chunk);
    ReleaseChunk(chunk);
    SMediaChunk* carried = MediaChunkResultTake(written);
    if (carried != nullptr)
        ReleaseChunk(carried);
    if (written.Code() == EResult::kFailed) {
        SetCloseReasonWithCode(STREAM_IO_REASON_WRITE_FAILED, written.m_code);
        written.m_buffer.Release();
        return 1;
    }
    const int32_t code = written.m_code;
    if (!WriteOutput(written.m_buffer))
        return 2;
    // Code 6 from the container's write marks the end of the stream; any other successful code
    // lets the run go on.
    return code == 6 ? 6 : 0;
}

int32_t CSinkHttp::WriteChunks()
{
    const int32_t cycles = m_server->GetLiveReadCycles();
    // At most GetLiveReadCycles chunks go per run. An empty queue returns 0; reaching the cap
    // returns 3, so WriteStep schedules another run.
    for (int32_t n = 0; n < cycles; n++) {
        SMediaChunk* chunk = PopInputChunk();
        if (chunk == nullptr)
            return 0;
        // The chunk's time is recorded before the offset is added. Both its timestamp and its
        // decode time then take the same offset, so their difference is kept.
        m_lastChunkTime = chunk->m_timestampMs;
        chunk->m_timestampMs += chunk->m_timeOffsetMs;
        chunk->m_decodeTimeMs += chunk->m_timeOffsetMs;
        CResult written = m_container->write(*chunk);
        ReleaseChunk(chunk);
        SMediaChunk* carried = MediaChunkResultTake(written);
        if (carried != nullptr)
            ReleaseChunk(carried);
        if (written.Code() == EResult::kFailed) {
            SetCloseReasonWithCode(STREAM_IO_REASON_WRITE_FAILED, written.m_code);
            written.m_buffer.Release();
            return 1;
        }
        const int32_t code = written.m_code;
        // Any bytes produced by a chunk end the wait for a command's answer, so later requests get
        // their flush again.
        if (written.m_buffer.m_size != 0)
            m_answerAwaited = false;
        if (!WriteOutput(written.m_buffer))
            return 2;
        if (code == 6)
            return 6;
    }
    return 3;
}

CResult CSinkHttp::WriteStep()
{
    CResult answer;
    // Once the end has been reported, runs do nothing while the close goes on.
    if (m_ended)
        return answer;
    WriteUserMessages();
    if (m_pendingOutput.m_size != 0) {
        CBuffer left = m_file->Write(m_pendingOutput);
        m_pendingOutput = left;
        // The socket still holds earlier output, so nothing new is written; the run returns an
        // empty result and schedules nothing.
        if (m_pendingOutput.m_size != 0)
            return answer;
    }
    // HTTP streaming containers answer requests before they take chunks.
    int32_t code = 0;
    if (!IsHttpStreamingContainer(m_containerId))
        code = WriteChunks();
    // Requests are read only when chunk writing neither failed, nor ended, nor had its output
    // refused.
    if (code == 0 || code == 3) {
        int32_t requests = ReadRequests();
        if (requests != 0)
            code = requests;
        else if (IsHttpStreamingContainer(m_containerId))
            code = WriteChunks();
    }
    // Code 2 matches no branch: the run ends with no event scheduled.
    if (code == 3) {
        answer.InitCode(EResult::kPending);
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    } else if (code == 1) {
        answer.InitCode(EResult::kFailed);
        LogPrint(g_errorLog, "HTTP Sink fd:%lld failed", (long long)GetFd());
        m_failed = 1;
        Schedule(RUNNABLE_EVENT_END, nullptr);
    } else if (code == 6) {
        answer.InitCode(EResult::kEnd);
        m_ended = true;
        LogPrint(g_errorLog, "HTTP Sink fd:%lld EOS", (long long)GetFd());
        SetCloseReason(STREAM_IO_REASON_END_OF_STREAM);
        // A live container's sink is closed, while any other is ended.
        const bool live = ContainerKindOf(m_containerId).live;
        Schedule(live ? RUNNABLE_EVENT_CLOSE : RUNNABLE_EVENT_END, nullptr);
    } else if (code == 0) {
        EndIfSourceLeft();
    }
    UpdateMetrics();
    return answer;
}

void CSinkHttp::CloseFirst()
{
    CloseSinkFirst();
}

void CSinkHttp::CloseSecond()
{
    // The flag is set before the container is notified, so OnEvent ignores every event from then
    // on.
    m_closing = true;
    if (m_container != nullptr) {
        CResult last = NotifyContainer(m_failed);
        WriteToFile(last);
    }
    RunCloseSteps();
}

CResult CSinkHttp::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    if (m_closing || m_closeStepsDone)
        return result;
    // Once the second close phase is under way, only an END event moves on, and it runs
    // CloseSecond.
    if (m_closeSecondPhase != 0) {
        if (eventKind == RUNNABLE_EVENT_END)
            CloseSecond();
        return result;
    }
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        // The virtual file has no descriptor of its own to poll.
        if (StartSink(false, "UDP sink fd:%lld, failed to add to parent stream"))
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_WRITABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        return WriteStep();
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        CloseFirst();
        break;
    default:
        OnOtherSinkEvent(eventKind, data);
        break;
    }
    return result;
}

/*
 * Sends a stream's container output over UDP to up to four destinations: video RTP through the
 * sink's file, plus video RTCP, audio RTP and audio RTCP files that Open creates beside it. Each
 * container write returns an index that Send uses to pick the destination. OnEvent drives the
 * sink: START schedules the first run, readiness and run-again events call WriteStep, and CLOSE or
 * END begin a two-phase close. m_hold carries the container's pending state from one pass, and one
 * run, to the next. CloseSecond asks the container for final RTCP output before the close steps
 * run.
 */
#include "Engine/StreamIO/CSinkUdp.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Returns an opened file or null. A file that fails to open is released here, so the caller never
// holds one that is half open.
CUdpFile* OpenUdp(const char* host, int port, int mode)
{
    CUdpFile* file = FileIoCreate<CUdpFile>();
    if (file == nullptr)
        return nullptr;
    if (file->Open(host, port, mode).Code() != EResult::kOk) {
        file->Release();
        return nullptr;
    }
    return file;
}

// True when any stream in the container's info table is audio; false with no container or no
// table. The table is released on every path.
bool HasAudio(CMediaContainer* container)
{
    CStreamInfo* table = container != nullptr ? container->GetStreamInfo() : nullptr;
    IMediaContentInfo* info = table != nullptr ? ContentInfoOf(table) : nullptr;
    bool audio = false;
    if (info != nullptr)
        for (uint32_t i = 0; i < info->GetStreamsNumber(); i++) {
            const SContentStream* stream = info->GetStream(i);
            if (stream != nullptr && stream->mediaType == MEDIA_TYPE_AUDIO)
                audio = true;
        }
    if (table != nullptr)
        table->Release();
    return audio;
}

}  // namespace

CSinkUdp::CSinkUdp(IStreamServer* server)
    : CStreamIO(server),
      m_audioRtp(nullptr),
      m_videoRtcp(nullptr),
      m_audioRtcp(nullptr),
      m_local(nullptr),
      m_localPort(0),
      m_closing(false),
      m_ended(false),
      m_hold(false)
{
    SetEventDataFlag(true);
}

CSinkUdp::~CSinkUdp()
{
    DropFile(m_audioRtp);
    DropFile(m_videoRtcp);
    DropFile(m_audioRtcp);
    DropFile(m_local);
}

// Takes the pointer by reference and nulls it, so a second call on the same member does nothing.
void CSinkUdp::DropFile(CUdpFile*& file)
{
    if (file == nullptr)
        return;
    file->Close();
    file->Release();
    file = nullptr;
}

bool CSinkUdp::Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId,
                    int32_t localPort, int32_t audioPort)
{
    Bind(file, container, info, containerId);
    m_inAllocator = CBasicAllocator::Create(nullptr);
    if (m_inAllocator == nullptr)
        return false;
    // If binding fails, m_localPort stays 0, so CloseSecond releases no port pair.
    if (localPort >= 1) {
        m_local = OpenUdp("127.0.0.1", localPort, UDP_MODE_BIND);
        m_localPort = m_local != nullptr ? localPort : 0;
    }
    // Without a file, only the local binding exists; no RTCP or audio files are opened.
    if (file == nullptr)
        return true;
    char host[19];
    file->GetName(host, sizeof(host));
    const int port = file->GetPort();
    // With a file on port 5000, video RTCP goes to 5001, audio RTP to audioPort or else 5002, and
    // its RTCP to that port plus 1. An RTCP failure is only logged; Open still returns true.
    m_videoRtcp = OpenUdp(host, port + 1, UDP_MODE_CONNECT);
    if (m_videoRtcp == nullptr)
        LogPrint(g_errorLog, "UDP sink video RTCP connection error");
    if (HasAudio(container)) {
        const int audio = audioPort >= 1 ? audioPort : port + 2;
        m_audioRtp = OpenUdp(host, audio, UDP_MODE_CONNECT);
        m_audioRtcp = OpenUdp(host, audio + 1, UDP_MODE_CONNECT);
        // Audio needs both files. If either failed, both are dropped, and Send then discards audio
        // output.
        if (m_audioRtp == nullptr || m_audioRtcp == nullptr) {
            LogPrint(g_errorLog, "UDP sink audio connection error: Audio %s, RTCP %s",
                     m_audioRtp != nullptr ? "OK" : "FAIL", m_audioRtcp != nullptr ? "OK" : "FAIL");
            DropFile(m_audioRtp);
            DropFile(m_audioRtcp);
        }
    }
    return true;
}

// Sends the bytes to the file of their destination; without that file they
// are dropped.
void CSinkUdp::Send(uint32_t index, CBuffer bytes)
{
    CFile* target = nullptr;
    switch (index) {
    case UDP_SINK_VIDEO_RTP:
        target = m_file;
        break;
    case UDP_SINK_AUDIO_RTP:
        target = m_audioRtp;
        break;
    case UDP_SINK_VIDEO_RTCP:
        target = m_videoRtcp;
        break;
    case UDP_SINK_AUDIO_RTCP:
        target = m_audioRtcp;
        break;
    default:
        break;
    }
    // Send owns the bytes on every path: they are either released here or handed to Write.
    if (target == nullptr || bytes.m_size == 0) {
        bytes.Release();
        return;
    }
    // Write returns what it did not send. That remainder is released, so it is lost rather than
    // retried.
    CBuffer left = target->Write(bytes);
    left.Release();
}

CResult CSinkUdp::WriteStep()
{
    CResult answer;
    if (m_ended)
        return answer;
    CSettings* settings = m_server->GetConfig();
    const int64_t budget = settings != nullptr ? settings->udpBufferSize : 0;
    const int32_t cycles = m_server->GetLiveReadCycles();
    int64_t sent = 0;
    int32_t emptyPasses = 0;
    for (;;) {
        // While the container has more packets of the chunk it took last, it
        // is given empty chunks: a chunk with data would cut that one short.
        SMediaChunk* chunk = m_hold ? nullptr : PopInputChunk();
        // If the queue is empty, or the container is still holding a chunk, a flush chunk is made
        // and counted as an empty pass.
        if (chunk == nullptr) {
            chunk = m_server->AllocMediaChunk();
            if (chunk == nullptr) {
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                answer.InitCode(EResult::kFailed);
                break;
            }
            chunk->m_kind = MEDIA_CHUNK_FLUSH;
            emptyPasses++;
        }
        m_lastChunkTime = chunk->m_timestampMs;
        CResult written = m_container->write(*chunk);
        ReleaseChunk(chunk);
        SMediaChunk* carried = MediaChunkResultTake(written);
        if (carried != nullptr)
            ReleaseChunk(carried);
        // The size is read before Send takes the buffer. Clearing it afterwards stops written from
        // still referring to bytes that were handed off.
        const uint32_t size = written.m_buffer.m_size;
        Send(written.m_extra, written.m_buffer);
        written.m_buffer = CBuffer();
        // At most 64 bytes are read from the local binding on each pass, and they are dropped.
        if (m_local != nullptr) {
            CBuffer drained = m_local->Read(64);
            drained.Release();
        }
        m_activityBytes += size;
        m_readBytes += size;
        sent += size;
        answer.InitCode(written.m_code);
        m_hold = written.Code() == EResult::kPending;
        // Any code other than kOk, kNothing or kPending ends the run, for example kFailed or kEnd.
        if (written.Code() != EResult::kOk && written.Code() != EResult::kNothing && written.Code() != EResult::kPending)
            break;
        // With udpBufferSize set to 65536, the run stops after the pass where sent first exceeds
        // it, say at 66000. It reports kOk and resumes after the delay. A budget of 0, or no
        // settings, means no limit.
        if (budget > 0 && sent > budget) {
            // The socket buffers are full for now: resume a little later.
            answer.InitCode(EResult::kOk);
            m_server->ScheduleDelayedRead(&m_fdData, settings->udpBufferOverrunDelayMs);
            break;
        }
        // The queue is checked under its lock. With cycles at 4 and an empty queue, up to four
        // flush passes run unless the container answers kNothing first.
        bool queued = false;
        PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
        queued = m_inputQueue != nullptr && m_inputQueue->GetQueuedCount() != 0;
        PalMutexUnlock(m_queueLock);
        if (!queued && (emptyPasses >= cycles || written.Code() == EResult::kNothing))
            break;
    }
    // On failure or end, m_ended makes later runs return at once, so END is scheduled only once.
    if (answer.Code() == EResult::kPending) {
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    } else if (answer.Code() == EResult::kFailed || answer.Code() == EResult::kEnd) {
        LogPrint(g_errorLog, answer.Code() == EResult::kFailed ? "UDP sink fd:%lld failed" : "UDP sink fd:%lld EOS",
                 (long long)GetFd());
        if (answer.Code() == EResult::kFailed)
            m_failed = 1;
        m_ended = true;
        Schedule(RUNNABLE_EVENT_END, nullptr);
    } else if (answer.Code() == EResult::kOk || answer.Code() == EResult::kNothing) {
        EndIfSourceLeft();
    }
    UpdateMetrics();
    return answer;
}

void CSinkUdp::CloseFirst()
{
    CloseSinkFirst();
}

void CSinkUdp::CloseSecond()
{
    // Set first so that OnEvent ignores every event while the close runs.
    m_closing = true;
    if (m_localPort > 0) {
        m_server->ReleaseUdpPortPair(m_localPort);
        m_localPort = 0;
    }
    if (m_container != nullptr) {
        // The container's final output for video RTCP and then audio RTCP goes to the matching
        // files. After that, the output for the failure code goes to the main file.
        const int32_t codes[2] = {UDP_SINK_CLOSE_VIDEO_RTCP, UDP_SINK_CLOSE_AUDIO_RTCP};
        const uint32_t targets[2] = {UDP_SINK_VIDEO_RTCP, UDP_SINK_AUDIO_RTCP};
        for (int i = 0; i < 2; i++) {
            CResult last = NotifyContainer(codes[i]);
            Send(targets[i], last.m_buffer);
            last.m_buffer = CBuffer();
        }
        CResult final = NotifyContainer(m_failed);
        WriteToFile(final);
    }
    RunCloseSteps();
}

CResult CSinkUdp::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    // Once closing, or once the close steps are done, every event is ignored. In the second close
    // phase, only END has an effect, and it runs CloseSecond.
    if (m_closing || m_closeStepsDone)
        return result;
    if (m_closeSecondPhase != 0) {
        if (eventKind == RUNNABLE_EVENT_END)
            CloseSecond();
        return result;
    }
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        if (StartSink(m_file != nullptr, "UDP sink fd:%lld, failed to add to parent stream"))
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_WRITABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        return WriteStep();
    // These go to CloseSinkFirst. CloseSecond runs only on a later END, once m_closeSecondPhase is
    // nonzero.
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        CloseFirst();
        break;
    // Reaching this event does not stop the sink; it keeps sending.
    case STREAM_IO_EVENT_SOCKET_ERROR:
        // What an earlier datagram met on its way (the port unreachable while
        // the receiver does not listen yet, no route): that datagram is lost,
        // the sink goes on sending.
        break;
    default:
        OnOtherSinkEvent(eventKind, data);
        break;
    }
    return result;
}

#include "Engine/StreamIO/CSourceRt.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/RealTimePoll.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "Library/RTSP/CRTSP.h"

namespace {

// Samples in a frame of AAC.
const int64_t kAacFrameSamples = 1024;

// The length of an audio track's frames in whole ms (rounded down): AAC at
// the stream's sample rate; 0 for other codecs and an unknown rate. The
// interleaver trusts it only once the track keeps to it.
int64_t AudioFrameMs(const SContentAudioStream* audio)
{
    if (audio == nullptr || audio->codec != AUDIO_CODEC_AAC || audio->sampleRate == 0)
        return 0;
    return kAacFrameSamples * 1000 / static_cast<int64_t>(audio->sampleRate);
}

}  // namespace

CSourceRt::CSourceRt(IStreamServer* server) : CStreamIO(server), m_holdRead(false), m_closing(false)
{
    SetEventDataFlag(true);
}

CSourceRt::~CSourceRt()
{
    m_heldChunk.m_buffer.Release();
}

bool CSourceRt::Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId)
{
    m_holdRead = false;
    m_closing = false;
    Bind(file, container, info, containerId);
    if (!m_packetsReaderSlot.Create())
        return false;
    if (file != nullptr && container != nullptr && m_inAllocator == nullptr) {
        m_inAllocator = CBasicAllocator::Create(nullptr);
        if (m_inAllocator == nullptr)
            return false;
    }
    return true;
}

void CSourceRt::Start()
{
    if (!JoinPoll("Real-time source fd:%lld, failed to add to epoll"))
        return;
    ExpectTracks();
    char* application = nullptr;
    char* stream = nullptr;
    StoreStreamInRecord(application, stream);
    CountSocket();
    if (m_callbacks != nullptr) {
        if (m_transcoderLink != 0) {
            PostCallback(m_callbacks, CALLBACK_TRANSCODER_PUSH, GetFd(), (const char*)application,
                         (const char*)stream);
        } else {
            SCallbackPublishRecord summary;
            memset(&summary, 0, sizeof(summary));
            if (m_stream != nullptr)
                m_stream->GetStreamSummary(summary.words);
            STrackList* tracks = BuildTrackList();
            PostCallback(m_callbacks, CALLBACK_PUBLISH, GetFd(), (const char*)application, (const char*)stream,
                         &summary, (void*)tracks);
        }
    }
    StartTimers();
    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    SharedBufferRelease(application);
    SharedBufferRelease(stream);
}

bool CSourceRt::ReadBytes(CBuffer& bytes)
{
    if (m_leftover.m_size == 0) {
        if (m_file == nullptr)
            return true;
        bytes = m_file->Read(m_readSize > 0 ? static_cast<uint32_t>(m_readSize) : 4096u);
        return true;
    }
    uint32_t take = m_readSize > 0 && m_leftover.m_size > static_cast<uint32_t>(m_readSize)
                        ? static_cast<uint32_t>(m_readSize)
                        : m_leftover.m_size;
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(take, TAVO_HERE));
    if (copy == nullptr)
        return false;
    memcpy(copy, m_leftover.m_cursor, take);
    bytes.InitArray(copy, take);
    m_leftover.Consume(take);
    if (m_leftover.m_size == 0)
        m_leftover.Release();
    return true;
}

CResult CSourceRt::ReadAll()
{
    CResult answer;
    WriteUserMessages();
    if (m_pendingOutput.m_size != 0) {
        m_pendingOutput = m_file->Write(m_pendingOutput);
        if (m_pendingOutput.m_size != 0)
            return answer;
    }
    uint64_t nowMs = GetMonotonicTimeMs();
    if (!DeliverOrdered(false, nowMs))
        return answer;
    const int32_t cycles = m_server->GetLiveReadCycles();
    CResult last;
    bool haveLast = false;
    for (int32_t cycle = 0;;) {
        CBuffer bytes;
        if (!m_holdRead) {
            if (!ReadBytes(bytes))
                break;
            if (bytes.m_size == 0) {
                bytes.Release();
                break;
            }
            m_activityBytes += bytes.m_size;
            m_readBytes += bytes.m_size;
        }
        CResult result = m_container->readDemux(bytes);
        bytes.Release();
        m_holdRead = result.Code() == EResult::kPending;
        if (result.Code() == EResult::kFailed) {
            LogPrint(g_errorLog, "Real-time source fd:%lld, readDemux failed", (long long)GetFd());
            SetCloseReason(STREAM_IO_REASON_DEMUX_FAILED);
            result.m_buffer.Release();
            last.InitCode(EResult::kFailed);
            haveLast = true;
            break;
        }
        if (result.Code() == EResult::kAnswer) {
            last.m_buffer.Release();
            last = result;
            haveLast = true;
            break;
        }
        const int32_t code = result.m_code;
        SMediaChunk* chunk = MediaChunkResultPeek(result);
        if (chunk != nullptr && (result.Code() == EResult::kOk || result.Code() == EResult::kPending ||
                                 result.Code() == EResult::kEnd)) {
            // One reading of the clock serves the timeline, the interleaver
            // and the delivery of this chunk.
            nowMs = GetMonotonicTimeMs();
            m_timeline.PlaceAndLog(*chunk, static_cast<uint32_t>(nowMs), GetFd());
            m_order.Push(MediaChunkResultTake(result), nowMs);
        }
        result.m_buffer.Release();
        if (!DeliverOrdered(false, nowMs)) {
            // Delivery is stopped: the chunk waits, and so does reading,
            // until delivery resumes and wakes the source.
            return answer;
        }
        last.InitCode(code);
        haveLast = true;
        if (++cycle >= cycles) {
            answer.InitCode(EResult::kPending);
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            UpdateMetrics();
            return answer;
        }
    }
    if (haveLast) {
        switch (last.m_code) {
        case 3:
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            break;
        case 4:
            if (last.m_buffer.m_size != 0 && MediaChunkResultPeek(last) == nullptr) {
                m_pendingOutput = m_file->Write(last.m_buffer);
                last.m_buffer = CBuffer();
                if (m_pendingOutput.m_size == 0)
                    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            }
            break;
        case 1:
            LogPrint(g_errorLog, "Real-time source fd:%lld failed", (long long)GetFd());
            Fail();
            answer.InitCode(EResult::kFailed);
            return answer;
        default:
            break;
        }
        last.m_buffer.Release();
    }
    UpdateMetrics();
    return answer;
}

void CSourceRt::ExpectTracks()
{
    if (m_container == nullptr)
        return;
    CStreamInfo* table = m_container->GetStreamInfo();
    IMediaContentInfo* info = table != nullptr ? ContentInfoOf(table) : nullptr;
    if (info != nullptr) {
        for (uint32_t i = 0; i < info->GetStreamsNumber(); i++) {
            const uint32_t type = info->GetStreamType(i);
            if (type == MEDIA_TYPE_VIDEO)
                m_order.Expect(i);
            else if (type == MEDIA_TYPE_AUDIO)
                m_order.Expect(i, AudioFrameMs(info->GetAudioStream(i)));
        }
    }
    if (table != nullptr)
        table->Release();
}

bool CSourceRt::DeliverOrdered(bool all, uint64_t nowMs)
{
    for (;;) {
        if (MediaChunkResultPeek(m_heldChunk) == nullptr) {
            SMediaChunk* next = all ? m_order.FlushOne() : m_order.Next(nowMs);
            if (next == nullptr)
                return true;
            // A publisher's new decoder configuration is the stream's before
            // the first frame that uses it reaches a consumer: the one that
            // frame carries, not the container's newest, which may already
            // belong to a later change.
            if ((next->m_flags & SMediaChunk::kFlagNewConfig) != 0 && m_stream != nullptr) {
                if (CStreamInfo* own = ChunkStreamInfo(*next)) {
                    m_stream->AdoptStreamInfo(own);
                    own->Release();
                } else {
                    m_stream->RefreshStreamInfo();
                }
            }
            MediaChunkResultInit(m_heldChunk, 0, next);
        }
        if (DeliverChunk(m_heldChunk) == -1)
            return false;
        m_heldChunk.m_buffer.Release();
    }
}

void CSourceRt::Fail()
{
    m_failed = 1;
    m_closing = true;
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

void CSourceRt::DemuxAll(CBuffer bytes)
{
    // What a container answers on the way (an RTMP acknowledgement of the
    // bytes it took) has no peer left to go to; the chunks it holds behind
    // the answer still go out. Answers are finite, each made of bytes taken;
    // kMaxAnswers bounds a container that would answer for ever.
    const uint32_t kMaxAnswers = 4096;
    uint32_t answers = 0;
    for (;;) {
        CResult result = m_container->readDemux(bytes);
        bytes.Release();
        bytes = CBuffer();
        SMediaChunk* chunk = MediaChunkResultPeek(result);
        if (chunk != nullptr && result.Code() != EResult::kFailed) {
            const uint64_t nowMs = GetMonotonicTimeMs();
            m_timeline.PlaceAndLog(*chunk, static_cast<uint32_t>(nowMs), GetFd());
            m_order.Push(MediaChunkResultTake(result), nowMs);
        }
        // Code 3: more is held (each call takes a packet or hands a chunk).
        const bool more = result.Code() == EResult::kPending ||
                          (result.Code() == EResult::kAnswer && ++answers <= kMaxAnswers);
        result.m_buffer.Release();
        if (!more)
            return;
    }
}

void CSourceRt::TakeLastChunks()
{
    // The publisher's last bytes may still wait in the socket when its
    // hang-up closes the source (a source that lags behind its publisher
    // has seconds of them), and its last pictures with them: every byte it
    // sent goes to the container first, then an RTSP receiver lets go of
    // the pictures it holds for later input.
    // A publisher that goes on sending to a closing source is not followed
    // further than kLastBytesLimit.
    for (uint32_t taken = 0; taken < kLastBytesLimit;) {
        CBuffer bytes;
        if (!ReadBytes(bytes) || bytes.m_size == 0) {
            bytes.Release();
            break;
        }
        taken += bytes.m_size;
        DemuxAll(bytes);
    }
    DemuxAll(CBuffer());
    CRTSP* rtsp = dynamic_cast<CRTSP*>(m_container);
    if (rtsp != nullptr && rtsp->Receives()) {
        rtsp->InputEnded();
        DemuxAll(CBuffer());
    }
}

void CSourceRt::CloseNow()
{
    m_closing = true;
    // What the publisher sent before it left goes out with the rest, also
    // the last picture that an RTSP receiver holds.
    if (!m_failed && m_container != nullptr)
        TakeLastChunks();
    // What waits for a lagging track goes out before the source closes;
    // when delivery stays stopped it goes with the source.
    if (!DeliverOrdered(true, 0))
        m_order.ReleaseAll();
    m_packetsReaderSlot.Stop(m_server);
    if (m_inPoll) {
        RealTimePollUnregister(this, m_fdData);
        m_inPoll = false;
    }
    RunCloseSteps();
}

CResult CSourceRt::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    if (m_closing && eventKind != RUNNABLE_EVENT_END)
        return result;
    if (m_closeStepsDone)
        return result;
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        Start();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_WRITABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        if (m_inPoll)
            return ReadAll();
        break;
    case STREAM_IO_EVENT_CONTAINER:
        UpdateMetrics();
        break;
    case STREAM_IO_EVENT_START_PACKETS_READER:
        m_packetsReaderSlot.OnStart(this);
        break;
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        CloseNow();
        break;
    case STREAM_IO_EVENT_SOCKET_ERROR:
        SetCloseReasonWithCode(STREAM_IO_REASON_REQUEST, data != nullptr ? static_cast<int32_t>(data->m_words[2]) : 0);
        Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        break;
    case STREAM_IO_EVENT_TIMER:
        if (HandleTimerEvent(data))
            m_closing = true;
        break;
    default:
        LogPrint(g_errorLog, "Real-time source fd:%lld, unknown event %u", (long long)GetFd(), (unsigned)eventKind);
        SetCloseReason(STREAM_IO_REASON_UNKNOWN_EVENT);
        LogPrint(g_errorLog, "Real-time source fd:%lld failed", (long long)GetFd());
        Fail();
        result.InitCode(EResult::kFailed);
        break;
    }
    return result;
}

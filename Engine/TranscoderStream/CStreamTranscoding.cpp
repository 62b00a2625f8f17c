#include "Engine/TranscoderStream/CStreamTranscoding.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

CStreamTranscoding::CStreamTranscoding(IStreamServer* server) : CStreamIO(server)
{
    for (int32_t& entry : m_trackMap)
        entry = -1;
    SetGroup(INPUT_GROUP);
    m_direction = STREAM_IO_INPUT;
    SetEventDataFlag(true);
}

CStreamTranscoding::~CStreamTranscoding()
{
    if (m_heldInput != nullptr)
        ReleaseChunk(m_heldInput);
    if (m_video != nullptr)
        ReleaseChunk(m_video);
    for (SMediaChunk* chunk : m_audio)
        ReleaseChunk(chunk);
    if (m_link != nullptr)
        m_link->DetachStream();
    if (m_source != nullptr)
        m_source->Release();
    if (m_outputInfo != nullptr)
        m_outputInfo->Release();
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
}

bool CStreamTranscoding::Setup(uint32_t requestId, SServerStreamInfo* record, int64_t virtualFd,
                               CTranscoderSessionLink* link, CMediaStream* source, IMediaContentInfo* sourceInfo,
                               int32_t videoIndex, int32_t audioIndex, const uint8_t* outputConfig,
                               uint32_t outputConfigLength, uint32_t width, uint32_t height,
                               const char* outApplication, const char* outStream)
{
    if (link == nullptr || source == nullptr || sourceInfo == nullptr || videoIndex < 0 ||
        static_cast<uint32_t>(videoIndex) >= sourceInfo->GetStreamsNumber())
        return false;
    SContentVideoStream* video = sourceInfo->GetVideoStream(static_cast<uint32_t>(videoIndex));
    // The output configuration carries profile, compatibility and level in
    // its bytes 1 to 3.
    if (video == nullptr || outputConfig == nullptr || outputConfigLength <= 3)
        return false;
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (table == nullptr)
        return false;  // made with one reference, the stream's
    SContentH264Stream h264;
    SContentH265Stream h265;
    SContentVideoStream* out;
    if (video->codec == VIDEO_CODEC_H265) {
        memcpy(&h265, video, sizeof(h265));
        out = &h265;
    } else {
        memcpy(&h264, video, sizeof(h264));
        h264.profile = outputConfig[1];
        h264.compatibility = outputConfig[2];
        h264.level = outputConfig[3];
        out = &h264;
    }
    out->width = width;
    out->height = height;
    out->extradata = const_cast<uint8_t*>(outputConfig);
    out->extradataSize = outputConfigLength;
    bool ok = table->AddStream(*out, true);
    if (ok && audioIndex >= 0 && static_cast<uint32_t>(audioIndex) < sourceInfo->GetStreamsNumber()) {
        SContentStream* audio = sourceInfo->GetStream(static_cast<uint32_t>(audioIndex));
        ok = audio != nullptr && table->AddStream(*audio, true);
    } else {
        audioIndex = -1;
    }
    if (!ok) {
        table->Release();
        return false;
    }
    m_outputInfo = table;
    m_trackMap[videoIndex] = 0;
    if (audioIndex >= 0)
        m_trackMap[audioIndex] = 1;
    m_videoIndex = videoIndex;
    m_audioIndex = audioIndex;
    m_requestId = requestId;
    m_serverStreamInfo = record;
    if (record != nullptr)
        record->AddRef();  // the stream's own, as every stream I/O holds its record
    SetVirtualFd(virtualFd);
    SetTranscoding(true);
    m_application = SharedStringDup(outApplication, TAVO_HERE);
    m_streamName = SharedStringDup(outStream, TAVO_HERE);
    source->AddRef();
    m_source = source;
    link->AddRef();
    m_link = link;
    link->AttachStream(this);
    CSettings* settings = m_server->GetConfig();
    if (settings != nullptr && settings->videoAudioChunkMaxDurationMs > 0)
        m_maxChunkMs = settings->videoAudioChunkMaxDurationMs;
    int32_t buffered = m_server->GetMaxBufferingLengthMs(0, 0, BUFFERING_PLACE_TS_LINK_IN_OUT);
    if (buffered > 0)
        m_maxAudioMs = 2 * static_cast<int64_t>(buffered);
    link->SetBufferingLimits(m_maxChunkMs, buffered > 0 ? buffered : 5000);
    return true;
}

IMediaContentInfo* CStreamTranscoding::GetOutputInfo() const
{
    return m_outputInfo;
}

int32_t CStreamTranscoding::GetTrackMap(uint32_t sourceIndex) const
{
    return sourceIndex < 10 ? m_trackMap[sourceIndex] : -1;
}

void CStreamTranscoding::PostStartResult(int64_t value)
{
    if (m_startPosted)
        return;
    m_startPosted = true;
    if (m_callbacks != nullptr && !m_server->IsStopRequested())
        PostCallback(m_callbacks, CALLBACK_START_TRANSCODING, static_cast<int>(m_requestId), value);
}

// Event 23: the output stream is published and the stream joins its
// source's readers.
void CStreamTranscoding::Start()
{
    CSTMediaContainer* container = TrackedConstruct<CSTMediaContainer>(TAVO_HERE);
    CMediaStream* stream = container != nullptr ? TrackedConstruct<CMediaStream>(TAVO_HERE, m_server) : nullptr;
    CBasicAllocator* allocator = stream != nullptr ? CBasicAllocator::Create(m_server) : nullptr;
    if (allocator == nullptr) {
        if (stream != nullptr)
            TrackedDestroy(stream, TAVO_HERE);
        if (container != nullptr)
            DeleteMediaContainer(container);
        Close();
        return;
    }
    container->AddRef();
    container->SetContentInfo(m_outputInfo);
    ApplyStreamSettings(m_server, m_streamName, *container);
    Bind(nullptr, container, m_serverStreamInfo, 0);
    if (container->DecRef() == 0)
        DeleteMediaContainer(container);
    stream->AddRef();
    stream->SetAllocator(allocator);
    allocator->Release();
    bool ok = stream->SetSource(this, nullptr, nullptr, m_application, m_streamName, 0, 0);
    if (ok) {
        char* application = nullptr;
        char* streamName = nullptr;
        StoreStreamInRecord(application, streamName);
        SharedBufferRelease(application);
        SharedBufferRelease(streamName);
        CResult added = m_source->AddReader(this);
        ok = added.m_code == 0;
        added.m_buffer.Release();
        m_readerAdded = ok;
    }
    stream->Release();
    if (!ok) {
        Close();
        return;
    }
    LogPrint(g_accessLog, "Transcoding stream started fd:%lld, appName: \"%s\", streamName: \"%s\"",
             (long long)GetVirtualFd(), m_application, m_streamName);
    PostStartResult(GetVirtualFd());
    Schedule(RUNNABLE_EVENT_RUN_AGAIN);
}

void CStreamTranscoding::Close()
{
    if (m_closeStepsDone || m_closing)
        return;
    m_closing = true;
    PostStartResult(0);
    if (m_heldInput != nullptr) {
        ReleaseChunk(m_heldInput);
        m_heldInput = nullptr;
    }
    if (m_link != nullptr) {
        CTranscoderSessionLink* link = m_link;
        m_link = nullptr;
        link->DetachStream();  // drops our reference
    }
    if (m_source != nullptr && m_readerAdded) {
        m_source->RemoveReader(this);
        m_readerAdded = false;
    }
    LogPrint(g_accessLog, "Transcoding stream closed fd:%lld, appName: \"%s\", streamName: \"%s\"",
             (long long)GetVirtualFd(), m_application != nullptr ? m_application : "",
             m_streamName != nullptr ? m_streamName : "");
    RunCloseSteps();
}

CResult CStreamTranscoding::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    if (m_closeStepsDone || m_closing)
        return result;
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        Start();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
    case kTranscoderStreamFlushed:
    case kTranscoderStreamEnded:
        return RunReading();
    case STREAM_IO_EVENT_TIMER:
        if (HandleTimerEvent(data))
            Close();
        break;
    case STREAM_IO_EVENT_SOURCE_LEFT:
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        Close();
        break;
    default:
        break;
    }
    return result;
}

bool CStreamTranscoding::OfferVideo(SMediaChunk* chunk)
{
    if (m_link->PushInput(chunk) == CTranscoderSessionLink::kPushStop) {
        m_heldInput = chunk;
        return false;
    }
    return true;
}

void CStreamTranscoding::QueueAudio(SMediaChunk* chunk)
{
    int64_t d = 0;
    if (m_audioSeen && chunk->m_timestampMs > m_lastAudioMs) {
        d = chunk->m_timestampMs - m_lastAudioMs;
        if (d > m_maxChunkMs)
            d = 0;
    }
    if (m_audioQueuedMs + d > m_maxAudioMs) {
        // Live: the audio waits for video no longer than the limit.
        ReleaseChunk(chunk);
        return;
    }
    if (!m_audioSeen || chunk->m_timestampMs > m_lastAudioMs)
        m_lastAudioMs = chunk->m_timestampMs;
    m_audioSeen = true;
    chunk->m_accountedMs = d;
    m_audioQueuedMs += d;
    chunk->m_trackIndex = 1;
    m_audio.push_back(chunk);
}

CResult CStreamTranscoding::RunReading()
{
    CResult result;
    if (m_link == nullptr)
        return result;
    if (m_heldInput != nullptr) {
        SMediaChunk* chunk = m_heldInput;
        m_heldInput = nullptr;
        if (!OfferVideo(chunk))
            return result;
    }
    int32_t cycles = m_server->GetLiveReadCycles();
    bool more = false;
    for (int32_t i = 0; i < cycles; i++) {
        SMediaChunk* chunk = PopInputChunk(&more);
        if (chunk == nullptr)
            break;
        m_lastChunkTime = chunk->m_timestampMs;
        if (chunk->m_kind == MEDIA_CHUNK_VIDEO && static_cast<int32_t>(chunk->m_trackIndex) == m_videoIndex) {
            if (!OfferVideo(chunk))
                break;
        } else if (chunk->m_kind == MEDIA_CHUNK_AUDIO && static_cast<int32_t>(chunk->m_trackIndex) == m_audioIndex) {
            QueueAudio(chunk);
        } else {
            ReleaseChunk(chunk);
        }
        if (!more)
            break;
    }
    if (!DeliverOutput(m_detached))
        return result;
    if (m_detached && m_video == nullptr) {
        // The session is gone at the service: the output stream ends.
        Close();
        return result;
    }
    if (more && m_heldInput == nullptr)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
    return result;
}

bool CStreamTranscoding::Deliver(SMediaChunk*& chunk)
{
    const uint32_t size = chunk->m_buffer.m_size;
    CResult carrier;
    MediaChunkResultInit(carrier, 0, chunk);
    if (DeliverChunk(carrier) < 0) {
        // Kept for the next run.
        chunk = MediaChunkResultTake(carrier);
        return false;
    }
    carrier.m_buffer.Release();
    chunk = nullptr;
    AddReadBytes(size);
    return true;
}

// The transcoded video and the queued audio in order of their times (the
// audio first on a tie); audio waits while no transcoded video is there,
// unless the stream is ending.
bool CStreamTranscoding::DeliverOutput(bool ending)
{
    for (;;) {
        if (m_video == nullptr) {
            bool detached = false;
            m_video = m_link != nullptr ? m_link->TakeOutput(&detached) : nullptr;
            if (detached)
                m_detached = true;
            if (m_video != nullptr)
                m_video->m_trackIndex = 0;
        }
        bool audioFirst = !m_audio.empty() &&
                          (m_video != nullptr ? m_audio.front()->m_timestampMs <= m_video->m_timestampMs : ending);
        if (audioFirst) {
            SMediaChunk* chunk = m_audio.front();
            int64_t accounted = chunk->m_accountedMs;
            if (!Deliver(chunk))
                return false;
            m_audio.pop_front();
            m_audioQueuedMs -= accounted;
            continue;
        }
        if (m_video == nullptr)
            return true;
        if (!Deliver(m_video))
            return false;
    }
}

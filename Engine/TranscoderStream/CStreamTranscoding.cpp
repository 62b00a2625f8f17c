/*
 * Runs one transcoding session as a stream I/O: setup in the live or VOD role, event dispatch, a
 * reading loop that feeds video to the session link and queues audio, and a merged delivery of
 * transcoded video and audio by time. Setup or SetupVod must run first, because both bind the link
 * and build the output table through BuildOutput. Control goes from OnEvent to RunReading, then
 * through OfferVideo, QueueAudio or OnEndMarker, and then to DeliverOutput, DeliverMarker and
 * Deliver. Any chunk that cannot go on yet is kept in one of the held fields and retried first on
 * the next run. Close runs its steps once, and after that every event is ignored.
 */
#include "Engine/TranscoderStream/CStreamTranscoding.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/MediaContainer/ContainerKinds.h"

CStreamTranscoding::CStreamTranscoding(IStreamServer* server) : CStreamIO(server)
{
    // Every source index starts as not carried; BuildOutput marks only the chosen video and audio.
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
    // The link is only still set here if Close never ran, because Close clears m_link before it
    // detaches.
    if (m_link != nullptr)
        m_link->DetachStream();
    if (m_source != nullptr)
        m_source->Release();
    if (m_outputInfo != nullptr)
        m_outputInfo->Release();
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
}

bool CStreamTranscoding::BuildOutput(CTranscoderSessionLink* link, IMediaContentInfo* sourceInfo,
                                     int32_t videoIndex, int32_t audioIndex, const uint8_t* outputConfig,
                                     uint32_t outputConfigLength, uint32_t width, uint32_t height)
{
    // Both indices must stay below 10, the size of m_trackMap; a negative audio index means no
    // audio, while the video index must also exist in the source table.
    if (link == nullptr || sourceInfo == nullptr || videoIndex < 0 ||
        static_cast<uint32_t>(videoIndex) >= sourceInfo->GetStreamsNumber() || videoIndex >= 10 || audioIndex >= 10)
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
    // The source video record is copied as its codec's struct; only for H.264 do configuration
    // bytes 1 to 3 replace profile, compatibility and level.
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
    // An audio index out of range counts as no audio; for example, index 5 with 3 source streams
    // becomes -1, so no audio track is mapped and no chunk matches m_audioIndex.
    if (ok && audioIndex >= 0 && static_cast<uint32_t>(audioIndex) < sourceInfo->GetStreamsNumber()) {
        SContentStream* audio = sourceInfo->GetStream(static_cast<uint32_t>(audioIndex));
        ok = audio != nullptr && table->AddStream(*audio, true);
    } else {
        audioIndex = -1;
    }
    // The link is not bound yet at this point, so releasing the table leaves nothing kept.
    if (!ok) {
        table->Release();
        return false;
    }
    m_outputInfo = table;
    // Output track numbers are 0 for video and 1 for audio, the same values that DeliverOutput and
    // QueueAudio write into the chunks.
    m_trackMap[videoIndex] = 0;
    if (audioIndex >= 0)
        m_trackMap[audioIndex] = 1;
    m_videoIndex = videoIndex;
    m_audioIndex = audioIndex;
    // This reference is the one that DetachStream drops in Close.
    link->AddRef();
    m_link = link;
    link->AttachStream(this);
    CSettings* settings = m_server->GetConfig();
    // The default 1250 ms is kept unless the settings give a positive value.
    if (settings != nullptr && settings->videoAudioChunkMaxDurationMs > 0)
        m_maxChunkMs = settings->videoAudioChunkMaxDurationMs;
    return true;
}

bool CStreamTranscoding::Setup(uint32_t requestId, SServerStreamInfo* record, int64_t virtualFd,
                               CTranscoderSessionLink* link, CMediaStream* source, IMediaContentInfo* sourceInfo,
                               int32_t videoIndex, int32_t audioIndex, const uint8_t* outputConfig,
                               uint32_t outputConfigLength, uint32_t width, uint32_t height,
                               const char* outApplication, const char* outStream)
{
    // The source is checked before BuildOutput, so a null source binds no link.
    if (source == nullptr ||
        !BuildOutput(link, sourceInfo, videoIndex, audioIndex, outputConfig, outputConfigLength, width, height))
        return false;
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
    // The audio queue limit is twice the buffering length, so 3000 ms allows 6000 ms of queued
    // audio; the link gets 5000 ms when no positive length is set.
    int32_t buffered = m_server->GetMaxBufferingLengthMs(0, 0, BUFFERING_PLACE_TS_LINK_IN_OUT);
    if (buffered > 0)
        m_maxAudioMs = 2 * static_cast<int64_t>(buffered);
    link->SetBufferingLimits(m_maxChunkMs, buffered > 0 ? buffered : 5000);
    return true;
}

bool CStreamTranscoding::SetupVod(CTranscoderSessionLink* link, IMediaContentInfo* sourceInfo, int32_t videoIndex,
                                  int32_t audioIndex, const uint8_t* outputConfig, uint32_t outputConfigLength,
                                  uint32_t width, uint32_t height, uint32_t containerId)
{
    if (!BuildOutput(link, sourceInfo, videoIndex, audioIndex, outputConfig, outputConfigLength, width, height))
        return false;
    m_vod = true;
    // With m_startPosted set, PostStartResult never posts in the VOD role.
    m_startPosted = true;  // no host request waits for this stream
    m_clientContainerId = containerId;
    m_vodSink = ContainerKindOf(containerId).vod;
    SetTranscoding(true);
    SetFlowControlled(true);
    // The container only holds the output table that the client's sink is
    // linked with.
    CSTMediaContainer* container = TrackedConstruct<CSTMediaContainer>(TAVO_HERE);
    if (container == nullptr)
        return false;
    // The extra reference keeps the container alive through Bind; after it, the container is
    // deleted only if our drop was the last one.
    container->AddRef();
    container->SetContentInfo(m_outputInfo);
    Bind(nullptr, container, nullptr, 0);
    if (container->DecRef() == 0)
        DeleteMediaContainer(container);
    return true;
}

bool CStreamTranscoding::AttachToStream(CMediaStream* stream, int32_t direction)
{
    if (!m_vod)
        return CStreamIO::AttachToStream(stream, direction);
    // The input queue is made on the first attach only, with a negative limit clamped to 0.
    if (m_inputQueue == nullptr) {
        int32_t limit =
            m_server->GetMaxBufferingLengthMs(m_clientContainerId, 1, BUFFERING_PLACE_TRANSCODER_INPUT);
        m_inputQueue = TrackedConstruct<CMediaChunksQueue>(TAVO_HERE, static_cast<uint32_t>(limit < 0 ? 0 : limit),
                                                           false);
    }
    if (!CStreamIO::AttachToStream(stream, direction))
        return false;
    // The limits are worked out again with the client's container id, as Setup does in the live
    // role.
    int32_t buffered = m_server->GetMaxBufferingLengthMs(m_clientContainerId, 1, BUFFERING_PLACE_TS_LINK_IN_OUT);
    if (buffered > 0)
        m_maxAudioMs = 2 * static_cast<int64_t>(buffered);
    if (m_link != nullptr)
        m_link->SetBufferingLimits(m_maxChunkMs, buffered > 0 ? buffered : 5000);
    return true;
}

// The client's sink has gone: nothing is left to transcode for.
void CStreamTranscoding::OnNoConsumers()
{
    // A live stream keeps running without consumers.
    if (m_vod)
        Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
}

IMediaContentInfo* CStreamTranscoding::GetOutputInfo() const
{
    return m_outputInfo;
}

int32_t CStreamTranscoding::GetTrackMap(uint32_t sourceIndex) const
{
    // Any index of 10 or more answers -1, not carried.
    return sourceIndex < 10 ? m_trackMap[sourceIndex] : -1;
}

void CStreamTranscoding::PostStartResult(int64_t value)
{
    // The result is posted at most once: Start posts the virtual fd and Close posts 0. The flag is
    // set even when no callback is posted because callbacks are missing or the server is stopping.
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
    // Each object is made only if the one before it was made; any failure frees what exists and
    // closes the stream.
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
    // This local hold is dropped after the reader step, whether SetSource succeeded or not.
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
        ok = added.Code() == EResult::kOk;
        added.m_buffer.Release();
        // It records whether the reader was added, so Close removes only a reader that was really
        // added.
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
    // Schedules the first reading run.
    Schedule(RUNNABLE_EVENT_RUN_AGAIN);
}

void CStreamTranscoding::Close()
{
    // m_closing is set before any step, so a call that reaches Close again during these steps
    // returns at once.
    if (m_closeStepsDone || m_closing)
        return;
    m_closing = true;
    // A start that was not yet reported is answered with 0.
    PostStartResult(0);
    DropHeld();
    if (m_link != nullptr) {
        // m_link is cleared before the detach, so RunReading and DeliverOutput no longer use the
        // link.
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

void CStreamTranscoding::DropHeld()
{
    // The fields are cleared before any release, so no held pointer outlives its chunk.
    SMediaChunk* held[4] = {m_heldInput, m_heldAudio, m_marker, m_video};
    m_heldInput = m_heldAudio = m_marker = m_video = nullptr;
    for (SMediaChunk* chunk : held)
        if (chunk != nullptr)
            ReleaseChunk(chunk);
    for (SMediaChunk* chunk : m_audio)
        ReleaseChunk(chunk);
    m_audio.clear();
    // The audio accounting and the marker state are reset, so the next marker starts a new flush
    // cycle.
    m_audioQueuedMs = 0;
    m_audioSeen = false;
    m_flushPending = m_flushAnswered = false;
    m_mediaSinceMarker = false;
}

CResult CStreamTranscoding::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    // Once closing has begun, events are ignored.
    if (m_closeStepsDone || m_closing)
        return result;
    // The VOD role handles these events itself: a reset is a new play position, a flush answer
    // counts only while one is pending, and the start event does nothing because no output stream
    // is published.
    if (m_vod) {
        switch (eventKind) {
        case STREAM_IO_EVENT_RESET:
            OnVodControl();
            return result;
        case kTranscoderStreamFlushed:
            if (m_flushPending)
                m_flushAnswered = true;
            return RunReading();
        case kTranscoderStreamEnded:
            OnVodEnded();
            return result;
        case STREAM_IO_EVENT_START:
            return result;
        default:
            break;
        }
    }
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
        // The stream closes when the timer handler reports true.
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
    // On kPushStop the chunk is kept and offered first on the next run; any other answer counts as
    // taken.
    if (m_link->PushInput(chunk) == CTranscoderSessionLink::kPushStop) {
        m_heldInput = chunk;
        return false;
    }
    return true;
}

bool CStreamTranscoding::QueueAudio(SMediaChunk* chunk)
{
    // d is the time step since the last accepted audio chunk. It is zero for the first chunk, for
    // a time that does not increase, and for a gap above m_maxChunkMs. For example, after 1000, a
    // chunk at 1040 gives 40, but a chunk at 3000 gives 0 because 2000 > 1250.
    int64_t d = 0;
    if (m_audioSeen && chunk->m_timestampMs > m_lastAudioMs) {
        d = chunk->m_timestampMs - m_lastAudioMs;
        if (d > m_maxChunkMs)
            d = 0;
    }
    if (m_audioQueuedMs + d > m_maxAudioMs) {
        // Live: the audio waits for video no longer than the limit. VOD:
        // reading waits until the transcoded video has caught up.
        if (m_vod)
            return false;
        ReleaseChunk(chunk);
        return true;
    }
    if (!m_audioSeen || chunk->m_timestampMs > m_lastAudioMs)
        m_lastAudioMs = chunk->m_timestampMs;
    m_audioSeen = true;
    // The step is stored in the chunk, so DeliverOutput subtracts exactly what was added.
    chunk->m_accountedMs = d;
    m_audioQueuedMs += d;
    chunk->m_trackIndex = 1;
    m_audio.push_back(chunk);
    return true;
}

CResult CStreamTranscoding::RunReading()
{
    CResult result;
    // A control event waiting for the session's end stops all reading until OnVodEnded.
    if (m_link == nullptr || m_endWait)
        return result;
    if (m_marker != nullptr) {
        // Nothing behind the marker is read before it has gone out.
        if (!DeliverOutput(false) || !DeliverMarker())
            return result;
    }
    if (m_heldInput != nullptr) {
        SMediaChunk* chunk = m_heldInput;
        m_heldInput = nullptr;
        if (!OfferVideo(chunk))
            return result;
    }
    // Audio still refused stays held; delivering output may drain the queue before the next run.
    if (m_heldAudio != nullptr) {
        SMediaChunk* chunk = m_heldAudio;
        m_heldAudio = nullptr;
        if (!QueueAudio(chunk)) {
            m_heldAudio = chunk;
            DeliverOutput(false);
            return result;
        }
    }
    // At most GetLiveReadCycles chunks are read in one run.
    int32_t cycles = m_server->GetLiveReadCycles();
    bool more = false;
    bool stopped = false;
    for (int32_t i = 0; i < cycles; i++) {
        SMediaChunk* chunk = PopInputChunk(&more);
        if (chunk == nullptr)
            break;
        m_lastChunkTime = chunk->m_timestampMs;
        const bool video =
            chunk->m_kind == MEDIA_CHUNK_VIDEO && static_cast<int32_t>(chunk->m_trackIndex) == m_videoIndex;
        const bool audio =
            chunk->m_kind == MEDIA_CHUNK_AUDIO && static_cast<int32_t>(chunk->m_trackIndex) == m_audioIndex;
        if (m_vod && (video || audio))
            ReadVodPosition(*chunk);
        if (video) {
            if (!OfferVideo(chunk)) {
                stopped = true;
                break;
            }
        } else if (audio) {
            if (!QueueAudio(chunk)) {
                m_heldAudio = chunk;
                stopped = true;
                break;
            }
        } else if (m_vod && chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE) {
            if (!OnEndMarker(chunk)) {
                stopped = true;
                break;
            }
        } else {
            ReleaseChunk(chunk);
        }
        if (!more)
            break;
    }
    // Once the link reports the session detached, queued audio goes out without waiting for video.
    if (!DeliverOutput(m_detached))
        return result;
    if (m_marker != nullptr && !DeliverMarker())
        return result;
    if (m_detached && m_video == nullptr && !m_vod) {
        // The session is gone at the service: the output stream ends.
        Close();
        return result;
    }
    // Another run is scheduled only when input remains and nothing was refused; a held audio chunk
    // always sets stopped.
    if (more && !stopped && m_heldInput == nullptr)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
    return result;
}

bool CStreamTranscoding::OnEndMarker(SMediaChunk* chunk)
{
    // A marker read while a flush is pending is dropped.
    if (m_flushPending) {
        ReleaseChunk(chunk);
        return true;
    }
    // Reading stops at the marker until it has gone out.
    m_marker = chunk;
    m_flushPending = true;
    // Reading stops at the marker in both cases; DeliverMarker sends it once everything before it
    // is out.
    if (m_vodSink && !m_mediaSinceMarker) {
        // Nothing went to the service since the last marker: no flush.
        m_flushAnswered = true;
        return false;
    }
    m_flushAnswered = false;
    m_link->RequestFlush();
    return false;
}

bool CStreamTranscoding::DeliverMarker()
{
    // The marker waits for the flush answer and for the transcoded chunk waiting to be delivered.
    if (!m_flushAnswered || m_video != nullptr)
        return false;
    // The audio read before the marker goes out with the video before it.
    if (!DeliverOutput(true) || m_video != nullptr)
        return false;
    // A marker refused by flow control stays in m_marker and is tried again first on the next run.
    if (!Deliver(m_marker))
        return false;
    m_flushPending = m_flushAnswered = false;
    m_mediaSinceMarker = false;
    // Reading was stopped at the marker, so it is restarted.
    Schedule(RUNNABLE_EVENT_RUN_AGAIN);
    return true;
}

// The first media chunk after the start or a marker tells the service where
// an HTTP VOD client reads (the playback's read state).
void CStreamTranscoding::ReadVodPosition(const SMediaChunk& chunk)
{
    // The position is reported once per marker interval.
    if (m_mediaSinceMarker)
        return;
    m_mediaSinceMarker = true;
    // An HLS client reports on any media chunk; a DASH client reports only on video.
    const bool wanted = m_clientContainerId == CONTAINER_HLS_SINK_VOD ||
                        (m_clientContainerId == CONTAINER_DASH_SINK_VOD && chunk.m_kind == MEDIA_CHUNK_VIDEO);
    if (!wanted || m_stream == nullptr)
        return;
    int64_t position = 0;
    void* record = nullptr;
    int32_t value = 0;
    m_stream->GetVodReadState(&position, &record, &value);
    // The low 32 bits of the record pointer fill the low half and the value fills the high half:
    // value 2 with record low bits 0x1000 gives 0x0000000200001000.
    const uint64_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
    m_link->SetTimes(static_cast<uint64_t>(position), low | (static_cast<uint64_t>(static_cast<uint32_t>(value)) << 32));
}

// A new play position of the file (event 16): what is held belongs to the
// old one; the session's work is ended before the playback goes on.
void CStreamTranscoding::OnVodControl()
{
    // Everything held and queued belongs to the old position and is dropped.
    DropHeld();
    DrainInput();
    m_endWait = true;
    // Without a link there is no session to end, so the control event is acknowledged at once.
    if (m_link == nullptr) {
        m_endWait = false;
        if (m_stream != nullptr)
            m_stream->AckControlEvent();
        return;
    }
    if (!m_link->RequestEnd()) {
        // No service to end it at: the link is left now; its answer (event
        // 18) is on its way and acknowledges the control event.
        CTranscoderSessionLink* link = m_link;
        m_link = nullptr;
        link->DetachStream();
    }
}

void CStreamTranscoding::OnVodEnded()
{
    // Only an end that a control event is waiting for is acknowledged.
    if (!m_endWait)
        return;
    m_endWait = false;
    if (m_stream != nullptr)
        m_stream->AckControlEvent();
    Schedule(RUNNABLE_EVENT_RUN_AGAIN);
}

bool CStreamTranscoding::Deliver(SMediaChunk*& chunk)
{
    // The size is read first, because the chunk passes to the carrier.
    const uint32_t size = chunk->m_buffer.m_size;
    CResult carrier;
    MediaChunkResultInit(carrier, 0, chunk);
    // On failure the chunk is taken back into the caller's pointer; on success that pointer is
    // cleared.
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
        // The next transcoded chunk is pulled only when none is waiting, and a detached report
        // stays set.
        if (m_video == nullptr) {
            bool detached = false;
            m_video = m_link != nullptr ? m_link->TakeOutput(&detached) : nullptr;
            if (detached)
                m_detached = true;
            if (m_video != nullptr)
                m_video->m_trackIndex = 0;
        }
        // Audio goes first when its time is not after the video's, so a tie at 1000 sends the
        // audio first; without video, audio goes only when ending.
        bool audioFirst = !m_audio.empty() &&
                          (m_video != nullptr ? m_audio.front()->m_timestampMs <= m_video->m_timestampMs : ending);
        if (audioFirst) {
            SMediaChunk* chunk = m_audio.front();
            int64_t accounted = chunk->m_accountedMs;
            if (!Deliver(chunk))
                return false;
            // The chunk is popped only after a successful delivery, and the total drops by its own
            // step.
            m_audio.pop_front();
            m_audioQueuedMs -= accounted;
            continue;
        }
        // The loop ends only through one of these returns.
        if (m_video == nullptr)
            return true;
        if (!Deliver(m_video))
            return false;
    }
}

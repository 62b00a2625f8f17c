// Producer/consumer links of stream I/O objects, the catch-up prebuffer of a
// new consumer, and the delivery and fan-out of chunks with their key-frame
// gates and drop rules.
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

const int64_t kDropLogPeriodMs = 2000;

void ClearLinkState(SStreamLinkState& state)
{
    if (state.waiting != nullptr)
        TrackedDeleteArray(state.waiting, TAVO_HERE);
    state = SStreamLinkState{0, 0, 0, nullptr, 0};
}

// Marks the chunk's track as waiting for its next key chunk.
void SetTrackWaiting(SStreamLinkState& state, const SMediaChunk& chunk)
{
    if (state.active == 0 || chunk.m_kind != MEDIA_CHUNK_VIDEO ||
        chunk.m_trackIndex >= static_cast<uint32_t>(state.trackCount) || state.waiting[chunk.m_trackIndex] != 0)
        return;
    state.waiting[chunk.m_trackIndex] = 1;
    state.waitingCount++;
}

// The gate of a consumer: kinds 4 and 6 always pass (metadata depends on no
// frame), and so do an RTP muxer's sender reports (they lead the key frame
// that ends the wait, and a receiver takes no media before it has one); a
// kind-0 chunk of a waiting track only as a key chunk (which ends the
// wait); other kinds only while not every video track waits, so always on a
// stream without video.
bool PassesGate(SStreamLinkState& state, const SMediaChunk& chunk)
{
    if (chunk.m_kind == MEDIA_CHUNK_DURATION || chunk.m_kind == MEDIA_CHUNK_META ||
        chunk.m_kind == MEDIA_CHUNK_SENDER_REPORT)
        return true;
    if (chunk.m_kind == MEDIA_CHUNK_VIDEO) {
        if (chunk.m_trackIndex >= static_cast<uint32_t>(state.trackCount))
            return false;
        if (state.waiting[chunk.m_trackIndex] == 0)
            return true;
        if ((chunk.m_flags & SMediaChunk::kFlagKeyFrame) == 0)
            return false;
        state.waiting[chunk.m_trackIndex] = 0;
        state.waitingCount--;
        return true;
    }
    return state.videoTrackCount == 0 || state.waitingCount != state.videoTrackCount;
}

}  // namespace

bool CStreamIO::AddConsumer(CStreamIO* consumer, CStreamInfo* info)
{
    if (consumer == nullptr || consumer == this)
        return false;
    IMediaContentInfo* content = ContentInfoOf(info);
    const uint32_t tracks = content != nullptr ? content->GetStreamsNumber() : 0;
    bool linked = false;
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    if (!m_closingLinks) {
        PalMutexLock(consumer->m_queueLock, PAL_WAIT_FOREVER);
        if (!consumer->m_inputClosed && !consumer->m_linked && tracks != 0) {
            uint8_t* waiting = static_cast<uint8_t*>(TrackedNewArrayNothrow(tracks, TAVO_HERE));
            if (waiting != nullptr) {
                ClearLinkState(consumer->m_linkState);
                memset(waiting, 0, tracks);
                SStreamLinkState& state = consumer->m_linkState;
                state.trackCount = static_cast<int32_t>(tracks);
                state.videoTrackCount = 0;
                for (uint32_t i = 0; i < tracks; i++)
                    if (content->GetStreamType(i) == MEDIA_TYPE_VIDEO)
                        state.videoTrackCount++;
                state.waiting = waiting;
                state.waitingCount = 0;
                state.active = 1;
                // A consumer without a start buffer joins mid-stream: each
                // video track begins at its next key chunk. The output of a
                // container stage (segments, parts) carries no key chunks to
                // wait for.
                if (consumer->m_startBuffer == nullptr && !IsRequestDriven() &&
                    !(m_direction == STREAM_IO_MUXER && IsMuxerTypeSupported(m_containerId) == 1)) {
                    for (uint32_t i = 0; i < tracks; i++)
                        waiting[i] = content->GetStreamType(i) == MEDIA_TYPE_VIDEO ? 1 : 0;
                    state.waitingCount = state.videoTrackCount;
                }
                consumer->m_producer = this;
                consumer->m_linked = true;
                consumer->m_producerWaiting = false;
                consumer->m_passedOnAll = false;
                ListPushBack(&consumer->m_linkNode, &m_consumers, consumer);
                linked = true;
            }
        }
        PalMutexUnlock(consumer->m_queueLock);
    }
    PalMutexUnlock(m_consumersLock);
    return linked;
}

void CStreamIO::RemoveConsumer(CStreamIO* consumer)
{
    if (consumer == nullptr)
        return;
    bool empty = false;
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    if (!m_closingLinks) {
        PalMutexLock(consumer->m_queueLock, PAL_WAIT_FOREVER);
        if (consumer->m_producer == this) {
            consumer->m_producer = nullptr;
            if (m_fanOutResume == &consumer->m_linkNode)
                m_fanOutResume = consumer->m_linkNode.m_next;
            ListUnlink(&consumer->m_linkNode, &m_consumers);
            ClearLinkState(consumer->m_linkState);
            empty = m_consumers.m_first == nullptr;
        }
        PalMutexUnlock(consumer->m_queueLock);
    }
    PalMutexUnlock(m_consumersLock);
    if (empty)
        OnNoConsumers();
}

void CStreamIO::UnlinkAll()
{
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    m_closingLinks = true;
    // A muxer stage hears of its producer's leaving by one more run, which
    // finds what is left to pass on.
    while (SListLink* node = m_consumers.m_first) {
        CStreamIO* consumer = static_cast<CStreamIO*>(node->m_data);
        PalMutexLock(consumer->m_queueLock, PAL_WAIT_FOREVER);
        // The stage's reference is taken before its producer is cleared:
        // from then on its own close no longer waits for this lock, and it
        // may be gone by the time this lock is let go.
        const bool stage = consumer->m_direction == STREAM_IO_MUXER;
        if (stage)
            consumer->AddRef();
        consumer->m_producer = nullptr;
        ListUnlink(node, &m_consumers);
        ClearLinkState(consumer->m_linkState);
        PalMutexUnlock(consumer->m_queueLock);
        if (stage) {
            consumer->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            consumer->Release();
        }
    }
    m_fanOutResume = nullptr;
    m_unlinked = true;
    PalMutexUnlock(m_consumersLock);

    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    m_inputClosed = true;
    bool wasLinked = m_linked;
    m_linked = false;
    if (m_inputQueue != nullptr)
        while (SMediaChunk* chunk = m_inputQueue->Pop())
            ReleaseChunk(chunk);
    if (m_startBuffer != nullptr)
        m_startBuffer->ReleaseAll();
    CStreamIO* producer = wasLinked ? m_producer : nullptr;
    if (producer != nullptr)
        producer->AddRef();
    PalMutexUnlock(m_queueLock);
    if (producer != nullptr) {
        producer->RemoveConsumer(this);
        producer->Release();
    }
}

void CStreamIO::CreatePrebuffer(CStreamIO* consumer)
{
    // A recorder starts from what arrives after it, not from the prebuffer.
    if (consumer == nullptr || ContainerKindOf(consumer->m_containerId).records || m_prebuffer == nullptr)
        return;
    if (consumer->m_direction == STREAM_IO_MUXER && !ContainerKindOf(consumer->m_containerId).muxerTakesPrebuffer)
        return;
    CStreamInfo* info = nullptr;
    uint64_t duration = 0;
    if (consumer->m_transcoding != 0) {
        info = m_stream != nullptr ? m_stream->GetStreamInfo() : nullptr;
        duration = m_prebuffer->GetMaxDuration();
    } else if (consumer->m_direction == STREAM_IO_OUTPUT) {
        info = consumer->m_stream != nullptr ? consumer->m_stream->GetStreamInfo() : nullptr;
        duration = m_prebuffer->GetMaxDuration();
    } else if (consumer->m_direction == STREAM_IO_MUXER) {
        info = consumer->m_stream != nullptr ? consumer->m_stream->GetStreamInfo() : nullptr;
        int32_t ms = m_server->GetMinBufferingMs(consumer->m_containerId, PREBUFFERING_PLACE_SOURCE_OUTPUT);
        duration = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    }
    if (info == nullptr)
        return;
    CPrebuffer* copy =
        TrackedConstruct<CPrebuffer>(TAVO_HERE, static_cast<IMediaChunkAllocator*>(m_server), info, duration);
    info->Release();
    if (copy == nullptr)
        return;
    m_prebuffer->CopyTo(*copy);
    if (copy->GetCount() == 0) {
        TrackedDestroy(copy, TAVO_HERE);
        return;
    }
    PalMutexLock(consumer->m_queueLock, PAL_WAIT_FOREVER);
    CPrebuffer* old = consumer->m_startBuffer;
    consumer->m_startBuffer = copy;
    PalMutexUnlock(consumer->m_queueLock);
    TrackedDestroy(old, TAVO_HERE);
}

void CStreamIO::StopDelivery(bool on)
{
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    m_deliveryStopped = on;
    PalMutexUnlock(m_consumersLock);
}

void CStreamIO::DisableDelivery(bool on)
{
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    m_deliveryOff = on;
    PalMutexUnlock(m_consumersLock);
}

bool CStreamIO::HasNoConsumers()
{
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    bool empty = m_consumers.m_first == nullptr;
    PalMutexUnlock(m_consumersLock);
    return empty;
}

CStreamIO* CStreamIO::GetFirstConsumer()
{
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    CStreamIO* first = m_consumers.m_first != nullptr ? static_cast<CStreamIO*>(m_consumers.m_first->m_data) : nullptr;
    if (first != nullptr)
        first->AddRef();
    PalMutexUnlock(m_consumersLock);
    return first;
}

void CStreamIO::ReleaseChunk(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return;
    if (chunk == m_fanOutChunk) {
        m_fanOutChunk = nullptr;
        m_fanOutResume = nullptr;
    }
    ReleaseMediaChunk(chunk, m_server);
}

// The chunk's bytes come from the peer and carry no terminating NUL: the
// host receives a terminated copy and the byte count.
void CStreamIO::PostChunkText(int type, const SMediaChunk& chunk)
{
    if (m_callbacks == nullptr)
        return;
    const uint32_t length = chunk.m_buffer.m_size;
    char* text = static_cast<char*>(TrackedNewArrayNothrow(length + 1u, TAVO_HERE));
    if (text == nullptr)
        return;
    if (length != 0)
        memcpy(text, chunk.m_buffer.m_cursor, length);
    text[length] = 0;
    PostCallback(m_callbacks, type, GetFd(), static_cast<const char*>(text), static_cast<int>(length));
    TrackedDeleteArray(text, TAVO_HERE);
}

int CStreamIO::DeliverChunk(CResult& result)
{
    SMediaChunk* chunk = MediaChunkResultPeek(result);
    if (chunk == nullptr)
        return 0;
    if (result.Code() != EResult::kOk && result.Code() != EResult::kPending && result.Code() != EResult::kEnd) {
        result.m_buffer.Release();
        return 0;
    }
    // A chunk whose fan-out paused earlier resumes where it stopped; it was
    // accounted and buffered on its first delivery.
    if (chunk != m_fanOutChunk) {
        m_lastChunkTime = chunk->m_timestampMs;
        if (chunk->m_kind != MEDIA_CHUNK_VIDEO && chunk->m_kind != MEDIA_CHUNK_DURATION)
            chunk->m_flags = 0;
        if (chunk->m_kind == MEDIA_CHUNK_META)
            PostChunkText(CALLBACK_META_CHUNK, *chunk);
        if (chunk->m_kind == MEDIA_CHUNK_DATA_CHANNEL) {
            PostChunkText(CALLBACK_USER_MESSAGE, *chunk);
            result.m_buffer.Release();
            return 0;
        }
        if (m_prebuffer != nullptr && chunk->m_buffer.m_size != 0)
            m_prebuffer->Add(*chunk);
        m_packetsReaderSlot.Offer(*chunk);
    }
    int answer = FanOut(chunk);
    if (answer >= 0)
        MediaChunkResultTake(result);  // FanOut gave the record back
    return answer;
}

int CStreamIO::FanOut(SMediaChunk* chunk)
{
    if (chunk == nullptr)
        return 0;
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    const bool resuming = chunk == m_fanOutChunk;
    if (m_deliveryStopped) {
        if (!resuming) {
            m_fanOutChunk = chunk;
            m_fanOutResume = m_consumers.m_first;
        }
        PalMutexUnlock(m_consumersLock);
        return -1;
    }
    if (m_deliveryOff) {
        m_fanOutChunk = nullptr;
        m_fanOutResume = nullptr;
        PalMutexUnlock(m_consumersLock);
        ReleaseChunk(chunk);
        return 0;
    }
    const bool hadConsumers = m_consumers.m_first != nullptr;
    bool logDrop = false;
    const uint32_t length = chunk->m_buffer.m_size;
    int queued = 0;
    const int kScheduleGroup = 32;
    CRunnable* toSchedule[kScheduleGroup];
    int scheduleCount = 0;
    int32_t scheduleMark = 0;
    SListLink* next = nullptr;
    for (SListLink* node = resuming ? m_fanOutResume : m_consumers.m_first; node != nullptr; node = next) {
        next = node->m_next;
        CStreamIO* consumer = static_cast<CStreamIO*>(node->m_data);
        PalMutexLock(consumer->m_queueLock, PAL_WAIT_FOREVER);
        if (consumer->m_inputClosed || !consumer->m_linked || consumer->m_producer != this) {
            if (consumer->m_producer == this)
                consumer->m_producer = nullptr;
            ListUnlink(node, &m_consumers);
            PalMutexUnlock(consumer->m_queueLock);
            continue;
        }
        SStreamLinkState& state = consumer->m_linkState;
        if (state.active == 0 || !PassesGate(state, *chunk)) {
            PalMutexUnlock(consumer->m_queueLock);
            continue;
        }
        SMediaChunk* copy = m_server->AllocMediaChunk();
        if (copy == nullptr) {
            consumer->m_droppedBytes += length;
            SetTrackWaiting(state, *chunk);
            PalMutexUnlock(consumer->m_queueLock);
            continue;
        }
        *copy = *chunk;
        CMediaChunksQueue* queue = consumer->m_inputQueue;
        const bool wasEmpty = queue != nullptr && queue->GetQueuedCount() == 0;
        int pushed = queue != nullptr ? queue->Push(copy) : CMediaChunksQueue::kRefused;
        // A consumer that shows the newest pictures makes room by dropping
        // its oldest queued ones (whole chunks, none of them begun); a
        // flow-controlled producer waits for it as for any other.
        while (pushed == CMediaChunksQueue::kFull && queue->KeepsNewest() && m_flowControlled == 0) {
            SMediaChunk* oldest = queue->Pop();
            if (oldest == nullptr)
                break;
            consumer->m_droppedBytes += oldest->m_buffer.m_size;
            ReleaseMediaChunk(oldest, m_server);
            pushed = queue->Push(copy);
        }
        if (pushed == CMediaChunksQueue::kQueued) {
            copy->m_buffer.AddRef();
            queued++;
            PalMutexUnlock(consumer->m_queueLock);
            // Consumers are scheduled in groups once their queues' locks are
            // let go (a worker that takes the event at once must not find
            // the queue still locked), and before the consumers' lock is:
            // a linked consumer stays alive while it is held.
            if (wasEmpty) {
                toSchedule[scheduleCount++] = consumer;
                if (scheduleCount == kScheduleGroup) {
                    CRunnable::ScheduleEach(toSchedule, scheduleCount, RUNNABLE_EVENT_RUN_AGAIN, &scheduleMark);
                    scheduleCount = 0;
                }
            }
            continue;
        }
        m_server->FreeMediaChunk(copy);
        if (pushed == CMediaChunksQueue::kFull) {
            if (m_direction == STREAM_IO_MUXER && ContainerKindOf(m_containerId).records &&
                (m_lastDropLogTime == -1 || chunk->m_timestampMs < m_lastDropLogTime ||
                 chunk->m_timestampMs - m_lastDropLogTime >= kDropLogPeriodMs)) {
                m_lastDropLogTime = chunk->m_timestampMs;
                logDrop = true;  // written once the locks are released
            }
            if (m_flowControlled != 0) {
                // Wait for this consumer; the consumers before it have the
                // chunk already and the repeated call starts here.
                consumer->m_producerWaiting = true;
                m_fanOutChunk = chunk;
                m_fanOutResume = node;
                PalMutexUnlock(consumer->m_queueLock);
                CRunnable::ScheduleEach(toSchedule, scheduleCount, RUNNABLE_EVENT_RUN_AGAIN, &scheduleMark);
                PalMutexUnlock(m_consumersLock);
                if (logDrop)
                    LogRecordDrop();
                return -1;
            }
        }
        SetTrackWaiting(state, *chunk);
        consumer->m_droppedBytes += length;
        PalMutexUnlock(consumer->m_queueLock);
    }
    CRunnable::ScheduleEach(toSchedule, scheduleCount, RUNNABLE_EVENT_RUN_AGAIN, &scheduleMark);
    const bool emptied = hadConsumers && m_consumers.m_first == nullptr;
    m_fanOutChunk = nullptr;
    m_fanOutResume = nullptr;
    PalMutexUnlock(m_consumersLock);
    ReleaseChunk(chunk);
    if (logDrop)
        LogRecordDrop();
    if (emptied)
        OnNoConsumers();
    return queued;
}

// The stream record's lock is taken after the fan-out's locks are released:
// the record links consumers while holding its lock.
void CStreamIO::LogRecordDrop()
{
    LogPrint(g_errorLog, "Record frame drop fd:%lld", (long long)(m_stream != nullptr ? m_stream->GetSourceRfd() : 0));
}

SMediaChunk* CStreamIO::PopInputChunk(bool* more)
{
    SMediaChunk* chunk = nullptr;
    CStreamIO* wake = nullptr;
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    if (m_startBuffer != nullptr) {
        chunk = m_startBuffer->PopFront();
        if (m_startBuffer->GetCount() == 0) {
            TrackedDestroy(m_startBuffer, TAVO_HERE);
            m_startBuffer = nullptr;
        }
    }
    if (chunk == nullptr && m_inputQueue != nullptr) {
        chunk = m_inputQueue->Pop();
        if (chunk != nullptr && m_producerWaiting && m_producer != nullptr) {
            m_producerWaiting = false;
            wake = m_producer;
            wake->AddRef();
        }
    }
    if (more != nullptr)
        *more = m_startBuffer != nullptr || (m_inputQueue != nullptr && m_inputQueue->GetQueuedCount() != 0);
    PalMutexUnlock(m_queueLock);
    if (wake != nullptr) {
        wake->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        wake->Release();
    }
    return chunk;
}

void CStreamIO::NoteInputEmpty()
{
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    const bool drained = !m_passedOnAll && m_producer == nullptr && m_startBuffer == nullptr &&
                         (m_inputQueue == nullptr || m_inputQueue->GetQueuedCount() == 0);
    if (drained)
        m_passedOnAll = true;
    PalMutexUnlock(m_queueLock);
    if (!drained)
        return;
    PalMutexLock(m_consumersLock, PAL_WAIT_FOREVER);
    for (SListLink* node = m_consumers.m_first; node != nullptr; node = node->m_next)
        static_cast<CStreamIO*>(node->m_data)->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    PalMutexUnlock(m_consumersLock);
}

void CStreamIO::DrainInput()
{
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    if (m_startBuffer != nullptr)
        m_startBuffer->ReleaseAll();
    if (m_inputQueue != nullptr)
        while (SMediaChunk* chunk = m_inputQueue->Pop())
            ReleaseChunk(chunk);
    m_producerWaiting = false;
    PalMutexUnlock(m_queueLock);
}

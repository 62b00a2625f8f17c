/*
 * Joins one stream to one session on a connection through two chunk queues: input from the stream
 * to the service, and output from the service to the stream. Each queue also counts the media time
 * it holds. The stream pushes input, takes output, and asks for flush or end. The connection takes
 * media and control messages to send and pushes output, and it hears through LinkHasMedia and
 * LinkHasControl when the link has something to send. The service's answers (OnFlushed, OnEnded)
 * complete the handshakes, and the stream is woken by events. All state is guarded by m_mutex, and
 * calls into the connection are made while holding it. Pause, Resume and Close follow the
 * connection's reconnection and shutdown.
 */
#include "Engine/Transcoder/CTranscoderSessionLink.h"

#include <initializer_list>

#include "Engine/Linux/Pal/ScopedLock.h"

namespace {

bool IsKey(const SMediaChunk* chunk)
{
    return (chunk->m_flags & SMediaChunk::kFlagKeyFrame) != 0;
}

}  // namespace

CTranscoderSessionLink::CTranscoderSessionLink(ITranscoderChunkRelease* chunks, bool vod)
    : m_chunks(chunks), m_vod(vod)
{
    for (SQueue* q : {&m_in, &m_out}) {
        ListHeadInit(&q->head);
        q->bufferedMs = 0;
        q->lastTimeMs = 0;
        q->any = false;
    }
    // A failed mutex is remembered, and Init then refuses the link.
    m_mutexMade = PalMutexCreate(&m_mutex, "CTranscoderSessionLink::m_mutex") != nullptr;
}

CTranscoderSessionLink::~CTranscoderSessionLink()
{
    // Chunks still queued are given back: output chunks as received chunks, input chunks as
    // ordinary ones.
    Drain(m_in);
    Drain(m_out);
    if (m_mutexMade)
        PalMutexDelete(&m_mutex);
}

bool CTranscoderSessionLink::Init(ITranscoderLinkConnection* connection)
{
    if (!m_mutexMade)
        return false;
    ScopedLock lock(&m_mutex);
    m_connection = connection;
    return true;
}

void CTranscoderSessionLink::AddRef()
{
    PalAtomicIncrement(&m_references);
}

// The last reference deletes the link.
void CTranscoderSessionLink::Release()
{
    if (PalAtomicDecrement(&m_references) == 0)
        delete this;
}

void CTranscoderSessionLink::SetBufferingLimits(int64_t maxChunkDurationMs, int64_t maxBufferedMs)
{
    ScopedLock lock(&m_mutex);
    m_maxChunkMs = maxChunkDurationMs;
    m_maxBufferedMs = maxBufferedMs;
}

void CTranscoderSessionLink::AttachStream(ITranscoderLinkStream* stream)
{
    ScopedLock lock(&m_mutex);
    // Only the first attach counts; DropUnattached also marks the link as attached, so a later
    // stream is ignored.
    if (m_streamAttached)
        return;
    m_streamAttached = true;
    m_stream = stream;
}

void CTranscoderSessionLink::SetTimes(uint64_t a, uint64_t b)
{
    ScopedLock lock(&m_mutex);
    m_timeA = a;
    m_timeB = b;
}

void CTranscoderSessionLink::GetTimes(uint64_t* a, uint64_t* b)
{
    ScopedLock lock(&m_mutex);
    *a = m_timeA;
    *b = m_timeB;
}

void CTranscoderSessionLink::SetSessionId(uint32_t id)
{
    ScopedLock lock(&m_mutex);
    m_sessionId = id;
}

uint32_t CTranscoderSessionLink::GetSessionId()
{
    ScopedLock lock(&m_mutex);
    return m_sessionId;
}

// The duration is the gap to the previous queued chunk. The first chunk, a backward timestamp, or
// a gap over m_maxChunkMs counts as 0. For example, with a last time of 1000 and a maximum of 500,
// a chunk at 1040 counts as 40 and one at 2000 counts as 0.
int64_t CTranscoderSessionLink::DurationOf(const SQueue& q, const SMediaChunk* chunk) const
{
    if (!q.any)
        return 0;
    int64_t d = chunk->m_timestampMs - q.lastTimeMs;
    return d < 0 || d > m_maxChunkMs ? 0 : d;
}

void CTranscoderSessionLink::Queue(SQueue& q, SMediaChunk* chunk, int64_t duration)
{
    // The accounted duration is kept in the chunk so Dequeue subtracts exactly what was added.
    chunk->m_accountedMs = duration;
    q.bufferedMs += duration;
    q.lastTimeMs = chunk->m_timestampMs;
    q.any = true;
    ListPushBack(&chunk->m_link, &q.head, chunk);
}

SMediaChunk* CTranscoderSessionLink::Dequeue(SQueue& q)
{
    SListLink* first = q.head.m_first;
    if (!first)
        return nullptr;
    SMediaChunk* chunk = static_cast<SMediaChunk*>(first->m_data);
    ListUnlink(first, &q.head);
    q.bufferedMs -= chunk->m_accountedMs;
    return chunk;
}

void CTranscoderSessionLink::Drain(SQueue& q)
{
    // Only the output queue holds received chunks, which are released differently.
    const bool received = &q == &m_out;
    while (SMediaChunk* chunk = Dequeue(q)) {
        if (received)
            m_chunks->ReleaseReceivedChunk(chunk);
        else
            m_chunks->ReleaseChunk(chunk);
    }
    q.bufferedMs = 0;
    q.any = false;
}

void CTranscoderSessionLink::Wake(int event)
{
    if (m_stream)
        m_stream->WakeStream(event);
}

bool CTranscoderSessionLink::MayJoinMediaList() const
{
    return m_connection && !m_outputFull && !m_paused && !m_suspended;
}

CTranscoderSessionLink::EPush CTranscoderSessionLink::PushInput(SMediaChunk* chunk)
{
    ScopedLock lock(&m_mutex);
    // Input is discarded while there is no stream or connection, or while a flush or end is
    // pending; after a flush or end, it is discarded until the next key frame.
    if (!m_stream || !m_connection || m_flushRequested || m_endRequested) {
        if (m_flushRequested || m_endRequested)
            m_dropInputUntilKey = true;
        m_chunks->ReleaseChunk(chunk);
        return kPushTaken;
    }
    if (m_dropInputUntilKey) {
        if (!IsKey(chunk)) {
            m_chunks->ReleaseChunk(chunk);
            return kPushTaken;
        }
        m_dropInputUntilKey = false;
    }
    // While a file session waits for room, the caller keeps the chunk (kPushStop) and is woken
    // with kTranscoderStreamReadOn once the queue has drained.
    if (m_inputWaiting)
        return kPushStop;
    int64_t d = DurationOf(m_in, chunk);
    // For example, with a limit of 3000 and 2980 buffered, a chunk adding 40 is over. A file
    // session waits for room; a live one drops the chunk and every following chunk up to a key
    // frame.
    if (m_in.bufferedMs + d > m_maxBufferedMs) {
        if (m_vod) {
            m_inputWaiting = true;
            return kPushStop;
        }
        m_chunks->ReleaseChunk(chunk);
        m_dropInputUntilKey = true;
        return kPushTaken;
    }
    bool wasEmpty = m_in.head.m_first == nullptr;
    Queue(m_in, chunk, d);
    // The connection is told only when the queue goes from empty to non-empty; later chunks ride
    // on the same list entry.
    if (wasEmpty && MayJoinMediaList())
        m_connection->LinkHasMedia(this);
    return kPushTaken;
}

SMediaChunk* CTranscoderSessionLink::TakeMediaToSend()
{
    ScopedLock lock(&m_mutex);
    for (;;) {
        SMediaChunk* chunk = Dequeue(m_in);
        if (!chunk) {
            if (m_inputWaiting) {
                m_inputWaiting = false;
                Wake(kTranscoderStreamReadOn);
            }
            if (m_flushRequested && !m_flushSent && !m_flushSignalled && m_connection) {
                m_flushSignalled = true;
                m_connection->LinkHasControl(this);
            }
            return nullptr;
        }
        // After a pause, queued chunks up to a key frame are discarded so the recreated session
        // starts on a key frame.
        if (m_dropQueuedUntilKey) {
            if (!IsKey(chunk)) {
                m_chunks->ReleaseChunk(chunk);
                continue;
            }
            m_dropQueuedUntilKey = false;
        }
        // The last queued chunk goes out: a flush that waited for the queue
        // to drain follows it.
        if (!m_in.head.m_first && m_flushRequested && !m_flushSent && !m_flushSignalled && m_connection) {
            m_flushSignalled = true;
            m_connection->LinkHasControl(this);
        }
        return chunk;
    }
}

CTranscoderSessionLink::EControl CTranscoderSessionLink::TakeControlToSend()
{
    ScopedLock lock(&m_mutex);
    if (m_paused || !m_connection)
        return kControlNone;
    // End takes precedence over flush, and a flush is sent only once the input queue is empty;
    // nothing is sent while paused or without a connection.
    if (m_endRequested && !m_endSent) {
        m_endSent = true;
        return kControlEnd;
    }
    if (m_flushRequested && !m_flushSent && m_in.head.m_first == nullptr) {
        m_flushSent = true;
        return kControlFlush;
    }
    return kControlNone;
}

void CTranscoderSessionLink::PushOutput(SMediaChunk* chunk)
{
    ScopedLock lock(&m_mutex);
    // A paused or ending session takes no output.
    if (m_paused || m_endRequested) {
        m_chunks->ReleaseReceivedChunk(chunk);
        return;
    }
    if (m_dropOutputUntilKey) {
        if (!IsKey(chunk)) {
            m_chunks->ReleaseReceivedChunk(chunk);
            return;
        }
        m_dropOutputUntilKey = false;
    }
    int64_t d = DurationOf(m_out, chunk);
    if (m_out.bufferedMs + d > m_maxBufferedMs) {
        if (m_vod) {
            // A file's client reads at its own pace: no more media goes to
            // the service until the stream has taken this output, but what
            // the service made of the media already sent is kept (dropping
            // it would cut pictures out of the file).
            m_outputFull = true;
        } else {
            m_chunks->ReleaseReceivedChunk(chunk);
            m_dropOutputUntilKey = true;
            return;
        }
    }
    bool wasEmpty = m_out.head.m_first == nullptr;
    Queue(m_out, chunk, d);
    if (wasEmpty)
        Wake(kTranscoderStreamReadOn);
}

SMediaChunk* CTranscoderSessionLink::TakeOutput(bool* detached)
{
    ScopedLock lock(&m_mutex);
    *detached = !m_connection && !m_paused;
    SMediaChunk* chunk = Dequeue(m_out);
    if (chunk != nullptr)
        m_chunks->ReceivedChunkHandedOn(chunk);
    if (!m_out.head.m_first) {
        if (m_outputFull) {
            m_outputFull = false;
            if (MayJoinMediaList() && m_in.head.m_first)
                m_connection->LinkHasMedia(this);
        }
        // The flush answer is given only on a call that finds the queue already empty, so the
        // stream takes all earlier output before it sees kTranscoderStreamFlushed.
        if (m_flushAnswerPending && !chunk) {
            m_flushAnswerPending = false;
            m_flushRequested = false;
            m_flushSent = false;
            Wake(kTranscoderStreamFlushed);
        }
    }
    return chunk;
}

void CTranscoderSessionLink::RequestFlush()
{
    ScopedLock lock(&m_mutex);
    // A second flush, or a flush during an end, is ignored.
    if (m_flushRequested || m_endRequested)
        return;
    m_flushRequested = true;
    m_flushSignalled = false;
    if (!m_connection || m_paused) {
        // No service to ask: answered once the queued output is taken.
        if (m_out.head.m_first) {
            m_flushAnswerPending = true;
        } else {
            m_flushRequested = false;
            Wake(kTranscoderStreamFlushed);
        }
        return;
    }
    // With input still queued, TakeMediaToSend signals the flush after the last chunk goes out.
    if (!m_in.head.m_first)
        m_connection->LinkHasControl(this);
}

bool CTranscoderSessionLink::RequestEnd()
{
    ScopedLock lock(&m_mutex);
    // Queued input is discarded. The return value is false when the end is answered at once
    // because no service will see it.
    Drain(m_in);
    m_flushRequested = m_flushSent = m_flushAnswerPending = false;
    m_inputWaiting = false;
    if (!m_connection || m_paused) {
        Wake(kTranscoderStreamEnded);
        return false;
    }
    m_endRequested = true;
    m_endSent = false;
    m_connection->LinkHasControl(this);
    return true;
}

void CTranscoderSessionLink::OnFlushed()
{
    ScopedLock lock(&m_mutex);
    if (!m_flushRequested)
        return;
    // The flush answer waits until the stream has taken all queued output; TakeOutput then gives
    // it.
    if (m_out.head.m_first) {
        m_flushAnswerPending = true;
        return;
    }
    m_flushRequested = m_flushSent = false;
    Wake(kTranscoderStreamFlushed);
}

void CTranscoderSessionLink::OnEnded()
{
    ScopedLock lock(&m_mutex);
    // Any end answer clears a suspension, even one this link did not ask for.
    m_suspended = false;
    if (!m_endRequested)
        return;
    m_endRequested = m_endSent = false;
    Drain(m_out);
    Wake(kTranscoderStreamEnded);
}

void CTranscoderSessionLink::Suspend()
{
    // Keeps the link off the media list until ResumeByService or OnEnded.
    ScopedLock lock(&m_mutex);
    m_suspended = true;
}

void CTranscoderSessionLink::ResumeByService()
{
    ScopedLock lock(&m_mutex);
    m_suspended = false;
    if (m_in.head.m_first && MayJoinMediaList())
        m_connection->LinkHasMedia(this);
}

// A flush or end under way is answered to the stream now: no service will.
void CTranscoderSessionLink::AnswerPendingHandshakes()
{
    // Callers hold m_mutex.
    if (m_flushRequested) {
        m_flushRequested = m_flushSent = m_flushAnswerPending = false;
        Wake(kTranscoderStreamFlushed);
    }
    if (m_endRequested) {
        m_endRequested = m_endSent = false;
        Wake(kTranscoderStreamEnded);
    }
}

void CTranscoderSessionLink::Pause()
{
    ScopedLock lock(&m_mutex);
    m_dropQueuedUntilKey = true;
    m_dropOutputUntilKey = true;
    AnswerPendingHandshakes();
    m_paused = true;
}

void CTranscoderSessionLink::Resume(uint32_t sessionId)
{
    ScopedLock lock(&m_mutex);
    // The recreated session's id replaces the old one, and queued input rejoins the media list.
    m_sessionId = sessionId;
    m_paused = false;
    if (m_in.head.m_first && MayJoinMediaList())
        m_connection->LinkHasMedia(this);
}

void CTranscoderSessionLink::Close()
{
    ScopedLock lock(&m_mutex);
    // Output already queued stays, so the stream can still take it before it sees detached.
    Drain(m_in);
    m_dropInputUntilKey = m_dropQueuedUntilKey = m_inputWaiting = m_outputFull = false;
    m_suspended = m_paused = false;
    AnswerPendingHandshakes();
    m_connection = nullptr;
    // The stream learns that the session is gone when it takes output.
    Wake(kTranscoderStreamReadOn);
}

bool CTranscoderSessionLink::IsClosed()
{
    ScopedLock lock(&m_mutex);
    // A paused link still has its connection, so it does not count as closed.
    return !m_connection && !m_paused;
}

bool CTranscoderSessionLink::IsPaused()
{
    ScopedLock lock(&m_mutex);
    return m_paused;
}

bool CTranscoderSessionLink::HasMedia()
{
    ScopedLock lock(&m_mutex);
    return m_in.head.m_first != nullptr && MayJoinMediaList();
}

void CTranscoderSessionLink::SetOutputDescription(const std::vector<uint8_t>& config, uint32_t width,
                                                  uint32_t height)
{
    ScopedLock lock(&m_mutex);
    m_outputConfig = config;
    m_outputWidth = width;
    m_outputHeight = height;
}

void CTranscoderSessionLink::GetOutputDescription(std::vector<uint8_t>* config, uint32_t* width, uint32_t* height)
{
    ScopedLock lock(&m_mutex);
    *config = m_outputConfig;
    *width = m_outputWidth;
    *height = m_outputHeight;
}

void CTranscoderSessionLink::DropUnattached()
{
    {
        ScopedLock lock(&m_mutex);
        if (!m_streamAttached) {
            // No stream will come: the session ends at the service.
            m_streamAttached = true;
            if (m_connection)
                m_connection->UnregisterSession(this);
        }
    }
    // Releases the caller's reference whether or not the session was unregistered.
    Release();
}

void CTranscoderSessionLink::DetachStream()
{
    ITranscoderLinkConnection* connection;
    {
        ScopedLock lock(&m_mutex);
        // Only the first detach resets the link and releases the reference; later calls return
        // early.
        if (!m_stream)
            return;
        m_stream = nullptr;
        Drain(m_in);
        Drain(m_out);
        m_dropInputUntilKey = m_dropQueuedUntilKey = m_inputWaiting = m_outputFull = m_dropOutputUntilKey = false;
        m_flushRequested = m_flushSent = m_flushAnswerPending = m_endRequested = m_endSent = false;
        connection = m_connection;
        if (connection)
            connection->UnregisterSession(this);
    }
    Release();
}

/*
 * Implements the CStreamIO base that every source, sink and muxer stage shares. The constructor
 * sets each field to an idle value, creates the three mutexes, the two byte queues and the timer
 * contexts. Bind and AttachToStream then wire up the file, container, stream record, allocators,
 * prebuffer and input queue. Close reasons are kept under m_lock. User messages and container
 * events travel through CQueues as byte elements. RunCloseSteps runs the shared end sequence once,
 * and the destructor reports the close to the host, logs the disconnect and releases every
 * reference the object still holds.
 */
#include "Engine/StreamIO/CStreamIO.h"

#include <cstdio>
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/Lists/CQueue.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Capacity given to each of the two CQueues the constructor makes (user messages and container
// events); a push that the queue refuses drops the element.
const uint32_t kEventQueueCapacity = 100;
// Pictures an MJPEG viewer's queue holds at most while its socket takes
// nothing more (besides the one being written to it).
const uint32_t kNewestPicturesBacklog = 3;

// Indexed by container id in GetContainerName, so the order must match the ids; an id past the
// last entry prints as unknown.
const char* const kContainerNames[] = {
    "CONTAINER_UNKNOWN",       "CONTAINER_MP4_SOURCE",     "CONTAINER_MP4_SINK",     "CONTAINER_RTMP_SERVER",
    "CONTAINER_RTMP_CLIENT",   "CONTAINER_MJPEG_SINK",     "CONTAINER_V4L2_SOURCE",  "CONTAINER_HLS_SINK_LIVE",
    "CONTAINER_HLS_SINK_VOD",  "CONTAINER_DASH_SINK_LIVE", "CONTAINER_DASH_SINK_VOD", "CONTAINER_RTP_SINK",
    "CONTAINER_RTSP_SERVER",   "CONTAINER_RTSP_CLIENT",
};

// Adapters with a plain function signature, handed to SServerFilePollFdData::Init so the poll
// record can take and drop references on the owning runnable through a void pointer.
int32_t AddRefThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->AddRef();
}

int32_t ReleaseThunk(void* runnable)
{
    return static_cast<CRunnable*>(runnable)->Release();
}

// The event callback given to the poll record at construction; it does nothing.
void NoEvent(void*, SServerFilePollFdData*) {}

// Pops and releases elements until the queue answers empty; a null queue is a no-op. With events
// set, each element's bytes are an SContainerEvent pointer as PostContainerEvent stores it, so the
// event is freed before its holder element.
void DrainQueue(CQueue* queue, bool events)
{
    if (queue == nullptr)
        return;
    for (;;) {
        CBuffer element = CQueueFirstLocked(*queue);
        if (element.IsEmpty())
            break;
        if (events) {
            SContainerEvent* event = nullptr;
            // The pointer value is copied out of the element's byte array with memcpy rather than
            // read through a cast of those bytes.
            memcpy(&event, element.m_data, sizeof(event));
            ContainerEventFree(event);
        }
        element.Release();
    }
}

// The peer address of a file, at most size - 1 characters.
void PeerName(CFile* file, char* buffer, size_t size, const char* fallback)
{
    file->GetName(buffer, size);
    // An empty name or the text "n/a" is replaced by the fallback, cut to size - 1 characters and
    // always terminated.
    if (buffer[0] == 0 || strcmp(buffer, "n/a") == 0) {
        strncpy(buffer, fallback, size - 1);
        buffer[size - 1] = 0;
    }
}

}  // namespace

const char* GetQueuePlaceName(uint32_t id)
{
    // The ids are single bits (1, 2, 4, 8, 16); a combination of bits or any other value gives the
    // unknown text.
    switch (id) {
    case 1:
        return "QUEUE_PLACE_ID_SINK_INPUT";
    case 2:
        return "QUEUE_PLACE_ID_MUXER_INPUT";
    case 4:
        return "QUEUE_PLACE_ID_TRANSCODER_INPUT";
    case 8:
        return "QUEUE_PLACE_TS_LINK_IN_OUT";
    case 16:
        return "QUEUE_PLACE_PACKET_READER_INPUT";
    default:
        return "<unknown queue place id>";
    }
}

const char* GetContainerName(uint32_t id)
{
    // Bounds check against the table's length: with 14 names, an id of 14 or more gives the
    // unknown text instead of reading past the array.
    if (id < sizeof(kContainerNames) / sizeof(kContainerNames[0]))
        return kContainerNames[id];
    return "<unknown container id>";
}

// With a null server there is no pool, dispatcher or settings. m_server is then null, and
// AttachToStream and the socket counters dereference it, so those need a real server.
CStreamIO::CStreamIO(IStreamServer* server)
    : CRunnable(server != nullptr ? server->GetThreadPool() : nullptr, NO_GROUP, true),
      m_lock(nullptr),
      m_serverStreamInfo(nullptr),
      m_inPoll(false),
      m_reportClose(false),
      m_transcoderSourceId(0),
      m_virtualFd(0),
      m_flowControlled(0),
      m_noPrebuffer(0),
      m_failed(0),
      m_container(nullptr),
      m_containerId(0),
      m_file(nullptr),
      m_stream(nullptr),
      m_server(server),
      m_callbacks(server != nullptr ? server->GetDispatcher() : nullptr),
      m_queueLock(nullptr),
      m_inputClosed(false),
      m_linked(false),
      m_producer(nullptr),
      m_producerWaiting(false),
      m_passedOnAll(false),
      m_inputQueue(nullptr),
      m_linkState{0, 0, 0, nullptr, 0},
      m_consumersLock(nullptr),
      m_closingLinks(false),
      m_unlinked(false),
      m_deliveryStopped(false),
      m_deliveryOff(false),
      m_startBuffer(nullptr),
      m_prebuffer(nullptr),
      m_fanOutChunk(nullptr),
      m_fanOutResume(nullptr),
      m_userMessages(nullptr),
      m_userMessageCount(0),
      m_openTimeSet(false),
      m_openTime(0),
      m_lastChunkTime(0),
      m_activityBytes(0),
      m_readBytes(0),
      m_lastReportTime(0),
      m_droppedBytes(0),
      m_lastDropLogTime(-1),
      m_closeSecondPhase(0),
      m_transcoderLink(0),
      m_transcoding(0),
      m_readSize(0),
      m_outAllocator(nullptr),
      m_inAllocator(nullptr),
      m_direction(STREAM_IO_NONE),
      m_authData(nullptr),
      m_containerEvents(nullptr),
      m_closeReasonSet(false),
      m_closeReason{0, nullptr, 0, 0, nullptr},
      m_transcoderUseCount(0),
      m_transcoderUsed(false),
      m_sinkOption(nullptr),
      m_socketCounted(false),
      m_countedAsOutput(false),
      m_metricsEnabled(0),
      m_closeStepsDone(false),
      m_sourceLeft(false),
      m_secure(false),
      m_transport(0),
      m_streamRole(STREAM_ROLE_NONE),
      m_isRecorder(false),
      m_isAttached(false)
{
    // Each mutex lives in storage inside the object, and the destructor deletes all three.
    m_lock = PalMutexCreate(&m_lockStorage, "CStreamIO::lock");
    m_fdData.m_owner = nullptr;
    SServerFilePollFdData::Init(&m_fdData, this, &AddRefThunk, &ReleaseThunk, &NoEvent);
    m_queueLock = PalMutexCreate(&m_queueLockStorage, "CStreamIO::queueLock");
    m_consumersLock = PalMutexCreate(&m_consumersLockStorage, "CStreamIO::consumersLock");
    ListHeadInit(&m_consumers);
    ListHeadInit3(&m_linkNode);
    ListHeadInit3(&m_roleNode);
    ListHeadInit3(&m_recorderNode);
    ListHeadInit3(&m_attachNode);
    // TrackedConstruct may answer null; QueueUserMessage, WriteUserMessages, PostContainerEvent,
    // GetFirstContainerEvent and DrainQueue each check for that.
    m_userMessages = TrackedConstruct<CQueue>(TAVO_HERE, kEventQueueCapacity, 0u);
    m_containerEvents = TrackedConstruct<CQueue>(TAVO_HERE, kEventQueueCapacity, 0u);
    m_timers[0].Init(1, this, 2);
    m_timers[1].Init(1, this, 1);
    m_timers[2].Init(1, this, 2);
    CSettings* settings = server != nullptr ? server->GetConfig() : nullptr;
    // Metrics are on only for a positive setting; a missing or non-positive one gives 0, which
    // RunCloseSteps reads to skip CollectMetrics.
    m_metricsEnabled = settings != nullptr && settings->metricsEnabled > 0 ? settings->metricsEnabled : 0;
}

CStreamIO::~CStreamIO()
{
    // The container is shared by reference count; only the DecRef that reaches 0 deletes it.
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    m_container = nullptr;
    if (m_file != nullptr) {
        // The logged fd is the file's GetRfd and rfd its GetFd, matching this class's own GetFd
        // and GetRfd pairing.
        int64_t fd = m_file->GetRfd();
        int64_t rfd = m_file->GetFd();
        // Read under m_lock. When no reason was ever set, it holds the zeros and nulls of the
        // constructor.
        SCloseReason reason = GetCloseReason();
        SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode, reason.additionalErrorCode,
                                    reason.description};
        // The stream-close callback is posted only when the opener asked for it with
        // SetReportClose and a dispatcher exists.
        if (m_reportClose && m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_STREAM_CLOSE, fd, &info);
        // 21 bytes: PeerName keeps at most 20 characters plus the terminator.
        char address[21];
        PeerName(m_file, address, sizeof(address), "0.0.0.0");
        // A virtual HTTP connection has no port of its own: its mark (-10000
        // plain, -10001 TLS) is logged as the scheme.
        const int32_t port = m_file->GetPort();
        // 16 bytes hold any 32-bit decimal port with its sign, or the scheme text.
        char portText[16];
        if (port == -10000 || port == -10001)
            snprintf(portText, sizeof(portText), "%s", port == -10001 ? "https" : "http");
        else
            snprintf(portText, sizeof(portText), "%d", static_cast<int>(port));
        LogPrint(g_accessLog, "Disconnected fd:%lld rfd:%lld %s:%s", (long long)fd, (long long)rfd, address, portText);
        // Logs nothing when no close reason was set.
        LogCloseReason(fd, rfd);
        // Stream sockets also get a connection-close callback carrying the file's byte and error
        // counters, with the same close-reason info.
        if (m_file->IsStreamSocket() && m_callbacks != nullptr) {
            SFileStatistics statistics;
            m_file->GetStatistics(&statistics);
            SConnectionCloseRecord record = {statistics.bytesRead, statistics.bytesWritten, statistics.readErrors,
                                             statistics.writeErrors, statistics.firstReadErrno,
                                             statistics.firstWriteErrno};
            PostCallback(m_callbacks, CALLBACK_CONNECTION_CLOSE, fd, &info, &record);
        }
        // The file is closed before this object drops its reference, whatever other references to
        // it remain.
        m_file->Close();
        m_file->Release();
        m_file = nullptr;
    }
    // Both calls check their own state (m_socketCounted, m_stream), so they do nothing when
    // RunCloseSteps already ran them.
    UncountSocket();
    ReleaseStream();
    m_pendingOutput.Release();
    if (m_inputQueue != nullptr) {
        // Chunks still queued for this consumer are released one by one before the queue itself is
        // destroyed.
        while (SMediaChunk* chunk = m_inputQueue->Pop())
            ReleaseChunk(chunk);
        TrackedDestroy(m_inputQueue, TAVO_HERE);
    }
    if (m_inAllocator != nullptr)
        m_inAllocator->Release();
    TrackedDestroy(m_startBuffer, TAVO_HERE);
    TrackedDestroy(m_prebuffer, TAVO_HERE);
    m_leftover.Release();
    if (m_outAllocator != nullptr)
        m_outAllocator->Release();
    if (m_serverStreamInfo != nullptr)
        m_serverStreamInfo->Release();
    SharedBufferRelease(m_authData);
    // Container events are drained before their queue is destroyed, so each queued event is freed
    // and not only its holder bytes.
    DrainQueue(m_containerEvents, true);
    DrainQueue(m_userMessages, false);
    TrackedDestroy(m_containerEvents, TAVO_HERE);
    TrackedDestroy(m_userMessages, TAVO_HERE);
    PalMutexDelete(m_consumersLock);
    if (m_linkState.waiting != nullptr)
        TrackedDeleteArray(m_linkState.waiting, TAVO_HERE);
    PalMutexDelete(m_queueLock);
    SServerFilePollFdData::ReleaseFdContext(&m_fdData);
    PalMutexDelete(m_lock);
}

CResult CStreamIO::Run(int)
{
    return CResult();
}

void CStreamIO::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

void CStreamIO::Bind(CFile* file, CMediaContainer* container, SServerStreamInfo* info, uint32_t containerId)
{
    // Each new reference is taken before the old one is dropped. Rebinding the same file,
    // container or record therefore never releases its last reference in between. A null file
    // leaves the old descriptor in m_fdData.
    if (file != nullptr)
        file->AddRef();
    if (m_file != nullptr)
        m_file->Release();
    m_file = file;
    if (container != nullptr)
        container->AddRef();
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    m_container = container;
    if (info != nullptr)
        info->AddRef();
    if (m_serverStreamInfo != nullptr)
        m_serverStreamInfo->Release();
    m_serverStreamInfo = info;
    m_containerId = containerId;
    // The container's read size is cached for reads; without a container it is 0.
    m_readSize = container != nullptr ? static_cast<int32_t>(container->GetReadSize()) : 0;
    if (file != nullptr)
        m_fdData.m_descriptor = file->GetRfd();
}

void CStreamIO::SetOpenTime(int64_t timeMs)
{
    m_openTime = timeMs;
    m_openTimeSet = true;
}

void CStreamIO::SetAuthData(char* sharedText)
{
    // The reference is taken before locking and the old record released after unlocking, so the
    // lock covers only the pointer swap.
    SharedBufferAddRef(sharedText);
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    char* old = m_authData;
    m_authData = sharedText;
    PalMutexUnlock(m_lock);
    SharedBufferRelease(old);
}

char* CStreamIO::GetAuthData()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // AddRef happens inside the lock, so a concurrent SetAuthData cannot release the record
    // between the read and the AddRef.
    char* data = SharedBufferAddRef(m_authData);
    PalMutexUnlock(m_lock);
    return data;
}

CFile* CStreamIO::GetFile()
{
    if (m_file != nullptr)
        m_file->AddRef();
    return m_file;
}

int64_t CStreamIO::GetFd() const
{
    // Without a file, the answer is m_virtualFd, which stays 0 unless SetVirtualFd was called.
    return m_file != nullptr ? m_file->GetRfd() : m_virtualFd;
}

int64_t CStreamIO::GetRfd() const
{
    return m_file != nullptr ? m_file->GetFd() : 0;
}

bool CStreamIO::AttachToStream(CMediaStream* stream, int32_t direction)
{
    // A second call after a successful attach answers true and changes nothing. A null stream, or
    // one without stream info, answers false.
    if (m_stream != nullptr)
        return true;
    if (stream == nullptr)
        return false;
    // This info reference is released on every later return path.
    CStreamInfo* info = stream->GetStreamInfo();
    if (info == nullptr)
        return false;
    CSettings* settings = m_server->GetConfig();
    m_direction = direction;
    m_stream = stream;
    // A connection on the configured transcode port marks the stream as transcoder-fed; that flag
    // later selects transcodeBufferingMs for the input queue.
    if (m_file != nullptr && settings != nullptr && m_file->GetPort() == settings->transcodePort) {
        m_transcoderLink = 1;
        stream->MarkTranscoderFed();
    } else {
        m_transcoderLink = 0;
    }
    // This stream reference is the one ReleaseStream drops.
    stream->AddRef();

    // The stream's allocator is shared with a reference of its own. Without one, a new allocator
    // is created and handed to the stream, and this object keeps the reference Create gave.
    CBasicAllocator* allocator = stream->GetAllocator();
    if (allocator != nullptr) {
        allocator->AddRef();
    } else {
        allocator = CBasicAllocator::Create(nullptr);
        if (allocator != nullptr)
            stream->SetAllocator(allocator);
    }
    if (m_outAllocator != nullptr)
        m_outAllocator->Release();
    m_outAllocator = allocator;
    // A muxer stage hands its allocators to neither its container nor its file.
    if (direction != STREAM_IO_MUXER) {
        if (m_container != nullptr)
            m_container->SetAllocators(m_inAllocator, m_outAllocator);
        if (m_file != nullptr)
            m_file->SetWriteAllocator(m_inAllocator);
    }

    // Any direction other than input, output or muxer leaves the group at NO_GROUP and gets
    // neither a prebuffer nor an input queue.
    switch (direction) {
    case STREAM_IO_INPUT:
        SetGroup(INPUT_GROUP);
        break;
    case STREAM_IO_OUTPUT:
        SetGroup(OUTPUT_GROUP);
        break;
    case STREAM_IO_MUXER:
        break;
    default:
        SetGroup(NO_GROUP);
        info->Release();
        return true;
    }

    // A prebuffer is made only without flow control, without SetNoPrebuffer and when none exists.
    // An output direction keeps duration at -1, so sinks get none here. A negative minimum from
    // the server also means none.
    if (m_flowControlled == 0 && m_noPrebuffer == 0 && m_prebuffer == nullptr) {
        int32_t duration = -1;
        if (direction == STREAM_IO_INPUT)
            duration = m_server->GetMinBufferingMs(m_containerId, PREBUFFERING_PLACE_SOURCE_OUTPUT);
        else if (direction == STREAM_IO_MUXER && ContainerKindOf(m_containerId).muxerOutputPrebuffered)
            duration = m_server->GetMinBufferingMs(m_containerId, PREBUFFERING_PLACE_MUXER_OUTPUT);
        if (duration >= 0)
            m_prebuffer = TrackedConstruct<CPrebuffer>(TAVO_HERE, static_cast<IMediaChunkAllocator*>(m_server),
                                                       info, static_cast<uint64_t>(duration));
    }

    // Made once. Recording containers use recordBufferingMs, transcoder-fed streams use
    // transcodeBufferingMs, and everything else takes the server's maximum for the sink input
    // (output) or the muxer input (input and muxer). A negative limit becomes 0.
    if (m_inputQueue == nullptr) {
        int32_t limit;
        if (ContainerKindOf(m_containerId).records && settings != nullptr)
            limit = settings->recordBufferingMs;
        else if (stream->IsTranscoderFed() && settings != nullptr)
            limit = settings->transcodeBufferingMs;
        else
            limit = m_server->GetMaxBufferingLengthMs(
                m_containerId, m_flowControlled,
                direction == STREAM_IO_OUTPUT ? BUFFERING_PLACE_SINK_INPUT : BUFFERING_PLACE_MUXER_INPUT);
        m_inputQueue = TrackedConstruct<CMediaChunksQueue>(TAVO_HERE, static_cast<uint32_t>(limit < 0 ? 0 : limit),
                                                           false);
        // An MJPEG viewer that falls behind gets the newest pictures: each
        // is a copy of its own, so its backlog stays within a few of them.
        // (A file played to one viewer waits for it instead.)
        if (m_inputQueue != nullptr && ContainerKindOf(m_containerId).keepsNewest && direction == STREAM_IO_OUTPUT &&
            m_flowControlled == 0)
            m_inputQueue->SetKeepNewest(kNewestPicturesBacklog);
    }
    // Releases the stream info taken at the start of the attach.
    info->Release();
    return true;
}

void CStreamIO::ReleaseStream()
{
    if (m_stream != nullptr) {
        m_stream->Release();
        m_stream = nullptr;
    }
}

void CStreamIO::WriteToFile(CResult& result)
{
    // A null file or an empty buffer just releases the result's buffer.
    if (m_file == nullptr || result.m_buffer.m_size == 0) {
        result.m_buffer.Release();
        return;
    }
    // Whatever Write hands back unwritten is released here, and the result's buffer is reset so
    // the caller cannot release the same bytes again.
    CBuffer left = m_file->Write(result.m_buffer);
    result.m_buffer = CBuffer();
    left.Release();
}

bool CStreamIO::IsOpenCompleted()
{
    return true;
}

void CStreamIO::OnNoConsumers() {}

// ---------------------------------------------------------------- close reason

void CStreamIO::SetCloseReasonRecord(const SCloseReason& record)
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // Once a record is stored, every later one is ignored for the life of the object.
    if (!m_closeReasonSet) {
        m_closeReason = record;
        m_closeReasonSet = true;
    }
    PalMutexUnlock(m_lock);
}

void CStreamIO::SetCloseReason(int32_t reason)
{
    SCloseReason record = {reason, nullptr, 0, 0, nullptr};
    SetCloseReasonRecord(record);
}

void CStreamIO::SetCloseReasonWithCode(int32_t reason, int32_t errorCode)
{
    SCloseReason record = {reason, nullptr, errorCode, 0, nullptr};
    SetCloseReasonRecord(record);
}

void CStreamIO::SetInternalErrorCloseReason(const char* sourceFile, int32_t line)
{
    // For internal and processing errors, the source line goes into errorCode and the source file
    // name into description.
    SCloseReason record = {STREAM_IO_REASON_INTERNAL_ERROR, nullptr, line, 0, sourceFile};
    SetCloseReasonRecord(record);
}

void CStreamIO::SetProcessingErrorCloseReason(const char* sourceFile, int32_t line)
{
    SCloseReason record = {STREAM_IO_REASON_PROCESSING_ERROR, nullptr, line, 0, sourceFile};
    SetCloseReasonRecord(record);
}

SCloseReason CStreamIO::GetCloseReason()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    SCloseReason record = m_closeReason;
    PalMutexUnlock(m_lock);
    return record;
}

void CStreamIO::LogCloseReason(int64_t fd, int64_t rfd)
{
    // The record is copied under m_lock and logged after unlocking, so the log write never holds
    // the lock. Null strings print as empty, and rfd is shown only when positive.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    bool set = m_closeReasonSet;
    SCloseReason r = m_closeReason;
    PalMutexUnlock(m_lock);
    if (!set)
        return;
    const char* method = r.methodName != nullptr ? r.methodName : "";
    const char* description = r.description != nullptr ? r.description : "";
    if (rfd > 0)
        LogPrint(g_accessLog,
                 "Close reason (streamIO): fd:%lld rfd:%lld  reason:%d  methodName:\"%s\"  errorCode:%d  "
                 "additionalErrorCode:%d  description:\"%s\"",
                 (long long)fd, (long long)rfd, r.reason, method, r.errorCode, r.additionalErrorCode, description);
    else
        LogPrint(g_accessLog,
                 "Close reason (streamIO): fd:%lld  reason:%d  methodName:\"%s\"  errorCode:%d  "
                 "additionalErrorCode:%d  description:\"%s\"",
                 (long long)fd, r.reason, method, r.errorCode, r.additionalErrorCode, description);
}

// ---------------------------------------------------------------- messages and events

void CStreamIO::QueueUserMessage(const void* bytes, uint32_t length)
{
    // A null or empty message is ignored. The copy is a tracked array owned by the queue element
    // and is released when the push fails.
    if (bytes == nullptr || length == 0)
        return;
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (copy == nullptr) {
        LogPrint(g_errorLog, "Could not send user message of %d bytes", (int)length);
        return;
    }
    memcpy(copy, bytes, length);
    CBuffer element;
    element.InitArray(copy, length);
    if (m_userMessages == nullptr || CQueuePush(*m_userMessages, element, 0, 0) != 0) {
        LogPrint(g_errorLog, "Could not send user message of %d bytes", (int)length);
        element.Release();
        return;
    }
    // The count is raised only after a successful push, with release order, so a WriteUserMessages
    // that sees it above 0 with acquire finds the element queued.
    m_userMessageCount.fetch_add(1, std::memory_order_release);
}

void CStreamIO::WriteUserMessages()
{
    if (m_container == nullptr || m_userMessages == nullptr)
        return;
    // Messages are written only while no container output waits. After the first one whose write
    // leaves output in m_pendingOutput, the loop stops, and the rest stay queued.
    while (m_pendingOutput.m_size == 0 && m_userMessageCount.load(std::memory_order_acquire) > 0) {
        CBuffer message = CQueueFirstLocked(*m_userMessages);
        if (message.IsEmpty())
            return;
        m_userMessageCount.fetch_sub(1, std::memory_order_relaxed);
        CBuffer data;
        SMediaChunk* chunk = nullptr;
        if (m_outAllocator != nullptr && m_outAllocator->AllocBuffer(message.m_size, data) != 0)
            chunk = m_server->AllocMediaChunk();
        // When no buffer or chunk record can be had, the message is dropped and the loop moves on
        // to the next one.
        if (chunk == nullptr) {
            data.Release();
            message.Release();
            continue;
        }
        memcpy(data.m_cursor, message.m_cursor, message.m_size);
        chunk->m_kind = MEDIA_CHUNK_DATA_CHANNEL;
        // A track index of -1 marks a data-channel chunk belonging to no track. Its times are the
        // last chunk's, so the message sits at the stream's current position.
        chunk->m_trackIndex = static_cast<uint32_t>(-1);
        chunk->m_timestampMs = chunk->m_decodeTimeMs = m_lastChunkTime;
        chunk->m_buffer = data;
        CResult written = m_container->write(*chunk);
        // The loop condition guarantees m_pendingOutput was empty, so nothing waiting is
        // overwritten here.
        m_pendingOutput = written.m_buffer;
        ReleaseChunk(chunk);
        message.Release();
    }
}

void CStreamIO::PostContainerEvent(SContainerEvent& event)
{
    // The event is moved into a heap copy, and the queue element holds only that copy's pointer as
    // bytes; GetFirstContainerEvent and DrainQueue read it back. When any step fails, the copy is
    // freed.
    SContainerEvent* copy = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    if (copy == nullptr)
        return;
    ContainerEventInit(*copy);
    ContainerEventMove(event, *copy);
    uint8_t* holder = static_cast<uint8_t*>(TrackedNewArrayNothrow(sizeof(copy), TAVO_HERE));
    if (holder == nullptr) {
        ContainerEventFree(copy);
        return;
    }
    memcpy(holder, &copy, sizeof(copy));
    CBuffer element;
    element.InitArray(holder, sizeof(copy));
    if (m_containerEvents == nullptr || CQueuePush(*m_containerEvents, element, 0, 0) != 0) {
        ContainerEventFree(copy);
        element.Release();
    }
}

SContainerEvent* CStreamIO::GetFirstContainerEvent()
{
    if (m_containerEvents == nullptr)
        return nullptr;
    CBuffer element = CQueueFirstLocked(*m_containerEvents);
    if (element.IsEmpty())
        return nullptr;
    SContainerEvent* event = nullptr;
    // The holder element is released, but the event it pointed to now belongs to the caller.
    memcpy(&event, element.m_data, sizeof(event));
    element.Release();
    return event;
}

// ---------------------------------------------------------------- sockets and tracks

void CStreamIO::CountSocket()
{
    // Counts only once, and only for input or output. m_countedAsOutput keeps the kind, so
    // UncountSocket lowers the same counter even if m_direction changes later.
    if (m_socketCounted || (m_direction != STREAM_IO_INPUT && m_direction != STREAM_IO_OUTPUT))
        return;
    m_countedAsOutput = m_direction == STREAM_IO_OUTPUT;
    m_server->ChangeSocketCount(m_countedAsOutput ? 2 : 1, 1);
    m_socketCounted = true;
}

void CStreamIO::UncountSocket()
{
    if (!m_socketCounted)
        return;
    m_server->ChangeSocketCount(m_countedAsOutput ? 2 : 1, -1);
    m_socketCounted = false;
}

STrackList* CStreamIO::BuildTrackList()
{
    // The block is laid out as the list header and the entry array, rounded up to 8 bytes,
    // followed by each track's extradata, each rounded up to 8. For example, two tracks with 5 and
    // 0 extradata bytes give round8(header + 2 entries) + 8.
    if (m_container == nullptr)
        return nullptr;
    CStreamInfo* table = m_container->GetStreamInfo();
    IMediaContentInfo* info = table != nullptr ? ContentInfoOf(table) : nullptr;
    if (info == nullptr) {
        if (table != nullptr)
            table->Release();
        return nullptr;
    }
    const uint32_t count = info->GetStreamsNumber();
    size_t size = sizeof(STrackList) + sizeof(STrackListEntry) * count;
    size = (size + 7) / 8 * 8;
    for (uint32_t i = 0; i < count; i++) {
        const SContentStream* stream = info->GetStream(i);
        if (stream != nullptr && stream->extradata != nullptr)
            size += (stream->extradataSize + 7u) / 8u * 8u;
    }
    uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (block == nullptr) {
        table->Release();
        return nullptr;
    }
    // Zeroed, so a track whose stream is null keeps kind, codec, sizes and config at 0 and null.
    memset(block, 0, size);
    STrackList* list = reinterpret_cast<STrackList*>(block);
    list->count = static_cast<int32_t>(count);
    list->tracks = reinterpret_cast<STrackListEntry*>(block + sizeof(STrackList));
    uint8_t* bytes = block + (sizeof(STrackList) + sizeof(STrackListEntry) * count + 7) / 8 * 8;
    for (uint32_t i = 0; i < count; i++) {
        const SContentStream* stream = info->GetStream(i);
        STrackListEntry& entry = list->tracks[i];
        if (stream == nullptr)
            continue;
        entry.kind = static_cast<int32_t>(stream->mediaType);
        entry.bitRate = static_cast<int32_t>(stream->bitRate);
        if (stream->mediaType == MEDIA_TYPE_VIDEO) {
            // Video codecs 1 to 3 are kept as they are. Audio codecs 1 to 5 map to 100 to 104
            // (codec 2 gives 101). Any other codec gives 0.
            entry.codec = stream->codec >= 1 && stream->codec <= 3 ? static_cast<int32_t>(stream->codec) : 0;
            const SContentVideoStream* video = static_cast<const SContentVideoStream*>(stream);
            entry.u.video.width = video->width;
            entry.u.video.height = video->height;
            entry.u.video.frameRate = video->frameRate;
        } else if (stream->mediaType == MEDIA_TYPE_AUDIO) {
            entry.codec = stream->codec >= 1 && stream->codec <= 5 ? static_cast<int32_t>(stream->codec) + 99 : 0;
            const SContentAudioStream* audio = static_cast<const SContentAudioStream*>(stream);
            entry.u.audio.sampleRate = audio->sampleRate;
            entry.u.audio.channels = audio->channels;
        }
        // An extradata pointer with size 0 adds no bytes at either sizing or copying, so the
        // cursor stays within the block.
        if (stream->extradata != nullptr && stream->extradataSize != 0) {
            memcpy(bytes, stream->extradata, stream->extradataSize);
            entry.config = bytes;
            entry.configLength = stream->extradataSize;
            bytes += (stream->extradataSize + 7u) / 8u * 8u;
        }
    }
    // Releases the stream table reference taken from the container.
    table->Release();
    return list;
}

// ---------------------------------------------------------------- close

void CStreamIO::RunCloseSteps()
{
    // The flag makes a repeated call a no-op. The closing Release drops the running reference,
    // which may be the last one, so members must not be touched after it.
    if (m_closeStepsDone)
        return;
    m_closeStepsDone = true;
    CancelTimers();
    if (m_metricsEnabled != 0)
        CollectMetrics();
    if (m_serverStreamInfo != nullptr)
        m_server->UnregisterStreamIO(m_serverStreamInfo);
    if (m_stream != nullptr)
        m_stream->RemoveStreamIO(this);
    UnlinkAll();
    UncountSocket();
    ReleaseStream();
    Release();
}

/*
 * Turns variadic event arguments into a heap record of 64-bit slots, described by a per-type
 * layout string, wraps the record in a reference-counted CCbJob and pushes the job onto one of two
 * lanes, each a queue served by its own worker thread. CallbackLaneNext is the worker's source of
 * jobs: it drops the finished job's lane reference and takes the next job under the queue lock,
 * clearing the lane's busy flag when none is left. CCbJob::Run decodes the slots back into the
 * host's on* arguments and frees the record through the same layout. The queue lock guards both
 * the stopping flag and each lane's busy flag.
 */
#include "Engine/API/CCallbackDispatcher.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "Engine/MemoryManagement/Lists/CQueue.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace {

// Record layout per type, one 64-bit slot per letter:
//   L int64          i int, sign-extended        s text, copied
//   S text handed over by the poster             T track list handed over
//   I SCallbackStreamInfo copy (one block)       P SCallbackPublishRecord copy
//   C SConnectionCloseRecord copy                A array handed over, freed after the call
//   p pointer passed on, the host's from then on
const char* const kLayouts[CALLBACK_TYPE_COUNT] = {
    "Lsisi",   // 0 onConnect
    "Lss",     // 1 onSourceStreamCreate
    "LI",      // 2 onStreamClose
    "LssPT",   // 3 onPublish
    "Lss",     // 4 onPlay
    "Lss",     // 5 onPushDone
    "LsLL",    // 6 onFileStored
    "Ls",      // 7 onFileCreated
    "Ls",      // 8 onFileOpened
    "L",       // 9 onFileClosed
    nullptr,   // 10 not a callback
    "Lss",     // 11 onTranscoderPull
    "Lss",     // 12 onTranscoderPush
    "Lsi",     // 13 onMetaChunk
    "Li",      // 14 onSlowSink
    "Lsi",     // 15 onUserMessage
    "siiLLi",  // 16 onMetricsUpdate
    "Ls",      // 17 onError
    "L",       // 18 onEventBuffer
    "L",       // 19 onEventBufferEnd
    "Lii",     // 20 onEventTrigger
    "Lisi",    // 21 onConnectionOpen
    "LIC",     // 22 onConnectionClose
    "iiA",     // 23 onConnectTranscoderServices
    "iiA",     // 24 onDisconnectTranscoderServices
    "ii",      // 25 onTranscoderServiceStateChanged
    "iL",      // 26 onStartTranscoding
    "ip",      // 27 onTranscoderStatistics
    "Liii",    // 28 onIceCandidatesReady
    "Lii",     // 29 onWebRtcStreamingStart
    "L",       // 30 onCloseWebRtcSession
    "L",       // 31 onSetWebRtcRemoteOffer
    "iSiS",    // 32 onHttpRequest
};

// Null for type 10 and for any id outside 0..32; PostCallback reports that as -1, and FreeRecord
// then frees the record alone.
const char* LayoutOf(int type)
{
    return type >= 0 && type < CALLBACK_TYPE_COUNT ? kLayouts[type] : nullptr;
}

// Types 13, 14, 15 and 17 go to lane 1; every other valid type goes to lane 0.
bool IsLaneB(int type)
{
    return type == CALLBACK_META_CHUNK || type == CALLBACK_SLOW_SINK || type == CALLBACK_USER_MESSAGE ||
           type == CALLBACK_ERROR;
}

// Slots hold pointers as integers, and going through uintptr_t in both directions returns the same
// pointer.
uint64_t FromPointer(const void* pointer)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

template <class T>
T* ToPointer(uint64_t slot)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(slot));
}

char* CopyText(const char* text)
{
    // A null text stays null in its slot rather than becoming an empty copy.
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    // n + 1 bytes so the terminator is copied too: "abc" takes 4 bytes.
    char* copy = static_cast<char*>(TrackedNewArray(n + 1, TAVO_HERE));
    memcpy(copy, text, n + 1);
    return copy;
}

template <class T>
T* CopyValue(const T* value)
{
    // A null source gives a zeroed block instead of a null slot, so Run always has a record to
    // hand to the host.
    T* copy = static_cast<T*>(TrackedNewArray(sizeof(T), TAVO_HERE));
    if (value != nullptr)
        memcpy(copy, value, sizeof(T));
    else
        memset(copy, 0, sizeof(T));
    return copy;
}

// Frees what the record owns, then the record.
void FreeRecord(int type, uint64_t* record)
{
    if (record == nullptr)
        return;
    const char* layout = LayoutOf(type);
    // The layout is walked in step with the slots, so letter i describes record[i]. For "LssPT",
    // slots 1 to 4 are freed and slot 0, a plain integer, is not.
    for (int i = 0; layout != nullptr && layout[i] != 0; i++) {
        switch (layout[i]) {
        case 's':
        case 'S':
        case 'T':
        case 'A':
        case 'I':
        case 'P':
        case 'C':
            TrackedDeleteArray(ToPointer<void>(record[i]), TAVO_HERE);
            break;
        // 'p' lands here: that pointer is the host's once delivered, so the record never frees it.
        default:
            break;
        }
    }
    // The record itself is the one tracked array of slots that PostCallback allocated.
    TrackedDeleteArray(record, TAVO_HERE);
}

// The queue element points at the job but must not free it; the job's lifetime follows its
// reference count.
void NoFree(void*, uintptr_t) {}

}  // namespace

SCallbackStreamInfo* CopyCallbackRecord(const SCallbackStreamInfo* info)
{
    // A null info is copied as an empty record, so callers always get a block they can
    // dereference.
    SCallbackStreamInfo empty = {0, nullptr, 0, 0, nullptr};
    if (info == nullptr)
        info = &empty;
    // Lengths include the terminator, and an empty text counts 0 and ends up null. For example,
    // methodName "play" with an empty description gives a block of sizeof(SCallbackStreamInfo) + 5
    // bytes.
    size_t method = info->methodName != nullptr && info->methodName[0] != 0 ? strlen(info->methodName) + 1 : 0;
    size_t description = info->description != nullptr && info->description[0] != 0 ? strlen(info->description) + 1 : 0;
    uint8_t* block = static_cast<uint8_t*>(TrackedNewArray(sizeof(SCallbackStreamInfo) + method + description, TAVO_HERE));
    // The struct is copied to the start of the block; its text pointers still point at the
    // caller's strings until they are reset below.
    SCallbackStreamInfo* copy = new (block) SCallbackStreamInfo(*info);
    // The texts sit right after the struct, so freeing the block frees them too; this is why
    // FreeRecord frees an 'I' slot with one call.
    char* texts = reinterpret_cast<char*>(block + sizeof(SCallbackStreamInfo));
    copy->methodName = nullptr;
    copy->description = nullptr;
    if (method != 0) {
        memcpy(texts, info->methodName, method);
        copy->methodName = texts;
        texts += method;
    }
    if (description != 0) {
        memcpy(texts, info->description, description);
        copy->description = texts;
    }
    return copy;
}

// ---------------------------------------------------------------------------

CCbJob::CCbJob(int type, CServer* server, CCallbackDispatcher* dispatcher, uint64_t* record)
    : CRunnable(nullptr, NO_GROUP, false), m_type(type), m_server(server), m_dispatcher(dispatcher), m_record(record)
{
}

CCbJob::~CCbJob()
{
    // Only a job that never ran still holds its record.
    FreeRecord(m_type, m_record);
    m_record = nullptr;
}

void CCbJob::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

CResult CCbJob::Run(int)
{
    // The record is null once the job has run, so a second Run only drops a reference.
    uint64_t* r = m_record;
    if (r != nullptr) {
        auto text = [r](int i) { return ToPointer<const char>(r[i]); };
        // 'i' slots were sign-extended on the way in, so narrowing them back restores the value:
        // -1, stored as all ones, reads back as -1.
        auto i32 = [r](int i) { return static_cast<int>(static_cast<int64_t>(r[i])); };
        auto i64 = [r](int i) { return static_cast<int64_t>(r[i]); };
        switch (m_type) {
        case CALLBACK_CONNECT: onConnect(i64(0), text(1), i32(2), text(3), i32(4)); break;
        case CALLBACK_SOURCE_STREAM_CREATE: onSourceStreamCreate(i64(0), text(1), text(2)); break;
        case CALLBACK_STREAM_CLOSE: onStreamClose(i64(0), *ToPointer<SCallbackStreamInfo>(r[1])); break;
        case CALLBACK_PUBLISH:
            onPublish(i64(0), text(1), text(2), ToPointer<SCallbackPublishRecord>(r[3]), ToPointer<void>(r[4]));
            break;
        case CALLBACK_PLAY: onPlay(i64(0), text(1), text(2)); break;
        case CALLBACK_PUSH_DONE: onPushDone(i64(0), text(1), text(2)); break;
        case CALLBACK_FILE_STORED: onFileStored(i64(0), text(1), i64(2), i64(3)); break;
        case CALLBACK_FILE_CREATED: onFileCreated(i64(0), text(1)); break;
        case CALLBACK_FILE_OPENED: onFileOpened(i64(0), text(1)); break;
        case CALLBACK_FILE_CLOSED: onFileClosed(i64(0)); break;
        case CALLBACK_TRANSCODER_PULL: onTranscoderPull(i64(0), text(1), text(2)); break;
        case CALLBACK_TRANSCODER_PUSH: onTranscoderPush(i64(0), text(1), text(2)); break;
        case CALLBACK_META_CHUNK: onMetaChunk(i64(0), text(1), i32(2)); break;
        case CALLBACK_SLOW_SINK: {
            // A negative answer asks the server to drop the connection with flag 1; this is
            // skipped when there is no dispatcher or no kick function set.
            int answer = onSlowSink(i64(0), i32(1));
            if (answer < 0) {
                CallbackKickFdFunction kick = m_dispatcher != nullptr ? m_dispatcher->GetKickFd() : nullptr;
                if (kick != nullptr)
                    kick(m_server, i64(0), 1);
            }
            break;
        }
        case CALLBACK_USER_MESSAGE: onUserMessage(i64(0), text(1), i32(2)); break;
        case CALLBACK_METRICS_UPDATE: onMetricsUpdate(text(0), i32(1), i32(2), i64(3), i64(4), i64(5)); break;
        case CALLBACK_ERROR: onError(i64(0), text(1)); break;
        case CALLBACK_EVENT_BUFFER: onEventBuffer(i64(0)); break;
        case CALLBACK_EVENT_BUFFER_END: onEventBufferEnd(i64(0)); break;
        case CALLBACK_EVENT_TRIGGER: onEventTrigger(i64(0), i32(1), i32(2)); break;
        case CALLBACK_CONNECTION_OPEN: onConnectionOpen(i64(0), i32(1), text(2), i32(3)); break;
        case CALLBACK_CONNECTION_CLOSE:
            onConnectionClose(i64(0), *ToPointer<SCallbackStreamInfo>(r[1]), *ToPointer<SConnectionCloseRecord>(r[2]));
            break;
        case CALLBACK_CONNECT_TRANSCODER_SERVICES:
            onConnectTranscoderServices(i32(0), i32(1), ToPointer<STranscoderServiceRecord>(r[2]));
            break;
        case CALLBACK_DISCONNECT_TRANSCODER_SERVICES:
            onDisconnectTranscoderServices(i32(0), i32(1), ToPointer<int32_t>(r[2]));
            break;
        case CALLBACK_TRANSCODER_SERVICE_STATE: onTranscoderServiceStateChanged(i32(0), i32(1)); break;
        case CALLBACK_START_TRANSCODING: onStartTranscoding(i32(0), i64(1)); break;
        case CALLBACK_TRANSCODER_STATISTICS:
            onTranscoderStatistics(i32(0), ToPointer<STranscoderStatistics>(r[1]));
            break;
        case CALLBACK_ICE_CANDIDATES_READY:
            onIceCandidatesReady(i64(0), i32(1), reinterpret_cast<void*>(static_cast<intptr_t>(i32(2))), i32(3));
            break;
        case CALLBACK_WEBRTC_STREAMING_START: onWebRtcStreamingStart(i64(0), i32(1), i32(2)); break;
        case CALLBACK_CLOSE_WEBRTC_SESSION: onCloseWebRtcSession(i64(0)); break;
        case CALLBACK_SET_WEBRTC_REMOTE_OFFER: onSetWebRtcRemoteOffer(i64(0)); break;
        case CALLBACK_HTTP_REQUEST: onHttpRequest(i32(0), text(1), i32(2), text(3)); break;
        default: break;
        }
        // Freed as soon as the host returns, so the host must not keep pointers to the copied
        // texts or blocks; 'p' slots are left alone.
        FreeRecord(m_type, r);
        // Cleared so the destructor, which frees any record still held, does not free it a second
        // time.
        m_record = nullptr;
    }
    // Drops the run's reference; the lane's reference goes when CallbackLaneNext reports this job
    // as finished.
    Release(0);
    return CResult();
}

// ---------------------------------------------------------------------------

CCallbackDispatcher::CCallbackDispatcher(uint32_t laneCapacity)
    : m_server(nullptr), m_kickFd(nullptr), m_stopping(false)
{
    for (int i = 0; i < 2; i++) {
        SLane& lane = m_lanes[i];
        // The back pointer lets the worker reach the stopping flag with only the lane as its
        // context.
        lane.m_owner = this;
        lane.m_index = i;
        lane.m_busy = false;
        // laneCapacity bounds the jobs waiting; when the queue is full, QueueJob drops the job.
        lane.m_queue = TrackedConstruct<CQueue>(TAVO_HERE, laneCapacity, 0u);
        lane.m_worker = TrackedConstruct<CWorkerThread>(TAVO_HERE);
        if (lane.m_worker != nullptr) {
            // The worker asks CallbackLaneNext, with this lane as its context, whenever it needs
            // work.
            lane.m_worker->SetQueue(&lane, &CallbackLaneNext);
            lane.m_worker->Start(0);
        }
    }
}

CCallbackDispatcher::~CCallbackDispatcher()
{
    // No lane takes another job from here on; the job running now finishes.
    for (SLane& lane : m_lanes) {
        if (lane.m_queue != nullptr)
            lane.m_queue->Lock();
    }
    // Set while every queue is locked, so no QueueJob or CallbackLaneNext runs in the middle of
    // the change; after the unlock, both refuse new work.
    m_stopping = true;
    for (SLane& lane : m_lanes) {
        if (lane.m_queue != nullptr)
            lane.m_queue->Unlock();
    }
    for (SLane& lane : m_lanes) {
        // The workers go before the queues they read from.
        TrackedDestroy(lane.m_worker, TAVO_HERE);
        lane.m_worker = nullptr;
    }
    for (SLane& lane : m_lanes) {
        if (lane.m_queue == nullptr)
            continue;
        // Dropped, not delivered.
        for (;;) {
            CBuffer element = CQueueFirstLocked(*lane.m_queue);
            if (element.m_cursor == nullptr)
                break;
            // Both references: the lane's and the one its run would drop.
            CCbJob* job = reinterpret_cast<CCbJob*>(element.m_cursor);
            job->Release(0);
            job->Release(0);
        }
        TrackedDestroy(lane.m_queue, TAVO_HERE);
        lane.m_queue = nullptr;
    }
}

int CCallbackDispatcher::QueueJob(int laneIndex, CCbJob* job)
{
    // Any nonzero lane index selects lane B.
    SLane& lane = m_lanes[laneIndex != 0 ? 1 : 0];
    job->AddRef();  // the lane's reference, dropped by CallbackLaneNext
    int result = -1;
    bool wake = false;
    if (lane.m_queue != nullptr && lane.m_worker != nullptr) {
        CBuffer element;
        // The element carries only the job pointer, with size 0 and a free function that does
        // nothing.
        element.InitExternal(reinterpret_cast<uint8_t*>(job), 0, NoFree, 0);
        lane.m_queue->Lock();
        // m_stopping is checked under the same lock the destructor holds when setting it, so no
        // job is pushed after stopping begins.
        if (!m_stopping && CQueuePush(*lane.m_queue, element, -1, 0) == 0) {
            result = 0;
            // An idle worker is woken with no job of its own: it then takes
            // the head of the queue, so a job is never stranded between the
            // worker going idle and this post.
            if (!lane.m_busy) {
                lane.m_busy = true;
                wake = true;
            }
        }
        // m_busy, set above under the lock, keeps a second poster from waking the worker again
        // before it asks for work.
        if (wake)
            lane.m_worker->Assign(nullptr, 0, nullptr);
        lane.m_queue->Unlock();
    }
    // Failure covers a lane without a queue or worker, a stopping dispatcher and a full queue.
    // Both references then go, and the second frees the job and, through its destructor, the
    // record.
    if (result != 0) {
        LogPrint(g_errorLog, "Callback %d dropped: lane %c is full or stopping", job->GetType(), laneIndex != 0 ? 'B' : 'A');
        job->Release(0);
        job->Release(0);  // frees the job with its record
    }
    return result;
}

SNextJob CallbackLaneNext(void* context, CRunnable* finished)
{
    CCallbackDispatcher::SLane* lane = static_cast<CCallbackDispatcher::SLane*>(context);
    // The finished job's run already dropped its own reference; this call drops the lane's.
    if (finished != nullptr)
        finished->Release(0);
    SNextJob next;
    memset(&next, 0, sizeof(next));
    lane->m_queue->Lock();
    // Once stopping is set, no job is handed out even if some remain; the destructor drains them.
    if (!lane->m_owner->m_stopping) {
        CBuffer element = CQueueFirstLocked(*lane->m_queue);
        next.m_runnable = reinterpret_cast<CCbJob*>(element.m_cursor);
    }
    // m_busy clears in the same locked section that found the queue empty, so a QueueJob that
    // pushes afterwards sees it false and wakes the worker.
    if (next.m_runnable == nullptr)
        lane->m_busy = false;
    lane->m_queue->Unlock();
    return next;
}

// ---------------------------------------------------------------------------

static int MakeAndQueue(CCallbackDispatcher* dispatcher, int lane, int type, uint64_t* record)
{
    // The record belongs to this call in every case; on failure it is freed here.
    if (dispatcher == nullptr) {
        FreeRecord(type, record);
        return -1;
    }
    // The job starts with the reference its construction gives, and QueueJob adds the lane's
    // reference.
    CCbJob* job = TrackedConstruct<CCbJob>(TAVO_HERE, type, dispatcher->GetServer(), dispatcher, record);
    if (job == nullptr) {
        LogPrint(g_errorLog, "Callback %d dropped: no memory for its job", type);
        FreeRecord(type, record);
        return -1;
    }
    return dispatcher->QueueJob(lane, job);
}

int QueueCallbackJob(CCallbackDispatcher* dispatcher, int type, uint64_t* record)
{
    return MakeAndQueue(dispatcher, 0, type, record);
}

int PostCallbackLaneB(CCallbackDispatcher* dispatcher, int type, uint64_t* record)
{
    return MakeAndQueue(dispatcher, 1, type, record);
}

int PostCallback(CCallbackDispatcher* dispatcher, int type, ...)
{
    const char* layout = LayoutOf(type);
    if (layout == nullptr)
        return -1;
    // One slot per layout letter: onConnect's "Lsisi" gives 5 slots, or 40 bytes.
    size_t slots = strlen(layout);
    uint64_t* record = static_cast<uint64_t*>(TrackedNewArray(slots * sizeof(uint64_t), TAVO_HERE));
    // Zeroed so that a slot for a letter not handled below holds null.
    memset(record, 0, slots * sizeof(uint64_t));
    va_list args;
    va_start(args, type);
    for (size_t i = 0; i < slots; i++) {
        switch (layout[i]) {
        // 'L' reads a full int64_t, so the caller must pass a 64-bit value in that position.
        case 'L': record[i] = static_cast<uint64_t>(va_arg(args, int64_t)); break;
        // int arguments are sign-extended into the slot, and the i32 reader in Run undoes this.
        case 'i': record[i] = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int))); break;
        case 's': record[i] = FromPointer(CopyText(va_arg(args, const char*))); break;
        case 'S':
        case 'T':
        case 'A':
        // Handed-over blocks and 'p' pointers are stored as given, not copied, and ownership moves
        // with them.
        case 'p': record[i] = FromPointer(va_arg(args, void*)); break;
        case 'I': record[i] = FromPointer(CopyCallbackRecord(va_arg(args, const SCallbackStreamInfo*))); break;
        case 'P': record[i] = FromPointer(CopyValue(va_arg(args, const SCallbackPublishRecord*))); break;
        case 'C': record[i] = FromPointer(CopyValue(va_arg(args, const SConnectionCloseRecord*))); break;
        default: break;
        }
    }
    va_end(args);
    // The lane is fixed by type, so events of one type keep their posting order.
    return IsLaneB(type) ? PostCallbackLaneB(dispatcher, type, record) : QueueCallbackJob(dispatcher, type, record);
}

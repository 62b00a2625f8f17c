/*
 * Plays files out of an MP4 source container to a stream, and sends events of a recording-mode
 * object on to OnRecordEvent. All playback logic runs in OnEvent on the object's own worker.
 * Commands taken from the container's event queue move a state machine through idle, reading,
 * pacing, retry, open-next, held and closed. Read pulls up to m_readCycles chunks per run, shifts
 * their times across file changes and delivers them. When the output is full it keeps one
 * undelivered chunk in m_pending. Other threads add names to a play queue under m_queueMutex; at a
 * file's end the next name is opened in the same container with continuing timestamps. With
 * m_streamed false, only requested segment windows are served.
 */
#include "Engine/Vod/CVodStreamIO.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodOpener.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MediaContainer/CMediaContainer.h"

namespace {
// Marks events armed by ArmTimer, so OnPlaybackTimer can tell them from other timer events, which
// go to HandleTimerEvent.
const uintptr_t kTimerTag = 100;
// Result codes of ReadNextChunk as Read treats them: a chunk, an error, the end of the file, and
// try again later.
const int32_t kReadChunk = 0;
const int32_t kReadError = 1;
const int32_t kReadEnd = 6;
const int32_t kReadAgain = 7;
// The server's timer wheels: 1 has 10 ms slots, 2 (the playback's own) 300 ms.
const uint32_t kPlaybackWheel = 2;
const uint32_t kFineWheel = 1;

// The same http(s) test as the opener's, used here for names taken from the play queue.
bool IsUrl(const char* name)
{
    return strlen(name) >= 8 && (strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0);
}
}  // namespace

// m_commandPending starts true, so the first run looks for commands. The burst limits and read
// cycles are defaults that positive configured values replace in OpenPlayback.
CVodStreamIO::CVodStreamIO(IStreamServer* server)
    : CStreamIO(server),
      m_clientRfd(0),
      m_streamed(true),
      m_state(kStateIdle),
      m_commandPending(true),
      m_timerSequence(0),
      m_retryTimer(),
      m_pacingTimer(),
      m_pacingDeadline(0),
      m_burstLowMs(4000),
      m_burstHighMs(8000),
      m_readCycles(5),
      m_livePaced(false),
      m_realStart(0),
      m_firstTime(0),
      m_lastTime(0),
      m_anchored(false),
      m_paused(false),
      m_savedElapsed(0),
      m_elapsedSaved(false),
      m_savedWait(0),
      m_waitSaved(false),
      m_timeOffset(0),
      m_offsetPending(false),
      m_deliveredAny(false),
      m_lastDelivered(0),
      m_pending(),
      m_endAfterPending(false),
      m_readErrors(0),
      m_closed(false),
      m_fileInfo(nullptr),
      m_downloading(false),
      m_fileListed(false),
      m_segmentStart(0),
      m_segmentEnd(0),
      m_waitingForQueue(false),
      m_queueWake(false)
{
    SetEventDataFlag(true);
    // Both timers start on the playback wheel; SetLivePacing moves them to the fine wheel.
    m_retryTimer.Init(1, this, kPlaybackWheel);
    m_pacingTimer.Init(1, this, kPlaybackWheel);
}

CVodStreamIO::~CVodStreamIO()
{
    ReleaseRecording();
    m_pending.m_buffer.Release();
}

bool CVodStreamIO::OpenPlayback(int64_t vfd, int64_t rfd, CMediaContainer* container, bool streamed,
                                const char* path)
{
    if (container == nullptr || path == nullptr)
        return false;
    SetVirtualFd(vfd);
    m_clientRfd = rfd;
    m_streamed = streamed;
    m_path = path;
    // The container is bound as the source; reading, seeking and closing all go through
    // m_container from here on.
    Bind(nullptr, container, nullptr, container->GetContainerType());
    // A full output makes the reading wait rather than lose chunks.
    SetFlowControlled(true);
    // Created only once, and used for both of the container's allocators.
    if (m_inAllocator == nullptr) {
        m_inAllocator = CBasicAllocator::Create(nullptr);
        if (m_inAllocator == nullptr)
            return false;
    }
    container->SetAllocators(m_inAllocator, m_inAllocator);
    // Only positive settings replace the defaults, so 0 keeps 4000/8000 ms and 5 cycles.
    CSettings* settings = m_server->GetConfig();
    if (settings != nullptr) {
        if (settings->vodBurstLowMs > 0)
            m_burstLowMs = settings->vodBurstLowMs;
        if (settings->vodBurstHighMs > 0)
            m_burstHighMs = settings->vodBurstHighMs;
        if (settings->vodReadCycles > 0)
            m_readCycles = settings->vodReadCycles;
    }
    return true;
}

void CVodStreamIO::SetLivePacing()
{
    // Nothing is armed before the start: the timers may change wheels.
    m_livePaced = true;
    // Init again on the 10 ms wheel, because a live push holds each chunk to its own time.
    m_retryTimer.Init(1, this, kFineWheel);
    m_pacingTimer.Init(1, this, kFineWheel);
}

bool CVodStreamIO::Queue(const char* name)
{
    if (name == nullptr)
        return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // The queue holds at most kMaxQueued names; a further name is refused with false and is
        // not queued.
        if (m_queue.size() >= kMaxQueued)
            return false;
        m_queue.emplace_back(name);
        // A playback waiting at the end of its queue reads nothing more by
        // itself: one run of its own plays the name. Its logic stays on
        // its worker, never on the queueing thread.
        if (m_waitingForQueue) {
            m_waitingForQueue = false;
            m_queueWake = true;
            wake = true;
        }
    }
    // Scheduled after the lock is released; PlayNextQueued on the worker takes the same mutex.
    if (wake)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    return true;
}

void CVodStreamIO::SetWaitingForQueue(bool waiting)
{
    // Also clears a wake that Queue set, so a playback that moved on by itself does not play a
    // queued name twice.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_waitingForQueue = waiting;
    m_queueWake = false;
}

bool CVodStreamIO::TakeQueueWake()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Taken and cleared together: one Queue wake leads to one PlayNextQueued.
    const bool wake = m_queueWake;
    m_queueWake = false;
    return wake;
}

void CVodStreamIO::QueueFile(CRunnable* io, const char* path)
{
    // Any runnable other than a CVodStreamIO is ignored, and the name is dropped.
    CVodStreamIO* playback = dynamic_cast<CVodStreamIO*>(io);
    if (playback != nullptr)
        playback->Queue(path);
}

void CVodStreamIO::CloseUnstarted(CStreamIO* io)
{
    if (io == nullptr)
        return;
    CVodStreamIO* playback = dynamic_cast<CVodStreamIO*>(io);
    // A non-playback object is ended through its own event; a playback closes at once.
    if (playback == nullptr || playback->m_mode != kModePlayback) {
        io->Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    playback->ClosePlayback();
}

void CVodStreamIO::AddToServerFileList(CStreamIO* io)
{
    if (io != nullptr)
        io->AddToServerFileList();
}

void CVodStreamIO::AddToServerFileList()
{
    IOpenerServer* server = dynamic_cast<IOpenerServer*>(m_server);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // A recording's file record is its opener's.
    if (m_fileListed || m_closed || server == nullptr || m_mode != kModePlayback)
        return;
    m_fileListed = true;
    SServerFileInfo* info = server->AllocFileInfo();
    if (info == nullptr)
        return;
    info->CreateMutex();
    info->Lock();
    info->kind = kFileKindPlayback;
    info->fd = GetVirtualFd();
    info->path = SharedStringDup(m_path.c_str(), TAVO_HERE);
    // The record's owner pointer holds a reference on this object, which the registry gives back
    // when the record is unregistered.
    info->owner = this;
    AddRef();
    info->Unlock();
    // With null as the old record, the new record is only registered and nothing is replaced.
    server->ReplaceFileInfo(nullptr, info);
    m_fileInfo = info;
}

void CVodStreamIO::RemoveFromServerFileList()
{
    SServerFileInfo* info = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Set even if the record was never listed, so that a later AddToServerFileList does
        // nothing.
        m_fileListed = true;
        info = m_fileInfo;
        m_fileInfo = nullptr;
    }
    IOpenerServer* server = dynamic_cast<IOpenerServer*>(m_server);
    if (info == nullptr || server == nullptr)
        return;
    // The registry drops its reference and the one it held on us.
    server->UnregisterFileInfo(info);
    info->Release();
}

// ---------------------------------------------------------------- events

CResult CVodStreamIO::OnEvent(int eventKind, const SEventData* data)
{
    // Recording objects take every event there, before the closed check.
    if (m_mode == kModeRecording)
        return OnRecordEvent(eventKind, data);
    CResult result;
    if (m_closed)
        return result;
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        Start();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        // One command is handled per run. While more wait, the run reschedules itself without
        // reading, so commands are all taken before reading goes on.
        if (m_commandPending) {
            TakeCommands();
            if (m_closed)
                break;
            if (m_commandPending) {
                Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
                break;
            }
        }
        if (m_state == kStateReading) {
            Read();
        } else if (m_state == kStateOpenNext) {
            OpenNext();
        } else if (m_state == kStateIdle && !m_paused && TakeQueueWake()) {
            // A file queued after the end of the queue. The clock went on
            // while nothing was sent: the pacing starts again with the new
            // file's first chunk rather than bursting the time waited.
            ResetAnchor();
            PlayNextQueued();
        }
        break;
    case STREAM_IO_EVENT_CONTAINER:
        // Raised when the container has a new command; the next run takes it.
        m_commandPending = true;
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
        break;
    case STREAM_IO_EVENT_RESET:
        Hold();
        break;
    case STREAM_IO_EVENT_TIMER:
        OnPlaybackTimer(data);
        break;
    case RUNNABLE_EVENT_CLOSE:
    // A close and an end both close the playback; ClosePlayback ignores a second call.
    case RUNNABLE_EVENT_END:
        ClosePlayback();
        break;
    default:
        break;
    }
    return result;
}

void CVodStreamIO::Start()
{
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_OPENED, GetVirtualFd(), m_path.c_str());
    // The first run then takes the commands that start the playback.
    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

// ---------------------------------------------------------------- commands

void CVodStreamIO::TakeCommands()
{
    SContainerEvent* command = GetFirstContainerEvent();
    // An empty command queue clears m_commandPending, so later runs go straight to reading.
    if (command == nullptr) {
        m_commandPending = false;
        return;
    }
    HandleCommand(*command);
    // Every command taken is freed, handled or not.
    ContainerEventFree(command);
}

bool CVodStreamIO::SeekSource(int64_t timeMs)
{
    SContainerEvent seek;
    ContainerEventInit(seek);
    seek.kind = KindWord(EContainerEvent::kSeek);
    // The container takes the seek time as a 32-bit word.
    seek.values[0] = static_cast<uint32_t>(timeMs);
    CResult answer = m_container->HandleContainerEvent(seek);
    ContainerEventDestroy(seek);
    answer.m_buffer.Release();
    return answer.Code() == EResult::kOk;
}

void CVodStreamIO::HandleCommand(SContainerEvent& command)
{
    // The 64-bit value joins values[1] (high word) and values[0] (low word); values[1]=1 and
    // values[0]=0 give 4294967296.
    const int64_t value = static_cast<int64_t>((static_cast<uint64_t>(command.values[1]) << 32) | command.values[0]);
    bool handled = true;
    if (!m_streamed) {
        // Segment mode knows one command: a segment request, taken while idle.
        handled = command.kind == KindWord(EPlaybackCommand::kSegment) && m_state == kStateIdle && RequestSegment(command);
    } else {
        switch (static_cast<EPlaybackCommand>(command.kind)) {
        case EPlaybackCommand::kPlay:
            if (m_state != kStateIdle) {
                handled = false;
                break;
            }
            // A value of 0 plays from the current position. A failed seek still starts reading.
            if (value > 0)
                SeekSource(value);
            m_state = kStateReading;
            ResetAnchor();
            break;
        case EPlaybackCommand::kSeek:
            // A seek is taken only after a reset held the playback, or while paused.
            if (m_state != kStateHeld && !(m_state == kStateIdle && m_paused)) {
                handled = false;
                break;
            }
            if (m_paused) {
                // A chunk held for its time belongs to the old position.
                if (m_livePaced && MediaChunkResultPeek(m_pending) != nullptr && !m_endAfterPending) {
                    m_pending.m_buffer.Release();
                    m_pending = CResult();
                }
                // The seek time is the command's low word only.
                SeekSource(static_cast<int32_t>(command.values[0]));
                // Clearing the saved clock makes the next resume take the ResetAnchor branch, so
                // pacing starts over from the new position.
                m_elapsedSaved = false;
                m_waitSaved = false;
                m_anchored = false;
                m_state = kStateIdle;
            } else if (SeekSource(static_cast<int32_t>(command.values[0]))) {
                m_state = kStateReading;
                ResetAnchor();
            } else {
                m_state = kStateIdle;
            }
            break;
        case EPlaybackCommand::kPause:
            if (m_state != kStateReading && m_state != kStateRetryRead && m_state != kStatePacing) {
                handled = false;
                break;
            }
            if (m_state == kStatePacing) {
                const uint64_t now = NowMs();
                // The rest of a pacing wait is kept for the resume: a deadline of 10500 at 10200
                // saves 300 ms.
                if (m_pacingDeadline > now) {
                    m_savedWait = m_pacingDeadline - now;
                    m_waitSaved = true;
                }
            }
            CancelPlaybackTimers();
            m_state = kStateIdle;
            m_paused = true;
            if (m_anchored) {
                // The media time already played in real time is kept: now 20000 with m_realStart
                // 15000 saves 5000.
                m_savedElapsed = NowMs() - m_realStart;
                m_elapsedSaved = true;
            }
            break;
        case EPlaybackCommand::kResume:
            if (m_state != kStateIdle) {
                handled = false;
                break;
            }
            m_paused = false;
            m_state = kStateReading;
            if (m_elapsedSaved) {
                // The real start moves forward so the paused time does not count: a resume at
                // 30000 with 5000 saved gives m_realStart 25000.
                m_realStart = NowMs() - m_savedElapsed;
                m_elapsedSaved = false;
                if (m_waitSaved) {
                    m_waitSaved = false;
                    // An interrupted pacing wait continues with its remaining time instead of
                    // reading at once.
                    m_state = kStatePacing;
                    ArmTimer(m_pacingTimer, NowMs() + m_savedWait);
                }
            } else {
                ResetAnchor();
            }
            break;
        default:
            handled = false;
            break;
        }
    }
    if (handled) {
        // A command taken moves the playback on from the end of its queue:
        // a file queued later is read in the ordinary way or waits.
        SetWaitingForQueue(false);
        // Only handled commands are reported finished to the stream.
        if (m_stream != nullptr)
            m_stream->FinishControlEvent();
    }
}

bool CVodStreamIO::RequestSegment(SContainerEvent& command)
{
    const SSegmentRequest request = SegmentRequestOf(command);
    // The window bounds the read in Read and gives the end marker its duration.
    m_segmentStart = request.windowStart;
    m_segmentEnd = request.windowEnd;
    // The same command goes on to the container, changed into a DASH segment event.
    command.kind = KindWord(EContainerEvent::kDashSegment);
    CResult answer = m_container->HandleContainerEvent(command);
    answer.m_buffer.Release();
    if (answer.Code() != EResult::kOk)
        return false;
    if (m_stream != nullptr) {
        // -1 means no stream choice, and the muxer info is left unchanged.
        if (request.stream != -1)
            m_stream->SetDashVodMuxerInfo(request);
        // The length passed is the window's span: 4000 to 6000 gives 2000.
        m_stream->SetVodReadState(m_segmentStart, nullptr, static_cast<int32_t>(m_segmentEnd - m_segmentStart));
    }
    m_state = kStateReading;
    return true;
}

void CVodStreamIO::ResetAnchor()
{
    // The next chunk read sets m_firstTime, and pacing is measured from here.
    m_realStart = NowMs();
    m_anchored = false;
    m_elapsedSaved = false;
    m_waitSaved = false;
}

void CVodStreamIO::Hold()
{
    SetWaitingForQueue(false);
    // The first hold stops the reading and drops the held chunk and any end waiting behind it.
    // Every hold, repeated or not, acknowledges the control event.
    if (m_state != kStateHeld) {
        m_state = kStateHeld;
        CancelPlaybackTimers();
        m_pending.m_buffer.Release();
        m_pending = CResult();
        m_endAfterPending = false;
    }
    if (m_stream != nullptr)
        m_stream->AckControlEvent();
}

// ---------------------------------------------------------------- reading

bool CVodStreamIO::DeliverPending()
{
    // With nothing pending, Read goes on.
    if (MediaChunkResultPeek(m_pending) == nullptr)
        return true;
    // The output is still full: the chunk stays pending for a later run.
    if (DeliverChunk(m_pending) == -1)
        return false;
    m_pending.m_buffer.Release();
    m_pending = CResult();
    if (m_endAfterPending) {
        m_endAfterPending = false;
        // A pending end marker has now gone out; the range ends. Read stops because the state may
        // have changed.
        EndOfRange();
        return false;
    }
    return true;
}

bool CVodStreamIO::DeliverEndMarker(bool failed)
{
    SMediaChunk* marker = m_server->AllocMediaChunk();
    if (marker == nullptr) {
        LogPrint(g_errorLog, "No memory for fd:%lld", (long long)GetVirtualFd());
        FailRead();
        return false;
    }
    marker->m_trackIndex = 0xFFFFFFFFu;
    marker->m_kind = MEDIA_CHUNK_END_OF_RANGE;
    marker->m_word = failed ? static_cast<uint32_t>(SMediaChunk::kWordRangeFailed) : 0u;
    // Only a segment's end marker carries a duration: window 4000 to 6000 gives 2000.
    marker->m_durationMs = m_streamed ? 0 : static_cast<int64_t>(m_segmentEnd - m_segmentStart);
    CResult carried;
    MediaChunkResultInit(carried, 0, marker);
    if (DeliverChunk(carried) == -1) {
        // A marker the full output refused is kept like any chunk; DeliverPending ends the range
        // once it goes out.
        m_pending = carried;
        m_endAfterPending = true;
        return false;
    }
    carried.m_buffer.Release();
    EndOfRange();
    return true;
}

void CVodStreamIO::EndOfRange()
{
    // A file's end goes on with the play queue; a segment's end waits for
    // the next request.
    if (m_streamed)
        NextFile();
    else
        m_state = kStateIdle;
}

void CVodStreamIO::Read()
{
    // A held chunk must go out before anything new is read, to keep the order.
    if (!DeliverPending())
        return;
    // DeliverPending may have ended the range or the file.
    if (m_state != kStateReading)
        return;
    // Checked before reading, so a playback that is far enough ahead waits.
    if (Pace())
        return;
    // At most m_readCycles chunks per run. The run then reschedules itself, so commands and other
    // events get their turn.
    for (int32_t cycle = 0; cycle < m_readCycles; ++cycle) {
        CResult read = m_container->ReadNextChunk();
        if (read.m_code == kReadError) {
            read.m_buffer.Release();
            // A download that has ended (finished or broken) counts its
            // errors like any file; while it runs the bytes may still come.
            if (m_downloading && !DownloadRuns())
                m_downloading = false;
            if (!m_streamed && !m_downloading) {
                // A requested segment whose bytes cannot be read (a file cut
                // short, tables past its end) will not heal: its request is
                // answered at once and the file's other segments still play.
                LogPrint(g_errorLog, "fd: %lld Error reading chunk from MP4", (long long)GetVirtualFd());
                DeliverEndMarker(true);
                return;
            }
            // A running download retries without limit; a plain file retries up to kMaxReadErrors
            // times. Only the first error of a file is logged, and PlayNextQueued resets the
            // count.
            if (m_downloading || m_readErrors < kMaxReadErrors) {
                if (m_readErrors == 0)
                    LogPrint(g_errorLog, "fd: %lld Error reading chunk from MP4", (long long)GetVirtualFd());
                if (m_readErrors < kMaxReadErrors)
                    ++m_readErrors;
                m_state = kStateRetryRead;
                ArmTimer(m_retryTimer, NowMs() + kRetryMs);
                return;
            }
            // Retries are used up: the playback ends instead of waiting for
            // ever.
            LogPrint(g_errorLog, "Error reading file for fd:%lld", (long long)GetVirtualFd());
            FailRead();
            return;
        }
        // The source has nothing yet; another run tries again.
        if (read.m_code == kReadAgain) {
            read.m_buffer.Release();
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            return;
        }
        if (read.m_code == kReadEnd) {
            read.m_buffer.Release();
            DeliverEndMarker();
            return;
        }
        SMediaChunk* chunk = MediaChunkResultPeek(read);
        // An empty or unknown result is skipped, and the loop reads on.
        if (read.m_code != kReadChunk || chunk == nullptr) {
            read.m_buffer.Release();
            continue;
        }
        // Chunks at or past m_segmentEnd belong to the next segment and are not sent.
        if (!m_streamed && (chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE ||
                            chunk->m_decodeTimeMs >= static_cast<int64_t>(m_segmentEnd))) {
            // The source's end of the segment, or past the requested window:
            // the segment is complete.
            read.m_buffer.Release();
            DeliverEndMarker();
            return;
        }
        if (m_offsetPending) {
            // After a file change, the new file's first chunk is placed kNextFileGapMs after the
            // last one sent. A last time of 60000 and a first decode time of 0 give an offset of
            // 60000 + kNextFileGapMs, which every chunk of that file then carries.
            m_timeOffset = m_lastDelivered + kNextFileGapMs - chunk->m_decodeTimeMs;
            m_offsetPending = false;
        }
        chunk->m_timeOffsetMs = m_timeOffset;
        const int64_t time = chunk->m_decodeTimeMs + m_timeOffset;
        // The first chunk after a reset anchors the media clock.
        if (!m_anchored) {
            m_anchored = true;
            m_firstTime = time;
            // A live push's clock starts with its first chunk, not with a
            // wait for the file's bytes before it.
            if (m_livePaced)
                m_realStart = NowMs();
        }
        m_lastTime = time;
        m_lastDelivered = time;
        m_deliveredAny = true;
        if (m_livePaced && HoldUntilDue(read, time))
            return;
        // The full output keeps the chunk in m_pending; flow control holds the reading until then.
        if (DeliverChunk(read) == -1) {
            m_pending = read;
            return;
        }
        read.m_buffer.Release();
        // After each chunk sent, the playback may have got far enough ahead to wait.
        if (Pace())
            return;
    }
    // The loop used its cycles without stopping; the reading goes on in a later run.
    if (m_state == kStateReading)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

bool CVodStreamIO::HoldUntilDue(CResult& read, int64_t time)
{
    // Each chunk is due kLiveLeadMs before its place on the real clock. With m_realStart 1000 and
    // a chunk 5000 ms after the first, it is due at 6000 - kLiveLeadMs. A chunk already due is
    // sent at once.
    const int64_t due = static_cast<int64_t>(m_realStart) + (time - m_firstTime) - kLiveLeadMs;
    if (due <= static_cast<int64_t>(NowMs()))
        return false;
    // Read returns without releasing read, so the chunk is released later through m_pending after
    // the timer sends it.
    m_pending = read;
    m_state = kStatePacing;
    ArmTimer(m_pacingTimer, static_cast<uint64_t>(due));
    return true;
}

bool CVodStreamIO::Pace()
{
    // A live push is paced chunk by chunk as it reads (HoldUntilDue).
    if (!m_streamed || !m_anchored || m_livePaced)
        return false;
    const uint64_t now = NowMs();
    const int64_t media = m_lastTime - m_firstTime;
    const int64_t elapsed = static_cast<int64_t>(now - m_realStart);
    // The playback bursts until it is m_burstHighMs ahead, then waits until only m_burstLowMs is
    // left. With 8000/4000, 20000 ms of media after 11000 ms is 9000 ahead, so the wait lasts
    // until m_realStart + 16000.
    if (media - elapsed < m_burstHighMs)
        return false;
    int64_t deadline = static_cast<int64_t>(m_realStart) + media - m_burstLowMs;
    // A deadline already past is set to now, so the timer fires at once.
    if (deadline < static_cast<int64_t>(now))
        deadline = static_cast<int64_t>(now);
    m_state = kStatePacing;
    ArmTimer(m_pacingTimer, static_cast<uint64_t>(deadline));
    return true;
}

void CVodStreamIO::FailRead()
{
    // The failure goes to the container's Notify when ClosePlayback runs on the END event.
    m_failed = 1;
    m_state = kStateClosed;
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

// ---------------------------------------------------------------- play queue

void CVodStreamIO::NextFile()
{
    LogPrint(g_debugLog, "EOF for fd:%lld", (long long)GetVirtualFd());
    PlayNextQueued();
}

void CVodStreamIO::PlayNextQueued()
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queueWake = false;
        // Empty queue: the playback goes idle and waits.
        if (m_queue.empty()) {
            // The client stays connected; a name queued from now on wakes
            // the playback (Queue).
            m_state = kStateIdle;
            m_waitingForQueue = true;
            return;
        }
        m_waitingForQueue = false;
        name = m_queue.front();
        m_queue.pop_front();
    }
    // Each file has its own error count.
    m_readErrors = 0;
    LogPrint(g_accessLog, "Next file for fd:%lld %s", (long long)GetVirtualFd(), name.c_str());
    // The current file is closed in the container, which is reused to open the next one.
    CResult closed = m_container->Notify(1);
    closed.m_buffer.Release();
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_CLOSED, GetVirtualFd());
    // An http(s):// name is a download (its local file once finished);
    // another name with a colon is a VOD name under the VOD root; anything
    // else is a path.
    m_downloading = false;
    if (IsUrl(name.c_str())) {
        IOpenerServer* server = dynamic_cast<IOpenerServer*>(m_server);
        IDownloadHost* host = server != nullptr ? server->GetDownloadHost() : nullptr;
        char* local = nullptr;
        // A finished download plays from its local file.
        if (host != nullptr && IsUrlDownloaded(host, name.c_str(), &local) == 1 && local != nullptr) {
            m_path = local;
        } else {
            // Otherwise the URL itself is opened, and m_downloading lets the open and the reads
            // wait for its bytes.
            if (host != nullptr)
                StartDownload(host, name.c_str());
            m_path = name;
            m_downloading = true;
        }
        if (local != nullptr)
            TrackedDeleteArray(local, TAVO_HERE);
    } else if (strchr(name.c_str(), ':') == nullptr) {
        m_path = name;
    } else {
        CSettings* settings = m_server->GetConfig();
        char* path =
            CVodOpener::CheckPath(settings != nullptr ? static_cast<const char*>(settings->vodRootPath) : nullptr,
                                  name.c_str());
        if (path == nullptr) {
            // A VOD name that CheckPath rejects ends the playback.
            FailRead();
            return;
        }
        m_path = path;
        TrackedDeleteArray(path, TAVO_HERE);
    }
    m_state = kStateOpenNext;
    OpenNext();
}

uint64_t CVodStreamIO::NowMs() const
{
    return GetMonotonicTimeMs();
}

bool CVodStreamIO::DownloadRuns() const
{
    // An HTTP file that can still be opened by its URL counts as a download in progress.
    SHttpFile* running = HttpFileOpen(m_path.c_str());
    if (running == nullptr)
        return false;
    HttpFileClose(running);
    return true;
}

bool CVodStreamIO::OpenInSource()
{
    CResult opened = m_container->OpenFile(m_path.c_str());
    opened.m_buffer.Release();
    if (opened.Code() != EResult::kOk)
        return false;
    // Success depends on the open alone; the result of PrepareStreams is not checked.
    CResult prepared = m_container->PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER);
    prepared.m_buffer.Release();
    return true;
}

bool CVodStreamIO::SourceRefused(CMediaContainer* source)
{
    const CMP4Source* file = dynamic_cast<CMP4Source*>(source);
    // Only an MP4 source can refuse; a refusal is a non-empty reason.
    return file != nullptr && !file->GetRefusal().empty();
}

bool CVodStreamIO::OpenNext()
{
    if (!OpenInSource()) {
        // A download may yet bring a file that is not there; not another
        // sample entry for one that was refused.
        if (!m_downloading || SourceRefused(m_container)) {
            LogPrint(g_errorLog, "Can't open next file for fd:%lld %s (2)", (long long)GetVirtualFd(), m_path.c_str());
            FailRead();
            return false;
        }
        // A download still running: try again shortly.
        SHttpFile* running = HttpFileOpen(m_path.c_str());
        // The open is tried again after kRetryMs from the open-wait state.
        if (running != nullptr) {
            HttpFileClose(running);
            m_state = kStateRetryOpenWait;
            ArmTimer(m_retryTimer, NowMs() + kRetryMs);
            return false;
        }
        IOpenerServer* server = dynamic_cast<IOpenerServer*>(m_server);
        IDownloadHost* host = server != nullptr ? server->GetDownloadHost() : nullptr;
        char* local = nullptr;
        // The download is no longer running; only a finished one with a local file is worth
        // another open.
        const bool finished = host != nullptr && IsUrlDownloaded(host, m_path.c_str(), &local) == 1 && local != nullptr;
        if (!finished) {
            LogPrint(g_errorLog, "Can't open next file for fd:%lld %s (2)", (long long)GetVirtualFd(), m_path.c_str());
            FailRead();
            return false;
        }
        // Finished meanwhile: its local file.
        const std::string url = m_path;
        m_path = local;
        TrackedDeleteArray(local, TAVO_HERE);
        m_downloading = false;
        if (!OpenInSource()) {
            LogPrint(g_errorLog, "Can't open next file for fd:%lld %s (1)", (long long)GetVirtualFd(), url.c_str());
            FailRead();
            return false;
        }
    }
    // The first file keeps its own times; later files continue after the last chunk sent (see
    // Read).
    if (m_deliveredAny)
        m_offsetPending = true;
    IOpenerServer* server = dynamic_cast<IOpenerServer*>(m_server);
    // Only a listed playback has a record to rename.
    if (server != nullptr && m_fileInfo != nullptr)
        server->RenameFileInfo(GetVirtualFd(), m_path.c_str());
    LogPrint(g_accessLog, "Opened next file for fd:%lld %s", (long long)GetVirtualFd(), m_path.c_str());
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_OPENED, GetVirtualFd(), m_path.c_str());
    m_state = kStateReading;
    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    return true;
}

// ---------------------------------------------------------------- timers

void CVodStreamIO::ArmTimer(SServerTimerContext& timer, uint64_t deadlineMs)
{
    SEventData data = {};
    data.m_words[0] = kTimerTag;
    // Each arm and each cancel advances the shared sequence. Only the latest armed timer's event
    // is acted on, so arming one timer makes the other's queued event stale.
    data.m_words[1] = ++m_timerSequence;
    if (&timer == &m_pacingTimer)
        m_pacingDeadline = deadlineMs;
    m_server->AddTimer(deadlineMs, timer, &data);
}

void CVodStreamIO::CancelPlaybackTimers()
{
    ++m_timerSequence;
    m_server->CancelTimer(m_retryTimer);
    m_server->CancelTimer(m_pacingTimer);
}

void CVodStreamIO::OnPlaybackTimer(const SEventData* data)
{
    if (data == nullptr || data->m_words[0] != kTimerTag || data->m_words[1] != m_timerSequence) {
        // Untagged timer events go to the base handling; a true answer closes the playback. Stale
        // tagged events are dropped.
        if (data != nullptr && data->m_words[0] != kTimerTag && HandleTimerEvent(data))
            ClosePlayback();
        return;
    }
    // A retry and the end of a pacing wait both go back to reading, starting with any held chunk.
    if (m_state == kStateRetryRead || m_state == kStatePacing) {
        m_state = kStateReading;
        Read();
    } else if (m_state == kStateRetryOpenWait) {
        m_state = kStateOpenNext;
        OpenNext();
    }
}

// ---------------------------------------------------------------- close

void CVodStreamIO::ClosePlayback()
{
    // Close runs once, whether it comes from a close event, an end event, a base timer or
    // CloseUnstarted.
    if (m_closed)
        return;
    m_closed = true;
    m_state = kStateClosed;
    // Clears the queue wait, so Queue no longer schedules runs for a closed playback.
    SetWaitingForQueue(false);
    CancelPlaybackTimers();
    // Leaves the file registry first, dropping the reference the registry held on this object.
    RemoveFromServerFileList();
    if (m_container != nullptr) {
        CResult closed = m_container->Notify(m_failed);
        closed.m_buffer.Release();
    }
    LogPrint(g_accessLog, "Closed file for fd:%lld", (long long)GetVirtualFd());
    if (m_stream != nullptr)
        m_stream->DisconnectSinks();
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_CLOSED, GetVirtualFd());
    m_pending.m_buffer.Release();
    m_pending = CResult();
    RunCloseSteps();
}

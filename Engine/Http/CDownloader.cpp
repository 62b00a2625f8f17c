/*
 * Downloads one URL into a pair of files that allow resuming: a probe request learns the remote
 * size, then each segment is fetched with a ranged request, written behind the stored data in the
 * data file and recorded in the index file, which maps each segment to its position and length.
 * All work runs on the thread pool as events that arrive in OnEvent. m_connState drives the
 * connection (resolve, TCP connect, optional TLS, poll registration, awaited poll removal), while
 * m_state tracks the download's progress. Stale timer and descriptor events are filtered through
 * m_timerGeneration and the per-try connection id. m_lock guards the table, files and fetch queue
 * that readers reach through RequestSegment and ReadSegment; once every segment is stored, a
 * CFinalizer builds the final file.
 */
#include "Engine/Http/CDownloader.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/API/CSettings.h"
#include "Engine/API/CUrlApi.h"
#include "Engine/Http/CFinalizer.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Http/IDownloadHost.h"
#include "Engine/Linux/FileIO/CAsyncResolver.h"
#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Lists/CQueue.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace {

// Passed as the capacity of the queue of segment numbers that readers asked for.
const uint32_t kFetchQueueCapacity = 1000000;
// Upper bound of downloadSegmentKB: 1 << 20 KB, so one segment buffer is at most 1 GiB.
const int64_t kMaxSegmentKB = 1 << 20;

// Null for null text, and also when the copy cannot be allocated.
char* Dup(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(n + 1, TAVO_HERE));
    if (copy != nullptr)
        memcpy(copy, text, n + 1);
    return copy;
}

void FreeText(char*& text)
{
    TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}

// -1 for a null file or when fstat fails.
int64_t FileSize(FILE* file)
{
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Every pointer starts null, every descriptor -1 and m_current -1 (no segment), so the destructor
// can run after a failed Open or allocation at any point.
CDownloader::CDownloader(IDownloadHost* host)
    : CRunnable(host->GetThreadPool(), INPUT_GROUP, true),
      m_host(host),
      m_url(nullptr),
      m_hostText(nullptr),
      m_target(nullptr),
      m_indexPath(nullptr),
      m_dataPath(nullptr),
      m_indexFile(nullptr),
      m_dataFile(nullptr),
      m_segmentSize(0),
      m_remoteSize(0),
      m_limit(0),
      m_table(nullptr),
      m_count(0),
      m_writePosition(0),
      m_segment(nullptr),
      m_received(0),
      m_current(-1),
      m_lastStored(-1),
      m_resumed(false),
      m_fetchQueue(nullptr),
      m_awaitingHeader(false),
      m_tooBigLogged(false),
      m_state(DOWNLOAD_IDLE),
      m_connState(CONNECTION_NONE),
      m_connGeneration(0),
      m_timerGeneration(0),
      m_tries(0),
      m_tryStartMs(0),
      m_progressMs(0),
      m_secure(false),
      m_connectHost(nullptr),
      m_port(0),
      m_socketFd(-1),
      m_connectionId(-1),
      m_socket(nullptr),
      m_polled(false),
      m_reconnect(false),
      m_resolverClient(0),
      m_resolverRegistered(false),
      m_resolveRequest(0),
      m_resolving(false),
      m_removeFiles(false),
      m_completed(false),
      m_destroyed(false),
      m_users(0),
      m_bytesStored(0),
      m_record(nullptr),
      m_pollRecord(nullptr),
      m_timer(nullptr)
{
    // Any of these three may come back null; Open then refuses to start.
    m_fetchQueue = TrackedConstruct<CQueue>(TAVO_HERE, kFetchQueueCapacity, 0u);
    m_pollRecord = host->AllocPollRecord(this, &CDownloader::PollAddRef, &CDownloader::PollRelease,
                                         &CDownloader::PollRemoved);
    // Poll events for the entry are passed on to the record's own callback through PollEntryDone.
    if (m_pollRecord != nullptr)
        m_pollRecord->m_entry.completion = &CDownloader::PollEntryDone;
    m_timer = host->CreateTimer(this);
}

// Writes the table back to the index once more so that a later download of the URL can resume from
// what was stored, then frees everything; each queued fetch element is a CBuffer, so the queue is
// drained with Release before it is destroyed.
CDownloader::~CDownloader()
{
    m_lock.Lock();
    if (m_indexFile != nullptr && m_table != nullptr)
        RewriteIndex();
    m_lock.Unlock();
    CloseFiles(false);
    ReleaseSocket();
    m_pending.Release();
    if (m_fetchQueue != nullptr) {
        while (m_fetchQueue->GetCount() > 0) {
            CBuffer element = CQueueFirstLocked(*m_fetchQueue);
            element.Release();
        }
        TrackedDestroy(m_fetchQueue, TAVO_HERE);
    }
    if (m_timer != nullptr)
        m_host->DestroyTimer(m_timer);
    if (m_pollRecord != nullptr)
        SServerFilePollFdData::Release(m_pollRecord);
    TrackedDeleteArray(m_table, TAVO_HERE);
    TrackedDeleteArray(m_segment, TAVO_HERE);
    FreeText(m_url);
    FreeText(m_hostText);
    FreeText(m_target);
    FreeText(m_indexPath);
    FreeText(m_dataPath);
    FreeText(m_connectHost);
}

// Runs the destructor explicitly and returns the memory through TrackedDelete.
void CDownloader::Destroy()
{
    this->~CDownloader();
    TrackedDelete(this, TAVO_HERE);
}

// ---------------------------------------------------------------------------
// Opening and files.

int CDownloader::Open(const char* url)
{
    // Returns 0 once both files are open, whether resumed or newly created, and -1 on a bad
    // setting, a failed allocation or a bad URL; members already set by then are freed by the
    // destructor.
    LogPrint(g_accessLog, "Download started %s", url);
    CSettings* settings = m_host->GetSettings();
    int64_t kb = settings->downloadSegmentKB;
    // A segment size of 0 or more than 1 GiB is refused; e.g. downloadSegmentKB 2048 gives
    // m_segmentSize 2 097 152 bytes.
    if (kb <= 0 || kb > kMaxSegmentKB || m_fetchQueue == nullptr || m_pollRecord == nullptr || m_timer == nullptr)
        return -1;
    m_segmentSize = kb * 1024;
    int64_t limitMB = settings->downloadMaxFileSizeMB;
    // The size limit is clamped between 0 and the hard limit; e.g. 100 MB gives m_limit 104 857
    // 600 bytes.
    if (limitMB > kDownloadHardLimitMB)
        limitMB = kDownloadHardLimitMB;
    if (limitMB < 0)
        limitMB = 0;
    m_limit = limitMB * 1048576;
    m_segment = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(m_segmentSize), TAVO_HERE));
    m_url = Dup(url);
    if (m_segment == nullptr || m_url == nullptr || !DownloadSplitUrl(url, &m_hostText, &m_target))
        return -1;
    // Beyond the split into host text and target, the whole URL must parse.
    CUrlApi parsed(url);
    if (parsed.ParseResult != URL_PARSE_OK)
        return -1;
    // Both paths are derived from the URL under tempRootPath, which lets a later download of the
    // same URL find these files and resume.
    m_indexPath = DownloadPathOfUrl(settings->tempRootPath, url, ".ind");
    m_dataPath = DownloadPathOfUrl(settings->tempRootPath, url, ".seg");
    if (m_indexPath == nullptr || m_dataPath == nullptr)
        return -1;
    return OpenFiles() ? 0 : -1;
}

// Tries to resume first: both files must exist and the index must be at least a bare header and at
// most a header with one entry for each segment m_limit allows, and DownloadIndexRead must accept
// it. In every other case both files are removed and created empty.
bool CDownloader::OpenFiles()
{
    m_indexFile = fopen(m_indexPath, "r+b");
    m_dataFile = fopen(m_dataPath, "r+b");
    if (m_indexFile != nullptr && m_dataFile != nullptr) {
        int64_t indexSize = FileSize(m_indexFile);
        int64_t dataSize = FileSize(m_dataFile);
        int64_t most = kDownloadIndexHeaderSize +
                       static_cast<int64_t>(DownloadSegmentCount(m_limit, m_segmentSize)) * kDownloadIndexEntrySize;
        if (indexSize >= kDownloadIndexHeaderSize && indexSize <= most) {
            uint8_t* bytes = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(indexSize), TAVO_HERE));
            if (bytes != nullptr && fread(bytes, 1, static_cast<size_t>(indexSize), m_indexFile) == (size_t)indexSize) {
                int64_t remote = 0;
                int64_t stored = 0;
                if (DownloadIndexRead(bytes, static_cast<size_t>(indexSize), m_segmentSize, m_limit, dataSize, &remote,
                                      &m_table, &m_count, &stored) == 0) {
                    // m_resumed makes the start event skip the probe and go straight to the next
                    // missing segment.
                    m_remoteSize = remote;
                    m_resumed = true;
                    // New segments go behind every stored one.
                    for (int32_t i = 0; i < m_count; i++)
                        if (m_table[i].m_length > 0 &&
                            m_table[i].m_position + (int64_t)m_table[i].m_length > m_writePosition)
                            m_writePosition = m_table[i].m_position + (int64_t)m_table[i].m_length;
                }
            }
            // Freed on every path; TrackedDeleteArray is reached here even when the allocation
            // failed and bytes is null.
            TrackedDeleteArray(bytes, TAVO_HERE);
            if (m_resumed)
                return true;
        }
    }
    // Removes whatever is left, creates both files empty with "wb", then reopens them "r+b" so
    // they can be read and written without being truncated again.
    CloseFiles(true);
    FILE* index = fopen(m_indexPath, "wb");
    FILE* data = fopen(m_dataPath, "wb");
    bool created = index != nullptr && data != nullptr;
    if (index != nullptr)
        fclose(index);
    if (data != nullptr)
        fclose(data);
    if (!created)
        return false;
    m_indexFile = fopen(m_indexPath, "r+b");
    m_dataFile = fopen(m_dataPath, "r+b");
    if (m_indexFile == nullptr || m_dataFile == nullptr) {
        CloseFiles(false);
        return false;
    }
    return true;
}

void CDownloader::CloseFiles(bool remove)
{
    if (m_indexFile != nullptr)
        fclose(m_indexFile);
    if (m_dataFile != nullptr)
        fclose(m_dataFile);
    m_indexFile = nullptr;
    m_dataFile = nullptr;
    if (remove) {
        if (m_indexPath != nullptr)
            unlink(m_indexPath);
        if (m_dataPath != nullptr)
            unlink(m_dataPath);
    }
}

// Under the registry lock, as the download leaves the registry. Files that
// go with the download (it is whole, or its data cannot make a file) are
// renamed to names of this download alone: readers may keep it for a while,
// and a new download of the URL must neither resume from them nor lose its
// own files when this one ends. Files kept for a later resume stay.
void CDownloader::SetFilesAside()
{
    // m_removeFiles is read atomically. A null table means no probe ever succeeded, so the files
    // hold nothing worth resuming.
    const bool go = __atomic_load_n(&m_removeFiles, __ATOMIC_ACQUIRE) || m_table == nullptr;
    if (!go || m_indexPath == nullptr || m_dataPath == nullptr)
        return;
    // A process-wide counter keeps each aside name distinct; e.g. a path ending ".ind" gains
    // ".closed7".
    static uint32_t s_counter = 0;
    const uint32_t number = __atomic_add_fetch(&s_counter, 1, __ATOMIC_RELAXED);
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".closed%u", number);
    m_lock.Lock();
    // A path whose allocation or rename fails keeps its old name; the other may still be renamed.
    // The paths change under m_lock because CloseFiles in DestroyNow reads them under it.
    for (char** path : {&m_indexPath, &m_dataPath}) {
        const size_t length = strlen(*path) + strlen(suffix);
        char* aside = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
        if (aside == nullptr)
            continue;
        snprintf(aside, length + 1, "%s%s", *path, suffix);
        if (rename(*path, aside) == 0) {
            TrackedDeleteArray(*path, TAVO_HERE);
            *path = aside;
        } else {
            TrackedDeleteArray(aside, TAVO_HERE);
        }
    }
    m_lock.Unlock();
}

// Under m_lock.
bool CDownloader::RewriteIndex()
{
    // Writes the whole index from offset 0 each time, header and every entry, and flushes, so the
    // file matches the table after each change; false without a file or table, or on any write
    // error.
    if (m_indexFile == nullptr || m_table == nullptr)
        return false;
    size_t size = kDownloadIndexHeaderSize + static_cast<size_t>(m_count) * kDownloadIndexEntrySize;
    uint8_t* bytes = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (bytes == nullptr)
        return false;
    DownloadIndexWrite(bytes, m_remoteSize, m_segmentSize, m_table, m_count);
    bool ok = fseek(m_indexFile, 0, SEEK_SET) == 0 && fwrite(bytes, 1, size, m_indexFile) == size &&
              fflush(m_indexFile) == 0;
    TrackedDeleteArray(bytes, TAVO_HERE);
    return ok;
}

// ---------------------------------------------------------------------------
// Users.

int32_t CDownloader::AddUser()
{
    // m_users counts holders of the download; Close releases the registration's user, and
    // destruction waits until none is left.
    m_lock.Lock();
    int32_t users = ++m_users;
    m_lock.Unlock();
    return users;
}

int32_t CDownloader::ReleaseUser()
{
    m_lock.Lock();
    // Never goes below 0; a result of 0 is what lets Close schedule destruction.
    int32_t users = m_users > 0 ? --m_users : 0;
    m_lock.Unlock();
    return users;
}

// Returns n when segment n is already stored, so the caller can read it now. Otherwise the result
// is -1 and any n >= 0 is queued so that SelectNextSegment fetches it ahead of the sequential
// order; before the probe has built a table every request is queued, and numbers out of range are
// dropped when they are taken from the queue.
int32_t CDownloader::RequestSegment(int32_t n)
{
    m_lock.Lock();
    int32_t result = -1;
    if (m_table != nullptr && n >= 0 && n < m_count && m_table[n].m_length > 0) {
        result = n;
    } else if (n >= 0) {
        CBuffer element;
        // The segment number travels in the m_userWord of an otherwise empty CBuffer.
        element.m_userWord = static_cast<uintptr_t>(n);
        CQueuePush(*m_fetchQueue, element, n, 1);
    }
    m_lock.Unlock();
    return result;
}

// Seek and read happen under m_lock so that they cannot interleave with StoreSegment's seek and
// write on the same FILE. Returns 1 only when all length bytes were read; length 0 succeeds after
// the seek.
int CDownloader::ReadSegment(uint8_t* buffer, int64_t position, int32_t length)
{
    m_lock.Lock();
    bool ok = m_dataFile != nullptr && length >= 0 && fseeko(m_dataFile, position, SEEK_SET) == 0 &&
              (length == 0 || fread(buffer, 1, static_cast<size_t>(length), m_dataFile) == (size_t)length);
    m_lock.Unlock();
    return ok ? 1 : 0;
}

// Under m_lock.
int32_t CDownloader::SelectNextSegment()
{
    // Order: queued requests first, dropping numbers that are out of range, already stored or in
    // progress; then the segment right after the last stored; then the lowest missing one; -1 when
    // none is missing. E.g. 5 segments, 0 and 1 stored, empty queue, m_lastStored 1: segment 2
    // comes next. With no table m_count is 0 and the result is -1.
    while (m_fetchQueue->GetCount() > 0) {
        CBuffer element = CQueueFirstLocked(*m_fetchQueue);
        int32_t n = static_cast<int32_t>(element.m_userWord);
        element.Release();
        if (n >= 0 && n < m_count && m_table[n].m_length == 0 && n != m_current)
            return n;
    }
    int32_t after = m_lastStored + 1;
    if (after >= 0 && after < m_count && m_table[after].m_length == 0)
        return after;
    for (int32_t i = 0; i < m_count; i++)
        if (m_table[i].m_length == 0)
            return i;
    return -1;
}

// ---------------------------------------------------------------------------
// Events.

CResult CDownloader::Run(int eventKind)
{
    // A pool run carries no event data, so it is handled like any other event.
    return OnEvent(eventKind, nullptr);
}

CResult CDownloader::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    // After DestroyNow only a poll removal is handled, to clear the closing state; every other
    // event returns at once.
    if (m_destroyed) {
        if (eventKind == DOWNLOAD_EVENT_POLL_REMOVED && m_connState == CONNECTION_CLOSING)
            m_connState = CONNECTION_NONE;
        return result;
    }
    // With users left the event does nothing; destruction happens on a later destroy event that
    // finds no users.
    if (eventKind == DOWNLOAD_EVENT_DESTROY) {
        m_lock.Lock();
        int32_t users = m_users;
        m_lock.Unlock();
        if (users == 0)
            DestroyNow();
        return result;
    }
    if (eventKind == DOWNLOAD_EVENT_POLL_REMOVED) {
        OnPollRemoved();
        return result;
    }
    if (m_state == DOWNLOAD_CLOSED)
        return result;
    // Descriptor events of a connection given up already.
    bool descriptorEvent = eventKind == RUNNABLE_EVENT_READABLE || eventKind == RUNNABLE_EVENT_WRITABLE ||
                           eventKind == DOWNLOAD_EVENT_ERROR;
    // An event carrying another connection id belongs to a connection that has been given up, e.g.
    // a readable event queued before a retry drew a new id, and is ignored.
    if (descriptorEvent && data != nullptr && data->GetFd() != m_connectionId)
        return result;
    switch (eventKind) {
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        // Once everything is stored no connection is in use; this only checks whether finalisation
        // has completed, then leaves the registry without setting DOWNLOAD_CLOSED.
        if (m_state == DOWNLOAD_ALL_STORED) {
            if (__atomic_load_n(&m_completed, __ATOMIC_ACQUIRE))
                Close(false);
        } else if (m_connState == CONNECTION_TLS) {
            ContinueTls();
        } else if (m_connState == CONNECTION_IN_USE) {
            WritePending();
            // Reading starts only once the request has been written out in full.
            if (m_pending.IsEmpty())
                HandleReadable(false);
        }
        break;
    case RUNNABLE_EVENT_WRITABLE:
        if (m_connState == CONNECTION_CONNECTING) {
            // A non-blocking connect reports its end through writability, and SO_ERROR tells
            // success from failure.
            int error = 0;
            socklen_t length = sizeof(error);
            if (getsockopt(static_cast<int>(m_socketFd), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                TryFailed("connect() returned unexpected result on the socket fd");
            else
                OnTcpConnected();
        } else if (m_connState == CONNECTION_TLS) {
            ContinueTls();
        } else if (m_connState == CONNECTION_IN_USE) {
            WritePending();
        }
        break;
    case DOWNLOAD_EVENT_START:
        if (m_indexFile == nullptr || m_dataFile == nullptr) {
            Fail("Could not open files to download %s");
            break;
        }
        // A resumed download skips the probe; when nothing is missing, PickNextSegment has already
        // started finalisation and no connection is needed.
        if (m_resumed && !PickNextSegment())
            break;
        SetState(DOWNLOAD_CONNECTING);
        StartConnection();
        break;
    case DOWNLOAD_EVENT_CLOSE:
        CancelTimer();
        Close(true);
        break;
    case DOWNLOAD_EVENT_ERROR:
        OnHangUp();
        break;
    case DOWNLOAD_EVENT_TIMER:
        OnTimer(data);
        break;
    case DOWNLOAD_EVENT_RESOLVED:
        OnResolved(data);
        break;
    default:
        break;
    }
    return result;
}

void CDownloader::SetState(int32_t state)
{
    __atomic_store_n(&m_state, state, __ATOMIC_RELEASE);
}

// format must hold exactly one %s, which is filled with the URL.
void CDownloader::Fail(const char* format)
{
    LogPrint(g_errorLog, format, m_url);
    Close(true);
}

// Drops the connection, removes the download from the registry and releases the user held for that
// registration, scheduling destruction when it was the last; final false leaves m_state as it is.
void CDownloader::Close(bool final)
{
    CancelTimer();
    GiveUpConnection();
    bool registered = false;
    DownloadRegistryLock();
    // m_record is cleared so that a second Close neither removes the record nor releases a user
    // again.
    if (m_record != nullptr) {
        registered = DownloadRegistryRemove(m_record);
        m_record = nullptr;
        // Within the lock, before a new download of the URL can open them.
        if (registered)
            SetFilesAside();
    }
    DownloadRegistryUnlock();
    if (registered && ReleaseUser() == 0)
        Schedule(DOWNLOAD_EVENT_DESTROY, nullptr);
    if (final)
        SetState(DOWNLOAD_CLOSED);
}

// The files are deleted only when marked for removal or when no table was ever built; otherwise
// they stay for a later resume.
void CDownloader::DestroyNow()
{
    CancelTimer();
    GiveUpConnection();
    if (m_resolverRegistered) {
        CAsyncResolver* resolver = m_host->GetResolver();
        if (resolver != nullptr)
            resolver->UnregisterClient(m_resolverClient);
        m_resolverRegistered = false;
    }
    // Set before the files are closed so that every later event returns at the top of OnEvent.
    m_destroyed = true;
    if (__atomic_load_n(&m_removeFiles, __ATOMIC_ACQUIRE) || m_table == nullptr) {
        m_lock.Lock();
        CloseFiles(true);
        m_lock.Unlock();
    }
    Release(1);
}

// A hang-up or socket error of the current connection.
void CDownloader::OnHangUp()
{
    switch (m_connState) {
    case CONNECTION_CONNECTING:
        TryFailed("connect() returned unexpected result on the socket fd");
        break;
    case CONNECTION_TLS:
        TryFailed("ssl connect failed");
        break;
    case CONNECTION_IN_USE:
        // A hang-up matters only while a response is still expected.
        if (m_state == DOWNLOAD_PROBE_SENT || m_state == DOWNLOAD_SEGMENT_PENDING ||
            m_state == DOWNLOAD_SEGMENT_RECEIVING) {
            // The last bytes may still wait in the socket.
            HandleReadable(true);
            // If draining did not end the response, the connection and state are unchanged and the
            // download fails; a response completed by the drain has already moved on.
            if (m_connState == CONNECTION_IN_USE &&
                (m_state == DOWNLOAD_PROBE_SENT || m_state == DOWNLOAD_SEGMENT_PENDING ||
                 m_state == DOWNLOAD_SEGMENT_RECEIVING))
                Fail("Download failed, connection lost %s");
        }
        break;
    default:
        // A connection given up, or one whose response was complete.
        break;
    }
}

// ---------------------------------------------------------------------------
// Requests and responses.

void CDownloader::SendRequest(const char* text, int length)
{
    // Resets the per-response state (unsent bytes, header flag, received count, size log flag,
    // response reader) before the copy of the request goes into m_pending.
    m_pending.Release();
    m_awaitingHeader = true;
    m_received = 0;
    m_tooBigLogged = false;
    m_response.Reset();
    uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(length), TAVO_HERE));
    if (copy == nullptr) {
        Fail("Download failed, connection lost %s");
        return;
    }
    memcpy(copy, text, static_cast<size_t>(length));
    m_pending.InitArray(copy, static_cast<uint32_t>(length));
    // Sending counts as progress, so the inactivity deadline runs from the request.
    m_progressMs = GetMonotonicTimeMs();
    ArmInactivity();
    WritePending();
}

// A server that accepts a request and then sends nothing, or sends its
// answer's header so slowly that it never completes, would hold the
// download for ever: the header must be complete, and then the body must
// bring bytes, within inactiveTimeoutMs each time. A body that keeps
// bringing bytes is a slow download, not a dead one, and is never cut.
void CDownloader::ArmInactivity()
{
    // A timeout of 0 or less disables the check.
    const int32_t timeout = m_host->GetSettings()->inactiveTimeoutMs;
    if (timeout > 0)
        ArmTimer(m_progressMs + static_cast<uint64_t>(timeout));
}

void CDownloader::CheckInactivity()
{
    // Only states that wait for bytes are subject to the deadline.
    if (m_state != DOWNLOAD_PROBE_SENT && m_state != DOWNLOAD_SEGMENT_PENDING && m_state != DOWNLOAD_SEGMENT_RECEIVING)
        return;
    const int32_t timeout = m_host->GetSettings()->inactiveTimeoutMs;
    if (timeout <= 0)
        return;
    // Bytes arrived since the timer was armed, so the deadline is pushed out from the latest
    // progress. E.g. timeout 10000, progress at 5000, timer at 15000, bytes at 12000: the new
    // deadline is 22000.
    if (GetMonotonicTimeMs() < m_progressMs + static_cast<uint64_t>(timeout)) {
        ArmInactivity();
        return;
    }
    // The message depends on whether a response header was ever completed.
    if (m_state == DOWNLOAD_PROBE_SENT || m_awaitingHeader)
        Fail("Download failed, no response from server %s");
    else
        Fail("Download failed, connection inactive %s");
}

void CDownloader::WritePending()
{
    // Write returns what is left to send, which stays in m_pending for the next writable event.
    if (m_pending.IsEmpty() || m_socket == nullptr)
        return;
    m_pending = m_socket->Write(m_pending);
}

void CDownloader::SendProbe()
{
    char text[4096];
    // A negative length from the formatter fails the download.
    int length = DownloadFormatProbe(text, sizeof(text), m_target, m_hostText);
    if (length < 0) {
        Fail("Download failed, bad HEAD response %s");
        return;
    }
    SetState(DOWNLOAD_PROBE_SENT);
    SendRequest(text, length);
}

void CDownloader::SendSegmentRequest()
{
    char text[4096];
    // The byte range of segment m_current: first = m_current * m_segmentSize, last = first +
    // length - 1; e.g. segment 3 with 1 048 576-byte segments and a full length asks for 3145728
    // to 4194303.
    int64_t first = static_cast<int64_t>(m_current) * m_segmentSize;
    int64_t last = first + DownloadSegmentLength(m_remoteSize, m_segmentSize, m_current) - 1;
    int length = DownloadFormatRange(text, sizeof(text), m_target, first, last, m_hostText);
    if (length < 0) {
        Fail("Bad HTTP response from URL %s");
        return;
    }
    SetState(DOWNLOAD_SEGMENT_PENDING);
    SendRequest(text, length);
}

void CDownloader::HandleReadable(bool drain)
{
    // At most liveReadCycles blocks are read per event, then a run-again event continues, so one
    // download does not hold the thread; drain reads until the socket gives nothing.
    int32_t cycles = m_host->GetSettings()->liveReadCycles;
    if (cycles <= 0)
        cycles = 1;
    for (int32_t i = 0; drain || i < cycles; i++) {
        if (m_connState != CONNECTION_IN_USE || m_socket == nullptr)
            return;
        if (m_state != DOWNLOAD_PROBE_SENT && m_state != DOWNLOAD_SEGMENT_PENDING &&
            m_state != DOWNLOAD_SEGMENT_RECEIVING)
            return;
        CBuffer block = m_socket->Read(kDownloadReadBlock);
        // An empty read ends the loop without a run-again event; the next readable event resumes.
        if (block.m_data == nullptr || block.m_size == 0) {
            block.Release();
            return;
        }
        // false means the response has ended or the download has moved on, so no further block is
        // read now.
        bool more = m_state == DOWNLOAD_PROBE_SENT ? ReadProbe(block.m_data, block.m_size)
                                                   : ReadSegmentBytes(block.m_data, block.m_size);
        block.Release();
        if (!more)
            return;
    }
    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

bool CDownloader::ReadProbe(const uint8_t* data, uint32_t size)
{
    // true while the header is still incomplete, so HandleReadable keeps reading.
    m_response.Feed(data, size);
    if (m_response.GetState() == CDownloadResponseReader::READING)
        return true;
    SetState(DOWNLOAD_PROBE_ANSWERED);
    OnProbeHeader();
    return false;
}

void CDownloader::OnProbeHeader()
{
    bool bad = false;
    // Only status 200 with a known content length is accepted; a size above m_limit or a size of 0
    // then also marks the download broken.
    if (m_response.GetState() != CDownloadResponseReader::DONE || m_response.m_status != 200) {
        LogPrint(g_errorLog, "No file on server URL %s", m_url);
        bad = true;
    } else if (m_response.m_contentLength < 0) {
        LogPrint(g_errorLog, "Could not get file size URL %s", m_url);
        bad = true;
    }
    int64_t size = m_response.m_contentLength;
    if (!bad && size > m_limit) {
        LogPrint(g_errorLog, "File %s is too big. Download limit is %dMB", m_url,
                 static_cast<int>(m_limit / 1048576));
        MarkBroken();
        Close(true);
        return;
    }
    if (bad || size <= 0) {
        LogPrint(g_errorLog, "Download failed, bad HEAD response %s", m_url);
        MarkBroken();
        Close(true);
        return;
    }
    // The probe's connection is dropped; each segment is fetched over a connection of its own.
    GiveUpConnection();
    int32_t count = DownloadSegmentCount(size, m_segmentSize);
    // One zeroed entry per segment; length 0 marks a segment not yet stored.
    SDownloadSegment* table =
        static_cast<SDownloadSegment*>(TrackedNewArrayNothrow(sizeof(SDownloadSegment) * (size_t)count, TAVO_HERE));
    if (table == nullptr) {
        Fail("Download failed, connection lost %s");
        return;
    }
    memset(table, 0, sizeof(SDownloadSegment) * (size_t)count);
    // Table, count and remote size are set together under m_lock, so readers see either no table
    // or a complete one.
    m_lock.Lock();
    m_table = table;
    m_count = count;
    __atomic_store_n(&m_remoteSize, size, __ATOMIC_RELEASE);
    // The empty index is written at once, putting the remote size on disk before any segment.
    RewriteIndex();
    m_current = SelectNextSegment();
    m_lock.Unlock();
    SetState(DOWNLOAD_SEGMENT_PENDING);
    StartConnection();
}

bool CDownloader::ReadSegmentBytes(const uint8_t* data, uint32_t size)
{
    // Any bytes at all move the state from pending to receiving.
    SetState(DOWNLOAD_SEGMENT_RECEIVING);
    int64_t first = static_cast<int64_t>(m_current) * m_segmentSize;
    int32_t length = DownloadSegmentLength(m_remoteSize, m_segmentSize, m_current);
    uint32_t used = 0;
    if (m_awaitingHeader) {
        used = m_response.Feed(data, size);
        if (m_response.GetState() == CDownloadResponseReader::READING)
            return true;
        // The answer must be 206 and its range exactly this segment's; e.g. segment 2 with 1 048
        // 576-byte segments expects 2097152 to 3145727.
        if (m_response.GetState() != CDownloadResponseReader::DONE || m_response.m_status != 206 ||
            m_response.m_rangeFirst != first || m_response.m_rangeLast != first + length - 1) {
            // A server may answer a ranged request with the whole file;
            // segments cannot be made of that, and the operator should
            // learn why this server fails every download.
            if (m_response.GetState() == CDownloadResponseReader::DONE && m_response.m_status == 200)
                LogPrint(g_errorLog, "Server does not honour byte ranges (200 to a ranged request) URL %s", m_url);
            Fail("Bad HTTP response from URL %s");
            return false;
        }
        m_awaitingHeader = false;
    }
    m_progressMs = GetMonotonicTimeMs();
    // used is the count of header bytes the reader took from this block; the rest is body.
    uint32_t body = size - used;
    uint32_t need = static_cast<uint32_t>(length - m_received);
    // Bytes beyond the segment's length are cut off, with one log line per request; e.g. length
    // 1000, 900 received, 150 body bytes: only 100 are kept and the log reports 1050.
    if (body > need) {
        if (!m_tooBigLogged)
            LogPrint(g_errorLog, "Segment from URL %s is too big (%d bytes)", m_url,
                     static_cast<int>(m_received + body));
        m_tooBigLogged = true;
        body = need;
    }
    memcpy(m_segment + m_received, data + used, body);
    m_received += static_cast<int32_t>(body);
    // The segment is complete only when exactly its length has arrived.
    if (m_received < length)
        return true;
    // When storing fails, the download has already been closed.
    if (StoreSegment())
        NextSegmentOrFinish();
    return false;
}

bool CDownloader::StoreSegment()
{
    // The connection is dropped before writing; the next segment opens a new one.
    GiveUpConnection();
    int32_t length = m_received;
    m_bytesStored += static_cast<uint64_t>(length);
    // The entry holds the write position in the data file, the segment's offset in the remote file
    // and its length.
    SDownloadSegment entry = {static_cast<int32_t>(m_writePosition),
                              static_cast<int32_t>(static_cast<int64_t>(m_current) * m_segmentSize), length};
    m_lock.Lock();
    // Segments are written in arrival order at m_writePosition, not at their remote offset, and
    // the entry records where each one went. The entry and the write position change only after
    // the bytes are flushed, so a failed write leaves the table as it was; a failed index rewrite
    // closes the download as well.
    bool ok = fseeko(m_dataFile, m_writePosition, SEEK_SET) == 0 &&
              fwrite(m_segment, 1, static_cast<size_t>(length), m_dataFile) == (size_t)length &&
              fflush(m_dataFile) == 0;
    if (ok) {
        m_table[m_current] = entry;
        m_writePosition += length;
        ok = RewriteIndex();
    }
    m_lock.Unlock();
    if (!ok) {
        LogPrint(g_errorLog, "Download failed, cannot store a segment in %s", m_dataPath);
        Close(true);
        return false;
    }
    // Lets SelectNextSegment prefer the segment right after this one.
    m_lastStored = m_current;
    return true;
}

// false when nothing is missing; Finish has then run, or failed and closed the download.
bool CDownloader::PickNextSegment()
{
    m_lock.Lock();
    m_current = SelectNextSegment();
    m_lock.Unlock();
    if (m_current >= 0)
        return true;
    SetState(DOWNLOAD_ALL_STORED);
    Finish();
    return false;
}

void CDownloader::NextSegmentOrFinish()
{
    if (!PickNextSegment())
        return;
    SetState(DOWNLOAD_SEGMENT_PENDING);
    StartConnection();
}

void CDownloader::Finish()
{
    if (m_host->IsStopping()) {
        Fail("Download cancelled, server is exiting %s");
        return;
    }
    // The final file's path lies under downloadRootPath, derived from the URL with no suffix.
    char* finalPath = DownloadPathOfUrl(m_host->GetSettings()->downloadRootPath, m_url, "");
    // The final path must be writable; the file itself appears only when
    // it is whole.
    if (CanCreateFile(finalPath) != 0) {
        TrackedDeleteArray(finalPath, TAVO_HERE);
        Fail("Download cancelled, failed to create file %s");
        return;
    }
    m_lock.Lock();
    // The finalizer is created under m_lock because it receives the table that readers also reach.
    CFinalizer* finalizer = CFinalizer::Create(m_host, this, m_table, finalPath, m_remoteSize, m_segmentSize, m_count);
    m_lock.Unlock();
    TrackedDeleteArray(finalPath, TAVO_HERE);
    if (finalizer == nullptr) {
        Fail("Download cancelled, failed to create file %s");
        return;
    }
    DownloadRegistryAddFinalizer(finalizer);
    finalizer->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

// ---------------------------------------------------------------------------
// Connections.

void CDownloader::StartConnection()
{
    // While an earlier connection's poll removal is still due, the new connection waits;
    // OnPollRemoved starts it once the removal arrives.
    if (m_connState == CONNECTION_CLOSING) {
        m_reconnect = true;
        return;
    }
    // Each new connection gets the full number of tries.
    m_tries = 0;
    StartTry();
}

void CDownloader::StartTry()
{
    m_connGeneration++;
    CUrlApi url(m_url);
    if (url.ParseResult != URL_PARSE_OK) {
        FinalFailure("invalid url");
        return;
    }
    if (url.HostStr == nullptr || url.HostStr[0] == 0) {
        FinalFailure("invalid url (1)");
        return;
    }
    // The protocol's default port applies when the URL names none; a result of 0 fails the
    // connection for good.
    m_port = static_cast<uint16_t>(url.Port != 0 ? url.Port : UrlDefaultPort(url.Protocol));
    if (m_port == 0) {
        FinalFailure("no port specified");
        return;
    }
    m_secure = url.Protocol == URL_PROTOCOL_HTTPS || url.Protocol == URL_PROTOCOL_RTMPS ||
               url.Protocol == URL_PROTOCOL_RTSPS;
    FreeText(m_connectHost);
    m_connectHost = Dup(url.HostStr);
    if (m_connectHost == nullptr) {
        FinalFailure("no memory");
        return;
    }
    // A fresh id for each try: descriptor events carrying an older id are dropped in OnEvent.
    m_connectionId = GenerateVirtualFd();
    m_tryStartMs = GetMonotonicTimeMs();
    // The try deadline covers resolving, connecting and TLS; a setting of 0 or less gives 1 ms.
    ArmTimer(m_tryStartMs + static_cast<uint64_t>(m_host->GetSettings()->connectTryMaxLengthMs > 0
                                                      ? m_host->GetSettings()->connectTryMaxLengthMs
                                                      : 1));
    SSocketAddress address;
    // A literal address skips the resolver.
    if (address.address.Parse(m_connectHost) == 1) {
        address.port = m_port;
        ConnectTo(address);
        return;
    }
    CAsyncResolver* resolver = m_host->GetResolver();
    if (!m_resolverRegistered) {
        // The resolver client is registered once and kept across tries; DestroyNow unregisters it.
        if (resolver == nullptr || resolver->RegisterClient(&m_resolverClient, this) == 0) {
            FinalFailure("failed to register async resolver client");
            return;
        }
        m_resolverRegistered = true;
    }
    if (resolver->Resolve(m_resolverClient, m_connectHost, nullptr, &m_resolveRequest) == 0) {
        TryFailed("failed to start resolving of address");
        return;
    }
    m_resolving = true;
    m_connState = CONNECTION_RESOLVING;
}

void CDownloader::OnResolved(const SEventData* data)
{
    // The result of an earlier, cancelled request is recognised by its request number and ignored.
    if (data == nullptr || !m_resolving || m_connState != CONNECTION_RESOLVING ||
        static_cast<uint32_t>(data->m_words[0]) != m_resolveRequest)
        return;
    m_resolving = false;
    struct addrinfo* list = nullptr;
    CAsyncResolver* resolver = m_host->GetResolver();
    if (resolver != nullptr)
        resolver->GetResult(m_resolveRequest, nullptr, &list);
    SSocketAddress address;
    // IPv4 addresses are preferred; IPv6 is tried only when ipv6Enabled is set.
    int found = PickAddress(list, AF_INET, &address);
    if (!found && m_host->GetSettings()->ipv6Enabled > 0)
        found = PickAddress(list, AF_INET6, &address);
    FreeAddrInfo(list);
    if (!found) {
        TryFailed("failed to resolve address");
        return;
    }
    address.port = m_port;
    ConnectTo(address);
}

void CDownloader::ConnectTo(const SSocketAddress& address)
{
    int64_t fd = CreateTcpSocket(static_cast<int>(address.address.m_family));
    if (fd < 0) {
        FinalFailure("failed to create socket fd");
        return;
    }
    m_socketFd = fd;
    int connected = ConnectSocket(fd, address);
    // 1 means connected at once; 3 leads to CONNECTION_CONNECTING, where a writable event ends the
    // connect; anything else fails this try.
    if (connected != 1 && connected != 3) {
        TryFailed("failed to call connect() on the socket fd");
        return;
    }
    CFilePoll* poll = CFilePoll::Get();
    m_pollRecord->m_descriptor = m_connectionId;
    // The registration holds a reference until the poll lets go of the entry.
    AddRef();
    m_polled = true;
    if (poll == nullptr || poll->Register(fd, &m_pollRecord->m_entry, nullptr) != 0) {
        // Without a poll the removal callback is called directly, which schedules the removal
        // event and drops the reference taken above.
        if (poll == nullptr)
            PollRemoved(this, m_pollRecord);
        // A failed registration has called back already: event 24 follows.
        m_polled = false;
        LogPrint(g_errorLog, "Downloader connect failed (try %u): %s, url: %s", m_tries + 1,
                 "failed to start polling the socket fd", m_url);
        m_tries++;
        ReleaseSocket();
        // The failed try continues when the removal event arrives: OnPollRemoved then calls
        // AfterTryFailure.
        m_connState = CONNECTION_WAIT_REMOVAL;
        return;
    }
    if (connected == 1) {
        OnTcpConnected();
        return;
    }
    m_connState = CONNECTION_CONNECTING;
}

void CDownloader::OnTcpConnected()
{
    // A TLS socket object for secure protocols, a plain one otherwise.
    CFile* socket = m_secure ? static_cast<CFile*>(FileIoCreate<CSslFile>(1)) : FileIoCreate<CFile>(1);
    if (socket == nullptr) {
        FinalFailure("no memory");
        return;
    }
    m_socket = socket;
    CResult attached = socket->Attach(m_socketFd, m_connectionId, m_connectHost, m_port);
    // The descriptor passes to the socket object only when it took it; otherwise ReleaseSocket
    // still closes m_socketFd.
    if (socket->GetFd() == m_socketFd)
        m_socketFd = -1;  // the socket object owns the descriptor now
    if (attached.Code() != EResult::kOk) {
        FinalFailure("no memory");
        return;
    }
    if (m_secure) {
        m_connState = CONNECTION_TLS;
        ContinueTls();
        return;
    }
    OnConnected();
}

void CDownloader::ContinueTls()
{
    CSslFile* ssl = static_cast<CSslFile*>(m_socket);
    // Called again on each readable or writable event while the handshake is in progress.
    int result = ssl != nullptr ? ssl->Connect() : SSL_CONNECT_FAILED;
    if (result == SSL_CONNECT_DONE)
        OnConnected();
    else if (result != SSL_CONNECT_IN_PROGRESS)
        TryFailed("ssl connect failed");
}

void CDownloader::OnConnected()
{
    CancelTimer();
    m_connState = CONNECTION_CONNECTED;
    OnConnectionOutcome();
}

// On connecting: a first connection that did not resume sends the probe, while a resumed start or
// a segment connection sends the range request; any other state fails. After a final failure the
// download is closed.
void CDownloader::OnConnectionOutcome()
{
    if (m_connState == CONNECTION_CONNECTED) {
        m_connState = CONNECTION_IN_USE;
        m_socket->SetIpTos(m_host->GetSettings()->tosHttpDownload);
        if (m_state == DOWNLOAD_CONNECTING && !m_resumed)
            SendProbe();
        else if (m_state == DOWNLOAD_CONNECTING || m_state == DOWNLOAD_SEGMENT_PENDING)
            SendSegmentRequest();
        else
            Fail("Download failed, connection lost %s");
        return;
    }
    if (m_connState == CONNECTION_FAILED) {
        if (m_state == DOWNLOAD_CONNECTING)
            Fail("Download failed. Can't connect %s");
        else
            Fail("Download failed, connection lost %s");
    }
}

// A polled descriptor must be unregistered and its removal awaited before the next step, which
// OnPollRemoved then takes; otherwise AfterTryFailure follows at once.
void CDownloader::TryFailed(const char* reason)
{
    LogPrint(g_errorLog, "Downloader connect failed (try %u): %s, url: %s", m_tries + 1, reason, m_url);
    m_tries++;
    if (m_resolving) {
        LogPrint(g_errorLog, "CDownloader::startNextConnectTry  cancel resolution");
        CAsyncResolver* resolver = m_host->GetResolver();
        if (resolver != nullptr)
            resolver->Cancel(m_resolveRequest);
        m_resolving = false;
    }
    bool removal = false;
    if (m_polled) {
        CFilePoll* poll = CFilePoll::Get();
        if (poll != nullptr)
            poll->Unregister(m_socket != nullptr ? m_socket->GetFd() : m_socketFd, &m_pollRecord->m_entry, 1);
        m_polled = false;
        removal = true;
    }
    ReleaseSocket();
    if (removal) {
        m_connState = CONNECTION_WAIT_REMOVAL;
        return;
    }
    AfterTryFailure();
}

void CDownloader::AfterTryFailure()
{
    int32_t most = m_host->GetSettings()->connectTriesMaxNumber;
    // m_tries already counts this failure; e.g. connectTriesMaxNumber 3 allows three tries, then
    // fails for good.
    if (static_cast<int64_t>(m_tries) >= static_cast<int64_t>(most)) {
        FinalFailure("failed to connect to specified address");
        return;
    }
    m_connState = CONNECTION_WAIT_TRY;
    int32_t length = m_host->GetSettings()->connectTryMaxLengthMs;
    // The next try starts when the current try's time slot ends, counted from its start, or 2 ms
    // from now if that moment has passed; e.g. a 5000 ms slot, a try started at 1000 and failed at
    // 1800: the next try comes at 6000.
    uint64_t deadline = m_tryStartMs + static_cast<uint64_t>(length > 0 ? length : 0);
    uint64_t now = GetMonotonicTimeMs();
    ArmTimer(deadline > now ? deadline : now + 2);
}

void CDownloader::FinalFailure(const char* reason)
{
    LogPrint(g_errorLog, "Downloader connect failed: %s, url: %s", reason, m_url);
    // Drops timer, resolve, poll registration and socket before the outcome is reported.
    GiveUpConnection();
    m_connState = CONNECTION_FAILED;
    // Closes the download: a poll removal still due finds nothing to resume.
    OnConnectionOutcome();
}

void CDownloader::OnTimer(const SEventData* data)
{
    // Every ArmTimer and CancelTimer bumps m_timerGeneration, so an event carrying an older
    // generation is stale and dropped.
    if (data == nullptr || static_cast<uint32_t>(data->m_words[0]) != m_timerGeneration)
        return;
    switch (m_connState) {
    case CONNECTION_WAIT_TRY:
        StartTry();
        break;
    case CONNECTION_RESOLVING:
    case CONNECTION_CONNECTING:
    case CONNECTION_TLS:
        TryFailed("connect try timedout");
        break;
    case CONNECTION_IN_USE:
        CheckInactivity();
        break;
    default:
        break;
    }
}

void CDownloader::OnPollRemoved()
{
    // Removal after a failed try: the next try follows, or the connection goes idle if the
    // download closed meanwhile.
    if (m_connState == CONNECTION_WAIT_REMOVAL) {
        if (m_state != DOWNLOAD_CLOSED)
            AfterTryFailure();
        else
            m_connState = CONNECTION_NONE;
        return;
    }
    if (m_connState != CONNECTION_CLOSING)
        return;
    m_connState = CONNECTION_NONE;
    // A connection asked for during the closing starts now, unless the download has closed.
    if (m_reconnect) {
        m_reconnect = false;
        if (m_state != DOWNLOAD_CLOSED)
            StartConnection();
    }
}

// Cancels the timer and any resolve, unregisters a polled descriptor (CONNECTION_CLOSING until its
// removal event arrives), then frees the socket and any unsent bytes.
void CDownloader::GiveUpConnection()
{
    CancelTimer();
    if (m_resolving) {
        CAsyncResolver* resolver = m_host->GetResolver();
        if (resolver != nullptr)
            resolver->Cancel(m_resolveRequest);
        m_resolving = false;
    }
    if (m_polled) {
        CFilePoll* poll = CFilePoll::Get();
        if (poll != nullptr)
            poll->Unregister(m_socket != nullptr ? m_socket->GetFd() : m_socketFd, &m_pollRecord->m_entry, 1);
        m_polled = false;
        m_connState = CONNECTION_CLOSING;
    } else if (m_connState != CONNECTION_CLOSING && m_connState != CONNECTION_WAIT_REMOVAL) {
        m_connState = CONNECTION_NONE;
    } else if (m_connState == CONNECTION_WAIT_REMOVAL) {
        m_connState = CONNECTION_CLOSING;
    }
    ReleaseSocket();
    m_pending.Release();
    // Bumped whenever a connection is given up.
    m_connGeneration++;
}

void CDownloader::ReleaseSocket()
{
    // A TLS socket is shut down before it is released; a bare descriptor not yet owned by a socket
    // object is closed directly.
    if (m_socket != nullptr) {
        if (m_secure)
            static_cast<CSslFile*>(m_socket)->Shutdown(1);
        m_socket->Release();
        m_socket = nullptr;
    }
    if (m_socketFd >= 0) {
        CloseFd(m_socketFd);
        m_socketFd = -1;
    }
}

void CDownloader::ArmTimer(uint64_t deadlineMs)
{
    m_timerGeneration++;
    SEventData data;
    memset(&data, 0, sizeof(data));
    // The generation travels with the event so that OnTimer can tell a current timer from a
    // cancelled or re-armed one.
    data.m_words[0] = m_timerGeneration;
    m_host->ArmTimer(m_timer, deadlineMs, data);
}

void CDownloader::CancelTimer()
{
    m_timerGeneration++;
    if (m_timer != nullptr)
        m_host->CancelTimer(m_timer);
}

// ---------------------------------------------------------------------------
// Poll record callbacks.

int32_t CDownloader::PollAddRef(void* context)
{
    // Static adapters through which the poll record reaches the downloader's reference count;
    // context is the downloader.
    return static_cast<CDownloader*>(context)->AddRef();
}

int32_t CDownloader::PollRelease(void* context)
{
    return static_cast<CDownloader*>(context)->Release();
}

void CDownloader::PollRemoved(void* context, SServerFilePollFdData*)
{
    CDownloader* download = static_cast<CDownloader*>(context);
    download->Schedule(DOWNLOAD_EVENT_POLL_REMOVED, nullptr);
    // Drops the reference ConnectTo took before registering, after the removal event is scheduled.
    download->Release();
}

void CDownloader::PollEntryDone(void* userData, SFilePollEntry*)
{
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    // Hands the poll event to the record's own event callback with its context.
    record->m_event(record->m_callbackContext, record);
}

/*
 * Buffers log lines in two alternating memory buffers per log and appends them to a file or passes
 * them to a hook. Write formats, escapes and time-stamps a line under the logger's lock and
 * appends it to the active buffer. A full buffer, or one LogsTick finds stale, is handed to the
 * CBufferFlushJob, and the job writes it under a process-wide file lock while new lines fill the
 * other buffer. The job's m_busy marks a handed-over buffer not yet written; whichever of the
 * worker, Write or Flush takes the file lock first writes it. Code that takes both locks takes the
 * logger's lock first.
 */
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Modules/Log/LogEscape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Multitasking/CThreadPool.h"

CLogger* g_accessLog = nullptr;
CLogger* g_errorLog = nullptr;
CLogger* g_debugLog = nullptr;

namespace {

// Set only after all three loggers exist and cleared before any is destroyed, so LogsTick never
// touches a logger being built or torn down.
volatile int32_t g_logsEnabled = 0;

// Size of the scratch chunk LogFileWrite allocates; every read in LineStartInFile and
// MoveTailToStart is capped at it so that it fits the chunk.
const uint32_t kMoveChunk = 65472;

// Every write to a log file goes through this lock, so that two writers
// never append to or trim a file at the same time.
SPalMutex* FileWriteLock() {
    static SPalMutex storage;
    // A function-local static is created once, on first call; the CLogger constructor calls this
    // so the mutex exists before any worker needs it.
    static SPalMutex* mutex = PalMutexCreate(&storage, "LogFileWrite");
    return mutex;
}

class CFileWriteLock {
public:
    CFileWriteLock() { PalMutexLock(FileWriteLock(), PAL_WAIT_FOREVER); }
    ~CFileWriteLock() { PalMutexUnlock(FileWriteLock()); }
};

// pwrite may write fewer bytes than asked, so the loop continues from where it stopped; a zero or
// failed write ends it with false. The file offset is not moved.
bool WriteAll(int fd, const char* data, int64_t length, int64_t offset) {
    while (length > 0) {
        ssize_t n = pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (n <= 0) return false;
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

// Returns the bytes actually read, which is short at end of file or on an error.
int64_t ReadAt(int fd, char* out, int64_t length, int64_t offset) {
    int64_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// Position of the first line start at or after cut in the data; -1 when none.
int64_t LineStartInData(const char* data, int64_t length, int64_t cut) {
    if (cut >= length) return -1;
    // A cut that sits on a newline is kept as is, so the kept text begins with the "\n" that every
    // prefix starts with. For "ab\ncd" with cut 1, the newline at 2 is returned and "\ncd" is
    // kept.
    if (data[cut] == '\n' || IsBracketTimeStamp(data + cut, static_cast<uint32_t>(length - cut))) return cut;
    const void* newline = std::memchr(data + cut + 1, '\n', static_cast<size_t>(length - cut - 1));
    if (newline == nullptr) return -1;
    return static_cast<const char*>(newline) - data;
}

// Keeps the bytes of the file from `from` to its end at its start; returns
// the kept length.
int64_t MoveTailToStart(int fd, int64_t from, int64_t size, char* chunk) {
    // The destination offset done never exceeds the source offset from + done, so each chunk is
    // read before the forward copy can overwrite it. A short read or a failed write returns what
    // was moved so far, and the caller treats that as the kept length.
    int64_t kept = size - from;
    int64_t done = 0;
    while (done < kept) {
        int64_t step = kept - done;
        if (step > kMoveChunk) step = kMoveChunk;
        int64_t n = ReadAt(fd, chunk, step, from + done);
        if (n <= 0) return done;
        if (!WriteAll(fd, chunk, n, done)) return done;
        done += n;
    }
    return kept;
}

// The first line start in the file at or after `start`: the start itself for
// a bracketed time stamp, else just past the first newline; size when none.
int64_t LineStartInFile(int fd, int64_t start, int64_t size, char* chunk) {
    int64_t position = start;
    bool first = true;
    while (position < size) {
        int64_t step = size - position;
        if (step > kMoveChunk) step = kMoveChunk;
        int64_t n = ReadAt(fd, chunk, step, position);
        if (n <= 0) return size;
        // A time stamp is accepted only at start itself. Further on, only a newline marks a line
        // start, and the position just past it is returned.
        if (first && IsBracketTimeStamp(chunk, static_cast<uint32_t>(n))) return position;
        first = false;
        const void* newline = std::memchr(chunk, '\n', static_cast<size_t>(n));
        if (newline != nullptr) return position + (static_cast<const char*>(newline) - chunk) + 1;
        position += n;
    }
    return size;
}

}  // namespace

void SLogFileSettings::Init(const char* path, int32_t maxSizeKB, int32_t keepSizeKB) {
    // A null path becomes empty, which CreateLogger treats as disabled.
    std::snprintf(m_path, sizeof(m_path), "%s", path != nullptr ? path : "");
    m_maxSizeKB = maxSizeKB;
    m_keepSizeKB = keepSizeKB;
    m_spare = 0;
}

bool IsBracketTimeStamp(const char* text, uint32_t length) {
    if (length < 1 || text[0] != '[') return false;
    uint32_t i = 1;
    int colons = 0;
    // The range '0' to ':' holds exactly the ten digits and the colon: "[12:34:56]" passes, while
    // "[12:34]" has only one colon and fails.
    while (i < length && text[i] >= '0' && text[i] <= ':') {
        if (text[i] == ':') ++colons;
        ++i;
    }
    return i > 1 && i < length && text[i] == ']' && colons >= 2;
}

void LogFileWrite(const SLogFileSettings& settings, const char* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    // No limit: plain append through stdio.
    if (settings.m_maxSizeKB <= 0) {
        FILE* file = std::fopen(settings.m_path, "a");
        if (file == nullptr) return;
        std::fwrite(data, 1, length, file);
        std::fclose(file);
        return;
    }
    int fd = open(settings.m_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    int64_t max = static_cast<int64_t>(settings.m_maxSizeKB) * 1024;
    // Only the last max bytes of an oversized write are considered, so n never exceeds the limit.
    int64_t n = length < max ? static_cast<int64_t>(length) : max;
    int64_t size = st.st_size;
    const char* recent = data + (length - n);  // the most recent n bytes

    // Fits: append at the current end.
    if (size + n <= max) {
        WriteAll(fd, recent, n, size);
    } else if (settings.m_keepSizeKB >= settings.m_maxSizeKB) {
        // The file stops growing at the limit; later lines are lost.
        if (size < max)
            WriteAll(fd, data, max - size, size);
        else if (size > max)
            if (ftruncate(fd, static_cast<off_t>(max)) != 0) {
            }
    } else {
        // A keep size of zero or less would empty the file on every write:
        // keep half the limit then.
        int64_t keep = settings.m_keepSizeKB > 0 ? static_cast<int64_t>(settings.m_keepSizeKB) * 1024 : max / 2;
        // The new data alone reaches the keep size, so the file is rewritten with it from its
        // first line start at or after n - keep. With keep 4096 and n 5000, the search starts at
        // 904. When no line start is found, nothing is written.
        if (n >= keep) {
            int64_t start = LineStartInData(recent, n, n - keep);
            if (start >= 0) {
                WriteAll(fd, recent + start, n - start, 0);
                if (ftruncate(fd, static_cast<off_t>(n - start)) != 0) {
                }
            }
        } else {
            // Otherwise the file keeps its last keep - n bytes, from a line start on, before the
            // new data. With keep 4096, n 1000 and size 9000, the scan starts at 5904, the tail is
            // moved to the front, the data goes after it and the file is cut to kept + n.
            int64_t want = keep - n;
            if (want > size) want = size;
            // When the chunk cannot be allocated, the file is left as it was and the data is not
            // written.
            char* chunk = static_cast<char*>(TrackedNewArrayNothrow(kMoveChunk, TAVO_HERE));
            if (chunk != nullptr) {
                // An empty file gives want 0, so from is size and nothing is kept.
                int64_t from = want > 0 ? LineStartInFile(fd, size - want, size, chunk) : size;
                int64_t kept = MoveTailToStart(fd, from, size, chunk);
                TrackedDeleteArray(chunk, TAVO_HERE);
                WriteAll(fd, recent, n, kept);
                if (ftruncate(fd, static_cast<off_t>(kept + n)) != 0) {
                }
            }
        }
    }
    close(fd);
}

int LogFormatPrefix(char* out, size_t size, int64_t seconds, int milliseconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    localtime_r(&t, &local);
    // The leading newline ends the previous line, so each entry starts on its own line. A full
    // prefix is 26 characters: 20 for the newline, date and time, and 6 for ":mmm  ".
    size_t length = std::strftime(out, size, "\n%Y-%m-%d %H:%M:%S", &local);
    int more = std::snprintf(out + length, size - length, ":%03d  ", milliseconds);
    if (more < 0) more = 0;
    // On truncation the reported length is clamped to what the buffer holds.
    if (length + static_cast<size_t>(more) >= size) return static_cast<int>(size - 1);
    return static_cast<int>(length) + more;
}

uint32_t LogEscapeControlBytes(const char* text, uint32_t length, uint32_t keepTail, char* out, uint32_t capacity) {
    static const char kHex[] = "0123456789abcdef";
    if (capacity == 0) return 0;
    if (keepTail > length) keepTail = length;
    const uint32_t escaped = length - keepTail;
    // room keeps space for the unescaped tail and the terminator. A plain byte costs 1, a control
    // byte costs 4, and the loop stops at the first byte that does not fit, so an escape is never
    // split. Bytes at or above 0x80 pass unchanged.
    const uint32_t room = capacity - 1 > keepTail ? capacity - 1 - keepTail : 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < escaped; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) {
            if (used + 1 > room) break;
            out[used++] = static_cast<char>(c);
            continue;
        }
        if (used + 4 > room) break;
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = kHex[c >> 4];
        out[used++] = kHex[c & 15];
    }
    // Since used never exceeds room, the whole tail is copied unless capacity - 1 itself is
    // smaller than keepTail. For "a\tb\n" with keepTail 1 and capacity 16, the output is
    // "a\x09b\n", length 7.
    const uint32_t tail = keepTail < capacity - 1 - used ? keepTail : capacity - 1 - used;
    std::memcpy(out + used, text + escaped, tail);
    used += tail;
    out[used] = 0;
    return used;
}

static int CurrentPrefix(char* out, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The wall clock gives the stamp; hand-over ages use the monotonic clock instead.
    return LogFormatPrefix(out, size, tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

char* LogTimestamp() {
    // 50 bytes hold the 26-character prefix. The result is null when allocation fails, and the
    // caller frees it with TrackedDeleteArray.
    char* text = static_cast<char*>(TrackedNewArrayNothrow(50, TAVO_HERE));
    if (text != nullptr) CurrentPrefix(text, 50);
    return text;
}

// ------------------------------------------------------------ flush job

CBufferFlushJob::CBufferFlushJob(CThreadPool* pool, const SLogFileSettings& settings, LogHookFunction hook,
                                 void* hookArgument, int logIndex)
    : CRunnable(pool, OUTPUT_GROUP, false),
      m_settings(settings),
      m_data(nullptr),
      m_length(0),
      m_hook(hook),
      m_hookArgument(hookArgument),
      m_logIndex(logIndex),
      m_busy(0) {}

CBufferFlushJob::~CBufferFlushJob() = default;

// Called by CRunnable::Release when the last reference goes.
void CBufferFlushJob::Destroy() { TrackedDestroy(this, TAVO_HERE); }

void CBufferFlushJob::WritePendingLocked() {
    // Comparing with 1 and storing 1 leaves m_busy unchanged, so this only reads it: 1 means a
    // handed-over buffer is still unwritten. Callers hold the file lock, so of two callers only
    // the first writes the buffer and clears the flag.
    if (PalAtomicCompareExchange(&m_busy, 1, 1) != 1) return;
    if (m_hook != nullptr) {
        // An empty buffer is not passed to the hook; LogFileWrite returns at once on zero length.
        if (m_length != 0) m_hook(m_logIndex, m_data, m_length, m_hookArgument);
    } else {
        LogFileWrite(m_settings, m_data, m_length);
    }
    PalAtomicExchange(&m_busy, 0);
}

CResult CBufferFlushJob::Run(int eventKind) {
    // Kind 1 is what the logger schedules. The end event drops the job's own reference and
    // detaches it from the pool.
    if (eventKind == 1) {
        CFileWriteLock lock;
        WritePendingLocked();
    } else if (eventKind == RUNNABLE_EVENT_END) {
        Release(1);
    }
    return CResult();
}

// ---------------------------------------------------------------- logger

CLogger::CLogger(CThreadPool* pool, const SLogFileSettings& settings, LogHookFunction hook, void* hookArgument,
                 int logIndex, uint32_t bufferSize)
    : m_lock(PalMutexCreate(nullptr, "CLogger::m_lock")),
      m_settings(settings),
      m_hook(hook),
      m_hookArgument(hookArgument),
      m_logIndex(logIndex),
      m_buffers{nullptr, nullptr},
      m_used{0, 0},
      m_active(0),
      m_bufferSize(bufferSize),
      m_lastHandOver(static_cast<int64_t>(GetMonotonicTimeMs())),
      m_job(nullptr),
      m_message(),
      m_dropped(0) {
    // Creates the process-wide file lock before any worker or writer can reach it.
    FileWriteLock();
    m_buffers[0] = static_cast<char*>(TrackedNewArray(bufferSize, TAVO_HERE));
    m_buffers[1] = static_cast<char*>(TrackedNewArray(bufferSize, TAVO_HERE));
    m_job = TrackedConstruct<CBufferFlushJob>(TAVO_HERE, pool, settings, hook, hookArgument, logIndex);
}

CLogger::~CLogger() {
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // Both the handed-over and the active buffer reach the file before the buffers are freed.
    Flush();
    TrackedDeleteArray(m_buffers[0], TAVO_HERE);
    TrackedDeleteArray(m_buffers[1], TAVO_HERE);
    m_buffers[0] = m_buffers[1] = nullptr;
    PalMutexUnlock(m_lock);
    if (m_job != nullptr) {
        // Flush has written the buffer in flight, so the job has nothing left
        // to do: release it at once rather than through an end event, which
        // would leak the job if the pool stopped before running it. A queued
        // job leaves its group queue; a running one goes when its run ends.
        m_job->Release(1);
        m_job = nullptr;
    }
    // The mutex goes last, after the job no longer refers to the buffers.
    PalMutexDelete(m_lock);
}

void CLogger::WriteDirect(const char* data, uint32_t length) {
    if (length == 0) return;
    if (m_hook != nullptr)
        m_hook(m_logIndex, data, length, m_hookArgument);
    else
        LogFileWrite(m_settings, data, length);
}

void CLogger::AppendLocked(const char* text, uint32_t length) {
    // No bounds check here: every caller first checks that m_used plus the length fits
    // m_bufferSize.
    std::memcpy(m_buffers[m_active] + m_used[m_active], text, length);
    m_used[m_active] += length;
}

// Hands the active buffer to the job; true when the job must be scheduled.
bool CLogger::HandOverLocked(int64_t now) {
    // Recorded even on the direct path, so LogsTick's age restarts from every hand-over.
    m_lastHandOver = now;
    // Without a pool, the buffer is written at once on this thread and stays active, now empty.
    if (m_job->GetPool() == nullptr) {
        CFileWriteLock lock;
        WriteDirect(m_buffers[m_active], m_used[m_active]);
        m_used[m_active] = 0;
        return false;
    }
    m_job->m_data = m_buffers[m_active];
    // Callers make sure m_busy is 0 first. m_busy is set only after m_data and m_length, so a
    // writer that sees 1 finds both filled in.
    m_job->m_length = m_used[m_active];
    m_used[m_active] = 0;
    m_active ^= 1;
    m_used[m_active] = 0;
    PalAtomicExchange(&m_job->m_busy, 1);
    return true;
}

void CLogger::KickJob() {
    // The job may have missed its event; asking again is harmless since
    // pending requests are coalesced.
    if (m_job->GetPool() != nullptr) m_job->Schedule(1, nullptr);
}

int CLogger::Write(const char* format, va_list args) {
    char formatted[kMessageSize];
    int written = std::vsnprintf(formatted, kMessageSize, format, args);
    uint32_t formattedLength = written < 0 ? 0 : static_cast<uint32_t>(written);
    // vsnprintf returns the untruncated length, so it is clamped to what formatted holds.
    if (formattedLength > kMessageSize - 1) formattedLength = kMessageSize - 1;
    // A line end at the very end stays (nothing can follow it on the line);
    // every other control byte is escaped.
    uint32_t keepTail = 0;
    // Counts the trailing CR and LF bytes that stay unescaped: "x\r\n" gives keepTail 2.
    while (keepTail < formattedLength &&
           (formatted[formattedLength - 1 - keepTail] == '\n' || formatted[formattedLength - 1 - keepTail] == '\r'))
        ++keepTail;

    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // m_message is shared logger state, so the escaping happens under m_lock.
    uint32_t messageLength = LogEscapeControlBytes(formatted, formattedLength, keepTail, m_message, kMessageSize);

    char prefix[64];
    uint32_t prefixLength = static_cast<uint32_t>(CurrentPrefix(prefix, sizeof(prefix)));
    char notice[128];
    uint32_t noticeLength = 0;
    if (m_dropped != 0) {
        // The notice carries its own prefix, so it stands as a separate line ahead of the new one.
        int n = std::snprintf(notice, sizeof(notice), "%.*sLog lines dropped: %u", static_cast<int>(prefixLength),
                              prefix, m_dropped);
        noticeLength = n < 0 ? 0 : static_cast<uint32_t>(n);
    }
    uint32_t needed = prefixLength + messageLength + noticeLength;

    bool schedule = false;
    if (m_used[m_active] + needed > m_bufferSize) {
        // A buffer is still in flight, so it is written first, under the file lock, before its
        // memory is reused as the active buffer.
        if (PalAtomicCompareExchange(&m_job->m_busy, 1, 1) == 1) {
            // Both buffers are full: lines come faster than the worker
            // writes them. Rather than lose the line, this writer writes the
            // older buffer itself (or waits under the file lock while the
            // worker finishes it), then hands over as usual.
            CFileWriteLock lock;
            m_job->WritePendingLocked();
        }
        schedule = HandOverLocked(static_cast<int64_t>(GetMonotonicTimeMs()));
        // After the hand-over the active buffer is empty, so a line is dropped here only when
        // needed exceeds m_bufferSize itself.
        if (m_used[m_active] + needed > m_bufferSize) {
            ++m_dropped;
            PalMutexUnlock(m_lock);
            // Schedule runs after the unlock, so m_lock is not held across the pool call.
            if (schedule) m_job->Schedule(1, nullptr);
            return -1;
        }
    }
    if (noticeLength != 0) {
        AppendLocked(notice, noticeLength);
        // The count is reset only once its notice is stored.
        m_dropped = 0;
    }
    AppendLocked(prefix, prefixLength);
    AppendLocked(m_message, messageLength);
    PalMutexUnlock(m_lock);
    if (schedule) m_job->Schedule(1, nullptr);
    return 0;
}

void CLogger::Flush() {
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    if (m_buffers[m_active] != nullptr) {
        if (m_dropped != 0) {
            char notice[128];
            char prefix[64];
            int prefixLength = CurrentPrefix(prefix, sizeof(prefix));
            int n = std::snprintf(notice, sizeof(notice), "%.*sLog lines dropped: %u", prefixLength, prefix,
                                  m_dropped);
            // A notice that does not fit is left for a later write; the count is kept.
            if (n > 0 && m_used[m_active] + static_cast<uint32_t>(n) <= m_bufferSize) {
                AppendLocked(notice, static_cast<uint32_t>(n));
                m_dropped = 0;
            }
        }
        // The file lock is taken after m_lock, in the same order as in Write.
        CFileWriteLock lock;
        // The buffer in flight holds older lines: it goes first.
        m_job->WritePendingLocked();
        WriteDirect(m_buffers[m_active], m_used[m_active]);
        m_used[m_active] = 0;
    }
    PalMutexUnlock(m_lock);
}

int CLogger::SwapBuffers() {
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // A buffer is still in flight: the active one is not handed over, and the job is asked to run
    // again.
    if (PalAtomicCompareExchange(&m_job->m_busy, 1, 1) == 1) {
        // Keep the active buffer: it is written once the job is free.
        PalMutexUnlock(m_lock);
        KickJob();
        return -1;
    }
    bool schedule = HandOverLocked(static_cast<int64_t>(GetMonotonicTimeMs()));
    PalMutexUnlock(m_lock);
    if (schedule) m_job->Schedule(1, nullptr);
    return 0;
}

// ------------------------------------------------------------ free functions

CLogger* LogGet(int logId) {
    switch (logId) {
    case LOG_ACCESS:
        return g_accessLog;
    case LOG_ERROR:
        return g_errorLog;
    case LOG_DEBUG:
        return g_debugLog;
    default:
        return nullptr;
    }
}

static CLogger* CreateLogger(CThreadPool* pool, const SLogFileSettings& settings, LogHookFunction hook,
                             void* hookArgument, int index) {
    // A disabled or empty path yields no logger, so LogGet returns null and LogPrint returns -1
    // for that log.
    if (std::strcmp(settings.m_path, LOG_DISABLED_PATH) == 0 || settings.m_path[0] == '\0') return nullptr;
    return TrackedConstruct<CLogger>(TAVO_HERE, pool, settings, hook, hookArgument, index, CLogger::kBufferSize);
}

void LogsCreate(CThreadPool* pool, const SLogFileSettings& access, const SLogFileSettings& error,
                const SLogFileSettings& debug, LogHookFunction hook, void* hookArgument) {
    g_accessLog = CreateLogger(pool, access, hook, hookArgument, LOG_ACCESS);
    g_errorLog = CreateLogger(pool, error, hook, hookArgument, LOG_ERROR);
    g_debugLog = CreateLogger(pool, debug, hook, hookArgument, LOG_DEBUG);
    // Enabled only after all three pointers are stored.
    PalAtomicExchange(&g_logsEnabled, 1);
}

void LogsDestroy() {
    PalAtomicExchange(&g_logsEnabled, 0);
    CLogger** logs[] = {&g_accessLog, &g_errorLog, &g_debugLog};
    for (CLogger** log : logs) {
        CLogger* logger = *log;
        *log = nullptr;
        TrackedDestroy(logger, TAVO_HERE);
    }
}

bool LogsEnabled() { return PalAtomicCompareExchange(&g_logsEnabled, 0, 0) != 0; }

void LogsTick(uint64_t nowMs) {
    if (!LogsEnabled()) return;
    CLogger* logs[] = {g_accessLog, g_errorLog, g_debugLog};
    for (CLogger* logger : logs) {
        if (logger == nullptr) continue;
        // Unsigned subtraction gives the age: last hand-over 10000 and now 12001 give 2001, which
        // exceeds kStaleMs and hands the buffer over even when it is empty.
        int64_t age = static_cast<int64_t>(nowMs - static_cast<uint64_t>(logger->GetLastHandOverMs()));
        if (age > CLogger::kStaleMs) logger->SwapBuffers();
    }
}

int LogPrintV(CLogger* logger, const char* format, va_list args) {
    if (logger == nullptr) return -1;
    return logger->Write(format, args);
}

int LogPrint(CLogger* logger, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = LogPrintV(logger, format, args);
    va_end(args);
    return result;
}

int LogPrintMMF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Lines from this entry go to the error log, or are refused with -1 when it does not exist.
    int result = LogPrintV(g_errorLog, format, args);
    va_end(args);
    return result;
}

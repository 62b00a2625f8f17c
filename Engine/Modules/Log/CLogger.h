// The three buffered logs (access, error, debug).
//
// A line is formatted on the calling thread into the active one of two
// 4096-byte buffers of its CLogger. A full buffer, or one untouched for more
// than 2000 ms (LogsTick), is handed to the log's CBufferFlushJob, which
// appends it to the file on a worker of the output group.
//
// No line is lost to load: a line that meets a full buffer while the
// previous one is still being written waits until that one is written (the
// writer writes it itself under the file lock when the worker has not begun)
// and then goes to the freed buffer. A line that cannot be stored at all is
// counted, and the count is written into the log ahead of the next stored
// line. Writes to the log files are serialised, so a synchronous Flush and a
// job write never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CRunnable.h"

class CThreadPool;

// Log ids (index of a log).
enum : int {
    LOG_ACCESS = 0,
    LOG_ERROR = 1,
    LOG_DEBUG = 2,
    LOG_COUNT = 3,
};

// The path that disables a log.
#define LOG_DISABLED_PATH "/no.log"

typedef void (*LogHookFunction)(int logIndex, const char* data, uint32_t length, void* argument);

struct SLogFileSettings {
    char m_path[512];
    int32_t m_maxSizeKB;   // <= 0: unbounded
    int32_t m_keepSizeKB;  // what is kept of a file that passes the limit
    int32_t m_spare;

    void Init(const char* path, int32_t maxSizeKB = 0, int32_t keepSizeKB = 0);
};

class CBufferFlushJob : public CRunnable {
public:
    CBufferFlushJob(CThreadPool* pool, const SLogFileSettings& settings, LogHookFunction hook, void* hookArgument,
                    int logIndex);
    ~CBufferFlushJob() override;

    CResult Run(int eventKind) override;
    void Destroy() override;

private:
    friend class CLogger;

    // Writes the handed-over buffer when one is waiting; the caller holds the
    // file-write lock.
    void WritePendingLocked();

    SLogFileSettings m_settings;
    const char* m_data;
    uint32_t m_length;
    LogHookFunction m_hook;
    void* m_hookArgument;
    int m_logIndex;
    volatile int32_t m_busy;
};

class CLogger {
public:
    static constexpr uint32_t kBufferSize = 4096;
    static constexpr uint32_t kMessageSize = 512;
    static constexpr int64_t kStaleMs = 2000;

    CLogger(CThreadPool* pool, const SLogFileSettings& settings, LogHookFunction hook, void* hookArgument,
            int logIndex, uint32_t bufferSize = kBufferSize);
    ~CLogger();

    // 0 when the line was stored, -1 when it was dropped (and counted). With
    // both buffers full it waits for the older one to be written.
    int Write(const char* format, va_list args);
    // Writes everything buffered on the calling thread.
    void Flush();
    // Hands the active buffer to the flush job; -1 when the job is still busy.
    int SwapBuffers();

    int64_t GetLastHandOverMs() const { return m_lastHandOver; }
    uint32_t GetDroppedCount() const { return m_dropped; }
    const SLogFileSettings& GetSettings() const { return m_settings; }

    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

private:
    bool HandOverLocked(int64_t now);
    void AppendLocked(const char* text, uint32_t length);
    void WriteDirect(const char* data, uint32_t length);
    void KickJob();

    SPalMutex* m_lock;
    SLogFileSettings m_settings;
    LogHookFunction m_hook;
    void* m_hookArgument;
    int m_logIndex;
    char* m_buffers[2];
    uint32_t m_used[2];
    int m_active;
    uint32_t m_bufferSize;
    int64_t m_lastHandOver;
    CBufferFlushJob* m_job;
    char m_message[kMessageSize];
    uint32_t m_dropped;
};

extern CLogger* g_accessLog;
extern CLogger* g_errorLog;
extern CLogger* g_debugLog;

// The logger of a log id, null when that log is disabled or not created.
CLogger* LogGet(int logId);

// Creates the logs whose path is not "/no.log"; the flush jobs run on the
// output group of the pool (null: buffers are written on the logging thread).
void LogsCreate(CThreadPool* pool, const SLogFileSettings& access, const SLogFileSettings& error,
                const SLogFileSettings& debug, LogHookFunction hook, void* hookArgument);
void LogsDestroy();
void LogsTick(uint64_t nowMs);
bool LogsEnabled();

int LogPrint(CLogger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogPrintV(CLogger* logger, const char* format, va_list args);
// Entry of the ISO media library: a line for the error log when it exists.
int LogPrintMMF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "\n%Y-%m-%d %H:%M:%S:mmm  " for the given local time; returns its length.
int LogFormatPrefix(char* out, size_t size, int64_t seconds, int milliseconds);
// A newly allocated 50-byte text with the prefix of now (TrackedDeleteArray).
char* LogTimestamp();

// Appends to a log file with its size rule.
void LogFileWrite(const SLogFileSettings& settings, const char* data, uint32_t length);
// "[" digits and colons (at least two) "]" within length.
bool IsBracketTimeStamp(const char* text, uint32_t length);

/*
 * Turns the typed settings into log-file descriptions and a worker pool.
 * LogFileSettingsFromSettings fills the access, error and debug descriptions, and
 * LogsCreateFromSettings hands them to LogsCreate together with a pool. The pool is built with
 * TrackedConstruct and released with TrackedDestroy.
 */
#include "Engine/API/LogSettings.h"

#include "Engine/API/CSettings.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Multitasking/CThreadPool.h"

void LogFileSettingsFromSettings(const CSettings& settings, SLogFileSettings& access, SLogFileSettings& error,
                                 SLogFileSettings& debug) {
    // A null path falls back to a fixed file under /tmp for the access and error logs, and to
    // LOG_DISABLED_PATH for the debug log; the size limits pass through unchanged, in kilobytes.
    access.Init(settings.accessLog != nullptr ? settings.accessLog : "/tmp/access.log", settings.accessLogMaxSizeKB,
                settings.accessLogKeepSizeKB);
    error.Init(settings.errorLog != nullptr ? settings.errorLog : "/tmp/error.log", settings.errorLogMaxSizeKB,
               settings.errorLogKeepSizeKB);
    debug.Init(settings.debugLog != nullptr ? settings.debugLog : LOG_DISABLED_PATH, settings.debugLogMaxSizeKB,
               settings.debugLogKeepSizeKB);
}

void LogsCreateFromSettings(CThreadPool* pool, const CSettings& settings) {
    SLogFileSettings access, error, debug;
    LogFileSettingsFromSettings(settings, access, error, debug);
    LogsCreate(pool, access, error, debug, nullptr, nullptr);
}

CThreadPool* ThreadPoolCreateFromSettings(const CSettings& settings) {
    CThreadPool* pool = TrackedConstruct<CThreadPool>(TAVO_HERE, settings.maxOpenThreads, settings.cpuCores,
                                                      settings.cpuCores, settings.cpuCores, settings.workQueueEntries);
    // Init answering 0 counts as failure: the half-built pool is destroyed here, so callers only
    // need to test for null. A null from TrackedConstruct passes straight through.
    if (pool != nullptr && pool->Init() == 0) {
        TrackedDestroy(pool, TAVO_HERE);
        pool = nullptr;
    }
    return pool;
}

void ThreadPoolDestroy(CThreadPool* pool) { TrackedDestroy(pool, TAVO_HERE); }

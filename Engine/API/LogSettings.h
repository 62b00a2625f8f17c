// The logs and the worker pool as the typed settings of the configuration
// file configure them.
#pragma once

#include "Engine/Modules/Log/CLogger.h"

class CSettings;
class CThreadPool;

// Path, size limit and keep size of the access, error and debug logs.
void LogFileSettingsFromSettings(const CSettings& settings, SLogFileSettings& access, SLogFileSettings& error,
                                 SLogFileSettings& debug);
// LogsCreate with the logs of the settings.
void LogsCreateFromSettings(CThreadPool* pool, const CSettings& settings);
// The worker pool sized by maxOpenThreads, cpuCores and workQueueEntries,
// initialised; null when its queue-entry storage cannot be set up.
CThreadPool* ThreadPoolCreateFromSettings(const CSettings& settings);
void ThreadPoolDestroy(CThreadPool* pool);

/*
 * Sends formatted media-framework lines through two replaceable writer functions, one for general
 * lines and one for error lines. By default they write to the global debug and error loggers, and
 * only when those exist. Installing null restores the default. Each line is formatted into a fixed
 * 512-byte buffer, and the strong-assertion hook flushes the debug log only while the default
 * writer is installed.
 */
#include "Library/Util/MediaLog.h"

#include "Engine/Modules/Log/CLogger.h"

#include <cstdarg>
#include <cstdio>

namespace
{
void WriteToDebugLog(const char* line)
{
    if (g_debugLog != nullptr)
        LogPrint(g_debugLog, "%s", line);
}

void WriteToErrorLog(const char* line)
{
    if (g_errorLog != nullptr)
        LogPrint(g_errorLog, "%s", line);
}

MediaLogWriter g_writer = WriteToDebugLog;
MediaLogWriter g_errorWriter = WriteToErrorLog;

// Installs writer in slot (null: fallback); answers the previous one.
MediaLogWriter SetWriter(MediaLogWriter& slot, MediaLogWriter writer, MediaLogWriter fallback)
{
    MediaLogWriter previous = slot;
    // A null writer puts back the default, so a slot never holds null.
    slot = writer ? writer : fallback;
    return previous;
}

__attribute__((format(printf, 2, 0))) void PrintTo(MediaLogWriter writer, const char* format, va_list args)
{
    char line[512];
    // Longer lines are cut to 511 characters plus the NUL.
    vsnprintf(line, sizeof(line), format, args);
    writer(line);
}
} // namespace

MediaLogWriter MediaErrorLogSetWriter(MediaLogWriter writer)
{
    return SetWriter(g_errorWriter, writer, WriteToErrorLog);
}

void MediaErrorLogPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintTo(g_errorWriter, format, args);
    va_end(args);
}

MediaLogWriter MediaLogSetWriter(MediaLogWriter writer)
{
    return SetWriter(g_writer, writer, WriteToDebugLog);
}

void MediaLogPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintTo(g_writer, format, args);
    va_end(args);
}

void MediaStrongAssertFailed(const char* expression, const char* file, uint32_t line)
{
    MediaLogPrint("STRONG_ASSERT \"%s\" failed in file \"%s\"  line %u\r\n", expression, file, line);
    // With a custom writer installed, nothing is flushed.
    if (g_writer == WriteToDebugLog && g_debugLog != nullptr)
        g_debugLog->Flush();
}

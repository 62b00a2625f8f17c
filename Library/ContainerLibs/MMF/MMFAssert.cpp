/*
 * Builds fatal-stop reports and ends the process: strong assertions and SYS HALT format one line
 * and pass it to StopWithLine, which prefers the error log and falls back to stderr, while plain
 * assertions always report on stderr and abort.
 */
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace
{
// Writes the line to the error log when it exists, flushes it and ends the
// process with a failure status.
[[noreturn]] void StopWithLine(const char* line)
{
    CLogger* log = LogGet(LOG_ERROR);
    if (log != nullptr)
    {
        LogPrint(log, "%s", line);
        log->Flush();
    }
    else
    {
        fprintf(stderr, "%s\n", line);
    }
    // _exit skips atexit handlers and stdio flushing, so the log is flushed explicitly before it.
    _exit(1);
}
} // namespace

void MMFStrongAssertFailed(const char* file, uint32_t line)
{
    char text[256];
    snprintf(text, sizeof(text), "StrongAssert failed at %u line in \"%s\"", line, TavoRelativeSourcePath(file));
    StopWithLine(text);
}

void MMFSysHalt(const char* file, uint32_t line, const char* format, ...)
{
    // The message is cut at 191 characters, and the whole line is cut again at 255 by snprintf.
    char message[192];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    char text[256];
    snprintf(text, sizeof(text), "SYS HALT: %s (\"%s\", line %u)", message, TavoRelativeSourcePath(file), line);
    StopWithLine(text);
}

void MMFAssertFailed(const char* expression, const char* file, uint32_t line, const char* function)
{
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", TavoRelativeSourcePath(file), line, function, expression);
    fflush(stderr);
    // Unlike the other stops, this ends through SIGABRT rather than exit status 1.
    abort();
}

void MMFLogPrintf(const char* format, ...)
{
    CLogger* log = LogGet(LOG_ERROR);
    // Unlike StopWithLine, there is no stderr fallback.
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    LogPrintV(log, format, args);
    va_end(args);
}

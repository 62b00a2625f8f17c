/*
 * Implements the module's helpers: tracked string copies, writing to whichever logs exist, CLI
 * lines through the sink, and access-log time stamps.
 */
#include "Engine/Linux/FileIO/FileIODeps.h"

#include "Engine/Linux/FileIO/CliLineSink.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

char* FileIoStrDup(const char* text, const SourceLocation& location)
{
    if (text == nullptr)
        return nullptr;
    // The length counts the NUL, so the copy is terminated.
    size_t length = strlen(text) + 1;
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length, location));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

void FileIoLog(int logIndex, const char* format, ...)
{
    // Index 0 picks the access log and any other index the error log; a missing log drops the
    // line.
    CLogger* logger = logIndex == 0 ? g_accessLog : g_errorLog;
    if (logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    LogPrintV(logger, format, args);
    va_end(args);
}

void FileIoCliLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CliLineSinkPrintV(format, args);
    va_end(args);
}

void FileIoTimestamp(char* buffer, size_t size)
{
    // The stamp is asked for only when the access log exists.
    char* stamp = g_accessLog != nullptr ? LogTimestamp() : nullptr;
    if (stamp == nullptr) {
        snprintf(buffer, size, "[...]");
        return;
    }
    // The log line prefix without its leading new line.
    snprintf(buffer, size, "%s", stamp[0] == '\n' ? stamp + 1 : stamp);
    // The stamp is a tracked array, freed here once copied.
    FIO_DELETE_ARRAY(stamp);
}

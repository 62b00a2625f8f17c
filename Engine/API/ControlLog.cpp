#include "Engine/API/ControlLog.h"

#include <cstdarg>

#include "Engine/Modules/Log/CLogger.h"

// Lines for a log that does not exist are dropped.
void ControlLogAccess(const char* format, ...)
{
    CLogger* log = g_accessLog;
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    LogPrintV(log, format, args);
    va_end(args);
}

void ControlLogError(const char* format, ...)
{
    CLogger* log = g_errorLog;
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    LogPrintV(log, format, args);
    va_end(args);
}

#include "Engine/API/ControlLog.h"

#include <cstdarg>

#include "Engine/Modules/Log/CLogger.h"

namespace {

// Lines for a log that does not exist are dropped.
void LogTo(CLogger* log, const char* format, va_list args)
{
    if (log != nullptr)
        LogPrintV(log, format, args);
}

}  // namespace

void ControlLogAccess(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogTo(g_accessLog, format, args);
    va_end(args);
}

void ControlLogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogTo(g_errorLog, format, args);
    va_end(args);
}

/*
 * Test helper that creates the access and error logs at fixed temporary paths, sets the debug log
 * to the disabled path, and gives each log a hook that appends its lines to an in-memory string.
 * Access and Error flush before returning that text, and the destructor destroys all logs, so one
 * instance spans the checks of a test.
 */
#pragma once
// Creates the access and error logs with a hook that collects their lines.

#include <string>

#include "Engine/Modules/Log/CLogger.h"

class CLogCapture {
public:
    CLogCapture()
    {
        SLogFileSettings access, error, debug;
        access.Init("/tmp/tavo-test-access.log");
        error.Init("/tmp/tavo-test-error.log");
        debug.Init(LOG_DISABLED_PATH);
        LogsCreate(nullptr, access, error, debug, &CLogCapture::Hook, this);
    }
    ~CLogCapture() { LogsDestroy(); }
    std::string Access()
    {
        // Flushing first makes lines still buffered in the logger reach the hook before the
        // collected text is returned.
        if (g_accessLog)
            g_accessLog->Flush();
        return m_text[0];
    }
    std::string Error()
    {
        if (g_errorLog)
            g_errorLog->Flush();
        return m_text[1];
    }

private:
    static void Hook(int logIndex, const char* data, uint32_t length, void* argument)
    {
        // Only indexes 0 and 1, the slots Access and Error read, are kept; lines from any other
        // log index are dropped.
        if (logIndex >= 0 && logIndex < 2)
            static_cast<CLogCapture*>(argument)->m_text[logIndex].append(data, length);
    }
    std::string m_text[2];
};

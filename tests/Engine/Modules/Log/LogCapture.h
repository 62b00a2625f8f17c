/*
 * Test helper: the constructor builds the logs with the debug log disabled and registers Hook with
 * this object as its argument. Access and Error flush the log first, so that buffered lines reach
 * Hook before the collected text is returned.
 */
#pragma once
// Creates the access and error logs with a hook that collects their lines.

#include <string>

#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Linux/Pal/TestTempDir.h"

class CLogCapture {
public:
    CLogCapture()
    {
        SLogFileSettings access, error, debug;
        access.Init(ProcessTempFile("access.log").c_str());
        error.Init(ProcessTempFile("error.log").c_str());
        debug.Init(LOG_DISABLED_PATH);
        LogsCreate(nullptr, access, error, debug, &CLogCapture::Hook, this);
    }
    ~CLogCapture() { LogsDestroy(); }
    std::string Access()
    {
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
        // Any index outside 0..1 is ignored, which keeps writes inside the two-element m_text.
        if (logIndex >= 0 && logIndex < 2)
            static_cast<CLogCapture*>(argument)->m_text[logIndex].append(data, length);
    }
    std::string m_text[2];
};

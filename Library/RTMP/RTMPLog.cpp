/*
 * Formats RTMP error lines with a fixed source path and line prefix, then passes each line to a
 * replaceable writer that defaults to the media error log.
 */
#include "Library/RTMP/RTMPLog.h"

#include <cstdarg>
#include <cstdio>

#include "Library/Util/MediaLog.h"

const char* const kRtmpSourcePath = "Library/RTMP/RTMP.cpp";

namespace
{
void WriteToErrorLog(const char* line)
{
    MediaErrorLogPrint("%s", line);
}

RtmpLogWriter g_rtmpWriter = WriteToErrorLog;
} // namespace

RtmpLogWriter RtmpLogSetWriter(RtmpLogWriter writer)
{
    RtmpLogWriter previous = g_rtmpWriter;
    // A null writer restores the default, so RtmpError always has a writer to call.
    g_rtmpWriter = writer != nullptr ? writer : WriteToErrorLog;
    return previous;
}

void RtmpError(uint32_t line, const char* format, ...)
{
    // Longer lines are cut to fit 512 bytes.
    char text[512];
    int prefix = snprintf(text, sizeof(text), "Error in \"%s\" line %u : ", kRtmpSourcePath, line);
    if (prefix < 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(text + prefix, sizeof(text) - static_cast<size_t>(prefix), format, args);
    va_end(args);
    g_rtmpWriter(text);
}
